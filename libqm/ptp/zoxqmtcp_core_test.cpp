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

zoxqm_status SendMsgs(Core& core, const HostAddr& to, const std::vector<Bytes>& msgs, double now,
                      bool wait = false) {
  std::vector<std::span<const std::uint8_t>> spans(msgs.begin(), msgs.end());
  return core.Send(to, spans, now, wait);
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
  bool batches = false;  // each side takes what is in flight as one read
  std::size_t a_seen = 0, b_seen = 0;

  // Moves what each side sent to the other; false when nothing was in flight.
  bool Flow() {
    bool moved = false;
    while (a_seen < io_a.sent.size() || b_seen < io_b.sent.size()) {
      moved = true;
      if (batches) b.BeginBatch();
      for (const std::size_t end = io_a.sent.size(); a_seen < end;) {
        Bytes d = io_a.sent[a_seen++].bytes;
        if (std::uniform_real_distribution<>(0, 1)(rng) >= loss_to_b)
          b.Receive(kA, d.data(), d.size(), now);
      }
      if (batches) b.EndBatch();
      if (batches) a.BeginBatch();
      for (const std::size_t end = io_b.sent.size(); b_seen < end;) {
        Bytes d = io_b.sent[b_seen++].bytes;
        a.Receive(kB, d.data(), d.size(), now);
      }
      if (batches) a.EndBatch();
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
    bool batches;
  } cases[] = {{"no loss", 0.0, false},
               {"10% loss towards the receiver", 0.10, false},
               {"no loss, acknowledged once a read", 0.0, true},
               {"10% loss, acknowledged once a read", 0.10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    n.loss_to_b = c.loss;
    n.batches = c.batches;
    SCOPED_TRACE(::testing::Message() << "seed " << n.seed);
    RunMany(n, 100000);
  }
}

// Data read together in order is acknowledged once, with the newest ack;
// data out of order is acknowledged at once, packet by packet, so the
// sender still sees its duplicates.
TEST(PtpPair, OneAcknowledgementPerReadForDataInOrder) {
  Net n;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 0)}, n.now), ZOXQM_OK);
  n.Flow();  // handshake and the first message
  ASSERT_EQ(n.io_b.delivered.size(), 1u);
  // Six packets of one message each (two do not fit a block).
  std::vector<Bytes> msgs;
  for (int i = 1; i <= 6; ++i) msgs.push_back(Msg(1000, i));
  ASSERT_EQ(SendMsgs(n.a, kB, msgs, n.now), ZOXQM_OK);
  std::vector<Bytes> pkts;
  for (std::size_t i = n.a_seen; i < n.io_a.sent.size(); ++i) pkts.push_back(n.io_a.sent[i].bytes);
  ASSERT_GE(pkts.size(), 3u) << "the window lets at least three out";
  n.a_seen = n.io_a.sent.size();
  const std::uint64_t first = Parse(pkts[0]).h.src_seq;

  auto acks_after = [&](std::size_t from) {
    std::vector<std::uint64_t> acks;
    for (std::size_t i = from; i < n.io_b.sent.size(); ++i)
      acks.push_back(Parse(n.io_b.sent[i].bytes).h.ack_seq);
    return acks;
  };
  // In order, in one read: nothing until the read ends, then one ack.
  const std::size_t k = pkts.size();
  std::size_t mark = n.io_b.sent.size();
  n.b.BeginBatch();
  for (std::size_t i = 0; i + 2 < k; ++i) n.b.Receive(kA, pkts[i].data(), pkts[i].size(), n.now);
  EXPECT_EQ(n.io_b.sent.size(), mark);
  n.b.EndBatch();
  EXPECT_EQ(acks_after(mark), std::vector<std::uint64_t>{first + k - 2});
  // The last before the one ahead of it: its duplicate ack leaves at once;
  // the missing one then fills the hole and the read ends with one ack.
  mark = n.io_b.sent.size();
  n.b.BeginBatch();
  n.b.Receive(kA, pkts[k - 1].data(), pkts[k - 1].size(), n.now);
  EXPECT_EQ(acks_after(mark), std::vector<std::uint64_t>{first + k - 2});
  n.b.Receive(kA, pkts[k - 2].data(), pkts[k - 2].size(), n.now);
  n.b.EndBatch();
  EXPECT_EQ(acks_after(mark), (std::vector<std::uint64_t>{first + k - 2, first + k}));
  EXPECT_EQ(n.io_b.delivered.size(), 1 + k);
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

// Sends that may wait: small packets wait on the wait queue, where later
// sends fill them, and leave when they reach 1074 bytes or 0.2 s after the
// first waited; messages keep their order whatever waits.
TEST(PtpPair, WaitOnSendFillsPacketsAcrossSends) {
  Net n;
  int tag = 0;
  std::vector<int> sent_tags;
  auto send = [&](std::uint32_t len, bool wait) {
    sent_tags.push_back(tag);
    ASSERT_EQ(SendMsgs(n.a, kB, {Msg(len, static_cast<std::uint32_t>(tag++))}, n.now, wait),
              ZOXQM_OK);
    n.Flow();
  };
  auto data_packets_since = [&](std::size_t from) {
    std::vector<std::size_t> lens;
    for (std::size_t i = from; i < n.io_a.sent.size(); ++i) {
      Packet p = Parse(n.io_a.sent[i].bytes);
      if (p.data_len > 0) lens.push_back(p.data_len);
    }
    return lens;
  };
  send(100, false);  // the connection first
  while (n.io_b.delivered.size() < 1) {
    if (!n.Flow()) n.Advance();
  }
  std::size_t mark = n.io_a.sent.size();
  for (int i = 0; i < 10; ++i) send(100, true);
  EXPECT_TRUE(data_packets_since(mark).empty());
  EXPECT_EQ(n.a.WaitingPackets(kB), 1u);
  send(100, true);  // 1100 bytes: it goes now, all in one packet
  EXPECT_EQ(data_packets_since(mark), (std::vector<std::size_t>{1100}));
  EXPECT_EQ(n.a.WaitingPackets(kB), 0u);

  mark = n.io_a.sent.size();
  const double waited = n.now;
  for (int i = 0; i < 3; ++i) send(100, true);
  EXPECT_TRUE(data_packets_since(mark).empty());
  while (data_packets_since(mark).empty()) {
    if (!n.Flow()) n.Advance();
  }
  EXPECT_NEAR(n.io_a.sent.back().at - waited, kSendWait, 1e-9);

  // A send that may not wait, and a fragmented one, let what waits go first.
  send(100, true);
  send(100, false);
  send(100, true);
  send(5000, true);
  while (n.io_b.delivered.size() < sent_tags.size()) {
    if (!n.Flow()) n.Advance();
  }
  std::vector<int> got;
  for (const Bytes& m : n.io_b.delivered)
    got.push_back(static_cast<int>(zoxqm::wire::load_be<std::uint32_t>(m.data() + 8)));
  EXPECT_EQ(got, sent_tags);
  EXPECT_TRUE(n.io_a.losses.empty());
}

// A block that cannot be made is reported as outbound loss of its length
// and the send goes on with the rest; here one larger than any peer takes.
TEST(PtpPair, BlockThatCannotBeMadeIsLoss) {
  Net n;
  ASSERT_EQ(SendMsgs(n.a, kB, {Msg(100, 1), Msg(kMaxBlock + 1, 2), Msg(100, 3)}, n.now), ZOXQM_OK);
  while (n.io_b.delivered.size() < 2) {
    if (!n.Flow()) n.Advance();
  }
  ASSERT_EQ(n.io_a.losses.size(), 1u);
  EXPECT_EQ(n.io_a.losses[0].first, LossDirection::kOutbound);
  EXPECT_EQ(n.io_a.losses[0].second, kMaxBlock + 1);
  EXPECT_EQ(n.io_b.delivered[0], Msg(100, 1));
  EXPECT_EQ(n.io_b.delivered[1], Msg(100, 3));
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

// An engine (B) against a peer played by hand from address A.
struct Hand {
  double now = 0;
  Recorder io{&now};
  Core e{&io};
  std::uint32_t me = 0x51000;  // the hand peer's instance id
  std::uint32_t them = 0;      // the engine's
  std::size_t seen = 0;

  void Put(const Header& h, const Bytes& data = {}, const FragmentOption* f = nullptr) {
    Bytes b(kPacketMax + data.size());
    const std::size_t n = EncodeHeader(h, f, b.data());
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(n));
    b.resize(n + data.size());
    e.Receive(kA, b.data(), b.size(), now);
  }
  Header H(std::uint64_t seq, std::uint64_t ack, std::uint8_t flag = 0) const {
    Header h;
    h.src_inst = me;
    h.dst_inst = them;
    h.src_seq = seq;
    h.ack_seq = ack;
    h.flag = flag;
    return h;
  }
  // Packets the engine sent since the last call.
  std::vector<Packet> Out() {
    std::vector<Packet> out;
    for (; seen < io.sent.size(); ++seen) out.push_back(Parse(io.sent[seen].bytes));
    return out;
  }
  // The peer opens: SYN, the engine's reply, the peer's acknowledgement.
  void Open() {
    Header syn = H(1, 0, kSyn);
    syn.dst_inst = 0;
    Put(syn);
    auto out = Out();
    ASSERT_EQ(out.size(), 1u);
    them = out[0].h.src_inst;
    Put(H(1, 2));
    ASSERT_EQ(e.StateOf(kA), ZOXQMTCP_ESTABLISHED);
  }
};

TEST(PtpHand, PassiveHandshakeAndRepeatedSyn) {
  Hand h;
  Header syn = h.H(1, 0, kSyn);
  syn.dst_inst = 0;
  h.Put(syn);
  EXPECT_EQ(h.e.StateOf(kA), ZOXQMTCP_SYN_RCVD);
  auto out = h.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flag, kSyn);
  EXPECT_EQ(out[0].h.dst_inst, h.me);
  EXPECT_EQ(out[0].h.src_seq, 1u);
  EXPECT_EQ(out[0].h.ack_seq, 2u);
  EXPECT_NE(out[0].h.src_inst, 0u);
  h.them = out[0].h.src_inst;
  // The same SYN again (same instance): an acknowledgement, no second reply.
  h.Put(syn);
  out = h.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flag, 0);
  EXPECT_EQ(out[0].h.ack_seq, 2u);
  h.Put(h.H(1, 2));
  EXPECT_EQ(h.e.StateOf(kA), ZOXQMTCP_ESTABLISHED);
}

TEST(PtpHand, OutOfOrderDataAndEarlyFin) {
  Hand h;
  h.Open();
  h.Out();
  // Two ahead of the window start: held, acknowledged with the old start.
  h.Put(h.H(4, 2), Msg(50, 4));
  EXPECT_TRUE(h.io.delivered.empty());
  auto out = h.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.ack_seq, 2u);
  // A FIN that arrives before the data before it waits for that data.
  h.Put(h.H(5, 2, kFin));
  EXPECT_EQ(h.e.StateOf(kA), ZOXQMTCP_ESTABLISHED);
  h.Put(h.H(2, 2), Msg(50, 2));
  ASSERT_EQ(h.io.delivered.size(), 1u);
  EXPECT_EQ(h.e.StateOf(kA), ZOXQMTCP_ESTABLISHED);
  h.Out();
  h.Put(h.H(3, 2), Msg(60, 3));
  ASSERT_EQ(h.io.delivered.size(), 3u);
  EXPECT_EQ(h.io.delivered[0], Msg(50, 2));
  EXPECT_EQ(h.io.delivered[1], Msg(60, 3));
  EXPECT_EQ(h.io.delivered[2], Msg(50, 4));
  // The FIN took effect: the engine, with nothing to send, closes its side.
  EXPECT_EQ(h.e.StateOf(kA), ZOXQMTCP_LAST_ACK);
  out = h.Out();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().h.flag & kFin, kFin);
  EXPECT_EQ(out.back().h.ack_seq, 6u);
  // Its FIN acknowledged, the connection is gone.
  h.Put(h.H(5, out.back().h.src_seq + 1));
  EXPECT_EQ(h.e.ConnectionCount(), 0u);
}

TEST(PtpHand, ResetsAndSilentDrops) {
  Hand h;
  h.Open();
  h.Out();
  // A changed instance id gets a reset naming that id.
  Header other = h.H(2, 2);
  other.src_inst = h.me + 1;
  h.Put(other, Msg(20, 1));
  auto out = h.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flag & kRst, kRst);
  EXPECT_EQ(out[0].h.src_inst, 0u);
  EXPECT_EQ(out[0].h.dst_inst, h.me + 1);
  EXPECT_EQ(out[0].h.ack_seq, 0u);
  EXPECT_TRUE(h.io.delivered.empty());

  // Short datagrams and bad checksums: dropped, nothing sent.
  Bytes good(kPacketMax);
  good.resize(EncodeHeader(h.H(2, 2), nullptr, good.data()));
  Bytes body = Msg(20, 1);
  good.insert(good.end(), body.begin(), body.end());
  Bytes bad = good;
  bad[10] ^= 0x40;
  h.e.Receive(kA, bad.data(), bad.size(), h.now);
  h.e.Receive(kA, good.data(), 31, h.now);
  EXPECT_TRUE(h.Out().empty());
  EXPECT_EQ(h.e.DroppedDatagrams(), 2u);
  EXPECT_TRUE(h.io.delivered.empty());

  // A packet from an unknown address gets a reset; a reset from one does not.
  Bytes r(kHeaderLen);
  Header rst = h.H(9, 0, kRst);
  EncodeHeader(rst, nullptr, r.data());
  h.e.Receive(HostAddr{9, 9}, r.data(), r.size(), h.now);
  EXPECT_TRUE(h.Out().empty());
  h.e.Receive(HostAddr{9, 9}, good.data(), good.size(), h.now);
  out = h.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.flag & kRst, kRst);
  EXPECT_EQ(out[0].h.src_seq, 2u);  // the offending packet's ack_seq
}

TEST(PtpHand, FragmentsOfASenderCarryTheirPlace) {
  struct Case {
    std::uint32_t len;
    std::vector<std::uint32_t> sizes;
  } cases[] = {{1432, {1432}}, {1433, {1412, 21}}, {5000, {1412, 1412, 1412, 764}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Net n;
    ASSERT_EQ(SendMsgs(n.a, kB, {Msg(c.len, 7)}, n.now), ZOXQM_OK);
    while (n.io_b.delivered.empty()) {
      if (!n.Flow()) n.Advance();
    }
    EXPECT_EQ(n.io_b.delivered[0], Msg(c.len, 7));
    std::vector<Packet> data;
    for (const Sent& s : n.io_a.sent) {
      Packet p = Parse(s.bytes);
      if (p.data_len) data.push_back(p);
    }
    ASSERT_EQ(data.size(), c.sizes.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i].data_len, c.sizes[i]);
      EXPECT_EQ(data[i].has_fragment, c.sizes.size() > 1);
      if (!data[i].has_fragment) continue;
      EXPECT_EQ(data[i].frag.tlen, c.len);
      EXPECT_EQ(data[i].frag.offset, i * kFragmentLen);
      EXPECT_EQ(data[i].frag.first_seq, data[0].h.src_seq);
      EXPECT_EQ(data[i].h.src_seq, data[0].h.src_seq + i);
    }
  }
}

// The fragments of a block of `len` bytes starting at sequence 2.
std::vector<std::pair<FragmentOption, Bytes>> Fragments(const Bytes& block) {
  std::vector<std::pair<FragmentOption, Bytes>> out;
  const auto len = static_cast<std::uint32_t>(block.size());
  for (std::uint32_t off = 0; off < len; off += kFragmentLen) {
    const std::uint32_t n = std::min<std::uint32_t>(kFragmentLen, len - off);
    out.push_back(
        {FragmentOption{len, 2, off}, Bytes(block.begin() + off, block.begin() + off + n)});
  }
  return out;
}

TEST(PtpHand, FragmentsReassembleInAnyOrder) {
  for (std::uint32_t len : {1433u, 5000u}) {
    const Bytes block = Msg(len, len);
    auto frags = Fragments(block);
    std::vector<std::size_t> order(frags.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      SCOPED_TRACE(::testing::Message() << len << " bytes, first fragment sent " << order[0]);
      Hand h;
      h.Open();
      for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& [f, d] = frags[order[k]];
        h.Put(h.H(2 + order[k], 2), d, &f);
        if (k + 1 < order.size()) {
          EXPECT_TRUE(h.io.delivered.empty());
        }
      }
      ASSERT_EQ(h.io.delivered.size(), 1u);
      EXPECT_EQ(h.io.delivered[0], block);
      EXPECT_TRUE(h.io.losses.empty());
      // The window moved past every fragment.
      h.Out();
      h.Put(h.H(2 + frags.size(), 2), Msg(30, 1));
      EXPECT_EQ(h.io.delivered.size(), 2u);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(PtpHand, ForgedFragmentsAreRefused) {
  const Bytes block = Msg(5000, 1);
  const auto frags = Fragments(block);
  struct Case {
    const char* name;
    bool valid_first;  // a true first fragment creates the record first
    std::uint64_t seq;
    FragmentOption f;
    std::size_t len;
  } cases[] = {
      {"block above 64 MiB", false, 2, {(64u << 20) + 1, 2, 0}, 1412},
      {"block that needs no fragments", false, 2, {1432, 2, 0}, 1412},
      {"offset not a fragment boundary", false, 2, {5000, 2, 100}, 1412},
      {"sequence not matching the offset", false, 3, {5000, 2, 0}, 1412},
      {"block length changed", true, 3, {6000, 2, 1412}, 1412},
      {"fragment past the stored block", true, 5, {5000, 2, 4236}, 1412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hand h;
    h.Open();
    if (c.valid_first) h.Put(h.H(2, 2), frags[0].second, &frags[0].first);
    h.Put(h.H(c.seq, 2), Bytes(c.len, 0xEE), &c.f);
    EXPECT_TRUE(h.io.delivered.empty());
    ASSERT_EQ(h.io.losses.size(), 1u);
    EXPECT_EQ(h.io.losses[0].first, LossDirection::kInbound);
    // The rest of the block is ignored, and nothing is ever delivered.
    for (std::size_t i = 1; i < frags.size(); ++i)
      h.Put(h.H(2 + i, 2), frags[i].second, &frags[i].first);
    EXPECT_TRUE(h.io.delivered.empty());
  }
}

TEST(PtpHand, ThreeDuplicateAcksResendAtOnce) {
  Hand h;
  ASSERT_EQ(SendMsgs(h.e, kA, {Msg(1000, 1)}, h.now), ZOXQM_OK);
  ASSERT_EQ(SendMsgs(h.e, kA, {Msg(1000, 2)}, h.now), ZOXQM_OK);
  auto out = h.Out();
  ASSERT_EQ(out.size(), 1u);  // the SYN
  h.them = out[0].h.src_inst;
  Header reply = h.H(1, 2, kSyn);
  h.Put(reply);
  out = h.Out();
  ASSERT_EQ(out.size(), 2u);  // seq 2 and 3
  EXPECT_EQ(out[0].h.src_seq, 2u);
  EXPECT_EQ(out[1].h.src_seq, 3u);
  for (int dup = 1; dup <= 3; ++dup) {
    SCOPED_TRACE(dup);
    h.Put(h.H(1, 2));
    out = h.Out();
    if (dup < 3) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].h.src_seq, 2u);
      EXPECT_EQ(out[0].data_len, 1000u);
    }
  }
}

// Both sides open at once: each gets the other's SYN in SYN_SENT and
// answers it with a SYN reply that names the peer and acknowledges its SYN
// (as an opening SYN it would be taken for a repeat, and both would give
// up). Many seeds, with and without loss and reads as batches; both
// streams arrive whole and in order.
TEST(PtpPair, BothSidesOpeningAtOnceConnect) {
  auto want = [](int i) {
    return Msg(i % 10 == 0 ? 5000 : 100 + static_cast<std::uint32_t>(i), i);
  };
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Net n;
    n.rng.seed(seed);
    n.loss_to_b = 0.10 * (seed % 3);
    n.batches = seed % 2 != 0;
    std::vector<Bytes> to_b, to_a;
    for (int i = 0; i < 40; ++i) to_b.push_back(want(i));
    for (int i = 0; i < 20; ++i) to_a.push_back(want(1000 + i));
    ASSERT_EQ(SendMsgs(n.a, kB, to_b, n.now), ZOXQM_OK);
    ASSERT_EQ(SendMsgs(n.b, kA, to_a, n.now), ZOXQM_OK);
    if (seed == 1) {
      // The first datagrams each way are the opening SYNs, then each
      // side's answer to the other's.
      n.Flow();
      const Packet syn_a = Parse(n.io_a.sent[0].bytes), syn_b = Parse(n.io_b.sent[0].bytes);
      const Packet reply_b = Parse(n.io_b.sent[1].bytes);
      EXPECT_EQ(syn_a.h.ack_seq, 0u);
      EXPECT_EQ(syn_a.h.dst_inst, 0u);
      EXPECT_EQ(reply_b.h.flag & kSyn, kSyn);
      EXPECT_EQ(reply_b.h.dst_inst, syn_a.h.src_inst);
      EXPECT_EQ(reply_b.h.src_inst, syn_b.h.src_inst);
      EXPECT_EQ(reply_b.h.ack_seq, syn_a.h.src_seq + 1);
    }
    while ((n.io_b.delivered.size() < to_b.size() || n.io_a.delivered.size() < to_a.size()) &&
           n.now < 120) {
      if (!n.Flow()) n.Advance();
    }
    EXPECT_EQ(n.io_b.delivered, to_b);
    EXPECT_EQ(n.io_a.delivered, to_a);
    EXPECT_TRUE(n.io_a.losses.empty());
    EXPECT_TRUE(n.io_b.losses.empty());
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
