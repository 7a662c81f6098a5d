// Socket pairs for waking threads that wait in poll().
#include "libqm/platform/sockpair.h"

#include <sys/socket.h>

extern "C" zoxqm_status _zoxqmSocketPair_Create(int* readSocket, int* writeSocket) {
  if (readSocket == nullptr || writeSocket == nullptr) return ZOXQM_INVALID_ARG;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return ZOXQM_SOCKET_LIMIT;
  *readSocket = sv[0];
  *writeSocket = sv[1];
  return ZOXQM_OK;
}
