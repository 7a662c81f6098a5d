// The cache's configuration document: its two blocks (security-parameters
// and qmcache-parameters) for the shared writer and reader of qmd/xml.
#include "qmcache/cache_xml.h"

#include <libxml/tree.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmcache/cache.h"
#include "qmcache/cache_http.h"
#include "qmcache/cache_pages.h"
#include "qmd/admin/credential_hash.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/log/error_text.h"
#include "qmd/xml/xml_certificates.h"
#include "qmd/xml/xml_document.h"

namespace {

// Counted in bytes by `size()`, so a 16-byte user name or password passes and a 17-byte one is
// refused; a non-ASCII character uses up more than one.
constexpr size_t kMaxField = 16;

// False means libxml2 could not allocate the attribute; the writers turn that into
// ZOXQM_NO_MEMORY. The value goes in as a C string, so it ends at its first NUL.
bool setProp(xmlNodePtr node, const char* name, const std::string& value) {
  return xmlSetProp(node, BAD_CAST name, BAD_CAST value.c_str()) != nullptr;
}

// The new element belongs to the parent's tree and is freed with it, so callers only check for
// null.
xmlNodePtr addChild(xmlNodePtr parent, const char* name) {
  return xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
}

// --- security-parameters ---------------------------------------------------

zoxqm_status writeSecurity(xmlNodePtr block, XmlConfigSession*, char* err, size_t size) {
  std::string user, hash;
  bool present = false;
  cacheUserGet(&user, &hash, &present);
  if (present) {
    xmlNodePtr a = addChild(block, "administrator");
    // The password is written empty and the hash is not written at all. Read back, a user name
    // with an empty password falls to kKeep in applySecurity, so the stored administrator stays.
    if (a == nullptr || !setProp(a, "username", user) || !setProp(a, "password", ""))
      return ZOXQM_NO_MEMORY;
  }
  return xmlWriteCertificates(block, err, size);
}

// True when `token` is the stored administrator's credential.
bool isStoredCredential(const std::string& user, const std::string& token) {
  std::string storedUser, hash;
  bool present = false;
  cacheUserGet(&storedUser, &hash, &present);
  if (!present || storedUser != user) return false;
  // The stored hash is passed along as the setting, as with crypt, so an equal token gives back
  // the same text.
  const std::string candidate = cryptText(token.c_str(), hash.c_str());
  // Without the empty check, a failed hashing that gave empty text would match an empty stored
  // hash.
  return !candidate.empty() && candidate == hash;
}

// Works in two halves around the dry-run return: first the whole block is read and checked, then
// the administrator and the certificates are changed. A malformed certificate or user name is
// therefore reported before anything is stored.
zoxqm_status applySecurity(xmlNodePtr block, XmlConfigSession* session, char* err, size_t size) {
  xmlNodePtr first = nullptr;
  std::vector<XmlCertificateSpec> certificates;
  for (xmlNodePtr n = block->children; n != nullptr; n = n->next) {
    if (xmlConfigIs(n, "administrator") && first == nullptr) first = n;
    if (!xmlConfigIs(n, "certificate")) continue;
    certificates.emplace_back();
    const zoxqm_status s = xmlCollectCertificate(n, &certificates.back(), err, size);
    if (s != ZOXQM_OK) return s;
  }
  // The first administrator element decides: none, or no user name,
  // removes the stored administrator; a user with a password (not one
  // starting '*') sets it; any other combination changes nothing.
  enum class Step { kRemove, kSet, kKeep } step = Step::kRemove;
  XmlAttr user, password;
  if (first != nullptr) {
    user = xmlConfigAttr(first, "username");
    password = xmlConfigAttr(first, "password");
    // Checked before the user name is looked at, so an overlong password is refused even when the
    // name is empty.
    if (user.text.size() > kMaxField || password.text.size() > kMaxField) {
      formatErrorText(err, size,
                      "User '%s'. Invalid username and/or password, a valid username or password "
                      "consists of up to 16 alphanumeric characters.",
                      user.text.c_str());
      return ZOXQM_INVALID_ARG;
    }
    if (!user.text.empty()) {
      if (const char* problem = cacheUserNameProblem(user.text)) {
        formatErrorText(err, size, "%s", problem);
        return ZOXQM_INVALID_ARG;
      }
      // For a named user, "s3cret" gives kSet, while "" and "*abc" give kKeep.
      step = !password.text.empty() && password.text[0] != '*' ? Step::kSet : Step::kKeep;
    }
  }
  if (session->dryRun) return ZOXQM_OK;
  std::string storedUser, hash;
  bool present = false;
  cacheUserGet(&storedUser, &hash, &present);
  // Removal with nothing stored is not a change: administratorsChanged stays as it was and the
  // certificates below are still applied.
  if (step == Step::kRemove && present) {
    const zoxqm_status s = cacheUserRemove();
    if (s != ZOXQM_OK) return s;
    cacheForgetVerifiedLogin();
    session->administratorsChanged = true;
  } else if (step == Step::kSet) {
    // The credential: the Base64 text of "user:password".
    std::string clear = user.text + ":" + password.text;
    // Base64 makes 4 characters of every 3 bytes begun, plus one for the NUL: "admin:s3cret" has
    // 12 bytes, so 4 * (14 / 3) + 1 = 17. The longest pair, 16 + 1 + 16 = 33 bytes, needs 45.
    std::string token(4 * ((clear.size() + 2) / 3) + 1, '\0');
    zoxqm_status s = httpBase64Encode(clear.c_str(), token.data(), token.size());
    // Wiped before the status is looked at, so the clear text is gone on the failure path too.
    xmlConfigWipe(&clear);
    if (s != ZOXQM_OK) {
      xmlConfigWipe(&token);
      formatErrorText(err, size, "Password generation failed.");
      return ZOXQM_INVALID_ARG;
    }
    // Drops the terminating NUL from the string's length, which was sized to include it.
    token.resize(strlen(token.c_str()));
    // Posting the stored log-in again is no change; storing it anyway would set
    // administratorsChanged and keep the document's certificates from being applied.
    if (!isStoredCredential(user.text, token)) {
      s = cacheUserSet(user.text.c_str(), token.c_str());
      xmlConfigWipe(&token);
      if (s != ZOXQM_OK) return s;
      cacheForgetVerifiedLogin();
      session->administratorsChanged = true;
    }
    xmlConfigWipe(&token);
  }
  // A changed administrator ends the block: the certificates wait for a
  // document posted with the new log-in.
  if (session->administratorsChanged) return ZOXQM_OK;
  // Applied in document order up to the first failure; those already applied are not undone here.
  for (const XmlCertificateSpec& c : certificates) {
    const zoxqm_status s = xmlApplyCertificate(c, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// --- qmcache-parameters ---------------------------------------------------------

zoxqm_status writeParameters(xmlNodePtr block, XmlConfigSession*, char*, size_t) {
  // Held for the whole block, so the state, parameters and subjects written belong to the same
  // moment.
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  const char* state = gCache.idle ? "idle" : "running";
  // Both attributes carry the present state, so when the document is posted back to a cache still
  // in that state, enterState finds nothing to do either time.
  if (!setProp(block, "in-state", state) || !setProp(block, "out-state", state))
    return ZOXQM_NO_MEMORY;
  const CacheParams& p = gCache.params;
  // Leaving the element out has a meaning: applyParameters switches fault tolerance off when a
  // document lacks it.
  if (p.ftEnabled()) {
    xmlNodePtr ft = addChild(block, "fault-tolerance");
    char heart[32], activate[32];
    snprintf(heart, sizeof heart, "%.01f", p.heartbeat());
    snprintf(activate, sizeof activate, "%.01f", p.activation());
    // All six attributes are written even when a text is empty, because applyChildren refuses the
    // element if one is absent.
    if (ft == nullptr || !setProp(ft, "service", p.text(CacheParams::kFtService)) ||
        !setProp(ft, "network", p.text(CacheParams::kFtNetwork)) ||
        !setProp(ft, "group", p.text(CacheParams::kFtGroup)) ||
        !setProp(ft, "weight", std::to_string(p.ftWeight())) || !setProp(ft, "heartbeat", heart) ||
        !setProp(ft, "activation", activate))
      return ZOXQM_NO_MEMORY;
  }
  xmlNodePtr c = addChild(block, "connection-parameters");
  if (c == nullptr) return ZOXQM_NO_MEMORY;
  const std::pair<const char*, CacheParams::TextField> fields[] = {
      {"service", CacheParams::kService},
      {"network", CacheParams::kNetwork},
      {"daemon", CacheParams::kDaemon}};
  for (const auto& [name, field] : fields) {
    const std::string value = p.text(field);
    if (!value.empty() && !setProp(c, name, value)) return ZOXQM_NO_MEMORY;
  }
  for (const auto& [name, e] : gCache.entries) {
    // Entries without the flag are left out here and passed over by applySubjects, so the two
    // agree on what the document governs.
    if (!e->configured) continue;
    xmlNodePtr l = addChild(block, "last-value-cache");
    if (l == nullptr || !setProp(l, "subject", name) ||
        !setProp(l, "mode", e->mode == 1 ? "merge" : "replace"))
      return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

// Puts the cache into `state` ("running" or "idle").
zoxqm_status enterState(const std::string& state, char* err, size_t size) {
  // Both facts are read under the lock, which is released before the calls that start or stop the
  // cache. Any text but "idle" starts an idle cache, and any text but "running" stops a running
  // one, empty text included.
  bool idle, subjects = false;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    idle = gCache.idle;
    for (const auto& [name, e] : gCache.entries) subjects = subjects || e->configured;
  }
  if (idle && state != "idle") {
    // A document bringing the first subjects to an idle cache can thus use in-state "idle" and
    // out-state "running": the subjects exist by the second call.
    if (!subjects) {
      formatErrorText(err, size, "Subjects must be configured before running qmcache");
      return static_cast<zoxqm_status>(1);
    }
    return cacheGoRunning(err, size);
  }
  if (!idle && state != "running") {
    cacheGoIdle();
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    gCache.idle = true;
  }
  return ZOXQM_OK;
}

// The block's children in order: the connection, fault tolerance and the
// wanted subjects (subject -> merge), stopping at the first failure.
zoxqm_status applyChildren(xmlNodePtr block, bool dryRun, bool* sawFaultTolerance,
                           std::map<std::string, bool>* wanted, char* err, size_t size) {
  // Connection and fault-tolerance changes take effect as they are met, so those before a failing
  // element remain. Subjects are only collected: a repeated subject takes the mode of its last
  // element, and any mode but "merge" counts as replace.
  for (xmlNodePtr n = block->children; n != nullptr; n = n->next) {
    if (xmlConfigIs(n, "connection-parameters")) {
      const XmlAttr given[] = {xmlConfigAttr(n, "service"), xmlConfigAttr(n, "network"),
                               xmlConfigAttr(n, "daemon")};
      // The writer emits this element even with no attributes; such an element leaves the
      // connection alone.
      if (!given[0].present && !given[1].present && !given[2].present) continue;
      std::string values[3] = {given[0].text, given[1].text, given[2].text};
      if (dryRun) continue;
      std::string text;
      const zoxqm_status s = cacheChangeServices(values, &text);
      if (s != ZOXQM_OK) {
        formatErrorText(err, size, "%s", text.c_str());
        return s;
      }
    } else if (xmlConfigIs(n, "fault-tolerance")) {
      *sawFaultTolerance = true;
      // The position in this list is the index in `values`, so the order must match what
      // cacheChangeFaultTolerance expects.
      const char* names[] = {"service", "network", "group", "weight", "heartbeat", "activation"};
      std::string values[6];
      for (int i = 0; i < 6; ++i) {
        const XmlAttr a = xmlConfigAttr(n, names[i]);
        // Presence is tested, not content: an empty attribute passes this check. The dry run makes
        // it too, since it comes before the dryRun test.
        if (!a.present) {
          formatErrorText(err, size, "Unable to get fault tolerance message- %s",
                          zoxqmStatus_GetText(ZOXQM_NOT_FOUND));
          return ZOXQM_NOT_FOUND;
        }
        values[i] = a.text;
      }
      if (dryRun) continue;
      std::string text;
      const zoxqm_status s = cacheChangeFaultTolerance(true, values, &text);
      if (s != ZOXQM_OK) {
        formatErrorText(err, size, "%s", text.c_str());
        return s;
      }
    } else if (xmlConfigIs(n, "last-value-cache")) {
      (*wanted)[xmlConfigAttr(n, "subject").text] = xmlConfigAttr(n, "mode").text == "merge";
    }
  }
  return ZOXQM_OK;
}

// Makes the configured subjects those of `wanted`: a subject kept with
// another mode changes mode in place (its value and learned subjects
// stay); others are removed, then the new ones added.
zoxqm_status applySubjects(std::map<std::string, bool> wanted, char* err, size_t size) {
  // `wanted` is a private copy used up as a work list. With A merge, B replace and C merge
  // configured, and A merge, B merge and D replace wanted: A is erased as settled, B goes to
  // `remode`, C to `remove`, and only D is left to add.
  std::vector<std::string> remove;
  std::vector<std::string> remode;
  {
    // Names are copied out under the lock and acted on after it is released, so the entries are
    // not changed while this loop walks them.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    for (const auto& [name, e] : gCache.entries) {
      if (!e->configured) continue;
      const auto w = wanted.find(name);
      if (w == wanted.end()) {
        remove.push_back(name);
        continue;
      }
      if ((e->mode == 1) != w->second)
        remode.push_back(name);
      else
        wanted.erase(w);
    }
  }
  for (const std::string& name : remode) {
    const zoxqm_status s = cacheSetSubjectMode(name, wanted[name]);
    // Erased after its mode has been read, or the last loop would add the subject again.
    wanted.erase(name);
    if (s != ZOXQM_OK) {
      formatErrorText(err, size, "Unable to change the mode of %s - %s", name.c_str(),
                      zoxqmStatus_GetText(s));
      return s;
    }
  }
  for (const std::string& name : remove) {
    char ignored[256];
    (void)cacheRemoveSubject(name.c_str(), ignored, sizeof ignored);  // not reported
  }
  for (const auto& [name, merge] : wanted) {
    const zoxqm_status s = cacheAddSubject(name.c_str(), merge, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

zoxqm_status applyParameters(xmlNodePtr block, XmlConfigSession* session, char* err, size_t size) {
  const std::string in = xmlConfigAttr(block, "in-state").text;
  const std::string out = xmlConfigAttr(block, "out-state").text;
  bool sawFaultTolerance = false;
  std::map<std::string, bool> wanted;
  // The dry run checks the child elements only; the two states and the collected subjects are not
  // acted on.
  if (session->dryRun) return applyChildren(block, true, &sawFaultTolerance, &wanted, err, size);
  // The in-state comes first so that the changes below meet the cache in the state asked for; if
  // it fails, they are all skipped.
  zoxqm_status s = enterState(in, err, size);
  if (s == ZOXQM_OK) s = applyChildren(block, false, &sawFaultTolerance, &wanted, err, size);
  if (s == ZOXQM_OK) s = applySubjects(wanted, err, size);
  // Only a document applied without failure may switch fault tolerance off by lacking the element;
  // after a failure, the element may simply not have been reached.
  if (s == ZOXQM_OK && !sawFaultTolerance) {
    bool on;
    {
      std::lock_guard<std::recursive_mutex> hold(gCache.mu);
      on = gCache.params.ftEnabled();
    }
    if (on) {
      std::string values[6];
      std::string text;
      s = cacheChangeFaultTolerance(false, values, &text);
      if (s != ZOXQM_OK) formatErrorText(err, size, "%s", text.c_str());
    }
  }
  // The state asked for afterwards, also after a failure.
  char outErr[512] = "";
  // A buffer of its own keeps an earlier failure's text in `err` when this step succeeds. If this
  // step fails as well, its status and text replace the earlier ones.
  const zoxqm_status o = enterState(out, outErr, sizeof outErr);
  if (o != ZOXQM_OK) {
    formatErrorText(err, size, "%s", outErr);
    s = o;
  }
  return s;
}

// Registered by address, so the blocks are constants at namespace scope, which last as long as the
// program.
constexpr XmlConfigBlock kSecurity = {"security-parameters", writeSecurity, applySecurity};
constexpr XmlConfigBlock kParameters = {"qmcache-parameters", writeParameters, applyParameters};

}  // namespace

void cacheRegisterXmlBlocks() {
  xmlConfigLibraryInit();
  xmlConfigSetTemplate(XmlConfigTemplate::kCache);
  xmlConfigRegisterBlock(&kSecurity);
  xmlConfigRegisterBlock(&kParameters);
}

// The document is built for the HTTP address, or the HTTPS one when there is no HTTP address; with
// neither, the URL passed on is empty.
zoxqm_status cacheWriteXmlConfig(char** text, int* length, char* err, size_t size) {
  XmlConfigSession session;
  std::string url = cacheHttpUrl();
  if (url.empty()) url = cacheHttpsUrl();
  return xmlConfigBuild(text, length, url, &session, err, size);
}

// Has the handler signature the shared reader calls, and leads by way of the registered blocks to
// applySecurity and applyParameters.
zoxqm_status cacheApplyXmlConfig(xmlDocPtr doc, xmlNodePtr element, XmlConfigSession* session,
                                 char* err, size_t size) {
  return xmlConfigHandleElement(doc, element, session, err, size);
}
