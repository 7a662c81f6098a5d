/*
 * Writes the secure-daemon store as XML and changes the store to match an XML block. Writing takes
 * one view of the store and emits its pairs, subjects, users and their certificates. Reading first
 * collects the whole element into a SecureDaemonSpec without touching the store; a dry run ends
 * there. The spec is then compared with a single view taken before the first change: what the
 * document lacks is removed and what the store lacks is added, in the order pairs, subjects,
 * users. The first failure ends the run, and nothing here takes back the changes made before it.
 */
#include "qmd/xml/xml_secure_daemon_block.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qmd/log/error_text.h"
#include "qmd/secure/sd_pair_check.h"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store.h"
#include "qmd/xml/xml_certificates.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_text.h"

namespace {

void wipe(std::string& s) { xmlConfigWipe(&s); }

xmlNodePtr addChild(xmlNodePtr parent, const char* name) {
  return xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
}

bool setProp(xmlNodePtr node, const char* name, const std::string& value) {
  return xmlSetProp(node, BAD_CAST name, BAD_CAST value.c_str()) != nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// UTC text with a closing Z. tm counts years from 1900 and months from 0, hence the additions.
// Zero seconds give "1970-01-01 00:00:00Z"; with 5,000,000 nanoseconds the result is "1970-01-01
// 00:00:00.005000000Z", padded to nine digits so that the fraction reads correctly.
std::string dateText(const zoxqmMsgDateTime& t) {
  const time_t seconds = static_cast<time_t>(t.sec);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[64];
  int n = snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                   static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1, parts.tm_mday,
                   parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (t.nsec != 0 && n > 0)
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%09u", t.nsec);
  if (n > 0) snprintf(text + n, sizeof text - static_cast<size_t>(n), "Z");
  return text;
}

// Lists the user's ids, then describes each certificate in turn. The id attribute is what ties an
// entry to the store when the document is read back: applyUsers keeps the certificates whose ids
// it finds. The key's own data is not written, and an empty key type leaves its attribute out.
zoxqm_status writeUserCertificates(xmlNodePtr user, const std::string& name, char* err,
                                   size_t size) {
  std::vector<zoxqm_u64> ids;
  zoxqm_status s = sdGetUserCertificates(&ids, name.c_str(), err, size);
  if (s != ZOXQM_OK) return s;
  for (zoxqm_u64 id : ids) {
    SdCertificateDescription d;
    if ((s = sdDescribeCertificate(&d, id, err, size)) != ZOXQM_OK) return s;
    xmlNodePtr c = addChild(user, "certificate");
    if (c == nullptr || !setProp(c, "index", std::to_string(d.position)) ||
        !setProp(c, "id", std::to_string(d.id)) ||
        !setProp(c, "assignment-date", dateText(d.added)) || !setProp(c, "original-file", d.path) ||
        !setProp(c, "version", std::to_string(d.version)) ||
        !setProp(c, "serial-number", d.serial) || !setProp(c, "issuer", d.issuer) ||
        !setProp(c, "valid-not-before", d.notBefore) ||
        !setProp(c, "valid-not-after", d.notAfter) ||
        (!d.keyType.empty() && !setProp(c, "public-key-engine", d.keyType)) ||
        !setProp(c, "subject", d.subject))
      return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

zoxqm_status writeSecureDaemon(xmlNodePtr block, XmlConfigSession*, char* err, size_t size) {
  SdStoreView view;
  zoxqm_status s = sdStoreView(&view);
  if (s != ZOXQM_OK) {
    formatErrorText(err, size, "The secure-daemon store is not available.");
    return s;
  }
  for (const auto& [network, service] : view.pairs) {
    xmlNodePtr p = addChild(block, "network-service-pair");
    if (p == nullptr || !setProp(p, "network-specification", network) ||
        !setProp(p, "service-port", service))
      return ZOXQM_NO_MEMORY;
    // Two empty default fields mean that no default is set. Without the first condition, a pair
    // whose network and service are both empty would then be marked as the default.
    const bool isDefault = (!view.defaultNetwork.empty() || !view.defaultService.empty()) &&
                           network == view.defaultNetwork && service == view.defaultService;
    if (isDefault && !setProp(p, "default", "yes")) return ZOXQM_NO_MEMORY;
  }
  // Two lists become one element per subject. With publishable {a, b} and subscribable {b, c},
  // this loop writes a as yes/no and b as yes/yes; the next one skips b and writes c as no/yes.
  for (const std::string& subject : view.publishable) {
    xmlNodePtr a = addChild(block, "subject-authorization");
    if (a == nullptr || !setProp(a, "subject", subject) || !setProp(a, "publish", "yes") ||
        !setProp(a, "subscribe", contains(view.subscribable, subject) ? "yes" : "no"))
      return ZOXQM_NO_MEMORY;
  }
  for (const std::string& subject : view.subscribable) {
    if (contains(view.publishable, subject)) continue;
    xmlNodePtr a = addChild(block, "subject-authorization");
    if (a == nullptr || !setProp(a, "subject", subject) || !setProp(a, "publish", "no") ||
        !setProp(a, "subscribe", "yes"))
      return ZOXQM_NO_MEMORY;
  }
  // No password is written for a user. Reading the document back therefore finds an empty one,
  // which applyUsers takes as leaving the stored password alone.
  for (const std::string& name : view.users) {
    xmlNodePtr u = addChild(block, "user");
    if (u == nullptr || !setProp(u, "username", name)) return ZOXQM_NO_MEMORY;
    if ((s = writeUserCertificates(u, name, err, size)) != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// --- Reading ------------------------------------------------------------------

struct CertSpec {
  XmlAttr index, id, pathname, passPhrase;
  // 0 stands for no id; collect does not put it into the set of ids to keep.
  zoxqm_u64 idValue = 0;
  std::string pem;
  // Declaring the destructor also removes the implicit move. When the vector grows, its elements
  // are copied and the old ones wiped as they are destroyed, so no key text stays behind in
  // released memory.
  ~CertSpec() { wipe(pem); }
};

struct UserSpec {
  std::string username;
  XmlAttr password;
  std::vector<CertSpec> certificates;
};

// What the document asks for, complete before the store is changed. ids gathers the certificate
// ids of the user elements together, not per user.
struct SecureDaemonSpec {
  std::vector<std::pair<std::string, std::string>> pairs;  // document order, unique
  bool hasDefault = false;
  std::pair<std::string, std::string> defaultPair;
  std::vector<std::string> publishable, subscribable;
  std::vector<UserSpec> users;  // names unique, a later element replacing
  std::set<zoxqm_u64> ids;
};

// Accepts decimal digits only, without sign or blanks, and leaves *value untouched on failure. 20
// is the number of digits in the largest 64-bit value, 18446744073709551615.
bool parseId(const std::string& text, zoxqm_u64* value) {
  if (text.empty() || text.size() > 20) return false;
  zoxqm_u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const zoxqm_u64 digit = static_cast<zoxqm_u64>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, the digit 5 gives
    // a bound equal to v and passes, while 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Checks pair texts and certificate ids while collecting, so these errors are reported before the
// store is changed, and in a dry run too.
zoxqm_status collect(xmlNodePtr block, SecureDaemonSpec* spec, char* err, size_t size) {
  for (xmlNodePtr n = block->children; n != nullptr; n = n->next) {
    if (xmlConfigIs(n, "network-service-pair")) {
      const std::string network = xmlConfigAttr(n, "network-specification").text;
      const std::string service = xmlConfigAttr(n, "service-port").text;
      if (const char* problem = sdPairTextProblem(network, service)) {
        formatErrorText(err, size, "%s", problem);
        return ZOXQM_INVALID_ARG;
      }
      const std::pair<std::string, std::string> pair(network, service);
      if (std::find(spec->pairs.begin(), spec->pairs.end(), pair) == spec->pairs.end())
        spec->pairs.push_back(pair);
      // Looked at for repeated pairs as well. If several elements say yes, the last one in the
      // document sets the default.
      if (xmlConfigAttr(n, "default").text == "yes") {
        spec->hasDefault = true;
        spec->defaultPair = pair;
      }
    } else if (xmlConfigIs(n, "subject-authorization")) {
      const std::string subject = xmlConfigAttr(n, "subject").text;
      // Only a "yes" has an effect. A later "no" for the same subject does not take back an
      // earlier "yes".
      if (xmlConfigAttr(n, "publish").text == "yes" && !contains(spec->publishable, subject))
        spec->publishable.push_back(subject);
      if (xmlConfigAttr(n, "subscribe").text == "yes" && !contains(spec->subscribable, subject))
        spec->subscribable.push_back(subject);
    } else if (xmlConfigIs(n, "user")) {
      UserSpec u;
      u.username = xmlConfigAttr(n, "username").text;
      u.password = xmlConfigAttr(n, "password");
      for (xmlNodePtr k = n->children; k != nullptr; k = k->next) {
        if (!xmlConfigIs(k, "certificate")) continue;
        u.certificates.emplace_back();
        // The reference is good only until the next emplace_back, which may move the vector's
        // storage; it is not used beyond this round of the loop.
        CertSpec& c = u.certificates.back();
        c.index = xmlConfigAttr(k, "index");
        c.id = xmlConfigAttr(k, "id");
        c.pathname = xmlConfigAttr(k, "pathname");
        c.passPhrase = xmlConfigAttr(k, "private-key-password");
        for (xmlNodePtr p = k->children; p != nullptr; p = p->next)
          if (xmlConfigIs(p, "PEM-data")) c.pem = xmlConfigContent(p);
        if (c.id.present && !parseId(c.id.text, &c.idValue)) {
          formatErrorText(err, size, "User '%s': invalid certificate id '%s'.", u.username.c_str(),
                          c.id.text.c_str());
          return ZOXQM_INVALID_ARG;
        }
        if (c.idValue != 0) spec->ids.insert(c.idValue);
      }
      // A second element with the same username replaces the first one whole, password and
      // certificate list included; the two are not merged.
      auto same = std::find_if(spec->users.begin(), spec->users.end(),
                               [&](const UserSpec& k) { return k.username == u.username; });
      if (same != spec->users.end())
        *same = std::move(u);
      else
        spec->users.push_back(std::move(u));
    }
  }
  return ZOXQM_OK;
}

zoxqm_status applyPairs(const SecureDaemonSpec& spec, const SdStoreView& view, char* err,
                        size_t size) {
  zoxqm_status s = ZOXQM_OK;
  // A changed default is set first, so the old default pair has already lost that role if the loop
  // below removes it. A document that marks no default leaves the stored one as it is.
  if (spec.hasDefault && (spec.defaultPair.first != view.defaultNetwork ||
                          spec.defaultPair.second != view.defaultService)) {
    s = sdSetDefaultPair(spec.defaultPair.first.c_str(), spec.defaultPair.second.c_str(), err,
                         size);
    if (s != ZOXQM_OK) return s;
  }
  // The view is a copy taken earlier, so removing pairs from the store does not disturb this loop.
  for (const auto& pair : view.pairs) {
    if (std::find(spec.pairs.begin(), spec.pairs.end(), pair) != spec.pairs.end()) continue;
    const std::string text = pair.first + "/" + pair.second;
    if ((s = sdUnauthorizePair(text.c_str(), 1, err, size)) != ZOXQM_OK) return s;
  }
  for (const auto& pair : spec.pairs) {
    if (std::find(view.pairs.begin(), view.pairs.end(), pair) != view.pairs.end()) continue;
    s = sdAuthorizePair(pair.first.c_str(), pair.second.c_str(), 1, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// Used once for each kind of subject. With current {a, b} and wanted {b, c} it removes a and adds
// c; b is not touched. Removal comes first, and the first failure ends the call.
zoxqm_status applySubjects(int kind, const std::vector<std::string>& wanted,
                           const std::vector<std::string>& current, char* err, size_t size) {
  for (const std::string& subject : current) {
    if (contains(wanted, subject)) continue;
    const zoxqm_status s = sdRemoveSubject(kind, subject.c_str(), 1, err, size);
    if (s != ZOXQM_OK) return s;
  }
  for (const std::string& subject : wanted) {
    if (contains(current, subject)) continue;
    const zoxqm_status s = sdAddSubject(kind, subject.c_str(), 1, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

// The same outcome can arrive as the general status or as the store's own code, so both are
// recognised.
bool alreadyAssigned(zoxqm_status s) {
  return s == ZOXQM_ALREADY_EXISTS || s == sdstatus::kAlreadyExists;
}

zoxqm_status applyUserCertificate(const UserSpec& u, const CertSpec& c, char* err, size_t size) {
  zoxqm_status s = ZOXQM_OK;
  // Both attributes must be present to read from a file, though the pass phrase may be empty. In
  // any other case the PEM text is used.
  if (c.pathname.present && c.passPhrase.present) {
    std::string file;
    if (!xmlCertificateFile(c.pathname.text, &file, err, size)) return ZOXQM_INVALID_ARG;
    s = sdAddCertificateFromFile(u.username.c_str(), file.c_str(), c.passPhrase.text.c_str(), err,
                                 size);
  } else {
    const char* text = xmlSkipSpaces(c.pem.c_str());
    // Without PEM text there is nothing to add. This is the normal case for a document written by
    // writeUserCertificates, whose entries carry an id but no data.
    if (text[0] == '\0') return ZOXQM_OK;
    s = sdAddCertificateFromText(u.username.c_str(), "", text, "", 0, err, size);
  }
  // A certificate that the user already has counts as success, so the same document can be applied
  // again. The message is cleared because the caller would otherwise see an error text beside
  // ZOXQM_OK.
  if (alreadyAssigned(s)) {
    if (err != nullptr && size > 0) err[0] = '\0';
    return ZOXQM_OK;
  }
  return s;
}

// Three passes: users missing from the document are removed, then the remaining users lose the
// certificates that the document does not name by id, and last the listed users are created or
// updated and given their certificates.
zoxqm_status applyUsers(const SecureDaemonSpec& spec, const SdStoreView& view, char* err,
                        size_t size) {
  zoxqm_status s = ZOXQM_OK;
  std::vector<std::string> kept;
  for (const std::string& name : view.users) {
    const bool listed = std::any_of(spec.users.begin(), spec.users.end(),
                                    [&](const UserSpec& u) { return u.username == name; });
    if (listed) {
      kept.push_back(name);
      continue;
    }
    if ((s = sdRemoveUser(name.c_str(), err, size)) != ZOXQM_OK) return s;
  }
  for (const std::string& name : kept) {
    std::vector<zoxqm_u64> ids;
    if ((s = sdGetUserCertificates(&ids, name.c_str(), err, size)) != ZOXQM_OK) return s;
    for (zoxqm_u64 id : ids) {
      // Only the id counts here. A stored certificate that the document gives as PEM data without
      // its id is removed in this pass and added again from that data in the next.
      if (spec.ids.count(id) != 0) continue;
      if ((s = sdRemoveCertificate(id, err, size)) != ZOXQM_OK) return s;
    }
  }
  for (const UserSpec& u : spec.users) {
    // An empty password means different things by user: a new user is created without one, while
    // an existing user keeps the stored one. A password that already matches is not set again.
    const std::string& password = u.password.text;
    if (!contains(view.users, u.username)) {
      s = password.empty() ? sdAddUserWithoutPassword(u.username.c_str(), err, size)
                           : sdAddUser(u.username.c_str(), password.c_str(), err, size);
    } else if (!password.empty() && !sdUserPasswordIs(u.username.c_str(), password.c_str())) {
      s = sdSetUserPassword(u.username.c_str(), password.c_str(), err, size);
    }
    if (s != ZOXQM_OK) return s;
    for (const CertSpec& c : u.certificates)
      if ((s = applyUserCertificate(u, c, err, size)) != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

zoxqm_status applySecureDaemon(xmlNodePtr block, XmlConfigSession* session, char* err,
                               size_t size) {
  SecureDaemonSpec spec;
  zoxqm_status s = collect(block, &spec, err, size);
  // Stops a dry run once the element has been checked, before the store is even read.
  if (s != ZOXQM_OK || session->dryRun) return s;
  SdStoreView view;
  if ((s = sdStoreView(&view)) != ZOXQM_OK) {
    formatErrorText(err, size, "The secure-daemon store is not available.");
    return s;
  }
  if ((s = applyPairs(spec, view, err, size)) != ZOXQM_OK) return s;
  s = applySubjects(kSdPublishable, spec.publishable, view.publishable, err, size);
  if (s == ZOXQM_OK)
    s = applySubjects(kSdSubscribable, spec.subscribable, view.subscribable, err, size);
  if (s == ZOXQM_OK) s = applyUsers(spec, view, err, size);
  return s;
}

// The name ties the two functions to the element they write and read, so it must be spelled as in
// the document type.
constexpr XmlConfigBlock kBlock = {"secure-daemon-parameters", writeSecureDaemon,
                                   applySecureDaemon};

}  // namespace

const XmlConfigBlock* xmlSecureDaemonBlock() { return &kBlock; }
