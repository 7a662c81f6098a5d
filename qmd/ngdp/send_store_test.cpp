// ctest-labels: unit
// The broadcast sender's store of kept packets: datagrams come back byte for
// byte (while waiting, from the file, or from memory once the file failed),
// across trimming and the reuse of record chunks; the buffers they came in
// are let go once written; trimmed space is given back and records follow
// their sequence numbers.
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

  // Keeps the next packet; its payload lies at offset 100 of a buffer of
  // its own, as a message's lies in a read buffer. Returns that buffer,
  // with a reference of the caller's.
  _zoxqmBuffer keepNext(zoxqm_u32 length) {
    const zoxqm_u32 seq = next_++;
    const std::string d = datagramOf(seq, length);
    _zoxqmBuffer b = _zoxqmBuffer_Create(4096);
    EXPECT_NE(b, nullptr);
    std::memcpy(b->data + 100, d.data() + kNgdpLongHeader, length);
    NgdpKeptPacket* r =
        store_.keep(seq, reinterpret_cast<const zoxqm_u8*>(d.data()), b, 100, length);
    EXPECT_NE(r, nullptr) << seq;
    if (r != nullptr) {
      EXPECT_EQ(r->length, d.size());
      EXPECT_EQ(r->flags, 0u);
      r->firstSend = seq;  // marks the record as this packet's
    }
    return b;
  }
  // Keeps the next packet and drops the caller's reference at once.
  void keepAndLetGo(zoxqm_u32 length) { _zoxqmBuffer_Release(keepNext(length)); }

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
    keepAndLetGo(sizes[i % std::size(sizes)]);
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
  // A packet that does not follow the back, or is too large, is refused
  // and changes nothing.
  const std::string d = datagramOf(5, 10);
  const auto* bytes = reinterpret_cast<const zoxqm_u8*>(d.data());
  _zoxqmBuffer b = _zoxqmBuffer_Create(4096);
  EXPECT_EQ(store_.keep(next_ + 1, bytes, b, 0, 10), nullptr);
  EXPECT_EQ(store_.keep(next_, bytes, b, 0, kNgdpMaxFragment + 1), nullptr);
  EXPECT_EQ(b->refs, 1u);
  _zoxqmBuffer_Release(b);
  EXPECT_EQ(store_.count(), 9000u);
}

// A kept datagram holds the buffer it came in only until it is written:
// when enough wait, or at flush(); it reads back alike before and after.
TEST_F(NgdpStore, BuffersAreLetGoOnceWritten) {
  _zoxqmBuffer first = keepNext(kNgdpMaxFragment);
  EXPECT_EQ(first->refs, 2u) << "waiting";
  expectDatagrams();
  for (zoxqm_u32 i = 0; i < 50; ++i) keepAndLetGo(kNgdpMaxFragment);
  EXPECT_EQ(first->refs, 1u) << "written with the first 64 KiB";
  EXPECT_GT(store_.waiting(), 0u);
  _zoxqmBuffer last = keepNext(1);
  EXPECT_EQ(last->refs, 2u);
  expectDatagrams();
  store_.flush();
  EXPECT_EQ(store_.waiting(), 0u);
  EXPECT_EQ(last->refs, 1u);
  EXPECT_EQ(store_.written(), 51u * kNgdpBufferSize + kNgdpLongHeader + 1);
  expectDatagrams();
  _zoxqmBuffer_Release(first);
  _zoxqmBuffer_Release(last);
}

// Trimming hands whole megabytes of the file back and later datagrams take
// them again: the file does not grow while the kept amount stays the same,
// and past 16 spare megabytes the pages are given back to the system.
// Record chunks are reused alike. What is kept after trimming (new records
// in reused chunks, datagrams in reused file space) still comes back byte
// for byte, and an emptied store takes the next packet at any number.
TEST_F(NgdpStore, TrimmedSpaceAndChunksServeAgain) {
  const zoxqm_u32 chunk = NgdpSendStore::kChunkRecords;
  for (zoxqm_u32 i = 0; i < 10; ++i) keepAndLetGo(kNgdpMaxFragment);
  removeFront(5);  // waiting, not written yet
  expectDatagrams();
  for (zoxqm_u32 i = 0; i < 3 * chunk; ++i) keepAndLetGo(kNgdpMaxFragment);  // 18 MB
  const zoxqm_u64 fileBytes = store_.fileBytes();
  const size_t chunks = store_.chunksAllocated();
  EXPECT_GE(fileBytes, 18u << 20);
  for (int round = 0; round < 3; ++round) {
    removeFront(2 * chunk);
    for (zoxqm_u32 i = 0; i < 2 * chunk; ++i) keepAndLetGo(i % 3 == 0 ? 17 : kNgdpMaxFragment);
    EXPECT_LE(store_.fileBytes(), fileBytes + (1 << 20)) << "trimmed megabytes serve again";
    EXPECT_LE(store_.chunksAllocated(), chunks + 1) << "new records reuse trimmed chunks";
    expectDatagrams();
  }
  EXPECT_EQ(store_.released(), 0u) << "fewer than 16 spare megabytes keep their pages";
  removeFront(store_.count());
  EXPECT_EQ(store_.bytesHeld(), 0u);
  EXPECT_EQ(store_.front(), nullptr);
  EXPECT_GE(store_.released(), fileBytes - (18u << 20)) << "beyond 16 spare, pages go back";
  next_ = 0xFFFFFFFEu;  // numbers run on across the rollover
  for (zoxqm_u32 i = 0; i < 4; ++i) keepAndLetGo(100);
  EXPECT_NE(store_.lookup(1), nullptr);
  expectDatagrams();
  EXPECT_LE(store_.fileBytes(), fileBytes + (1 << 20));
}

// A file that stops taking bytes (here the file size limit) loses nothing:
// the datagrams then go to memory of the store's, the buffers they came in
// are let go all the same, the failure is logged once, every datagram still
// comes back, and trimming frees that memory.
TEST_F(NgdpStore, AFailedWriteKeepsTheDatagramsInMemory) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100 * 1024;  // room for one staging buffer, not two
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogCapture log;
  for (zoxqm_u32 i = 0; i < 300; ++i) keepAndLetGo(kNgdpMaxFragment);
  _zoxqmBuffer b = keepNext(kNgdpMaxFragment);
  store_.flush();
  EXPECT_EQ(b->refs, 1u);
  _zoxqmBuffer_Release(b);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(store_.usingFile());
  EXPECT_EQ(store_.written(), 44u * kNgdpBufferSize) << "the first 64 KiB only";
  EXPECT_EQ(log.count("for kept packets failed"), 1u);
  expectDatagrams();
  removeFront(200);
  expectDatagrams();
  EXPECT_EQ(log.count("could not be read back"), 0u);
}

}  // namespace
