// ctest-labels: unit
// The broadcast receiver on crafted packets in virtual time: sequence
// checks, requests and back-off, giving up, timed-out notices, reassembly,
// restarts, the address checks and the bounds on what a peer and all of a
// session's peers hold.
#include "qmd/ngdp/bcast_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"
#include "qmd/process/options.h"

namespace {

using B = BcastFixture;

// After first contact at `start` (delivered), what one later packet does.
TEST(BcastReceiver, SequenceChecks) {
  struct Row {
    const char* name;
    bool isNull;    // a null broadcast, else a data packet
    zoxqm_u32 seq;  // after first contact at 5000
    zoxqm_u16 kept;
    zoxqm_u32 gap;                 // error 7
    zoxqm_u32 retired;             // error 2
    std::vector<zoxqm_u32> asked;  // the first request's first and last number
  };
  const std::vector<Row> rows = {
      {"null broadcast opens holes", true, 5010, 0, 10, 0, {5001, 5010}},
      {"data opens the holes before it", false, 5011, 0, 10, 0, {5001, 5010}},
      {"kept range says 5006 is the oldest", false, 5011, 0x4000 | 6, 10, 5, {5006, 5010}},
      {"kept range says nothing is kept", true, 5010, 0x4000, 10, 10, {}},
      {"gap of 2000 with the kept range unknown", true, 7000, 0, 2000, 0, {5001, 5200}},
      // One packet past the limit moves nothing (see FarJumps below).
      {"gap of 2001 with the kept range unknown", true, 7001, 0, 0, 0, {}},
      {"a duplicate", false, 5000, 0, 0, 0, {}},
      {"the next one", false, 5001, 0, 0, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    B f;
    f.dataPacket(5000);
    ASSERT_EQ(f.delivered(), std::vector<std::string>{B::payloadOf(5000)})
        << "first contact is delivered at once";
    EXPECT_EQ(f.core.deliveries[0].destination, f.core.group)
        << "the listen network's sessions take what names their group";
    EXPECT_EQ(f.core.deliveries[0].source, B::kRemote);
    if (r.isNull) {
      f.nullBroadcast(r.seq, r.kept);
    } else {
      f.dataPacket(r.seq, r.kept);
    }
    EXPECT_EQ(f.reported(NGDP_ERR_GAP_DETECTED), r.gap);
    EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), r.retired);
    EXPECT_TRUE(f.takeSent().empty()) << "nothing asked before the random delay";
    f.core.time.advance(0.05);  // the delay is below 50 ms
    const auto requests = f.takeSent(NGDP_RETRANSMISSION_REQUEST);
    if (r.asked.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_FALSE(requests.empty());
      const auto numbers = B::requested(requests[0].bytes);
      EXPECT_EQ(numbers.front(), r.asked[0]);
      EXPECT_EQ(numbers.back(), r.asked[1]);
      EXPECT_EQ(requests[0].destination, B::kRemote) << "by unicast to the sender";
    }
    const size_t expected = r.seq == 5001 ? 2u : 1u;
    if (!r.isNull && r.retired == 0 && r.asked.empty()) {
      EXPECT_EQ(f.delivered().size(), expected) << "duplicates are dropped";
    }
  }
}

TEST(BcastReceiver, ManyHolesGoOutInRequestsOf200) {
  B f;
  f.dataPacket(1001);
  f.nullBroadcast(1251);
  f.core.time.advance(0.05);
  const auto requests = f.takeSent(NGDP_RETRANSMISSION_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(B::requested(requests[0].bytes).size(), 200u);
  EXPECT_EQ(B::requested(requests[1].bytes).size(), 50u);
  EXPECT_EQ(B::requested(requests[1].bytes).back(), 1251u);
  const NgdpHeader h = B::headerOf(requests[0].bytes);
  EXPECT_EQ(h.field18, kNgdpRequestFlag);
  EXPECT_EQ(h.sourceId, f.core.interfaceAddress) << "the service's interface address";
  EXPECT_EQ(h.group, B::kRemote) << "without groups, the slot names the sender asked";
}

bool inOrder(const std::vector<std::string>& got, zoxqm_u32 first);

// A long run of holes is asked for a window at a time, the oldest first,
// and more as the answers come: never more than a window of it unanswered,
// so a receiver that fell behind is not buried under repairs of everything
// it missed. The window grows while answers come, and halves when a repeat
// finds much of what it asked for still missing (the receiver could not
// take it); a few missing are plain loss and leave it as it is.
TEST(BcastReceiver, ManyHolesAreAskedForAWindowAtATime) {
  constexpr zoxqm_u32 W = kNgdpRequestWindowFirst;
  B f;
  f.dataPacket(1000);
  const zoxqm_u32 first = 1001, last = first + 8 * W;
  // The sender keeps them all; a jump this far counts once one follows on.
  f.nullBroadcast(last - 1, 0x8000 | 0x3FFF);
  f.nullBroadcast(last, 0x8000 | 0x3FFF);
  // The numbers asked for since the last call, in order.
  auto asked = [&f] {
    std::vector<zoxqm_u32> numbers;
    for (const auto& d : f.takeSent(NGDP_RETRANSMISSION_REQUEST))
      for (zoxqm_u32 n : B::requested(d.bytes)) numbers.push_back(n);
    return numbers;
  };
  auto span = [](zoxqm_u32 from, zoxqm_u32 count) {
    std::vector<zoxqm_u32> numbers(count);
    for (zoxqm_u32 i = 0; i < count; ++i) numbers[i] = from + i;
    return numbers;
  };
  f.core.time.advance(0.05);
  EXPECT_EQ(asked(), span(first, W)) << "the first window";

  // Half of it answered: the window grows by half and its free room is
  // asked for at once, right after what was asked.
  for (zoxqm_u32 n = first; n < first + W / 2 - 1; ++n) f.dataPacket(n);
  EXPECT_TRUE(asked().empty()) << "more than half still unanswered";
  f.dataPacket(first + W / 2 - 1);
  EXPECT_EQ(asked(), span(first + W, W)) << "a window and a half, half of it answered";

  // Nothing more comes: the repeat asks for exactly what is unanswered.
  f.core.time.advance(0.3);
  const std::vector<zoxqm_u32> unanswered = span(first + W / 2, W + W / 2);
  EXPECT_EQ(asked(), unanswered);
  // So much missing halves the window: as the answers come, what is asked
  // for next is less than a window.
  std::vector<zoxqm_u32> next;
  for (zoxqm_u32 n : unanswered) {
    f.dataPacket(n);
    for (zoxqm_u32 m : asked()) next.push_back(m);
  }
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), first + 2 * W) << "the oldest not yet asked for";
  EXPECT_LT(next.size(), W);
  f.core.time.advance(0.01);  // a release goes in shares
  EXPECT_EQ(f.delivered().size(), first + 2 * W - 1000);
  EXPECT_TRUE(inOrder(f.delivered(), 1000));
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
}

// A sender that answers nothing: asked at the random delay, then after 2,
// 4, 8 s...; after one reliability the holes go with error 3 and delivery
// goes on.
TEST(BcastReceiver, BackOffThenGiveUpAfterOneReliability) {
  B f(20);
  f.dataPacket(1001);
  f.dataPacket(1004);  // 1002 and 1003 missing
  const zoxqm_f64 start = f.core.time.now();
  std::vector<zoxqm_f64> asked;
  for (int i = 0; i < 2500; ++i) {
    f.core.time.advance(0.01);
    for (const auto& d : f.takeSent(NGDP_RETRANSMISSION_REQUEST)) asked.push_back(d.time - start);
  }
  ASSERT_GE(asked.size(), 4u);
  EXPECT_LT(asked[0], 0.05);
  // Each repeat waits twice as long as the one before (plus the delay).
  for (size_t i = 1; i < asked.size(); ++i) {
    const zoxqm_f64 wait = asked[i] - asked[i - 1];
    EXPECT_GE(wait, (1 << i) - 0.001) << "request " << i;
    EXPECT_LT(wait, (1 << i) + 0.06) << "request " << i;
  }
  EXPECT_LT(asked.back(), 20.0) << "nothing asked after the give-up";
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 2u);
  EXPECT_EQ(f.delivered(), (std::vector<std::string>{B::payloadOf(1001), B::payloadOf(1004)}));
  f.dataPacket(1005);
  EXPECT_EQ(f.delivered().back(), B::payloadOf(1005));
  EXPECT_TRUE(f.takeSent(NGDP_RETRANSMISSION_REQUEST).empty());
}

// Holes filled after the request: delivery in order, the cycle ends, no
// error.
TEST(BcastReceiver, FilledHolesDeliverInOrderAndEndTheCycle) {
  B f;
  f.dataPacket(1001);
  f.dataPacket(1005);
  f.core.time.advance(0.05);
  ASSERT_EQ(f.takeSent(NGDP_RETRANSMISSION_REQUEST).size(), 1u);
  f.dataPacket(1003);
  f.dataPacket(1002);
  EXPECT_EQ(f.delivered().size(), 3u) << "1004 still missing";
  f.dataPacket(1004);
  EXPECT_EQ(f.delivered(),
            (std::vector<std::string>{B::payloadOf(1001), B::payloadOf(1002), B::payloadOf(1003),
                                      B::payloadOf(1004), B::payloadOf(1005)}));
  f.core.time.advance(120);
  EXPECT_TRUE(f.takeSent(NGDP_RETRANSMISSION_REQUEST).empty());
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 0u);
}

// Whether `got` are the payloads of first, first + 1, ... in that order.
bool inOrder(const std::vector<std::string>& got, zoxqm_u32 first) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != B::payloadOf(first + static_cast<zoxqm_u32>(i))) return false;
  }
  return true;
}

// 1000 delivered and `behind` packets held behind hole 1001.
void holdARun(B& f, zoxqm_u32 behind) {
  f.dataPacket(1000);
  for (zoxqm_u32 n = 1002; n < 1002 + behind; ++n) f.dataPacket(n);
}

// `count` payloads from 1000 on delivered in order, no hole given up and
// no timed-out notice.
void expectWholeRun(B& f, size_t count) {
  EXPECT_EQ(f.delivered().size(), count);
  EXPECT_TRUE(inOrder(f.delivered(), 1000));
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 0u);
}

// A filled hole releases what waited behind it in shares, and not while the
// inbound queues are full: the rest waits in the ring, in order, for the
// resume timer, and nothing is lost or reported. A restart hands over what
// waited before the restart notice.
TEST(BcastReceiver, HeldRunsWaitForInboundRoomAndGoInShares) {
  constexpr zoxqm_u32 kBehind = 2 * kNgdpDeliverShare + 10;
  // The fill with the queues full or not.
  auto fillAfterARun = [](B& f, bool full) {
    holdARun(f, kBehind);
    f.core.inboundFull = full;
    f.dataPacket(1001);
  };
  {
    SCOPED_TRACE("room throughout: shares");
    B f;
    fillAfterARun(f, false);
    EXPECT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare) << "one share at the fill";
    f.core.time.advance(0.1);
    EXPECT_EQ(f.delivered().size(), 2 + kBehind);
    EXPECT_TRUE(inOrder(f.delivered(), 1000));
    f.dataPacket(1002 + kBehind);
    EXPECT_EQ(f.delivered().back(), B::payloadOf(1002 + kBehind));
  }
  {
    SCOPED_TRACE("queues full at the fill");
    B f;
    fillAfterARun(f, true);
    f.core.time.advance(0.1);
    f.dataPacket(1002 + kBehind);  // nor does a new packet pass them
    EXPECT_EQ(f.delivered().size(), 1u);
    f.core.inboundFull = false;
    f.core.time.advance(0.1);
    expectWholeRun(f, 3 + kBehind);
  }
  {
    SCOPED_TRACE("the sender restarts while they wait");
    B f;
    fillAfterARun(f, true);
    f.inject(f.data(kNgdpFirstSequence, 0, 4242), "new");  // a new session starts at 1001
    ASSERT_EQ(f.core.deliveries.size(), 3 + kBehind) << "the new sender's packet waits";
    std::vector<std::string> before;
    for (zoxqm_u32 i = 0; i < 2 + kBehind; ++i) before.push_back(f.core.deliveries[i].bytes);
    EXPECT_TRUE(inOrder(before, 1000));
    EXPECT_TRUE(f.core.deliveries[2 + kBehind].restarted);
    f.core.inboundFull = false;
    f.core.time.advance(0.01);
    ASSERT_EQ(f.core.deliveries.size(), 4 + kBehind);
    EXPECT_EQ(f.core.deliveries[3 + kBehind].bytes, "new");
    EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 0u);
  }
}

// A release waits while a reading client is near its limit: after the
// fill's first share nothing more goes, nor does a fresh packet pass the
// run, until the clients catch up; then the rest goes in order with nothing
// lost or reported. The wait goes on as long as the clients take from the
// run, however it grows meanwhile, or from their streams (one reading
// slower than a share an interval gets none for longer), and gives way
// once they took nothing over kNgdpPaceInterval, until the ring next
// catches up. Repairs that
// arrive together are asked about by the bytes they release, not once an
// interval.
TEST(BcastReceiver, HeldRunsWaitForClientsNearTheirLimitWhileTheyDrainThem) {
  constexpr zoxqm_u32 kBehind = 5 * kNgdpDeliverShare + 10;
  auto fillAfterARun = [](B& f) {
    holdARun(f, kBehind);
    f.core.clientsBehind = true;
    f.dataPacket(1001);
  };
  {
    SCOPED_TRACE("the clients catch up");
    B f;
    fillAfterARun(f);
    ASSERT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare) << "one share at the fill";
    EXPECT_EQ(f.core.clientChecks, 1) << "asked once, at the share's end";
    f.core.time.advance(kNgdpPaceInterval / 2);
    f.dataPacket(1002 + kBehind);
    EXPECT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare) << "nothing while they are behind";
    EXPECT_GT(f.core.clientChecks, 10) << "asked again on the resume ticks";
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    expectWholeRun(f, 3 + kBehind);
    // The next run waits afresh.
    f.dataPacket(1004 + kBehind);
    for (zoxqm_u32 n = 1005 + kBehind; n < 1005 + 2 * kBehind; ++n) f.dataPacket(n);
    f.core.clientsBehind = true;
    f.dataPacket(1003 + kBehind);
    f.core.time.advance(kNgdpPaceInterval / 2);
    EXPECT_EQ(f.delivered().size(), 3 + kBehind + kNgdpDeliverShare);
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    expectWholeRun(f, 3 + 2 * kBehind + 2);
  }
  {
    SCOPED_TRACE("the clients drain slowly: the wait goes on");
    B f;
    fillAfterARun(f);
    for (zoxqm_u32 round = 1; round <= 3; ++round) {
      f.core.time.advance(kNgdpPaceInterval * 0.9);
      EXPECT_EQ(f.delivered().size(), 1 + round * kNgdpDeliverShare) << round;
      f.core.clientsFreeChecks = 1;  // room for one share
      f.core.time.advance(0.002);
    }
    EXPECT_EQ(f.delivered().size(), 1 + 4 * kNgdpDeliverShare);
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    expectWholeRun(f, 2 + kBehind);
  }
  {
    // Under loss the ring grows behind newer holes however fast the clients
    // read; only the run they could be handed counts.
    SCOPED_TRACE("the clients drain slowly while packets arrive behind a newer hole");
    B f;
    fillAfterARun(f);
    zoxqm_u32 next = 1002 + kBehind + 1;  // 1002 + kBehind is a hole
    for (zoxqm_u32 round = 1; round <= 3; ++round) {
      for (zoxqm_u32 k = 0; k < 2 * kNgdpDeliverShare; ++k) f.dataPacket(next++);
      f.core.time.advance(kNgdpPaceInterval * 0.9);
      EXPECT_EQ(f.delivered().size(), 1 + round * kNgdpDeliverShare) << round;
      f.core.clientsFreeChecks = 1;  // room for one share
      f.core.time.advance(0.002);
    }
    EXPECT_EQ(f.delivered().size(), 1 + 4 * kNgdpDeliverShare) << "the wait went on";
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    EXPECT_EQ(f.delivered().size(), 2 + kBehind) << "up to the hole";
    EXPECT_TRUE(inOrder(f.delivered(), 1000));
  }
  {
    // A repair that fills the run's first hole joins the run behind it: the
    // run grows while the clients read, and they are still waited for.
    SCOPED_TRACE("a repair lengthens the run while the clients read: the wait goes on");
    B f;
    fillAfterARun(f);
    const zoxqm_u32 hole = 1002 + kBehind;
    for (zoxqm_u32 n = hole + 1; n <= hole + kBehind; ++n) f.dataPacket(n);
    for (zoxqm_u32 round = 1; round <= 3; ++round) {
      f.core.time.advance(kNgdpPaceInterval * 0.9);
      EXPECT_EQ(f.delivered().size(), 1 + round * kNgdpDeliverShare) << round;
      if (round == 1) f.dataPacket(hole);
      f.core.clientsFreeChecks = 1;  // room for one share
      f.core.time.advance(0.002);
    }
    EXPECT_EQ(f.delivered().size(), 1 + 4 * kNgdpDeliverShare) << "the wait went on";
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    expectWholeRun(f, 3 + 2 * kBehind);
  }
  {
    // One receive batch carries many repairs under one clock reading; each
    // releases the run behind its hole in a pass shorter than a share.
    SCOPED_TRACE("repairs that come together: asked again by the bytes they release");
    constexpr zoxqm_u32 kRun = 50, kRuns = 40, kSize = 1000;
    B f;
    const auto packet = [&f](zoxqm_u32 n) {
      f.inject(f.data(n), B::payloadOf(n) + std::string(kSize - 5, '.'));
    };
    const auto holeOf = [](zoxqm_u32 k) { return 1001 + k * (kRun + 1); };
    packet(1000);
    for (zoxqm_u32 k = 0; k < kRuns; ++k)
      for (zoxqm_u32 n = holeOf(k) + 1; n <= holeOf(k) + kRun; ++n) packet(n);
    ASSERT_EQ(f.delivered().size(), 1u);
    f.core.time.advance(2 * kNgdpClientsAskInterval);
    f.core.clientsBehind = true;
    f.core.clientsFreeChecks = 1;  // the first repair finds room
    for (zoxqm_u32 k = 0; k < kRuns; ++k) packet(holeOf(k));
    const zoxqm_u64 released = (f.delivered().size() - 1) * zoxqm_u64{kSize};
    EXPECT_GE(released, kNgdpClientsAskBytes);
    EXPECT_LT(released, kNgdpClientsAskBytes + kSize) << "stopped at the next question";
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    const std::vector<std::string> got = f.delivered();
    ASSERT_EQ(got.size(), 1 + kRuns * (kRun + 1));
    for (zoxqm_u32 i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i].substr(0, 5), B::payloadOf(1000 + i)) << i;
    EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  }
  {
    // Its stream stays above the gate for intervals on end, so no share
    // goes: what it takes from the stream keeps the wait going.
    SCOPED_TRACE("a client reads slower than a share an interval: the wait goes on");
    B f;
    fillAfterARun(f);
    for (zoxqm_u32 round = 1; round <= 4; ++round) {
      f.core.time.advance(kNgdpPaceInterval * 0.9);
      f.core.clientsTaken += 4096;
      EXPECT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare) << round;
    }
    // It stops: the wait gives way after an interval with nothing taken.
    f.core.time.advance(kNgdpPaceInterval * 0.9);
    EXPECT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare) << "still in the interval";
    f.core.time.advance(kNgdpPaceInterval);
    expectWholeRun(f, 2 + kBehind);
  }
  {
    SCOPED_TRACE("the clients take nothing: the wait gives way");
    B f;
    fillAfterARun(f);
    f.core.time.advance(kNgdpPaceInterval - 0.1);
    EXPECT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare);
    f.core.time.advance(0.2);
    expectWholeRun(f, 2 + kBehind);
  }
  // Packets in order: the clients are asked at most once an interval, and
  // while a reading client is behind the packets wait in the ring as a
  // release does, with the same give-way.
  auto inOrderFrom = [](B& f, zoxqm_u32 from, zoxqm_u32 count) {
    for (zoxqm_u32 n = from; n < from + count; ++n) f.dataPacket(n);
  };
  {
    SCOPED_TRACE("in order: asked once an interval, waiting while a client is behind");
    B f;
    f.core.clientsBehind = true;
    inOrderFrom(f, 1000, kBehind);
    EXPECT_EQ(f.delivered().size(), kBehind) << "nobody asked within the first interval";
    EXPECT_EQ(f.core.clientChecks, 0);
    f.core.clientsBehind = false;
    f.core.time.advance(2 * kNgdpClientsAskInterval);
    inOrderFrom(f, 1000 + kBehind, kBehind);
    EXPECT_EQ(f.core.clientChecks, 1) << "once for the interval's packets";
    EXPECT_EQ(f.delivered().size(), 2 * kBehind);
    f.core.clientsBehind = true;
    f.core.time.advance(2 * kNgdpClientsAskInterval);
    inOrderFrom(f, 1000 + 2 * kBehind, kBehind);
    EXPECT_EQ(f.delivered().size(), 2 * kBehind) << "they wait while a client is behind";
    f.core.time.advance(kNgdpPaceInterval / 2);
    EXPECT_EQ(f.delivered().size(), 2 * kBehind);
    f.core.clientsBehind = false;
    f.core.time.advance(0.01);
    expectWholeRun(f, 3 * kBehind);
  }
  {
    SCOPED_TRACE("in order, the clients never catch up: the wait gives way");
    B f;
    inOrderFrom(f, 1000, 1);
    f.core.clientsBehind = true;
    f.core.time.advance(2 * kNgdpClientsAskInterval);
    inOrderFrom(f, 1001, kBehind);
    EXPECT_EQ(f.delivered().size(), 1u);
    f.core.time.advance(kNgdpPaceInterval + 0.1);
    expectWholeRun(f, 1 + kBehind);
  }
}

// The pacing's interval runs on the monotonic clock: a wall clock stepped
// back an hour during a held release (an administrator, a time daemon)
// neither restarts nor stretches the wait, and it gives way on time.
TEST(BcastReceiver, APacedReleaseGivesWayWhenTheWallClockStepsBack) {
  constexpr zoxqm_u32 kBehind = 5 * kNgdpDeliverShare + 10;
  B f;
  holdARun(f, kBehind);
  f.core.clientsBehind = true;
  f.dataPacket(1001);
  ASSERT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare);
  f.core.time.advance(1);
  f.core.time.stepWallClock(-3600);
  f.core.time.advance(kNgdpPaceInterval - 1.1);
  EXPECT_EQ(f.delivered().size(), 1 + kNgdpDeliverShare) << "still waiting";
  f.core.time.advance(0.2);
  expectWholeRun(f, 2 + kBehind);
}

// A whole payload of no bytes (a forged total length beside it) holds no
// message: it fills its number, nothing is delivered for it, and delivery
// goes on behind it.
TEST(BcastReceiver, AnEmptyPayloadDeliversNothing) {
  B f;
  f.dataPacket(1001);
  NgdpHeader empty = f.data(1002);
  empty.totalLength = 65536;
  empty.fragmentLength = 0;
  f.inject(empty);
  f.dataPacket(1003);
  EXPECT_EQ(f.delivered(), (std::vector<std::string>{B::payloadOf(1001), B::payloadOf(1003)}));
  f.core.time.advance(120);
  EXPECT_TRUE(f.takeSent(NGDP_RETRANSMISSION_REQUEST).empty());
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
}

// A timed-out notice gives up every hole up to its number at once (error
// 3); a notice of an unknown sender or instance creates nothing.
TEST(BcastReceiver, TimedOutNoticeGivesUpHolesAtOnce) {
  B f;
  f.timedOut(2000);
  EXPECT_TRUE(f.core.reports.empty());
  f.dataPacket(1001);
  f.dataPacket(1010);
  f.timedOut(1005, 12345);  // another instance: ignored
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  f.timedOut(1005);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 4u);
  f.core.time.advance(0.05);
  const auto requests = f.takeSent(NGDP_RETRANSMISSION_REQUEST);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(B::requested(requests.back().bytes).front(), 1006u);
  for (zoxqm_u32 n = 1006; n < 1010; ++n) f.dataPacket(n);
  EXPECT_EQ(f.delivered().size(), 6u) << "1001, 1006-1009 and 1010";
}

// Fragments are joined once; a given-up fragment drops its whole message
// and the next one is delivered.
TEST(BcastReceiver, Reassembly) {
  const std::string whole(3000, 'x');
  auto fragment = [&](B& f, zoxqm_u32 seq, zoxqm_u16 index) {
    NgdpHeader h = f.data(seq);
    h.totalLength = static_cast<zoxqm_u32>(whole.size());
    h.fragmentIndex = index;
    const zoxqm_u32 length = ngdpFragmentLength(h.totalLength, index);
    h.fragmentLength = static_cast<zoxqm_u16>(length);
    f.inject(h, whole.substr(ngdpFragmentOffset(index), length));
  };
  {
    SCOPED_TRACE("out of order, joined once");
    B f;
    f.dataPacket(1001);
    fragment(f, 1004, 3);
    fragment(f, 1002, 1);
    EXPECT_EQ(f.delivered().size(), 1u);
    fragment(f, 1003, 2);
    f.dataPacket(1005);
    EXPECT_EQ(f.delivered(),
              (std::vector<std::string>{B::payloadOf(1001), whole, B::payloadOf(1005)}));
  }
  {
    SCOPED_TRACE("the middle fragment given up");
    B f(5);
    f.dataPacket(1001);
    fragment(f, 1002, 1);
    fragment(f, 1004, 3);
    f.dataPacket(1005);
    f.core.time.advance(6);
    EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 1u);
    EXPECT_EQ(f.delivered(), (std::vector<std::string>{B::payloadOf(1001), B::payloadOf(1005)}));
  }
  {
    SCOPED_TRACE("no accumulator");
    B f;
    f.core.failAccumulator = true;
    f.dataPacket(1001);
    fragment(f, 1002, 1);
    fragment(f, 1003, 2);
    fragment(f, 1004, 3);
    f.dataPacket(1005);
    EXPECT_EQ(f.delivered(), (std::vector<std::string>{B::payloadOf(1001), B::payloadOf(1005)}));
  }
}

// A changed instance id from the peer's last address is a restart: its
// open holes are reported, a restart notice goes to the core and the packet
// starts the new peer. From another address it is dropped.
TEST(BcastReceiver, RestartsAndForgedInstances) {
  B f;
  f.dataPacket(1001);
  f.dataPacket(1004);
  {
    LogCapture log;
    NgdpHeader forged = f.data(1001, 0, 4242);
    f.inject(forged, "forged", inet_addr("10.0.0.66"));
    EXPECT_TRUE(log.contains("claims a new instance")) << log.text();
    EXPECT_TRUE(log.contains("source id 10.0.0.9 from address 10.0.0.66")) << log.text();
  }
  EXPECT_EQ(f.core.deliveries.size(), 1u);
  EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 0u);
  f.inject(f.data(1001, 0, 4242), "new");
  ASSERT_EQ(f.core.deliveries.size(), 3u);
  EXPECT_TRUE(f.core.deliveries[1].restarted) << "the restart notice";
  EXPECT_EQ(f.core.deliveries[2].bytes, "new");
  EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 2u) << "1002 and 1003 left open";
  EXPECT_TRUE(ngdpModule().ngdpHasSource(f.core.port, f.core.group, B::kRemote, 0, false));
  EXPECT_FALSE(
      ngdpModule().ngdpHasSource(f.core.port, f.core.group, inet_addr("10.0.0.8"), 0, false));
}

// A peer that announces ever further numbers and never sends them: each
// packet opens at most 2^20 holes, the older numbers are given up as no
// longer held (error 2), and what the receiver holds for the peer stays
// within the cap however far the numbers run.
TEST(BcastReceiver, HolesAreCappedBehindAPeerThatNeverFillsThem) {
  B f;
  f.dataPacket(5000);
  // The kept field's largest value: the sender claims to hold every number.
  const zoxqm_u16 keptAll = 0x8000 | 0x3FFF;
  constexpr zoxqm_u32 kJump = 3000000;
  zoxqm_u32 announced = 5000, front = 5000;  // front: delivered or given up
  zoxqm_u32 retired = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    announced += kJump;
    // A jump this far moves the range only when a second packet follows on.
    f.nullBroadcast(announced - 1, keptAll);
    f.nullBroadcast(announced, keptAll);
    retired += announced - kNgdpHoleCap - front;
    front = announced - kNgdpHoleCap;
    EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), retired);
    EXPECT_EQ(f.reported(NGDP_ERR_GAP_DETECTED), zoxqm_u32{kJump} * round);
    EXPECT_LE(f.heldForRemote(), long{kNgdpHoleCap} + 1);
    f.core.time.advance(0.05);
    const auto requests = f.takeSent(NGDP_RETRANSMISSION_REQUEST);
    if (round == 1) {
      // Only the newest numbers are asked for, the oldest of them first, 200
      // to a request and one request window in all.
      ASSERT_EQ(requests.size(), (kNgdpRequestWindowFirst + 199) / 200);
      EXPECT_EQ(B::requested(requests.front().bytes).front(), announced - kNgdpHoleCap + 1);
      EXPECT_EQ(B::requested(requests.back().bytes).back(),
                announced - kNgdpHoleCap + kNgdpRequestWindowFirst);
    }
  }
  EXPECT_EQ(f.delivered().size(), 1u) << "nothing arrived after the first packet";
  // Delivery still goes on from what is asked for.
  f.dataPacket(announced - kNgdpHoleCap + 1);
  EXPECT_EQ(f.delivered().back(), B::payloadOf(announced - kNgdpHoleCap + 1));
}

// Lowers the bound on what a peer's ring holds for the life of the object.
// Make it before the fixture: no session sees the bound change.
struct HoldBound {
  explicit HoldBound(zoxqm_u64 bytes) { gNgdpHoldBound = bytes; }
  ~HoldBound() { gNgdpHoldBound = kNgdpHoldForRoom; }
  HoldBound(const HoldBound&) = delete;
  HoldBound& operator=(const HoldBound&) = delete;
};

constexpr zoxqm_u64 kPayload = 5;  // "p1000" ... "p9999"
// Every twentieth packet lost, and a run of five.
bool lostOnTheWay(zoxqm_u32 n) { return n % 20 == 7 || (n >= 1500 && n < 1505); }

// The payloads of from..to - 1 that were not lost on the way.
std::vector<std::string> arrived(zoxqm_u32 from, zoxqm_u32 to) {
  std::vector<std::string> out;
  for (zoxqm_u32 n = from; n < to; ++n)
    if (!lostOnTheWay(n)) out.push_back(B::payloadOf(n));
  return out;
}
zoxqm_u32 lostBetween(zoxqm_u32 from, zoxqm_u32 to) {
  zoxqm_u32 count = 0;
  for (zoxqm_u32 n = from; n < to; ++n) count += lostOnTheWay(n) ? 1 : 0;
  return count;
}

// A sender that never hears this receiver's requests while its traffic
// keeps coming: once the ring passes the bound, the oldest holes go (error
// 3, counted), what they held back is delivered in order and once, and the
// ring never holds more than the bound and the packet in hand. The request
// cycle goes on over the holes left: filling them delivers the rest and
// ends it. The log line comes at most once a minute.
TEST(BcastReceiver, RingBehindUnansweredHolesStaysWithinTheBound) {
  constexpr zoxqm_u64 kBound = 100 * kPayload;
  HoldBound bound(kBound);
  B f(600);  // the lost timer stays out of it
  LogCapture log;
  zoxqm_u64 most = 0;
  size_t requests = 0;
  auto traffic = [&](zoxqm_u32 from, zoxqm_u32 to) {
    for (zoxqm_u32 n = from; n < to; ++n) {
      if (!lostOnTheWay(n)) f.dataPacket(n);
      most = std::max(most, f.bytesHeldForRemote());
      f.core.time.advance(0.001);
      requests += f.takeSent(NGDP_RETRANSMISSION_REQUEST).size();  // they never arrive
    }
  };
  // The first hole left open, after checking that the ring starts there.
  auto firstOpen = [&] {
    const NgdpPacket* front = ngdpRingFront(f.remotePeer()->ring);
    EXPECT_NE(front, nullptr);
    if (front == nullptr) return zoxqm_u32{0};
    EXPECT_EQ(front->header, nullptr) << "delivery stops at a hole";
    EXPECT_EQ(front->flags & NGDP_PACKET_GIVEN_UP, 0);
    return front->sequence;
  };
  const char* kLine = "bytes held behind unanswered holes, past the bound of 500";

  traffic(1000, 5000);
  EXPECT_LE(most, kBound + kPayload);
  // The give-ups, every 20 packets or so, leave the cycle's own schedule
  // alone: over these 4 s its passes still go out on the monitor's back-off
  // (a pass, 2 s, a pass, 4 s), neither starved by each give-up restarting
  // the request delay nor repeated after each one.
  EXPECT_GE(requests, 2u) << "the holes left are still asked for";
  EXPECT_LE(requests, 4u) << "on the cycle's back-off, not on every give-up";
  zoxqm_u32 open = firstOpen();
  EXPECT_GT(open, 5000 - 2 * 100u) << "the holes went as the traffic came";
  EXPECT_EQ(f.delivered(), arrived(1000, open)) << "in order, once, nothing silently lost";
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), lostBetween(1000, open));
  EXPECT_EQ(log.count(kLine), 1u) << log.text();

  f.core.time.advance(61);
  (void)f.takeSent();
  traffic(5000, 5500);
  EXPECT_LE(most, kBound + kPayload);
  open = firstOpen();
  EXPECT_EQ(f.delivered(), arrived(1000, open));
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), lostBetween(1000, open));
  EXPECT_EQ(log.count(kLine), 2u) << "a minute later, once more";

  // The sender is heard again: what is still open is filled.
  const zoxqm_u32 givenUp = f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED);
  for (zoxqm_u32 n = open; n < 5500; ++n)
    if (lostOnTheWay(n)) f.dataPacket(n);
  std::vector<std::string> all = arrived(1000, open);
  for (zoxqm_u32 n = open; n < 5500; ++n) all.push_back(B::payloadOf(n));
  EXPECT_EQ(f.delivered(), all);
  (void)f.takeSent();
  f.core.time.advance(1200);
  EXPECT_TRUE(f.takeSent(NGDP_RETRANSMISSION_REQUEST).empty()) << "the cycle is over";
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), givenUp);
}

// Under the bound nothing changes: lossy traffic that brings the ring close
// to a lowered bound gives the same requests, reports and deliveries as
// with the daemon's bound, and its holes go only with the lost timer.
TEST(BcastReceiver, UnderTheBoundHolesGoOnlyWithTheLostTimer) {
  struct Run {
    zoxqm_u64 most = 0;
    std::vector<std::pair<zoxqm_f64, std::vector<zoxqm_u32>>> requests;
    zoxqm_u32 givenUpBeforeLostTimer = 0;
    zoxqm_u32 givenUp = 0;
    std::vector<std::string> delivered;
  };
  constexpr zoxqm_u32 kEnd = 1120;
  auto run = [](zoxqm_u64 bytes) {
    HoldBound bound(bytes);
    B f(20);
    Run r;
    const zoxqm_f64 start = f.core.time.now();
    auto collect = [&] {
      for (const auto& d : f.takeSent(NGDP_RETRANSMISSION_REQUEST))
        r.requests.emplace_back(d.time - start, B::requested(d.bytes));
    };
    for (zoxqm_u32 n = 1000; n < kEnd; ++n) {
      if (!lostOnTheWay(n)) f.dataPacket(n);
      r.most = std::max(r.most, f.bytesHeldForRemote());
      f.core.time.advance(0.001);
      collect();
    }
    f.core.time.advance(19);
    collect();
    r.givenUpBeforeLostTimer = f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED);
    f.core.time.advance(100);  // a lost timer per cycle gives up what it asked for
    collect();
    r.givenUp = f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED);
    r.delivered = f.delivered();
    return r;
  };
  constexpr zoxqm_u64 kBound = 110 * kPayload;
  const Run low = run(kBound);
  const Run daemon = run(kNgdpHoldForRoom);
  EXPECT_LE(low.most, kBound);
  EXPECT_GT(low.most, kBound - 10 * kPayload) << "the run comes close to the bound";
  EXPECT_EQ(low.givenUpBeforeLostTimer, 0u);
  EXPECT_EQ(low.givenUp, lostBetween(1000, kEnd));
  EXPECT_EQ(low.delivered, arrived(1000, kEnd));
  EXPECT_FALSE(low.requests.empty());
  EXPECT_EQ(low.requests, daemon.requests);
  EXPECT_EQ(low.givenUp, daemon.givenUp);
  EXPECT_EQ(low.delivered, daemon.delivered);
}

// Only the packet that takes the ring past the bound gives holes up, and
// only the oldest ones it needs to: a hole filled as the bound is reached
// costs nothing, and the hole behind the first one stays asked for.
TEST(BcastReceiver, PastTheBoundOnlyTheOldestHolesNeededGo) {
  constexpr zoxqm_u64 kBound = 100 * kPayload;
  struct Row {
    const char* name;
    bool fillFirst;  // 1001 arrives when the ring is at the bound
    zoxqm_u32 givenUp;
  };
  const Row rows[] = {
      {"the first hole filled as the bound is reached", true, 0},
      {"the first hole still open", false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HoldBound bound(kBound);
    B f;
    f.dataPacket(1000);
    // Holes 1001 and 1051; 100 packets of 5 bytes behind the first.
    for (zoxqm_u32 n = 1002; n <= 1102; ++n)
      if (n != 1051) f.dataPacket(n);
    ASSERT_EQ(f.bytesHeldForRemote(), kBound);
    EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u) << "at the bound, not past";
    if (r.fillFirst) f.dataPacket(1001);
    f.dataPacket(1103);
    EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), r.givenUp);
    std::vector<std::string> want = {B::payloadOf(1000)};
    for (zoxqm_u32 n = r.fillFirst ? 1001 : 1002; n < 1051; ++n) want.push_back(B::payloadOf(n));
    EXPECT_EQ(f.delivered(), want);
    f.core.time.advance(0.05);
    const auto requests = f.takeSent(NGDP_RETRANSMISSION_REQUEST);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(B::requested(requests.back().bytes), std::vector<zoxqm_u32>{1051});
    f.dataPacket(1051);
    for (zoxqm_u32 n = 1051; n <= 1103; ++n) want.push_back(B::payloadOf(n));
    EXPECT_EQ(f.delivered(), want);
  }
}

// A large message whose middle fragment never comes, at the front of a
// ring that passes the bound: the missing fragment is given up, the whole
// message is dropped, and what follows it is delivered in order. Meanwhile
// the ring holds no more than the bound and one packet.
TEST(BcastReceiver, PastTheBoundAMessageMissingAFragmentIsDropped) {
  const std::string whole(3000, 'x');  // fragments 1001-1003; 1002 never comes
  constexpr zoxqm_u64 kBound = kNgdpMaxFragment + 100 * kPayload;
  HoldBound bound(kBound);
  B f;
  f.dataPacket(1000);
  for (zoxqm_u16 index : {1, 3}) {
    NgdpHeader h = f.data(1000 + index);
    h.totalLength = static_cast<zoxqm_u32>(whole.size());
    h.fragmentIndex = index;
    h.fragmentLength = static_cast<zoxqm_u16>(ngdpFragmentLength(h.totalLength, index));
    f.inject(h, whole.substr(ngdpFragmentOffset(index), h.fragmentLength));
  }
  zoxqm_u64 most = 0;
  zoxqm_u32 n = 1004;
  for (; n < 1400 && f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED) == 0; ++n) {
    f.dataPacket(n);
    most = std::max(most, f.bytesHeldForRemote());
  }
  EXPECT_LE(most, kBound + kNgdpMaxFragment);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 1u);
  std::vector<std::string> want = {B::payloadOf(1000)};
  for (zoxqm_u32 m = 1004; m < n; ++m) want.push_back(B::payloadOf(m));
  EXPECT_EQ(f.delivered(), want);
}

// Lowers the bound on what the rings of all a session's peers hold
// together, as HoldBound does for one.
struct HoldTotalBound {
  explicit HoldTotalBound(zoxqm_u64 bytes) { gNgdpHoldTotalBound = bytes; }
  ~HoldTotalBound() { gNgdpHoldTotalBound = kNgdpHoldForRoomTotal; }
  HoldTotalBound(const HoldTotalBound&) = delete;
  HoldTotalBound& operator=(const HoldTotalBound&) = delete;
};

// A data packet "p<seq>" from another sender, `source`, from its own address.
void dataFrom(B& f, zoxqm_ipaddr32 source, zoxqm_u32 seq) {
  NgdpHeader h = f.data(seq);
  h.sourceId = source;
  f.inject(h, B::payloadOf(seq), source);
}
std::vector<std::string> deliveredFrom(const B& f, zoxqm_ipaddr32 source) {
  std::vector<std::string> out;
  for (const auto& d : f.core.deliveries)
    if (!d.restarted && d.source == source) out.push_back(d.bytes);
  return out;
}
zoxqm_u32 reportedFor(const B& f, zoxqm_u32 index, zoxqm_ipaddr32 host) {
  zoxqm_u32 total = 0;
  for (const auto& [i, h, port, count] : f.core.reports)
    if (i == index && h == host) total += count;
  return total;
}
zoxqm_u64 bytesHeldBy(const B& f, zoxqm_ipaddr32 source) {
  const NgdpPeer* p = f.remotePeer(source);
  return p != nullptr ? p->ring->bytesHeld : 0;
}
// What the session's peers hold together, checked against their rings.
zoxqm_u64 bytesHeldTogether(const B& f) {
  const NgdpReceiveSession* s = f.listenSession();
  if (s == nullptr) return 0;
  zoxqm_u64 sum = 0;
  for (const auto& [key, peer] : s->peers) sum += peer->ring->bytesHeld;
  EXPECT_EQ(s->bytesHeldTotal, sum) << "the total follows the rings";
  return s->bytesHeldTotal;
}

// Three senders that never hear this receiver's requests, each under its
// own bound but together past the total, and a slow one with a hole of its
// own: the senders holding the most give up their oldest holes (error 3,
// counted for each), each delivers in order and once what it did not give
// up, the session holds no more than the total once a packet is handled,
// and the slow sender, which holds little, loses nothing to the others'
// traffic. One line says so, once a minute.
TEST(BcastReceiver, SendersTogetherStayWithinTheTotalBound) {
  constexpr zoxqm_u64 kOwn = 100 * kPayload, kTotal = 200 * kPayload;
  HoldBound own(kOwn);
  HoldTotalBound total(kTotal);
  B f(600);  // the lost timers stay out of it
  LogCapture log;
  const zoxqm_ipaddr32 heavy[] = {inet_addr("10.0.0.11"), inet_addr("10.0.0.12"),
                                  inet_addr("10.0.0.13")};
  const zoxqm_ipaddr32 slow = inet_addr("10.0.0.20");
  zoxqm_u64 most = 0, mostOfOne = 0;
  zoxqm_u32 slowNext = 1000;
  auto traffic = [&](zoxqm_u32 from, zoxqm_u32 to) {
    for (zoxqm_u32 n = from; n < to; ++n) {
      for (zoxqm_ipaddr32 h : heavy) {
        if (!lostOnTheWay(n)) dataFrom(f, h, n);
        most = std::max(most, bytesHeldTogether(f));
        mostOfOne = std::max(mostOfOne, bytesHeldBy(f, h));
      }
      // The slow sender: one packet to 100 of the others', 1001 lost.
      if (n % 100 == 0) {
        if (slowNext != 1001) dataFrom(f, slow, slowNext);
        ++slowNext;
      }
      f.core.time.advance(0.001);
      (void)f.takeSent();  // the requests never arrive
    }
  };
  auto firstOpen = [&](zoxqm_ipaddr32 source) {
    const NgdpPeer* p = f.remotePeer(source);
    const NgdpPacket* front = p != nullptr ? ngdpRingFront(p->ring) : nullptr;
    EXPECT_NE(front, nullptr);
    if (front == nullptr) return zoxqm_u32{0};
    EXPECT_EQ(front->header, nullptr) << "delivery stops at a hole";
    EXPECT_EQ(front->flags & NGDP_PACKET_GIVEN_UP, 0);
    return front->sequence;
  };
  const char* kTotalLine = "sender(s) together, past the total bound of 1000";
  const char* kOwnLine = "past the bound of 500";

  auto check = [&](zoxqm_u32 end) {
    EXPECT_LE(most, kTotal) << "under the total once each packet is handled";
    EXPECT_LT(mostOfOne, kOwn) << "each under its own bound: the total gave the holes up";
    for (zoxqm_ipaddr32 h : heavy) {
      SCOPED_TRACE(h);
      const zoxqm_u32 open = firstOpen(h);
      EXPECT_GT(open, end - 2 * 100u) << "the holes went as the traffic came";
      EXPECT_EQ(deliveredFrom(f, h), arrived(1000, open)) << "in order, once, nothing lost";
      EXPECT_EQ(reportedFor(f, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, h), lostBetween(1000, open));
    }
    EXPECT_EQ(firstOpen(slow), 1001u);
    EXPECT_EQ(reportedFor(f, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, slow), 0u);
    EXPECT_EQ(deliveredFrom(f, slow), std::vector<std::string>{B::payloadOf(1000)});
    EXPECT_EQ(log.count(kOwnLine), 0u) << log.text();
  };
  traffic(1000, 3000);
  check(3000);
  EXPECT_EQ(log.count(kTotalLine), 1u) << log.text();
  f.core.time.advance(61);
  traffic(3000, 3500);
  check(3500);
  EXPECT_EQ(log.count(kTotalLine), 2u) << "a minute later, once more";

  // The slow sender is heard again: all it sent goes, in order.
  dataFrom(f, slow, 1001);
  std::vector<std::string> all;
  for (zoxqm_u32 n = 1000; n < slowNext; ++n) all.push_back(B::payloadOf(n));
  EXPECT_EQ(deliveredFrom(f, slow), all);
  EXPECT_EQ(reportedFor(f, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, slow), 0u);
}

// One sender is held by its own bound alone, with the total at the same
// figure: what it is asked, gives up and delivers is as with the daemon's
// total, and no line speaks of the total.
TEST(BcastReceiver, OneSenderIsHeldByItsOwnBoundOnly) {
  struct Run {
    std::vector<std::vector<zoxqm_u32>> requests;
    zoxqm_u32 givenUp = 0;
    std::vector<std::string> delivered;
    size_t totalLines = 0;
  };
  constexpr zoxqm_u64 kOwn = 100 * kPayload;
  auto run = [](zoxqm_u64 totalBytes) {
    HoldBound own(kOwn);
    HoldTotalBound total(totalBytes);
    B f(600);
    LogCapture log;
    Run r;
    for (zoxqm_u32 n = 1000; n < 3000; ++n) {
      if (!lostOnTheWay(n)) f.dataPacket(n);
      f.core.time.advance(0.001);
      for (const auto& d : f.takeSent(NGDP_RETRANSMISSION_REQUEST))
        r.requests.push_back(B::requested(d.bytes));
    }
    r.givenUp = f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED);
    r.delivered = f.delivered();
    r.totalLines = log.count("past the total bound");
    return r;
  };
  const Run same = run(kOwn);
  const Run daemon = run(kNgdpHoldForRoomTotal);
  EXPECT_GT(same.givenUp, 0u) << "its own bound gave holes up";
  EXPECT_EQ(same.givenUp, daemon.givenUp);
  EXPECT_EQ(same.requests, daemon.requests);
  EXPECT_EQ(same.delivered, daemon.delivered);
  EXPECT_EQ(same.totalLines, 0u);
}

// Runs in order that wait, for inbound room or for clients near their
// limit, count toward the total too: past it every sender hands over
// without waiting (a full queue then drops and reports as past a sender's
// own bound), so the session holds no more than the total after each packet,
// nothing is given up, and all comes in order once the wait ends.
TEST(BcastReceiver, RunsWaitingForRoomStayWithinTheTotalBound) {
  constexpr zoxqm_u64 kOwn = 100 * kPayload, kTotal = 150 * kPayload;
  struct Row {
    const char* name;
    bool inboundFull, clientsBehind;
  };
  const Row rows[] = {
      {"the inbound queues are full", true, false},
      {"the clients are near their limit", false, true},
  };
  const zoxqm_ipaddr32 senders[] = {inet_addr("10.0.0.11"), inet_addr("10.0.0.12"),
                                    inet_addr("10.0.0.13")};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HoldBound own(kOwn);
    HoldTotalBound total(kTotal);
    B f(600);
    f.core.inboundFull = r.inboundFull;
    f.core.clientsBehind = r.clientsBehind;
    zoxqm_u64 most = 0;
    for (zoxqm_u32 n = 1000; n < 1400; ++n) {
      for (zoxqm_ipaddr32 s : senders) {
        dataFrom(f, s, n);
        most = std::max(most, bytesHeldTogether(f));
      }
      f.core.time.advance(0.001);
    }
    EXPECT_LE(most, kTotal) << "under the total once each packet is handled";
    EXPECT_GT(most, kTotal - 10 * kPayload) << "the runs wait until the total";
    f.core.inboundFull = f.core.clientsBehind = false;
    f.core.time.advance(0.1);
    std::vector<std::string> all;
    for (zoxqm_u32 n = 1000; n < 1400; ++n) all.push_back(B::payloadOf(n));
    for (zoxqm_ipaddr32 s : senders) EXPECT_EQ(deliveredFrom(f, s), all);
    EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
    EXPECT_EQ(bytesHeldTogether(f), 0u);
  }
}

// A null broadcast with a lower reliability is adopted; the receiver then
// gives holes up sooner.
TEST(BcastReceiver, NullBroadcastLowersTheReliability) {
  B f(60);
  f.dataPacket(1001);
  f.nullBroadcast(1003, 0, 5);
  f.core.time.advance(6);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 2u);
}

// Loss control on the receiving side with prepared samples.
TEST(BcastReceiver, LossControlSuppressesRequests) {
  gDaemonOptions.rxcMaxLoss = 10;
  gDaemonOptions.lossFraction = 0.1;
  gDaemonOptions.lossRatio = 1 / (1 - 0.1) - 1;
  gDaemonOptions.rxcRecvThreshold = 1000;
  ngdpApplyOptions();
  {
    B f(10);
    NgdpReceiveSession s;
    s.settings = mcastCore().settings;  // as a session made now takes them
    s.reliability = 10;
    s.packetsReceived = 20;
    s.samples = {{0, 0, 100.0}, {20, 100000, 101.0}};  // 800 kbit/s
    NgdpPeer p;
    EXPECT_FALSE(ngdpReceiveSuppressed(&s, &p, 1005)) << "a first request is never repeated";
    EXPECT_TRUE(ngdpReceiveSuppressed(&s, &p, 1005)) << "asked again with enough loss";
    s.samples.back().bytes = 100;  // 800 bit/s: below the threshold
    EXPECT_FALSE(ngdpReceiveSuppressed(&s, &p, 1005));
    s.samples.back().bytes = 100000;
    s.packetsReceived = 1000;  // requests are few against what arrives
    NgdpPeer q;
    q.requests = 1;
    q.highestRequested = 1005;
    EXPECT_FALSE(ngdpReceiveSuppressed(&s, &q, 1005));
    s.reliability = 0;
    EXPECT_FALSE(ngdpReceiveSuppressed(&s, &p, 1005)) << "off without reliability";
  }
  gDaemonOptions.rxcMaxLoss = 0;
  gDaemonOptions.lossFraction = 0;
  gDaemonOptions.lossRatio = 0;
  gDaemonOptions.rxcRecvThreshold = 0;
  ngdpApplyOptions();
}

// Under -reuse-port every service of the port reads the same socket: a
// listen session takes only what was sent to one of its network's groups.
TEST(BcastReceiver, UnderReusePortOnlyTheNetworksGroupsAreTaken) {
  struct Row {
    const char* name;
    const char* destination;
    bool taken;
  };
  const Row rows[] = {
      {"sent to the listen network's group", "239.1.1.1", true},
      {"sent to another service's group", "239.9.9.9", false},
  };
  gDaemonOptions.reusePort = htons(7500);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    B f;
    f.core.arrivalDestination = inet_addr(r.destination);
    f.dataPacket(5000);
    EXPECT_EQ(f.delivered().size(), r.taken ? 1u : 0u);
  }
  gDaemonOptions.reusePort = 0;
  ngdpApplyOptions();
}

}  // namespace
