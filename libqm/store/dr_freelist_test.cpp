// The record store's free-space manager: merging, conflicts, best fit and
// the placement rules seen in the file.

#include <string>

#include "libqm/store/dr_internal.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "qm_test.hpp"

namespace {

using namespace zoxqm::dr;
using drtest::FileBuilder;
using drtest::ReadFile;
using drtest::WalkFile;

struct FreeList {
  FreeList() { EXPECT_QM_OK(_zoxqmDrFreeList_Create(1024, &fl)); }
  ~FreeList() { _zoxqmDrFreeList_Destroy(fl); }
  _zoxqmDrFreeList fl = nullptr;
};

TEST(DrFreeList, ReturnMergeAndBestFit) {
  FreeList f;
  _zoxqmDrFreeBlk a = nullptr;
  EXPECT_QM_STATUS(_zoxqmDrFreeList_FindSpace(f.fl, 1, &a), ZOXQM_NOT_FOUND);
  ASSERT_QM_OK(_zoxqmDrFreeList_ReturnSpace(f.fl, 0, 10, 3, false, nullptr));  // [10,13)
  ASSERT_QM_OK(_zoxqmDrFreeList_ReturnSpace(f.fl, 0, 20, 5, false, nullptr));  // [20,25)
  // Best fit: the 3-block area for 3 blocks, the 5-block one for 4.
  ASSERT_QM_OK(_zoxqmDrFreeList_FindSpace(f.fl, 3, &a));
  EXPECT_EQ(a->address, 10u);
  ASSERT_QM_OK(_zoxqmDrFreeList_FindSpace(f.fl, 4, &a));
  EXPECT_EQ(a->address, 20u);
  EXPECT_QM_STATUS(_zoxqmDrFreeList_FindSpace(f.fl, 6, &a), ZOXQM_NOT_FOUND);

  struct Conflict {
    zoxqm_u32 address, size;
  } conflicts[] = {{10, 1}, {12, 1}, {11, 5}, {8, 3}, {24, 2}, {19, 2}};
  for (const auto& c : conflicts) {
    SCOPED_TRACE(testing::Message() << c.address << "+" << c.size);
    EXPECT_QM_STATUS(_zoxqmDrFreeList_ReturnSpace(f.fl, 0, c.address, c.size, false, nullptr),
                     ZOXQM_ARG_CONFLICT);
  }
  ASSERT_QM_OK(_zoxqmDrFreeList_FindSpace(f.fl, 5, &a));
  EXPECT_EQ(a->size, 5u);  // unchanged by the refusals

  // A kept delete record at 13 joins the first area; the blocks 14..19 then
  // join everything into one area of 3 + 6 + 5 free blocks and one delete.
  __zoxqmDrDeletedBlkRec* del = nullptr;
  ASSERT_QM_OK(_zoxqmDrFreeList_ReturnSpace(f.fl, 300, 13, 1, true, &del));
  ASSERT_NE(del, nullptr);
  ASSERT_QM_OK(_zoxqmDrFreeList_ReturnSpace(f.fl, 301, 14, 6, false, nullptr));
  ASSERT_QM_OK(_zoxqmDrFreeList_FindSpace(f.fl, 14, &a));
  EXPECT_EQ(a->address, 10u);
  EXPECT_EQ(a->size, 14u);
  EXPECT_EQ(a->countDelRecs, 1u);
  EXPECT_EQ(a->freedRecs.length, 1u);
  zoxqm_u32 start, len;
  FirstRun(a, &start, &len);
  EXPECT_EQ(start, 10u);
  EXPECT_EQ(len, 3u);
  // Releasing the delete record joins the runs through its block.
  ASSERT_QM_OK(_zoxqmDrFreeList_ReturnDeleteSpace(f.fl, 13, del));
  FirstRun(a, &start, &len);
  EXPECT_EQ(len, 15u);
  EXPECT_QM_STATUS(_zoxqmDrFreeList_ReturnDeleteSpace(f.fl, 40, nullptr), ZOXQM_NOT_FOUND);
}

// The index's keys after a rekey, in order, each with its values' tags
// (newest first): "1:a 5:bc".
std::string Keys(_zoxqmDrSkip s) {
  std::string out;
  for (_zoxqmDrSkipNode* n = _zoxqmDrSkip_First(s); n; n = _zoxqmDrSkip_NextNode(n)) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n->key) + ':';
    for (DrLink* l = DrList_First(&n->values); l; l = DrList_Next(&n->values, l))
      out += *static_cast<const char*>(l->pstruct);
  }
  return out;
}

// A value moved to another key lands where a removal and an insertion would
// put it, whether its node takes the key in place or not: never out of
// order, never beside a node of the same key, at the front of a shared key.
TEST(DrSkip, RekeyKeepsTheOrder) {
  struct Case {
    const char* name;
    zoxqm_u64 from, to;
    const char* want;
  } cases[] = {
      {"up, in place", 10, 15, "5:b 15:a 20:cd 30:e"},
      {"down, in place", 10, 6, "5:b 6:a 20:cd 30:e"},
      {"up past a neighbour", 10, 25, "5:b 20:cd 25:a 30:e"},
      {"down past a neighbour", 10, 1, "1:a 5:b 20:cd 30:e"},
      {"onto a key in use", 10, 30, "5:b 20:cd 30:ae"},
      {"onto the key below", 10, 5, "5:ab 20:cd 30:e"},
      {"off a shared node, in between", 20, 25, "5:b 10:a 20:d 25:c 30:e"},
      {"off a shared node, onto a key in use", 20, 10, "5:b 10:ca 20:d 30:e"},
      {"last node up", 30, 40, "5:b 10:a 20:cd 40:e"},
      {"first node down", 5, 0, "0:b 10:a 20:cd 30:e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _zoxqmDrSkip s = _zoxqmDrSkip_Create(64);
    ASSERT_NE(s, nullptr);
    char tags[] = "abcde";
    DrLink links[5] = {};
    const zoxqm_u64 keys[] = {10, 5, 20, 20, 30};
    _zoxqmDrSkipNode* nodes[5] = {};
    for (int i = 0; i < 5; ++i) {
      links[i].pstruct = &tags[i];
      // "d" goes in first at 20, so "c" is the newest there.
      const int at = i == 2 ? 3 : i == 3 ? 2 : i;
      nodes[at] = _zoxqmDrSkip_Insert(s, keys[at], &links[at]);
      ASSERT_NE(nodes[at], nullptr);
    }
    ASSERT_EQ(Keys(s), "5:b 10:a 20:cd 30:e");
    // The value under `from` that moves: for 20 the newest, "c".
    int which = 0;
    for (int i = 0; i < 5; ++i)
      if (keys[i] == c.from) {
        which = i;
        break;
      }
    _zoxqmDrSkipNode* n = _zoxqmDrSkip_Rekey(s, nodes[which], &links[which], c.to);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->key, c.to);
    EXPECT_EQ(_zoxqmDrSkip_Find(s, c.to), n);
    EXPECT_EQ(Keys(s), c.want);
    // Every lookup agrees with the order seen.
    EXPECT_EQ(_zoxqmDrSkip_FindHigherOrExact(s, c.to), n);
    if (_zoxqmDrSkipNode* below = _zoxqmDrSkip_FindLower(s, c.to)) {
      EXPECT_LT(below->key, c.to);
    }
    _zoxqmDrSkip_Destroy(s);
  }
}

class DrPlacement : public testing::Test {
 protected:
  void TearDown() override {
    if (dr_) EXPECT_QM_OK(_zoxqmDr_Close(dr_));
  }
  drtest::TempDir dir_;
  std::string path_ = dir_.File("store.dr");
  _zoxqmDr dr_ = nullptr;
};

TEST_F(DrPlacement, BestFitAreaInTheFile) {
  FileBuilder b;
  b.Data(256, 256, "a");  // 1
  b.Garbage(3);           // 2-4
  b.Data(257, 256, "b");  // 5
  b.Garbage(5);           // 6-10
  b.Data(258, 256, "c");  // 11
  b.End();                // 12
  drtest::WriteFile(path_, b.bytes());
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  const std::string three(1000, 'x');  // 3 blocks
  zoxqm_u64 id = 0;
  ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, three.data(), 1000, 1));
  auto w = WalkFile(ReadFile(path_));
  ASSERT_GE(w.recs.size(), 2u);
  EXPECT_EQ(w.recs[1].block, 2u);
  EXPECT_EQ(w.recs[1].id, id);
}

// [run of 2][delete record D][run of 5] and a record of 6 blocks: D moves to
// the area's first block and the record follows it; one free block stays.
TEST_F(DrPlacement, DeleteRecordMovesOutOfTheWay) {
  FileBuilder b;
  b.Data(256, 256, "a");    // 1
  b.Garbage(2);             // 2-3
  b.Delete(300);            // 4
  b.Garbage(5);             // 5-9
  b.Data(257, 256, "b");    // 10
  b.Data(300, 256, "old");  // 11: the old copy that keeps D needed
  b.End();                  // 12
  drtest::WriteFile(path_, b.bytes());
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  const std::string six(2600, 'y');  // 6 blocks
  zoxqm_u64 id = 0;
  ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, six.data(), 2600, 1));
  auto w = WalkFile(ReadFile(path_));
  ASSERT_EQ(w.recs.size(), 5u);
  EXPECT_EQ(w.recs[1].block, 2u);
  EXPECT_EQ(w.recs[1].id, 300u);
  EXPECT_EQ(w.recs[1].update, 0u);
  EXPECT_EQ(w.recs[2].block, 3u);
  EXPECT_EQ(w.recs[2].id, id);
  EXPECT_EQ(w.recs[3].block, 10u);
  // The one block left free is claimed by a free-space header.
  EXPECT_TRUE(w.skipped.empty());
  ASSERT_EQ(w.free.size(), 1u);
  EXPECT_EQ(w.free[0].block, 9u);
  // The one free block left takes the next one-block record.
  ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, "z", 1, 1));
  w = WalkFile(ReadFile(path_));
  EXPECT_EQ(w.recs[3].block, 9u);
  ASSERT_QM_OK(_zoxqmDr_Close(dr_));
  dr_ = nullptr;
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  char buf[8];
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, 300, buf, sizeof buf), ZOXQM_NOT_FOUND);
}

TEST_F(DrPlacement, GrowthSizes) {
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), ZOXQM_DR_CREATE));
  // 200 blocks need a growth of 200 + 2048 blocks.
  const std::string big(200 * 512 - 547, 'g');
  zoxqm_u64 id = 0;
  ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, big.data(), static_cast<zoxqm_u32>(big.size()), 1));
  auto w = WalkFile(ReadFile(path_));
  EXPECT_EQ(w.blks, 1 + 200 + 2048);
  EXPECT_EQ(w.recs.at(0).block, 1u);
}

}  // namespace

namespace {

// A batch over an area without a single run large enough moves the delete
// record in its way to the front of its buffer, as a single record does.
TEST_F(DrPlacement, BatchMovesDeleteRecordOutOfTheWay) {
  FileBuilder b;
  b.Data(256, 256, "a");    // 1
  b.Garbage(2);             // 2-3
  b.Delete(300);            // 4
  b.Garbage(5);             // 5-9
  b.Data(257, 256, "b");    // 10
  b.Data(300, 256, "old");  // 11
  b.End();                  // 12
  drtest::WriteFile(path_, b.bytes());
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  // One action of 2400 bytes asks for 7 blocks: exactly the area's, but no
  // single run of it holds them.
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 1, 2400));
  const std::string five(2400, 'y');  // 5 blocks
  zoxqm_u64 id = 0;
  ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, five.data(), 2400, 1));
  ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
  auto w = WalkFile(ReadFile(path_));
  ASSERT_EQ(w.recs.size(), 5u);
  EXPECT_EQ(w.recs[1].block, 2u);
  EXPECT_EQ(w.recs[1].id, 300u);
  EXPECT_EQ(w.recs[1].update, 0u);
  EXPECT_EQ(w.recs[2].block, 3u);
  EXPECT_EQ(w.recs[2].id, id);
  EXPECT_EQ(w.recs[3].block, 10u);
  EXPECT_EQ(w.recs[4].block, 11u);  // the old copy is untouched
  ASSERT_QM_OK(_zoxqmDr_Close(dr_));
  dr_ = nullptr;
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  char buf[8];
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, 300, buf, sizeof buf), ZOXQM_NOT_FOUND);
  std::string got(2400, '\0');
  ASSERT_QM_OK(_zoxqmDr_Get(dr_, id, got.data(), 2400));
  EXPECT_EQ(got, five);
  EXPECT_QM_OK(_zoxqmDr_Get(dr_, 257, buf, sizeof buf));
}

// A batch holding only deletes leaves its blocks as kept delete records.
TEST_F(DrPlacement, DeleteOnlyBatch) {
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), ZOXQM_DR_CREATE));
  zoxqm_u64 ids[4];
  for (auto& id : ids) ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, "rec", 3, 1));
  ASSERT_QM_OK(_zoxqmDr_BeginBatch(dr_, 2, 0));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, ids[0]));
  ASSERT_QM_OK(_zoxqmDr_Delete(dr_, ids[1]));
  ASSERT_QM_OK(_zoxqmDr_EndBatch(dr_));
  auto w = WalkFile(ReadFile(path_));
  int dels = 0;
  for (const auto& r : w.recs) dels += r.update == 0;
  EXPECT_EQ(dels, 2);
  ASSERT_QM_OK(_zoxqmDr_Close(dr_));
  dr_ = nullptr;
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  char buf[8];
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, ids[0], buf, sizeof buf), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmDr_Get(dr_, ids[1], buf, sizeof buf), ZOXQM_NOT_FOUND);
  EXPECT_QM_OK(_zoxqmDr_Get(dr_, ids[2], buf, sizeof buf));
  EXPECT_QM_OK(_zoxqmDr_Get(dr_, ids[3], buf, sizeof buf));
}

}  // namespace
