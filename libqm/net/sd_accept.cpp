// Accepting one connection; the new descriptor is close-on-exec from the
// start so that a daemon spawned meanwhile cannot inherit it.

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "libqm/net/sd_sock.h"

zoxqm_bool _zoxqm_Accept(int fd, int* acceptFd, struct sockaddr_in* address) {
  if (acceptFd == nullptr) return ZOXQM_FALSE;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  int s;
  do {
    s = accept4(fd, reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return ZOXQM_FALSE;
  *acceptFd = s;
  if (address != nullptr) *address = sa;
  return ZOXQM_TRUE;
}
