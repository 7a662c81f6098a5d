// Host, network and service names through the C library's resolvers.

#include "libqm/platform/sd_ndb.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libqm/platform/sd_str.h"

// Translates between names and IPv4 addresses, network numbers or ports, each through one C
// library look-up. The functions check their pointers, work in local storage and write the output
// only once the look-up has succeeded, which keeps it untouched on failure. They share no state
// and call the reentrant forms where the plain ones return static data.
extern "C" zoxqm_bool _zoxqm_GetHostName(char* buf, size_t limit) {
  if (buf == nullptr || limit == 0) return ZOXQM_FALSE;
  char name[256];
  if (gethostname(name, sizeof name) != 0) return ZOXQM_FALSE;
  // A name cut to fit may come back from gethostname without its terminator.
  name[sizeof name - 1] = '\0';
  _zoxqm_strncpy(buf, name, limit);
  return ZOXQM_TRUE;
}

extern "C" zoxqm_bool _zoxqm_GetHostByName(const char* name, zoxqm_ipaddr32* out) {
  if (name == nullptr || out == nullptr) return ZOXQM_FALSE;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return ZOXQM_FALSE;
  zoxqm_bool found = ZOXQM_FALSE;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    struct sockaddr_in sin;
    // Copied out rather than read through a cast pointer; the address inside is already in network
    // byte order.
    memcpy(&sin, ai->ai_addr, sizeof sin);
    *out = sin.sin_addr.s_addr;
    found = ZOXQM_TRUE;
    break;
  }
  // Reached with or without a match, so the list is freed once; the early return above has no list
  // to free.
  freeaddrinfo(res);
  return found;
}

extern "C" zoxqm_bool _zoxqm_GetHostByAddr(zoxqm_ipaddr32 addr, char* buf, size_t limit) {
  if (buf == nullptr || limit == 0) return ZOXQM_FALSE;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&sin), sizeof sin, host, sizeof host,
                  nullptr, 0, 0) != 0)
    return ZOXQM_FALSE;
  _zoxqm_strncpy(buf, host, limit);
  return ZOXQM_TRUE;
}

extern "C" zoxqm_bool _zoxqm_GetNetByName(const char* name, zoxqm_ipaddr32* out) {
  if (name == nullptr || out == nullptr) return ZOXQM_FALSE;
  struct netent ne;
  struct netent* result = nullptr;
  char scratch[256];
  int herr = 0;
  // A miss can also be a zero return with a null result, so both are tested. n_net is in host
  // order, hence the htonl: 0x7f000000 goes out as the bytes 127, 0, 0, 0.
  if (getnetbyname_r(name, &ne, scratch, sizeof scratch, &result, &herr) != 0 ||
      result == nullptr || result->n_net == 0)
    return ZOXQM_FALSE;
  *out = htonl(result->n_net);
  return ZOXQM_TRUE;
}

extern "C" zoxqm_bool _zoxqm_GetServiceByName(const char* serviceName, const char* serviceType,
                                              zoxqm_ipport16* out) {
  if (serviceName == nullptr || out == nullptr) return ZOXQM_FALSE;
  if (strlen(serviceName) > ZOXQM_SERVICE_NAME_MAX) return ZOXQM_FALSE;
  struct servent se;
  struct servent* result = nullptr;
  char scratch[256];
  // A null serviceType matches any protocol. s_port is already in network order and needs only
  // narrowing.
  if (getservbyname_r(serviceName, serviceType, &se, scratch, sizeof scratch, &result) != 0 ||
      result == nullptr)
    return ZOXQM_FALSE;
  *out = static_cast<zoxqm_ipport16>(result->s_port);
  return ZOXQM_TRUE;
}
