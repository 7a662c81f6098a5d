// ctest-labels: unit concurrency
// Events: argument order of the creation calls, getters by kind, interval
// reset, destroy with its completion and listeners whose transport went.
#include "libqm/runtime/events.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/rt_testing.hpp"
#include "libqm/transport/transport.h"

namespace {

using namespace zoxqm::rt::testing;

using EventTest = OpenLibrary;

// An id no test registers as a queue. The rows below pass it next to other bad arguments, so
// ZOXQM_INVALID_QUEUE comes back only once the checks ahead of the queue have passed.
const zoxqmQueue kBadQueue = 0xFFFFFF00u;

// Passed for its address alone. The vector listener calls that receive it are refused, so the body
// never has to handle messages.
void VectorCb(zoxqmMsg[], zoxqm_u32) {}

// Rows that break several arguments at once pin the order of the checks, because the expected
// status names the argument looked at first. A timer with a NULL out and interval -1 must give
// ZOXQM_INVALID_EVENT, so out is checked before the interval. With both out and callback missing,
// timers and IO events report the callback, while listeners report the out pointer.
TEST_F(EventTest, CreationChecksArgumentsInEachCallsOrder) {
  zoxqmEvent ev = 0;
  // The calls run while the table is being filled, in row order, so got already holds a result
  // when the loop starts. All of them are expected to fail, which is why nothing is destroyed
  // afterwards.
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      // Timer: callback, out, interval, queue.
      {"timer: no callback, no out",
       zoxqmEvent_CreateTimer(nullptr, kBadQueue, nullptr, -1, nullptr), ZOXQM_INVALID_CALLBACK},
      {"timer: no out, bad interval",
       zoxqmEvent_CreateTimer(nullptr, kBadQueue, NoopCallback, -1, nullptr), ZOXQM_INVALID_EVENT},
      {"timer: bad interval, bad queue",
       zoxqmEvent_CreateTimer(&ev, kBadQueue, NoopCallback, -0.5, nullptr),
       ZOXQM_INVALID_TIME_INTERVAL},
      {"timer: bad queue", zoxqmEvent_CreateTimer(&ev, kBadQueue, NoopCallback, 1, nullptr),
       ZOXQM_INVALID_QUEUE},
      // IO: callback, out, queue, descriptor, condition.
      {"io: no callback, no out",
       zoxqmEvent_CreateIO(nullptr, kBadQueue, nullptr, -1, ZOXQM_IO_READ, nullptr),
       ZOXQM_INVALID_CALLBACK},
      {"io: no out, bad queue",
       zoxqmEvent_CreateIO(nullptr, kBadQueue, NoopCallback, 0, ZOXQM_IO_READ, nullptr),
       ZOXQM_INVALID_EVENT},
      {"io: bad queue, bad condition",
       zoxqmEvent_CreateIO(&ev, kBadQueue, NoopCallback, 0, static_cast<zoxqmIOType>(3), nullptr),
       ZOXQM_INVALID_QUEUE},
      {"io: bad descriptor", zoxqmEvent_CreateIO(&ev, 1, NoopCallback, -1, ZOXQM_IO_READ, nullptr),
       ZOXQM_INVALID_IO_SOURCE},
      {"io: condition 3",
       zoxqmEvent_CreateIO(&ev, 1, NoopCallback, 0, static_cast<zoxqmIOType>(3), nullptr),
       ZOXQM_INVALID_IO_CONDITION},
      // Listener: out, callback, then the transport.
      {"listener: no out, no callback",
       zoxqmEvent_CreateListener(nullptr, 1, nullptr, 10, "A", nullptr), ZOXQM_INVALID_EVENT},
      {"listener: no callback", zoxqmEvent_CreateListener(&ev, 1, nullptr, 10, "A", nullptr),
       ZOXQM_INVALID_CALLBACK},
      {"listener: no transport",
       zoxqmEvent_CreateListener(&ev, 1, NoopCallback, 0xFFFFFF02u, "A", nullptr),
       ZOXQM_INVALID_TRANSPORT},
      {"vector listener: no callback",
       zoxqmEvent_CreateVectorListener(&ev, 1, nullptr, 10, "A", nullptr), ZOXQM_INVALID_CALLBACK},
  };
  // The trace names the row, since a failure in any row would otherwise point at the same EXPECT
  // line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  (void)VectorCb;
}

// Two queue ids bracket the refused call and serve as a probe. The test relies on ids being handed
// out consecutively across object kinds.
TEST_F(EventTest, RefusedCreationLeavesNoIdBehind) {
  zoxqmQueue a = 0, b = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&a));
  zoxqmEvent ev = 0;
  EXPECT_QM_STATUS(
      zoxqmEvent_CreateIO(&ev, a, NoopCallback, 0, static_cast<zoxqmIOType>(3), nullptr),
      ZOXQM_INVALID_IO_CONDITION);
  // Had the refused event used up an id, b would be a + 2. With a = 20 the test wants 21, not 22.
  ASSERT_QM_OK(zoxqmQueue_Create(&b));
  EXPECT_EQ(b, a + 1);
  EXPECT_QM_OK(zoxqmQueue_Destroy(a));
  EXPECT_QM_OK(zoxqmQueue_Destroy(b));
}

TEST_F(EventTest, GettersAnswerOnlyForTheirKind) {
  zoxqmEvent timer = 0, io = 0;
  // Interval 0 is the lowest accepted value; the table further down shows -1 refused.
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, 1, NoopCallback, 0, nullptr));
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&io, 1, NoopCallback, 0, ZOXQM_IO_WRITE, nullptr));
  const zoxqmEvent listener = MakeListener(1);
  zoxqmEventType type;
  ASSERT_QM_OK(zoxqmEvent_GetType(timer, &type));
  EXPECT_EQ(type, ZOXQM_TIMER_EVENT);
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmEvent_GetQueue(io, &q));
  EXPECT_EQ(q, 1u);
  // Starts at -1 because the expected descriptor is 0: a getter that returned OK without writing
  // would be noticed. The interval below starts at -1 for the same reason.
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

  const char* subject = nullptr;
  zoxqm_i32 i32 = 0;
  // An event of the wrong kind and an id that is not an event both give ZOXQM_INVALID_EVENT, while
  // a NULL out pointer on a good event gives ZOXQM_INVALID_ARG. Id 1 in the last row is the queue
  // the three events were made on, so an id of another object kind must not pass as an event.
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      {"interval of a listener", zoxqmEvent_GetTimerInterval(listener, &interval),
       ZOXQM_INVALID_EVENT},
      {"reset a listener", zoxqmEvent_ResetTimerInterval(listener, 1), ZOXQM_INVALID_EVENT},
      {"reset below 0", zoxqmEvent_ResetTimerInterval(timer, -1), ZOXQM_INVALID_TIME_INTERVAL},
      {"subject of a timer", zoxqmEvent_GetListenerSubject(timer, &subject), ZOXQM_INVALID_EVENT},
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

// A completion is a plain function pointer, so what it saw is kept in statics. They outlive a
// test, and a test that checks runs must set it to 0 first. The counter is not atomic: Done is
// expected on the thread that calls destroy.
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
  int token = 0;
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, 1, NoopCallback, 1, &token));
  ASSERT_QM_OK(Fire(timer));
  Completion::runs = 0;
  // No callback of the event runs: the completion runs inside the call.
  ASSERT_QM_OK(zoxqmEvent_DestroyEx(timer, Completion::Done));
  EXPECT_EQ(Completion::runs, 1);
  EXPECT_EQ(Completion::event, timer);
  // DestroyEx takes no closure of its own; the completion receives the one given when the timer
  // was created.
  EXPECT_EQ(Completion::closure, &token);
  EXPECT_QM_STATUS(zoxqmEvent_DestroyEx(timer, Completion::Done), ZOXQM_INVALID_EVENT);
  // Still 1: the refused second destroy must not run the completion it was given.
  EXPECT_EQ(Completion::runs, 1);
  zoxqmEventType type;
  EXPECT_QM_STATUS(zoxqmEvent_GetType(timer, &type), ZOXQM_INVALID_EVENT);
}

// Plays the dispatcher by hand: with callback_count above 0, destroy must store the completion in
// the record instead of running it.
TEST_F(EventTest, DestroyDuringACallbackLeavesTheCompletionToTheDispatcher) {
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));
  void* p = nullptr;
  // This reference keeps the record alive past the destroy, so complete_callback can still be read
  // afterwards. The queue's record is held likewise to reach its consumer lock.
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(timer, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0));
  auto* ev = static_cast<_zoxqmEvent>(p);
  void* qp = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &qp, ZOXQM_FALSE, 0));
  auto* rec = static_cast<_zoxqmQueue>(qp);
  _zoxqmMutex_Lock(rec->consLock);
  ev->callback_count = 1;  // as a dispatcher does around the callback
  // Let go before the destroy, which needs the same lock to set complete_callback.
  _zoxqmMutex_Unlock(rec->consLock);
  Completion::runs = 0;
  ASSERT_QM_OK(zoxqmEvent_DestroyEx(timer, Completion::Done));
  // No dispatcher follows in this test, so it checks the handover alone: Done is stored and has
  // not run.
  EXPECT_EQ(Completion::runs, 0);
  EXPECT_EQ(ev->complete_callback, &Completion::Done);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  _zoxqmObjectId_ReleaseEx(qp, ZOXQM_FALSE);
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

// Matches the malloc of the transport record below; the object layer is given this function to
// free the record with.
void FreeTransport(void* p) { free(p); }

TEST_F(EventTest, ListenerForgetsItsGoneTransport) {
  auto* t = static_cast<_zoxqmTransport>(malloc(sizeof(__zoxqmTransport)));
  ASSERT_QM_OK(_zoxqmObjectId_CreateInBuffer(t, sizeof(*t), ZOXQM_OBJ_TRANSPORT, FreeTransport));
  zoxqmTransport tid = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(t, &tid));
  const zoxqmEvent listener = MakeListener(1);
  // The id is written straight into the record, so the listener refers to a transport that no
  // transport layer made.
  ASSERT_QM_OK(WithEvent(listener, [&](_zoxqmEvent ev) {
    ev->spec.listener.transport = tid;
    return ZOXQM_OK;
  }));
  zoxqmTransport got = 0;
  ASSERT_QM_OK(zoxqmEvent_GetListenerTransport(listener, &got));
  EXPECT_EQ(got, tid);
  void* p = nullptr;
  // With the REMOVE flag the lookup also takes the id out of the registry, so tid no longer
  // resolves although the listener still stores it.
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(tid, ZOXQM_OBJ_TRANSPORT, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  EXPECT_QM_STATUS(zoxqmEvent_GetListenerTransport(listener, &got), ZOXQM_INVALID_TRANSPORT);
  // The first call after the removal finds the transport gone and clears the listener's field, yet
  // got still holds the old id. The second call reads the cleared field and gives 0, with the same
  // status.
  EXPECT_EQ(got, tid);
  EXPECT_QM_STATUS(zoxqmEvent_GetListenerTransport(listener, &got), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(got, 0u);
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
}

// An event manager stand-in that records what it is asked and can refuse.
struct FakeSources {
  // One letter per call, in order: capitals for add and reset, small letters for remove. Statics
  // carry over between tests, so a test clears the log before it starts.
  static inline std::string calls;
  static inline zoxqm_status refuse = ZOXQM_OK;
  static zoxqm_status AddTimer(_zoxqmEvent) {
    calls += "T";
    return refuse;
  }
  static void RemoveTimer(_zoxqmEvent) { calls += "t"; }
  // Does not look at refuse, and leaves the event's interval as it was.
  static zoxqm_status ResetTimer(_zoxqmEvent, zoxqm_f64) {
    calls += "R";
    return ZOXQM_OK;
  }
  static zoxqm_status AddIO(_zoxqmEvent) {
    calls += "I";
    return refuse;
  }
  static void RemoveIO(_zoxqmEvent) { calls += "i"; }
  // Filled by position, so the order must follow the fields of _zoxqmEventSourceOps. The two add
  // functions share a type, as do the two remove functions, so a swapped pair would still compile.
  static constexpr _zoxqmEventSourceOps kOps = {AddTimer, RemoveTimer, ResetTimer, AddIO, RemoveIO};
};

// Walks the registry of event ids and adds one per entry. The lambda captures nothing, so it can
// be passed as a C callback, and the counter travels through the context pointer.
size_t EventCount() {
  size_t n = 0;
  _zoxqmObjectIdHash_ForEach(
      _zoxqmObjectIdHash_ForType(ZOXQM_OBJ_EVENT),
      [](void*, void* c) { ++*static_cast<size_t*>(c); }, &n);
  return n;
}

TEST_F(EventTest, TheEventManagerArmsDisarmsAndMayRefuse) {
  _zoxqmEvent_SetSourceOps(&FakeSources::kOps);
  FakeSources::calls.clear();
  FakeSources::refuse = ZOXQM_OK;
  zoxqmEvent timer = 0, io = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, 1, NoopCallback, 1, nullptr));
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&io, 1, NoopCallback, 0, ZOXQM_IO_READ, nullptr));
  ASSERT_QM_OK(zoxqmEvent_ResetTimerInterval(timer, 3));
  ASSERT_QM_OK(zoxqmEvent_Destroy(timer));
  ASSERT_QM_OK(zoxqmEvent_Destroy(io));
  // Create timer, create IO, reset, destroy timer, destroy IO: T, I, R, t, i.
  EXPECT_EQ(FakeSources::calls, "TIRti");

  // A refusal is returned and leaves no event registered.
  const size_t before = EventCount();
  // Two different refusals are used, so a creation call that returned one fixed error would fail
  // the test.
  FakeSources::refuse = ZOXQM_SOCKET_LIMIT;
  EXPECT_QM_STATUS(zoxqmEvent_CreateIO(&io, 1, NoopCallback, 0, ZOXQM_IO_READ, nullptr),
                   ZOXQM_SOCKET_LIMIT);
  FakeSources::refuse = ZOXQM_NO_MEMORY;
  EXPECT_QM_STATUS(zoxqmEvent_CreateTimer(&timer, 1, NoopCallback, 1, nullptr), ZOXQM_NO_MEMORY);
  EXPECT_EQ(EventCount(), before);
  // The table is process-wide; left installed, it would also serve the tests that follow.
  _zoxqmEvent_SetSourceOps(nullptr);
}

// A transport layer stand-in: makes and registers the listener record.
struct FakeListeners {
  static inline std::string calls;
  static zoxqm_status Add(zoxqmEvent* out, zoxqmQueue q, zoxqmEventCallback cb, zoxqmTransport t,
                          const char* subject, const void* c) {
    calls += "L";
    // The new record is not registered yet, so its fields are filled before _zoxqmObjectId_Set
    // publishes the id and other threads can find it. The subject is copied because the event owns
    // its string.
    _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_LISTEN_EVENT, q, cb, const_cast<void*>(c));
    if (ev == nullptr) return ZOXQM_NO_MEMORY;
    ev->spec.listener.transport = t;
    ev->spec.listener.subject = strdup(subject);
    return _zoxqmObjectId_Set(ev, out);
  }
  static zoxqm_status AddVector(zoxqmEvent*, zoxqmQueue, zoxqmEventVectorCallback, zoxqmTransport,
                                const char*, const void*, const void*) {
    // Refuses without making a record, so there is nothing to destroy, and the status the caller
    // sees can be traced to this function.
    calls += "V";
    return ZOXQM_INVALID_SUBJECT;
  }
  static zoxqm_status AddPoll(zoxqmEvent*, zoxqmQueue, zoxqmTransport, const char*) {
    calls += "P";
    return ZOXQM_INVALID_SUBJECT;
  }
  static void Remove(_zoxqmEvent) { calls += "r"; }
  // The last entry, runDeliveryHooks, is NULL: the test using this table creates and destroys
  // listeners but dispatches no messages.
  static constexpr _zoxqmListenerOps kOps = {Add, AddVector, AddPoll, Remove, nullptr};
};

TEST_F(EventTest, ListenersAreMadeByTheTransportLayer) {
  _zoxqmEvent_SetListenerOps(&FakeListeners::kOps);
  FakeListeners::calls.clear();
  zoxqmEvent ev = 0;
  // Transport 10 is never created. With a transport layer installed, checking the transport is
  // left to that layer, and this one accepts any id.
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, 1, NoopCallback, 10, "A.B", nullptr));
  const char* subject = nullptr;
  ASSERT_QM_OK(zoxqmEvent_GetListenerSubject(ev, &subject));
  EXPECT_STREQ(subject, "A.B");
  zoxqmEvent other = 0;
  EXPECT_QM_STATUS(zoxqmEvent_CreateVectorListener(&other, 1, VectorCb, 10, "x", nullptr),
                   ZOXQM_INVALID_SUBJECT);
  EXPECT_QM_STATUS(_zoxqmPollEvent_CreateListener(&other, 1, 10, "x"), ZOXQM_INVALID_SUBJECT);
  ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
  // The listener made, the vector and poll ones refused, then the destroy of the first. The
  // refused ones cause no r of their own.
  EXPECT_EQ(FakeListeners::calls, "LVPr");
  _zoxqmEvent_SetListenerOps(nullptr);
}

}  // namespace
