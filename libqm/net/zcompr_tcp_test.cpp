// ctest-labels: unit concurrency
// ctest-timeout: 300
// The compression filter's client form over real sockets (loopback TCP and
// a local socket) with the library's threads: the wire form checked and
// made by Python's zlib, where streams end, the framed stream over it in
// both directions, bad input, back-pressure and teardown.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_internal.hpp"
#include "libqm/net/ipq_testkit.hpp"
#include "libqm/net/sd_sockvec.h"
#include "libqm/net/zcompr_testkit.hpp"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "zoxqm/compress.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

using zoxqm::ipq::testing::MakeMsg;
using zoxqm::ipq::testing::Receiver;
using zoxqm::zcompr::testing::CaptureStreams;
using zoxqm::zcompr::testing::KindPair;
using zoxqm::zcompr::testing::PythonCompress;
using zoxqm::zcompr::testing::PythonStreams;
using zoxqm::zcompr::testing::WriteAll;

constexpr _zoxqmTcpSocketGuildingType kZ = ZOXQMTCPSOCKET_GUILD_ZCOMPR;
constexpr _zoxqmTcpSocketGuildingType kPlain = ZOXQMTCPSOCKET_GUILD_NONE;

std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The message's wire form, as the framed stream sends it.
std::string WireOf(zoxqmMsg m) {
  const void* p = nullptr;
  zoxqm_u32 n = 0;
  if (zoxqmMsg_GetAsBytes(m, &p) != ZOXQM_OK || zoxqmMsg_GetByteSize(m, &n) != ZOXQM_OK) return {};
  return std::string(static_cast<const char*>(p), n);
}

// Sends `pieces` in one vectored send: one hook call, which the flush timer
// cannot cut.
void SendPieces(_zoxqmTcpSocket s, const std::vector<std::string>& pieces) {
  _zoxqmSocketVector sv = _zoxqmSocketVector_Create(16);
  zoxqm_u32 total = 0;
  for (const std::string& p : pieces) {
    ASSERT_TRUE(_zoxqmSocketVector_Add(sv, p.data(), static_cast<zoxqm_u32>(p.size())));
    total += static_cast<zoxqm_u32>(p.size());
  }
  zoxqm_u32 sent = 0;
  EXPECT_EQ(_zoxqmTcpSocket_Sendv(s, sv, &sent), ZOXQMTCPSOCKET_OK);
  EXPECT_EQ(sent, total);
  _zoxqmSocketVector_Destroy(sv);
}

class Zcompr : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zoxqmZC_Register(10));
    ASSERT_QM_OK(zoxqm_Open());
  }
  void TearDown() override {
    if (b_ != nullptr) _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    if (a_ != nullptr) _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    pair_.reset();
    EXPECT_QM_OK(zoxqm_Close());
    EXPECT_TRUE(zoxqmZC_Register(10));
  }
  void Connect(_zoxqmTcpSocketGuildingType clientKind, _zoxqmTcpSocketGuildingType serverKind) {
    pair_ = std::make_unique<KindPair>();
    pair_->Connect(GetParam(), clientKind, serverKind);
  }
  // A stream on the client end (the pair gives it up).
  void ClientStream() {
    ASSERT_QM_OK(_zoxqmIPQ_Create(&a_, nullptr, pair_->client));
    pair_->client = nullptr;
  }
  void ServerStream(Receiver& r) {
    ASSERT_QM_OK(_zoxqmIPQ_Create(&b_, nullptr, pair_->server));
    pair_->server = nullptr;
    r.Attach(b_);
  }
  // Streams of what `pieces` became on the wire (checked by Python).
  std::vector<size_t> StreamsOf(const std::vector<std::string>& pieces) {
    std::string plain;
    for (const std::string& p : pieces) plain += p;
    SendPieces(pair_->client, pieces);
    const std::string wire = CaptureStreams(pair_->server->socket, plain.size());
    std::string error;
    std::vector<size_t> sizes = PythonStreams(wire, plain, &error);
    EXPECT_EQ(error, "");
    return sizes;
  }
  // Receivers outlive the library's threads (closed in TearDown), which
  // may still be running their callbacks when a test body ends.
  Receiver& NewReceiver() { return receivers_.emplace_back(); }
  std::deque<Receiver> receivers_;
  std::unique_ptr<KindPair> pair_;
  _zoxqmIPQ a_ = nullptr;
  _zoxqmIPQ b_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Sockets, Zcompr, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Local" : "Tcp"; });

TEST_P(Zcompr, StreamsEndAtTheTimerTheFlushSizeOrTheOutputLimit) {
  ASSERT_NO_FATAL_FAILURE(Connect(kZ, kPlain));
  const std::string hundred(100, 'h');
  const std::string noise = Random(40000, 7);  // deflate cannot shrink it
  const std::string zeros(65536, '\0');
  struct Case {
    const char* name;
    int level;
    std::vector<std::string> pieces;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"three small sends share the timer's stream", 10, {hundred, hundred, hundred}, {300}},
      {"input above the flush size (128) ends the stream",
       1,
       {hundred, hundred, hundred},
       {200, 100}},
      {"input at the flush size does not", 1, {std::string(128, 'x'), "y"}, {129}},
      {"level 10: 65536 is the flush size", 10, {zeros, "a", "b"}, {65537, 1}},
      {"output above 16384 bytes ends the stream", 10, {noise, hundred}, {40000, 100}},
      {"an empty piece is taken as it is", 10, {hundred, "", hundred}, {200}},
  };
  // A blocking writer's streams end at the same places: a stream per write
  // would shrink every stream to one queue flush.
  for (const _zoxqmTcpSocketBlockingMode mode :
       {ZOXQMTCPSOCKET_NONBLOCKING, ZOXQMTCPSOCKET_BLOCKING}) {
    ASSERT_EQ(_zoxqmTcpSocket_SetBlockingMode(pair_->client, mode), ZOXQMTCPSOCKET_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == ZOXQMTCPSOCKET_BLOCKING ? " (blocking)" : ""));
      ASSERT_TRUE(zoxqmZC_Register(c.level));
      EXPECT_EQ(StreamsOf(c.pieces), c.want);
    }
  }
}

TEST_P(Zcompr, RegisterLevels) {
  ASSERT_NO_FATAL_FAILURE(Connect(kZ, kPlain));
  struct Case {
    int level;
    bool ok;
    size_t flushSize;  // the level in force afterwards
  };
  // 0 keeps the level in force: 10 at first, 1 after a registration of 1.
  const Case cases[] = {{0, true, 65536}, {11, false, 65536}, {-1, false, 65536},
                        {1, true, 128},   {0, true, 128},     {-2147483647 - 1, false, 128},
                        {10, true, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    EXPECT_EQ(zoxqmZC_Register(c.level), c.ok ? ZOXQM_TRUE : ZOXQM_FALSE);
    EXPECT_EQ(log.text().find("compression level must be between 1 and 10.") != std::string::npos,
              !c.ok)
        << log.text();
    // At the flush size a stream goes on; one byte past it ends there.
    const std::string at(c.flushSize, 'f');
    EXPECT_EQ(StreamsOf({at, "1", "2"}), (std::vector<size_t>{c.flushSize + 1, 1}));
  }
}

TEST_P(Zcompr, FramedStreamBytesAreCompleteZlibStreams) {
  ASSERT_NO_FATAL_FAILURE(Connect(kZ, kPlain));
  ASSERT_NO_FATAL_FAILURE(ClientStream());
  std::string plain;
  const zoxqm_u32 sizes[] = {10, 1000, 3000, 200000, 64, 70000, 5};
  for (zoxqm_u32 i = 0; i < std::size(sizes); i++) {
    zoxqmMsg m = MakeMsg(i, sizes[i]);
    ASSERT_NE(m, nullptr);
    plain += WireOf(m);
    ASSERT_QM_OK(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE));
    zoxqmMsg_Destroy(m);
  }
  const std::string wire = CaptureStreams(pair_->server->socket, plain.size());
  std::string error;
  const std::vector<size_t> streams = PythonStreams(wire, plain, &error);
  EXPECT_EQ(error, "");
  EXPECT_GE(streams.size(), 4u) << "the large messages pass the flush size or the output limit";
  EXPECT_LT(wire.size(), plain.size() / 2) << "the payload pattern compresses";
}

TEST_P(Zcompr, PythonStreamsReachTheFramedStreamWhole) {
  ASSERT_NO_FATAL_FAILURE(Connect(kPlain, kZ));
  Receiver& r = NewReceiver();
  ASSERT_NO_FATAL_FAILURE(ServerStream(r));
  // Messages whose inflated size far exceeds one read: the reader takes
  // them in several reads with no new socket data in between.
  const zoxqm_u32 payloads[] = {1, 2000, 17, 600000, 300, 5000, 1000000, 40};
  std::string plain;
  for (zoxqm_u32 i = 0; i < std::size(payloads); i++) {
    zoxqmMsg m = MakeMsg(i, payloads[i]);
    plain += WireOf(m);
    zoxqmMsg_Destroy(m);
  }
  std::string error;
  // Streams cut where no frame boundary is, at every level Python has.
  const std::string wire = PythonCompress(plain, "1,7,4093,300000,20,65536,3", "0,1,6,9,3", &error);
  ASSERT_EQ(error, "");
  // Writes cut at odd places: one byte, a stream's middle, two whole
  // streams and more in one write. Each waits until the reader consumed
  // the one before, so the reader sees the cuts.
  const size_t cuts[] = {1, 1, 5, 2, 511, 3, 20000, 70001, 9};
  const int raw = pair_->client->socket;
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); i++) {
    const size_t n = i < std::size(cuts) ? std::min(cuts[i], wire.size() - at) : wire.size() - at;
    WriteAll(raw, wire.substr(at, n));
    at += n;
    const zoxqm_u64 want = at;
    ASSERT_TRUE(WaitFor([&] {
      __zoxqmTcpSocket_Lock(b_->tcpSocket);
      const zoxqm_u64 in = b_->tcpSocket->socketStats[ZOXQMTCPSOCKET_COMPRIN];
      __zoxqmTcpSocket_Unlock(b_->tcpSocket);
      return in == want;
    })) << "cut "
        << i;
  }
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == std::size(payloads); }));
  std::lock_guard<std::mutex> g(r.mu);
  EXPECT_EQ(r.badPayload, 0);
  EXPECT_EQ(r.peerGone, 0);
  for (zoxqm_u32 i = 0; i < std::size(payloads); i++)
    EXPECT_EQ(r.got[i], std::make_pair(i, payloads[i]));
}

TEST_P(Zcompr, FramedStreamsBothCompressedBothWays) {
  ASSERT_NO_FATAL_FAILURE(Connect(kZ, kZ));
  ASSERT_NO_FATAL_FAILURE(ClientStream());
  Receiver& atServer = NewReceiver();
  Receiver& atClient = NewReceiver();
  ASSERT_NO_FATAL_FAILURE(ServerStream(atServer));
  atClient.Attach(a_);
  const zoxqm_u32 count = 2000;
  auto payload = [](zoxqm_u32 i) { return i % 97 == 0 ? 50000 + i : i % 300; };
  for (zoxqm_u32 i = 0; i < count; i++) {
    zoxqmMsg m = MakeMsg(i, payload(i));
    ASSERT_QM_OK(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE));
    ASSERT_QM_OK(_zoxqmIPQ_Enqueue(b_, m, ZOXQM_FALSE));
    zoxqmMsg_Destroy(m);
  }
  for (Receiver* r : {&atServer, &atClient}) {
    ASSERT_TRUE(r->WaitFor([&] { return r->got.size() == count; }));
    std::lock_guard<std::mutex> g(r->mu);
    EXPECT_EQ(r->badPayload, 0);
    for (zoxqm_u32 i = 0; i < count; i++) ASSERT_EQ(r->got[i], std::make_pair(i, payload(i)));
  }
  // A graceful close of a compressed link: the close markers go through the
  // filter too.
  std::atomic<bool> serverGone{false};
  atServer.onGone = [&](_zoxqmIPQ) { serverGone = true; };
  _zoxqmIPQ closing = a_;
  a_ = nullptr;
  std::atomic<zoxqm_status> closed{ZOXQM_INVALID_ARG};
  std::thread closer([&] { closed = _zoxqmIPQ_Destroy(closing, ZOXQM_TRUE); });
  EXPECT_TRUE(WaitFor([&] { return serverGone.load(); }));
  // The server end answered the marker; its close ends the client's.
  _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
  b_ = nullptr;
  closer.join();
  EXPECT_QM_OK(closed.load());
}

// Blocking mode on both ends: a sender waits for room with the socket's lock let
// go, and a blocking reader waits for bytes the same way, so a writer and
// a reader on two threads never hold each other up.
TEST_P(Zcompr, BlockingStreamsOnBothEnds) {
  ASSERT_NO_FATAL_FAILURE(Connect(kZ, kZ));
  ASSERT_NO_FATAL_FAILURE(ClientStream());
  ASSERT_QM_OK(_zoxqmIPQ_Create(&b_, nullptr, pair_->server));
  pair_->server = nullptr;
  (void)_zoxqmIPQ_SetBlockingMode(a_, ZOXQM_TRUE);
  (void)_zoxqmIPQ_SetBlockingMode(b_, ZOXQM_TRUE);
  const std::string noise = Random(1 << 20, 5);
  const zoxqm_u32 count = 40;
  std::vector<zoxqm_u32> seqs;
  std::thread reader([&] {
    while (seqs.size() < count) {
      zoxqmMsg m = nullptr;
      if (_zoxqmIPQ_Dequeue(b_, &m) != ZOXQM_OK) break;
      if (m == nullptr) continue;
      zoxqm_u32 seq = 0;
      const void* p = nullptr;
      zoxqm_u32 n = 0;
      if (zoxqmMsg_GetU32Ex(m, "seq", &seq, 0) == ZOXQM_OK &&
          zoxqmMsg_GetOpaqueEx(m, "data", &p, &n, 0) == ZOXQM_OK && n == 100000 &&
          memcmp(p, noise.data() + seq * 1000, n) == 0)
        seqs.push_back(seq);
      zoxqmMsg_Destroy(m);
    }
  });
  for (zoxqm_u32 i = 0; i < count; i++) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "seq", i, 0));
    ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "data", noise.data() + i * 1000, 100000, 0));
    ASSERT_QM_OK(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE));
    zoxqmMsg_Destroy(m);
  }
  reader.join();
  ASSERT_EQ(seqs.size(), count);
  for (zoxqm_u32 i = 0; i < count; i++) EXPECT_EQ(seqs[i], i);
}

// Bad input ends the link once, with the log line, and later sends fail at
// once.
TEST_P(Zcompr, BadInputEndsTheLinkOnce) {
  const std::string frame = [] {
    zoxqmMsg m = MakeMsg(1, 100);
    std::string w = WireOf(m);
    zoxqmMsg_Destroy(m);
    return w;
  }();
  std::string error;
  const std::string good = PythonCompress(frame, "1000", "6", &error);
  ASSERT_EQ(error, "");
  std::string badSum = good;
  badSum[badSum.size() - 1] ^= 0x01;
  // A frame announcing more than the inbound limit, then megabytes of
  // zeros: a few kilobytes on the wire.
  std::string bomb(8, '\0');
  zoxqm::ipq::writeHeader(reinterpret_cast<std::uint8_t*>(bomb.data()), 0x7FFFFFF0);
  bomb += std::string(8 << 20, '\0');
  const std::string bombWire = PythonCompress(bomb, "99999999", "9", &error);
  ASSERT_EQ(error, "");
  ASSERT_LT(bombWire.size(), 20000u);
  struct Case {
    const char* name;
    std::string wire;
    bool closeAfter;
    const char* log;
    zoxqm_u32 deliveredBefore;
  };
  const Case cases[] = {
      {"garbage after a stream end", good + "garbage!", false, "Inflate stream error: ", 1},
      {"a truncated stream", good.substr(0, good.size() - 3), true, "Inflate stream error: ", 1},
      {"a wrong Adler-32", badSum, false, "Inflate stream error: ", 1},
      {"a bomb whose frame is above the inbound limit", bombWire, false,
       "message with invalid size", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect(kPlain, kZ));
    LogCapture log;
    Receiver& r = NewReceiver();
    ASSERT_NO_FATAL_FAILURE(ServerStream(r));
    WriteAll(pair_->client->socket, c.wire);
    if (c.closeAfter) shutdown(pair_->client->socket, SHUT_WR);
    ASSERT_TRUE(r.WaitFor([&] { return r.peerGone > 0; }));
    {
      std::lock_guard<std::mutex> g(r.mu);
      EXPECT_EQ(r.peerGone, 1);
      EXPECT_LE(r.got.size(), c.deliveredBefore);
    }
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    // The socket's later sends fail at once, reporting nothing sent.
    zoxqm_u32 sent = 12345;
    const char hello[] = "hello";
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Send(b_->tcpSocket, hello, 5, &sent);
    if (std::string(c.log) == "Inflate stream error: ") {
      EXPECT_EQ(e, ZOXQMTCPSOCKET_FAIL);
    }
    if (e != ZOXQMTCPSOCKET_OK) {
      EXPECT_EQ(sent, 0u);
    }
    _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    b_ = nullptr;
    pair_.reset();
  }
}

// A reader that stops for a while behind small socket buffers under a
// writer of many messages: the compressed link survives, the writer waits,
// and every message arrives once and in order.
TEST_P(Zcompr, BackPressureKeepsTheLink) {
  ASSERT_NO_FATAL_FAILURE(Connect(kZ, kZ));
  ASSERT_NO_FATAL_FAILURE(ClientStream());
  Receiver& r = NewReceiver();
  ASSERT_NO_FATAL_FAILURE(ServerStream(r));
  // Small (after the stream raised a local socket's send buffer), but not
  // so small that TCP crawls once the reader is back.
  const int small = GetParam() ? 4096 : 65536;
  setsockopt(a_->tcpSocket->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(b_->tcpSocket->socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_QM_OK(_zoxqmIPQ_PauseRead(b_));
  ASSERT_QM_OK(_zoxqmIPQ_SetBlockingOnExcessiveBacklog(a_, ZOXQM_TRUE));
  const zoxqm_u32 count = kInstrumented ? 200000 : 1000000;
  // Noise in every payload keeps deflate from shrinking the backlog away.
  const std::string noise = Random(1 << 16, 3);
  std::atomic<zoxqm_u32> enqueued{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "seq", 0, 0));
    ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "data", noise.data(), 48, 0));
    for (zoxqm_u32 i = 0; i < count; i++) {
      if (zoxqmMsg_UpdateU32Ex(m, "seq", i, 0) != ZOXQM_OK ||
          zoxqmMsg_UpdateOpaqueEx(m, "data", noise.data() + (i * 4099) % 65000, 48, 0) !=
              ZOXQM_OK ||
          _zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE) != ZOXQM_OK) {
        failed = true;
        break;
      }
      enqueued = i + 1;
    }
    zoxqmMsg_Destroy(m);
  });
  // The writer stalls behind its backlog while the socket is full. The
  // backlog can pass its mark before the IO thread wrote anything (a
  // loaded machine may not have run it yet), so both are waited for.
  int unsentInSocket = 0;
  int ioctlRc = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        if (failed) return true;
        ioctlRc = ioctl(a_->tcpSocket->socket, SIOCOUTQ, &unsentInSocket);
        return ioctlRc != 0 || (unsentInSocket > 0 && _zoxqmIPQ_CalcPending(a_) > (8u << 20));
      },
      60));
  EXPECT_EQ(ioctlRc, 0);
  EXPECT_GT(unsentInSocket, 0);
  const zoxqm_u32 stalled = enqueued;
  EXPECT_LT(stalled, count);
  ASSERT_QM_OK(_zoxqmIPQ_ResumeRead(b_));
  writer.join();
  EXPECT_FALSE(failed);
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == count || r.peerGone > 0; }, 240));
  std::lock_guard<std::mutex> g(r.mu);
  EXPECT_EQ(r.peerGone, 0);
  ASSERT_EQ(r.got.size(), count);
  for (zoxqm_u32 i = 0; i < count; i++)
    if (r.got[i].first != i) FAIL() << "message " << i << " is " << r.got[i].first;
}

// Teardown: sockets closed while the filter still holds a timer or unsent
// bytes leave nothing behind (the sanitizer builds check).
TEST_P(Zcompr, CloseWithATimerPendingOrAWriteHeldBack) {
  {
    ASSERT_NO_FATAL_FAILURE(Connect(kZ, kPlain));
    zoxqm_u32 sent = 0;
    ASSERT_EQ(_zoxqmTcpSocket_Send(pair_->client, "tiny", 4, &sent), ZOXQMTCPSOCKET_OK);
    EXPECT_EQ(sent, 4u);
    // Closed within the 25 ms: the timer does nothing after, and what was
    // taken still goes out.
    _zoxqmTcpSocket_Destroy(pair_->client);
    pair_->client = nullptr;
    const std::string wire = CaptureStreams(pair_->server->socket, 4);
    std::string error;
    EXPECT_EQ(PythonStreams(wire, "tiny", &error), std::vector<size_t>{4});
    EXPECT_EQ(error, "");
    pair_.reset();
  }
  {
    ASSERT_NO_FATAL_FAILURE(Connect(kZ, kPlain));
    const int small = 4096;
    setsockopt(pair_->client->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair_->server->socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string noise = Random(100000, 11);
    zoxqm_u64 taken = 0;
    for (int i = 0; i < 50; i++) {
      zoxqm_u32 sent = 0;
      const _zoxqmTcpSocketError e =
          _zoxqmTcpSocket_Send(pair_->client, noise.data(), 100000, &sent);
      if (e == ZOXQMTCPSOCKET_WOULDBLOCK) break;
      ASSERT_EQ(e, ZOXQMTCPSOCKET_OK);
      taken += sent;
    }
    EXPECT_GT(taken, 0u);
    // The peer goes while compressed bytes wait; then the writer closes.
    _zoxqmTcpSocket_Destroy(pair_->server);
    pair_->server = nullptr;
    _zoxqmTcpSocket_Destroy(pair_->client);
    pair_->client = nullptr;
    pair_.reset();
  }
}

}  // namespace
