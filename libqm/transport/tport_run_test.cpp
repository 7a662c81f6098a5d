// ctest-labels: unit concurrency
// A run of messages sent on the process transport at once: statuses, each
// message on its own account, order per listener over runs longer than one
// post, and a dispatcher asleep on the listener's queue waking to the whole
// run rather than to its first message.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqm/transport/transport.h"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

zoxqmMsg Numbered(const char* subject, zoxqm_u32 n) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  if (subject != nullptr) zoxqmMsg_SetSendSubject(m, subject);
  zoxqmMsg_AddU32Ex(m, "n", n, 0);
  return m;
}

struct Seen {
  std::vector<std::string> subjects;
  std::vector<zoxqm_u32> numbers;
  zoxqmQueue queue = 0;
  std::atomic<zoxqm_u32> calls{0};
  zoxqm_u32 queuedAtFirst = 0;  // what the queue held when the first ran
};

void Record(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* s = static_cast<Seen*>(closure);
  const char* subject = nullptr;
  zoxqm_u32 n = 0;
  zoxqmMsg_GetSendSubject(msg, &subject);
  zoxqmMsg_GetU32Ex(msg, "n", &n, 0);
  if (s->calls.load() == 0 && s->queue != 0) zoxqmQueue_GetCount(s->queue, &s->queuedAtFirst);
  s->subjects.push_back(subject != nullptr ? subject : "");
  s->numbers.push_back(n);
  ++s->calls;
}

void Drain(zoxqmQueue q) {
  zoxqm_u32 n = 0;
  while (zoxqmQueue_GetCount(q, &n) == ZOXQM_OK && n > 0) zoxqmQueue_TimedDispatch(q, 0);
}

class ProcessRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  void TearDown() override {
    for (zoxqmMsg m : made_)
      if (m != nullptr) zoxqmMsg_Destroy(m);
    EXPECT_QM_OK(zoxqm_Close());
  }
  zoxqmMsg make(const char* subject, zoxqm_u32 n) {
    made_.push_back(Numbered(subject, n));
    return made_.back();
  }
  std::vector<zoxqmMsg> made_;
};

TEST_F(ProcessRun, Statuses) {
  zoxqmMsg one[] = {make("R.1", 1)};
  EXPECT_QM_STATUS(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, nullptr, 1),
                   ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmTransport_SendProcessRun(4242, one, 1), ZOXQM_INVALID_TRANSPORT);
  // Nothing to send, or nobody listening: no failure.
  EXPECT_QM_OK(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, one, 0));
  EXPECT_QM_OK(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, one, 1));
}

// A message that fails costs only itself (zoxqmTransport_Sendv stops at
// the first), the others arrive in order, and the status is the last
// failure's.
TEST_F(ProcessRun, EachMessageOnItsOwnAccount) {
  Seen seen;
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, q, Record, ZOXQM_PROCESS_TRANSPORT, "R.>", &seen));
  zoxqmMsg msgs[] = {make("R.1", 1),        nullptr,       make("R.2", 2), make(nullptr, 0),
                     make("_QM.INFO.X", 0), make("R.3", 3)};
  EXPECT_QM_STATUS(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, msgs, 6),
                   ZOXQM_INVALID_SUBJECT);
  Drain(q);
  EXPECT_EQ(seen.numbers, (std::vector<zoxqm_u32>{1, 2, 3}));
  // The caller keeps its messages: they can be sent again.
  seen.numbers.clear();
  zoxqmMsg again[] = {msgs[0], msgs[5]};
  EXPECT_QM_OK(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, again, 2));
  Drain(q);
  EXPECT_EQ(seen.numbers, (std::vector<zoxqm_u32>{1, 3}));
  zoxqmQueue_Destroy(q);
}

// Longer than one post, on two subjects in turns to listeners on two
// queues and one wildcard listener on both: every message once per
// listener, each listener's in the order sent.
TEST_F(ProcessRun, LongRunsKeepEachListenersOrder) {
  Seen a, b, all;
  zoxqmQueue qa = 0, qb = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&qa));
  ASSERT_QM_OK(zoxqmQueue_Create(&qb));
  zoxqmEvent ea = 0, eb = 0, ew = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ea, qa, Record, ZOXQM_PROCESS_TRANSPORT, "L.a", &a));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&eb, qb, Record, ZOXQM_PROCESS_TRANSPORT, "L.b", &b));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ew, qa, Record, ZOXQM_PROCESS_TRANSPORT, "L.*", &all));
  constexpr zoxqm_u32 kRun = 300;
  std::vector<zoxqmMsg> msgs;
  std::vector<zoxqm_u32> wantA, wantB, wantAll;
  for (zoxqm_u32 i = 0; i < kRun; ++i) {
    // Runs of one subject of varying length, so that both the matching of
    // a run and the change of queue are crossed at every position.
    const bool toA = (i / (1 + i % 7)) % 2 == 0;
    msgs.push_back(make(toA ? "L.a" : "L.b", i));
    (toA ? wantA : wantB).push_back(i);
    wantAll.push_back(i);
  }
  ASSERT_QM_OK(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, msgs.data(), kRun));
  Drain(qa);
  Drain(qb);
  EXPECT_EQ(a.numbers, wantA);
  EXPECT_EQ(b.numbers, wantB);
  EXPECT_EQ(all.numbers, wantAll);
  zoxqmQueue_Destroy(qa);
  zoxqmQueue_Destroy(qb);
}

// A send hook that, at the run's second message, waits for the dispatcher
// to run the first (at most half a second): posted one by one, the first
// would run alone meanwhile. Posted as a run, nothing is posted yet, the
// wait lasts its whole half second and the dispatcher is well asleep when
// the run comes (a dispatcher still on its way into the wait may take what
// is posted as it comes, run or not).
struct SlowSecond {
  Seen* seen = nullptr;
  std::atomic<zoxqm_u32> sent{0};
  static zoxqm_status Hook(zoxqmTransport, zoxqmMsg*, void* closure) {
    auto* self = static_cast<SlowSecond*>(closure);
    if (self->sent++ != 1) return ZOXQM_OK;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (self->seen->calls.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return ZOXQM_OK;
  }
};

// The point of a run: a dispatcher asleep on the listener's queue wakes to
// all of it. Posted one by one, it would run the first before the rest
// arrived (and a queue worker would report that one's completion alone).
TEST_F(ProcessRun, ASleepingDispatcherWakesToTheWholeRun) {
  constexpr zoxqm_u32 kRun = 32;
  Seen seen;
  SlowSecond slow;
  slow.seen = &seen;
  zoxqmTransportHook hook = nullptr;
  ASSERT_QM_OK(zoxqmTransportHook_CreateSendHook(&hook, ZOXQM_PROCESS_TRANSPORT, SlowSecond::Hook,
                                                 nullptr, &slow));
  ASSERT_QM_OK(zoxqmQueue_Create(&seen.queue));
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, seen.queue, Record, ZOXQM_PROCESS_TRANSPORT, "W.x", &seen));
  std::thread dispatcher([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.calls.load() < kRun && std::chrono::steady_clock::now() < until)
      zoxqmQueue_TimedDispatch(seen.queue, 1.0);
  });
  std::vector<zoxqmMsg> msgs;
  for (zoxqm_u32 i = 0; i < kRun; ++i) msgs.push_back(make("W.x", i));
  EXPECT_QM_OK(_zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, msgs.data(), kRun));
  dispatcher.join();
  zoxqmTransportHook_Destroy(hook);
  ASSERT_EQ(seen.calls.load(), kRun);
  EXPECT_EQ(seen.queuedAtFirst, kRun - 1);
  zoxqmQueue_Destroy(seen.queue);
}

}  // namespace
