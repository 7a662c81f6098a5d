// ctest-labels: unit concurrency
// Delivery on the process transport: wildcard and inbox listeners on
// several queues served by dispatcher threads, with several publishers.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.hpp"

namespace {

struct Counter {
  std::atomic<zoxqm_u32> hits{0};
  std::atomic<zoxqm_u64> sum{0};
};

void Count(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* c = static_cast<Counter*>(closure);
  zoxqm_u32 n = 0;
  zoxqmMsg_GetU32Ex(msg, "n", &n, 0);
  c->sum += n;
  ++c->hits;
}

class DeliveryTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    for (auto& q : queues_) {
      ASSERT_QM_OK(zoxqmQueue_Create(&q));
      zoxqmDispatcher d = 0;
      ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
      dispatchers_.push_back(d);
    }
  }
  void TearDown() override {
    for (auto d : dispatchers_) EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
    OpenLibrary::TearDown();
  }
  std::array<zoxqmQueue, 3> queues_{};
  std::vector<zoxqmDispatcher> dispatchers_;
  // Written by the dispatcher threads: they live until TearDown has ended
  // those threads.
  std::array<Counter, 5> counters_;
};

TEST_F(DeliveryTest, WildcardAndInboxListenersOnSeveralQueues) {
  char inbox[64];
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, sizeof inbox));
  struct Sub {
    const char* subject;
    int queue;
  };
  const Sub subs[] = {{"A.>", 0}, {"A.*.C", 1}, {"A.B.C", 2}, {">", 2}, {inbox, 0}};
  auto& counters = counters_;
  for (size_t i = 0; i < std::size(subs); ++i) {
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, queues_[subs[i].queue], Count,
                                           ZOXQM_PROCESS_TRANSPORT, subs[i].subject, &counters[i]));
  }
  // Which listeners (by index above) each published subject reaches. The
  // catch-all ">" never sees inbox messages; the inbox listener sees only
  // its inbox.
  struct Case {
    const char* subject;
    std::array<zoxqm_u32, 5> want;
  };
  const Case cases[] = {
      {"A.B.C", {1, 1, 1, 1, 0}},   {"A.X.C", {1, 1, 0, 1, 0}}, {"A.B", {1, 0, 0, 1, 0}},
      {"A.B.C.D", {1, 0, 0, 1, 0}}, {"Z", {0, 0, 0, 1, 0}},     {inbox, {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    for (auto& k : counters) k.hits = 0;
    ASSERT_QM_OK(Publish(c.subject, 7));
    zoxqm_u32 total = 0;
    for (auto w : c.want) total += w;
    ASSERT_TRUE(WaitFor([&] {
      zoxqm_u32 got = 0;
      for (auto& k : counters) got += k.hits;
      return got >= total;
    }));
    for (size_t i = 0; i < counters.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(counters[i].hits.load(), c.want[i]);
    }
  }
}

TEST_F(DeliveryTest, ConcurrentPublishersReachEveryListenerIntact) {
  constexpr zoxqm_u32 kPerThread = 2000;
  constexpr int kThreads = 4;
  Counter* counters = counters_.data();
  const char* subjects[] = {"P.Q.R", "P.>", "*.Q.R"};
  for (size_t i = 0; i < std::size(subjects); ++i) {
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, queues_[i], Count, ZOXQM_PROCESS_TRANSPORT,
                                           subjects[i], &counters[i]));
  }
  std::vector<std::thread> publishers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&] {
      // One message reused for every send: the listeners' copies must not
      // see the changes made after each send.
      zoxqmMsg m = MakeMsg("P.Q.R", 0);
      for (zoxqm_u32 i = 1; i <= kPerThread; ++i) {
        if (zoxqmMsg_UpdateU32Ex(m, "n", i, 0) != ZOXQM_OK ||
            zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m) != ZOXQM_OK)
          ++failures;
      }
      zoxqmMsg_Destroy(m);
    });
  for (auto& p : publishers) p.join();
  EXPECT_EQ(failures.load(), 0);
  const zoxqm_u64 wantSum = zoxqm_u64{kThreads} * kPerThread * (kPerThread + 1) / 2;
  for (size_t i = 0; i < std::size(subjects); ++i) {
    SCOPED_TRACE(subjects[i]);
    EXPECT_TRUE(WaitFor([&] { return counters[i].hits.load() >= kThreads * kPerThread; }));
    EXPECT_EQ(counters[i].hits.load(), kThreads * kPerThread);
    EXPECT_EQ(counters[i].sum.load(), wantSum);
  }
}

TEST_F(DeliveryTest, DestroyedListenerReceivesNothingMore) {
  Counter& kept = counters_[0];
  Counter& dropped = counters_[1];
  zoxqmEvent keep = 0, drop = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&keep, queues_[0], Count, ZOXQM_PROCESS_TRANSPORT, "D.x", &kept));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&drop, queues_[1], Count, ZOXQM_PROCESS_TRANSPORT, "D.*",
                                         &dropped));
  ASSERT_QM_OK(Publish("D.x"));
  ASSERT_TRUE(WaitFor([&] { return kept.hits == 1 && dropped.hits == 1; }));
  ASSERT_QM_OK(zoxqmEvent_Destroy(drop));
  EXPECT_FALSE(zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT, "E.x"));
  EXPECT_TRUE(zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT, "D.x"));
  EXPECT_FALSE(zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT, "D.y"));
  ASSERT_QM_OK(Publish("D.x"));
  ASSERT_TRUE(WaitFor([&] { return kept.hits == 2; }));
  EXPECT_EQ(dropped.hits.load(), 1u);
}

// What a listener saw of each delivery, taken inside its callback.
struct Seen {
  std::mutex mu;
  std::vector<std::string> bytes, send, reply, text;
  std::vector<zoxqm_status> changeStatus;
};

void Record(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* seen = static_cast<Seen*>(closure);
  const void* b = nullptr;
  zoxqm_u32 n = 0;
  const char *send = "", *reply = "", *text = "";
  zoxqmMsg_GetAsBytes(msg, &b);
  zoxqmMsg_GetByteSize(msg, &n);
  zoxqmMsg_GetSendSubject(msg, &send);
  zoxqmMsg_GetReplySubject(msg, &reply);
  zoxqmMsg_GetStringEx(msg, "s", &text, 0);
  std::lock_guard lock(seen->mu);
  seen->bytes.emplace_back(static_cast<const char*>(b), b != nullptr ? n : 0);
  seen->send.emplace_back(send);
  seen->reply.emplace_back(reply);
  seen->text.emplace_back(text);
  // A listener may keep its copy and change it; the publisher's message
  // and the other listeners' copies must not see that.
  zoxqm_status s = zoxqmMsg_Detach(msg);
  if (s == ZOXQM_OK) s = zoxqmMsg_UpdateStringEx(msg, "s", "changed by a listener", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "extra", 7, 0);
  seen->changeStatus.push_back(s);
  zoxqmMsg_Destroy(msg);
}

// Small messages are delivered in buffers of their own, larger ones share
// the publisher's bytes: around that size every listener gets the exact
// bytes and envelope, and changes stay with whoever made them.
TEST_F(DeliveryTest, EveryMessageSizeArrivesWhole) {
  std::array<Seen, 2> seen;
  for (size_t i = 0; i < seen.size(); ++i) {
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, queues_[i], Record, ZOXQM_PROCESS_TRANSPORT,
                                           "SIZE.>", &seen[i]));
  }
  std::vector<std::string> sent;
  for (size_t len : {0, 1, 150, 190, 200, 210, 220, 250, 300, 4000}) {
    SCOPED_TRACE(len);
    zoxqmMsg m = MakeMsg("SIZE.x", 1);
    ASSERT_NE(m, nullptr);
    const std::string text(len, 'a' + static_cast<char>(len % 26));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "s", text.c_str(), 0));
    ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, "SIZE.reply"));
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    const void* b = nullptr;
    zoxqm_u32 n = 0;
    ASSERT_QM_OK(zoxqmMsg_GetAsBytes(m, &b));
    ASSERT_QM_OK(zoxqmMsg_GetByteSize(m, &n));
    sent.emplace_back(static_cast<const char*>(b), n);
    ASSERT_TRUE(WaitFor([&] {
      std::scoped_lock lock(seen[0].mu, seen[1].mu);
      return seen[0].bytes.size() == sent.size() && seen[1].bytes.size() == sent.size();
    }));
    const char* mine = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(m, "s", &mine, 0));
    EXPECT_EQ(mine, text);
    for (Seen& s : seen) {
      std::lock_guard lock(s.mu);
      EXPECT_EQ(s.bytes.back(), sent.back());
      EXPECT_EQ(s.send.back(), "SIZE.x");
      EXPECT_EQ(s.reply.back(), "SIZE.reply");
      EXPECT_EQ(s.text.back(), text);
      EXPECT_QM_OK(s.changeStatus.back());
    }
    zoxqmMsg_Destroy(m);
  }
}

// A listener's queue destroyed first: publishing finds nothing to post to
// and loses nothing else; the listener can still be destroyed.
TEST_F(DeliveryTest, ListenerOfADestroyedQueue) {
  zoxqmQueue q = 0;
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, q, Count, ZOXQM_PROCESS_TRANSPORT, "GONE.x", &counters_[0]));
  zoxqmEvent kept = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&kept, queues_[1], Count, ZOXQM_PROCESS_TRANSPORT,
                                         "GONE.*", &counters_[1]));
  ASSERT_QM_OK(zoxqmQueue_Destroy(q));
  ASSERT_QM_OK(Publish("GONE.x"));
  ASSERT_TRUE(WaitFor([&] { return counters_[1].hits == 1; }));
  EXPECT_EQ(counters_[0].hits.load(), 0u);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
}

// A dispatcher thread keeps the last listener it served at hand: messages
// of that listener still queued when it is destroyed run no callback, and
// the destroy's completion runs once, after the callback in progress.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::atomic<int> calls{0}, completions{0};
};

void HoldFirst(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* g = static_cast<Gate*>(closure);
  if (g->calls.fetch_add(1) > 0) return;
  std::unique_lock lock(g->mu);
  g->entered = true;
  g->cv.notify_all();
  g->cv.wait(lock, [&] { return g->open; });
}

// The same for both kinds of event that can have firings queued: a listener
// (its messages published while its callback runs) and a timer (firing
// every millisecond meanwhile).
TEST_F(DeliveryTest, QueuedFiringsOfADestroyedEventRunNoCallback) {
  for (const bool timer : {false, true}) {
    SCOPED_TRACE(timer ? "timer" : "listener");
    Gate gate;
    zoxqmEvent ev = 0;
    if (timer) {
      ASSERT_QM_OK(zoxqmEvent_CreateTimer(&ev, queues_[0], HoldFirst, 0.001, &gate));
    } else {
      ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, queues_[0], HoldFirst, ZOXQM_PROCESS_TRANSPORT,
                                             "HELD.x", &gate));
      ASSERT_QM_OK(Publish("HELD.x", 1));
    }
    {
      std::unique_lock lock(gate.mu);
      ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    if (timer) {
      zoxqm_u32 queued = 0;
      ASSERT_TRUE(WaitFor(
          [&] { return zoxqmQueue_GetCount(queues_[0], &queued) == ZOXQM_OK && queued > 0; }));
    } else {
      for (zoxqm_u32 i = 2; i <= 5; ++i) ASSERT_QM_OK(Publish("HELD.x", i));
    }
    ASSERT_QM_OK(zoxqmEvent_DestroyEx(
        ev, [](zoxqmEvent, void* c) { ++static_cast<Gate*>(c)->completions; }));
    EXPECT_EQ(gate.completions.load(), 0);  // its callback is still running
    {
      std::lock_guard lock(gate.mu);
      gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return gate.completions.load() == 1; }));
    // The queue drains (a later listener's message arrives) without running
    // the destroyed one's callback again.
    Counter later;
    zoxqmEvent next = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&next, queues_[0], Count, ZOXQM_PROCESS_TRANSPORT,
                                           "HELD.y", &later));
    ASSERT_QM_OK(Publish("HELD.y", 1));
    ASSERT_TRUE(WaitFor([&] { return later.hits == 1; }));
    EXPECT_EQ(gate.calls.load(), 1);
    EXPECT_EQ(gate.completions.load(), 1);
    ASSERT_QM_OK(zoxqmEvent_Destroy(next));
    ASSERT_TRUE(WaitFor([&] {
      zoxqm_u32 queued = 1;
      return zoxqmQueue_GetCount(queues_[0], &queued) == ZOXQM_OK && queued == 0;
    }));
  }
}

}  // namespace
