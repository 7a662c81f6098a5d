// ctest-labels: unit concurrency
// The verdict a releasing broadcast receiver waits on, against a real
// stream whose far end the test reads by hand: a watched stream counts
// while it holds more than half its size limit and it made progress
// lately (a write, or its reader taking bytes from the full socket); one
// whose reader stopped, one without a size limit, one under half and one
// no longer watched do not.
#include "qmd/core/release_pacing.h"

#include <poll.h>
#include <sys/socket.h>

#include <memory>

#include "libqm/net/ipq_testkit.hpp"
#include "libqm/net/sd_tcp_testkit.hpp"
#include "qm_test.hpp"
#include "qmd/process/options.h"

namespace {

using zoxqm::ipq::testing::Eventually;
using zoxqm::ipq::testing::MakeMsg;
using zoxqm::tcp::testing::OpenLibrary;
using zoxqm::tcp::testing::Pair;

constexpr zoxqm_u32 kLimit = 1u << 20;
// A message of MakeMsg(seq, 1024) as the stream writes it.
constexpr zoxqm_u64 kMsgBytes = 1053;

class ReleasePacingTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    pair_ = std::make_unique<Pair>();
    pair_->Connect(true, 2);
    ASSERT_QM_OK(_zoxqmIPQ_Create(&stream_, nullptr, pair_->client));
    pair_->client = nullptr;
    // Small socket buffers (after the stream set its own): the stream's
    // backlog is what the test sees.
    const int size = 16384;
    const int fd = _zoxqmIPQ_GetSocket(stream_)->socket;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(setsockopt(pair_->server->socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    ASSERT_QM_OK(_zoxqmIPQ_SetLimits(stream_, ZOXQM_TRUE, 60, kLimit, nullptr, nullptr));
  }
  void TearDown() override {
    unwatchClientStream(stream_);
    if (stream_ != nullptr) (void)_zoxqmIPQ_Destroy(stream_, ZOXQM_FALSE);  // test end
    pair_.reset();
    OpenLibrary::TearDown();
  }
  zoxqm_u64 pending() { return _zoxqmIPQ_CalcPending(stream_); }
  // Queues 1 KiB messages until the stream holds `bytes` unsent (the
  // socket's buffers fill first: nobody reads).
  void fillTo(zoxqm_u64 bytes) {
    for (zoxqm_u32 seq = 0; pending() < bytes && seq < 100000; ++seq) {
      zoxqmMsg m = MakeMsg(seq, 1024);
      ASSERT_QM_OK(_zoxqmIPQ_Enqueue(stream_, m, ZOXQM_FALSE));
      zoxqmMsg_Destroy(m);
    }
    ASSERT_GE(pending(), bytes);
  }
  zoxqm_f64 sinceProgress() {
    zoxqm_u64 bytes = 0;
    zoxqm_u32 limit = 0;
    zoxqm_f64 since = -1;
    EXPECT_QM_OK(_zoxqmIPQ_GetBacklog(stream_, &bytes, &limit, &since));
    return since;
  }
  // Whether the stream's socket would take more bytes now.
  bool socketWritable() {
    struct pollfd p = {_zoxqmIPQ_GetSocket(stream_)->socket, POLLOUT, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
  }
  // Fills the socket's buffers and then the stream to `bytes` unsent, with
  // no write moving anything any more: the socket full, not merely a
  // writer that a busy machine kept from writing for a moment. The first
  // message goes alone, so the oldest of the socket's buffers holds exactly
  // one message (kMsgBytes): how much the reader frees by what it reads is
  // known, however the writes that follow were cut.
  void fillAndSettle(zoxqm_u64 bytes) {
    zoxqmMsg first = MakeMsg(0, 1024);
    ASSERT_QM_OK(_zoxqmIPQ_Enqueue(stream_, first, ZOXQM_FALSE));
    zoxqmMsg_Destroy(first);
    ASSERT_TRUE(Eventually([&] { return _zoxqmIPQ_GetTotalOut(stream_) == kMsgBytes; }, 30))
        << _zoxqmIPQ_GetTotalOut(stream_) << " bytes written";
    for (int round = 0; round < 100; ++round) {
      fillTo(bytes);
      ASSERT_TRUE(Eventually([&] { return sinceProgress() > 0.1 && !socketWritable(); }, 30));
      if (pending() >= bytes) return;
    }
    FAIL() << "the socket kept taking bytes";
  }
  // Keeps the writer asleep while the reader takes from the full socket: a
  // local socket wakes it once the buffers it holds shrink to a quarter of
  // its send buffer, which with the smallest one the system allows is when
  // it is all but empty. Without it, a socket that small writes (a writer
  // woken for each message on a busy machine) filled only just past that
  // quarter wakes it at the first message read.
  void holdTheWriter() {
    const int smallest = 1;
    ASSERT_EQ(setsockopt(_zoxqmIPQ_GetSocket(stream_)->socket, SOL_SOCKET, SO_SNDBUF, &smallest,
                         sizeof smallest),
              0);
  }
  // Reads up to n bytes from the far end, whatever has arrived.
  void readSome(size_t n) {
    char buf[65536];
    while (n > 0) {
      struct pollfd p = {pair_->server->socket, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return;
      const ssize_t r = recv(pair_->server->socket, buf, std::min(sizeof buf, n), 0);
      if (r <= 0) return;
      n -= static_cast<size_t>(r);
    }
  }
  std::unique_ptr<Pair> pair_;
  _zoxqmIPQ stream_ = nullptr;
};

TEST_F(ReleasePacingTest, AWatchedStreamCountsWhileItDrainsAboveHalfItsLimit) {
  fillAndSettle(kLimit * 3 / 4);
  watchClientStream(stream_);

  // Its reader has stopped: once its last progress is older than the window,
  // the stream does not count, however full.
  EXPECT_TRUE(Eventually([] { return !clientStreamsBehind(nullptr); }, 30));
  EXPECT_GT(pending(), kLimit / 2);

  // It reads a little: the stream writes and counts while above half.
  EXPECT_TRUE(Eventually(
      [&] {
        readSome(16 * 1024);
        return clientStreamsBehind(nullptr);
      },
      30));
  EXPECT_GT(pending(), kLimit / 2);

  // Drained under half: no longer.
  EXPECT_TRUE(Eventually(
      [&] {
        readSome(64 * 1024);
        return pending() <= kLimit / 2;
      },
      30));
  EXPECT_FALSE(clientStreamsBehind(nullptr));

  // Above half, written to, but unwatched: not counted.
  readSome(64 * 1024);
  fillTo(kLimit * 3 / 4);
  unwatchClientStream(stream_);
  unwatchClientStream(stream_);  // twice is harmless
  readSome(64 * 1024);
  EXPECT_FALSE(clientStreamsBehind(nullptr));
}

// A reader slower than the traffic leaves its socket full: a local socket
// wakes its writer only once three quarters of its buffer are read, so the
// stream may write nothing for longer than the window while the reader
// takes bytes all along. It still counts, and once it stops taking, it no
// longer does.
TEST_F(ReleasePacingTest, AReaderThatTakesFromAFullSocketCountsWithoutAWrite) {
  fillAndSettle(kLimit * 3 / 4);
  holdTheWriter();
  watchClientStream(stream_);
  EXPECT_TRUE(Eventually([] { return !clientStreamsBehind(nullptr); }, 30));
  const zoxqm_u64 written = _zoxqmIPQ_GetTotalOut(stream_);

  // The reader takes the oldest message, between two looks: its buffer
  // leaves the socket, and the second look finds the reader took bytes.
  EXPECT_FALSE(clientStreamsBehind(nullptr));
  readSome(kMsgBytes);
  EXPECT_TRUE(clientStreamsBehind(nullptr));
  // Far less than the socket holds: what counted was the reader, not a
  // write.
  EXPECT_EQ(_zoxqmIPQ_GetTotalOut(stream_), written);
  EXPECT_GT(pending(), kLimit / 2);

  // It stops again: once the window passes, the stream no longer counts.
  EXPECT_TRUE(Eventually([] { return !clientStreamsBehind(nullptr); }, 30));
  EXPECT_EQ(_zoxqmIPQ_GetTotalOut(stream_), written);
}

// A pacing bound below half the limit makes a draining stream count from
// that bound on; with pacing off, half the limit holds again.
TEST_F(ReleasePacingTest, ThePacingBoundCountsWhenItIsBelowHalfTheLimit) {
  const zoxqm_u32 saved = gDaemonOptions.paceConsumerBuffer;
  gDaemonOptions.paceConsumerBuffer = kLimit / 8;
  fillAndSettle(kLimit / 3);
  watchClientStream(stream_);
  EXPECT_TRUE(Eventually(
      [&] {
        readSome(16 * 1024);
        return clientStreamsBehind(nullptr);
      },
      30));
  EXPECT_LT(pending(), kLimit / 2);
  gDaemonOptions.paceConsumerBuffer = 0;
  readSome(16 * 1024);
  EXPECT_FALSE(clientStreamsBehind(nullptr));
  gDaemonOptions.paceConsumerBuffer = saved;
}

// What the readers took, for a receiver that waited and handed nothing
// over: it stands still while nobody reads, whatever the stream holds, and
// moves when the reader takes from its full socket though no write moved
// anything. Streams not watched, or without a size limit, add nothing.
TEST_F(ReleasePacingTest, WhatTheReadersTookMovesOnlyWhileOneReads) {
  fillAndSettle(kLimit * 3 / 4);
  holdTheWriter();
  EXPECT_EQ(clientStreamsTaken(), 0u) << "nothing watched";
  watchClientStream(stream_);
  const zoxqm_u64 written = _zoxqmIPQ_GetTotalOut(stream_);
  EXPECT_EQ(clientStreamsTaken(), 0u) << "the socket holds all that was written";
  EXPECT_EQ(clientStreamsTaken(), 0u) << "nobody reads";

  // Part of the oldest message: no buffer leaves the socket (the kernel's
  // own queue does not move), yet it counts, to the byte; and then the
  // rest of that message.
  readSome(kMsgBytes - 53);
  EXPECT_EQ(clientStreamsTaken(), kMsgBytes - 53);
  readSome(53);
  EXPECT_EQ(clientStreamsTaken(), kMsgBytes);
  EXPECT_EQ(_zoxqmIPQ_GetTotalOut(stream_), written) << "the reader moved it, not a write";

  unwatchClientStream(stream_);
  EXPECT_EQ(clientStreamsTaken(), 0u) << "unwatched";
  ASSERT_QM_OK(_zoxqmIPQ_SetLimits(stream_, ZOXQM_TRUE, 60, 0, nullptr, nullptr));
  watchClientStream(stream_);
  EXPECT_EQ(clientStreamsTaken(), 0u) << "no size limit";
}

TEST_F(ReleasePacingTest, AStreamWithoutASizeLimitNeverCounts) {
  ASSERT_QM_OK(_zoxqmIPQ_SetLimits(stream_, ZOXQM_TRUE, 60, 0, nullptr, nullptr));
  fillTo(kLimit);
  watchClientStream(stream_);
  EXPECT_FALSE(clientStreamsBehind(nullptr));
}

}  // namespace
