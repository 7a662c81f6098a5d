// The record store under the faults a crashing or failing machine produces:
// a write torn after its header, a write that lands and still reports a
// failure, a truncation cut short by a minimum length, a record whose data
// carries what looks like a record header. Each case builds the file the
// fault leaves and checks what the next open makes of it.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libqm/store/dr.h"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

// Every positioned write of this program goes through here, so a test can
// make one write reach the file in full and still report an I/O error (as a
// late EIO or a device that fails after taking the data does).
namespace {
// The next write whose bytes contain this text lands and then fails.
std::string gLandThenFail;
// The next write at this file offset lands and then fails (-1: none).
off_t gLandThenFailAt = -1;
// While set, every write is also kept here (offset and bytes), so that a
// test can rebuild each file a kill in the middle could have left.
std::vector<std::pair<off_t, std::string>>* gWrites = nullptr;
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  const long r = syscall(SYS_pwrite64, fd, buf, n, off);
  if (gWrites) gWrites->emplace_back(off, std::string(static_cast<const char*>(buf), n));
  if ((!gLandThenFail.empty() &&
       std::string_view(static_cast<const char*>(buf), n).find(gLandThenFail) !=
           std::string_view::npos) ||
      off == gLandThenFailAt) {
    gLandThenFail.clear();
    gLandThenFailAt = -1;
    errno = EIO;
    return -1;
  }
  return r;
}

namespace {

using drtest::FileBuilder;
using drtest::ReadFile;
using drtest::WalkFile;
using drtest::WriteFile;

class DrFaultTest : public drtest::StoreTest {
 protected:
  // Writes the file `build` lays out and opens the store on it.
  void OpenBuilt(void (*build)(FileBuilder&)) {
    FileBuilder b;
    build(b);
    WriteFile(path_, b.bytes());
    Open();
  }
  // Runs op on the open store and returns every file that a kill during it
  // could leave: the file before it with the first writes applied, the last
  // of them cut off after any of its blocks (a killed write lands a prefix).
  std::vector<std::vector<unsigned char>> CrashViews(const std::function<void()>& op) {
    std::vector<std::vector<unsigned char>> views{ReadFile(path_)};
    std::vector<std::pair<off_t, std::string>> writes;
    gWrites = &writes;
    op();
    gWrites = nullptr;
    for (const auto& [off, bytes] : writes) {
      const std::vector<unsigned char> base = views.back();
      for (size_t len = 512; len < bytes.size() + 512; len += 512) {
        std::vector<unsigned char> v = base;
        const size_t n = std::min(len, bytes.size());
        if (v.size() < size_t(off) + n) v.resize(size_t(off) + n, 0);
        std::memcpy(v.data() + off, bytes.data(), n);
        views.push_back(std::move(v));
      }
    }
    return views;
  }

  std::vector<zoxqm_u64> Listed() {
    std::vector<zoxqm_u64> ids;
    EXPECT_QM_OK(_zoxqmDr_Scan(
        dr_,
        [](_zoxqmDr, zoxqm_u64 id, zoxqm_u32, zoxqm_u32, void* out) -> void* {
          static_cast<std::vector<zoxqm_u64>*>(out)->push_back(id);
          return nullptr;
        },
        &ids));
    return ids;
  }
};

// An append cut off after its first bytes: the file holds the state before
// it, the file's growth and a prefix of the record. The record must not be
// listed, and the store must work on.
TEST_F(DrFaultTest, TornAppendIsNotListed) {
  const std::string big(20000, 'R');
  for (const bool batch : {false, true}) {
    for (const size_t kept : {size_t{36}, size_t{4132}, size_t{16420}}) {
      SCOPED_TRACE(testing::Message() << (batch ? "batch" : "alone") << ", " << kept << " bytes");
      std::remove(path_.c_str());
      Open();
      const zoxqm_u64 small = Append("12345");
      if (batch) ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, static_cast<zoxqm_u32>(big.size())));
      const zoxqm_u64 id = Append(big);
      if (batch) ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
      const auto after = ReadFile(path_);
      Close();
      // Find the record and keep only the first `kept` bytes of its write.
      uint32_t block = 0;
      for (const auto& r : WalkFile(after).recs) {
        if (r.id == id) block = r.block;
      }
      ASSERT_NE(block, 0u);
      auto torn = after;
      const size_t from = size_t{block} * 512 + kept;
      const size_t to = size_t{block} * 512 + 36 + big.size();
      std::fill(torn.begin() + static_cast<long>(from), torn.begin() + static_cast<long>(to), 0);
      WriteFile(path_, torn);

      Open();
      EXPECT_EQ(Get(id), "<none>");
      EXPECT_EQ(Listed(), std::vector<zoxqm_u64>{small});
      EXPECT_EQ(Get(small), "12345");
      // A live copy reads every listed record; the store goes on.
      const std::string copy = dir_.File("copy.dr");
      bool copied = false;
      ASSERT_QM_OK(_zoxqmDr_LiveCopyStart(
          dr_, copy.c_str(), [](void* done) { *static_cast<bool*>(done) = true; }, &copied));
      while (!copied) ASSERT_QM_OK(_zoxqmDr_LiveCopyContinue(dr_, 1 << 20));
      const zoxqm_u64 next = Append("after");
      EXPECT_GT(next, id);
      Reopen();
      EXPECT_EQ(Get(next), "after");
      EXPECT_EQ(Get(id), "<none>");
      Close();
    }
  }
}

// An append cut off by the end of the file (nothing written after it): the
// file ends where the record starts, and gets its end record there.
TEST_F(DrFaultTest, RecordCutOffByTheEndOfTheFile) {
  FileBuilder b;
  b.Data(256, 256, "kept");
  const uint32_t cut = b.Data(257, 256, std::string(20000, 'x'));
  b.bytes().resize(size_t{cut} * 512 + 36 + 100);
  WriteFile(path_, b.bytes());
  Open();
  EXPECT_EQ(Get(256), "kept");
  EXPECT_EQ(Get(257), "<none>");
  EXPECT_EQ(std::filesystem::file_size(path_), size_t{cut} * 512 + 36);
  EXPECT_EQ(Append("next"), 258u);
  Reopen();
  EXPECT_EQ(Get(258), "next");
}

// A rewrite whose bytes reach the file although the write reports EIO: the
// copy it left must not outlive a later delete of the record.
TEST_F(DrFaultTest, DeletedRecordStaysDeletedAfterAFailedWrite) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "alone");
    std::remove(path_.c_str());
    Open();
    const std::string ones(100, '1'), twos(100, '2');
    const zoxqm_u64 a = Append(ones);
    if (batch) ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, 100));
    gLandThenFail = twos;
    zoxqm_status s = _zoxqmDr_Update(dr_, a, twos.data(), 100);
    if (batch) {
      ASSERT_QM_OK(s);
      s = _zoxqmDr_EndBatch(dr_);
    }
    ASSERT_TRUE(gLandThenFail.empty());
    ASSERT_EQ(s, ZOXQM_IO_FAILED);
    // The failed rewrite is on disk all the same.
    bool landed = false;
    for (const auto& r : WalkFile(ReadFile(path_)).recs) {
      landed = landed || (r.id == a && r.dataOk && r.data == twos);
    }
    ASSERT_TRUE(landed);
    EXPECT_EQ(Get(a), ones);
    ASSERT_QM_OK(_zoxqmDr_Delete(dr_, a));
    for (int i = 0; i < 4; ++i) Append(std::string(100, static_cast<char>('a' + i)));
    Reopen();
    EXPECT_EQ(Get(a), "<none>");
    Reopen();
    EXPECT_EQ(Get(a), "<none>");
    Close();
  }
}

// Truncation that keeps a minimum length must not leave records past the
// end record for the file's next growth to bring back; nor may a file that
// was cut short between its end record and the cut (a kill inside Close).
TEST_F(DrFaultTest, TruncatedTailNeverComesBack) {
  const std::string one(400, 'o');
  Open();
  std::vector<zoxqm_u64> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Append(one + std::to_string(i)));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, ids[0]));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, ids[4]));
  ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, ids[3]));
  ASSERT_QM_OK(_zoxqmDr_SetMinTruncSize(dr_, 1 << 20));
  ASSERT_QM_OK(_zoxqmDr_Truncate(dr_));
  EXPECT_EQ(std::filesystem::file_size(path_), 1u << 20);
  // Past the end record the file reads as zeros.
  const auto bytes = ReadFile(path_);
  const auto w = WalkFile(bytes);
  ASSERT_GT(w.blks, 0);
  for (size_t i = size_t(w.blks) * 512 + 36; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], 0) << "byte " << i << " past the end record";
  }
  Append("x");
  Append("y");
  Reopen();
  EXPECT_EQ(Get(ids[0]), "<none>");
  EXPECT_EQ(Get(ids[4]), "<none>");
  EXPECT_EQ(Get(ids[1]), one + "1");
  EXPECT_EQ(Get(ids[2]), one + "2");
  Close();

  // A file left with records after its end record (killed between writing
  // the end record and the cut): open cuts them off.
  FileBuilder b;
  b.Data(256, 256, "live");
  b.Data(257, 300, "stale");
  b.Data(258, 300, "stale");
  b.End();
  // The end record written at block 2 by the cut that never came.
  std::copy_n(b.bytes().begin() + long(b.next()) * 512, 36, b.bytes().begin() + 2 * 512);
  WriteFile(path_, b.bytes());
  Open();
  EXPECT_EQ(std::filesystem::file_size(path_), 2u * 512 + 36);
  EXPECT_EQ(Get(257), "<none>");
  Close();
}

// What the data of a record forges (at every block boundary of its data):
// a record header that, once the record is gone and a smaller one reuses
// its first block, the next open would read as a record.
TEST_F(DrFaultTest, HeaderInsideDataNeverBecomesARecord) {
  struct Case {
    const char* name;
    bool endRecord;  // forge an end record, else a newer copy of `victim`
    bool lazy;       // remove the carrier with LazyDelete, else Delete
  };
  const Case cases[] = {
      {"forged end record, carrier deleted", true, false},
      {"forged end record, carrier lazily deleted", true, true},
      {"forged newer copy, carrier deleted", false, false},
      {"forged newer copy, carrier lazily deleted", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    Open();
    const zoxqm_u64 victim = Append("victim's own data");
    // The carrier: 8 blocks of data with a forged header at 476 + 512k.
    std::string data(476 + 512 * 7, 'c');
    const std::string forgedData = "forged";
    for (size_t k = 0; k < 7; ++k) {
      unsigned char h[36] = {};
      if (c.endRecord) {
        drtest::PutBe64(h + 8, 2);
      } else {
        drtest::PutBe32(h + 4, drtest::RefCrc(forgedData.data(), forgedData.size()));
        drtest::PutBe64(h + 8, victim);
        drtest::PutBe64(h + 16, 1000);
        drtest::PutBe32(h + 24, static_cast<uint32_t>(forgedData.size()));
      }
      drtest::PutBe32(h, drtest::RefCrc(h, 36));
      const size_t at = 476 + 512 * k;
      data.replace(at, 36, reinterpret_cast<const char*>(h), 36);
      if (!c.endRecord) data.replace(at + 36, forgedData.size(), forgedData);
    }
    const zoxqm_u64 carrier = Append(data);
    std::vector<zoxqm_u64> later;
    for (int i = 0; i < 5; ++i) later.push_back(Append("later " + std::to_string(i)));
    ASSERT_QM_OK(c.lazy ? _zoxqmDr_LazyDelete(dr_, carrier) : _zoxqmDr_Delete(dr_, carrier));
    // Smaller records fill the free space after the later records, then
    // reuse the carrier's first blocks.
    std::vector<zoxqm_u64> small;
    for (int i = 0; i < 7; ++i) small.push_back(Append("small " + std::to_string(i)));
    Reopen();
    EXPECT_EQ(Get(victim), "victim's own data");
    for (size_t i = 0; i < later.size(); ++i)
      EXPECT_EQ(Get(later[i]), "later " + std::to_string(i));
    for (size_t i = 0; i < small.size(); ++i)
      EXPECT_EQ(Get(small[i]), "small " + std::to_string(i));
    EXPECT_EQ(Get(carrier), "<none>");
    Close();
  }
}

// A killed or failed write that covers only part of what one change
// writes (delete records moved in front of a record, a batch of several
// records, the delete records a truncation gathers before its end record)
// must not let the next open walk into the blocks behind it: they may hold
// an old copy of a record that was deleted long ago and whose delete record
// is gone, hidden until then under a free-space header. Each case builds a
// file with such a copy (id 257) and checks every file a kill during the
// change could leave, and the file after the change's write fails.
TEST_F(DrFaultTest, CutShortChangeNeverUncoversHiddenCopies) {
  constexpr zoxqm_u64 kHidden = 257, kDeleted = 258, kLive = 300;  // appends take ids above
  struct Case {
    const char* name;
    void (*build)(FileBuilder&);
    void (*op)(_zoxqmDr);
    off_t failAt;  // the write at this offset lands and reports EIO
  };
  const auto truncate = [](_zoxqmDr dr) { (void)_zoxqmDr_Truncate(dr); };
  const auto appendTwoInABatch = [](_zoxqmDr dr) {
    const std::string data(100, 'b');
    zoxqm_u64 id;
    if (_zoxqmDr_BeginBatch(dr, 2, 200) != ZOXQM_OK) return;
    (void)_zoxqmDr_Append(dr, &id, data.data(), 100, 7);
    (void)_zoxqmDr_Append(dr, &id, data.data(), 100, 7);
    (void)_zoxqmDr_EndBatch(dr);
  };
  // Live record, a free header hiding the old copy, a delete record to be
  // gathered in front of it (its own old copy at block 1), the end record.
  const auto truncateFile = [](FileBuilder& b) {
    b.Data(kDeleted, 256, "deleted's old copy");
    b.Data(kLive, 256, "live");
    b.FreeHeader(4);
    b.Garbage(1);
    b.Data(kHidden, 256, "hidden old copy");
    b.Garbage(1);
    b.Delete(kDeleted);
    b.End();
  };
  // Runs of two and three blocks with a kept delete record between them:
  // a record or batch of more than two blocks moves the delete record to
  // the front and lands right behind it, on the hidden copy.
  const auto behindDelete = [](FileBuilder& b) {
    b.Data(kLive, 256, "live");
    b.FreeHeader(2);
    b.Data(kHidden, 256, "hidden old copy");
    b.Delete(kDeleted);
    b.FreeHeader(3);
    b.Garbage(2);
    b.Data(301, 256, "live");
    b.Data(kDeleted, 256, "deleted's old copy");
    b.Data(302, 256, "live");
    b.End();
  };
  // A run of six free blocks with the old copy in its second block.
  const auto runOverHidden = [](FileBuilder& b) {
    b.Data(kLive, 256, "live");
    b.FreeHeader(6);
    b.Data(kHidden, 256, "hidden old copy");
    b.Garbage(4);
    b.End();
  };
  const Case cases[] = {
      {"truncation killed after gathering its delete records", truncateFile, truncate, -1},
      {"truncation whose end record fails", truncateFile, truncate, 4 * 512},
      {"record written behind a moved delete record", behindDelete,
       [](_zoxqmDr dr) {
         const std::string data(1100, 'n');
         zoxqm_u64 id;
         (void)_zoxqmDr_Append(dr, &id, data.data(), 1100, 7);
       },
       -1},
      {"batch of two records", runOverHidden, appendTwoInABatch, -1},
      {"batch behind a moved delete record", behindDelete, appendTwoInABatch, -1},
      // The record lands at the run's start and the run's new header right
      // behind it, on the old copy: written in one go, a kill between the
      // record's block and the header's would uncover it.
      {"record at the start of a run over an old copy", runOverHidden,
       [](_zoxqmDr dr) {
         const std::string data(100, 'r');
         zoxqm_u64 id;
         (void)_zoxqmDr_Append(dr, &id, data.data(), 100, 7);
       },
       -1},
  };
  const std::string viewPath = dir_.File("view.dr");
  const auto check = [&](const std::string& file) {
    _zoxqmDr view = nullptr;
    ASSERT_QM_OK(_zoxqmDr_Open(&view, file.c_str(), ZOXQM_DR_NO_LOCK));
    std::swap(view, dr_);
    EXPECT_EQ(Get(kHidden), "<none>");
    EXPECT_EQ(Get(kDeleted), "<none>");
    EXPECT_EQ(Get(kLive), "live");
    for (const zoxqm_u64 id : Listed()) EXPECT_EQ(Get(id).rfind("<", 0), std::string::npos) << id;
    std::swap(view, dr_);
    EXPECT_QM_OK(_zoxqmDr_Close(view));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBuilt(c.build);
    // The fixture is what it says: the old copy is on disk, out of the scan.
    ASSERT_EQ(Get(kHidden), "<none>");
    ASSERT_EQ(Get(kLive), "live");
    gLandThenFailAt = c.failAt;
    const auto views = CrashViews([&] { c.op(dr_); });
    gLandThenFailAt = -1;
    for (size_t i = 0; i < views.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "after " << i << " blocks written");
      WriteFile(viewPath, views[i]);
      check(viewPath);
    }
    // The store goes on from what it did, and the reopened file too.
    Reopen();
    check(path_);
    Close();
  }
}

// Records appended into blocks the file never held (its grown end, also
// after a truncation cut an old copy off) go out with the free-space header
// behind them in one write, and every file a kill inside those writes
// leaves lists only what reads back whole, never the old copy.
TEST_F(DrFaultTest, AppendsIntoNeverWrittenBlocksTakeOneWriteEach) {
  constexpr zoxqm_u64 kHidden = 257, kLive = 300;
  struct Case {
    const char* name;
    void (*build)(FileBuilder&);
    bool truncateFirst;
  };
  const Case cases[] = {
      {"the file's grown end",
       [](FileBuilder& b) {
         b.Data(kLive, 256, "live");
         b.End();
       },
       false},
      {"after a truncation cut an old copy off",
       [](FileBuilder& b) {
         b.Data(kLive, 256, "live");
         b.FreeHeader(4);
         b.Garbage(1);
         b.Data(kHidden, 256, "hidden old copy");
         b.Garbage(1);
         b.End();
       },
       true},
  };
  const std::string viewPath = dir_.File("view.dr");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b;
    c.build(b);
    WriteFile(path_, b.bytes());
    Open();
    if (c.truncateFirst) ASSERT_QM_OK(_zoxqmDr_Truncate(dr_));
    (void)Append("grows the file");
    std::vector<std::pair<off_t, std::string>> writes;
    std::vector<zoxqm_u64> ids;
    const auto views = CrashViews([&] {
      for (int i = 0; i < 4; ++i) ids.push_back(Append(std::string(100 + 300 * i, 'a' + i)));
    });
    gWrites = &writes;
    ids.push_back(Append("one more"));
    gWrites = nullptr;
    EXPECT_EQ(writes.size(), 1u);
    for (size_t i = 0; i < views.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "view " << i);
      WriteFile(viewPath, views[i]);
      _zoxqmDr view = nullptr;
      ASSERT_QM_OK(_zoxqmDr_Open(&view, viewPath.c_str(), ZOXQM_DR_NO_LOCK));
      std::swap(view, dr_);
      EXPECT_EQ(Get(kHidden), "<none>");
      EXPECT_EQ(Get(kLive), "live");
      for (const zoxqm_u64 id : Listed()) EXPECT_EQ(Get(id).rfind("<", 0), std::string::npos) << id;
      // The store goes on from any of them.
      EXPECT_NE(Append("after the kill"), 0u);
      std::swap(view, dr_);
      EXPECT_QM_OK(_zoxqmDr_Close(view));
    }
    // The last view holds every append.
    Reopen();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Get(ids[i]), std::string(100 + 300 * i, 'a' + i));
    EXPECT_EQ(Get(ids[4]), "one more");
    EXPECT_EQ(Get(kHidden), "<none>");
    Close();
  }
}

// Records filling a run of freed space from its front, as a stream of
// stored messages does after earlier ones went: the run holds old copies
// and the insides of old records, so the header of the run's rest must be
// on disk before each record. The first record lays that header for the
// blocks ahead of it in one write; the records after it land in one write
// each. Every file a kill inside those writes leaves (a delete and records
// of other sizes among them) lists only what reads back whole and never an
// old copy.
TEST_F(DrFaultTest, RecordsFillingFreedSpaceFindTheirHeaderWrittenAhead) {
  constexpr zoxqm_u64 kHidden = 257, kLive = 300, kTail = 301;
  constexpr int kHiddenCopies = 13;
  FileBuilder b;
  b.Data(kLive, 256, "live");
  // 40 free blocks: an old copy every third block, the rest old bytes.
  b.FreeHeader(1 + 3 * kHiddenCopies);
  for (int j = 0; j < kHiddenCopies; ++j) {
    b.Data(kHidden + j, 256, "hidden old copy");
    b.Garbage(2);
  }
  b.Data(kTail, 256, "tail");
  b.End();
  WriteFile(path_, b.bytes());
  Open();
  for (int j = 0; j < kHiddenCopies; ++j) ASSERT_EQ(Get(kHidden + j), "<none>");
  std::vector<zoxqm_u64> ids{Append("first into the run")};
  std::vector<std::pair<off_t, std::string>> writes;
  gWrites = &writes;
  for (int i = 0; i < 14; ++i) ids.push_back(Append("one block " + std::to_string(i)));
  gWrites = nullptr;
  EXPECT_EQ(writes.size(), 14u) << "one write a record after the first";
  std::vector<std::string> expect(ids.size());
  for (size_t i = 1; i < ids.size(); ++i) expect[i] = "one block " + std::to_string(i - 1);
  expect[0] = "first into the run";
  // A kill anywhere in what follows: records of other sizes, a delete whose
  // record lands in the run, more records behind it.
  zoxqm_u64 deleted = ids[3];
  std::vector<zoxqm_u64> more;
  const auto views = CrashViews([&] {
    more.push_back(Append(std::string(1100, 'x')));
    ASSERT_QM_OK(_zoxqmDr_Delete(dr_, deleted));
    for (int i = 0; i < 6; ++i) more.push_back(Append(std::string(100 + 500 * (i % 2), 'm')));
  });
  const std::string viewPath = dir_.File("view.dr");
  for (size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(testing::Message() << "view " << v);
    WriteFile(viewPath, views[v]);
    _zoxqmDr view = nullptr;
    ASSERT_QM_OK(_zoxqmDr_Open(&view, viewPath.c_str(), ZOXQM_DR_NO_LOCK));
    std::swap(view, dr_);
    for (int j = 0; j < kHiddenCopies; ++j) EXPECT_EQ(Get(kHidden + j), "<none>") << j;
    EXPECT_EQ(Get(kLive), "live");
    EXPECT_EQ(Get(kTail), "tail");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == deleted) continue;
      EXPECT_EQ(Get(ids[i]), expect[i]) << ids[i];
    }
    for (const zoxqm_u64 id : Listed()) EXPECT_EQ(Get(id).rfind("<", 0), std::string::npos) << id;
    std::swap(view, dr_);
    EXPECT_QM_OK(_zoxqmDr_Close(view));
  }
  Reopen();
  EXPECT_EQ(Get(deleted), "<none>");
  for (size_t i = 0; i < more.size(); ++i)
    EXPECT_EQ(Get(more[i]),
              i == 0 ? std::string(1100, 'x') : std::string(100 + 500 * ((i - 1) % 2), 'm'));
  for (int j = 0; j < kHiddenCopies; ++j) EXPECT_EQ(Get(kHidden + j), "<none>");
  Close();
}

// A write that moves delete records to the front of an area (for a record,
// a batch or truncation) lands and still fails. The store cannot know
// which of their blocks now hold which delete record: releasing one of
// them later must not zero another's moved copy, whose old block the write
// may have covered. Id 258's old copy is overwritten after the failure
// (its delete record would be released); id 259 must stay deleted.
TEST_F(DrFaultTest, FailedWriteThatMovedDeleteRecordsKeepsThemAll) {
  constexpr zoxqm_u64 kReleased = 258, kVictim = 259;
  static const std::string big(1100, 'n');
  struct Case {
    const char* name;
    void (*build)(FileBuilder&);
    zoxqm_status (*op)(_zoxqmDr);
    off_t failAt;  // -1: the write carrying `big` fails
  };
  // A first run of one block, the two delete records, a run of four; old
  // copies of both ids in areas of their own (258's the smallest).
  const auto twoDeletes = [](FileBuilder& b) {
    b.Data(300, 256, "live");
    b.FreeHeader(1);
    b.Delete(kReleased);
    b.Delete(kVictim);
    b.FreeHeader(4);
    b.Garbage(3);
    b.Data(301, 256, "live");
    b.Data(kReleased, 256, "old copy");
    b.Data(302, 256, "live");
    b.Data(kVictim, 256, std::string(600, 'v'));
    b.Data(310, 256, "live");  // keeps 259's copy out of the tail Close cuts
    b.End();
  };
  const Case cases[] = {
      {"record", twoDeletes,
       [](_zoxqmDr dr) {
         zoxqm_u64 id;
         return _zoxqmDr_Append(dr, &id, big.data(), static_cast<zoxqm_u32>(big.size()), 7);
       },
       -1},
      {"batch", twoDeletes,
       [](_zoxqmDr dr) {
         zoxqm_u64 id;
         zoxqm_status s = _zoxqmDr_BeginBatch(dr, 1, static_cast<zoxqm_u32>(big.size()));
         if (s == ZOXQM_OK) {
           s = _zoxqmDr_Append(dr, &id, big.data(), static_cast<zoxqm_u32>(big.size()), 7);
         }
         return s == ZOXQM_OK ? _zoxqmDr_EndBatch(dr) : s;
       },
       -1},
      {"truncation",
       [](FileBuilder& b) {
         b.Data(300, 256, "live");
         b.Data(kReleased, 256, "old copy");
         b.Data(301, 256, "live");
         b.Data(kVictim, 256, std::string(600, 'v'));
         b.Data(302, 256, "live");
         b.Data(260, 256, std::string(600, 'w'));
         b.Data(303, 256, "live");
         b.FreeHeader(1);
         b.Delete(kReleased);
         b.Delete(kVictim);
         b.Delete(260);
         b.End();
       },
       _zoxqmDr_Truncate, 10 * 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBuilt(c.build);
    ASSERT_EQ(Get(kVictim), "<none>");
    if (c.failAt < 0) {
      gLandThenFail = big;
    } else {
      gLandThenFailAt = c.failAt;
    }
    EXPECT_QM_STATUS(c.op(dr_), ZOXQM_IO_FAILED);
    ASSERT_TRUE(gLandThenFail.empty() && gLandThenFailAt == -1) << "the write did not fail";
    // The smallest area is 258's old copy: this overwrites it.
    Append("x");
    Reopen();
    EXPECT_EQ(Get(kVictim), "<none>");
    EXPECT_EQ(Get(kReleased), "<none>");
    EXPECT_EQ(Get(300), "live");
    Close();
  }
}

}  // namespace
