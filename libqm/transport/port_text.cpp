// Decoding the address and port texts that name a daemon:
// "[tcp:|ssl:|ipc:][host:]port", where the host is a dotted quad or a name
// and the port a number or a service name.
//
// These texts come from configuration, so every decoder is strict: a part
// that does not parse fails the whole, a host longer than 127 characters is
// refused before any look-up, and nothing is written past a local buffer.
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "libqm/platform/sd_ndb.h"
#include "libqm/transport/link.h"

namespace {

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// The text after a "tcp:", "ssl:" or "ipc:" prefix, or the whole text.
const char* SkipPrefix(const char* spec) {
  if (strncmp(spec, "tcp:", 4) == 0 || strncmp(spec, "ssl:", 4) == 0 ||
      strncmp(spec, "ipc:", 4) == 0)
    return spec + 4;
  return spec;
}

}  // namespace

extern "C" {

zoxqm_bool _zoxqm_DecodeIpAddr(const char* text, zoxqm_ipaddr32* address) {
  if (text == nullptr || address == nullptr) return ZOXQM_FALSE;
  zoxqm_u32 v = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return ZOXQM_FALSE;
      ++p;
    }
    int digits = 0;
    zoxqm_u32 n = 0;
    while (isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
      n = n * 10 + static_cast<zoxqm_u32>(*p - '0');
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 3 || n > 255) return ZOXQM_FALSE;
    v = (v << 8) | n;
  }
  if (*p != '\0') return ZOXQM_FALSE;
  *address = htonl(v);
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqm_DecodeIpPort(const char* text, zoxqm_ipport16* port) {
  if (text == nullptr || port == nullptr || !AllDigits(text)) return ZOXQM_FALSE;
  // A number past 65535 is refused, never cut to its low 16 bits: "70000"
  // must not quietly name port 4464.
  zoxqm_u32 n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    n = n * 10 + static_cast<zoxqm_u32>(*p - '0');
    if (n > 65535) return ZOXQM_FALSE;
  }
  *port = htons(static_cast<zoxqm_u16>(n));
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqm_DecodePortSpec(const char* spec, zoxqm_ipaddr32* address, zoxqm_ipport16* port,
                                 const char* protocol) {
  if (spec == nullptr || address == nullptr || port == nullptr || protocol == nullptr)
    return ZOXQM_FALSE;
  zoxqm_ipaddr32 addr = 0;
  const char* portText = spec;
  const char* colon = strchr(spec, ':');
  if (colon != nullptr) {
    const size_t hostLen = static_cast<size_t>(colon - spec);
    if (hostLen > ZOXQM_LINK_MAX_HOST) return ZOXQM_FALSE;
    if (hostLen > 0) {
      char host[ZOXQM_LINK_MAX_HOST + 1];
      memcpy(host, spec, hostLen);
      host[hostLen] = '\0';
      if (!_zoxqm_DecodeIpAddr(host, &addr) && !_zoxqm_GetHostByName(host, &addr))
        return ZOXQM_FALSE;
    }
    portText = colon + 1;
  }
  zoxqm_ipport16 p = 0;
  if (AllDigits(portText)) {
    if (!_zoxqm_DecodeIpPort(portText, &p)) return ZOXQM_FALSE;
  } else if (*portText == '\0' || !_zoxqm_GetServiceByName(portText, protocol, &p)) {
    return ZOXQM_FALSE;
  }
  *address = addr;
  *port = p;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmLink_MapPort(const char* spec, zoxqm_ipaddr32* address, zoxqm_ipport16* port) {
  if (spec == nullptr) return ZOXQM_FALSE;
  return _zoxqm_DecodePortSpec(SkipPrefix(spec), address, port, "tcp");
}

zoxqm_bool _zoxqmLink_MapLocalPort(const char* spec) {
  if (spec == nullptr) return ZOXQM_FALSE;
  if (strncmp(spec, "tcp:", 4) == 0 || strncmp(spec, "ssl:", 4) == 0) return ZOXQM_FALSE;
  const char* last = strrchr(spec, ':');
  for (const char* p = last != nullptr ? last + 1 : spec; *p != '\0'; ++p)
    if (!isalnum(static_cast<unsigned char>(*p))) return ZOXQM_FALSE;
  return ZOXQM_TRUE;
}

}  // extern "C"
