// The configuration document as one whole: its template per program, the
// blocks that fill and read it, the writer (xmlConfigBuild) and the reader
// (xmlConfigApply).
//
// A block is registered by its element name below `configuration` with a
// writer, which fills the template's empty element from the live state,
// and a reader, which applies the element as the complete wanted state of
// its part of the configuration. The daemon's start registers the blocks
// of its build before the administration starts; a block that no one
// registered is written empty and passed over when read. Registration is
// a start-up step; writing and reading run on the administration's page
// thread.
#pragma once

#include <libxml/tree.h>
#include <stddef.h>

#include <string>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// Whose request a document is written for or read from, and how a read
// goes.
struct XmlConfigSession {
  // The logged-in administrator (NULL: none, as while no administrator
  // exists).
  const char* administrator = nullptr;
  // Collect and check only: no store, holder or router operation is
  // called (the fuzz target).
  bool dryRun = false;
  // Set by the security block when administrators were added, removed or
  // given a new password; the walk goes on.
  bool administratorsChanged = false;
  // Set when the session's administrator must log in again (the
  // principal left themself out).
  bool sessionEnded = false;
};

struct XmlConfigBlock {
  const char* element;
  // Fills the empty element; NULL writes it empty.
  zoxqm_status (*write)(xmlNodePtr element, XmlConfigSession* session, char* err, size_t size);
  // Applies the element; NULL passes it over.
  zoxqm_status (*apply)(xmlNodePtr element, XmlConfigSession* session, char* err, size_t size);
};

// Adds a block, or replaces the one of the same element name. The block
// must outlive its registration.
void xmlConfigRegisterBlock(const XmlConfigBlock* block);
// Forgets every block (shutdown, tests).
void xmlConfigClearBlocks();

// The program's template: the blocks inside `configuration`.
enum class XmlConfigTemplate {
  kRouting,       // security-parameters, qmrd-parameters
  kSecureDaemon,  // security-parameters, qmrd-parameters, secure-daemon-parameters
  kCache,         // security-parameters, qmcache-parameters (the last-value cache)
};
void xmlConfigSetTemplate(XmlConfigTemplate which);
// The template's text.
const char* xmlConfigTemplateText();
// The SYSTEM identifier the templates name (nothing resolves it).
extern const char kXmlConfigSystemId[];

// The current document in display form: *text is the library's (freed
// with xmlFree), *length counts the NUL. `url` is the root's url
// attribute (none when empty). ZOXQM_INVALID_ARG with "XML document header
// parse failed."; a block's status and text; ZOXQM_NO_MEMORY with "Out of
// memory in interpreting current configuration.".
ZOXQM_NODISCARD zoxqm_status xmlConfigBuild(char** text, int* length, const std::string& url,
                                            XmlConfigSession* session, char* err, size_t size);

// What the reader calls for each child element of `configuration`, in
// document order; non-zero stops the walk.
using XmlConfigHandler = zoxqm_status (*)(xmlDocPtr doc, xmlNodePtr element,
                                          XmlConfigSession* session, char* err, size_t size);
// The daemon's handler: the registered block of the element's name.
ZOXQM_NODISCARD zoxqm_status xmlConfigHandleElement(xmlDocPtr doc, xmlNodePtr element,
                                                    XmlConfigSession* session, char* err,
                                                    size_t size);

// Parses, validates and applies a posted text. Parse and validation
// failures and "Nothing to configure." change nothing. Every block is
// applied in turn; a failing block ends the walk with its status and text
// (plus " Administrator accounts were changed." when the security block
// changed them). ZOXQM_USERPASS_MISMATCH when administrators changed and
// nothing failed. ZOXQM_NO_MEMORY with "Out of memory parsing XML
// configuration.".
ZOXQM_NODISCARD zoxqm_status xmlConfigApply(const char* text, size_t length,
                                            XmlConfigHandler handler, XmlConfigSession* session,
                                            char* err, size_t size);
