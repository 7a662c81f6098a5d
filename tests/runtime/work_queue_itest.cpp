// ctest-labels: integration concurrency
// ctest-timeout: 300
// The work queue's dispatcher runs from the first open on, in every process:
// its thread starts while the open is still under way and must not take that
// moment for a closed library. Each run is a fresh process, since the start
// happens once per process.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "runtime_fixture.hpp"

namespace {

constexpr zoxqmQueue kWorkQueue = 4;

// In the child: open, put a timer on the work queue and wait for its
// callback. Exit 0 when it ran, 1 when it did not, 2 when a call failed.
[[noreturn]] void ChildRun() {
  if (zoxqm_Open() != ZOXQM_OK) _exit(2);
  static std::atomic<bool> ran{false};
  zoxqmEvent timer = 0;
  if (zoxqmEvent_CreateTimer(
          &timer, kWorkQueue, [](zoxqmEvent, zoxqmMsg, void*) { ran.store(true); }, 0.001,
          nullptr) != ZOXQM_OK)
    _exit(2);
  const bool ok = WaitFor([] { return ran.load(); }, 30.0);
  zoxqmEvent_DestroyEx(timer, nullptr);
  zoxqm_Close();
  _exit(ok ? 0 : 1);
}

TEST(WorkQueueTest, DispatcherRunsInEveryFreshProcess) {
  // A plain build needs many starts for the interleaving to hit a fault;
  // the race detector flags the unordered start in any run that has it.
  constexpr int kRuns = kThreadSanitized ? 40 : 200;
  constexpr int kParallel = 4;
  int started = 0, finished = 0, missed = 0, failed = 0;
  int running = 0;
  while (finished < kRuns) {
    while (running < kParallel && started < kRuns) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) ChildRun();
      ++started;
      ++running;
    }
    int st = 0;
    ASSERT_GT(waitpid(-1, &st, 0), 0);
    --running;
    ++finished;
    // Any status but 0 and 1 is a failure: a sanitizer that found a fault
    // in the child turns its exit 0 into its own code.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 1)
      ++missed;
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      ++failed;
  }
  EXPECT_EQ(failed, 0) << "processes that failed a call, crashed or had a sanitizer report";
  EXPECT_EQ(missed, 0) << "processes whose work queue was never dispatched";
}

}  // namespace
