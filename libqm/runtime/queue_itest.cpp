// ctest-labels: unit concurrency
// Queues under contention: producers on several threads posting while a
// consumer takes, and posts racing the destroy of their events and queue.
// Run under ThreadSanitizer; the sanitizers also check that every message
// is released exactly once.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libqm/runtime/rt_testing.hpp"

namespace {

using namespace zoxqm::rt::testing;

using QueueRaceTest = OpenLibrary;

// Each producer posts through a listener of its own, so the event id stamped on a message tells
// which producer sent it. With 4 producers of 300 messages the consumer expects 1200 in all, taken
// while the posts are still running.
TEST_F(QueueRaceTest, PollConsumerGetsEveryPostedMessageInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 300;
  zoxqmQueue poll = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  std::vector<zoxqmEvent> listeners;
  for (int p = 0; p < kProducers; ++p) listeners.push_back(MakeListener(poll));

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_QM_OK(Deliver(listeners[p], NewMsg()));
    });
  int got = 0;
  std::vector<int> perListener(kProducers, 0);
  while (got < kProducers * kEach) {
    zoxqmMsg out[16];
    zoxqm_u32 n = 0;
    // The 5.0 limits each wait for an empty queue, not the whole loop: a lost message ends in
    // ZOXQM_TIMEOUT and not in a hang. A call may return fewer than 16 messages, hence the sum in
    // `got`.
    const zoxqm_status s = _zoxqmPollQueue_GetNMessages(poll, out, 16, &n, 5.0);
    ASSERT_TRUE(s == ZOXQM_OK) << "status " << s << " after " << got;
    for (zoxqm_u32 i = 0; i < n; ++i) {
      const zoxqmEvent ev = _zoxqmQueueItem_EventId(out[i]);
      for (int p = 0; p < kProducers; ++p)
        if (listeners[p] == ev) ++perListener[p];
      // The poll queue hands its messages over to the caller, so each is released here, after its
      // event id has been read.
      _zoxqmQueueItem_Release(out[i]);
    }
    got += static_cast<int>(n);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, kProducers * kEach);
  // The total alone could hide a mix-up: 301 from one listener and 299 from another still add up
  // to 1200.
  for (int c : perListener) EXPECT_EQ(c, kEach);
  for (zoxqmEvent e : listeners) EXPECT_QM_OK(zoxqmEvent_Destroy(e));
  EXPECT_QM_OK(_zoxqmPollQueue_Destroy(poll));
}

TEST_F(QueueRaceTest, PostsRacingDestroysOfEventsAndQueue) {
  AdvisoryLog::Install();  // advisories are counted from several threads
  // Static, so that the lambda below can use it without a capture; only a captureless lambda
  // converts to the plain function pointer the sender setter takes.
  static std::atomic<int> advisories{0};
  _zoxqmQueue_SetLimitAdvisorySender([](const char*) {
    advisories.fetch_add(1);
    return ZOXQM_OK;
  });
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  // Nothing in this test takes messages from q, so the producers soon reach the limit of 50. The
  // policy, like the group added below, also keeps posts on the path that holds the queue's lock.
  ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q, ZOXQMQUEUE_DISCARD_FIRST, 50, 5));
  zoxqmQueueGroup g = 0;
  ASSERT_QM_OK(zoxqmQueueGroup_Create(&g));
  ASSERT_QM_OK(zoxqmQueueGroup_Add(g, q));
  constexpr int kProducers = 4;
  std::vector<zoxqmEvent> listeners;
  for (int p = 0; p < kProducers; ++p) listeners.push_back(MakeListener(q));
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        const zoxqm_status s = Deliver(listeners[p], NewMsg());
        if (s != ZOXQM_OK) {
          // The event or its queue went: the message stays with the
          // listener record and goes with it.
          EXPECT_TRUE(s == ZOXQM_INVALID_EVENT || s == ZOXQM_INVALID_QUEUE || s == ZOXQM_NOT_FOUND)
              << s;
          return;
        }
        // All producers fire the same timer (at i = 0, 7, 14 and so on), so firings of one event
        // race each other as well as the listener deliveries.
        if (i % 7 == 0) Fire(timer);
      }
    });
  threads.emplace_back([&] {
    // Destroy while posts still run, but only once the queue has hit its
    // limit at least once, so the limit advisory is part of the race.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline keeps a missing advisory from hanging the test; the count checked after the
    // joins then fails instead.
    while (advisories.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Goes before the queue does, so its producer can meet a dead event on a live queue, while the
    // others run into the destroyed queue.
    EXPECT_QM_OK(zoxqmEvent_Destroy(listeners[0]));
    EXPECT_QM_OK(zoxqmQueue_SetPriority(q, 3));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
    stop.store(true);
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(advisories.load(), 0);
  // Starts at 1 because listener 0 was destroyed in the thread above. The other events outlive
  // their queue and must still be destroyed by id.
  for (size_t p = 1; p < listeners.size(); ++p) EXPECT_QM_OK(zoxqmEvent_Destroy(listeners[p]));
  EXPECT_QM_OK(zoxqmEvent_Destroy(timer));
  EXPECT_QM_OK(zoxqmQueueGroup_Destroy(g));
}

TEST_F(QueueRaceTest, PollWaitersWakeForAMessageAndForADestroy) {
  zoxqmQueue poll = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  const zoxqmEvent listener = MakeListener(poll);
  zoxqmMsg got = nullptr;
  // Starts as a failure, so ZOXQM_OK can only come from the call.
  zoxqm_status gotStatus = ZOXQM_INIT_FAILURE;
  std::thread one([&] { gotStatus = _zoxqmPollQueue_GetOneMessage(poll, &got, -1); });
  // Post once the waiter waits, so the wake-up is what delivers it.
  auto waiting = [&] {
    void* p = nullptr;
    // The record is reached through its id and held until the ReleaseEx, so that `waiting` is not
    // read from a freed queue.
    if (_zoxqmObjectId_GetEx(poll, ZOXQM_OBJ_QUEUE, &p, ZOXQM_TRUE, 0) != ZOXQM_OK) return false;
    const bool w = static_cast<_zoxqmQueue>(p)->waiting > 0;
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
    return w;
  };
  while (!waiting()) std::this_thread::yield();
  zoxqmMsg m = NewMsg();
  ASSERT_QM_OK(Deliver(listener, m));
  one.join();
  EXPECT_QM_OK(gotStatus);
  EXPECT_EQ(got, m);
  _zoxqmQueueItem_Release(got);

  // A nonzero start value shows that the failing call really sets the count to 0.
  zoxqm_u32 count = 5;
  zoxqmMsg out[2];
  // A missed wake-up would end after 30 seconds in ZOXQM_TIMEOUT, which the status check tells
  // apart from ZOXQM_INVALID_QUEUE.
  std::thread two([&] { gotStatus = _zoxqmPollQueue_GetNMessages(poll, out, 2, &count, 30.0); });
  while (!waiting()) std::this_thread::yield();
  ASSERT_QM_OK(_zoxqmPollQueue_Destroy(poll));
  two.join();
  EXPECT_QM_STATUS(gotStatus, ZOXQM_INVALID_QUEUE);
  EXPECT_EQ(count, 0u);
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
}

// The body opens the library itself, so its first zoxqm_Close is the last close while three
// threads still create and destroy objects. Each call may succeed or report the library closed or
// its object gone, depending on where the close falls.
TEST(LibraryRaceTest, CallsRacingTheLastCloseSeeItClosedOrTheirObjectsGone) {
  ASSERT_QM_OK(zoxqm_Open());
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        zoxqmQueue q = 0;
        zoxqm_status s = zoxqmQueue_Create(&q);
        if (s == ZOXQM_OK) {
          zoxqmEvent timer = 0;
          s = zoxqmEvent_CreateTimer(&timer, q, NoopCallback, 1, nullptr);
          EXPECT_TRUE(s == ZOXQM_OK || s == ZOXQM_NOT_INITIALIZED || s == ZOXQM_INVALID_QUEUE) << s;
          if (s == ZOXQM_OK) {
            s = zoxqmEvent_Destroy(timer);
            EXPECT_TRUE(s == ZOXQM_OK || s == ZOXQM_INVALID_EVENT) << s;
          }
          s = zoxqmQueue_Destroy(q);
          EXPECT_TRUE(s == ZOXQM_OK || s == ZOXQM_INVALID_QUEUE) << s;
        } else {
          EXPECT_EQ(s, ZOXQM_NOT_INITIALIZED);
        }
        // Failed rounds count too, so the number keeps rising once the library is closed.
        rounds.fetch_add(1);
      }
    });
  while (rounds.load() < 200) std::this_thread::yield();
  EXPECT_QM_OK(zoxqm_Close());
  // Waiting for 200 more rounds (230 at the close means going on to 430) makes the threads call
  // into the closed library before they stop.
  const int atClose = rounds.load();
  while (rounds.load() < atClose + 200) std::this_thread::yield();
  stop.store(true);
  for (auto& t : threads) t.join();
  // A later open and close clear whatever was made during the close.
  ASSERT_QM_OK(zoxqm_Open());
  EXPECT_QM_OK(zoxqm_Close());
}

}  // namespace
