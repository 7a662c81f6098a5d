// Certified transports' control path against plain request/reply, through
// one qmd from the build, in one process with two network transports:
//
// - BM_SearchRoundTrip: one certified transport searches another (ANR on
//   "_QMCM.SEARCH.<name>"), which answers with ANN; the iteration ends when
//   the searcher's control thread has taken the answer as the peer's
//   address. BM_PlainRequest is zoxqmTransport_SendRequest to a listener
//   that replies, over the same daemon. Compare their times.
// - BM_CreateDestroy/<peers>: create a certified transport, give it that
//   many peers (each listens on two subjects) and destroy it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/bench_ok.hpp"
#include "libqmcm/cm_peer.h"
#include "tests/support/qmd_fixture.hpp"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using zoxqm::bench::Ok;

struct Setup {
  qmtest::QmdDaemon qmd{qmtest::QmdDaemon::Settings{{"-no-http"}, {}}, QMD_PROGRAM};
  zoxqmTransport ta = 0, tb = 0;
  zoxqmcmTransport searcher = 0, searched = 0;
  zoxqmEvent echo = 0;
  zoxqmDispatcher dispatcher = 0;
  bool ok = false;

  static void onEcho(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* s = static_cast<Setup*>(closure);
    zoxqmMsg reply = nullptr;
    if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
    (void)zoxqmTransport_SendReply(s->tb, reply, m);
    zoxqmMsg_Destroy(reply);
  }

  Setup() {
    if (!qmd.start() || zoxqm_Open() != ZOXQM_OK) return;
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
    ok = zoxqmTransport_Create(&ta, nullptr, nullptr, daemon.c_str()) == ZOXQM_OK &&
         zoxqmTransport_Create(&tb, nullptr, nullptr, daemon.c_str()) == ZOXQM_OK &&
         zoxqmEvent_CreateListener(&echo, ZOXQM_DEFAULT_QUEUE, onEcho, tb, "bench.echo", this) ==
             ZOXQM_OK &&
         zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE) == ZOXQM_OK &&
         zoxqmcmTransport_Create(&searcher, ta, "bench.searcher", ZOXQM_FALSE, nullptr, ZOXQM_FALSE,
                                 nullptr) == ZOXQM_OK &&
         zoxqmcmTransport_Create(&searched, tb, "bench.searched", ZOXQM_FALSE, nullptr, ZOXQM_FALSE,
                                 nullptr) == ZOXQM_OK;
  }
  ~Setup() {
    if (searcher != 0) zoxqmcmTransport_Destroy(searcher);
    if (searched != 0) zoxqmcmTransport_Destroy(searched);
    if (dispatcher != 0) zoxqmDispatcher_Destroy(dispatcher);
    zoxqm_Close();
    qmd.stop();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

_zoxqmcmTransport lockRecord(zoxqmcmTransport id) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_TRUE, 0) != ZOXQM_OK)
    return nullptr;
  return static_cast<_zoxqmcmTransport>(p);
}

void BM_SearchRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("setup");
  _zoxqmcmTransport cm = lockRecord(s.searcher);
  if (cm == nullptr) return state.SkipWithError("record");
  _zoxqmcmPeer peer = nullptr;
  const zoxqm_status made =
      _zoxqmcmPeer_UpdateByName(cm, "bench.searched", nullptr, nullptr, &peer);
  _zoxqmObjectId_Unlock(cm);
  if (!Ok(state, made, "_zoxqmcmPeer_UpdateByName")) return;
  for (auto _ : state) {
    _zoxqmObjectId_Lock(cm);
    _zoxqmcmPeer_Gone(peer);  // the answer then sets the address again
    const zoxqm_status sent = _zoxqmcmPeer_SendAreYouThere(peer);
    _zoxqmObjectId_Unlock(cm);
    if (!Ok(state, sent, "_zoxqmcmPeer_SendAreYouThere")) break;
    // Yielding, so that the control threads get the processor on a loaded
    // machine as the request's waiter does by blocking.
    while (__atomic_load_n(&peer->inbox, __ATOMIC_ACQUIRE) == nullptr) std::this_thread::yield();
  }
  _zoxqmObjectId_Lock(cm);
  _zoxqmcmPeer_Destroy(peer);
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
}
BENCHMARK(BM_SearchRoundTrip)->UseRealTime();

void BM_PlainRequest(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("setup");
  for (auto _ : state) {
    zoxqmMsg m = nullptr, reply = nullptr;
    if (!Ok(state, zoxqmMsg_Create(&m), "zoxqmMsg_Create")) break;
    (void)zoxqmMsg_SetSendSubject(m, "bench.echo");
    const zoxqm_status st = zoxqmTransport_SendRequest(s.ta, m, &reply, 5.0);
    zoxqmMsg_Destroy(m);
    if (!Ok(state, st, "zoxqmTransport_SendRequest")) break;
    zoxqmMsg_Destroy(reply);
  }
}
BENCHMARK(BM_PlainRequest)->UseRealTime();

void BM_CreateDestroy(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("setup");
  const int peers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    zoxqmcmTransport id = 0;
    if (!Ok(state,
            zoxqmcmTransport_Create(&id, s.ta, "bench.churn", ZOXQM_FALSE, nullptr, ZOXQM_FALSE,
                                    nullptr),
            "zoxqmcmTransport_Create"))
      break;
    _zoxqmcmTransport cm = lockRecord(id);
    zoxqm_status st = cm != nullptr ? ZOXQM_OK : ZOXQM_INVALID_TRANSPORT;
    for (int i = 0; i < peers && st == ZOXQM_OK; ++i)
      st = _zoxqmcmPeer_UpdateByName(cm, ("bench.peer." + std::to_string(i)).c_str(), nullptr,
                                     nullptr, nullptr);
    if (cm != nullptr) _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
    const zoxqm_status gone = zoxqmcmTransport_Destroy(id);
    if (!Ok(state, st, "_zoxqmcmPeer_UpdateByName") || !Ok(state, gone, "Destroy")) break;
  }
}
BENCHMARK(BM_CreateDestroy)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
