// The secure link layer against plain TCP, each side run in turn within one
// row so that a machine loaded by others weighs on both alike.
//
// BM_FramedSslVsTcp: framed messages between two processes over loopback
// TCP (as ipq_bench's BM_Framed rows) and over the SSL filter (kind 3 on
// both ends, TLS 1.3, AES-256-GCM or AES-128-GCM),
// alternately, three times each. Counters: both payload rates, their ratio
// and each receiver's bytes per read call (above 16 KiB on the SSL side: a
// read takes several TLS records).
// BM_Handshakes: full connections (TCP, TLS handshake, pin check, token read
// by the server, close) per second from our client against our kind-3
// server, and `openssl s_time -new` (TLS handshake and close) against the
// same server, alternately.
// BM_AesGcmCeiling: `openssl speed -evp aes-128-gcm` at 16 KiB blocks, one
// thread: the machine's cipher ceiling.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqmsd/ssl_testkit.hpp"
#include "libqmsd/ssl_twoproc.hpp"

namespace {

using zoxqm::ipq::twoproc::Mode;
using zoxqm::ssl::testing::certs;

constexpr int kRounds = 3;

void BM_FramedSslVsTcp(benchmark::State& state) {
  if (!certs().ok()) {
    state.SkipWithError("certificates");
    return;
  }
  const auto payload = static_cast<zoxqm_u32>(state.range(0));
  const std::string suites = state.range(1) == 128 ? "TLS_AES_128_GCM_SHA256" : "";
  const zoxqm_u64 volume = 512ull << 20;
  const zoxqm_u64 count = std::min<zoxqm_u64>(2000000, std::max<zoxqm_u64>(2000, volume / payload));
  const std::string cert = certs().text("daemon.crt");
  const std::string key = certs().text("daemon.key");
  double tcpS = 0, sslS = 0, tcpB = 0, sslB = 0, tcpReads = 0, sslReads = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto t = zoxqm::ipq::twoproc::Run(false, Mode::kFramed, count, payload, 300);
      const auto s =
          zoxqm::ssl::twoproc::Run(cert, key, Mode::kFramed, count, payload, 300, 256, suites);
      if (!t.ok || !s.ok) {
        state.SkipWithError((t.ok ? "ssl: " + s.error : "tcp: " + t.error).c_str());
        return;
      }
      tcpS += t.seconds;
      sslS += s.seconds;
      tcpB += static_cast<double>(t.bytes);
      sslB += static_cast<double>(s.bytes);
      tcpReads += static_cast<double>(t.reads);
      sslReads += static_cast<double>(s.reads);
    }
    state.SetIterationTime(sslS / kRounds);
  }
  const double framedPerMsg = payload + 40.0;  // about: header and two fields
  state.counters["tcp_MB/s"] = tcpB / tcpS / 1e6;
  state.counters["ssl_MB/s"] = sslB / sslS / 1e6;
  state.counters["ssl/tcp"] = (sslB / sslS) / (tcpB / tcpS);
  state.counters["tcp_B/read"] = tcpB / payload * framedPerMsg / tcpReads;
  state.counters["ssl_B/read"] = sslB / payload * framedPerMsg / sslReads;
}
// aes: 256 OpenSSL's default TLS 1.3 suite (AES-256-GCM), 128 the client
// asks for AES-128-GCM.
BENCHMARK(BM_FramedSslVsTcp)
    ->ArgsProduct({{128, 1024, 65536}, {256, 128}})
    ->ArgNames({"payload", "aes"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Handshakes ------------------------------------------------------------

struct HandshakeFigures {
  bool ok = false;
  std::string error;
  double ours = 0;    // full connections per second, our client
  double stime = 0;   // s_time's connections per second
  double tokens = 0;  // tokens the server read
};

// One connection of our client: TLS, pin check, token; then it waits for
// the server to close (so that no token is lost to a reset).
bool clientHandshake(zoxqm_ipport16 port) {
  _zoxqmTcpSocket s = nullptr;
  if (_zoxqmTcpSocket_CreateConnect(&s, ZOXQMTCPSOCKET_GUILD_SSL_D2C, 2, ZOXQM_FALSE) !=
      ZOXQMTCPSOCKET_OK)
    return false;
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectInet(s, htonl(INADDR_LOOPBACK), port);
  bool ok = (e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) &&
            _zoxqmTcpSocket_WaitForConnectionComplete(s, 30) == ZOXQM_OK &&
            zoxqm::ssl::twoproc::detail::clientConnected(s);
  if (ok) {
    _zoxqmTcpSocket_SetBlockingMode(s, ZOXQMTCPSOCKET_BLOCKING);
    char b;
    zoxqm_u32 n = 0;
    ok = _zoxqmTcpSocket_Recv(s, &b, 1, &n) == ZOXQMTCPSOCKET_NOTCONNECTED;
  }
  _zoxqmTcpSocket_Destroy(s);
  return ok;
}

// `openssl s_time -new` for `seconds`: its connections per second, over
// the wall time of the whole program (it prints whole seconds only).
double stimeRate(zoxqm_ipport16 port, int seconds) {
  const auto start = std::chrono::steady_clock::now();
  qmtest::ChildProcess p({"openssl", "s_time", "-connect",
                          "127.0.0.1:" + std::to_string(ntohs(port)), "-new", "-time",
                          std::to_string(seconds)});
  std::string line;
  unsigned long n = 0;
  while (p.readLine(&line, seconds + 30)) {
    // "N connections in T real seconds, ..."
    const size_t at = line.find_last_of('*');
    double t = 0;
    if (sscanf(line.c_str() + (at == std::string::npos ? 0 : at + 1),
               "%lu connections in %lf real seconds", &n, &t) == 2)
      break;
    n = 0;
  }
  p.wait(30);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(n) / wall;
}

// Our client in a process of its own (a process has one flavor per kind):
// for each request of n on `ctl` it makes n connections one after another
// and answers with how many succeeded and the seconds they took; 0 ends it.
[[noreturn]] void clientProcess(int ctl) {
  using zoxqm::ipq::twoproc::detail::readAll;
  using zoxqm::ssl::twoproc::detail::writeAll;
  zoxqm_ipport16 port = 0;
  if (!readAll(ctl, &port, sizeof port)) _exit(1);
  if (zoxqm_Open() != ZOXQM_OK || !zoxqm::ssl::twoproc::detail::clientSetup()) _exit(2);
  zoxqm_u32 n = 0;
  while (readAll(ctl, &n, sizeof n) && n > 0) {
    const auto start = std::chrono::steady_clock::now();
    double done = 0;
    for (zoxqm_u32 i = 0; i < n; ++i)
      if (clientHandshake(port)) done += 1;
    const double figures[2] = {
        done, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    if (!writeAll(ctl, figures, sizeof figures)) break;
  }
  zoxqm_Close();
  _exit(0);
}

// The server (kind 3, serving one connection at a time as both clients
// make them) with our client and s_time taking turns against it.
HandshakeFigures handshakes(zoxqm_u32 perRound, int stimeSeconds) {
  using zoxqm::ipq::twoproc::detail::readAll;
  using zoxqm::ssl::twoproc::detail::writeAll;
  HandshakeFigures f;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return f;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    clientProcess(fds[0]);
  }
  close(fds[0]);
  _zoxqmTcpSocket listener = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<zoxqm_u64> tokens{0};
  std::thread server;
  double oursN = 0, oursS = 0, stime = 0;
  bool ok = zoxqm_Open() == ZOXQM_OK && zoxqm::ssl::twoproc::detail::serverSetup() &&
            _zoxqmTcpSocket_CreateListen(&listener, ZOXQMTCPSOCKET_GUILD_SSL_D2C, 2, ZOXQM_FALSE) ==
                ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_BindInet(listener, htonl(INADDR_LOOPBACK), 0, ZOXQM_TRUE) ==
                ZOXQMTCPSOCKET_OK &&
            _zoxqmTcpSocket_Listen(listener) == ZOXQMTCPSOCKET_OK;
  if (ok) {
    server = std::thread([&] {
      while (!stop.load()) {
        struct pollfd p = {__zoxqmTcpSocket_GetSocket(listener), POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        _zoxqmTcpSocket s = nullptr;
        if (_zoxqmTcpSocket_Accept(listener, &s, 2) != ZOXQMTCPSOCKET_OK) continue;
        const char* user = nullptr;
        const char* password = nullptr;
        if (_zoxqmTcpSocket_WaitForConnectionComplete(s, 30) == ZOXQM_OK &&
            _zoxqmSSL_GetUserNameWithPassword(s, &user, &password) == ZOXQM_OK && user != nullptr)
          tokens.fetch_add(1);
        _zoxqmTcpSocket_Destroy(s);
      }
    });
    const zoxqm_ipport16 port = listener->boundPort;
    ok = writeAll(fds[1], &port, sizeof port);
    for (int round = 0; ok && round < kRounds; ++round) {
      double figures[2] = {};
      ok = writeAll(fds[1], &perRound, sizeof perRound) &&
           readAll(fds[1], figures, sizeof figures) && figures[0] == perRound;
      if (!ok)
        f.error = "our client: " + std::to_string(figures[0]) + " of " + std::to_string(perRound);
      oursN += figures[0];
      oursS += figures[1];
      const double r = ok ? stimeRate(port, stimeSeconds) : 0;
      if (ok && r <= 0) f.error = "s_time";
      ok = ok && r > 0;
      stime += r;
    }
    stop = true;
    server.join();
  }
  const zoxqm_u32 end = 0;
  (void)writeAll(fds[1], &end, sizeof end);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  _zoxqmTcpSocket_Destroy(listener);
  zoxqm_Close();
  f.ok = ok;
  if (!ok && f.error.empty()) f.error = "set-up";
  f.ours = oursS > 0 ? oursN / oursS : 0;
  f.stime = stime / kRounds;
  f.tokens = static_cast<double>(tokens.load());
  return f;
}

void BM_Handshakes(benchmark::State& state) {
  if (!certs().ok()) {
    state.SkipWithError("certificates");
    return;
  }
  constexpr zoxqm_u32 kPerRound = 500;
  zoxqm::ssl::twoproc::detail::daemonCert() = certs().text("daemon.crt");
  zoxqm::ssl::twoproc::detail::daemonKey() = certs().text("daemon.key");
  for (auto _ : state) {
    // The server registers its flavor: a process of its own.
    const auto r = zoxqm::ssl::twoproc::runForked([&] {
      zoxqm::ipq::twoproc::Result out;
      const HandshakeFigures h = handshakes(kPerRound, 3);
      out.ok = h.ok;
      out.error = h.error;
      out.seconds = h.ours;
      out.bytes = static_cast<zoxqm_u64>(h.stime * 1000);
      out.messages = static_cast<zoxqm_u64>(h.tokens);
      return out;
    });
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    const double stime = static_cast<double>(r.bytes) / 1000;
    state.counters["ours/s"] = r.seconds;
    state.counters["s_time/s"] = stime;
    state.counters["ours/s_time"] = r.seconds / stime;
    state.counters["tokens_read"] = static_cast<double>(r.messages);
  }
}
BENCHMARK(BM_Handshakes)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The cipher's ceiling ---------------------------------------------------

void BM_AesGcmCeiling(benchmark::State& state) {
  for (auto _ : state) {
    qmtest::ChildProcess p(
        {"openssl", "speed", "-evp", "aes-128-gcm", "-bytes", "16384", "-seconds", "3"});
    std::string line;
    double kbps = 0;
    while (p.readLine(&line, 60))
      if (sscanf(line.c_str(), "AES-128-GCM %lfk", &kbps) == 1) break;
    if (kbps <= 0) {
      state.SkipWithError("openssl speed");
      return;
    }
    state.counters["MB/s"] = kbps / 1000;
  }
}
BENCHMARK(BM_AesGcmCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
