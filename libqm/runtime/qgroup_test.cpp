// ctest-labels: unit concurrency
// Queue groups: priority order, membership rules and argument order.
#include "libqm/runtime/qgroup.h"

#include <cstdint>
#include <vector>

#include "libqm/runtime/rt_testing.hpp"

namespace {

using zoxqm::rt::testing::OpenLibrary;

// The member ids of a group, in the order the group serves them.
std::vector<zoxqmQueue> Members(zoxqmQueueGroup group) {
  std::vector<zoxqmQueue> out;
  void* p = nullptr;
  // Looked up with the lock taken, so the list cannot change while it is copied. A group that is
  // gone gives an empty vector, the same as a group without members.
  if (_zoxqmObjectId_GetEx(group, ZOXQM_OBJ_QGROUP, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return out;
  auto* g = static_cast<_zoxqmQueueGroup>(p);
  for (zoxqm_u32 i = 0; i < g->queues->nU; ++i)
    out.push_back(static_cast<zoxqmQueue>(reinterpret_cast<uintptr_t>(g->queues->a[i])));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  return out;
}

class QueueGroupTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueueGroup_Create(&group_));
  }
  // Queues go before the group, so each destroy still finds a live group to leave. Statuses are
  // ignored because a test may have destroyed some of these ids already.
  void TearDown() override {
    for (zoxqmQueue q : queues_) zoxqmQueue_Destroy(q);
    zoxqmQueueGroup_Destroy(group_);
    OpenLibrary::TearDown();
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. The priority is set
  // before the queue joins a group, so nothing is re-sorted here.
  zoxqmQueue NewQueue(zoxqm_u32 priority) {
    zoxqmQueue q = 0;
    EXPECT_QM_OK(zoxqmQueue_Create(&q));
    EXPECT_QM_OK(zoxqmQueue_SetPriority(q, priority));
    queues_.push_back(q);
    return q;
  }
  zoxqmQueueGroup group_ = 0;
  std::vector<zoxqmQueue> queues_;
};

TEST_F(QueueGroupTest, HighestPriorityFirstEqualOnesInArrivalOrder) {
  const zoxqmQueue low = NewQueue(1);
  const zoxqmQueue fiveA = NewQueue(5);
  const zoxqmQueue fiveB = NewQueue(5);
  const zoxqmQueue nine = NewQueue(9);
  // Added lowest first so that insertion has to move members: fiveA stops at low (1 < 5) and takes
  // slot 0, fiveB passes its equal fiveA and takes slot 1, nine takes slot 0.
  for (zoxqmQueue q : {low, fiveA, fiveB, nine}) ASSERT_QM_OK(zoxqmQueueGroup_Add(group_, q));
  EXPECT_EQ(Members(group_), (std::vector<zoxqmQueue>{nine, fiveA, fiveB, low}));

  // A priority change re-sorts the queue in every group it belongs to.
  ASSERT_QM_OK(zoxqmQueue_SetPriority(low, 7));
  // At 7, low is taken out and put back: it passes nine and stops at fiveA, since 5 < 7.
  EXPECT_EQ(Members(group_), (std::vector<zoxqmQueue>{nine, low, fiveA, fiveB}));
  ASSERT_QM_OK(zoxqmQueue_SetPriority(nine, 5));
  // Re-insertion goes behind all equals, so nine ends up last among the fives although it was
  // ahead of them before.
  EXPECT_EQ(Members(group_), (std::vector<zoxqmQueue>{low, fiveA, fiveB, nine}));

  // A destroyed queue leaves its groups.
  ASSERT_QM_OK(zoxqmQueue_Destroy(fiveA));
  EXPECT_EQ(Members(group_), (std::vector<zoxqmQueue>{low, fiveB, nine}));
}

TEST_F(QueueGroupTest, MembershipRules) {
  const zoxqmQueue q = NewQueue(1);
  ASSERT_QM_OK(zoxqmQueueGroup_Add(group_, q));
  // The second add succeeds without inserting, so one removal is enough later.
  ASSERT_QM_OK(zoxqmQueueGroup_Add(group_, q));
  EXPECT_EQ(Members(group_), std::vector<zoxqmQueue>{q});

  zoxqmQueue poll = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  // The group inserts the queue first; then the queue side refuses a poll queue, and the group
  // takes it out again. Add reports any refusal there as ZOXQM_NO_MEMORY.
  EXPECT_QM_STATUS(zoxqmQueueGroup_Add(group_, poll), ZOXQM_NO_MEMORY);
  EXPECT_EQ(Members(group_), std::vector<zoxqmQueue>{q});
  EXPECT_QM_OK(_zoxqmPollQueue_Destroy(poll));

  void* p = nullptr;
  // The emptiness check needs the group locked by its caller, so lock and reference are held until
  // the release below.
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(group_, ZOXQM_OBJ_QGROUP, &p, ZOXQM_TRUE, 0));
  EXPECT_TRUE(_zoxqmQueueGroup_IsEmpty(static_cast<_zoxqmQueueGroup>(p)));
  const zoxqmEvent listener = zoxqm::rt::testing::MakeListener(q);
  ASSERT_QM_OK(zoxqm::rt::testing::Deliver(listener, zoxqm::rt::testing::NewMsg()));
  EXPECT_FALSE(_zoxqmQueueGroup_IsEmpty(static_cast<_zoxqmQueueGroup>(p)));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));

  ASSERT_QM_OK(zoxqmQueueGroup_Remove(group_, q));
  EXPECT_TRUE(Members(group_).empty());
  // Shows that the queue's own list forgot the group too, not only the group's member list.
  EXPECT_QM_STATUS(zoxqmQueue_RemoveGroup(q, group_), ZOXQM_INVALID_QUEUE_GROUP);
}

TEST_F(QueueGroupTest, ArgumentsAreCheckedInOrder) {
  const zoxqmQueue q = NewQueue(1);
  const zoxqmQueue notMember = NewQueue(1);
  const zoxqmQueue badQ = 0xFFFFFF00u;
  const zoxqmQueueGroup badG = 0xFFFFFF01u;
  // The calls run in list order while the array is being initialized; the loop below only compares
  // their results.
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      // Add looks at the queue before the group.
      {"add: both bad", zoxqmQueueGroup_Add(badG, badQ), ZOXQM_INVALID_QUEUE},
      {"add: bad group", zoxqmQueueGroup_Add(badG, q), ZOXQM_INVALID_QUEUE_GROUP},
      {"add: a group id as queue", zoxqmQueueGroup_Add(group_, group_), ZOXQM_INVALID_QUEUE},
      // Remove looks at the group before the queue.
      {"remove: both bad", zoxqmQueueGroup_Remove(badG, badQ), ZOXQM_INVALID_QUEUE_GROUP},
      {"remove: not a member", zoxqmQueueGroup_Remove(group_, notMember), ZOXQM_INVALID_QUEUE},
      {"priority: both bad", zoxqmQueueGroup_ChangeQueuePriority(badG, badQ),
       ZOXQM_INVALID_QUEUE_GROUP},
      {"priority: not a member", zoxqmQueueGroup_ChangeQueuePriority(group_, notMember),
       ZOXQM_INVALID_QUEUE},
      {"create out NULL", zoxqmQueueGroup_Create(nullptr), ZOXQM_INVALID_ARG},
      {"destroy bad", zoxqmQueueGroup_Destroy(badG), ZOXQM_INVALID_QUEUE_GROUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(QueueGroupTest, DestroyedGroupIsSkippedByItsQueues) {
  const zoxqmQueue q = NewQueue(3);
  ASSERT_QM_OK(zoxqmQueueGroup_Add(group_, q));
  // Empties the group's member list but leaves its id in the queue's list.
  ASSERT_QM_OK(zoxqmQueueGroup_Destroy(group_));
  EXPECT_QM_STATUS(zoxqmQueueGroup_Add(group_, q), ZOXQM_INVALID_QUEUE_GROUP);
  // The queue still names the group; posting must not trip over it.
  const zoxqmEvent listener = zoxqm::rt::testing::MakeListener(q);
  EXPECT_QM_OK(zoxqm::rt::testing::Deliver(listener, zoxqm::rt::testing::NewMsg()));
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
  // Re-sorting fails for the dead group id, and that status is dropped, so the priority change
  // still succeeds.
  EXPECT_QM_OK(zoxqmQueue_SetPriority(q, 4));
  // Gives TearDown a live group to destroy.
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&group_));
}

}  // namespace
