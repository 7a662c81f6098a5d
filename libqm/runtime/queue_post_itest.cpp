// ctest-labels: unit concurrency
// ctest-timeout: 300
// Posting without the queue's lock: several publishers and dispatchers,
// the limit policies while posts run (a queue changes between posting with
// and without its lock), and queues destroyed while they are dispatched
// and published to. Run under ThreadSanitizer; the sanitizers also check
// that every message is released exactly once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libqm/runtime/rt_testing.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using namespace zoxqm::rt::testing;
using Clock = std::chrono::steady_clock;

using QueuePostTest = OpenLibrary;

// Waits for `cond` for up to a minute (a loaded machine under the
// sanitizers); true when it held.
template <typename Cond>
bool WaitFor(Cond cond) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What one queue's listener received: per publisher the sequence numbers
// in the order of the callbacks.
struct Lane {
  zoxqmQueue q = 0;
  zoxqmEvent ev = 0;
  std::vector<zoxqmDispatcher> dispatchers;
  std::mutex mu;
  std::vector<std::vector<zoxqm_u32>> got;  // [publisher] -> seqs
  std::atomic<zoxqm_u32> count{0};

  void Record(zoxqmMsg m) {
    zoxqm_u32 pub = 0, seq = 0;
    EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "pub", &pub, 0));
    EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "seq", &seq, 0));
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pub < got.size()) got[pub].push_back(seq);
    }
    count.fetch_add(1);
  }
};

void RecordOne(zoxqmEvent, zoxqmMsg m, void* closure) { static_cast<Lane*>(closure)->Record(m); }

void RecordVector(zoxqmMsg msgs[], zoxqm_u32 n) {
  for (zoxqm_u32 i = 0; i < n; ++i) {
    void* closure = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetClosure(msgs[i], &closure));
    static_cast<Lane*>(closure)->Record(msgs[i]);
  }
}

struct OrderCase {
  const char* name;
  int publishers;
  int queues;
  int dispatchersPerQueue;  // more than one: callbacks may run out of order
  bool vector;
  zoxqm_u32 each;  // messages per publisher
};

// Every publisher's messages reach every queue's listener exactly once
// through the process transport, and in the order they were sent when one
// dispatcher serves the queue. The publishers are application threads.
TEST_F(QueuePostTest, PublishersReachEveryListenerOnceAndInOrder) {
  const OrderCase cases[] = {
      {"one queue, one dispatcher", 4, 1, 1, false, 3000},
      {"three queues, each a dispatcher", 4, 3, 1, false, 2000},
      {"vector listeners", 3, 2, 1, true, 3000},
      {"two dispatchers on one queue", 3, 1, 2, false, 3000},
      {"stress: many publishers and queues", 8, 4, 1, false, 1500},
  };
  int caseNo = 0;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    char subject[64];
    snprintf(subject, sizeof subject, "post.order.%d", caseNo++);
    std::vector<Lane> lanes(static_cast<size_t>(c.queues));
    for (Lane& l : lanes) {
      l.got.resize(static_cast<size_t>(c.publishers));
      ASSERT_QM_OK(zoxqmQueue_Create(&l.q));
      if (c.vector)
        ASSERT_QM_OK(zoxqmEvent_CreateVectorListener(&l.ev, l.q, RecordVector,
                                                     ZOXQM_PROCESS_TRANSPORT, subject, &l));
      else
        ASSERT_QM_OK(
            zoxqmEvent_CreateListener(&l.ev, l.q, RecordOne, ZOXQM_PROCESS_TRANSPORT, subject, &l));
      for (int d = 0; d < c.dispatchersPerQueue; ++d) {
        zoxqmDispatcher disp = 0;
        ASSERT_QM_OK(zoxqmDispatcher_Create(&disp, l.q));
        l.dispatchers.push_back(disp);
      }
    }
    std::vector<std::thread> pubs;
    for (int p = 0; p < c.publishers; ++p)
      pubs.emplace_back([&, p] {
        zoxqmMsg m = nullptr;
        ASSERT_QM_OK(zoxqmMsg_Create(&m));
        ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
        ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "pub", static_cast<zoxqm_u32>(p), 0));
        ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "seq", 0, 0));
        for (zoxqm_u32 i = 0; i < c.each; ++i) {
          ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(m, "seq", i, 0));
          ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
        }
        EXPECT_QM_OK(zoxqmMsg_Destroy(m));
      });
    for (auto& t : pubs) t.join();
    const zoxqm_u32 total = c.each * static_cast<zoxqm_u32>(c.publishers);
    for (Lane& l : lanes) {
      ASSERT_TRUE(WaitFor([&] { return l.count.load() >= total; }))
          << l.count.load() << " of " << total;
      for (zoxqmDispatcher d : l.dispatchers) EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
      EXPECT_EQ(l.count.load(), total);  // nothing more came meanwhile
      for (int p = 0; p < c.publishers; ++p) {
        std::vector<zoxqm_u32>& seqs = l.got[static_cast<size_t>(p)];
        if (c.dispatchersPerQueue > 1) std::sort(seqs.begin(), seqs.end());
        ASSERT_EQ(seqs.size(), c.each) << "publisher " << p;
        for (zoxqm_u32 i = 0; i < c.each; ++i)
          ASSERT_EQ(seqs[i], i) << "publisher " << p << " at " << i;
      }
      EXPECT_QM_OK(zoxqmEvent_Destroy(l.ev));
      EXPECT_QM_OK(zoxqmQueue_Destroy(l.q));
    }
  }
}

// Listener events for batch posts from application threads.
struct Poster {
  zoxqmEvent ev = 0;
  std::vector<zoxqmMsg> sent;  // in posting order
};

// Posts `n` new messages for `p`'s listener in batches of 1-8, keeping the
// order they went in. Statuses other than ZOXQM_OK end the loop.
zoxqm_status PostSome(zoxqmQueue q, Poster& p, int n, std::mt19937& rng) {
  _zoxqmQueuePostRec batch[8];
  for (int done = 0; done < n;) {
    const int k = std::min(n - done, static_cast<int>(rng() % 8) + 1);
    for (int i = 0; i < k; ++i) {
      batch[i] = {p.ev, NewMsg()};
      p.sent.push_back(batch[i].msg);
    }
    const zoxqm_status s = _zoxqmQueue_PostMultiple(q, batch, static_cast<zoxqm_u32>(k));
    if (s != ZOXQM_OK) return s;
    done += k;
  }
  return ZOXQM_OK;
}

// The queue's messages of each poster appear in the order they were
// posted (a subsequence of what it sent; dropped ones are missing).
void ExpectPosterOrder(zoxqmQueue q, const std::vector<Poster>& posters) {
  const std::vector<zoxqmMsg> queued = Queued(q);
  for (const Poster& p : posters) {
    size_t at = 0;
    for (zoxqmMsg m : queued) {
      if (_zoxqmQueueItem_EventId(m) != p.ev) continue;
      // Records are reused once released: find the next send of this one.
      while (at < p.sent.size() && p.sent[at] != m) ++at;
      ASSERT_LT(at, p.sent.size()) << "out of order for listener " << p.ev;
      ++at;
    }
  }
}

std::atomic<int> g_advisories{0};
zoxqm_status CountAdvisory(const char*) {
  g_advisories.fetch_add(1);
  return ZOXQM_OK;
}

struct LimitCase {
  const char* name;
  zoxqmQueueLimitPolicy policy;
  zoxqm_u32 max;
  zoxqm_u32 discard;
};

// What a queue of listener messages holds after `posts` posts under the
// policy, and how many advisories it sent: posts under a policy are
// serialised, so the outcome does not depend on how the threads met.
void Model(const LimitCase& c, int posts, zoxqm_u32* count, int* advisories) {
  zoxqm_u32 n = 0;
  int adv = 0;
  for (int i = 0; i < posts; ++i) {
    if (n >= c.max) {
      ++adv;
      if (c.policy == ZOXQMQUEUE_DISCARD_NEW) continue;
      n -= std::min(c.discard, n);
    }
    ++n;
  }
  *count = n;
  *advisories = adv;
}

// Several threads post batches to a queue with a limit policy: the count,
// the advisories and each thread's order are exactly those of posts one
// after another.
TEST_F(QueuePostTest, LimitPoliciesCountExactlyUnderConcurrentPosts) {
  const LimitCase cases[] = {
      {"discard new", ZOXQMQUEUE_DISCARD_NEW, 100, 1},
      {"discard first", ZOXQMQUEUE_DISCARD_FIRST, 100, 7},
      {"discard last", ZOXQMQUEUE_DISCARD_LAST, 64, 1},
  };
  constexpr int kThreads = 4, kEach = 1000;
  _zoxqmQueue_SetLimitAdvisorySender(CountAdvisory);
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_advisories = 0;
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q, c.policy, c.max, c.discard));
    std::vector<Poster> posters(kThreads);
    for (Poster& p : posters) p.ev = MakeListener(q);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        EXPECT_QM_OK(PostSome(q, posters[static_cast<size_t>(t)], kEach, rng));
      });
    for (auto& t : threads) t.join();
    zoxqm_u32 want = 0;
    int wantAdvisories = 0;
    Model(c, kThreads * kEach, &want, &wantAdvisories);
    zoxqm_u32 count = 0;
    ASSERT_QM_OK(zoxqmQueue_GetCount(q, &count));
    EXPECT_EQ(count, want);
    EXPECT_EQ(g_advisories.load(), wantAdvisories);
    ExpectPosterOrder(q, posters);
    for (Poster& p : posters) EXPECT_QM_OK(zoxqmEvent_Destroy(p.ev));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

// A policy set while threads post without the queue's lock holds from
// the moment the set returns: no post that began before it lands later
// (under DISCARD_NEW a queue already over its limit keeps its count), every
// message is either queued or announced by an advisory, and once the
// policy is taken off again the posts keep their order.
TEST_F(QueuePostTest, PolicySetWhilePostsRunHoldsFromThen) {
  constexpr int kThreads = 4;
  constexpr zoxqm_u32 kMax = 16;
  _zoxqmQueue_SetLimitAdvisorySender(CountAdvisory);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    g_advisories = 0;
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    std::vector<Poster> posters(kThreads);
    for (Poster& p : posters) p.ev = MakeListener(q);
    std::atomic<bool> stop{false};
    std::atomic<int> posts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Poster& me = posters[static_cast<size_t>(t)];
        std::mt19937 rng(static_cast<unsigned>(round * 31 + t));
        while (!stop.load()) {
          EXPECT_QM_OK(PostSome(q, me, 24, rng));
          posts.fetch_add(1);
        }
      });
    auto morePosts = [&](int n) {
      const int from = posts.load();
      return WaitFor([&] { return posts.load() >= from + n; });
    };
    ASSERT_TRUE(morePosts(kThreads));
    ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q, ZOXQMQUEUE_DISCARD_NEW, kMax, 1));
    zoxqm_u32 atSet = 0;
    ASSERT_QM_OK(zoxqmQueue_GetCount(q, &atSet));
    ASSERT_GE(atSet, kMax);
    ASSERT_TRUE(morePosts(kThreads * 3));
    zoxqm_u32 count = 0;
    ASSERT_QM_OK(zoxqmQueue_GetCount(q, &count));
    EXPECT_EQ(count, atSet);
    ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(q, ZOXQMQUEUE_DISCARD_NONE, 0, 0));
    ASSERT_TRUE(morePosts(kThreads * 3));
    stop = true;
    for (auto& t : threads) t.join();
    zoxqm_u32 sent = 0;
    for (const Poster& p : posters) sent += static_cast<zoxqm_u32>(p.sent.size());
    ASSERT_QM_OK(zoxqmQueue_GetCount(q, &count));
    EXPECT_EQ(count + static_cast<zoxqm_u32>(g_advisories.load()), sent);
    ExpectPosterOrder(q, posters);
    for (Poster& p : posters) EXPECT_QM_OK(zoxqmEvent_Destroy(p.ev));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

struct DestroyWatch {
  std::atomic<int> callbacks{0};
  std::atomic<int> afterCompletion{0};
  std::atomic<int> completions{0};
};

void Busy(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* w = static_cast<DestroyWatch*>(closure);
  if (w->completions.load() > 0) w->afterCompletion.fetch_add(1);
  w->callbacks.fetch_add(1);
}

void QueueDone(zoxqmQueue, void* closure) {
  static_cast<DestroyWatch*>(closure)->completions.fetch_add(1);
}

// A queue destroyed while its dispatchers run callbacks and threads post
// to it: the completion runs once, after the last callback; later posts
// get ZOXQM_INVALID_QUEUE and their messages are released.
TEST_F(QueuePostTest, QueueDestroyedDuringDispatchCompletesOnce) {
  constexpr int kThreads = 3;
  DestroyWatch w;
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  std::vector<zoxqmEvent> listeners;
  for (int t = 0; t < kThreads; ++t) {
    // Listeners of a transport, so that their callbacks run; the threads
    // post to them directly.
    char subject[32];
    snprintf(subject, sizeof subject, "post.destroy.%d", t);
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, q, Busy, ZOXQM_PROCESS_TRANSPORT, subject, &w));
    listeners.push_back(ev);
  }
  zoxqmDispatcher d1 = 0, d2 = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d1, q));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d2, q));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (;;) {
        _zoxqmQueuePostRec batch[4];
        for (auto& b : batch) b = {listeners[static_cast<size_t>(t)], NewMsg()};
        const zoxqm_status s = _zoxqmQueue_PostMultiple(q, batch, 4);
        if (s == ZOXQM_OK) continue;
        EXPECT_QM_STATUS(s, ZOXQM_INVALID_QUEUE);
        refused.fetch_add(1);
        return;
      }
    });
  ASSERT_TRUE(WaitFor([&] { return w.callbacks.load() > 2000; }));
  ASSERT_QM_OK(zoxqmQueue_DestroyEx(q, QueueDone, &w));
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), kThreads);
  ASSERT_TRUE(WaitFor([&] { return w.completions.load() == 1; }));
  // The dispatchers saw the queue go and end on their own.
  EXPECT_QM_STATUS(zoxqmDispatcher_Destroy(d1), ZOXQM_OK);
  EXPECT_QM_STATUS(zoxqmDispatcher_Destroy(d2), ZOXQM_OK);
  EXPECT_EQ(w.completions.load(), 1);
  EXPECT_EQ(w.afterCompletion.load(), 0);
  for (zoxqmEvent e : listeners) EXPECT_QM_OK(zoxqmEvent_Destroy(e));
}

// A process-transport listener whose queue is destroyed while a thread
// publishes to it: the publisher's sends keep succeeding, no callback runs
// after the queue's completion, and the listener is destroyed afterwards.
TEST_F(QueuePostTest, ListenerOnQueueDestroyedMidStream) {
  DestroyWatch w;
  zoxqmQueue q = 0;
  zoxqmEvent ev = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, q, Busy, ZOXQM_PROCESS_TRANSPORT, "post.midstream", &w));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  std::atomic<bool> stop{false};
  std::atomic<int> sentAfterDestroy{0};
  std::atomic<bool> destroyed{false};
  std::thread pub([&] {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "post.midstream"));
    while (!stop.load()) {
      EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
      if (destroyed.load()) sentAfterDestroy.fetch_add(1);
    }
    EXPECT_QM_OK(zoxqmMsg_Destroy(m));
  });
  ASSERT_TRUE(WaitFor([&] { return w.callbacks.load() > 2000; }));
  ASSERT_QM_OK(zoxqmQueue_DestroyEx(q, QueueDone, &w));
  destroyed = true;
  ASSERT_TRUE(WaitFor([&] { return sentAfterDestroy.load() > 1000; }));
  ASSERT_TRUE(WaitFor([&] { return w.completions.load() == 1; }));
  const int callbacks = w.callbacks.load();
  ASSERT_TRUE(WaitFor([&] { return sentAfterDestroy.load() > 2000; }));
  stop = true;
  pub.join();
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_EQ(w.callbacks.load(), callbacks);
  EXPECT_EQ(w.afterCompletion.load(), 0);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
}

}  // namespace
