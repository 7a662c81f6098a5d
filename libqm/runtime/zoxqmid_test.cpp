// ctest-labels: unit concurrency
// Object-id registry: the shared id sequence, wrap-around reuse, typed
// lookups and the reference protocol of destroy.
#include "libqm/runtime/zoxqmid.h"

#include <cstdlib>

#include "libqm/containers/pool.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/runtime/rt_testing.hpp"
#include "libqm/zoxqm.h"
#include "zoxqm/queue.h"

namespace {

using zoxqm::rt::testing::OpenLibrary;

struct Obj {
  _zoxqmObjectIdRec obj;
  int* freed;
};

void FreeObj(void* p) {
  auto* o = static_cast<Obj*>(p);
  ++*o->freed;
  free(o);
}

Obj* NewObj(zoxqm_u32 type, int* freed) {
  auto* o = static_cast<Obj*>(malloc(sizeof(Obj)));
  EXPECT_QM_OK(_zoxqmObjectId_CreateInBuffer(o, sizeof(Obj), type, FreeObj));
  o->freed = freed;
  return o;
}

// A lookup and the status it must give.
struct LookupCase {
  const char* name;
  zoxqmId id;
  zoxqm_u32 type;
  void** out;
  zoxqm_status want;
};

void SetSequence(zoxqm_u32 seq, bool wrapped) {
  zoxqm::rt::MutexHold key(__libzoxqmGlobal.key_lock);
  __libzoxqmGlobal.key_seq = seq;
  __libzoxqmGlobal.key_wrap = wrapped ? ZOXQM_TRUE : ZOXQM_FALSE;
}

// Library open starts objects that take ids from the shared sequence (the
// work queue's dispatcher, the event manager's wakeup event, the pools'
// reclaim timers). The registry tests stop them so that the ids above 1000
// are theirs alone.
class ObjectIdTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    zoxqmDispatcher* ids = nullptr;
    zoxqm_u32 n = 0;
    ASSERT_QM_OK(_zoxqmDispatcher_CollectAll(&ids, &n));
    for (zoxqm_u32 i = 0; i < n; ++i) EXPECT_QM_OK(zoxqmDispatcher_Destroy(ids[i]));
    free(ids);
    _zoxqmPool_StopReclaimTimers();
    _zoxqmEvm_Destroy();
  }
};

TEST_F(ObjectIdTest, IdsCountFrom1001AcrossTypes) {
  SetSequence(1000, false);
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmQueueGroup g = 0;
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&g));
  zoxqmQueue q2 = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q2));
  EXPECT_EQ(q, 1001u);
  EXPECT_EQ(g, 1002u);
  EXPECT_EQ(q2, 1003u);
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q2));
  EXPECT_QM_OK(zoxqmQueueGroup_Destroy(g));
}

TEST_F(ObjectIdTest, WrapAroundSkipsFixedIdsAndIdsInUse) {
  int freed = 0;
  // Before the wrap: plain consecutive ids up to 0xFFFFFFFF.
  SetSequence(0xFFFFFFFEu, false);
  Obj* last = NewObj(ZOXQM_OBJ_QUEUE, &freed);
  zoxqmId id = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(last, &id));
  EXPECT_EQ(id, 0xFFFFFFFFu);
  // The wrap starts over at 1001, never 0 or a fixed id; ids in use
  // (1001..1005 here, some still held by other types) are skipped.
  std::vector<Obj*> used;
  SetSequence(1000, true);
  for (int i = 0; i < 5; ++i) {
    used.push_back(NewObj(i % 2 ? ZOXQM_OBJ_EVENT : ZOXQM_OBJ_QGROUP, &freed));
    ASSERT_QM_OK(_zoxqmObjectId_Set(used.back(), &id));
    EXPECT_EQ(id, 1001u + i);
  }
  SetSequence(0xFFFFFFFFu, false);
  Obj* next = NewObj(ZOXQM_OBJ_QUEUE, &freed);
  ASSERT_QM_OK(_zoxqmObjectId_Set(next, &id));
  EXPECT_EQ(id, 1006u);
  // After the wrap, a sequence in the middle of used ids finds the next
  // free one.
  SetSequence(1003, true);
  Obj* after = NewObj(ZOXQM_OBJ_QUEUE, &freed);
  ASSERT_QM_OK(_zoxqmObjectId_Set(after, &id));
  EXPECT_EQ(id, 1007u);
  // An id given up comes back into use.
  void* p = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(1002, ZOXQM_OBJ_EVENT, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  SetSequence(1000, true);
  Obj* reuse = NewObj(ZOXQM_OBJ_QUEUE, &freed);
  ASSERT_QM_OK(_zoxqmObjectId_Set(reuse, &id));
  EXPECT_EQ(id, 1002u);

  used[1] = reuse;
  used.push_back(last);
  used.push_back(next);
  used.push_back(after);
  const int before = freed;
  for (Obj* o : used) {
    ASSERT_QM_OK(_zoxqmObjectId_RemoveObject(o));
    _zoxqmObjectId_ReleaseEx(o, ZOXQM_FALSE);
  }
  EXPECT_EQ(freed, before + static_cast<int>(used.size()));
  SetSequence(2000, false);
}

TEST_F(ObjectIdTest, LookupStatuses) {
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  void* p = nullptr;
  const LookupCase cases[] = {
      {"queue as queue", q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_OK},
      {"queue as event", q, ZOXQM_OBJ_EVENT, &p, ZOXQM_INVALID_TYPE},
      {"unknown id", 0xFFFFFF00u, ZOXQM_OBJ_QUEUE, &p, ZOXQM_NOT_FOUND},
      {"out NULL", q, ZOXQM_OBJ_QUEUE, nullptr, ZOXQM_INVALID_ARG},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_QM_STATUS(_zoxqmObjectId_GetEx(c.id, c.type, c.out, ZOXQM_FALSE, 0), c.want);
    if (c.want == ZOXQM_OK) _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
  }
  EXPECT_QM_OK(_zoxqmObjectId_Verify(q, ZOXQM_OBJ_QUEUE));
  EXPECT_QM_STATUS(_zoxqmObjectId_Verify(q, ZOXQM_OBJ_EVENT), ZOXQM_INVALID_TYPE);
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

TEST_F(ObjectIdTest, DestroyedIdIsRefusedWhileHoldersKeepTheRecord) {
  int freed = 0;
  Obj* o = NewObj(ZOXQM_OBJ_FT_MEMBER, &freed);
  zoxqmId id = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(o, &id));
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &a, ZOXQM_FALSE, 0));
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &b, ZOXQM_FALSE, 0));
  void* d = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &d, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE));
  EXPECT_TRUE(_zoxqmObjectId_IsInvalid(d));
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_TRUE);
  void* late = nullptr;
  EXPECT_QM_STATUS(_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &late, ZOXQM_FALSE, 0),
                   ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(
      _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &late, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE),
      ZOXQM_NOT_FOUND);
  EXPECT_EQ(freed, 0);
  _zoxqmObjectId_ReleaseEx(a, ZOXQM_FALSE);
  EXPECT_EQ(freed, 0);
  _zoxqmObjectId_ReleaseEx(b, ZOXQM_FALSE);
  EXPECT_EQ(freed, 1);
}

// The remembered lookup of a send loop: the same answers as the table
// gives, a destroyed id refused although this thread remembers its record,
// and the memory keeping nothing alive (the record is freed at its last
// release, not when the thread looks something else up).
TEST_F(ObjectIdTest, RememberedLookupAnswersAsTheTableDoes) {
  int freed = 0;
  Obj* o = NewObj(ZOXQM_OBJ_CM_TRANSPORT, &freed);
  zoxqmId id = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(o, &id));
  Obj* other = NewObj(ZOXQM_OBJ_FT_MEMBER, &freed);
  zoxqmId otherId = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(other, &otherId));
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));

  for (int round = 0; round < 3; ++round) {  // the first from the table, then remembered
    SCOPED_TRACE(round);
    void* p = nullptr;
    ASSERT_QM_OK(_zoxqmObjectId_GetLockedRemembered(id, ZOXQM_OBJ_CM_TRANSPORT, &p));
    EXPECT_EQ(p, o);
    EXPECT_EQ(o->obj.refs, 2u);  // the registry's and ours
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  }
  void* p = nullptr;
  const LookupCase cases[] = {
      {"remembered id as another kind", id, ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_INVALID_TYPE},
      {"unknown id", 0xFFFFFF00u, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_NOT_FOUND},
      {"out NULL", id, ZOXQM_OBJ_CM_TRANSPORT, nullptr, ZOXQM_INVALID_ARG},
      {"a queue, through the table", q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_OK},
      {"a queue as another kind", q, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_INVALID_TYPE},
      {"another record of a remembered kind", otherId, ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_OK},
      {"the first one again", id, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_OK},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_QM_STATUS(_zoxqmObjectId_GetLockedRemembered(c.id, c.type, c.out), c.want);
    if (c.want == ZOXQM_OK) _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  }

  // Destroyed while this thread remembers it: refused, and freed at once.
  void* d = nullptr;
  ASSERT_QM_OK(
      _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &d, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE));
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_TRUE);
  EXPECT_EQ(freed, 1);
  EXPECT_QM_STATUS(_zoxqmObjectId_GetLockedRemembered(id, ZOXQM_OBJ_CM_TRANSPORT, &p),
                   ZOXQM_NOT_FOUND);

  // Taken out on a creation's failure path while remembered: refused too.
  ASSERT_QM_OK(_zoxqmObjectId_GetLockedRemembered(otherId, ZOXQM_OBJ_FT_MEMBER, &p));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  ASSERT_QM_OK(_zoxqmObjectId_RemoveObject(other));
  EXPECT_QM_STATUS(_zoxqmObjectId_GetLockedRemembered(otherId, ZOXQM_OBJ_FT_MEMBER, &p),
                   ZOXQM_NOT_FOUND);
  _zoxqmObjectId_ReleaseEx(other, ZOXQM_FALSE);
  EXPECT_EQ(freed, 2);
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

TEST_F(ObjectIdTest, ArgumentChecks) {
  int freed = 0;
  Obj* o = NewObj(ZOXQM_OBJ_QUEUE, &freed);
  char small[sizeof(_zoxqmObjectIdRec) - 1];
  struct Case {
    const char* name;
    zoxqm_status got;
    zoxqm_status want;
  } cases[] = {
      {"privileged 1001", _zoxqmObjectId_SetPrivileged(o, 1001), ZOXQM_INVALID_ARG},
      {"privileged 0", _zoxqmObjectId_SetPrivileged(o, 0), ZOXQM_INVALID_ARG},
      {"privileged taken", _zoxqmObjectId_SetPrivileged(o, 1), ZOXQM_NOT_PERMITTED},
      {"set NULL", _zoxqmObjectId_Set(nullptr, nullptr), ZOXQM_INVALID_ARG},
      {"short buffer", _zoxqmObjectId_CreateInBuffer(small, sizeof(small), 2, nullptr),
       ZOXQM_INVALID_ARG},
      {"retain NULL", _zoxqmObjectId_Retain(nullptr), ZOXQM_INVALID_ARG},
      {"release NULL", _zoxqmObjectId_ReleaseEx(nullptr, ZOXQM_FALSE), ZOXQM_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_TRUE(_zoxqmObjectId_IsInvalid(nullptr));
  EXPECT_EQ(_zoxqmObjectId_GetId(nullptr), 0u);
  _zoxqmObjectId_ReleaseEx(o, ZOXQM_FALSE);
  EXPECT_EQ(freed, 1);
}

}  // namespace
