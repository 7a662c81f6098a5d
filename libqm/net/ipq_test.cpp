// ctest-labels: unit concurrency
// Tests of the framed stream over real connected sockets, with the IO and
// timer threads running its callbacks: ordering, coalescing, priority, bad
// frames, close markers, graceful close, limits and pings.

#include "libqm/net/ipq.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/lib_hooks.h"
#include "libqm/msg/msg.h"
#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/ipq_internal.hpp"
#include "libqm/net/ipq_testkit.hpp"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "libqm/platform/derror.h"
#include "qm_test.hpp"

namespace {

using zoxqm::ipq::testing::Eventually;
using zoxqm::ipq::testing::MakeMsg;
using zoxqm::ipq::testing::Receiver;
using zoxqm::tcp::testing::OpenLibrary;
using zoxqm::tcp::testing::Pair;

// Read attempts of a stream, read under its lock (the IO thread writes them).
zoxqm_u32 readAttempts(_zoxqmIPQ q) {
  zoxqm::ipq::StreamLock lock(q);
  return q->inStats.attempts;
}

class IpqTest : public OpenLibrary, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    // A failed check may leave the sender waiting on the window: closing
    // the stream wakes it.
    if (a_ != nullptr && sender_.joinable()) {
      (void)_zoxqmIPQ_SetBlockingOnExcessiveBacklog(a_,
                                                    ZOXQM_FALSE);  // wakes it; the stream is there
      sender_.join();
    }
    if (a_ != nullptr) _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    if (b_ != nullptr) _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    a_ = b_ = nullptr;
    pair_.reset();
    OpenLibrary::TearDown();
  }
  // Connects a pair (local socket when the parameter says so); `a_` is a
  // stream on the client end. With bothStreams, `b_` is one on the server
  // end; otherwise the server end stays a raw socket (`rawFd()`).
  // A fresh pair for one case of a table: b_ delivers to r_, emptied of
  // what the cases before received.
  Receiver& ConnectForCase() {
    Connect(true);
    {
      std::lock_guard<std::mutex> g(r_.mu);
      r_.got.clear();
    }
    r_.Attach(b_);
    return r_;
  }
  void Connect(bool bothStreams) {
    pair_ = std::make_unique<Pair>();
    pair_->Connect(GetParam(), 2);
    ASSERT_QM_OK(_zoxqmIPQ_Create(&a_, nullptr, pair_->client));
    pair_->client = nullptr;
    if (bothStreams) {
      ASSERT_QM_OK(_zoxqmIPQ_Create(&b_, nullptr, pair_->server));
      pair_->server = nullptr;
    }
  }
  // A second connected pair with a stream on each end (the caller
  // destroys them).
  void streamPair(Pair& p, _zoxqmIPQ* client, _zoxqmIPQ* server) {
    p.Connect(GetParam(), 2);
    ASSERT_QM_OK(_zoxqmIPQ_Create(client, nullptr, p.client));
    p.client = nullptr;
    ASSERT_QM_OK(_zoxqmIPQ_Create(server, nullptr, p.server));
    p.server = nullptr;
  }
  // A pair onward from a forwarder: `out` to write to, `end` read by
  // `last`, its reading paused (the caller destroys both).
  void onwardPair(Pair& onward, _zoxqmIPQ* out, _zoxqmIPQ* end, Receiver& last) {
    ASSERT_NO_FATAL_FAILURE(streamPair(onward, out, end));
    last.Attach(*end);
    ASSERT_QM_OK(_zoxqmIPQ_PauseRead(*end));
  }
  // The far reader `last` got `count` messages of payload(i) bytes in
  // order; then its stream `end` goes (waiting for its completion, so that
  // `last` may go with the test once no callback of it runs any more) and
  // the forwarding stream `out`.
  void expectForwardedThenClose(Receiver& last, zoxqm_u32 count, zoxqm_u32 (*payload)(zoxqm_u32),
                                _zoxqmIPQ end, _zoxqmIPQ out) {
    {
      std::lock_guard<std::mutex> g(last.mu);
      EXPECT_EQ(last.badPayload, 0);
      for (zoxqm_u32 i = 0; i < count && i < last.got.size(); i++)
        ASSERT_EQ(last.got[i], std::make_pair(i, payload(i))) << i;
    }
    std::atomic<bool> gone{false};
    ASSERT_QM_OK(_zoxqmIPQ_SetCompletionArg(end, &gone));
    ASSERT_QM_OK(_zoxqmIPQ_DestroyEx(end, ZOXQM_FALSE, [](_zoxqmIPQ, void* arg) {
      static_cast<std::atomic<bool>*>(arg)->store(true);
    }));
    EXPECT_TRUE(Eventually([&] { return gone.load(); }));
    EXPECT_QM_OK(_zoxqmIPQ_Destroy(out, ZOXQM_FALSE));
  }
  int rawFd() { return pair_->server->socket; }
  void largeFramesArriveWhole();
  // The reader may be slow to drain: writes in a loop until all is taken.
  void rawWriteAll(const std::string& bytes) {
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {rawFd(), POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = send(rawFd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) done += static_cast<size_t>(n);
    }
    ASSERT_EQ(done, bytes.size());
  }
  // Reads exactly n bytes from the raw end within 5 s.
  std::string rawRead(size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {rawFd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t r = recv(rawFd(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  void rawWrite(const std::string& bytes) {
    ASSERT_EQ(send(rawFd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The wire bytes of MakeMsg(seq, payload).
  static std::string wire(zoxqm_u32 seq, zoxqm_u32 payload) {
    zoxqmMsg m = MakeMsg(seq, payload);
    const void* bytes = nullptr;
    zoxqm_u32 size = 0;
    EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &bytes));
    EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
    std::string s(static_cast<const char*>(bytes), size);
    zoxqmMsg_Destroy(m);
    return s;
  }
  void enqueue(_zoxqmIPQ q, zoxqm_u32 seq, zoxqm_u32 payload, bool high = false) {
    zoxqmMsg m = MakeMsg(seq, payload);
    ASSERT_NE(m, nullptr);
    EXPECT_QM_OK(_zoxqmIPQ_Enqueue(q, m, high ? ZOXQM_TRUE : ZOXQM_FALSE));
    zoxqmMsg_Destroy(m);
  }

  // With b_'s reading paused, a sender thread enqueues `count` messages of
  // `payload` bytes into a_ (blocking on a backlog over `window`), counting
  // them in sent_. Returns once the sender waits at the window (false if it
  // never did within 30 s), with the thread still running.
  bool sendUntilTheWindowStops(zoxqm_u32 window, zoxqm_u32 payload, zoxqm_u32 count) {
    r_.Attach(b_);
    EXPECT_QM_OK(_zoxqmIPQ_PauseRead(b_));
    {
      zoxqm::ipq::StreamLock lock(a_);
      a_->pending.window_size = window;
    }
    EXPECT_QM_OK(_zoxqmIPQ_SetBlockingOnExcessiveBacklog(a_, ZOXQM_TRUE));
    sender_ = std::thread([this, payload, count] {
      for (zoxqm_u32 i = 0; i < count; i++) {
        zoxqmMsg m = MakeMsg(i, payload);
        const bool ok = m != nullptr && _zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE) == ZOXQM_OK;
        if (m != nullptr) zoxqmMsg_Destroy(m);
        if (!ok) break;
        sent_++;
      }
    });
    return Eventually(
        [&] {
          zoxqm::ipq::StreamLock lock(a_);
          return a_->pending.sender_waiting != 0;
        },
        30);
  }
  // Resumes b_'s reading, joins the sender and checks that all `count`
  // messages arrived once and in order.
  void resumeAndReceiveAll(zoxqm_u32 count) {
    ASSERT_QM_OK(_zoxqmIPQ_ResumeRead(b_));
    sender_.join();
    ASSERT_EQ(sent_.load(), count);
    ASSERT_TRUE(r_.WaitForCount(count)) << r_.got.size();
    EXPECT_EQ(r_.badPayload, 0);
    for (zoxqm_u32 i = 0; i < count; i++) ASSERT_EQ(r_.got[i].first, i);
  }

  std::thread sender_;
  std::atomic<zoxqm_u32> sent_{0};
  // Outlives the streams, whose callbacks may still run until TearDown.
  Receiver r_;
  std::unique_ptr<Pair> pair_;
  _zoxqmIPQ a_ = nullptr;
  _zoxqmIPQ b_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Sockets, IpqTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Local" : "Tcp"; });

TEST_P(IpqTest, MessagesOfEverySizeArriveInOrder) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  const std::vector<zoxqm_u32> sizes = {0, 16, 100, 2000, 2100, 16000, 200000, 1 << 20};
  zoxqm_u32 seq = 0;
  for (int round = 0; round < 50; round++)
    for (zoxqm_u32 s : sizes) enqueue(a_, seq++, s);
  ASSERT_TRUE(r.WaitForCount(seq)) << r.got.size();
  EXPECT_EQ(r.badPayload, 0);
  for (zoxqm_u32 i = 0; i < seq; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.got[i].first, i);
    EXPECT_EQ(r.got[i].second, sizes[i % sizes.size()]);
  }
  EXPECT_EQ(_zoxqmIPQ_GetInMsg(b_), seq);
  EXPECT_EQ(_zoxqmIPQ_GetOutMsg(a_), seq);
  EXPECT_EQ(_zoxqmIPQ_GetTotalIn(b_), _zoxqmIPQ_GetTotalOut(a_));
  EXPECT_TRUE(Eventually([&] { return _zoxqmIPQ_CalcPending(a_) == 0; }));
}

// A local stream's send buffer is raised so a fast reader does not run dry
// between the writer's wake-ups.
TEST_P(IpqTest, ALocalStreamRaisesItsSendBuffer) {
  Connect(true);
  int size = 0;
  socklen_t len = sizeof size;
  ASSERT_EQ(getsockopt(__zoxqmTcpSocket_GetSocket(_zoxqmIPQ_GetSocket(a_)), SOL_SOCKET, SO_SNDBUF,
                       &size, &len),
            0);
  if (!GetParam()) return;
  // The system caps what a process may set (and reports twice what is set).
  int cap = zoxqm::ipq::kLocalSendBuffer;
  if (FILE* f = fopen("/proc/sys/net/core/wmem_max", "r")) {
    int max = 0;
    if (fscanf(f, "%d", &max) == 1 && max < cap) cap = max;
    fclose(f);
  }
  EXPECT_GE(size, cap);
}

// A sender over the window waits until the writer has drained the backlog,
// then carries on; nothing is lost or reordered and the backlog never grows
// past the window by more than the message that crossed it.
TEST_P(IpqTest, ASenderOverTheWindowWaitsAndLosesNothing) {
  Connect(true);
  constexpr zoxqm_u32 kWindow = 256 * 1024, kPayload = 16000, kCount = 512;  // 8 MB
  // With nobody reading, the socket fills and the sender stops at the window.
  EXPECT_TRUE(sendUntilTheWindowStops(kWindow, kPayload, kCount));
  EXPECT_LT(sent_.load(), kCount);
  resumeAndReceiveAll(kCount);
  const zoxqm_u64 item = wire(0, kPayload).size();
  EXPECT_LE(_zoxqmIPQ_GetPeakBacklog(a_), kWindow + 2 * item);
  EXPECT_TRUE(Eventually([&] { return _zoxqmIPQ_CalcPending(a_) == 0; }));
}

TEST_P(IpqTest, AnEnqueueRefusedWhileWaitingAtTheWindowIsNotCounted) {
  Connect(true);
  constexpr zoxqm_u32 kWindow = 256 * 1024, kPayload = 16000, kCount = 512;
  ASSERT_TRUE(sendUntilTheWindowStops(kWindow, kPayload, kCount));
  // The stream goes while the sender waits: its enqueue is refused, and
  // the statistics keep only what was taken.
  zoxqm::ipq::retain(a_);
  ASSERT_QM_OK(_zoxqmIPQ_DestroyEx(a_, ZOXQM_FALSE, nullptr));
  sender_.join();
  EXPECT_LT(sent_.load(), kCount);
  {
    zoxqm::ipq::StreamLock lock(a_);
    EXPECT_EQ(a_->outStats.messages, sent_.load());
  }
  zoxqm::ipq::release(a_);
  a_ = nullptr;
}

TEST_P(IpqTest, SmallMessagesCoalesceIntoFewWrites) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  constexpr zoxqm_u32 kCount = 5000;
  ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
  for (zoxqm_u32 i = 0; i < kCount; i++) enqueue(a_, i, 100);
  // All of it waits in coalescing buffers: about 16 KiB / 130 B a piece.
  zoxqm_u32 buffers = 0;
  zoxqm_u64 bytes = 0;
  _zoxqmIPQ_QueuedMemory(a_, &buffers, &bytes);
  EXPECT_LT(buffers, kCount / 100);
  EXPECT_EQ(_zoxqmIPQ_GetWriteAttempts(a_), 0u);
  ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
  ASSERT_TRUE(r.WaitForCount(kCount)) << r.got.size();
  EXPECT_LT(_zoxqmIPQ_GetWriteAttempts(a_), kCount / 100);
  for (zoxqm_u32 i = 0; i < kCount; i++) ASSERT_EQ(r.got[i].first, i);
}

// Write coalescing without batches. An idle stream writes a message from
// the caller at once; a stream whose previous write has only just finished
// leaves what is enqueued to the IO thread, which writes it all in one go.
// The test holds the stream's lock (recursive) so the IO thread cannot
// write before it looks, and sets the previous write's time so the outcome
// does not hang on how fast this thread runs.
TEST_P(IpqTest, AnIdleStreamWritesAtOnceABusyOneLeavesItToTheIoThread) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  constexpr zoxqm_u32 kBurst = 200;
  {
    zoxqm::ipq::StreamLock lock(a_);
    a_->lastWrite = 0;
    enqueue(a_, 0, 100);
    EXPECT_EQ(a_->outStats.attempts, 1u);
    EXPECT_EQ(a_->out.buf, nullptr);
    EXPECT_FALSE(a_->pending.writeEnabled);
    a_->lastWrite = zoxqm::ipq::now() + 60;  // "just now", however slow this thread is
    for (zoxqm_u32 i = 1; i <= kBurst; i++) enqueue(a_, i, 100);
    EXPECT_EQ(a_->outStats.attempts, 1u);
    EXPECT_TRUE(a_->pending.writeEnabled);
    EXPECT_EQ(_zoxqmIPQ_CalcPending(a_), kBurst * wire(0, 100).size());
  }
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == kBurst + 1; })) << r.got.size();
  for (zoxqm_u32 i = 0; i <= kBurst; i++) ASSERT_EQ(r.got[i].first, i);
  zoxqm::ipq::StreamLock lock(a_);  // the IO thread wrote the burst
  EXPECT_EQ(a_->outStats.attempts, 2u);
  EXPECT_EQ(_zoxqmIPQ_CalcPending(a_), 0u);
}

// A sender in a plain loop gets gathered writes: far fewer write calls than
// messages, everything in order. The messages are built first so the loop
// is enqueues alone. How few writes depends on the loop coming back within
// the idle gap, which instrumented builds are too slow for: there only
// order and completeness are checked.
TEST_P(IpqTest, ASenderInALoopCostsFewWrites) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  constexpr zoxqm_u32 kCount = 20000;
  std::vector<zoxqmMsg> msgs;
  for (zoxqm_u32 i = 0; i < kCount; i++) {
    msgs.push_back(MakeMsg(i, 100));
    ASSERT_NE(msgs.back(), nullptr);
  }
  for (zoxqmMsg m : msgs) EXPECT_QM_OK(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE));
  for (zoxqmMsg m : msgs) zoxqmMsg_Destroy(m);
  ASSERT_TRUE(r.WaitForCount(kCount)) << r.got.size();
  EXPECT_EQ(r.badPayload, 0);
  for (zoxqm_u32 i = 0; i < kCount; i++) ASSERT_EQ(r.got[i].first, i);
  zoxqm::ipq::StreamLock lock(a_);
  if (!kInstrumented) {
    EXPECT_LT(a_->outStats.attempts, kCount / 10);
  }
}

// When the IO thread is asked to flush a busy stream it leaves a small
// backlog to grow while the sender goes on, and writes at once when the
// sender has stopped, the backlog is large, the hold has lasted its bound
// or the stream is not a plain one. Each case is one look of the IO thread
// at a stream in a burst, taken here under the stream's lock so the IO
// thread itself never looks meanwhile.
TEST_P(IpqTest, TheIoThreadHoldsASmallBacklogOnlyWhileTheSenderGoesOn) {
  Connect(true);
  r_.Attach(b_);
  using zoxqm::ipq::holdForMore;
  struct Case {
    const char* what;
    std::function<void(_zoxqmIPQ)> set;  // after the enqueue, before the look
    bool holds;
  };
  const Case cases[] = {
      {"a sender that goes on", [](_zoxqmIPQ) {}, true},
      {"a sender that has stopped", [](_zoxqmIPQ q) { q->holdSeen = q->outStats.messages; }, false},
      {"a large backlog", [](_zoxqmIPQ q) { q->pending.byte_size = zoxqm::ipq::kHoldBytes; },
       false},
      {"a hold past its bound", [](_zoxqmIPQ q) { q->holdSince = zoxqm::ipq::now() - 1; }, false},
      {"a sender at the window", [](_zoxqmIPQ q) { q->pending.sender_waiting = ZOXQM_TRUE; },
       false},
      {"blocking mode", [](_zoxqmIPQ q) { q->blocking = ZOXQM_TRUE; }, false},
      {"an explicit batch", [](_zoxqmIPQ q) { q->doBatch = 1; }, false},
  };
  zoxqm_u32 seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      zoxqm::ipq::StreamLock lock(a_);
      a_->lastWrite = zoxqm::ipq::now() + 60;  // in a burst
      for (int i = 0; i < 10; i++) enqueue(a_, seq++, 100);
      ASSERT_TRUE(a_->pending.writeEnabled);
      const zoxqm_u64 bytes = a_->pending.byte_size;
      c.set(a_);
      EXPECT_EQ(holdForMore(a_), c.holds);
      if (c.holds) {
        // Held, the next look without more enqueued writes.
        EXPECT_FALSE(holdForMore(a_));
      }
      a_->pending.byte_size = bytes;
      a_->pending.sender_waiting = ZOXQM_FALSE;
      a_->blocking = ZOXQM_FALSE;
      a_->doBatch = 0;
      a_->holdSince = 0;
      a_->lastWrite = 0;
    }
    // Whatever was decided, the IO thread writes it all out.
    ASSERT_TRUE(r_.WaitForCount(seq)) << r_.got.size();
    EXPECT_TRUE(Eventually([&] { return _zoxqmIPQ_CalcPending(a_) == 0; }));
  }
  std::lock_guard<std::mutex> g(r_.mu);
  for (zoxqm_u32 i = 0; i < seq; i++) ASSERT_EQ(r_.got[i].first, i);
}

// A plain loop against a reader that stalls and resumes several times
// while the sender goes on (the window is far off): holds and full-socket
// waits alternate, and every message arrives once and in order.
TEST_P(IpqTest, APlainLoopAgainstAReaderThatStallsAndResumesLosesNothing) {
  Connect(true);
  r_.Attach(b_);
  constexpr zoxqm_u32 kCount = 60000, kStalls = 4;
  std::atomic<bool> done{false};
  sender_ = std::thread([this, &done] {
    for (zoxqm_u32 i = 0; i < kCount; i++) {
      zoxqmMsg m = MakeMsg(i, 100);
      const bool ok = m != nullptr && _zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE) == ZOXQM_OK;
      if (m != nullptr) zoxqmMsg_Destroy(m);
      if (!ok) break;
      sent_++;
    }
    done = true;
  });
  for (zoxqm_u32 s = 0; s < kStalls && !done; s++) {
    const zoxqm_u32 at = sent_.load();
    ASSERT_QM_OK(_zoxqmIPQ_PauseRead(b_));
    // Stalled until the sender has gone on by a few thousand messages.
    EXPECT_TRUE(Eventually([&] { return done || sent_.load() >= at + 5000; }, 30));
    ASSERT_QM_OK(_zoxqmIPQ_ResumeRead(b_));
    EXPECT_TRUE(Eventually([&] { return done || r_.Count() >= at; }, 30));
  }
  sender_.join();
  ASSERT_EQ(sent_.load(), kCount);
  ASSERT_TRUE(r_.WaitForCount(kCount)) << r_.got.size();
  EXPECT_EQ(r_.badPayload, 0);
  for (zoxqm_u32 i = 0; i < kCount; i++) ASSERT_EQ(r_.got[i].first, i);
}

// Small messages in a plain loop against a reader that stalls and resumes:
// the backlog coalesces, the sender waits at the window, and once the
// reader is back every message arrives once and in order.
TEST_P(IpqTest, ACoalescingSenderWaitsForAStalledReaderAndLosesNothing) {
  Connect(true);
  constexpr zoxqm_u32 kWindow = 256 * 1024, kPayload = 100, kCount = 80000;  // 10 MB
  EXPECT_TRUE(sendUntilTheWindowStops(kWindow, kPayload, kCount));
  EXPECT_LT(sent_.load(), kCount);
  {
    // Coalesced: the backlog is a few 16 KiB buffers, not one item per message.
    zoxqm_u32 buffers = 0;
    zoxqm_u64 bytes = 0;
    _zoxqmIPQ_QueuedMemory(a_, &buffers, &bytes);
    EXPECT_LT(buffers, bytes / 4096 + 2);
  }
  resumeAndReceiveAll(kCount);
  EXPECT_TRUE(Eventually([&] { return _zoxqmIPQ_CalcPending(a_) == 0; }));
}

// Holds the IO side's gathered write inside the socket call (a send hook
// on the socket) until released, then sends what it was given.
struct WriteGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  static WriteGate* current;

  static _zoxqmTcpSocketError Sendv(_zoxqmTcpSocket s, _zoxqmSocketVector sv, zoxqm_u32* sent) {
    WriteGate* g = current;
    {
      std::unique_lock<std::mutex> l(g->mu);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(l, [&] { return g->open; });
    }
    struct msghdr m {};
    m.msg_iov = sv->va;
    m.msg_iovlen = std::min<zoxqm_u32>(sv->nU, 1024);
    const ssize_t n = sendmsg(s->socket, &m, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN ? ZOXQMTCPSOCKET_WOULDBLOCK : ZOXQMTCPSOCKET_NOTCONNECTED;
    *sent = static_cast<zoxqm_u32>(n);
    return ZOXQMTCPSOCKET_OK;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};
WriteGate* WriteGate::current = nullptr;

// While the IO side's write is in the socket with the stream's lock let go,
// the sender goes on: a new message never reshapes an item being written
// (a lone small one there keeps its buffer), an urgent one goes first among
// those not yet offered, and size drops leave the offered items alone. The
// bytes on the wire stay whole frames in the order the stream promises.
TEST_P(IpqTest, SendersKeepEnqueuingWhileTheIoThreadsWriteIsInTheSocket) {
  Connect(true);
  r_.Attach(b_);
  WriteGate gate;
  WriteGate::current = &gate;
  struct Opener {
    WriteGate& g;
    ~Opener() { g.Open(); }
  } opener{gate};
  std::atomic<zoxqm_u32> reported{0};
  auto onLimit = [](_zoxqmIPQ, zoxqmIPQLimit, zoxqm_u32, zoxqm_u32 dropped, zoxqm_u64, void* arg) {
    static_cast<std::atomic<zoxqm_u32>*>(arg)->fetch_add(dropped);
  };
  // Timer batching: only the flush timer's flush writes, so the gate holds
  // exactly that write.
  ASSERT_QM_OK(_zoxqmIPQ_SetBatchMode(a_, ZOXQM_IPQ_TIMER_BATCH));
  constexpr zoxqm_u32 kSmall = 100, kLarge = 3000;
  {
    zoxqm::ipq::StreamLock lock(a_);  // the flush waits for the whole set
    a_->tcpSocket->guilding.sendvHook = WriteGate::Sendv;
    enqueue(a_, 0, kSmall);
    enqueue(a_, 1, kLarge);
    enqueue(a_, 2, kSmall);  // behind a large one: an item of its own
  }
  ASSERT_TRUE(gate.WaitEntered());
  {
    zoxqm::ipq::StreamLock lock(a_);
    ASSERT_TRUE(a_->writing);
    ASSERT_EQ(a_->inflight, 2u);
  }
  enqueue(a_, 3, kSmall);  // the tail is being written: a new item
  enqueue(a_, 4, kLarge);
  enqueue(a_, 5, kSmall);
  enqueue(a_, 6, kSmall);  // shares 5's buffer
  enqueue(a_, 7, kSmall, true);
  ASSERT_QM_OK(_zoxqmIPQ_SetLimits(a_, ZOXQM_TRUE, 60, 1, onLimit, &reported));
  enqueue(a_, 8, kSmall);  // over the limit: 3 to 8 go but the urgent 7
  gate.Open();
  ASSERT_TRUE(r_.WaitFor([&] { return r_.got.size() == 4; }));
  EXPECT_TRUE(Eventually([&] { return reported.load() == 5; })) << reported.load();
  EXPECT_TRUE(Eventually([&] { return _zoxqmIPQ_CalcPending(a_) == 0; }));
  std::lock_guard<std::mutex> g(r_.mu);
  EXPECT_EQ(r_.badPayload, 0);
  const std::vector<std::pair<zoxqm_u32, zoxqm_u32>> want = {
      {0, kSmall}, {1, kLarge}, {2, kSmall}, {7, kSmall}};
  EXPECT_EQ(r_.got, want);
}

// A forwarder that stops reading while its onward queue is long and reads
// on when told the queue is short: the queue stays within a few read
// buffers however long the far reader stalls, the incoming stream reads
// into the buffers the queue let go (bytes intact: a buffer reused while
// queued would corrupt what is forwarded), every stop is answered by one
// notice, and everything arrives in order once the far reader is back.
TEST_P(IpqTest, AForwarderPausedWhileItsQueueIsLongReadsOnWhenToldItDrained) {
  Connect(true);
  Pair onward;
  _zoxqmIPQ out = nullptr, end = nullptr;
  Receiver last;
  ASSERT_NO_FATAL_FAILURE(onwardPair(onward, &out, &end, last));
  constexpr zoxqm_u64 kPauseAt = 256 * 1024, kResumeAt = 64 * 1024;
  struct Relay {
    _zoxqmIPQ in = nullptr;
    _zoxqmIPQ out = nullptr;
    std::atomic<zoxqm_u32> pauses{0}, notices{0};
    std::atomic<zoxqm_u64> peak{0};
    std::atomic<bool> failed{false};
    static void OnDrained(_zoxqmIPQ q, void* arg) {
      auto* r = static_cast<Relay*>(arg);
      if (_zoxqmIPQ_CalcPending(q) > kResumeAt) r->failed = true;
      r->notices++;
      if (_zoxqmIPQ_ResumeRead(r->in) != ZOXQM_OK) r->failed = true;
    }
  } relay;
  relay.in = b_;
  relay.out = out;
  ASSERT_QM_OK(_zoxqmIPQ_SetDataCB(
      b_, 2,
      [](_zoxqmIPQ in, _zoxqmDpa msgs, void* arg) {
        auto* r = static_cast<Relay*>(arg);
        if (_zoxqmIPQ_EnqueueDpa(r->out, msgs, ZOXQM_FALSE) != ZOXQM_OK) r->failed = true;
        for (zoxqm_u32 i = 0; i < msgs->nU; i++)
          zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));
        const zoxqm_u64 pending = _zoxqmIPQ_CalcPending(r->out);
        if (pending > r->peak) r->peak = pending;
        if (pending <= kPauseAt) return;
        r->pauses++;
        if (_zoxqmIPQ_PauseRead(in) != ZOXQM_OK) r->failed = true;
        if (!_zoxqmIPQ_TellWhenDrained(r->out, kResumeAt, Relay::OnDrained, r)) {
          r->notices++;  // short already: reads on at once
          if (_zoxqmIPQ_ResumeRead(in) != ZOXQM_OK) r->failed = true;
        }
      },
      &relay));
  const zoxqm_u32 count = kInstrumented ? 4000 : 12000;
  auto payload = [](zoxqm_u32 i) -> zoxqm_u32 { return 700 + i % 700; };
  for (zoxqm_u32 i = 0; i < count; i++) enqueue(a_, i, payload(i));
  // The far reader stalls: the forwarder pauses and stays paused.
  EXPECT_TRUE(Eventually(
      [&] {
        zoxqm::ipq::StreamLock lock(b_);
        return relay.pauses.load() > 0 && !b_->readArmed;
      },
      60));
  // What waits is bounded by the pause level and one read.
  EXPECT_LE(relay.peak.load(), kPauseAt + zoxqm::ipq::kReadMax);
  EXPECT_FALSE(
      _zoxqmIPQ_TellWhenDrained(out, 1ull << 40, Relay::OnDrained, &relay));  // short already
  EXPECT_FALSE(_zoxqmIPQ_TellWhenDrained(out, 0, nullptr, &relay));
  ASSERT_QM_OK(_zoxqmIPQ_ResumeRead(end));
  EXPECT_TRUE(last.WaitForCount(count)) << last.Count();
  EXPECT_TRUE(Eventually([&] { return relay.notices.load() == relay.pauses.load(); }));
  EXPECT_FALSE(relay.failed.load());
  {
    zoxqm::ipq::StreamLock lock(b_);
    EXPECT_GT(b_->inStats.reuses, 0u);
  }
  expectForwardedThenClose(last, count, payload, end, out);
}

// A stream that forwards what it reads (the runs of frames by reference to
// its read buffer, as a daemon does) to a reader that has stopped: its read
// buffers stay queued on the outgoing stream while it goes on reading, so
// a buffer may be read into again only once the outgoing stream is done
// with it. Everything arrives whole and in order once the reader resumes.
TEST_P(IpqTest, ForwardedRunsKeepTheirBytesWhileTheReaderGoesOnReading) {
  Connect(true);
  Pair onward;
  _zoxqmIPQ out = nullptr, end = nullptr;
  Receiver last;
  ASSERT_NO_FATAL_FAILURE(onwardPair(onward, &out, &end, last));
  struct Relay {
    std::mutex mu;  // held through a forward, so that `out` outlives it
    _zoxqmIPQ out = nullptr;
    zoxqm_status failed = ZOXQM_OK;
  } relay;
  relay.out = out;
  ASSERT_QM_OK(_zoxqmIPQ_SetDataCB(
      b_, 2,
      [](_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
        auto* r = static_cast<Relay*>(arg);
        std::lock_guard<std::mutex> g(r->mu);
        if (r->out != nullptr) {
          const zoxqm_status st = _zoxqmIPQ_EnqueueDpa(r->out, msgs, ZOXQM_FALSE);
          if (st != ZOXQM_OK) r->failed = st;
        }
        for (zoxqm_u32 i = 0; i < msgs->nU; i++)
          zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));
      },
      &relay));
  // Far more than the onward sockets hold, in sizes that make runs both
  // copied (short) and forwarded by reference (long).
  const zoxqm_u32 count = kInstrumented ? 8000 : 30000;
  auto payload = [](zoxqm_u32 i) -> zoxqm_u32 { return i % 50 == 0 ? 5000 : 300 + i % 700; };
  for (zoxqm_u32 i = 0; i < count; i++) enqueue(a_, i, payload(i));
  // The forwarder has read it all while its onward stream held the bytes.
  EXPECT_TRUE(Eventually(
      [&] {
        zoxqm::ipq::StreamLock lock(b_);  // the IO thread counts them
        return b_->inStats.messages == count;
      },
      60));
  EXPECT_GT(_zoxqmIPQ_CalcPending(out), 0u);
  ASSERT_QM_OK(_zoxqmIPQ_ResumeRead(end));
  EXPECT_TRUE(last.WaitForCount(count)) << last.Count();
  {
    std::lock_guard<std::mutex> g(relay.mu);
    relay.out = nullptr;
    EXPECT_QM_OK(relay.failed);
  }
  expectForwardedThenClose(last, count, payload, end, out);
}

// In timer batching nothing is written when a message is queued: the
// 25 ms flush timer writes the whole burst, and the mode cannot be undone.
TEST_P(IpqTest, TimerBatchingWritesABurstFromTheFlushTimer) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  ASSERT_QM_OK(_zoxqmIPQ_SetBatchMode(a_, ZOXQM_IPQ_TIMER_BATCH));
  EXPECT_QM_STATUS(_zoxqmIPQ_SetBatchMode(a_, ZOXQM_IPQ_DEFAULT_BATCH), ZOXQM_NOT_PERMITTED);
  constexpr zoxqm_u32 kCount = 50;
  const auto start = std::chrono::steady_clock::now();
  for (zoxqm_u32 i = 0; i < kCount; i++) enqueue(a_, i, 100);
  ASSERT_TRUE(r.WaitForCount(kCount)) << r.got.size();
  // A timer may fire late under load, never early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  {
    zoxqm::ipq::StreamLock lock(a_);  // the timer thread wrote them
    EXPECT_LE(a_->outStats.attempts, 2u);
  }
  for (zoxqm_u32 i = 0; i < kCount; i++) ASSERT_EQ(r.got[i].first, i);
}

// A flag set on the stream reaches the socket's flag word once the item
// being written has gone out whole, and only flags 1 and 2 do.
TEST_P(IpqTest, AStreamFlagReachesTheSocketAfterTheItemIsWritten) {
  const struct { zoxqm_u32 flag, want; } cases[] = {{1, 1}, {2, 2}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Receiver& r = ConnectForCase();
    auto socketFlag = [&] { return __atomic_load_n(&a_->tcpSocket->flag, __ATOMIC_ACQUIRE); };
    ASSERT_QM_OK(_zoxqmIPQ_SetFlag(a_, c.flag));
    EXPECT_EQ(socketFlag(), 0u);  // nothing written yet
    enqueue(a_, 1, 10);
    ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 1; }));
    ASSERT_TRUE(Eventually([&] {
      zoxqm::ipq::StreamLock lock(a_);
      return a_->out.buf == nullptr;
    }));
    EXPECT_EQ(socketFlag(), c.want);
    EXPECT_QM_STATUS(_zoxqmIPQ_SetFlag(nullptr, 1), ZOXQM_INVALID_ARG);
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    a_ = b_ = nullptr;
  }
}

TEST_P(IpqTest, SmallMessagesBehindALargeOneShareOneItemAndUrgentOnesGoFirst) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
  enqueue(a_, 0, 1 << 20);  // becomes the item being written
  enqueue(a_, 1, 100);
  enqueue(a_, 2, 100);
  enqueue(a_, 3, 100);
  ASSERT_EQ(a_->pending.list->nU, 1u);
  auto* item = static_cast<__zoxqmIPQActive*>(a_->pending.list->a[a_->pending.list->head]);
  EXPECT_EQ(item->count, 3u);
  EXPECT_EQ(item->coalesced, 1);
  enqueue(a_, 4, 100, /*high=*/true);
  EXPECT_EQ(a_->pending.list->nU, 2u);
  EXPECT_EQ(a_->pending.msg_count, 5u);
  ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 5; }));
  std::vector<zoxqm_u32> order;
  for (auto& g : r.got) order.push_back(g.first);
  EXPECT_EQ(order, (std::vector<zoxqm_u32>{0, 4, 1, 2, 3}));
}

// Which queued messages are copied into a coalescing buffer and which go
// out from their own: a large message that fills most of its buffer is
// queued by reference (no copy of its bytes, its buffer held until
// written), while small messages and large ones cut from a big shared read
// buffer are still copied, so that a backlog never pins much more memory
// than its bytes. Each case queues its messages behind a large item being
// written and checks the items, then that every message arrives whole and
// in order.
TEST_P(IpqTest, LargeMessagesInTheirOwnBufferAreQueuedWithoutACopy) {
  struct Msg {
    zoxqm_u32 payload, bufferSize;  // bufferSize 0: a buffer of the message's own size
  };
  struct Item {
    zoxqm_u32 count;
    bool coalesced;
  };
  const struct {
    const char* name;
    std::vector<Msg> msgs;
    std::vector<Item> items;
  } cases[] = {
      {"small ones share a copy", {{100, 0}, {100, 0}}, {{2, true}}},
      {"large ones in their own buffers", {{1400, 0}, {1400, 0}}, {{1, false}, {1, false}}},
      {"large ones cut from a shared read buffer", {{1400, 163840}, {1400, 163840}}, {{2, true}}},
      {"small ones behind a large own one",
       {{1400, 0}, {100, 0}, {100, 0}},
       {{1, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver& r = ConnectForCase();
    ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
    enqueue(a_, 0, 1 << 20);  // becomes the item being written
    std::vector<_zoxqmBuffer> buffers;
    for (zoxqm_u32 i = 0; i < c.msgs.size(); i++) {
      const std::string w = wire(i + 1, c.msgs[i].payload);
      const auto size = std::max<zoxqm_u32>(c.msgs[i].bufferSize, static_cast<zoxqm_u32>(w.size()));
      _zoxqmBuffer b = _zoxqmBuffer_Create(size);
      ASSERT_NE(b, nullptr);
      memcpy(b->data, w.data(), w.size());
      zoxqmMsg m = nullptr;
      ASSERT_QM_OK(_zoxqmMsg_CreateFromBuffer(&m, b, 0));
      EXPECT_QM_OK(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE));
      zoxqmMsg_Destroy(m);
      buffers.push_back(b);
    }
    const _zoxqmDpq l = a_->pending.list;
    ASSERT_EQ(l->nU, c.items.size());
    for (zoxqm_u32 i = 0, first = 0; i < c.items.size(); i++) {
      SCOPED_TRACE(i);
      auto* item = static_cast<__zoxqmIPQActive*>(l->a[(l->head + i) & l->wMask]);
      EXPECT_EQ(item->count, c.items[i].count);
      EXPECT_EQ(item->coalesced != 0, c.items[i].coalesced);
      // An item sent from the message's own buffer holds that buffer.
      if (!c.items[i].coalesced) {
        EXPECT_EQ(item->buf, buffers[first]);
      }
      first += c.items[i].count;
    }
    for (_zoxqmBuffer b : buffers) _zoxqmBuffer_Release(b);  // the queue holds what it needs
    ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
    const auto n = c.msgs.size() + 1;
    ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == n; }, 60)) << r.Count();
    for (zoxqm_u32 i = 1; i < n; i++) EXPECT_EQ(r.got[i], std::make_pair(i, c.msgs[i - 1].payload));
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    _zoxqmIPQ_Destroy(b_, ZOXQM_FALSE);
    a_ = b_ = nullptr;
  }
}

TEST_P(IpqTest, APartialFrameIsCompletedByTheNextRead) {
  Connect(false);
  Receiver& r = r_;
  r.Attach(a_);
  const std::string w = wire(7, 3000) + wire(8, 10);
  rawWrite(w.substr(0, 1000));
  ASSERT_TRUE(Eventually([&] { return readAttempts(a_) >= 1; }));
  EXPECT_EQ(r.Count(), 0u);
  rawWrite(w.substr(1000));
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 2; }));
  EXPECT_EQ(r.got[0], std::make_pair(7u, 3000u));
  EXPECT_EQ(r.got[1], std::make_pair(8u, 10u));
  EXPECT_EQ(r.peerGone, 0);
}

// A busy stream reads into the buffer of an earlier read again once its
// messages have let go of it, and a sender in a loop coalesces into the
// buffer of its previous write. Messages held on (by the IO thread's callback)
// or let go of on another thread while reads go on must never see their
// bytes overwritten, and the reuse must happen.
TEST_P(IpqTest, ReadAndCoalescingBuffersAreReusedOnlyOnceFree) {
  Connect(true);
  constexpr zoxqm_u32 kCount = 6000, kPayload = 700;  // about 30 blind reads
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zoxqmMsg> arrived;  // in order; every third is kept to the end
  auto intact = [](zoxqmMsg m, zoxqm_u32 want) {
    zoxqm_u32 seq = 0;
    const void* p = nullptr;
    zoxqm_u32 n = 0;
    if (zoxqmMsg_GetU32Ex(m, "seq", &seq, 0) != ZOXQM_OK ||
        zoxqmMsg_GetOpaqueEx(m, "data", &p, &n, 0) != ZOXQM_OK || seq != want || n != kPayload)
      return false;
    const auto* b = static_cast<const unsigned char*>(p);
    for (zoxqm_u32 k = 0; k < n; k++)
      if (b[k] != static_cast<unsigned char>(seq + k)) return false;
    return true;
  };
  struct Ctx {
    std::mutex* mu;
    std::condition_variable* cv;
    std::vector<zoxqmMsg>* arrived;
    bool (*intact)(zoxqmMsg, zoxqm_u32);
    bool atOnce = false;  // checked and let go of in the callback
    zoxqm_u32 seen = 0, bad = 0;
  } ctx{&mu, &cv, &arrived, intact};
  ASSERT_QM_OK(_zoxqmIPQ_SetDataCB(
      b_, 2,
      [](_zoxqmIPQ, _zoxqmDpa msgs, void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        std::lock_guard<std::mutex> g(*c->mu);
        for (zoxqm_u32 i = 0; i < msgs->nU; i++) {
          auto m = static_cast<zoxqmMsg>(msgs->a[i]);
          if (!c->atOnce) {
            c->arrived->push_back(m);
            continue;
          }
          if (!c->intact(m, c->seen++)) c->bad++;
          zoxqmMsg_Destroy(m);
        }
        c->cv->notify_all();
      },
      &ctx));
  // First two messages in three are checked and let go of on this thread
  // while the IO thread goes on reading.
  std::thread sender([&] {
    for (zoxqm_u32 i = 0; i < kCount; i++) enqueue(a_, i, kPayload);
  });
  zoxqm_u32 bad = 0, next = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kCount && std::chrono::steady_clock::now() < deadline) {
    std::vector<zoxqmMsg> batch;
    {
      std::unique_lock<std::mutex> g(mu);
      cv.wait_for(g, std::chrono::milliseconds(100), [&] { return arrived.size() > next; });
      batch.assign(arrived.begin() + next, arrived.end());
    }
    for (zoxqmMsg m : batch) {
      if (!intact(m, next)) bad++;
      if (next % 3 != 0) zoxqmMsg_Destroy(m);
      next++;
    }
  }
  sender.join();
  ASSERT_EQ(next, kCount);
  EXPECT_EQ(bad, 0u);
  // The kept ones are still whole after every later read.
  for (zoxqm_u32 i = 0; i < kCount; i += 3) {
    EXPECT_TRUE(intact(arrived[i], i)) << i;
    zoxqmMsg_Destroy(arrived[i]);
  }
  // Then a backlog read in full buffers whose messages go in the callback,
  // as the library's and the daemon's readers let them go: the reads take
  // the same buffers again.
  ASSERT_QM_OK(_zoxqmIPQ_PauseRead(b_));
  {
    std::lock_guard<std::mutex> g(mu);
    ctx.atOnce = true;
    ctx.seen = kCount;
  }
  for (zoxqm_u32 i = 0; i < kCount; i++) enqueue(a_, kCount + i, kPayload);
  ASSERT_QM_OK(_zoxqmIPQ_ResumeRead(b_));
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return ctx.seen == 2 * kCount; }))
        << ctx.seen;
    EXPECT_EQ(ctx.bad, 0u);
  }
  {
    zoxqm::ipq::StreamLock lock(b_);
    EXPECT_GT(b_->inStats.reuses, 0u)
        << b_->inStats.attempts << " reads, " << b_->inStats.partials << " partial";
  }
  // The sender's loop kept its coalescing buffer for the next write; two
  // pings without traffic between them let the spares go.
  {
    zoxqm::ipq::StreamLock lock(a_);
    EXPECT_NE(a_->outSpare, nullptr);
  }
  for (int i = 0; i < 2; i++) {
    __zoxqmIPQ_PingTimer(0, nullptr, a_);
    __zoxqmIPQ_PingTimer(0, nullptr, b_);
  }
  zoxqm::ipq::StreamLock la(a_);
  EXPECT_EQ(a_->outSpare, nullptr);
  EXPECT_EQ(a_->in.spare, nullptr);
  zoxqm::ipq::StreamLock lb(b_);
  EXPECT_EQ(b_->in.spare, nullptr);
}

// Large frames are read into buffers of their own size together with the
// next header; whatever the next frame is (large, small, a ping, the close
// marker) and wherever the peer's writes split the bytes, every message
// arrives whole and in order.
TEST_P(IpqTest, LargeFramesAndWhatFollowsThemArriveWholeWhereverTheBytesSplit) {
  largeFramesArriveWhole();
}

// The daemon's reader takes the space of a large frame from its hook: the
// space given lies inside a larger buffer, behind bytes that must stay as
// they are; frames above what a header may reserve at once still grow a
// buffer of their own; the read buffer keeps being reused.
struct ReservingHook {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> outOfMemory{0};
  static inline std::atomic<bool> refuse{false};
  static constexpr zoxqm_u32 kBefore = 100;
  static zoxqm_status reserve(zoxqm_u32 length, _zoxqmBuffer* buffer, zoxqm_u32* offset) {
    calls++;
    if (refuse) return ZOXQM_NO_MEMORY;
    _zoxqmBuffer b = _zoxqmBuffer_Create(kBefore + length + 50);
    if (b == nullptr) return ZOXQM_NO_MEMORY;
    memset(b->data, 0x5A, b->size);
    *buffer = b;
    *offset = kBefore;
    return ZOXQM_OK;
  }
  static void noMemory() { outOfMemory++; }
  QmLibraryHooks table{};
  ReservingHook() {
    calls = 0;
    outOfMemory = 0;
    refuse = false;
    table.reserveMessageSpace = reserve;
    table.readerOutOfMemory = noMemory;
    qmlibInstallHooks(&table);
  }
  ~ReservingHook() { qmlibInstallHooks(nullptr); }
};

TEST_P(IpqTest, LargeFramesGoIntoTheSpaceTheDaemonReserves) {
  ReservingHook hook;
  largeFramesArriveWhole();
  // Of the seven cases' frames l0, l1 and l3 take reserved space unless a
  // read brought one whole; l4 (300,000 bytes) is above what a header may
  // reserve and grows its own buffer.
  EXPECT_GT(hook.calls.load(), 0);
  EXPECT_LE(hook.calls.load(), 3 * 7);
  EXPECT_EQ(hook.outOfMemory.load(), 0);

  // Refused space ends the stream, once, and says so.
  ReservingHook::refuse = true;
  r_.got.clear();
  r_.peerGone = 0;
  Connect(false);
  r_.Attach(a_);
  // 200,000 bytes: more than one read takes.
  rawWriteAll(wire(1, 100) + wire(2, 200000));
  ASSERT_TRUE(r_.WaitFor([&] { return r_.peerGone == 1; }));
  EXPECT_EQ(hook.outOfMemory.load(), 1);
  EXPECT_EQ(r_.got, (std::vector<std::pair<zoxqm_u32, zoxqm_u32>>{{1, 100}}));
}

void IpqTest::largeFramesArriveWhole() {
  const std::string ping = std::string("\x00\x00\x00\x08\x99\x55\xEE\xAA", 8);
  const std::string l0 = wire(0, 65536), l1 = wire(1, 65536), s2 = wire(2, 100),
                    l3 = wire(3, 20000), l4 = wire(4, 300000);
  const std::string all = l0 + l1 + s2 + ping + l3 + l4 + std::string(8, '\0');
  const size_t h1 = l0.size();  // where l1's header starts
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // the peer writes up to each cut, then waits
  };
  const Case cases[] = {
      {"one write", {}},
      {"inside the first body", {1000, 40000}},
      {"inside the next header", {h1 + 3}},
      {"right after the next header", {h1 + 8}},
      {"right at the frame end", {h1}},
      {"around the small frame and the ping",
       {h1 + l1.size() + 50, h1 + l1.size() + s2.size() + 4}},
      {"inside the frame read in several parts", {all.size() - 8 - 200000, all.size() - 8}},
  };
  auto writeAll = [&](const std::string& bytes) { rawWriteAll(bytes); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_.got.clear();
    r_.peerGone = 0;
    Connect(false);
    r_.Attach(a_);
    size_t at = 0;
    for (size_t cut : c.cuts) {
      writeAll(all.substr(at, cut - at));
      at = cut;
      ASSERT_TRUE(
          Eventually([&] { return _zoxqmIPQ_GetSocketStats(a_, ZOXQMTCPSOCKET_INBYTES) == at; }));
    }
    writeAll(all.substr(at));
    ASSERT_TRUE(r_.WaitFor([&] { return r_.peerGone == 1; }));
    EXPECT_EQ(r_.badPayload, 0);
    const std::vector<std::pair<zoxqm_u32, zoxqm_u32>> want = {
        {0, 65536}, {1, 65536}, {2, 100}, {3, 20000}, {4, 300000}};
    EXPECT_EQ(r_.got, want);
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
  }
}

TEST_P(IpqTest, BadFramesEndTheStreamOnce) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string magic("\x99\x55\xEE\xAA", 4);
  const std::vector<Case> cases = {
      {"bad magic", std::string("\x00\x00\x00\x10", 4) + "abcd" + std::string(8, 'x')},
      {"length below the header", std::string("\x00\x00\x00\x04", 4) + magic},
      {"longer than the inbound size", std::string("\x7f\x00\x00\x00", 4) + magic},
      {"peer gone inside a frame", std::string("\x00\x00\x10\x00", 4) + magic + "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(false);
    Receiver r;
    r.Attach(a_);
    // A good message first: it is delivered, nothing after the bad bytes is.
    rawWrite(wire(1, 10) + c.bytes + wire(2, 10));
    if (std::string(c.name) == "peer gone inside a frame") {
      shutdown(rawFd(), SHUT_RDWR);
    }
    ASSERT_TRUE(r.WaitFor([&] { return r.peerGone > 0; }));
    EXPECT_TRUE(r.WaitFor([&] { return r.got.size() == 1; }));
    EXPECT_EQ(r.peerGone, 1);
    if (std::string(c.name) != "peer gone inside a frame") {
      EXPECT_EQ(r.got.size(), 1u);
    }
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
  }
}

// A stream that hands its reads on a run at a time: every frame of a read
// reaches the callback, in order, never more than a run at once; frames
// read before a bad one are all handed on and the stream ends once. Each
// message holds the read buffer until it is destroyed: a frame whose
// message was never made would leave the buffer held (the sanitizer build
// reports it).
TEST_P(IpqTest, ARunAtATimeHandsOnEveryFrameOfARead) {
  struct Runs {
    Receiver r;
    std::atomic<zoxqm_u32> largest{0};
    static void OnData(_zoxqmIPQ q, _zoxqmDpa msgs, void* arg) {
      auto* self = static_cast<Runs*>(arg);
      if (msgs->nU > self->largest) self->largest = msgs->nU;
      Receiver::OnData(q, msgs, &self->r);
    }
  };
  struct Case {
    zoxqm_u32 run;
    bool badFrameAfter;
  };
  const Case cases[] = {{1, false}, {3, false}, {0, false}, {3, true}};
  constexpr zoxqm_u32 kFrames = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "run " << c.run << (c.badFrameAfter ? ", bad frame" : ""));
    Connect(false);
    Runs runs;
    ASSERT_QM_OK(_zoxqmIPQ_SetDeliveryRun(a_, c.run));
    ASSERT_QM_OK(_zoxqmIPQ_SetPeerGoneCB(a_, 2, Receiver::OnGone, &runs.r));
    ASSERT_QM_OK(_zoxqmIPQ_SetDataCB(a_, 2, Runs::OnData, &runs));
    std::string bytes;
    for (zoxqm_u32 i = 0; i < kFrames; i++) bytes += wire(i, 20 + i);
    if (c.badFrameAfter) bytes += std::string("\x00\x00\x00\x10", 4) + "abcd" + std::string(8, 'x');
    rawWrite(bytes);
    ASSERT_TRUE(runs.r.WaitFor([&] { return runs.r.got.size() == kFrames; }));
    if (c.badFrameAfter) {
      ASSERT_TRUE(runs.r.WaitFor([&] { return runs.r.peerGone > 0; }));
    }
    {
      std::lock_guard<std::mutex> g(runs.r.mu);
      EXPECT_EQ(runs.r.badPayload, 0);
      for (zoxqm_u32 i = 0; i < kFrames; i++) EXPECT_EQ(runs.r.got[i], std::make_pair(i, 20 + i));
      EXPECT_EQ(runs.r.peerGone, c.badFrameAfter ? 1 : 0);
    }
    if (c.run != 0) {
      EXPECT_LE(runs.largest.load(), c.run);
    }
    std::atomic<bool> gone{false};
    ASSERT_QM_OK(_zoxqmIPQ_SetCompletionArg(a_, &gone));
    ASSERT_QM_OK(_zoxqmIPQ_DestroyEx(a_, ZOXQM_FALSE, [](_zoxqmIPQ, void* arg) {
      static_cast<std::atomic<bool>*>(arg)->store(true);
    }));
    a_ = nullptr;
    ASSERT_TRUE(Eventually([&] { return gone.load(); }));  // no callback runs on `runs` any more
  }
}

// The log line of a bad frame names the peer: address and port over TCP,
// the socket file's path for a local socket.
TEST_P(IpqTest, ABadFrameIsLoggedWithItsPeer) {
  Connect(false);
  Receiver r;
  r.Attach(a_);
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  FILE* const old = _zoxqm_GetDerrorOut();
  _zoxqm_SetDerrorOut(log);
  rawWrite(std::string("\x00\x00\x00\x10", 4) + "abcd" + std::string(8, 'x'));
  const bool gone = r.WaitFor([&] { return r.peerGone > 0; });
  _zoxqm_SetDerrorOut(old);
  ASSERT_TRUE(gone);
  std::string text(4096, '\0');
  rewind(log);
  text.resize(fread(text.data(), 1, text.size(), log));
  fclose(log);
  const std::string peer = GetParam() ? pair_->dir + "/" : "bad magic from 127.0.0.1:";
  EXPECT_NE(text.find("bad magic from "), std::string::npos) << text;
  EXPECT_NE(text.find(peer), std::string::npos) << text;
  EXPECT_EQ(text.find("0.0.0.0:0"), std::string::npos) << text;
}

TEST_P(IpqTest, ACloseMarkerIsAnsweredAndReportsThePeerGone) {
  Connect(false);
  Receiver& r = r_;
  r.Attach(a_);
  rawWrite(wire(1, 10) + std::string(8, '\0'));
  ASSERT_TRUE(r.WaitFor([&] { return r.peerGone == 1; }));
  EXPECT_EQ(r.got.size(), 1u);
  EXPECT_EQ(rawRead(8), std::string(8, '\0'));
}

TEST_P(IpqTest, GracefulCloseFlushesSendsTheMarkerAndEndsWhenThePeerCloses) {
  Connect(true);
  Receiver& r = r_;
  // The far end closes as soon as it sees the marker.
  r.onGone = [&](_zoxqmIPQ q) {
    EXPECT_EQ(q, b_);
    _zoxqmIPQ_Destroy(q, ZOXQM_FALSE);
  };
  r.Attach(b_);
  // 800 KB held back by an open batch, so the close itself must write it
  // all, whatever the socket buffers hold; little enough for a slow
  // (sanitized, loaded) reader to drain well within the close's 5 s bound.
  ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
  for (zoxqm_u32 i = 0; i < 100; i++) enqueue(a_, i, 8000);
  EXPECT_GT(_zoxqmIPQ_CalcPending(a_), 700000u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_QM_OK(_zoxqmIPQ_Destroy(a_, ZOXQM_TRUE));
  a_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_TRUE(r.WaitFor([&] { return r.peerGone == 1; }));
  b_ = nullptr;  // destroyed by its peer-gone callback
  EXPECT_EQ(r.got.size(), 100u);
  EXPECT_EQ(r.badPayload, 0);
}

TEST_P(IpqTest, GracefulCloseGivesUpOnASilentPeer) {
  Connect(false);
  enqueue(a_, 1, 10);
  EXPECT_EQ(rawRead(wire(1, 10).size()), wire(1, 10));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_QM_OK(_zoxqmIPQ_Destroy(a_, ZOXQM_TRUE));
  a_ = nullptr;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(rawRead(8), std::string(8, '\0'));
}

// A peer that takes nothing: the close gives up 5 s after the last
// progress, reports it, logs what was lost and sends no close marker.
TEST_P(IpqTest, GracefulCloseThatGivesUpIsReportedNeverSilent) {
  Connect(false);
  // Far more than any socket buffer holds.
  for (zoxqm_u32 i = 0; i < 64; i++) enqueue(a_, i, 256 * 1024);
  ASSERT_TRUE(Eventually([&] { return _zoxqmIPQ_CalcPending(a_) > 0; }));
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_QM_STATUS(_zoxqmIPQ_Destroy(a_, ZOXQM_TRUE), ZOXQM_TIMEOUT);
  a_ = nullptr;
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_NE(log.find("Stream close gave up after 5 s without progress: "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" messages ("), std::string::npos) << log;
  // What arrives ends without the 8-byte close marker.
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t r = recv(rawFd(), buf, sizeof buf, 0);
    if (r <= 0) break;
    all.append(buf, static_cast<size_t>(r));
  }
  EXPECT_LT(all.size(), 64u * 256 * 1024);
  ASSERT_GE(all.size(), 8u);
  EXPECT_NE(all.substr(all.size() - 8), std::string(8, '\0'));
}

// A slow peer that keeps taking bytes is waited for past 5 s in all, and
// everything arrives.
TEST_P(IpqTest, GracefulCloseWaitsWhileThePeerMakesProgress) {
  Connect(false);
  // Small socket buffers on both ends, so the close lasts as long as the
  // reader's pace says rather than ending once the system holds the rest
  // (several MB on loopback TCP): 2 MB at the pace below take at least
  // 6.5 s, past the close's 5 s bound, without a 16 MB run of 20 s.
  const int small = 64 * 1024;
  const int sender = __zoxqmTcpSocket_GetSocket(_zoxqmIPQ_GetSocket(a_));
  ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(rawFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  constexpr zoxqm_u32 kMsgs = 8, kPayload = 256 * 1024;
  for (zoxqm_u32 i = 0; i < kMsgs; i++) enqueue(a_, i, kPayload);
  constexpr size_t kAll = static_cast<size_t>(kMsgs) * kPayload + 8;
  std::atomic<bool> closed{false};
  std::atomic<size_t> got{0};
  // When the last of it arrived while the close was still going: the close
  // itself waits 5 s for the peer to hang up after its marker, so only this
  // shows that it kept sending past its 5 s bound.
  std::atomic<std::chrono::steady_clock::duration::rep> allAt{0};
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    // At most 16 KB each 60 ms: below 270 KB a second. The socket does not
    // block, and on a loaded machine the closing thread may refill it later
    // than this reader comes back: an empty socket is waited on, only the
    // end of the stream (or a failure) ends the reading.
    char buf[64 * 1024];
    for (;;) {
      struct pollfd p = {rawFd(), POLLIN, 0};
      if (poll(&p, 1, 100) < 0 && errno != EINTR) break;
      const ssize_t r = recv(rawFd(), buf, closed ? sizeof buf : 16 * 1024, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) break;
      if (got.fetch_add(static_cast<size_t>(r)) + static_cast<size_t>(r) >= kAll && !closed &&
          allAt == 0)
        allAt = (std::chrono::steady_clock::now() - start).count();
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  });
  EXPECT_QM_OK(_zoxqmIPQ_Destroy(a_, ZOXQM_TRUE));
  a_ = nullptr;
  closed = true;
  const auto took = std::chrono::steady_clock::now() - start;
  shutdown(rawFd(), SHUT_RDWR);
  reader.join();
  EXPECT_GT(took, std::chrono::seconds(5));
  EXPECT_GE(got.load(), kAll);
  EXPECT_GT(std::chrono::steady_clock::duration(allAt.load()), std::chrono::seconds(5));
}

TEST_P(IpqTest, ADestroyedStreamRefusesEverything) {
  Connect(false);
  zoxqmMsg m = MakeMsg(1, 1);
  EXPECT_QM_STATUS(_zoxqmIPQ_Enqueue(a_, nullptr, ZOXQM_FALSE), ZOXQM_INVALID_MSG);
  EXPECT_QM_STATUS(_zoxqmIPQ_SetBatchMode(a_, ZOXQM_IPQ_DEFAULT_BATCH), ZOXQM_OK);
  EXPECT_QM_STATUS(_zoxqmIPQ_SetBatchMode(a_, ZOXQM_IPQ_TIMER_BATCH), ZOXQM_OK);
  EXPECT_QM_STATUS(_zoxqmIPQ_SetBatchMode(a_, ZOXQM_IPQ_DEFAULT_BATCH), ZOXQM_NOT_PERMITTED);
  EXPECT_QM_STATUS(_zoxqmIPQ_SetBatchMode(a_, 7), ZOXQM_NOT_PERMITTED);
  bool done = false;
  ASSERT_QM_OK(_zoxqmIPQ_SetCompletionArg(a_, &done));
  zoxqm::ipq::retain(a_);
  ASSERT_QM_OK(_zoxqmIPQ_DestroyEx(a_, ZOXQM_FALSE,
                                   [](_zoxqmIPQ, void* arg) { *static_cast<bool*>(arg) = true; }));
  // Still referenced by the test: invalid, not freed.
  EXPECT_FALSE(done);
  EXPECT_FALSE(_zoxqmIPQ_IsValid(a_));
  EXPECT_QM_STATUS(_zoxqmIPQ_Enqueue(a_, m, ZOXQM_FALSE), ZOXQM_DAEMON_NOT_CONNECTED);
  EXPECT_QM_STATUS(_zoxqmIPQ_Destroy(a_, ZOXQM_FALSE), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmIPQ_GetOutMsg(a_), 0u);
  zoxqm::ipq::release(a_);
  EXPECT_TRUE(done);
  a_ = nullptr;
  zoxqmMsg_Destroy(m);
}

// ---- Limits: the backlog is held by an explicit batch; the checks run by
// hand so each one is seen.

struct LimitLog {
  std::vector<std::vector<zoxqm_u64>> calls;  // which, waiting, dropped, bytes
  static void CB(_zoxqmIPQ, zoxqmIPQLimit which, zoxqm_u32 waiting, zoxqm_u32 dropped,
                 zoxqm_u64 bytes, void* arg) {
    static_cast<LimitLog*>(arg)->calls.push_back({which, waiting, dropped, bytes});
  }
};

TEST_P(IpqTest, SizeLimitReportsOrDrops) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "notify");
    Connect(false);
    LimitLog log;
    ASSERT_QM_OK(
        _zoxqmIPQ_SetLimits(a_, drop ? ZOXQM_TRUE : ZOXQM_FALSE, 0, 1000, LimitLog::CB, &log));
    ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
    enqueue(a_, 0, 3000);                                     // active
    for (zoxqm_u32 i = 1; i <= 4; i++) enqueue(a_, i, 3000);  // 4 queued items
    const zoxqm_u64 item = wire(1, 3000).size();
    __zoxqmIPQ_CheckTimer(0, nullptr, a_);
    __zoxqmIPQ_CheckTimer(0, nullptr, a_);
    if (!drop) {
      ASSERT_EQ(log.calls.size(), 2u);
      EXPECT_EQ(log.calls[1], (std::vector<zoxqm_u64>{IPQ_BYTE_SIZE_LIMIT, 5, 0, 0}));
      EXPECT_EQ(a_->pending.byte_size, 4 * item);
    } else {
      // Everything queued goes as it comes (each item alone exceeds the
      // limit), with at most two messages waiting; the active item is never
      // dropped. The check reports the drops once.
      ASSERT_EQ(log.calls.size(), 1u);
      EXPECT_EQ(log.calls[0], (std::vector<zoxqm_u64>{IPQ_BYTE_SIZE_LIMIT, 2, 4, 4 * item}));
      EXPECT_EQ(a_->pending.msg_count, 1u);
      ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
      EXPECT_EQ(rawRead(item), wire(0, 3000));
    }
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
  }
}

// A stalled reader never holds more than the size limit queued behind the
// item being written, however much is enqueued between two checks; the
// newest output is what stays, and the check reports every drop.
TEST_P(IpqTest, DroppingKeepsTheBacklogUnderTheSizeLimitAtEveryEnqueue) {
  Connect(false);
  LimitLog log;
  constexpr zoxqm_u32 kLimit = 20000;
  ASSERT_QM_OK(_zoxqmIPQ_SetLimits(a_, ZOXQM_TRUE, 60, kLimit, LimitLog::CB, &log));
  ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
  const zoxqm_u64 item = wire(1, 3000).size();
  constexpr zoxqm_u32 kCount = 200;
  for (zoxqm_u32 i = 0; i < kCount; i++) {
    enqueue(a_, i, 3000);
    ASSERT_LE(a_->pending.byte_size, kLimit) << i;
  }
  const zoxqm_u32 kept = a_->pending.list->nU;
  EXPECT_EQ(kept, kLimit / item);
  EXPECT_TRUE(log.calls.empty());  // told by the check, never on the sender's thread
  __zoxqmIPQ_CheckTimer(0, nullptr, a_);
  ASSERT_EQ(log.calls.size(), 1u);
  const zoxqm_u32 dropped = kCount - 1 - kept;
  EXPECT_EQ(log.calls[0],
            (std::vector<zoxqm_u64>{IPQ_BYTE_SIZE_LIMIT, kept + 2, dropped, dropped * item}));
  __zoxqmIPQ_CheckTimer(0, nullptr, a_);
  EXPECT_EQ(log.calls.size(), 1u);  // reported once
  // The reader gets the item that was being written, then the newest ones.
  ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
  EXPECT_EQ(rawRead(item), wire(0, 3000));
  for (zoxqm_u32 i = kCount - kept; i < kCount; i++) ASSERT_EQ(rawRead(item), wire(i, 3000)) << i;
}

// An urgent notice queued for a stalled reader survives the size drops that
// follow it while it is younger than the time limit, and then goes too, so
// such notices cannot pile up.
TEST_P(IpqTest, SizeDropsStepOverUrgentItemsUntilTheyExpire) {
  Connect(false);
  LimitLog log;
  ASSERT_QM_OK(_zoxqmIPQ_SetLimits(a_, ZOXQM_TRUE, 5, 10000, LimitLog::CB, &log));
  ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
  const zoxqm_u64 item = wire(1, 3000).size();
  enqueue(a_, 0, 3000);  // being written
  enqueue(a_, 1, 3000);
  enqueue(a_, 2, 100, /*high=*/true);
  for (zoxqm_u32 i = 3; i < 20; i++) enqueue(a_, i, 3000);
  _zoxqmDpq l = a_->pending.list;
  auto head = [&] { return static_cast<__zoxqmIPQActive*>(l->a[l->head]); };
  ASSERT_EQ(head()->frontQueued, 1);
  EXPECT_LE(a_->pending.byte_size, 10000u);
  // Once older than the time limit it is dropped like the rest.
  head()->enqueueTime -= 10;
  enqueue(a_, 20, 3000);
  EXPECT_EQ(head()->frontQueued, 0);
  __zoxqmIPQ_CheckTimer(0, nullptr, a_);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0][0], IPQ_BYTE_SIZE_LIMIT);
  ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
  EXPECT_EQ(rawRead(item), wire(0, 3000));
}

// Drops made while the reader was stalled are reported even when the
// reader has caught up before the next check.
TEST_P(IpqTest, DropsAreReportedAfterTheBacklogHasDrained) {
  Connect(false);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<zoxqm_u32> dropped{0};
  } seen;
  auto cb = [](_zoxqmIPQ, zoxqmIPQLimit which, zoxqm_u32, zoxqm_u32 dropped, zoxqm_u64, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    if (which == IPQ_BYTE_SIZE_LIMIT) s->dropped += dropped;
    s->calls++;
  };
  ASSERT_QM_OK(_zoxqmIPQ_SetLimits(a_, ZOXQM_TRUE, 60, 5000, cb, &seen));
  ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
  const zoxqm_u64 item = wire(1, 3000).size();
  for (zoxqm_u32 i = 0; i < 10; i++) enqueue(a_, i, 3000);
  const zoxqm_u32 kept = a_->pending.list->nU;
  ASSERT_QM_OK(_zoxqmIPQ_FlushBatch(a_));
  EXPECT_EQ(rawRead((kept + 1) * item).size(), (kept + 1) * item);
  ASSERT_TRUE(Eventually([&] { return seen.calls.load() > 0; }, 30));
  EXPECT_EQ(seen.dropped.load(), 10 - 1 - kept);
  // The check that was kept for the report ends with it.
  EXPECT_TRUE(Eventually(
      [&] {
        zoxqm::ipq::StreamLock lock(a_);
        return a_->pending.timerEvent == 0;
      },
      30));
}

TEST_P(IpqTest, TimeLimitDropsOnlyExpiredItemsAndOnlyWhenDropping) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "notify");
    Connect(false);
    LimitLog log;
    ASSERT_QM_OK(
        _zoxqmIPQ_SetLimits(a_, drop ? ZOXQM_TRUE : ZOXQM_FALSE, 5, 0, LimitLog::CB, &log));
    ASSERT_QM_OK(_zoxqmIPQ_Batch(a_));
    enqueue(a_, 0, 3000);
    enqueue(a_, 1, 3000);
    enqueue(a_, 2, 3000);
    enqueue(a_, 3, 3000);
    // Age the first two queued items past the limit.
    _zoxqmDpq l = a_->pending.list;
    for (zoxqm_u32 i = 0; i < 2; i++)
      static_cast<__zoxqmIPQActive*>(l->a[(l->head + i) & l->wMask])->enqueueTime -= 10;
    __zoxqmIPQ_CheckTimer(0, nullptr, a_);
    if (!drop) {
      EXPECT_TRUE(log.calls.empty());
      EXPECT_EQ(a_->pending.msg_count, 4u);
    } else {
      ASSERT_EQ(log.calls.size(), 1u);
      EXPECT_EQ(log.calls[0][0], IPQ_TIME_LIMIT);
      EXPECT_EQ(log.calls[0][1], 4u);
      EXPECT_EQ(log.calls[0][2], 2u);
      EXPECT_EQ(a_->pending.msg_count, 2u);
    }
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
  }
}

TEST_P(IpqTest, AnIdleStreamPingsAndTheReaderSkipsPings) {
  Connect(true);
  Receiver& r = r_;
  r.Attach(b_);
  enqueue(a_, 1, 10);
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 1; }));
  _zoxqmIPQ_CheckActiveIncoming(b_);
  const zoxqm_u64 before = _zoxqmIPQ_GetTotalOut(a_);
  __zoxqmIPQ_PingTimer(0, nullptr, a_);  // the write made it active: no ping
  EXPECT_EQ(_zoxqmIPQ_GetTotalOut(a_), before);
  __zoxqmIPQ_PingTimer(0, nullptr, a_);  // idle for a whole period: ping
  EXPECT_EQ(_zoxqmIPQ_GetTotalOut(a_), before + 8);
  ASSERT_TRUE(Eventually([&] { return readAttempts(b_) >= 2; }));
  EXPECT_TRUE(_zoxqmIPQ_CheckActiveIncoming(b_));
  enqueue(a_, 2, 10);
  ASSERT_TRUE(r.WaitFor([&] { return r.got.size() == 2; }));
  EXPECT_EQ(r.got[1].first, 2u);
  EXPECT_EQ(_zoxqmIPQ_GetInMsg(b_), 2u);
}

// A peer that sends a frame header and goes silent must not hold up the IO
// thread, which serves every stream of the process: in blocking mode as in
// the default one, another stream's messages keep arriving.
TEST_P(IpqTest, APeerSilentInsideAFrameStallsNoOtherStream) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    Connect(false);
    Receiver stalled;
    stalled.Attach(a_);
    if (blocking) _zoxqmIPQ_SetBlockingMode(a_, ZOXQM_TRUE);
    rawWrite(wire(1, 100).substr(0, 8));
    ASSERT_TRUE(Eventually([&] { return readAttempts(a_) >= 1; }));

    Pair other;
    other.Connect(GetParam(), 2);
    _zoxqmIPQ c = nullptr, d = nullptr;
    ASSERT_QM_OK(_zoxqmIPQ_Create(&c, nullptr, other.client));
    other.client = nullptr;
    ASSERT_QM_OK(_zoxqmIPQ_Create(&d, nullptr, other.server));
    other.server = nullptr;
    Receiver r;
    r.Attach(d);
    enqueue(c, 2, 10);
    const bool arrived = r.WaitFor([&] { return r.got.size() == 1; });
    // Let a stuck IO thread go before anything is checked or torn down.
    shutdown(rawFd(), SHUT_RDWR);
    EXPECT_TRUE(arrived);
    ASSERT_TRUE(stalled.WaitFor([&] { return stalled.peerGone > 0; }));
    _zoxqmIPQ_Destroy(c, ZOXQM_FALSE);
    _zoxqmIPQ_Destroy(d, ZOXQM_FALSE);
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
  }
}

// A header announcing a large frame reserves a little memory, not the
// frame's size; the buffer grows as the bytes arrive and the message comes
// whole.
TEST_P(IpqTest, ALargeFrameHeaderReservesLittle) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    Connect(false);
    Receiver r;
    r.Attach(a_);
    if (blocking) _zoxqmIPQ_SetBlockingMode(a_, ZOXQM_TRUE);
    const zoxqm_u32 payload = 6 << 20;
    const std::string w = wire(9, payload);
    rawWrite(w.substr(0, 8));
    ASSERT_TRUE(Eventually([&] { return readAttempts(a_) >= 1; }));
    {
      zoxqm::ipq::StreamLock lock(a_);
      const zoxqm_u32 reserved = a_->in.buf != nullptr ? a_->in.buf->size : 0;
      EXPECT_LE(reserved, zoxqm::ipq::kGrowStart);
    }
    // The raw end is non-blocking: write the rest as the stream takes it.
    std::thread writer([&] {
      size_t at = 8;
      while (at < w.size()) {
        struct pollfd p = {rawFd(), POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = send(rawFd(), w.data() + at, w.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) at += static_cast<size_t>(n);
      }
    });
    EXPECT_TRUE(r.WaitFor([&] { return r.got.size() == 1; }, 60));
    writer.join();
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0], std::make_pair(9u, payload));
    EXPECT_EQ(r.badPayload, 0);
    _zoxqmIPQ_Destroy(a_, ZOXQM_FALSE);
    a_ = nullptr;
  }
}

TEST_P(IpqTest, BlockingModeReadsWholeMessagesWithDequeue) {
  Connect(false);
  EXPECT_FALSE(_zoxqmIPQ_SetBlockingMode(a_, ZOXQM_TRUE));
  rawWrite(std::string("\x00\x00\x00\x08\x99\x55\xEE\xAA", 8) + wire(5, 200000));
  zoxqmMsg m = nullptr;
  for (int i = 0; i < 100 && m == nullptr; i++) ASSERT_QM_OK(_zoxqmIPQ_Dequeue(a_, &m));
  ASSERT_NE(m, nullptr);
  zoxqm_u32 seq = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "seq", &seq, 0));
  EXPECT_EQ(seq, 5u);
  zoxqmMsg_Destroy(m);
  rawWrite(std::string(8, '\0'));
  zoxqm_status st = ZOXQM_OK;
  for (int i = 0; i < 10 && st == ZOXQM_OK; i++) st = _zoxqmIPQ_Dequeue(a_, &m);
  EXPECT_QM_STATUS(st, ZOXQM_INVALID_IO_SOURCE);
  EXPECT_EQ(rawRead(8), std::string(8, '\0'));
}

}  // namespace
