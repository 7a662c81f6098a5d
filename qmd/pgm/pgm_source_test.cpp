// ctest-labels: unit
// The PGM source in virtual time: batching and fragments, the SPM
// heartbeat and ambient schedule with the window's edges, trimming at the
// reliability, reliability 0, start seconds and TSIs, the restart before
// the numbers run out, and the answers to NAKs (NCF, held-off RDATA).
#include "qmd/pgm/pgm_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "qm_test.hpp"
#include "qmd/mcast/mcast_errors.h"
#include "qmd/mcast/statistics.h"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using F = PgmSourceFixture;

// A data packet as the test expects it: TSDU length, and for a fragment
// its offset and the message's length.
struct Piece {
  zoxqm_u32 tsdu;
  zoxqm_u32 fragmentOffset = 0;
  zoxqm_u32 total = 0;  // 0: not a fragment
};

TEST(PgmSource, BatchesMessagesAndCutsLargeOnesIntoFragments) {
  const struct {
    const char* name;
    std::vector<zoxqm_u32> sizes;
    std::vector<Piece> packets;
  } cases[] = {
      {"small ones share a packet", {100, 200, 300}, {{600}}},
      {"a batch fills to exactly 1444", {700, 744}, {{1444}}},
      {"one byte over goes in the next", {700, 745}, {{700}, {745}}},
      {"1444 bytes travel alone", {1444}, {{1444}}},
      {"1444 after a part-filled batch", {100, 1444, 100}, {{100}, {1444}, {100}}},
      {"1445 bytes make two fragments", {1445}, {{1424, 0, 1445}, {21, 1424, 1445}}},
      {"a large one between small ones",
       {100, 3000, 100},
       {{100}, {1424, 0, 3000}, {1424, 1424, 3000}, {152, 2848, 3000}, {100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    F f;
    f.start();
    (void)f.time.takeSent();
    std::vector<zoxqmMsg> batch;
    std::string wire;
    for (zoxqm_u32 size : c.sizes) {
      batch.push_back(f.message(size, static_cast<zoxqm_u32>(batch.size())));
      wire += F::wireOf(batch.back());
    }
    ASSERT_QM_OK(f.publish(batch));
    const auto data = pgmOfType(f.time.takeSent(), PGM_ODATA);
    ASSERT_EQ(data.size(), c.packets.size());
    std::string payloads;
    for (size_t i = 0; i < data.size(); ++i) {
      SCOPED_TRACE(i);
      const PgmSent& p = data[i];
      EXPECT_FALSE(p.routerAlert);
      EXPECT_EQ(p.destination, F::kGroup);
      EXPECT_EQ(p.sequence(), i + 1);
      EXPECT_EQ(p.trail(), 1u);  // everything is kept for 60 s
      EXPECT_EQ(p.tsdu(), c.packets[i].tsdu);
      const PgmParsedOptions o = p.options();
      EXPECT_EQ(o.fragment, c.packets[i].total != 0);
      EXPECT_EQ(p.bytes.size(), (o.fragment ? kPgmFragmentHeader : kPgmDataHeader) + p.tsdu());
      if (o.fragment) {
        EXPECT_EQ(o.fragmentOffset, c.packets[i].fragmentOffset);
        EXPECT_EQ(o.totalLength, c.packets[i].total);
        EXPECT_EQ(o.firstSequence, p.sequence() - c.packets[i].fragmentOffset / kPgmFragmentSize);
      }
      EXPECT_TRUE(pgmChecksumMatches(p.data(), static_cast<zoxqm_u32>(p.bytes.size())));
      payloads += p.payload();
    }
    EXPECT_EQ(payloads, wire);
  }
}

TEST(PgmSource, LocalMessagesAndOnesForThisHostStayHome) {
  F f;
  f.start();
  (void)f.time.takeSent();
  zoxqmMsg local = f.message(100, 1), self = f.message(100, 2), out = f.message(100, 3);
  local->localOnly = 1;
  self->destination = F::kInterface;
  ASSERT_QM_OK(f.publish({local, self, out}));
  const auto data = pgmOfType(f.time.takeSent(), PGM_ODATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload(), F::wireOf(out));
}

TEST(PgmSource, WithoutASourceNothingIsSent) {
  F f;  // not started: the network has no source
  ASSERT_QM_OK(f.publishSizes({100}));
  EXPECT_TRUE(f.time.takeSent().empty());
}

// SPM times after one burst, relative to the source's start, with the
// edges each one carries.
TEST(PgmSource, HeartbeatAndAmbientSpmsCarryTheWindowEdges) {
  const struct {
    zoxqm_f64 reliability;
    std::vector<zoxqm_f64> heartbeats;  // after the burst
  } cases[] = {
      {10, {0.4, 1.7, 8.7, 24.7}},
      {60, {0.4, 1.7, 8.7, 24.7, 49.7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reliability);
    F f(c.reliability);
    const zoxqm_f64 t0 = f.time.now();
    f.start();
    f.time.advance(0.5);
    ASSERT_QM_OK(f.publishSizes({100, 2000}));  // sequences 1 (batch), 2 and 3 (fragments)
    f.time.advance(70);
    std::vector<zoxqm_f64> expected = {0, 30, 60};  // the first SPM and the ambient ones
    for (zoxqm_f64 h : c.heartbeats) expected.push_back(0.5 + h);
    std::sort(expected.begin(), expected.end());
    const auto spms = pgmOfType(f.time.takeSent(), PGM_SPM);
    ASSERT_EQ(spms.size(), expected.size());
    for (size_t i = 0; i < spms.size(); ++i) {
      SCOPED_TRACE(i);
      const PgmSent& s = spms[i];
      const zoxqm_f64 at = s.time - t0;
      EXPECT_NEAR(at, expected[i], 1e-6);
      EXPECT_EQ(s.sequence(), i + 1);  // SPM numbers from 1
      EXPECT_TRUE(s.routerAlert);
      EXPECT_EQ(s.bytes.size(), kPgmMinPacket);
      EXPECT_EQ(pgmGet16(s.data() + 28), 1u);
      EXPECT_EQ(std::memcmp(s.data() + 32, &F::kInterface, 4), 0);
      if (at < 0.5) {  // nothing sent yet: trail is the next number, lead one below
        EXPECT_EQ(s.trail(), 1u);
        EXPECT_EQ(s.lead(), 0u);
      } else if (at - 0.5 < c.reliability) {  // all three still kept
        EXPECT_EQ(s.trail(), 1u);
        EXPECT_EQ(s.lead(), 3u);
      } else if (at - 0.5 > c.reliability + 1.5) {  // trimmed: empty window
        EXPECT_EQ(s.trail(), 4u);
        EXPECT_EQ(s.lead(), 3u);
      }
    }
  }
}

TEST(PgmSource, NewDataStartsTheHeartbeatAgain) {
  F f;
  const zoxqm_f64 t0 = f.time.now();
  f.start();
  ASSERT_QM_OK(f.publishSizes({100}));
  f.time.advance(2.0);  // SPMs at 0.4 and 1.7
  ASSERT_QM_OK(f.publishSizes({100}));
  f.time.advance(1.0);  // the schedule starts over: 2.4
  std::vector<zoxqm_f64> at;
  for (const PgmSent& s : pgmOfType(f.time.takeSent(), PGM_SPM)) at.push_back(s.time - t0);
  ASSERT_EQ(at.size(), 4u);
  EXPECT_NEAR(at[1], 0.4, 1e-6);
  EXPECT_NEAR(at[2], 1.7, 1e-6);
  EXPECT_NEAR(at[3], 2.4, 1e-6);
}

TEST(PgmSource, TrimsEntriesAtTheReliability) {
  F f(3);
  f.start();
  ASSERT_QM_OK(f.publishSizes({1444, 1000}));
  EXPECT_EQ(f.windowSize(), 2u);
  EXPECT_FALSE(pgmSendWindowEmpty(F::kPort, 0));
  EXPECT_EQ(pgmSendWindowBytes(), 2444u);
  f.time.advance(2.9);
  EXPECT_EQ(f.windowSize(), 2u);
  // The session clock moves by 0.25 s and the trim runs every second.
  f.time.advance(1.5);
  EXPECT_EQ(f.windowSize(), 0u);
  EXPECT_TRUE(pgmSendWindowEmpty(F::kPort, 0));
  EXPECT_EQ(pgmSendWindowBytes(), 0u);
}

// A NAK for numbers the source no longer keeps gets no NCF and no repair
// for them, but an SPM at once, whose trailing edge tells the receiver
// they are lost: otherwise it waits for the next SPM, up to an ambient
// period once the data has stopped, and its delivery stalls meanwhile.
// Kept numbers in the same NAK are confirmed and repaired as ever. NAKs
// close together draw one SPM every 0.1 s.
TEST(PgmSource, ANakForTrimmedNumbersGetsTheTrailingEdgeAtOnce) {
  const struct {
    const char* name;
    bool laterData;  // 3 and 4 published after 1 and 2, still kept
    std::vector<zoxqm_u32> nak;
    zoxqm_u32 trail, lead;
    std::vector<zoxqm_u32> repaired;
  } cases[] = {
      {"everything trimmed", false, {1, 2}, 3, 2, {}},
      {"trimmed and kept in one NAK", true, {2, 3}, 3, 4, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    F f(3);
    f.start();
    ASSERT_QM_OK(f.publishSizes({1444, 1444}));  // 1, 2
    f.time.advance(2);
    if (c.laterData) ASSERT_QM_OK(f.publishSizes({1444, 1444}));  // 3, 4
    f.time.advance(2.5);  // 1 and 2 trimmed, and every heartbeat SPM of 3 and 4 sent
    EXPECT_EQ(f.windowSize(), c.laterData ? 2u : 0u);
    (void)f.time.takeSent();
    f.deliver(f.nak(c.nak));
    auto sent = f.time.takeSent();
    const auto spms = pgmOfType(sent, PGM_SPM);
    ASSERT_EQ(spms.size(), 1u);
    EXPECT_EQ(spms[0].trail(), c.trail);
    EXPECT_EQ(spms[0].lead(), c.lead);
    EXPECT_EQ(spms[0].destination, F::kGroup);
    std::vector<zoxqm_u32> repaired;
    for (const PgmSent& r : pgmOfType(sent, PGM_RDATA)) repaired.push_back(r.sequence());
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_EQ(pgmOfType(sent, PGM_NCF).size(), c.repaired.empty() ? 0u : 1u);

    // Again within 0.1 s: no second SPM; after it, one more.
    f.time.advance(0.05);
    (void)f.time.takeSent();
    f.deliver(f.nak({1}));
    EXPECT_TRUE(pgmOfType(f.time.takeSent(), PGM_SPM).empty());
    f.time.advance(0.06);
    (void)f.time.takeSent();
    f.deliver(f.nak({1}));
    EXPECT_EQ(pgmOfType(f.time.takeSent(), PGM_SPM).size(), 1u);
    // A NAK for kept or unsent numbers only draws none.
    f.time.advance(0.2);
    (void)f.time.takeSent();
    f.deliver(f.nak({c.laterData ? 4u : 3u, 9}));
    EXPECT_TRUE(pgmOfType(f.time.takeSent(), PGM_SPM).empty());
  }
}

TEST(PgmSource, ReliabilityZeroKeepsNothingAndRepairsNothing) {
  F f(0);
  f.start();
  ASSERT_QM_OK(f.publishSizes({100, 3000}));
  EXPECT_EQ(f.windowSize(), 0u);
  auto sent = f.time.takeSent();
  const auto data = pgmOfType(sent, PGM_ODATA);
  ASSERT_EQ(data.size(), 4u);  // the batch, then three fragments
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i].trail(), i + 1);
  // A NAK gets neither NCF nor repair, only the edges that say it is lost.
  f.deliver(f.nak({1, 2}));
  sent = f.time.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].type(), PGM_SPM);
  EXPECT_EQ(sent[0].trail(), 5u);
  f.time.advance(10);  // and no heartbeat either: only ambient SPMs
  EXPECT_TRUE(pgmOfType(f.time.takeSent(), PGM_SPM).empty());
}

TEST(PgmSource, StartSecondsAreNeverSharedAndTheTsiFollowsThem) {
  PgmVirtualTime time;
  PgmTestCore core;
  core.managed = true;
  const zoxqm_ipaddr32 iface = inet_addr("192.0.2.1");
  const zoxqm_u32 now = 1700000000;
  time.setWallClock(now + 0.7);
  DaemonNetwork* a = core.addSendNetwork(0x1, htons(7550), iface, inet_addr("239.1.1.1"));
  DaemonNetwork* b = core.addSendNetwork(0x2, htons(7551), iface, inet_addr("239.1.1.2"));
  DaemonNetwork* c = core.addSendNetwork(0x3, htons(7552), iface, inet_addr("239.1.1.3"), true);
  for (DaemonNetwork* n : {a, b, c}) ASSERT_QM_OK(pgmSourceStart(n));
  // The same network again finds its source.
  ASSERT_QM_OK(pgmSourceStart(a));
  const auto spms = pgmOfType(time.takeSent(), PGM_SPM);
  ASSERT_EQ(spms.size(), 3u);
  const struct {
    zoxqm_u32 second;
    bool topBit;
    zoxqm_u16 port;
  } want[] = {{now, false, 7550}, {now - 1, false, 7551}, {now - 2, true, 7552}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const zoxqm_u8* p = spms[i].data();
    EXPECT_EQ(std::memcmp(p + 8, &iface, 4), 0);  // GSI: the interface address ...
    // ... then the start second, little-endian, its top bit the per-address
    // flag of a managed daemon.
    const zoxqm_u32 second =
        p[12] | (p[13] << 8) | (p[0] << 16) | (static_cast<zoxqm_u32>(p[1] & 0x7F) << 24);
    EXPECT_EQ(second, want[i].second & 0x7FFFFFFF);
    EXPECT_EQ((p[1] & 0x80) != 0, want[i].topBit);
    EXPECT_EQ(pgmGet16(p + 2), want[i].port);  // destination port: the service's
  }
  for (DaemonNetwork* n : {a, b, c}) pgmNetworkStop(n, true);
  EXPECT_EQ(pgmSessionCount(), 0u);
  EXPECT_EQ(core.networkRefs, 0);
}

TEST(PgmSource, AnotherInterfaceUnderTheSameKeyIsRefused) {
  F f;
  f.start();
  DaemonNetwork* other = f.core.addSendNetwork(0x2000, F::kPort, inet_addr("192.0.2.7"), F::kGroup);
  EXPECT_EQ(pgmSourceStart(other), ZOXQM_NOT_PERMITTED);
}

TEST(PgmSource, RestartsWithANewTsiBeforeTheNumbersRunOut) {
  F f(60, 0x8000);
  f.start();
  const std::string firstTsi = f.currentTsi();
  (void)f.time.takeSent();
  // 0xFEFFFF00 + 256 passes 0xFEFFFFFF within this batch.
  std::vector<zoxqm_u32> sizes(257, 1444);
  ASSERT_QM_OK(f.publishSizes(sizes));
  auto sent = f.time.takeSent();
  auto data = pgmOfType(sent, PGM_ODATA);
  ASSERT_EQ(data.size(), 257u);
  EXPECT_EQ(data.front().sequence(), 0xFEFFFF00u);
  EXPECT_EQ(data.back().sequence(), 0xFF000000u);
  for (const PgmSent& p : data) EXPECT_EQ(p.tsi(), data.front().tsi());  // one batch, one TSI
  // After the batch a new source announces itself ...
  const auto spms = pgmOfType(sent, PGM_SPM);
  ASSERT_FALSE(spms.empty());
  EXPECT_NE(spms.back().tsi(), data.front().tsi());
  const std::string secondTsi = f.currentTsi();
  EXPECT_NE(secondTsi, firstTsi);
  // ... with a start second of its own, and the next batch goes out under it.
  EXPECT_NE(secondTsi.substr(4), firstTsi.substr(4));
  ASSERT_QM_OK(f.publishSizes({100}));
  data = pgmOfType(f.time.takeSent(), PGM_ODATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].sequence(), 0xFEFFFF00u);
  EXPECT_EQ(data[0].tsi(), spms.back().tsi());
  EXPECT_EQ(pgmSessionCount(), 1u);
}

// The answers to NAKs for entry 1, as repair times after the first NAK.
TEST(PgmSource, RepairsAreHeldOffForASecond) {
  const struct {
    const char* name;
    zoxqm_f64 secondNak;  // after the first; < 0: none
    std::vector<zoxqm_f64> repairs;
  } cases[] = {
      {"one NAK: repaired at once", -1, {0}},
      {"again 0.05 s later: ignored", 0.05, {0}},
      {"again 0.5 s later: once more a second after the first", 0.5, {0, 1.0}},
      {"again 1.2 s later: at once", 1.2, {0, 1.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    F f;
    f.start();
    ASSERT_QM_OK(f.publishSizes({100, 100}));  // one packet: sequence 1
    ASSERT_QM_OK(f.publishSizes({2000}));      // sequences 2 and 3
    f.time.advance(0.3);
    (void)f.time.takeSent();
    const zoxqm_f64 t0 = f.time.now();
    f.deliver(f.nak({1}));
    if (c.secondNak >= 0) {
      f.time.advance(c.secondNak);
      f.deliver(f.nak({1}));
    }
    f.time.advance(3);
    const auto sent = f.time.takeSent();
    const auto repairs = pgmOfType(sent, PGM_RDATA);
    ASSERT_EQ(repairs.size(), c.repairs.size());
    for (size_t i = 0; i < repairs.size(); ++i) {
      EXPECT_NEAR(repairs[i].time - t0, c.repairs[i], 1e-6);
      EXPECT_EQ(repairs[i].sequence(), 1u);
      EXPECT_TRUE(repairs[i].routerAlert);
      EXPECT_EQ(repairs[i].payload().size(), 200u);
    }
    // Every NAK got its NCF.
    EXPECT_EQ(pgmOfType(sent, PGM_NCF).size(), c.secondNak >= 0 ? 2u : 1u);
    // And each repair was counted for the core.
    zoxqm_u32 counted = 0;
    for (const auto& r : f.core.reports)
      if (r.index == NGDP_ERR_RETRANSMISSION_SENT) counted += r.count;
    EXPECT_EQ(counted, c.repairs.size());
  }
}

// Holds that end in one tick repair in the order of the numbers, whatever
// order the NAKs came in; an entry trimmed during its hold is not repaired;
// and once no hold is left the repair timer stops.
TEST(PgmSource, HeldEntriesRepairInOrderAndLeaveTheHoldWhenTrimmed) {
  const auto repairTimerRunning = [] {
    PgmSession* s = pgmSessionLock(pgmSourceKey(0, F::kPort));
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return false;
    const bool running = pgmTimerRunning(s, PGM_TIMER_REPAIR);
    pgmSessionUnlock(s);
    return running;
  };
  const auto repairs = [](const std::vector<PgmSent>& sent, zoxqm_f64 t0) {
    std::vector<std::pair<zoxqm_u32, zoxqm_f64>> out;
    for (const PgmSent& r : pgmOfType(sent, PGM_RDATA))
      out.emplace_back(r.sequence(), std::round((r.time - t0) * 100) / 100);
    return out;
  };
  {
    SCOPED_TRACE("NAKs for 4, then 2, then both again during the hold");
    F f;
    f.start();
    ASSERT_QM_OK(f.publishSizes({1444, 1444, 1444, 1444, 1444}));  // 1-5
    f.time.advance(0.3);
    (void)f.time.takeSent();
    const zoxqm_f64 t0 = f.time.now();
    f.deliver(f.nak({4}));
    f.deliver(f.nak({2}));
    f.time.advance(0.5);
    f.deliver(f.nak({4}));
    f.deliver(f.nak({2}));
    EXPECT_TRUE(repairTimerRunning());
    f.time.advance(3);
    using R = std::vector<std::pair<zoxqm_u32, zoxqm_f64>>;
    EXPECT_EQ(repairs(f.time.takeSent(), t0), (R{{4, 0}, {2, 0}, {2, 1.0}, {4, 1.0}}));
    EXPECT_FALSE(repairTimerRunning());
  }
  {
    SCOPED_TRACE("reliability 0.5 s: asked for again, trimmed before the hold ends");
    F f(0.5);
    f.start();
    ASSERT_QM_OK(f.publishSizes({1444, 1444}));  // 1-2
    f.time.advance(0.3);
    (void)f.time.takeSent();
    const zoxqm_f64 t0 = f.time.now();
    f.deliver(f.nak({1}));
    f.time.advance(0.5);
    f.deliver(f.nak({1}));
    f.time.advance(3);
    using R = std::vector<std::pair<zoxqm_u32, zoxqm_f64>>;
    EXPECT_EQ(repairs(f.time.takeSent(), t0), (R{{1, 0}}));
    EXPECT_EQ(f.windowSize(), 0u);
    EXPECT_FALSE(repairTimerRunning());
  }
}

TEST(PgmSource, OneNcfListsTheNakAndEachHeldNumberIsRepaired) {
  F f;
  f.start();
  ASSERT_QM_OK(f.publishSizes({1444, 1444, 3000}));  // 1, 2, then fragments 3-5
  (void)f.time.takeSent();
  // 9 was never sent: skipped, as is a number before the window.
  f.deliver(f.nak({2, 4, 9, 5}));
  const auto sent = f.time.takeSent();
  const auto ncfs = pgmOfType(sent, PGM_NCF);
  ASSERT_EQ(ncfs.size(), 1u);
  EXPECT_EQ(ncfs[0].nakNumbers(), (std::vector<zoxqm_u32>{2, 4, 9, 5}));
  EXPECT_EQ(ncfs[0].destination, F::kGroup);
  EXPECT_EQ(ncfs[0].bytes.size(), 40u + 4 * 4);
  EXPECT_EQ(ncfs[0].data()[5], 0x03);
  EXPECT_EQ(std::memcmp(ncfs[0].data() + 24, &F::kInterface, 4), 0);
  EXPECT_EQ(ncfs[0].tsi(), f.currentTsi());
  std::vector<zoxqm_u32> repaired;
  for (const PgmSent& r : pgmOfType(sent, PGM_RDATA)) {
    repaired.push_back(r.sequence());
    EXPECT_EQ(r.trail(), 1u);
  }
  EXPECT_EQ(repaired, (std::vector<zoxqm_u32>{2, 4, 5}));
  // A fragment's repair carries its fragment option again.
  const auto rdata = pgmOfType(sent, PGM_RDATA);
  EXPECT_EQ(rdata[1].options().fragmentOffset, 1424u);
  EXPECT_EQ(rdata[1].options().firstSequence, 3u);
}

TEST(PgmSource, SentPayloadsLetTheirBuffersGoAndStillRepairByteForByte) {
  F f;
  f.start();
  // A hundred one-packet messages, each in a buffer of its own: the first
  // ones reach the store's file, the last still wait to be written.
  std::vector<zoxqmMsg> messages;
  std::vector<zoxqm_u32> refsBefore;
  for (zoxqm_u32 i = 0; i < 100; ++i) {
    messages.push_back(f.message(1444, i));
    refsBefore.push_back(_zoxqmMsg_Buffer(messages.back())->refs);
    ASSERT_QM_OK(f.publish({messages.back()}));
  }
  std::map<zoxqm_u32, std::string> odata;
  for (const PgmSent& p : pgmOfType(f.time.takeSent(), PGM_ODATA))
    odata[p.sequence()] = p.payload();
  ASSERT_EQ(odata.size(), 100u);
  const auto repairsOf = [&](const std::vector<zoxqm_u32>& numbers) {
    f.deliver(f.nak(numbers));
    std::vector<zoxqm_u32> repaired;
    for (const PgmSent& r : pgmOfType(f.time.takeSent(), PGM_RDATA)) {
      SCOPED_TRACE(r.sequence());
      EXPECT_EQ(r.payload(), odata[r.sequence()]);
      EXPECT_TRUE(pgmChecksumMatches(r.data(), static_cast<zoxqm_u32>(r.bytes.size())));
      repaired.push_back(r.sequence());
    }
    return repaired;
  };
  EXPECT_EQ(repairsOf({1, 100}), (std::vector<zoxqm_u32>{1, 100}));
  // Within a trim interval the source holds no buffer of a sent message,
  // though all are kept for 60 s.
  f.time.advance(1.1);
  for (zoxqm_u32 i = 0; i < 100; ++i)
    EXPECT_EQ(_zoxqmMsg_Buffer(messages[i])->refs, refsBefore[i]) << "message " << i;
  EXPECT_EQ(repairsOf({50, 99}), (std::vector<zoxqm_u32>{50, 99}));
}

// A repair is its ODATA again but for the type and checksum: a piece of a
// large message carries the same fragment option (first number, offset,
// length), found again from the numbers alone once the payload is in the
// store; also for a message sent after earlier ones were trimmed.
TEST(PgmSource, RepairsOfPiecesCarryTheirFragmentOption) {
  F f(3);
  f.start();
  const auto sendAndRepair = [&](const std::vector<zoxqm_u32>& sizes, size_t packets) {
    (void)f.time.takeSent();
    ASSERT_QM_OK(f.publishSizes(sizes));
    std::map<zoxqm_u32, std::string> odata;
    for (const PgmSent& p : pgmOfType(f.time.takeSent(), PGM_ODATA)) odata[p.sequence()] = p.bytes;
    ASSERT_EQ(odata.size(), packets);
    std::vector<zoxqm_u32> numbers;
    for (const auto& [n, bytes] : odata) numbers.push_back(n);
    f.deliver(f.nak(numbers));
    const auto rdata = pgmOfType(f.time.takeSent(), PGM_RDATA);
    ASSERT_EQ(rdata.size(), packets);
    for (const PgmSent& r : rdata) {
      SCOPED_TRACE(r.sequence());
      EXPECT_TRUE(pgmChecksumMatches(r.data(), static_cast<zoxqm_u32>(r.bytes.size())));
      std::string asSent = r.bytes;
      asSent[4] = static_cast<char>(PGM_ODATA);
      asSent.replace(6, 2, odata[r.sequence()].substr(6, 2));
      EXPECT_EQ(asSent, odata[r.sequence()]);
    }
  };
  // 1: 100; 2-4: 3,000 in three pieces; 5: 100; 6-9: 5,000 in four.
  sendAndRepair({100, 3000, 100, 5000}, 9);
  f.time.advance(4.5);  // all trimmed
  ASSERT_EQ(f.windowSize(), 0u);
  sendAndRepair({2000, 100, 1445}, 5);
}

TEST(PgmSource, NaksForAnotherSourceAreDropped) {
  F f;
  f.start();
  ASSERT_QM_OK(f.publishSizes({100}));
  (void)f.time.takeSent();
  PgmTsi otherTsi = pgmMakeTsi(F::kInterface, 12345, false);
  const struct {
    const char* name;
    std::string nak;
  } cases[] = {
      {"foreign source NLA", f.nak({1}, inet_addr("192.0.2.50"))},
      {"another group", f.nak({1}, 0, inet_addr("239.192.0.2"))},
      {"another TSI", F::buildNak(otherTsi, {1}, F::kInterface, F::kGroup)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.deliver(c.nak);
    EXPECT_TRUE(f.time.takeSent().empty());
  }
  f.deliver(f.nak({1}));  // the same NAK naming this source is answered
  EXPECT_EQ(pgmOfType(f.time.takeSent(), PGM_RDATA).size(), 1u);
}

TEST(PgmSource, PacketsSentAreCountedForTheService) {
  F f;
  f.start();
  ASSERT_QM_OK(f.publishSizes({100, 3000}));
  const size_t sent = f.time.takeSent().size();  // SPM and four ODATA
  ASSERT_EQ(sent, 5u);
  EXPECT_EQ(f.core.statistics[STAT_PACKETS_SENT], sent);
}

TEST(PgmSource, StoppingTheNetworkEndsTheSourceAndItsTimers) {
  F f;
  f.start();
  ASSERT_QM_OK(f.publishSizes({100}));
  f.deliver(f.nak({1}));
  EXPECT_GT(f.time.timerCount(), 0u);
  pgmNetworkStop(f.network, true);
  EXPECT_EQ(f.time.timerCount(), 0u);
  EXPECT_EQ(pgmSessionCount(), 0u);
  EXPECT_EQ(f.core.networkRefs, 0);
  (void)f.time.takeSent();
  f.time.advance(40);
  EXPECT_TRUE(f.time.takeSent().empty());
  ASSERT_QM_OK(f.publishSizes({100}));
  EXPECT_TRUE(f.time.takeSent().empty());
}

}  // namespace
