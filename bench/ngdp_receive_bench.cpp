// The broadcast receiver's work per data packet in ns, on the loss-free
// path: the receive thread's pre-check, the reception checks, the session
// and peer look-up with its address check, the sequence check and the
// in-order hand-over, in virtual time against a core whose inbound queue
// only lets the buffer go.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"

namespace {

void BM_ReceiveInOrder(benchmark::State& state) {
  NgdpTestCore core;
  if (core.initStatus != ZOXQM_OK || core.openStatus != ZOXQM_OK) {
    state.SkipWithError("no NGDP module");
    return;
  }
  McastCore c = mcastCore();
  c.enqueueInbound = [](DaemonNetwork*, _zoxqmBuffer buffer, zoxqm_ipport16, zoxqm_ipaddr32,
                        zoxqm_ipaddr32, zoxqm_u32, zoxqm_u32, bool, bool,
                        zoxqm_ipport16) { _zoxqmBuffer_Release(buffer); };
  installMcastCore(&c);
  const zoxqm_ipaddr32 remote = inet_addr("10.0.0.9");
  NgdpHeader h;
  h.sourceId = remote;
  h.instanceId = 77;
  h.type = NGDP_DATA;
  h.sequence = kNgdpFirstSequence;
  h.field18 = 0x4000 | 1;
  h.totalLength = h.fragmentLength = static_cast<zoxqm_u32>(state.range(0));
  _zoxqmBuffer buffer = ngdpNewPacketBuffer();
  const zoxqm_u32 length = ngdpEncodeHeader(h, buffer->data) + h.fragmentLength;
  std::memset(buffer->data + kNgdpLongHeader, 'x', h.fragmentLength);
  zoxqm_u32 seq = kNgdpFirstSequence;
  // The daemon's receive thread stamps each batch with its arrival time.
  const zoxqm_f64 arrived = core.time.now();
  for (auto _ : state) {
    ngdpSetSequence(buffer->data, seq++);
    core.receiveAt(arrived, buffer, length, remote, htons(40001));
  }
  state.SetItemsProcessed(state.iterations());
  _zoxqmBuffer_Release(buffer);
}
// Payloads of 100 bytes and of a full packet (compare pgm_bench).
BENCHMARK(BM_ReceiveInOrder)->Arg(100)->Arg(1432);

}  // namespace

BENCHMARK_MAIN();
