/*
 * Writes and applies the administrators and certificates of one configuration block. On writing,
 * the administrator names appear only for the principal's session, and the certificates follow for
 * any session. On reading, the whole block is first gathered into a SecuritySpec, then the
 * administrators are applied, then the certificates, and the first failure stops the rest. What a
 * document may change depends on the session: an empty administrator list is filled from it, the
 * principal replaces the list, and another administrator can change only their own password. A dry
 * run goes through the same checks but stores nothing.
 */
#include "qmd/xml/xml_security_block.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "qmd/admin/admin_security_pages.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/log/error_text.h"
#include "qmd/xml/xml_certificates.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_text.h"

namespace {

// Counted in bytes and inclusive: a name of 16 passes, one of 17 is refused.
constexpr size_t kMaxField = 16;

void wipe(std::string& s) { xmlConfigWipe(&s); }

// Indexes run from 0 until adminUserAt finds no entry, so the result keeps the list's order and
// element 0 is the principal.
std::vector<std::string> administrators() {
  std::vector<std::string> names;
  char name[64];
  for (zoxqm_u32 i = 0; adminUserAt(i, name, sizeof name); ++i) names.emplace_back(name);
  return names;
}

// The principal is whoever stands at index 0 of the list. A session without an administrator, or
// an empty list, gives false.
bool isPrincipalSession(const XmlConfigSession* session) {
  char first[64];
  return session->administrator != nullptr && adminUserAt(0, first, sizeof first) &&
         strcmp(first, session->administrator) == 0;
}

xmlNodePtr addChild(xmlNodePtr parent, const char* name) {
  return xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
}

bool setProp(xmlNodePtr node, const char* name, const char* value) {
  return xmlSetProp(node, BAD_CAST name, BAD_CAST value) != nullptr;
}

zoxqm_status writeSecurity(xmlNodePtr block, XmlConfigSession* session, char* err, size_t size) {
  if (adminUserCount() > 0 && isPrincipalSession(session)) {
    for (const std::string& name : administrators()) {
      xmlNodePtr a = addChild(block, "administrator");
      // The password attribute is written empty, and applyAdministrators reads an empty one as
      // "leave unchanged", so a written document can be posted back without resetting anyone.
      if (a == nullptr || !setProp(a, "username", name.c_str()) || !setProp(a, "password", ""))
        return ZOXQM_NO_MEMORY;
    }
  }
  return xmlWriteCertificates(block, err, size);
}

// --- Reading ------------------------------------------------------------------

struct AdminSpec {
  std::string username;
  XmlAttr password;
};

struct SecuritySpec {
  std::vector<AdminSpec> administrators;  // document order, names unique
  std::string firstAdministrator;
  // Kept apart from the name because an administrator element may carry an empty username, which
  // firstAdministrator alone could not tell from no element.
  bool anyAdministrator = false;
  std::vector<XmlCertificateSpec> certificates;
};

// Fills only the spec, so an error in a later element is reported before any administrator has
// been changed. Elements with other names are passed over.
zoxqm_status collect(xmlNodePtr block, SecuritySpec* spec, char* err, size_t size) {
  for (xmlNodePtr n = block->children; n != nullptr; n = n->next) {
    if (xmlConfigIs(n, "administrator")) {
      AdminSpec a;
      a.username = xmlConfigAttr(n, "username").text;
      a.password = xmlConfigAttr(n, "password");
      if (a.username.size() > kMaxField || a.password.text.size() > kMaxField) {
        formatErrorText(err, size,
                        "User '%s'. Invalid username and/or password, a valid username or password "
                        "consists of up to 16 alphanumeric characters.",
                        a.username.c_str());
        return ZOXQM_INVALID_ARG;
      }
      if (!spec->anyAdministrator) spec->firstAdministrator = a.username;
      spec->anyAdministrator = true;
      bool replaced = false;
      for (AdminSpec& known : spec->administrators) {
        // A repeated name keeps its first position but takes the last password: ann/x, bob/y,
        // ann/z becomes ann/z, bob/y.
        if (known.username == a.username) {
          known.password = a.password;
          replaced = true;
        }
      }
      if (!replaced) spec->administrators.push_back(a);
    } else if (xmlConfigIs(n, "certificate")) {
      spec->certificates.emplace_back();
      const zoxqm_status s = xmlCollectCertificate(n, &spec->certificates.back(), err, size);
      if (s != ZOXQM_OK) return s;
    }
  }
  return ZOXQM_OK;
}

// A new administrator's token, or the status of its failure.
zoxqm_status add(const AdminSpec& a, XmlConfigSession* session, char* err, size_t size) {
  // The name is checked before a token is made from it, so a refused name leaves the list and the
  // session untouched.
  if (const char* problem = adminUserNameProblem(a.username.c_str())) {
    formatErrorText(err, size, "%s", problem);
    return ZOXQM_INVALID_ARG;
  }
  std::string token;
  zoxqm_status s =
      xmlAdminPasswordToken(a.username.c_str(), a.password.text.c_str(), &token, err, size);
  if (s == ZOXQM_OK) s = addAdminUser(a.username.c_str(), token.c_str(), err, size);
  // Wiped whether or not the user was stored, since the token is only an encoding of the password.
  wipe(token);
  if (s == ZOXQM_OK) session->administratorsChanged = true;
  return s;
}

// Makes no name check of its own: callers pass only names already in the list, with a password
// that is not empty.
zoxqm_status change(const AdminSpec& a, XmlConfigSession* session, char* err, size_t size) {
  std::string token;
  zoxqm_status s =
      xmlAdminPasswordToken(a.username.c_str(), a.password.text.c_str(), &token, err, size);
  if (s == ZOXQM_OK) s = setAdminPassword(a.username.c_str(), token.c_str(), err, size);
  wipe(token);
  if (s == ZOXQM_OK) session->administratorsChanged = true;
  return s;
}

zoxqm_status applyAdministrators(const SecuritySpec& spec, XmlConfigSession* session, char* err,
                                 size_t size) {
  // A snapshot, so the deletions and additions below do not shift the indexes or names being
  // compared.
  const std::vector<std::string> current = administrators();
  if (current.empty()) {
    if (!spec.anyAdministrator) return ZOXQM_OK;
    // The first becomes the principal administrator; every one needs a
    // password.
    for (const AdminSpec& a : spec.administrators) {
      if (a.password.text.empty()) {
        formatErrorText(err, size, "Missing password for user '%s'", a.username.c_str());
        return ZOXQM_INVALID_ARG;
      }
      if (const char* problem = adminUserNameProblem(a.username.c_str())) {
        formatErrorText(err, size, "%s", problem);
        return ZOXQM_INVALID_ARG;
      }
    }
    // Placed after the password and name checks, so a dry run reports the same errors as a real
    // one.
    if (session->dryRun) return ZOXQM_OK;
    const AdminSpec* first = nullptr;
    // Names are unique in the spec and anyAdministrator is set, so exactly one entry matches and
    // first is not null below.
    for (const AdminSpec& a : spec.administrators)
      if (a.username == spec.firstAdministrator) first = &a;
    zoxqm_status s = add(*first, session, err, size);
    for (const AdminSpec& a : spec.administrators) {
      if (s != ZOXQM_OK) break;
      if (&a != first) s = add(a, session, err, size);
    }
    // The undo writes its message to a separate buffer, so err still explains the add that failed.
    if (s != ZOXQM_OK && session->administratorsChanged) {
      // Deleting the principal empties the list: all or nothing here.
      char ignored[128];
      (void)deleteAdminUser(first->username.c_str(), ignored, sizeof ignored);
      session->administratorsChanged = false;
    }
    return s;
  }
  if (session->administrator == nullptr) return ZOXQM_OK;
  if (!isPrincipalSession(session)) {
    if (!spec.anyAdministrator) return ZOXQM_OK;
    // The first administrator in the document must be the one logged in; further entries are
    // ignored.
    if (spec.firstAdministrator != session->administrator) {
      formatErrorText(err, size, "'%s' is not currently logged in.",
                      spec.firstAdministrator.c_str());
      return ZOXQM_INVALID_ARG;
    }
    for (const AdminSpec& a : spec.administrators)
      if (a.username == spec.firstAdministrator && !a.password.text.empty() && !session->dryRun)
        return change(a, session, err, size);
    return ZOXQM_OK;
  }
  // The principal administrator's document is the whole list.
  const std::string principal = current[0];
  bool listed = false;
  for (const AdminSpec& a : spec.administrators) listed = listed || a.username == principal;
  if (session->dryRun) return ZOXQM_OK;
  // Leaving the principal out removes it and ends the session, and the other entries are not
  // looked at. A document with no administrator element at all counts as leaving it out.
  if (!listed) {
    const zoxqm_status s = deleteAdminUser(principal.c_str(), err, size);
    if (s != ZOXQM_OK) return s;
    session->administratorsChanged = true;
    session->sessionEnded = true;
    return ZOXQM_OK;
  }
  // Starts at 1 because the principal was dealt with above. With ann, bob, cy stored and ann, cy
  // listed, only bob is deleted.
  for (size_t i = 1; i < current.size(); ++i) {
    bool keep = false;
    for (const AdminSpec& a : spec.administrators) keep = keep || a.username == current[i];
    if (keep) continue;
    const zoxqm_status s = deleteAdminUser(current[i].c_str(), err, size);
    if (s != ZOXQM_OK) return s;
    session->administratorsChanged = true;
  }
  for (const AdminSpec& a : spec.administrators) {
    if (a.password.text.empty()) continue;
    bool exists = false;
    // Comparing with the earlier snapshot is still right here, as every name deleted above is
    // absent from the spec.
    for (const std::string& name : current) exists = exists || name == a.username;
    const zoxqm_status s = exists ? change(a, session, err, size) : add(a, session, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

zoxqm_status applySecurity(xmlNodePtr block, XmlConfigSession* session, char* err, size_t size) {
  SecuritySpec spec;
  zoxqm_status s = collect(block, &spec, err, size);
  if (s == ZOXQM_OK) s = applyAdministrators(spec, session, err, size);
  // A document that changed administrators goes on: its certificates and
  // the later blocks are applied too.
  for (const XmlCertificateSpec& c : spec.certificates) {
    // Certificates applied before a failing one stay applied.
    if (s != ZOXQM_OK || session->dryRun) break;
    s = xmlApplyCertificate(c, err, size);
  }
  return s;
}

constexpr XmlConfigBlock kBlock = {"security-parameters", writeSecurity, applySecurity};

}  // namespace

const XmlConfigBlock* xmlSecurityBlock() { return &kBlock; }

zoxqm_status xmlAdminPasswordToken(const char* user, const char* password, std::string* token,
                                   char* err, size_t size) {
  std::string clear = std::string(user) + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, plus one for the NUL: "ab:cd"
  // has 5 bytes, giving 4 * 2 + 1 = 9.
  token->assign(4 * ((clear.size() + 2) / 3) + 1, '\0');
  const zoxqm_status s = httpBase64Encode(clear.c_str(), token->data(), token->size());
  // Done before the status is looked at, so the clear text is erased on both paths.
  wipe(clear);
  if (s != ZOXQM_OK) {
    wipe(*token);
    token->clear();
    formatErrorText(err, size, "Password generation failed.");
    return ZOXQM_INVALID_ARG;
  }
  // Drops the NUL from the string's length, so 9 becomes 8 in the example above.
  token->resize(strlen(token->c_str()));
  return ZOXQM_OK;
}
