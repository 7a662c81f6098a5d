// The daemon's inbound path on one thread: chains of 1432-byte payloads of
// 100-byte messages unpacked in place and distributed to a counting local
// delivery; beside it, the bare in-place creation of the same messages from
// the same bytes, the reference the inbound path is measured against.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/bench_ok.hpp"
#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"
#include "qmd/core/core_harness.hpp"
#include "qmd/core/inbound_queue.h"
#include "zoxqm/msg.h"

namespace {

// Builds one packet of identical messages and times two ways of turning it into message objects.
// The inbound benchmark wraps that packet in a chain of 64 entries, passes the chain to
// processInboundChain and counts what reaches the delivery callback through a global counter. The
// bare benchmark walks the same bytes itself, creating and releasing one message at a time. Both
// report messages as items, so their rates compare directly.
constexpr zoxqm_u32 kPayload = 1432;
constexpr zoxqm_u32 kMessageSize = 100;
constexpr zoxqm_u32 kOffset = 32;
constexpr int kChain = 64;

zoxqm_u64 gDelivered = 0;
void countDelivery(DaemonNetwork*, const DeliveryBatch& batch) { gDelivered += batch.messages->nU; }

// A packet buffer holding as many 100-byte messages as fit in 1432 bytes.
_zoxqmBuffer makePacket(zoxqm_u32* length, zoxqm_u32* count) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "BENCH.INBOUND.DATA");
  std::vector<zoxqm_u8> pad(1, 0);
  zoxqmMsg_AddOpaqueEx(m, "p", pad.data(), 1, 0);
  _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
  const zoxqm_u32 base = m->mem_used;
  zoxqmMsg_Destroy(m);
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "BENCH.INBOUND.DATA");
  // The first message, with a one-byte pad, measures the fixed cost; this pad fills the rest up to
  // 100 bytes. If base were 60, the pad would be 41 bytes. base must not exceed 100, because the
  // subtraction is unsigned.
  pad.assign(1 + kMessageSize - base, 0x5A);
  zoxqmMsg_AddOpaqueEx(m, "p", pad.data(), static_cast<zoxqm_u32>(pad.size()), 0);
  b = _zoxqmMsg_Buffer(m);
  // The wire bytes are copied out while m is still alive, since the buffer was obtained from it.
  std::vector<zoxqm_u8> one(b->data + m->wire_off, b->data + m->wire_off + m->mem_used);
  zoxqmMsg_Destroy(m);
  // 1464 is the 32-byte offset plus the 1432-byte payload limit.
  _zoxqmBuffer packet = _zoxqmBuffer_Create(1464);
  *count = 0;
  zoxqm_u32 at = kOffset;
  // With 100-byte messages this stops after 14 copies: 1400 bytes are used, and a fifteenth would
  // need 1500.
  while (at - kOffset + one.size() <= kPayload) {
    memcpy(packet->data + at, one.data(), one.size());
    at += static_cast<zoxqm_u32>(one.size());
    ++*count;
  }
  *length = at - kOffset;
  return packet;
}

void BM_InboundPath(benchmark::State& state) {
  // Static because the benchmark library may call this function several times while choosing an
  // iteration count; the network is opened once and reused.
  static DaemonNetwork* const listen = openLoopbackListenNetwork(countDelivery);
  zoxqm_u32 length = 0, count = 0;
  _zoxqmBuffer packet = makePacket(&length, &count);
  static InboundBuffer* entries[kInboundBatchEntries];
  _zoxqmDpa messages = _zoxqmDpa_Create(kInboundBatchEntries);
  // Restarting the count for each call lets the check after the loop cover this run alone.
  gDelivered = 0;
  for (auto _ : state) {
    InboundBuffer* chain = nullptr;
    for (int i = 0; i < kChain; ++i) {
      // The 64 entries share one packet, so each takes its own reference; the reference from
      // makePacket is released after the loop.
      _zoxqm_AtomicIncrement(&packet->refs, &packet->lock);
      InboundBuffer* e = newInboundEntry(packet, listen->port, inet_addr("10.0.0.9"), 0, length,
                                         kOffset, true, false, htons(4000), 0);
      e->next = chain;
      chain = e;
    }
    processInboundChain(listen, chain, 0, entries, messages);
  }
  // Each iteration should deliver 64 × 14 = 896 messages. The count is read straight after the
  // loop, so delivery has to finish before processInboundChain returns.
  if (gDelivered != static_cast<zoxqm_u64>(state.iterations()) * kChain * count)
    state.SkipWithError("messages lost");
  state.SetItemsProcessed(static_cast<int64_t>(gDelivered));
  _zoxqmDpa_Destroy(messages);
  _zoxqmBuffer_Release(packet);
}
BENCHMARK(BM_InboundPath);

void BM_BareCreation(benchmark::State& state) {
  zoxqm_u32 length = 0, count = 0;
  _zoxqmBuffer packet = makePacket(&length, &count);
  zoxqm_u64 made = 0;
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) {
      zoxqm_u32 at = kOffset;
      for (zoxqm_u32 k = 0; k < count; ++k) {
        zoxqmMsg m = nullptr;
        if (!zoxqm::bench::Ok(state, _zoxqmMsg_CreateFromBufferUnlocked(&m, packet, at),
                              "_zoxqmMsg_CreateFromBufferUnlocked"))
          return;
        // The next message starts where this one ends, so its size must be read before the
        // release.
        at += m->mem_used;
        _zoxqmMsg_Release(m);
        ++made;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(made));
  _zoxqmBuffer_Release(packet);
}
BENCHMARK(BM_BareCreation);

}  // namespace

BENCHMARK_MAIN();
