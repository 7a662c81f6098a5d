// Text forms used by the stream's statistics lines.

#include <stdio.h>
#include <string.h>

#include "libqm/net/ipq.h"

// Renders a byte count with the largest of G, M and K that it reaches, falling back to K below
// 1024: 2048 gives "2 K", 1536 gives "1.500 K" and 512 gives "0.500 K".
zoxqm_status _zoxqm_Bytes2String(zoxqm_u64 count, char* buffer, size_t length) {
  if (buffer == nullptr) return ZOXQM_INVALID_ARG;
  char text[64];
  if (count == 0) {
    strcpy(text, "0");
  } else {
    const zoxqm_u64 unit = count >= (1ull << 30)   ? (1ull << 30)
                           : count >= (1ull << 20) ? (1ull << 20)
                                                   : (1ull << 10);
    const char* name = unit == (1ull << 30) ? "G" : unit == (1ull << 20) ? "M" : "K";
    const double v = static_cast<double>(count) / static_cast<double>(unit);
    snprintf(text, sizeof text, count % unit == 0 ? "%.0f %s" : "%.3f %s", v, name);
  }
  const size_t n = strlen(text);
  // The terminator counts too, so "2 K" needs a length of 4; a shorter buffer is left untouched.
  if (n + 1 > length) return ZOXQM_INVALID_ARG;
  memcpy(buffer, text, n + 1);
  return ZOXQM_OK;
}
