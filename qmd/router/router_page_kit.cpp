/*
 * Turns the text of posted form fields into ports and 32-bit numbers through one strict parser
 * that takes digits alone, without sign or space.
 */
#include "qmd/router/router_page_kit.h"

#include <string.h>

namespace {

// A decimal number of at most 10 digits that fits 32 bits.
bool decimal(const char* text, zoxqm_u32* value) {
  // Ten digits cannot overflow the 64-bit sum, so the range check sees the true value: 4294967295
  // passes, 4294967296 fails.
  if (text == nullptr || text[0] == '\0' || strlen(text) > 10) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<zoxqm_u32>(v);
  return true;
}

}  // namespace

int formPort(const char* text) {
  zoxqm_u32 v = 0;
  if (!decimal(text, &v) || v == 0 || v > 65535) return -1;
  return static_cast<int>(v);
}

zoxqm_u32 formNumber(const char* text, zoxqm_u32 absent) {
  if (text == nullptr) return absent;
  zoxqm_u32 v = 0;
  return decimal(text, &v) ? v : 0;
}
