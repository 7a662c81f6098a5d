#include "qmd/xml/xml_text.h"

#include <libxml/xmlmemory.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

bool startsWith(const char* p, const char* end, const char* word) {
  const size_t n = strlen(word);
  return static_cast<size_t>(end - p) >= n && memcmp(p, word, n) == 0;
}

bool opensElement(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the text at p (just after an '&') completes a reference XML
// decodes: one of the five named ones, or a decimal or hexadecimal
// character reference.
bool completesReference(const char* p, const char* end) {
  for (const char* name : {"amp;", "lt;", "gt;", "quot;", "apos;"})
    if (startsWith(p, end, name)) return true;
  if (p >= end || *p != '#') return false;
  ++p;
  const bool hex = p < end && *p == 'x';
  if (hex) ++p;
  const char* digits = p;
  while (p < end && (hex ? isHexDigit(*p) : isDigit(*p))) ++p;
  return p > digits && p < end && *p == ';';
}

}  // namespace

zoxqm_status xmlIndentForDisplay(char** text, int* length) {
  if (text == nullptr || *text == nullptr) return ZOXQM_INVALID_ARG;
  const char* p = *text;
  const char* end = p + strlen(p);
  std::string out;
  out.reserve(static_cast<size_t>(end - p) + static_cast<size_t>(end - p) / 4 + 64);
  int pending = 0, level = 0;
  // Only inside a tag do double quotes delimit values; text content may
  // hold them as they are.
  bool inTag = false, inValue = false;
  while (p < end) {
    const char c = *p;
    if (c == '&') {
      // In a double-quoted value '>' and the apostrophe read as
      // themselves; the references XML needs ("&amp;", "&lt;", "&quot;",
      // numeric ones for a tab or a line break, and in text "&gt;", which
      // "]]>" needs) stay, so the page shows a document any XML tool reads
      // as the daemon meant it.
      if (inValue && startsWith(p, end, "&gt;")) {
        out += '>';
        p += 4;
      } else if (inValue && startsWith(p, end, "&apos;")) {
        out += '\'';
        p += 6;
      } else {
        if (completesReference(p + 1, end)) out += c;
        ++p;
      }
      continue;
    }
    if (inValue) {
      // A backslash as a reference too: the reader takes a bare one before
      // a quote or another backslash for an escape of the older form.
      if (c == '\\')
        out += "&#92;";
      else
        out += c;
      if (c == '"') inValue = false;
      ++p;
      continue;
    }
    if (inTag && c == '"') {
      inValue = true;
      out += c;
      ++p;
      continue;
    }
    if (c == '<') {
      inTag = true;
      if (p + 1 < end && opensElement(p[1])) {
        ++pending;
      } else if (p + 1 < end && p[1] == '/') {
        if (pending > 0)
          --pending;
        else if (level > 0)
          --level;
      }
      out += c;
      ++p;
      continue;
    }
    if (c == '/' && inTag && p + 1 < end && p[1] == '>') {
      if (pending > 0)
        --pending;
      else if (level > 0)
        --level;
      out += c;
      ++p;
      continue;
    }
    if (c == '>') {
      inTag = false;
      out += c;
      ++p;
      // The library's own line break after a declaration gives way to ours.
      if (p < end && *p == '\n') ++p;
      level += pending;
      pending = 0;
      if (p >= end) {
        out += '\n';
        break;
      }
      const int steps = startsWith(p, end, "</") ? level - 1 : level;
      out += '\n';
      for (int i = 0; i < steps; ++i) out += "  ";
      continue;
    }
    out += c;
    ++p;
  }
  char* made = static_cast<char*>(xmlMalloc(out.size() + 1));
  if (made == nullptr) {
    *length = -1;
    return ZOXQM_NO_MEMORY;
  }
  memcpy(made, out.c_str(), out.size() + 1);
  xmlFree(*text);
  *text = made;
  *length = static_cast<int>(out.size() + 1);
  return ZOXQM_OK;
}

zoxqm_status xmlEscapeAttributeValues(const char* text, size_t length, char** out) {
  *out = nullptr;
  if (text == nullptr) return ZOXQM_INVALID_ARG;
  std::string made;
  made.reserve(length + length / 8 + 1);
  bool inValue = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '"') {
      inValue = !inValue;
      made += c;
    } else if (!inValue) {
      made += c;
    } else if (c == '<') {
      made += "&#60;";
    } else if (c == '&') {
      // A reference the parser decodes (a document written with XML's own
      // escapes) stays; any other '&' is the character itself.
      if (completesReference(text + i + 1, text + length))
        made += c;
      else
        made += "&#38;";
    } else if (c == '\\') {
      if (i + 1 >= length) {
        explicit_bzero(made.data(), made.size());
        return ZOXQM_INVALID_ARG;
      }
      // The display form writes a quote as \" and a backslash as \\; any
      // other backslash is the character itself.
      if (text[i + 1] == '"') {
        made += "&#34;";
        ++i;
      } else if (text[i + 1] == '\\') {
        made += '\\';
        ++i;
      } else {
        made += c;
      }
    } else {
      made += c;
    }
  }
  char* copy = static_cast<char*>(malloc(made.size() + 1));
  if (copy != nullptr) memcpy(copy, made.c_str(), made.size() + 1);
  // The posted text may hold passwords: no copy of it outlives its use.
  explicit_bzero(made.data(), made.size());
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  *out = copy;
  return ZOXQM_OK;
}

const char* xmlSkipSpaces(const char* text) {
  if (text == nullptr) return nullptr;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f') ++text;
  return text;
}

bool isValidUserName(const char* name) {
  if (name == nullptr) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}
