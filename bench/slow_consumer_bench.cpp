// A stalled subscriber must not slow the others down. qmd from the build
// (its default 64 MiB client limit), a publisher process (qm_probe) and a
// subscriber in this process; one row without and one with a second
// subscriber that is stopped with SIGSTOP, in the same run. Each iteration
// publishes 250,000 messages of 128 bytes; its time runs from the send
// command to the arrival of the last message here, and a run that loses one
// counts as failed. Compare items_per_second of stalled:1 with stalled:0.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/probe_client.hpp"
#include "tests/support/qmd_fixture.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
// Under the 64 MiB limit even when this subscriber lags the publisher by
// all of them (about 205 bytes each on the wire): it must lose nothing.
constexpr long kMessages = 250000;

struct Setup {
  qmtest::QmdDaemon qmd{qmtest::QmdDaemon::Settings{{"-no-http"}, {}}, QMD_PROGRAM};
  std::string daemon;
  std::unique_ptr<qmtest::Probe> publisher;
  zoxqmTransport t = 0;
  zoxqmEvent listener = 0;
  zoxqmDispatcher dispatcher = 0;
  std::atomic<long> received{0};
  std::atomic<long> target{0};
  Clock::time_point last;
  bool ok = false;

  static void onMsg(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* s = static_cast<Setup*>(closure);
    if (s->received.fetch_add(1) + 1 == s->target.load()) s->last = Clock::now();
  }

  Setup() {
    if (!qmd.start()) return;
    daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
    publisher = std::make_unique<qmtest::Probe>(QM_PROBE, daemon);
    if (!publisher->started() || zoxqm_Open() != ZOXQM_OK) return;
    ok = zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()) == ZOXQM_OK &&
         zoxqmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, onMsg, t, "bench.flood", this) ==
             ZOXQM_OK &&
         zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE) == ZOXQM_OK;
    // The subscription is in place once a message gets through.
    ok = ok && qmtest::waitUntil(
                   [&] {
                     publisher->command("send bench.flood 0 1 128");
                     publisher->waitFor("sent ");
                     return qmtest::waitUntil([&] { return received.load() > 0; }, 1);
                   },
                   60);
  }
  ~Setup() {
    if (dispatcher != 0) (void)zoxqmDispatcher_Destroy(dispatcher);
    if (t != 0) (void)zoxqmTransport_Destroy(t);
    zoxqm_Close();
    if (publisher != nullptr) publisher->quit();
    qmd.stop();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FastSubscriber(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::unique_ptr<qmtest::Probe> stalled;
  if (state.range(0) != 0) {
    stalled = std::make_unique<qmtest::Probe>(QM_PROBE, s.daemon);
    if (!stalled->started() || !stalled->listen("bench.flood", false)) {
      state.SkipWithError("stalled subscriber did not start");
      return;
    }
    stalled->signal(SIGSTOP);
  }
  for (auto _ : state) {
    const long base = s.received.load();
    s.target = base + kMessages;
    const Clock::time_point start = Clock::now();
    s.publisher->command("send bench.flood 0 " + std::to_string(kMessages) + " 128");
    if (!qmtest::waitUntil([&] { return s.received.load() >= s.target.load(); }, 120)) {
      state.SkipWithError("messages lost");
      break;
    }
    s.publisher->waitFor("sent ");
    state.SetIterationTime(std::chrono::duration<double>(s.last - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  if (stalled != nullptr) stalled->signal(SIGKILL);
}
BENCHMARK(BM_FastSubscriber)
    ->ArgName("stalled")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
