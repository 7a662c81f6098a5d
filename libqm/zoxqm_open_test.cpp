// Library open and close: counted opens, what the last close destroys, ids
// counting on across a close.
#include <vector>

#include "libqm/runtime/rt_testing.hpp"
#include "libqm/platform/sd_thread.h"
#include "zoxqm/library.h"

namespace {

using namespace zoxqm::rt::testing;

TEST(LibraryOpenTest, OpensAreCounted) {
  EXPECT_QM_STATUS(zoxqm_Close(), ZOXQM_NOT_INITIALIZED);
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqm_Close());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));  // still open
  ASSERT_QM_OK(zoxqm_Close());
  EXPECT_QM_STATUS(zoxqm_Close(), ZOXQM_NOT_INITIALIZED);
  zoxqm_u32 n = 0;
  EXPECT_QM_STATUS(zoxqmQueue_GetCount(q, &n), ZOXQM_INVALID_QUEUE);
}

TEST(LibraryOpenTest, CallsNeedAnOpenLibrary) {
  zoxqmQueue q = 0;
  zoxqmQueueGroup g = 0;
  zoxqmEvent ev = 0;
  struct Case {
    const char* name;
    zoxqm_status got;
  } cases[] = {
      // The open check comes before every argument check.
      {"queue create", zoxqmQueue_Create(nullptr)},
      {"poll queue create", _zoxqmPollQueue_Create(&q)},
      {"group create", zoxqmQueueGroup_Create(&g)},
      {"group add", zoxqmQueueGroup_Add(0, 0)},
      {"group remove", zoxqmQueueGroup_Remove(0, 0)},
      {"group priority", zoxqmQueueGroup_ChangeQueuePriority(0, 0)},
      {"timer", zoxqmEvent_CreateTimer(nullptr, 0, nullptr, -1, nullptr)},
      {"io", zoxqmEvent_CreateIO(nullptr, 0, nullptr, -1, ZOXQM_IO_READ, nullptr)},
      {"listener", zoxqmEvent_CreateListener(&ev, 1, nullptr, 10, "A", nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, ZOXQM_NOT_INITIALIZED);
  }
}

TEST(LibraryOpenTest, LastCloseDestroysEverythingAndIdsCountOn) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmQueueGroup g = 0;
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&g));
  ASSERT_QM_OK(zoxqmQueueGroup_Add(g, q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));
  const zoxqmEvent listener = MakeListener(1);
  for (int i = 0; i < 3; ++i) ASSERT_QM_OK(Deliver(listener, NewMsg()));
  ASSERT_QM_OK(Fire(timer));
  ASSERT_QM_OK(zoxqm_Close());

  ASSERT_QM_OK(zoxqm_Open());
  zoxqmEventType type;
  EXPECT_QM_STATUS(zoxqmEvent_GetType(timer, &type), ZOXQM_INVALID_EVENT);
  EXPECT_QM_STATUS(zoxqmEvent_GetType(listener, &type), ZOXQM_INVALID_EVENT);
  EXPECT_QM_STATUS(zoxqmQueueGroup_Add(g, 1), ZOXQM_INVALID_QUEUE_GROUP);
  zoxqm_u32 n = 7;
  ASSERT_QM_OK(zoxqmQueue_GetCount(1, &n));  // a new, empty default queue
  EXPECT_EQ(n, 0u);
  zoxqmQueue after = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&after));
  EXPECT_GT(after, listener);
  ASSERT_QM_OK(zoxqm_Close());
}

TEST(LibraryOpenTest, CloseDestroysEventsOnlyAfterRunningCallbacksReturn) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));
  void* p = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_FALSE, 0));
  auto* rec = static_cast<_zoxqmQueue>(p);
  _zoxqmMutex_Lock(rec->consLock);
  rec->callback_count = 1;  // a dispatcher is inside a callback of q
  _zoxqmMutex_Unlock(rec->consLock);

  ASSERT_QM_OK(zoxqm_Close());
  // The queue is gone but its callback has not returned: the timer stays.
  ASSERT_QM_OK(_zoxqmObjectId_Verify(timer, ZOXQM_OBJ_EVENT));

  // The dispatcher returns from the callback and runs the stored completion.
  _zoxqmMutex_Lock(rec->consLock);
  rec->callback_count = 0;
  const zoxqmQueueOnComplete done = rec->completeCB;
  void* arg = rec->arg;
  _zoxqmMutex_Unlock(rec->consLock);
  ASSERT_NE(done, nullptr);
  done(q, arg);
  EXPECT_QM_STATUS(_zoxqmObjectId_Verify(timer, ZOXQM_OBJ_EVENT), ZOXQM_NOT_FOUND);
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
}

}  // namespace
