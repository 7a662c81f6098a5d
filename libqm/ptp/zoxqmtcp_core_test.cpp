// ctest-labels: unit
// ctest-timeout: 300
// The point-to-point protocol on a fake clock: two engines over a lossy
// fake network, and an engine against a peer driven packet by packet.
#include "libqm/ptp/zoxqmtcp_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "libqm/msg/wire.hpp"

namespace {

using namespace zoxqm::ptp;
using Bytes = std::vector<std::uint8_t>;

const HostAddr kA{0x7F000001, 7501};
const HostAddr kB{0x7F000002, 7502};

// A message in wire form of `len` bytes whose body bytes carry `tag`.
Bytes Msg(std::uint32_t len, std::uint32_t tag) {
  Bytes m(len);
  zoxqm::wire::store_be<std::uint32_t>(m.data(), len);
  const std::uint8_t magic[4] = {0x99, 0x55, 0xEE, 0xAA};
  std::copy(magic, magic + 4, m.begin() + 4);
  for (std::uint32_t i = 8; i < len; ++i) m[i] = static_cast<std::uint8_t>(tag + i);
  if (len >= 12) zoxqm::wire::store_be<std::uint32_t>(m.data() + 8, tag);
  return m;
}

struct Sent {
  HostAddr to;
  Bytes bytes;
  double at;
};

struct Recorder : CoreIo {
  double* clock;
  std::vector<Sent> sent;
  std::vector<Bytes> delivered;
  std::vector<std::pair<LossDirection, std::uint32_t>> losses;
  std::uint32_t seed = 0x1000;
  explicit Recorder(double* c) : clock(c) {}
  void SendDatagram(const HostAddr& to, const std::uint8_t* b, std::size_t n) override {
    sent.push_back({to, Bytes(b, b + n), *clock});
  }
  void Deliver(const HostAddr&, std::vector<Bytes>&& msgs) override {
    for (auto& m : msgs) delivered.push_back(std::move(m));
  }
  void Loss(LossDirection d, const HostAddr&, std::uint32_t bytes) override {
    losses.push_back({d, bytes});
  }
  std::uint32_t InstanceSeed() override { return seed += 0x100; }
};

Packet Parse(const Bytes& b) {
  Packet p;
  EXPECT_EQ(ParsePacket(b.data(), b.size(), &p), ParseResult::kOk);
  return p;
}

zoxqm_status SendMsgs(Core& core, const HostAddr& to, const std::vector<Bytes>& msgs, double now) {
  std::vector<std::span<const std::uint8_t>> spans(msgs.begin(), msgs.end());
  return core.Send(to, spans, now);
}

// Two engines joined by a fake network that loses a share of the datagrams
// going towards B (seeded; the seed is fixed and printed on failure).
struct Net {
  double now = 0;
  Recorder io_a{&now}, io_b{&now};
  Core a{&io_a}, b{&io_b};
  unsigned seed = 12345;
  std::mt19937 rng{seed};
  double loss_to_b = 0;
  std::size_t a_seen = 0, b_seen = 0;

  // Moves what each side sent to the other; false when nothing was in flight.
  bool Flow() {
    bool moved = false;
    while (a_seen < io_a.sent.size() || b_seen < io_b.sent.size()) {
      moved = true;
      while (a_seen < io_a.sent.size()) {
        Bytes d = io_a.sent[a_seen++].bytes;
        if (std::uniform_real_distribution<>(0, 1)(rng) >= loss_to_b)
          b.Receive(kA, d.data(), d.size(), now);
      }
      while (b_seen < io_b.sent.size()) {
        Bytes d = io_b.sent[b_seen++].bytes;
        a.Receive(kB, d.data(), d.size(), now);
      }
    }
    return moved;
  }
  // Lets time pass to the next timer of either side.
  void Advance() {
    now = std::max(now, std::min(a.NextDeadline(), b.NextDeadline()));
    a.Tick(now);
    b.Tick(now);
  }
};

TEST(PtpPair, HandshakeFieldsAndStates) {
  Net n;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 1)}, n.now), ZOXQM_OK);
  n.Flow();
  ASSERT_GE(n.io_a.sent.size(), 2u);
  ASSERT_GE(n.io_b.sent.size(), 1u);
  Packet syn = Parse(n.io_a.sent[0].bytes);
  Packet reply = Parse(n.io_b.sent[0].bytes);
  Packet data = Parse(n.io_a.sent[1].bytes);
  EXPECT_EQ(syn.h.flag, kSyn);
  EXPECT_EQ(syn.h.src_seq, 1u);
  EXPECT_EQ(syn.h.ack_seq, 0u);
  EXPECT_EQ(syn.h.dst_inst, 0u);
  EXPECT_NE(syn.h.src_inst, 0u);
  EXPECT_EQ(reply.h.flag, kSyn);
  EXPECT_EQ(reply.h.src_seq, 1u);
  EXPECT_EQ(reply.h.ack_seq, 2u);
  EXPECT_EQ(reply.h.dst_inst, syn.h.src_inst);
  EXPECT_EQ(data.h.flag, 0);
  EXPECT_EQ(data.h.src_seq, 2u);
  EXPECT_EQ(data.h.ack_seq, 2u);
  EXPECT_EQ(data.h.dst_inst, reply.h.src_inst);
  EXPECT_EQ(data.h.wnd_size, kAdvertisedWindow);
  EXPECT_EQ(n.a.StateOf(kB), ZOXQMTCP_ESTABLISHED);
  EXPECT_EQ(n.b.StateOf(kA), ZOXQMTCP_ESTABLISHED);
  ASSERT_EQ(n.io_b.delivered.size(), 1u);
  EXPECT_EQ(n.io_b.delivered[0], Msg(100, 1));
}

// 100 k messages from A to B, every 50th of 5000 bytes, sent in batches
// that respect the send-queue limit: each arrives once and in order.
void RunMany(Net& n, int total) {
  auto want = [](int i) { return Msg(i % 50 == 0 ? 5000 : 100 + i % 300, i); };
  int next = 0;
  for (int guard = 0; static_cast<int>(n.io_b.delivered.size()) < total; ++guard) {
    ASSERT_LT(guard, 5000000) << "no progress at " << n.io_b.delivered.size();
    if (next < total && n.a.QueuedBytes(kB) < kSendQueueLimit / 2) {
      std::vector<Bytes> batch;
      for (int i = 0; i < 64 && next < total; ++i, ++next) batch.push_back(want(next));
      ASSERT_EQ(SendMsgs(n.a, kB, batch, n.now), ZOXQM_OK);
    }
    if (!n.Flow()) n.Advance();
  }
  ASSERT_EQ(static_cast<int>(n.io_b.delivered.size()), total);
  for (int i = 0; i < total; ++i) ASSERT_EQ(n.io_b.delivered[i], want(i)) << "message " << i;
  EXPECT_TRUE(n.io_a.losses.empty());
  EXPECT_TRUE(n.io_b.losses.empty());
}

TEST(PtpPair, ManyMessagesArriveOnceInOrder) {
  struct Case {
    const char* name;
    double loss;
  } cases[] = {{"no loss", 0.0}, {"10% loss towards the receiver", 0.10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    n.loss_to_b = c.loss;
    SCOPED_TRACE(::testing::Message() << "seed " << n.seed);
    RunMany(n, 100000);
  }
}

TEST(PtpPair, SmallMessagesShareBlocks) {
  Net n;
  std::vector<Bytes> msgs;
  for (int i = 0; i < 100; ++i) msgs.push_back(Msg(100, i));
  ASSERT_EQ(SendMsgs(n.a, kB, msgs, n.now), ZOXQM_OK);
  while (n.io_b.delivered.size() < 100) {
    if (!n.Flow()) n.Advance();
  }
  std::size_t data_packets = 0;
  for (const Sent& s : n.io_a.sent) {
    Packet p = Parse(s.bytes);
    if (p.data_len == 0) continue;
    ++data_packets;
    EXPECT_LE(p.data_len, kBlockMax);
  }
  EXPECT_EQ(data_packets, 8u);  // 14 messages a block
}

TEST(PtpPair, GiveUpUnderTotalLoss) {
  Net n;
  n.loss_to_b = 1.0;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(200, 1)}, n.now), ZOXQM_OK);
  while (n.a.ConnectionCount() > 0 && n.now < 1000) {
    if (!n.Flow()) n.Advance();
  }
  std::vector<double> syn_times;
  for (const Sent& s : n.io_a.sent)
    if (Parse(s.bytes).h.flag & kSyn) syn_times.push_back(s.at);
  const std::vector<double> want = {0, 1, 3, 7, 15, 31, 63};
  ASSERT_EQ(syn_times.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(syn_times[i], want[i], 1e-9);
  EXPECT_EQ(n.a.ConnectionCount(), 0u);
  EXPECT_NEAR(n.now, 95, 1e-9);
  ASSERT_EQ(n.io_a.losses.size(), 1u);
  EXPECT_EQ(n.io_a.losses[0].first, LossDirection::kOutbound);
  EXPECT_EQ(n.io_a.losses[0].second, kBlockMax);
}

TEST(PtpPair, IdleConnectionsCloseBothSides) {
  Net n;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 1)}, n.now), ZOXQM_OK);
  while (n.a.ConnectionCount() + n.b.ConnectionCount() > 0 && n.now < 2000) {
    if (!n.Flow()) n.Advance();
  }
  EXPECT_EQ(n.a.ConnectionCount(), 0u);
  EXPECT_EQ(n.b.ConnectionCount(), 0u);
  EXPECT_GE(n.now, 300);
  EXPECT_LT(n.now, 700);
  bool fin = false;
  for (const Sent& s : n.io_a.sent) fin |= (Parse(s.bytes).h.flag & kFin) != 0;
  for (const Sent& s : n.io_b.sent) fin |= (Parse(s.bytes).h.flag & kFin) != 0;
  EXPECT_TRUE(fin);
  // A send after the close opens a fresh connection.
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 2)}, n.now), ZOXQM_OK);
  n.Flow();
  ASSERT_EQ(n.io_b.delivered.size(), 2u);
}

TEST(PtpPair, GracefulCloseEndsWithinFiveSeconds) {
  Net n;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 1)}, n.now), ZOXQM_OK);
  n.Flow();
  n.loss_to_b = 1.0;  // nothing more is acknowledged
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 2)}, n.now), ZOXQM_OK);
  const double start = n.now;
  n.a.BeginClose(n.now);
  while (!n.a.CloseDone(n.now)) {
    if (!n.Flow()) n.Advance();
    ASSERT_LT(n.now - start, 60);
  }
  EXPECT_LE(n.now - start, 5.0);
  n.a.Finish();
  EXPECT_EQ(n.a.ConnectionCount(), 0u);
  ASSERT_EQ(n.io_a.losses.size(), 1u);
  EXPECT_EQ(n.io_a.losses[0].first, LossDirection::kOutbound);
  EXPECT_EQ(SendMsgs(n.a, kB, {Msg(100, 3)}, n.now), ZOXQM_INVALID_TRANSPORT);
}

TEST(PtpPair, GracefulCloseWithAnswerEndsAtOnce) {
  Net n;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 1)}, n.now), ZOXQM_OK);
  n.a.BeginClose(n.now);
  n.Flow();
  EXPECT_TRUE(n.a.CloseDone(n.now));
  n.a.Finish();
  EXPECT_TRUE(n.io_a.losses.empty());
  EXPECT_EQ(n.io_b.delivered.size(), 1u);
}

}  // namespace
