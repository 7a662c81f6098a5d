// ctest-labels: integration netns
// ctest-timeout: 300
// The PGM source against an outside receiver: OpenPGM in namespace B of a
// veth pair receives numbered daemon messages, large ones in fragments,
// that the engine sends from namespace A through raw protocol-113 sockets
// (the test drives the engine in time that follows the clock, and carries
// its packets to and from the wire). One ODATA is held back: OpenPGM must
// NAK it, the engine must answer with NCF and RDATA, and every APDU must
// arrive once and in order, also with 2% of what reaches B dropped by an
// nft rule. tshark, capturing in B, must find no bad checksum and no
// malformed packet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>

#include "child_process.hpp"
#include "netns.hpp"
#include "pgm_wire.hpp"
#include "qm_test.hpp"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using qmtest::ChildProcess;
using qmtest::NamespaceScope;
using qmtest::NetnsHarness;
using qmtest::PgmWire;
using F = PgmSourceFixture;

constexpr int kSubnet = 113;
constexpr int kMessages = 2000;
constexpr zoxqm_u32 kHeldBack = 40;  // the ODATA the driver leaves out once

double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(PgmOpenPgm, ReceivesEveryMessageInOrderAndRepairsAHeldBackPacket) {
#ifndef OPENPGM_RECEIVER
  GTEST_SKIP() << "OpenPGM (libpgm-dev) was not found at build time";
#else
  const std::string why = qmtest::netnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  QMTEST_SKIP_WITHOUT_NFT();
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  NetnsHarness h;
  const std::string a = h.addNamespace(), b = h.addNamespace();
  ASSERT_TRUE(h.addPointToPoint(a, b, kSubnet));
  ASSERT_TRUE(h.addMulticastRoute(a));
  ASSERT_TRUE(h.addMulticastRoute(b));
  const std::string net = "10." + std::to_string(kSubnet) + ".0.";
  const zoxqm_ipaddr32 addressA = inet_addr((net + "1").c_str());

  char dir[] = "/tmp/pgm_openpgm_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string capture = std::string(dir) + "/b.pcap";
  // tshark's lines (to standard output here) say when it captures.
  ChildProcess tshark({"ip", "netns", "exec", b, "sh", "-c",
                       "exec tshark -n -q -i eth0 -f 'ip proto 113' -w \"$0\" 2>&1", capture});
  std::string line;
  bool capturing = false;
  while (!capturing && tshark.readLine(&line, 180)) capturing = line.find("Capturing on") == 0;
  ASSERT_TRUE(capturing) << "tshark did not start capturing: " << line;
  // 2% of what reaches B is lost on the way, repairs included.
  ASSERT_TRUE(h.addIngressLoss(b, 2));

  ChildProcess receiver({"ip", "netns", "exec", b, OPENPGM_RECEIVER, net + "2;239.192.0.1", "7550",
                         "1000000", "240"});
  ASSERT_TRUE(receiver.readLine(&line, 120)) << receiver.errorOutput();
  ASSERT_EQ(line, "ready") << receiver.errorOutput();

  NamespaceScope inA(a);
  PgmWire wire(addressA);
  ASSERT_TRUE(wire.ok()) << "raw sockets in namespace A";
  F f(60, 0, addressA);
  std::vector<std::string> expected;         // APDUs in order, as the engine sent them
  std::map<zoxqm_u32, std::string> partial;  // a large message's pieces so far
  bool heldBack = false;
  zoxqm_u32 naks = 0, repairs = 0;
  // Everything the engine sent goes on the wire (but the held-back ODATA,
  // once); what ODATA carries is noted as the APDUs to expect.
  const auto flush = [&] {
    for (const PgmSent& p : f.time.takeSent()) {
      if (p.type() == PGM_ODATA) {
        const PgmParsedOptions o = p.options();
        if (!o.fragment) {
          expected.push_back(p.payload());
        } else {
          std::string& m = partial[o.firstSequence];
          m += p.payload();
          if (m.size() == o.totalLength) {
            expected.push_back(m);
            partial.erase(o.firstSequence);
          }
        }
        if (p.sequence() == kHeldBack && !heldBack) {
          heldBack = true;
          continue;
        }
      }
      if (p.type() == PGM_RDATA) ++repairs;
      ASSERT_TRUE(wire.send(p.bytes.data(), p.bytes.size(), p.destination, p.routerAlert));
    }
  };
  double last = seconds();
  const auto tick = [&](int waitMs) {
    // NAKs from the receiver come to A's address.
    for (std::string d = wire.receive(waitMs); !d.empty(); d = wire.receive(0)) {
      PgmPacket p;
      p.datagram = reinterpret_cast<const zoxqm_u8*>(d.data());
      p.length = static_cast<zoxqm_u32>(d.size());
      if (!pgmAcceptDatagram(p.datagram, p.length, addressA, &p.received)) continue;
      if (p.received.type == PGM_NAK) ++naks;
      pgmDispatchPacket(p);
    }
    const double now = seconds();
    f.time.advance(now - last);
    last = now;
    flush();
  };

  f.start();
  flush();
  std::vector<std::string> got;
  const auto readDelivered = [&] {
    while (receiver.readLine(&line, 0.005)) {
      ASSERT_NE(line, "reset") << "OpenPGM reported unrecoverable loss";
      const size_t space = line.find(' ');
      got.push_back(line.substr(space + 1));
    }
  };
  std::vector<zoxqmMsg> batch;
  for (int i = 0; i < kMessages; ++i) {
    // Numbered messages; every 25th is 3,000 bytes and travels in fragments.
    batch.push_back(
        f.message(i % 25 == 0 ? 3000 : 100 + (i * 36) % 400, static_cast<zoxqm_u32>(i)));
    if (batch.size() == 8 || i + 1 == kMessages) {
      ASSERT_QM_OK(f.publish(batch));
      batch.clear();
      tick(1);
      readDelivered();
    }
  }
  const double deadline = seconds() + 120;
  while (got.size() < expected.size() && seconds() < deadline) {
    tick(20);
    readDelivered();
  }
  EXPECT_TRUE(heldBack);
  EXPECT_GT(h.droppedByLoss(b), 0) << "the loss rule dropped nothing";
  EXPECT_GE(naks, 1u) << "OpenPGM never asked for the held-back packet";
  EXPECT_GE(repairs, 1u);
  ASSERT_EQ(got.size(), expected.size()) << receiver.errorOutput();
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(got[i], hexOf(expected[i])) << "APDU " << i;

  // dumpcap writes its file in its own time: wait (bounded) until the
  // repair is in it before stopping the capture, so that a loaded machine
  // does not end the capture with the last packets still in its buffers.
  const auto rdataCaptured = [&] {
    return !qmtest::runProgram({"tshark", "-n", "-r", capture, "-Y", "pgm.hdr.type == 5"})
                .out.empty();
  };
  for (const double until = seconds() + 30; !rdataCaptured() && seconds() < until;) tick(200);
  kill(tshark.pid(), SIGINT);
  EXPECT_EQ(tshark.wait(30), 0);
  const auto flagged =
      qmtest::runProgram({"tshark", "-n", "-r", capture, "-o", "pgm.check_checksum:TRUE", "-Y",
                          "pgm.bad_checksum || _ws.malformed || _ws.expert.severity >= warning"});
  EXPECT_TRUE(flagged.exitedWith(0)) << flagged.err;
  EXPECT_EQ(flagged.out, "") << "packets tshark found wrong";
  const auto counted =
      qmtest::runProgram({"tshark", "-n", "-r", capture, "-Y", "pgm.hdr.type == 5"});
  EXPECT_NE(counted.out, "") << "the capture holds no RDATA";
  std::remove(capture.c_str());
  rmdir(dir);
#endif
}

}  // namespace
