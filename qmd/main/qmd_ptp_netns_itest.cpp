// ctest-labels: integration netns
// ctest-timeout: 180
// qmd answers NGDP point-to-point control packets on the wire: a raw peer
// on another host asks it for acknowledgements and watches the acks and
// retransmission requests come back to its service port; a packet whose
// destination slot names another host gets no answer and is counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "raw_udp.hpp"

namespace {

namespace fs = std::filesystem;

constexpr zoxqm_u16 kService = 7600;
constexpr int kSubnet = 84;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  qmtest::ChildProcess daemon({"ip", "netns", "exec", hosts[1], QMD_PROGRAM, "-foreground",
                               "-logfile", log, "-listen", "7615"},
                              {"ZOXQM_IPC_DIR=" + dir.string()});
  bool up = false;
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!up && std::chrono::steady_clock::now() < started) {
    up = qmtest::catchesSignal(daemon.pid(), SIGTERM) &&
         readFile(log).find("Command line") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << readFile(log) << daemon.errorOutput();
  // A client on b makes the service: its UDP port and point-to-point
  // network. Until qmd takes connections the client gives up at once.
  std::unique_ptr<qmtest::ChildProcess> listener;
  std::string line, why;
  const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line != "ready" && std::chrono::steady_clock::now() < connectBy) {
    listener = std::make_unique<qmtest::ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", hosts[1], QM_LISTENER,
                                 std::to_string(kService), bText, "tcp:7615", "demo.x", "0"},
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + dir.string()});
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
  kill(daemon.pid(), SIGTERM);
  const int status = daemon.wait(60);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.errorOutput();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
