// The compression socket filter (kind 4): what a stream socket of that kind
// sends passes through zlib deflate, what it receives through inflate
// (zcompr_read), below the framed stream, which runs over it unchanged.
//
// Sending: the caller's bytes go into the socket's open deflate stream
// (window bits 15, memory level 8, zlib's default level, so each stream
// begins 78 9C). A stream is finished at once when its input passes the
// flush size (64 << level) or its output passes 16384 bytes, otherwise
// when the 25 ms flush timer fires (on the work queue), so small writes
// share a stream, whatever the socket's blocking mode. Back-pressure never
// ends a link: input that deflate took counts as sent; compressed bytes the
// socket did not take wait in the filter's state and the write preempt
// writes them (then finishes a stream that was due and runs the owner's
// write event); the send hook says WOULDBLOCK only when it could take no
// input at all. Only a real socket error, or a zlib error, fails the link,
// and every later call then fails at once.
//
// The daemons' form (chosen at registration when the daemon's hook table
// asks for it) sends plainly until the socket's flag word carries bit 1,
// then writes the marker byte 0xCC once and compresses from there; it
// receives plainly while bit 2 is set, and otherwise walks the plain frames
// until the marker.
//
// Locks: every hook, the preempt and the timer take the socket's lock. A
// hook that must wait for the socket (blocking mode) waits with the lock
// released and looks at the state again afterwards.

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <zlib.h>

#include <new>

#include "libqm/lib_hooks.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/net/sd_tcp_internal.hpp"
#include "libqm/net/zcompr_read.hpp"
#include "libqm/platform/derror.h"
#include "libqm/runtime/disp.h"
#include "zoxqm/compress.h"
#include "zoxqm/event.h"

using namespace zoxqm::tcp;
using zoxqm::zcompr::kBufferSize;
using zoxqm::zcompr::Reader;
using zoxqm::zcompr::ReadResult;

namespace {

constexpr zoxqm_u32 kStreamOutputLimit = 16384;
constexpr zoxqm_f64 kFlushDelay = 0.025;
constexpr zoxqm_u32 kMaxVectors = 1024;
constexpr zoxqm_u32 kMaxVectorBytes = 131072;

enum ZcomprError {
  ZOXQMZCOMPR_OK = 0,
  ZOXQMZCOMPR_SOCKERROR = 1,
  ZOXQMZCOMPR_INITERROR = 2,
  ZOXQMZCOMPR_STREAMERROR = 3,
  ZOXQMZCOMPR_BUFFERERROR = 4,
  ZOXQMZCOMPR_NOMEMORY = 5,
};

// Process-wide: the level sets only the flush size. Written at set-up,
// read by every sender.
int g_level = 10;
zoxqm_u32 g_flushSize = 64u << 10;

zoxqm_u32 flushSize() { return __atomic_load_n(&g_flushSize, __ATOMIC_RELAXED); }

// Per-socket state, under the socket's lock.
struct ZState {
  explicit ZState(bool marker) : markerForm(marker), reader(marker) {}
  ~ZState() {
    if (deflateReady) deflateEnd(&wr);
    free(out);
  }
  const bool markerForm;
  Reader reader;
  z_stream wr{};
  bool deflateReady = false;       // deflateInit done (reset between streams)
  bool writeOpen = false;          // a stream has taken input and is not finished
  bool finishing = false;          // the open stream is due to be finished
  bool streamEnded = false;        // deflate ended it; its last bytes may wait
  bool writeEventPending = false;  // compressed bytes wait for writability
  bool markerSent = false;
  unsigned char* out = nullptr;  // kBufferSize bytes; [outOff, outEnd) unsent
  zoxqm_u32 outOff = 0;
  zoxqm_u32 outEnd = 0;
  zoxqm_u32 inDataSize = 0;  // input taken by the open stream
  zoxqmEvent flushTimer = 0;
  ZcomprError error = ZOXQMZCOMPR_OK;
  zoxqm_u32 sendFails = 0;
  zoxqm_u32 bufErrors = 0;
};

ZState* stateOf(_zoxqmTcpSocket s) { return static_cast<ZState*>(s->guildingPrivate); }

// The state, made at the socket's first send or receive (lock held).
ZState* ensureState(_zoxqmTcpSocket s, bool markerForm) {
  ZState* st = stateOf(s);
  if (st != nullptr) return st;
  st = new (std::nothrow) ZState(markerForm);
  if (st == nullptr) return nullptr;
  s->guildingPrivate = st;
  return st;
}

const char* zText(const z_stream& z, int rc) { return z.msg != nullptr ? z.msg : zError(rc); }

// The status a failed link gives every later call; never a count.
_zoxqmTcpSocketError errorStatus(_zoxqmTcpSocket s, const ZState* st) {
  if (st->error == ZOXQMZCOMPR_NOMEMORY) return ZOXQMTCPSOCKET_NOMEMORY;
  if (st->error == ZOXQMZCOMPR_SOCKERROR) {
    if (s->lastOsError == EPIPE || s->lastOsError == ECONNRESET) return ZOXQMTCPSOCKET_NOTCONNECTED;
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_MapError(s->lastOsError);
    if (e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) return e;
  }
  return ZOXQMTCPSOCKET_FAIL;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

void onWritePreempt(_zoxqmTcpSocket s);

// Writes the unsent compressed bytes without waiting (lock held). False
// when some are left: would-block (the write preempt is armed) or a socket
// error (st->error set).
bool writeOut(_zoxqmTcpSocket s, ZState* st) {
  while (st->outOff < st->outEnd) {
    ssize_t n;
    do {
      n = send(s->socket, st->out + st->outOff, st->outEnd - st->outOff,
               MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      st->outOff += static_cast<zoxqm_u32>(n);
      s->socketStats[ZOXQMTCPSOCKET_COMPROUT] += static_cast<zoxqm_u64>(n);
      continue;
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (wouldBlock(err)) {
      st->sendFails++;
      if (!st->writeEventPending) {
        if (__zoxqmTcpSocket_SetWriteEventPreempt(s, onWritePreempt) != ZOXQM_OK) {
          st->error = ZOXQMZCOMPR_NOMEMORY;
          return false;
        }
        st->writeEventPending = true;
      }
      return false;
    }
    s->lastOsError = err;
    st->error = ZOXQMZCOMPR_SOCKERROR;
    return false;
  }
  st->outOff = st->outEnd = 0;
  return true;
}

// Opens the next stream (lock held). False: logged, st->error set.
bool openStream(ZState* st) {
  if (st->out == nullptr) {
    st->out = static_cast<unsigned char*>(malloc(kBufferSize));
    if (st->out == nullptr) {
      st->error = ZOXQMZCOMPR_NOMEMORY;
      return false;
    }
  }
  int rc;
  if (st->deflateReady) {
    rc = deflateReset(&st->wr);
  } else {
    st->wr = z_stream{};
    rc = deflateInit2(&st->wr, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    st->deflateReady = rc == Z_OK;
  }
  if (rc != Z_OK) {
    _zoxqm_derror("Deflate initialization failed: %s", zText(st->wr, rc));
    st->error = ZOXQMZCOMPR_INITERROR;
    return false;
  }
  st->writeOpen = true;
  st->finishing = false;
  st->streamEnded = false;
  st->inDataSize = 0;
  return true;
}

// Finishes the open stream and writes it (lock held). False when bytes
// are left for the write preempt (finishing stays set) or on an error.
bool finishStream(_zoxqmTcpSocket s, ZState* st) {
  if (!st->writeOpen) return true;
  st->finishing = true;
  for (;;) {
    if (st->outEnd == kBufferSize || (st->streamEnded && st->outOff < st->outEnd)) {
      if (!writeOut(s, st)) return false;
    }
    if (st->streamEnded) break;
    st->wr.next_out = st->out + st->outEnd;
    st->wr.avail_out = kBufferSize - st->outEnd;
    const int rc = deflate(&st->wr, Z_FINISH);
    st->outEnd = kBufferSize - st->wr.avail_out;
    if (rc == Z_STREAM_END) {
      st->streamEnded = true;
    } else if (rc == Z_BUF_ERROR) {
      st->bufErrors++;
      if (st->outEnd != kBufferSize) {
        _zoxqm_derror("Deflate failed: %s", zText(st->wr, rc));
        st->error = ZOXQMZCOMPR_BUFFERERROR;
        return false;
      }
    } else if (rc != Z_OK) {
      _zoxqm_derror("Deflate failed: %s", zText(st->wr, rc));
      st->error = ZOXQMZCOMPR_STREAMERROR;
      return false;
    }
  }
  st->writeOpen = false;
  st->finishing = false;
  st->streamEnded = false;
  st->inDataSize = 0;
  return true;
}

// Writes what earlier calls left: unsent bytes, then a stream that was due
// to be finished. True when nothing is left (lock held).
bool drainHeld(_zoxqmTcpSocket s, ZState* st) {
  if (st->outOff < st->outEnd && (st->outEnd == kBufferSize || st->finishing)) {
    if (!writeOut(s, st)) return false;
  }
  if (st->finishing && !finishStream(s, st)) return false;
  return true;
}

void onFlushTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* s = static_cast<_zoxqmTcpSocket>(closure);
  SocketLock lock(s);
  ZState* st = stateOf(s);
  // The socket closed meanwhile (its state went with the timer), or an
  // older timer's late run.
  if (st == nullptr || event == 0 || event != st->flushTimer) return;
  removeTimer(s, &st->flushTimer);
  if (s->status != ZOXQMTCPSOCKET_CONNECTED || st->error != ZOXQMZCOMPR_OK) return;
  // With bytes waiting for writability the write preempt finishes it.
  if (st->writeEventPending) {
    if (st->writeOpen) st->finishing = true;
    return;
  }
  (void)finishStream(s, st);
}

void onWritePreempt(_zoxqmTcpSocket s) {
  ZState* st = stateOf(s);
  if (st == nullptr || s->status != ZOXQMTCPSOCKET_CONNECTED) {
    __zoxqmTcpSocket_ClearWriteEventPreempt(s);
    return;
  }
  const bool done = writeOut(s, st) && (!st->finishing || finishStream(s, st));
  if (!done && st->error == ZOXQMZCOMPR_OK) return;  // still waiting
  __zoxqmTcpSocket_ClearWriteEventPreempt(s);
  st->writeEventPending = false;
  // The owner goes on writing (or meets the error on its next write).
  runWriteCallback(s);
}

// Arms the flush timer when none is pending (lock held). It holds a socket
// reference until its destruction completes.
bool armFlushTimer(_zoxqmTcpSocket s, ZState* st) {
  if (st->flushTimer != 0) return true;
  s->refCount++;
  if (zoxqmEvent_CreateTimer(&st->flushTimer, ZOXQM_WORK_QUEUE, onFlushTimer, kFlushDelay, s) !=
      ZOXQM_OK) {
    st->flushTimer = 0;
    s->refCount--;
    return false;
  }
  return true;
}

// One piece through deflate (lock held): *sent = input taken.
_zoxqmTcpSocketError compressSend(_zoxqmTcpSocket s, ZState* st, const char* buf, zoxqm_u32 len,
                                  zoxqm_u32* sent) {
  if (!drainHeld(s, st))
    return st->error != ZOXQMZCOMPR_OK ? errorStatus(s, st) : ZOXQMTCPSOCKET_WOULDBLOCK;
  if (!st->writeOpen && !openStream(st)) return errorStatus(s, st);
  z_stream& z = st->wr;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buf));
  z.avail_in = len;
  while (z.avail_in > 0) {
    if (st->outEnd == kBufferSize && !writeOut(s, st)) break;
    z.next_out = st->out + st->outEnd;
    z.avail_out = kBufferSize - st->outEnd;
    const int rc = deflate(&z, Z_NO_FLUSH);
    st->outEnd = kBufferSize - z.avail_out;
    if (rc == Z_BUF_ERROR) {
      st->bufErrors++;
      if (st->outEnd != kBufferSize) break;
    } else if (rc != Z_OK) {
      _zoxqm_derror("Deflate NF failed: %s", zText(z, rc));
      st->error = ZOXQMZCOMPR_STREAMERROR;
      break;
    }
  }
  const zoxqm_u32 taken = len - z.avail_in;
  z.next_in = nullptr;
  z.avail_in = 0;
  if (st->error != ZOXQMZCOMPR_OK) return errorStatus(s, st);
  if (taken == 0) return ZOXQMTCPSOCKET_WOULDBLOCK;
  st->inDataSize += taken;
  *sent = taken;
  // Blocking writers gather the same way: ending a stream at every write
  // would cut router links' streams to one queue flush each and cost the
  // ratio. Their bytes still leave within the timer's 25 ms, and a close
  // finishes the open stream.
  if (st->inDataSize > flushSize() || z.total_out > kStreamOutputLimit) {
    removeTimer(s, &st->flushTimer);
    if (!finishStream(s, st) && st->error != ZOXQMZCOMPR_OK) {
      *sent = 0;
      return errorStatus(s, st);
    }
    return ZOXQMTCPSOCKET_OK;
  }
  if (!armFlushTimer(s, st)) {
    // Without a timer nothing would ever finish this stream.
    if (!finishStream(s, st) && st->error != ZOXQMZCOMPR_OK) {
      *sent = 0;
      return errorStatus(s, st);
    }
  }
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketError mapSendErrno(_zoxqmTcpSocket s, int err) {
  s->lastOsError = err;
  if (err == EPIPE || err == ECONNRESET) return ZOXQMTCPSOCKET_NOTCONNECTED;
  return _zoxqmTcpSocket_MapError(err == EWOULDBLOCK ? EAGAIN : err);
}

// The daemons' form before bit 1: a plain send (lock held).
_zoxqmTcpSocketError plainSend(_zoxqmTcpSocket s, const char* buf, zoxqm_u32 len, zoxqm_u32* sent) {
  if (len > kMaxVectorBytes) len = kMaxVectorBytes;
  ssize_t n;
  do {
    n = send(s->socket, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return mapSendErrno(s, errno);
  *sent = static_cast<zoxqm_u32>(n);
  return *sent > 0 || len == 0 ? ZOXQMTCPSOCKET_OK : ZOXQMTCPSOCKET_WOULDBLOCK;
}

// The daemons' form: whether sends still go plainly, and the marker written
// once before the first compressed byte (lock held). OK: compress now.
_zoxqmTcpSocketError markerStep(_zoxqmTcpSocket s, ZState* st, bool* plain) {
  *plain = false;
  if (!st->markerForm || st->markerSent) return ZOXQMTCPSOCKET_OK;
  if ((__atomic_load_n(&s->flag, __ATOMIC_ACQUIRE) & zoxqm::zcompr::kFlagCompress) == 0) {
    *plain = true;
    return ZOXQMTCPSOCKET_OK;
  }
  const char marker = static_cast<char>(zoxqm::zcompr::kMarker);
  zoxqm_u32 n = 0;
  const _zoxqmTcpSocketError e = plainSend(s, &marker, 1, &n);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  st->markerSent = true;
  s->socketStats[ZOXQMTCPSOCKET_COMPROUT] += 1;
  return ZOXQMTCPSOCKET_OK;
}

// Waits, with the socket's lock fully released, until the descriptor is
// ready for `events` (or a second passes: the caller looks again).
void waitReady(_zoxqmTcpSocket s, short events) {
  const int fd = s->socket;
  FullUnlock unlocked(s);
  struct pollfd p = {fd, events, 0};
  poll(&p, 1, 1000);
}

_zoxqmTcpSocketError connectedState(_zoxqmTcpSocket s, bool markerForm, ZState** out) {
  if (s->status != ZOXQMTCPSOCKET_CONNECTED) return ZOXQMTCPSOCKET_NOTCONNECTED;
  ZState* st = ensureState(s, markerForm);
  if (st == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
  *out = st;
  return st->error != ZOXQMZCOMPR_OK ? errorStatus(s, st) : ZOXQMTCPSOCKET_OK;
}

// One send step over the pieces (lock held): each piece goes in whole or
// the step stops; *sent counts the input taken.
_zoxqmTcpSocketError sendStep(_zoxqmTcpSocket s, bool markerForm, const struct iovec* v,
                              zoxqm_u32 count, zoxqm_u32* sent) {
  *sent = 0;
  ZState* st = nullptr;
  _zoxqmTcpSocketError e = connectedState(s, markerForm, &st);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  bool plain = false;
  e = markerStep(s, st, &plain);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  if (plain) {
    if (count == 1)
      return plainSend(s, static_cast<const char*>(v[0].iov_base),
                       static_cast<zoxqm_u32>(v[0].iov_len), sent);
    struct msghdr mh {};
    mh.msg_iov = const_cast<struct iovec*>(v);
    mh.msg_iovlen = count;
    ssize_t n;
    do {
      n = sendmsg(s->socket, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return mapSendErrno(s, errno);
    *sent = static_cast<zoxqm_u32>(n);
    return ZOXQMTCPSOCKET_OK;
  }
  for (zoxqm_u32 i = 0; i < count; i++) {
    zoxqm_u32 n = 0;
    const zoxqm_u32 l = static_cast<zoxqm_u32>(v[i].iov_len);
    if (l == 0) continue;  // nothing to take; not a reason to wait
    e = compressSend(s, st, static_cast<const char*>(v[i].iov_base), l, &n);
    if (e != ZOXQMTCPSOCKET_OK) {
      // Input already taken counts; a failure reports nothing.
      if (e == ZOXQMTCPSOCKET_WOULDBLOCK && *sent > 0) return ZOXQMTCPSOCKET_OK;
      if (e != ZOXQMTCPSOCKET_WOULDBLOCK) *sent = 0;
      return e;
    }
    *sent += n;
    if (n < l) break;
  }
  return ZOXQMTCPSOCKET_OK;
}

// The send hooks' common body. In a blocking mode the call waits (lock
// released) until it took some input and every compressed byte is out.
_zoxqmTcpSocketError sendPieces(_zoxqmTcpSocket s, bool markerForm, const struct iovec* v,
                                zoxqm_u32 count, zoxqm_u32* sent) {
  SocketLock lock(s);
  for (;;) {
    const _zoxqmTcpSocketError e = sendStep(s, markerForm, v, count, sent);
    if (s->blockingMode == ZOXQMTCPSOCKET_NONBLOCKING) return e;
    if (e == ZOXQMTCPSOCKET_OK) {
      ZState* st = stateOf(s);
      if (st == nullptr || st->outOff == st->outEnd || *sent == 0) return e;
      // The input is taken; the rest of its stream must still go out.
      while (st != nullptr && st->outOff < st->outEnd && st->error == ZOXQMZCOMPR_OK &&
             s->status == ZOXQMTCPSOCKET_CONNECTED) {
        waitReady(s, POLLOUT);
        st = stateOf(s);
        if (st != nullptr && writeOut(s, st) && st->finishing) (void)finishStream(s, st);
      }
      return e;
    }
    if (e != ZOXQMTCPSOCKET_WOULDBLOCK) return e;
    waitReady(s, POLLOUT);
  }
}

_zoxqmTcpSocketError sendWith(_zoxqmTcpSocket s, bool markerForm, char* buf, zoxqm_u32 len,
                              zoxqm_u32* sent) {
  *sent = 0;
  struct iovec v = {buf, len};
  return sendPieces(s, markerForm, &v, 1, sent);
}

// At most 1024 pieces and 131072 bytes, the piece at the limit cut.
_zoxqmTcpSocketError sendvWith(_zoxqmTcpSocket s, bool markerForm, _zoxqmSocketVector sv,
                               zoxqm_u32* sent) {
  *sent = 0;
  struct iovec v[kMaxVectors];
  zoxqm_u32 count = 0;
  size_t bytes = 0;
  while (count < sv->nU && count < kMaxVectors && bytes < kMaxVectorBytes) {
    v[count] = sv->va[count];
    if (bytes + v[count].iov_len > kMaxVectorBytes) v[count].iov_len = kMaxVectorBytes - bytes;
    bytes += v[count].iov_len;
    count++;
  }
  return sendPieces(s, markerForm, v, count, sent);
}

struct PullCtx {
  _zoxqmTcpSocket s;
};

long pullSocket(void* ctx, unsigned char* to, zoxqm_u32 cap) {
  _zoxqmTcpSocket s = static_cast<PullCtx*>(ctx)->s;
  ssize_t n;
  do {
    n = recv(s->socket, to, cap, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return zoxqm::zcompr::kPullNothing;
  s->lastOsError = errno;
  return zoxqm::zcompr::kPullFailed;
}

_zoxqmTcpSocketError recvWith(_zoxqmTcpSocket s, bool markerForm, char* buf, zoxqm_u32 len,
                              zoxqm_u32* received) {
  *received = 0;
  bool again = false;
  _zoxqmTcpSocketError e;
  {
    SocketLock lock(s);
    const bool mayWait = recvMayWait(s);
    for (;;) {
      ZState* st = nullptr;
      e = connectedState(s, markerForm, &st);
      if (e != ZOXQMTCPSOCKET_OK) break;
      PullCtx ctx{s};
      zoxqm_u32 got = 0;
      const ReadResult r =
          st->reader.read(reinterpret_cast<unsigned char*>(buf), len,
                          __atomic_load_n(&s->flag, __ATOMIC_ACQUIRE), pullSocket, &ctx, &got);
      s->socketStats[ZOXQMTCPSOCKET_COMPRIN] += st->reader.takeConsumed();
      again = st->reader.holdsMore();
      if (r == ReadResult::kData) {
        *received = got;
        e = ZOXQMTCPSOCKET_OK;
        break;
      }
      if (r == ReadResult::kClosed) {
        e = ZOXQMTCPSOCKET_NOTCONNECTED;
        break;
      }
      if (r == ReadResult::kSourceFailed) {
        e = _zoxqmTcpSocket_MapError(s->lastOsError);
        if (e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) e = ZOXQMTCPSOCKET_FAIL;
        if (s->lastOsError == ECONNRESET) e = ZOXQMTCPSOCKET_NOTCONNECTED;
        break;
      }
      if (r == ReadResult::kFailed) {
        // Later sends fail at once as well.
        st->error = ZOXQMZCOMPR_STREAMERROR;
        e = ZOXQMTCPSOCKET_FAIL;
        break;
      }
      e = ZOXQMTCPSOCKET_WOULDBLOCK;
      if (!mayWait || again) break;
      waitReady(s, POLLIN);
    }
  }
  // Held bytes would otherwise wait for new socket data that may never come.
  if (again && e == ZOXQMTCPSOCKET_OK) readAgain(s);
  return e;
}

_zoxqmTcpSocketError disconnectHook(_zoxqmTcpSocket s) {
  ZState* st = stateOf(s);
  if (st == nullptr) return ZOXQMTCPSOCKET_OK;
  removeTimer(s, &st->flushTimer);
  // What deflate took was reported sent: it goes out if the socket takes it
  // now (never waiting), as bytes written to a plain socket would.
  if (st->error == ZOXQMZCOMPR_OK && s->status == ZOXQMTCPSOCKET_CONNECTED) {
    if (st->writeOpen)
      (void)finishStream(s, st);
    else
      (void)writeOut(s, st);
  }
  s->guildingPrivate = nullptr;
  delete st;
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketError clientSend(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* sent) {
  return sendWith(s, false, buf, len, sent);
}
_zoxqmTcpSocketError clientSendv(_zoxqmTcpSocket s, _zoxqmSocketVector sv, zoxqm_u32* sent) {
  return sendvWith(s, false, sv, sent);
}
_zoxqmTcpSocketError clientRecv(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* received) {
  return recvWith(s, false, buf, len, received);
}
_zoxqmTcpSocketError daemonSend(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* sent) {
  return sendWith(s, true, buf, len, sent);
}
_zoxqmTcpSocketError daemonSendv(_zoxqmTcpSocket s, _zoxqmSocketVector sv, zoxqm_u32* sent) {
  return sendvWith(s, true, sv, sent);
}
_zoxqmTcpSocketError daemonRecv(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* received) {
  return recvWith(s, true, buf, len, received);
}

}  // namespace

extern "C" zoxqm_bool zoxqmZC_Register(zoxqm_i32 level) {
  if (level < 0 || level > 10) {
    _zoxqm_derror("compression level must be between 1 and 10.");
    return ZOXQM_FALSE;
  }
  const char* version = zlibVersion();
  if (version == nullptr || version[0] != '1' || version[1] != '.') {
    _zoxqm_derror("Incompatible zlib version");
    return ZOXQM_FALSE;
  }
  if (strcmp(version, ZLIB_VERSION) != 0) _zoxqm_derror("Warning: different zlib version");
  if (level != 0) g_level = level;
  __atomic_store_n(&g_flushSize, 64u << g_level, __ATOMIC_RELAXED);
  const QmLibraryHooks* hooks = qmlibHooks();
  const bool markerForm = hooks != nullptr && hooks->compressAfterMarker;
  __zoxqmTcpSocketGuilding g{};
  g.type = ZOXQMTCPSOCKET_GUILD_ZCOMPR;
  g.disconnectHook = disconnectHook;
  g.sendHook = markerForm ? daemonSend : clientSend;
  g.sendvHook = markerForm ? daemonSendv : clientSendv;
  g.recvHook = markerForm ? daemonRecv : clientRecv;
  return __zoxqmTcpSocket_RegisterGuilding(&g);
}
