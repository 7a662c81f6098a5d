// ctest-labels: unit concurrency
// ctest-timeout: 300
// The daemons' form of the compression filter, chosen at registration by
// the daemon's hook table: a link starts with plain frames and switches to
// zlib streams after the marker byte 0xCC, steered by the framed stream's
// flag bits. Both ends of a link run this form.
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_testkit.hpp"
#include "libqm/net/zcompr_testkit.hpp"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/daemon/daemon_library.h"
#include "zoxqm/compress.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

using zoxqm::ipq::testing::MakeMsg;
using zoxqm::ipq::testing::Receiver;
using zoxqm::zcompr::testing::CaptureStreams;
using zoxqm::zcompr::testing::KindPair;
using zoxqm::zcompr::testing::kPython;
using zoxqm::zcompr::testing::PythonCompress;
using zoxqm::zcompr::testing::ReadRaw;
using zoxqm::zcompr::testing::TempFiles;
using zoxqm::zcompr::testing::WriteAll;

constexpr _zoxqmTcpSocketGuildingType kZ = ZOXQMTCPSOCKET_GUILD_ZCOMPR;
constexpr _zoxqmTcpSocketGuildingType kPlain = ZOXQMTCPSOCKET_GUILD_NONE;

std::string WireOf(zoxqmMsg m) {
  const void* p = nullptr;
  zoxqm_u32 n = 0;
  if (zoxqmMsg_GetAsBytes(m, &p) != ZOXQM_OK || zoxqmMsg_GetByteSize(m, &n) != ZOXQM_OK) return {};
  return std::string(static_cast<const char*>(p), n);
}

std::string Frame(zoxqm_u32 seq, zoxqm_u32 payload) {
  zoxqmMsg m = MakeMsg(seq, payload);
  std::string w = WireOf(m);
  zoxqmMsg_Destroy(m);
  return w;
}

// Python checks a capture of the daemons' form: whole frames of `want`
// up to the marker, which stands at a frame boundary, then complete zlib
// streams (78 9C ... Adler-32) holding the rest of `want`. Prints the
// plain byte count.
constexpr const char* kCheckMarker = R"PY(
import sys, zlib
cap = open(sys.argv[1], 'rb').read()
want = open(sys.argv[2], 'rb').read()
bounds = set()
at = 0
while at < len(want):
    bounds.add(at)
    at += int.from_bytes(want[at:at + 4], 'big')
k = next((b for b in sorted(bounds) if cap[:b] == want[:b] and cap[b:b + 1] == b'\xcc'), None)
if k is None:
    sys.exit('no marker at a frame boundary after whole plain frames')
data = cap[k + 1:]
out = b''
while data:
    if data[:2] != b'\x78\x9c':
        sys.exit('a stream begins %s' % data[:2].hex())
    d = zlib.decompressobj()
    plain = d.decompress(data)
    end = len(data) - len(d.unused_data)
    if not d.eof or int.from_bytes(data[end - 4:end], 'big') != zlib.adler32(plain):
        sys.exit('a stream is incomplete or its Adler-32 is wrong')
    out += plain
    data = d.unused_data
if out != want[k:]:
    sys.exit('compressed part differs')
print(k)
)PY";

class DaemonCompress : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    installDaemonLibraryHooks(DaemonLifecycle{});
    ASSERT_TRUE(zoxqmZC_Register(10));
    ASSERT_QM_OK(zoxqm_Open());
  }
  void TearDown() override {
    if (b_ != nullptr) _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    if (a_ != nullptr) _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    pair_.reset();
    EXPECT_QM_OK(zoxqm_Close());
    removeDaemonLibraryHooks();
    EXPECT_TRUE(zoxqmZC_Register(10));  // the client form again
  }
  void Connect(_zoxqmTcpSocketGuildingType clientKind, _zoxqmTcpSocketGuildingType serverKind) {
    pair_ = std::make_unique<KindPair>();
    pair_->Connect(GetParam(), clientKind, serverKind);
  }
  // Reads the server socket through its filter until `n` bytes came or
  // nothing more comes: the concatenated output.
  std::string RecvAll(size_t n) {
    std::string out;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      zoxqm_u32 got = 0;
      const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Recv(pair_->server, buf, sizeof buf, &got);
      if (e == ZOXQMTCPSOCKET_OK) {
        out.append(buf, got);
        continue;
      }
      if (e != ZOXQMTCPSOCKET_WOULDBLOCK) break;
      struct pollfd p = {pair_->server->socket, POLLIN, 0};
      poll(&p, 1, 100);
    }
    return out;
  }
  // One read step through the filter, once the socket has bytes when
  // `wait` says so.
  std::string RecvOnce(bool wait = true) {
    struct pollfd p = {pair_->server->socket, POLLIN, 0};
    if (wait) poll(&p, 1, 5000);
    char buf[4096];
    zoxqm_u32 got = 0;
    last_ = _zoxqmTcpSocket_Recv(pair_->server, buf, sizeof buf, &got);
    return last_ == ZOXQMTCPSOCKET_OK ? std::string(buf, got) : std::string();
  }
  // Receivers outlive the library's threads (closed in TearDown).
  std::deque<Receiver> receivers_;
  std::unique_ptr<KindPair> pair_;
  _zoxqmIPQ a_ = nullptr;
  _zoxqmIPQ b_ = nullptr;
  _zoxqmTcpSocketError last_ = ZOXQMTCPSOCKET_OK;
};

INSTANTIATE_TEST_SUITE_P(Sockets, DaemonCompress, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Local" : "Tcp"; });

// Plain messages, the flag, more messages: the wire shows whole frames, the
// marker at a frame boundary, then zlib streams (checked by Python); a peer
// in the same form reads the plain messages, then the inflated ones, in
// order.
TEST_P(DaemonCompress, FlagOneSwitchesTheLinkAtAFrameBoundary) {
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "captured" : "read by a stream");
    ASSERT_NO_FATAL_FAILURE(Connect(kZ, capture ? kPlain : kZ));
    ASSERT_QM_OK(_zoxqmIPQ_Create(&a_, nullptr, pair_->client));
    pair_->client = nullptr;
    Receiver& r = receivers_.emplace_back();
    if (!capture) {
      ASSERT_QM_OK(_zoxqmIPQ_Create(&b_, nullptr, pair_->server));
      pair_->server = nullptr;
      r.Attach(b_);
    }
    std::string want;
    zoxqm_u32 seq = 0;
    auto send = [&](zoxqm_u32 count, zoxqm_u32 payload) {
      for (zoxqm_u32 i = 0; i < count; i++, seq++) {
        zoxqmMsg m = MakeMsg(seq, payload + seq);
        want += WireOf(m);
        ASSERT_QM_OK(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE));
        zoxqmMsg_Destroy(m);
      }
      ASSERT_TRUE(WaitFor([&] { return _zoxqmIPQ_CalcPending(a_) == 0; }));
    };
    ASSERT_NO_FATAL_FAILURE(send(5, 40));
    // The next message is the last plain one.
    ASSERT_QM_OK(_zoxqmIPQ_SetFlag(a_, 1));
    ASSERT_NO_FATAL_FAILURE(send(1, 40));
    const size_t plainBytes = want.size();
    ASSERT_NO_FATAL_FAILURE(send(20, 3000));
    ASSERT_NO_FATAL_FAILURE(send(1, 200000));
    if (capture) {
      const std::string head = ReadRaw(pair_->server->socket, plainBytes + 1);
      ASSERT_EQ(head.size(), plainBytes + 1);
      const std::string wire =
          CaptureStreams(pair_->server->socket, want.size() - plainBytes, 10, head);
      TempFiles files;
      const qmtest::ProgramResult py = qmtest::runProgram(
          {kPython, "-c", kCheckMarker, files.write("wire", wire), files.write("want", want)});
      EXPECT_TRUE(py.exitedWith(0)) << py.err;
      EXPECT_EQ(py.out, std::to_string(plainBytes) + "\n");
    } else {
      ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == seq; }));
      std::lock_guard<std::mutex> g(r.mu);
      EXPECT_EQ(r.badPayload, 0);
      for (zoxqm_u32 i = 0; i < seq; i++) EXPECT_EQ(r.got[i].first, i);
    }
    // The reading end first: the writer's close must not run the peer-gone
    // callback of a receiver that goes with this round.
    if (b_ != nullptr) _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    b_ = nullptr;
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
    pair_.reset();
  }
}

// The wire split at every byte position across two reads: the frames and
// the header pieces before the marker, the marker itself, the streams
// after it. What the reads give is always the framed bytes, and a marker
// that ends a read gives only the plain bytes before it.
TEST_P(DaemonCompress, BoundarySplitAtEveryPosition) {
  const std::string plain = Frame(1, 20) + Frame(2, 3);
  const std::string packed = Frame(3, 30) + Frame(4, 5);
  std::string error;
  const std::string streams = PythonCompress(packed, "40", "6,1", &error);
  ASSERT_EQ(error, "");
  const std::string wire = plain + '\xcc' + streams;
  for (size_t cut = 1; cut < wire.size(); cut++) {
    SCOPED_TRACE(cut);
    ASSERT_NO_FATAL_FAILURE(Connect(kPlain, kZ));
    WriteAll(pair_->client->socket, wire.substr(0, cut));
    std::string got = RecvAll(cut <= plain.size() ? cut : plain.size());
    if (cut == plain.size() + 1) {
      EXPECT_EQ(got, plain) << "the marker ends the read: only the plain bytes";
      EXPECT_EQ(RecvOnce(false), "");
      EXPECT_EQ(last_, ZOXQMTCPSOCKET_WOULDBLOCK);
    }
    WriteAll(pair_->client->socket, wire.substr(cut));
    got += RecvAll(plain.size() + packed.size() - got.size());
    EXPECT_EQ(got, plain + packed);
    pair_.reset();
  }
}

// Flag bit 2 keeps reception plain; a bad magic before the marker fails
// the link; a zero magic (the close marker) ends the walk and the bytes
// come as they are.
TEST_P(DaemonCompress, PlainReceptionAndBadFrames) {
  std::string error;
  const std::string streams = PythonCompress(Frame(9, 10), "1000", "6", &error);
  ASSERT_EQ(error, "");
  std::string badMagic = Frame(1, 10);
  badMagic[5] = 0x11;
  struct Case {
    const char* name;
    zoxqm_u32 flag;
    std::string wire;
    bool fails;
    std::string want;
  };
  const std::string plainThenMarker = Frame(1, 10) + '\xcc' + streams;
  const std::string closeThenMarker = Frame(1, 10) + std::string(8, '\0') + '\xcc' + streams;
  const Case cases[] = {
      {"flag 2: the marker and the streams arrive as they are", 2, plainThenMarker, false,
       plainThenMarker},
      {"a bad magic before the marker", 0, Frame(2, 4) + badMagic, true, ""},
      {"a zero magic ends the walk", 0, closeThenMarker, false, closeThenMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect(kPlain, kZ));
    _zoxqmTcpSocket_SetFlag(pair_->server, c.flag);
    LogCapture log;
    WriteAll(pair_->client->socket, c.wire);
    if (c.fails) {
      std::string got;
      for (int i = 0; i < 10 && last_ != ZOXQMTCPSOCKET_FAIL; i++) got += RecvOnce();
      EXPECT_EQ(last_, ZOXQMTCPSOCKET_FAIL);
      EXPECT_NE(log.text().find("bad magic in zcompr_recv."), std::string::npos) << log.text();
      // Later sends fail at once.
      zoxqm_u32 sent = 1;
      EXPECT_EQ(_zoxqmTcpSocket_Send(pair_->server, "x", 1, &sent), ZOXQMTCPSOCKET_FAIL);
      EXPECT_EQ(sent, 0u);
    } else {
      EXPECT_EQ(RecvAll(c.want.size()), c.want);
    }
    last_ = ZOXQMTCPSOCKET_OK;
    pair_.reset();
  }
}

// The form is the one registered when the socket was made: a socket made
// under the client form keeps it after the daemons' form is registered.
TEST_P(DaemonCompress, SocketsKeepTheFormTheyWereMadeWith) {
  removeDaemonLibraryHooks();
  ASSERT_TRUE(zoxqmZC_Register(0));
  KindPair before;
  ASSERT_NO_FATAL_FAILURE(before.Connect(GetParam(), kZ, kPlain));
  installDaemonLibraryHooks(DaemonLifecycle{});
  ASSERT_TRUE(zoxqmZC_Register(0));
  KindPair after;
  ASSERT_NO_FATAL_FAILURE(after.Connect(GetParam(), kZ, kPlain));
  for (KindPair* p : {&before, &after}) {
    _zoxqmTcpSocket_SetFlag(p->client, 1);
    zoxqm_u32 sent = 0;
    ASSERT_EQ(_zoxqmTcpSocket_Send(p->client, "hello", 5, &sent), ZOXQMTCPSOCKET_OK);
  }
  EXPECT_EQ(ReadRaw(before.server->socket, 2), "\x78\x9c");
  EXPECT_EQ(ReadRaw(after.server->socket, 3), "\xcc\x78\x9c");
}

}  // namespace
