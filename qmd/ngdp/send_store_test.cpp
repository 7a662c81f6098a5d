// ctest-labels: unit
// The broadcast sender's store of kept packets: datagrams come back byte for
// byte (from the staging buffer, the file, or memory once the file failed),
// across trimming and the reuse of record chunks; trimmed space is given
// back and records follow their sequence numbers.
#include "qmd/ngdp/send_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <string>

#include "log_capture.hpp"
#include "qmd/ngdp/packet.h"

namespace {

class NgdpStore : public ::testing::Test {
 protected:
  // The datagram of packet `seq` with `length` payload bytes: a header that
  // names it and bytes that differ from every other packet's.
  static std::string datagramOf(zoxqm_u32 seq, zoxqm_u32 length) {
    NgdpHeader h;
    h.sourceId = 1;
    h.instanceId = 2;
    h.type = NGDP_DATA;
    h.sequence = seq;
    h.totalLength = length;
    h.fragmentLength = static_cast<zoxqm_u16>(length);
    std::string s(kNgdpLongHeader + length, '\0');
    ngdpEncodeHeader(h, reinterpret_cast<zoxqm_u8*>(s.data()));
    for (zoxqm_u32 i = 0; i < length; ++i) s[kNgdpLongHeader + i] = static_cast<char>(seq * 31 + i);
    return s;
  }

  void keepNext(zoxqm_u32 length) {
    const zoxqm_u32 seq = next_++;
    const std::string d = datagramOf(seq, length);
    const auto* bytes = reinterpret_cast<const zoxqm_u8*>(d.data());
    NgdpKeptPacket* r = store_.keep(seq, bytes, bytes + kNgdpLongHeader, length);
    ASSERT_NE(r, nullptr) << seq;
    EXPECT_EQ(r->length, d.size());
    EXPECT_EQ(r->flags, 0u);
    r->firstSend = seq;  // marks the record as this packet's
  }

  // Every kept packet reads back as it was kept, through its own record.
  void expectDatagrams() {
    zoxqm_u8 out[kNgdpBufferSize];
    for (zoxqm_u32 i = 0; i < store_.count(); ++i) {
      const zoxqm_u32 seq = store_.frontSequence() + i;
      const NgdpKeptPacket* r = store_.lookup(seq);
      ASSERT_NE(r, nullptr) << seq;
      EXPECT_EQ(r->firstSend, seq);
      ASSERT_TRUE(store_.read(seq, out)) << seq;
      const zoxqm_u32 length = r->length - kNgdpLongHeader;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), r->length), datagramOf(seq, length))
          << seq;
    }
  }

  void removeFront(zoxqm_u32 n) {
    for (zoxqm_u32 i = 0; i < n; ++i) store_.popFront();
    store_.giveBack();
  }

  NgdpSendStore store_;
  zoxqm_u32 next_ = 1001;
};

// Datagrams of every size, across many staging buffers and record chunks:
// each comes back byte for byte, from the file once its staging buffer was
// written and from the staging buffer before; payload bytes are counted.
TEST_F(NgdpStore, KeptDatagramsComeBackByteForByte) {
  const zoxqm_u32 sizes[] = {kNgdpMaxFragment, 1, 700, 0, 1000, kNgdpMaxFragment, 64};
  zoxqm_u64 payload = 0;
  for (zoxqm_u32 i = 0; i < 9000; ++i) {
    keepNext(sizes[i % std::size(sizes)]);
    payload += sizes[i % std::size(sizes)];
  }
  ASSERT_TRUE(store_.usingFile());
  EXPECT_GT(store_.written(), 5u * 64 * 1024);
  EXPECT_EQ(store_.bytesHeld(), payload);
  EXPECT_EQ(store_.count(), 9000u);
  EXPECT_EQ(store_.lookup(1000), nullptr);
  EXPECT_EQ(store_.lookup(1001 + 9000), nullptr);
  zoxqm_u8 out[kNgdpBufferSize];
  EXPECT_FALSE(store_.read(1001 + 9000, out));
  expectDatagrams();
  // A packet that does not follow the back is refused and changes nothing.
  const std::string d = datagramOf(5, 10);
  const auto* bytes = reinterpret_cast<const zoxqm_u8*>(d.data());
  EXPECT_EQ(store_.keep(next_ + 1, bytes, bytes + kNgdpLongHeader, 10), nullptr);
  EXPECT_EQ(store_.keep(next_, bytes, bytes + kNgdpLongHeader, kNgdpMaxFragment + 1), nullptr);
  EXPECT_EQ(store_.count(), 9000u);
}

// Trimming gives file space back a megabyte at a time, never what is still
// kept; record chunks are reused rather than made anew, and what is kept
// after trimming (new records in reused chunks, datagrams after punched
// space) still comes back byte for byte. An emptied store takes the next
// packet at any number.
TEST_F(NgdpStore, TrimmingGivesSpaceBackAndReusesChunks) {
  const zoxqm_u32 chunk = NgdpSendStore::kChunkRecords;
  for (zoxqm_u32 i = 0; i < 10; ++i) keepNext(kNgdpMaxFragment);
  removeFront(5);  // staged, not written yet
  expectDatagrams();
  for (zoxqm_u32 i = 0; i < 3 * chunk; ++i) keepNext(kNgdpMaxFragment);
  EXPECT_EQ(store_.released(), 0u) << "nothing given back while the front is kept";
  const size_t chunks = store_.chunksAllocated();
  removeFront(2 * chunk);
  EXPECT_EQ(store_.frontSequence(), 1001u + 5 + 2 * chunk);
  const zoxqm_u64 front = store_.front()->offset;
  EXPECT_EQ(store_.released(), front - front % (1 << 20));
  EXPECT_GT(store_.released(), 0u);
  EXPECT_LE(store_.chunksAllocated(), chunks) << "trimmed chunks are spare or freed";
  for (zoxqm_u32 i = 0; i < 2 * chunk; ++i) keepNext(i % 3 == 0 ? 17 : kNgdpMaxFragment);
  EXPECT_LE(store_.chunksAllocated(), chunks + 1) << "new records reuse the spare chunk";
  expectDatagrams();
  removeFront(store_.count());
  EXPECT_EQ(store_.bytesHeld(), 0u);
  EXPECT_EQ(store_.front(), nullptr);
  EXPECT_LE(store_.released(), store_.written());
  next_ = 0xFFFFFFFEu;  // numbers run on across the rollover
  for (zoxqm_u32 i = 0; i < 4; ++i) keepNext(100);
  EXPECT_NE(store_.lookup(1), nullptr);
  expectDatagrams();
}

// A file that stops taking bytes (here the file size limit) loses nothing:
// full staging buffers then stay in memory, the failure is logged once,
// every datagram still comes back, and trimming frees those buffers.
TEST_F(NgdpStore, AFailedWriteKeepsTheDatagramsInMemory) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;  // room for one staging buffer, not two
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogCapture log;
  for (zoxqm_u32 i = 0; i < 300; ++i) keepNext(kNgdpMaxFragment);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(store_.usingFile());
  EXPECT_EQ(store_.written(), 44u * kNgdpBufferSize) << "the first staging buffer only";
  EXPECT_EQ(log.count("for kept packets failed"), 1u);
  expectDatagrams();
  removeFront(200);
  expectDatagrams();
  EXPECT_EQ(log.count("could not be read back"), 0u);
}

}  // namespace
