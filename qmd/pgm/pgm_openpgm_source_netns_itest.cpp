// ctest-labels: integration netns
// ctest-timeout: 300
// The PGM receiver against an outside source: OpenPGM in namespace A sends
// numbered APDUs (its first SPM announces lead 0xFFFFFFFF) to our receiver
// engine in namespace B, which reads raw protocol-113 datagrams and sends
// its NAKs back through the Router Alert socket (the test drives the
// engine in time that follows the clock). 2% of what arrives in B is
// dropped by an nft rule: every APDU must still be delivered once and in
// order, our NAKs must be answered with NCF and RDATA, and tshark,
// capturing in B, must find our NAKs well formed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "child_process.hpp"
#include "netns.hpp"
#include "pgm_wire.hpp"
#include "qm_test.hpp"
#include "qmd/mcast/mcast_errors.h"
#include "qmd/pgm/pgm_advisory.h"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using qmtest::ChildProcess;
using qmtest::NamespaceScope;
using qmtest::NetnsHarness;
using qmtest::PgmWire;

// Second octet of both ends' addresses; A is host 1 and B is host 2.
constexpr int kSubnet = 114;
constexpr unsigned kMessages = 3000;
constexpr unsigned kPort = 7550;

// A steady clock never steps back, so the differences passed to time.advance are never negative.
double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The source program's message of number i (openpgm_source.c).
std::string sourceMessage(unsigned i) {
  // Lengths run from 40 to 1339 bytes: message 0 has 40, message 36 has 40 + 1332 % 1300 = 72.
  // This must match the source program byte for byte, since delivery is checked by comparing whole
  // texts.
  const size_t length = 40 + (i * 37u) % 1300u;
  std::string m = std::to_string(i) + " ";
  // The letters shift with the message number, so neighbouring messages differ beyond their
  // prefix: message 1 continues with 'd' at position 2, message 0 with 'c'.
  for (size_t k = m.size(); k < length; k++) m.push_back(static_cast<char>('a' + (k + i) % 26));
  return m;
}

// Blank lines are left out, so empty tshark output counts as no packets.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// An empty field between tabs keeps its place, so later indexes do not shift. An empty last field
// is not returned, which the check for eight fields catches.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) out.push_back(field);
  return out;
}

// Runs the capture first, then the receiver's sockets, then the source, so that neither the first
// packets nor the first NAKs are missed. The delivered messages are checked live, and the NAKs are
// checked afterwards from the capture file.
TEST(PgmOpenPgmSource, DeliversEveryMessageInOrderUnderLossWithOurNaksAnswered) {
#ifndef OPENPGM_SOURCE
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
  const zoxqm_ipaddr32 addressB = inet_addr((net + "2").c_str());
  const zoxqm_ipaddr32 group = inet_addr("239.192.0.1");

  char dir[] = "/tmp/pgm_openpgm_source_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string capture = std::string(dir) + "/b.pcap";
  // The path arrives as $0, which spares quoting it inside the command. Standard error is joined
  // to standard output because readLine waits there for the "Capturing on" line.
  ChildProcess tshark({"ip", "netns", "exec", b, "sh", "-c",
                       "exec tshark -n -q -i eth0 -f 'ip proto 113' -w \"$0\" 2>&1", capture});
  std::string line;
  bool capturing = false;
  while (!capturing && tshark.readLine(&line, 180)) capturing = line.find("Capturing on") == 0;
  ASSERT_TRUE(capturing) << "tshark did not start capturing: " << line;
  // About 60 of 3,000 messages are lost at this rate, and repairs can be lost as well, so some
  // numbers need more than one NAK.
  ASSERT_TRUE(h.addIngressLoss(b, 2));

  // Our receiver in B, listening before the source starts.
  std::unique_ptr<PgmWire> wire;
  {
    // A socket stays in the namespace it was created in, so the scope can end here and the wire
    // still belongs to B.
    NamespaceScope inB(b);
    wire = std::make_unique<PgmWire>(addressB);
  }
  ASSERT_TRUE(wire->ok()) << "raw sockets in namespace B";
  ASSERT_TRUE(wire->join(group));
  PgmVirtualTime time;
  PgmTestCore core;
  DaemonNetwork* network = core.addListenNetwork(0x2000, htons(kPort), addressB, group);
  zoxqm_u32 naks = 0, ncfs = 0, repairs = 0;
  double last = seconds();
  const auto tick = [&](int waitMs) {
    // The first receive may wait; the following ones use 0 and only drain what has already
    // arrived.
    for (std::string d = wire->receive(waitMs); !d.empty(); d = wire->receive(0)) {
      PgmPacket p;
      p.datagram = reinterpret_cast<const zoxqm_u8*>(d.data());
      p.length = static_cast<zoxqm_u32>(d.size());
      if (!pgmAcceptDatagram(p.datagram, p.length, addressB, &p.received)) continue;
      if (p.received.type == PGM_NCF) ++ncfs;
      if (p.received.type == PGM_RDATA) ++repairs;
      pgmDispatchPacket(p);
    }
    const double now = seconds();
    // The engine's timers run on virtual time, so NAKs fall due only as this moves it by the real
    // time elapsed.
    time.advance(now - last);
    last = now;
    // Sending comes last because both dispatching and advancing time can produce NAKs.
    for (const PgmSent& p : time.takeSent()) {
      if (p.type() == PGM_NAK) ++naks;
      ASSERT_TRUE(wire->send(p.bytes.data(), p.bytes.size(), p.destination, p.routerAlert));
    }
  };

  ChildProcess source({"ip", "netns", "exec", a, OPENPGM_SOURCE, net + "1;239.192.0.1",
                       std::to_string(kPort), std::to_string(kMessages), "240"});
  ASSERT_TRUE(source.readLine(&line, 30)) << source.errorOutput();
  ASSERT_EQ(line, "ready") << source.errorOutput();

  size_t got = 0;
  bool inOrder = true;
  const double deadline = seconds() + 180;
  while (got < kMessages && seconds() < deadline) {
    tick(20);
    // Taken after tick, because deliveries made during tick fill the same list.
    std::lock_guard<std::mutex> hold(core.lock);
    for (const auto& d : core.delivered) {
      // The running count is also the number expected next. If message 5 were skipped, message 6
      // would be compared with the text of 5 and fail; a duplicate fails the same way.
      if (got < kMessages && d.bytes != sourceMessage(static_cast<unsigned>(got))) inOrder = false;
      ++got;
    }
    core.delivered.clear();
  }
  EXPECT_EQ(got, kMessages) << source.errorOutput();
  EXPECT_TRUE(inOrder) << "an APDU arrived out of order or changed";
  EXPECT_GT(h.droppedByLoss(b), 0) << "the loss rule dropped nothing";
  EXPECT_GE(naks, 1u);
  EXPECT_GE(ncfs, 1u) << "OpenPGM never confirmed our NAKs";
  EXPECT_GE(repairs, 1u) << "OpenPGM never repaired";
  {
    std::lock_guard<std::mutex> hold(core.lock);
    // Every gap must have been repaired in time; one report of this kind means the receiver gave
    // up on a message.
    for (const auto& r : core.reports)
      EXPECT_NE(r.index, pgmAdvisoryIndex(PGM_DATALOSS_INBOUND_BCAST)) << "declared lost";
  }
  // The session learnt the source's path address from its SPMs.
  zoxqm_ipport16 tsiPort = 0;
  // This must come before pgmNetworkStop, which ends the sessions. The port stays in network order
  // until it is compared with the captured NAKs.
  pgmForEachSession([&](PgmSession* s) {
    if (s->isSource) return;
    EXPECT_EQ(s->pathAddress, addressA);
    tsiPort = pgmTsiPort(s->tsi);
  });
  pgmNetworkStop(network, false);
  kill(source.pid(), SIGTERM);
  (void)source.wait(30);

  // dumpcap writes in its own time: wait (bounded) for the last NAK.
  const auto nakLines = [&] {
    // The order of the -e options fixes the indexes f[0] to f[7] used below. Packet type 8 is a
    // NAK.
    return lines(qmtest::runProgram({"tshark", "-n",
                                     "-r",     capture,
                                     "-o",     "pgm.check_checksum:TRUE",
                                     "-Y",     "pgm.hdr.type == 8",
                                     "-T",     "fields",
                                     "-E",     "separator=/t",
                                     "-e",     "pgm.hdr.sport",
                                     "-e",     "pgm.hdr.dport",
                                     "-e",     "ip.len",
                                     "-e",     "ip.hdr_len",
                                     "-e",     "pgm.hdr.opts",
                                     "-e",     "pgm.nak.src.ipv4",
                                     "-e",     "pgm.nak.grp.ipv4",
                                     "-e",     "ip.dst"})
                     .out);
  };
  std::vector<std::string> captured = nakLines();
  // Polls every 200 ms, for at most 60 seconds, until the file holds as many NAKs as the engine
  // sent.
  for (const double until = seconds() + 60; captured.size() < naks && seconds() < until;) {
    usleep(200000);
    captured = nakLines();
  }
  // SIGINT lets tshark finish its file and exit with 0; the file is then read once more in its
  // final state.
  kill(tshark.pid(), SIGINT);
  EXPECT_EQ(tshark.wait(30), 0);
  captured = nakLines();
  // A loaded machine may drop a few from the capture, never add any.
  EXPECT_GE(captured.size(), 1u);
  EXPECT_LE(captured.size(), naks);
  for (const std::string& l : captured) {
    SCOPED_TRACE(l);
    const std::vector<std::string> f = fields(l);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], std::to_string(kPort)) << "source port: the service port";
    EXPECT_EQ(f[1], std::to_string(ntohs(tsiPort))) << "destination port: the TSI's";
    // The IP total less the IP header leaves the PGM packet. With a 24-byte header carrying Router
    // Alert, a total of 60 gives 36: a NAK for a single number, without options.
    const unsigned long pgmLength = std::stoul(f[2]) - std::stoul(f[3]);
    // Base 0 accepts the flags in hexadecimal with a 0x prefix as well as in decimal.
    const unsigned long options = std::stoul(f[4], nullptr, 0);
    if (pgmLength == 36) {
      EXPECT_EQ(options, 0u);
    } else {
      EXPECT_EQ(options, 3u) << "a list of numbers: options present, network-significant";
    }
    EXPECT_EQ(f[5], net + "1") << "source NLA: the session's path address";
    EXPECT_EQ(f[6], "239.192.0.1") << "group NLA: the packets' destination";
    // NAKs go to the source by unicast, not to the group.
    EXPECT_EQ(f[7], net + "1");
  }
  // Limited to NAKs, since those are the packets our engine builds here.
  const auto flagged =
      qmtest::runProgram({"tshark", "-n", "-r", capture, "-o", "pgm.check_checksum:TRUE", "-Y",
                          "pgm.hdr.type == 8 && (pgm.bad_checksum || _ws.malformed || "
                          "_ws.expert.severity >= warning)"});
  // Without this, a tshark run that failed and printed nothing would look like a capture with no
  // bad packets.
  EXPECT_TRUE(flagged.exitedWith(0)) << flagged.err;
  EXPECT_EQ(flagged.out, "") << "NAKs tshark found wrong";
  // rmdir removes only an empty directory, so the capture goes first.
  std::remove(capture.c_str());
  rmdir(dir);
#endif
}

}  // namespace
