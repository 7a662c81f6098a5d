// ctest-labels: unit concurrency
// The router manager: the slot index space, entries and what refuses them,
// the timer wrapper (a stopped timer whose firing was already queued, the
// instance kept alive by its timers and freed by their completions, no
// timer at all under -idle), a waiting timer's place at the lock, and the
// dump commands.
#include "qmd/router/router_manager.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "qmd/router/router_dump.h"
#include "qmd/router/router_timers.h"
#include "router_fixture.hpp"

namespace {

// --- Slots -------------------------------------------------------------------

struct SlotStep {
  char op;             // 'n' neighbour slot, 'l' local network, 'p' local peer index, 'f' free
  zoxqm_u32 index;     // the index expected ('n', 'l', 'p') or freed ('f')
  zoxqm_u32 highest;   // the highest-slot mark afterwards
  zoxqm_u32 capacity;  // the slot capacity afterwards
};

struct SlotCase {
  const char* what;
  std::vector<SlotStep> steps;
};

TEST(RouterSlotsTest, AllocateAndFreeSequences) {
  const SlotCase cases[] = {
      {"capacity 2 then doubling, new indices lowest first",
       {{'n', 1, 1, 2}, {'n', 2, 2, 4}, {'n', 3, 3, 4}, {'l', 4, 4, 8}, {'n', 5, 5, 8}}},
      {"the index freed last comes back first",
       {{'n', 1, 1, 2},
        {'n', 2, 2, 4},
        {'n', 3, 3, 4},
        {'f', 1, 3, 4},
        {'f', 2, 3, 4},
        {'n', 2, 3, 4},
        {'n', 1, 3, 4}}},
      {"the highest mark moves down past free slots",
       {{'n', 1, 1, 2},
        {'l', 2, 2, 4},
        {'n', 3, 3, 4},
        {'f', 2, 3, 4},
        {'f', 3, 1, 4},
        {'f', 1, 0, 4}}},
      {"a local network below keeps the mark", {{'l', 1, 1, 2}, {'n', 2, 2, 4}, {'f', 2, 1, 4}}},
      {"local peers share the capacity",
       {{'n', 1, 1, 2}, {'p', 2, 1, 4}, {'p', 3, 1, 4}, {'n', 4, 4, 8}}},
  };
  for (const SlotCase& c : cases) {
    RouterInstance* instance = newRouterInstance("ra");
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const SlotStep& s = c.steps[i];
      zoxqm_u32 got = s.index;
      if (s.op == 'n' || s.op == 'l')
        got = allocateSlot(instance, s.op == 'l');
      else if (s.op == 'p')
        got = allocateIndex(instance);
      else
        freeSlot(instance, s.index);
      EXPECT_EQ(got, s.index) << c.what << ", step " << i;
      EXPECT_EQ(instance->highestSlot, s.highest) << c.what << ", step " << i;
      EXPECT_EQ(instance->slots.size(), s.capacity) << c.what << ", step " << i;
      EXPECT_EQ(instance->localBits.size(), s.capacity);
      EXPECT_EQ(instance->pendingSends.size(), s.capacity);
      EXPECT_EQ(instance->slotMasks.size(), s.capacity);
    }
    for (zoxqm_u32 i = 0; i < instance->slotMasks.size(); ++i)
      EXPECT_EQ(instance->slotMasks[i], 1u << (i % 32)) << c.what;
    freeRouterInstance(instance);
  }
}

// --- Entries -----------------------------------------------------------------

class RouterEntryTest : public RouterFixture {};

TEST_F(RouterEntryTest, EntriesAreRefusedWithoutAnInstanceToWorkOn) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
  EXPECT_TRUE(servicePortBound(htons(7500)));
  EXPECT_FALSE(servicePortBound(htons(7501)));
  RouterInstance* found = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&found, htons(7500), nullptr, __FILE__, __LINE__));
  EXPECT_EQ(found->name, "ra");
  releaseInstance(__FILE__, __LINE__);

  found = nullptr;
  EXPECT_FALSE(rmanAcquireInstance(&found, 0, "nosuch", __FILE__, __LINE__));
  EXPECT_FALSE(rmanAcquireInstance(&found, htons(7501), nullptr, __FILE__, __LINE__));
  EXPECT_FALSE(rmanAcquireInstance(&found, 0, nullptr, __FILE__, __LINE__));

  RouterManager* m = routerManager();
  RouterInstance* ra = m->instances.at("ra");
  ra->valid = false;  // being built or taken down
  EXPECT_FALSE(rmanAcquireInstance(&found, 0, "ra", __FILE__, __LINE__));
  EXPECT_EQ(setNeighborBufferLimit("ra", "5", nullptr, 0), ZOXQM_NOT_FOUND);
  ra->valid = true;
  m->enabled = false;
  EXPECT_FALSE(rmanAcquireInstance(&found, 0, "ra", __FILE__, __LINE__));
  EXPECT_EQ(addImportSubject("ra", "west", "a.b", 1, nullptr, 0), ZOXQM_NOT_FOUND);
  m->enabled = true;

  ASSERT_QM_OK(removeRouter("ra"));
  found = nullptr;
  EXPECT_FALSE(rmanAcquireInstance(&found, 0, "ra", __FILE__, __LINE__));
  found = nullptr;
  EXPECT_FALSE(rmanAcquireInstance(&found, htons(7500), nullptr, __FILE__, __LINE__));
  EXPECT_FALSE(servicePortBound(htons(7500)));
  // The lock is free again: another thread can enter.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    ASSERT_QM_OK(addRouter("rb", 0, nullptr, 0));
    entered = true;
  });
  other.join();
  EXPECT_TRUE(entered);
}

// Distributing threads drain and the memory dump adds up while the
// configuration comes and goes (run under ThreadSanitizer).
TEST_F(RouterEntryTest, DeliveringThreadsEnterWhileTheConfigurationChanges) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        rmanDrainPortQueue(htons(7500));
        zoxqm_u32 buffers = 0;
        zoxqm_u64 messages = 0, bytes = 0;
        rmanNeighborBacklogTotals(&buffers, &messages, &bytes);
        ++rounds;
      }
    });
  for (int i = 0; i < 50; ++i) {
    ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
    ASSERT_QM_OK(addNeighbor("ra", "nb", nullptr, 0, nullptr, 7000, 1, false, nullptr, false, false,
                             nullptr, 0));
    ASSERT_QM_OK(removeLocalNetwork("ra", "west"));
    ASSERT_QM_OK(removeNeighbor("ra", "nb"));
  }
  ASSERT_TRUE(WaitFor([&] { return rounds.load() > 10; }));
  stop = true;
  for (std::thread& t : threads) t.join();
}

TEST_F(RouterEntryTest, NestedEntriesRestoreTheOuterInstance) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addRouter("rb", 0, nullptr, 0));
  RouterInstance* a = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&a, 0, "ra", __FILE__, __LINE__));
  RouterInstance* b = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&b, 0, "rb", __FILE__, __LINE__));
  EXPECT_EQ(routerManager()->current, b);
  releaseInstance(__FILE__, __LINE__);
  EXPECT_EQ(routerManager()->current, a);
  releaseInstance(__FILE__, __LINE__);
  EXPECT_EQ(routerManager()->current, nullptr);
}

TEST_F(RouterEntryTest, TheExitReleasesQueuedNeighbourSends) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addNeighbor("ra", "nb", nullptr, 0, nullptr, 7000, 1, false, nullptr, false, false,
                           nullptr, 0));
  RouterInstance* ra = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  const zoxqm_u32 slot = findNeighborSlot(ra, "nb");
  ASSERT_NE(slot, 0u);
  for (int i = 0; i < 3; ++i) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    queueNeighborSend(ra, slot, m);
  }
  EXPECT_EQ(ra->slotsWithSends.size(), 1u);
  releaseInstance(__FILE__, __LINE__);
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  // Handed over and released (the leak check sees any that were not).
  EXPECT_TRUE(ra->slotsWithSends.empty());
  EXPECT_TRUE(ra->pendingSends[slot].empty());
  releaseInstance(__FILE__, __LINE__);
}

// --- Timers ------------------------------------------------------------------

// Timers whose firings and completions the test runs by hand: a destroy
// keeps the completion back, as the library does while a firing of the
// timer is queued.
struct ManualTimers {
  static std::vector<RouterTimer*> live;
  static std::vector<RouterTimer*> stopped;
  static zoxqm_status create(zoxqmEvent* event, zoxqm_f64, RouterTimer* t) {
    live.push_back(t);
    *event = static_cast<zoxqmEvent>(live.size());
    return ZOXQM_OK;
  }
  static zoxqm_status destroy(zoxqmEvent, RouterTimer* t) {
    stopped.push_back(t);
    return ZOXQM_OK;
  }
  static zoxqm_status reset(zoxqmEvent, zoxqm_f64) { return ZOXQM_OK; }
  static void completeAll() {
    std::vector<RouterTimer*> done;
    done.swap(stopped);
    for (RouterTimer* t : done) completeRouterTimer(t);
  }
};
std::vector<RouterTimer*> ManualTimers::live;
std::vector<RouterTimer*> ManualTimers::stopped;
const RouterTimerOps kManual = {ManualTimers::create, ManualTimers::destroy, ManualTimers::reset};

class RouterTimerTest : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    ManualTimers::live.clear();
    ManualTimers::stopped.clear();
    setRouterTimerOps(&kManual);
    gDaemonOptions.idle = false;
    gDaemonOptions.debugMask |= zoxqm_u64{1} << kRouterDebugInstances;
  }
  void TearDown() override {
    ManualTimers::completeAll();
    setRouterTimerOps(nullptr);
    RouterFixture::TearDown();
  }
};

int gFired = 0;
void countFiring(void*) { ++gFired; }

TEST_F(RouterTimerTest, AStoppedTimerFiresHarmlesslyAndItsCompletionFreesTheInstance) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  EXPECT_EQ(ManualTimers::live.size(), 3u) << "hello, refresh and flood-id expiry";
  RouterInstance* ra = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  RouterTimer* timer = nullptr;
  gFired = 0;
  startTimer(&timer, countFiring, nullptr, __FILE__, __LINE__, 5.0);
  ASSERT_NE(timer, nullptr);
  releaseInstance(__FILE__, __LINE__);

  LogCapture log;
  fireRouterTimer(timer);
  EXPECT_EQ(gFired, 1);
  EXPECT_TRUE(log.contains("About to dispatch timer for instance")) << log.text();

  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  RouterTimer* stale = timer;
  stopTimer(&timer, __FILE__, __LINE__);
  EXPECT_EQ(timer, nullptr);
  releaseInstance(__FILE__, __LINE__);
  fireRouterTimer(stale);  // its firing was queued before the stop
  EXPECT_EQ(gFired, 1);
  EXPECT_TRUE(log.contains("About to ignore timer for instance")) << log.text();

  // The instance goes while its timers' completions are still held back:
  // the timers keep its memory, and firings find no instance to enter.
  ASSERT_QM_OK(removeRouter("ra"));
  for (RouterTimer* t : ManualTimers::stopped) fireRouterTimer(t);
  EXPECT_EQ(gFired, 1);
  EXPECT_EQ(log.count(": 0, ("), 0u) << "not freed before the completions";
  ManualTimers::completeAll();
  EXPECT_EQ(log.count(": 0, ("), 1u) << log.text();
}

TEST_F(RouterTimerTest, NoTimerIsMadeUnderIdle) {
  gDaemonOptions.idle = true;
  const zoxqm_u64 before = routerTimersCreated();
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
  RouterInstance* ra = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  RouterTimer* timer = nullptr;
  startTimer(&timer, countFiring, nullptr, __FILE__, __LINE__, 1.0);
  EXPECT_EQ(timer, nullptr);
  releaseInstance(__FILE__, __LINE__);
  EXPECT_EQ(routerTimersCreated(), before);
  EXPECT_TRUE(ManualTimers::live.empty());
}

// The library's own timers: a timer that fires on the timer queue while the
// test stops it and removes its instance from another thread.
std::atomic<int> gLibraryFirings{0};
void countLibraryFiring(void*) { ++gLibraryFirings; }

TEST_F(RouterTimerTest, LibraryTimersStopWithTheirInstance) {
  setRouterTimerOps(nullptr);
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  RouterInstance* ra = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  RouterTimer* timer = nullptr;
  startTimer(&timer, countLibraryFiring, nullptr, __FILE__, __LINE__, 0.005);
  releaseInstance(__FILE__, __LINE__);
  ASSERT_TRUE(WaitFor([] { return gLibraryFirings.load() >= 3; }));
  LogCapture log;
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  stopTimer(&timer, __FILE__, __LINE__);
  releaseInstance(__FILE__, __LINE__);
  ASSERT_QM_OK(removeRouter("ra"));
  const int after = gLibraryFirings.load();
  // Freed once every completion has run (some may run on the timer thread).
  ASSERT_TRUE(WaitFor([&] { return log.count(": 0, (") == 1; })) << log.text();
  EXPECT_EQ(gLibraryFirings.load(), after);
}

// --- The lock's order --------------------------------------------------------

// A timer due while a thread enters and leaves without a pause (a listener
// working through a burst of messages): the lock, not fair, would go back
// to the burst again and again. The give-way limit is made long, so that
// the order does not depend on how soon the machine runs the timer's
// thread.
class RouterLockOrderTest : public RouterTimerTest {
 protected:
  void SetUp() override {
    RouterTimerTest::SetUp();
    gDaemonOptions.debugMask &= ~(zoxqm_u64{1} << kRouterDebugInstances);
    setTimerGiveWayLimit(60.0);
    ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
    RouterInstance* ra = nullptr;
    ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
    startTimer(&timer_, countFiring, nullptr, __FILE__, __LINE__, 0.0);
    releaseInstance(__FILE__, __LINE__);
    ASSERT_NE(timer_, nullptr);
  }
  void TearDown() override {
    setTimerGiveWayLimit(0);
    RouterInstance* ra = nullptr;
    if (timer_ != nullptr && rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__)) {
      stopTimer(&timer_, __FILE__, __LINE__);
      releaseInstance(__FILE__, __LINE__);
    }
    RouterTimerTest::TearDown();
  }
  static bool timerWaits() { return routerManager()->timersWaiting.load() != 0; }
  RouterTimer* timer_ = nullptr;
};

TEST_F(RouterLockOrderTest, ABurstOfEntriesLetsAWaitingTimerInAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<int> entries{0}, overtaking{0};
  std::thread burst([&] {
    while (!stop.load()) {
      RouterInstance* ra = nullptr;
      if (!rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__)) continue;
      ++entries;
      // Entered while a timer waited: only the one entry that was already
      // past its check when the timer began to wait may do so.
      if (timerWaits()) ++overtaking;
      // A message's work: the lock is held for a while, as it is in a
      // router, and the waiting thread has time to be woken.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      releaseInstance(__FILE__, __LINE__);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return entries.load() > 100; }));
  gFired = 0;
  constexpr int kFirings = 200;
  for (int i = 0; i < kFirings; ++i) fireRouterTimer(timer_);
  stop = true;
  burst.join();
  EXPECT_EQ(gFired, kFirings);
  EXPECT_LE(overtaking.load(), kFirings) << "of " << entries.load() << " entries";
}

TEST_F(RouterLockOrderTest, ANestedEntryDoesNotWaitForTheTimer) {
  RouterInstance* ra = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&ra, 0, "ra", __FILE__, __LINE__));
  gFired = 0;
  std::thread timer([&] { fireRouterTimer(timer_); });
  ASSERT_TRUE(WaitFor([] { return timerWaits(); }));
  // The timer cannot have the lock while this thread holds it: giving way
  // would only wait out the limit (a minute here).
  const auto start = std::chrono::steady_clock::now();
  RouterInstance* again = nullptr;
  ASSERT_TRUE(rmanAcquireInstance(&again, 0, "ra", __FILE__, __LINE__));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(timerWaits());
  releaseInstance(__FILE__, __LINE__);
  releaseInstance(__FILE__, __LINE__);
  timer.join();
  EXPECT_EQ(gFired, 1);
}

// --- Dumps -------------------------------------------------------------------

TEST(RouterDumpTest, CommandsAreParsed) {
  struct Row {
    const char* command;
    bool ok, routing, border, subscriptions, links, sources;
    const char* pattern;
  } rows[] = {
      {"rt:0", true, true, false, false, false, false, ""},
      {"rt:1", true, false, true, false, false, false, ""},
      {"rt:2", true, true, true, false, false, false, ""},
      {"sub:0:a.b", true, false, false, true, false, false, "a.b"},
      {"sub::a.%3E", true, false, false, true, false, false, "a.>"},
      {"sub::%3E", true, false, false, true, false, false, ">"},
      {"sub::", true, false, false, true, false, false, ">"},
      {"sub:1:", true, false, false, true, false, false, ">"},
      {"link:", true, false, false, false, true, false, ""},
      {"psrc:", true, false, false, false, false, true, ""},
      {"all:0", true, true, false, true, true, true, ">"},
      {"all:1", true, false, true, false, false, false, ""},
      {"all:", true, true, true, true, true, true, ">"},
      {"nothing", false, false, false, false, false, false, ""},
      {"sub:x", false, false, false, false, false, false, ""},
  };
  for (const Row& r : rows) {
    DumpRequest d;
    EXPECT_EQ(parseDumpCommand(r.command, &d), r.ok) << r.command;
    EXPECT_EQ(d.routing, r.routing) << r.command;
    EXPECT_EQ(d.border, r.border) << r.command;
    EXPECT_EQ(d.subscriptions, r.subscriptions) << r.command;
    EXPECT_EQ(d.links, r.links) << r.command;
    EXPECT_EQ(d.sources, r.sources) << r.command;
    EXPECT_EQ(d.pattern, r.pattern) << r.command;
  }
}

class RouterDumpTablesTest : public RouterFixture {};

TEST_F(RouterDumpTablesTest, TheRoutingTableNamesEachInstanceAndItsLocalNetworks) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 3, false, nullptr, 0));
  LogCapture log;
  routerDumpTables("all:0");
  EXPECT_TRUE(log.contains("0: Routing Table for ra:")) << log.text();
  EXPECT_TRUE(log.contains("Subscription State for >:")) << log.text();
  EXPECT_TRUE(log.contains("Link state:")) << log.text();
  EXPECT_TRUE(log.contains("Potential Sources:")) << log.text();
  EXPECT_TRUE(log.contains("west")) << log.text();
  EXPECT_TRUE(log.contains(":\tcost = 3.")) << log.text();
}

}  // namespace
