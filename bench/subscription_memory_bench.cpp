// What one subscribed subject costs the routing engine against what the
// client library's subscription tree costs for the same subject, in bytes
// of the heap (glibc's mallinfo2, all arenas).
//
// Router: one instance "ra" whose neighbour "w" subscribes N subjects
// (1,000 a message) from the source "src1", which ra reaches through its
// neighbour "zz"; router time runs virtually, so the metered sender passes
// every subscription on to zz (into nothing). `queued_B` is the cost per
// subject with every request still queued for zz, `held_B` once the
// sender has drained (the subject wanted by w and sent through zz). Each
// figure is that of a second storm on the same instance after the first
// was cancelled: the library's message pools have grown by then.
//
// Client: the same subjects inserted into a subscription tree on the
// heap, one item each (`tree_B`).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "libqm/subject/sublist.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_virtual_time.hpp"
#include "qmd/router/subscriptions.h"
#include "router_bench_kit.hpp"

namespace {

using routerbench::in;
using routerbench::neighbour;

// Subject i: four tokens, a few of them shared (as services name theirs).
std::string subject(int i) {
  return "east.svc" + std::to_string(i % 50) + ".host" + std::to_string(i) + ".value";
}

size_t heapInUse() { return mallinfo2().uordblks; }

void nowhere(RouterInstance*, zoxqm_u32, zoxqmMsg) {}

std::vector<zoxqmMsg> requests(const char* rtype, int subjects) {
  std::vector<zoxqmMsg> out;
  for (int base = 0; base < subjects; base += 1000) {
    zoxqmMsg m = newProtocolMessage(rtype);
    (void)zoxqmMsg_AddU8Ex(m, "hop", 0, 0);
    for (int i = base; i < base + 1000 && i < subjects; ++i)
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject(i).c_str(), 0);
    (void)zoxqmMsg_AddStringEx(m, "src", "src1", 0);
    out.push_back(m);
  }
  return out;
}

size_t queuedWith(const char* name) {
  size_t n = 0;
  in(name, [&](RouterInstance* instance) { n = subscriptionCounts(instance).queued; });
  return n;
}

void drain() {
  for (int i = 0; i < 100000 && queuedWith("ra") != 0; ++i) advanceVirtualTime(1);
  advanceVirtualTime(1);
}

void BM_RouterBytesPerSubject(benchmark::State& state) {
  const int subjects = static_cast<int>(state.range(0));
  gDaemonOptions.idle = false;
  installVirtualTime(1000);
  setLinkStateSend(nowhere);
  for (auto _ : state) {
    if (addRouter("ra", 0, nullptr, 0) != ZOXQM_OK) {
      state.SkipWithError("addRouter");
      break;
    }
    zoxqm_u32 w = 0;
    in("ra", [&](RouterInstance* instance) {
      const zoxqm_u32 zz = neighbour(instance, "zz", true);
      routerbench::routeThrough(instance, "ra", "zz", zz, "src1");
      w = neighbour(instance, "w", true);
    });
    std::vector<zoxqmMsg> subscribes = requests("rsub", subjects);
    std::vector<zoxqmMsg> cancels = requests("rcan", subjects);
    auto dispatch = [&](const std::vector<zoxqmMsg>& batch, const char* rtype) {
      for (zoxqmMsg m : batch)
        in("ra", [&](RouterInstance* instance) { routerDispatch(instance, w, rtype, m); });
    };
    size_t before = 0, queued = 0, held = 0;
    for (int round = 0; round < 2; ++round) {
      drain();
      before = heapInUse();
      dispatch(subscribes, "rsub");
      queued = heapInUse();
      drain();
      held = heapInUse();
      dispatch(cancels, "rcan");
      drain();
    }
    for (zoxqmMsg m : subscribes) zoxqmMsg_Destroy(m);
    for (zoxqmMsg m : cancels) zoxqmMsg_Destroy(m);
    (void)removeRouter("ra");
    advanceVirtualTime(1);
    const double n = subjects;
    state.counters["queued_B"] = (static_cast<double>(queued) - static_cast<double>(before)) / n;
    state.counters["held_B"] = (static_cast<double>(held) - static_cast<double>(before)) / n;
  }
  setLinkStateSend(nullptr);
  uninstallVirtualTime();
  gDaemonOptions.idle = true;
}
BENCHMARK(BM_RouterBytesPerSubject)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ClientTreeBytesPerSubject(benchmark::State& state) {
  const int subjects = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<zoxqm_u8>> wire;
    for (int i = 0; i < subjects; ++i) {
      std::vector<zoxqm_u8> b(ZOXQM_SUBJECT_MAX_LENGTH + 1);
      const zoxqm_i32 len = _zoxqmSubject_InitFromString(b.data(), static_cast<zoxqm_i32>(b.size()),
                                                         subject(i).c_str());
      b.resize(len > 0 ? static_cast<size_t>(len) : 0);
      wire.push_back(std::move(b));
    }
    const size_t before = heapInUse();
    _zoxqmSublist tree = _zoxqmSublist_Create();
    for (int i = 0; i < subjects; ++i)
      _zoxqmSublist_Insert(tree, wire[static_cast<size_t>(i)].data(),
                           reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1)));
    const size_t after = heapInUse();
    _zoxqmSublist_Destroy(tree);
    state.counters["tree_B"] =
        (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(subjects);
  }
}
BENCHMARK(BM_ClientTreeBytesPerSubject)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return routerbench::runBenchmarks(argc, argv); }
