// The framed message stream: one connected stream socket carrying whole
// messages both ways.
//
// Moving parts. Output is a backlog of items (pieces of reference-counted
// buffers): `out` is the item being written, `pending.list` the items behind
// it. Small messages are copied into 16 KiB coalescing buffers so one
// gathered write carries many of them (ipq_write.cpp). When the socket is
// full the stream arms a write-available callback (or, in timer batching, a
// 25 ms flush timer) and a 0.5 s check timer that applies the backlog limits.
// Input is read blind into 128 KiB buffers; the whole frames in a read become
// messages that share the buffer and go to the data callback in one call
// (ipq_read.cpp). A large frame gets a buffer of its own size, and its last
// read also takes the next header, so a run of large frames is read without
// copies. A 60 s timer pings a peer when nothing moved for a whole
// period. Close clears everything armed; a graceful close first flushes,
// sends the close marker and waits a bounded time for the peer's.
//
// This file: creation, destruction, modes and queries.

#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_internal.hpp"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

using namespace zoxqm::ipq;

namespace zoxqm::ipq {

void retain(_zoxqmIPQ q) { __atomic_add_fetch(&q->references, 1, __ATOMIC_ACQ_REL); }

static void freeStream(_zoxqmIPQ q) {
  if (q->out.buf != nullptr) _zoxqmBuffer_Release(q->out.buf);
  q->out.buf = nullptr;
  freeItems(q);
  _zoxqmDpq_Destroy(q->pending.list);
  _zoxqmBuffer_Release(q->in.buf);
  _zoxqmBuffer_Release(q->in.piece);
  releaseFrameBytes(q);
  releaseReadSpares(q);
  _zoxqmBuffer_Release(q->outSpare);
  for (zoxqm_u32 i = 0; i < q->in.cutCount; i++) _zoxqmBuffer_Release(q->in.cutBuf);
  free(q->in.cutAt);
  if (q->msgs != nullptr) {
    for (zoxqm_u32 i = 0; i < q->msgs->nU; i++)
      if (q->msgs->a[i] != nullptr) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(q->msgs->a[i]));
    _zoxqmDpa_Destroy(q->msgs);
  }
  _zoxqmPool_Destroy(q->activePool);
  _zoxqmSocketVector_Destroy(q->sendVector);
  _zoxqmTcpSocket_Destroy(q->tcpSocket);
  _zoxqmCondition_Destroy(&q->pending.wait_cond);
  _zoxqmMutex_Destroy(&q->lock);
  if (q->completeCB != nullptr) q->completeCB(q, q->onDataArg);
  free(q);
}

void release(_zoxqmIPQ q) {
  if (__atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL) == 0) freeStream(q);
}

// Ages of queued items are durations: monotonic seconds.
zoxqm_f64 now() {
  zoxqm_f64 t = 0;
  _zoxqm_GetMonotonicTime(&t);
  return t;
}

static void releaseOnEventComplete(zoxqmEvent, void* closure) {
  release(static_cast<_zoxqmIPQ>(closure));
}

static void releaseOnSocketComplete(_zoxqmTcpSocket, void* closure) {
  release(static_cast<_zoxqmIPQ>(closure));
}

zoxqm_status addTimer(_zoxqmIPQ q, zoxqmEvent* id, zoxqm_f64 interval,
                      void (*cb)(zoxqmEvent, zoxqmMsg, void*)) {
  if (*id != 0) return ZOXQM_OK;
  retain(q);
  const zoxqm_status st = zoxqmEvent_CreateTimer(id, kTimerQueue, cb, interval, q);
  if (st != ZOXQM_OK) {
    *id = 0;
    __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);  // never the last here
  }
  return st;
}

void removeTimer(_zoxqmIPQ q, zoxqmEvent* id) {
  if (*id == 0) return;
  const zoxqmEvent e = *id;
  *id = 0;
  if (zoxqmEvent_DestroyEx(e, releaseOnEventComplete) != ZOXQM_OK)
    __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);
}

void stopReading(_zoxqmIPQ q) {
  if (!q->readArmed) return;
  q->readArmed = ZOXQM_FALSE;
  if (_zoxqmTcpSocket_ClearReadAvailableEx(q->tcpSocket, releaseOnSocketComplete) != ZOXQM_OK)
    __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);
}

static void startReading(_zoxqmIPQ q) {
  if (q->readArmed || !q->isValid || q->peerGone || q->onData == nullptr) return;
  retain(q);
  if (_zoxqmTcpSocket_SetReadAvailable(q->tcpSocket, onReadable, q) == ZOXQM_OK) {
    q->readArmed = ZOXQM_TRUE;
  } else {
    __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);
  }
}

static void onWritable(_zoxqmTcpSocket, void* closure);

void armWrite(_zoxqmIPQ q) {
  if (!q->isValid) return;
  if (!q->pending.writeEnabled) {
    retain(q);
    if (_zoxqmTcpSocket_SetWriteAvailable(q->tcpSocket, onWritable, q) == ZOXQM_OK) {
      q->pending.writeEnabled = ZOXQM_TRUE;
    } else {
      __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);
    }
  }
  removeTimer(q, &q->pending.flushEvent);
  addTimer(q, &q->pending.timerEvent, kCheckInterval, __zoxqmIPQ_CheckTimer);
  q->pending.now = now();
}

bool armIoFlush(_zoxqmIPQ q) {
  if (q->pending.writeEnabled) return true;
  if (!q->isValid) return false;
  retain(q);
  if (_zoxqmTcpSocket_SetWriteAvailable(q->tcpSocket, onWritable, q) != ZOXQM_OK) {
    __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);
    return false;
  }
  q->pending.writeEnabled = ZOXQM_TRUE;
  return true;
}

static void onFlushTimer(zoxqmEvent, zoxqmMsg, void* closure);

void armFlush(_zoxqmIPQ q) {
  if (!q->isValid) return;
  addTimer(q, &q->pending.flushEvent, kFlushInterval, onFlushTimer);
  addTimer(q, &q->pending.timerEvent, kCheckInterval, __zoxqmIPQ_CheckTimer);
  q->pending.now = now();
}

void armOutput(_zoxqmIPQ q) {
  if (q->timerBatch) {
    armFlush(q);
  } else {
    armWrite(q);
  }
}

void cancelOutput(_zoxqmIPQ q) {
  if (q->pending.writeEnabled) {
    q->pending.writeEnabled = ZOXQM_FALSE;
    if (_zoxqmTcpSocket_ClearWriteAvailableEx(q->tcpSocket, releaseOnSocketComplete) != ZOXQM_OK)
      __atomic_sub_fetch(&q->references, 1, __ATOMIC_ACQ_REL);
  }
  removeTimer(q, &q->pending.flushEvent);
  // Drops not yet reported keep the check, which reports and then ends.
  if (q->pending.held_dropped == 0 || !q->isValid) removeTimer(q, &q->pending.timerEvent);
}

// Writes what the socket takes; wakes senders waiting for the window and
// disarms output once nothing is left. A waiting sender is woken only once
// the backlog is down to half the window: woken at the window itself it
// would add one message, wait again and be woken by the next write, so
// every write would cost a wake-up and a fight for the stream's lock.
static void flush(_zoxqmIPQ q) {
  _zoxqmIPQDrainedCB drained = nullptr;
  void* arg = nullptr;
  {
    StreamLock lock(q);
    if (!q->isValid) return;
    // Write-available stays armed while held: the next poll pass looks again.
    if (!holdForMore(q)) {
      sendActive(q, true);
      if (!q->isValid) return;
      if (q->pending.sender_waiting && q->pending.byte_size <= q->pending.window_size / 2)
        _zoxqmCondition_Broadcast(&q->pending.wait_cond);
      if (q->out.buf == nullptr) cancelOutput(q);
    }
    if (q->onDrained != nullptr &&
        q->pending.byte_size + (q->out.buf != nullptr ? q->out.size - q->out.off : 0) <=
            q->drainedAt) {
      drained = q->onDrained;
      arg = q->onDrainedArg;
      q->onDrained = nullptr;
    }
  }
  // The write-available callback's reference keeps the stream meanwhile.
  if (drained != nullptr) drained(q, arg);
}

static void onWritable(_zoxqmTcpSocket, void* closure) { flush(static_cast<_zoxqmIPQ>(closure)); }
static void onFlushTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  flush(static_cast<_zoxqmIPQ>(closure));
}

}  // namespace zoxqm::ipq

namespace {

bool valid(_zoxqmIPQ q) { return q != nullptr && q->isValid; }

void readAccounting(_zoxqmIPQ q) {
  const char* v = getenv("IPQ_ACCOUNTING");
  if (v == nullptr) return;
  const long bits = strtol(v, nullptr, 10);
  if (bits & 1) q->doStats = 1;
  if (bits & 2) q->inStats.doingStats = ZOXQM_TRUE;
  if (bits & 4) q->outStats.doingStats = ZOXQM_TRUE;
}

void printStats(_zoxqmIPQ q) {
  const __zoxqmIPQAccounting& o = q->outStats;
  const __zoxqmIPQAccounting& i = q->inStats;
  // Averages only: a count past 2^53 losing its last digits does not matter.
  const double oa = o.attempts ? o.attempts : 1, ia = i.attempts ? i.attempts : 1;
  const double writes = o.attempts > o.failures ? o.attempts - o.failures : 1;
  const double oBytes = static_cast<double>(o.bytes), iBytes = static_cast<double>(i.bytes);
  printf("\nIPQ - WRITE:");
  printf("  Processed %u messages totalling %.0f bytes\n", o.messages, oBytes);
  printf("  Used %u attempts with %u failures and %u partials\n", o.attempts, o.failures,
         o.partials);
  printf("  Averaged %.2f bytes and %.2f messages per attempt\n", oBytes / oa, o.messages / oa);
  printf("  Averaged %.2f bytes per write\n", oBytes / writes);
  printf("  %.1f%% failure rate, %.1f%% partial rate\n", 100.0 * o.failures / oa,
         100.0 * o.partials / oa);
  printf("  %u zero sends.\n", o.zeroSends);
  printf("\nIPQ - READ:");
  printf("  Processed %u messages totalling %.0f bytes\n", i.messages, iBytes);
  printf("  Used %u attempts with %u failures and %u partials\n", i.attempts, i.failures,
         i.partials);
  printf("  Averaged %.2f bytes and %.2f messages per attempt\n", iBytes / ia, i.messages / ia);
  printf("  %.1f%% failure rate, %.1f%% partial rate\n", 100.0 * i.failures / ia,
         100.0 * i.partials / ia);
  fflush(stdout);
}

// A local socket's send buffer bounds what is in flight, and the writer is
// told it may write again only once three quarters of that have been read:
// with the default (about 200 KiB) a fast reader runs dry while the IO
// thread wakes up and refills. A larger buffer keeps it busy. Best effort:
// the system may cap the size, and a buffer already larger is kept.
void raiseLocalSendBuffer(int fd) {
  if (fd < 0) return;
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &len) != 0 || current >= kLocalSendBuffer)
    return;
  const int want = kLocalSendBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

// Logs the output a close could not send (the item being written
// included): `why` is "failed" or a text saying how it gave up.
void logUnsent(_zoxqmIPQ q, const char* why) {
  const zoxqm_u64 bytes =
      q->pending.byte_size + (q->out.buf != nullptr ? q->out.size - q->out.off : 0);
  _zoxqm_derror("Stream close %s: %u messages (%llu bytes) not sent", why, q->pending.msg_count,
                static_cast<unsigned long long>(bytes));
}

// A close that could not finish must not look like a graceful one: no close
// marker goes, and a TCP peer gets a reset instead of an orderly end.
void abortConnection(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Flushes everything queued, then sends the close marker and reads until
// the peer closes. It waits as long as the peer makes progress (takes or
// sends bytes) and gives up after kCloseWait seconds without any. Lock
// held; output arming is already off and stays off (the stream is invalid).
// ZOXQM_OK when all was sent; ZOXQM_TIMEOUT when a stalled peer made it
// give up with output unsent, ZOXQM_INVALID_IO_SOURCE when the socket
// failed with output unsent: both logged with what was lost.
zoxqm_status gracefulClose(_zoxqmIPQ q) {
  const int fd = __zoxqmTcpSocket_GetSocket(q->tcpSocket);
  if (fd < 0) {
    if (q->out.buf == nullptr) return ZOXQM_OK;
    logUnsent(q, "failed");
    return ZOXQM_INVALID_IO_SOURCE;
  }
  zoxqm_f64 lastProgress = 0, t = 0;
  _zoxqm_GetMonotonicTime(&lastProgress);
  auto progressed = [&] { _zoxqm_GetMonotonicTime(&lastProgress); };
  auto waitFor = [&](short events) {
    _zoxqm_GetMonotonicTime(&t);
    const zoxqm_f64 left = lastProgress + kCloseWait - t;
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0;
  };
  zoxqm_status st = ZOXQM_OK;
  while (q->out.buf != nullptr) {
    const zoxqm_u64 before = statRead(q->outStats.bytes);
    // Counted before the write: a failing one drops the item it was writing.
    const zoxqm_u32 msgs = q->pending.msg_count;
    const zoxqm_u64 bytes = q->pending.byte_size + (q->out.size - q->out.off);
    if (sendActive(q) != ZOXQM_OK) {
      st = ZOXQM_INVALID_IO_SOURCE;
      _zoxqm_derror("Stream close failed: %u messages (%llu bytes) not sent", msgs,
                    static_cast<unsigned long long>(bytes));
      break;
    }
    if (statRead(q->outStats.bytes) != before) progressed();
    if (q->out.buf != nullptr && !waitFor(POLLOUT)) {
      st = ZOXQM_TIMEOUT;
      logUnsent(q, "gave up after 5 s without progress");
      break;
    }
  }
  if (st != ZOXQM_OK) {
    if (q->out.buf != nullptr) dropItemBytes(q, &q->out);
    abortConnection(fd);
    return st;
  }
  zoxqm_u32 done = 0;
  while (done < sizeof q->term) {
    zoxqm_u32 n = 0;
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Send(
        q->tcpSocket, reinterpret_cast<const char*>(q->term) + done, sizeof q->term - done, &n);
    if (e == ZOXQMTCPSOCKET_OK) {
      done += n;
      if (n > 0) progressed();
    } else if (e != ZOXQMTCPSOCKET_WOULDBLOCK || !waitFor(POLLOUT)) {
      // Everything was delivered to the socket; only the marker is missing.
      abortConnection(fd);
      return ZOXQM_OK;
    }
  }
  char sink[1024];
  for (;;) {
    zoxqm_u32 n = 0;
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Recv(q->tcpSocket, sink, sizeof sink, &n);
    if (e == ZOXQMTCPSOCKET_OK) {
      if (n == 0) return ZOXQM_OK;
      progressed();
      continue;
    }
    if (e != ZOXQMTCPSOCKET_WOULDBLOCK || !waitFor(POLLIN)) return ZOXQM_OK;
  }
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmIPQ_Create(_zoxqmIPQ* out, const _zoxqmIPQTransportRec* rec, _zoxqmTcpSocket s) {
  if (out == nullptr || s == nullptr) {
    _zoxqmTcpSocket_Destroy(s);
    return ZOXQM_INVALID_ARG;
  }
  *out = nullptr;
  zoxqm_u32 maxFrame = kDefaultMaxFrame;
  if (rec != nullptr) {
    if (rec->queueType != 2 || (rec->inboundSize != 0 && rec->inboundSize != kDefaultMaxFrame) ||
        rec->outboundSize > kDefaultMaxFrame) {
      _zoxqmTcpSocket_Destroy(s);
      return ZOXQM_INVALID_TRANSPORT;
    }
  }
  auto* q = static_cast<_zoxqmIPQ>(calloc(1, sizeof(__zoxqmIPQ)));
  if (q == nullptr) {
    _zoxqmTcpSocket_Destroy(s);
    return ZOXQM_NO_MEMORY;
  }
  q->tcpSocket = s;
  if (_zoxqmMutex_CreateInBuffer(&q->lock, sizeof q->lock) != ZOXQM_OK) {
    _zoxqmTcpSocket_Destroy(s);
    free(q);
    return ZOXQM_NO_MEMORY;
  }
  if (_zoxqmCondition_CreateInBuffer(&q->pending.wait_cond, sizeof q->pending.wait_cond) !=
      ZOXQM_OK) {
    _zoxqmMutex_Destroy(&q->lock);
    _zoxqmTcpSocket_Destroy(s);
    free(q);
    return ZOXQM_NO_MEMORY;
  }
  q->references = 1;
  q->isValid = ZOXQM_TRUE;
  q->batchWrite = 16384;
  q->blindRead = 131072;
  q->in.heldLimit = ZOXQM_IPQ_HELD_READS;
  q->maxFrame = maxFrame;
  writeHeader(q->head, kHeaderSize);
  writeHeader(q->ping, kHeaderSize);
  memset(q->term, 0, sizeof q->term);
  q->pending.window_size = ZOXQM_IPQ_DEFAULT_WINDOW;
  q->pending.size_limit = rec != nullptr ? rec->outboundLimit : 0;
  q->pending.list = _zoxqmDpq_Create(64);
  q->activePool = _zoxqmPool_Create(1024, sizeof(__zoxqmIPQActive),
                                    offsetof(__zoxqmIPQActive, block), nullptr, nullptr, 0, 64);
  q->sendVector = _zoxqmSocketVector_Create(1024);
  q->msgs = _zoxqmDpa_Create(32);
  readAccounting(q);
  if (_zoxqmTcpSocket_IsLocal(s)) raiseLocalSendBuffer(__zoxqmTcpSocket_GetSocket(s));
  zoxqm_status st = ZOXQM_OK;
  if (q->pending.list == nullptr || q->activePool == nullptr || q->sendVector == nullptr ||
      q->msgs == nullptr) {
    st = ZOXQM_NO_MEMORY;
  } else if (_zoxqmTcpSocket_SetBlockingMode(s, ZOXQMTCPSOCKET_NONBLOCKING) != ZOXQMTCPSOCKET_OK) {
    st = ZOXQM_INVALID_IO_SOURCE;
  } else {
    StreamLock lock(q);
    st = addTimer(q, &q->pingEvent, kPingInterval, __zoxqmIPQ_PingTimer);
  }
  if (st != ZOXQM_OK) {
    q->isValid = ZOXQM_FALSE;
    release(q);  // frees everything, the socket included
    return st;
  }
  *out = q;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_DestroyEx(_zoxqmIPQ q, zoxqm_bool graceful, _zoxqmIPQCompleteCB completion) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_status st = ZOXQM_OK;
  {
    StreamLock lock(q);
    if (!q->isValid) return ZOXQM_INVALID_ARG;
    // Senders look at it before taking the lock.
    __atomic_store_n(&q->isValid, ZOXQM_FALSE, __ATOMIC_RELEASE);
    q->completeCB = completion;
    stopReading(q);
    removeTimer(q, &q->pingEvent);
    cancelOutput(q);
    q->pending.callback = nullptr;
    q->pending.drop_msgs = ZOXQM_FALSE;
    q->pending.time_limit = 0;
    q->pending.size_limit = 0;
    _zoxqmCondition_Broadcast(&q->pending.wait_cond);
    if (graceful && !q->peerGone) st = gracefulClose(q);
    if (q->doStats) printStats(q);
  }
  release(q);
  return st;
}

void _zoxqmIPQ_Retain(_zoxqmIPQ q) {
  if (q != nullptr) retain(q);
}

void _zoxqmIPQ_Release(_zoxqmIPQ q) {
  if (q != nullptr) release(q);
}

zoxqm_status _zoxqmIPQ_Destroy(_zoxqmIPQ q, zoxqm_bool graceful) {
  return _zoxqmIPQ_DestroyEx(q, graceful, nullptr);
}

zoxqm_status _zoxqmIPQ_SetDirectRead(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  return _zoxqmTcpSocket_SetDirectRead(q->tcpSocket);
}

zoxqm_status _zoxqmIPQ_SetDataCB(_zoxqmIPQ q, zoxqmQueue queue, _zoxqmIPQDataCB cb, void* arg) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  q->onData = cb;
  q->onDataArg = arg;
  if (q->onDataQueue != queue) {
    const zoxqm_status st = _zoxqmTcpSocket_SetEventQueue(q->tcpSocket, queue);
    if (st != ZOXQM_OK) {
      // The socket dropped both callbacks, and with them their references.
      if (q->readArmed) {
        q->readArmed = ZOXQM_FALSE;
        release(q);
      }
      if (q->pending.writeEnabled) {
        q->pending.writeEnabled = ZOXQM_FALSE;
        release(q);
      }
      return st;
    }
    q->onDataQueue = queue;
  }
  startReading(q);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_GetDataCB(_zoxqmIPQ q, zoxqmQueue* queue, _zoxqmIPQDataCB* cb, void** arg) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (queue != nullptr) *queue = q->onDataQueue;
  if (cb != nullptr) *cb = q->onData;
  if (arg != nullptr) *arg = q->onDataArg;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_SetPeerGoneCB(_zoxqmIPQ q, zoxqmQueue, _zoxqmIPQPeerGoneCB cb, void* arg) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  q->onPeerGone = cb;
  q->onPeerGoneArg = arg;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_SetCompletionArg(_zoxqmIPQ q, void* arg) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  q->onDataArg = arg;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_SetLimits(_zoxqmIPQ q, zoxqm_bool drop, zoxqm_u32 timeLimit,
                                 zoxqm_u32 sizeLimit, _zoxqmIPQLimitCB callback, void* arg) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  q->pending.drop_msgs = drop;
  q->pending.time_limit = timeLimit;
  q->pending.size_limit = sizeLimit;
  q->pending.callback = callback;
  q->pending.arg = arg;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_SetBlockingOnExcessiveBacklog(_zoxqmIPQ q, zoxqm_bool on) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  q->blockOnExcessiveBacklog = on;
  if (!on) _zoxqmCondition_Broadcast(&q->pending.wait_cond);
  return ZOXQM_OK;
}

zoxqm_bool _zoxqmIPQ_SetBlockingMode(_zoxqmIPQ q, zoxqm_bool on) {
  if (q == nullptr) return ZOXQM_FALSE;
  StreamLock lock(q);
  const zoxqm_bool old = q->blocking;
  if (!q->isValid) return old;
  // The socket's mode changes only between writes.
  waitForWriter(q);
  q->blocking = on ? ZOXQM_TRUE : ZOXQM_FALSE;
  if (on) {
    _zoxqmTcpSocket_SetBlockingMode(q->tcpSocket, ZOXQMTCPSOCKET_BLOCKING);
    cancelOutput(q);
  } else {
    _zoxqmTcpSocket_SetBlockingMode(q->tcpSocket, ZOXQMTCPSOCKET_NONBLOCKING);
    if (q->out.buf != nullptr) armFlush(q);
  }
  return old;
}

zoxqm_status _zoxqmIPQ_SetBatchMode(_zoxqmIPQ q, zoxqm_u32 mode) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (mode == ZOXQM_IPQ_TIMER_BATCH) {
    q->timerBatch = 1;
    return ZOXQM_OK;
  }
  if (mode == ZOXQM_IPQ_DEFAULT_BATCH && !q->timerBatch) return ZOXQM_OK;
  return ZOXQM_NOT_PERMITTED;
}

zoxqm_status _zoxqmIPQ_SetDeliveryRun(_zoxqmIPQ q, zoxqm_u32 count) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  q->in.run = count;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_SetHeldReads(_zoxqmIPQ q, zoxqm_u32 count) {
  if (q == nullptr || count == 0 || count > ZOXQM_IPQ_HELD_READS_MAX) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  for (zoxqm_u32 i = count; i < q->in.heldLimit; ++i) {
    _zoxqmBuffer_Release(q->in.held[i]);
    q->in.held[i] = nullptr;
  }
  q->in.heldLimit = count;
  q->in.heldNext = 0;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_Batch(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (q->doBatch < 255) q->doBatch++;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_FlushBatch(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (q->doBatch > 0) q->doBatch--;
  if (q->doBatch == 0 && q->isValid && q->out.buf != nullptr && !q->pending.writeEnabled) {
    const zoxqm_status st = sendActive(q);
    if (st != ZOXQM_OK) return st;
    if (q->out.buf != nullptr) armWrite(q);
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_SetFlag(_zoxqmIPQ q, zoxqm_u32 flag) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  q->generalFlag = flag;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_PauseRead(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  stopReading(q);
  removeTimer(q, &q->pingEvent);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_ResumeRead(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  startReading(q);
  return addTimer(q, &q->pingEvent, kPingInterval, __zoxqmIPQ_PingTimer);
}

zoxqm_status _zoxqmIPQ_Stop(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  stopReading(q);
  removeTimer(q, &q->pingEvent);
  cancelOutput(q);
  return ZOXQM_OK;
}

zoxqm_u64 _zoxqmIPQ_CalcPending(_zoxqmIPQ q) {
  if (q == nullptr) return 0;
  StreamLock lock(q);
  return q->pending.byte_size + (q->out.buf != nullptr ? q->out.size - q->out.off : 0);
}

zoxqm_bool _zoxqmIPQ_TellWhenDrained(_zoxqmIPQ q, zoxqm_u64 bytes, _zoxqmIPQDrainedCB cb,
                                     void* arg) {
  if (q == nullptr || cb == nullptr) return ZOXQM_FALSE;
  StreamLock lock(q);
  const zoxqm_u64 unsent =
      q->pending.byte_size + (q->out.buf != nullptr ? q->out.size - q->out.off : 0);
  // Unsent bytes without a write of the IO thread to come (a batch still
  // filling) are written from elsewhere: nothing is asked.
  if (!q->isValid || unsent <= bytes || (!q->pending.writeEnabled && q->pending.flushEvent == 0))
    return ZOXQM_FALSE;
  q->onDrained = cb;
  q->onDrainedArg = arg;
  q->drainedAt = bytes;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmIPQ_GetBacklog(_zoxqmIPQ q, zoxqm_u64* pending, zoxqm_u32* sizeLimit,
                                  zoxqm_f64* sinceProgress) {
  if (q == nullptr || pending == nullptr || sizeLimit == nullptr || sinceProgress == nullptr)
    return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  *pending = q->pending.byte_size + (q->out.buf != nullptr ? q->out.size - q->out.off : 0);
  *sizeLimit = q->pending.size_limit;
  const zoxqm_f64 t = now();
  zoxqm_u64 queued = 0;
  if (_zoxqmTcpSocket_GetKernelQueued(q->tcpSocket, &queued) == ZOXQM_OK) {
    // A write since the previous look may have grown the queue past what
    // the peer took meanwhile: that write is progress of its own.
    if (q->kernelLooked > 0 && queued < q->kernelQueued) q->peerTook = q->kernelLooked;
    q->kernelQueued = queued;
    q->kernelLooked = t;
  }
  const zoxqm_f64 last = q->lastWrite > q->peerTook ? q->lastWrite : q->peerTook;
  *sinceProgress = last > 0 ? t - last : -1;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_GetTaken(_zoxqmIPQ q, zoxqm_u64* taken) {
  if (q == nullptr || taken == nullptr) return ZOXQM_INVALID_ARG;
  StreamLock lock(q);
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  // The bytes the peer has not taken, not the kernel's own queue: on a
  // local socket that counts buffer memory, more than the bytes of small
  // writes, so a young stream's reader taking whole messages would leave
  // the difference at zero until the writer woke. Where the system cannot
  // say, that queue is the estimate.
  zoxqm_u64 unread = 0;
  if (_zoxqmTcpSocket_GetPeerUnread(q->tcpSocket, &unread) != ZOXQM_OK &&
      _zoxqmTcpSocket_GetKernelQueued(q->tcpSocket, &unread) != ZOXQM_OK)
    return ZOXQM_OS_ERROR;
  // A write in flight (the lock is released around it) may have queued
  // bytes not counted yet: never below zero.
  const zoxqm_u64 written = statRead(q->outStats.bytes);
  *taken = written > unread ? written - unread : 0;
  return ZOXQM_OK;
}

zoxqm_u64 _zoxqmIPQ_QueuedMemory(_zoxqmIPQ q, zoxqm_u32* buffers, zoxqm_u64* bytes) {
  if (q == nullptr) return 0;
  StreamLock lock(q);
  zoxqm_u64 total = 0;
  auto add = [&](const __zoxqmIPQActive* it) {
    if (it == nullptr || it->buf == nullptr) return;
    if (buffers != nullptr) (*buffers)++;
    if (bytes != nullptr) *bytes += it->size - it->off;
    total += it->buf->size;
  };
  add(&q->out);
  const _zoxqmDpq l = q->pending.list;
  for (zoxqm_u32 i = 0; l != nullptr && i < l->nU; i++)
    add(static_cast<const __zoxqmIPQActive*>(l->a[(l->head + i) & l->wMask]));
  return total;
}

zoxqm_u32 _zoxqmIPQ_UnsentMessages(_zoxqmIPQ q) {
  if (q == nullptr) return 0;
  StreamLock lock(q);
  return q->pending.msg_count;
}

zoxqm_bool _zoxqmIPQ_IsValid(_zoxqmIPQ q) { return valid(q) ? ZOXQM_TRUE : ZOXQM_FALSE; }
_zoxqmTcpSocket _zoxqmIPQ_GetSocket(_zoxqmIPQ q) { return q == nullptr ? nullptr : q->tcpSocket; }

zoxqm_bool _zoxqmIPQ_CheckActiveIncoming(_zoxqmIPQ q) {
  if (q == nullptr) return ZOXQM_FALSE;
  StreamLock lock(q);
  const zoxqm_bool was = q->activeIncoming;
  q->activeIncoming = ZOXQM_FALSE;
  return was;
}

zoxqm_u64 _zoxqmIPQ_GetTotalIn(_zoxqmIPQ q) { return valid(q) ? statRead(q->inStats.bytes) : 0; }
zoxqm_u64 _zoxqmIPQ_GetTotalOut(_zoxqmIPQ q) { return valid(q) ? statRead(q->outStats.bytes) : 0; }
zoxqm_u64 _zoxqmIPQ_GetPeakBacklog(_zoxqmIPQ q) {
  return valid(q) ? statRead(q->outStats.backlogPeak) : 0;
}
zoxqm_u32 _zoxqmIPQ_GetInMsg(_zoxqmIPQ q) { return valid(q) ? statRead(q->inStats.messages) : 0; }
zoxqm_u32 _zoxqmIPQ_GetOutMsg(_zoxqmIPQ q) { return valid(q) ? statRead(q->outStats.messages) : 0; }
zoxqm_u32 _zoxqmIPQ_GetWriteAttempts(_zoxqmIPQ q) { return valid(q) ? q->outStats.attempts : 0; }

zoxqm_u64 _zoxqmIPQ_GetSocketStats(_zoxqmIPQ q, _zoxqmTcpSocketStats which) {
  return q == nullptr ? 0 : _zoxqmTcpSocket_GetStats(q->tcpSocket, which);
}

void _zoxqmIPQ_ResetStats(_zoxqmIPQ q) {
  if (q == nullptr) return;
  StreamLock lock(q);
  statSet(q->outStats.backlogPeak, zoxqm_u64{0});
  statSet(q->inStats.messages, zoxqm_u32{0});
  statSet(q->outStats.messages, zoxqm_u32{0});
  _zoxqmTcpSocket_ResetStats(q->tcpSocket);
}

}  // extern "C"
