// Packet buffers and message accumulators.
#include "qmd/udp/accumulator.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "qmd/process/daemon_thread.h"
#include "qmd/process/privileges.h"

namespace {

struct PacketPreparer {
  std::mutex mutex;
  std::condition_variable wakeup;
  bool woken = false;  // under mutex
  bool stop = false;   // under mutex
  _zoxqmPool pool = nullptr;
  std::thread thread;
};
// Read by the receive threads without a lock; set before they start and
// cleared after they are gone.
std::atomic<PacketPreparer*> gPreparer{nullptr};
std::atomic<zoxqm_u32> gBuffersTaken{0};

void* prepareLoop(void* arg) {
  auto* p = static_cast<PacketPreparer*>(arg);
  pthread_setname_np(pthread_self(), "qmd-pool");
  // Made while the daemon is raised; only the receive threads stay raised.
  setNormalPriority();
  std::unique_lock<std::mutex> hold(p->mutex);
  for (;;) {
    p->wakeup.wait(hold, [p] { return p->woken || p->stop; });
    if (p->stop) return nullptr;
    p->woken = false;
    hold.unlock();
    // One block a call, until the spare is there.
    while (_zoxqmPool_Prepare(p->pool, kPreparedPacketBuffers)) {
    }
    hold.lock();
  }
}

void wakePreparer() {
  PacketPreparer* p = gPreparer.load(std::memory_order_acquire);
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(p->mutex);
    p->woken = true;
  }
  p->wakeup.notify_one();
}

// Read without a lock by the threads that receive (a pool made after they
// started is found by their next try).
std::atomic<_zoxqmPool> gPacketPool{nullptr};
_zoxqmPool gAccumulatorPool = nullptr;
AccumulatorSlot gSlots[kAccumulatorSlots];

void retain(_zoxqmBuffer buffer) { _zoxqm_AtomicIncrement(&buffer->refs, &buffer->lock); }

}  // namespace

zoxqm_status createPacketPools() {
  if (gPacketPool != nullptr) return ZOXQM_OK;
  _zoxqmPool packets = nullptr;
  _zoxqmPool accumulators = nullptr;
  if (_zoxqmBuffer_CreatePoolWithData(&packets, kPacketBuffersPerBlock, kPacketBufferSize) !=
      ZOXQM_OK) {
    return ZOXQM_NO_MEMORY;
  }
  if (_zoxqmBuffer_CreatePoolWithData(&accumulators, kAccumulatorsPerBlock, kAccumulatorSize) !=
      ZOXQM_OK) {
    _zoxqmPool_Destroy(packets);
    return ZOXQM_NO_MEMORY;
  }
  gAccumulatorPool = accumulators;
  gPacketPool = packets;
  return ZOXQM_OK;
}

void destroyPacketPools() {
  // Out of use first: the slots serve only while the packet pool is set.
  _zoxqmPool packets = gPacketPool.exchange(nullptr);
  if (packets == nullptr) return;
  for (AccumulatorSlot& slot : gSlots) {
    std::lock_guard<std::mutex> hold(slot.lock);
    clearSlot(&slot);
  }
  _zoxqmPool_Destroy(gAccumulatorPool);
  _zoxqmPool_Destroy(packets);
  gAccumulatorPool = nullptr;
}

_zoxqmBuffer newPacketBuffer() {
  _zoxqmPool pool = gPacketPool.load();
  if (pool == nullptr) return nullptr;
  if (gBuffersTaken.fetch_add(1, std::memory_order_relaxed) % kPreparerWakeEvery == 0)
    wakePreparer();
  return _zoxqmBuffer_CreateWithData(pool, kPacketBufferSize);
}

bool startPacketPreparer() {
  _zoxqmPool pool = gPacketPool.load();
  if (pool == nullptr || gPreparer.load() != nullptr) return false;
  auto* p = new (std::nothrow) PacketPreparer;
  if (p == nullptr) return false;
  p->pool = pool;
  if (startDaemonThread(&p->thread, prepareLoop, p) != ZOXQM_OK) {
    delete p;
    return false;
  }
  gPreparer.store(p, std::memory_order_release);
  wakePreparer();  // the first spare before the first packet
  return true;
}

void stopPacketPreparer() {
  PacketPreparer* p = gPreparer.exchange(nullptr);
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(p->mutex);
    p->stop = true;
  }
  p->wakeup.notify_one();
  p->thread.join();
  delete p;
}

zoxqm_status reserveInSlot(AccumulatorSlot* slot, _zoxqmPool pool, zoxqm_u32 length,
                           _zoxqmBuffer* buffer, zoxqm_u32* offset) {
  std::unique_lock<std::mutex> hold(slot->lock);
  // A nearly full accumulator is renewed for a message of ordinary size that
  // no longer fits; a large one gets a buffer of its own instead, so the
  // remaining space still serves the small ones.
  if (slot->current != nullptr && slot->used > kAccumulatorRenewAbove &&
      length <= kAccumulatorRenewAbove && slot->used + zoxqm_u64{length} > kAccumulatorSize) {
    clearSlot(slot);
  }
  if (slot->current == nullptr && pool != nullptr) {
    slot->current = _zoxqmBuffer_CreateWithData(pool, kAccumulatorSize);
    slot->used = 0;
  }
  if (slot->current != nullptr && slot->used + zoxqm_u64{length} <= kAccumulatorSize) {
    *buffer = slot->current;
    *offset = slot->used;
    slot->used += length;
    retain(slot->current);
    return ZOXQM_OK;
  }
  hold.unlock();
  *buffer = _zoxqmBuffer_Create(length);
  *offset = 0;
  return *buffer != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_status reserveAccumulator(zoxqm_u32 length, int slot, _zoxqmBuffer* buffer,
                                zoxqm_u32* offset) {
  if (slot < 0 || slot >= kAccumulatorSlots || gPacketPool.load() == nullptr) {
    return ZOXQM_INVALID_ARG;
  }
  return reserveInSlot(&gSlots[slot], gAccumulatorPool, length, buffer, offset);
}

zoxqm_status reserveClientFrame(zoxqm_u32 length, _zoxqmBuffer* buffer, zoxqm_u32* offset) {
  if (gPacketPool.load() != nullptr) return reserveAccumulator(length, 0, buffer, offset);
  *buffer = _zoxqmBuffer_Create(length);
  *offset = 0;
  return *buffer != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

void clearSlot(AccumulatorSlot* slot) {
  if (slot->current != nullptr) _zoxqmBuffer_Release(slot->current);
  slot->current = nullptr;
  slot->used = 0;
}

zoxqm_u64 packetPoolMemory(zoxqm_u32* allocated, zoxqm_u32* available) {
  *allocated = *available = 0;
  _zoxqmPool pool = gPacketPool.load();
  return pool != nullptr ? _zoxqmPool_Memory(pool, allocated, available) : 0;
}

zoxqm_u64 accumulatorPoolMemory(zoxqm_u32* allocated, zoxqm_u32* available) {
  *allocated = *available = 0;
  return gAccumulatorPool != nullptr ? _zoxqmPool_Memory(gAccumulatorPool, allocated, available)
                                     : 0;
}
