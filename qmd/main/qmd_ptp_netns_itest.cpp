// ctest-labels: integration netns concurrency
// ctest-timeout: 600
// NGDP point-to-point between daemons on two hosts. qmd answers control
// packets on the wire: a raw peer on another host asks it for
// acknowledgements and watches the acks and retransmission requests come
// back to its service port; a packet whose destination slot names another
// host gets no answer and is counted. Programs on two hosts do
// request/reply through their daemons, with and without loss and across a
// restart of one daemon, each request answered once and in order and no
// data loss reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd/main/ptp_netns_support.hpp"
#include "raw_udp.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

namespace fs = std::filesystem;
using namespace ptptest;

constexpr zoxqm_u16 kService = 7600;
constexpr int kSubnet = 84;

struct Control {
  zoxqm_u16 type;
  zoxqm_u32 seq;
  zoxqm_ipaddr32 slot;
  zoxqm_u16 port;
};

std::vector<zoxqm_u8> control(zoxqm_ipaddr32 source, zoxqm_ipaddr32 slot, zoxqm_u16 type,
                              zoxqm_u32 seq) {
  std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(source, 24, type);
  const zoxqm_u32 instance = htonl(77);
  const zoxqm_u16 port = htons(kService);
  const zoxqm_u32 sequence = htonl(seq);
  std::memcpy(d.data() + 8, &instance, 4);
  std::memcpy(d.data() + 12, &slot, 4);
  std::memcpy(d.data() + 18, &port, 2);
  std::memcpy(d.data() + 20, &sequence, 4);
  return d;
}

bool parse(const qmtest::RawDatagram& d, Control* c) {
  if (d.bytes.size() != 24) return false;
  zoxqm_u16 type, port;
  zoxqm_u32 seq;
  std::memcpy(&c->slot, d.bytes.data() + 12, 4);
  std::memcpy(&type, d.bytes.data() + 16, 2);
  std::memcpy(&port, d.bytes.data() + 18, 2);
  std::memcpy(&seq, d.bytes.data() + 20, 4);
  c->type = ntohs(type);
  c->port = ntohs(port);
  c->seq = ntohl(seq);
  return true;
}

// qmd from the build on `ns`, taking clients on TCP 7615, once it is up.
TEST(QmdPointToPoint, AnswersAckRequestsAndAsksForMissingPackets) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, kSubnet);
  ASSERT_EQ(hosts.size(), 2u);
  const std::string aText = "10." + std::to_string(kSubnet) + ".0.1";
  const std::string bText = "10." + std::to_string(kSubnet) + ".0.2";
  const zoxqm_ipaddr32 a = inet_addr(aText.c_str()), b = inet_addr(bText.c_str());

  char tmpl[] = "/tmp/qmd_ptp_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 01777);
  const std::string log = (dir / "log").string();
  auto daemon = startQmd(hosts[1], dir, log);
  // A client on b makes the service: its UDP port and point-to-point
  // network. Until qmd takes connections the client gives up at once.
  std::unique_ptr<qmtest::ChildProcess> listener;
  std::string line, why;
  const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line != "ready" && std::chrono::steady_clock::now() < connectBy) {
    listener = std::make_unique<qmtest::ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", hosts[1], QM_LISTENER,
                                 std::to_string(kService), bText, "tcp:7615", "demo.x", "0"},
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + (dir / ("ipc-" + hosts[1])).string()});
    if (!listener->readLine(&line, 60)) {
      kill(listener->pid(), SIGTERM);
      listener->wait(30);
      why = listener->errorOutput();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(line, "ready") << why << readFile(log);

  std::unique_ptr<qmtest::RawUdp> peer;
  qmtest::runInNamespace(hosts[0],
                         [&] { peer = std::make_unique<qmtest::RawUdp>(htons(kService)); });
  ASSERT_TRUE(peer->ok());

  // Every answer goes to the peer's service port, names the peer in its
  // destination slot and carries b's service port.
  auto next = [&](Control* c) {
    qmtest::RawDatagram d;
    while (peer->receive(&d, 60)) {
      if (d.from == b && parse(d, c)) {
        EXPECT_EQ(c->slot, a);
        EXPECT_EQ(c->port, kService);
        return true;
      }
    }
    return false;
  };
  const auto ask = [&](zoxqm_ipaddr32 slot, zoxqm_u16 type, zoxqm_u32 seq) {
    const std::vector<zoxqm_u8> d = control(a, slot, type, seq);
    ASSERT_TRUE(peer->sendTo(b, htons(kService), d.data(), d.size()));
  };

  // A new sender's first ack request is answered at once.
  ask(b, 7, 1000);
  Control c{};
  ASSERT_TRUE(next(&c)) << readFile(log);
  EXPECT_EQ(c.type, 8);
  EXPECT_EQ(c.seq, 1000u);
  // Asked about packets it never got, b requests each of them.
  ask(b, 7, 1003);
  for (zoxqm_u32 want : {1001u, 1002u, 1003u}) {
    ASSERT_TRUE(next(&c)) << readFile(log);
    EXPECT_EQ(c.type, 9);
    EXPECT_EQ(c.seq, want);
  }
  // A packet for another host's source id is dropped and counted.
  ask(inet_addr("10.9.9.9"), 7, 1000);
  const std::string dropped =
      "point-to-point packet from " + aText + " addressed to another host dropped (1 so far).";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readFile(log).find(dropped) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(readFile(log).find(dropped), std::string::npos) << readFile(log);

  kill(listener->pid(), SIGTERM);
  listener->wait(60);
  stopQmd(*daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(QmdPointToPoint, RequestReplyAcrossHostsThroughRestartAndLoss) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, kSubnet + 1);
  ASSERT_EQ(hosts.size(), 2u);
  const std::string aText = "10." + std::to_string(kSubnet + 1) + ".0.1";
  const std::string bText = "10." + std::to_string(kSubnet + 1) + ".0.2";
  char tmpl[] = "/tmp/qmd_rr_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 01777);
  const std::string logA = (dir / "a.log").string(), logB = (dir / "b.log").string();
  auto qmdA = startQmd(hosts[0], dir, logA);
  auto qmdB = startQmd(hosts[1], dir, logB);

  ASSERT_QM_OK(zoxqm_Open());
  {
    zoxqmTransport a = connectFrom(hosts[0], aText);
    Responder b;
    b.transport = connectFrom(hosts[1], bText);
    ASSERT_NE(a, 0u) << readFile(logA);
    ASSERT_NE(b.transport, 0u) << readFile(logB);
    std::atomic<int> losses{0};
    zoxqmQueue q = 0;
    zoxqmDispatcher d = 0;
    zoxqmEvent onB = 0, lossA = 0, lossB = 0, restartedA = 0;
    std::atomic<int> restarts{0};
    char inbox[256];
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(b.transport, inbox, sizeof inbox));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&onB, q, onRequest, b.transport, inbox, &b));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(
        &restartedA, q, [](zoxqmEvent, zoxqmMsg, void* c) { ++*static_cast<std::atomic<int>*>(c); },
        a, "_QM.INFO.SYSTEM.DAEMON.RESTARTED", &restarts));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&lossA, q, onDataLoss, a, "_QM.ERROR.SYSTEM.DATALOSS.>",
                                           &losses));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&lossB, q, onDataLoss, b.transport,
                                           "_QM.ERROR.SYSTEM.DATALOSS.>", &losses));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));

    ASSERT_TRUE(inboxAnnounced(&b, inbox)) << readFile(logB);
    // Each request and reply is a session packet of its own, so 2,000
    // clean requests carry each session 80 times past its window of 25
    // and through its acknowledgement rounds; a longer run repeats the
    // same steps. Under loss each request waits out retransmissions: CI
    // runs a few hundred. ZOXQM_PTP_CLEAN_REQUESTS=10000 and
    // ZOXQM_PTP_LOSSY_REQUESTS=10000 make the full run.
    const auto requests = [](const char* name, long fallback) {
      const char* text = getenv(name);
      return text != nullptr && atol(text) > 0 ? atol(text) : fallback;
    };
    const long kClean = requests("ZOXQM_PTP_CLEAN_REQUESTS", 2000);
    const long kLossy = requests("ZOXQM_PTP_LOSSY_REQUESTS", 400);
    EXPECT_EQ(requestReply(a, inbox, kClean, 1), kClean) << readFile(logA) << readFile(logB);
    EXPECT_EQ(b.requests.load(), kClean) << "each request reaches b once";

    ASSERT_TRUE(h.addIngressLoss(hosts[1], 5));
    EXPECT_EQ(requestReply(a, inbox, kLossy, kClean + 1), kLossy)
        << readFile(logA) << readFile(logB);
    EXPECT_EQ(b.requests.load(), kClean + kLossy) << "each request reaches b once";
    EXPECT_GT(h.droppedByLoss(hosts[1]), 0);
    EXPECT_EQ(losses.load(), 0);
    ASSERT_TRUE(h.removeIngressLoss(hosts[1]));

    // b restarts: the next request goes through at once, not after the
    // 60 s give-up of a's session to the old b.
    zoxqmEvent_Destroy(onB);
    zoxqmEvent_Destroy(lossB);
    zoxqmTransport_Destroy(b.transport);
    stopQmd(*qmdB);
    qmdB = startQmd(hosts[1], dir, logB);
    b.transport = connectFrom(hosts[1], bText);
    ASSERT_NE(b.transport, 0u) << readFile(logB);
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(b.transport, inbox, sizeof inbox));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&onB, q, onRequest, b.transport, inbox, &b));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&lossB, q, onDataLoss, b.transport,
                                           "_QM.ERROR.SYSTEM.DATALOSS.>", &losses));
    ASSERT_TRUE(inboxAnnounced(&b, inbox)) << readFile(logB);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(requestReply(a, inbox, 100, kClean + kLossy + 1), 100)
        << readFile(logA) << readFile(logB);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(b.requests.load(), kClean + kLossy + 100);
    EXPECT_EQ(losses.load(), 0);

    // b's new instance announced itself: a's client hears of the restart,
    // perhaps only after the requests went through (they no longer wait
    // for the restart notice), so the dispatcher runs until it is heard.
    const auto heardBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (restarts.load() == 0 && std::chrono::steady_clock::now() < heardBy)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(restarts.load(), 1) << "DAEMON.RESTARTED at a";
    zoxqmDispatcher_Destroy(d);
    for (zoxqmEvent e : {onB, lossA, lossB, restartedA}) zoxqmEvent_Destroy(e);
    zoxqmTransport_Destroy(a);
    zoxqmTransport_Destroy(b.transport);
    zoxqmQueue_Destroy(q);
  }
  EXPECT_QM_OK(zoxqm_Close());
  stopQmd(*qmdA);
  stopQmd(*qmdB);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Round-trip figures for the README, not a timed test: run with
// ZOXQM_PTP_LATENCY=1. Request/reply at one outstanding request across two
// hosts and on one host through qmd, and a raw UDP ping-pong between the
// same two hosts; p50 and p99 in microseconds. The three are taken in
// rounds, one sample of each per round, so that they see the same load of
// a shared machine. The raw echo is a process of its own, as the replier
// on another host would be: a switch between processes costs more than one
// between threads of one process, which every daemon hop pays. The
// ping-pong back to back within one process is printed too.
double percentile(std::vector<double> us, int p) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() * static_cast<size_t>(p) / 100];
}

std::string percentiles(const std::vector<double>& us) {
  if (us.empty()) return "none";
  return "p50 " + std::to_string(static_cast<long>(percentile(us, 50))) + " us, p99 " +
         std::to_string(static_cast<long>(percentile(us, 99))) + " us";
}

double microsecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One request/reply; negative when it failed.
double timeRequest(zoxqmTransport from, zoxqmMsg m) {
  zoxqmMsg reply = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  if (zoxqmTransport_SendRequest(from, m, &reply, 30.0) != ZOXQM_OK) return -1;
  const double us = microsecondsSince(t0);
  zoxqmMsg_Destroy(reply);
  return us;
}

// One datagram to the echo and back; negative when none came back.
double timePing(qmtest::RawUdp& ping, zoxqm_ipaddr32 to, zoxqm_ipport16 port) {
  const zoxqm_u8 byte = 1;
  qmtest::RawDatagram dg;
  const auto t0 = std::chrono::steady_clock::now();
  if (!ping.sendTo(to, port, &byte, 1) || !ping.receive(&dg, 5)) return -1;
  return microsecondsSince(t0);
}

// Sends back every datagram on `fd` until killed. Runs in a child forked
// before the library starts its threads; plain system calls only.
[[noreturn]] void echoForever(int fd) {
  char buffer[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0)
      (void)sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   length);
  }
}

TEST(QmdPointToPoint, LatencyFigures) {
  if (getenv("ZOXQM_PTP_LATENCY") == nullptr) GTEST_SKIP() << "figures only on demand";
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, kSubnet + 2);
  ASSERT_EQ(hosts.size(), 2u);
  const std::string aText = "10." + std::to_string(kSubnet + 2) + ".0.1";
  const std::string bText = "10." + std::to_string(kSubnet + 2) + ".0.2";
  const zoxqm_ipaddr32 b = inet_addr(bText.c_str());
  const zoxqm_ipport16 kEchoPort = htons(7703);

  std::unique_ptr<qmtest::RawUdp> ping, echoSocket;
  qmtest::runInNamespace(hosts[0], [&] { ping = std::make_unique<qmtest::RawUdp>(htons(7701)); });
  qmtest::runInNamespace(hosts[1],
                         [&] { echoSocket = std::make_unique<qmtest::RawUdp>(kEchoPort); });
  ASSERT_TRUE(ping->ok() && echoSocket->ok());
  const pid_t echo = fork();
  ASSERT_GE(echo, 0);
  if (echo == 0) echoForever(echoSocket->fd());
  echoSocket.reset();

  char tmpl[] = "/tmp/qmd_lat_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 01777);
  auto qmdA = startQmd(hosts[0], dir, (dir / "a.log").string());
  auto qmdB = startQmd(hosts[1], dir, (dir / "b.log").string());
  constexpr int kRounds = 3000, kWarmUp = 200;
  std::vector<double> cross, one, raw;
  ASSERT_QM_OK(zoxqm_Open());
  {
    zoxqmTransport a = connectFrom(hosts[0], aText);
    Responder onB, local;
    onB.transport = connectFrom(hosts[1], bText);
    local.transport = connectFrom(hosts[0], aText);
    zoxqmQueue q = 0;
    zoxqmDispatcher d = 0;
    zoxqmEvent listenB = 0, listenLocal = 0;
    char inboxB[256], inboxLocal[256];
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(onB.transport, inboxB, sizeof inboxB));
    ASSERT_QM_OK(zoxqmTransport_CreateInbox(local.transport, inboxLocal, sizeof inboxLocal));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&listenB, q, onRequest, onB.transport, inboxB, &onB));
    ASSERT_QM_OK(
        zoxqmEvent_CreateListener(&listenLocal, q, onRequest, local.transport, inboxLocal, &local));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
    zoxqmMsg toB = nullptr, toLocal = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&toB));
    ASSERT_QM_OK(zoxqmMsg_Create(&toLocal));
    (void)zoxqmMsg_SetSendSubject(toB, inboxB);
    (void)zoxqmMsg_SetSendSubject(toLocal, inboxLocal);
    // The warm-up rounds make first contact and fill the caches.
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const double c = timeRequest(a, toB), o = timeRequest(a, toLocal);
      const double r = timePing(*ping, b, kEchoPort);
      ASSERT_TRUE(c >= 0 && o >= 0 && r >= 0) << "round " << i;
      if (i < kWarmUp) continue;
      cross.push_back(c);
      one.push_back(o);
      raw.push_back(r);
    }
    zoxqmMsg_Destroy(toB);
    zoxqmMsg_Destroy(toLocal);
    zoxqmDispatcher_Destroy(d);
    zoxqmEvent_Destroy(listenB);
    zoxqmEvent_Destroy(listenLocal);
    zoxqmTransport_Destroy(a);
    zoxqmTransport_Destroy(onB.transport);
    zoxqmTransport_Destroy(local.transport);
    zoxqmQueue_Destroy(q);
  }
  EXPECT_QM_OK(zoxqm_Close());
  stopQmd(*qmdA);
  stopQmd(*qmdB);
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);

  // The ping-pong back to back, echoed by a thread of this process.
  std::unique_ptr<qmtest::RawUdp> pong;
  qmtest::runInNamespace(hosts[1], [&] { pong = std::make_unique<qmtest::RawUdp>(htons(7702)); });
  std::atomic<bool> done{false};
  std::thread echoThread([&] {
    qmtest::RawDatagram dg;
    while (!done.load() && pong->receive(&dg, 1))
      (void)pong->sendTo(dg.from, dg.fromPort, dg.bytes.data(), dg.bytes.size());
  });
  std::vector<double> rawThread;
  for (int i = 0; i < kRounds; ++i) {
    const double r = timePing(*ping, b, htons(7702));
    if (r < 0) break;
    rawThread.push_back(r);
  }
  done = true;
  echoThread.join();

  std::printf("cross-host request/reply: %s\n", percentiles(cross).c_str());
  std::printf("one-host request/reply: %s\n", percentiles(one).c_str());
  std::printf("raw UDP round trip, echo process, between requests: %s\n", percentiles(raw).c_str());
  std::printf("raw UDP round trip, echo thread, back to back: %s\n",
              percentiles(rawThread).c_str());
  const double crossing = percentile(cross, 50) - percentile(one, 50);
  std::printf(
      "crossing hosts at p50: %.0f us = %.1f raw round trips (echo process), %.1f (echo "
      "thread)\n",
      crossing, crossing / percentile(raw, 50), crossing / percentile(rawThread, 50));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
