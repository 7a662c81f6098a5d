// The routing engine's link state: shortest paths over synthetic networks
// of 1,000, 2,000 and 4,000 routers (mean degree 4, one local network per
// five routers, two routers on every tenth of them), and the initial table
// sync: a router holding the 1,000-router database gets a new neighbour,
// timed in real time (the library's timers pace the sending) until the
// neighbour's database has every entry, as a ratio to the pacing floor
// (the messages sent × 1 ms, plus one 0.5 s cycle).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <random>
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
#include "router_bench_kit.hpp"
#include "zoxqm/library.h"

namespace {

std::string routerName(int i) { return i == 0 ? "r0" : "r" + std::to_string(i); }

// The synthetic network in the named instance (router 0 is the instance
// itself, with a neighbour slot per link of its own; those neighbours are
// not connected, so only the new neighbour of the sync gets messages).
void buildNetwork(const char* instanceName, int routers) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, instanceName, __FILE__, __LINE__)) return;
  std::mt19937 rng(12345);
  const zoxqm_i64 now = linkStateClock();
  auto node = [&](const std::string& name) { return nodeIndex(instance, name); };
  auto both = [&](int a, int b, zoxqm_u32 cost) {
    for (auto [from, to] : {std::make_pair(a, b), std::make_pair(b, a)}) {
      if (from == 0) {
        const zoxqm_u32 slot = allocateSlot(instance, false);
        nameNeighborSlot(instance, slot, nodeName(instance, to));
        // Not connected: floods never go to these, only the paths use them.
        instance->slots[slot].state = kSlotDefined;
        (void)setOwnLink(instance, 0, to, cost, static_cast<int>(slot));
      } else {
        (void)updateLinkState(instance, from, to, kLinkReceived, 1, cost, now, -1);
      }
    }
  };
  std::vector<int> nodes;
  for (int i = 0; i < routers; ++i) nodes.push_back(node(i == 0 ? instanceName : routerName(i)));
  // A ring and one random chord per router: mean degree 4.
  for (int i = 0; i < routers; ++i) {
    both(nodes[i], nodes[(i + 1) % routers], 1 + rng() % 10);
    int j = static_cast<int>(rng() % routers);
    if (j == i || j == (i + 1) % routers || (i + routers - 1) % routers == j) continue;
    both(nodes[i], nodes[j], 1 + rng() % 10);
  }
  // A local network per five routers; every tenth has a second router.
  for (int l = 0; l * 5 < routers; ++l) {
    char name[64];
    snprintf(name, sizeof name, "%08X/lan%d", 0x0A000000u + l, l);
    const int lan = node(name);
    both(nodes[l * 5], lan, 1);
    if (l % 10 == 0 && l * 5 + 1 < routers) both(nodes[l * 5 + 1], lan, 1);
  }
  (void)computeRoutes(instance);
  releaseInstance(__FILE__, __LINE__);
}

void BM_ComputeRoutes(benchmark::State& state) {
  const int routers = static_cast<int>(state.range(0));
  const std::string name = "cr" + std::to_string(routers);
  if (addRouter(name.c_str(), 0, nullptr, 0) != ZOXQM_OK) {
    state.SkipWithError("addRouter");
    return;
  }
  buildNetwork(name.c_str(), routers);
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, name.c_str(), __FILE__, __LINE__)) return;
  LinkStateDb& db = linkState(instance);
  for (auto _ : state)
    benchmark::DoNotOptimize(computeRoutesFrom(instance, 0, &db.routes, &db.previous));
  state.counters["nodes"] = static_cast<double>(db.nodeNames.size());
  state.counters["entries"] = static_cast<double>(db.entryCount);
  state.SetComplexityN(routers);
  releaseInstance(__FILE__, __LINE__);
  (void)removeRouter(name.c_str());
}
BENCHMARK(BM_ComputeRoutes)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// The sync: "r0" (holding the network) and a new neighbour "a-new" that
// sorts below it, so r0 sends its whole table. Each "links" message that
// r0 sends is handed to a-new at once (a nested entry), as a link would
// deliver it.
zoxqm_u32 gR0Slot = 0, gNewSlot = 0;
int gMessages = 0;
double gBytes = 0;
void handOver(RouterInstance* from, zoxqm_u32 slot, zoxqmMsg message) {
  const bool fromR0 = from->name == "r0";
  if ((fromR0 && slot != gR0Slot) || (!fromR0 && slot != gNewSlot)) return;
  RouterInstance* to = nullptr;
  if (!rmanAcquireInstance(&to, 0, fromR0 ? "a-new" : "r0", __FILE__, __LINE__)) return;
  const char* rtype = nullptr;
  if (zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) == ZOXQM_OK && rtype != nullptr) {
    if (fromR0 && std::string(rtype) == "links") {
      ++gMessages;
      zoxqm_u32 bytes = 0;
      (void)zoxqmMsg_GetByteSize(message, &bytes);
      gBytes += bytes;
    }
    routerDispatch(to, fromR0 ? gNewSlot : gR0Slot, rtype, message);
  }
  releaseInstance(__FILE__, __LINE__);
}

size_t entries(const char* name) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, name, __FILE__, __LINE__)) return 0;
  const size_t n = linkState(instance).entryCount;
  releaseInstance(__FILE__, __LINE__);
  return n;
}

void BM_InitialTableSync(benchmark::State& state) {
  gDaemonOptions.idle = false;  // the send timers run for real
  setLinkStateSend(handOver);
  for (auto _ : state) {
    state.PauseTiming();
    if (addRouter("r0", 0, nullptr, 0) != ZOXQM_OK ||
        addRouter("a-new", 0, nullptr, 0) != ZOXQM_OK) {
      state.SkipWithError("addRouter");
      break;
    }
    buildNetwork("r0", 1000);
    const size_t want = entries("r0") + 1;  // and the new link
    RouterInstance* instance = nullptr;
    if (rmanAcquireInstance(&instance, 0, "r0", __FILE__, __LINE__)) {
      gR0Slot = allocateSlot(instance, false);
      nameNeighborSlot(instance, gR0Slot, "a-new");
      instance->slots[gR0Slot].configured = true;
      releaseInstance(__FILE__, __LINE__);
    }
    instance = nullptr;
    if (rmanAcquireInstance(&instance, 0, "a-new", __FILE__, __LINE__)) {
      gNewSlot = allocateSlot(instance, false);
      nameNeighborSlot(instance, gNewSlot, "r0");
      instance->slots[gNewSlot].configured = true;
      instance->slots[gNewSlot].state = kSlotConnected;
      releaseInstance(__FILE__, __LINE__);
    }
    gMessages = 0;
    gBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    instance = nullptr;
    if (rmanAcquireInstance(&instance, 0, "r0", __FILE__, __LINE__)) {
      neighborConnected(instance, gR0Slot, 1, 8, 4, 5);
      releaseInstance(__FILE__, __LINE__);
    }
    while (entries("a-new") < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    state.counters["messages"] = gMessages;
    state.counters["bytes_per_message"] = gMessages > 0 ? gBytes / gMessages : 0;
    state.counters["seconds"] = seconds;
    state.counters["ratio"] = seconds / (gMessages * 0.001 + 0.5);
    (void)removeRouter("a-new");
    (void)removeRouter("r0");
    state.ResumeTiming();
  }
  setLinkStateSend(nullptr);
  gDaemonOptions.idle = true;
}
BENCHMARK(BM_InitialTableSync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return routerbench::runBenchmarks(argc, argv); }
