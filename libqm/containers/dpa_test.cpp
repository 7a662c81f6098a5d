// Dynamic pointer array: growth, unordered removal, and the sorted operations
// (binary search, insertion into runs of equal items, ordered removal).

#include "libqm/containers/dpa.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Items are small integers disguised as pointers, compared as numbers.
void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }
std::uintptr_t V(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::vector<std::uintptr_t> Items(_zoxqmDpa d) {
  std::vector<std::uintptr_t> out;
  for (zoxqm_u32 i = 0; i < d->nU; ++i) out.push_back(V(d->a[i]));
  return out;
}

// Compares only the tens digit, so 51 and 59 are "equal" and the position of
// an item inside its run of equals is visible.
int ByTens(const void* a, const void* b) {
  return static_cast<int>(V(a) / 10) - static_cast<int>(V(b) / 10);
}

struct DpaDeleter {
  void operator()(__zoxqmDpa* d) const { _zoxqmDpa_Destroy(d); }
};
using DpaPtr = std::unique_ptr<__zoxqmDpa, DpaDeleter>;

TEST(Dpa, CreateAddAndGrowth) {
  DpaPtr zero(_zoxqmDpa_Create(0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->nA, 1u);  // 0 counts as 1

  DpaPtr d(_zoxqmDpa_Create(4));
  for (std::uintptr_t i = 1; i <= 4; ++i) ASSERT_TRUE(_zoxqmDpa_Add(d.get(), P(i)));
  EXPECT_EQ(d->nA, 4u);
  ASSERT_TRUE(_zoxqmDpa_Add(d.get(), P(5)));  // full: grows by 2 x nA
  EXPECT_EQ(d->nA, 12u);
  EXPECT_FALSE(_zoxqmDpa_Add(d.get(), nullptr));
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{1, 2, 3, 4, 5}));

  ASSERT_TRUE(_zoxqmDpa_Grow(d.get(), 3));
  EXPECT_EQ(d->nA, 15u);

  DpaPtr copy(_zoxqmDpa_Copy(d.get()));
  EXPECT_EQ(copy->nA, 5u);
  EXPECT_EQ(Items(copy.get()), Items(d.get()));
  DpaPtr emptyCopy(_zoxqmDpa_Copy(zero.get()));
  EXPECT_EQ(emptyCopy->nA, 1u);
  EXPECT_EQ(emptyCopy->nU, 0u);

  // AddDpa appends in order, growing by the other's count when short; an
  // array may be appended to itself.
  DpaPtr e(_zoxqmDpa_Create(1));
  ASSERT_TRUE(_zoxqmDpa_Add(e.get(), P(9)));
  ASSERT_TRUE(_zoxqmDpa_AddDpa(e.get(), copy.get()));
  EXPECT_EQ(e->nA, 6u);
  EXPECT_EQ(Items(e.get()), (std::vector<std::uintptr_t>{9, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(_zoxqmDpa_AddDpa(copy.get(), copy.get()));
  EXPECT_EQ(Items(copy.get()), (std::vector<std::uintptr_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(_zoxqmDpa_AddDpa(e.get(), nullptr));
  EXPECT_EQ(_zoxqmDpa_Destroy(nullptr), nullptr);
}

TEST(Dpa, FindRemoveAndZero) {
  DpaPtr d(_zoxqmDpa_Create(1));
  EXPECT_EQ(_zoxqmDpa_Find(d.get(), P(1)), -1);  // empty: ~0
  for (std::uintptr_t i = 1; i <= 5; ++i) _zoxqmDpa_Add(d.get(), P(i));
  EXPECT_EQ(_zoxqmDpa_Find(d.get(), P(3)), 2);
  EXPECT_EQ(_zoxqmDpa_Find(d.get(), P(7)), ~5);

  // A middle item is replaced by the last one.
  EXPECT_EQ(_zoxqmDpa_Remove(d.get(), P(2)), 1);
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{1, 5, 3, 4}));
  EXPECT_EQ(d->a[4], nullptr);
  // The last item: its slot is cleared.
  EXPECT_EQ(_zoxqmDpa_Remove(d.get(), P(4)), 3);
  EXPECT_EQ(d->a[3], nullptr);
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{1, 5, 3}));
  EXPECT_EQ(_zoxqmDpa_Remove(d.get(), P(4)), ~3);

  EXPECT_EQ(_zoxqmDpa_Zero(d.get(), P(5)), 1);
  EXPECT_EQ(d->nU, 3u);
  EXPECT_EQ(d->a[1], nullptr);
  EXPECT_LT(_zoxqmDpa_Zero(d.get(), P(5)), 0);
}

TEST(Dpa, OrderedInsertIntoRunsOfEqualItems) {
  struct Case {
    const char* name;
    std::vector<std::uintptr_t> start;
    std::uintptr_t add;
    std::vector<std::uintptr_t> want;
  };
  const Case cases[] = {
      {"into empty", {}, 50, {50}},
      {"before all", {20, 30}, 10, {10, 20, 30}},
      {"after all", {20, 30}, 40, {20, 30, 40}},
      {"between", {20, 40}, 30, {20, 30, 40}},
      // A greater item follows the run: just before the run's last item.
      {"run followed by greater", {10, 51, 52, 90}, 59, {10, 51, 59, 52, 90}},
      // The run reaches the end: at the position the search found.
      {"run at the end", {10, 51, 52}, 59, {10, 59, 51, 52}},
      {"single equal, greater follows", {51, 90}, 59, {59, 51, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DpaPtr d(_zoxqmDpa_Create(1));
    for (auto v : c.start) ASSERT_TRUE(_zoxqmDpa_Add(d.get(), P(v)));
    ASSERT_TRUE(_zoxqmDpa_AddOrdered(d.get(), P(c.add), ByTens));
    EXPECT_EQ(Items(d.get()), c.want);
  }

  // With the default (pointer value) order: 5 into 1, 5, 5, 9.
  DpaPtr d(_zoxqmDpa_Create(4));
  for (std::uintptr_t v : {1, 5, 5, 9}) _zoxqmDpa_Add(d.get(), P(v));
  ASSERT_TRUE(_zoxqmDpa_AddOrdered(d.get(), P(5), nullptr));
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{1, 5, 5, 5, 9}));
  EXPECT_FALSE(_zoxqmDpa_AddOrdered(d.get(), nullptr, nullptr));
}

TEST(Dpa, OrderedSearchAndRemoval) {
  DpaPtr d(_zoxqmDpa_Create(1));
  EXPECT_EQ(_zoxqmDpa_FindOrdered(d.get(), P(3), nullptr), -1);  // insert at 0
  // Sorted inserts of a shuffled sequence give a sorted array.
  for (std::uintptr_t v : {7, 3, 9, 1, 5, 8, 2, 6, 4}) {
    ASSERT_TRUE(_zoxqmDpa_AddOrdered(d.get(), P(v), nullptr));
  }
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(_zoxqmDpa_FindOrdered(d.get(), P(1), nullptr), 0);
  EXPECT_EQ(_zoxqmDpa_FindOrdered(d.get(), P(9), nullptr), 8);
  EXPECT_EQ(_zoxqmDpa_FindOrdered(d.get(), P(10), nullptr), ~9);

  EXPECT_EQ(_zoxqmDpa_RemoveOrdered(d.get(), P(4), nullptr), 3);
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(_zoxqmDpa_RemoveOrdered(d.get(), P(4), nullptr), ~3);
  EXPECT_TRUE(_zoxqmDpa_RemoveIndexOrdered(d.get(), 7));
  EXPECT_FALSE(_zoxqmDpa_RemoveIndexOrdered(d.get(), 7));
  EXPECT_FALSE(_zoxqmDpa_RemoveIndexOrdered(d.get(), -1));
  EXPECT_TRUE(_zoxqmDpa_RemoveIndexOrdered(d.get(), 0));
  EXPECT_EQ(Items(d.get()), (std::vector<std::uintptr_t>{2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(d->a[6], nullptr);
}

}  // namespace
