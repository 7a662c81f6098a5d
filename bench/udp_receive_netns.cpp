// qmd's receive path against a plain receiver, between hosts made of
// network namespaces (root and iproute2; a benchmark run by hand, not a
// test):
//
//   sudo build/default/bench/udp_receive_bench [seconds] [buffer bytes]
//
// A raw sender on one host sends 1464-byte datagrams, one sendto each, as
// fast as one thread can, to a group and port. They carry a well-formed
// NGDP header (magic, the sender's own source id, a null broadcast), so they
// pass the daemon's pre-check and are counted. qmd listens there on a
// second host (the service of a client of its own); a plain receiver on a
// third host, with the same socket buffer size (qmd's -udp-buffer-size),
// reads the same stream one datagram per call, as qmd's receive thread
// does, and at its priority (-20, as the sender). qmd's count is statistic
// 17 of the service, read from the HOST.STATUS ("pr") that the daemon
// publishes 90 s after the service's first client, as -debug 10 traces it
// in the log (a trace of messages, not of packets: the receive path does
// not meet it), so a run takes about 95 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"
#include "qmd_fixture.hpp"
#include "raw_udp.hpp"

namespace {

double gSeconds = 10;
int gBuffer = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The receive buffer the kernel granted a socket bound to `port` on the
// host, from `ss`; -1 when not found.
long receiveBuffer(qmtest::NetnsHarness& h, const std::string& ns, int port) {
  const qmtest::ProgramResult r = h.run(ns, {"ss", "-u", "-a", "-n", "-m"});
  const std::string local = ":" + std::to_string(port) + " ";
  const size_t at = r.out.find(local);
  if (at == std::string::npos) return -1;
  const size_t rb = r.out.find("rb", at);
  return rb == std::string::npos ? -1 : std::stol(r.out.substr(rb + 2));
}

TEST(UdpReceive, QmdAgainstAPlainReceiver) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(3, 87);
  ASSERT_EQ(hosts.size(), 3u);
  const zoxqm_ipaddr32 sender = inet_addr("10.87.0.1"), plainHost = inet_addr("10.87.0.3");
  const zoxqm_ipaddr32 group = inet_addr("239.87.0.1");
  const zoxqm_ipport16 port = htons(7630);

  qmtest::QmdDaemon::Settings settings;
  settings.args = {"-udp-buffer-size", std::to_string(gBuffer), "-debug", "10"};
  settings.command = {"ip", "netns", "exec", hosts[1]};
  settings.expectTcp = false;
  settings.multicast = true;
  qmtest::QmdDaemon qmd(settings);
  ASSERT_TRUE(qmd.start()) << qmd.log();
  // The client makes the service (joining the group) and starts the host
  // status timer.
  qmtest::ChildProcess client(
      {"ip", "netns", "exec", hosts[1], QM_LISTENER, "7630", "10.87.0.2;239.87.0.1",
       "ipc:" + std::to_string(qmd.port()), "nothing.here", "0"},
      {"ZOXQM_IPC_DIR=" + qmd.ipcDir()});
  const Clock::time_point attached = Clock::now();
  std::string line;
  ASSERT_TRUE(client.readLine(&line, 60) && line == "ready") << line << qmd.log();

  std::unique_ptr<qmtest::RawUdp> plain, out;
  {
    qmtest::NamespaceScope in(hosts[2]);
    plain = std::make_unique<qmtest::RawUdp>(port, 0, gBuffer);
    ASSERT_TRUE(plain->ok() && plain->join(group, plainHost));
  }
  {
    qmtest::NamespaceScope in(hosts[0]);
    out = std::make_unique<qmtest::RawUdp>(0, sender);
  }
  ASSERT_TRUE(out->ok());

  std::atomic<bool> stop{false};
  std::atomic<long> plainCount{0};
  // The plain receiver and the sender run at qmd's receive priority, so
  // the figures compare the work per datagram, not the scheduler's favour.
  auto raise = [] { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20); };
  std::thread reader([&] {
    raise();
    std::vector<char> buffer(65536);
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{plain->fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      while (recv(plain->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
        plainCount.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // A null broadcast of the sender, padded to a full packet buffer.
  std::vector<zoxqm_u8> datagram = qmtest::ngdpShapedDatagram(sender, 1464, 4);
  const zoxqm_u32 sequence = htonl(1000);
  std::memcpy(datagram.data() + 20, &sequence, 4);
  long sent = 0, refused = 0;
  raise();
  const Clock::time_point start = Clock::now();
  while (since(start) < gSeconds) {
    for (int i = 0; i < 256; ++i) {
      if (out->sendTo(group, port, datagram.data(), datagram.size()))
        ++sent;
      else
        ++refused;
    }
  }
  const double sending = since(start);
  // Drained once the plain receiver's count stands still for half a second.
  for (long last = -1; last != plainCount.load();) {
    last = plainCount.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  reader.join();

  const double left = 90 + 30 - since(attached);
  ASSERT_GT(left, 0) << "the run took longer than the host status interval";
  const std::regex counted("HOST\\.STATUS\\.[0-9A-F]{8}\"[^\n]* pr=([0-9]+)");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        log = qmd.log();
        return std::regex_search(log, m, counted);
      },
      left))
      << log;
  const long qmdCount = std::stol(m[1]);
  const long plainTotal = plainCount.load();
  const double ratio = plainTotal > 0 ? static_cast<double>(qmdCount) / plainTotal : 0;

  printf("receive buffer: qmd %ld, plain receiver %ld (ss rb)\n", receiveBuffer(h, hosts[1], 7630),
         receiveBuffer(h, hosts[2], 7630));
  printf(
      "sent %ld datagrams of %zu bytes in %.2f s (%.0f/s), %ld refused by the sender's "
      "kernel\n",
      sent, datagram.size(), sending, sent / sending, refused);
  printf("plain receiver: %ld (%.0f/s, %.1f%% of sent)\n", plainTotal, plainTotal / sending,
         100.0 * plainTotal / sent);
  printf("qmd statistic 17: %ld (%.0f/s, %.1f%% of sent)\n", qmdCount, qmdCount / sending,
         100.0 * qmdCount / sent);
  printf("qmd / plain receiver: %.3f\n", ratio);
  EXPECT_GE(ratio, 0.95);
  EXPECT_EQ(qmd.stop() & 0xFFFF, 0) << qmd.log();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gSeconds = std::atof(argv[1]);
  if (argc > 2) gBuffer = std::atoi(argv[2]);
  return RUN_ALL_TESTS();
}
