// ctest-labels: unit concurrency
// ctest-timeout: 300
// Order and wake-ups of posts from several threads: threads that post and
// end at once, a dispatcher asleep woken by each lone post, posts that
// follow each other across threads kept in that order, a queue switching
// between posts without and under its lock while threads post, a thread
// that outlives the queues it posted to, and backlogs: posts that pile up
// while nobody takes them or while dispatchers are held up keep their order
// and arrive once. Run under ThreadSanitizer; the sanitizers also check
// that every message is released exactly once, also from a queue destroyed
// with a backlog it never took.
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

using QueueOrderTest = OpenLibrary;

template <typename Cond>
bool WaitFor(Cond cond, int seconds = 60) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs fn(record) on the queue's record, referenced.
template <typename Fn>
auto WithQueue(zoxqmQueue id, Fn fn) {
  void* p = nullptr;
  EXPECT_QM_OK(_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_QUEUE, &p, ZOXQM_FALSE, 0));
  auto* q = static_cast<_zoxqmQueue>(p);
  auto r = fn(q);
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
  return r;
}

// What a listener received, per publisher in callback order.
struct Received {
  std::mutex mu;
  std::vector<std::vector<zoxqm_u32>> got;
  std::vector<std::pair<zoxqm_u32, zoxqm_u32>> all;  // (pub, seq) in callback order
  std::atomic<zoxqm_u32> count{0};
};

// Notes m's (pub, seq); the new count.
zoxqm_u32 Note(Received& r, zoxqmMsg m) {
  zoxqm_u32 pub = 0, seq = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "pub", &pub, 0));
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "seq", &seq, 0));
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (pub < r.got.size()) r.got[pub].push_back(seq);
    r.all.emplace_back(pub, seq);
  }
  return r.count.fetch_add(1) + 1;
}

void Record(zoxqmEvent, zoxqmMsg m, void* closure) { Note(*static_cast<Received*>(closure), m); }

// A message on `subject` of publisher `pub` with the number `seq`; the
// caller destroys it.
zoxqmMsg Numbered(const char* subject, zoxqm_u32 pub, zoxqm_u32 seq) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "pub", pub, 0));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "seq", seq, 0));
  return m;
}

// Sends `n` messages numbered from 0 for publisher `pub` on `subject`,
// counting each in *sent when given.
void Publish(const char* subject, zoxqm_u32 pub, zoxqm_u32 n,
             std::atomic<zoxqm_u32>* sent = nullptr) {
  zoxqmMsg m = Numbered(subject, pub, 0);
  for (zoxqm_u32 i = 0; i < n; ++i) {
    ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(m, "seq", i, 0));
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    if (sent != nullptr) sent->fetch_add(1);
  }
  EXPECT_QM_OK(zoxqmMsg_Destroy(m));
}

// Each publisher's messages arrived once: in order, or in any order when
// `anyOrder` (callbacks of several dispatchers overtake each other).
void ExpectInOrder(Received& r, zoxqm_u32 each, bool anyOrder = false) {
  std::lock_guard<std::mutex> lock(r.mu);
  for (size_t p = 0; p < r.got.size(); ++p) {
    std::vector<zoxqm_u32> seqs = r.got[p];
    ASSERT_EQ(seqs.size(), each) << "publisher " << p;
    if (anyOrder) std::sort(seqs.begin(), seqs.end());
    for (zoxqm_u32 i = 0; i < each; ++i) ASSERT_EQ(seqs[i], i) << "publisher " << p;
  }
}

// A backlog size well past what a dispatcher takes in one go.
constexpr zoxqm_u32 kPile = 256;

// A callback that records (pub, seq) and, every kHoldEvery messages, holds
// its dispatcher until kHoldFor more have been sent (or sending ended), so
// that hundreds of posts pile up while the dispatcher is away and are taken
// while posts go on.
constexpr zoxqm_u32 kHoldEvery = 700;
constexpr zoxqm_u32 kHoldFor = kPile + 200;

struct Held : Received {
  std::atomic<zoxqm_u32> sent{0};
  std::atomic<bool> sendingDone{false};
  std::atomic<zoxqm_u32> holds{0};
};

void RecordAndHold(zoxqmEvent, zoxqmMsg m, void* closure) {
  auto* h = static_cast<Held*>(closure);
  const zoxqm_u32 n = Note(*h, m);
  if (n % kHoldEvery == 0) {
    h->holds.fetch_add(1);
    EXPECT_TRUE(WaitFor([&] { return h->sendingDone.load() || h->sent.load() >= n + kHoldFor; }));
  }
}

// Threads that post and end at once, a few at a time: every message is
// delivered once and in each thread's order, whether a dispatcher takes
// them meanwhile or they wait for one in the queue; also when the
// dispatchers are held up now and then, so that backlogs keep piling up
// (with several dispatchers, once in any order).
TEST_F(QueueOrderTest, ThreadsThatPostAndEndAtOnce) {
  struct Case {
    const char* name;
    int dispatchers;  // 0: one, started once everything is posted
    bool held;
    zoxqm_u32 threads, each;
  };
  const Case cases[] = {
      {"dispatched", 1, false, 24, 700},
      {"nobody dispatching", 0, false, 12, 1500},
      {"one dispatcher held up now and then", 1, true, 4, 3000},
      {"three dispatchers held up now and then", 3, true, 4, 3000},
  };
  int caseNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char subject[48];
    snprintf(subject, sizeof subject, "order.end.%d", caseNo++);
    Held r;
    r.got.resize(c.threads);
    zoxqmQueue q = 0;
    zoxqmEvent ev = 0;
    std::vector<zoxqmDispatcher> ds(static_cast<size_t>(c.dispatchers));
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, q, c.held ? RecordAndHold : Record,
                                           ZOXQM_PROCESS_TRANSPORT, subject, &r));
    for (auto& d : ds) ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
    // A few at a time, so that ended threads and new ones meet.
    for (zoxqm_u32 t = 0; t < c.threads; t += 4) {
      std::vector<std::thread> pubs;
      for (zoxqm_u32 k = t; k < t + 4 && k < c.threads; ++k)
        pubs.emplace_back([&, k] { Publish(subject, k, c.each, &r.sent); });
      for (auto& th : pubs) th.join();
    }
    r.sendingDone = true;
    const zoxqm_u32 total = c.threads * c.each;
    if (ds.empty()) {
      zoxqm_u32 count = 0;
      ASSERT_QM_OK(zoxqmQueue_GetCount(q, &count));
      EXPECT_EQ(count, total);
      ds.emplace_back();
      ASSERT_QM_OK(zoxqmDispatcher_Create(&ds.back(), q));
    }
    ASSERT_TRUE(WaitFor([&] { return r.count.load() >= total; })) << r.count.load();
    for (auto d : ds) EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
    EXPECT_EQ(r.count.load(), total);
    if (c.held) {
      EXPECT_GT(r.holds.load(), 0u);
    }
    ExpectInOrder(r, c.each, ds.size() > 1);
    EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

// A dispatcher that has gone to sleep is woken by a single post without
// the queue's lock, each time: the poster reads whether anyone sleeps after
// its push and the dispatcher looks at the queue again after saying it
// sleeps, so a missed handshake leaves the message waiting. Posts come from
// the test's thread and from a thread of their own.
TEST_F(QueueOrderTest, SleepingDispatcherIsWokenByEachLonePost) {
  Received r;
  r.got.resize(2);
  zoxqmQueue q = 0;
  zoxqmEvent ev = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, q, Record, ZOXQM_PROCESS_TRANSPORT, "order.wake", &r));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  auto asleep = [&] {
    return WithQueue(
        q, [](_zoxqmQueue rec) { return __atomic_load_n(&rec->waiting, __ATOMIC_SEQ_CST) > 0; });
  };
  zoxqmMsg m = Numbered("order.wake", 0, 0);
  std::atomic<zoxqm_u32> asked{0};  // posts asked of the other thread
  std::atomic<bool> stop{false};
  std::thread other([&] {
    zoxqm_u32 seq = 0;
    while (!stop.load()) {
      if (asked.load() == seq) {
        std::this_thread::yield();
        continue;
      }
      zoxqmMsg own = Numbered("order.wake", 1, seq++);
      ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, own));
      EXPECT_QM_OK(zoxqmMsg_Destroy(own));
    }
  });
  constexpr zoxqm_u32 kRounds = 150;
  zoxqm_u32 mine = 0;
  for (zoxqm_u32 i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(WaitFor(asleep)) << "round " << i;
    if (i % 2 == 0) {
      ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(m, "seq", mine++, 0));
      ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    } else {
      asked.fetch_add(1);
    }
    ASSERT_TRUE(WaitFor([&] { return r.count.load() == i + 1; }, 20)) << "round " << i;
  }
  stop = true;
  other.join();
  EXPECT_QM_OK(zoxqmMsg_Destroy(m));
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  ExpectInOrder(r, kRounds / 2);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

// Posts that follow each other across threads (each thread posts after it
// saw the other's post, as a reply follows its request) are dispatched in
// that order: with the dispatcher running alongside, with everything
// queued before it starts, and with a dispatcher held up now and then, so
// that hundreds of posts pile up and more follow while it catches up.
TEST_F(QueueOrderTest, PostsSeenByAnotherThreadComeBeforeItsNextPost) {
  struct Case {
    const char* name;
    bool dispatchAlongside;
    bool held;
  };
  const Case cases[] = {{"dispatched alongside", true, false},
                        {"dispatched afterwards", false, false},
                        {"dispatcher held up now and then", true, true}};
  constexpr zoxqm_u32 kTurns = 1500;  // each thread's posts
  int caseNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char subject[48];
    snprintf(subject, sizeof subject, "order.turns.%d", caseNo++);
    Held r;
    zoxqmQueue q = 0;
    zoxqmEvent ev = 0;
    zoxqmDispatcher d = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, q, c.held ? RecordAndHold : Record,
                                           ZOXQM_PROCESS_TRANSPORT, subject, &r));
    if (c.dispatchAlongside) ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
    std::atomic<zoxqm_u32> turn{0};  // whose post is next: even 0, odd 1
    auto player = [&](zoxqm_u32 me) {
      zoxqmMsg m = Numbered(subject, me, 0);
      for (zoxqm_u32 i = 0; i < kTurns; ++i) {
        while (turn.load() % 2 != me) std::this_thread::yield();
        ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(m, "seq", i, 0));
        ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
        r.sent.fetch_add(1);
        turn.fetch_add(1);
      }
      EXPECT_QM_OK(zoxqmMsg_Destroy(m));
    };
    std::thread a(player, 0u), b(player, 1u);
    a.join();
    b.join();
    r.sendingDone = true;
    if (!c.dispatchAlongside) ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
    ASSERT_TRUE(WaitFor([&] { return r.count.load() >= 2 * kTurns; })) << r.count.load();
    EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
    if (c.held) {
      EXPECT_GT(r.holds.load(), 0u);
    }
    {
      std::lock_guard<std::mutex> lock(r.mu);
      ASSERT_EQ(r.all.size(), 2 * kTurns);
      for (zoxqm_u32 k = 0; k < 2 * kTurns; ++k) {
        ASSERT_EQ(r.all[k].first, k % 2) << "at " << k;
        ASSERT_EQ(r.all[k].second, k / 2) << "at " << k;
      }
    }
    EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

void CountHook(zoxqmQueue, void* closure) { static_cast<std::atomic<int>*>(closure)->fetch_add(1); }

// A queue that keeps switching between posts without and under its lock
// (a hook set and taken off) while threads post batches: nothing is lost
// and each thread's messages stay in the order it posted them.
TEST_F(QueueOrderTest, SwitchingPostingWaysKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  struct Poster {
    zoxqmEvent ev = 0;
    std::vector<zoxqmMsg> sent;
  };
  std::vector<Poster> posters(kThreads);
  for (Poster& p : posters) p.ev = MakeListener(q);
  std::atomic<int> hooked{0};
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Poster& me = posters[static_cast<size_t>(t)];
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!stop.load()) {
        _zoxqmQueuePostRec batch[6];
        const zoxqm_u32 k = rng() % 6 + 1;
        for (zoxqm_u32 i = 0; i < k; ++i) batch[i] = {me.ev, NewMsg()};
        for (zoxqm_u32 i = 0; i < k; ++i) me.sent.push_back(batch[i].msg);
        EXPECT_QM_OK(_zoxqmQueue_PostMultiple(q, batch, k));
        batches.fetch_add(1);
      }
    });
  for (int round = 0; round < 200; ++round) {
    const int from = batches.load();
    ASSERT_TRUE(WaitFor([&] { return batches.load() >= from + kThreads; }));
    ASSERT_QM_OK(zoxqmQueue_SetHook(q, round % 2 == 0 ? CountHook : nullptr, &hooked));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const std::vector<zoxqmMsg> queued = Queued(q);
  size_t sent = 0;
  for (const Poster& p : posters) sent += p.sent.size();
  ASSERT_EQ(queued.size(), sent);
  for (const Poster& p : posters) {
    // Records are not reused here: none is released before the end.
    size_t at = 0;
    for (zoxqmMsg m : queued) {
      if (_zoxqmQueueItem_EventId(m) != p.ev) continue;
      ASSERT_LT(at, p.sent.size());
      ASSERT_EQ(m, p.sent[at]) << "listener " << p.ev << " at " << at;
      ++at;
    }
    EXPECT_EQ(at, p.sent.size());
  }
  EXPECT_GT(hooked.load(), 0);
  for (Poster& p : posters) EXPECT_QM_OK(zoxqmEvent_Destroy(p.ev));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

// A queue that goes away with messages in it releases them, and a thread
// that posted to it goes on posting to queues made later, which may reuse
// the gone one's memory: each holds exactly its own messages.
TEST_F(QueueOrderTest, ThreadOutlivesTheQueuesItPostedTo) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    const zoxqmEvent ev = MakeListener(q);
    const zoxqm_u32 n = static_cast<zoxqm_u32>(round % 7) + 1;
    for (zoxqm_u32 i = 0; i < n; ++i) {
      _zoxqmQueuePostRec post = {ev, NewMsg()};
      ASSERT_QM_OK(_zoxqmQueue_PostMultiple(q, &post, 1));
    }
    if (round % 2 == 0) {
      zoxqm_u32 count = 0;
      ASSERT_QM_OK(zoxqmQueue_GetCount(q, &count));
      EXPECT_EQ(count, n);
    }
    EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

// Rounds of batch posts with a take between rounds: what the queue holds is
// every message in the order posted, with the earlier rounds' messages
// ahead of the later ones. A queue destroyed with a backlog it never took
// releases it.
TEST_F(QueueOrderTest, PiledUpPostsKeepTheirOrderAcrossTakes) {
  struct Case {
    const char* name;
    std::vector<std::vector<zoxqm_u32>> rounds;  // batch sizes per round
    bool takeLastRound;
  };
  const std::vector<zoxqm_u32> ones(kPile + 44, 1);
  const std::vector<zoxqm_u32> sevens((kPile * 3) / 7, 7);
  const Case cases[] = {
      {"single posts, several rounds", {ones, ones, {1}}, true},
      {"batches of seven", {sevens, sevens}, true},
      {"a large batch between single posts", {{1, kPile * 2 + 3, 1}, {5}}, true},
      {"rounds of a whole pile, then one more", {{kPile}, {kPile, 1}, {kPile - 1, 2}}, true},
      {"destroyed with a backlog never taken", {{3}, ones}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    const zoxqmEvent ev = MakeListener(q);
    std::vector<zoxqmMsg> sent;
    for (size_t r = 0; r < c.rounds.size(); ++r) {
      SCOPED_TRACE(r);
      for (zoxqm_u32 size : c.rounds[r]) {
        std::vector<_zoxqmQueuePostRec> batch(size);
        for (auto& post : batch) {
          post = {ev, NewMsg()};
          sent.push_back(post.msg);
        }
        ASSERT_QM_OK(_zoxqmQueue_PostMultiple(q, batch.data(), size));
      }
      if (r + 1 == c.rounds.size() && !c.takeLastRound) break;
      // Records are not reused here: none is released before the destroy.
      ASSERT_EQ(Queued(q), sent);
    }
    EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
    EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  }
}

}  // namespace
