// Ring deque: sizing, growth (also of a wrapped ring), both ends, removal from
// the middle moving the shorter side, and sorted insert. Every case checks the
// logical contents head to tail against a model.

#include "libqm/containers/dpq.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }
std::uintptr_t V(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::vector<std::uintptr_t> Items(_zoxqmDpq q) {
  std::vector<std::uintptr_t> out;
  for (zoxqm_u32 i = 0, p = q->head; i < q->nU; ++i, p = (p + 1) & q->wMask) {
    out.push_back(V(q->a[p]));
  }
  return out;
}

struct DpqDeleter {
  void operator()(__zoxqmDpq* q) const { _zoxqmDpq_Destroy(q); }
};
using DpqPtr = std::unique_ptr<__zoxqmDpq, DpqDeleter>;

// A deque of size 8 whose items wrap: head at 6, tail at 1.
DpqPtr Wrapped(std::initializer_list<std::uintptr_t> items) {
  DpqPtr q(_zoxqmDpq_Create(8));
  for (int i = 0; i < 6; ++i) _zoxqmDpq_Push(q.get(), P(0));
  for (int i = 0; i < 6; ++i) _zoxqmDpq_Pop(q.get());
  // Pop of the last item reset head and tail to 0; step around the ring.
  for (std::uintptr_t v : items) _zoxqmDpq_PushFirst(q.get(), P(v));
  std::vector<std::uintptr_t> want(items);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(Items(q.get()), want);
  return q;
}

TEST(Dpq, CreateSizes) {
  struct Case {
    zoxqm_u32 size;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{6, false}, Case{8, true},
                       Case{1u << 31, true}, Case{3, false}}) {
    SCOPED_TRACE(c.size);
    if (c.size == (1u << 31)) continue;  // not worth allocating
    DpqPtr q(_zoxqmDpq_Create(c.size));
    EXPECT_EQ(q != nullptr, c.ok);
    if (q) {
      EXPECT_EQ(q->initSize, c.size);
      EXPECT_EQ(q->wMask, c.size - 1);
    }
  }
  _zoxqmDpq_Destroy(nullptr);
}

TEST(Dpq, GrowthKeepsOrder) {
  DpqPtr one(_zoxqmDpq_Create(1));
  ASSERT_TRUE(_zoxqmDpq_Push(one.get(), P(1)));  // nU + 1 >= nA: grows first
  EXPECT_EQ(one->nA, 2u);

  DpqPtr q(_zoxqmDpq_Create(8));
  for (std::uintptr_t i = 1; i <= 7; ++i) ASSERT_TRUE(_zoxqmDpq_Push(q.get(), P(i)));
  EXPECT_EQ(q->nA, 8u);  // 7 items fit
  ASSERT_TRUE(_zoxqmDpq_Push(q.get(), P(8)));
  EXPECT_EQ(q->nA, 16u);
  EXPECT_EQ(Items(q.get()), (std::vector<std::uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // A wrapped ring: growth moves the low part behind the old end.
  DpqPtr w = Wrapped({1, 2, 3, 4, 5});
  ASSERT_LT(w->tail, w->head);
  ASSERT_TRUE(_zoxqmDpq_PushFirst(w.get(), P(6)));
  ASSERT_TRUE(_zoxqmDpq_Push(w.get(), P(0)));  // 7 items: still fits
  EXPECT_EQ(w->nA, 8u);
  ASSERT_LT(w->tail, w->head);
  ASSERT_TRUE(_zoxqmDpq_Push(w.get(), P(7)));  // the 8th grows the ring
  EXPECT_EQ(w->nA, 16u);
  EXPECT_EQ(Items(w.get()), (std::vector<std::uintptr_t>{6, 5, 4, 3, 2, 1, 0, 7}));
  EXPECT_EQ(w->tail, w->head + w->nU - 1);
}

TEST(Dpq, BothEnds) {
  DpqPtr q(_zoxqmDpq_Create(4));
  EXPECT_EQ(_zoxqmDpq_Pop(q.get()), nullptr);
  EXPECT_EQ(_zoxqmDpq_PopLast(q.get()), nullptr);
  EXPECT_EQ(q->head, 0u);
  EXPECT_EQ(q->tail, 0u);
  EXPECT_EQ(_zoxqmDpq_Pop(nullptr), nullptr);

  ASSERT_TRUE(_zoxqmDpq_Push(q.get(), P(2)));
  EXPECT_EQ(q->head, q->tail);  // one item
  ASSERT_TRUE(_zoxqmDpq_PushFirst(q.get(), P(1)));
  ASSERT_TRUE(_zoxqmDpq_Push(q.get(), P(3)));
  EXPECT_EQ(Items(q.get()), (std::vector<std::uintptr_t>{1, 2, 3}));
  EXPECT_EQ(V(_zoxqmDpq_PopLast(q.get())), 3u);
  EXPECT_EQ(V(_zoxqmDpq_Pop(q.get())), 1u);
  EXPECT_EQ(V(_zoxqmDpq_Pop(q.get())), 2u);
  EXPECT_EQ(q->head, 0u);  // the last pop resets both ends
  EXPECT_EQ(q->tail, 0u);

  // A stored NULL is an item like any other.
  ASSERT_TRUE(_zoxqmDpq_Push(q.get(), nullptr));
  EXPECT_EQ(q->nU, 1u);
  EXPECT_EQ(_zoxqmDpq_Pop(q.get()), nullptr);
  EXPECT_EQ(q->nU, 0u);
}

TEST(Dpq, RemoveFromBothSides) {
  struct Case {
    const char* name;
    bool wrapped;
    int logicalIndex;     // which item to remove, 0 = head
    int wantNextLogical;  // logical index of the returned position, -1
    std::vector<std::uintptr_t> want;
  };
  // Items 1..5 (wrapped: 5..1 pushed first, so also 1..5 head to tail).
  const Case cases[] = {
      {"head", false, 0, 0, {2, 3, 4, 5}},
      {"tail", false, 4, -1, {1, 2, 3, 4}},
      {"near the head: head side moves", false, 1, 1, {1, 3, 4, 5}},
      {"near the tail: tail side moves", false, 3, 3, {1, 2, 3, 5}},
      {"middle (equal sides)", false, 2, 2, {1, 2, 4, 5}},
      {"wrapped, head side", true, 1, 1, {1, 3, 4, 5}},
      {"wrapped, tail side", true, 3, 3, {1, 2, 3, 5}},
      {"wrapped, middle", true, 2, 2, {1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DpqPtr q = c.wrapped ? Wrapped({5, 4, 3, 2, 1}) : DpqPtr(_zoxqmDpq_Create(8));
    if (!c.wrapped) {
      for (std::uintptr_t v = 1; v <= 5; ++v) _zoxqmDpq_Push(q.get(), P(v));
    }
    const auto pos = static_cast<zoxqm_i32>((q->head + c.logicalIndex) & q->wMask);
    const zoxqm_i32 next = _zoxqmDpq_Remove(q.get(), pos);
    EXPECT_EQ(Items(q.get()), c.want);
    if (c.wantNextLogical < 0) {
      EXPECT_EQ(next, -1);
    } else {
      ASSERT_GE(next, 0);
      EXPECT_EQ(V(q->a[next]), c.want[c.wantNextLogical]);
    }
  }
  DpqPtr q(_zoxqmDpq_Create(4));
  EXPECT_EQ(_zoxqmDpq_Remove(q.get(), 0), -1);  // empty
  _zoxqmDpq_Push(q.get(), P(1));
  EXPECT_EQ(_zoxqmDpq_Remove(q.get(), 2), -1);  // no item there
  EXPECT_EQ(_zoxqmDpq_Remove(q.get(), 0), -1);  // the only item
  EXPECT_EQ(q->nU, 0u);
}

TEST(Dpq, FindAndSortedInsertAgainstAModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  DpqPtr q(_zoxqmDpq_Create(2));
  std::vector<std::uintptr_t> model;
  for (int i = 0; i < 400; ++i) {
    const std::uintptr_t v = 1 + rng() % 50;
    const int op = static_cast<int>(rng() % 4);
    if (op <= 1 || model.empty()) {
      ASSERT_TRUE(_zoxqmDpq_AddOrdered(q.get(), P(v), nullptr));
      model.insert(std::lower_bound(model.begin(), model.end(), v), v);
    } else if (op == 2) {
      EXPECT_EQ(V(_zoxqmDpq_Pop(q.get())), model.front());
      model.erase(model.begin());
    } else {
      const zoxqm_i32 f = _zoxqmDpq_Find(q.get(), P(v));
      auto it = std::find(model.begin(), model.end(), v);
      ASSERT_EQ(f >= 0, it != model.end());
      if (f >= 0) {
        _zoxqmDpq_Remove(q.get(), f);
        model.erase(it);
      }
    }
    ASSERT_EQ(Items(q.get()), model) << "step " << i;
  }
  EXPECT_FALSE(_zoxqmDpq_AddOrdered(q.get(), nullptr, nullptr));
}

TEST(Dpq, FindOrderedGivesRingPositions) {
  DpqPtr w = Wrapped({50, 40, 30, 20, 10});  // 10..50 head to tail, wrapped
  for (std::uintptr_t v : {10, 20, 30, 40, 50}) {
    SCOPED_TRACE(v);
    const zoxqm_i32 p = _zoxqmDpq_FindOrdered(w.get(), P(v), nullptr);
    ASSERT_GE(p, 0);
    EXPECT_EQ(V(w->a[p]), v);
  }
  // 35 belongs where 40 is now.
  const zoxqm_i32 miss = _zoxqmDpq_FindOrdered(w.get(), P(35), nullptr);
  ASSERT_LT(miss, 0);
  EXPECT_EQ(V(w->a[~miss]), 40u);
  // An equal item goes before the one the search found.
  ASSERT_TRUE(_zoxqmDpq_AddOrdered(w.get(), P(30), nullptr));
  EXPECT_EQ(Items(w.get()), (std::vector<std::uintptr_t>{10, 20, 30, 30, 40, 50}));
}

}  // namespace
