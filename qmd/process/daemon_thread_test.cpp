// ctest-labels: unit concurrency
// Starting the daemon's threads: the body runs on a thread of its own, and
// a thread the system cannot give is a status, not the end of the process.
#include "qmd/process/daemon_thread.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "qm_test.hpp"

namespace {

struct Ran {
  std::atomic<bool> ran{false};
  std::thread::id on;
};

void* body(void* arg) {
  auto* r = static_cast<Ran*>(arg);
  r->on = std::this_thread::get_id();
  r->ran.store(true);
  return nullptr;
}

TEST(DaemonThread, RunsTheBodyOnAThreadOfItsOwn) {
  Ran r;
  std::thread t;
  ASSERT_EQ(startDaemonThread(&t, body, &r), ZOXQM_OK);
  ASSERT_TRUE(t.joinable());
  const std::thread::id id = t.get_id();
  t.join();
  EXPECT_TRUE(r.ran.load());
  EXPECT_EQ(r.on, id);
  EXPECT_NE(r.on, std::this_thread::get_id());
}

// The address space capped just above what the process uses: no stack for a
// new thread. 0 when the start failed with a status and left no thread.
int startWithNoRoom() {
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr || fscanf(f, "%ld", &pages) != 1) return 3;
  fclose(f);
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (1u << 20);
  const struct rlimit cap = {room, room};
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 4;
  Ran r;
  std::thread t;
  const zoxqm_status s = startDaemonThread(&t, body, &r);
  return s != ZOXQM_OK && !t.joinable() && !r.ran.load() ? 0 : 1;
}

// The daemon builds without exceptions, so the failure must be caught where
// the thread is started, or the process would end.
TEST(DaemonThread, NoThreadToHaveIsAStatus) {
  if (kInstrumented) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  EXPECT_EXIT(_exit(startWithNoRoom()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
