// Network transport send path and connect time against the scripted daemon
// peer reading and dropping everything: messages per second of
// zoxqmTransport_Send and of zoxqmTransport_Sendv with 128 messages, for
// 16-, 128- and 1024-byte payloads, with the socket writes per message (the
// coalescing), and zoxqmTransport_Create's p50 and p99 over 1000 creates on
// a local socket and on loopback TCP. bench/ipq_bench's bare framed stream
// is the reference for the send rates.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/transport/tnet.h"
#include "tests/support/daemon_peer.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using zoxqm::testing::DaemonPeer;

// Measures a transport connected to a scripted peer. Setup opens the library, starts the peer and
// connects; the send benchmarks check its ok flag, then send one prebuilt message repeatedly and
// divide the growth in socket writes by the messages sent. The connect benchmark does its own
// setup, because it needs a choice of socket type and creates its transports inside the loop. In
// both cases transports are destroyed before the library closes, and the peer stops last.
struct Setup {
  DaemonPeer peer;
  zoxqmTransport t = 0;
  bool ok = false;
  Setup() {
    zoxqm_Open();
    peer.Configure([](DaemonPeer::Script& s) { s.discard = true; });
    // The short circuit matters: peer.port is read only after StartTcp has succeeded.
    ok = peer.StartTcp() &&
         zoxqmTransport_Create(&t, nullptr, nullptr,
                               ("tcp:" + std::to_string(peer.port)).c_str()) == ZOXQM_OK;
  }
  ~Setup() {
    if (t != 0) zoxqmTransport_Destroy(t);
    zoxqm_Close();
    peer.Stop();
  }
  // Returns the link's running total of write attempts, or 0 when the transport can't be resolved
  // or has no link. The link pointer is checked and used under the connection lock, and the
  // reference from the lookup is given back before returning.
  zoxqm_u32 Writes() {
    _zoxqmTransport r = nullptr;
    if (_zoxqmTransport_Get(t, ZOXQM_FALSE, &r) != ZOXQM_OK) return 0;
    zoxqm_u32 n = 0;
    _zoxqmMutex_Lock(r->connection->lock);
    if (r->connection->daemonLink != nullptr)
      n = _zoxqmIPQ_GetWriteAttempts(r->connection->daemonLink);
    _zoxqmMutex_Unlock(r->connection->lock);
    _zoxqmObjectId_ReleaseEx(r, ZOXQM_FALSE);
    return n;
  }
};

zoxqmMsg Payload(zoxqm_u32 bytes) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "bench.link");
  std::string data(bytes, 'x');
  zoxqmMsg_AddOpaqueEx(m, "d", data.data(), bytes, 0);
  return m;
}

void BM_LinkSend(benchmark::State& state) {
  Setup s;
  if (!s.ok) {
    state.SkipWithError("no link");
    return;
  }
  zoxqmMsg m = Payload(static_cast<zoxqm_u32>(state.range(0)));
  // Taking a baseline leaves the writes made while connecting out of the ratio.
  const zoxqm_u32 w0 = s.Writes();
  zoxqm_u64 sent = 0;
  for (auto _ : state) {
    zoxqmTransport_Send(s.t, m);
    ++sent;
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  // A value below 1 means messages shared writes: 1000 messages in 50 writes give 0.05. The
  // transport must still exist here, as Writes looks it up.
  state.counters["writes_per_msg"] =
      static_cast<double>(s.Writes() - w0) / static_cast<double>(sent);
  zoxqmMsg_Destroy(m);
}
BENCHMARK(BM_LinkSend)->Arg(16)->Arg(128)->Arg(1024)->UseRealTime();

void BM_LinkSendv128(benchmark::State& state) {
  Setup s;
  if (!s.ok) {
    state.SkipWithError("no link");
    return;
  }
  zoxqmMsg m = Payload(static_cast<zoxqm_u32>(state.range(0)));
  // All 128 slots hold the same message handle, so it is destroyed just once at the end.
  std::vector<zoxqmMsg> v(128, m);
  const zoxqm_u32 w0 = s.Writes();
  zoxqm_u64 sent = 0;
  for (auto _ : state) {
    zoxqmTransport_Sendv(s.t, v.data(), 128);
    sent += 128;
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["writes_per_msg"] =
      static_cast<double>(s.Writes() - w0) / static_cast<double>(sent);
  zoxqmMsg_Destroy(m);
}
BENCHMARK(BM_LinkSendv128)->Arg(16)->Arg(128)->Arg(1024)->UseRealTime();

// 1000 creates and destroys; p50 and p99 of the create alone.
void BM_LinkConnect(benchmark::State& state) {
  const bool local = state.range(0) == 1;
  char tmpl[] = "/tmp/qmlinkbenchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no directory");
    return;
  }
  // The peer's local socket is created in this directory, while the daemon string names only
  // "bench"; the variable supplies the directory and so must be set before the first create.
  setenv("ZOXQM_IPC_DIR", tmpl, 1);
  zoxqm_Open();
  DaemonPeer peer;
  const bool up = local ? peer.StartLocal(std::string(tmpl) + "/ipc.bench") : peer.StartTcp();
  const std::string daemon = local ? "ipc:bench" : "tcp:" + std::to_string(peer.port);
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    // If the peer did not start, no creates run, us stays empty and the percentile counters are
    // left out.
    for (int i = 0; up && i < 1000; ++i) {
      zoxqmTransport t = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const zoxqm_status st = zoxqmTransport_Create(&t, nullptr, nullptr, daemon.c_str());
      // The sample is taken before the status check and the destroy, so teardown is not part of
      // it.
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (st != ZOXQM_OK) {
        state.SkipWithError("create failed");
        break;
      }
      zoxqmTransport_Destroy(t);
    }
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // With 1000 samples these pick sorted indexes 500 and 990.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  zoxqm_Close();
  peer.Stop();
  // rmdir removes only an empty directory, so it comes after the peer has stopped.
  rmdir(tmpl);
}
// One iteration already holds the 1000 creates; its reported time includes the destroys, so the
// counters carry the connect result.
BENCHMARK(BM_LinkConnect)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
