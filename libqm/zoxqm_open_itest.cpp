// ctest-labels: unit concurrency
// Process-wide effects of the open: the SIGPIPE action, the connection
// debugging bit, and waiting for the final close from another thread.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libqm/platform/derror.h"
#include "libqm/runtime/open_state.h"
#include "libqm/zoxqm.h"
#include "libqm/zoxqm_open.h"
#include "qm_test.hpp"
#include "zoxqm/library.h"

namespace {

void AppHandler(int) {}

sighandler_t CurrentPipeAction() {
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  return now.sa_handler;
}

// The first open of a process decides; each case runs in a fresh child.
TEST(OpenSignalsTest, SigPipeIgnoredUnlessTheApplicationChoseAnAction) {
  struct Case {
    sighandler_t before, after;
  } cases[] = {{SIG_DFL, SIG_IGN}, {AppHandler, AppHandler}, {SIG_IGN, SIG_IGN}};
  for (const Case& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGPIPE, c.before);
      if (zoxqm_Open() != ZOXQM_OK) _exit(2);
      const bool ok = CurrentPipeAction() == c.after;
      zoxqm_Close();
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  }
}

TEST(OpenSignalsTest, DebugConnectionsSetsItsBitOnly) {
  _zoxqm_ChangeDebugBits(ZOXQM_DEBUG_EXACT_TIME, ~ZOXQM_DEBUG_EXACT_TIME);
  _zoxqm_DebugConnections();
  EXPECT_EQ(_zoxqm_DebugBits(), ZOXQM_DEBUG_EXACT_TIME | ZOXQM_DEBUG_CONNECTIONS);
  _zoxqm_ChangeDebugBits(0, ~0u);
}

TEST(OpenSignalsTest, WaitForFinalCloseReturnsOnlyAfterTheLastClose) {
  _zoxqm_WaitForFinalClose();  // not open: at once
  ASSERT_QM_OK(zoxqm_Open());
  ASSERT_QM_OK(zoxqm_Open());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    _zoxqm_WaitForFinalClose();
    returned = true;
  });
  ASSERT_QM_OK(zoxqm_Close());  // one open left
  // The waiter must still be waiting: it cannot have seen a closed library.
  EXPECT_FALSE(returned.load());
  ASSERT_QM_OK(zoxqm_Close());
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  waiter.join();
  EXPECT_FALSE(_zoxqm_IsOpen());
}

}  // namespace
