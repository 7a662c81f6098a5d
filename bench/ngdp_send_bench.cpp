// The broadcast sender's work per batch of one small message in ns: the
// packing, the session's numbering and kept packet, the first send and the
// trim, in virtual time against a send primitive that drops the datagram.
// With a reliability of 0 nothing is kept, so the session stays the same
// size however long the run; with 60 s every packet is kept (the store's
// own cost included, its memory growing with the run).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "libqm/msg/msg.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "zoxqm/msg.h"

namespace {

void BM_SendOneMessageBatch(benchmark::State& state) {
  const zoxqm_f64 reliability = static_cast<zoxqm_f64>(state.range(0));
  NgdpTestCore core(false, false, reliability);
  if (core.initStatus != ZOXQM_OK || core.openStatus != ZOXQM_OK) {
    state.SkipWithError("no NGDP module");
    return;
  }
  NgdpSeams seams = ngdpSeams();
  seams.send = [](zoxqm_ipaddr32, zoxqm_ipport16, const void*, zoxqm_u32, const void*, zoxqm_u32,
                  zoxqm_ipaddr32, zoxqm_ipport16, bool) {};
  seams.sendMany = [](zoxqm_ipaddr32, zoxqm_ipport16, const McastOutDatagram*, zoxqm_u32) {};
  ngdpInstallSeams(&seams);
  DaemonNetwork send;
  send.isSend = true;
  send.port = core.port;
  send.interfaceAddress = core.interfaceAddress;
  send.address[0] = core.group;
  send.groupCount = 1;
  send.service = &core.service;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK || zoxqmMsg_AddU32Ex(m, "n", 7, 0) != ZOXQM_OK ||
      _zoxqmMsg_Buffer(m) == nullptr) {
    state.SkipWithError("no message");
    return;
  }
  m->port = core.port;
  m->source = core.interfaceAddress;
  m->destination = core.group;
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  (void)_zoxqmDpa_Add(batch, m);
  for (auto _ : state) {
    if (ngdpModule().ngdpSendBroadcast(&send, batch) != ZOXQM_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ngdpModule().ngdpStopNetwork(&send, true);
  _zoxqmDpa_Destroy(batch);
  _zoxqmMsg_Release(m);
}
BENCHMARK(BM_SendOneMessageBatch)->Arg(0)->Arg(60);

}  // namespace

BENCHMARK_MAIN();
