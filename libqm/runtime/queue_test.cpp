// ctest-labels: unit concurrency
// Queues: argument order of the limit policy, every limit policy with
// sequences of listener and timer firings, the advisory, batch posts,
// destroy and poll queues.
#include "libqm/runtime/queue.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libqm/runtime/rt_testing.hpp"

namespace {

using namespace zoxqm::rt::testing;

// The queue under test is created anew for each test and named "orders", because LimitPolicyTest
// checks that an advisory carries the name of the queue that hit its limit. A new fixture member
// that uses the library belongs between the base class's SetUp and TearDown calls.
class QueueTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueue_Create(&q_));
    ASSERT_QM_OK(zoxqmQueue_SetName(q_, "orders"));
    AdvisoryLog::Install();
  }
  // The queue goes before the library is closed, the reverse of SetUp. Its status is not asserted,
  // so a failed SetUp can still be torn down.
  void TearDown() override {
    zoxqmQueue_Destroy(q_);
    OpenLibrary::TearDown();
  }
  zoxqmQueue q_ = 0;
};

// The rows run in order against the same q_, so each accepted row replaces the policy set by the
// one before. The last row must stay an accepted one with 5 and 1, since the getter checks below
// read back exactly that.
TEST_F(QueueTest, SetLimitPolicyChecksInOrder) {
  zoxqmQueue poll = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  // An id that the tests expect to match no queue, so it separates ZOXQM_INVALID_QUEUE from the
  // ZOXQM_NOT_PERMITTED given for queue 1 and poll queues, which do exist.
  const zoxqmQueue gone = 0xFFFFFF00u;
  struct Case {
    const char* name;
    zoxqmQueue queue;
    zoxqm_u32 policy, max, amount;
    zoxqm_status want;
  } cases[] = {
      {"NEW needs amount 1", q_, ZOXQMQUEUE_DISCARD_NEW, 10, 2, ZOXQM_ARG_CONFLICT},
      {"NONE with a limit", q_, ZOXQMQUEUE_DISCARD_NONE, 10, 0, ZOXQM_ARG_CONFLICT},
      {"NONE with an amount", q_, ZOXQMQUEUE_DISCARD_NONE, 0, 1, ZOXQM_ARG_CONFLICT},
      {"limit 0", q_, ZOXQMQUEUE_DISCARD_FIRST, 0, 0, ZOXQM_ARG_CONFLICT},
      {"amount above limit", q_, ZOXQMQUEUE_DISCARD_LAST, 2, 3, ZOXQM_ARG_CONFLICT},
      // The value conflict is found before the queue is looked at.
      {"conflict on queue 1", 1, ZOXQMQUEUE_DISCARD_NEW, 10, 2, ZOXQM_ARG_CONFLICT},
      {"conflict on a bad id", gone, ZOXQMQUEUE_DISCARD_FIRST, 0, 0, ZOXQM_ARG_CONFLICT},
      {"queue 1", 1, ZOXQMQUEUE_DISCARD_FIRST, 3, 1, ZOXQM_NOT_PERMITTED},
      {"bad id", gone, ZOXQMQUEUE_DISCARD_FIRST, 3, 1, ZOXQM_INVALID_QUEUE},
      {"poll queue", poll, ZOXQMQUEUE_DISCARD_FIRST, 3, 1, ZOXQM_NOT_PERMITTED},
      {"value above 3 accepted", q_, 7, 3, 1, ZOXQM_OK},
      {"NONE", q_, ZOXQMQUEUE_DISCARD_NONE, 0, 0, ZOXQM_OK},
      {"NEW", q_, ZOXQMQUEUE_DISCARD_NEW, 5, 1, ZOXQM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy is kept as a plain number in the table and cast here, so that 7, which is no
    // named policy, can be passed too.
    EXPECT_QM_STATUS(zoxqmQueue_SetLimitPolicy(
                         c.queue, static_cast<zoxqmQueueLimitPolicy>(c.policy), c.max, c.amount),
                     c.want);
  }
  zoxqmQueueLimitPolicy p;
  zoxqm_u32 max = 0, amount = 0;
  ASSERT_QM_OK(zoxqmQueue_GetLimitPolicy(q_, &p, &max, &amount));
  EXPECT_EQ(p, ZOXQMQUEUE_DISCARD_NEW);
  EXPECT_EQ(max, 5u);
  EXPECT_EQ(amount, 1u);
  // One missing out pointer is enough for the getter to refuse, even though the queue is valid and
  // the other two pointers are good.
  EXPECT_QM_STATUS(zoxqmQueue_GetLimitPolicy(q_, &p, nullptr, &amount), ZOXQM_INVALID_ARG);
  EXPECT_QM_OK(_zoxqmPollQueue_Destroy(poll));
}

// A sequence of firings: 'L' a listener message, 'T' a timer firing. The
// queue then holds `want` (the labels in order) and `advisories` limit
// advisories were sent.
struct LimitCase {
  const char* name;
  // The policy is numeric so that a row can hold a value above the named ones. In the rows below 0
  // is NONE, 1 NEW, 2 FIRST and 3 LAST.
  zoxqm_u32 policy, max, amount;
  const char* sequence;
  const char* want;
  size_t advisories;
};

// QueueTest already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class LimitPolicyTest : public QueueTest, public ::testing::WithParamInterface<LimitCase> {};

// Messages carry no text to compare, so the test names each one by its address as it enters the
// queue and at the end spells out the queue's content as a string. Numbers are handed out per kind
// and are used up by discarded messages too: under FIRST with limit 3 and amount 2, "LLLL" ends as
// "L3 L4".
TEST_P(LimitPolicyTest, KeepsWhatThePolicySays) {
  const LimitCase& c = GetParam();
  ASSERT_QM_OK(
      zoxqmQueue_SetLimitPolicy(q_, static_cast<zoxqmQueueLimitPolicy>(c.policy), c.max, c.amount));
  const zoxqmEvent listener = MakeListener(q_);
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q_, NoopCallback, 60, nullptr));
  std::map<zoxqmMsg, std::string> label;
  int nL = 0, nT = 0;
  for (const char* s = c.sequence; *s != '\0'; ++s) {
    // Pooled messages come back at the same addresses: forget the labels of
    // messages that left the queue.
    const std::vector<zoxqmMsg> before = Queued(q_);
    // The erase call returns the next iterator, which keeps the walk valid while entries vanish. A
    // stale label would do most harm in a T step: a firing that reuses the address would count as
    // already labelled and show up under the old name.
    for (auto it = label.begin(); it != label.end();)
      it = std::find(before.begin(), before.end(), it->first) == before.end() ? label.erase(it)
                                                                              : std::next(it);
    if (*s == 'L') {
      zoxqmMsg m = NewMsg();
      // The label is set before the delivery because the message may be discarded by it, after
      // which the pointer no longer belongs to the test.
      label[m] = "L" + std::to_string(++nL);
      ASSERT_QM_OK(Deliver(listener, m));
    } else {
      ASSERT_QM_OK(Fire(timer));
      // Fire does not hand back the message it queued, so the new firing is recognised as the one
      // queued message that has no label yet.
      for (zoxqmMsg m : Queued(q_))
        if (label.count(m) == 0) label[m] = "T" + std::to_string(++nT);
    }
  }
  std::string got;
  for (zoxqmMsg m : Queued(q_)) got += (got.empty() ? "" : " ") + label[m];
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(AdvisoryLog::names.size(), c.advisories);
  for (const std::string& n : AdvisoryLog::names) EXPECT_EQ(n, "orders");
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
  EXPECT_QM_OK(zoxqmEvent_Destroy(timer));
}

// Timer firings count towards the limit but are not discarded. With "TTLLL", limit 4 and amount 2,
// T1 T2 L1 L2 fill the queue; L3 then removes L1 and L2, the oldest listener messages, leaving T1
// T2 L3. A post that finds the queue full raises one advisory however many messages go, even none:
// "TTL" with limit 2 has nothing to discard, so L1 is queued as a third message and still counts
// 1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LimitPolicyTest,
    ::testing::Values(LimitCase{"NoneNeverLimits", 0, 0, 0, "LLLLT", "L1 L2 L3 L4 T1", 0},
                      LimitCase{"NewDropsTheNewListenerMessage", 1, 2, 1, "LLL", "L1 L2", 1},
                      LimitCase{"NewQueuesTimersBeyondTheLimit", 1, 2, 1, "LLLT", "L1 L2 T1", 2},
                      LimitCase{"FirstDropsTheOldest", 2, 3, 2, "LLLL", "L3 L4", 1},
                      LimitCase{"LastDropsTheNewestQueued", 3, 3, 2, "LLLL", "L1 L4", 1},
                      LimitCase{"FirstSkipsTimerFirings", 2, 4, 2, "TTLLL", "T1 T2 L3", 1},
                      LimitCase{"LastSkipsTimerFirings", 3, 3, 2, "LTTL", "T1 T2 L2", 1},
                      LimitCase{"FirstWithOnlyTimersQueuesBeyond", 2, 2, 1, "TTL", "T1 T2 L1", 1},
                      LimitCase{"AboveThreeLimitsButDiscardsNothing", 7, 2, 1, "LLL", "L1 L2 L3",
                                1}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return i.param.name; });

// Setting a policy on a queue above its limit runs a single discard of the given amount. Five
// messages with limit 2 and amount 1 become four, not two, and since no post hit the limit there
// is no advisory.
TEST_F(QueueTest, LoweringTheLimitDiscardsOnceNotDownToIt) {
  const zoxqmEvent listener = MakeListener(q_);
  for (int i = 0; i < 5; ++i) ASSERT_QM_OK(Deliver(listener, NewMsg()));
  const std::vector<zoxqmMsg> all = Queued(q_);
  ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q_, ZOXQMQUEUE_DISCARD_FIRST, 2, 1));
  const std::vector<zoxqmMsg> left = Queued(q_);
  EXPECT_EQ(left, std::vector<zoxqmMsg>(all.begin() + 1, all.end()));
  EXPECT_TRUE(AdvisoryLog::names.empty());
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
}

TEST_F(QueueTest, TheLimitAdvisoryItselfIsAlwaysQueued) {
  struct Case {
    const char* name;
    zoxqmQueueLimitPolicy policy;
    // The queue is filled to exactly its limit in each row, so the advisory message always meets a
    // full queue.
    zoxqm_u32 max, amount, queuedBefore;
    std::vector<int> want;  // indexes of the earlier messages kept
  } cases[] = {
      // NEW makes room at the end.
      {"new", ZOXQMQUEUE_DISCARD_NEW, 2, 1, 2, {0}},
      // A discard of 1 takes 2 this once, so the message that raised the
      // advisory finds a place too.
      {"first", ZOXQMQUEUE_DISCARD_FIRST, 3, 1, 3, {2}},
      {"last", ZOXQMQUEUE_DISCARD_LAST, 3, 1, 3, {0}},
      {"first, amount 3", ZOXQMQUEUE_DISCARD_FIRST, 3, 3, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    const zoxqmEvent listener = MakeListener(q);
    for (zoxqm_u32 i = 0; i < c.queuedBefore; ++i) ASSERT_QM_OK(Deliver(listener, NewMsg()));
    ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q, c.policy, c.max, c.amount));
    // Taken after the policy was set, so the indexes in `want` count what survived that call. The
    // "first" row uses index 2 of three messages, so setting a limit equal to the current count
    // must discard nothing.
    const std::vector<zoxqmMsg> before = Queued(q);
    zoxqmMsg adv = NewMsg();
    // The mark is what sets this message apart from an ordinary post: it gets a place even under
    // NEW, and it must not raise a further advisory, which would otherwise feed on itself while
    // the queue stays full.
    _zoxqmQueueItem_SetLimitAdvisory(adv);
    AdvisoryLog::Install();
    ASSERT_QM_OK(Deliver(listener, adv));
    std::vector<zoxqmMsg> want;
    for (int i : c.want) want.push_back(before[i]);
    want.push_back(adv);
    EXPECT_EQ(Queued(q), want);
    EXPECT_TRUE(AdvisoryLog::names.empty());
    zoxqmQueueLimitPolicy p;
    zoxqm_u32 max = 0, amount = 0;
    ASSERT_QM_OK(zoxqmQueue_GetLimitPolicy(q, &p, &max, &amount));
    EXPECT_EQ(amount, c.amount);  // the stored amount is the user's
    EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

TEST_F(QueueTest, BatchPostAppliesTheLimitPerMessage) {
  ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q_, ZOXQMQUEUE_DISCARD_NEW, 2, 1));
  const zoxqmEvent a = MakeListener(q_);
  const zoxqmEvent b = MakeListener(q_);
  const zoxqmEvent gone = MakeListener(q_);
  ASSERT_QM_OK(zoxqmEvent_Destroy(gone));
  int hookRuns = 0;
  ASSERT_QM_OK(zoxqmQueue_SetHook(
      q_, [](zoxqmQueue, void* c) { ++*static_cast<int*>(c); }, &hookRuns));
  // The message for the destroyed listener is dropped without using up a place: posts 0 and 2 fill
  // the limit of 2, then posts 3 and 4 are refused with one advisory each. The hook runs for the
  // two messages queued, not for the five posted.
  std::vector<_zoxqmQueuePostRec> posts = {
      {a, NewMsg()}, {gone, NewMsg()}, {b, NewMsg()}, {a, NewMsg()}, {b, NewMsg()}};
  ASSERT_QM_OK(_zoxqmQueue_PostMultiple(q_, posts.data(), posts.size()));
  EXPECT_EQ(Queued(q_), (std::vector<zoxqmMsg>{posts[0].msg, posts[2].msg}));
  EXPECT_EQ(AdvisoryLog::names.size(), 2u);
  EXPECT_EQ(hookRuns, 2);
  for (zoxqmMsg m : Queued(q_)) {
    EXPECT_EQ(_zoxqmQueueItem_EventId(m), m == posts[0].msg ? a : b);
  }
  // A batch for a queue that is gone is released whole.
  std::vector<_zoxqmQueuePostRec> lost = {{a, NewMsg()}, {b, NewMsg()}};
  EXPECT_QM_STATUS(_zoxqmQueue_PostMultiple(0xFFFFFF00u, lost.data(), 2), ZOXQM_INVALID_QUEUE);
  EXPECT_QM_OK(zoxqmEvent_Destroy(a));
  EXPECT_QM_OK(zoxqmEvent_Destroy(b));
}

// Delivery posts by event record: a record whose event was destroyed after
// the poster took its reference loses its message, the rest keep order.
TEST_F(QueueTest, BatchPostByRecordDropsDestroyedEvents) {
  const zoxqmEvent a = MakeListener(q_);
  const zoxqmEvent gone = MakeListener(q_);
  void* ra = nullptr;
  void* rgone = nullptr;
  // Each lookup takes a reference that keeps the record valid after its id is destroyed, which is
  // why evGone can still be passed in below. Each one needs its own release at the end of the
  // test.
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(a, ZOXQM_OBJ_EVENT, &ra, ZOXQM_FALSE, 0));
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(gone, ZOXQM_OBJ_EVENT, &rgone, ZOXQM_FALSE, 0));
  ASSERT_QM_OK(zoxqmEvent_Destroy(gone));
  int hookRuns = 0;
  ASSERT_QM_OK(zoxqmQueue_SetHook(
      q_, [](zoxqmQueue, void* c) { ++*static_cast<int*>(c); }, &hookRuns));
  auto* evA = static_cast<_zoxqmEvent>(ra);
  auto* evGone = static_cast<_zoxqmEvent>(rgone);
  void* rq = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(q_, ZOXQM_OBJ_QUEUE, &rq, ZOXQM_FALSE, 0));
  auto* qrec = static_cast<_zoxqmQueue>(rq);
  // The last record has an event but no message. It is passed over without failing the batch, so
  // the call returns ZOXQM_OK and the hook still runs just twice.
  std::vector<_zoxqmQueueEventPostRec> posts = {
      {evA, NewMsg()}, {evGone, NewMsg()}, {evA, NewMsg()}, {evA, nullptr}};
  ASSERT_QM_OK(_zoxqmQueue_PostEvents(qrec, posts.data(), posts.size()));
  EXPECT_EQ(Queued(q_), (std::vector<zoxqmMsg>{posts[0].msg, posts[2].msg}));
  for (zoxqmMsg m : Queued(q_)) EXPECT_EQ(_zoxqmQueueItem_EventId(m), a);
  EXPECT_EQ(hookRuns, 2);
  // A batch for a queue destroyed meanwhile (its record still held) or for
  // none is released whole.
  zoxqmQueue other = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&other));
  void* ro = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(other, ZOXQM_OBJ_QUEUE, &ro, ZOXQM_FALSE, 0));
  ASSERT_QM_OK(zoxqmQueue_Destroy(other));
  std::vector<_zoxqmQueueEventPostRec> lost = {{evA, NewMsg()}, {evA, NewMsg()}};
  EXPECT_QM_STATUS(_zoxqmQueue_PostEvents(static_cast<_zoxqmQueue>(ro), lost.data(), 2),
                   ZOXQM_INVALID_QUEUE);
  std::vector<_zoxqmQueueEventPostRec> none = {{evA, NewMsg()}};
  EXPECT_QM_STATUS(_zoxqmQueue_PostEvents(nullptr, none.data(), 1), ZOXQM_INVALID_QUEUE);
  // A null array with a nonzero count is an argument error, even for a live queue.
  EXPECT_QM_STATUS(_zoxqmQueue_PostEvents(qrec, nullptr, 1), ZOXQM_INVALID_ARG);
  _zoxqmObjectId_ReleaseEx(ro, ZOXQM_FALSE);
  _zoxqmObjectId_ReleaseEx(rq, ZOXQM_FALSE);
  _zoxqmObjectId_ReleaseEx(ra, ZOXQM_FALSE);
  _zoxqmObjectId_ReleaseEx(rgone, ZOXQM_FALSE);
  EXPECT_QM_OK(zoxqmEvent_Destroy(a));
}

TEST_F(QueueTest, PropertiesAndTheirStatuses) {
  zoxqmQueue fresh = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&fresh));
  const char* name = nullptr;
  ASSERT_QM_OK(zoxqmQueue_GetName(fresh, &name));
  EXPECT_STREQ(name, "zoxqmQueue");
  ASSERT_QM_OK(zoxqmQueue_GetName(1, &name));
  EXPECT_STREQ(name, "Default Queue");
  zoxqm_u32 prio = 0;
  ASSERT_QM_OK(zoxqmQueue_GetPriority(fresh, &prio));
  EXPECT_EQ(prio, 1u);
  ASSERT_QM_OK(zoxqmQueue_DestroyEx(fresh, nullptr, nullptr));
  struct Case {
    const char* name;
    zoxqm_status got, want;
  } cases[] = {
      {"create out NULL", zoxqmQueue_Create(nullptr), ZOXQM_INVALID_ARG},
      {"destroy queue 1", zoxqmQueue_Destroy(1), ZOXQM_NOT_PERMITTED},
      {"destroy twice", zoxqmQueue_Destroy(fresh), ZOXQM_INVALID_QUEUE},
      {"name NULL", zoxqmQueue_SetName(q_, nullptr), ZOXQM_INVALID_ARG},
      {"name of a gone queue", zoxqmQueue_SetName(fresh, "x"), ZOXQM_INVALID_QUEUE},
      {"count out NULL", zoxqmQueue_GetCount(q_, nullptr), ZOXQM_INVALID_ARG},
      {"priority out NULL", zoxqmQueue_GetPriority(q_, nullptr), ZOXQM_INVALID_ARG},
      {"hook out NULL", zoxqmQueue_GetHook(q_, nullptr), ZOXQM_INVALID_ARG},
      {"remove a group not joined", zoxqmQueue_RemoveGroup(q_, 5000), ZOXQM_INVALID_QUEUE_GROUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(QueueTest, DestroyRunsTheCompletionAndReleasesWhatIsQueued) {
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  const zoxqmEvent listener = MakeListener(q);
  for (int i = 0; i < 3; ++i) ASSERT_QM_OK(Deliver(listener, NewMsg()));
  // A lambda passed as a plain function pointer cannot capture, so its results go to static
  // variables. `completed` is reset before use, so a repeated run in the same process cannot pass
  // on an old value.
  static zoxqmQueue completed;
  static void* completedWith;
  completed = 0;
  int token = 0;
  ASSERT_QM_OK(zoxqmQueue_DestroyEx(
      q,
      [](zoxqmQueue id, void* c) {
        completed = id;
        completedWith = c;
      },
      &token));
  // The test creates no dispatcher for this queue, and it expects the completion to have run by
  // the time DestroyEx returns, so there is no wait here.
  EXPECT_EQ(completed, q);
  EXPECT_EQ(completedWith, &token);
  zoxqm_u32 n = 0;
  EXPECT_QM_STATUS(zoxqmQueue_GetCount(q, &n), ZOXQM_INVALID_QUEUE);
  // Posting for an event whose queue is gone is refused.
  EXPECT_QM_STATUS(Deliver(listener, NewMsg()), ZOXQM_INVALID_QUEUE);
  // The listener outlives its queue: destroying the queue does not destroy the event, and its id
  // still has to be given back.
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
}

TEST_F(QueueTest, PollQueueTakesMessagesOfLiveEvents) {
  zoxqmQueue poll = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  zoxqmMsg out[4] = {};
  // Starts at a nonzero value so that the check below proves the timeout wrote 0 to it.
  zoxqm_u32 count = 7;
  EXPECT_QM_STATUS(_zoxqmPollQueue_GetNMessages(poll, out, 4, &count, 0), ZOXQM_TIMEOUT);
  EXPECT_EQ(count, 0u);
  EXPECT_QM_STATUS(_zoxqmPollQueue_GetNMessages(q_, out, 4, &count, 0), ZOXQM_NOT_PERMITTED);
  EXPECT_QM_STATUS(_zoxqmPollQueue_GetNMessages(poll, nullptr, 4, &count, 0), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(zoxqmQueue_SetHook(poll, nullptr, nullptr), ZOXQM_NOT_PERMITTED);

  const zoxqmEvent live = MakeListener(poll);
  const zoxqmEvent dying = MakeListener(poll);
  zoxqmMsg m1 = NewMsg(), m2 = NewMsg(), m3 = NewMsg();
  ASSERT_QM_OK(Deliver(live, m1));
  ASSERT_QM_OK(Deliver(dying, m2));
  ASSERT_QM_OK(Deliver(live, m3));
  // Asking for no messages succeeds at once with a count of 0, even with a timeout of -1, and
  // leaves all three messages queued.
  ASSERT_QM_OK(_zoxqmPollQueue_GetNMessages(poll, out, 0, &count, -1));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Queued(poll).size(), 3u);
  ASSERT_QM_OK(zoxqmEvent_Destroy(dying));
  // Room for four and three messages posted, but m2 belongs to the destroyed event, so the take
  // skips it and returns m1 and m3. The queue is empty afterwards, so m2 has left it as well.
  ASSERT_QM_OK(_zoxqmPollQueue_GetNMessages(poll, out, 4, &count, 1.0));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0], m1);
  EXPECT_EQ(out[1], m3);
  // Messages taken from a poll queue belong to the caller, who must release each one.
  for (zoxqm_u32 i = 0; i < count; ++i) _zoxqmQueueItem_Release(out[i]);
  EXPECT_TRUE(Queued(poll).empty());
  EXPECT_QM_OK(zoxqmEvent_Destroy(live));
  EXPECT_QM_OK(_zoxqmPollQueue_Destroy(poll));
}

// Posts taken in bursts while the consumer's ring holds older messages
// and has wrapped round (and grows while wrapped): every take keeps
// arrival order, whatever the burst's length and where it falls.
TEST_F(QueueTest, TakesKeepArrivalOrderAcrossRingWrapsAndGrowth) {
  zoxqmQueue poll = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  const zoxqmEvent ev = MakeListener(poll);
  struct Round {
    zoxqm_u32 post;
    zoxqm_u32 take;
  };
  // The backlog after each round is 1, 2, 2, 3, 5, 6, 10, 6, 17, 15, 5, 5 and 0. It rises and
  // falls so that takes begin at varying places and bursts of 31 and 40 arrive on top of older
  // messages. Each round that takes has at least one message waiting; an edit that breaks this
  // makes the take time out and the assertion fail.
  const Round rounds[] = {{3, 2}, {5, 4},   {1, 1}, {6, 5},   {2, 0}, {7, 6}, {13, 9},
                          {4, 8}, {31, 20}, {1, 3}, {40, 50}, {9, 9}, {0, 7}};
  std::vector<zoxqmMsg> expected;  // posted, not yet taken, oldest first
  for (const Round& r : rounds) {
    for (zoxqm_u32 i = 0; i < r.post; ++i) {
      zoxqmMsg m = NewMsg();
      ASSERT_QM_OK(Deliver(ev, m));
      expected.push_back(m);
    }
    std::vector<zoxqmMsg> out(r.take + 1);
    zoxqm_u32 count = 0;
    if (r.take > 0) ASSERT_QM_OK(_zoxqmPollQueue_GetNMessages(poll, out.data(), r.take, &count, 0));
    // A take may ask for more than is there and gets what is queued: the last round asks for 7
    // with 5 left and receives 5. A round that takes 0 skips the call, and count stays 0.
    ASSERT_EQ(count, std::min<size_t>(r.take, expected.size()));
    for (zoxqm_u32 i = 0; i < count; ++i) {
      EXPECT_EQ(out[i], expected[i]) << "post " << r.post << " take " << r.take << " at " << i;
      // Released only after the comparison. A later NewMsg may return the same address, which does
      // no harm because `expected` holds only messages not yet taken.
      _zoxqmQueueItem_Release(out[i]);
    }
    expected.erase(expected.begin(), expected.begin() + count);
  }
  EXPECT_EQ(Queued(poll), expected);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
  EXPECT_QM_OK(_zoxqmPollQueue_Destroy(poll));
}

}  // namespace
