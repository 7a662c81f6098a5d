// The stream's output: enqueue with coalescing, the gathered write, the
// backlog limits and the idle ping.
//
// Invariant: whenever items are queued, an active item exists (the write
// promotes the head of the queue as soon as the active item completes), so a
// new message can never overtake queued ones by becoming active.

#include <stdio.h>
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_internal.hpp"
#include "libqm/platform/ref_count.hpp"
#include "libqm/runtime/open_state.h"

using namespace zoxqm::ipq;

namespace zoxqm::ipq {

namespace {

void retainBuffer(_zoxqmBuffer b) { zoxqm::refcount::add(&b->refs, true); }

zoxqm_u32 unsent(const __zoxqmIPQActive* it) { return it->size - it->off; }

// Whether `size` bytes of buf holding `count` messages go to the socket
// from buf itself rather than through a coalescing copy (see
// kReferenceMin). A run of small messages cut from one buffer (a packet
// full of them) stays a copy: measured, holding those packets until the
// write cost the receiving daemon more than the copy saved.
bool keepsOwnBuffer(_zoxqmBuffer buf, zoxqm_u32 size, zoxqm_u32 count) {
  return count == 1 && size >= kReferenceMin && buf->size / 2 <= size;
}

__zoxqmIPQActive* itemAt(_zoxqmDpq l, zoxqm_u32 pos) {
  return static_cast<__zoxqmIPQActive*>(l->a[pos]);
}

void traceWrite(_zoxqmIPQ q, zoxqm_u32 n) {
  __zoxqmIPQAccounting& o = q->outStats;
  const size_t len = strlen(o.given);
  if (len + 8 < sizeof o.given)
    snprintf(o.given + len, sizeof o.given - len, "%7d", static_cast<int>(n));
  if (++o.count >= 100) {
    printf("IPQ write: %s\n", o.given);
    fflush(stdout);
    o.given[0] = '\0';
    o.count = 0;
  }
}

// Promotes the head of the queue to the active item.
void promoteHead(_zoxqmIPQ q) {
  auto* it = static_cast<__zoxqmIPQActive*>(_zoxqmDpq_Pop(q->pending.list));
  q->pending.byte_size -= unsent(it);
  q->out = *it;
  q->out.block = nullptr;
  _zoxqmPool_Return(q->activePool, it);
}

// Accounts for n bytes written from the front of the output.
// An item written out whole (lock held). Its coalescing buffer, which
// nothing but the stream ever held, is kept for the next one: a sender in a
// loop would otherwise allocate and fault in a fresh one per write.
void writtenItemBytes(_zoxqmIPQ q, __zoxqmIPQActive* item) {
  _zoxqmBuffer b = item->buf;
  if (item->coalesced && q->outSpare == nullptr && b->size == q->batchWrite &&
      __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE) == 1) {
    q->pending.msg_count -= item->count;
    q->outSpare = b;
    item->buf = nullptr;
    return;
  }
  dropItemBytes(q, item);
}

void consume(_zoxqmIPQ q, zoxqm_u32 n) {
  const zoxqm_u32 adv = n < unsent(&q->out) ? n : unsent(&q->out);
  q->out.off += adv;
  n -= adv;
  if (q->out.off < q->out.size) return;
  writtenItemBytes(q, &q->out);
  if (q->generalFlag == 1 || q->generalFlag == 2) {
    _zoxqmTcpSocket_SetFlag(q->tcpSocket, q->generalFlag);
    q->generalFlag = 0;
  }
  const _zoxqmDpq l = q->pending.list;
  while (n > 0 && l->nU > 0) {
    __zoxqmIPQActive* it = itemAt(l, l->head);
    const zoxqm_u32 u = unsent(it);
    if (n >= u) {
      n -= u;
      q->pending.byte_size -= u;
      writtenItemBytes(q, it);
      _zoxqmDpq_Pop(l);
      _zoxqmPool_Return(q->activePool, it);
    } else {
      it->off += n;
      q->pending.byte_size -= n;
      n = 0;
      promoteHead(q);
      q->outStats.partials++;
    }
  }
  if (q->out.buf == nullptr && l->nU > 0) promoteHead(q);
}

// Writes the output now when the stream is idle; in a burst (the previous
// write finished moments ago) leaves it to the IO thread, whose next write
// gathers everything enqueued meanwhile. A lone message still goes at once,
// while a sender in a loop costs one write per many messages instead of one
// each (lock held; not in a batch or blocking mode).
zoxqm_status writeOrDefer(_zoxqmIPQ q) {
  const zoxqm_f64 t = now();
  q->pending.now = t;
  if (t - q->lastWrite >= kIdleGap || !armIoFlush(q)) return sendActive(q);
  return ZOXQM_OK;
}

// The ring position of the first queued item that may be dropped, -1 when
// none: items in the IO thread's write in progress stay (lock held).
zoxqm_i32 firstDroppable(_zoxqmIPQ q) {
  const _zoxqmDpq l = q->pending.list;
  const zoxqm_u32 skip = q->writing ? q->inflight : 0;
  if (l->nU <= skip) return -1;
  return static_cast<zoxqm_i32>((l->head + skip) & l->wMask);
}

// Drops the queued item at ring position pos, counting it; returns the
// position of the item after it, -1 when none follows (lock held).
zoxqm_i32 dropAt(_zoxqmIPQ q, zoxqm_u32 pos, zoxqm_u32* dropped, zoxqm_u64* bytes) {
  const _zoxqmDpq l = q->pending.list;
  __zoxqmIPQActive* it = itemAt(l, pos);
  const zoxqm_u32 u = unsent(it);
  q->pending.byte_size -= u;
  *bytes += u;
  *dropped += it->count;
  dropItemBytes(q, it);
  _zoxqmPool_Return(q->activePool, it);
  return _zoxqmDpq_Remove(l, static_cast<zoxqm_i32>(pos));
}

// Drops queued items from the head until the backlog is under the size
// limit (lock held). High-priority items are stepped over while younger
// than the time limit: they carry the notices a slow reader must still get.
void dropForSize(_zoxqmIPQ q, zoxqm_u32* dropped, zoxqm_u64* bytes) {
  __zoxqmIPQPending& p = q->pending;
  const _zoxqmDpq l = p.list;
  zoxqm_i32 pos = firstDroppable(q);
  while (pos >= 0 && p.byte_size >= p.size_limit) {
    const auto at = static_cast<zoxqm_u32>(pos);
    const __zoxqmIPQActive* it = itemAt(l, at);
    if (it->frontQueued && p.time_limit != 0 && it->enqueueTime + p.time_limit >= p.now) {
      pos = at == l->tail ? -1 : static_cast<zoxqm_i32>((at + 1) & l->wMask);
      continue;
    }
    pos = dropAt(q, at, dropped, bytes);
  }
}

// With drop on, an enqueue that takes the backlog over the size limit drops
// at once: a reader that has stopped must not let the backlog grow for a
// whole check interval at the sender's full rate. The next check reports.
void holdUnderSizeLimit(_zoxqmIPQ q) {
  __zoxqmIPQPending& p = q->pending;
  if (!p.drop_msgs || p.size_limit == 0 || p.byte_size <= p.size_limit) return;
  if (p.msg_count > p.held_waiting) p.held_waiting = p.msg_count;
  dropForSize(q, &p.held_dropped, &p.held_bytes);
  // The report needs a check to come even when no write is pending.
  addTimer(q, &p.timerEvent, kCheckInterval, __zoxqmIPQ_CheckTimer);
}

// Queues a high-priority item first among the queued items, behind those
// in the write in progress (lock held); false when out of memory.
bool pushFirst(_zoxqmIPQ q, __zoxqmIPQActive* it) {
  const _zoxqmDpq l = q->pending.list;
  const zoxqm_u32 skip = q->writing ? q->inflight : 0;
  if (!_zoxqmDpq_PushFirst(l, it)) return false;
  for (zoxqm_u32 i = 0; i < skip; i++)
    l->a[(l->head + i) & l->wMask] = l->a[(l->head + i + 1) & l->wMask];
  l->a[(l->head + skip) & l->wMask] = it;
  return true;
}

// Takes one item's bytes into the backlog (lock held; the caller's message
// keeps buf alive for the call). The stream takes a reference of its own
// only when it keeps the buffer: bytes copied into a coalescing buffer cost
// no atomic round trip on the sender's buffer.
zoxqm_status enqueueItem(_zoxqmIPQ q, _zoxqmBuffer buf, zoxqm_u32 off, zoxqm_u32 size,
                         zoxqm_u32 count, bool high) {
  StreamLock lock(q);
  if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
  __zoxqmIPQPending& p = q->pending;
  // Counted only once the bytes are taken: a refused enqueue leaves the
  // statistics and the waiting count as they were.
  auto account = [&]() {
    statAdd(q->outStats.messages, count);
    q->outStats.bytesQueued += size;
    p.msg_count += count;
  };

  auto becomeActive = [&]() -> zoxqm_status {
    account();
    retainBuffer(buf);
    q->out = {p.now + 0.5, buf, off, off + size, count, 0, static_cast<zoxqm_u8>(high), nullptr};
    if (q->blocking) return sendActive(q);
    if (!q->doBatch && !q->timerBatch) return writeOrDefer(q);
    if (q->timerBatch) {
      if (size > kTimerBatchMax - 1) return sendActive(q);
      armFlush(q);
    }
    return ZOXQM_OK;
  };
  if (q->out.buf == nullptr) return becomeActive();

  if (q->blockOnExcessiveBacklog) {
    while (_zoxqm_IsOpen() && q->isValid && p.byte_size > p.window_size) {
      armOutput(q);
      p.sender_waiting = ZOXQM_TRUE;
      // The loop tests its condition again; the time-out only paces re-arming.
      (void)_zoxqmCondition_TimedWait(&p.wait_cond, &q->lock, 1.0);
      p.sender_waiting = ZOXQM_FALSE;
    }
    if (!q->isValid) return ZOXQM_DAEMON_NOT_CONNECTED;
    if (q->out.buf == nullptr) return becomeActive();
  }
  if (q->timerBatch && !p.writeEnabled &&
      static_cast<zoxqm_u64>(unsent(&q->out)) + p.byte_size + size > kTimerBatchMax) {
    const zoxqm_status st = sendActive(q);
    if (st != ZOXQM_OK) return st;
    if (q->out.buf == nullptr) return becomeActive();
  }

  const _zoxqmDpq l = p.list;
  if (q->doBatch && l->nU == 0) p.now = now();
  __zoxqmIPQActive* target = l->nU > 0 ? itemAt(l, l->tail) : &q->out;
  // An item in the write in progress may still grow at its end (the socket
  // reads only the bytes it was given) but keeps its buffer.
  const bool targetInFlight = q->writing && l->nU <= q->inflight;
  bool merged = false;
  if (!high && size <= kCoalesceMax && !keepsOwnBuffer(buf, size, count)) {
    if (!target->coalesced && !targetInFlight && unsent(target) <= kCoalesceMax &&
        !keepsOwnBuffer(target->buf, unsent(target), target->count)) {
      _zoxqmBuffer nb = q->outSpare;
      q->outSpare = nullptr;
      if (nb == nullptr) nb = _zoxqmBuffer_Create(q->batchWrite);
      if (nb == nullptr) return ZOXQM_NO_MEMORY;
      memcpy(nb->data, target->buf->data + target->off, unsent(target));
      _zoxqmBuffer_Release(target->buf);
      target->size = unsent(target);
      target->off = 0;
      target->buf = nb;
      target->coalesced = 1;
    }
    if (target->coalesced && target->buf->size - target->size >= size) {
      memcpy(target->buf->data + target->size, buf->data + off, size);
      target->size += size;
      target->count += count;
      target->enqueueTime = p.now + 0.5;
      if (target != &q->out) p.byte_size += size;
      merged = true;
    }
  }
  if (!merged) {
    auto* it = static_cast<__zoxqmIPQActive*>(_zoxqmPool_Get(q->activePool));
    if (it == nullptr) return ZOXQM_NO_MEMORY;
    struct _zoxqmPoolBlockRec_tag* block = it->block;
    *it = {p.now + 0.5, buf, off, off + size, count, 0, static_cast<zoxqm_u8>(high), block};
    if (!(high ? pushFirst(q, it) : _zoxqmDpq_Push(l, it) != 0)) {
      _zoxqmPool_Return(q->activePool, it);
      return ZOXQM_NO_MEMORY;
    }
    retainBuffer(buf);
    p.byte_size += size;
  }
  account();
  holdUnderSizeLimit(q);
  if (q->blocking) return sendActive(q);
  if (q->doBatch || q->timerBatch || p.writeEnabled) return ZOXQM_OK;
  return writeOrDefer(q);
}

}  // namespace

void dropItemBytes(_zoxqmIPQ q, __zoxqmIPQActive* item) {
  q->pending.msg_count -= item->count;
  _zoxqmBuffer_Release(item->buf);
  item->buf = nullptr;
}

void freeItems(_zoxqmIPQ q) {
  const _zoxqmDpq l = q->pending.list;
  if (l == nullptr) return;
  while (l->nU > 0) {
    auto* it = static_cast<__zoxqmIPQActive*>(_zoxqmDpq_Pop(l));
    _zoxqmBuffer_Release(it->buf);
    _zoxqmPool_Return(q->activePool, it);
  }
}

bool holdForMore(_zoxqmIPQ q) {
  const zoxqm_u32 seen = statRead(q->outStats.messages);
  const bool more = seen != q->holdSeen;
  q->holdSeen = seen;
  const __zoxqmIPQPending& p = q->pending;
  // Only a plain stream's write-available flush holds: a batch, the flush
  // timer and blocking mode write what they were given, and a sender
  // waiting at the window must not wait for a hold as well.
  if (!more || q->out.buf == nullptr || !q->isValid || q->blocking || q->doBatch || q->timerBatch ||
      !p.writeEnabled || p.sender_waiting || p.byte_size + unsent(&q->out) >= kHoldBytes) {
    q->holdSince = 0;
    return false;
  }
  const zoxqm_f64 t = now();
  if (q->holdSince == 0) q->holdSince = t;
  if (t - q->holdSince < kHoldMax) return true;
  q->holdSince = 0;
  return false;
}

void waitForWriter(_zoxqmIPQ q) {
  while (q->writing) {
    q->writeWaiters++;
    // The loop tests its condition again; the time-out only bounds a wait.
    (void)_zoxqmCondition_TimedWait(&q->pending.wait_cond, &q->lock, 1.0);
    q->writeWaiters--;
  }
}

zoxqm_status sendActive(_zoxqmIPQ q, bool unlocked) {
  if (q->writing) {
    // The write in progress goes on with what is queued once it is back;
    // only a caller that must see its bytes out waits for it.
    if (!q->blocking && q->isValid) return ZOXQM_OK;
    waitForWriter(q);
  }
  zoxqm_u32 bound = kWriteBound;
  zoxqm_u32 rounds = 0;
  const _zoxqmSocketVector sv = q->sendVector;
  const _zoxqmDpq l = q->pending.list;
  while (q->out.buf != nullptr) {
    _zoxqmSocketVector_Remove(sv, sv->nU);
    auto add = [&](const __zoxqmIPQActive* it) {
      zoxqm_u32 n = unsent(it);
      if (n > bound - sv->nB) n = bound - sv->nB;
      return _zoxqmSocketVector_Add(sv, it->buf->data + it->off, n);
    };
    add(&q->out);
    zoxqm_u32 items = 0;
    if (q->generalFlag == 0) {
      for (; items < l->nU && sv->nB < bound && sv->nU < 1023; items++)
        if (!add(itemAt(l, (l->head + items) & l->wMask))) break;
    }
    const zoxqm_u32 offered = sv->nB;
    zoxqm_u32 sent = 0;
    _zoxqmTcpSocketError e;
    if (unlocked) {
      // Senders go on enqueuing while the socket copies: they append behind
      // the offered bytes and leave the offered items where they are.
      q->writing = ZOXQM_TRUE;
      q->inflight = items;
      _zoxqmMutex_Unlock(&q->lock);
      e = _zoxqmTcpSocket_Sendv(q->tcpSocket, sv, &sent);
      _zoxqmMutex_Lock(&q->lock);
      q->writing = ZOXQM_FALSE;
      q->inflight = 0;
      if (q->writeWaiters > 0) _zoxqmCondition_Broadcast(&q->pending.wait_cond);
    } else {
      e = _zoxqmTcpSocket_Sendv(q->tcpSocket, sv, &sent);
    }
    __zoxqmIPQAccounting& o = q->outStats;
    o.attempts++;
    q->active = ZOXQM_TRUE;
    const zoxqm_u64 pend = q->pending.byte_size + unsent(&q->out);
    if (pend > statRead(o.backlogPeak)) statSet(o.backlogPeak, pend);
    if (o.doingStats) traceWrite(q, e == ZOXQMTCPSOCKET_OK ? sent : 0);
    if (e == ZOXQMTCPSOCKET_WOULDBLOCK && !q->blocking) {
      o.failures++;
      armWrite(q);
      return ZOXQM_OK;
    }
    if (e == ZOXQMTCPSOCKET_NOMEMORY) {
      o.failures++;
      if (offered >= 4097) {
        o.zeroSends++;
        bound = 4096;
        continue;
      }
      if (!q->blocking) {
        armWrite(q);
        return ZOXQM_OK;
      }
    }
    if (e != ZOXQMTCPSOCKET_OK) {
      dropItemBytes(q, &q->out);
      return ZOXQM_INVALID_IO_SOURCE;
    }
    statAdd(o.bytes, sent);
    if (sent == 0)
      o.zeroSends++;
    else
      q->lastWrite = now();
    consume(q, sent);
    if (q->out.buf == nullptr) break;
    // Closed, stopped or turned blocking meanwhile: whoever did that
    // decides what becomes of the rest.
    if (unlocked &&
        (!q->isValid || q->blocking || (!q->pending.writeEnabled && q->pending.flushEvent == 0)))
      return ZOXQM_OK;
    // What came during the write may be worth more company first.
    if (unlocked && holdForMore(q)) return ZOXQM_OK;
    // A sender that keeps appending while the reader keeps up would hold
    // the IO thread, which serves every stream, for as long as it sends:
    // after a few writes the rest waits for the next write-available.
    if (unlocked && ++rounds >= kWriteRounds) {
      armWrite(q);
      return ZOXQM_OK;
    }
    // Blocking writes go on until all is out; others go on while the socket
    // takes everything offered, and otherwise wait for write-available.
    if (!q->blocking && (sent < offered || sent == 0)) {
      armWrite(q);
      return ZOXQM_OK;
    }
  }
  if (l->nU == 0) cancelOutput(q);
  return ZOXQM_OK;
}

// A sender's early look at the stream, without the lock: the reading
// thread may be ending it meanwhile. enqueueItem looks again under it.
bool validNow(_zoxqmIPQ q) {
  return q != nullptr && __atomic_load_n(&q->isValid, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace zoxqm::ipq

extern "C" {

zoxqm_status _zoxqmIPQ_Enqueue(_zoxqmIPQ q, zoxqmMsg msg, zoxqm_bool highPriority) {
  if (!validNow(q)) return ZOXQM_DAEMON_NOT_CONNECTED;
  if (!ZOXQMMSG_VALID(msg) || msg->wire == nullptr) return ZOXQM_INVALID_MSG;
  _zoxqmBuffer buf = _zoxqmMsg_Buffer(msg);
  if (buf == nullptr) return ZOXQM_INVALID_MSG;
  const zoxqm_u32 off = msg->wire_off;
  if (off > buf->size || buf->size - off < kHeaderSize) return ZOXQM_INVALID_MSG;
  const zoxqm_u32 len = readLength(buf->data + off);
  if (len < kHeaderSize || len > buf->size - off) return ZOXQM_INVALID_MSG;
  return enqueueItem(q, buf, off, len, 1, highPriority != 0);
}

zoxqm_status _zoxqmIPQ_EnqueueDpa(_zoxqmIPQ q, _zoxqmDpa msgs, zoxqm_bool highPriority) {
  if (!validNow(q)) return ZOXQM_DAEMON_NOT_CONNECTED;
  if (msgs == nullptr) return ZOXQM_INVALID_ARG;
  (void)_zoxqmIPQ_Batch(q);  // fails only for a NULL stream, checked above
  zoxqm_status st = ZOXQM_OK;
  // The wire extent of message m, or false without wire form.
  auto extent = [](zoxqmMsg m, _zoxqmBuffer* b, zoxqm_u32* off, zoxqm_u32* len) {
    if (!ZOXQMMSG_VALID(m) || m->wire == nullptr) return false;
    *b = _zoxqmMsg_Buffer(m);
    *off = m->wire_off;
    if (*b == nullptr || *off > (*b)->size || (*b)->size - *off < kHeaderSize) return false;
    *len = readLength((*b)->data + *off);
    return *len >= kHeaderSize && *len <= (*b)->size - *off;
  };
  zoxqm_u32 i = 0;
  while (i < msgs->nU && st == ZOXQM_OK) {
    _zoxqmBuffer buf;
    zoxqm_u32 off, len;
    if (!extent(static_cast<zoxqmMsg>(msgs->a[i]), &buf, &off, &len)) {
      i++;
      continue;
    }
    zoxqm_u32 end = off + len, j = i + 1;
    while (j < msgs->nU) {
      _zoxqmBuffer b2;
      zoxqm_u32 o2, l2;
      if (!extent(static_cast<zoxqmMsg>(msgs->a[j]), &b2, &o2, &l2) || b2 != buf || o2 != end)
        break;
      end += l2;
      j++;
    }
    st = enqueueItem(q, buf, off, end - off, j - i, highPriority != 0);
    i = j;
  }
  const zoxqm_status fs = _zoxqmIPQ_FlushBatch(q);
  return st != ZOXQM_OK ? st : fs;
}

void __zoxqmIPQ_CheckTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* q = static_cast<_zoxqmIPQ>(closure);
  _zoxqmIPQLimitCB cb = nullptr;
  void* arg = nullptr;
  zoxqmIPQLimit which = IPQ_NO_LIMIT;
  zoxqm_u32 waiting = 0, dropped = 0;
  zoxqm_u64 bytesDropped = 0;
  {
    StreamLock lock(q);
    __zoxqmIPQPending& p = q->pending;
    p.now = now();
    if (!q->isValid || (p.time_limit == 0 && p.size_limit == 0)) return;
    waiting = p.msg_count;
    const _zoxqmDpq l = p.list;
    // Drops made by enqueues since the last check come first.
    if (p.held_dropped > 0) {
      which = IPQ_BYTE_SIZE_LIMIT;
      if (p.held_waiting > waiting) waiting = p.held_waiting;
      dropped = p.held_dropped;
      bytesDropped = p.held_bytes;
      p.held_waiting = p.held_dropped = 0;
      p.held_bytes = 0;
    }
    if (p.size_limit != 0 && p.byte_size > p.size_limit) {
      which = IPQ_BYTE_SIZE_LIMIT;
      if (p.drop_msgs) dropForSize(q, &dropped, &bytesDropped);
    } else if (p.drop_msgs && p.time_limit != 0) {
      zoxqm_u32 aged = 0;
      zoxqm_i32 pos = firstDroppable(q);
      while (pos >= 0) {
        __zoxqmIPQActive* it = itemAt(l, static_cast<zoxqm_u32>(pos));
        const bool last = static_cast<zoxqm_u32>(pos) == l->tail;
        if (it->enqueueTime + p.time_limit < p.now) {
          pos = dropAt(q, static_cast<zoxqm_u32>(pos), &aged, &bytesDropped);
        } else if (it->frontQueued && !last) {
          pos = static_cast<zoxqm_i32>((static_cast<zoxqm_u32>(pos) + 1) & l->wMask);
        } else {
          break;
        }
      }
      // Age drops alone are a time limit; with size drops held they are
      // told together.
      if (aged > 0 && which == IPQ_NO_LIMIT) which = IPQ_TIME_LIMIT;
      dropped += aged;
    }
    // A check kept only for held drops ends once they are told.
    if (q->out.buf == nullptr && l->nU == 0 && !p.writeEnabled && p.flushEvent == 0)
      removeTimer(q, &p.timerEvent);
    if (which != IPQ_NO_LIMIT) {
      cb = p.callback;
      arg = p.arg;
      if (p.sender_waiting && p.window_size >= p.byte_size) _zoxqmCondition_Broadcast(&p.wait_cond);
    }
  }
  if (cb != nullptr) cb(q, which, waiting, dropped, bytesDropped, arg);
}

void __zoxqmIPQ_PingTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* q = static_cast<_zoxqmIPQ>(closure);
  StreamLock lock(q);
  if (!q->isValid) return;
  if (q->active) {
    q->active = ZOXQM_FALSE;
    return;
  }
  // Idle for a whole interval: the spare buffers go back.
  _zoxqmBuffer_Release(q->outSpare);
  q->outSpare = nullptr;
  releaseReadSpares(q);
  if (q->out.buf == nullptr) {
    _zoxqmBuffer b = _zoxqmBuffer_Create(kHeaderSize);
    if (b == nullptr) return;
    memcpy(b->data, q->ping, kHeaderSize);
    q->out = {q->pending.now + 0.5, b, 0, kHeaderSize, 1, 0, 0, nullptr};
    statAdd(q->outStats.messages, 1);
    q->pending.msg_count++;
    q->outStats.bytesQueued += kHeaderSize;
  }
  sendActive(q);
}

}  // extern "C"
