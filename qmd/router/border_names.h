// Names of the border router: guids, the names made from an interface and
// the router's name, and zone names.
//
// A guid is 128 bits written as 32 upper-case hexadecimal digits; on the
// wire it travels as a U64 array of two elements, high half first.
// Everything here runs under the router-manager lock (newGuid keeps the
// last guid's time so that two guids never share one).
#pragma once

#include <string>

#include "zoxqm/types.h"

// The guid text of 32 digits and its two halves.
struct BorderGuid {
  zoxqm_u64 high = 0;
  zoxqm_u64 low = 0;
  bool operator==(const BorderGuid& o) const { return high == o.high && low == o.low; }
  bool operator!=(const BorderGuid& o) const { return !(*this == o); }
};

// Writes a fresh guid into buf (at least 33 bytes) and returns buf.
char* newGuid(char* buf, size_t size);
// The two halves of a guid text: a text shorter than 32 digits is padded
// on the left with "0"; false for a longer text or one that is not
// hexadecimal.
bool guidFromText(const char* text, BorderGuid* out);
// "%016llX%016llX".
std::string guidText(const BorderGuid& guid);
// The 32 digits of the MD5 digest of `text`, its four 32-bit words taken
// in machine (little-endian) order.
std::string md5Digits(const void* bytes, size_t size);

// "f:<interface>:<router>".
std::string interfaceInstanceName(const std::string& iface, const std::string& router);
// "br:<interface>:<router>", or with `descriptive` false "br:" and the
// digest of that text.
std::string internalInterfaceName(const std::string& iface, const std::string& router,
                                  bool descriptive);
// "i:/<internal interface name>".
std::string borderRouterName(const std::string& internalName);
// "<interface>:<router>".
std::string zoneText(const std::string& iface, const std::string& router);
// "l:<zone name>".
std::string zoneLocalName(const std::string& zoneName);
// A fresh guid, or with `descriptive` "<guid>:<zone text>".
std::string freshZoneName(const std::string& zoneText, bool descriptive);
// The number of dot-separated elements of a name.
zoxqm_u32 nameElements(const std::string& name);
