// ctest-labels: integration netns asan
// ctest-timeout: 300
// qmd from the build against another host on its LAN: hosts made of
// network namespaces on one switch, a sending daemon, a receiving daemon,
// a third host with no daemon that sends crafted NGDP datagrams, from its
// own address or with the sender's address forged, and a fourth whose
// daemon starts late. What the third sends must not take over or silence
// the real sender's stream, lower the reliability for everyone, grow the
// receiver without bound, lock out a daemon that starts later, or flood
// the log; the real streams arrive whole, in order and once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"
#include "qmd/main/bcast_hosts.hpp"
#include "raw_udp.hpp"

namespace {

using namespace bcasthosts;

constexpr int kSubnet = 89;
const char* const kGroup = "239.77.1.1";

zoxqm_u32 word(const std::vector<zoxqm_u8>& d, size_t at) {
  zoxqm_u32 w;
  std::memcpy(&w, d.data() + at, 4);
  return ntohl(w);
}
void putWord(std::vector<zoxqm_u8>& d, size_t at, zoxqm_u32 value) {
  const zoxqm_u32 w = htonl(value);
  std::memcpy(d.data() + at, &w, 4);
}
void putHalf(std::vector<zoxqm_u8>& d, size_t at, zoxqm_u16 value) {
  const zoxqm_u16 h = htons(value);
  std::memcpy(d.data() + at, &h, 2);
}

// An NGDP broadcast packet: magic, source id, instance id, group slot 0,
// type, kept field, sequence; a data packet carries `payload` whole, a
// null broadcast `reliability`.
std::vector<zoxqm_u8> packet(zoxqm_ipaddr32 sourceId, zoxqm_u32 instance, zoxqm_u16 type,
                             zoxqm_u32 sequence, const std::vector<zoxqm_u8>& payload = {},
                             double reliability = 60) {
  std::vector<zoxqm_u8> d(32, 0);
  putWord(d, 0, 0x88FA6923u);
  std::memcpy(d.data() + 4, &sourceId, 4);
  putWord(d, 8, instance);
  putHalf(d, 16, type);
  putWord(d, 20, sequence);
  if (type == 1) {
    putWord(d, 24, static_cast<zoxqm_u32>(payload.size()));
    putHalf(d, 28, static_cast<zoxqm_u16>(payload.size()));
    d.insert(d.end(), payload.begin(), payload.end());
  } else if (type == 4) {
    zoxqm_u64 bits;
    std::memcpy(&bits, &reliability, 8);
    for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<zoxqm_u8>(bits >> (56 - 8 * i));
  }
  return d;
}

// The third host: a socket on the service port joined to the group, that
// sniffs the real sender's data packets and sends what the test crafts to
// the group, from the host's own address or from one it forges.
class Attacker {
 public:
  Attacker(const std::string& ns, const std::string& address) : address_(address) {
    qmtest::NamespaceScope inside(ns);
    socket_ = std::make_unique<qmtest::RawUdp>(htons(7600), inet_addr(address.c_str()));
    joined_ = socket_->ok() && socket_->join(inet_addr(kGroup), inet_addr(address.c_str()));
    forger_ = std::make_unique<qmtest::ForgedUdp>(inet_addr(address.c_str()), true);
  }
  bool ok() const { return joined_ && forger_->ok(); }
  zoxqm_ipaddr32 ip() const { return inet_addr(address_.c_str()); }

  // The next data packet of `sender` on the wire, within `seconds`.
  bool sniff(zoxqm_ipaddr32 sender, std::vector<zoxqm_u8>* out, double seconds) {
    qmtest::RawDatagram d;
    if (!sniff(sender, &d, seconds)) return false;
    *out = d.bytes;
    return true;
  }
  bool sniff(zoxqm_ipaddr32 sender, qmtest::RawDatagram* out, double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    qmtest::RawDatagram d;
    while (std::chrono::steady_clock::now() < end) {
      if (!socket_->receive(&d, 0.5)) continue;
      if (d.bytes.size() < 32 || word(d.bytes, 0) != 0x88FA6923u) continue;
      zoxqm_ipaddr32 source;
      std::memcpy(&source, d.bytes.data() + 4, 4);
      if (source == sender && (word(d.bytes, 16) >> 16) == 1) {
        *out = d;
        return true;
      }
    }
    return false;
  }
  bool send(const std::vector<zoxqm_u8>& bytes) {
    return socket_->sendTo(inet_addr(kGroup), htons(7600), bytes.data(), bytes.size());
  }
  // To the group as if from `source`:`sourcePort`.
  bool sendAs(zoxqm_ipaddr32 source, zoxqm_ipport16 sourcePort,
              const std::vector<zoxqm_u8>& bytes) {
    return forger_->sendAs(source, sourcePort, inet_addr(kGroup), htons(7600), bytes.data(),
                           bytes.size());
  }

 private:
  std::string address_;
  std::unique_ptr<qmtest::RawUdp> socket_;
  std::unique_ptr<qmtest::ForgedUdp> forger_;
  bool joined_ = false;
};

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the daemon's log holds `needle` (it logs as it goes).
bool logShows(const Hosts& h, int i, const std::string& needle) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(h.log(i)).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Host 0 sends, host 1 receives, host 2 attacks, host 3's daemon starts
// late. The phases run one after the other against the same daemons, each
// with a stream of its own.
TEST(QmdNgdpAttack, AnotherHostCannotTakeOverSilenceOrFloodAReceiver) {
  QMTEST_SKIP_WITHOUT_NFT();
  Hosts h(4, kSubnet);
  ASSERT_TRUE(h.ok());
  const std::string prefix = "10." + std::to_string(kSubnet) + ".0.";
  const zoxqm_ipaddr32 sender = inet_addr((prefix + "1").c_str());
  h.start(0, {"-reliability", "60"});
  h.start(1, {"-reliability", "60"});
  Attacker attacker(h.ns(2), prefix + "3");
  ASSERT_TRUE(attacker.ok());
  auto restarts = h.listener(1, "_QM.INFO.SYSTEM.DAEMON.RESTARTED", 0);
  auto errors = h.listener(1, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", 0);
  std::vector<zoxqm_u8> payload;  // a real message, as the sender put it on the wire

  {
    SCOPED_TRACE("a sniffed packet's ids from the attacker's address: no takeover");
    constexpr long kHalf = 500;
    auto data = h.listener(1, "take.>", 2 * kHalf);
    auto first = h.startSender(0, "take.a", kHalf);
    std::vector<zoxqm_u8> real;
    ASSERT_TRUE(attacker.sniff(sender, &real, 60)) << "no data packet of the sender seen";
    EXPECT_EQ(first->wait(240), 0);
    const zoxqm_u32 instance = word(real, 8), seq = word(real, 20);
    payload.assign(real.begin() + 32, real.end());
    // A restart claim (a null broadcast, then data of the next instance at
    // the first number), then an old number with the real instance.
    ASSERT_TRUE(attacker.send(packet(sender, instance, 4, seq + 10)));
    ASSERT_TRUE(attacker.send(packet(sender, instance + 1, 1, 1001, payload)));
    ASSERT_TRUE(attacker.send(packet(sender, instance, 1, seq > 1500 ? seq - 500 : 1001, payload)));
    EXPECT_EQ(h.send(0, "take.b", kHalf), 0);
    expectInOrder(*data, 2 * kHalf, {{"take.a", kHalf}, {"take.b", kHalf}});
    std::string line;
    EXPECT_FALSE(restarts->readLine(&line, 1)) << "no restart believed: " << line;
    EXPECT_NE(readFile(h.log(1)).find("first heard from " + prefix + "1"), std::string::npos)
        << "the drops are logged";
  }
  {
    SCOPED_TRACE("the sender's own address forged: a far jump and 0xFEFFFFF0, three times each");
    // Copies of a real packet with the number changed, as a host that
    // sniffs and forges would send them; a copy is no packet that follows
    // on from it, so the jump stays unconfirmed and the stream goes on.
    constexpr long kHalf = 1000;
    auto loss = h.listener(1, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", 0);
    auto data = h.listener(1, "forged.>", 2 * kHalf);
    auto first = h.startSender(0, "forged.a", kHalf);
    qmtest::RawDatagram real;
    ASSERT_TRUE(attacker.sniff(sender, &real, 60)) << "no data packet of the sender seen";
    EXPECT_EQ(first->wait(240), 0);
    for (zoxqm_u32 seq : {word(real.bytes, 20) + 1000000u, 0xFEFFFFF0u}) {
      std::vector<zoxqm_u8> forged = real.bytes;
      putWord(forged, 20, seq);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(attacker.sendAs(sender, real.fromPort, forged));
    }
    EXPECT_TRUE(logShows(h, 1, "for sender " + prefix + "1 jumps ")) << "the forged jump arrived";
    EXPECT_EQ(h.send(0, "forged.b", kHalf), 0);
    expectInOrder(*data, 2 * kHalf, {{"forged.a", kHalf}, {"forged.b", kHalf}});
    std::string line;
    EXPECT_FALSE(loss->readLine(&line, 2)) << "no data loss: " << line;
  }
  {
    SCOPED_TRACE("the attacker's own reliability of 1e-9 governs only its own peer");
    ASSERT_TRUE(attacker.send(packet(attacker.ip(), 7, 1, 5000, payload)));
    ASSERT_TRUE(attacker.send(packet(attacker.ip(), 7, 4, 5000, {}, 1e-9)));
    ASSERT_TRUE(attacker.send(packet(attacker.ip(), 7, 4, 5000, {}, -1)));
    ASSERT_TRUE(h.harness().addIngressLoss(h.ns(1), 3));
    constexpr long kCount = 40000;
    auto data = h.listener(1, "loss.>", kCount);
    EXPECT_EQ(h.send(0, "loss.a", kCount), 0);
    expectInOrder(*data, kCount, {{"loss.a", kCount}});
    EXPECT_GT(h.harness().droppedByLoss(h.ns(1)), 10) << "the loss rule made holes";
    ASSERT_TRUE(h.harness().removeIngressLoss(h.ns(1)));
    std::string line;
    EXPECT_FALSE(errors->readLine(&line, 2)) << "no data loss: " << line;
    EXPECT_NE(readFile(h.log(1)).find("announces reliability -1: ignored."), std::string::npos);
  }
  {
    SCOPED_TRACE("70,000 made-up senders from one address, then a daemon on another: it gets in");
    auto inbound = h.listener(1, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND", 0);
    constexpr zoxqm_u32 kIds = 70000;
    for (zoxqm_u32 n = 0; n < kIds;) {
      for (int i = 0; i < 4096 && n < kIds; ++i, ++n) {
        const zoxqm_ipaddr32 id = htonl(0x0B000000u + n);  // 11.x.y.z, one sender each
        ASSERT_TRUE(attacker.send(packet(id, 7, 1, 5000, payload)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing, as a host would
    }
    EXPECT_TRUE(logShows(h, 1, "keeps at most 65536 senders, 256 from one address."));
    EXPECT_TRUE(logShows(h, 1, "from " + prefix + "3 on port 7600 dropped for new sender"));
    std::string line;
    ASSERT_TRUE(inbound->readLine(&line, 60)) << "the dropped senders are advised";
    EXPECT_NE(line.find(prefix + "3"), std::string::npos) << line;
    h.start(3, {"-reliability", "60"});
    auto data = h.listener(1, "fresh.>", 2000);
    EXPECT_EQ(h.send(3, "fresh.a", 2000), 0);
    expectInOrder(*data, 2000, {{"fresh.a", 2000}});
  }
  {
    SCOPED_TRACE("malformed datagrams: counted, quiet");
    std::vector<zoxqm_u8> bad = packet(attacker.ip(), 7, 1, 5000, payload);
    bad[0] ^= 0xFF;
    for (int n = 0; n < 10000; ++n) ASSERT_TRUE(attacker.send(bad));
    // The real sender still gets through.
    auto data = h.listener(1, "after.>", 100);
    EXPECT_EQ(h.send(0, "after.a", 100), 0);
    expectInOrder(*data, 100, {{"after.a", 100}});
    EXPECT_TRUE(logShows(h, 1, "malformed incoming packet from host " + prefix + "3"));
    const std::string log = readFile(h.log(1));
    EXPECT_LE(countOf(log, "malformed incoming packet from host " + prefix + "3"), 2u);
    EXPECT_LE(countOf(log, "dropped for new sender"), 2u);
    EXPECT_LE(countOf(log, "from address " + prefix + "3"), 2u);
    EXPECT_LT(countOf(log, "\n"), 500u) << "the log was flooded";
  }
}

}  // namespace
