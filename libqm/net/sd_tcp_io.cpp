// The stream socket's data path: send, vectored send, receive, peek and the
// read-ahead buffer behind read thresholds. The lock is held only to check
// the state (and for buffered receives); system calls and filter hooks of
// Send, Sendv and Recv run without it, one sender and one receiver at a time.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "libqm/net/sd_tcp.h"
#include "libqm/net/sd_tcp_internal.hpp"

using namespace zoxqm::tcp;

namespace {

// Send applies this bound to each pass and Sendv to the sum of the entries it takes. A synchronous
// send of 300000 bytes thus needs at least three calls: 131072, 131072 and 37856.
constexpr zoxqm_u32 kMaxSend = 0x20000;  // bytes per send call
// Linux takes at most 1024 entries in one sendmsg and fails the whole call with EMSGSIZE beyond
// that, so longer lists go out over several calls by the caller.
constexpr zoxqm_u32 kMaxVectors = 1024;  // entries per vectored send

// Set while this thread runs a receive that must never wait for bytes.
thread_local bool t_recvNoWait = false;

// Checks that data may move: a PENDING socket gives WOULDBLOCK when
// non-blocking, else waits for the connect; then CONNECTED or NOTCONNECTED.
_zoxqmTcpSocketError checkConnected(_zoxqmTcpSocket s) {
  // The lock ends with this function, so the answer describes only the moment of the check;
  // callers make their system calls without it.
  SocketLock lock(s);
  if (s->status == ZOXQMTCPSOCKET_PENDING) {
    if (s->blockingMode == ZOXQMTCPSOCKET_NONBLOCKING) return ZOXQMTCPSOCKET_WOULDBLOCK;
    // The socket's status, looked at next, says how the connect ended.
    (void)_zoxqmTcpSocket_WaitForConnectionComplete(s, -1);
  }
  return s->status == ZOXQMTCPSOCKET_CONNECTED ? ZOXQMTCPSOCKET_OK : ZOXQMTCPSOCKET_NOTCONNECTED;
}

// Takes the lock itself, for callers that run without it. bufferedRecv, which Peek calls under the
// lock, adds to its counter directly instead.
void addStat(_zoxqmTcpSocket s, _zoxqmTcpSocketStats which, zoxqm_u64 n) {
  if (n == 0) return;
  SocketLock lock(s);
  s->socketStats[which] += n;
}

// One plain recv() of at most len bytes (noWait: never waits for bytes,
// whatever the socket's mode).
_zoxqmTcpSocketError plainRecv(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* got,
                               bool noWait = false) {
  ssize_t n;
  do {
    // MSG_DONTWAIT holds for this one call and leaves the descriptor's own mode as it was, so a
    // blocking socket still blocks in later receives.
    n = recv(s->socket, buf, len, noWait ? MSG_DONTWAIT : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    s->lastOsError = errno;
    return _zoxqmTcpSocket_MapError(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
  // A result of 0 means end of stream only when bytes were asked for. With len 0 the call returns
  // 0 on a live connection too, and that counts as success.
  if (n == 0 && len > 0) {
    trace("_zoxqmTcpSocket_Recv: disconnect due to 0 read.\n");
    return ZOXQMTCPSOCKET_NOTCONNECTED;
  }
  *got = static_cast<zoxqm_u32>(n);
  return ZOXQMTCPSOCKET_OK;
}

// Goes through the socket's receive hook when there is one, else to plain recv(). The count is
// cleared first, so a failing path that never sets it reports 0 bytes.
_zoxqmTcpSocketError recvOnce(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* got,
                              bool noWait = false) {
  *got = 0;
  if (s->guilding.recvHook != nullptr) {
    const bool outer = t_recvNoWait;
    // The hook's signature has no room for noWait, so the wish travels in the thread's flag. It is
    // or-ed with the outer value, so a receive nested in a no-wait one can't allow waiting again,
    // and the old value is put back afterwards.
    t_recvNoWait = outer || noWait;
    const _zoxqmTcpSocketError e = s->guilding.recvHook(s, buf, len, got);
    t_recvNoWait = outer;
    return e;
  }
  return plainRecv(s, buf, len, got, noWait);
}

}  // namespace

namespace zoxqm::tcp {

// False during a no-wait receive on this thread even if the socket itself is blocking, which is
// how code running inside a receive hook can learn that it must not wait.
bool recvMayWait(_zoxqmTcpSocket s) {
  return !t_recvNoWait && s->blockingMode != ZOXQMTCPSOCKET_NONBLOCKING;
}

// Works in two ways: while unread bytes are held the buffer only grows, and when it is empty it is
// fitted to exactly len, with 0 freeing it. With 5 bytes held in 8, len 3 changes nothing and len
// 16 grows the buffer to 16 with the 5 bytes kept.
_zoxqmTcpSocketError sizeReadAhead(_zoxqmTcpSocket s, zoxqm_u32 len) {
  if (s->readAheadBufferBytes > 0) {
    if (len <= s->readAheadBufferSize) return ZOXQMTCPSOCKET_OK;
    void* p = realloc(s->readAheadBuffer, len);
    // The result went to a separate pointer because a failed realloc leaves the old block alive;
    // the socket still owns it and its unread bytes.
    if (p == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
    s->readAheadBuffer = static_cast<char*>(p);
    s->readAheadBufferSize = len;
    return ZOXQMTCPSOCKET_OK;
  }
  if (len == s->readAheadBufferSize) return ZOXQMTCPSOCKET_OK;
  free(s->readAheadBuffer);
  s->readAheadBuffer = nullptr;
  // Pointer and size are cleared together before the new allocation, so a failed malloc leaves a
  // consistent empty buffer.
  s->readAheadBufferSize = 0;
  if (len == 0) return ZOXQMTCPSOCKET_OK;
  s->readAheadBuffer = static_cast<char*>(malloc(len));
  if (s->readAheadBuffer == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
  s->readAheadBufferSize = len;
  return ZOXQMTCPSOCKET_OK;
}

// Tops the read-ahead buffer up towards len with one receive at most: with 5 bytes held and len 8
// it asks for 3. OK doesn't promise len bytes, so callers must look at readAheadBufferBytes. The
// buffer is shared state, and Peek holds the lock around this call.
_zoxqmTcpSocketError bufferedRecv(_zoxqmTcpSocket s, zoxqm_u32 len) {
  _zoxqmTcpSocketError e = sizeReadAhead(s, len);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  if (s->readAheadBufferBytes >= len) return ZOXQMTCPSOCKET_OK;
  zoxqm_u32 got = 0;
  e = recvOnce(s, s->readAheadBuffer + s->readAheadBufferBytes, len - s->readAheadBufferBytes,
               &got);
  if (e == ZOXQMTCPSOCKET_WOULDBLOCK) return ZOXQMTCPSOCKET_OK;
  if (e != ZOXQMTCPSOCKET_OK) return e;
  s->readAheadBufferBytes += got;
  // Bytes are counted when they leave the socket, not when they are handed out; recvSome therefore
  // leaves buffered bytes out of its own count.
  s->socketStats[ZOXQMTCPSOCKET_INBYTES] += got;
  return ZOXQMTCPSOCKET_OK;
}

}  // namespace zoxqm::tcp

_zoxqmTcpSocketError _zoxqmTcpSocket_Send(_zoxqmTcpSocket s, const char* buf, zoxqm_u32 len,
                                          zoxqm_u32* sent) {
  if (s == nullptr || sent == nullptr || (buf == nullptr && len > 0)) return ZOXQMTCPSOCKET_INVALID;
  *sent = 0;
  _zoxqmTcpSocketError e = checkConnected(s);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  const bool synchronous = s->blockingMode == ZOXQMTCPSOCKET_SYNCHRONOUS;
  zoxqm_u32 total = 0;
  // The body runs once even for len 0, so an empty send still reaches the hook or the system call.
  // Only synchronous mode comes round again for the rest.
  do {
    zoxqm_u32 n = 0;
    const zoxqm_u32 chunk = len - total < kMaxSend ? len - total : kMaxSend;
    if (s->guilding.sendHook != nullptr) {
      e = s->guilding.sendHook(s, const_cast<char*>(buf) + total, chunk, &n);
    } else {
      ssize_t r;
      // MSG_NOSIGNAL: a vanished peer is a status, not a SIGPIPE.
      do {
        r = send(s->socket, buf + total, chunk, MSG_NOSIGNAL);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        s->lastOsError = errno;
        e = _zoxqmTcpSocket_MapError(errno == EWOULDBLOCK ? EAGAIN : errno);
        // Both errors mean that the peer is gone, so they override whatever the general mapping
        // gave.
        if (errno == EPIPE || errno == ECONNRESET) e = ZOXQMTCPSOCKET_NOTCONNECTED;
      } else {
        e = ZOXQMTCPSOCKET_OK;
        n = static_cast<zoxqm_u32>(r);
      }
    }
    if (e != ZOXQMTCPSOCKET_OK) {
      if (e != ZOXQMTCPSOCKET_WOULDBLOCK)
        trace("_zoxqmTcpSocket_Send: error %d (Os error %d)\n", static_cast<int>(e),
              s->lastOsError);
      break;
    }
    total += n;
  } while (synchronous && total < len);
  addStat(s, ZOXQMTCPSOCKET_OUTBYTES, total);
  *sent = total;
  // Bytes that went out are reported even when a later call failed.
  if (total > 0 && e == ZOXQMTCPSOCKET_WOULDBLOCK) return ZOXQMTCPSOCKET_OK;
  return e;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_Sendv(_zoxqmTcpSocket s, _zoxqmSocketVector sv,
                                           zoxqm_u32* sent) {
  if (s == nullptr || sv == nullptr || sent == nullptr) return ZOXQMTCPSOCKET_INVALID;
  *sent = 0;
  // Synchronous mode stands for sending the whole count, while this function makes a single call
  // that may take only part of the list.
  if (s->blockingMode == ZOXQMTCPSOCKET_SYNCHRONOUS) return ZOXQMTCPSOCKET_INVALID;
  _zoxqmTcpSocketError e = checkConnected(s);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  if (s->guilding.sendvHook != nullptr) {
    // The hook gets the caller's list whole; the entry and byte bounds below apply only to the
    // direct system call.
    e = s->guilding.sendvHook(s, sv, sent);
    if (e == ZOXQMTCPSOCKET_OK) addStat(s, ZOXQMTCPSOCKET_OUTBYTES, *sent);
    return e;
  }
  // Take entries up to the one where the running total reaches the bound;
  // that entry is shortened for this call and restored afterwards.
  zoxqm_u32 count = 0;
  zoxqm_u64 bytes = 0;
  size_t cutLength = 0;
  zoxqm_u32 cutIndex = 0;
  bool cut = false;
  while (count < sv->nU && count < kMaxVectors) {
    const size_t l = sv->va[count].iov_len;
    // With three entries of 60000 the total is 120000 after two, and the third would make 180000,
    // so it is cut to 11072 and the call carries 131072. An entry that lands exactly on the bound
    // is taken uncut.
    if (bytes + l >= kMaxSend) {
      if (bytes + l > kMaxSend) {
        cut = true;
        cutIndex = count;
        cutLength = l;
        sv->va[count].iov_len = kMaxSend - bytes;
      }
      count++;
      break;
    }
    bytes += l;
    count++;
  }
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = sv->va;
  mh.msg_iovlen = count;
  ssize_t r;
  do {
    r = sendmsg(s->socket, &mh, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  // Saved at once, before other calls can change errno.
  const int err = errno;
  // Done before the error check, so the caller finds its lengths intact on failure as well as on
  // success.
  if (cut) sv->va[cutIndex].iov_len = cutLength;
  if (r < 0) {
    s->lastOsError = err;
    e = _zoxqmTcpSocket_MapError(err == EWOULDBLOCK ? EAGAIN : err);
    if (err == EPIPE || err == ECONNRESET) e = ZOXQMTCPSOCKET_NOTCONNECTED;
    if (e != ZOXQMTCPSOCKET_WOULDBLOCK)
      trace("_zoxqmTcpSocket_Sendv: error %d (Os error %d)\n", static_cast<int>(e), err);
    return e;
  }
  *sent = static_cast<zoxqm_u32>(r);
  addStat(s, ZOXQMTCPSOCKET_OUTBYTES, *sent);
  return ZOXQMTCPSOCKET_OK;
}

namespace {

// Serves bytes left by a peek or a read threshold first, since they are older than what the socket
// still holds, and then asks the socket for the rest. Synchronous mode repeats until len is
// reached, unless noWait is set.
_zoxqmTcpSocketError recvSome(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* received,
                              bool noWait) {
  if (s == nullptr || received == nullptr || (buf == nullptr && len > 0))
    return ZOXQMTCPSOCKET_INVALID;
  *received = 0;
  _zoxqmTcpSocketError e = checkConnected(s);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  zoxqm_u32 total = 0;
  {
    SocketLock lock(s);
    if (s->readAheadBufferBytes > 0) {
      const zoxqm_u32 n = len < s->readAheadBufferBytes ? len : s->readAheadBufferBytes;
      memcpy(buf, s->readAheadBuffer, n);
      s->readAheadBufferBytes -= n;
      if (s->readAheadBufferBytes > 0) {
        // What is left moves to the front, because readers and bufferedRecv take offset 0 as the
        // oldest byte. Source and target may overlap, hence memmove.
        memmove(s->readAheadBuffer, s->readAheadBuffer + n, s->readAheadBufferBytes);
      } else if (s->readThreshold == 0) {
        // Without a threshold the buffer served only a peek, so it goes once drained. With one it
        // stays allocated for the next fill.
        free(s->readAheadBuffer);
        s->readAheadBuffer = nullptr;
        s->readAheadBufferSize = 0;
      }
      total = n;
    }
  }
  // Also true for len 0. Going on to the socket here could turn a complete read into a wait or an
  // error.
  if (total == len) {
    *received = total;
    return ZOXQMTCPSOCKET_OK;
  }
  const bool synchronous = !noWait && s->blockingMode == ZOXQMTCPSOCKET_SYNCHRONOUS;
  zoxqm_u32 fromSocket = 0;
  do {
    zoxqm_u32 n = 0;
    e = recvOnce(s, buf + total, len - total, &n, noWait);
    if (e != ZOXQMTCPSOCKET_OK) {
      if (e != ZOXQMTCPSOCKET_WOULDBLOCK && e != ZOXQMTCPSOCKET_NOTCONNECTED)
        trace("_zoxqmTcpSocket_Recv: error %d (Os error %d)\n", static_cast<int>(e),
              s->lastOsError);
      break;
    }
    total += n;
    fromSocket += n;
  } while (synchronous && total < len);
  // Only bytes from the socket are added, as bufferedRecv has already counted the buffered ones.
  addStat(s, ZOXQMTCPSOCKET_INBYTES, fromSocket);
  *received = total;
  // Bytes handed out count even when the socket then had nothing more.
  if (total > 0 && e == ZOXQMTCPSOCKET_WOULDBLOCK) return ZOXQMTCPSOCKET_OK;
  // With 5 buffered bytes and a closed peer, the caller gets OK and 5 now, and the next call meets
  // the end of stream again. Synchronous mode returns NOTCONNECTED instead, with the partial count
  // in *received, because the full count can't come.
  if (total > 0 && !synchronous && e == ZOXQMTCPSOCKET_NOTCONNECTED) return ZOXQMTCPSOCKET_OK;
  return e;
}

}  // namespace

_zoxqmTcpSocketError _zoxqmTcpSocket_Recv(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                          zoxqm_u32* received) {
  return recvSome(s, buf, len, received, false);
}

_zoxqmTcpSocketError _zoxqmTcpSocket_RecvNoWait(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                                zoxqm_u32* received) {
  return recvSome(s, buf, len, received, true);
}

// Reads into buf and lets the overflow run into tail with a single system call. When *received
// exceeds len, the tail holds *received - len bytes.
_zoxqmTcpSocketError _zoxqmTcpSocket_RecvSplit(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                               char* tail, zoxqm_u32 tailLen, zoxqm_u32* received) {
  if (s == nullptr || received == nullptr || (buf == nullptr && len > 0) ||
      (tail == nullptr && tailLen > 0))
    return ZOXQMTCPSOCKET_INVALID;
  *received = 0;
  bool plain;
  {
    SocketLock lock(s);
    // The direct read is right only if no older bytes wait in the buffer, no hook has to see the
    // data and no full count is owed. Otherwise the ordinary receive does the work and tail stays
    // untouched.
    plain = s->readAheadBufferBytes == 0 && s->guilding.recvHook == nullptr &&
            s->blockingMode != ZOXQMTCPSOCKET_SYNCHRONOUS;
  }
  if (!plain || tailLen == 0) return _zoxqmTcpSocket_Recv(s, buf, len, received);
  _zoxqmTcpSocketError e = checkConnected(s);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  struct iovec iov[2] = {{buf, len}, {tail, tailLen}};
  struct msghdr mh;
  memset(&mh, 0, sizeof mh);
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  ssize_t n;
  do {
    n = recvmsg(s->socket, &mh, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    s->lastOsError = err;
    e = _zoxqmTcpSocket_MapError(err == EWOULDBLOCK ? EAGAIN : err);
    if (e != ZOXQMTCPSOCKET_WOULDBLOCK && e != ZOXQMTCPSOCKET_NOTCONNECTED)
      trace("_zoxqmTcpSocket_RecvSplit: error %d (Os error %d)\n", static_cast<int>(e), err);
    return e;
  }
  // tailLen is above 0 here, so bytes were asked for and 0 can only mean end of stream.
  if (n == 0) {
    trace("_zoxqmTcpSocket_RecvSplit: disconnect due to 0 read.\n");
    return ZOXQMTCPSOCKET_NOTCONNECTED;
  }
  *received = static_cast<zoxqm_u32>(n);
  addStat(s, ZOXQMTCPSOCKET_INBYTES, *received);
  return ZOXQMTCPSOCKET_OK;
}

// Copies from the read-ahead buffer without consuming, so a later receive returns the same bytes.
// Outside synchronous mode it gives OK with a count of 0 when nothing has arrived, since
// bufferedRecv turns WOULDBLOCK into OK.
_zoxqmTcpSocketError _zoxqmTcpSocket_Peek(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                          zoxqm_u32* received) {
  if (s == nullptr || received == nullptr || (buf == nullptr && len > 0))
    return ZOXQMTCPSOCKET_INVALID;
  *received = 0;
  _zoxqmTcpSocketError e = checkConnected(s);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  // Held over the fill and the copy, as both work on the shared buffer.
  SocketLock lock(s);
  do {
    e = bufferedRecv(s, len);
    if (e != ZOXQMTCPSOCKET_OK) {
      trace("_zoxqmTcpSocket_Peek: error %d (Os error %d)\n", static_cast<int>(e), s->lastOsError);
      return e;
    }
  } while (s->blockingMode == ZOXQMTCPSOCKET_SYNCHRONOUS && s->readAheadBufferBytes < len);
  const zoxqm_u32 n = len < s->readAheadBufferBytes ? len : s->readAheadBufferBytes;
  if (n > 0) memcpy(buf, s->readAheadBuffer, n);
  *received = n;
  return ZOXQMTCPSOCKET_OK;
}

zoxqm_status _zoxqmTcpSocket_SetReadThreshold(_zoxqmTcpSocket s, zoxqm_u32 threshold) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  // The buffer is sized before the threshold is stored, so a failed allocation keeps the old
  // threshold. Setting 0 while bytes are held keeps the buffer until recvSome has drained it.
  if (sizeReadAhead(s, threshold) != ZOXQMTCPSOCKET_OK) return ZOXQM_NO_MEMORY;
  s->readThreshold = threshold;
  return ZOXQM_OK;
}
