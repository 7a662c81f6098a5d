// The record store's free-space manager: merging, conflicts, best fit and
// the placement rules seen in the file.

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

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

// Random inserts, removals and rekeys against a model: after each step the
// nodes run in key order both ways (each node's backward link is the node
// before it), and every lookup of the best fit agrees with the model.
TEST(DrSkip, LinksBothWaysUnderChurn) {
  _zoxqmDrSkip s = _zoxqmDrSkip_Create(256);
  ASSERT_NE(s, nullptr);
  constexpr int kValues = 64;
  std::vector<DrLink> links(kValues);
  std::vector<_zoxqmDrSkipNode*> node(kValues, nullptr);
  std::multimap<zoxqm_u64, int> model;
  auto forget = [&](int v) {
    for (auto it = model.begin(); it != model.end(); ++it)
      if (it->second == v) {
        model.erase(it);
        return;
      }
  };
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const int v = static_cast<int>(rng() % kValues);
    // Few distinct keys, so that nodes share keys and neighbours meet.
    const zoxqm_u64 key = rng() % 40;
    if (node[v] == nullptr) {
      node[v] = _zoxqmDrSkip_Insert(s, key, &links[v]);
      ASSERT_NE(node[v], nullptr);
      model.emplace(key, v);
    } else if (rng() % 3 == 0) {
      _zoxqmDrSkip_RemoveNode(s, node[v], &links[v]);
      node[v] = nullptr;
      forget(v);
    } else {
      _zoxqmDrSkipNode* moved = _zoxqmDrSkip_Rekey(s, node[v], &links[v], key);
      ASSERT_NE(moved, nullptr);
      node[v] = moved;
      forget(v);
      model.emplace(key, v);
    }
    SCOPED_TRACE(step);
    _zoxqmDrSkipNode* before = nullptr;
    zoxqm_u32 keys = 0;
    for (_zoxqmDrSkipNode* n = _zoxqmDrSkip_First(s); n; n = _zoxqmDrSkip_NextNode(n), ++keys) {
      ASSERT_EQ(_zoxqmDrSkip_PrevNode(n), before);
      if (before != nullptr) {
        ASSERT_LT(before->key, n->key);
      }
      ASSERT_EQ(n->values.length, model.count(n->key));
      before = n;
    }
    ASSERT_EQ(_zoxqmDrSkip_Last(s), before);
    ASSERT_EQ(_zoxqmDrSkip_Count(s), keys);
    const zoxqm_u64 probe = rng() % 42;
    _zoxqmDrSkipNode* fit = _zoxqmDrSkip_FindHigherOrExact(s, probe);
    const auto want = model.lower_bound(probe);
    if (want == model.end()) {
      ASSERT_EQ(fit, nullptr);
    } else {
      ASSERT_NE(fit, nullptr);
      ASSERT_EQ(fit->key, want->first);
    }
  }
  _zoxqmDrSkip_Destroy(s);
}

// The best fit stays the best fit while areas shrink, are used up exactly,
// merge and come back: each FindSpace gives an area of the smallest size
// that holds the request, compared with a walk over every area. Run under
// ASan, it also shows that the area remembered from the last search is
// never read after it went (used up, or merged into a neighbour).
TEST(DrFreeList, BestFitThroughShrinkingAndReuse) {
  FreeList f;
  std::mt19937 rng(11);
  constexpr zoxqm_u32 kBlocks = 400;
  std::vector<bool> used(kBlocks, true);
  auto bestSize = [&](zoxqm_u32 n) {
    zoxqm_u32 best = 0;
    for (_zoxqmDrSkipNode* node = _zoxqmDrSkip_First(f.fl->freeBlksByAddr); node;
         node = _zoxqmDrSkip_NextNode(node)) {
      const zoxqm_u32 size = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(node)->size;
      if (size >= n && (best == 0 || size < best)) best = size;
    }
    return best;
  };
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    if (rng() % 2 == 0) {
      // Free a used stretch (merging with free neighbours).
      const zoxqm_u32 at = rng() % kBlocks;
      const zoxqm_u32 most = 1 + rng() % 6;
      zoxqm_u32 len = 0;
      while (at + len < kBlocks && used[at + len] && len < most) ++len;
      if (len == 0) continue;
      ASSERT_QM_OK(_zoxqmDrFreeList_ReturnSpace(f.fl, 0, at, len, false, nullptr));
      for (zoxqm_u32 i = at; i < at + len; ++i) used[i] = false;
      continue;
    }
    const zoxqm_u32 n = 1 + rng() % 5;
    _zoxqmDrFreeBlk a = nullptr;
    const zoxqm_u32 want = bestSize(n);
    if (want == 0) {
      EXPECT_QM_STATUS(_zoxqmDrFreeList_FindSpace(f.fl, n, &a), ZOXQM_NOT_FOUND);
      continue;
    }
    ASSERT_QM_OK(_zoxqmDrFreeList_FindSpace(f.fl, n, &a));
    ASSERT_EQ(a->size, want);
    // Take the blocks from the front (the usual case), the end, or the
    // middle (which cuts the area in two).
    const zoxqm_u32 slack = a->size - n;
    const zoxqm_u32 where = rng() % 3;
    const zoxqm_u32 u0 = a->address + (where == 0 ? 0 : where == 1 ? slack : slack / 2);
    _zoxqmDrFreeBlk spare = static_cast<_zoxqmDrFreeBlk>(std::calloc(1, sizeof(*spare)));
    ASSERT_NE(spare, nullptr);
    _zoxqmDrFreeList_ConsumeSpace(f.fl, a, u0, u0 + n, &spare);
    std::free(spare);
    for (zoxqm_u32 i = u0; i < u0 + n; ++i) used[i] = true;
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

// Holes of equal size left by deletes are taken again one after the other,
// each used up exactly by a record of its size: every record reads back as
// written, after a reopen too, and the file does not grow for what fits in
// the holes.
TEST_F(DrPlacement, EqualHolesReusedAfterDeletes) {
  ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), ZOXQM_DR_CREATE));
  std::map<zoxqm_u64, std::string> want;
  auto put = [&](char tag) {
    const std::string data(1100, tag);  // 3 blocks
    zoxqm_u64 id = 0;
    ASSERT_QM_OK(_zoxqmDr_Append(dr_, &id, data.data(), 1100, 1));
    want[id] = data;
  };
  for (char t = 'a'; t < 'a' + 12; ++t) put(t);
  // Every other record goes: six holes of three blocks.
  int i = 0;
  for (auto it = want.begin(); it != want.end(); ++i) {
    if (i % 2 == 0) {
      ASSERT_QM_OK(_zoxqmDr_Delete(dr_, it->first));
      it = want.erase(it);
    } else {
      ++it;
    }
  }
  const long grown = WalkFile(ReadFile(path_)).blks;
  for (char t = 'A'; t < 'A' + 6; ++t) put(t);
  EXPECT_EQ(WalkFile(ReadFile(path_)).blks, grown);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [id, data] : want) {
      std::string got(data.size(), '\0');
      ASSERT_QM_OK(_zoxqmDr_Get(dr_, id, got.data(), static_cast<zoxqm_u32>(got.size())));
      EXPECT_EQ(got, data);
    }
    ASSERT_QM_OK(_zoxqmDr_Close(dr_));
    dr_ = nullptr;
    ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), 0));
  }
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
