// Binding a TCP or UDP socket to an IPv4 address and port, with an optional
// fallback to any free port.

#include <string.h>
#include <sys/socket.h>

#include "libqm/net/sd_sock.h"

namespace {

int bindTo(int fd, zoxqm_ipaddr32 address, zoxqm_ipport16 port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = port;
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
}

}  // namespace

zoxqm_bool _zoxqm_Bind(int fd, zoxqm_ipaddr32 address, zoxqm_ipport16 port,
                       zoxqm_ipport16* ephemeralPort) {
  if (port == 0 && ephemeralPort == nullptr) return ZOXQM_FALSE;
  if (bindTo(fd, address, port) != 0) {
    if (ephemeralPort == nullptr || bindTo(fd, address, 0) != 0) return ZOXQM_FALSE;
  }
  if (ephemeralPort != nullptr) {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return ZOXQM_FALSE;
    *ephemeralPort = sa.sin_port;
  }
  return ZOXQM_TRUE;
}
