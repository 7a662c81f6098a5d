// ctest-labels: integration netns
// ctest-timeout: 300
// qmd from the build on hosts made of network namespaces, joined by a
// switch: programs on each host publish numbered messages and subscribe
// through their own daemon, so everything between hosts travels as NGDP
// broadcasts. Messages cross hosts once and in order; under 5% random loss
// on one host's ingress they still do, with no loss reported; an outage
// longer than the reliability raises DATALOSS.INBOUND.BCAST with a "lost"
// count, and delivery goes on afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"
#include "qmd/main/bcast_hosts.hpp"
#include "raw_udp.hpp"

namespace {

using namespace bcasthosts;

// What one daemon's broadcasts say on the wire, watched by a socket joined
// to the group on a host without a daemon: the lowest sequence the sender
// still keeps, from the kept-packets field of its data packets and null
// broadcasts (docs/protocols.md), and the highest sequence of a data packet
// that carries `marker` (a word of a subject: the wire holds subjects word
// by word).
class BroadcastWatch {
 public:
  BroadcastWatch(const std::string& ns, const std::string& address, const std::string& sender,
                 std::string marker)
      : sender_(inet_addr(sender.c_str())), marker_(std::move(marker)) {
    qmtest::NamespaceScope inside(ns);  // the socket stays there
    socket_ = std::make_unique<qmtest::RawUdp>(htons(static_cast<zoxqm_u16>(std::stoi(kService))));
    joined_ = socket_->ok() && socket_->join(inet_addr("239.77.1.1"), inet_addr(address.c_str()));
  }
  bool ok() const { return joined_; }
  zoxqm_u32 lowestKept() const { return lowestKept_; }
  zoxqm_u32 highestMarked() const { return highestMarked_; }
  // Takes what has arrived, waiting up to `seconds` for the first datagram.
  void read(double seconds) {
    qmtest::RawDatagram d;
    while (socket_->receive(&d, seconds)) {
      seconds = 0;
      take(d);
    }
  }

 private:
  static zoxqm_u32 word(const qmtest::RawDatagram& d, size_t at) {
    zoxqm_u32 w;
    memcpy(&w, d.bytes.data() + at, 4);
    return ntohl(w);
  }
  void take(const qmtest::RawDatagram& d) {
    if (d.bytes.size() < 24 || word(d, 0) != 0x88FA6923u) return;
    zoxqm_ipaddr32 source;
    memcpy(&source, d.bytes.data() + 4, 4);
    const zoxqm_u32 type = word(d, 16) >> 16, kept = word(d, 16) & 0xFFFFu;
    const zoxqm_u32 sequence = word(d, 20);
    if (source != sender_ || (type != 1 && type != 4)) return;  // data, null broadcast
    if (type == 1 && std::search(d.bytes.begin(), d.bytes.end(), marker_.begin(), marker_.end()) !=
                         d.bytes.end())
      highestMarked_ = std::max(highestMarked_, sequence);
    // Kept packets: 0x4000 | n, or 0x8000 | n thousands of 1024 (at most
    // that many, so the lowest kept is at least seq - n * 1024 + 1); 0 is
    // unknown.
    zoxqm_u32 count = 0;
    if ((kept & 0x4000u) != 0)
      count = kept & 0x3FFFu;
    else if ((kept & 0x8000u) != 0)
      count = (kept & 0x3FFFu) * 1024;
    else
      return;
    if (count <= sequence) lowestKept_ = std::max(lowestKept_, sequence - count + 1);
  }

  zoxqm_ipaddr32 sender_;
  std::string marker_;
  std::unique_ptr<qmtest::RawUdp> socket_;
  bool joined_ = false;
  zoxqm_u32 lowestKept_ = 0, highestMarked_ = 0;
};

TEST(QmdBroadcast, PublishSubscribeAcrossHosts) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(3, 91);
  ASSERT_TRUE(h.ok());
  for (int i = 0; i < 3; ++i) h.start(i);
  constexpr long kCount = 3000;
  std::vector<std::unique_ptr<ChildProcess>> listeners;
  for (int i = 0; i < 3; ++i) listeners.push_back(h.listener(i, "demo.>", 3 * kCount));
  // The three publishers run at once, each a program of its own host.
  std::vector<std::unique_ptr<ChildProcess>> senders;
  for (int i = 0; i < 3; ++i)
    senders.push_back(h.startSender(i, "demo.h" + std::to_string(i), kCount));
  for (auto& s : senders) EXPECT_EQ(s->wait(240), 0);
  for (auto& l : listeners)
    expectInOrder(*l, 3 * kCount, {{"demo.h0", kCount}, {"demo.h1", kCount}, {"demo.h2", kCount}});
}

TEST(QmdBroadcast, EverythingArrivesUnderFivePercentLoss) {
  QMTEST_SKIP_WITHOUT_NFT();
  Hosts h(3, 92);
  ASSERT_TRUE(h.ok());
  for (int i = 0; i < 3; ++i) h.start(i, {"-reliability", "60"});
  ASSERT_TRUE(h.harness().addIngressLoss(h.ns(2), 5));
  // Enough packets that 5% loss makes hundreds of holes even when a busy
  // sender packs every packet full.
  constexpr long kCount = 120000;
  auto data = h.listener(2, "demo.>", kCount);
  auto errors = h.listener(2, "_QM.ERROR.>", 0);
  // The sender says what it resent, and to whom (at once on the first).
  auto resent = h.listener(0, "_QM.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SENT", 1);
  EXPECT_EQ(h.send(0, "demo.a", kCount), 0);
  expectInOrder(*data, kCount, {{"demo.a", kCount}});
  EXPECT_GT(h.harness().droppedByLoss(h.ns(2)), 150) << "the loss rule made holes";
  std::string line;
  ASSERT_TRUE(resent->readLine(&line, 60)) << "holes were filled by retransmissions";
  EXPECT_NE(line.find("host=\"10.92.0.3\""), std::string::npos) << line;
  EXPECT_FALSE(errors->readLine(&line, 2)) << "no loss reported: " << line;
  EXPECT_EQ(readFile(h.log(2)).find("dataloss"), std::string::npos);
}

TEST(QmdBroadcast, AnOutageBeyondTheReliabilityIsReported) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(3, 93);  // host 2 runs no daemon: it watches the wire
  ASSERT_TRUE(h.ok());
  for (int i = 0; i < 2; ++i) h.start(i, {"-reliability", "3"});
  // The messages sent while host 1 is cut off go to demo.cutoff.
  BroadcastWatch wire(h.ns(2), "10.93.0.3", "10.93.0.1", "cutoff");
  ASSERT_TRUE(wire.ok());
  auto data = h.listener(1, "demo.>", 0);
  auto errors = h.listener(1, "_QM.ERROR.>", 0);
  EXPECT_EQ(h.send(0, "demo.a", 10), 0);
  expectInOrder(*data, 10, {{"demo.a", 10}});
  ASSERT_TRUE(h.harness().linkDown(h.ns(1)));
  EXPECT_EQ(h.send(0, "demo.cutoff", 2000), 0);
  // A packet of that run is one that host 1 lacks.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (wire.highestMarked() == 0 && std::chrono::steady_clock::now() < end) wire.read(1);
  const zoxqm_u32 lacked = wire.highestMarked();
  ASSERT_NE(lacked, 0u) << "the run is not on the wire";
  // The outage lasts until the sender has let that packet go, past its
  // reliability: it trims by age when it sends, so one message at a time
  // goes out (lost as well) until its packets keep nothing up to `lacked`.
  end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (wire.lowestKept() <= lacked && std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(h.send(0, "demo.t", 1), 0);
    wire.read(1);
  }
  ASSERT_GT(wire.lowestKept(), lacked) << readFile(h.log(0));
  ASSERT_TRUE(h.harness().linkUp(h.ns(1)));
  EXPECT_EQ(h.send(0, "demo.b", 20), 0);
  // The daemon raises the advisory (and logs it, as every error advisory),
  // and the subscriber of error advisories on that host gets it.
  std::string advisory;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (advisory.empty() && std::chrono::steady_clock::now() < end) {
    const std::string text = readFile(h.log(1));
    const size_t at = text.find("ADV_NAME=\"DATALOSS.INBOUND.BCAST\"");
    if (at != std::string::npos) advisory = text.substr(at, text.find('\n', at) - at);
    if (advisory.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(advisory.empty()) << readFile(h.log(1));
  EXPECT_NE(advisory.find("lost="), std::string::npos) << advisory;
  EXPECT_NE(advisory.find("host=\"10.93.0.1\""), std::string::npos) << advisory;
  std::string line;
  ASSERT_TRUE(errors->readLine(&line, 30)) << "the subscriber's advisory";
  EXPECT_NE(line.find("DATALOSS.INBOUND.BCAST"), std::string::npos) << line;
  EXPECT_NE(line.find("lost="), std::string::npos) << line;
  // Delivery goes on: the messages after the outage arrive, in order.
  std::map<std::string, long> next;
  while (next["demo.b"] < 20) {
    ASSERT_TRUE(data->readLine(&line, 60)) << "demo.b up to " << next["demo.b"];
    std::istringstream in(line);
    long index = 0;
    std::string subject, field;
    in >> index >> subject >> field;
    const long n = std::stol(field.substr(field.find('=') + 1));
    if (subject == "demo.b") {
      ASSERT_EQ(n, ++next[subject]) << line;
    }
  }
}

// With debug bit 15 a sender's sequence numbers start 256 packets before
// the rollover: it logs the rollover and goes on in a new session, which
// the receiver takes as a restart, and every message still arrives once
// and in order.
TEST(QmdBroadcast, SequenceRollover) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(2, 94);
  ASSERT_TRUE(h.ok());
  h.start(0, {"-debug", "15"});
  h.start(1);
  constexpr long kCount = 8000;  // several hundred packets
  auto data = h.listener(1, "demo.>", kCount);
  auto restarts = h.listener(1, "_QM.INFO.SYSTEM.DAEMON.RESTARTED", 1);
  EXPECT_EQ(h.send(0, "demo.a", kCount), 0);
  expectInOrder(*data, kCount, {{"demo.a", kCount}});
  EXPECT_NE(readFile(h.log(0)).find("resetting due to sequence number rollover."),
            std::string::npos)
      << readFile(h.log(0));
  // The receiver took the new session for a restart of the sender, and
  // said so.
  std::string line;
  ASSERT_TRUE(restarts->readLine(&line, 60)) << readFile(h.log(1));
  EXPECT_NE(line.find("host=\"10.94.0.1\""), std::string::npos) << line;
}

// A restarted daemon is a new sender with a new instance id: the other
// host takes its messages at once, from its first one.
TEST(QmdBroadcast, ARestartedSenderIsHeardAtOnce) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(2, 95);
  ASSERT_TRUE(h.ok());
  h.start(0);
  h.start(1);
  auto listener = h.listener(1, "demo.>", 1000);
  EXPECT_EQ(h.send(0, "demo.a", 500), 0);
  {
    SCOPED_TRACE("the first daemon");
    expectInOrder(*listener, 500, {{"demo.a", 500}});
  }
  // Instance ids are the session's start in seconds: a daemon that came
  // back within the same second would look like the old one.
  const time_t firstSession = time(nullptr);
  while (time(nullptr) <= firstSession) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.stop(0);
  h.start(0);
  EXPECT_EQ(h.send(0, "demo.b", 500), 0);
  SCOPED_TRACE("the restarted daemon");
  expectInOrder(*listener, 500, {{"demo.b", 500}});
}

// With -reuse-port two daemons share the service port on one host: each
// hears the other and the third host, and the third host hears both.
TEST(QmdBroadcast, TwoDaemonsShareAPortOnOneHost) {
  QMTEST_SKIP_WITHOUT_NETNS();
  Hosts h(2, 96);
  ASSERT_TRUE(h.ok());
  h.place(2, 0);  // daemon 2 runs on host 0 beside daemon 0
  h.start(0, {"-reuse-port", "7810"});
  h.start(2, {"-reuse-port", "7811"});
  h.start(1);
  constexpr long kCount = 1000;
  auto onShared = h.listener(2, "demo.>", 3 * kCount);
  auto onOther = h.listener(1, "demo.>", 3 * kCount);
  EXPECT_EQ(h.send(0, "demo.a", kCount), 0);
  EXPECT_EQ(h.send(1, "demo.b", kCount), 0);
  EXPECT_EQ(h.send(2, "demo.c", kCount), 0);
  expectInOrder(*onShared, 3 * kCount,
                {{"demo.a", kCount}, {"demo.b", kCount}, {"demo.c", kCount}});
  expectInOrder(*onOther, 3 * kCount, {{"demo.a", kCount}, {"demo.b", kCount}, {"demo.c", kCount}});
}

}  // namespace
