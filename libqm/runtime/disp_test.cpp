// ctest-labels: unit concurrency
// Dispatch: vector batching and joining, delivery hooks, messages of
// destroyed events, queue-group priority and round robin, and dispatcher
// threads (names, statuses, the exit advisory, destroy from a callback).
#include "libqm/runtime/disp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/runtime/rt_testing.hpp"
#include "libqm/transport/hooks.h"
#include "libqm/transport/transport.h"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using namespace zoxqm::rt::testing;

// Which listener each vector call got, in order: "112" = two of l1, one l2.
struct VectorLog {
  // Static, as a plain callback has no object to write to, so entries outlive a test and SetUp
  // clears them. There is no lock: the tests with vector listeners dispatch on the test thread
  // itself.
  static inline std::vector<std::string> calls;
  static inline std::vector<zoxqm_u32> sizes;
  // Writes one digit per message, in batch order, so a joined batch of four messages logs a single
  // string such as "1121", while the same messages unjoined log "11", "2" and "1".
  static void Cb(zoxqmMsg msgs[], zoxqm_u32 n) {
    std::string s;
    for (zoxqm_u32 i = 0; i < n; ++i) {
      // The event is asked of each message, not once per batch, because a joined batch can mix
      // messages of both listeners. A '?' in the log means a message that belongs to neither.
      const zoxqmEvent ev = _zoxqmQueueItem_EventId(msgs[i]);
      s += ev == l1 ? '1' : ev == l2 ? '2' : '?';
    }
    calls.push_back(s);
    sizes.push_back(n);
  }
  // SetUp does not reset these, so a test sets each listener it delivers to before it calls
  // DeliverSeq.
  static inline zoxqmEvent l1 = 0, l2 = 0;
};

// Free function of the fixture's transport record. The hook lists hang from the record, so they go
// before the record itself; free() matches the malloc in SetUp.
void FreeTransport(void* p) {
  _zoxqmTransportHook_FreeLists(static_cast<_zoxqmTransport>(p));
  free(p);
}

// Gives each test an open library, a queue, and a bare transport record that is registered under
// an id but has no connection behind it. Listeners are built straight from event records that
// point at this transport, and messages are put on the queue by Deliver, so the tests control
// exactly what is queued and when it is dispatched.
class DispatchTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueue_Create(&q_));
    auto* t = static_cast<_zoxqmTransport>(malloc(sizeof(__zoxqmTransport)));
    ASSERT_QM_OK(_zoxqmObjectId_CreateInBuffer(t, sizeof(*t), ZOXQM_OBJ_TRANSPORT, FreeTransport));
    // From here on the record can be looked up by tport_, which is what the listeners store; they
    // hold the id, not the pointer.
    ASSERT_QM_OK(_zoxqmObjectId_Set(t, &tport_));
    VectorLog::calls.clear();
    VectorLog::sizes.clear();
  }
  void TearDown() override {
    void* p = nullptr;
    // The lookup takes the id out and returns the record with a reference, which the release below
    // drops. It fails harmlessly when the test has already removed the transport, as
    // ForgettingAGoneTransportRacesNoDispatch does.
    if (_zoxqmObjectId_GetEx(tport_, ZOXQM_OBJ_TRANSPORT, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE) ==
        ZOXQM_OK)
      _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
    // Cleared before the base TearDown, so that a dispatcher thread ending during it no longer
    // writes to ExitLog.
    _zoxqmDispatcher_SetExitAdvisorySender(nullptr);
    OpenLibrary::TearDown();
  }
  // A vector listener on the test transport with the given group key.
  zoxqmEvent VectorListener(const void* group, bool hooks = false) {
    _zoxqmEvent ev =
        _zoxqmEvent_VectorCreate(ZOXQM_LISTEN_EVENT, q_, VectorLog::Cb, nullptr, group);
    EXPECT_NE(ev, nullptr);
    // The listener fields are filled in before _zoxqmObjectId_Set gives the event an id, so nobody
    // can look up a half-made listener.
    ev->spec.listener.transport = tport_;
    ev->spec.listener.doHooks = hooks ? 1 : 0;
    zoxqmId id = 0;
    EXPECT_QM_OK(_zoxqmObjectId_Set(ev, &id));
    return id;
  }
  // Same steps as VectorListener, for a callback that gets one message at a time. The closure is
  // handed through to the callback.
  zoxqmEvent RegularListener(zoxqmEventCallback cb, void* closure, bool hooks) {
    _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_LISTEN_EVENT, q_, cb, closure);
    EXPECT_NE(ev, nullptr);
    ev->spec.listener.transport = tport_;
    ev->spec.listener.doHooks = hooks ? 1 : 0;
    zoxqmId id = 0;
    EXPECT_QM_OK(_zoxqmObjectId_Set(ev, &id));
    return id;
  }
  void DeliverSeq(const std::string& seq) {
    // Any character other than '1' goes to l2. A failed assert leaves this helper but not the
    // calling test.
    for (char c : seq) ASSERT_QM_OK(Deliver(c == '1' ? VectorLog::l1 : VectorLog::l2, NewMsg()));
  }
  std::vector<std::string> DrainWith(zoxqm_status (*fn)(zoxqmQueue, zoxqm_f64)) {
    // With a wait of 0 the loop ends at the first status other than ZOXQM_OK, normally the timeout
    // of an empty queue. The result holds all calls since the log was last cleared, not just those
    // of this drain.
    while (fn(q_, 0) == ZOXQM_OK) {
    }
    return VectorLog::calls;
  }

  zoxqmQueue q_ = 0;
  zoxqmTransport tport_ = 0;
};

using Calls = std::vector<std::string>;

TEST_F(DispatchTest, VectorBatchesJoinBySharedKeyCallbackAndTransport) {
  // The addresses are the group keys. Both ints hold 0, so the third case also shows that keys are
  // compared as pointers and not by what they point to.
  const int kGroupA = 0, kGroupB = 0;
  struct Case {
    const char* name;
    const void* g1;
    const void* g2;
    bool oneEvent;
    Calls want;
  } cases[] = {
      {"same key, TimedDispatch", nullptr, nullptr, false, {"1121"}},
      {"same key, OneEvent", nullptr, nullptr, true, {"11", "2", "1"}},
      {"other group ids", &kGroupA, &kGroupB, false, {"11", "2", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DrainWith returns the whole log, so without this a case would also see the batches of the
    // one before.
    VectorLog::calls.clear();
    VectorLog::l1 = VectorListener(c.g1);
    VectorLog::l2 = VectorListener(c.g2);
    DeliverSeq("1121");
    EXPECT_EQ(DrainWith(c.oneEvent ? zoxqmQueue_TimedDispatchOneEvent : zoxqmQueue_TimedDispatch),
              c.want);
    EXPECT_QM_OK(zoxqmEvent_Destroy(VectorLog::l1));
    EXPECT_QM_OK(zoxqmEvent_Destroy(VectorLog::l2));
  }
}

TEST_F(DispatchTest, VectorBatchesHoldAtMost128) {
  VectorLog::l1 = VectorListener(nullptr);
  // With one listener nothing but the size limit splits the run: 300 messages give 128 + 128 + 44.
  DeliverSeq(std::string(300, '1'));
  DrainWith(zoxqmQueue_TimedDispatch);
  EXPECT_EQ(VectorLog::sizes, (std::vector<zoxqm_u32>{128, 128, 44}));
}

TEST_F(DispatchTest, MessagesOfDestroyedEventsRunNoCallback) {
  VectorLog::l1 = VectorListener(nullptr);
  VectorLog::l2 = VectorListener(&VectorLog::l2);  // never joins l1
  DeliverSeq("1212");
  // Destroyed while its two messages are still queued, between and after those of l1. The l1
  // messages then become neighbours and form one batch.
  ASSERT_QM_OK(zoxqmEvent_Destroy(VectorLog::l2));
  // The l2 messages between the l1 ones are dropped while forming batches.
  EXPECT_EQ(DrainWith(zoxqmQueue_TimedDispatch), (Calls{"11"}));
  // Starts at 1 so that the check below fails if the count is never written.
  zoxqm_u32 n = 1;
  ASSERT_QM_OK(zoxqmQueue_GetCount(q_, &n));
  EXPECT_EQ(n, 0u);
}

// Refuses every second message it sees.
zoxqm_status EveryOther(zoxqmTransport, zoxqmMsg*, void* closure) {
  // The count before the increment decides: 0, 2 and 4 pass, 1, 3 and 5 are refused. The counter
  // is the hook's closure, so a test can also read how often the hook was asked.
  auto* seen = static_cast<int*>(closure);
  return (*seen)++ % 2 == 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
}

// The add is atomic because GroupDispatcherStopsOnDestroy polls the counter while a dispatcher
// thread runs this.
void CountCb(zoxqmEvent, zoxqmMsg, void* closure) {
  __atomic_add_fetch(static_cast<int*>(closure), 1, __ATOMIC_SEQ_CST);
}

TEST_F(DispatchTest, DeliveryHooksFilterVectorAndRegularDeliveries) {
  int seen = 0;
  zoxqmTransportHook hook = 0;
  ASSERT_QM_OK(zoxqmTransportHook_CreateDeliveryHook(&hook, tport_, EveryOther, nullptr, &seen));
  VectorLog::l1 = VectorListener(nullptr, true);
  DeliverSeq("1111");
  // The hook sees all four messages and refuses the second and fourth; the two that pass still
  // reach the callback as one batch, not as two calls.
  EXPECT_EQ(DrainWith(zoxqmQueue_TimedDispatch), (Calls{"11"}));
  EXPECT_EQ(seen, 4);

  // Back to 0 so that the first of the six regular messages passes again; messages 1, 3 and 5 are
  // then delivered.
  seen = 0;
  int calls = 0;
  const zoxqmEvent reg = RegularListener(CountCb, &calls, true);
  for (int i = 0; i < 6; ++i) ASSERT_QM_OK(Deliver(reg, NewMsg()));
  // A refused message must not end the drain: if its dispatch returned anything but ZOXQM_OK, the
  // loop would stop at the second message with calls at 1 instead of 3.
  while (zoxqmQueue_TimedDispatch(q_, 0) == ZOXQM_OK) {
  }
  EXPECT_EQ(calls, 3);
  EXPECT_QM_OK(zoxqmTransportHook_Destroy(hook));
}

TEST_F(DispatchTest, ListenerWithoutTransportRunsNoCallback) {
  int calls = 0;
  const zoxqmEvent reg = RegularListener(CountCb, &calls, false);
  // Takes the transport away after the listener has its id, so the event stays valid and keeps its
  // queue.
  WithEvent(reg, [](_zoxqmEvent ev) {
    ev->spec.listener.transport = 0;
    return ZOXQM_OK;
  });
  ASSERT_QM_OK(Deliver(reg, NewMsg()));
  // The message still counts as dispatched: the call returns ZOXQM_OK, not a timeout, though no
  // callback ran.
  EXPECT_QM_OK(zoxqmQueue_TimedDispatch(q_, 0));
  EXPECT_EQ(calls, 0);
}

// Run-end actions: listener 'a' leaves one after each of its callbacks,
// 'b' does not; the log shows where the action ran ('|').
struct RunLog {
  // Guards log and left, which a dispatcher thread writes while the test thread polls. It is not
  // recursive, so Add must not be called with it held.
  static inline std::mutex mu;
  static inline std::string log;
  static inline std::atomic<int> callbacks{0};
  static inline std::vector<zoxqm_bool> left;  // each 'a' call's answer
  static void Add(char c) {
    std::lock_guard<std::mutex> g(mu);
    log += c;
  }
  // Logs the character its argument points to, so the log proves that the action ran and that it
  // got the right argument.
  static void End(void* arg) { Add(*static_cast<const char*>(arg)); }
  // Offered while another action is pending and so refused; a '?' in the log would mean it ran all
  // the same.
  static void Other(void*) { Add('?'); }
  static void A(zoxqmEvent, zoxqmMsg, void*) {
    // Static because the action reads it after the callback has returned. Its fixed address also
    // makes the second call below the same fn and arg pair as the first.
    static const char bar = '|';
    Add('a');
    const zoxqm_bool first = _zoxqmDispatch_AtRunEnd(End, const_cast<char*>(&bar));
    // Left already: the same pair again is due once; another one is not.
    const zoxqm_bool again = _zoxqmDispatch_AtRunEnd(End, const_cast<char*>(&bar));
    const zoxqm_bool other = _zoxqmDispatch_AtRunEnd(Other, nullptr);
    {
      std::lock_guard<std::mutex> g(mu);
      // Folds the three answers into one: the first and the repeated request must be accepted, the
      // different one refused. The tests check this value for each 'a' callback.
      left.push_back(first && again && !other ? ZOXQM_TRUE : ZOXQM_FALSE);
    }
    ++callbacks;
  }
  static void B(zoxqmEvent, zoxqmMsg, void*) {
    Add('b');
    ++callbacks;
  }
  static void Reset() {
    std::lock_guard<std::mutex> g(mu);
    log.clear();
    left.clear();
    callbacks = 0;
  }
  // Returns a copy made under the lock, so a test can poll it while callbacks are still appending.
  static std::string Log() {
    std::lock_guard<std::mutex> g(mu);
    return log;
  }
};

TEST_F(DispatchTest, RunEndActionsRunWhenTheThreadLeavesTheEventsRun) {
  const zoxqmEvent a = RegularListener(RunLog::A, nullptr, false);
  const zoxqmEvent b = RegularListener(RunLog::B, nullptr, false);
  // Outside a callback nothing is left.
  static const char bar = '|';
  // No dispatch is running a callback on this thread, so the action is refused and the caller
  // would have to act at once.
  EXPECT_FALSE(_zoxqmDispatch_AtRunEnd(RunLog::End, const_cast<char*>(&bar)));
  struct Case {
    const char* name;
    const char* queued;
    bool thread;  // a dispatcher thread goes on with what is queued
    const char* want;
  } cases[] = {
      {"a run of one listener, then another", "aaab", true, "aaa|b"},
      {"runs on both sides of another listener", "aabaa", true, "aa|baa|"},
      {"the queue empty after the run", "aa", true, "aa|"},
      {"one message a dispatch call", "aab", false, "a|a|b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog::Reset();
    const int n = static_cast<int>(strlen(c.queued));
    // Everything is queued before a dispatcher exists, so where the runs begin and end does not
    // depend on timing.
    for (int i = 0; i < n; ++i) ASSERT_QM_OK(Deliver(c.queued[i] == 'a' ? a : b, NewMsg()));
    if (c.thread) {
      zoxqmDispatcher d = 0;
      ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1));
      // In the "aa|" case the dispatcher has nothing left to do and waits without limit, so the
      // '|' can appear only if the action runs before that wait.
      ASSERT_TRUE(WaitFor([&] { return RunLog::Log() == c.want; })) << RunLog::Log();
      ASSERT_QM_OK(zoxqmDispatcher_Destroy(d));
    } else {
      // Each call takes one message and returns, and a return ends the run: "aab" gives "a|a|b",
      // where a dispatcher thread would give "aa|b".
      for (int i = 0; i < n; ++i) ASSERT_QM_OK(zoxqmQueue_TimedDispatchOneEvent(q_, 0));
    }
    // For the thread cases this repeats the check after the dispatcher is destroyed, so an action
    // that ran a second time on the way out would show. For the others it is the one check of the
    // log.
    EXPECT_EQ(RunLog::Log(), c.want);
    for (zoxqm_bool l : RunLog::left) EXPECT_TRUE(l);
  }
  EXPECT_QM_OK(zoxqmEvent_Destroy(a));
  EXPECT_QM_OK(zoxqmEvent_Destroy(b));
}

// A callback that leaves an action and destroys its own listener with a
// completion: the action runs before the completion, which may free what
// the action was left for.
struct DestroyedInRun {
  // The completion logs 'C', so "d|C" reads as callback, action, completion.
  static void Done(zoxqmEvent, void*) { RunLog::Add('C'); }
  static void Cb(zoxqmEvent event, zoxqmMsg, void*) {
    static const char bar = '|';
    RunLog::Add('d');
    (void)_zoxqmDispatch_AtRunEnd(RunLog::End, const_cast<char*>(&bar));
    (void)zoxqmEvent_DestroyEx(event, Done);
  }
};

TEST_F(DispatchTest, RunEndActionRunsBeforeTheCompletionOfItsDestroyedListener) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "dispatcher thread" : "one dispatch call");
    RunLog::Reset();
    const zoxqmEvent d = RegularListener(DestroyedInRun::Cb, nullptr, false);
    ASSERT_QM_OK(Deliver(d, NewMsg()));
    if (thread) {
      zoxqmDispatcher disp = 0;
      ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&disp, q_, -1));
      // Waits for three entries rather than for the exact text, so a wrong order fails at once in
      // the comparison below with the log shown, instead of running out the wait.
      EXPECT_TRUE(WaitFor([] { return RunLog::Log().size() >= 3; })) << RunLog::Log();
      ASSERT_QM_OK(zoxqmDispatcher_Destroy(disp));
    } else {
      ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 0));
    }
    EXPECT_EQ(RunLog::Log(), "d|C");
  }
}

// An action left inside a dispatch that a callback runs itself is due when
// that inner dispatch returns: it never waits for the outer run.
struct Nested {
  static inline zoxqmQueue inner = 0;
  // 'o' and 'O' bracket the inner dispatch, which runs on the same thread while the outer callback
  // is still active.
  static void Outer(zoxqmEvent, zoxqmMsg, void*) {
    RunLog::Add('o');
    (void)zoxqmQueue_TimedDispatch(inner, 0);
    RunLog::Add('O');
  }
};

TEST_F(DispatchTest, RunEndActionOfANestedDispatchRunsWhenItReturns) {
  RunLog::Reset();
  ASSERT_QM_OK(zoxqmQueue_Create(&Nested::inner));
  // Built by hand because RegularListener puts its listeners on q_, and this one has to sit on the
  // inner queue.
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_LISTEN_EVENT, Nested::inner, RunLog::A, nullptr);
  ASSERT_NE(ev, nullptr);
  ev->spec.listener.transport = tport_;
  zoxqmEvent inner = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(ev, &inner));
  const zoxqmEvent outer = RegularListener(Nested::Outer, nullptr, false);
  ASSERT_QM_OK(Deliver(inner, NewMsg()));
  ASSERT_QM_OK(Deliver(outer, NewMsg()));
  ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 0));
  // The action runs before the inner call returns to Outer. Had it waited for the outer run to
  // end, the log would read "oaO|".
  EXPECT_EQ(RunLog::Log(), "oa|O");
  EXPECT_QM_OK(zoxqmEvent_Destroy(inner));
  EXPECT_QM_OK(zoxqmEvent_Destroy(outer));
  EXPECT_QM_OK(zoxqmQueue_Destroy(Nested::inner));
}

TEST_F(DispatchTest, DispatchStatuses) {
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0), ZOXQM_TIMEOUT);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.05), ZOXQM_TIMEOUT);
  // A wait of 0.05 s must really wait; 5 ms are allowed for differences between clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(999999, 0), ZOXQM_INVALID_QUEUE);
  EXPECT_QM_STATUS(zoxqmQueueGroup_TimedDispatch(999999, 0), ZOXQM_INVALID_QUEUE_GROUP);
  // A waiter wakes when its queue is destroyed.
  zoxqmQueue other = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&other));
  std::atomic<zoxqm_status> got{ZOXQM_OK};
  std::thread waiter([&] { got = zoxqmQueue_TimedDispatch(other, -1); });
  // Polls until the queue counts a waiting thread, so that the destroy below meets the waiter
  // inside its wait and not before it. Each poll's lookup takes a reference that must be released,
  // or the poll itself would keep the queue's record alive.
  WaitFor([&] {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(other, ZOXQM_OBJ_QUEUE, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return true;
    const bool waiting = static_cast<_zoxqmQueue>(p)->waiting > 0;
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
    return waiting;
  });
  ASSERT_QM_OK(zoxqmQueue_Destroy(other));
  // Joined before got is read, since the waiter stores its status just before it ends.
  waiter.join();
  EXPECT_EQ(got.load(), ZOXQM_INVALID_QUEUE);
}

TEST_F(DispatchTest, GroupServesHighestPriorityThenRoundRobin) {
  zoxqmQueueGroup g = 0;
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&g));
  zoxqmQueue qs[3] = {0, 0, 0};
  std::string served;
  struct Closure {
    std::string* served;
    // Names the queue an event belongs to; each event gets its own closure, so served records the
    // order in which queues were chosen.
    char name;
  } closures[3] = {{&served, 'A'}, {&served, 'B'}, {&served, 'C'}};
  auto cb = [](zoxqmEvent, zoxqmMsg, void* c) {
    auto* cl = static_cast<Closure*>(c);
    cl->served->push_back(cl->name);
  };
  zoxqmEvent evs[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_QM_OK(zoxqmQueue_Create(&qs[i]));
    // The first queue gets priority 2, the other two 1, so A is emptied before B or C gets a turn,
    // and B and C then alternate.
    ASSERT_QM_OK(zoxqmQueue_SetPriority(qs[i], i == 0 ? 2 : 1));
    ASSERT_QM_OK(zoxqmQueueGroup_Add(g, qs[i]));
    _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_IO_EVENT, qs[i], cb, &closures[i]);
    ASSERT_NE(ev, nullptr);
    ASSERT_QM_OK(_zoxqmObjectId_Set(ev, &evs[i]));
    for (int k = 0; k < 4; ++k) ASSERT_QM_OK(Fire(evs[i]));
  }
  // Three queues with four firings each make twelve dispatches, and each must find work; the
  // thirteenth, below, times out.
  for (int k = 0; k < 12; ++k) ASSERT_QM_OK(zoxqmQueueGroup_TimedDispatch(g, 0));
  EXPECT_EQ(served, "AAAABCBCBCBC");
  EXPECT_QM_STATUS(zoxqmQueueGroup_TimedDispatch(g, 0), ZOXQM_TIMEOUT);
  for (int i = 0; i < 3; ++i) EXPECT_QM_OK(zoxqmEvent_Destroy(evs[i]));
  EXPECT_QM_OK(zoxqmQueueGroup_Destroy(g));
}

// ---- Dispatcher threads -----------------------------------------------

struct ExitLog {
  static inline std::mutex mu;
  static inline std::vector<std::string> names;
  static inline std::vector<zoxqm_u32> statuses;
  static inline std::vector<std::string> descriptions;
  // Runs on the ending dispatcher thread, hence the lock. The texts are copied into strings, so
  // nothing depends on the sender's buffers after the call.
  static zoxqm_status Send(const char* name, zoxqm_u32 status, const char* desc) {
    std::lock_guard<std::mutex> l(mu);
    names.emplace_back(name);
    statuses.push_back(status);
    descriptions.emplace_back(desc);
    return ZOXQM_OK;
  }
  // Empties the static log before the sender is set, so the counts start at 0 for this test.
  static void Install() {
    std::lock_guard<std::mutex> l(mu);
    names.clear();
    statuses.clear();
    descriptions.clear();
    _zoxqmDispatcher_SetExitAdvisorySender(Send);
  }
  // Send fills all three vectors in one hold of the lock, so once a test has seen the count here,
  // the entry is complete and can be read without the lock.
  static size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return names.size();
  }
};

TEST_F(DispatchTest, IdleDispatcherExitsWithTimeoutAdvisory) {
  ExitLog::Install();
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, 0.05));
  // The 50 ms limit has to outlast this call, because the advisory's name is built from the
  // dispatcher's name.
  ASSERT_QM_OK(zoxqmDispatcher_SetName(d, "idle"));
  ASSERT_QM_OK(zoxqmDispatcher_Join(d));
  // The test does not rely on the advisory being sent by the time Join returns, so it polls for
  // it.
  ASSERT_TRUE(WaitFor([] { return ExitLog::Count() == 1; }));
  EXPECT_EQ(ExitLog::names[0], "DISPATCHER.THREAD_EXITED.idle");
  EXPECT_EQ(ExitLog::statuses[0], static_cast<zoxqm_u32>(ZOXQM_TIMEOUT));
  EXPECT_EQ(ExitLog::descriptions[0], zoxqmStatus_GetText(ZOXQM_TIMEOUT));
  EXPECT_QM_OK(zoxqmDispatcher_Join(d));  // at once, again
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
}

// The thread keeps its queue's record across dispatch calls; destroying the
// queue still ends it with 62 from its waiting dispatch.
TEST_F(DispatchTest, DispatcherOfADestroyedQueueExitsWithInvalidQueue) {
  ExitLog::Install();
  zoxqmQueue other = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&other));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, other, -1));
  ASSERT_QM_OK(zoxqmDispatcher_SetName(d, "gone"));
  // Waits until the dispatcher is counted as waiting on the queue, so the destroy ends a dispatch
  // already in its wait.
  ASSERT_TRUE(WaitFor([&] {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(other, ZOXQM_OBJ_QUEUE, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return true;
    const bool waiting = static_cast<_zoxqmQueue>(p)->waiting > 0;
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
    return waiting;
  }));
  ASSERT_QM_OK(zoxqmQueue_Destroy(other));
  ASSERT_QM_OK(zoxqmDispatcher_Join(d));
  ASSERT_TRUE(WaitFor([] { return ExitLog::Count() == 1; }));
  EXPECT_EQ(ExitLog::names[0], "DISPATCHER.THREAD_EXITED.gone");
  EXPECT_EQ(ExitLog::statuses[0], static_cast<zoxqm_u32>(ZOXQM_INVALID_QUEUE));
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
}

TEST_F(DispatchTest, DestroyedDispatcherAdvisoryAndLongNames) {
  ExitLog::Install();
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1));
  const std::string longName(300, 'n');
  ASSERT_QM_OK(zoxqmDispatcher_SetName(d, longName.c_str()));
  ASSERT_QM_OK(zoxqmDispatcher_Destroy(d));  // ends a wait without limit
  // No polling here: the advisory must have been sent by the time Destroy returns.
  ASSERT_EQ(ExitLog::Count(), 1u);
  // The prefix takes 25 characters, so the full name would have 325; it is cut to 254, which
  // leaves 229 of the 300 n's.
  EXPECT_EQ(ExitLog::names[0].size(), 254u);
  EXPECT_EQ(ExitLog::names[0].rfind("DISPATCHER.THREAD_EXITED.nnn", 0), 0u);
  EXPECT_EQ(ExitLog::statuses[0], static_cast<zoxqm_u32>(ZOXQM_INVALID_DISPATCHER));
}

TEST_F(DispatchTest, DispatcherCallStatuses) {
  zoxqmDispatcher d = 0;
  const char* name = nullptr;
  EXPECT_QM_STATUS(zoxqmDispatcher_CreateEx(nullptr, q_, -1), ZOXQM_INVALID_ARG);
  // A live id of the wrong type and, on the next line, an id that names nothing are both a bad
  // argument to the create, not an invalid queue.
  EXPECT_QM_STATUS(zoxqmDispatcher_CreateEx(&d, tport_, -1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmDispatcher_CreateEx(&d, 999999, -1), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1));
  ASSERT_QM_OK(zoxqmDispatcher_GetName(d, &name));
  EXPECT_STREQ(name, "dispatcher");
  EXPECT_QM_STATUS(zoxqmDispatcher_SetName(d, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmDispatcher_GetName(d, nullptr), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmDispatcher_Destroy(d));
  // The id is dead after the first destroy, so a second destroy and every other call on it report
  // an invalid dispatcher.
  EXPECT_QM_STATUS(zoxqmDispatcher_Destroy(d), ZOXQM_INVALID_DISPATCHER);
  EXPECT_QM_STATUS(zoxqmDispatcher_Join(d), ZOXQM_INVALID_DISPATCHER);
  EXPECT_QM_STATUS(zoxqmDispatcher_SetName(d, "x"), ZOXQM_INVALID_DISPATCHER);
  EXPECT_QM_STATUS(zoxqmDispatcher_GetName(d, &name), ZOXQM_INVALID_DISPATCHER);
}

struct SelfDestroy {
  zoxqmDispatcher d = 0;
  // Starts with a status the test does not expect, so the later comparison with ZOXQM_OK shows
  // that the callback stored one.
  std::atomic<zoxqm_status> destroyStatus{ZOXQM_NOT_FOUND};
  std::atomic<bool> returned{false};
};

void DestroyOwnDispatcher(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* s = static_cast<SelfDestroy*>(closure);
  // Runs on the very thread it destroys, so the call must not wait for that thread to end;
  // returned records that it came back.
  s->destroyStatus = zoxqmDispatcher_Destroy(s->d);
  s->returned = true;
}

TEST_F(DispatchTest, DispatcherDestroyedFromItsOwnCallback) {
  ExitLog::Install();
  SelfDestroy self;
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_IO_EVENT, q_, DestroyOwnDispatcher, &self);
  ASSERT_NE(ev, nullptr);
  zoxqmEvent id = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(ev, &id));
  // The event fires after the create has returned, so self.d already holds the id when the
  // callback reads it.
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&self.d, q_, -1));
  ASSERT_QM_OK(Fire(id));
  // The advisory is sent by the thread as it ends, after the callback, so both results are in
  // place once it is counted.
  ASSERT_TRUE(WaitFor([&] { return ExitLog::Count() == 1; }));
  EXPECT_TRUE(self.returned);
  EXPECT_EQ(self.destroyStatus.load(), ZOXQM_OK);
  EXPECT_EQ(ExitLog::statuses[0], static_cast<zoxqm_u32>(ZOXQM_INVALID_DISPATCHER));
  EXPECT_QM_STATUS(zoxqmDispatcher_Join(self.d), ZOXQM_INVALID_DISPATCHER);
  EXPECT_QM_OK(zoxqmEvent_Destroy(id));
}

// A dispatcher thread goes on from one message to the next in one hold of
// the consumer lock; a stop asked for by a callback still ends it after
// that callback, leaving the rest queued for whoever dispatches next.
struct StopAtFirst {
  std::atomic<zoxqmDispatcher> d{0};  // set once the create returned
  std::atomic<int> calls{0};
  static void Cb(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* s = static_cast<StopAtFirst*>(closure);
    // The first call alone asks for the stop. A later one would just raise the count, which the
    // test expects to stay at 1.
    if (s->calls.fetch_add(1) != 0) return;
    while (s->d.load() == 0) std::this_thread::yield();
    (void)zoxqmDispatcher_Destroy(s->d.load());
  }
};

TEST_F(DispatchTest, ADispatcherStoppedByACallbackLeavesTheRestQueued) {
  ExitLog::Install();
  constexpr zoxqm_u32 kQueued = 20;
  StopAtFirst stop;
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, q_, StopAtFirst::Cb, ZOXQM_PROCESS_TRANSPORT,
                                         "stop.first", &stop));
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "stop.first"));
  // All 20 are sent before a dispatcher exists, so they are queued together when its thread
  // starts.
  for (zoxqm_u32 i = 0; i < kQueued; ++i)
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
  zoxqmMsg_Destroy(m);
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1));
  // The thread can reach the callback before the create has returned, so the id is published here
  // and the callback spins until it sees it.
  stop.d.store(d);
  ASSERT_TRUE(WaitFor([&] { return ExitLog::Count() == 1; }));
  EXPECT_EQ(stop.calls.load(), 1);
  zoxqm_u32 left = 0;
  ASSERT_QM_OK(zoxqmQueue_GetCount(q_, &left));
  // One message was delivered, so 19 of the 20 remain.
  EXPECT_EQ(left, kQueued - 1);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
}

TEST_F(DispatchTest, GroupDispatcherStopsOnDestroy) {
  ExitLog::Install();
  zoxqmQueueGroup g = 0;
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&g));
  ASSERT_QM_OK(zoxqmQueueGroup_Add(g, q_));
  zoxqmDispatcher d = 0;
  // Started while the group has nothing to serve, so the firing below has to reach a dispatcher of
  // the group through the member queue.
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, g, -1));
  int calls = 0;
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_IO_EVENT, q_, CountCb, &calls);
  zoxqmEvent id = 0;
  ASSERT_QM_OK(_zoxqmObjectId_Set(ev, &id));
  ASSERT_QM_OK(Fire(id));
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&calls, __ATOMIC_SEQ_CST) == 1; }));
  ASSERT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_EQ(ExitLog::Count(), 1u);
  EXPECT_QM_OK(zoxqmEvent_Destroy(id));
  EXPECT_QM_OK(zoxqmQueueGroup_Destroy(g));
}

}  // namespace

namespace {

// An idle dispatch first watches for work for a few microseconds before it
// sleeps; a stop request (whose broadcast nobody waits for meanwhile) must
// end it wherever it lands in that window.
TEST_F(DispatchTest, StopRequestEndsADispatchWatchingForWork) {
  // The delay before the stop is round % 50 microseconds, so 300 rounds try each delay from 0 to
  // 49 six times, to land the request at different points of the dispatch.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    zoxqm_u32 slot = 0;
    std::atomic<bool> entered{false};
    std::promise<zoxqm_status> result;
    std::future<zoxqm_status> done = result.get_future();
    std::thread dispatcher([&] {
      // The key is thread-local, so it must be set on the thread that dispatches. It is cleared
      // there too, before slot goes out of scope.
      _zoxqmDispatchable_SetThreadKey(&slot);
      entered = true;
      const zoxqm_status s = zoxqmQueue_TimedDispatch(q, 30.0);
      _zoxqmDispatchable_SetThreadKey(nullptr);
      result.set_value(s);
    });
    while (!entered) std::this_thread::yield();
    // Spins instead of sleeping, because a sleep could overshoot a delay of a few microseconds by
    // far.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 50);
    while (std::chrono::steady_clock::now() < until) {
    }
    // The slot is written before the signal. The other way round, the thread could wake, find the
    // slot still 0 and go back to waiting with no further signal to come.
    __atomic_store_n(&slot, q, __ATOMIC_RELEASE);
    ASSERT_QM_OK(_zoxqmDispatchable_Signal(q));
    // The limit of 5 s is well below the dispatch's own 30 s, so a missed stop shows up as not
    // ready and cannot pass as a timeout.
    const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    ASSERT_QM_OK(zoxqmQueue_Destroy(q));  // ends a dispatch that missed the stop
    dispatcher.join();
    // One missed stop is enough to fail the test; going on could cost 5 s for each further round.
    if (!ended) break;
    // A stopped dispatch reports ZOXQM_OK, not a timeout.
    EXPECT_QM_OK(done.get());
  }
}

// A listener whose transport went is asked for it (which forgets the
// transport) while a dispatcher delivers to it: both threads use the
// listener's transport field.
TEST_F(DispatchTest, ForgettingAGoneTransportRacesNoDispatch) {
  // Static so that the callback below, a lambda without captures, can use it; it is reset because
  // a static keeps its value if the test runs again in the same process.
  static std::atomic<int> delivered{0};
  delivered = 0;
  const zoxqmEvent l =
      RegularListener([](zoxqmEvent, zoxqmMsg, void*) { delivered.fetch_add(1); }, nullptr, false);
  constexpr int kMsgs = 200;
  for (int i = 0; i < kMsgs; ++i) ASSERT_QM_OK(Deliver(l, NewMsg()));
  // The transport goes.
  void* p = nullptr;
  // Takes the id out of the table, so from here on a lookup of the listener's transport fails, on
  // the dispatching thread as well as on this one.
  ASSERT_QM_OK(
      _zoxqmObjectId_GetEx(tport_, ZOXQM_OBJ_TRANSPORT, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE));
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  std::thread dispatcher([&] {
    while (zoxqmQueue_TimedDispatch(q_, 0) == ZOXQM_OK) {
    }
  });
  // Starts nonzero so that the loop asks at least once. It ends when the getter hands back 0,
  // which means the listener has forgotten its transport; every call, that one included, must
  // report an invalid transport.
  zoxqmTransport t = 1;
  while (t != 0) {
    EXPECT_QM_STATUS(zoxqmEvent_GetListenerTransport(l, &t), ZOXQM_INVALID_TRANSPORT);
  }
  dispatcher.join();
  EXPECT_QM_OK(zoxqmEvent_Destroy(l));
}

}  // namespace
