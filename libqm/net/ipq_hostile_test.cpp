// ctest-labels: unit concurrency
// Hostile peers of the framed stream. Well-formed frames with hostile
// bodies (garbage, or a real message with a few bytes flipped) end only
// their own message: the next message of the stream arrives and the stream
// stays, in the default mode, in blocking mode read by events and in
// blocking mode read by Dequeue. Large frames sent in part by several peers
// hold no more memory than one bound for the whole process.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_internal.hpp"
#include "libqm/net/ipq_testkit.hpp"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "log_capture.hpp"
#include "qm_test.hpp"

namespace {

using zoxqm::ipq::testing::MakeMsg;
using zoxqm::ipq::testing::Receiver;
using zoxqm::tcp::testing::OpenLibrary;
using zoxqm::tcp::testing::Pair;

std::string wireOf(zoxqmMsg m) {
  const void* bytes = nullptr;
  zoxqm_u32 size = 0;
  EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &bytes));
  EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
  return std::string(static_cast<const char*>(bytes), size);
}

// MakeMsg(seq, payload) as wire bytes.
std::string wire(zoxqm_u32 seq, zoxqm_u32 payload) {
  zoxqmMsg m = MakeMsg(seq, payload);
  std::string s = wireOf(m);
  zoxqmMsg_Destroy(m);
  return s;
}

// A well-formed frame around `body`.
std::string frame(const std::string& body) {
  std::string f(8, '\0');
  zoxqm::ipq::writeHeader(reinterpret_cast<std::uint8_t*>(f.data()),
                          static_cast<std::uint32_t>(8 + body.size()));
  return f + body;
}

struct Hostile {
  std::string name;
  std::string bytes;
};

// Garbage bodies, a message of every field kind with 1 to 4 of its body
// bytes flipped, and bodies that lie about their fields' sizes.
std::vector<Hostile> hostileFrames(std::mt19937& rng) {
  std::vector<Hostile> out;
  std::string random(300, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  out.push_back({"random body", frame(random)});
  out.push_back({"body of 0xFF", frame(std::string(64, '\xFF'))});
  out.push_back({"body of zeros", frame(std::string(64, '\0'))});
  out.push_back({"one-byte body", frame(std::string(1, '\x01'))});
  out.push_back({"body of 0x7F", frame(std::string(40, '\x7F'))});

  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "name", "a string field", 0));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "seq", 7, 0));
  EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "f", 1.5, 0));
  EXPECT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "data", "0123456789", 10, 0));
  zoxqmMsg inner = MakeMsg(3, 20);
  EXPECT_QM_OK(zoxqmMsg_AddMsgEx(m, "inner", inner, 0));
  zoxqmMsg_Destroy(inner);
  const std::string good = wireOf(m);
  zoxqmMsg_Destroy(m);
  for (int flips = 1; flips <= 4; ++flips) {
    for (int round = 0; round < 3; ++round) {
      std::string w = good;
      for (int k = 0; k < flips; ++k) {
        const size_t at = 8 + rng() % (w.size() - 8);  // the body only
        w[at] = static_cast<char>(w[at] ^ static_cast<char>(1 + rng() % 255));
      }
      out.push_back({std::to_string(flips) + " bytes flipped, round " + std::to_string(round), w});
    }
  }
  // Every byte of the body set to 0xFF in turn: each field's header and
  // size word claims the most it can.
  for (size_t at = 8; at < good.size(); at += 7) {
    std::string w = good;
    w[at] = '\xFF';
    out.push_back({"byte " + std::to_string(at) + " set to 0xFF", w});
  }
  return out;
}

enum class Mode { kEvents, kBlockingEvents, kDequeue };
const char* modeName(Mode m) {
  switch (m) {
    case Mode::kEvents:
      return "default mode";
    case Mode::kBlockingEvents:
      return "blocking mode, read events";
    case Mode::kDequeue:
      return "blocking mode, Dequeue";
  }
  return "?";
}

class IpqHostile : public OpenLibrary, public ::testing::WithParamInterface<bool> {};

// Reads with Dequeue until the message of `seq` comes; false when the
// stream fails or the socket's receive time-out passes without one.
bool dequeueUntil(_zoxqmIPQ q, zoxqm_u32 seq, int* bad) {
  for (int step = 0; step < 1000; ++step) {
    zoxqmMsg m = nullptr;
    const zoxqm_status st = _zoxqmIPQ_Dequeue(q, &m);
    if (st != ZOXQM_OK) {
      ADD_FAILURE() << "Dequeue: " << zoxqmStatus_GetText(st);
      return false;
    }
    if (m == nullptr) continue;
    zoxqm_u32 got = 0;
    const bool ok = zoxqmMsg_GetU32Ex(m, "seq", &got, 0) == ZOXQM_OK;
    zoxqmMsg_Destroy(m);
    if (ok && got == seq) return true;
    ++*bad;
  }
  return false;
}

TEST_P(IpqHostile, HostileBodiesEndTheirMessageNotTheStream) {
  const unsigned seed = std::random_device{}();
  std::cerr << "seed " << seed << "\n";
  std::mt19937 rng(seed);
  const std::vector<Hostile> cases = hostileFrames(rng);
  for (const Mode mode : {Mode::kEvents, Mode::kBlockingEvents, Mode::kDequeue}) {
    SCOPED_TRACE(modeName(mode));
    Pair pair;
    pair.Connect(GetParam(), 2);
    _zoxqmIPQ q = nullptr;
    ASSERT_QM_OK(_zoxqmIPQ_Create(&q, nullptr, pair.client));
    pair.client = nullptr;
    const int raw = pair.server->socket;
    Receiver r;
    if (mode != Mode::kDequeue) r.Attach(q);
    if (mode != Mode::kEvents) (void)_zoxqmIPQ_SetBlockingMode(q, ZOXQM_TRUE);
    if (mode == Mode::kDequeue) {
      // Blocking reads give up after a while instead of hanging the test.
      struct timeval tv = {10, 0};
      setsockopt(__zoxqmTcpSocket_GetSocket(q->tcpSocket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    int bad = 0;
    zoxqm_u32 seq = 0;
    for (const Hostile& c : cases) {
      SCOPED_TRACE(c.name);
      ++seq;
      const std::string bytes = c.bytes + wire(seq, 30);
      ASSERT_EQ(send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      if (mode == Mode::kDequeue) {
        ASSERT_TRUE(dequeueUntil(q, seq, &bad));
      } else {
        ASSERT_TRUE(r.WaitFor([&] { return !r.got.empty() && r.got.back().first == seq; }))
            << "peer gone " << r.peerGone;
        std::lock_guard<std::mutex> g(r.mu);
        ASSERT_EQ(r.peerGone, 0);
      }
    }
    // The receiver stays until no callback of the stream runs any more.
    std::atomic<bool> gone{false};
    ASSERT_QM_OK(_zoxqmIPQ_SetCompletionArg(q, &gone));
    ASSERT_QM_OK(_zoxqmIPQ_DestroyEx(q, ZOXQM_FALSE, [](_zoxqmIPQ, void* arg) {
      static_cast<std::atomic<bool>*>(arg)->store(true);
    }));
    EXPECT_TRUE(zoxqm::ipq::testing::Eventually([&] { return gone.load(); }));
  }
}

// Writes `bytes` to a non-blocking raw socket as the reader takes them;
// stops when the reader's stream has ended (`gone`) or nothing moves for
// 20 s. The bytes sent.
size_t sendAsTaken(int fd, const std::string& bytes, Receiver* reader) {
  size_t at = 0;
  auto idleSince = std::chrono::steady_clock::now();
  auto gone = [reader] {
    std::lock_guard<std::mutex> g(reader->mu);
    return reader->peerGone > 0;
  };
  while (at < bytes.size() && !gone()) {
    if (std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(20)) break;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) break;
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) {
      at += static_cast<size_t>(n);
      idleSince = std::chrono::steady_clock::now();
    }
  }
  return at;
}

// Several peers each send most of one large frame and stop: the bytes the
// process holds for their partly read frames stay within one bound for all
// streams together; the streams that would pass it are closed with a line
// that says why, and the others still get their message whole.
TEST_P(IpqHostile, PartlyReadFramesAreBoundedAcrossStreams) {
  constexpr zoxqm_u64 kBudget = 8 << 20;
  constexpr int kPeers = 4;
  constexpr zoxqm_u32 kPayload = 6 << 20;
  constexpr size_t kTail = 1 << 20;  // held back until the end
  const zoxqm_u64 previous = _zoxqmIPQ_SetFrameBudget(kBudget);
  LogCapture log;
  struct Peer {
    Pair pair;
    _zoxqmIPQ q = nullptr;
    Receiver r;
    std::string frame;
    size_t sent = 0;
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto p = std::make_unique<Peer>();
    p->pair.Connect(GetParam(), 2);
    ASSERT_QM_OK(_zoxqmIPQ_Create(&p->q, nullptr, p->pair.client));
    p->pair.client = nullptr;
    p->r.Attach(p->q);
    p->frame = wire(static_cast<zoxqm_u32>(i), kPayload);
    peers.push_back(std::move(p));
  }
  std::vector<std::thread> writers;
  for (auto& p : peers)
    writers.emplace_back([&p] {
      p->sent =
          sendAsTaken(p->pair.server->socket, p->frame.substr(0, p->frame.size() - kTail), &p->r);
    });
  for (std::thread& w : writers) w.join();

  size_t refused = 0;
  zoxqm_u64 held = 0;
  for (auto& p : peers) {
    {
      std::lock_guard<std::mutex> g(p->r.mu);
      refused += p->r.peerGone > 0 ? 1 : 0;
    }
    zoxqm::ipq::StreamLock lock(p->q);
    if (p->q->in.buf != nullptr) held += p->q->in.buf->size;
  }
  // What all the streams hold: within the bound, give or take one read
  // buffer each.
  EXPECT_LE(held, kBudget + kPeers * zoxqm::ipq::kReadMax);
  EXPECT_LE(_zoxqmIPQ_GetFrameBytesHeld(), kBudget);
  EXPECT_GE(refused, 1u);
  EXPECT_LT(refused, static_cast<size_t>(kPeers));
  EXPECT_EQ(log.count("refused: partly read frames would hold more than 8388608 bytes in all"),
            refused)
      << log.text();

  // The streams that were let be get the rest, and their message whole.
  for (int i = 0; i < kPeers; ++i) {
    Peer& p = *peers[static_cast<size_t>(i)];
    bool gone;
    {
      std::lock_guard<std::mutex> g(p.r.mu);
      gone = p.r.peerGone > 0;
    }
    if (gone) continue;
    SCOPED_TRACE(i);
    ASSERT_EQ(p.sent, p.frame.size() - kTail);
    ASSERT_EQ(sendAsTaken(p.pair.server->socket, p.frame.substr(p.sent), &p.r), kTail);
    ASSERT_TRUE(p.r.WaitFor([&] { return p.r.got.size() == 1; }, 30));
    EXPECT_EQ(p.r.got[0], std::make_pair(static_cast<zoxqm_u32>(i), kPayload));
    EXPECT_EQ(p.r.badPayload, 0);
  }
  for (auto& p : peers) {
    std::atomic<bool> gone{false};
    ASSERT_QM_OK(_zoxqmIPQ_SetCompletionArg(p->q, &gone));
    ASSERT_QM_OK(_zoxqmIPQ_DestroyEx(p->q, ZOXQM_FALSE, [](_zoxqmIPQ, void* arg) {
      static_cast<std::atomic<bool>*>(arg)->store(true);
    }));
    EXPECT_TRUE(zoxqm::ipq::testing::Eventually([&] { return gone.load(); }));
  }
  EXPECT_EQ(_zoxqmIPQ_GetFrameBytesHeld(), 0u);
  _zoxqmIPQ_SetFrameBudget(previous);
}

INSTANTIATE_TEST_SUITE_P(Sockets, IpqHostile, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Local" : "Tcp"; });

}  // namespace
