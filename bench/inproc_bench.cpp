// In-process clients against link clients, with the daemon core in this
// process (its client listener on a free loopback port, a loopback-only
// service, so nothing leaves the host): 200,000 messages of 128 bytes from
//   - an in-process publisher to a link subscriber,
//   - a link publisher to an in-process listener,
//   - a link publisher to a link subscriber (the reference, same run),
// each timed from the first send until the subscriber has received the
// last one. The link clients are transports of this process's library
// connected over TCP, as another program's would be.
//
//   build/default/bench/inproc_bench
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_ok.hpp"
#include "libqm/platform/derror.h"
#include "libqm/transport/transport.h"
#include "qmd/client/inproc_core.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr int kMessages = 200000;
constexpr const char* kService = "7650";
constexpr const char* kNetwork = "127.0.0.1";

InProcessCore gCore;
std::string gLinkSpec;

using Clock = std::chrono::steady_clock;

zoxqm_status LinkClient(zoxqmTransport* t) {
  return zoxqmTransport_Create(t, kService, kNetwork, gLinkSpec.c_str());
}
zoxqm_status InProcessClient(zoxqmTransport* t) {
  return _zoxqmTransport_CreateInternal(t, kService, kNetwork, nullptr);
}

struct Counter {
  std::atomic<int> received{0};
  static void OnMessage(zoxqmEvent, zoxqmMsg, void* arg) {
    static_cast<Counter*>(arg)->received.fetch_add(1, std::memory_order_relaxed);
  }
};

// A 128-byte message (its wire form with the envelope the send adds).
zoxqmMsg Message128(const char* subject) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  zoxqm_u32 size = 0;
  (void)zoxqmMsg_SetSendSubject(m, subject);  // checked by the send
  (void)zoxqmMsg_GetByteSize(m, &size);       // a fresh message: cannot fail
  std::vector<zoxqm_u8> pad(size < 100 ? 100 - size : 1, 0x42);
  (void)zoxqmMsg_AddOpaqueEx(m, "p", pad.data(), static_cast<zoxqm_u32>(pad.size()), 0);
  return m;
}

void Flow(benchmark::State& state, zoxqm_status (*makePub)(zoxqmTransport*),
          zoxqm_status (*makeSub)(zoxqmTransport*), const char* subject) {
  zoxqmTransport pub = 0, sub = 0;
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  zoxqmEvent l = 0;
  Counter c;
  if (!zoxqm::bench::Ok(state, makePub(&pub), "publisher") ||
      !zoxqm::bench::Ok(state, makeSub(&sub), "subscriber") ||
      !zoxqm::bench::Ok(state, zoxqmQueue_Create(&q), "zoxqmQueue_Create") ||
      !zoxqm::bench::Ok(state,
                        zoxqmEvent_CreateListener(&l, q, Counter::OnMessage, sub, subject, &c),
                        "zoxqmEvent_CreateListener") ||
      !zoxqm::bench::Ok(state, zoxqmDispatcher_Create(&d, q), "zoxqmDispatcher_Create"))
    return;
  zoxqmMsg m = Message128(subject);
  // The listen has reached the daemon once a first message comes through.
  while (c.received.load() == 0) {
    if (!zoxqm::bench::Ok(state, zoxqmTransport_Send(pub, m), "zoxqmTransport_Send")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto _ : state) {
    const int base = c.received.load();
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i)
      if (!zoxqm::bench::Ok(state, zoxqmTransport_Send(pub, m), "zoxqmTransport_Send")) break;
    const auto deadline = start + std::chrono::seconds(120);
    while (c.received.load(std::memory_order_relaxed) < base + kMessages && Clock::now() < deadline)
      std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = (c.received.load() - base) / seconds;
  }
  zoxqmMsg_Destroy(m);
  (void)zoxqmDispatcher_Destroy(d);
  (void)zoxqmEvent_Destroy(l);
  (void)zoxqmQueue_Destroy(q);
  (void)zoxqmTransport_Destroy(pub);
  (void)zoxqmTransport_Destroy(sub);
}

void BM_InProcessToLink(benchmark::State& state) {
  Flow(state, InProcessClient, LinkClient, "bench.ipl");
}
void BM_LinkToInProcess(benchmark::State& state) {
  Flow(state, LinkClient, InProcessClient, "bench.lip");
}
void BM_LinkToLink(benchmark::State& state) { Flow(state, LinkClient, LinkClient, "bench.ll"); }

BENCHMARK(BM_InProcessToLink)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_LinkToInProcess)->Iterations(1)->Repetitions(3)->UseManualTime();
BENCHMARK(BM_LinkToLink)->Iterations(1)->Repetitions(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  _zoxqm_SetDerrorOut(fopen("/dev/null", "w"));
  const zoxqm_status s = gCore.open();
  if (s != ZOXQM_OK) {
    fprintf(stderr, "daemon core: %s\n", zoxqmStatus_GetText(s));
    return 1;
  }
  gLinkSpec = gCore.linkSpec();
  benchmark::RunSpecifiedBenchmarks();
  gCore.close();
  return 0;
}
