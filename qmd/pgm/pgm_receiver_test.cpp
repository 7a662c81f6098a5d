// ctest-labels: unit
// ctest-timeout: 300
// The PGM receiver in virtual time: synchronisation, NAK timing (backoff,
// repeats, NCF suppression, the quiet period while repairs flow), loss
// after 60 s, reassembly in any arrival order and across a window move,
// and a table of hostile input checked against the window's invariant
// after every step.
#include "qmd/pgm/pgm_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd/mcast/mcast_errors.h"
#include "qmd/pgm/pgm_advisory.h"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using R = PgmReceiverFixture;
using F = PgmSourceFixture;
using Numbers = std::vector<zoxqm_u32>;

// A whole message's payload (a data packet is at least 36 bytes).
std::string text(zoxqm_u32 n) { return "message " + std::to_string(n) + std::string(12, '.'); }

// A message of `total` bytes and its piece of `length` bytes at `offset`.
std::string bigMessage(zoxqm_u32 total) {
  std::string m(total, '\0');
  for (zoxqm_u32 i = 0; i < total; ++i) m[i] = static_cast<char>('A' + (i * 7 + i / 13) % 26);
  return m;
}

Numbers range(zoxqm_u32 from, zoxqm_u32 to) {  // from..to inclusive
  Numbers v;
  for (zoxqm_u32 n = from; n != to + 1; ++n) v.push_back(n);
  return v;
}

// The receiving session of the fixture's remote, locked; unlock with
// pgmSessionUnlock.
PgmSession* session(const R& f, const PgmRemoteSource* remote = nullptr) {
  return pgmSessionLock(pgmReceiverKey((remote != nullptr ? *remote : f.remote).tsi, R::kPort));
}

zoxqm_u32 countReports(PgmTestCore& core, zoxqm_u32 kind, zoxqm_u32* total = nullptr) {
  std::lock_guard<std::mutex> hold(core.lock);
  zoxqm_u32 n = 0, sum = 0;
  for (const auto& r : core.reports)
    if (r.index == pgmAdvisoryIndex(kind)) {
      ++n;
      sum += r.count;
    }
  if (total != nullptr) *total = sum;
  return n;
}

// Hands what our source sent to the receiving side, as the network
// would to a host whose interface is `receiverInterface`.
void carryToReceiver(const PgmSent& p, zoxqm_ipaddr32 receiverInterface) {
  const std::string d =
      PgmSourceFixture::ipv4(p.bytes, p.interfaceAddress, p.destination, p.routerAlert);
  PgmPacket packet;
  packet.datagram = reinterpret_cast<const zoxqm_u8*>(d.data());
  packet.length = static_cast<zoxqm_u32>(d.size());
  if (pgmAcceptDatagram(packet.datagram, packet.length, receiverInterface, &packet.received))
    pgmDispatchPacket(packet);
}

// After `seconds` more: no NAK, `losses` loss reports in all, and the
// session consistent.
void expectSettled(R& f, zoxqm_f64 seconds, zoxqm_u32 losses) {
  f.time.advance(seconds);
  EXPECT_TRUE(f.takeNaks().empty());
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), losses);
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// A client whose stream one share fills: behind again after each share
// handed to it (until onDeliver is reset).
void fillOneShareAtATime(R& f) {
  auto taken = std::make_shared<zoxqm_u32>(0);
  f.core.onDeliver = [&f, taken](const PgmTestCore::Delivered& d) {
    std::lock_guard<std::mutex> hold(f.core.lock);
    f.core.delivered.push_back(d);
    if (++*taken % kPgmDeliverShare == 0) f.core.clientsBehind = true;
  };
}

TEST(PgmReceiver, SynchronisesOnTheFirstSpmOrWholeMessage) {
  const PgmRemoteSource restarted(R::kSource, R::kPort, 1700000100);
  struct Step {
    const PgmRemoteSource* remote;  // NULL: the fixture's
    std::function<std::string(const PgmRemoteSource&)> packet;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;
  } cases[] = {
      {"an SPM with lead 100 starts at 101 and never asks for 1-100",
       {{nullptr, [](auto& r) { return r.spm(1, 100); }},
        {nullptr, [](auto& r) { return r.data(101, 1, text(101)); }},
        {nullptr, [](auto& r) { return r.data(102, 1, text(102)); }}},
       {text(101), text(102)}},
      {"a later fragment first is dropped; the next whole message synchronises",
       {{nullptr, [](auto& r) { return r.piece(5, 1, 4, 1000, 3000, std::string(1000, 'x')); }},
        {nullptr, [](auto& r) { return r.piece(6, 1, 4, 2000, 3000, std::string(1000, 'y')); }},
        {nullptr, [](auto& r) { return r.data(7, 1, text(7)); }},
        {nullptr, [](auto& r) { return r.data(8, 1, text(8)); }}},
       {text(7), text(8)}},
      {"lead 0xFFFFFFFF (an outside source's first SPM) starts at 0",
       {{nullptr, [](auto& r) { return r.spm(0, 0xFFFFFFFFu); }},
        {nullptr, [](auto& r) { return r.data(0, 0, text(0)); }},
        {nullptr, [](auto& r) { return r.data(1, 0, text(1)); }},
        {nullptr, [](auto& r) { return r.data(2, 0, text(2)); }}},
       {text(0), text(1), text(2)}},
      {"the numbers wrap",
       {{nullptr, [](auto& r) { return r.spm(0xFFFFFF00u, 0xFFFFFFFDu); }},
        {nullptr, [](auto& r) { return r.data(0xFFFFFFFEu, 0xFFFFFF00u, text(1)); }},
        {nullptr, [](auto& r) { return r.data(0xFFFFFFFFu, 0xFFFFFF00u, text(2)); }},
        {nullptr, [](auto& r) { return r.data(0, 0xFFFFFF00u, text(3)); }}},
       {text(1), text(2), text(3)}},
      {"a source that restarts with a new TSI is a new session from its first packet",
       {{nullptr, [](auto& r) { return r.data(1, 1, text(1)); }},
        {nullptr, [](auto& r) { return r.data(2, 1, text(2)); }},
        {&restarted, [](auto& r) { return r.spm(1, 0); }},
        {&restarted, [](auto& r) { return r.data(1, 1, "again 1 ............"); }},
        {&restarted, [](auto& r) { return r.data(2, 1, "again 2 ............"); }}},
       {text(1), text(2), "again 1 ............", "again 2 ............"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R f;
    for (const Step& step : c.steps) {
      f.receive(step.packet(step.remote != nullptr ? *step.remote : f.remote));
      ASSERT_EQ(pgmCheckReceivers(), "");
    }
    f.time.advance(10);
    {
      // Every message was handed with the session's addresses.
      std::lock_guard<std::mutex> hold(f.core.lock);
      for (const auto& d : f.core.delivered) {
        EXPECT_EQ(d.network, f.network);
        EXPECT_EQ(d.port, R::kPort);
        EXPECT_EQ(d.source, R::kSource);
        EXPECT_EQ(d.destination, R::kGroup);
      }
    }
    EXPECT_EQ(f.takeDelivered(), c.delivered);
    EXPECT_TRUE(f.takeNaks().empty());
  }
}

TEST(PgmReceiver, FirstNakAfterTheDrawnBackoffThenEveryTwoSeconds) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  const zoxqm_f64 opened = f.time.now();
  f.receive(f.remote.data(5, 1, text(5)));
  PgmSession* s = session(f);
  ASSERT_NE(s, nullptr);
  const zoxqm_f64 backoff = s->nakBackoff;
  pgmSessionUnlock(s);
  EXPECT_LT(backoff, 0.05);
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});

  if (backoff > 0.002) {
    f.time.advance(backoff - 0.001);
    EXPECT_TRUE(f.takeNaks().empty()) << "a NAK before the backoff";
  }
  f.time.advance(0.002);
  auto sent = pgmOfType(f.time.takeSent(), PGM_NAK);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(sent[0].time - opened, backoff, 1e-6);
  EXPECT_EQ(sent[0].nakNumbers(), (Numbers{2, 3, 4}));
  // The NAK goes to the source's path address, from our interface, with
  // the Router Alert option, and names the session.
  const PgmSent& nak = sent[0];
  EXPECT_TRUE(nak.routerAlert);
  EXPECT_EQ(nak.destination, R::kSource);
  EXPECT_EQ(nak.interfaceAddress, R::kInterface);
  EXPECT_EQ(pgmGet16(nak.data()), ntohs(R::kPort));
  EXPECT_EQ(pgmGet16(nak.data() + 2), ntohs(pgmTsiPort(f.remote.tsi)));
  zoxqm_ipaddr32 sourceNla, groupNla;
  std::memcpy(&sourceNla, nak.data() + 24, 4);
  std::memcpy(&groupNla, nak.data() + 32, 4);
  EXPECT_EQ(sourceNla, R::kSource);
  EXPECT_EQ(groupNla, R::kGroup);
  EXPECT_TRUE(pgmChecksumMatches(nak.data(), static_cast<zoxqm_u32>(nak.bytes.size())));

  for (int repeat = 1; repeat <= 3; ++repeat) {
    SCOPED_TRACE(repeat);
    f.time.advance(1.98);
    EXPECT_TRUE(f.takeNaks().empty());
    f.time.advance(0.02);
    EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{2, 3, 4}}));
  }
  // The repairs end the NAKs.
  for (zoxqm_u32 n = 2; n <= 4; ++n) f.receive(f.remote.data(n, 1, text(n), true));
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(2), text(3), text(4), text(5)}));
  f.time.advance(10);
  EXPECT_TRUE(f.takeNaks().empty());
  EXPECT_EQ(pgmCheckReceivers(), "");
}

TEST(PgmReceiver, AGapOfAHundredGoesOutAsNaksOf62And38) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.data(102, 1, text(102)));
  f.time.advance(0.06);
  const auto naks = f.takeNaks();
  ASSERT_EQ(naks.size(), 2u);
  EXPECT_EQ(naks[0], range(2, 63));
  EXPECT_EQ(naks[1], range(64, 101));
  zoxqm_u32 expected = 0;
  EXPECT_EQ(countReports(f.core, PGM_RETRANSMISSION_INBOUND_EXPECTED, &expected), 1u);
  EXPECT_EQ(expected, 100u);
}

// An NCF heard before our NAK (another receiver asked) keeps the number
// out of that NAK; an NCF that confirms our own NAK does not put off the
// repeat: when the repair is lost, the next repeat asks again, 2 s later,
// not 4 s.
TEST(PgmReceiver, AnNcfKeepsANumberOutOfNaksUntilTheRoundRises) {
  const struct {
    const char* name;
    bool beforeNak;
  } cases[] = {
      {"an NCF during the backoff", true},
      {"an NCF confirming our NAK, its repair lost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R f;
    f.receive(f.remote.data(1, 1, text(1)));
    f.receive(f.remote.data(4, 1, text(4)));
    if (c.beforeNak) {
      f.receive(f.remote.ncf({2}, R::kGroup));
      f.time.advance(0.06);
      EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{3}})) << "the round the NCF named it in";
    } else {
      f.time.advance(0.06);
      EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{2, 3}}));
      f.receive(f.remote.ncf({2, 3}, R::kGroup));  // and the repairs are lost
    }
    f.time.advance(2.0);
    EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{2, 3}})) << "the next round asks again";
    // An NCF from another host, or for numbers outside the window, changes
    // nothing.
    f.receive(f.remote.ncf({2, 3}, R::kGroup), inet_addr("192.0.2.66"));
    f.receive(f.remote.ncf({100, 0xFFFFFFFFu}, R::kGroup));
    f.time.advance(2.0);
    EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{2, 3}}));
  }
}

// 1 delivered, 10 arrived: the NAK for 2 to 9 goes out after the backoff.
void askForTwoToNine(R& f) {
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.data(10, 1, text(10)));
  f.time.advance(0.06);
  EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{range(2, 9)}));
}

TEST(PgmReceiver, RepairsArrivingHoldTheNaksBackUntilQuiet) {
  R f;
  askForTwoToNine(f);
  // Repairs of 2..8 every 80 ms, longer than a NAK repeat in all.
  for (zoxqm_u32 n = 2; n <= 8; ++n) {
    f.receive(f.remote.data(n, 1, text(n), true));
    f.time.advance(0.08);
    EXPECT_TRUE(f.takeNaks().empty()) << "a NAK while repairs flow, after " << n;
  }
  // After one quiet period and a backoff, only the missing one is asked.
  f.time.advance(1.0);
  EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{9}}));
  EXPECT_EQ(f.takeDelivered().size(), 8u);
}

// A gap that opens while an earlier round waits for a lost repair is a
// round of its own, asked for after its backoff. The number whose repair
// was lost is asked for again once its round's repairs have stopped for a
// quiet interval, and then every hold of the source (which answers a NAK
// in its hold at the end of it), not every repeat interval.
TEST(PgmReceiver, ANewGapIsAskedForWhileAnEarlierRoundWaits) {
  R f;
  askForTwoToNine(f);
  f.receive(f.remote.ncf(range(2, 9), R::kGroup));
  for (zoxqm_u32 n = 2; n <= 8; ++n) f.receive(f.remote.data(n, 1, text(n), true));  // 9 lost
  const zoxqm_f64 repaired = f.time.now();
  f.receive(f.remote.data(12, 1, text(12)));  // 11 lost
  PgmSession* s = session(f);
  ASSERT_NE(s, nullptr);
  const zoxqm_f64 backoff = s->nakBackoff;
  const zoxqm_f64 quiet = s->nakQuietInterval;
  pgmSessionUnlock(s);
  f.time.advance(backoff + 0.001);
  EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{11}})) << "the new gap waits for nothing";
  f.time.advance(repaired + 2 * quiet + backoff + 0.001 - f.time.now());
  EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{9}})) << "its repairs stopped, 9 still missing";
  EXPECT_EQ(f.takeDelivered().size(), 8u);
  f.receive(f.remote.data(11, 1, text(11), true));
  f.time.advance(kPgmRepairHold - 0.01);
  EXPECT_TRUE(f.takeNaks().empty()) << "asked again within the source's hold";
  f.time.advance(0.02);
  EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{9}})) << "the next hold";
  f.receive(f.remote.data(9, 1, text(9), true));
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(9), text(10), text(11), text(12)}));
  expectSettled(f, 10, 0);
}

// More gaps waiting at once than a session runs rounds: the last round
// takes in the gaps beyond, each still asked for after its backoff, and
// repeated with the round; repairs deliver everything.
TEST(PgmReceiver, GapsBeyondTheRoundsJoinTheLastRound) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  const zoxqm_u32 gaps = kPgmNakRounds + 3;
  for (zoxqm_u32 k = 1; k <= gaps; ++k) {
    f.receive(f.remote.data(2 * k + 1, 1, text(2 * k + 1)));
    f.time.advance(0.06);
    // Earlier rounds repeat meanwhile.
    const std::vector<Numbers> naks = f.takeNaks();
    EXPECT_NE(std::find(naks.begin(), naks.end(), Numbers{2 * k}), naks.end()) << k;
  }
  f.time.advance(1.99);
  std::set<zoxqm_u32> repeated;
  for (const Numbers& nak : f.takeNaks()) repeated.insert(nak.begin(), nak.end());
  std::set<zoxqm_u32> all;
  for (zoxqm_u32 k = 1; k <= gaps; ++k) all.insert(2 * k);
  EXPECT_EQ(repeated, all) << "each asked again within a repeat interval";
  EXPECT_EQ(pgmCheckReceivers(), "");
  for (zoxqm_u32 k = gaps; k >= 1; --k) f.receive(f.remote.data(2 * k, 1, text(2 * k), true));
  EXPECT_EQ(f.takeDelivered().size(), 2 * gaps + 1);
  expectSettled(f, 10, 0);
}

TEST(PgmReceiver, AGapRepairedBeforeTheBackoffSendsNothing) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.data(3, 1, text(3)));
  f.receive(f.remote.data(2, 1, text(2)));  // reordered on the way
  f.time.advance(70);
  EXPECT_TRUE(f.takeNaks().empty());
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(1), text(2), text(3)}));
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
}

TEST(PgmReceiver, SixtySecondsWithoutProgressTurnTheGapIntoOneLossReport) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.data(5, 1, text(5)));
  f.receive(f.remote.data(6, 1, text(6)));
  f.time.advance(59.9);
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  f.time.advance(0.2);
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(5), text(6)}));
  zoxqm_u32 lost = 0;
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
  EXPECT_EQ(lost, 3u);
  {
    std::lock_guard<std::mutex> hold(f.core.lock);
    EXPECT_EQ(f.core.reports.back().host, R::kSource);
  }
  (void)f.takeNaks();
  f.receive(f.remote.data(7, 1, text(7)));
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(7)});
  f.time.advance(70);
  EXPECT_TRUE(f.takeNaks().empty());
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 1u);
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// A trailing edge past every number the current round asked for ends
// that round, as delivery past them would: the gap behind the edge is asked
// for after the backoff, not when the loss timer fires a minute or two
// later, when its source may no longer keep it.
TEST(PgmReceiver, AnEdgePastTheRoundAsksForTheGapBeyondAtOnce) {
  const struct {
    const char* name;
    bool spm;  // else ODATA 21 with the trailing edge
  } cases[] = {
      {"an SPM's trailing edge", true},
      {"a data packet's trailing edge", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R f;
    askForTwoToNine(f);
    // The source trimmed 1 to 11 and has sent up to 20 (21).
    f.receive(c.spm ? f.remote.spm(12, 20) : f.remote.data(21, 12, text(21)));
    zoxqm_u32 lost = 0;
    EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
    EXPECT_EQ(lost, 9u);  // 2 to 9 and 11
    f.time.advance(0.06);
    EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{range(12, 20)}));
    for (zoxqm_u32 n = 12; n <= 20; ++n) f.receive(f.remote.data(n, 12, text(n), true));
    std::vector<std::string> expected = {text(1), text(10)};
    for (zoxqm_u32 n = 12; n <= (c.spm ? 20u : 21u); ++n) expected.push_back(text(n));
    EXPECT_EQ(f.takeDelivered(), expected);
    expectSettled(f, 130, 1);
  }
}

// A full inbound queue would drop whole payloads that no NAK brings back:
// while it is short of room, messages wait in the window (which takes
// fewer numbers meanwhile; those beyond are asked for again later) and go
// on in order as soon as the inbound thread makes room and wakes the
// session, with nothing counted lost.
TEST(PgmReceiver, MessagesWaitWhileTheInboundQueueIsFullAndNoneIsLost) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  f.core.inboundFull = true;
  for (zoxqm_u32 n = 2; n <= 5; ++n) f.receive(f.remote.data(n, 1, text(n)));
  // Beyond what a waiting session holds: dropped, not kept.
  const zoxqm_u32 beyond = 2 + kPgmHoldBound + 5;
  f.receive(f.remote.data(beyond, 1, text(beyond)));
  f.time.advance(1);
  EXPECT_TRUE(f.takeDelivered().empty());
  EXPECT_EQ(pgmReceiveDrops().beyondWindow, 1u);
  {
    PgmSession* s = session(f);
    ASSERT_NE(s, nullptr);
    EXPECT_LE(s->window.size(), kPgmHoldBound);
    pgmSessionUnlock(s);
  }
  EXPECT_EQ(pgmCheckReceivers(), "");

  // The inbound thread makes room for two, and the queue is short again:
  // the session takes the two and waits for the next wake-up.
  int room = 2;
  f.core.onDeliver = [&](const PgmTestCore::Delivered& d) {
    std::lock_guard<std::mutex> hold(f.core.lock);
    f.core.delivered.push_back(d);
    if (--room == 0) f.core.inboundFull = true;
  };
  ASSERT_TRUE(f.core.makeRoom()) << "no wake-up armed by the waiting session";
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(2), text(3)}));
  f.core.onDeliver = nullptr;
  ASSERT_TRUE(f.core.makeRoom()) << "the session did not wait again";
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(4), text(5)}));
  EXPECT_FALSE(f.core.makeRoom()) << "a wake-up armed with nothing waiting";
  // The numbers after 5 are asked for and arrive; then the dropped one is
  // asked for too.
  (void)f.takeNaks();
  f.receive(f.remote.data(beyond + 1, 1, text(beyond + 1)));
  const auto asked = [&] {
    std::set<zoxqm_u32> numbers;
    for (const Numbers& nak : f.takeNaks()) numbers.insert(nak.begin(), nak.end());
    return numbers;
  };
  f.time.advance(2.1);
  EXPECT_EQ(asked().count(6), 1u);
  for (zoxqm_u32 n = 6; n < beyond; ++n) f.receive(f.remote.data(n, 1, text(n), true));
  f.time.advance(2.1);
  const std::set<zoxqm_u32> last = asked();
  EXPECT_EQ(last.count(beyond), 1u);
  EXPECT_EQ(last.count(beyond + 1), 0u);
  f.receive(f.remote.data(beyond, 1, text(beyond), true));
  const std::vector<std::string> got = f.takeDelivered();
  ASSERT_EQ(got.size(), beyond + 1 - 5);
  EXPECT_EQ(got.front(), text(6));
  EXPECT_EQ(got.back(), text(beyond + 1));
  f.time.advance(70);
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  EXPECT_EQ(pgmCheckReceivers(), "");

  // What the source no longer keeps (its trail passed) waits for room as
  // well, never handed to a full queue, which would drop it: the number
  // the trail passed unseen is reported lost at once, the rest goes on in
  // order once there is room.
  f.core.inboundFull = true;
  const zoxqm_u32 next = beyond + 2;
  f.receive(f.remote.data(next, 1, text(next)));
  f.receive(f.remote.data(next + 2, next + 2, text(next + 2)));
  EXPECT_TRUE(f.takeDelivered().empty());
  zoxqm_u32 lost = 0;
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(pgmCheckReceivers(), "");
  ASSERT_TRUE(f.core.makeRoom());
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(next), text(next + 2)}));
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// A repair releases the run held behind its gap. While a local client
// that reads is near its stream's limit, the release stops after a share
// and goes on once the client has drained; packets that arrive in order
// wait for it too. A client that drains slower than the traffic comes (the
// held bytes do not shrink over the pace interval) is waited for while it
// reads, and not once it took nothing over that interval. Nothing is
// counted lost.
TEST(PgmReceiver, AReleaseWaitsForClientsNearTheirLimit) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  const zoxqm_u32 last = 2 + 4 * kPgmDeliverShare;
  for (zoxqm_u32 n = 3; n <= last; ++n) f.receive(f.remote.data(n, 1, text(n)));
  EXPECT_TRUE(f.takeDelivered().empty());
  fillOneShareAtATime(f);
  // The repair: one share goes, then the clients are asked and are behind.
  f.time.advance(2 * kPgmClientsAskInterval);
  f.receive(f.remote.data(2, 1, text(2), true));
  std::vector<std::string> got = f.takeDelivered();
  ASSERT_EQ(got.size(), kPgmDeliverShare);
  EXPECT_EQ(got.front(), text(2));
  EXPECT_EQ(got.back(), text(1 + kPgmDeliverShare));
  // Behind for longer than the pace interval in all, the bytes held
  // shrinking by a share each time the client drains: the wait goes on.
  for (int i = 0; i < 3; ++i) {
    f.time.advance(1.2);
    EXPECT_TRUE(f.takeDelivered().empty()) << i;
    f.core.clientsBehind = false;
    f.time.advance(0.001);
    EXPECT_EQ(f.takeDelivered().size(), kPgmDeliverShare) << i;
  }
  f.core.onDeliver = nullptr;
  ASSERT_TRUE(f.core.clientsBehind.load());
  // In order, held: a new packet waits behind the rest.
  f.receive(f.remote.data(last + 1, 1, text(last + 1)));
  EXPECT_TRUE(f.takeDelivered().empty());
  f.core.clientsBehind = false;
  f.time.advance(0.001);
  got = f.takeDelivered();
  EXPECT_EQ(got, (std::vector<std::string>{text(last), text(last + 1)}));
  const int asked = f.core.clientsAsked.load();
  f.time.advance(1);
  EXPECT_EQ(f.core.clientsAsked.load(), asked) << "asked with nothing held";

  // Packets in order while the clients are behind wait; when the held bytes
  // do not shrink over the pace interval, the wait gives way and they go.
  f.core.clientsBehind = true;
  zoxqm_u32 next = last + 2;
  // `reading`: a client takes a little from its stream at every step.
  const auto receiveFor = [&](zoxqm_f64 seconds, bool reading = false) {
    for (zoxqm_f64 t = 0; t < seconds - 0.05; t += 0.1) {
      f.receive(f.remote.data(next, 1, text(next)));
      ++next;
      if (reading) f.core.clientsTaken += 100;
      f.time.advance(0.1);
    }
  };
  f.time.advance(2 * kPgmClientsAskInterval);
  receiveFor(kPgmPaceInterval - 0.2);
  EXPECT_TRUE(f.takeDelivered().empty());
  receiveFor(0.5);
  got = f.takeDelivered();
  ASSERT_GE(got.size(), static_cast<size_t>((kPgmPaceInterval - 0.2) / 0.1) - 1);
  EXPECT_EQ(got.front(), text(last + 2));
  // Whatever waits again goes once the clients drained.
  f.core.clientsBehind = false;
  f.time.advance(0.01);
  const std::vector<std::string> rest = f.takeDelivered();
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), next - (last + 2));
  EXPECT_EQ(got.back(), text(next - 1));

  // A client that reads, slower than the traffic comes: the held bytes
  // grow, yet the wait goes on while it takes from its stream, however
  // long; once it took nothing over the interval, the wait gives way.
  f.core.clientsBehind = true;
  const zoxqm_u32 from = next;
  f.time.advance(2 * kPgmClientsAskInterval);
  receiveFor(3 * kPgmPaceInterval, true);
  EXPECT_TRUE(f.takeDelivered().empty()) << "waited for the reader";
  receiveFor(2 * kPgmPaceInterval + 0.5);
  got = f.takeDelivered();
  ASSERT_FALSE(got.empty()) << "gave way once it took nothing";
  EXPECT_EQ(got.front(), text(from));
  f.core.clientsBehind = false;
  f.time.advance(0.01);
  const std::vector<std::string> after = f.takeDelivered();
  got.insert(got.end(), after.begin(), after.end());
  ASSERT_EQ(got.size(), next - from);
  EXPECT_EQ(got.back(), text(next - 1));
  f.time.advance(130);
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// A subscriber's stream as the core keeps it, counted in messages: behind
// from half its size limit on, and cut off (as a slow consumer) when a
// message would take it past the limit. It reads `perStep` messages each
// time the test calls read().
struct LimitedStream {
  LimitedStream(R& fixture, zoxqm_u32 messages) : f(fixture), limit(messages) {
    f.core.onDeliver = [this](const PgmTestCore::Delivered& d) {
      std::lock_guard<std::mutex> hold(f.core.lock);
      f.core.delivered.push_back(d);
      if (++pending > limit) cut = true;
      peak = std::max(peak, pending);
      f.core.clientsBehind = pending >= limit / 2;
    };
  }
  ~LimitedStream() { f.core.onDeliver = nullptr; }
  void read(zoxqm_u32 perStep) {
    std::lock_guard<std::mutex> hold(f.core.lock);
    const zoxqm_u32 n = std::min(pending, perStep);
    pending -= n;
    f.core.clientsTaken += n;
    f.core.clientsBehind = pending >= limit / 2;
  }
  R& f;
  const zoxqm_u32 limit;
  zoxqm_u32 pending = 0, peak = 0;
  bool cut = false;
};

// A repair releases a run held behind its gap that fills the window, by
// its numbers or by its bytes. A subscriber that reads faster than the
// traffic came, but whose stream holds only four shares, is handed the run
// as it drains: never past its limit, which cut it off when the wait gave
// way at the window's bound and handed over the excess at once. The window
// is full meanwhile: what the source sends beyond it is dropped and asked
// for again once delivery moves on. Everything arrives once, in order,
// and nothing is lost.
TEST(PgmReceiver, AReleaseThatFillsTheWindowGoesAtTheClientsPace) {
  struct Case {
    const char* name;
    zoxqm_u32 held;  // numbers held behind the gap
    bool byBytes;    // the window's byte bound (else its number bound) is what fills
  };
  const Case cases[] = {
      {"the number bound", kPgmReceiveWindowBound - 1, false},
      {"the byte bound", 20 * kPgmDeliverShare, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that fails stops alone.
    [&] {
      R f;
      f.receive(f.remote.data(1, 1, text(1)));
      ASSERT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
      const zoxqm_u32 last = 2 + c.held;
      zoxqm_u64 bytes = 0;
      for (zoxqm_u32 n = 3; n <= last; ++n) bytes += text(n).size();
      if (c.byBytes) {
        PgmSession* s = session(f);
        ASSERT_NE(s, nullptr);
        s->receiveByteBound = bytes;
        pgmSessionUnlock(s);
      }
      for (zoxqm_u32 n = 3; n <= last; ++n) f.receive(f.remote.data(n, 1, text(n)));
      ASSERT_TRUE(f.takeDelivered().empty());
      const zoxqm_u64 dropped = pgmReceiveDrops().beyondWindow;
      // The source goes on: past the full window, dropped.
      const zoxqm_u32 beyond = last + 100;
      for (zoxqm_u32 n = last + 1; n <= beyond; ++n) f.receive(f.remote.data(n, 1, text(n)));
      EXPECT_EQ(pgmReceiveDrops().beyondWindow, dropped + 100);
      (void)f.takeNaks();

      LimitedStream stream(f, 4 * kPgmDeliverShare);
      f.time.advance(2 * kPgmClientsAskInterval);
      f.receive(f.remote.data(2, 1, text(2), true));
      // It reads half a share every 10 ms (51,200 a second), and answers
      // what is asked for.
      std::vector<std::string> got;
      for (int step = 0; step < 4000 && got.size() < beyond - 1; ++step) {
        stream.read(kPgmDeliverShare / 2);
        f.time.advance(0.01);
        for (const Numbers& nak : f.takeNaks())
          for (zoxqm_u32 n : nak) f.receive(f.remote.data(n, 1, text(n), true));
        const std::vector<std::string> more = f.takeDelivered();
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_FALSE(stream.cut) << "handed " << stream.peak << " at once, " << got.size()
                                 << " delivered";
      }
      std::vector<std::string> expected;
      for (zoxqm_u32 n = 2; n <= beyond; ++n) expected.push_back(text(n));
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "out of order or repeated";
      EXPECT_LE(stream.peak, stream.limit);
      EXPECT_EQ(pgmCheckReceivers(), "");
      f.time.advance(130);
      EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
    }();
  }
}

// A trailing edge that passes gaps declares them lost: the loss is
// reported at once, though the messages before the second gap still wait
// for a client, and the run held behind the gaps goes on at the pace of a
// client that reads near its stream's limit (a share, then a share each
// time it drained), not all at once over that limit, which cut it off.
// Everything else arrives once and in order.
TEST(PgmReceiver, ADeclaredLossIsReportedAtOnceAndReleasedAtTheClientsPace) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  ASSERT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  const zoxqm_u32 gap = 2 + 2 * kPgmDeliverShare;  // besides 2
  const zoxqm_u32 trail = 2 + 3 * kPgmDeliverShare;
  const zoxqm_u32 last = 2 + 4 * kPgmDeliverShare;
  std::vector<std::string> expected;
  for (zoxqm_u32 n = 3; n <= last; ++n) {
    if (n == gap) continue;
    f.receive(f.remote.data(n, 1, text(n)));
    expected.push_back(text(n));
  }
  EXPECT_TRUE(f.takeDelivered().empty());
  fillOneShareAtATime(f);
  f.time.advance(2 * kPgmClientsAskInterval);
  f.receive(f.remote.spm(trail, last));
  zoxqm_u32 lost = 0;
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
  EXPECT_EQ(lost, 2u);
  std::vector<std::string> got = f.takeDelivered();
  ASSERT_EQ(got.size(), kPgmDeliverShare) << "released past a client near its limit";
  EXPECT_EQ(pgmCheckReceivers(), "");
  for (int i = 0; i < 8 && got.size() < expected.size(); ++i) {
    f.time.advance(0.5);
    EXPECT_TRUE(f.takeDelivered().empty()) << i;
    f.core.clientsBehind = false;
    f.time.advance(0.001);
    const std::vector<std::string> more = f.takeDelivered();
    EXPECT_EQ(more.size(), std::min<size_t>(kPgmDeliverShare, expected.size() - got.size())) << i;
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(pgmCheckReceivers(), "") << i;
  }
  f.core.onDeliver = nullptr;
  EXPECT_EQ(got, expected);
  f.time.advance(130);
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
  EXPECT_EQ(lost, 2u);
  EXPECT_TRUE(f.takeDelivered().empty());
}

// A session's window enters no more numbers than its byte bound holds
// once their repairs arrive: what comes beyond is dropped and asked for
// again once delivery has freed bytes, and every repair of a number in the
// window is taken. (Entering numbers up to the number bound whatever they
// would hold, the window filled its byte bound with what came after the
// gaps, refused their repairs and asked for them again and again.) A
// number that costs more than any before it (here a message of twelve
// packets) can still take the session past its bound: then a repair that
// delivery waits for is still taken (else only the loss timer would move
// it), one behind a complete message is not, until delivery moves. Nothing
// is lost, and what is held stays within the bound and that one message.
TEST(PgmReceiver, TheWindowTakesNoNewNumberPastItsByteBound) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  ASSERT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  const zoxqm_u64 packet = text(10).size();  // numbers 10 to 99
  const zoxqm_u64 bound = 20 * packet;
  {
    PgmSession* s = session(f);
    ASSERT_NE(s, nullptr);
    s->receiveByteBound = bound;
    pgmSessionUnlock(s);
  }
  const zoxqm_u32 last = 60;
  for (zoxqm_u32 n = 11; n <= last; ++n)
    if (n != 12 && n != 15 && n != 20) f.receive(f.remote.data(n, 1, text(n)));
  EXPECT_TRUE(f.takeDelivered().empty());
  const auto held = [&] {
    PgmSession* s = session(f);
    const zoxqm_u64 bytes = s->windowBytes + s->reassemblyBytes + s->released.bytes();
    pgmSessionUnlock(s);
    return bytes;
  };
  const auto span = [&] {
    PgmSession* s = session(f);
    const zoxqm_u32 numbers = s->window.size();
    pgmSessionUnlock(s);
    return numbers;
  };
  // 2 to 21 are what the bound holds: 8 of them came, and 12 are missing
  // (2 to 10, 12, 15, 20), whose repairs it keeps room for; 22 to 60 are
  // dropped.
  EXPECT_EQ(span(), 20u);
  EXPECT_EQ(held(), 8 * packet);
  const zoxqm_u64 dropped = pgmReceiveDrops().beyondWindow;
  EXPECT_EQ(dropped, last - 21);
  EXPECT_EQ(pgmCheckReceivers(), "");
  // 20 waits behind the complete 13 and is taken: the bound holds it.
  f.receive(f.remote.data(20, 1, text(20), true));
  EXPECT_EQ(pgmReceiveDrops().beyondWindow, dropped);
  EXPECT_EQ(held(), 9 * packet);
  // 12 is twelve packets long: the session holds more than its bound, and
  // 15, behind the complete 13, is not taken.
  const std::string large = text(12) + std::string(11 * packet, '+');
  f.receive(f.remote.data(12, 1, large, true));
  ASSERT_GT(held(), bound);
  f.receive(f.remote.data(15, 1, text(15), true));
  EXPECT_EQ(pgmReceiveDrops().beyondWindow, dropped + 1);
  EXPECT_EQ(pgmCheckReceivers(), "");
  // 2 to 10 are repaired (delivery waits for them), then 15 and the rest as
  // they are asked for: one number at a time once a number has cost twelve
  // packets, since one such fills the bound.
  std::vector<std::string> got;
  std::set<zoxqm_u32> asked = {2, 3, 4, 5, 6, 7, 8, 9, 10, 15};
  for (int round = 0; round < 64 && got.size() < last - 1; ++round) {
    for (zoxqm_u32 n : asked) f.receive(f.remote.data(n, 1, n == 12 ? large : text(n), true));
    const std::vector<std::string> more = f.takeDelivered();
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_LE(held(), bound + large.size()) << round;
    EXPECT_EQ(pgmCheckReceivers(), "") << round;
    f.time.advance(2.1);
    asked.clear();
    for (const Numbers& nak : f.takeNaks()) asked.insert(nak.begin(), nak.end());
  }
  std::vector<std::string> expected;
  for (zoxqm_u32 n = 2; n <= last; ++n) expected.push_back(n == 12 ? large : text(n));
  EXPECT_EQ(got, expected);
  f.time.advance(130);
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
}

// What a waiting session could not hold is asked for as soon as delivery
// goes on, though the source has gone quiet: its next SPM may come half a
// minute later, when it may no longer keep the data.
TEST(PgmReceiver, NumbersDroppedWhileWaitingAreAskedForOnceDeliveryGoesOn) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  f.core.inboundFull = true;
  for (zoxqm_u32 n = 2; n <= 5; ++n) f.receive(f.remote.data(n, 1, text(n)));
  const zoxqm_u32 last = 2 + kPgmHoldBound + 100;
  for (zoxqm_u32 n = last - 3; n <= last; ++n) f.receive(f.remote.data(n, 1, text(n)));
  EXPECT_EQ(pgmReceiveDrops().beyondWindow, 4u);
  (void)f.takeNaks();
  ASSERT_TRUE(f.core.makeRoom());
  EXPECT_EQ(f.takeDelivered().size(), 4u);
  // No SPM, no data: one backoff later every number up to the last is
  // asked for.
  f.time.advance(0.1);
  std::set<zoxqm_u32> asked;
  for (const Numbers& nak : f.takeNaks()) asked.insert(nak.begin(), nak.end());
  EXPECT_EQ(asked.size(), last - 5);
  EXPECT_EQ(asked.count(6), 1u);
  EXPECT_EQ(asked.count(last), 1u);
  for (zoxqm_u32 n = 6; n <= last; ++n) f.receive(f.remote.data(n, 1, text(n), true));
  const std::vector<std::string> got = f.takeDelivered();
  ASSERT_EQ(got.size(), last - 5);
  EXPECT_EQ(got.back(), text(last));
  f.time.advance(130);
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// Repairs that keep coming, each within the loss interval of the last,
// are waited for however long the whole gap takes; once they stop, the
// rest is declared lost.
TEST(PgmReceiver, AGapStillBeingRepairedIsNotDeclaredLost) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.data(8, 1, text(8)));
  for (zoxqm_u32 n = 2; n <= 5; ++n) {
    f.time.advance(50);
    f.receive(f.remote.data(n, 1, text(n), true));
    EXPECT_EQ(f.takeDelivered().size(), n == 2 ? 2u : 1u) << n;
  }
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  // 6 and 7 never come: lost no sooner than one interval after the last
  // progress, and no later than two.
  f.time.advance(59);
  EXPECT_TRUE(f.takeDelivered().empty());
  f.time.advance(62);
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(8)});
  zoxqm_u32 lost = 0;
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
  EXPECT_EQ(lost, 2u);
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// A source's trailing edge never passes what it sent next (its leading
// edge + 1, or a data packet's own number). Edges that do are forged or
// broken: they make no session, move none and declare nothing lost.
TEST(PgmReceiver, EdgesNoSourceSendsAreDropped) {
  const zoxqm_ipaddr32 flooder = inet_addr("192.0.2.99");
  const struct {
    const char* name;
    bool spm;
    zoxqm_u32 trail, number;  // number: the SPM's lead, or the data's sequence
    bool taken;
  } cases[] = {
      {"SPM, trail two past the lead", true, 102, 100, false},
      {"SPM, trail far past the lead", true, 0x7FFFFF00u, 100, false},
      {"SPM, empty window (trail = lead + 1)", true, 101, 100, true},
      {"data, trail past its number", false, 6, 5, false},
      {"data, trail at its number", false, 5, 5, true},
  };
  zoxqm_u32 second = 1700200000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R f;
    // A new source, and the fixture's, which already delivers.
    const PgmRemoteSource fresh(flooder, R::kPort, ++second);
    f.receive(f.remote.data(1, 1, text(1)));
    (void)f.takeDelivered();
    const auto packet = [&](const PgmRemoteSource& r) {
      return c.spm ? r.spm(c.trail, c.number) : r.data(c.number, c.trail, text(c.number));
    };
    f.receive(packet(fresh), flooder);
    EXPECT_EQ(pgmReceivingSessionCount(), c.taken ? 2u : 1u);
    // Taken from a source already heard, such edges would rightly declare
    // what lies below them lost: only the broken ones are tried there.
    if (!c.taken) f.receive(packet(f.remote));
    EXPECT_EQ(pgmReceiveDrops().badEdges, c.taken ? 0u : 2u);
    f.receive(f.remote.data(2, 1, text(2)));
    f.time.advance(130);
    EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
    std::vector<std::string> expected{text(2)};
    if (c.taken && !c.spm) expected.insert(expected.begin(), text(c.number));
    EXPECT_EQ(f.takeDelivered(), expected);
    EXPECT_EQ(pgmCheckReceivers(), "");
  }
}

// A source's reports name its IP address, whatever path address its SPMs
// carry: a host forging SPMs with a new one each time gets one advisory
// key, summed once a second, not an advisory per packet.
TEST(PgmReceiver, LossIsReportedUnderTheSourcesOwnAddress) {
  R f;
  f.receive(f.remote.spm(1, 1, 1, inet_addr("203.0.113.9")));
  f.receive(f.remote.data(2, 1, text(2)));
  f.receive(f.remote.data(5, 1, text(5)));
  f.time.advance(61);
  std::lock_guard<std::mutex> hold(f.core.lock);
  ASSERT_FALSE(f.core.reports.empty());
  for (const auto& r : f.core.reports) EXPECT_EQ(r.host, R::kSource) << r.index;
}

// Hosts forging their IP sources, each with edges that declare a million
// numbers lost, raise advisories only while the budget for new hosts
// lasts; a source already reported goes on being reported at once, a new
// real one as soon as the budget has room again, and no count is lost:
// what no advisory carried is in the service's statistics once the forged
// sessions end.
TEST(PgmReceiver, ForgedHostsCannotTurnLossIntoAnAdvisoryStorm) {
  const zoxqm_u32 lostIndex = pgmAdvisoryIndex(PGM_DATALOSS_INBOUND_BCAST);
  const auto hostsReported = [](PgmTestCore& core, zoxqm_u32 index) {
    std::lock_guard<std::mutex> hold(core.lock);
    std::set<zoxqm_ipaddr32> hosts;
    for (const auto& r : core.reports)
      if (r.index == index) hosts.insert(r.host);
    return hosts;
  };
  R f;
  // The real source opens a gap: reported at once.
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.data(3, 1, text(3)));
  EXPECT_EQ(countReports(f.core, PGM_RETRANSMISSION_INBOUND_EXPECTED), 1u);

  constexpr zoxqm_u32 kForged = 200;
  const zoxqm_u32 base = ntohl(inet_addr("198.51.100.0"));
  for (zoxqm_u32 i = 0; i < kForged; ++i) {
    const zoxqm_ipaddr32 from = htonl(base + i);
    const PgmRemoteSource forged(from, R::kPort, 1700000100 + i);
    f.receive(forged.spm(1, 1), from);
    f.receive(forged.spm(1000001, 1000000), from);
  }
  const std::set<zoxqm_ipaddr32> forgedReported = hostsReported(f.core, lostIndex);
  EXPECT_GT(forgedReported.size(), 0u);
  EXPECT_LE(forgedReported.size(), 16u);

  // The real source, reported a moment ago, is not held back.
  f.receive(f.remote.data(6, 1, text(6)));
  EXPECT_EQ(countReports(f.core, PGM_RETRANSMISSION_INBOUND_EXPECTED), 2u);
  // A real source heard for the first time waits for room in the budget,
  // and its counts wait with it.
  const zoxqm_ipaddr32 newcomerAddress = inet_addr("192.0.2.44");
  const PgmRemoteSource newcomer(newcomerAddress, R::kPort, 1700000050);
  f.receive(newcomer.data(1, 1, text(1)), newcomerAddress);
  f.receive(newcomer.data(4, 1, text(4)), newcomerAddress);
  EXPECT_EQ(hostsReported(f.core, pgmAdvisoryIndex(PGM_RETRANSMISSION_INBOUND_EXPECTED))
                .count(newcomerAddress),
            0u);
  f.time.advance(1);
  f.receive(newcomer.data(5, 1, text(5)), newcomerAddress);
  zoxqm_u32 newcomerGaps = 0;
  {
    std::lock_guard<std::mutex> hold(f.core.lock);
    for (const auto& r : f.core.reports)
      if (r.host == newcomerAddress) newcomerGaps += r.count;
  }
  EXPECT_EQ(newcomerGaps, 2u);  // 2 and 3, held until admitted

  // The forged sessions fall silent and end: every lost number is either
  // in an advisory or in the statistics, and new hosts were admitted at
  // the budget's pace alone.
  f.time.advance(130);
  zoxqm_u32 advised = 0;
  {
    std::lock_guard<std::mutex> hold(f.core.lock);
    for (const auto& r : f.core.reports)
      if (r.index == lostIndex) advised += r.count;
  }
  zoxqm_u64 counted = 0;
  {
    std::lock_guard<std::mutex> hold(f.core.lock);
    counted = f.core.statistics[static_cast<int>(lostIndex)];
  }
  // The real sources lost 2, 4, 5 and 2, 3 after 60 s.
  EXPECT_EQ(advised + counted, zoxqm_u64{kForged} * 999999 + 3 + 2);
  EXPECT_GT(counted, 0u);
  EXPECT_LE(hostsReported(f.core, lostIndex).size(), 16u + 131u * 2);
  EXPECT_EQ(pgmCheckReceivers(), "");
}

TEST(PgmReceiver, AMessageWhoseMiddlePieceIsLostDeliversNothingAndTheNextGetsThrough) {
  R f;
  const std::string m = bigMessage(3000);
  f.receive(f.remote.data(1, 1, text(1)));
  f.receive(f.remote.piece(2, 1, 2, 0, 3000, m.substr(0, 1400)));
  f.receive(f.remote.piece(4, 1, 2, 2800, 3000, m.substr(2800)));
  f.receive(f.remote.data(5, 1, text(5)));
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(1)});
  f.time.advance(60.1);
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(5)});
  zoxqm_u32 lost = 0;
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
  EXPECT_EQ(lost, 3u);  // the three numbers of the message
  EXPECT_EQ(pgmCheckReceivers(), "");
  f.receive(f.remote.piece(3, 1, 2, 1400, 3000, m.substr(1400, 1400), true));  // too late
  f.receive(f.remote.data(6, 1, text(6)));
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(6)});
}

TEST(PgmReceiver, ReassemblesInAnyArrivalOrderWithOneBufferPerMessage) {
  // Three pieces at 2, 3, 4 of unequal sizes (an outside source cuts at its
  // own size), after a whole message at 1 and before one at 5.
  const std::string m = bigMessage(3500);
  const zoxqm_u32 offsets[] = {0, 1400, 2600};
  const zoxqm_u32 lengths[] = {1400, 1200, 900};
  const struct {
    const char* name;
    std::vector<int> order;  // piece indices
  } cases[] = {
      {"in order: the buffer moves on with the window", {0, 1, 2}},
      {"the last first", {2, 1, 0}},
      {"the middle first", {1, 0, 2}},
      {"first and last, then the middle", {0, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R f;
    f.receive(f.remote.data(1, 1, text(1)));
    for (int i : c.order) {
      f.receive(f.remote.piece(2 + i, 1, 2, offsets[i], 3500, m.substr(offsets[i], lengths[i])));
      ASSERT_EQ(pgmCheckReceivers(), "");
      // Each duplicate is dropped before anything is copied.
      f.receive(f.remote.piece(2 + i, 1, 2, offsets[i], 3500, std::string(lengths[i], '!')));
    }
    f.receive(f.remote.data(5, 1, text(5)));
    EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(1), m, text(5)}));
    std::lock_guard<std::mutex> hold(f.core.lock);
    EXPECT_EQ(f.core.accumulatorSlots, std::vector<int>{1});
  }
}

TEST(PgmReceiver, APieceWithoutAReassemblyBufferIsDroppedAndRepairedLater) {
  R f;
  const std::string m = bigMessage(2000);
  f.receive(f.remote.data(1, 1, text(1)));
  f.core.failAccumulator = true;
  f.receive(f.remote.piece(2, 1, 2, 0, 2000, m.substr(0, 1000)));
  f.receive(f.remote.piece(3, 1, 2, 1000, 2000, m.substr(1000)));
  f.time.advance(0.06);
  EXPECT_EQ(f.takeNaks(), (std::vector<Numbers>{{2, 3}}));
  f.core.failAccumulator = false;
  f.receive(f.remote.piece(2, 1, 2, 0, 2000, m.substr(0, 1000), true));
  f.receive(f.remote.piece(3, 1, 2, 1000, 2000, m.substr(1000), true));
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(1), m}));
  EXPECT_EQ(pgmCheckReceivers(), "");
}

// Hostile and broken input: each row's packets leave the session
// consistent after every step and its memory bounded.
// Every TSI heard makes a session, and a TSI costs a forger nothing: past
// the cap new sources are refused (with a bounded log) until sessions end,
// and the sources already heard keep delivering.
TEST(PgmReceiver, ForgedSourcesCannotHoldMoreThanTheCap) {
  R f;
  f.receive(f.remote.data(1, 1, text(1)));
  for (zoxqm_u32 i = 0; i < kPgmMaxReceivingSessions + 50; ++i) {
    const PgmRemoteSource forged(htonl(0xC6120000u + i), R::kPort, 1700000000 + i);
    f.receive(forged.spm(1, 1), forged.address);
  }
  EXPECT_EQ(pgmReceivingSessionCount(), kPgmMaxReceivingSessions);
  f.receive(f.remote.data(2, 1, text(2)));
  EXPECT_EQ(f.takeDelivered(), (std::vector<std::string>{text(1), text(2)}));
  // 120 s of silence ends the forged sessions; a new source is heard again.
  f.time.advance(150);
  const PgmRemoteSource late(htonl(0xC6130001u), R::kPort, 1700100000);
  f.receive(late.data(1, 1, text(9)), late.address);
  EXPECT_EQ(f.takeDelivered(), std::vector<std::string>{text(9)});
  EXPECT_LE(pgmReceivingSessionCount(), 2u);
}

TEST(PgmReceiver, HostileInputLeavesTheWindowConsistentAndBounded) {
  const zoxqm_ipaddr32 stranger = inet_addr("192.0.2.66");
  struct Ctx {
    R& f;
    const PgmRemoteSource& r;
  };
  using Steps = std::function<void(Ctx&)>;
  using Check = std::function<void(Ctx&)>;
  const auto windowSize = [](R& f) {
    PgmSession* s = session(f);
    if (s == nullptr) return ~0u;
    const zoxqm_u32 n = s->window.size();
    pgmSessionUnlock(s);
    return n;
  };
  const struct {
    const char* name;
    Steps steps;
    Check check;
  } cases[] = {
      {"an SPM with lead 0xFFFFFFFF and trail 0 on a running session",
       [](Ctx& c) { c.f.receive(c.r.spm(0, 0xFFFFFFFFu)); },
       [&](Ctx& c) { EXPECT_EQ(windowSize(c.f), 0u); }},
      {"an SPM whose lead is 2^31 ahead", [](Ctx& c) { c.f.receive(c.r.spm(1, 0x80000002u)); },
       [&](Ctx& c) { EXPECT_EQ(windowSize(c.f), 0u); }},
      {"an SPM whose lead is far ahead marks no more than the bound",
       [](Ctx& c) { c.f.receive(c.r.spm(1, 0x40000000u)); },
       [&](Ctx& c) { EXPECT_EQ(windowSize(c.f), kPgmReceiveWindowBound); }},
      {"an SPM with a path NLA family of 2",
       [](Ctx& c) { c.f.receive(c.r.spm(1, 1000, 2, inet_addr("10.9.9.9"))); },
       [&](Ctx& c) {
         EXPECT_EQ(windowSize(c.f), 0u);
         c.f.time.advance(5);
         EXPECT_TRUE(c.f.takeNaks().empty());
       }},
      {"ODATA at nextExpected + 65,536",
       [](Ctx& c) {
         c.f.receive(c.r.data(2 + kPgmReceiveWindowBound, 1, "far ...................."));
       },
       [&](Ctx& c) {
         EXPECT_EQ(windowSize(c.f), kPgmReceiveWindowBound);
         EXPECT_EQ(pgmReceiveDrops().beyondWindow, 1u);
       }},
      {"ODATA at nextExpected + 2^31",
       [](Ctx& c) { c.f.receive(c.r.data(2 + 0x80000000u, 1, "far ....................")); },
       [&](Ctx& c) { EXPECT_EQ(windowSize(c.f), 0u); }},
      {"ODATA whose trailing edge jumps ahead by 10^6",
       [](Ctx& c) { c.f.receive(c.r.data(1000002, 1000002, "after the jump ......")); },
       [&](Ctx& c) {
         EXPECT_EQ(c.f.takeDelivered().back(), "after the jump ......");
         c.f.time.advance(1);
         zoxqm_u32 lost = 0;
         EXPECT_EQ(countReports(c.f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
         EXPECT_EQ(lost, 1000000u);
         EXPECT_EQ(windowSize(c.f), 0u);
       }},
      {"fragments whose fields disagree",
       [](Ctx& c) {
         const std::string p(1000, 'p');
         c.f.receive(c.r.piece(2, 1, 2, 2500, 3000, p));         // offset + length > total
         c.f.receive(c.r.piece(3, 1, 3, 0, 3000, p));            // a good first piece
         c.f.receive(c.r.piece(4, 1, 3, 1000, 5000, p));         // its total disagrees
         c.f.receive(c.r.piece(5, 1, 3, 1000, 0xFFFFFFFFu, p));  // a total of 4 GiB
         c.f.receive(c.r.piece(6, 1, 7, 1000, 3000, p));         // first number above its own
         c.f.receive(c.r.piece(7, 1, 7, 1000, 3000, p));         // not at 0 but its own first
         c.f.receive(c.r.piece(8, 1, 3, 0xFFFFFF00u, 3000, p));  // offset wraps
       },
       [&](Ctx& c) {
         EXPECT_EQ(pgmReceiveDrops().badFragment, 7u - 1u);
         std::lock_guard<std::mutex> hold(c.f.core.lock);
         EXPECT_EQ(c.f.core.accumulatorSlots.size(), 1u);
       }},
      {"a middle piece before the first still makes the message",
       [](Ctx& c) {
         const std::string m = bigMessage(2500);
         c.f.receive(c.r.piece(3, 1, 2, 1200, 2500, m.substr(1200)));
         c.f.receive(c.r.piece(2, 1, 2, 0, 2500, m.substr(0, 1200)));
       },
       [&](Ctx& c) { EXPECT_EQ(c.f.takeDelivered().back(), bigMessage(2500)); }},
      {"an RDATA for a number already delivered, and duplicates of every packet",
       [](Ctx& c) {
         for (int round = 0; round < 2; ++round) {
           c.f.receive(c.r.data(1, 1, text(1), true));
           c.f.receive(c.r.spm(1, 3));
           c.f.receive(c.r.data(3, 1, text(3)));
           c.f.receive(c.r.data(2, 1, text(2), true));
         }
       },
       [&](Ctx& c) {
         EXPECT_EQ(c.f.takeDelivered(), (std::vector<std::string>{text(1), text(2), text(3)}));
       }},
      {"NCFs for numbers outside the window and from another TSI",
       [](Ctx& c) {
         c.f.receive(c.r.data(4, 1, text(4)));
         PgmRemoteSource other(c.r.address, c.r.port, 1600000000);
         c.f.receive(other.ncf({2, 3}, R::kGroup));
         c.f.receive(c.r.ncf({0, 1, 5, 0x80000000u}, R::kGroup));
       },
       [&](Ctx& c) {
         c.f.time.advance(0.06);
         EXPECT_EQ(c.f.takeNaks(), (std::vector<Numbers>{{2, 3}}));
       }},
      {"packets from a foreign IP source under a known TSI",
       [&](Ctx& c) {
         c.f.receive(c.r.spm(5000000, 5000001), stranger);
         c.f.receive(c.r.data(5000002, 5000000, "forged ............"), stranger);
         c.f.receive(c.r.data(3, 1, "forged ............"), stranger);
       },
       [&](Ctx& c) {
         EXPECT_EQ(pgmReceiveDrops().foreignSource, 3u);
         EXPECT_EQ(windowSize(c.f), 0u);
         c.f.receive(c.r.data(2, 1, text(2)));
         EXPECT_EQ(c.f.takeDelivered().back(), text(2));
         EXPECT_EQ(countReports(c.f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
       }},
      {"10,000 TSIs, one packet each: sessions up to the cap, all gone after 120 s of silence",
       [](Ctx& c) {
         for (zoxqm_u32 i = 0; i < 10000; ++i) {
           PgmRemoteSource other(c.r.address, c.r.port, 1600000000 + i);
           c.f.receive(other.data(7, 7, text(7)));
         }
       },
       [&](Ctx& c) {
         EXPECT_EQ(pgmSessionCount(), kPgmMaxReceivingSessions);
         c.f.time.advance(kPgmSilenceLimit + 16);
         EXPECT_EQ(pgmSessionCount(), 0u);
         std::lock_guard<std::mutex> hold(c.f.core.lock);
         EXPECT_EQ(c.f.core.networkRefs, 0);
       }},
      {"a message cut off by a source that falls silent is lost when the session goes",
       [](Ctx& c) { c.f.receive(c.r.piece(2, 1, 2, 0, 3000, std::string(1400, 'p'))); },
       [&](Ctx& c) {
         c.f.time.advance(kPgmSilenceLimit - 1);
         EXPECT_EQ(pgmSessionCount(), 1u);
         c.f.time.advance(16);
         EXPECT_EQ(pgmSessionCount(), 0u);
         zoxqm_u32 lost = 0;
         EXPECT_EQ(countReports(c.f.core, PGM_DATALOSS_INBOUND_BCAST, &lost), 1u);
         EXPECT_EQ(lost, 1u);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    R f;
    Ctx c{f, f.remote};
    f.receive(f.remote.data(1, 1, text(1)));
    ASSERT_EQ(pgmCheckReceivers(), "");
    row.steps(c);
    ASSERT_EQ(pgmCheckReceivers(), "");
    row.check(c);
    ASSERT_EQ(pgmCheckReceivers(), "");
  }
}

}  // namespace

namespace {

// Our source and our receiver in one process, joined by a loop that loses
// 5% of the packets either way and reorders up to three: every message
// arrives once and in order.
TEST(PgmSourceToReceiver, HundredThousandMessagesUnderLossArriveOnceAndInOrder) {
  constexpr zoxqm_u32 kMessages = 100000;
  const zoxqm_ipaddr32 receiverInterface = inet_addr("192.0.2.7");
  PgmSourceFixture f(20);
  (void)f.core.addListenNetwork(0x2000, F::kPort, receiverInterface, F::kGroup);
  pgmResetReceiveDrops();
  std::mt19937 random(7);

  // What was published and not yet delivered, as one stream of wire bytes.
  std::string stream;
  size_t matched = 0;
  zoxqm_u64 published = 0;
  bool inOrder = true;
  zoxqm_u64 deliveries = 0;
  f.core.onDeliver = [&](const PgmTestCore::Delivered& d) {
    ++deliveries;
    if (stream.compare(matched, d.bytes.size(), d.bytes) != 0) inOrder = false;
    matched += d.bytes.size();
    if (matched > (1u << 20)) {
      stream.erase(0, matched);
      matched = 0;
    }
  };

  std::vector<PgmSent> inFlight;
  zoxqm_u64 carried = 0, dropped = 0;
  bool first = true;
  const auto hand = [&](const PgmSent& p) {
    carryToReceiver(p, receiverInterface);
    ++carried;
  };
  // Carries what was sent until nothing more is; `drain` also empties the
  // reordering buffer.
  const auto pump = [&](bool drain) {
    for (;;) {
      std::vector<PgmSent> sent = f.time.takeSent();
      for (PgmSent& p : sent) {
        // The first SPM gets through: the receiver starts from message 1.
        if (!first && random() % 100 < 5) {
          ++dropped;
          continue;
        }
        first = false;
        inFlight.push_back(std::move(p));
      }
      while (inFlight.size() > (drain ? 0u : 3u)) {
        const size_t pick = random() % std::min<size_t>(3, inFlight.size());
        const PgmSent p = inFlight[pick];
        inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(pick));
        hand(p);
      }
      if (sent.empty()) return;
    }
  };

  f.start();
  pump(true);
  zoxqm_u32 number = 0;
  while (number < kMessages) {
    std::vector<zoxqmMsg> batch;
    const zoxqm_u32 count = 1 + random() % 8;
    for (zoxqm_u32 i = 0; i < count && number < kMessages; ++i, ++number) {
      // Mostly small, one in ten up to 8 KiB.
      const zoxqm_u32 size =
          random() % 10 == 0 ? 1400 + random() % (8100 - 1400) : 16 + random() % (1400 - 16);
      // A numbered daemon message of about that size.
      zoxqmMsg m = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&m));
      const std::string fill(size, static_cast<char>('a' + number % 26));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "n", number, 0));
      ASSERT_QM_OK(
          zoxqmMsg_AddOpaqueEx(m, "f", fill.data(), static_cast<zoxqm_u32>(fill.size()), 0));
      (void)_zoxqmMsg_Buffer(m);
      m->port = F::kPort;
      m->source = f.interfaceAddress;
      m->destination = F::kGroup;
      batch.push_back(m);
      stream += F::wireOf(m);
      published += m->mem_used;
    }
    ASSERT_QM_OK(f.publish(batch));
    for (zoxqmMsg m : batch) _zoxqmMsg_Release(m);
    pump(false);
    f.time.advance(0.01);
    if (number % 10000 < count) {
      ASSERT_EQ(pgmCheckReceivers(), "");
    }
  }
  for (int second = 0; second < 600 && matched != stream.size(); ++second) {
    for (int step = 0; step < 100; ++step) {
      pump(true);
      f.time.advance(0.01);
    }
  }
  pump(true);
  EXPECT_TRUE(inOrder);
  EXPECT_GT(published, 100000u * 500) << "the messages are too small to test fragments";
  EXPECT_EQ(matched, stream.size()) << "delivered " << deliveries << " batches";
  EXPECT_GT(dropped, carried / 40) << "the loop lost too little to test repairs";
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  zoxqm_u32 repairs = 0;
  (void)countReports(f.core, PGM_RETRANSMISSION_OUTBOUND_SENT, &repairs);
  EXPECT_GT(repairs, dropped / 2);
  EXPECT_EQ(pgmReceiveDrops().beyondWindow, 0u);
  EXPECT_EQ(pgmCheckReceivers(), "");
  f.core.onDeliver = nullptr;
}

}  // namespace

namespace {

// The end of a stream lost on its way, with its first repairs, and the
// receiver cut off for a while: every message arrives, or what its source
// no longer keeps is reported lost within a NAK repeat of the receiver
// asking for it, never a delivery stalled without a word. Each row: our
// source (reliability 10 s) and our receiver in one process; messages of
// 1000 bytes, one ODATA each, published in bursts; the loop drops what the
// row says on the way to the receiver (never the NAKs).
TEST(PgmSourceToReceiver, ALostTailArrivesOrIsReportedLostPromptly) {
  struct Burst {
    zoxqm_f64 at;  // seconds after the source's start
    zoxqm_u32 count;
  };
  const struct {
    const char* name;
    std::vector<Burst> bursts;
    zoxqm_u32 tailFrom;        // ODATA from this number on is lost
    zoxqm_f64 repairsFrom;     // RDATA before then is lost
    zoxqm_f64 cutFrom, cutTo;  // everything but the NAKs lost in between
    zoxqm_f64 by;              // when every message is delivered or reported lost
    zoxqm_u32 lost;
  } cases[] = {
      {"the tail and its first two repairs lost", {{0, 200}}, 181, 4, 0, 0, 6, 0},
      {"the receiver cut off past the reliability", {{0, 200}}, 181, 12, 0.5, 12, 14.5, 20},
      // The first burst is trimmed meanwhile, the second is still kept: the
      // edge that reports the first one's tail lost makes the receiver ask
      // for the second at once, before the source trims it at 15 s.
      {"cut off past one burst's reliability, not the next's",
       {{0, 100}, {5, 100}},
       81,
       12,
       0.5,
       12,
       14.5,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const zoxqm_ipaddr32 receiverInterface = inet_addr("192.0.2.7");
    F f(10);
    (void)f.core.addListenNetwork(0x2000, F::kPort, receiverInterface, F::kGroup);
    pgmResetReceiveDrops();
    zoxqm_u32 total = 0;
    for (const Burst& b : c.bursts) total += b.count;
    zoxqm_u32 delivered = 0;
    bool whole = true;
    f.core.onDeliver = [&](const PgmTestCore::Delivered& d) {
      ++delivered;
      if (d.bytes.size() != 1000) whole = false;
    };
    const zoxqm_f64 t0 = f.time.now();
    const auto lostOnTheWay = [&](const PgmSent& p) {
      const zoxqm_f64 at = p.time - t0;
      if (p.type() == PGM_NAK) return false;
      if (at >= c.cutFrom && at < c.cutTo) return true;
      if (p.type() == PGM_ODATA && p.sequence() >= c.tailFrom) return true;
      return p.type() == PGM_RDATA && at < c.repairsFrom;
    };
    const auto pump = [&] {
      for (;;) {
        const std::vector<PgmSent> sent = f.time.takeSent();
        if (sent.empty()) return;
        for (const PgmSent& p : sent) {
          if (!lostOnTheWay(p)) carryToReceiver(p, receiverInterface);
        }
      }
    };
    f.start();
    pump();
    size_t next = 0;
    while (f.time.now() - t0 < c.by) {
      if (next < c.bursts.size() && f.time.now() - t0 >= c.bursts[next].at - 1e-9) {
        for (zoxqm_u32 i = 0; i < c.bursts[next].count; ++i) ASSERT_QM_OK(f.publishSizes({1000}));
        ++next;
      }
      pump();
      f.time.advance(0.01);
    }
    pump();
    zoxqm_u32 lost = 0;
    (void)countReports(f.core, PGM_DATALOSS_INBOUND_BCAST, &lost);
    EXPECT_TRUE(whole);
    EXPECT_EQ(delivered + lost, total) << "delivered " << delivered << ", reported lost " << lost;
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(pgmCheckReceivers(), "");
    f.core.onDeliver = nullptr;
  }
}

}  // namespace

namespace {

// Our source and our receiver in virtual time at a high rate of one-packet
// messages, with 5% of what reaches the receiver lost (data, repairs, NCFs,
// SPMs; its NAKs get through, as on a host whose ingress loses). Loss comes
// many times a second, and a lost repair costs the source's one-second
// hold on its number: a gap that opens while an earlier one waits for such
// a repair must not wait for it. Every message arrives once and in order,
// with no DATALOSS. Delivery waits for the source's holds: one for a repair
// lost once (about one loss in twenty), two for one lost twice (several a
// second at these rates), three now and then. The window takes those
// seconds of the stream at 100,000 a second: everything arrives the first
// time, each loss costs one repair, and delivery ends within three holds
// of the last message sent. (A window of 65,536 numbers held half a
// second of it: most of the stream came past the window, was dropped and
// repaired once more, and the last message came 8 s after the last sent.)
// Held to a smaller window, what comes beyond it is asked for once the
// window moves, and repaired about once. A stream of large messages holds
// their reassembly buffers as long: each piece is taken the first time.
// (Held to one largest message's worth of reassembly, 92 MiB, and so past
// the byte bound as well, such a stream had its pieces refused and asked
// for again and again, up to 59 repairs a number, and ended in DATALOSS.)
// (Asking in rounds that waited for each other overran the window at
// 20,000 and ran 6 s behind at 100,000.) Held to a small byte bound, the
// window spans what it could hold once its gaps are repaired: the rest is
// dropped, asked for once the window moves, and repaired about once, so
// delivery falls behind a faster stream but loses nothing. (Entering gaps
// up to the number bound whatever they would hold filled the byte bound
// with what came after them, refused their repairs and asked for them
// again a hold each: the 1,400-byte row ran 21 s behind on 829,000
// repairs, and the 8,000-byte row lost messages its source no longer
// kept.)
struct ContinuousLossCase {
  const char* id;  // the test's name
  const char* name;
  zoxqm_u32 perMillisecond;
  zoxqm_u32 numberBound;  // the receiving window's, when not 0
  bool fitsTheWindow;
  zoxqm_f64 p50, worst, done;  // seconds behind the source at most
  zoxqm_u32 messages = 150000;
  size_t fill = 760;        // two do not fit one ODATA: one packet a message
  zoxqm_u64 byteBound = 0;  // the receiving window's, when not 0
};

void PrintTo(const ContinuousLossCase& c, std::ostream* os) { *os << c.name; }

class ContinuousLoss : public ::testing::TestWithParam<ContinuousLossCase> {};

TEST_P(ContinuousLoss, KeepsDeliveryCloseBehind) {
  const ContinuousLossCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const zoxqm_u32 kMessages = c.messages;
  const size_t kFill = c.fill;
  const zoxqm_ipaddr32 receiverInterface = inet_addr("192.0.2.7");
  PgmSourceFixture f(60);
  (void)f.core.addListenNetwork(0x2000, F::kPort, receiverInterface, F::kGroup);
  pgmResetReceiveDrops();
  std::mt19937 random(11);

  std::vector<zoxqm_f64> publishedAt;
  std::vector<zoxqm_f64> lags;
  publishedAt.reserve(kMessages);
  lags.reserve(kMessages);
  zoxqm_u32 delivered = 0;
  bool inOrder = true;
  f.core.onDeliver = [&](const PgmTestCore::Delivered& d) {
    if (d.bytes.size() < kFill) {
      inOrder = false;
      return;
    }
    const zoxqm_u32 n = static_cast<zoxqm_u32>(
        std::strtoul(d.bytes.substr(d.bytes.size() - kFill, 8).c_str(), nullptr, 10));
    if (n != delivered || n >= publishedAt.size()) {
      inOrder = false;
      return;
    }
    lags.push_back(f.time.now() - publishedAt[n]);
    ++delivered;
  };

  zoxqm_u64 dropped = 0, carried = 0, odata = 0;
  bool first = true;
  const auto pump = [&] {
    for (;;) {
      std::vector<PgmSent> sent = f.time.takeSent();
      if (sent.empty()) return;
      for (const PgmSent& p : sent) {
        const bool nak = p.bytes.size() > 4 && static_cast<zoxqm_u8>(p.bytes[4]) == PGM_NAK;
        if (p.bytes.size() > 4 && static_cast<zoxqm_u8>(p.bytes[4]) == PGM_ODATA) ++odata;
        if (!first && !nak && random() % 100 < 5) {
          ++dropped;
          continue;
        }
        first = false;
        carryToReceiver(p, receiverInterface);
        ++carried;
      }
    }
  };

  f.start();
  pump();
  std::vector<char> fillBytes(kFill + 1);
  char* fill = fillBytes.data();
  std::memset(fill, '.', kFill);
  bool bounded = c.numberBound == 0 && c.byteBound == 0;
  while (publishedAt.size() < kMessages) {
    if (!bounded && publishedAt.size() != 0) {
      // The receiving session exists from the first message on.
      pgmForEachSession([&](PgmSession* s) {
        if (s->isSource) return;
        std::lock_guard<std::recursive_mutex> hold(s->mutex);
        if (c.numberBound != 0) s->receiveNumberBound = c.numberBound;
        if (c.byteBound != 0) s->receiveByteBound = c.byteBound;
        bounded = true;
      });
    }
    std::vector<zoxqmMsg> batch;
    for (zoxqm_u32 i = 0; i < c.perMillisecond; ++i) {
      const auto n = static_cast<zoxqm_u32>(publishedAt.size());
      std::snprintf(fill, 9, "%08u", n);
      fill[8] = '.';
      zoxqmMsg m = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&m));
      ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "f", fill, kFill, 0));
      (void)_zoxqmMsg_Buffer(m);
      m->port = F::kPort;
      m->source = f.interfaceAddress;
      m->destination = F::kGroup;
      batch.push_back(m);
      publishedAt.push_back(f.time.now());
    }
    ASSERT_QM_OK(f.publish(batch));
    for (zoxqmMsg m : batch) _zoxqmMsg_Release(m);
    pump();
    f.time.advance(0.001);
    if (publishedAt.size() % 50000 == 0) {
      ASSERT_EQ(pgmCheckReceivers(), "");
    }
  }
  const zoxqm_f64 lastPublished = f.time.now();
  for (int step = 0; step < 120000 && delivered < kMessages && inOrder; ++step) {
    pump();
    f.time.advance(0.001);
  }
  pump();
  ASSERT_TRUE(inOrder);
  EXPECT_EQ(delivered, kMessages);
  EXPECT_GT(dropped, carried / 25) << "the loop lost too little to test repairs";
  EXPECT_EQ(countReports(f.core, PGM_DATALOSS_INBOUND_BCAST), 0u);
  std::vector<zoxqm_f64> sorted = lags;
  std::sort(sorted.begin(), sorted.end());
  const zoxqm_f64 p50 = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const zoxqm_f64 p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];
  const zoxqm_f64 worst = sorted.empty() ? 0 : sorted.back();
  const zoxqm_f64 done = f.time.now() - lastPublished;
  zoxqm_u32 repairs = 0;
  (void)countReports(f.core, PGM_RETRANSMISSION_OUTBOUND_SENT, &repairs);
  const zoxqm_u64 beyond = pgmReceiveDrops().beyondWindow;
  std::printf(
      "%s: lag p50 %.3f s, p99 %.3f s, max %.3f s; done %.3f s after the last; %u repairs "
      "for %llu lost of %llu ODATA, %llu beyond the window\n",
      c.name, p50, p99, worst, done, repairs, static_cast<unsigned long long>(dropped),
      static_cast<unsigned long long>(odata), static_cast<unsigned long long>(beyond));
  if (c.fitsTheWindow) {
    EXPECT_EQ(beyond, 0u);
    EXPECT_LT(repairs, dropped * 3 / 2);
  } else {
    // What came beyond the window was repaired once more, not again and
    // again.
    EXPECT_LT(repairs, dropped + beyond + dropped / 2);
    EXPECT_LT(repairs, odata + dropped * 3 / 2);
  }
  EXPECT_LT(p50, c.p50);
  EXPECT_LT(worst, c.worst);
  EXPECT_LT(done, c.done);
  EXPECT_EQ(pgmCheckReceivers(), "");
  f.core.onDeliver = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    PgmSourceToReceiver, ContinuousLoss,
    ::testing::ValuesIn(std::vector<ContinuousLossCase>{
        {"TwentyThousandASecond", "20,000 a second", 20, 0, true, 2.0, 3.0, 3.0},
        {"HundredThousandASecond", "100,000 a second", 100, 0, true, 3.0, 3.5, 3.5},
        {"HundredThousandASecondWindowOf65536Numbers",
         "100,000 a second, the window held to 65,536 numbers", 100, 65536, false, 4.0, 11.0, 9.0},
        // Six pieces a message, 120,000 packets a second: the messages
        // delivery waits for hold their reassembly buffers meanwhile.
        {"TwentyThousandLargeMessagesASecond", "20,000 8,000-byte messages a second", 20, 0, true,
         3.0, 3.5, 3.5, 20000, 8000},
        // Held to 48 MiB, the window takes a fraction of the seconds delivery
        // waits: most of the stream comes past it and is repaired once more.
        {"TwentyThousandASecondWindowOf48MiB",
         "20,000 a second of 1,400 bytes, the window held to 48 MiB", 20, 0, false, 3.5, 6.0, 6.0,
         150000, 1400, 48ull << 20},
        {"FiveThousandLargeMessagesASecondWindowOf48MiB",
         "5,000 8,000-byte messages a second, the window held to 48 MiB", 5, 0, false, 8.0, 15.0,
         15.0, 20000, 8000, 48ull << 20},
    }),
    [](const ::testing::TestParamInfo<ContinuousLossCase>& p) { return std::string(p.param.id); });

}  // namespace
