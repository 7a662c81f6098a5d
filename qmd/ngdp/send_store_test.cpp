// ctest-labels: unit
// The broadcast sender's store of kept payloads: bytes come back as they
// went in (from the staging buffer or the file), the buffers they came in
// are let go at once, and trimmed space is given back.
#include "qmd/ngdp/send_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/ngdp/packet.h"

namespace {

class NgdpStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(ngdpCreatePools());
    ring_ = ngdpRingCreate(32, 7);
    ASSERT_NE(ring_, nullptr);
  }
  void TearDown() override {
    ngdpRingDestroy(ring_);
    ngdpDestroyPools();
  }

  static std::string bytesOf(zoxqm_u32 seq, zoxqm_u32 length) {
    std::string s(length, '\0');
    for (zoxqm_u32 i = 0; i < length; ++i) s[i] = static_cast<char>(seq * 31 + i);
    return s;
  }

  // Numbers, appends and keeps the next packet: its payload of `length`
  // bytes lies at offset 100 of a larger buffer of its own, as a message's
  // lies in a read buffer. True when the store let go of that buffer.
  bool keepNext(zoxqm_u32 length) {
    const zoxqm_u32 seq = next_++;
    _zoxqmBuffer b = _zoxqmBuffer_Create(4096);
    EXPECT_NE(b, nullptr);
    const std::string bytes = bytesOf(seq, length);
    std::memcpy(b->data + 100, bytes.data(), length);
    NgdpPacket* p = ngdpMakeOutgoingShell(1, 2, 0, length, static_cast<zoxqm_u16>(length), 0, b, 100);
    EXPECT_NE(p, nullptr);
    p->sequence = seq;
    ngdpSetSequence(p->header, seq);
    EXPECT_TRUE(ngdpRingAppend(ring_, p));
    store_.keep(ring_, p);
    const bool letGo = b->refs == 1;
    _zoxqmBuffer_Release(b);
    return letGo;
  }

  // Every packet in the ring reads back as it was kept.
  void expectPayloads() {
    zoxqm_u8 scratch[kNgdpMaxFragment];
    const zoxqm_u32 count = ngdpRingCount(ring_);
    for (zoxqm_u32 i = 0; i < count; ++i) {
      const NgdpPacket* p = ngdpRingLookup(ring_, ngdpRingFront(ring_)->sequence + i);
      ASSERT_NE(p, nullptr);
      const zoxqm_u32 length = ngdpGetFragmentLength(p->header);
      const zoxqm_u8* got = store_.payload(p, scratch);
      ASSERT_NE(got, nullptr) << p->sequence;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), length),
                bytesOf(p->sequence, length))
          << p->sequence;
    }
  }

  void removeFront(zoxqm_u32 n) {
    for (zoxqm_u32 i = 0; i < n; ++i)
      ASSERT_TRUE(ngdpRingRemove(ring_, ngdpRingFrontPosition(ring_)));
    store_.trimmed(ngdpRingFront(ring_));
  }

  NgdpPacketRing* ring_ = nullptr;
  NgdpSendStore store_;
  zoxqm_u32 next_ = 1001;
};

// Payload sizes of every kind, across many staging buffers: each comes back
// byte for byte, from the file once its staging buffer was written and from
// the staging buffer before; no packet holds on to the buffer it came in.
TEST_F(NgdpStore, KeptBytesComeBackAndTheirBuffersAreLetGo) {
  const zoxqm_u32 sizes[] = {kNgdpMaxFragment, 1, 700, 1000, kNgdpMaxFragment, 64};
  for (zoxqm_u32 i = 0; i < 600; ++i)
    EXPECT_TRUE(keepNext(sizes[i % std::size(sizes)])) << i;
  ASSERT_TRUE(store_.usingFile());
  EXPECT_GT(store_.written(), 5u * 64 * 1024);
  zoxqm_u32 inMemory = 0;
  for (zoxqm_u32 i = 0; i < ngdpRingCount(ring_); ++i)
    inMemory += ngdpRingLookup(ring_, 1001 + i)->buffer != nullptr;
  EXPECT_GT(inMemory, 0u) << "the last ones wait in the staging buffer";
  EXPECT_LT(inMemory, 100u) << "the others are in the file alone";
  expectPayloads();
}

// Trimmed packets give their file space back a megabyte at a time, never
// what is still kept; packets trimmed while staged leave the rest intact.
TEST_F(NgdpStore, TrimmingGivesSpaceBackAndKeepsTheRest) {
  for (zoxqm_u32 i = 0; i < 10; ++i) ASSERT_TRUE(keepNext(kNgdpMaxFragment));
  removeFront(5);  // staged, not written yet
  for (zoxqm_u32 i = 0; i < 1000; ++i) ASSERT_TRUE(keepNext(kNgdpMaxFragment));
  expectPayloads();
  EXPECT_EQ(store_.released(), 0u) << "nothing trimmed past the first megabyte";
  removeFront(800);
  const NgdpPacket* front = ngdpRingFront(ring_);
  EXPECT_EQ(store_.released(), front->storeOffset - front->storeOffset % (1 << 20));
  EXPECT_GT(store_.released(), 0u);
  expectPayloads();
  removeFront(ngdpRingCount(ring_));
  EXPECT_LE(store_.released(), store_.written());
}

// A file that stops taking bytes (here the file size limit) loses nothing:
// the packets staged then keep the staging buffer, later ones their own
// buffers, the failure is logged once, and every payload still comes back.
TEST_F(NgdpStore, AFailedWriteKeepsThePayloadsInMemory) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;  // room for one staging buffer, not two
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogCapture log;
  std::vector<bool> letGo;
  for (zoxqm_u32 i = 0; i < 200; ++i) letGo.push_back(keepNext(kNgdpMaxFragment));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(store_.usingFile());
  EXPECT_EQ(store_.written(), 45u * kNgdpMaxFragment) << "the first staging buffer only";
  EXPECT_TRUE(letGo[0] && letGo[89]) << "staged until the failed write";
  EXPECT_FALSE(letGo[95]) << "after it, packets keep their own buffers";
  EXPECT_EQ(log.count("for kept packets failed"), 1u);
  expectPayloads();
}

}  // namespace
