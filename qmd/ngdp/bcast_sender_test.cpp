// ctest-labels: unit
// The broadcast sender in virtual time: packing and fragments, the
// null-broadcast schedule, holds and repeats, requests for what is no
// longer kept, trimming by age, reliability 0, rollover and loss control;
// and sender and receiver together under loss.
#include "qmd/ngdp/bcast_sender.h"

#include <gtest/gtest.h>

#include <random>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"
#include "qmd/process/options.h"

namespace {

using B = BcastFixture;
using Sent = std::vector<NgdpVirtualTime::Datagram>;

std::string payloadOf(const NgdpVirtualTime::Datagram& d) { return d.bytes.substr(32); }

// Small messages share a payload (copied once when they come from different
// buffers); a large one is cut into fragments of 1432 bytes.
TEST(BcastSender, PackingAndFragments) {
  B f;
  zoxqmMsg a = f.message(100, 1), b = f.message(200, 2), c = f.message(5000, 3);
  zoxqmMsg local = f.message(100, 4);
  local->localOnly = 1;
  zoxqmMsg self = f.message(100, 5);
  self->destination = f.core.interfaceAddress;
  ASSERT_QM_OK(f.publish({a, local, b, self, c}));
  const Sent sent = f.takeSent(NGDP_DATA);
  ASSERT_EQ(sent.size(), 1u + 4u) << "a+b in one packet, then four fragments";
  EXPECT_EQ(payloadOf(sent[0]), B::wireOf(a) + B::wireOf(b));
  const std::string big = B::wireOf(c);
  std::string joined;
  for (size_t i = 1; i < sent.size(); ++i) {
    const NgdpHeader h = B::headerOf(sent[i].bytes);
    EXPECT_EQ(h.fragmentIndex, i);
    EXPECT_EQ(h.totalLength, big.size());
    EXPECT_EQ(h.sequence, 1001u + i);
    joined += payloadOf(sent[i]);
  }
  EXPECT_EQ(joined, big);
  const NgdpHeader first = B::headerOf(sent[0].bytes);
  EXPECT_EQ(first.sequence, 1001u);
  EXPECT_EQ(first.fragmentIndex, 0u);
  EXPECT_EQ(first.sourceId, f.core.interfaceAddress);
  EXPECT_EQ(first.field18, 0x4000 | 1) << "kept: just this one";
  EXPECT_EQ(sent[0].destination, f.core.group);
  EXPECT_FALSE(ngdpModule().ngdpSendWindowEmpty(f.core.port, 0));
  EXPECT_GT(ngdpModule().ngdpCountSendPackets(), 5000u);
}

TEST(BcastSender, ExactlyOnePayloadOr2Fragments) {
  for (zoxqm_u32 size : {1432u, 1433u}) {
    SCOPED_TRACE(size);
    B f;
    ASSERT_QM_OK(f.publish({f.message(size)}));
    const Sent sent = f.takeSent(NGDP_DATA);
    ASSERT_EQ(sent.size(), size == 1432 ? 1u : 2u);
    if (size == 1433) {
      EXPECT_EQ(payloadOf(sent[1]).size(), 1u);
    }
  }
}

// The data packets of one packing leave in batches of at most 64 (one
// system call each on the wire), in sequence order and byte for byte as
// numbered, also when nothing is kept (reliability 0) and each payload was
// a copy the packing let go of before the batch left.
TEST(BcastSender, OnePackingSendsItsPacketsInBatches) {
  B f(0);
  std::vector<zoxqmMsg> batch;
  for (zoxqm_u32 i = 0; i < 200; ++i) batch.push_back(f.message(700, i));
  f.core.time.takeBatches();
  ASSERT_QM_OK(f.publish(batch));
  const Sent sent = f.takeSent(NGDP_DATA);
  ASSERT_EQ(sent.size(), 100u) << "two messages of 700 bytes a packet";
  EXPECT_EQ(f.core.time.takeBatches(), (std::vector<zoxqm_u32>{64, 36}));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(B::headerOf(sent[i].bytes).sequence, 1001u + i);
    EXPECT_EQ(payloadOf(sent[i]), B::wireOf(batch[2 * i]) + B::wireOf(batch[2 * i + 1])) << i;
  }
  // Answers go out at once, never batched.
  f.request({1001}, false);
  EXPECT_EQ(f.takeSent().size(), 1u);
  EXPECT_TRUE(f.core.time.takeBatches().empty());
}

// Kept packets are resent byte for byte as first sent, whether their
// payload still waits in the store's staging buffer or was written out, and
// whatever buffer it came in (a message's own, a packing's copy, fragments).
TEST(BcastSender, ResendsAreByteForByteWhereverThePayloadIsKept) {
  B f;
  std::vector<zoxqmMsg> batch;
  for (zoxqm_u32 i = 0; i < 300; ++i)
    batch.push_back(f.message(i % 3 == 0 ? 1432 : i % 3 == 1 ? 700 : 5000, i));
  ASSERT_QM_OK(f.publish(batch));
  const Sent first = f.takeSent(NGDP_DATA);
  ASSERT_GT(first.size(), 200u);
  std::vector<zoxqm_u32> asked;
  for (size_t i = 0; i < first.size(); i += 7) asked.push_back(1001u + static_cast<zoxqm_u32>(i));
  asked.push_back(1000u + static_cast<zoxqm_u32>(first.size()));  // the last, still staged
  f.request(asked, false);
  const Sent again = f.takeSent(NGDP_DATA);
  ASSERT_EQ(again.size(), asked.size());
  for (size_t i = 0; i < again.size(); ++i) {
    const zoxqm_u32 seq = B::headerOf(again[i].bytes).sequence;
    ASSERT_EQ(seq, asked[i]);
    EXPECT_EQ(payloadOf(again[i]), payloadOf(first[seq - 1001])) << seq;
  }
}

// Whole datagrams come back as first sent, the kept field aside, after the
// packets before them were trimmed and their records took the places the
// trimmed ones left; the trimmed ones are answered as no longer kept.
TEST(BcastSender, ResentWholeAfterTrimmingAndReuse) {
  B f(10);
  const zoxqm_u32 n = 6000;  // more than a chunk of records each time
  std::vector<zoxqmMsg> older, newer;
  for (zoxqm_u32 i = 0; i < n; ++i) older.push_back(f.message(1432, i));
  for (zoxqm_u32 i = 0; i < n; ++i) newer.push_back(f.message(1432, n + i));
  ASSERT_QM_OK(f.publish(older));
  f.core.time.advance(11);
  f.takeSent();
  ASSERT_QM_OK(f.publish(newer));  // trims the older packets first
  const Sent first = f.takeSent(NGDP_DATA);
  ASSERT_EQ(first.size(), n);
  const zoxqm_u32 base = 1001 + n;
  const std::vector<zoxqm_u32> asked = {base,        base + 1,    base + 4095,
                                        base + 4096, base + 5000, base + n - 1};
  f.request(asked, false);
  const Sent again = f.takeSent(NGDP_DATA);
  ASSERT_EQ(again.size(), asked.size());
  for (size_t i = 0; i < again.size(); ++i) {
    std::string resent = again[i].bytes, sent = first[asked[i] - base].bytes;
    ASSERT_EQ(B::headerOf(resent).sequence, asked[i]);
    EXPECT_EQ(B::headerOf(resent).field18, ngdpEncodeKept(asked[i], base)) << "kept from base on";
    resent.replace(18, 2, "..");
    sent.replace(18, 2, "..");
    EXPECT_TRUE(resent == sent) << asked[i];
  }
  f.request({1001, base - 1}, false);
  const Sent gone = f.takeSent();
  ASSERT_EQ(gone.size(), 2u);
  for (const auto& d : gone) EXPECT_EQ(B::typeOf(d.bytes), NGDP_TIMED_OUT);
}

// A kept packet holds the buffer its payload came in only until its
// datagram is written: at the latest by the next second's tick, so a quiet
// publisher's buffers are not pinned for the reliability; the resend still
// comes back whole.
TEST(BcastSender, KeptPacketsLetGoOfTheirBuffersWithinASecond) {
  B f;
  zoxqmMsg m = f.message(1000, 1);
  const _zoxqmBuffer buffer = _zoxqmMsg_Buffer(m);
  const zoxqm_u32 before = buffer->refs;
  ASSERT_QM_OK(f.publish({m}));
  const Sent first = f.takeSent(NGDP_DATA);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(buffer->refs, before + 1) << "waiting to be written";
  f.core.time.advance(1.05);
  EXPECT_EQ(buffer->refs, before) << "written and let go";
  f.request({1001}, false);
  const Sent again = f.takeSent(NGDP_DATA);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(payloadOf(again[0]), payloadOf(first[0]));
}

// Null broadcasts after one data packet at reliability 60: 0.4, 1.7, 8.7,
// 24.7, 49.7, 79.7 s, then every 30 s.
TEST(BcastSender, NullBroadcastSchedule) {
  B f;
  const zoxqm_f64 start = f.core.time.now();
  ASSERT_QM_OK(f.publish({f.message(100)}));
  std::vector<zoxqm_f64> at;
  for (int i = 0; i < 1400; ++i) {
    f.core.time.advance(0.1);
    for (const auto& d : f.takeSent(NGDP_NULL_BROADCAST)) {
      at.push_back(d.time - start);
      const NgdpHeader h = B::headerOf(d.bytes);
      EXPECT_EQ(h.sequence, 1001u);
      EXPECT_EQ(h.reliability, 60.0);
      EXPECT_EQ(h.field18, 0x4000 | 1);
    }
  }
  const std::vector<zoxqm_f64> want = {0.4, 1.7, 8.7, 24.7, 49.7, 79.7, 109.7, 139.7};
  ASSERT_GE(at.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(at[i], want[i], 0.01) << i;
  // A new data packet starts the schedule again.
  ASSERT_QM_OK(f.publish({f.message(100)}));
  f.takeSent();
  f.core.time.advance(0.45);
  EXPECT_EQ(f.takeSent(NGDP_NULL_BROADCAST).size(), 1u);
}

// A request resends at once (error 6) and holds the packet 20 ticks;
// repeats of the first two ticks are absorbed, a later one is resent
// exactly when the hold ends.
TEST(BcastSender, HoldsAndRepeats) {
  B f;
  ASSERT_QM_OK(f.publish({f.message(100), f.message(2000)}));
  f.takeSent();
  f.request({1001});
  Sent sent = f.takeSent(NGDP_DATA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(B::headerOf(sent[0].bytes).sequence, 1001u);
  const zoxqm_f64 resent = sent[0].time;
  f.core.time.advance(0.06);  // one tick: hold 19
  f.request({1001});
  EXPECT_TRUE(f.takeSent(NGDP_DATA).empty()) << "absorbed";
  f.core.time.advance(0.05);  // hold 18
  f.request({1001});
  EXPECT_TRUE(f.takeSent(NGDP_DATA).empty()) << "marked";
  f.core.time.advance(0.8);
  EXPECT_TRUE(f.takeSent(NGDP_DATA).empty());
  f.core.time.advance(0.15);
  sent = f.takeSent(NGDP_DATA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(sent[0].time - resent, 1.0, 0.051) << "when the 20-tick hold ends";
  f.core.time.advance(2);
  EXPECT_TRUE(f.takeSent(NGDP_DATA).empty()) << "no further repeat without a request";
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_SENT), 2u);
}

// The resends of one request, and the repeats of one retransmission tick,
// leave together in batches of 32, in the order asked for; an answer for a
// number no longer kept keeps its place between them on the wire.
TEST(BcastSender, ResendsLeaveTogetherInTheOrderAsked) {
  B f;
  std::vector<zoxqmMsg> batch;
  for (zoxqm_u32 i = 0; i < 80; ++i) batch.push_back(f.message(1432, i));
  ASSERT_QM_OK(f.publish(batch));
  const Sent first = f.takeSent(NGDP_DATA);
  ASSERT_EQ(first.size(), 80u);
  f.core.time.takeBatches();
  // 1001..1040 backwards, 995 (never sent), then 1041..1070.
  std::vector<zoxqm_u32> asked;
  for (zoxqm_u32 n = 1040; n >= 1001; --n) asked.push_back(n);
  asked.push_back(995);
  for (zoxqm_u32 n = 1041; n <= 1070; ++n) asked.push_back(n);
  f.request(asked, false);
  Sent sent = f.core.time.takeSent();
  ASSERT_EQ(sent.size(), asked.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const NgdpHeader h = B::headerOf(sent[i].bytes);
    EXPECT_EQ(h.sequence, asked[i]) << i;
    EXPECT_EQ(h.type, asked[i] == 995 ? NGDP_TIMED_OUT : NGDP_DATA) << i;
    if (h.type == NGDP_DATA) {
      EXPECT_EQ(sent[i].bytes, first[asked[i] - 1001].bytes) << i;
    }
  }
  EXPECT_EQ(f.core.time.takeBatches(), (std::vector<zoxqm_u32>{32, 8, 30}));
  // Asked again while held: all repeat at the hold's end, in sequence order.
  f.core.time.advance(0.15);
  f.request(asked, false);
  sent = f.takeSent(NGDP_DATA);
  EXPECT_TRUE(sent.empty());
  f.core.time.advance(0.9);
  sent = f.takeSent(NGDP_DATA);
  ASSERT_EQ(sent.size(), 70u);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(B::headerOf(sent[i].bytes).sequence, 1001u + i) << i;
  EXPECT_EQ(f.core.time.takeBatches(), (std::vector<zoxqm_u32>{32, 32, 6}));
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_SENT), 140u);
}

// Numbers no longer kept: with 0x8000 one null broadcast and one timed-out
// notice for the highest of them, else a notice each; error 1 per number.
TEST(BcastSender, RequestsForWhatIsNoLongerKept) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    B g;
    ASSERT_QM_OK(g.publish({g.message(100)}));
    g.takeSent();
    g.request({995, 1001, 997}, flag);
    const Sent sent = g.takeSent();
    size_t data = 0, nulls = 0;
    std::vector<zoxqm_u32> notices;
    for (const auto& d : sent) {
      const NgdpHeader h = B::headerOf(d.bytes);
      if (h.type == NGDP_DATA) ++data;
      if (h.type == NGDP_NULL_BROADCAST) ++nulls;
      if (h.type == NGDP_TIMED_OUT) {
        notices.push_back(h.sequence);
        EXPECT_EQ(d.bytes.size(), 24u);
        EXPECT_EQ(h.field18, 0x4000) << "nothing kept at that number";
      }
    }
    EXPECT_EQ(data, 1u);
    EXPECT_EQ(nulls, flag ? 1u : 0u);
    const std::vector<zoxqm_u32> want =
        flag ? std::vector<zoxqm_u32>{997} : std::vector<zoxqm_u32>{995, 997};
    EXPECT_EQ(notices, want);
    g.core.time.advance(1.1);  // a tick releases the reports
    EXPECT_EQ(g.reported(NGDP_ERR_RETRANSMISSION_AFTER_TIMEOUT), 2u);
  }
}

// A request that finds the send session stopping is a destination
// mismatch, as when there is none: on a managed service a request without
// its group is error 13 and incident 3.
TEST(BcastSender, RequestForAStoppingSessionIsAMismatch) {
  B f;
  ASSERT_QM_OK(f.publish({f.message(100)}));
  f.takeSent();
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  ASSERT_QM_OK(ngdpFindEndpoint(f.core.port, 0, NGDP_OUTBOUND_BROADCAST, &e));
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->session, nullptr);
  NgdpSessionCommon* session = e->session;
  ngdpUnlockEndpoints();
  session->active = false;
  f.core.managed = true;
  f.request({1001});
  session->active = true;  // stopped the usual way at the end
  f.core.managed = false;
  EXPECT_TRUE(f.takeSent().empty());
  EXPECT_EQ(f.reported(NGDP_ERR_REQUEST_GROUP_MISSING), 1u);
  ASSERT_EQ(f.core.incidents.size(), 1u);
  EXPECT_EQ(std::get<1>(f.core.incidents[0]), 3);
}

// With reliability 0 nothing is kept, no null broadcast goes out, and every
// request is answered as not kept.
TEST(BcastSender, ReliabilityZeroKeepsNothing) {
  B f(0);
  ASSERT_QM_OK(f.publish({f.message(100), f.message(3000)}));
  EXPECT_EQ(f.takeSent(NGDP_DATA).size(), 4u);
  EXPECT_TRUE(ngdpModule().ngdpSendWindowEmpty(f.core.port, 0));
  f.core.time.advance(100);
  EXPECT_TRUE(f.takeSent(NGDP_NULL_BROADCAST).empty());
  f.request({1001, 1002, 1003}, false);
  const Sent sent = f.takeSent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& d : sent) {
    EXPECT_EQ(B::typeOf(d.bytes), NGDP_TIMED_OUT);
    EXPECT_EQ(B::headerOf(d.bytes).field18, 0x4000);
  }
  f.core.time.advance(1.1);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_AFTER_TIMEOUT), 3u);
}

// Kept packets older than the reliability go when the session sends again.
TEST(BcastSender, TrimmedByAge) {
  B f(10);
  ASSERT_QM_OK(f.publish({f.message(100)}));
  f.core.time.advance(5);
  ASSERT_QM_OK(f.publish({f.message(100)}));
  f.core.time.advance(6);
  f.takeSent();
  f.request({1001, 1002});
  EXPECT_EQ(f.takeSent(NGDP_DATA).size(), 2u) << "not trimmed before the next send";
  ASSERT_QM_OK(f.publish({f.message(100)}));
  f.core.time.advance(1.1);  // the holds of the first resend end
  f.takeSent();
  f.request({1001, 1002, 1003}, false);
  const Sent sent = f.takeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(B::typeOf(sent[0].bytes), NGDP_TIMED_OUT) << "1001 was older than 10 s";
  EXPECT_EQ(B::headerOf(sent[1].bytes).sequence, 1002u);
  EXPECT_EQ(B::headerOf(sent[1].bytes).field18, 0x4000 | 1) << "1002 and 1003 kept";
}

// With debug bit 15 a session rolls over after 256 packets: logged, and the
// next packet starts a new session at 1001 with a new instance id.
TEST(BcastSender, Rollover) {
  gDaemonOptions.debugMask = zoxqm_u64{1} << 15;
  ngdpApplyOptions();
  {
    B f;
    f.core.service.serviceText = "7500";
    f.core.service.networkText = ";239.1.1.1";
    LogCapture log;
    std::vector<zoxqmMsg> batch;
    for (int i = 0; i < 256; ++i) batch.push_back(f.message(1432));
    ASSERT_QM_OK(f.publish(batch));
    Sent sent = f.takeSent(NGDP_DATA);
    ASSERT_EQ(sent.size(), 256u);
    EXPECT_EQ(B::headerOf(sent.back().bytes).sequence, 0xFF000000u);
    const zoxqm_u32 before = B::headerOf(sent.back().bytes).instanceId;
    EXPECT_EQ(log.count("Service: 7500, Network: ;239.1.1.1 resetting due to sequence number "
                        "rollover."),
              1u)
        << log.text();
    ASSERT_QM_OK(f.publish({f.message(100)}));
    sent = f.takeSent(NGDP_DATA);
    ASSERT_EQ(sent.size(), 1u);
    const NgdpHeader h = B::headerOf(sent[0].bytes);
    EXPECT_EQ(h.sequence, 0xFEFFFF01u) << "debug bit 15 starts near the rollover again";
    EXPECT_NE(h.instanceId, before) << "receivers see a restart";
  }
  gDaemonOptions.debugMask = 0;
  ngdpApplyOptions();
}

// Loss control on the sending side with prepared samples.
TEST(BcastSender, LossControlSuppressesARequester) {
  gDaemonOptions.rxcMaxLoss = 10;
  gDaemonOptions.lossFraction = 0.1;
  gDaemonOptions.lossRatio = 1 / (1 - 0.1) - 1;
  gDaemonOptions.rxcSendThreshold = 1000;
  ngdpApplyOptions();
  {
    NgdpSendSession s;
    s.settings = mcastCore().settings;  // as a session made now takes them
    s.reliability = 10;
    s.samples = {{0, 0, 100.0}, {100, 1000000, 101.0}};  // 8 Mbit/s
    NgdpLossRecord r;
    r.samples = {{0, 0}, {50, 20}};  // 40% of the requests repeated
    EXPECT_TRUE(ngdpSendSuppressed(&s, &r, 1001));
    EXPECT_EQ(r.countdown, 20.0);
    r.samples.back() = {50, 1};  // 2% repeated: below the ratio
    EXPECT_FALSE(ngdpSendSuppressed(&s, &r, 1001));
    r.samples.back() = {50, 20};
    s.samples.back().bytes = 100;  // 800 bit/s: below the threshold
    EXPECT_FALSE(ngdpSendSuppressed(&s, &r, 1001));
    s.samples.back().bytes = 1000000;
    s.samples.back().packets = 100000;  // few requests against many packets
    EXPECT_FALSE(ngdpSendSuppressed(&s, &r, 1001));
    s.reliability = 0;
    EXPECT_FALSE(ngdpSendSuppressed(&s, &r, 1001));
  }
  gDaemonOptions.rxcMaxLoss = 0;
  gDaemonOptions.lossFraction = 0;
  gDaemonOptions.lossRatio = 0;
  gDaemonOptions.rxcSendThreshold = 0;
  ngdpApplyOptions();
}

// A new session's rate is measured from its start: a requester that asks
// again and again is ignored within its first seconds, with a threshold set,
// long before the first reliability has passed.
TEST(BcastSender, LossControlFromTheSessionsStart) {
  gDaemonOptions.rxcMaxLoss = 10;
  gDaemonOptions.lossFraction = 0.1;
  gDaemonOptions.lossRatio = 1 / (1 - 0.1) - 1;
  gDaemonOptions.rxcSendThreshold = 8000;  // 1 kB/s
  ngdpApplyOptions();
  {
    B f(10);
    std::vector<zoxqmMsg> batch;
    for (zoxqm_u32 i = 0; i < 10; ++i) batch.push_back(f.message(1000, i));
    ASSERT_QM_OK(f.publish(batch));  // 10 kB, 1001 to 1010
    for (int tick = 0; tick < 3; ++tick) {
      f.request({1001, 1002});
      f.core.time.advance(0.5);
    }
    f.request({1001, 1002});
    f.core.time.advance(1.1);  // a tick releases the reports
    EXPECT_GT(f.reported(NGDP_ERR_RETRANSMISSION_IGNORED), 0u);
  }
  gDaemonOptions.rxcMaxLoss = 0;
  gDaemonOptions.lossFraction = 0;
  gDaemonOptions.lossRatio = 0;
  gDaemonOptions.rxcSendThreshold = 0;
  ngdpApplyOptions();
}

// Sender and receiver wired together with 5% of every datagram lost both
// ways: every message arrives once and in order, large ones included, and
// nothing is reported lost.
TEST(BcastSender, EverythingArrivesInOrderUnderLoss) {
  B f(60);
  std::mt19937 random(7);
  auto lose = [&](const std::string&) { return random() % 100 < 5; };
  std::string expected;
  const zoxqm_u32 sizes[] = {100, 700, 1432, 5000, 65536, 300};
  for (zoxqm_u32 i = 0; i < 600; ++i) {
    std::vector<zoxqmMsg> batch;
    for (zoxqm_u32 k = 0; k < 3; ++k) {
      zoxqmMsg m = f.message(sizes[(i + k) % 6] / (i % 7 == 0 ? 1 : 4) + 64, i * 3 + k);
      expected += B::wireOf(m);
      batch.push_back(m);
    }
    ASSERT_QM_OK(f.publish(batch));
    f.pump(lose);
    f.core.time.advance(0.01);
    f.pump(lose);
  }
  for (int i = 0; i < 6000; ++i) {
    f.core.time.advance(0.01);
    f.pump(lose);
  }
  std::string got;
  for (const auto& d : f.delivered()) got += d;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "in order, each once";
  EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 0u);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  EXPECT_GT(f.reported(NGDP_ERR_RETRANSMISSION_SENT), 50u) << "retransmissions happened";
}

}  // namespace
