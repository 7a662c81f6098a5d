// Scripted router neighbours for bench/router_links_bench.sh (a plain
// program, not a Google Benchmark):
//
//   router_neighbors many PORT N HOLD
//     One neighbour connects and says hello, alone, and the time to the
//     router's answering hello is taken; then N neighbours (names n0 ...)
//     connect at once and say hello, and the time until every one has its
//     answer is taken. Prints "one SECONDS" and "all SECONDS", then
//     "connected", and keeps the N links alive for HOLD seconds (a hello
//     every 15 s each, the router's hellos drained) before "done".
//   router_neighbors flood IN OUT COUNT SIZE
//     "inj" at port IN and "sink" at port OUT say hello; inj sends COUNT
//     floods of SIZE bytes of payload, the sink counts them. Prints
//     "floods RATE" (floods per second from the first send to the last
//     arrival). Links with a name a router does not expect fail the run.
//   router_neighbors relay RELAYS COUNT SIZE
//     The same floods through RELAYS byte relays on loopback (each reads
//     what comes and writes it on), to compare with: "relay RATE".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "router_peer.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::PeerHello;
using qmtest::RouterPeer;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

PeerHello hello(const std::string& name) {
  PeerHello h;
  h.name = name;
  h.inst = 1000;
  return h;
}

bool answered(RouterPeer& p, double seconds) {
  zoxqmMsg m = p.receiveType("hello", seconds);
  if (m == nullptr) return false;
  zoxqmMsg_Destroy(m);
  return true;
}

int many(int port, int n, double hold) {
  // One neighbour's connect-and-hello alone: the median of five after one
  // to warm up (each ends before the next begins).
  std::vector<double> alone;
  for (int i = 0; i < 6; ++i) {
    RouterPeer one;
    const auto t = Clock::now();
    if (!one.connect(port) || !one.sendHello(hello("single" + std::to_string(i))) ||
        !answered(one, 60)) {
      fprintf(stderr, "a single neighbour got no answer\n");
      return 1;
    }
    if (i > 0) alone.push_back(since(t));
  }
  std::sort(alone.begin(), alone.end());
  printf("one %.6f\n", alone[alone.size() / 2]);
  std::vector<std::unique_ptr<RouterPeer>> peers;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<RouterPeer>());
    if (!peers.back()->connect(port)) {
      fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
  }
  for (int i = 0; i < n; ++i)
    if (!peers[static_cast<size_t>(i)]->sendHello(hello("n" + std::to_string(i)))) return 1;
  for (int i = 0; i < n; ++i)
    if (!answered(*peers[static_cast<size_t>(i)], 120)) {
      fprintf(stderr, "neighbour %d got no answer\n", i);
      return 1;
    }
  printf("all %.6f\nconnected\n", since(start));
  fflush(stdout);
  // Alive: a hello every 15 s, what the router sends drained.
  const auto end = Clock::now() + std::chrono::duration<double>(hold);
  auto nextHello = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end) {
    for (auto& p : peers)
      while (zoxqmMsg m = p->receive(0.0005)) zoxqmMsg_Destroy(m);
    if (Clock::now() >= nextHello) {
      for (int i = 0; i < n; ++i)
        peers[static_cast<size_t>(i)]->sendHello(hello("n" + std::to_string(i)));
      nextHello += std::chrono::seconds(15);
    }
    usleep(200000);
  }
  printf("done\n");
  return 0;
}

// Sends COUNT floods on `inj` and counts them at `sink`; the rate.
double floods(RouterPeer& inj, RouterPeer& sink, int count, int size) {
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  Clock::time_point last;
  std::thread reader([&] {
    while (got.load() < count && !stop.load()) {
      zoxqmMsg m = sink.receiveType("f_bench", 5);
      if (m == nullptr) continue;
      zoxqmMsg_Destroy(m);
      if (++got == count) last = Clock::now();
    }
  });
  const std::vector<char> payload(static_cast<size_t>(size), 'p');
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    zoxqmMsg m = RouterPeer::protocol("f_bench");
    zoxqmMsg_AddU8Ex(m, "hop", 1, 0);
    zoxqmMsg_AddU32Ex(m, "rid", static_cast<uint32_t>(i + 1), 0);
    zoxqmMsg_AddOpaqueEx(m, "pad", payload.data(), static_cast<zoxqm_u32>(payload.size()), 0);
    inj.send(m);
    zoxqmMsg_Destroy(m);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (got.load() < count && Clock::now() < deadline) usleep(1000);
  stop = true;
  reader.join();
  if (got.load() < count) {
    fprintf(stderr, "%d of %d floods arrived\n", got.load(), count);
    return -1;
  }
  return count / std::chrono::duration<double>(last - start).count();
}

int flood(int in, int out, int count, int size) {
  RouterPeer inj, sink;
  if (!inj.connect(in) || !inj.sendHello(hello("inj")) || !answered(inj, 60) ||
      !sink.connect(out) || !sink.sendHello(hello("sink")) || !answered(sink, 60)) {
    fprintf(stderr, "the end neighbours were not answered\n");
    return 1;
  }
  const double rate = floods(inj, sink, count, size);
  if (rate < 0) return 1;
  printf("floods %.0f\n", rate);
  return 0;
}

int listenOn(int* port) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 4) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
    return -1;
  *port = ntohs(sa.sin_port);
  return l;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? fd : -1;
}

int relay(int relays, int count, int size) {
  // The sink listens; relay k listens and forwards to the one after it.
  int sinkPort = 0;
  const int sinkListener = listenOn(&sinkPort);
  std::vector<std::thread> threads;
  int next = sinkPort;
  for (int k = 0; k < relays; ++k) {
    int port = 0;
    const int l = listenOn(&port);
    const int down = next;
    threads.emplace_back([l, down] {
      const int up = accept(l, nullptr, nullptr);
      const int to = connectTo(down);
      char buf[65536];
      for (;;) {
        const ssize_t n = read(up, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const ssize_t w = write(to, buf + at, static_cast<size_t>(n - at));
          if (w <= 0) return;
          at += w;
        }
      }
      close(to);
      close(up);
      close(l);
    });
    next = port;
  }
  RouterPeer inj, end;
  if (!inj.connect(next)) return 1;
  // The chain is made once the first link reaches the last relay.
  const int fd = accept(sinkListener, nullptr, nullptr);
  close(sinkListener);
  if (!end.adopt(fd)) return 1;
  const double rate = floods(inj, end, count, size);
  inj.close();
  for (auto& t : threads) t.join();
  if (rate < 0) return 1;
  printf("relay %.0f\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (mode == "many" && argc == 5)
    rc = many(atoi(argv[2]), atoi(argv[3]), atof(argv[4]));
  else if (mode == "flood" && argc == 6)
    rc = flood(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  else if (mode == "relay" && argc == 5)
    rc = relay(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  else
    fprintf(stderr,
            "usage: router_neighbors many PORT N HOLD | flood IN OUT COUNT SIZE | relay RELAYS "
            "COUNT SIZE\n");
  fflush(stdout);
  _exit(rc);
}
