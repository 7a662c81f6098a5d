// Framed messages between two processes (fork) over loopback TCP and a
// local socket, beside the raw socket's bulk bandwidth in the same run.
// BM_Framed reuses one message (the stream's own cost) and sends in explicit
// batches of 256, BM_FramedPlain the same in a plain loop (one write
// per enqueue while the socket has room), BM_FramedBuild builds one per send. The raw rows are the
// socket's own bandwidth: one cache-resident block rewritten (ceiling), and a 32 MiB working set
// walked in order like the framed ring's. Counters: messages per second, payload MB/s and the
// sender's write calls per message. BM_FramedCompressed sends text-like payloads over links with
// the compression filter, BM_FramedText the same over plain links; the compressed rows also give
// zlib's own deflate of the same bytes in one thread (zlib_MB/s), the payload rate as a share of it
// (vs_zlib) and the compressed bytes per framed byte (wire/plain).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libqm/net/ipq_twoproc.hpp"

namespace {

using zoxqm::ipq::twoproc::Mode;
using zoxqm::ipq::twoproc::Options;
using zoxqm::ipq::twoproc::Run;

// zlib's own deflate of the bytes a compressed row sends, in one thread at
// the default level, in streams of 65536 input bytes as the filter makes
// them at level 10: payload MB/s, the reference of the filter's rows.
double zlibDeflateMBps(zoxqm_u32 payload) {
  const size_t ring = std::min<size_t>(
      1024, std::max<size_t>(1, zoxqm::ipq::twoproc::kWorkingSet / (payload + 64)));
  const std::string text = zoxqm::ipq::twoproc::textCorpus(ring * payload);
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return 0;
  std::vector<unsigned char> out(20480);
  const zoxqm_u64 volume = 256ull << 20;
  zoxqm_u64 done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < volume) {
    for (size_t at = 0; at < text.size(); at += 65536) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()) + at);
      z.avail_in = static_cast<uInt>(std::min<size_t>(65536, text.size() - at));
      int rc;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, Z_FINISH);
      } while (rc == Z_OK);
      deflateReset(&z);
      done += std::min<size_t>(65536, text.size() - at);
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  deflateEnd(&z);
  return static_cast<double>(done) / s / 1e6;
}

// range(0): payload bytes; range(1): 1 local socket, 0 TCP.
void run(benchmark::State& state, Mode mode, zoxqm_u32 batch = 256, Options opt = {}) {
  const auto payload = static_cast<zoxqm_u32>(state.range(0));
  const bool local = state.range(1) != 0;
  // Every row moves the same volume (message counts capped): a short run
  // would mostly measure the first pass, while the sender's pages and the
  // socket's buffers are still cold. Compressed rows move less: deflate
  // runs at tens of MB/s.
  const zoxqm_u64 volume = (opt.text ? 256ull : 2048ull) << 20;
  const zoxqm_u64 count = std::min<zoxqm_u64>(2000000, std::max<zoxqm_u64>(2000, volume / payload));
  double seconds = 0, messages = 0, bytes = 0, writes = 0, wire = 0, framed = 0;
  for (auto _ : state) {
    const auto r = Run(local, mode, count, payload, 300, batch, opt);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    messages += static_cast<double>(count);
    bytes += static_cast<double>(count) * payload;
    writes += static_cast<double>(r.writes);
    wire += static_cast<double>(r.wireBytes);
    framed += static_cast<double>(r.framedBytes);
  }
  state.counters["msgs/s"] = messages / seconds;
  state.counters["MB/s"] = bytes / seconds / 1e6;
  if (mode != Mode::kRaw && mode != Mode::kRawRing)
    state.counters["writes/msg"] = writes / messages;
  if (opt.compressed) {
    const double zlib = zlibDeflateMBps(payload);
    state.counters["zlib_MB/s"] = zlib;
    state.counters["vs_zlib"] = bytes / seconds / 1e6 / zlib;
    state.counters["wire/plain"] = wire / framed;
  }
}

void BM_Framed(benchmark::State& state) { run(state, Mode::kFramed); }
void BM_FramedPlain(benchmark::State& state) { run(state, Mode::kFramed, 0); }
void BM_FramedBuild(benchmark::State& state) { run(state, Mode::kFramedBuild); }
void BM_RawSocket(benchmark::State& state) { run(state, Mode::kRaw); }
void BM_RawSocketRing(benchmark::State& state) { run(state, Mode::kRawRing); }
// Text-like payloads over a compressed link, and the plain link for scale.
void BM_FramedText(benchmark::State& state) {
  run(state, Mode::kFramed, 256, Options{false, true});
}
void BM_FramedCompressed(benchmark::State& state) {
  run(state, Mode::kFramed, 256, Options{true, true});
}

// Each run moves payloads of the given sizes over TCP (local 0) and a local
// socket (local 1) once, timed by the two processes themselves.
void Sizes(benchmark::internal::Benchmark* b, std::vector<int64_t> payloads) {
  b->ArgsProduct({payloads, {0, 1}})
      ->ArgNames({"payload", "local"})
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Framed)->Apply([](auto* b) { Sizes(b, {16, 128, 1024, 65536}); });
BENCHMARK(BM_FramedPlain)->Apply([](auto* b) { Sizes(b, {16, 128, 1024}); });
BENCHMARK(BM_FramedBuild)->Apply([](auto* b) { Sizes(b, {128, 65536}); });
BENCHMARK(BM_RawSocket)->Apply([](auto* b) { Sizes(b, {65536}); });
BENCHMARK(BM_RawSocketRing)->Apply([](auto* b) { Sizes(b, {65536}); });
BENCHMARK(BM_FramedText)->Apply([](auto* b) { Sizes(b, {1024, 65536}); });
BENCHMARK(BM_FramedCompressed)->Apply([](auto* b) { Sizes(b, {1024, 65536}); });

// Round trip of a lone message: the far stream's data callback sends each
// message straight back, and the next goes only once the reply has come (a
// request/reply client; writes after an idle period). range(0): 1 local
// socket, 0 TCP.
struct Echo {
  _zoxqmIPQ back = nullptr;
  std::atomic<zoxqm_u64> replies{0};
  static void OnRequest(_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
    auto* e = static_cast<Echo*>(arg);
    for (zoxqm_u32 i = 0; i < msgs->nU; i++) {
      auto m = static_cast<zoxqmMsg>(msgs->a[i]);
      (void)_zoxqmIPQ_Enqueue(e->back, m, ZOXQM_FALSE);  // a failure stalls the run, which shows
      zoxqmMsg_Destroy(m);
    }
  }
  static void OnReply(_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
    auto* e = static_cast<Echo*>(arg);
    for (zoxqm_u32 i = 0; i < msgs->nU; i++) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));
    e->replies.fetch_add(msgs->nU, std::memory_order_release);
  }
};

void BM_FramedRoundTrip(benchmark::State& state) {
  const bool local = state.range(0) != 0;
  if (zoxqm_Open() != ZOXQM_OK) {
    state.SkipWithError("open");
    return;
  }
  _zoxqmTcpSocket listener = nullptr, client = nullptr, server = nullptr;
  char dir[] = "/tmp/zoxqm-rtt-XXXXXX";
  char where[256] = {};
  bool ok = _zoxqmTcpSocket_CreateListen(&listener, ZOXQMTCPSOCKET_GUILD_NONE, 2,
                                         local ? ZOXQM_TRUE : ZOXQM_FALSE) == ZOXQMTCPSOCKET_OK;
  if (ok && local) {
    ok = mkdtemp(dir) != nullptr;
    snprintf(where, sizeof where, "%s/ipc.rtt", dir);
    ok = ok && _zoxqmTcpSocket_BindLocal(listener, where) == ZOXQMTCPSOCKET_OK;
  } else if (ok) {
    ok = _zoxqmTcpSocket_BindInet(listener, htonl(INADDR_LOOPBACK), 0, ZOXQM_TRUE) ==
         ZOXQMTCPSOCKET_OK;
  }
  ok = ok && _zoxqmTcpSocket_Listen(listener) == ZOXQMTCPSOCKET_OK &&
       _zoxqmTcpSocket_CreateConnect(&client, ZOXQMTCPSOCKET_GUILD_NONE, 2,
                                     local ? ZOXQM_TRUE : ZOXQM_FALSE) == ZOXQMTCPSOCKET_OK;
  if (ok) {
    const _zoxqmTcpSocketError e =
        local ? _zoxqmTcpSocket_ConnectLocal(client, where)
              : _zoxqmTcpSocket_ConnectInet(client, htonl(INADDR_LOOPBACK), listener->boundPort);
    ok = e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK;
  }
  ok = ok && _zoxqmTcpSocket_Accept(listener, &server, 2) == ZOXQMTCPSOCKET_OK &&
       _zoxqmTcpSocket_WaitForConnectionComplete(client, 10) == ZOXQM_OK;
  _zoxqmIPQ a = nullptr, b = nullptr;
  Echo echo;
  ok = ok && _zoxqmIPQ_Create(&a, nullptr, client) == ZOXQM_OK;
  client = nullptr;
  ok = ok && _zoxqmIPQ_Create(&b, nullptr, server) == ZOXQM_OK;
  server = nullptr;
  echo.back = b;
  ok = ok && _zoxqmIPQ_SetDataCB(b, 2, Echo::OnRequest, &echo) == ZOXQM_OK &&
       _zoxqmIPQ_SetDataCB(a, 2, Echo::OnReply, &echo) == ZOXQM_OK;
  zoxqmMsg m = nullptr;
  ok = ok && zoxqmMsg_Create(&m) == ZOXQM_OK && zoxqmMsg_AddU32Ex(m, "seq", 1, 0) == ZOXQM_OK &&
       zoxqmMsg_AddOpaqueEx(m, "data", std::string(128, 'p').data(), 128, 0) == ZOXQM_OK;
  if (!ok) state.SkipWithError("stream pair");
  zoxqm_u64 sent = 0;
  for (auto _ : state) {
    if (!ok) break;
    if (_zoxqmIPQ_Enqueue(a, m, ZOXQM_FALSE) != ZOXQM_OK) {
      state.SkipWithError("enqueue");
      break;
    }
    ++sent;
    while (echo.replies.load(std::memory_order_acquire) < sent) {
    }
  }

  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (a != nullptr) (void)_zoxqmIPQ_Destroy(a, ZOXQM_FALSE);  // teardown of a bench pair
  if (b != nullptr) (void)_zoxqmIPQ_Destroy(b, ZOXQM_FALSE);
  _zoxqmTcpSocket_Destroy(client);
  _zoxqmTcpSocket_Destroy(server);
  _zoxqmTcpSocket_Destroy(listener);
  zoxqm_Close();
  if (local) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FramedRoundTrip)
    ->ArgName("local")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
