// Record store batches and the live copy.

#include <sys/resource.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "libqm/store/dr_internal.hpp"
#include "libqm/store/dr_skip.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

namespace {

using drtest::ReadFile;
using drtest::WalkFile;

// Checks batches and live copies of the record store by driving its public calls and comparing
// what Get returns, and what the raw file holds, with the expected records. Each test works on one
// store file in its own temporary directory. Reopen shows what really reached the disk, because
// the index is then rebuilt from the file. The last test mixes random changes, batches and copies
// and compares store and copies with a map kept beside them.
class DrBatchTest : public testing::Test {
 protected:
  void TearDown() override {
    if (dr_) EXPECT_QM_OK(_zoxqmDr_Close(dr_));
  }
  void Open() { ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), ZOXQM_DR_CREATE)); }
  // dr_ is cleared between the two steps so that TearDown does not close the same handle again
  // when the second open fails.
  void Reopen() {
    ASSERT_QM_OK(_zoxqmDr_Close(dr_));
    dr_ = nullptr;
    Open();
  }
  zoxqm_u64 Append(const std::string& data) {
    zoxqm_u64 id = 0;
    EXPECT_QM_OK(_zoxqmDr_Append(dr_, &id, data.data(), static_cast<zoxqm_u32>(data.size()), 5));
    return id;
  }
  // Failures come back as marker strings, so one comparison covers both "must hold this" and "must
  // be gone". The size comes from DescribeId and Get fills a buffer of 4096 bytes, so test records
  // must not be longer than that.
  static std::string GetFrom(_zoxqmDr dr, zoxqm_u64 id) {
    std::string buf(4096, '\0');
    zoxqm_u32 size = 0;
    if (_zoxqmDr_DescribeId(dr, id, &size, nullptr) != ZOXQM_OK) return "<none>";
    const zoxqm_status s = _zoxqmDr_Get(dr, id, buf.data(), static_cast<zoxqm_u32>(buf.size()));
    if (s != ZOXQM_OK) return "<status " + std::to_string(s) + ">";
    buf.resize(size);
    return buf;
  }
  std::string Get(zoxqm_u64 id) { return GetFrom(dr_, id); }

  drtest::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  std::string path_ = dir_.File("store.dr");
  _zoxqmDr dr_ = nullptr;
};

TEST_F(DrBatchTest, BatchSizingAndOneWrite) {
  Open();
  EXPECT_QM_STATUS(_zoxqmDr_BeginBatch(dr_, 0, 100), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmDr_BeginBatch(nullptr, 1, 100), ZOXQM_INVALID_ARG);
  EXPECT_QM_OK(_zoxqmDr_EndBatch(dr_));  // none open
  // 2 actions of 200 bytes make a buffer of 4 blocks.
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 2, 200));
  // Taken after BeginBatch, so that whatever reserving the space does to the file is not mistaken
  // for batch data.
  const auto before = ReadFile(path_);
  std::vector<zoxqm_u64> ids;
  // Four appends although two actions were announced: the action list grows on demand (at the
  // third action from 2 entries to 100), and only the blocks limit a batch. The size is (200 + 2 *
  // 512 + 0 + 1023) rounded down to 512, which is 2048 bytes or 4 blocks.
  for (int i = 0; i < 4; ++i) ids.push_back(Append(std::string(100, static_cast<char>('a' + i))));
  zoxqm_u64 id = 0;
  testing::internal::CaptureStdout();
  // The fifth block does not fit (4 used + 1 > 4). BatchPlace refuses before it adds an action, so
  // the four earlier records stay valid and are still written.
  EXPECT_QM_STATUS(_zoxqmDr_Append(dr_, &id, "overflow", 8, 5), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nDEBUG: Insufficient buffer\n");
  // Served from memory before the batch is written; nothing on disk yet.
  EXPECT_EQ(Get(ids[2]), std::string(100, 'c'));
  EXPECT_EQ(ReadFile(path_), before);
  ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
  auto w = WalkFile(ReadFile(path_));
  ASSERT_EQ(w.recs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w.recs[i].block, static_cast<uint32_t>(1 + i));
    EXPECT_TRUE(w.recs[i].dataOk);
  }
  EXPECT_EQ(Get(ids[3]), std::string(100, 'd'));
  Reopen();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get(ids[i]), std::string(100, static_cast<char>('a' + i)));
  // The id counter is not reset by the reopen: it goes on after the highest id found.
  EXPECT_EQ(Append("next"), ids[3] + 1);
}

TEST_F(DrBatchTest, UpdateDeleteAndLazyDeleteInABatch) {
  Open();
  const zoxqm_u64 a = Append("a-v1");
  const zoxqm_u64 b = Append("b-v1");
  const zoxqm_u64 c = Append("c-v1");
  const zoxqm_u64 keep = Append("keep");  // keeps c's blocks off the free tail
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 4, 100));
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, a, "a-v2", 4));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, b));
  // Takes no block in the buffer: BatchLazyDelete only notes the action and sets the counter in
  // the index to 1. The block of c is given back when the batch ends.
  ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, c));
  const zoxqm_u64 d = Append("d-v1");
  EXPECT_EQ(Get(a), "a-v2");
  EXPECT_EQ(Get(b), "<none>");
  EXPECT_EQ(Get(c), "<none>");
  EXPECT_QM_STATUS(_zoxqmDr_Update(dr_, c, "x", 1), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
  EXPECT_EQ(Get(a), "a-v2");
  EXPECT_EQ(Get(d), "d-v1");
  Reopen();
  EXPECT_EQ(Get(a), "a-v2");
  EXPECT_EQ(Get(b), "<none>");
  EXPECT_EQ(Get(c), "c-v1");  // a lazy delete writes nothing
  EXPECT_EQ(Get(d), "d-v1");
  EXPECT_EQ(Get(keep), "keep");
  // BeginBatch ends an open batch first.
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, 10));
  const zoxqm_u64 e = Append("e");
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, 10));
  const zoxqm_u64 f = Append("f");
  Reopen();  // Close ends the open batch too
  EXPECT_EQ(Get(e), "e");
  EXPECT_EQ(Get(f), "f");
}

// Makes the single batch write fail and checks that the rewrite, the delete and the append are all
// undone in the index.
TEST_F(DrBatchTest, FailedBatchWriteRestoresIndex) {
  Open();
  const zoxqm_u64 a = Append("a-v1");
  const zoxqm_u64 b = Append("b-v1");
  Reopen();  // the free tail is cut, so the batch has to grow the file
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 3, 2000));
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, a, "a-v2", 4));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, b));
  const zoxqm_u64 c = Append(std::string(1500, 'c'));
  {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. When it
    // is ignored the write fails with an error instead, which is what EndBatch has to handle.
    auto prev = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old;
    // The limit is 1636 bytes: blocks 0 to 2 and 100 bytes of block 3. The records a and b lie
    // below it, while the 1500 bytes of c alone need three more blocks. Only the soft limit is
    // lowered, so it can be raised again afterwards.
    r.rlim_cur = 3 * 512 + 100;
    setrlimit(RLIMIT_FSIZE, &r);
    EXPECT_QM_STATUS(_zoxqmDr_EndBatch(dr_), ZOXQM_IO_FAILED);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);
  }
  EXPECT_EQ(Get(a), "a-v1");
  EXPECT_EQ(Get(b), "b-v1");
  EXPECT_EQ(Get(c), "<none>");
  // The undo puts back the old address of a but keeps the counter the failed write tried, 257
  // rather than 256. The failed write may have left a-v2 on disk, and a-v3 must win over it at the
  // reopen below.
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, a, "a-v3", 4));
  Reopen();
  EXPECT_EQ(Get(a), "a-v3");
  EXPECT_EQ(Get(b), "b-v1");
}

struct CopyDone {
  int calls = 0;
};
// Runs inside the LiveCopyContinue call that finds the snapshot empty, before that call closes the
// copy file.
void OnCopyDone(void* closure) { ++static_cast<CopyDone*>(closure)->calls; }

TEST_F(DrBatchTest, LiveCopyOfAStillChangingStore) {
  Open();
  std::vector<zoxqm_u64> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(Append(std::string(300 + i, static_cast<char>('a' + i))));
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, ids[0], "zero-v2", 7));  // counter 257
  const zoxqm_u64 gone = Append("deleted before the copy");
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, gone));
  const std::string copyPath = dir_.File("copy.dr");
  CopyDone done;
  // Continue is valid only between a successful start and the completion, here and again after the
  // loop.
  EXPECT_QM_STATUS(_zoxqmDr_LiveCopyContinue(dr_, 1000), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmDr_LiveCopyStart(dr_, copyPath.c_str(), OnCopyDone, &done));
  // One record per call with a small limit.
  ASSERT_QM_OK(_zoxqmDr_LiveCopyContinue(dr_, 100));
  // Changes while copying: a record not copied yet is deleted, another is
  // rewritten, one already copied is rewritten, and a new one appears.
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, ids[4]));
  // Not copied yet, so it leaves the snapshot and its new version is appended to the copy with the
  // store's counter. For ids[1], already copied, the same update is run on the copy instead.
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, ids[3], "three-v2", 8));
  ASSERT_QM_OK(_zoxqmDr_Update(dr_, ids[1], "one-v2", 6));
  const zoxqm_u64 late = Append("late");
  ASSERT_QM_OK(_zoxqmDr_LazyDelete(dr_, ids[5]));
  int calls = 0;
  // The callback comes one call after the last run was copied, since only a call that finds no run
  // left completes the copy. The bound of 100 keeps a copy that never finishes from hanging the
  // test.
  while (done.calls == 0 && calls < 100) {
    ASSERT_QM_OK(_zoxqmDr_LiveCopyContinue(dr_, 1 << 20));
    ++calls;
  }
  EXPECT_EQ(done.calls, 1);
  EXPECT_QM_STATUS(_zoxqmDr_LiveCopyContinue(dr_, 1000), ZOXQM_INVALID_ARG);

  _zoxqmDr copy = nullptr;
  ASSERT_QM_OK(_zoxqmDr_Open(&copy, copyPath.c_str(), 0));
  const std::map<zoxqm_u64, std::string> want = {
      {ids[0], "zero-v2"},  {ids[1], "one-v2"}, {ids[2], std::string(302, 'c')},
      {ids[3], "three-v2"}, {ids[4], "<none>"}, {ids[5], "<none>"},
      {late, "late"},       {gone, "<none>"}};
  for (const auto& [id, data] : want) {
    EXPECT_EQ(GetFrom(copy, id), data) << id;
    EXPECT_EQ(Get(id), data) << id;
  }
  EXPECT_QM_OK(_zoxqmDr_Close(copy));
  // Counters are carried over.
  auto w = WalkFile(ReadFile(copyPath));
  std::map<uint64_t, uint64_t> updates;
  // A file can hold several copies of one id, as rewrites go to new blocks, so the highest counter
  // counts. ids[1] reached the copy with 256 and its mirrored update made it 257; ids[3] arrived
  // with 257 directly.
  for (const auto& r : w.recs) updates[r.id] = std::max(updates[r.id], r.update);
  EXPECT_EQ(updates[ids[0]], 257u);
  EXPECT_EQ(updates[ids[1]], 257u);
  EXPECT_EQ(updates[ids[2]], 256u);
  EXPECT_EQ(updates[ids[3]], 257u);
}

// A snapshot run left without records is reported and dropped, never read
// past its end; the copy then finishes with the other runs.
TEST_F(DrBatchTest, LiveCopyReportsAnEmptySnapshotRun) {
  Open();
  const zoxqm_u64 a = Append(std::string(300, 'a'));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, Append("gap")));
  const zoxqm_u64 b = Append(std::string(300, 'b'));
  const std::string copyPath = dir_.File("copy.dr");
  CopyDone done;
  ASSERT_QM_OK(_zoxqmDr_LiveCopyStart(dr_, copyPath.c_str(), OnCopyDone, &done));
  // Empty the first run's record list behind the store's back.
  auto* run = DrSkip_FirstValue<__zoxqmDrUsedBlkRec>(_zoxqmDrSkip_First(dr_->usedSnapShot));
  ASSERT_NE(run, nullptr);
  // A null slot marks a record as copied or taken out. Normally the run is removed along with its
  // last record, so a run with nothing but null slots has to be made by hand.
  for (zoxqm_u32 i = 0; i < run->ids->nU; ++i) run->ids->a[i] = nullptr;
  testing::internal::CaptureStdout();
  // The error drops only the bad run; the copy stays active, which is why the calls below may go
  // on.
  EXPECT_QM_STATUS(_zoxqmDr_LiveCopyContinue(dr_, 1 << 20), ZOXQM_INVALID_ARG);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nDEBUG: FATAL Error, blk->ids->length = 0\n");
  for (int calls = 0; done.calls == 0 && calls < 10; ++calls)
    ASSERT_QM_OK(_zoxqmDr_LiveCopyContinue(dr_, 1 << 20));
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(Get(a), std::string(300, 'a'));
  EXPECT_EQ(Get(b), std::string(300, 'b'));
}

TEST_F(DrBatchTest, LiveCopyRefusals) {
  Open();
  Append("x");
  EXPECT_QM_STATUS(_zoxqmDr_LiveCopyStart(dr_, nullptr, nullptr, nullptr), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, 10));
  EXPECT_QM_STATUS(_zoxqmDr_LiveCopyStart(dr_, dir_.File("c").c_str(), nullptr, nullptr),
                   ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
  // Never into the store's own file, even when the store is not locked.
  {
    _zoxqmDr unlocked = nullptr;
    const std::string other = dir_.File("unlocked.dr");
    // Without the lock the exclusive open of the copy cannot notice that it is the same file, so
    // LiveCopyStart has to compare device and inode.
    ASSERT_QM_OK(_zoxqmDr_Open(&unlocked, other.c_str(), ZOXQM_DR_CREATE | ZOXQM_DR_NO_LOCK));
    zoxqm_u64 id = 0;
    ASSERT_QM_OK(_zoxqmDr_Append(unlocked, &id, "precious", 8, 1));
    EXPECT_QM_STATUS(_zoxqmDr_LiveCopyStart(unlocked, other.c_str(), nullptr, nullptr),
                     ZOXQM_INVALID_ARG);
    // Opening the copy file empties it, so the refusal must come before that open; the record
    // still being readable shows that it does.
    EXPECT_EQ(GetFrom(unlocked, id), "precious");
    EXPECT_QM_OK(_zoxqmDr_Close(unlocked));
  }
  // The copy file is held exclusively while the copy runs.
  ASSERT_QM_OK(_zoxqmDr_LiveCopyStart(dr_, dir_.File("c").c_str(), nullptr, nullptr));
  _zoxqmDr other = nullptr;
  EXPECT_QM_STATUS(_zoxqmDr_Open(&other, dir_.File("c").c_str(), 0), ZOXQM_NOT_PERMITTED);
  // Closing the store stops the copy and releases the file.
}

}  // namespace

namespace {

void* Collect(_zoxqmDr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 closure, void* out) {
  (*static_cast<std::map<zoxqm_u64, std::pair<zoxqm_u32, zoxqm_u32>>*>(out))[id] = {size, closure};
  return nullptr;
}

struct CopyCheck {
  const std::map<zoxqm_u64, std::string>* model = nullptr;
  std::map<zoxqm_u64, std::string> atCompletion;
  int calls = 0;
};
// Copies the model at the moment of completion, because the store and the model go on changing
// before the copy is checked. This works only if the model is updated right after each successful
// store call.
void SnapshotModel(void* closure) {
  auto* c = static_cast<CopyCheck*>(closure);
  c->atCompletion = *c->model;
  ++c->calls;
}

// Random changes, batches and live copies against a model; each completed
// copy must hold exactly the store's records at its completion.
TEST_F(DrBatchTest, RandomBatchesAndCopiesMatchModel) {
  const unsigned seed = testing::UnitTest::GetInstance()->random_seed();
  // Printed so that a failing sequence can be repeated with the same seed.
  std::printf("seed %u\n", seed);
  srand(seed);
  Open();
  std::map<zoxqm_u64, std::string> model;
  std::set<zoxqm_u64> lazy;  // lazily deleted: may come back after a reopen
  bool inBatch = false;
  bool copying = false;
  int copies = 0;
  CopyCheck check;
  check.model = &model;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    // One number picks the kind of step, and the order of the tests matters. When idle, 0 and 1
    // start a copy and 2 to 17 a batch. While copying, 0 to 11 continue the copy, which leaves 12
    // to 17 for starting a batch. No copy is started in a batch because LiveCopyStart refuses
    // that.
    const int r = rand() % 100;
    if (!inBatch && !copying && r < 2) {
      const std::string name = dir_.File("copy" + std::to_string(copies++) + ".dr");
      check.calls = 0;
      ASSERT_QM_OK(_zoxqmDr_LiveCopyStart(dr_, name.c_str(), SnapshotModel, &check));
      copying = true;
      continue;
    }
    if (copying && r < 12) {
      // Limits below one block occur too; such a call still copies one record, so the copy always
      // advances.
      ASSERT_QM_OK(_zoxqmDr_LiveCopyContinue(dr_, 1 + rand() % 8000));
      if (check.calls == 1) {
        copying = false;
        _zoxqmDr copy = nullptr;
        const std::string name = dir_.File("copy" + std::to_string(copies - 1) + ".dr");
        ASSERT_QM_OK(_zoxqmDr_Open(&copy, name.c_str(), 0));
        for (const auto& [id, data] : check.atCompletion) ASSERT_EQ(GetFrom(copy, id), data) << id;
        std::map<zoxqm_u64, std::pair<zoxqm_u32, zoxqm_u32>> inCopy;
        EXPECT_QM_OK(_zoxqmDr_Scan(copy, Collect, &inCopy));
        for (const auto& [id, info] : inCopy) {
          // The opposite check: the copy holds no other ids. Lazily deleted ones are allowed,
          // since a lazy delete mirrored to the copy writes nothing there and opening the copy can
          // bring the record back.
          EXPECT_TRUE(check.atCompletion.count(id) || lazy.count(id)) << "extra id " << id;
        }
        ASSERT_QM_OK(_zoxqmDr_Close(copy));
      }
      continue;
    }
    if (!inBatch && r < 18) {
      // Sizes range from 2 blocks (1 action, 0 bytes) to 20 (6 actions, 5999 bytes), so batches
      // often fill up before they are ended.
      ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1 + rand() % 6, rand() % 6000));
      inBatch = true;
      continue;
    }
    if (inBatch && r < 24) {
      ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
      inBatch = false;
      continue;
    }
    // Of ten operations four append, three rewrite, two delete and one deletes lazily. An empty
    // model always appends, which also keeps the modulo by model.size() below from dividing by
    // zero.
    const int op = rand() % 10;
    zoxqm_status s;
    if (op < 4 || model.empty()) {
      std::string d(1 + rand() % 900, static_cast<char>('a' + rand() % 26));
      zoxqm_u64 id = 0;
      s = _zoxqmDr_Append(dr_, &id, d.data(), static_cast<zoxqm_u32>(d.size()), 3);
      if (s == ZOXQM_OK) model[id] = d;
    } else {
      auto it = model.begin();
      std::advance(it, rand() % model.size());
      if (op < 7) {
        std::string d(1 + rand() % 900, static_cast<char>('A' + rand() % 26));
        s = _zoxqmDr_Update(dr_, it->first, d.data(), static_cast<zoxqm_u32>(d.size()));
        if (s == ZOXQM_OK) it->second = d;
      } else if (op < 9) {
        s = _zoxqmDr_Delete(dr_, it->first);
        if (s == ZOXQM_OK) model.erase(it);
      } else {
        const zoxqm_u64 id = it->first;
        s = _zoxqmDr_LazyDelete(dr_, id);
        if (s == ZOXQM_OK) {
          model.erase(it);
          lazy.insert(id);
        }
      }
    }
    // The refused operation is dropped, not retried: the model changes only on success, so it
    // still matches the store. Outside a batch this status is a test failure.
    if (s == ZOXQM_INSUFFICIENT_BUFFER && inBatch) {
      // The batch is full: write it and go on without one.
      ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
      inBatch = false;
      continue;
    }
    ASSERT_QM_OK(s);
    // Skipped during a batch or a copy, as closing the store would end either while the flags here
    // still said it was running. At most five steps qualify: 699, 1399, 2099, 2799 and 3499.
    if (!inBatch && !copying && step % 700 == 699) {
      Reopen();
      for (const auto& [id, data] : model) ASSERT_EQ(Get(id), data) << id;
    }
  }
  for (const auto& [id, data] : model) ASSERT_EQ(Get(id), data) << id;
  // Guards against a sequence that never started a copy and so tested none.
  EXPECT_GT(copies, 0);
  Reopen();  // ends the batch and stops a running copy
  for (const auto& [id, data] : model) ASSERT_EQ(Get(id), data) << id;
}

}  // namespace
