// Service and network specifications.
#include "qmd/core/service_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include "libqm/platform/derror.h"
#include "qmd/process/daemon_state.h"
#include "qmd/udp/interfaces.h"

namespace {

// Longest interface text taken before the first ';'.
constexpr size_t kMaxInterfaceText = 1023;

bool isMulticast(zoxqm_ipaddr32 address) {
  const zoxqm_u32 first = ntohl(address) >> 24;
  return first >= 224 && first <= 239;
}

// A dotted address or a host name (bounded) to an IPv4 address.
bool resolveAddress(const char* text, zoxqm_ipaddr32* out) {
  in_addr a;
  // Numeric text is settled here and never reaches the resolver.
  if (inet_aton(text, &a) != 0) {
    *out = a.s_addr;
    return true;
  }
  // Empty and overlong names are refused before any lookup is made.
  if (text[0] == '\0' || strlen(text) > kInterfaceNameMax) return false;
  addrinfo hints = {};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

// Logs and returns the status in one step; callers pass the whole network text, not just the
// interface part, so the log shows what the client gave.
zoxqm_status unresolved(const char* network) {
  _zoxqm_derror("unable to resolve network specification ('%s')", network);
  return ZOXQM_NETWORK_NOT_FOUND;
}

zoxqm_status defaultInterface(const char* network, NetworkSpec* out) {
  if (findInterfaceExact(gDaemon.hostAddress, {&out->interfaceAddress, &out->broadcast, nullptr}) !=
      ZOXQM_OK)
    return unresolved(network);
  out->defaultInterface = true;
  return ZOXQM_OK;
}

zoxqm_status namedInterface(const char* text, const char* network, NetworkSpec* out) {
  // The defaultInterface flag stays false from the reset in parseNetworkSpec, even if the name
  // leads to the daemon's own interface.
  if (lookupInterface(text, {&out->interfaceAddress, &out->broadcast, nullptr}) != ZOXQM_OK)
    return unresolved(network);
  return ZOXQM_OK;
}

// The group list between the two ';': blanks or commas separate the
// entries; at most kMaxNetworkGroups are kept.
zoxqm_status parseGroups(const char* list, size_t length, const char* network, NetworkSpec* out) {
  // The interface must be resolved before this runs, because its broadcast address is the one
  // group allowed besides multicast ones.
  size_t i = 0;
  // Entries past the limit are not even looked at, so an illegal one there raises no error.
  while (i < length && out->groupCount < kMaxNetworkGroups) {
    while (i < length && (list[i] == ' ' || list[i] == ',' || list[i] == '\t')) ++i;
    const size_t start = i;
    while (i < length && list[i] != ' ' && list[i] != ',' && list[i] != '\t') ++i;
    if (i == start) break;
    char entry[kMaxInterfaceText + 1];
    // The entry is copied because the list has no terminator after each address; the length is cut
    // to leave room for one.
    const size_t n = i - start < kMaxInterfaceText ? i - start : kMaxInterfaceText;
    memcpy(entry, list + start, n);
    entry[n] = '\0';
    zoxqm_ipaddr32 group = 0;
    if (!resolveAddress(entry, &group) || (!isMulticast(group) && group != out->broadcast)) {
      _zoxqm_derror("illegal multicast address %s in network specification '%s'", entry, network);
      return ZOXQM_NETWORK_NOT_FOUND;
    }
    out->groups[out->groupCount++] = group;
  }
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status parseServiceSpec(const char* text, zoxqm_ipport16* port) {
  if (text == nullptr || text[0] == '\0') {
    *port = gDaemon.servicePort;
    return ZOXQM_OK;
  }
  char* end = nullptr;
  // Requiring a leading digit keeps out the blanks and signs strtoul would accept, such as "-1".
  if (text[0] >= '0' && text[0] <= '9') {
    const unsigned long n = strtoul(text, &end, 10);
    // A number too large for strtoul comes back as the highest unsigned long and fails the range
    // as well. Failing here is not final: the text is still tried as a service name.
    if (*end == '\0' && n >= 1 && n <= 65535) {
      *port = htons(static_cast<zoxqm_u16>(n));
      return ZOXQM_OK;
    }
  }
  if (strlen(text) > kInterfaceNameMax) return ZOXQM_SERVICE_NOT_FOUND;
  servent result;
  servent* found = nullptr;
  // Holds the strings of the entry found. The port is a plain number, already in network order,
  // and is copied out before the buffer goes.
  char buf[1024];
  if (getservbyname_r(text, "udp", &result, buf, sizeof buf, &found) != 0 || found == nullptr)
    return ZOXQM_SERVICE_NOT_FOUND;
  *port = static_cast<zoxqm_ipport16>(found->s_port);
  return ZOXQM_OK;
}

zoxqm_status parseNetworkSpec(const char* service, const char* network, NetworkSpec* out) {
  *out = NetworkSpec{};
  // The service is checked first, so with both texts bad the caller gets the service's status.
  zoxqm_status s = parseServiceSpec(service, &out->port);
  if (s != ZOXQM_OK) return s;
  const char* text = network == nullptr ? "" : network;
  const char* semi = strchr(text, ';');
  if (semi == nullptr) {
    s = text[0] == '\0' ? defaultInterface(text, out) : namedInterface(text, text, out);
    if (s != ZOXQM_OK) return s;
    // With no ';' the interface's broadcast address is both the only group and the send address.
    out->groupCount = 1;
    out->groups[0] = out->broadcast;
    out->sendAddress = out->broadcast;
    return ZOXQM_OK;
  }
  const size_t interfaceLength = static_cast<size_t>(semi - text);
  if (interfaceLength == 0) {
    s = defaultInterface(text, out);
  } else {
    char name[kMaxInterfaceText + 1];
    const size_t n = interfaceLength < kMaxInterfaceText ? interfaceLength : kMaxInterfaceText;
    memcpy(name, text, n);
    name[n] = '\0';
    s = namedInterface(name, text, out);
  }
  if (s != ZOXQM_OK) return s;
  const char* groups = semi + 1;
  const char* second = strchr(groups, ';');
  const size_t groupsLength =
      second == nullptr ? strlen(groups) : static_cast<size_t>(second - groups);
  if ((s = parseGroups(groups, groupsLength, text, out)) != ZOXQM_OK) return s;
  if (out->groupCount == 0) out->groups[out->groupCount++] = out->broadcast;
  out->sendAddress = out->groups[0];
  if (second != nullptr && second[1] != '\0') {
    zoxqm_ipaddr32 send = 0;
    if (!resolveAddress(second + 1, &send)) {
      _zoxqm_derror("illegal send address %s in network specification '%s'", second + 1, text);
      return ZOXQM_NETWORK_NOT_FOUND;
    }
    out->sendAddress = send;
  }
  return ZOXQM_OK;
}
