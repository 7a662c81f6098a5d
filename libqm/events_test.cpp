// Events: argument order of the creation calls, getters by kind, interval
// reset, destroy with its completion and listeners whose transport went.
#include "libqm/events.h"

#include <cstdlib>

#include "libqm/rt_testing.hpp"
#include "libqm/sd_thread.h"
#include "libqm/transport.h"

namespace {

using namespace zoxqm::rt::testing;

using EventTest = OpenLibrary;

// Stands for a queue id that names no queue, so ZOXQM_INVALID_QUEUE shows that a call got past its
// earlier arguments.
const zoxqmQueue kBadQueue = 0xFFFFFF00u;

void VectorCb(zoxqmMsg[], zoxqm_u32) {}

// Most cases pass two bad arguments at once, and the status tells which one the call looks at
// first. For example, interval -0.5 together with kBadQueue must give ZOXQM_INVALID_TIME_INTERVAL,
// so a timer's interval is judged before its queue. Reordering the checks inside a creation call
// changes the status callers see and fails here.
TEST_F(EventTest, CreationChecksArgumentsInEachCallsOrder) {
  zoxqmEvent ev = 0;
  // The calls run while the array is being initialised, top to bottom; the loop below only
  // compares stored statuses. Every case expects a refusal, so they can share ev and there is
  // nothing to destroy.
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      // Timer: callback, out, interval, queue.
      {"timer: no callback, no out",
       zoxqmEvent_CreateTimer(nullptr, kBadQueue, nullptr, -1, nullptr),
       ZOXQM_INVALID_CALLBACK},
      {"timer: no out, bad interval",
       zoxqmEvent_CreateTimer(nullptr, kBadQueue, NoopCallback, -1, nullptr),
       ZOXQM_INVALID_EVENT},
      {"timer: bad interval, bad queue",
       zoxqmEvent_CreateTimer(&ev, kBadQueue, NoopCallback, -0.5, nullptr),
       ZOXQM_INVALID_TIME_INTERVAL},
      {"timer: bad queue",
       zoxqmEvent_CreateTimer(&ev, kBadQueue, NoopCallback, 1, nullptr),
       ZOXQM_INVALID_QUEUE},
      // IO: callback, out, queue, descriptor, condition.
      {"io: no callback, no out",
       zoxqmEvent_CreateIO(nullptr, kBadQueue, nullptr, -1, ZOXQM_IO_READ, nullptr),
       ZOXQM_INVALID_CALLBACK},
      {"io: no out, bad queue",
       zoxqmEvent_CreateIO(nullptr, kBadQueue, NoopCallback, 0, ZOXQM_IO_READ,
                           nullptr),
       ZOXQM_INVALID_EVENT},
      {"io: bad queue, bad condition",
       zoxqmEvent_CreateIO(&ev, kBadQueue, NoopCallback, 0,
                           static_cast<zoxqmIOType>(3), nullptr),
       ZOXQM_INVALID_QUEUE},
      {"io: bad descriptor",
       zoxqmEvent_CreateIO(&ev, 1, NoopCallback, -1, ZOXQM_IO_READ, nullptr),
       ZOXQM_INVALID_IO_SOURCE},
      {"io: condition 3",
       zoxqmEvent_CreateIO(&ev, 1, NoopCallback, 0, static_cast<zoxqmIOType>(3),
                           nullptr),
       ZOXQM_INVALID_IO_CONDITION},
      // Listener: out, callback, then the transport.
      {"listener: no out, no callback",
       zoxqmEvent_CreateListener(nullptr, 1, nullptr, 10, "A", nullptr),
       ZOXQM_INVALID_EVENT},
      {"listener: no callback",
       zoxqmEvent_CreateListener(&ev, 1, nullptr, 10, "A", nullptr),
       ZOXQM_INVALID_CALLBACK},
      {"listener: no transport",
       zoxqmEvent_CreateListener(&ev, 1, NoopCallback, 0xFFFFFF02u, "A", nullptr),
       ZOXQM_INVALID_TRANSPORT},
      {"vector listener: no callback",
       zoxqmEvent_CreateVectorListener(&ev, 1, nullptr, 10, "A", nullptr),
       ZOXQM_INVALID_CALLBACK},
  };
  for (const Case& c : cases) {
    // All cases fail on the same source line, so the trace is what names the broken one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  (void)VectorCb;
}

// Ids are expected to be handed out consecutively, so the two queues created around the refused
// call act as a gauge: an id used up by the refusal would show as a gap between them.
TEST_F(EventTest, RefusedCreationLeavesNoIdBehind) {
  zoxqmQueue a = 0, b = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&a));
  zoxqmEvent ev = 0;
  // Queue, callback and descriptor are good here, so the refusal comes from the condition, the
  // last argument checked, which is where an id taken too early would be most likely to leak.
  EXPECT_QM_STATUS(zoxqmEvent_CreateIO(&ev, a, NoopCallback, 0,
                                       static_cast<zoxqmIOType>(3), nullptr),
                   ZOXQM_INVALID_IO_CONDITION);
  ASSERT_QM_OK(zoxqmQueue_Create(&b));
  // If the refused event had consumed an id, b would be a + 2.
  EXPECT_EQ(b, a + 1);
  EXPECT_QM_OK(zoxqmQueue_Destroy(a));
  EXPECT_QM_OK(zoxqmQueue_Destroy(b));
}

TEST_F(EventTest, GettersAnswerOnlyForTheirKind) {
  zoxqmEvent timer = 0, io = 0;
  // An interval of 0 is accepted; only negative ones are refused.
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, 1, NoopCallback, 0, nullptr));
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&io, 1, NoopCallback, 0, ZOXQM_IO_WRITE, nullptr));
  const zoxqmEvent listener = MakeListener(1);
  zoxqmEventType type;
  ASSERT_QM_OK(zoxqmEvent_GetType(timer, &type));
  EXPECT_EQ(type, ZOXQM_TIMER_EVENT);
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmEvent_GetQueue(io, &q));
  EXPECT_EQ(q, 1u);
  // Starts at -1 because the expected descriptor is 0: an untouched output would otherwise pass.
  // The interval below starts at -1 for the same reason.
  zoxqm_i32 src = -1;
  ASSERT_QM_OK(zoxqmEvent_GetIOSource(io, &src));
  EXPECT_EQ(src, 0);
  zoxqmIOType cond;
  ASSERT_QM_OK(zoxqmEvent_GetIOType(io, &cond));
  EXPECT_EQ(cond, ZOXQM_IO_WRITE);
  zoxqm_f64 interval = -1;
  ASSERT_QM_OK(zoxqmEvent_GetTimerInterval(timer, &interval));
  EXPECT_EQ(interval, 0.0);
  ASSERT_QM_OK(zoxqmEvent_ResetTimerInterval(timer, 2.5));
  ASSERT_QM_OK(zoxqmEvent_GetTimerInterval(timer, &interval));
  EXPECT_EQ(interval, 2.5);

  // Valid outputs for the calls below, so that ZOXQM_INVALID_EVENT can only come from the kind of
  // the event and not from a null pointer.
  const char* subject = nullptr;
  zoxqm_i32 i32 = 0;
  // These calls also run during initialisation, while all three events still exist; they must stay
  // ahead of the destroy loop, or dead ids would give the same ZOXQM_INVALID_EVENT for the wrong
  // reason.
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      {"interval of a listener", zoxqmEvent_GetTimerInterval(listener, &interval),
       ZOXQM_INVALID_EVENT},
      {"reset a listener", zoxqmEvent_ResetTimerInterval(listener, 1),
       ZOXQM_INVALID_EVENT},
      {"reset below 0", zoxqmEvent_ResetTimerInterval(timer, -1),
       ZOXQM_INVALID_TIME_INTERVAL},
      {"subject of a timer", zoxqmEvent_GetListenerSubject(timer, &subject),
       ZOXQM_INVALID_EVENT},
      {"source of a timer", zoxqmEvent_GetIOSource(timer, &i32), ZOXQM_INVALID_EVENT},
      {"type out NULL", zoxqmEvent_GetType(timer, nullptr), ZOXQM_INVALID_ARG},
      {"queue out NULL", zoxqmEvent_GetQueue(timer, nullptr), ZOXQM_INVALID_ARG},
      {"queue id as event", zoxqmEvent_GetType(1, &type), ZOXQM_INVALID_EVENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  for (zoxqmEvent e : {timer, io, listener}) EXPECT_QM_OK(zoxqmEvent_Destroy(e));
}

// Records what the completion was given. The members are static because the completion is a plain
// function pointer with no object behind it. They outlive a single test, so each test sets runs to
// 0 before its destroy.
struct Completion {
  static inline int runs = 0;
  static inline zoxqmEvent event = 0;
  static inline void* closure = nullptr;
  static void Done(zoxqmEvent e, void* c) {
    ++runs;
    event = e;
    closure = c;
  }
};

TEST_F(EventTest, DestroyCompletesOnceAndRefusesTheIdAfter) {
  // Only the address matters: it must come back as the completion's closure.
  int token = 0;
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, 1, NoopCallback, 1, &token));
  ASSERT_QM_OK(Fire(timer));
  Completion::runs = 0;
  // No callback of the event runs: the completion runs inside the call.
  ASSERT_QM_OK(zoxqmEvent_DestroyEx(timer, Completion::Done));
  EXPECT_EQ(Completion::runs, 1);
  EXPECT_EQ(Completion::event, timer);
  EXPECT_EQ(Completion::closure, &token);
  // The id is already refused, so the second destroy must not run the completion again and runs
  // stays at 1.
  EXPECT_QM_STATUS(zoxqmEvent_DestroyEx(timer, Completion::Done), ZOXQM_INVALID_EVENT);
  EXPECT_EQ(Completion::runs, 1);
  zoxqmEventType type;
  EXPECT_QM_STATUS(zoxqmEvent_GetType(timer, &type), ZOXQM_INVALID_EVENT);
}

// Fakes a callback in progress by setting the event's callback count by hand. The destroy must
// then succeed at once, leave the completion unrun and store it in the event for the dispatcher to
// find.
TEST_F(EventTest, DestroyDuringACallbackLeavesTheCompletionToTheDispatcher) {
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));
  void* p = nullptr;
  // This reference is given back only after complete_callback has been read, because the event is
  // destroyed in between.
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(timer, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0));
  auto* ev = static_cast<_zoxqmEvent>(p);
  void* qp = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &qp, ZOXQM_FALSE, 0));
  auto* rec = static_cast<_zoxqmQueue>(qp);
  // The count is changed under the consLock of the event's own queue, which is why the queue
  // record is looked up as well.
  _zoxqmMutex_Lock(rec->consLock);
  ev->callback_count = 1;  // as a dispatcher does around the callback
  _zoxqmMutex_Unlock(rec->consLock);
  Completion::runs = 0;
  ASSERT_QM_OK(zoxqmEvent_DestroyEx(timer, Completion::Done));
  EXPECT_EQ(Completion::runs, 0);
  EXPECT_EQ(ev->complete_callback, &Completion::Done);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  _zoxqmObjectId_ReleaseEx(qp, ZOXQM_FALSE);
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

// Pairs with the malloc in the test below, which registers the buffer together with this function.
void FreeTransport(void* p) { free(p); }

// The listener stores a transport id, not a pointer, so the transport can go first. The first
// query after that reports ZOXQM_INVALID_TRANSPORT but still hands out the old id; the next one
// reports the same status with 0, so the stored id was cleared in between.
TEST_F(EventTest, ListenerForgetsItsGoneTransport) {
  auto* t = static_cast<_zoxqmTransport>(malloc(sizeof(__zoxqmTransport)));
  ASSERT_QM_OK(_zoxqmObjectId_CreateInBuffer(t, sizeof(*t), ZOXQM_OBJ_TRANSPORT,
                                             FreeTransport));
  zoxqmTransport tid = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(t, &tid));
  const zoxqmEvent listener = MakeListener(1);
  // Writes the id straight into the event, since the buffer is registered as a transport but was
  // never opened as one.
  ASSERT_QM_OK(WithEvent(listener, [&](_zoxqmEvent ev) {
    ev->spec.listener.transport = tid;
    return ZOXQM_OK;
  }));
  zoxqmTransport got = 0;
  ASSERT_QM_OK(zoxqmEvent_GetListenerTransport(listener, &got));
  EXPECT_EQ(got, tid);
  void* p = nullptr;
  // The lookup with ZOXQM_OBJID_REMOVE also takes the id out of use; the release then gives back
  // the reference it returned.
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(tid, ZOXQM_OBJ_TRANSPORT, &p, ZOXQM_TRUE,
                                    ZOXQM_OBJID_REMOVE));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  EXPECT_QM_STATUS(zoxqmEvent_GetListenerTransport(listener, &got),
                   ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(got, tid);
  EXPECT_QM_STATUS(zoxqmEvent_GetListenerTransport(listener, &got),
                   ZOXQM_INVALID_TRANSPORT);
  // got still held tid from the previous call, so the 0 was written by this one.
  EXPECT_EQ(got, 0u);
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
}

}  // namespace
