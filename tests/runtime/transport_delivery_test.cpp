// ctest-labels: unit concurrency
// Delivery on the process transport: wildcard and inbox listeners on
// several queues served by dispatcher threads, with several publishers.
#include <array>
#include <atomic>
#include <cstring>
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
                                           ZOXQM_PROCESS_TRANSPORT, subs[i].subject,
                                           &counters[i]));
  }
  // Which listeners (by index above) each published subject reaches. The
  // catch-all ">" never sees inbox messages; the inbox listener sees only
  // its inbox.
  struct Case {
    const char* subject;
    std::array<zoxqm_u32, 5> want;
  };
  const Case cases[] = {
      {"A.B.C", {1, 1, 1, 1, 0}}, {"A.X.C", {1, 1, 0, 1, 0}}, {"A.B", {1, 0, 0, 1, 0}},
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
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&keep, queues_[0], Count, ZOXQM_PROCESS_TRANSPORT,
                                         "D.x", &kept));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&drop, queues_[1], Count, ZOXQM_PROCESS_TRANSPORT,
                                         "D.*", &dropped));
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

}  // namespace
