// The configuration document's reading with the XML library: the
// library's set-up, the document type compiled into the program, the
// hardened parse of a posted text and its validation.
//
// The reader never reads a file or the network: the parser runs with
// XML_PARSE_NONET and without entity substitution, DTD loading, XInclude
// or huge-input options; an external-entity loader that refuses
// everything is installed at set-up; a DOCTYPE with an internal subset is
// refused before it is parsed; validation always uses the compiled-in
// document type, whatever SYSTEM identifier the document names. The
// library's own error output is off (it would print the offending line,
// which may hold a password).
#pragma once

#include <libxml/tree.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "libqm/platform/qm_attr.h"
#include "qmd/admin/http_request.h"
#include "zoxqm/status.h"

// The document type, as the source tree's xml_config.dtd (generated at
// build time); length without the NUL.
extern const char kXmlConfigDocumentType[];
extern const size_t kXmlConfigDocumentTypeLength;

// The longest text taken (the web server's body cap), the longest
// attribute value and the longest text content (a certificate file).
constexpr size_t kXmlConfigMaxText = kHttpMaxBody;
constexpr size_t kXmlConfigMaxAttribute = 4096;
constexpr size_t kXmlConfigMaxContent = 1024 * 1024;

// Once at start-up, before any document, and once at shutdown after the
// last; the set-up is idempotent.
void xmlConfigLibraryInit();
void xmlConfigLibraryCleanup();

// Checks, escapes (xmlEscapeAttributeValues) and push-parses the text in
// chunks of at most 1024 bytes. NULL, with the reason in err, on refusal:
// "failure decoding XML content: %s.", "Internal document type
// declarations are not accepted.", "failure creating XML parser
// context.", "XML document parse failed.".
xmlDocPtr xmlParseConfigText(const char* text, size_t length, char* err, size_t size);

// Validates against the compiled-in type: ZOXQM_OK, or ZOXQM_INVALID_ARG
// with the validator's last message ("Could not parse DTD file" when the
// type itself does not parse). Also refuses attribute values and texts
// above the bounds.
ZOXQM_NODISCARD zoxqm_status xmlValidateConfig(xmlDocPtr doc, char* err, size_t size);

// Wipes every "password" and "private-key-password" value of the
// document, then frees it.
void xmlFreeConfigDocument(xmlDocPtr doc);

// Overwrites the text's characters (passwords, pass phrases, tokens).
void xmlConfigWipe(std::string* text);

// An attribute's value and whether the element has it; the copy is wiped
// when it goes (values may be passwords).
struct XmlAttr {
  bool present = false;
  std::string text;
  XmlAttr() = default;
  XmlAttr(const XmlAttr&) = default;
  XmlAttr& operator=(const XmlAttr&) = default;
  ~XmlAttr() { xmlConfigWipe(&text); }
};
XmlAttr xmlConfigAttr(xmlNodePtr node, const char* name);
// The text content of an element.
std::string xmlConfigContent(xmlNodePtr node);
// The node's element name is `name`.
bool xmlConfigIs(xmlNodePtr node, const char* name);
