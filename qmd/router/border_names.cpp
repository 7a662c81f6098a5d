/*
 * Makes the router's text identifiers: MD5 digests, guids, and the prefixed names of interfaces,
 * border routers and zones. newGuid hashes the host, process, time and a random word through
 * md5Digits, and freshZoneName builds on the result. The last guid's time is the only state kept
 * between calls, so calls to newGuid must not overlap. The other functions depend on their
 * arguments alone.
 */
#include "qmd/router/border_names.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_rand.h"
#include "libqm/platform/sd_time.h"
#include "qmd/process/daemon_state.h"
#include "qmd/router/router_manager.h"
#include "qmd/secure/md5.h"

namespace {

// The time of the last guid made: a clock that steps back never repeats one.
zoxqm_i64 gLastSec = 0;
zoxqm_u32 gLastNsec = 0;

void putU32(unsigned char* at, zoxqm_u32 value) { memcpy(at, &value, sizeof value); }

}  // namespace

std::string md5Digits(const void* bytes, size_t size) {
  md5_state_t state;
  md5_init(&state);
  md5_append(&state, static_cast<const unsigned char*>(bytes), static_cast<int>(size));
  unsigned char digest[16];
  md5_finish(&state, digest);
  // The digest bytes are read as host-order words, so on a little-endian machine each group of
  // four prints reversed: the MD5 of empty input starts with bytes D4 1D 8C D9 and the text with
  // D98C1DD4.
  zoxqm_u32 words[4];
  memcpy(words, digest, sizeof words);
  char text[40];
  snprintf(text, sizeof text, "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
  return text;
}

char* newGuid(char* buf, size_t size) {
  _zoxqmTimeValueRec now{};
  (void)_zoxqm_GetCurrentTime(&now);
  // With the last time at (100, 5), a reading of (100, 5) or (99, 900) becomes (100, 6). The
  // nanoseconds need no carry, since they are only compared and hashed.
  if (now.sec < gLastSec || (now.sec == gLastSec && now.nsec <= gLastNsec)) {
    now.sec = gLastSec;
    now.nsec = gLastNsec + 1;
  }
  gLastSec = now.sec;
  gLastNsec = now.nsec;
  // The random part comes from the kernel: a guid names a border router
  // to its peers, so it should not be guessable from the time alone.
  zoxqm_u32 random = 0;
  if (_zoxqm_RandomBytes(&random, sizeof random) != ZOXQM_OK)
    random = static_cast<zoxqm_u32>(_zoxqm_Rand());
  // Zeroed first, so a short host name leaves known bytes behind it. A 64-byte name fills its part
  // without a terminator, which does no harm because the block is hashed by length.
  unsigned char block[84] = {};
  strncpy(reinterpret_cast<char*>(block), gDaemon.hostName, 64);
  putU32(block + 64, gDaemon.hostAddress);
  putU32(block + 68, static_cast<zoxqm_u32>(getpid()));
  putU32(block + 72, static_cast<zoxqm_u32>(now.sec));
  putU32(block + 76, now.nsec);
  putU32(block + 80, random);
  snprintf(buf, size, "%s", md5Digits(block, sizeof block).c_str());
  if (routerDebug(kRouterDebugMessages)) _zoxqm_derror("new guid: %s.", buf);
  return buf;
}

bool guidFromText(const char* text, BorderGuid* out) {
  const size_t length = text != nullptr ? strlen(text) : 0;
  if (length == 0 || length > 32) return false;
  char padded[33];
  memset(padded, '0', 32);
  // The digits are right-aligned: "abcdef" lands behind 26 zeros.
  memcpy(padded + 32 - length, text, length);
  padded[32] = '\0';
  zoxqm_u64 halves[2] = {0, 0};
  for (int i = 0; i < 32; ++i) {
    const char c = padded[i];
    zoxqm_u64 digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<zoxqm_u64>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<zoxqm_u64>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<zoxqm_u64>(c - 'a' + 10);
    else
      return false;
    // Digits 0 to 15 build the high half and 16 to 31 the low one.
    halves[i / 16] = (halves[i / 16] << 4) | digit;
  }
  // Written only once all 32 digits have passed, so a failed call leaves out untouched.
  out->high = halves[0];
  out->low = halves[1];
  return true;
}

std::string guidText(const BorderGuid& guid) {
  char text[40];
  snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(guid.high),
           static_cast<unsigned long long>(guid.low));
  return text;
}

std::string interfaceInstanceName(const std::string& iface, const std::string& router) {
  return "f:" + iface + ":" + router;
}

std::string internalInterfaceName(const std::string& iface, const std::string& router,
                                  bool descriptive) {
  const std::string full = "br:" + iface + ":" + router;
  if (descriptive) return full;
  // The hashed text includes the "br:" prefix. The result is 35 characters long whatever the names
  // are.
  return "br:" + md5Digits(full.data(), full.size());
}

std::string borderRouterName(const std::string& internalName) { return "i:/" + internalName; }

std::string zoneText(const std::string& iface, const std::string& router) {
  return iface + ":" + router;
}

std::string zoneLocalName(const std::string& zoneName) { return "l:" + zoneName; }

std::string freshZoneName(const std::string& text, bool descriptive) {
  char guid[64];
  newGuid(guid, sizeof guid);
  return descriptive ? std::string(guid) + ":" + text : std::string(guid);
}

zoxqm_u32 nameElements(const std::string& name) {
  // Starts at one, so an empty name also counts as one element.
  zoxqm_u32 count = 1;
  for (char c : name)
    if (c == '.') ++count;
  return count;
}
