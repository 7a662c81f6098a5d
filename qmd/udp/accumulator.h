// The pools of received data: 1464-byte packet buffers for datagrams, and
// 1 MiB accumulators into which reassembled messages are packed.
//
// An accumulator slot hands out consecutive pieces of one accumulator, so
// that many received messages share one buffer (each piece holds a
// reference). Slot 0 serves the client-link reader of the library, slot 1
// NGDP reassembly. Each slot has its own mutex; reserveAccumulator may be
// called from any thread.
#pragma once

#include <mutex>

#include "libqm/containers/buffer.h"
#include "libqm/containers/pool.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

constexpr zoxqm_u32 kPacketBufferSize = 1464;
constexpr zoxqm_u32 kPacketBuffersPerBlock = 3000;
constexpr zoxqm_u32 kAccumulatorSize = 1048576;
constexpr zoxqm_u32 kAccumulatorsPerBlock = 4;
// Above this many bytes used, a message that would not fit takes a fresh
// accumulator rather than a buffer of its own.
constexpr zoxqm_u32 kAccumulatorRenewAbove = 0xC0000;
constexpr int kAccumulatorSlots = 2;

// Makes / destroys the packet and accumulator pools and the slots' mutexes
// (library-open hooks). Create: ZOXQM_OK, or ZOXQM_NO_MEMORY with nothing
// made; destroy when no buffer from them is alive.
ZOXQM_NODISCARD zoxqm_status createPacketPools();
void destroyPacketPools();

// The memory report's figures of the two pools: bytes held (the return),
// chunks made and chunks available; 0 without pools.
zoxqm_u64 packetPoolMemory(zoxqm_u32* allocated, zoxqm_u32* available);
zoxqm_u64 accumulatorPoolMemory(zoxqm_u32* allocated, zoxqm_u32* available);

// A 1464-byte packet buffer with one reference, or NULL.
_zoxqmBuffer newPacketBuffer();

// The packet pool's preparer (the daemon's, between createPacketPools and
// destroyPacketPools): a thread that keeps kPreparedPacketBuffers buffers
// initialised ahead of the receive threads, woken every
// kPreparerWakeEvery buffers they take. A receiver whose held packets grow
// while it waits for retransmissions then does not pay for new memory on
// the thread that must keep up with its socket (on a virtual machine a
// fault per page costs several microseconds a packet). Start: false
// without a pool, with a preparer already running, or out of memory or
// threads (the pool then grows on the receive threads as before); stop
// joins it, and accepts a preparer that never started.
constexpr zoxqm_u32 kPreparedPacketBuffers = 2 * kPacketBuffersPerBlock;
constexpr zoxqm_u32 kPreparerWakeEvery = 1024;
bool startPacketPreparer();
void stopPacketPreparer();

// One accumulator slot: the current accumulator and its bytes used, under
// `lock`.
struct AccumulatorSlot {
  std::mutex lock;
  _zoxqmBuffer current = nullptr;  // one reference, or NULL
  zoxqm_u32 used = 0;
};

// Room for a message of `length` bytes in `slot`, taking accumulators from
// `pool` (NULL or empty: the message gets a buffer of its own). *buffer comes
// with one reference for the caller, *offset is where the message goes.
// ZOXQM_NO_MEMORY when not even a buffer of its own can be made.
ZOXQM_NODISCARD zoxqm_status reserveInSlot(AccumulatorSlot* slot, _zoxqmPool pool, zoxqm_u32 length,
                                           _zoxqmBuffer* buffer, zoxqm_u32* offset);

// reserveInSlot on slot 0 or 1 of the process with the accumulator pool.
// ZOXQM_INVALID_ARG for another slot.
ZOXQM_NODISCARD zoxqm_status reserveAccumulator(zoxqm_u32 length, int slot, _zoxqmBuffer* buffer,
                                                zoxqm_u32* offset);

// The framed-stream reader's space for a large frame of a client link
// (its hook): slot 0, or a buffer of its own before the pools exist.
ZOXQM_NODISCARD zoxqm_status reserveClientFrame(zoxqm_u32 length, _zoxqmBuffer* buffer,
                                                zoxqm_u32* offset);

// Drops the slot's accumulator.
void clearSlot(AccumulatorSlot* slot);
