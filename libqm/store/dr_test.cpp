// The record store: file bytes, copy resolution at open, reopen semantics,
// the single-record operations and their failures, free space and truncation.

#include "libqm/store/dr.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "libqm/store/dr_internal.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

namespace {

using drtest::FileBuilder;
using drtest::ReadFile;
using drtest::WalkFile;

class DrTest : public drtest::StoreTest {
 protected:
  drtest::Walk WalkNow() { return WalkFile(ReadFile(path_)); }
  // Three one-block records with holes between them, opened.
  void OpenWithHoles() {
    FileBuilder fb;
    fb.Data(256, 256, "keep");  // 1: nothing below it
    fb.Garbage(3);              // 2..4: free
    fb.Data(257, 256, "mid");   // 5
    fb.Garbage(1);              // 6: free
    fb.Data(258, 256, "tail");  // 7
    fb.End();                   // 8
    drtest::WriteFile(path_, fb.bytes());
    Open();
  }
};

TEST_F(DrTest, NewFileBytesAndFirstRecords) {
  Open();
  auto f = ReadFile(path_);
  ASSERT_EQ(f.size(), 548u);
  auto w = WalkFile(f);
  EXPECT_TRUE(w.headerOk);
  EXPECT_EQ(w.blks, 1);
  // The file header: u32 1 at offset 8, everything else zero but the CRC.
  for (int i = 4; i < 36; ++i) EXPECT_EQ(f[i], i == 11 ? 1 : 0) << i;

  const std::string a(100, 'a');
  EXPECT_EQ(Append(a), 256u);
  EXPECT_EQ(Append(std::string(100, 'b')), 257u);
  f = ReadFile(path_);
  w = WalkFile(f);
  // The first append grows the file by 1 + 16 blocks; the two records sit in
  // blocks 1 and 2 and the end record moved to block 18.
  EXPECT_EQ(w.blks, 18);
  ASSERT_EQ(w.recs.size(), 2u);
  EXPECT_EQ(w.recs[0].block, 1u);
  EXPECT_EQ(w.recs[1].block, 2u);
  // The rest of the grown space is claimed by one free-space header.
  EXPECT_TRUE(w.skipped.empty());
  ASSERT_EQ(w.free.size(), 1u);
  EXPECT_EQ(w.free[0].block, 3u);
  EXPECT_EQ((w.free[0].size + 547) / 512, 15u);
  const unsigned char* r = f.data() + 512;
  EXPECT_EQ(drtest::Be32(r + 4), drtest::RefCrc(a.data(), a.size()));
  EXPECT_EQ(drtest::Be64(r + 8), 256u);
  EXPECT_EQ(drtest::Be64(r + 16), 256u);
  EXPECT_EQ(drtest::Be32(r + 24), 100u);
  EXPECT_EQ(drtest::Be32(r + 28), 7u);
  EXPECT_EQ(r[32], 0);
  EXPECT_TRUE(w.recs[0].dataOk);
  EXPECT_EQ(w.recs[0].data, a);

  // Close cuts the free tail: the end record follows the last record.
  Close();
  f = ReadFile(path_);
  EXPECT_EQ(f.size(), 3u * 512 + 36);
  EXPECT_EQ(WalkFile(f).blks, 3);
  Open();
  EXPECT_EQ(Get(256), a);
  EXPECT_EQ(Append("c"), 258u);
}

// The header checksum against zlib's CRC-32 of the header with its own
// field zeroed (and the extension after it): headers of every kind, with
// and without an extension, and fields that fill every byte.
TEST(DrFormat, HeaderChecksumIsTheCrcOfTheZeroedHeader) {
  using namespace zoxqm::dr;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    unsigned char hdr[kHeaderSize + 4 * 3] = {};
    __zoxqmDrRecordHeaderRec h{};
    h.dataCrc = i == 0 ? kDeleteDataCrc : 0x01020304u * static_cast<zoxqm_u32>(i);
    h.id = i == 1 ? kFreeId : ~zoxqm_u64{0} / static_cast<zoxqm_u64>(i + 1);
    h.update = i == 2 ? 0 : kNewUpdate + static_cast<zoxqm_u64>(i) * 0x9E3779B97F4A7C15ull;
    h.size = 0xFFFFFFFFu / static_cast<zoxqm_u32>(i + 1);
    h.closure = static_cast<zoxqm_u32>(i) << 24 | 0x00ABCDEFu;
    EncodeHeader(h, hdr);
    unsigned char zeroed[sizeof hdr];
    std::memcpy(zeroed, hdr, sizeof hdr);
    drtest::PutBe32(zeroed, 0);
    EXPECT_EQ(drtest::Be32(hdr), drtest::RefCrc(zeroed, kHeaderSize));
    EXPECT_TRUE(HeaderValid(hdr, nullptr));
    // With an extension of 1..3 words, which the checksum covers too.
    const unsigned char words = static_cast<unsigned char>(1 + i % 3);
    zeroed[32] = hdr[32] = words;
    for (int k = 0; k < 4 * words; ++k)
      zeroed[kHeaderSize + k] = hdr[kHeaderSize + k] = static_cast<unsigned char>(i * 7 + k);
    EXPECT_EQ(HeaderCrc(hdr, hdr + kHeaderSize), drtest::RefCrc(zeroed, kHeaderSize + 4u * words));
  }
}

// The data checksum's bytes enter a header's checksum by tables, one
// entry a byte: every value of each of its four bytes, beside other bytes
// set and clear, must give zlib's CRC of the header.
TEST(DrFormat, EveryDataChecksumByteInTheHeaderChecksum) {
  using namespace zoxqm::dr;
  for (zoxqm_u32 shift = 0; shift < 32; shift += 8) {
    for (zoxqm_u32 v = 0; v < 256; ++v) {
      for (const zoxqm_u32 others : {0u, 0xFFFFFFFFu, 0x5A3C96E1u}) {
        __zoxqmDrRecordHeaderRec h{};
        h.dataCrc = (others & ~(0xFFu << shift)) | v << shift;
        h.id = kFirstId + v;
        h.update = kNewUpdate;
        h.size = 1100 + shift;
        h.closure = 7;
        unsigned char hdr[kHeaderSize];
        EncodeHeader(h, hdr);
        unsigned char zeroed[kHeaderSize];
        std::memcpy(zeroed, hdr, sizeof zeroed);
        drtest::PutBe32(zeroed, 0);
        ASSERT_EQ(drtest::Be32(hdr), drtest::RefCrc(zeroed, kHeaderSize))
            << "data checksum " << std::hex << h.dataCrc;
        ASSERT_EQ(drtest::Be32(hdr + 4), h.dataCrc);
      }
    }
  }
}

// A free-space header's checksum is built from tables, not walked: it must
// give the bytes of the general encoding (and zlib's CRC) for every size
// byte in every place, the largest run one header claims included.
TEST(DrFormat, FreeSpaceHeaderIsTheGeneralHeader) {
  using namespace zoxqm::dr;
  std::vector<zoxqm_u32> counts = {
      1, 2, 3, 16, 17, 255, 256, 257, 1024, 65535, 65536, kMaxFreeBlocks - 1, kMaxFreeBlocks};
  // Each byte of the size field through all its values.
  for (zoxqm_u32 shift = 0; shift < 24; shift += 8)
    for (zoxqm_u32 v = 1; v < 256; ++v) counts.push_back((v << shift) / kBlockSize + 1);
  for (zoxqm_u32 blocks : counts) {
    SCOPED_TRACE(blocks);
    __zoxqmDrRecordHeaderRec h{};
    h.id = kFreeId;
    h.update = kNewUpdate;
    h.size = blocks * kBlockSize - kHeaderSize;
    unsigned char general[kHeaderSize], fast[kHeaderSize];
    EncodeHeader(h, general);
    std::memset(fast, 0xA5, sizeof fast);  // every byte must be written
    EncodeFreeHeader(blocks, fast);
    ASSERT_EQ(0, std::memcmp(general, fast, kHeaderSize));
    unsigned char zeroed[kHeaderSize];
    std::memcpy(zeroed, fast, sizeof zeroed);
    drtest::PutBe32(zeroed, 0);
    EXPECT_EQ(drtest::Be32(fast), drtest::RefCrc(zeroed, kHeaderSize));
  }
}

TEST_F(DrTest, RecordSizesAndBlockCounts) {
  Open();
  struct Case {
    zoxqm_u32 size;
    zoxqm_u32 blocks;
  } cases[] = {{1, 1}, {476, 1}, {477, 2}, {988, 2}, {989, 3}, {70000, 137}};
  std::vector<std::pair<zoxqm_u64, std::string>> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, static_cast<char>('A' + c.size % 26));
    const zoxqm_u64 id = Append(data);
    written.emplace_back(id, data);
    auto w = WalkNow();
    const auto& rec = w.recs.back();
    EXPECT_EQ(rec.id, id);
    EXPECT_EQ((rec.size + 547) / 512, c.blocks);
  }
  Reopen();
  for (const auto& [id, data] : written) EXPECT_EQ(Get(id), data);
}

TEST_F(DrTest, OpenErrors) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    zoxqm_status want;
  };
  FileBuilder good;
  good.End();
  auto badCrc = good.bytes();
  badCrc[0] ^= 1;
  auto notOne = good.bytes();
  notOne[11] = 3;
  const Case cases[] = {
      {"one byte", std::vector<unsigned char>(1, 0), ZOXQM_FILE_NOT_FOUND},
      {"35 bytes", std::vector<unsigned char>(35, 0), ZOXQM_FILE_NOT_FOUND},
      {"bad header checksum", badCrc, ZOXQM_INVALID_FILE},
      {"another value at offset 8", notOne, ZOXQM_INVALID_FILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drtest::WriteFile(path_, c.bytes);
    _zoxqmDr d = nullptr;
    EXPECT_QM_STATUS(_zoxqmDr_Open(&d, path_.c_str(), ZOXQM_DR_CREATE), c.want);
    EXPECT_EQ(d, nullptr);
    // The file is left as it was.
    EXPECT_EQ(ReadFile(path_), c.bytes);
  }
  _zoxqmDr d = nullptr;
  EXPECT_QM_STATUS(_zoxqmDr_Open(&d, dir_.File("missing").c_str(), 0), ZOXQM_FILE_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmDr_Open(nullptr, path_.c_str(), ZOXQM_DR_CREATE), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Open(&d, nullptr, ZOXQM_DR_CREATE), ZOXQM_INVALID_ARG);
}

TEST_F(DrTest, CreatedPrivateAndExistingModeKept) {
  const mode_t old = umask(0);
  Open();
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Close();
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  Open();
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DrTest, ExclusiveOpen) {
  Open();
  _zoxqmDr second = nullptr;
  EXPECT_QM_STATUS(_zoxqmDr_Open(&second, path_.c_str(), ZOXQM_DR_CREATE), ZOXQM_NOT_PERMITTED);
  Close();
  _zoxqmDr a = nullptr, b = nullptr;
  ASSERT_QM_OK(_zoxqmDr_Open(&a, path_.c_str(), ZOXQM_DR_NO_LOCK));
  ASSERT_QM_OK(_zoxqmDr_Open(&b, path_.c_str(), ZOXQM_DR_NO_LOCK));
  EXPECT_QM_OK(_zoxqmDr_Close(a));
  EXPECT_QM_OK(_zoxqmDr_Close(b));
}

// Copy resolution at open, on hand-built files.
TEST_F(DrTest, CopyResolution) {
  struct Case {
    const char* name;
    void (*build)(FileBuilder&);
    std::map<zoxqm_u64, std::string> want;  // "<none>" for absent ids
    zoxqm_u64 nextId;
  };
  const Case cases[] = {
      {"higher counter wins, later in file",
       [](FileBuilder& b) {
         b.Data(300, 256, "old");
         b.Data(300, 257, "new");
         b.End();
       },
       {{300, "new"}},
       301},
      {"higher counter wins, earlier in file",
       [](FileBuilder& b) {
         b.Data(300, 257, "new");
         b.Data(300, 256, "old");
         b.End();
       },
       {{300, "new"}},
       301},
      {"first of equal counters wins",
       [](FileBuilder& b) {
         b.Data(300, 257, "first");
         b.Data(300, 257, "second");
         b.End();
       },
       {{300, "first"}},
       301},
      {"delete record before the data still deletes",
       [](FileBuilder& b) {
         b.Delete(300);
         b.Data(300, 258, "zombie");
         b.Data(301, 256, "other");
         b.End();
       },
       {{300, "<none>"}, {301, "other"}},
       302},
      {"delete record after the data",
       [](FileBuilder& b) {
         b.Data(300, 256, "gone");
         b.Delete(300);
         b.End();
       },
       {{300, "<none>"}},
       301},
      {"lone delete record is forgotten but counts for the next id",
       [](FileBuilder& b) {
         b.Data(256, 256, "x");
         b.Delete(900);
         b.End();
       },
       {{256, "x"}, {900, "<none>"}},
       901},
      {"torn tail: the file ends where the valid records end",
       [](FileBuilder& b) {
         b.Data(256, 256, "kept");
         b.Garbage(3);
       },
       {{256, "kept"}},
       257},
      {"valid header inside skipped space is a record",
       [](FileBuilder& b) {
         b.Data(256, 257, "newer");
         b.Garbage(2);
         b.Data(256, 256, "stale");
         b.End();
       },
       {{256, "newer"}},
       257},
      {"a newest copy whose data fails falls back to the intact older copy",
       [](FileBuilder& b) {
         b.Data(300, 256, "intact");
         const uint32_t torn = b.Data(300, 257, "torn!");
         b.CorruptData(torn);
         b.End();
       },
       {{300, "intact"}},
       301},
      {"records with a header extension are read and skipped whole",
       [](FileBuilder& b) {
         b.DataWithExtension(300, 256, std::string(470, 'e'), 2);  // 2 blocks
         b.Data(301, 256, "after");
         b.End();
       },
       {{300, std::string(470, 'e')}, {301, "after"}},
       302},
      {"a verified newest copy still wins over an older one",
       [](FileBuilder& b) {
         const uint32_t bad = b.Data(300, 256, "bad");
         b.CorruptData(bad);
         b.Data(300, 257, "good");
         b.End();
       },
       {{300, "good"}},
       301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b;
    c.build(b);
    drtest::WriteFile(path_, b.bytes());
    Open();
    for (const auto& [id, data] : c.want) EXPECT_EQ(Get(id), data) << id;
    EXPECT_EQ(Append("next"), c.nextId);
    Close();
  }
}

TEST_F(DrTest, TornTailGetsANewEndRecord) {
  FileBuilder b;
  b.Data(256, 256, "one");
  b.Data(257, 256, std::string(600, 'x'));
  b.Garbage(2);
  auto bytes = b.bytes();
  drtest::WriteFile(path_, bytes);
  Open();
  auto w = WalkNow();
  // Records in blocks 1 and 2-3; the torn space from block 4 is not part of
  // the file any more and the new end record sits there.
  EXPECT_EQ(w.blks, 4);
  EXPECT_EQ(Get(256), "one");
  EXPECT_EQ(Get(257), std::string(600, 'x'));
  EXPECT_EQ(Append("more"), 258u);
  Reopen();
  EXPECT_EQ(Get(258), "more");
}

TEST_F(DrTest, UpdateDeleteAndReopen) {
  Open();
  const zoxqm_u64 a = Append("first version");
  const zoxqm_u64 b = Append("keeper");
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, a, "second version", 14));
  EXPECT_EQ(Get(a), "second version");
  // The new copy is written after the old one; the old one stays on disk.
  auto w = WalkNow();
  ASSERT_EQ(w.recs.size(), 3u);
  EXPECT_EQ(w.recs[2].id, a);
  EXPECT_EQ(w.recs[2].update, 257u);
  Reopen();
  EXPECT_EQ(Get(a), "second version");

  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, a));
  char buf[64];
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, a, buf, sizeof buf), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmDr_DescribeId(dr_, a, nullptr, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Delete(dr_, a), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Update(dr_, a, "x", 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_LazyDelete(dr_, a), ZOXQM_INVALID_ARG);
  Reopen();
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, a, buf, sizeof buf), ZOXQM_NOT_FOUND);
  EXPECT_EQ(Get(b), "keeper");
  EXPECT_EQ(Append("z"), b + 1);
}

TEST_F(DrTest, ArgumentAndReadErrors) {
  Open();
  zoxqm_u64 id = 0;
  EXPECT_QM_STATUS(_zoxqmDr_Append(dr_, &id, "x", 0, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Append(dr_, &id, nullptr, 4, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Append(nullptr, &id, "x", 1, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Append(dr_, nullptr, "x", 1, 1), ZOXQM_INVALID_ARG);
  // No id was used up by the failures.
  const zoxqm_u64 a = Append("0123456789");
  EXPECT_EQ(a, 256u);
  EXPECT_QM_STATUS(_zoxqmDr_AppendEx(dr_, a, 256, "y", 1, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_AppendEx(dr_, 2, 256, "y", 1, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_AppendEx(dr_, 500, 0, "y", 1, 1), ZOXQM_INVALID_ARG);
  char buf[16];
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, a, buf, 9), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, 999, buf, sizeof buf), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, a, nullptr, 16), ZOXQM_INVALID_ARG);
  zoxqm_u32 size = 0, closure = 0;
  ASSERT_QM_OK(_zoxqmDr_DescribeId(dr_, a, &size, &closure));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(closure, 7u);
  EXPECT_QM_STATUS(_zoxqmDr_Update(dr_, 999, "x", 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Update(dr_, a, "x", 0), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_Delete(dr_, 999), ZOXQM_INVALID_ARG);

  // A data byte flipped on disk under the open store: Get reports it,
  // GetNoCrc hands it over. The next open finds a copy whose data fails,
  // which holds nothing: the record is gone.
  auto f = ReadFile(path_);
  f[512 + 36 + 3] ^= 0x01;
  drtest::WriteFile(path_, f);
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, a, buf, sizeof buf), ZOXQM_IO_FAILED);
  ASSERT_QM_OK(_zoxqmDr_GetNoCrc(dr_, a, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, 10), "0122456789");
  Reopen();
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, a, buf, sizeof buf), ZOXQM_NOT_FOUND);
}

TEST_F(DrTest, AppendExKeepsLaterAppendsClear) {
  Open();
  ASSERT_QM_OK(_zoxqmDr_AppendEx(dr_, 300, 260, "chosen", 6, 9));
  EXPECT_EQ(Get(300), "chosen");
  EXPECT_EQ(Append("after"), 301u);
  Reopen();
  EXPECT_EQ(Get(300), "chosen");
  auto w = WalkNow();
  EXPECT_EQ(w.recs[0].update, 260u);
  EXPECT_EQ(w.recs[0].closure, 9u);
}

TEST_F(DrTest, LazyDeleteIsFoundAgainAfterReopen) {
  Open();
  const zoxqm_u64 a = Append("lazy");
  Append("after");  // keeps the lazy record's blocks off the free tail
  ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, a));
  EXPECT_EQ(Get(a), "<none>");
  Reopen();
  EXPECT_EQ(Get(a), "lazy");
}

void* CountAndStop(_zoxqmDr, zoxqm_u64, zoxqm_u32, zoxqm_u32, void* closure) {
  ++*static_cast<int*>(closure);
  return closure;
}
void* Collect(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 closure, void* out) {
  auto* m = static_cast<std::map<zoxqm_u64, std::pair<zoxqm_u32, zoxqm_u32>>*>(out);
  (*m)[id] = {size, closure};
  // Deleting a record not visited yet removes it from this scan.
  if (id == 257) EXPECT_QM_OK(_zoxqmDr_Delete(dr, 258));
  if (id == 258) EXPECT_QM_OK(_zoxqmDr_Delete(dr, 257));
  return nullptr;
}

TEST_F(DrTest, Scan) {
  Open();
  int calls = 0;
  EXPECT_QM_OK(_zoxqmDr_Scan(dr_, CountAndStop, &calls));
  EXPECT_EQ(calls, 0);
  Append("a", 1);
  Append("bb", 2);
  Append("ccc", 3);
  Append("dddd", 4);
  EXPECT_QM_OK(_zoxqmDr_Scan(dr_, CountAndStop, &calls));
  EXPECT_EQ(calls, 1);
  std::map<zoxqm_u64, std::pair<zoxqm_u32, zoxqm_u32>> seen;
  EXPECT_QM_OK(_zoxqmDr_Scan(dr_, Collect, &seen));
  EXPECT_EQ(seen.size(), 3u);  // one of 257 and 258 was deleted before its turn
  EXPECT_EQ(seen[256], std::make_pair(1u, 1u));
  EXPECT_EQ(seen[259], std::make_pair(4u, 4u));
  EXPECT_QM_STATUS(_zoxqmDr_Scan(dr_, nullptr, nullptr), ZOXQM_INVALID_ARG);
}

// A delete record stays while an old copy of its id lies in the file and is
// released (its header zeroed) when the last one is overwritten.
TEST_F(DrTest, DeleteRecordReleasedWhenLastOldCopyOverwritten) {
  Open();
  const zoxqm_u64 keep = Append("keep");                 // block 1
  const zoxqm_u64 a = Append("v1");                      // block 2
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, a, "v2", 2));        // block 3, old copy at 2
  const zoxqm_u64 tail = Append(std::string(600, 't'));  // blocks 4-5
  // The delete record goes into the smallest free area (block 2); the copy
  // at block 3 becomes the old copy that keeps it needed.
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, a));
  auto w = WalkNow();
  ASSERT_EQ(w.recs.size(), 4u);
  EXPECT_EQ(w.recs[1].block, 2u);
  EXPECT_EQ(w.recs[1].update, 0u);
  EXPECT_EQ(w.recs[2].block, 3u);
  EXPECT_EQ(w.recs[2].id, a);
  Reopen();
  EXPECT_EQ(Get(a), "<none>");  // the delete record holds across reopen
  // Best fit puts the next one-block record over the old copy; the delete
  // record is then released and its header zeroed.
  const zoxqm_u64 b = Append("new");
  EXPECT_EQ(b, tail + 1);
  w = WalkNow();
  ASSERT_EQ(w.recs.size(), 3u);
  EXPECT_EQ(w.recs[1].block, 3u);
  EXPECT_EQ(w.recs[1].id, b);
  EXPECT_EQ(w.skipped, std::vector<uint32_t>{2});
  auto f = ReadFile(path_);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(f[2 * 512 + i], 0) << i;
  Reopen();
  EXPECT_EQ(Get(a), "<none>");
  EXPECT_EQ(Get(b), "new");
  EXPECT_EQ(Get(keep), "keep");
}

TEST_F(DrTest, TruncateCompactsTrailingDeleteRecords) {
  FileBuilder fb;
  fb.Data(257, 256, "a");     // 1: old copies that keep the delete records
  fb.Data(258, 256, "b");     // 2
  fb.Data(256, 256, "keep");  // 3
  fb.Delete(257);             // 4
  fb.Garbage(1);              // 5
  fb.Delete(258);             // 6
  fb.Garbage(2);              // 7, 8
  fb.End();                   // 9
  drtest::WriteFile(path_, fb.bytes());
  Open();
  ASSERT_QM_OK(_zoxqmDr_Truncate(dr_));
  // The two delete records move to the front of the tail and the file ends
  // right after them.
  auto f = ReadFile(path_);
  EXPECT_EQ(f.size(), 6u * 512 + 36);
  auto w = WalkFile(f);
  EXPECT_EQ(w.blks, 6);
  ASSERT_EQ(w.recs.size(), 5u);
  EXPECT_EQ(w.recs[3].block, 4u);
  EXPECT_EQ(w.recs[3].id, 257u);
  EXPECT_EQ(w.recs[3].update, 0u);
  EXPECT_EQ(w.recs[4].block, 5u);
  EXPECT_EQ(w.recs[4].id, 258u);
  // Nothing more to cut.
  ASSERT_QM_OK(_zoxqmDr_Truncate(dr_));
  EXPECT_EQ(ReadFile(path_).size(), 6u * 512 + 36);
  Reopen();
  EXPECT_EQ(Get(257), "<none>");
  EXPECT_EQ(Get(258), "<none>");
  EXPECT_EQ(Get(256), "keep");
}

// Where updates go: the best fit takes the one-block hole near the tail,
// placing low takes the lowest hole, so that rewriting the records gathers
// them at the front and the truncation cuts the rest.
TEST_F(DrTest, PlacementOfUpdatesAndWhatTruncationCuts) {
  struct Case {
    bool low;
    uint32_t midAt, tailAt;  // blocks of records 257 and 258 after their update
    long blks;               // block count after the truncation
  };
  for (const Case& c : {Case{false, 6, 2, 7}, Case{true, 2, 3, 4}}) {
    SCOPED_TRACE(c.low ? "low" : "best fit");
    if (dr_ != nullptr) Close();
    OpenWithHoles();
    ASSERT_QM_OK(_zoxqmDr_SetPlaceLow(dr_, c.low ? ZOXQM_TRUE : ZOXQM_FALSE));
    ASSERT_QM_OK(_zoxqmDr_Update(dr_, 257, "mid2", 4));
    ASSERT_QM_OK(_zoxqmDr_Update(dr_, 258, "tail2", 5));
    ASSERT_QM_OK(_zoxqmDr_Truncate(dr_));
    const auto w = WalkNow();
    EXPECT_EQ(w.blks, c.blks);
    std::map<uint64_t, uint32_t> at;
    for (const auto& r : w.recs)
      if (r.data == "mid2" || r.data == "tail2") at[r.id] = r.block;
    EXPECT_EQ(at[257], c.midAt);
    EXPECT_EQ(at[258], c.tailAt);
    Reopen();
    EXPECT_EQ(Get(256), "keep");
    EXPECT_EQ(Get(257), "mid2");
    EXPECT_EQ(Get(258), "tail2");
  }
  EXPECT_EQ(_zoxqmDr_SetPlaceLow(nullptr, ZOXQM_TRUE), ZOXQM_INVALID_ARG);
}

// The compacting truncation moves the records that lie highest into the
// lowest holes below them, as many as it is allowed, and then cuts.
TEST_F(DrTest, TruncateCompactMovesTheHighestRecordsDown) {
  struct Case {
    zoxqm_u32 maxMoves;
    long blks;  // block count after it
  };
  for (const Case& c : {Case{0, 8}, Case{1, 6}, Case{8, 4}}) {
    SCOPED_TRACE(c.maxMoves);
    if (dr_ != nullptr) Close();
    OpenWithHoles();
    ASSERT_QM_OK(_zoxqmDr_TruncateCompact(dr_, c.maxMoves));
    EXPECT_EQ(WalkNow().blks, c.blks);
    Reopen();
    EXPECT_EQ(Get(256), "keep");
    EXPECT_EQ(Get(257), "mid");
    EXPECT_EQ(Get(258), "tail");
  }
  EXPECT_EQ(_zoxqmDr_TruncateCompact(nullptr, 1), ZOXQM_INVALID_ARG);
}

TEST_F(DrTest, TruncateKeepsMinimumLength) {
  Open();
  const zoxqm_u64 a = Append("first");
  const zoxqm_u64 b = Append("second");
  ASSERT_QM_OK(_zoxqmDr_SetMinTruncSize(dr_, 100000));
  ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, b));
  Close();
  EXPECT_EQ(ReadFile(path_).size(), 100000u);
  Open();
  EXPECT_EQ(Get(a), "first");
  EXPECT_EQ(Get(b), "<none>");
}

// File growth overwrites the old end record at once, so space claimed by a
// growth is never cut off at the next open.
TEST_F(DrTest, GrowthInvalidatesOldEndRecord) {
  Open();
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, 100));
  // The old end record's block now opens a free-space header over the
  // blocks grown, up to the new end record.
  const auto w = WalkFile(ReadFile(path_));
  ASSERT_GT(w.blks, 1);
  ASSERT_EQ(w.free.size(), 1u);
  EXPECT_EQ(w.free[0].block, 1u);
  EXPECT_EQ((w.free[0].size + 547) / 512, uint32_t(w.blks) - 1);
  ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
}

// Limits how far this process may write into files; a write past the limit
// fails (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    prev_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, prev_);
  }

 private:
  rlimit old_{};
  void (*prev_)(int) = nullptr;
};

TEST_F(DrTest, FailedWriteLeavesIndexUnchanged) {
  Open();
  const zoxqm_u64 a = Append("stays");
  const std::string big(20000, 'B');
  {
    FileSizeLimit limit(4096);
    zoxqm_u64 id = 0;
    EXPECT_QM_STATUS(_zoxqmDr_Append(dr_, &id, big.data(), static_cast<zoxqm_u32>(big.size()), 1),
                     ZOXQM_IO_FAILED);
    EXPECT_QM_STATUS(_zoxqmDr_Update(dr_, a, big.data(), static_cast<zoxqm_u32>(big.size())),
                     ZOXQM_IO_FAILED);
  }
  EXPECT_EQ(Get(a), "stays");
  EXPECT_QM_STATUS(_zoxqmDr_DescribeId(dr_, a + 1, nullptr, nullptr), ZOXQM_INVALID_ARG);
  // The id of the failed write is not handed out again.
  EXPECT_EQ(Append("next"), a + 2);
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, a, "updated", 7));
  Reopen();
  EXPECT_EQ(Get(a), "updated");
  EXPECT_EQ(Get(a + 2), "next");
}

// The process's write system calls so far (0 when /proc says nothing).
zoxqm_u64 WriteCalls() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "syscw: %llu", &n) == 1) break;
  std::fclose(f);
  return n;
}

// A store writing through its mapping: 5 MiB of records outgrow the
// mapping's window (shrunk to 1 MiB), which has to follow the writes; the records cost no
// write call of their own (only growth does), rewrites land wherever free
// space is, and a write the file may not grow for fails with a status
// while the store stays whole. Everything reads back after a reopen.
TEST_F(DrTest, MappedStoreKeepsEveryWriteWhereverItLands) {
  struct Window {
    Window() { zoxqm::dr::gMapWindow = 1 << 20; }
    ~Window() { zoxqm::dr::gMapWindow = zoxqm_u64{32} << 20; }
  } window;
  Open(ZOXQM_DR_CREATE | ZOXQM_DR_MAPPED);
  std::map<zoxqm_u64, std::string> model;
  constexpr int kRecords = 640;
  const zoxqm_u64 before = WriteCalls();
  for (int i = 0; i < kRecords; ++i) {
    std::string d(8 * 1024 - 100, static_cast<char>('a' + i % 26));
    d += std::to_string(i);
    model[Append(d)] = d;
  }
  const zoxqm_u64 writes = WriteCalls() - before;
  if (before != 0) {
    EXPECT_LT(writes, kRecords / 4) << "write calls for " << kRecords << " records";
  }
  for (auto& [id, d] : model) {
    if (id % 3 != 0) continue;
    d = "short " + std::to_string(id);
    ASSERT_QM_OK(_zoxqmDr_Update(dr_, id, d.data(), static_cast<zoxqm_u32>(d.size())));
  }
  {
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    FileSizeLimit limit(static_cast<rlim_t>(st.st_size));
    const std::string big(1 << 20, 'B');
    zoxqm_u64 id = 0;
    EXPECT_QM_STATUS(_zoxqmDr_Append(dr_, &id, big.data(), static_cast<zoxqm_u32>(big.size()), 1),
                     ZOXQM_IO_FAILED);
  }
  Reopen();
  for (const auto& [id, d] : model) ASSERT_EQ(Get(id), d) << "record " << id;
}

// Records of three blocks filling space freed by earlier ones, in a store
// writing through its mapping: the free-space headers written ahead of them
// cover their own blocks too, so each record lands on marks through the
// mapping, and the headers go through it as well: the only write calls
// are the highest header of a group of them (the 600 blocks freed take
// two groups, the second reaching the run's end with no write). Every
// record reads back after a reopen.
TEST_F(DrTest, MappedStoreFillsFreedSpaceWithoutAWriteARecord) {
  Open(ZOXQM_DR_CREATE | ZOXQM_DR_MAPPED);
  std::vector<zoxqm_u64> freed;
  for (int i = 0; i < 200; ++i) freed.push_back(Append(std::string(1100, 'o')));
  for (zoxqm_u64 id : freed) ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, id));
  std::map<zoxqm_u64, std::string> model;
  constexpr int kRecords = 150;
  const zoxqm_u64 before = WriteCalls();
  for (int i = 0; i < kRecords; ++i) {
    std::string d(1100, static_cast<char>('a' + i % 26));
    d += std::to_string(i);
    model[Append(d)] = d;
  }
  const zoxqm_u64 writes = WriteCalls() - before;
  if (before != 0) {
    EXPECT_LE(writes, 3u) << "write calls for " << kRecords << " records";
  }
  Reopen();
  for (const auto& [id, d] : model) ASSERT_EQ(Get(id), d) << "record " << id;
}

// A store writing through its mapping copies a small record's header, data
// and padding straight to its blocks, piece by piece and block by block:
// data sizes around each block's edge, each padding length, and both sides
// of the size laid out in a buffer first, into never-written blocks, then
// into the space they freed (onto the marks written ahead) and rewritten.
// Every record reads back whole after a reopen, and the padding between
// its data and the next 4-byte boundary holds zeros in the file.
TEST_F(DrTest, MappedRecordsAroundBlockEdgesReadBackWhole) {
  using namespace zoxqm::dr;
  Open(ZOXQM_DR_CREATE | ZOXQM_DR_MAPPED);
  const zoxqm_u32 sizes[] = {1,   2,   3,   4,   5,    475,  476,  477,  478,
                             987, 988, 989, 990, 1499, 2010, 2011, 2012, 2013};
  auto data = [](zoxqm_u32 size, int round) {
    std::string d(size, '\0');
    for (zoxqm_u32 i = 0; i < size; ++i) d[i] = static_cast<char>(i * 131 + size + round * 7 + 1);
    return d;
  };
  std::map<zoxqm_u64, std::string> model;
  std::vector<zoxqm_u64> first;
  for (zoxqm_u32 size : sizes) first.push_back(Append(data(size, 0)));
  for (zoxqm_u64 id : first) ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, id));
  for (int round = 1; round <= 2; ++round)
    for (zoxqm_u32 size : sizes) model[Append(data(size, round))] = data(size, round);
  int i = 0;
  for (auto& [id, d] : model) {
    if (i++ % 2 != 0) continue;
    d = data(sizes[i % std::size(sizes)], 3);
    ASSERT_QM_OK(_zoxqmDr_Update(dr_, id, d.data(), static_cast<zoxqm_u32>(d.size())));
  }
  Reopen();
  const std::vector<unsigned char> file = ReadFile(path_);
  for (const auto& [id, d] : model) {
    SCOPED_TRACE(testing::Message() << "record " << id << " of " << d.size() << " bytes");
    ASSERT_EQ(Get(id), d);
    const _zoxqmDrRecordInfo info = InfoFor(dr_, id);
    ASSERT_NE(info, nullptr);
    const size_t end = BlockOffset(info->address) + kHeaderSize + d.size();
    ASSERT_LE(end + 3, file.size());
    for (size_t at = end; at % 4 != 0; ++at) EXPECT_EQ(file[at], 0) << "padding at " << at;
  }
}

// The free-space headers a store writing through its mapping lays ahead of
// the records filling freed space, with a kill after any of those stores
// or inside any header: the space freed held records whose inner blocks
// start with a valid header of a record never written (what an old
// record's data may hold), and the scan, which tries the blocks behind a
// torn header one by one, must never reach one of them. Every record
// acknowledged before the kill reads back in each of those files.
TEST_F(DrTest, MappedMarksCutAnywhereHideWhatFreedSpaceHeld) {
  Open(ZOXQM_DR_CREATE | ZOXQM_DR_MAPPED);
  constexpr zoxqm_u64 kForged = 1u << 20;
  unsigned char forged[zoxqm::dr::kHeaderSize + 8];
  zoxqm::dr::EncodeRecord(kForged, zoxqm::dr::kNewUpdate, 7, "forged!!", 8, forged);
  // Three-block records with the forged record at their second and third
  // blocks; 40 of them free a run long enough for several groups of 31
  // headers (a group's highest header then goes first as a write) and a
  // last one that reaches the run's end. The first record is of three
  // blocks too, so the first group starts at the run's front and its
  // highest block is an old record's first, which the scan reaches, with
  // that record's second block behind it.
  struct Groups {
    Groups() { zoxqm::dr::gMarksAtOnce = 31; }
    ~Groups() { zoxqm::dr::gMarksAtOnce = 256; }
  } groups;
  std::string old(1100, 'o');
  for (size_t at : {zoxqm::dr::kBlockSize - zoxqm::dr::kHeaderSize,
                    2 * zoxqm::dr::kBlockSize - zoxqm::dr::kHeaderSize})
    old.replace(at, sizeof forged, reinterpret_cast<const char*>(forged), sizeof forged);
  std::vector<zoxqm_u64> freed;
  for (int i = 0; i < 40; ++i) freed.push_back(Append(old));
  for (zoxqm_u64 id : freed) ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, id));

  struct Check {
    std::string path, copy;
    std::map<zoxqm_u64, std::string> acked;
    int stores = 0;
    int failures = 0;
    // The file as a kill after this store leaves it, and with the header
    // just stored torn instead (its checksum no longer matches).
    void Run(zoxqm_u32 block) {
      ++stores;
      if (failures > 0) return;
      for (bool torn : {false, true}) {
        // Afresh each time (closing the copy cuts its free tail), and a new
        // file rather than one emptied, which the file system flushes.
        std::filesystem::remove(copy);
        std::filesystem::copy_file(path, copy);
        if (torn) {
          const int fd = open(copy.c_str(), O_RDWR);
          unsigned char b = 0;
          const off_t at = static_cast<off_t>(zoxqm::dr::BlockOffset(block) + 20);
          ASSERT_EQ(pread(fd, &b, 1, at), 1);
          b ^= 0x5a;
          ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
          close(fd);
        }
        _zoxqmDr t = nullptr;
        if (_zoxqmDr_Open(&t, copy.c_str(), ZOXQM_DR_NO_LOCK) != ZOXQM_OK) {
          ADD_FAILURE() << "no open after the store at block " << block;
          ++failures;
          return;
        }
        std::string bad;
        if (_zoxqmDr_DescribeId(t, kForged, nullptr, nullptr) == ZOXQM_OK)
          bad = "the forged record was found";
        for (const auto& [id, data] : acked) {
          std::string buf(data.size(), '\0');
          if (bad.empty() &&
              (_zoxqmDr_Get(t, id, buf.data(), static_cast<zoxqm_u32>(buf.size())) != ZOXQM_OK ||
               buf != data))
            bad = "record " + std::to_string(id) + " lost";
        }
        (void)_zoxqmDr_Close(t);
        if (!bad.empty()) {
          ADD_FAILURE() << bad << " after the store at block " << block << (torn ? " (torn)" : "");
          ++failures;
          return;
        }
      }
    }
  };
  static Check* check = nullptr;
  // The copies go to memory where there is a file system there: each one
  // opened is closed, which flushes it.
  char shm[] = "/dev/shm/zoxqm-dr-cut-XXXXXX";
  const bool inMemory = mkdtemp(shm) != nullptr;
  struct Gone {
    std::string dir;
    ~Gone() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  } gone{inMemory ? shm : ""};
  Check c{path_, inMemory ? std::string(shm) + "/cut.dr" : dir_.File("cut.dr"), {}, 0, 0};
  check = &c;
  struct Hook {
    Hook() {
      zoxqm::dr::gMarkStored = [](_zoxqmDr, zoxqm_u32 block) { check->Run(block); };
    }
    ~Hook() { zoxqm::dr::gMarkStored = nullptr; }
  } hook;
  constexpr int kRecords = 80;
  for (int i = 0; i < kRecords && c.failures == 0; ++i) {
    // One- and three-block records, so the marks lie both behind a record
    // and under it.
    std::string d(i % 3 == 0 ? 1100 : 100, static_cast<char>('a' + i % 26));
    d += std::to_string(i);
    c.acked[Append(d)] = d;
  }
  EXPECT_GT(c.stores, 100) << "headers stored through the mapping";
  Reopen();
  EXPECT_EQ(Get(kForged), "<none>");
  for (const auto& [id, d] : c.acked) ASSERT_EQ(Get(id), d) << "record " << id;
}

// Many operations against a model, with reopens in between, on a store
// with positioned writes and on one writing through its mapping (records
// landing on free-space headers written ahead, delete records moved out of
// the way, growth). A lazily deleted record may come back at a reopen, but
// only with data it once had (an older copy, when its last one was
// overwritten).
TEST_F(DrTest, RandomOperationsMatchModel) {
  const unsigned seed = testing::UnitTest::GetInstance()->random_seed() + 12345;
  std::printf("seed %u\n", seed);
  srand(seed);
  for (const zoxqm_u32 flags : {zoxqm_u32{0}, zoxqm_u32{ZOXQM_DR_MAPPED}}) {
    SCOPED_TRACE(flags != 0 ? "mapped" : "positioned writes");
    std::remove(path_.c_str());
    Open(ZOXQM_DR_CREATE | flags);
    std::map<zoxqm_u64, std::string> model;
    std::map<zoxqm_u64, std::vector<std::string>> history;  // every data an id had
    std::map<zoxqm_u64, std::vector<std::string>> lazy;     // lazily deleted since the reopen
    for (int step = 0; step < 3000; ++step) {
      const int op = rand() % 12;
      if (op < 4 || model.empty()) {
        // Mostly the sizes of a ledger's messages (one to three blocks).
        const size_t size = rand() % 4 == 0 ? 1 + rand() % 1500 : 100 + rand() % 1100;
        std::string d(size, static_cast<char>('a' + rand() % 26));
        const zoxqm_u64 id = Append(d);
        model[id] = d;
        history[id] = {d};
      } else if (auto it = std::next(model.begin(), rand() % model.size()); op < 7) {
        std::string d(1 + rand() % 1500, static_cast<char>('A' + rand() % 26));
        ASSERT_QM_OK(_zoxqmDr_Update(dr_, it->first, d.data(), static_cast<zoxqm_u32>(d.size())));
        it->second = d;
        history[it->first].push_back(d);
      } else if (op < 9) {
        ASSERT_QM_OK(_zoxqmDr_Delete(dr_, it->first));
        model.erase(it);
      } else {
        ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, it->first));
        lazy[it->first] = history[it->first];
        model.erase(it);
      }
      if (step % 500 == 499) {
        Close();
        Open(flags);
        for (const auto& [id, d] : model) ASSERT_EQ(Get(id), d) << "id " << id << " step " << step;
        for (const auto& [id, had] : lazy) {
          const std::string got = Get(id);
          if (got == "<none>") continue;
          ASSERT_NE(std::find(had.begin(), had.end(), got), had.end())
              << "lazily deleted id " << id << " came back as " << got.substr(0, 16) << "... (step "
              << step << ")";
          model[id] = got;
        }
        lazy.clear();
      }
    }
    std::map<zoxqm_u64, std::pair<zoxqm_u32, zoxqm_u32>> seen;
    EXPECT_QM_OK(_zoxqmDr_Scan(dr_, Collect, &seen));
    Close();
  }
}

}  // namespace

namespace {

// A write torn at any byte: after each change, files holding the state
// before it plus a prefix (in file order) of the bytes it changed must open,
// and every change acknowledged before the torn one must be there.
TEST_F(DrTest, TornWriteAtAnyPointKeepsAcknowledgedRecords) {
  const unsigned seed = testing::UnitTest::GetInstance()->random_seed();
  std::printf("seed %u\n", seed);
  srand(seed);
  Open();
  std::map<zoxqm_u64, std::string> model;
  const std::string tornPath = dir_.File("torn.dr");
  for (int step = 0; step < 150; ++step) {
    const auto before = ReadFile(path_);
    const auto acked = model;
    const int op = rand() % 10;
    zoxqm_u64 touched = 0;
    std::string newData;
    if (op < 3 || model.size() < 5) {
      newData.assign(1 + rand() % 1400, static_cast<char>('a' + step % 26));
      touched = Append(newData);
      model[touched] = newData;
    } else {
      auto it = model.begin();
      std::advance(it, rand() % model.size());
      touched = it->first;
      if (op < 8) {
        newData.assign(1 + rand() % 1400, static_cast<char>('A' + step % 26));
        ASSERT_QM_OK(
            _zoxqmDr_Update(dr_, touched, newData.data(), static_cast<zoxqm_u32>(newData.size())));
        it->second = newData;
      } else {
        ASSERT_QM_OK(_zoxqmDr_Delete(dr_, touched));
        model.erase(it);
      }
    }
    const auto after = ReadFile(path_);
    std::vector<size_t> changed;
    for (size_t i = 0; i < after.size(); ++i) {
      if (i >= before.size() || before[i] != after[i]) changed.push_back(i);
    }
    if (changed.empty()) continue;
    const size_t cuts[] = {1, changed.size() / 2, changed.size() - 1,
                           static_cast<size_t>(rand()) % changed.size()};
    for (size_t cut : cuts) {
      SCOPED_TRACE(testing::Message()
                   << "step " << step << " cut " << cut << "/" << changed.size());
      auto torn = before;
      for (size_t k = 0; k < cut; ++k) {
        const size_t at = changed[k];
        if (torn.size() <= at) torn.resize(at + 1, 0);
        torn[at] = after[at];
      }
      drtest::WriteFile(tornPath, torn);
      _zoxqmDr t = nullptr;
      ASSERT_QM_OK(_zoxqmDr_Open(&t, tornPath.c_str(), ZOXQM_DR_NO_LOCK));
      for (const auto& [id, data] : acked) {
        std::string buf(2000, '\0');
        zoxqm_u32 size = 0;
        const bool present = _zoxqmDr_DescribeId(t, id, &size, nullptr) == ZOXQM_OK;
        if (present) {
          ASSERT_QM_OK(_zoxqmDr_Get(t, id, buf.data(), static_cast<zoxqm_u32>(buf.size())));
          buf.resize(size);
        }
        if (id == touched) {
          // The torn change itself may or may not have landed.
          EXPECT_TRUE((present && (buf == data || buf == newData)) || (!present && newData.empty()))
              << "id " << id;
        } else {
          ASSERT_TRUE(present) << "acknowledged id " << id << " lost";
          EXPECT_EQ(buf, data) << "id " << id;
        }
      }
      ASSERT_QM_OK(_zoxqmDr_Close(t));
    }
  }
}

}  // namespace
