// A certified listener's data path against a plain listener, in one
// process on the process transport, fed pre-built messages as a scripted
// publisher would send them (the publisher registered once, before the
// runs; its acknowledgements and NAKs go to an inbox nobody listens to):
//
// - BM_CertifiedInOrder/<bytes>: batches of 1,000 DAT messages in order,
//   each delivered to the callback; BM_PlainInOrder/<bytes> the same
//   payloads without certified fields to a plain listener. Compare their
//   rates (items per second).
// - BM_CertifiedReverseGap: 10,000 messages sent highest first, so all but
//   the last wait in the green room and are drained in batches of what is
//   ready; per message against the in-order figure.
//
// Each case reports "allocs_per_msg": every heap allocation of the process
// while the batch is sent and delivered, per message (publisher side
// included; the plain case gives that part alone), and "recv_cpu_ns": the
// CPU time of the dispatcher thread per message, the receiving side's cost
// without the waits of a loaded machine that the real time includes.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.hpp"
#include "bench/bench_ok.hpp"
#include "libqm/runtime/zoxqmid.h"
#include "libqmcm/cm_transport.h"
#include "tests/support/cm_wire.hpp"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using zoxqm::bench::Ok;

constexpr const char* kCertified = "bench.cm";
constexpr const char* kPlain = "bench.plain";
constexpr const char* kPublisher = "bench.pub";
constexpr const char* kPublisherInbox = "_INBOX.bench.pub";  // nobody listens there

struct World {
  zoxqmcmTransport cm = 0;
  zoxqmQueue queue = 0;
  zoxqmDispatcher dispatcher = 0;
  zoxqmcmEvent certified = 0;
  zoxqmEvent plain = 0;
  std::atomic<std::uint64_t> delivered{0};
  zoxqm_u64 next = 1;  // the publisher's next number
  bool ok = false;
  // The dispatcher thread's CPU clock, taken by its first callback.
  std::atomic<bool> haveClock{false};
  clockid_t dispatcherClock{};

  void count() {
    if (!haveClock.load(std::memory_order_relaxed) &&
        pthread_getcpuclockid(pthread_self(), &dispatcherClock) == 0)
      haveClock.store(true, std::memory_order_release);
    delivered.fetch_add(1, std::memory_order_relaxed);
  }
  static void onCertified(zoxqmcmEvent, zoxqmMsg, void* c) { static_cast<World*>(c)->count(); }
  static void onPlain(zoxqmEvent, zoxqmMsg, void* c) { static_cast<World*>(c)->count(); }
  // The dispatcher thread's CPU time so far (0 before its first callback).
  std::uint64_t dispatcherNanos() const {
    timespec t{};
    if (!haveClock.load(std::memory_order_acquire) || clock_gettime(dispatcherClock, &t) != 0)
      return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
  }

  World() {
    ok = zoxqm_Open() == ZOXQM_OK &&
         zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "bench.lsn", ZOXQM_FALSE, nullptr,
                                 ZOXQM_FALSE, nullptr) == ZOXQM_OK &&
         zoxqmQueue_Create(&queue) == ZOXQM_OK &&
         zoxqmDispatcher_Create(&dispatcher, queue) == ZOXQM_OK &&
         zoxqmcmEvent_CreateListener(&certified, queue, onCertified, cm, kCertified, this) ==
             ZOXQM_OK &&
         zoxqmEvent_CreateListener(&plain, queue, onPlain, ZOXQM_PROCESS_TRANSPORT, kPlain, this) ==
             ZOXQM_OK &&
         registerPublisher();
  }
  ~World() {
    if (certified != 0) zoxqmcmEvent_DestroyEx(certified, ZOXQM_FALSE, nullptr);
    if (plain != 0) zoxqmEvent_Destroy(plain);
    if (dispatcher != 0) zoxqmDispatcher_Destroy(dispatcher);
    if (queue != 0) zoxqmQueue_Destroy(queue);
    if (cm != 0) zoxqmcmTransport_Destroy(cm);
    zoxqm_Close();
  }

  std::string cmInbox() const {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(cm, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return "";
    auto* rec = static_cast<__zoxqmcmTransport*>(p);
    std::string inbox = rec->inbox;
    _zoxqmObjectId_ReleaseEx(rec, ZOXQM_TRUE);
    return inbox;
  }
  bool waitDelivered(std::uint64_t n) const {
    for (long spins = 0; delivered.load(std::memory_order_relaxed) < n; ++spins) {
      if (spins > 2'000'000'000) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The first message brings the registration; the accept starts at 1.
  bool registerPublisher() {
    zoxqmMsg first = data(1, 16, true);
    const bool firstSent = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, first) == ZOXQM_OK;
    zoxqmMsg_Destroy(first);
    if (!firstSent) return false;
    zoxqmMsg rac = qmtest::cmwire::BuildControl(kPublisher, "RAC", kCertified,
                                                {{"crt", 1000}, {"inc", 1}, {"seql", 1}}, cmInbox(),
                                                kPublisherInbox);
    const bool sent = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, rac) == ZOXQM_OK;
    zoxqmMsg_Destroy(rac);
    next = 2;
    return sent && waitDelivered(1);
  }
  // A message of `bytes` payload: certified (a DAT of number n) or plain.
  static zoxqmMsg data(zoxqm_u64 n, zoxqm_u32 bytes, bool certifiedFields) {
    qmtest::CmData d;
    d.payloadBytes = bytes;
    if (certifiedFields)
      return qmtest::cmwire::BuildData(kPublisher, kPublisherInbox, kCertified, kCertified, n, d);
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    std::string body(bytes, 'x');
    zoxqmMsg_AddOpaqueEx(m, "payload", body.data(), bytes, 0);
    zoxqmMsg_AddU64Ex(m, "n", n, 0);
    zoxqmMsg_SetSendSubject(m, kPlain);
    return m;
  }
};

World& world() {
  static World w;
  return w;
}

// Sends `batch` messages (built while the clock is paused) in the given
// order and waits for their delivery.
void run(benchmark::State& state, bool certifiedFields, zoxqm_u32 bytes, size_t batch,
         bool reverse) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<zoxqmMsg> msgs(batch);
  std::uint64_t allocations = 0, recvNanos = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < batch; ++i) msgs[i] = World::data(w.next + i, bytes, certifiedFields);
    if (certifiedFields) w.next += batch;
    const std::uint64_t target = w.delivered.load() + batch;
    const std::uint64_t before = zoxqm::bench::gAllocations.load(std::memory_order_relaxed);
    const std::uint64_t cpuBefore = w.dispatcherNanos();
    state.ResumeTiming();
    for (size_t i = 0; i < batch; ++i) {
      zoxqmMsg m = msgs[reverse ? batch - 1 - i : i];
      if (!Ok(state, zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m), "zoxqmTransport_Send"))
        return;
    }
    if (!w.waitDelivered(target)) {
      state.SkipWithError("not delivered");
      return;
    }
    state.PauseTiming();
    allocations += zoxqm::bench::gAllocations.load(std::memory_order_relaxed) - before;
    recvNanos += w.dispatcherNanos() - cpuBefore;
    for (zoxqmMsg m : msgs) zoxqmMsg_Destroy(m);
    state.ResumeTiming();
  }
  const double messages = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocs_per_msg"] =
      ZOXQM_BENCH_COUNTS_ALLOCATIONS ? static_cast<double>(allocations) / messages : -1;
  state.counters["recv_cpu_ns"] = static_cast<double>(recvNanos) / messages;
}

void BM_CertifiedInOrder(benchmark::State& state) {
  run(state, true, static_cast<zoxqm_u32>(state.range(0)), 1000, false);
}
void BM_PlainInOrder(benchmark::State& state) {
  run(state, false, static_cast<zoxqm_u32>(state.range(0)), 1000, false);
}
void BM_CertifiedReverseGap(benchmark::State& state) { run(state, true, 128, 10000, true); }

BENCHMARK(BM_PlainInOrder)->Arg(128)->Arg(1024)->UseRealTime();
BENCHMARK(BM_CertifiedInOrder)->Arg(128)->Arg(1024)->UseRealTime();
BENCHMARK(BM_CertifiedReverseGap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
