// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The cache running in this process on a qmd from the build: updates and
// snapshot requests at the same time on their two dispatchers, and a
// configured subject removed while its listeners are still live.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qmcache/cache_testkit.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/transport.h"

namespace {

class CacheRunning : public cachetest::CacheFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    cachetest::CacheFixture::SetUp();
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd_.port());
    gCache.params.setText(CacheParams::kService, "7600");
    gCache.params.setText(CacheParams::kNetwork, "127.0.0.1");
    gCache.params.setText(CacheParams::kDaemon, daemon);
    ASSERT_EQ(cacheStartQueues(), ZOXQM_OK);
    ASSERT_EQ(zoxqmTransport_Create(&client_, "7600", "127.0.0.1", daemon.c_str()), ZOXQM_OK);
  }
  void TearDown() override {
    if (gCache.transport != 0) cacheGoIdle();
    cacheStopQueues();
    if (client_ != 0) (void)zoxqmTransport_Destroy(client_);
    cachetest::CacheFixture::TearDown();
  }
  void goRunning() {
    char err[512] = "";
    ASSERT_EQ(cacheGoRunning(err, sizeof err), ZOXQM_OK) << err;
  }
  zoxqm_status send(const std::string& subject, zoxqm_i32 n) {
    zoxqmMsg m = nullptr;
    zoxqm_status s = zoxqmMsg_Create(&m);
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, subject.c_str());
    if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(m, "n", n, 0);
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(client_, m);
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return s;
  }
  // The "n" of the first answer to a snapshot of `subject`, -1 for none.
  zoxqm_i32 snapshot(const std::string& subject, double timeout = 1.0) {
    zoxqmMsg m = nullptr, reply = nullptr;
    zoxqm_i32 n = -1;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return -1;
    if (zoxqmMsg_SetSendSubject(m, ("_SNAP." + subject).c_str()) == ZOXQM_OK &&
        zoxqmTransport_SendRequest(client_, m, &reply, timeout) == ZOXQM_OK) {
      (void)zoxqmMsg_GetI32Ex(reply, "n", &n, 0);  // -1 stays without it
      zoxqmMsg_Destroy(reply);
    }
    zoxqmMsg_Destroy(m);
    return n;
  }
  // Sends on `subject` until a snapshot answers with that value: the
  // cache's listeners are in place at the daemon then.
  bool primed(const std::string& subject, zoxqm_i32 n) {
    return qmtest::waitUntil([&] { return send(subject, n) == ZOXQM_OK && snapshot(subject) == n; },
                             60);
  }
  bool entryGone(const std::string& subject) {
    return qmtest::waitUntil(
        [&] {
          std::lock_guard<std::recursive_mutex> hold(gCache.mu);
          return cacheFindEntry(subject) == nullptr;
        },
        60);
  }

  qmtest::QmdDaemon qmd_;
  zoxqmTransport client_ = 0;
};

// Updates on ten subjects while wildcard snapshots are answered: each
// subject ends with its last value, and the answers come throughout.
TEST_F(CacheRunning, UpdatesAndRequestsAtTheSameTime) {
  add("A.*");
  goRunning();
  ASSERT_TRUE(primed("A.Z", 0));
  constexpr int kSubjects = 10;
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  std::thread requester([&] {
    while (!done) {
      if (snapshot("A.*", 2.0) >= 0) ++answered;
    }
  });
  for (int round = 1; round <= kRounds; ++round)
    for (int s = 0; s < kSubjects; ++s) ASSERT_EQ(send("A.S" + std::to_string(s), round), ZOXQM_OK);
  for (int s = 0; s < kSubjects; ++s) {
    const std::string subject = "A.S" + std::to_string(s);
    EXPECT_TRUE(qmtest::waitUntil([&] { return snapshot(subject) == kRounds; }, 60)) << subject;
  }
  done = true;
  requester.join();
  EXPECT_GT(answered.load(), 0);
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  EXPECT_EQ(gCache.entries.size(), kSubjects + 2u);  // A.*, A.Z and the ten
}

// Removing A.* while running: the entry goes once its three listeners
// completed; with A.> configured its learned entries are linked to A.>
// and stay, answered by A.>'s listeners.
TEST_F(CacheRunning, RemovingWhileRunning) {
  add("A.*");
  add("A.>");
  goRunning();
  for (const char* s : {"A.B", "A.C", "A.D"}) ASSERT_TRUE(primed(s, 1)) << s;
  char err[256];
  ASSERT_EQ(cacheRemoveSubject("A.*", err, sizeof err), ZOXQM_OK) << err;
  ASSERT_TRUE(entryGone("A.*"));
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    ASSERT_NE(cacheFindEntry("A.B"), nullptr);
    EXPECT_EQ(cacheFindEntry("A.B")->parent, cacheFindEntry("A.>"));
  }
  EXPECT_TRUE(qmtest::waitUntil([&] { return snapshot("A.C") == 1; }, 60));
  // A new value still lands: A.> owns the entry now.
  EXPECT_TRUE(primed("A.C", 2));

  ASSERT_EQ(cacheRemoveSubject("A.>", err, sizeof err), ZOXQM_OK) << err;
  ASSERT_TRUE(entryGone("A.>"));
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  EXPECT_TRUE(gCache.entries.empty());
  EXPECT_TRUE(cachetest::recordsOfType(gCache.store, kSubjectRecordType).empty());
}

// -sync n: writes mark the store dirty; the timer synchronises it, and so
// does the daemon's going away, at once.
TEST_F(CacheRunning, SyncIntervalAndDisconnect) {
  struct Case {
    const char* name;
    int interval;
    bool stopDaemon;
  };
  const Case cases[] = {
      {"timer", 1, false},
      {"daemon gone, long interval", 3600, true},
  };
  zoxqmDispatcher mainQueue = 0;  // the program's main thread
  ASSERT_EQ(zoxqmDispatcher_Create(&mainQueue, ZOXQM_DEFAULT_QUEUE), ZOXQM_OK);
  add("A.*");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gCache.syncInterval = c.interval;
    goRunning();
    ASSERT_TRUE(primed("A.B", c.interval));
    bool dirty = false;
    {
      std::lock_guard<std::recursive_mutex> hold(gCache.mu);
      dirty = gCache.dirty;
    }
    EXPECT_TRUE(dirty || c.interval == 1) << "a write marks the store dirty";
    if (c.stopDaemon) qmd_.stop();
    EXPECT_TRUE(qmtest::waitUntil(
        [] {
          std::lock_guard<std::recursive_mutex> hold(gCache.mu);
          return !gCache.dirty;
        },
        60));
    cacheGoIdle();
  }
  (void)zoxqmDispatcher_Destroy(mainQueue);
}

}  // namespace
