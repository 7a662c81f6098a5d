// A subscription storm between two routing instances in this process, on
// the library's real timers: a neighbour of "rb" subscribes N subjects
// (1,000 a message) from a source that "rb" reaches through "ra"; rb's
// metered sender passes them on to ra (each message handed over at once,
// as a link would deliver it). Timed from the first request until ra
// holds every subject, as a ratio to the metering floor: the bytes of the
// subscription messages / 8192 x 0.02 s. The CPU seconds of the process
// are reported beside it (what the work costs when the meter is not the
// limit).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "qmd/router/link_state.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/shortest_paths.h"
#include "qmd/router/subscriptions.h"
#include "router_bench_kit.hpp"
#include "zoxqm/library.h"

namespace {

zoxqm_u32 gRaSlot = 0;  // ra's slot for rb
zoxqm_u32 gRbSlot = 0;  // rb's slot for ra
std::atomic<zoxqm_u64> gBytes{0}, gMessages{0};

// rb's messages to ra are handed over at once (a nested entry); the rest
// goes nowhere.
void handOver(RouterInstance* from, zoxqm_u32 slot, zoxqmMsg message) {
  const bool fromRb = from->name == "rb";
  if ((fromRb && slot != gRbSlot) || (!fromRb && slot != gRaSlot)) return;
  const char* rtype = nullptr;
  if (zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) != ZOXQM_OK || rtype == nullptr) return;
  if (fromRb && std::string(rtype) == "rsub") {
    zoxqm_u32 bytes = 0;
    (void)zoxqmMsg_GetByteSize(message, &bytes);
    gBytes += bytes;
    ++gMessages;
  }
  RouterInstance* to = nullptr;
  if (!rmanAcquireInstance(&to, 0, fromRb ? "ra" : "rb", __FILE__, __LINE__)) return;
  routerDispatch(to, fromRb ? gRaSlot : gRbSlot, rtype, message);
  releaseInstance(__FILE__, __LINE__);
}

using routerbench::in;
using routerbench::neighbour;

size_t held(const char* name) {
  size_t n = 0;
  in(name, [&](RouterInstance* instance) { n = subscriptionCounts(instance).subjects; });
  return n;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_SubscriptionStorm(benchmark::State& state) {
  const int subjects = static_cast<int>(state.range(0));
  gDaemonOptions.idle = false;  // the timers run for real
  setLinkStateSend(handOver);
  for (auto _ : state) {
    state.PauseTiming();
    if (addRouter("ra", 0, nullptr, 0) != ZOXQM_OK || addRouter("rb", 0, nullptr, 0) != ZOXQM_OK) {
      state.SkipWithError("addRouter");
      break;
    }
    // ra reaches the source "src1" through "zz" (not connected: only the
    // paths use it; links both ways, as the paths want them).
    in("ra", [&](RouterInstance* instance) {
      const zoxqm_u32 zz = neighbour(instance, "zz", false);
      routerbench::routeThrough(instance, "ra", "zz", zz, "src1");
      gRaSlot = neighbour(instance, "rb", false);
    });
    zoxqm_u32 asker = 0;
    in("rb", [&](RouterInstance* instance) {
      gRbSlot = neighbour(instance, "ra", false);
      asker = neighbour(instance, "w", true);
    });
    in("ra", [&](RouterInstance* instance) { neighborConnected(instance, gRaSlot, 1, 8, 4, 5); });
    in("rb", [&](RouterInstance* instance) { neighborConnected(instance, gRbSlot, 1, 8, 4, 5); });
    // The link tables settle: rb knows its way to src1 through ra.
    for (int i = 0; i < 5000; ++i) {
      bool known = false;
      in("rb", [&](RouterInstance* instance) {
        const int src = findNode(instance, "src1");
        known = src >= 0 && linkState(instance).routes[static_cast<size_t>(src)].slot ==
                                static_cast<int>(gRbSlot);
      });
      if (known) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<zoxqmMsg> requests;
    for (int base = 0; base < subjects; base += 1000) {
      zoxqmMsg m = newProtocolMessage("rsub");
      (void)zoxqmMsg_AddU8Ex(m, "hop", 0, 0);
      for (int i = base; i < base + 1000 && i < subjects; ++i)
        (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", ("east.storm." + std::to_string(i)).c_str(),
                                            0);
      (void)zoxqmMsg_AddStringEx(m, "src", "src1", 0);
      requests.push_back(m);
    }
    gBytes = 0;
    gMessages = 0;
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (zoxqmMsg m : requests)
      in("rb", [&](RouterInstance* instance) { routerDispatch(instance, asker, "rsub", m); });
    // Until ra holds them all; a minute in which its count does not move
    // ends the run as failed instead of waiting for ever (a run in a
    // script would otherwise stop there without a word).
    size_t had = 0;
    auto moved = std::chrono::steady_clock::now();
    bool stalled = false;
    for (size_t now = held("ra"); now < static_cast<size_t>(subjects); now = held("ra")) {
      if (now != had) {
        had = now;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > std::chrono::seconds(60)) {
        stalled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    const double cpu = cpuSeconds() - cpu0;
    for (zoxqmMsg m : requests) zoxqmMsg_Destroy(m);
    if (stalled) {
      state.SkipWithError(
          ("ra holds " + std::to_string(had) + " subjects, no progress for 60 s").c_str());
      (void)removeRouter("rb");
      (void)removeRouter("ra");
      break;
    }
    const double floor = static_cast<double>(gBytes) / kSubscriptionBudget *
                         static_cast<double>(kSubscriptionRefillSeconds);
    state.counters["messages"] = static_cast<double>(gMessages);
    state.counters["bytes"] = static_cast<double>(gBytes);
    state.counters["seconds"] = seconds;
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = floor > 0 ? seconds / floor : 0;
    state.counters["cpu_s"] = cpu;
    (void)removeRouter("rb");
    (void)removeRouter("ra");
    state.ResumeTiming();
  }
  setLinkStateSend(nullptr);
  gDaemonOptions.idle = true;
}
BENCHMARK(BM_SubscriptionStorm)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return routerbench::runBenchmarks(argc, argv); }
