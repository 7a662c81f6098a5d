// The stream's input: the event-driven read (DrainQueue), which turns every
// whole frame of a blind read into a message sharing the read buffer, and
// the blocking read step (Dequeue).

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "libqm/lib_hooks.h"
#include "libqm/msg/msg.h"
#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_internal.hpp"
#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/msg.h"

using namespace zoxqm::ipq;

namespace zoxqm::ipq {

namespace {

enum class Outcome { kMore, kEnded };

// The stream's peer as text: address and port for TCP, the socket file's
// path for a local socket (its client end is unnamed: the path is then the
// one this end is bound to).
std::string peerText(_zoxqmIPQ q) {
  const int fd = __zoxqmTcpSocket_GetSocket(q->tcpSocket);
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX) {
    auto path = [](const sockaddr_storage& a, socklen_t n) {
      const auto& un = reinterpret_cast<const sockaddr_un&>(a);
      const size_t max =
          n > offsetof(sockaddr_un, sun_path) ? n - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un.sun_path, strnlen(un.sun_path, max));
    };
    std::string name = path(ss, len);
    if (name.empty()) {
      len = sizeof ss;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) name = path(ss, len);
    }
    return name;
  }
  zoxqm_u32 addr = 0;
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    addr = ntohl(in.sin_addr.s_addr);
    port = ntohs(in.sin_port);
  }
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
           addr & 255, port);
  return text;
}

// Logs a bad frame with its peer.
void logPeer(_zoxqmIPQ q, const char* what) {
  _zoxqm_derror("%s from %s\n", what, peerText(q).c_str());
}

// The frame's buffer is to grow to `size` bytes: false, with the refusal
// logged, when the bound on partly read frames of the process does not let
// it (the stream then ends).
bool mayHoldFrame(_zoxqmIPQ q, zoxqm_u32 frameLength, zoxqm_u32 size) {
  if (holdFrameBytes(q, size)) return true;
  _zoxqm_derror(
      "frame of %u bytes from %s refused: partly read frames would hold more than %llu "
      "bytes in all; link closed.\n",
      frameLength, peerText(q).c_str(), static_cast<unsigned long long>(frameBudget()));
  return false;
}

// Answers the peer's close marker with ours (best effort: the peer is
// discarding whatever it reads until we close).
void answerClose(_zoxqmIPQ q) {
  zoxqm_u32 n = 0;
  _zoxqmTcpSocket_Send(q->tcpSocket, reinterpret_cast<const char*>(q->term), sizeof q->term, &n);
}

// Handles a bad frame: logs or answers; the stream ends either way.
void badFrame(_zoxqmIPQ q, FrameKind k) {
  if (k == FrameKind::kClose) {
    answerClose(q);
  } else if (k == FrameKind::kInvalidSize) {
    logPeer(q, "message with invalid size");
  } else {
    logPeer(q, "bad magic");
  }
}

void traceRead(_zoxqmIPQ q, zoxqm_u32 asked, zoxqm_u32 got) {
  __zoxqmIPQAccounting& i = q->inStats;
  size_t len = strlen(i.given);
  if (len + 8 < sizeof i.given)
    snprintf(i.given + len, sizeof i.given - len, "%7d", static_cast<int>(asked));
  len = strlen(i.received);
  if (len + 8 < sizeof i.received)
    snprintf(i.received + len, sizeof i.received - len, "%7d", static_cast<int>(got));
  if (++i.count >= 100) {
    printf("IPQ read asked: %s\nIPQ read got:   %s\n", i.given, i.received);
    fflush(stdout);
    i.given[0] = i.received[0] = '\0';
    i.count = 0;
  }
}

// Read buffers of a busy stream are reused instead of allocated per read:
// a fresh one costs the allocator and page faults on every read, as much
// as the kernel's copy into it. A buffer counts as busy when its read
// filled a quarter of it; a stream going quiet lets its spare go, so an
// idle stream holds none.
bool busyRead(_zoxqmBuffer buf, zoxqm_u32 total) { return total >= buf->size / 4; }

// Lock held: a kept read buffer that nothing else holds any more and has
// room for `least` bytes; else a new buffer of `size` (NULL when out of
// memory).
_zoxqmBuffer takeReadBuffer(_zoxqmIPQ q, zoxqm_u32 size, zoxqm_u32 least) {
  auto take = [&](_zoxqmBuffer* slot) {
    _zoxqmBuffer b = *slot;
    // The acquire pairs with the holders' releasing decrement: their reads
    // of the old bytes come before our writes of new ones.
    if (b == nullptr || b->size < least || __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE) != 1)
      return false;
    *slot = nullptr;
    return true;
  };
  _zoxqmBuffer b = q->in.spare;
  if (take(&q->in.spare)) {
    q->inStats.reuses++;
    return b;
  }
  for (zoxqm_u32 i = 0; i < q->in.heldLimit; ++i) {
    b = q->in.held[i];
    if (take(&q->in.held[i])) {
      q->inStats.reuses++;
      return b;
    }
  }
  return _zoxqmBuffer_Create(size);
}

// Lock held: the stream is done with buf (its messages may still hold it);
// `busy`: what the read that filled it said. Only buffers of a blind read's
// size are kept, at most one of them free: a busy stream whose buffers go
// on to a forwarder's queue keeps a few, each read into again once the
// queue lets it go, and a quiet read lets them all go.
void retireReadBuffer(_zoxqmIPQ q, _zoxqmBuffer buf, bool busy) {
  const zoxqm_u32 blind = q->blindRead < kReadMax ? q->blindRead : kReadMax;
  if (!busy) releaseReadSpares(q);
  if (!busy || buf->size < blind || buf->size > kReadMax) {
    _zoxqmBuffer_Release(buf);
    return;
  }
  auto isFree = [](_zoxqmBuffer b) {
    return b != nullptr && __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE) == 1;
  };
  if (isFree(q->in.spare)) {
    _zoxqmBuffer_Release(buf);
    return;
  }
  for (zoxqm_u32 i = 0; i < q->in.heldLimit; ++i)
    if (isFree(q->in.held[i])) {
      _zoxqmBuffer_Release(buf);
      return;
    }
  if (q->in.spare == nullptr) {
    q->in.spare = buf;
    return;
  }
  for (zoxqm_u32 i = 0; i < q->in.heldLimit; ++i)
    if (q->in.held[i] == nullptr) {
      q->in.held[i] = buf;
      return;
    }
  // Every kept one is still in use: one of them is left to its holders.
  _zoxqmBuffer& slot = q->in.held[q->in.heldNext];
  q->in.heldNext = (q->in.heldNext + 1) % q->in.heldLimit;
  _zoxqmBuffer_Release(slot);
  slot = buf;
}

// One read of up to `want` bytes to `at` (lock held); with `split`, the
// next header's bytes come into `head` with them. False with *out when
// nothing came (kMore) or the stream ended; true with the bytes counted in
// q->in.bytes: *got of them at `at`, *early of the next header.
bool readSome(_zoxqmIPQ q, zoxqm_u8* at, zoxqm_u32 want, bool split, zoxqm_u32* got,
              zoxqm_u32* early, Outcome* out) {
  zoxqm_u32 n = 0;
  const _zoxqmTcpSocketError e =
      split ? _zoxqmTcpSocket_RecvSplit(q->tcpSocket, reinterpret_cast<char*>(at), want,
                                        reinterpret_cast<char*>(q->head), kHeaderSize, &n)
            : _zoxqmTcpSocket_Recv(q->tcpSocket, reinterpret_cast<char*>(at), want, &n);
  if (q->inStats.doingStats) traceRead(q, want, e == ZOXQMTCPSOCKET_OK ? n : 0);
  if (e == ZOXQMTCPSOCKET_WOULDBLOCK || e == ZOXQMTCPSOCKET_NOMEMORY) {
    q->inStats.failures++;
    *out = Outcome::kMore;
    return false;
  }
  if (e != ZOXQMTCPSOCKET_OK) {
    *out = Outcome::kEnded;
    return false;
  }
  // Bytes of the next header that came with the end of a large frame.
  *early = n > want ? n - want : 0;
  *got = n - *early;
  q->in.bytes += *got;
  q->active = ZOXQM_TRUE;
  q->activeIncoming = ZOXQM_TRUE;
  q->inStats.attempts++;
  return true;
}

Outcome outOfMemory() {
  _zoxqm_derror("DrainQueue: out of memory.\n");
  if (const QmLibraryHooks* hooks = qmlibHooks(); hooks != nullptr && hooks->readerOutOfMemory)
    hooks->readerOutOfMemory();
  return Outcome::kEnded;
}

// Lock held, `early` header bytes in `head` after a frame ended a read: a
// header-only frame may be all there is for now, so it is taken at once.
Outcome takeEarlyHeader(_zoxqmIPQ q, zoxqm_u32 early) {
  q->in.bytes = early;
  if (early != kHeaderSize) return Outcome::kMore;
  const Frame h = scanFrame(q->head, kHeaderSize, q->maxFrame);
  if (h.kind == FrameKind::kPing) {
    q->in.bytes = 0;
  } else if (h.kind != FrameKind::kIncomplete) {
    badFrame(q, h.kind);
    return Outcome::kEnded;
  }
  return Outcome::kMore;
}

// Lock held: a large frame of `length` bytes whose first `have` bytes are
// at `from` goes on in space the daemon reserves for it, when the daemon
// has a hook for that and the length is one a header may reserve at once
// (longer frames grow their own buffer as their bytes arrive). False: the
// reader's own buffer takes it. Out of memory ends the stream.
bool startPiece(_zoxqmIPQ q, zoxqm_u32 length, const zoxqm_u8* from, zoxqm_u32 have, Outcome* out) {
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks == nullptr || hooks->reserveMessageSpace == nullptr ||
      frameBufferSize(length, kHeaderSize) != length) {
    return false;
  }
  _zoxqmBuffer piece = nullptr;
  zoxqm_u32 at = 0;
  if (hooks->reserveMessageSpace(length, &piece, &at) != ZOXQM_OK || piece == nullptr) {
    *out = outOfMemory();
    return true;
  }
  memcpy(piece->data + at, from, have);
  q->in.piece = piece;
  q->in.pieceAt = at;
  q->in.bytes = have;
  *out = Outcome::kMore;
  return true;
}

// Lock held: one read of the frame in the reserved space, with the next
// header after it; the finished frame's message is left in q->msgs.
Outcome readPiece(_zoxqmIPQ q) {
  _zoxqmBuffer piece = q->in.piece;
  zoxqm_u8* frame = piece->data + q->in.pieceAt;
  const zoxqm_u32 length = readLength(frame);
  zoxqm_u32 want = length - q->in.bytes;
  if (want > kReadMax) want = kReadMax;
  zoxqm_u32 got = 0, early = 0;
  Outcome out = Outcome::kMore;
  if (!readSome(q, frame + q->in.bytes, want, q->in.bytes + want == length, &got, &early, &out))
    return out;
  if (q->in.bytes < length) {
    if (got < want) q->inStats.partials++;
    return Outcome::kMore;
  }
  q->in.piece = nullptr;
  zoxqmMsg m = nullptr;
  const zoxqm_status st = _zoxqmMsg_CreateFromBuffer(&m, piece, q->in.pieceAt);
  _zoxqmBuffer_Release(piece);
  if (st != ZOXQM_OK) return Outcome::kEnded;
  if (!_zoxqmDpa_Add(q->msgs, m)) {
    zoxqmMsg_Destroy(m);
    return Outcome::kEnded;
  }
  statAdd(q->inStats.messages, 1);
  statAdd(q->inStats.bytes, length);
  return takeEarlyHeader(q, early);
}

// Lock held: notes the whole frame at `pos` of buf for deliver, which
// makes its message. The caller counts it into buf's references. False
// without memory.
bool noteFrame(_zoxqmIPQ q, _zoxqmBuffer buf, zoxqm_u32 pos) {
  __zoxqmIPQIn& in = q->in;
  if (in.cutCount == in.cutRoom) {
    const zoxqm_u32 room = in.cutRoom == 0 ? 256 : 2 * in.cutRoom;
    auto* grown = static_cast<zoxqm_u32*>(realloc(in.cutAt, room * sizeof *in.cutAt));
    if (grown == nullptr) return false;
    in.cutAt = grown;
    in.cutRoom = room;
  }
  in.cutBuf = buf;
  in.cutAt[in.cutCount++] = pos;
  return true;
}

// One non-blocking read and the frames it completes (lock held). Whole
// messages are left in q->msgs, or noted as frames of q->in.cutBuf.
Outcome drainOnce(_zoxqmIPQ q) {
  if (q->in.piece != nullptr) return readPiece(q);
  if (q->in.buf == nullptr) {
    // Header bytes a blocking read step or the read of a large frame left
    // in `head`. A large frame announced there gets a buffer of its size,
    // or one that grows towards it.
    zoxqm_u32 size = q->blindRead < kReadMax ? q->blindRead : kReadMax;
    bool direct = false;
    if (q->in.bytes == kHeaderSize) {
      const Frame f = scanFrame(q->head, kHeaderSize, q->maxFrame);
      direct = f.kind == FrameKind::kIncomplete && f.length >= kDirectFrame;
      Outcome out;
      if (direct && startPiece(q, f.length, q->head, kHeaderSize, &out))
        return out == Outcome::kMore ? readPiece(q) : out;
      if (direct) size = frameBufferSize(f.length, kHeaderSize);
      if (direct && !mayHoldFrame(q, f.length, size)) return Outcome::kEnded;
    }
    q->in.buf = direct ? _zoxqmBuffer_Create(size) : takeReadBuffer(q, size, size);
    if (q->in.buf == nullptr) return outOfMemory();
    memcpy(q->in.buf->data, q->head, q->in.bytes);
  }
  _zoxqmBuffer buf = q->in.buf;
  zoxqm_u32 want = buf->size - q->in.bytes;
  if (want > kReadMax) want = kReadMax;
  // The rest of a large frame in a buffer of its own size is read together
  // with the next header (into `head`): the next frame is then sized before
  // any of its body is read, and a stream of large frames is read without
  // copies or a blind read splitting them.
  const bool exact = q->in.bytes >= kHeaderSize && buf->size >= kDirectFrame &&
                     readLength(buf->data) == buf->size && buf->size - q->in.bytes == want;
  zoxqm_u32 got = 0, early = 0;
  {
    Outcome out = Outcome::kMore;
    if (!readSome(q, buf->data + q->in.bytes, want, exact, &got, &early, &out)) return out;
  }

  const zoxqm_u32 total = q->in.bytes;
  const bool busy = busyRead(buf, total);
  zoxqm_u32 pos = 0;
  bool shared = false;
  // The messages cut out of this read share buf: they are counted into its
  // references at once (before any of them can be let go), not one change
  // of the shared count each.
  zoxqm_u32 uncounted = 0;
  auto count = [&] {
    if (uncounted > 0) __atomic_add_fetch(&buf->refs, uncounted, __ATOMIC_RELAXED);
    uncounted = 0;
  };
  Frame f{FrameKind::kIncomplete, 0};
  while (total - pos >= kHeaderSize) {
    f = scanFrame(buf->data + pos, total - pos, q->maxFrame);
    if (f.kind == FrameKind::kIncomplete) break;
    if (f.kind == FrameKind::kPing) {
      pos += kHeaderSize;
      continue;
    }
    if (f.kind != FrameKind::kMessage) {
      count();
      badFrame(q, f.kind);
      return Outcome::kEnded;
    }
    if (!shared) {
      // A buffer mostly empty is not kept alive by the messages: they share
      // a copy just large enough.
      if (buf->size >= 4 * total) {
        _zoxqmBuffer copy = _zoxqmBuffer_Copy(buf, 0, total, total);
        if (copy == nullptr) return Outcome::kEnded;
        _zoxqmBuffer_Release(buf);
        q->in.buf = buf = copy;
      }
      shared = true;
    }
    // The frame is a whole message (scanFrame checked its length and
    // magic); its record is made when it is handed on (deliver).
    if (!noteFrame(q, buf, pos)) {
      count();
      return outOfMemory();
    }
    ++uncounted;
    statAdd(q->inStats.messages, 1);
    statAdd(q->inStats.bytes, f.length);
    pos += f.length;
  }
  count();
  if (pos == total) {
    retireReadBuffer(q, buf, busy);
    q->in.buf = nullptr;
    return takeEarlyHeader(q, early);
  }
  if (got < want) q->inStats.partials++;
  const zoxqm_u32 rest = total - pos;
  const zoxqm_u32 frameLen = f.kind == FrameKind::kIncomplete ? f.length : 0;
  Outcome out;
  if (frameLen >= kDirectFrame && (shared || pos > 0 || buf->size != frameLen) &&
      startPiece(q, frameLen, buf->data + pos, rest, &out)) {
    // The read buffer stays the stream's to reuse.
    retireReadBuffer(q, buf, busy);
    q->in.buf = nullptr;
    return out;
  }
  if (frameLen >= kDirectFrame) {
    // A large frame gets a buffer of exactly its size: the rest of it is
    // read straight into place, its message owns the buffer without a copy,
    // and the frames before it keep the buffer they share. A very large
    // frame's buffer grows as its bytes arrive, so that a peer's header
    // alone reserves little.
    if (shared || pos > 0 || buf->size > frameLen || (rest == buf->size && rest < frameLen)) {
      const zoxqm_u32 grown = frameBufferSize(frameLen, rest);
      if (!mayHoldFrame(q, frameLen, grown)) return Outcome::kEnded;
      _zoxqmBuffer nb = _zoxqmBuffer_Copy(buf, pos, grown, rest);
      if (nb == nullptr) return outOfMemory();
      _zoxqmBuffer_Release(buf);
      q->in.buf = nb;
    }
  } else if (shared || frameLen > buf->size) {
    zoxqm_u32 size = q->blindRead + q->blindRead / 4;
    if (size > kReadMax) size = kReadMax;
    if (frameLen > size) size = frameLen;
    // A spare of a blind read's size will do: the slack is for reading more.
    zoxqm_u32 least = q->blindRead < kReadMax ? q->blindRead : kReadMax;
    if (least < frameLen) least = frameLen;
    if (least < rest) least = rest;
    _zoxqmBuffer nb = takeReadBuffer(q, size, least);
    if (nb == nullptr) return outOfMemory();
    memcpy(nb->data, buf->data + pos, rest);
    retireReadBuffer(q, buf, busy);
    q->in.buf = nb;
  } else if (pos > 0) {
    memmove(buf->data, buf->data + pos, rest);
  }
  q->in.bytes = rest;
  return Outcome::kMore;
}

// After a read step (lock held): a frame that completed, or a buffer that
// is an ordinary read buffer again, gives its charge back.
void settleFrameBytes(_zoxqmIPQ q) {
  const zoxqm_u32 size = q->in.buf != nullptr ? q->in.buf->size : 0;
  if (size < q->in.charged || size <= kReadMax) (void)holdFrameBytes(q, size);  // never grows here
}

// Hands q->msgs to the data callback and empties it.
void handOn(_zoxqmIPQ q, _zoxqmIPQDataCB cb, void* arg) {
  if (q->msgs->nU == 0) return;
  if (cb != nullptr) {
    cb(q, q->msgs, arg);
  } else {
    for (zoxqm_u32 i = 0; i < q->msgs->nU; i++)
      zoxqmMsg_Destroy(static_cast<zoxqmMsg>(q->msgs->a[i]));
  }
  q->msgs->nU = 0;
}

// Hands the collected messages to the data callback (lock not held; only
// the reading thread touches what a read collected). The noted frames
// become messages a run at a time, each run handed on before the next is
// made: the records the callback reads are the ones just written. False
// when a record could not be made (the frames after it are dropped and
// the stream ends, as a read out of memory ends it).
bool deliver(_zoxqmIPQ q, _zoxqmIPQDataCB cb, void* arg) {
  handOn(q, cb, arg);
  __zoxqmIPQIn& in = q->in;
  const zoxqm_u32 n = in.cutCount;
  if (n == 0) return true;
  const zoxqm_u32 run = in.run == 0 ? n : in.run;
  bool made = true;
  zoxqm_u32 i = 0;
  while (made && i < n) {
    const zoxqm_u32 end = n - i < run ? n : i + run;
    for (; i < end; ++i) {
      zoxqmMsg m = nullptr;
      if (_zoxqmMsg_CreateFromCountedBuffer(&m, in.cutBuf, in.cutAt[i]) != ZOXQM_OK) {
        made = false;
        break;
      }
      if (!_zoxqmDpa_Add(q->msgs, m)) {
        zoxqmMsg_Destroy(m);  // gives back this frame's reference
        ++i;
        made = false;
        break;
      }
    }
    handOn(q, cb, arg);
  }
  if (!made) {
    (void)outOfMemory();
    for (; i < n; ++i) _zoxqmBuffer_Release(in.cutBuf);
  }
  in.cutCount = 0;
  in.cutBuf = nullptr;
  return made;
}

}  // namespace

void releaseReadSpares(_zoxqmIPQ q) {
  _zoxqmBuffer_Release(q->in.spare);
  q->in.spare = nullptr;
  for (_zoxqmBuffer& h : q->in.held) {
    _zoxqmBuffer_Release(h);
    h = nullptr;
  }
}

void peerGone(_zoxqmIPQ q) {
  _zoxqmIPQPeerGoneCB cb;
  void* arg;
  {
    StreamLock lock(q);
    if (q->peerGone) return;
    q->peerGone = ZOXQM_TRUE;
    stopReading(q);
    _zoxqmBuffer_Release(q->in.buf);
    q->in.buf = nullptr;
    q->in.bytes = 0;
    releaseFrameBytes(q);
    releaseReadSpares(q);
    _zoxqmBuffer_Release(q->in.piece);
    q->in.piece = nullptr;
    cb = q->onPeerGone;
    arg = q->onPeerGoneArg;
  }
  if (cb != nullptr) cb(q, arg);
}

void onReadable(_zoxqmTcpSocket, void* closure) {
  auto* q = static_cast<_zoxqmIPQ>(closure);
  // A waiting dispatcher may come here as well as the IO thread (direct
  // reads): one reads and delivers at a time, so that messages reach the
  // queues in the stream's order; the other leaves it to that one (the IO
  // thread's next poll sees whatever is left).
  if (__atomic_exchange_n(&q->reading, 1, __ATOMIC_ACQUIRE) != 0) {
    _zoxqmEvm_NoteDirectBusy();
    return;
  }
  _zoxqmIPQDataCB cb;
  void* arg;
  Outcome out;
  {
    StreamLock lock(q);
    if (!q->isValid || q->peerGone) {
      __atomic_store_n(&q->reading, 0, __ATOMIC_RELEASE);
      return;
    }
    cb = q->onData;
    arg = q->onDataArg;
    if (q->blocking) {
      // One read step as Dequeue takes it, but never waiting for the peer:
      // nothing on the IO thread may block on one.
      zoxqmMsg m = nullptr;
      const zoxqm_status st = dequeueStep(q, &m, true);
      if (m != nullptr) _zoxqmDpa_Add(q->msgs, m);
      out = st == ZOXQM_OK ? Outcome::kMore : Outcome::kEnded;
    } else {
      out = drainOnce(q);
    }
    settleFrameBytes(q);
  }
  const bool delivered = deliver(q, cb, arg);
  __atomic_store_n(&q->reading, 0, __ATOMIC_RELEASE);
  if (!delivered) out = Outcome::kEnded;
  if (out == Outcome::kEnded) peerGone(q);
}

}  // namespace zoxqm::ipq

namespace zoxqm::ipq {

zoxqm_status dequeueStep(_zoxqmIPQ q, zoxqmMsg* msg, bool noWait) {
  *msg = nullptr;
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  auto recvInto = [&](zoxqm_u8* at, zoxqm_u32 len, zoxqm_u32* got) -> zoxqm_status {
    if (len > kReadMax) len = kReadMax;
    char* to = reinterpret_cast<char*>(at);
    const _zoxqmTcpSocketError e = noWait ? _zoxqmTcpSocket_RecvNoWait(q->tcpSocket, to, len, got)
                                          : _zoxqmTcpSocket_Recv(q->tcpSocket, to, len, got);
    if (e == ZOXQMTCPSOCKET_OK) {
      q->active = ZOXQM_TRUE;
      q->activeIncoming = ZOXQM_TRUE;
      q->inStats.attempts++;
      return ZOXQM_OK;
    }
    *got = 0;
    if (e == ZOXQMTCPSOCKET_WOULDBLOCK) return ZOXQM_OK;
    if (e == ZOXQMTCPSOCKET_NOMEMORY) return q->blocking ? ZOXQM_NO_MEMORY : ZOXQM_OK;
    return ZOXQM_INVALID_IO_SOURCE;
  };
  zoxqm_u32 got = 0;
  if (q->in.piece != nullptr) {
    // A frame begun before the stream turned blocking goes on in a buffer
    // of its own.
    _zoxqmBuffer piece = q->in.piece;
    const zoxqm_u32 length = readLength(piece->data + q->in.pieceAt);
    if (!mayHoldFrame(q, length, length)) return ZOXQM_INVALID_IO_SOURCE;
    q->in.buf = _zoxqmBuffer_Copy(piece, q->in.pieceAt, length, q->in.bytes);
    if (q->in.buf == nullptr) return ZOXQM_NO_MEMORY;
    q->in.piece = nullptr;
    _zoxqmBuffer_Release(piece);
  }
  if (q->in.buf == nullptr) {  // the header goes into `head`
    zoxqm_status st = recvInto(q->head + q->in.bytes, kHeaderSize - q->in.bytes, &got);
    if (st != ZOXQM_OK) return st;
    q->in.bytes += got;
    if (q->in.bytes < kHeaderSize) return ZOXQM_OK;
    const Frame f = scanFrame(q->head, kHeaderSize, q->maxFrame);
    if (f.kind == FrameKind::kPing) {
      q->in.bytes = 0;
      return ZOXQM_OK;
    }
    if (f.kind != FrameKind::kIncomplete) {
      badFrame(q, f.kind);
      return ZOXQM_INVALID_IO_SOURCE;
    }
    const zoxqm_u32 size = frameBufferSize(f.length, kHeaderSize);
    if (!mayHoldFrame(q, f.length, size)) return ZOXQM_INVALID_IO_SOURCE;
    q->in.buf = _zoxqmBuffer_Create(size);
    if (q->in.buf == nullptr) return ZOXQM_NO_MEMORY;
    memcpy(q->in.buf->data, q->head, kHeaderSize);
  }
  _zoxqmBuffer buf = q->in.buf;
  const zoxqm_u32 length = readLength(buf->data);
  if (q->in.bytes < length && q->in.bytes == buf->size) {
    // The buffer grows with the frame's bytes.
    const zoxqm_u32 grown = frameBufferSize(length, q->in.bytes);
    if (!mayHoldFrame(q, length, grown)) return ZOXQM_INVALID_IO_SOURCE;
    _zoxqmBuffer nb = _zoxqmBuffer_Copy(buf, 0, grown, q->in.bytes);
    if (nb == nullptr) return ZOXQM_NO_MEMORY;
    _zoxqmBuffer_Release(buf);
    q->in.buf = buf = nb;
  }
  if (q->in.bytes < length) {
    // Never past the frame: a buffer may be larger than asked for, and
    // the bytes after the frame are the next frame's header.
    const zoxqm_u32 end = buf->size < length ? buf->size : length;
    zoxqm_status st = recvInto(buf->data + q->in.bytes, end - q->in.bytes, &got);
    if (st != ZOXQM_OK) return st;
    q->in.bytes += got;
  }
  if (q->in.bytes < length) return ZOXQM_OK;
  q->in.buf = nullptr;
  q->in.bytes = 0;
  zoxqmMsg m = nullptr;
  const zoxqm_status st = _zoxqmMsg_CreateFromBuffer(&m, buf, 0);
  _zoxqmBuffer_Release(buf);
  if (st != ZOXQM_OK) return st;
  statAdd(q->inStats.messages, 1);
  statAdd(q->inStats.bytes, length);
  *msg = m;
  return ZOXQM_OK;
}

}  // namespace zoxqm::ipq

extern "C" zoxqm_status _zoxqmIPQ_Dequeue(_zoxqmIPQ q, zoxqmMsg* msg) {
  if (q == nullptr || msg == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  const zoxqm_status st = dequeueStep(q, msg, false);
  settleFrameBytes(q);
  return st;
}
