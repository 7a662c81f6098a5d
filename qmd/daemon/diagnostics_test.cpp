// ctest-labels: unit concurrency
// Profiling and the diagnostics dump: a callback nested in a profiled one
// is not measured on its own; the dump's profile and memory sections have
// their exact forms. Threads: the library's, and a profiled thread.
#include "qmd/daemon/diagnostics.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/containers/pool.h"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/core/client_backlog.h"
#include "qmd/core/router_hooks.h"
#include "qmd/daemon/daemon_library.h"
#include "qmd/mcast/mcast_module.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"

namespace {

// The log's lines without their time stamps.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" : ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return out;
}

void outer() {}
void inner() {}

std::string addressText(const void* f) {
  char text[48];
  snprintf(text, sizeof text, "%.0f", static_cast<double>(reinterpret_cast<uintptr_t>(f)));
  char line[128];
  snprintf(line, sizeof line, "%32s:", text);
  return line;
}

// The profile rows of one function: (calls, seconds).
std::vector<std::pair<int, double>> rowsOf(const std::vector<std::string>& log, const void* f) {
  std::vector<std::pair<int, double>> out;
  const std::string head = addressText(f);
  for (const std::string& l : log) {
    if (l.compare(0, head.size(), head) != 0) continue;
    int calls = -1;
    double seconds = -1;
    sscanf(l.c_str() + head.size(), "\t%d\t%lf", &calls, &seconds);
    out.push_back({calls, seconds});
  }
  return out;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  void TearDown() override { zoxqm_Close(); }
};

TEST_F(DiagnosticsTest, NestedCallbackIsNotMeasuredOnItsOwn) {
  // On a thread of its own, so that its table is the only one with these
  // functions; the table goes with the thread.
  std::string text;
  std::thread worker([&] {
    const void* a = reinterpret_cast<const void*>(&outer);
    const void* b = reinterpret_cast<const void*>(&inner);
    for (int i = 0; i < 3; ++i) {
      profileCallback(a, nullptr);
      profileCallback(b, nullptr);  // called by the outer callback
      profileCallback(nullptr, nullptr);
      profileCallback(nullptr, nullptr);
    }
    profileCallback(nullptr, nullptr);  // an extra stop changes nothing
    profileCallback(b, nullptr);        // on its own it is measured
    profileCallback(nullptr, nullptr);
    LogCapture log;
    writeDiagnosticsDump(kProfileCallbacks);
    text = log.text();
  });
  worker.join();
  const auto log = lines(text);
  char header[128];
  snprintf(header, sizeof header, "%32s:\t%10s\t%20s", "Function", "Count", "Consumed");
  EXPECT_NE(std::find(log.begin(), log.end(), header), log.end()) << text;
  const auto a = rowsOf(log, reinterpret_cast<const void*>(&outer));
  const auto b = rowsOf(log, reinterpret_cast<const void*>(&inner));
  ASSERT_EQ(a.size(), 1u) << text;
  ASSERT_EQ(b.size(), 1u) << text;
  EXPECT_EQ(a[0].first, 3);
  EXPECT_EQ(b[0].first, 1);
  EXPECT_GE(a[0].second, 0.0);
  EXPECT_EQ(log.back(), "");
  // The row's form: right-aligned address, calls and seconds with six places.
  char row[160];
  snprintf(row, sizeof row, "\t%10d\t%20.6f", 3, a[0].second);
  const std::string wanted = addressText(reinterpret_cast<const void*>(&outer)) + row;
  EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << text;
  // A reset zeroes a thread's entries at its next call.
  profileCallback(reinterpret_cast<const void*>(&outer), nullptr);
  profileCallback(nullptr, nullptr);
  resetProfiles();
  profileCallback(reinterpret_cast<const void*>(&inner), nullptr);
  profileCallback(nullptr, nullptr);
  LogCapture again;
  writeDiagnosticsDump(kProfileCallbacks);
  const auto after = lines(again.text());
  const auto outerRows = rowsOf(after, reinterpret_cast<const void*>(&outer));
  ASSERT_EQ(outerRows.size(), 1u);
  EXPECT_EQ(outerRows[0].first, 0);
  EXPECT_EQ(rowsOf(after, reinterpret_cast<const void*>(&inner))[0].first, 1);
}

std::atomic<int> gTicks{0};
std::atomic<int> gQuietTicks{0};
void ticked(zoxqmEvent, zoxqmMsg, void*) { ++gTicks; }
void quiet(zoxqmEvent, zoxqmMsg, void*) { ++gQuietTicks; }

std::string profileDump() {
  LogCapture log;
  writeDiagnosticsDump(kProfileCallbacks);
  return log.text();
}

// The daemon's library measures the callbacks its dispatchers run while
// profiling is on, and only then; a thread leaving the library takes its
// table with it.
TEST(DiagnosticsHooks, DispatchedCallbacksAreProfiledWhileProfilingIsOn) {
  installDaemonLibraryHooks(DaemonLifecycle{});
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  const void* tickedFn = reinterpret_cast<const void*>(&ticked);
  const void* quietFn = reinterpret_cast<const void*>(&quiet);

  setProfilingFlags(kProfileCallbacks);
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, ticked, 0.001, nullptr));
  ASSERT_TRUE(WaitFor([] { return gTicks.load() >= 3; }));
  const std::string on = profileDump();
  const auto rows = rowsOf(lines(on), tickedFn);
  ASSERT_EQ(rows.size(), 1u) << on;
  EXPECT_GE(rows[0].first, 1);
  EXPECT_QM_OK(zoxqmEvent_Destroy(timer));

  setProfilingFlags(0);
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q, quiet, 0.001, nullptr));
  ASSERT_TRUE(WaitFor([] { return gQuietTicks.load() >= 3; }));
  EXPECT_TRUE(rowsOf(lines(profileDump()), quietFn).empty());
  EXPECT_QM_OK(zoxqmEvent_Destroy(timer));

  // A pooled thread leaving: its table goes while the thread still runs.
  std::string during, after;
  std::thread worker([&] {
    ASSERT_QM_OK(_zoxqmPool_RegisterThread());
    EXPECT_TRUE(profileDispatchedCallback(quietFn, nullptr) == ZOXQM_FALSE) << "profiling is off";
    setProfilingFlags(kProfileCallbacks);
    EXPECT_TRUE(profileDispatchedCallback(quietFn, nullptr) != ZOXQM_FALSE);
    profileDispatchedCallback(nullptr, nullptr);
    during = profileDump();
    _zoxqmPool_UnregisterThread();
    after = profileDump();
  });
  worker.join();
  setProfilingFlags(0);
  EXPECT_EQ(rowsOf(lines(during), quietFn).size(), 1u) << during;
  EXPECT_TRUE(rowsOf(lines(after), quietFn).empty()) << after;

  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  EXPECT_QM_OK(zoxqm_Close());
  removeDaemonLibraryHooks();
}

// The memory report with the in-memory module (every figure of its own 0).
TEST_F(DiagnosticsTest, MemoryReportForm) {
  LogCapture log;
  writeDiagnosticsDump(kProfileMemory);
  const auto got = lines(log.text());
  ASSERT_EQ(got.size(), 16u) << log.text();
  EXPECT_EQ(got[0], "Memory:");
  const char* threeColumns[] = {
      "Msg pool:", "Buffer pool:", "Packet pool:", "Accumulator pool:", "Queue entry pool:"};
  for (int i = 0; i < 5; ++i) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "\t%-18s", threeColumns[i]);
    EXPECT_EQ(got[1 + i].rfind(prefix, 0), 0u) << got[1 + i];
    EXPECT_EQ(got[1 + i].size(), 1 + 18 + 3 * 15 + 1u) << got[1 + i];
    EXPECT_EQ(got[1 + i].back(), '.');
  }
  char line[256];
  snprintf(line, sizeof line, "\t%-18s%15u%15u%15u%15u%15u.", "Net pool:", 0u, 0u, 0u, 0u, 0u);
  EXPECT_EQ(got[6], line);
  snprintf(line, sizeof line, "\t%-18s%15u%15u%15u%15u%15u", "IPQ pools:", 0u, 0u, 0u, 0u, 0u);
  EXPECT_EQ(got[7], line);
  snprintf(line, sizeof line, "\t%-18s%15s%15u%15u%15u%15u.", "", "", 0u, 0u, 0u, 0u);
  EXPECT_EQ(got[8], line);
  const char* one[] = {"Multicast send:", "Multicast receive:", "Unicast send:", "From net:"};
  for (int i = 0; i < 4; ++i) {
    snprintf(line, sizeof line, "\t%-18s%15u.", one[i], 0u);
    EXPECT_EQ(got[9 + i], line);
  }
  installClientBacklogTotals([](zoxqm_u32* b, zoxqm_u64* m, zoxqm_u64* d) {
    *b = 3;
    *m = 4096;
    *d = 1500;
  });
  LogCapture second;
  logMemoryPools();
  installClientBacklogTotals(nullptr);
  const auto withClients = lines(second.text());
  ASSERT_EQ(withClients.size(), 16u);
  snprintf(line, sizeof line, "\t%-18s%15u%15u%15u.", "To clients:", 3u, 4096u, 1500u);
  EXPECT_EQ(withClients[13], line);
  snprintf(line, sizeof line, "\t%-18s%15u%15u%15u.", "To neighbors:", 0u, 0u, 0u);
  EXPECT_EQ(withClients[14], line);
  EXPECT_EQ(withClients[15], "");

  // A routing daemon's neighbour links: the figures its table reports.
  static const RouterHooks router = {
      nullptr, nullptr, nullptr, nullptr, nullptr, [](zoxqm_u32* b, zoxqm_u64* m, zoxqm_u64* d) {
        *b += 2;
        *m += 7;
        *d += 900;
      }};
  installRouterHooks(&router);
  LogCapture third;
  logMemoryPools();
  installRouterHooks(nullptr);
  const auto withNeighbours = lines(third.text());
  ASSERT_EQ(withNeighbours.size(), 16u);
  snprintf(line, sizeof line, "\t%-18s%15u%15u%15u.", "To neighbors:", 2u, 7u, 900u);
  EXPECT_EQ(withNeighbours[14], line);
}

}  // namespace
