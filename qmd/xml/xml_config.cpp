/*
 * Turns the live configuration into an XML document and a posted document back into configuration,
 * leaving the meaning of each element to registered blocks. Writing parses the chosen template,
 * lets the block matching each child of `configuration` fill that child in place, then dumps and
 * indents the tree. Reading parses and validates the whole text first, then hands the children to
 * a handler until one fails. gBlocks and gTemplate have no lock, so registration and the choice of
 * template must be finished before a build or an apply runs.
 */
#include "qmd/xml/xml_config.h"

#include <libxml/parser.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_text.h"

const char kXmlConfigSystemId[] = "http://localhost/velmoranza.dtd";

namespace {

constexpr char kRoutingTemplate[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE velmoranza SYSTEM \"http://localhost/velmoranza.dtd\">\n"
    "<velmoranza><configuration><security-parameters/><qmrd-parameters/></configuration>"
    "</velmoranza>\n";
constexpr char kSecureTemplate[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE velmoranza SYSTEM \"http://localhost/velmoranza.dtd\">\n"
    "<velmoranza><configuration><security-parameters/><qmrd-parameters/>"
    "<secure-daemon-parameters/></configuration></velmoranza>\n";

// The cache names its own program in the SYSTEM identifier.
constexpr char kCacheTemplate[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE velmoranza SYSTEM \"http://localhost/qmcache.dtd\">\n"
    "<velmoranza><configuration><security-parameters/><qmcache-parameters/></configuration>"
    "</velmoranza>\n";

// Written at start-up, read on the page thread afterwards.
std::vector<const XmlConfigBlock*> gBlocks;
const char* gTemplate = kSecureTemplate;

void setError(char* err, size_t size, const char* text) {
  if (err != nullptr && size > 0) snprintf(err, size, "%s", text);
}

// Names in the list are unique because xmlConfigRegisterBlock replaces an equal one, so the first
// match is the only one. Text and comment nodes match nothing and give nullptr, like an
// unregistered element.
const XmlConfigBlock* blockOf(xmlNodePtr element) {
  for (const XmlConfigBlock* b : gBlocks)
    if (xmlConfigIs(element, b->element)) return b;
  return nullptr;
}

xmlNodePtr firstChildNamed(xmlNodePtr parent, const char* name) {
  for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next)
    if (xmlConfigIs(n, name)) return n;
  return nullptr;
}

}  // namespace

void xmlConfigRegisterBlock(const XmlConfigBlock* block) {
  // The loop variable is a reference to the stored pointer, so the assignment below changes the
  // list itself and the block keeps its position.
  for (const XmlConfigBlock*& b : gBlocks) {
    if (strcmp(b->element, block->element) == 0) {
      b = block;
      return;
    }
  }
  gBlocks.push_back(block);
}

void xmlConfigClearBlocks() { gBlocks.clear(); }

void xmlConfigSetTemplate(XmlConfigTemplate which) {
  gTemplate = which == XmlConfigTemplate::kRouting ? kRoutingTemplate
              : which == XmlConfigTemplate::kCache ? kCacheTemplate
                                                   : kSecureTemplate;
}

const char* xmlConfigTemplateText() { return gTemplate; }

zoxqm_status xmlConfigBuild(char** text, int* length, const std::string& url,
                            XmlConfigSession* session, char* err, size_t size) {
  setError(err, size, "");
  *text = nullptr;
  *length = -1;
  xmlDocPtr doc = xmlReadMemory(gTemplate, static_cast<int>(strlen(gTemplate)), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  // A failed parse leaves root null, which xmlConfigIs answers with false, so this one test covers
  // both a missing document and a wrong root.
  if (!xmlConfigIs(root, "velmoranza")) {
    if (doc != nullptr) xmlFreeDoc(doc);
    setError(err, size, "XML document header parse failed.");
    return ZOXQM_INVALID_ARG;
  }
  zoxqm_status s = ZOXQM_OK;
  if (!url.empty() && xmlSetProp(root, BAD_CAST "url", BAD_CAST url.c_str()) == nullptr)
    s = ZOXQM_NO_MEMORY;
  xmlNodePtr configuration = firstChildNamed(root, "configuration");
  // The next pointer is read after the writer returns, so a writer may add children to its element
  // but must not unlink or free it.
  for (xmlNodePtr n = configuration != nullptr ? configuration->children : nullptr;
       n != nullptr && s == ZOXQM_OK; n = n->next) {
    const XmlConfigBlock* block = blockOf(n);
    if (block != nullptr && block->write != nullptr) s = block->write(n, session, err, size);
  }
  if (s == ZOXQM_OK) {
    xmlChar* dump = nullptr;
    int n = 0;
    xmlDocDumpMemory(doc, &dump, &n);
    if (dump == nullptr || n < 1) {
      if (dump != nullptr) xmlFree(dump);
      setError(err, size, "Error in interpreting current configuration.");
      s = ZOXQM_NO_MEMORY;
    } else {
      char* t = reinterpret_cast<char*>(dump);
      // The call takes the address of t and may change it, so from here on t, not dump, is the
      // buffer to hand over or free. On failure *text stays null.
      s = xmlIndentForDisplay(&t, length);
      if (s == ZOXQM_OK)
        *text = t;
      else
        xmlFree(t);
    }
  }
  xmlFreeDoc(doc);
  if (s == ZOXQM_NO_MEMORY)
    setError(err, size, "Out of memory in interpreting current configuration.");
  return s;
}

zoxqm_status xmlConfigHandleElement(xmlDocPtr, xmlNodePtr element, XmlConfigSession* session,
                                    char* err, size_t size) {
  if (element == nullptr || element->type != XML_ELEMENT_NODE) return ZOXQM_OK;
  const XmlConfigBlock* block = blockOf(element);
  if (block == nullptr || block->apply == nullptr) return ZOXQM_OK;
  return block->apply(element, session, err, size);
}

zoxqm_status xmlConfigApply(const char* text, size_t length, XmlConfigHandler handler,
                            XmlConfigSession* session, char* err, size_t size) {
  setError(err, size, "");
  xmlDocPtr doc = xmlParseConfigText(text, length, err, size);
  if (doc == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_status s = xmlValidateConfig(doc, err, size);
  xmlNodePtr configuration =
      s == ZOXQM_OK ? firstChildNamed(xmlDocGetRootElement(doc), "configuration") : nullptr;
  // Reached with s still OK only for a valid document, so a validation message is not overwritten
  // by this one.
  if (s == ZOXQM_OK && (configuration == nullptr || configuration->children == nullptr)) {
    setError(err, size, "Nothing to configure.");
    s = ZOXQM_INVALID_ARG;
  }
  if (s == ZOXQM_OK) {
    for (xmlNodePtr n = configuration->children; n != nullptr && s == ZOXQM_OK; n = n->next)
      s = handler(doc, n, session, err, size);
    if (s == ZOXQM_NO_MEMORY) setError(err, size, "Out of memory parsing XML configuration.");
    // Blocks applied before a failure are not rolled back. Changed accounts must therefore be
    // reported on both outcomes: by the status on success, by an added sentence on failure.
    if (session->administratorsChanged) {
      if (s == ZOXQM_OK) {
        s = ZOXQM_USERPASS_MISMATCH;
      } else if (err != nullptr && size > 0) {
        // strlen is valid because err was set to an empty string on entry. With 10 characters used
        // in a buffer of 64, snprintf gets 54 and cuts the sentence if it does not fit.
        const size_t used = strlen(err);
        snprintf(err + used, size - used, "%sAdministrator accounts were changed.",
                 used > 0 ? " " : "");
      }
    }
  }
  // The tree may hold posted passwords, so it goes through the wiping free rather than plain
  // xmlFreeDoc, whether the walk succeeded or not.
  xmlFreeConfigDocument(doc);
  return s;
}
