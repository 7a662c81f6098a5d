// Pieces the in-process router benchmarks share: the library opened
// quietly with the router manager (and closed again), entry into a named
// instance, a neighbour slot made by hand, and a path from an instance to
// a source through one neighbour, and a main that runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "qmd/router/link_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/shortest_paths.h"
#include "zoxqm/library.h"

namespace routerbench {

// The library open, its error lines gone (a benchmark's output is its
// figures), the daemon idle and the router manager made. False on failure.
inline bool openRouterLibrary() {
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  if (zoxqm_Open() != ZOXQM_OK) return false;
  gDaemonOptions.idle = true;
  return rmanInit() == ZOXQM_OK;
}

// The routers first; then the library, whose close joins the timer thread
// (a router timer may still fire after its router went, and it enters
// through the manager); only then the manager's memory, as the daemon
// frees it. Freed before the close, a late timer locked the freed
// manager's mutex and the close waited for that thread for ever.
inline void closeRouterLibrary() {
  rmanShutdown();
  zoxqm_Close();
  rmanFree();
}

// A benchmark program's main: the library opened as above around the
// registered benchmarks.
inline int runBenchmarks(int argc, char** argv) {
  if (!openRouterLibrary()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  closeRouterLibrary();
  return 0;
}

// Runs f(instance) inside the manager's entry for the instance `name`.
template <typename F>
void in(const char* name, F f) {
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, name, __FILE__, __LINE__)) return;
  f(instance);
  releaseInstance(__FILE__, __LINE__);
}

// A configured neighbour slot of cost 1, defined or connected.
inline zoxqm_u32 neighbour(RouterInstance* instance, const char* name, bool connected) {
  const zoxqm_u32 slot = allocateSlot(instance, false);
  nameNeighborSlot(instance, slot, name);
  instance->slots[slot].configured = true;
  instance->slots[slot].cost = 1;
  instance->slots[slot].state = connected ? kSlotConnected : kSlotDefined;
  return slot;
}

// The instance `self` reaches `source` through its neighbour `via` on
// `viaSlot` (links both ways, as the paths want them); routes computed.
inline void routeThrough(RouterInstance* instance, const char* self, const char* via,
                         zoxqm_u32 viaSlot, const char* source) {
  const int me = nodeIndex(instance, self);
  const int v = nodeIndex(instance, via);
  const int src = nodeIndex(instance, source);
  (void)setOwnLink(instance, me, v, 1, static_cast<int>(viaSlot));
  const zoxqm_i64 now = linkStateClock();
  (void)updateLinkState(instance, v, me, kLinkReceived, 1, 1, now, -1);
  (void)updateLinkState(instance, v, src, kLinkReceived, 1, 1, now, -1);
  (void)updateLinkState(instance, src, v, kLinkReceived, 1, 1, now, -1);
  (void)computeRoutes(instance);
}

// A message's envelope bytes, as a link or a daemon hands them over.
inline std::vector<zoxqm_u8> envelopeBytes(zoxqmMsg m) {
  std::vector<zoxqm_u8> out;
  const void* bytes = nullptr;
  if (zoxqmMsg_GetAsEnvelopeBytes(m, &bytes) == ZOXQM_OK) {
    const auto* b = static_cast<const zoxqm_u8*>(bytes);
    const zoxqm_u32 n =
        (zoxqm_u32{b[0]} << 24) | (zoxqm_u32{b[1]} << 16) | (zoxqm_u32{b[2]} << 8) | b[3];
    out.assign(b, b + n);
  }
  return out;
}

// The message made from those bytes, in its data view (NULL on failure).
inline zoxqmMsg received(const std::vector<zoxqm_u8>& bytes) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) return nullptr;
  (void)_zoxqmMsg_ConvertEnvelopeToData(m);
  return m;
}

}  // namespace routerbench
