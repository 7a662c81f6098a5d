// The routing engine's work per data message, in this process: a router
// "ra" whose neighbour "zz" lies toward the source "src1" and whose
// neighbour "w" subscribed "east.>" from it. Each message is made from
// the bytes a link or a daemon hands over (as they do for every message)
// and given to the router, whose send goes nowhere (one per message,
// checked):
//   received        the message made from its bytes only: the floor the
//                   other rows stand on;
//   stamp           a client's message entering the routed network: its
//                   source stamped (src, hop 1), as a local network's
//                   data is before it is forwarded;
//   neighbour hop   a message from a neighbour: its hop counted up, then
//                   forwarded (the reverse-path check, the subscription
//                   look-up, the send).
// The difference to the floor is the router's own work.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/link_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/shortest_paths.h"
#include "router_bench_kit.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

zoxqm_u64 gSent = 0;
void countSend(RouterInstance*, zoxqm_u32, zoxqmMsg) { ++gSent; }

zoxqm_u32 gFromSource = 0;  // ra's slot toward src1

using routerbench::in;

// A neighbour whose link came up.
zoxqm_u32 neighbour(RouterInstance* instance, const char* name) {
  const zoxqm_u32 slot = routerbench::neighbour(instance, name, false);
  neighborConnected(instance, slot, 1, 8, 4, 5);
  return slot;
}

// ra, its two neighbours, the paths and w's subscription.
bool setUp() {
  if (addRouter("ra", 0, nullptr, 0) != ZOXQM_OK) return false;
  bool ok = false;
  in("ra", [&](RouterInstance* instance) {
    gFromSource = neighbour(instance, "zz");
    const zoxqm_u32 w = neighbour(instance, "w");
    const int src = nodeIndex(instance, "src1");
    routerbench::routeThrough(instance, "ra", "zz", gFromSource, "src1");
    zoxqmMsg ask = newProtocolMessage("rsub");
    (void)zoxqmMsg_AddU8Ex(ask, "hop", 0, 0);
    (void)zoxqmMsg_AddStringAsSubjectEx(ask, "sub", "east.>", 0);
    (void)zoxqmMsg_AddStringEx(ask, "src", "src1", 0);
    routerDispatch(instance, w, "rsub", ask);
    zoxqmMsg_Destroy(ask);
    ok = linkState(instance).routes[static_cast<size_t>(src)].slot == static_cast<int>(gFromSource);
  });
  return ok;
}

// The bytes of a data message of `payload` bytes as they arrive; with
// `routed` it carries src and hop as a neighbour's does.
std::vector<zoxqm_u8> wireBytes(size_t payload, bool routed) {
  zoxqmMsg m = nullptr;
  std::vector<zoxqm_u8> out;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return out;
  const std::string body(payload, 'x');
  (void)zoxqmMsg_AddU32Ex(m, "n", 7, 0);
  (void)zoxqmMsg_AddOpaqueEx(m, "body", body.data(), static_cast<zoxqm_u32>(body.size()), 0);
  (void)zoxqmMsg_SetSendSubject(m, "east.prices.x");
  if (routed) {
    (void)setEnvelopeString(m, "src", "src1");
    (void)setEnvelopeHop(m, 1);
  }
  out = routerbench::envelopeBytes(m);
  zoxqmMsg_Destroy(m);
  return out;
}

using routerbench::received;

enum Kind { kReceived, kStamp, kNeighbourHop };

void BM_DataMessage(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const std::vector<zoxqm_u8> bytes =
      wireBytes(static_cast<size_t>(state.range(1)), kind == kNeighbourHop);
  if (bytes.empty()) {
    state.SkipWithError("message");
    return;
  }
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
    state.SkipWithError("instance");
    return;
  }
  gSent = 0;
  for (auto _ : state) {
    zoxqmMsg m = received(bytes);
    if (kind == kStamp) {
      if (stampSource(m, "src1")) ++gSent;
    } else if (kind == kNeighbourHop) {
      neighborData(instance, gFromSource, m);
    }
    zoxqmMsg_Destroy(m);
  }
  releaseInstance(__FILE__, __LINE__);
  const zoxqm_u64 want = kind == kReceived ? 0 : state.iterations();
  if (gSent != want) state.SkipWithError("not one send per message");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataMessage)
    ->ArgNames({"kind", "bytes"})
    ->Args({kReceived, 128})
    ->Args({kStamp, 128})
    ->Args({kNeighbourHop, 128})
    ->Args({kReceived, 1024})
    ->Args({kStamp, 1024})
    ->Args({kNeighbourHop, 1024});

}  // namespace

int main(int argc, char** argv) {
  if (!routerbench::openRouterLibrary()) return 1;
  setDataSend(countSend);
  if (!setUp()) {
    fprintf(stderr, "router_data_bench: no path to src1\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setDataSend(nullptr);
  (void)removeRouter("ra");
  routerbench::closeRouterLibrary();
  return 0;
}
