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
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/store_directory.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_text.h"

namespace {

constexpr size_t kMaxField = 16;

void wipe(std::string& s) { xmlConfigWipe(&s); }

std::vector<std::string> administrators() {
  std::vector<std::string> names;
  char name[64];
  for (zoxqm_u32 i = 0; adminUserAt(i, name, sizeof name); ++i) names.emplace_back(name);
  return names;
}

bool isPrincipalSession(const XmlConfigSession* session) {
  char first[64];
  return session->administrator != nullptr && adminUserAt(0, first, sizeof first) &&
         strcmp(first, session->administrator) == 0;
}

const char* useName(zoxqm_u32 code) {
  switch (code) {
    case kCertUseHttps:
      return "HTTPS";
    case kCertUseRouters:
      return "ROUTERS_TO_ROUTERS";
    case kCertUseDaemonToClients:
      return "DAEMON_TO_CLIENTS";
    default:
      return nullptr;
  }
}

zoxqm_u32 useCode(const std::string& name) {
  for (zoxqm_u32 code = 1; code <= 3; ++code)
    if (name == useName(code)) return code;
  return 0;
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
      if (a == nullptr || !setProp(a, "username", name.c_str()) || !setProp(a, "password", ""))
        return ZOXQM_NO_MEMORY;
    }
  }
  std::array<CertSlotView, kCertSlots> slots;
  std::vector<CertUseView> uses;
  const zoxqm_status s = certHolderView(&slots, &uses);
  if (s != ZOXQM_OK) {
    formatErrorText(err, size, "The certificate holder is not available.");
    return s;
  }
  for (zoxqm_u32 i = 0; i < kCertSlots; ++i) {
    const CertSlotView& slot = slots[i];
    if (!slot.filled) continue;
    xmlNodePtr c = addChild(block, "certificate");
    const std::string index = std::to_string(i + 1);
    if (c == nullptr || !setProp(c, "index", index.c_str())) return ZOXQM_NO_MEMORY;
    if (!slot.sourcePath.empty() && !setProp(c, "original-file", slot.sourcePath.c_str()))
      return ZOXQM_NO_MEMORY;
    if (!setProp(c, "private-key-password", "")) return ZOXQM_NO_MEMORY;
    if (slot.certificatePem.empty()) return ZOXQM_NO_MEMORY;
    if (xmlNewTextChild(c, nullptr, BAD_CAST "PEM-data", BAD_CAST slot.certificatePem.c_str()) ==
        nullptr)
      return ZOXQM_NO_MEMORY;
    for (const CertUseView& use : uses) {
      const char* name = useName(use.code);
      if (use.slot != i || name == nullptr) continue;
      xmlNodePtr u = addChild(c, "use");
      if (u == nullptr || !setProp(u, "for", name)) return ZOXQM_NO_MEMORY;
    }
  }
  return ZOXQM_OK;
}

// --- Reading ------------------------------------------------------------------

struct AdminSpec {
  std::string username;
  XmlAttr password;
};

struct CertSpec {
  XmlAttr index, pathname, passPhrase;
  bool hasPem = false;
  std::string pem;
  std::vector<std::string> uses;
  ~CertSpec() { wipe(pem); }
};

struct SecuritySpec {
  std::vector<AdminSpec> administrators;  // document order, names unique
  std::string firstAdministrator;
  bool anyAdministrator = false;
  std::vector<CertSpec> certificates;
};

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
        if (known.username == a.username) {
          known.password = a.password;
          replaced = true;
        }
      }
      if (!replaced) spec->administrators.push_back(a);
    } else if (xmlConfigIs(n, "certificate")) {
      spec->certificates.emplace_back();
      CertSpec& c = spec->certificates.back();
      c.index = xmlConfigAttr(n, "index");
      c.pathname = xmlConfigAttr(n, "pathname");
      c.passPhrase = xmlConfigAttr(n, "private-key-password");
      for (xmlNodePtr k = n->children; k != nullptr; k = k->next) {
        if (xmlConfigIs(k, "PEM-data")) {
          c.hasPem = true;
          c.pem = xmlConfigContent(k);
        } else if (xmlConfigIs(k, "use")) {
          c.uses.push_back(xmlConfigAttr(k, "for").text);
        }
      }
      if (!c.index.present) {
        formatErrorText(err, size, "Certificate without an index.");
        return ZOXQM_INVALID_ARG;
      }
      const std::string& i = c.index.text;
      if (i.size() != 1 || i[0] < '1' || i[0] > '4') {
        formatErrorText(err, size, "Invalid certificate index");
        return ZOXQM_INVALID_ARG;
      }
      if (!c.pathname.present && xmlSkipSpaces(c.pem.c_str())[0] == '\0') {
        formatErrorText(err, size, "Certificate %s has neither a pathname nor PEM-data.",
                        i.c_str());
        return ZOXQM_INVALID_ARG;
      }
      for (const std::string& use : c.uses) {
        if (useCode(use) == 0) {
          formatErrorText(err, size, "Unknown certificate use '%s'.", use.c_str());
          return ZOXQM_INVALID_ARG;
        }
      }
    }
  }
  return ZOXQM_OK;
}

// A new administrator's token, or the status of its failure.
zoxqm_status add(const AdminSpec& a, XmlConfigSession* session, char* err, size_t size) {
  if (const char* problem = adminUserNameProblem(a.username.c_str())) {
    formatErrorText(err, size, "%s", problem);
    return ZOXQM_INVALID_ARG;
  }
  std::string token;
  zoxqm_status s =
      xmlAdminPasswordToken(a.username.c_str(), a.password.text.c_str(), &token, err, size);
  if (s == ZOXQM_OK) s = addAdminUser(a.username.c_str(), token.c_str(), err, size);
  wipe(token);
  if (s == ZOXQM_OK) session->administratorsChanged = true;
  return s;
}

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
    if (session->dryRun) return ZOXQM_OK;
    const AdminSpec* first = nullptr;
    for (const AdminSpec& a : spec.administrators)
      if (a.username == spec.firstAdministrator) first = &a;
    zoxqm_status s = add(*first, session, err, size);
    for (const AdminSpec& a : spec.administrators) {
      if (s != ZOXQM_OK) break;
      if (&a != first) s = add(a, session, err, size);
    }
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
  if (!listed) {
    const zoxqm_status s = deleteAdminUser(principal.c_str(), err, size);
    if (s != ZOXQM_OK) return s;
    session->administratorsChanged = true;
    session->sessionEnded = true;
    return ZOXQM_OK;
  }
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
    for (const std::string& name : current) exists = exists || name == a.username;
    const zoxqm_status s = exists ? change(a, session, err, size) : add(a, session, err, size);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

zoxqm_status applyCertificate(const CertSpec& c, char* err, size_t size) {
  const zoxqm_u32 slot = static_cast<zoxqm_u32>(c.index.text[0] - '1');
  std::array<CertSlotView, kCertSlots> slots;
  std::vector<CertUseView> uses;
  zoxqm_status s = certHolderView(&slots, &uses);
  if (s != ZOXQM_OK) {
    formatErrorText(err, size, "The certificate holder is not available.");
    return s;
  }
  if (c.pathname.present) {
    std::string file;
    if (!resolveInStoreDirectory(c.pathname.text, &file)) {
      formatErrorText(
          err, size,
          "The certificate file '%s' could not be opened: it must be a file in the store "
          "file's directory.",
          c.pathname.text.c_str());
      return ZOXQM_INVALID_ARG;
    }
    s = certHolderSetFromFile(slot, file.c_str(), c.passPhrase.text.c_str(), err, size);
    if (s != ZOXQM_OK) return s;
  } else {
    std::string text = xmlSkipSpaces(c.pem.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
      text.pop_back();
    // The document carries the certificate alone; the slot's text holds
    // the certificate and its key. A matching start leaves the slot alone.
    const CertSlotView& view = slots[slot];
    const bool same = view.filled && (view.certificatePem.compare(0, text.size(), text) == 0 ||
                                      view.storedCertificates.compare(0, text.size(), text) == 0);
    if (!same) s = certHolderSetFromText(slot, text.c_str(), c.passPhrase.text.c_str(), err, size);
    wipe(text);
    if (s != ZOXQM_OK) return s;
    if (!same && (s = certHolderView(&slots, &uses)) != ZOXQM_OK) return s;
  }
  for (const std::string& name : c.uses) {
    const zoxqm_u32 code = useCode(name);
    const CertUseView* use = nullptr;
    for (const CertUseView& u : uses)
      if (u.code == code) use = &u;
    if (use == nullptr) {
      formatErrorText(err, size, "The certificate use '%s' is not known to this daemon.",
                      name.c_str());
      return ZOXQM_NOT_FOUND;
    }
    if (use->slot == slot) continue;
    s = certHolderAssignUse(code, slot, err, size);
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
  for (const CertSpec& c : spec.certificates) {
    if (s != ZOXQM_OK || session->dryRun) break;
    s = applyCertificate(c, err, size);
  }
  return s;
}

constexpr XmlConfigBlock kBlock = {"security-parameters", writeSecurity, applySecurity};

}  // namespace

const XmlConfigBlock* xmlSecurityBlock() { return &kBlock; }

zoxqm_status xmlAdminPasswordToken(const char* user, const char* password, std::string* token,
                                   char* err, size_t size) {
  std::string clear = std::string(user) + ":" + password;
  token->assign(4 * ((clear.size() + 2) / 3) + 1, '\0');
  const zoxqm_status s = httpBase64Encode(clear.c_str(), token->data(), token->size());
  wipe(clear);
  if (s != ZOXQM_OK) {
    wipe(*token);
    token->clear();
    formatErrorText(err, size, "Password generation failed.");
    return ZOXQM_INVALID_ARG;
  }
  token->resize(strlen(token->c_str()));
  return ZOXQM_OK;
}
