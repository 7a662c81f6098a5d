// Connecting a socket to an IPv4 address and port.

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "libqm/net/sd_sock.h"

zoxqm_bool _zoxqm_Connect(int fd, zoxqm_ipaddr32 address, zoxqm_ipport16 port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = port;
  // An interrupted connect goes on in the background; report it as in
  // progress like a non-blocking one instead of connecting twice.
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) return ZOXQM_TRUE;
  if (errno == EINTR) errno = EINPROGRESS;
  return ZOXQM_FALSE;
}
