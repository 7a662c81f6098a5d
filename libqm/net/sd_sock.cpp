// Socket descriptor helpers: validity, blocking mode, keep-alive, buffer
// sizing and datagram receive with the packet's destination address.
//
// Buffer sizing remembers, per direction, the size a fresh socket gets and
// the largest size the system granted, so that the daemons' many UDP
// sockets ask straight for what worked before instead of probing each time.

#include "libqm/net/sd_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kLargeBuffer = 0x1000000;  // 16 MB

struct DirectionSizing {
  int defaultSize = -1;  // size of a fresh socket; -1 until read
  int largest = -1;      // largest size reached; -1 until set
};

DirectionSizing g_recv;
DirectionSizing g_send;
int g_target = 0;  // 0: no target

DirectionSizing& direction(zoxqm_bool isRecv) { return isRecv ? g_recv : g_send; }

int option(zoxqm_bool isRecv) { return isRecv ? SO_RCVBUF : SO_SNDBUF; }

// Linux reports twice the usable size it granted; halve it so that the
// size read back compares equal with the size asked for.
bool readSize(int fd, zoxqm_bool isRecv, int* out) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, option(isRecv), &v, &len) != 0) return false;
  *out = v / 2;
  return true;
}

bool setSize(int fd, zoxqm_bool isRecv, int size, int* readBack) {
  if (setsockopt(fd, SOL_SOCKET, option(isRecv), &size, sizeof size) != 0) return false;
  return readSize(fd, isRecv, readBack);
}

}  // namespace

zoxqm_bool _zoxqmSocket_IsValid(int fd) {
  return (fd >= 0 && fcntl(fd, F_GETFL) != -1) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

int _zoxqmSocket_SetBlockingMode(int fd, zoxqm_bool shouldBlock) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  const int want = shouldBlock ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (want == flags) return 0;
  return fcntl(fd, F_SETFL, want) == -1 ? -1 : 0;
}

int _zoxqmSocket_SetKeepaliveMode(int fd, zoxqm_bool enable) {
  if (getenv("ZOXQM_DISABLE_SO_KEEPALIVE") != nullptr) return 0;
  const int v = enable ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
}

zoxqm_status _zoxqmSocket_SetTargetMaximumBufferSize(zoxqm_i32 size) {
  if (size < 0) return ZOXQM_INVALID_ARG;
  g_target = size;
  return ZOXQM_OK;
}

zoxqm_bool _zoxqmSocket_SetMaximumBufferSize(int fd, zoxqm_bool isRecvSocket) {
  DirectionSizing& d = direction(isRecvSocket);
  int got = 0;
  if (g_target > 0) {
    if (d.defaultSize < 0 && !readSize(fd, isRecvSocket, &d.defaultSize)) return ZOXQM_FALSE;
    if (!setSize(fd, isRecvSocket, g_target, &got)) return ZOXQM_FALSE;
    d.largest = got;
    return ZOXQM_TRUE;
  }
  if (d.largest >= 0 && setSize(fd, isRecvSocket, d.largest, &got) && got == d.largest) {
    return ZOXQM_TRUE;
  }
  if (d.defaultSize < 0 && !readSize(fd, isRecvSocket, &d.defaultSize)) return ZOXQM_FALSE;
  if (d.defaultSize < kLargeBuffer) {
    if (!setSize(fd, isRecvSocket, kLargeBuffer, &got)) return ZOXQM_FALSE;
    d.largest = got;
  }
  return ZOXQM_TRUE;
}

zoxqm_i32 _zoxqmSocket_GetMaximumBufferSize(int fd, zoxqm_bool isRecvSocket) {
  _zoxqmSocket_SetMaximumBufferSize(fd, isRecvSocket);
  return direction(isRecvSocket).largest;
}

zoxqm_i32 _zoxqmSocket_GetDefaultBufferSize(int fd, zoxqm_bool isRecvSocket) {
  _zoxqmSocket_SetMaximumBufferSize(fd, isRecvSocket);
  return direction(isRecvSocket).defaultSize;
}

void __zoxqmSocket_ResetBufferSizing(void) {
  g_recv = DirectionSizing{};
  g_send = DirectionSizing{};
  g_target = 0;
}

int _zoxqmSocket_RecvMsg(int fd, void* buf, size_t len, struct sockaddr_in* srcAddr,
                         zoxqm_ipaddr32* dst) {
  struct sockaddr_in from;
  memset(&from, 0, sizeof from);
  struct iovec iov;
  iov.iov_base = buf;
  iov.iov_len = len;
  alignas(struct cmsghdr) char control[48];
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &mh, 0);
  if (n < 0) return -1;
  if (srcAddr != nullptr) *srcAddr = from;
  struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
  if (dst != nullptr && c != nullptr && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
      c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
    struct in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof info);
    *dst = info.ipi_addr.s_addr;
  }
  return static_cast<int>(n);
}
