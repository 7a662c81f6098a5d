/*
 * Writes the slots of the certificate holder as "certificate" elements and loads such elements
 * back into it. Reading takes two steps: xmlCollectCertificate copies an element into an
 * XmlCertificateSpec and checks it, then xmlApplyCertificate fills the slot and assigns its uses.
 * The second step relies on those checks, so it must be given only a spec that the first one
 * accepted. Elements count slots from 1, the holder from 0.
 */
#include "qmd/xml/xml_certificates.h"

#include <array>
#include <string>
#include <vector>

#include "qmd/log/error_text.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/store_directory.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_text.h"

bool xmlCertificateFile(const std::string& name, std::string* path, char* err, size_t size) {
  if (resolveInStoreDirectory(name, path)) return true;
  formatErrorText(err, size,
                  "The certificate file '%s' could not be opened: it must be a file in the store "
                  "file's directory.",
                  name.c_str());
  return false;
}

namespace {

void wipe(std::string& s) { xmlConfigWipe(&s); }

// These names are the values of the "for" attribute, and useCode reads them back through this
// switch. Null marks a code without a name, which the writer leaves out.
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

// Codes 1 to 3 must each have a name in useName, because a null would end up in a string
// comparison. A new use therefore needs its case there and a higher bound here. 0 means unknown.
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

}  // namespace

XmlCertificateSpec::~XmlCertificateSpec() { wipe(pem); }

// Adds to the block as it goes, so after a failure the block may hold part of the certificates and
// should not be used.
zoxqm_status xmlWriteCertificates(xmlNodePtr block, char* err, size_t size) {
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
    // Written empty whatever the slot was loaded with, so the document does not give a password
    // away.
    if (!setProp(c, "private-key-password", "")) return ZOXQM_NO_MEMORY;
    // An element without PEM text could not be read back, since xmlCollectCertificate wants a
    // pathname or PEM-data and "original-file" counts as neither.
    if (slot.certificatePem.empty()) return ZOXQM_NO_MEMORY;
    // Unlike xmlNewChild, xmlNewTextChild escapes characters such as & in the content.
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

// Everything is gathered before anything is checked, so the order of the child elements does not
// matter. The spec must be a fresh one, as uses are appended to it. Of several PEM-data elements
// the last one counts, and children with other names are ignored.
zoxqm_status xmlCollectCertificate(xmlNodePtr n, XmlCertificateSpec* c, char* err, size_t size) {
  c->index = xmlConfigAttr(n, "index");
  c->pathname = xmlConfigAttr(n, "pathname");
  c->passPhrase = xmlConfigAttr(n, "private-key-password");
  for (xmlNodePtr k = n->children; k != nullptr; k = k->next) {
    if (xmlConfigIs(k, "PEM-data")) {
      c->hasPem = true;
      c->pem = xmlConfigContent(k);
    } else if (xmlConfigIs(k, "use")) {
      c->uses.push_back(xmlConfigAttr(k, "for").text);
    }
  }
  if (!c->index.present) {
    formatErrorText(err, size, "Certificate without an index.");
    return ZOXQM_INVALID_ARG;
  }
  const std::string& i = c->index.text;
  // "10" fails by its length, "0" and "5" by their range. xmlApplyCertificate turns this character
  // into an array index without checking it again.
  if (i.size() != 1 || i[0] < '1' || i[0] > '4') {
    formatErrorText(err, size, "Invalid certificate index");
    return ZOXQM_INVALID_ARG;
  }
  // PEM-data of nothing but white space counts as missing.
  if (!c->pathname.present && xmlSkipSpaces(c->pem.c_str())[0] == '\0') {
    formatErrorText(err, size, "Certificate %s has neither a pathname nor PEM-data.", i.c_str());
    return ZOXQM_INVALID_ARG;
  }
  // Names are checked here, before the holder is touched, so a misspelt use cannot leave a slot
  // loaded and its uses unassigned.
  for (const std::string& use : c->uses) {
    if (useCode(use) == 0) {
      formatErrorText(err, size, "Unknown certificate use '%s'.", use.c_str());
      return ZOXQM_INVALID_ARG;
    }
  }
  return ZOXQM_OK;
}

zoxqm_status xmlApplyCertificate(const XmlCertificateSpec& c, char* err, size_t size) {
  // "1" gives slot 0 and "4" gives slot 3.
  const zoxqm_u32 slot = static_cast<zoxqm_u32>(c.index.text[0] - '1');
  std::array<CertSlotView, kCertSlots> slots;
  std::vector<CertUseView> uses;
  zoxqm_status s = certHolderView(&slots, &uses);
  if (s != ZOXQM_OK) {
    formatErrorText(err, size, "The certificate holder is not available.");
    return s;
  }
  // With both a pathname and PEM-data present, the file is used and the text ignored.
  if (c.pathname.present) {
    std::string file;
    if (!xmlCertificateFile(c.pathname.text, &file, err, size)) return ZOXQM_INVALID_ARG;
    s = certHolderSetFromFile(slot, file.c_str(), c.passPhrase.text.c_str(), err, size);
    if (s != ZOXQM_OK) return s;
  } else {
    std::string text = xmlSkipSpaces(c.pem.c_str());
    // Line ends and indentation around the text in the document would otherwise spoil the
    // comparison with the slot.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
      text.pop_back();
    // The document carries the certificate alone; the slot's text holds
    // the certificate and its key. A matching start leaves the slot alone.
    const CertSlotView& view = slots[slot];
    // Both comparisons ask whether the slot's text begins with the given one. A document written
    // from this holder and read back unchanged matches, so the slot keeps its key. An empty text
    // would match any filled slot, but xmlCollectCertificate has refused it.
    const bool same = view.filled && (view.certificatePem.compare(0, text.size(), text) == 0 ||
                                      view.storedCertificates.compare(0, text.size(), text) == 0);
    if (!same) s = certHolderSetFromText(slot, text.c_str(), c.passPhrase.text.c_str(), err, size);
    // Comes before the status check so that the copy is wiped on failure too.
    wipe(text);
    if (s != ZOXQM_OK) return s;
    // The slot has been loaded anew, so the uses below are looked up in a fresh view.
    if (!same && (s = certHolderView(&slots, &uses)) != ZOXQM_OK) return s;
  }
  for (const std::string& name : c.uses) {
    const zoxqm_u32 code = useCode(name);
    const CertUseView* use = nullptr;
    for (const CertUseView& u : uses)
      if (u.code == code) use = &u;
    // The name itself is valid, but the holder's view has no entry for it.
    if (use == nullptr) {
      formatErrorText(err, size, "The certificate use '%s' is not known to this daemon.",
                      name.c_str());
      return ZOXQM_NOT_FOUND;
    }
    // Reading back an unchanged document thus assigns nothing.
    if (use->slot == slot) continue;
    s = certHolderAssignUse(code, slot, err, size);
    // Stops at the first failure; the loaded slot and the uses assigned before it stay as they
    // are.
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}
