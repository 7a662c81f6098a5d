/*
 * Turns posted text into an XML tree, validates it, and reads attributes and contents out of it.
 * The text passes checks in a fixed order, each ending the parse on refusal: size, UTF-8, declared
 * encoding, a scan for an internal subset, then escaping and the chunked parse, where a SAX hook
 * looks at the DOCTYPE again. A parsed tree is not yet a checked one: xmlValidateConfig must
 * follow, testing it against the compiled-in type and then the length bounds. The caller owns the
 * tree and gives it back through xmlFreeConfigDocument, which wipes password attributes first.
 */
#include "qmd/xml/xml_document.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "libqm/platform/derror.h"
#include "qmd/log/error_text.h"
#include "qmd/xml/xml_text.h"

namespace {

constexpr size_t kChunk = 1024;
// Both the size of the message buffer in xmlValidateConfig and the limit validityError writes to;
// the callback gets only a bare pointer, so the two must stay the same constant.
constexpr size_t kValidityBufferSize = 6144;

// Nothing the library reports reaches an output of its own.
void silentError(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

// Returning no input makes every external entity or DTD load fail inside the library, whatever URL
// or path it names.
xmlParserInputPtr refuseEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void quietThread() {
  // Both are per thread in the library: set on the thread that parses.
  xmlSetGenericErrorFunc(nullptr, silentError);
  xmlSetStructuredErrorFunc(nullptr, silentStructured);
}

// A well-formed UTF-8 sequence without NUL (overlongs, surrogates and
// values above U+10FFFF refused).
bool validUtf8(const unsigned char* p, size_t n, bool* nul) {
  *nul = false;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == 0) {
      *nul = true;
      return false;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    // min is the smallest code point that needs this sequence length. The bytes C0 80 decode to 0,
    // below 0x80, and are refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a
    // surrogate.
    unsigned cp = 0, min = 0;
    if ((c & 0xe0) == 0xc0) {
      more = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + more, which must lie inside the text. With n = 3, a
    // three-byte lead at i = 1 would need index 3, so it is refused before any read past the end.
    if (i + more >= n) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// The encoding named by the XML declaration, if any ("" when none).
std::string declaredEncoding(const char* text, size_t n) {
  if (n < 5 || memcmp(text, "<?xml", 5) != 0) return "";
  const char* end = static_cast<const char*>(memmem(text, n, "?>", 2));
  if (end == nullptr) return "";
  const std::string decl(text, static_cast<size_t>(end - text));
  const size_t at = decl.find("encoding");
  if (at == std::string::npos) return "";
  // Steps over the 8 letters of "encoding"; blanks are allowed on both sides of the equals sign,
  // as XML permits.
  size_t i = at + 8;
  while (i < decl.size() &&
         (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n'))
    ++i;
  if (i >= decl.size() || decl[i] != '=') return "?";
  ++i;
  while (i < decl.size() &&
         (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n'))
    ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "?";
  const char q = decl[i];
  const size_t close = decl.find(q, i + 1);
  if (close == std::string::npos) return "?";
  return decl.substr(i + 1, close - i - 1);
}

// True when some "<!DOCTYPE" of the text opens an internal subset: a '['
// before its closing '>', outside quoted literals. Every occurrence
// counts, one inside a comment too, so none can hide behind another.
bool hasInternalSubset(const char* text, size_t n) {
  const char* p = text;
  const char* end = text + n;
  while (p < end) {
    const char* at =
        static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "<!DOCTYPE", 9));
    if (at == nullptr) return false;
    char quote = 0;
    // Quotes are tracked so that a bracket in a literal does not count: in <!DOCTYPE a SYSTEM
    // "x[y"> the scan passes the bracket and stops at the closing sign. In <!DOCTYPE a [ it
    // returns true at once. After a break the outer search resumes from that closing sign.
    for (p = at + 9; p < end; ++p) {
      if (quote != 0) {
        if (*p == quote) quote = 0;
      } else if (*p == '"' || *p == '\'') {
        quote = *p;
      } else if (*p == '[') {
        return true;
      } else if (*p == '>') {
        break;
      }
    }
  }
  return false;
}

// The parser's own look at the DOCTYPE: an internal subset stops it before
// a declaration in it is read.
struct ParseState {
  internalSubsetSAXFunc internalSubset = nullptr;
  bool subsetRefused = false;
};

// The library calls this after reading the name and external identifier but before the subset, so
// the input cursor stands on '[' exactly when a subset follows. Without one, the saved original
// handler runs, as it records the DOCTYPE in the tree.
void onInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId,
                      const xmlChar* systemId) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // The _private field carries the ParseState because ctx is the parser context itself. The state
  // lives on the stack of xmlParseConfigText, which also frees the context before returning.
  auto* state = static_cast<ParseState*>(ctxt->_private);
  if (ctxt->input != nullptr && ctxt->input->cur != nullptr && *ctxt->input->cur == '[') {
    state->subsetRefused = true;
    xmlStopParser(ctxt);
    return;
  }
  if (state->internalSubset != nullptr) state->internalSubset(ctx, name, externalId, systemId);
}

// ctx must point to a buffer of kValidityBufferSize bytes. Each call overwrites the text before
// it.
void validityError(void* ctx, const char* format, ...) {
  char* buffer = static_cast<char*>(ctx);
  va_list ap;
  va_start(ap, format);
  // The last message is kept, and no more than the buffer holds.
  vsnprintf(buffer, kValidityBufferSize, format, ap);
  va_end(ap);
}

// The library hands validity errors to the thread's structured handler
// when one is set, before the validation context's own callback.
void validityStructured(void* ctx, xmlErrorPtr error) {
  if (error == nullptr || error->message == nullptr) return;
  if (error->level == XML_ERR_WARNING) return;
  // The message is passed as an argument, not as the format, since it can quote document text
  // containing percent signs.
  validityError(ctx, "%s", error->message);
}

// Walks siblings in the loop and children by recursion, so its depth follows the nesting the
// parser allowed. Lengths are UTF-8 bytes: 2048 two-byte characters make 4096 and fit an
// attribute, 2049 make 4098 and are refused.
bool boundsHold(xmlNodePtr node, char* err, size_t size) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        const xmlNodePtr v = a->children;
        if (v != nullptr && v->content != nullptr &&
            strlen(reinterpret_cast<const char*>(v->content)) > kXmlConfigMaxAttribute) {
          formatErrorText(err, size, "The value of attribute '%s' is longer than %zu characters.",
                          reinterpret_cast<const char*>(a->name), kXmlConfigMaxAttribute);
          return false;
        }
      }
      if (!boundsHold(node->children, err, size)) return false;
    } else if (node->content != nullptr &&
               strlen(reinterpret_cast<const char*>(node->content)) > kXmlConfigMaxContent) {
      formatErrorText(err, size, "A text of the document is longer than %zu characters.",
                      kXmlConfigMaxContent);
      return false;
    }
  }
  return true;
}

// Overwrites the values in place and leaves the tree's structure whole, so the document can still
// be freed normally afterwards. An attribute's value may be split over several nodes, hence the
// inner loop.
void wipeSecrets(xmlNodePtr node) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
      const char* name = reinterpret_cast<const char*>(a->name);
      if (strcmp(name, "password") != 0 && strcmp(name, "private-key-password") != 0) continue;
      for (xmlNodePtr v = a->children; v != nullptr; v = v->next)
        if (v->content != nullptr)
          explicit_bzero(v->content, strlen(reinterpret_cast<const char*>(v->content)));
    }
    wipeSecrets(node->children);
  }
}

}  // namespace

void xmlConfigLibraryInit() {
  // Both are idempotent, and the set-up may follow a clean-up (a daemon
  // started again in the same process).
  xmlInitParser();
  // The loader is one setting for the whole process, unlike the error handlers, so installing it
  // here covers threads that parse later.
  xmlSetExternalEntityLoader(refuseEntity);
  quietThread();
}

// Releases the library's global state, so no thread may still be parsing and no document may still
// be in use.
void xmlConfigLibraryCleanup() { xmlCleanupParser(); }

xmlDocPtr xmlParseConfigText(const char* text, size_t length, char* err, size_t size) {
  formatErrorText(err, size, "%s", "");
  // The parse may run on another thread than the set-up did, and the handlers installed there
  // would not apply here.
  quietThread();
  if (text == nullptr || length > kXmlConfigMaxText) {
    formatErrorText(err, size, "failure decoding XML content: %s.",
                    text == nullptr ? "no document" : "the document is too large");
    return nullptr;
  }
  bool nul = false;
  if (!validUtf8(reinterpret_cast<const unsigned char*>(text), length, &nul)) {
    formatErrorText(err, size, "failure decoding XML content: %s.",
                    nul ? "the document holds a NUL character" : "the document is not valid UTF-8");
    return nullptr;
  }
  const std::string encoding = declaredEncoding(text, length);
  if (!encoding.empty() && strcasecmp(encoding.c_str(), "UTF-8") != 0) {
    formatErrorText(err, size, "failure decoding XML content: %s.",
                    "the document must be UTF-8 and declare no other encoding");
    return nullptr;
  }
  if (hasInternalSubset(text, length)) {
    formatErrorText(err, size, "Internal document type declarations are not accepted.");
    return nullptr;
  }
  char* prepared = nullptr;
  const zoxqm_status s = xmlEscapeAttributeValues(text, length, &prepared);
  if (s != ZOXQM_OK) {
    formatErrorText(err, size, "failure decoding XML content: %s.", zoxqmStatus_GetText(s));
    _zoxqm_derror("failure decoding XML content: %s.", zoxqmStatus_GetText(s));
    return nullptr;
  }
  // Escaping can change the length, so the prepared text is measured anew and the caller's length
  // is not used past this point.
  const size_t n = strlen(prepared);
  const size_t first = n < kChunk ? n : kChunk;
  ParseState state;
  xmlParserCtxtPtr ctxt =
      xmlCreatePushParserCtxt(nullptr, nullptr, prepared, static_cast<int>(first), nullptr);
  if (ctxt == nullptr) {
    explicit_bzero(prepared, n);
    free(prepared);
    formatErrorText(err, size, "failure creating XML parser context.");
    return nullptr;
  }
  // The hooks must be in place before the first xmlParseChunk call, because a DOCTYPE normally
  // lies within the first chunk.
  ctxt->_private = &state;
  state.internalSubset = ctxt->sax->internalSubset;
  ctxt->sax->internalSubset = onInternalSubset;
  ctxt->sax->error = silentError;
  ctxt->sax->warning = silentError;
  ctxt->sax->serror = nullptr;
  ctxt->vctxt.error = silentError;
  ctxt->vctxt.warning = silentError;
  // Network access off; no entity substitution, DTD loading, XInclude or
  // huge input (the library's depth and size limits hold).
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  bool failed = false;
  // The first chunk went in with the context's creation. A text of 2500 bytes gives 1024 there,
  // then 1024 and 452 here; one of up to 1024 bytes skips the loop and is finished by the
  // terminating call below.
  for (size_t at = first; at < n && !failed && !state.subsetRefused; at += kChunk) {
    const size_t chunk = n - at < kChunk ? n - at : kChunk;
    failed = xmlParseChunk(ctxt, prepared + at, static_cast<int>(chunk), 0) != 0;
  }
  if (!failed && !state.subsetRefused) failed = xmlParseChunk(ctxt, nullptr, 0, 1) != 0;
  xmlDocPtr doc = ctxt->myDoc;
  const bool wellFormed = ctxt->wellFormed != 0;
  // The tree now belongs to doc, and each refusal below has to free it. Even a partly built tree
  // can hold passwords, so the wiping free is used.
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  // The escaped copy contains the same passwords as the posted text, so it is overwritten before
  // its memory returns to the heap.
  explicit_bzero(prepared, n);
  free(prepared);
  // Tested before the general failure, because stopping the parser also leaves an unfinished
  // document and the specific message would be lost.
  if (state.subsetRefused) {
    if (doc != nullptr) xmlFreeConfigDocument(doc);
    formatErrorText(err, size, "Internal document type declarations are not accepted.");
    return nullptr;
  }
  if (failed || !wellFormed || doc == nullptr) {
    if (doc != nullptr) xmlFreeConfigDocument(doc);
    formatErrorText(err, size, "XML document parse failed.");
    _zoxqm_derror("XML document parse failed.");
    return nullptr;
  }
  return doc;
}

zoxqm_status xmlValidateConfig(xmlDocPtr doc, char* err, size_t size) {
  formatErrorText(err, size, "%s", "");
  quietThread();
  xmlParserInputBufferPtr input = xmlParserInputBufferCreateMem(
      kXmlConfigDocumentType, static_cast<int>(kXmlConfigDocumentTypeLength),
      XML_CHAR_ENCODING_UTF8);
  // xmlIOParseDTD takes over the input buffer and frees it, even when parsing fails, so there is
  // no release of it here.
  xmlDtdPtr dtd =
      input != nullptr ? xmlIOParseDTD(nullptr, input, XML_CHAR_ENCODING_UTF8) : nullptr;
  if (dtd == nullptr) {
    formatErrorText(err, size, "Could not parse DTD file");
    return ZOXQM_INVALID_ARG;
  }
  xmlValidCtxtPtr valid = xmlNewValidCtxt();
  if (valid == nullptr) {
    xmlFreeDtd(dtd);
    return ZOXQM_NO_MEMORY;
  }
  char messages[kValidityBufferSize] = {};
  valid->userData = messages;
  valid->error = validityError;
  valid->warning = nullptr;
  xmlSetStructuredErrorFunc(messages, validityStructured);
  const int ok = xmlValidateDtd(valid, doc, dtd);
  // messages is a local array, so the handler pointing at it must be taken off before this
  // function returns; a later library error on this thread would otherwise write into a dead stack
  // frame.
  xmlSetStructuredErrorFunc(nullptr, silentStructured);
  xmlFreeValidCtxt(valid);
  xmlFreeDtd(dtd);
  if (ok != 1) {
    // The library's messages end with a line break.
    size_t n = strlen(messages);
    while (n > 0 && (messages[n - 1] == '\n' || messages[n - 1] == ' ')) messages[--n] = '\0';
    formatErrorText(err, size, "%s", messages[0] != '\0' ? messages : "Document is not valid.");
    return ZOXQM_INVALID_ARG;
  }
  // Runs only on a document the type accepts; the type itself cannot express lengths.
  if (!boundsHold(xmlDocGetRootElement(doc), err, size)) return ZOXQM_INVALID_ARG;
  return ZOXQM_OK;
}

void xmlFreeConfigDocument(xmlDocPtr doc) {
  if (doc == nullptr) return;
  wipeSecrets(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
}

void xmlConfigWipe(std::string* text) {
  // explicit_bzero is used because a plain memset of memory about to be released may be optimised
  // away. The string keeps its size and then holds NUL characters.
  if (!text->empty()) explicit_bzero(text->data(), text->size());
}

XmlAttr xmlConfigAttr(xmlNodePtr node, const char* name) {
  XmlAttr a;
  xmlAttrPtr p = xmlHasProp(node, reinterpret_cast<const xmlChar*>(name));
  // xmlHasProp can also return a default declared in a DTD, which is a different node type; only
  // an attribute written on the element counts as present.
  if (p == nullptr || p->type != XML_ATTRIBUTE_NODE) return a;
  a.present = true;
  // An empty attribute may give no string at all; present is already true by then, so callers can
  // tell it from a missing one.
  xmlChar* value = xmlNodeListGetString(node->doc, p->children, 1);
  if (value != nullptr) {
    const size_t n = strlen(reinterpret_cast<const char*>(value));
    a.text.assign(reinterpret_cast<const char*>(value), n);
    explicit_bzero(value, n);
    xmlFree(value);
  }
  return a;
}

// Gathers the text of all descendants too. The library's copy is wiped here, but the returned
// string, unlike XmlAttr, does not wipe itself; xmlConfigWipe does that for a caller holding a
// secret.
std::string xmlConfigContent(xmlNodePtr node) {
  std::string text;
  xmlChar* value = xmlNodeGetContent(node);
  if (value != nullptr) {
    const size_t n = strlen(reinterpret_cast<const char*>(value));
    text.assign(reinterpret_cast<const char*>(value), n);
    explicit_bzero(value, n);
    xmlFree(value);
  }
  return text;
}

// Accepts a null node, which lets callers test the result of a failed lookup directly. The
// comparison is case-sensitive, as XML names are.
bool xmlConfigIs(xmlNodePtr node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}
