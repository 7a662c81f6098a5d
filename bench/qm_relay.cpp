// A relay built from the framed stream alone, measured end to end between
// three processes over loopback TCP, in the shape of the NATS reference
// client's pub/sub so the two can stand side by side
// (bench/relay_compare.sh runs both alternately):
//
//   qm_relay N SIZE [BATCH]
//
// The publisher process sends N messages {seq U32, d OPAQUE of SIZE bytes}
// on one stream, in explicit batches of BATCH messages (0 or none: a plain
// loop of enqueues); the relay process re-enqueues each run of messages it
// reads, as the run's wire bytes, on its stream to the subscriber process;
// no subject is matched. While more than 512 KiB wait for the subscriber
// the relay stops reading from the publisher (RELAY_NO_PAUSE=1: it reads
// on). The rate is N / (arrival of the N-th message at
// the subscriber - the publisher's start). The subscriber checks that all N
// came, in order; a run that loses or reorders one fails (exit status 1)
// instead of printing a figure.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "proc_io.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

using zoxqm::bench::nowNs;
using zoxqm::bench::readAll;

// What the processes tell each other, in memory shared across the forks.
// RELAY_NO_PAUSE=1: the relay reads on whatever waits (for comparison).
bool gNoPause = false;

struct Shared {
  std::atomic<uint64_t> start;  // the publisher's first enqueue, CLOCK_MONOTONIC ns
  std::atomic<uint64_t> end;    // the N-th arrival at the subscriber
  std::atomic<uint64_t> received;
  std::atomic<int> badOrder;
};

// A stream to the relay's port on 127.0.0.1; _exit(code) on failure.
_zoxqmIPQ connectStream(int ctl, int code) {
  zoxqm_ipport16 port = 0;
  if (!readAll(ctl, &port, sizeof port)) _exit(code);
  if (zoxqm_Open() != ZOXQM_OK) _exit(code + 1);
  _zoxqmTcpSocket s = nullptr;
  if (_zoxqmTcpSocket_CreateConnect(&s, ZOXQMTCPSOCKET_GUILD_NONE, 2, ZOXQM_FALSE) !=
      ZOXQMTCPSOCKET_OK)
    _exit(code + 2);
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectInet(s, htonl(INADDR_LOOPBACK), port);
  if ((e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) ||
      _zoxqmTcpSocket_WaitForConnectionComplete(s, 10) != ZOXQM_OK)
    _exit(code + 3);
  _zoxqmIPQ q = nullptr;
  if (_zoxqmIPQ_Create(&q, nullptr, s) != ZOXQM_OK) _exit(code + 4);
  return q;
}

[[noreturn]] void publisher(int ctl, Shared* shared, uint64_t n, uint32_t size, uint32_t batch) {
  _zoxqmIPQ q = connectStream(ctl, 10);
  if (_zoxqmIPQ_SetBlockingOnExcessiveBacklog(q, ZOXQM_TRUE) != ZOXQM_OK) _exit(15);
  // A ring of messages built once, each updated before its send, as a
  // program that reuses its records would: the stream's cost, not the
  // message builder's. The ring outlasts the stream's backlog window.
  const std::string data(size, 'p');
  std::vector<zoxqmMsg> ring(
      std::min<uint64_t>(n, std::max<uint64_t>(64, (32u << 20) / (size + 64))));
  if (ring.size() > 4096) ring.resize(4096);
  for (zoxqmMsg& m : ring)
    if (zoxqmMsg_Create(&m) != ZOXQM_OK || zoxqmMsg_AddU32Ex(m, "seq", 0, 0) != ZOXQM_OK ||
        zoxqmMsg_AddOpaqueEx(m, "d", data.data(), size, 0) != ZOXQM_OK)
      _exit(16);
  char go = 0;
  if (!readAll(ctl, &go, 1)) _exit(17);  // the subscriber is connected
  shared->start.store(nowNs());
  for (uint64_t i = 0; i < n; i++) {
    if (batch != 0 && i % batch == 0 && _zoxqmIPQ_Batch(q) != ZOXQM_OK) _exit(18);
    zoxqmMsg m = ring[i % ring.size()];
    if (zoxqmMsg_UpdateU32Ex(m, "seq", static_cast<zoxqm_u32>(i), 0) != ZOXQM_OK) _exit(19);
    if (_zoxqmIPQ_Enqueue(q, m, ZOXQM_FALSE) != ZOXQM_OK) _exit(20);
    if (batch != 0 && (i % batch == batch - 1 || i + 1 == n) && _zoxqmIPQ_FlushBatch(q) != ZOXQM_OK)
      _exit(21);
  }
  for (zoxqmMsg m : ring) zoxqmMsg_Destroy(m);
  // The graceful close writes what is still queued; one that gives up fails.
  if (_zoxqmIPQ_Destroy(q, ZOXQM_TRUE) != ZOXQM_OK) _exit(22);
  zoxqm_Close();
  _exit(0);
}

struct Subscriber {
  Shared* shared = nullptr;
  uint64_t n = 0;
  uint64_t next = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  static void OnData(_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
    auto* s = static_cast<Subscriber*>(arg);
    for (zoxqm_u32 i = 0; i < msgs->nU; i++) {
      auto m = static_cast<zoxqmMsg>(msgs->a[i]);
      zoxqm_u32 seq = 0;
      if (zoxqmMsg_GetU32Ex(m, "seq", &seq, 0) != ZOXQM_OK ||
          seq != static_cast<zoxqm_u32>(s->next))
        s->shared->badOrder.store(1);
      zoxqmMsg_Destroy(m);
      if (++s->next == s->n) s->shared->end.store(nowNs());
    }
    s->shared->received.store(s->next);
    if (s->next >= s->n || s->shared->badOrder.load() != 0) s->finish();
  }
  static void OnGone(_zoxqmIPQ, void* arg) { static_cast<Subscriber*>(arg)->finish(); }
  void finish() {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  }
};

[[noreturn]] void subscriber(int ctl, Shared* shared, uint64_t n) {
  _zoxqmIPQ q = connectStream(ctl, 30);
  Subscriber sub;
  sub.shared = shared;
  sub.n = n;
  if (_zoxqmIPQ_SetPeerGoneCB(q, 2, Subscriber::OnGone, &sub) != ZOXQM_OK ||
      _zoxqmIPQ_SetDataCB(q, 2, Subscriber::OnData, &sub) != ZOXQM_OK)
    _exit(35);
  {
    std::unique_lock<std::mutex> g(sub.mu);
    sub.cv.wait(g, [&] { return sub.done; });
  }
  (void)_zoxqmIPQ_Destroy(q, ZOXQM_FALSE);  // the run is over either way
  zoxqm_Close();
  _exit(sub.next == n && shared->badOrder.load() == 0 ? 0 : 36);
}

// The relay: each run of messages read from the publisher goes to the
// subscriber's stream as it lies in the read buffer (the daemon's way of
// forwarding), then the run is let go.
// While more than kPauseAt bytes wait for the subscriber the relay stops
// reading, and reads on once they are down to kResumeAt: what waits stays
// within the few read buffers the incoming stream reads into again, instead
// of every read faulting in a fresh one while the backlog grows.
constexpr zoxqm_u64 kPauseAt = 512 * 1024, kResumeAt = 128 * 1024;

// The publisher's graceful close waits for the relay to close its end.
std::atomic<bool> gInClosed{false};

void OnDrained(_zoxqmIPQ, void* arg) {
  // The read that made the relay pause may have ended with the publisher's
  // close marker: its stream is gone by now (both run on the IO thread).
  if (gInClosed.load()) return;
  if (_zoxqmIPQ_ResumeRead(static_cast<_zoxqmIPQ>(arg)) != ZOXQM_OK) {
    fprintf(stderr, "qm_relay: resuming failed\n");
    _exit(1);
  }
}

void OnPublished(_zoxqmIPQ in, _zoxqmDpa msgs, void* arg) {
  auto* out = static_cast<_zoxqmIPQ>(arg);
  if (_zoxqmIPQ_EnqueueDpa(out, msgs, ZOXQM_FALSE) != ZOXQM_OK) {
    fprintf(stderr, "qm_relay: forwarding failed\n");
    _exit(1);
  }
  for (zoxqm_u32 i = 0; i < msgs->nU; i++) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));
  if (_zoxqmIPQ_CalcPending(out) > kPauseAt && !gNoPause) {
    if (_zoxqmIPQ_PauseRead(in) != ZOXQM_OK ||
        (!_zoxqmIPQ_TellWhenDrained(out, kResumeAt, OnDrained, in) &&
         _zoxqmIPQ_ResumeRead(in) != ZOXQM_OK)) {
      fprintf(stderr, "qm_relay: pausing failed\n");
      _exit(1);
    }
  }
}

void closeIn(_zoxqmIPQ in) {
  if (!gInClosed.exchange(true)) (void)_zoxqmIPQ_Destroy(in, ZOXQM_FALSE);  // its peer is gone
}
void OnPublisherGone(_zoxqmIPQ in, void*) { closeIn(in); }

bool acceptOne(_zoxqmTcpSocket listener, _zoxqmTcpSocket* out) {
  struct pollfd p = {listener->socket, POLLIN, 0};
  return poll(&p, 1, 10000) == 1 && _zoxqmTcpSocket_Accept(listener, out, 2) == ZOXQMTCPSOCKET_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: qm_relay N SIZE [BATCH]\n");
    return 2;
  }
  gNoPause = getenv("RELAY_NO_PAUSE") != nullptr;
  const uint64_t n = strtoull(argv[1], nullptr, 10);
  const auto size = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
  const auto batch = argc > 3 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 0u;
  if (n == 0 || n > UINT32_MAX) {
    fprintf(stderr, "qm_relay: N must be 1 to %u\n", UINT32_MAX);
    return 2;
  }
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) return 1;
  new (shared) Shared{};
  // The children are forked before this process opens the library, so no
  // library thread is copied into them.
  int subCtl[2], pubCtl[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, subCtl) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pubCtl) != 0)
    return 1;
  const pid_t sub = fork();
  if (sub == 0) subscriber(subCtl[0], shared, n);
  const pid_t pub = fork();
  if (pub == 0) publisher(pubCtl[0], shared, n, size, batch);
  auto stop = [&](const char* why) {
    fprintf(stderr, "qm_relay: %s\n", why);
    kill(pub, SIGKILL);
    kill(sub, SIGKILL);
    waitpid(pub, nullptr, 0);
    waitpid(sub, nullptr, 0);
    return 1;
  };

  _zoxqmTcpSocket listener = nullptr, toSub = nullptr, fromPub = nullptr;
  if (zoxqm_Open() != ZOXQM_OK ||
      _zoxqmTcpSocket_CreateListen(&listener, ZOXQMTCPSOCKET_GUILD_NONE, 2, ZOXQM_FALSE) !=
          ZOXQMTCPSOCKET_OK ||
      _zoxqmTcpSocket_BindInet(listener, htonl(INADDR_LOOPBACK), 0, ZOXQM_TRUE) !=
          ZOXQMTCPSOCKET_OK ||
      _zoxqmTcpSocket_Listen(listener) != ZOXQMTCPSOCKET_OK)
    return stop("listen");
  const zoxqm_ipport16 port = listener->boundPort;
  if (write(subCtl[1], &port, sizeof port) != sizeof port || !acceptOne(listener, &toSub))
    return stop("subscriber connect");
  _zoxqmIPQ out = nullptr, in = nullptr;
  if (_zoxqmIPQ_Create(&out, nullptr, toSub) != ZOXQM_OK) return stop("subscriber stream");
  if (write(pubCtl[1], &port, sizeof port) != sizeof port || !acceptOne(listener, &fromPub))
    return stop("publisher connect");
  if (_zoxqmIPQ_Create(&in, nullptr, fromPub) != ZOXQM_OK ||
      _zoxqmIPQ_SetPeerGoneCB(in, 2, OnPublisherGone, nullptr) != ZOXQM_OK ||
      _zoxqmIPQ_SetDataCB(in, 2, OnPublished, out) != ZOXQM_OK)
    return stop("publisher stream");
  const char go = 'g';
  if (write(pubCtl[1], &go, 1) != 1) return stop("publisher start");

  int subStatus = -1;
  int pubStatus = -1;
  // Waits on the subscriber's end, or a stall: the count not moving for
  // 60 s fails the run rather than hanging it.
  uint64_t seen = 0;
  uint64_t lastMove = nowNs();
  while (waitpid(sub, &subStatus, WNOHANG) == 0) {
    const uint64_t got = shared->received.load();
    if (got != seen) {
      seen = got;
      lastMove = nowNs();
    } else if (nowNs() - lastMove > 60ull * 1000000000ull) {
      return stop("stalled");
    }
    usleep(10000);
  }
  waitpid(pub, &pubStatus, 0);
  closeIn(in);
  (void)_zoxqmIPQ_Destroy(out, ZOXQM_FALSE);
  _zoxqmTcpSocket_Destroy(listener);
  zoxqm_Close();
  const uint64_t received = shared->received.load();
  if (!WIFEXITED(subStatus) || WEXITSTATUS(subStatus) != 0 || shared->badOrder.load() != 0 ||
      received != n) {
    fprintf(stderr, "qm_relay: %llu of %llu received%s (subscriber status %d)\n",
            static_cast<unsigned long long>(received), static_cast<unsigned long long>(n),
            shared->badOrder.load() != 0 ? ", out of order" : "", subStatus);
    return 1;
  }
  if (!WIFEXITED(pubStatus) || WEXITSTATUS(pubStatus) != 0) {
    fprintf(stderr, "qm_relay: publisher status %d\n", pubStatus);
    return 1;
  }
  const double seconds = static_cast<double>(shared->end.load() - shared->start.load()) / 1e9;
  printf("qm-relay size=%u n=%llu batch=%u e2e_msgs_per_s=%.0f e2e_MB_per_s=%.1f\n", size,
         static_cast<unsigned long long>(n), batch, static_cast<double>(n) / seconds,
         static_cast<double>(n) * size / seconds / 1e6);
  return 0;
}
