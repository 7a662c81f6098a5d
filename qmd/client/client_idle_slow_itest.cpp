// ctest-labels: integration concurrency slow
// ctest-timeout: 600
// qmd -no-permanent stops 60 s after its last session, whether the session
// ended by destroy, by refusal or by its program being killed, and a new
// session within those 60 s cancels the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A program with one session that stays until it is killed.
pid_t startHoldingClient(const std::string& daemon) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    zoxqmTransport t = 0;
    if (zoxqm_Open() != ZOXQM_OK ||
        zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()) != ZOXQM_OK)
      _exit(1);
    const char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  const bool ok = read(ready[0], &got, 1) == 1;
  close(ready[0]);
  if (!ok) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(QmdIdleExit, StopsAfterTheLastSessionEndsAnyWay) {
  qmtest::QmdDaemon qmd({"-no-permanent"});
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  // Forked before this process opens the library.
  const pid_t killed = startHoldingClient(daemon);
  ASSERT_GT(killed, 0);
  qmd.useIpcDirHere();
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()));
  EXPECT_EQ(zoxqmTransport_Create(&t, "no-such-zoxqm-service", "127.0.0.1", daemon.c_str()),
            ZOXQM_SERVICE_NOT_FOUND);
  ASSERT_QM_OK(zoxqmTransport_Destroy(t));
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  const auto lastEnd = Clock::now();
  ASSERT_TRUE(qmtest::waitUntil([&] { return qmd.exited(); }, 180)) << qmd.log();
  const double waited = std::chrono::duration<double>(Clock::now() - lastEnd).count();
  EXPECT_GT(waited, 50.0) << "the stop comes 60 s after the last session";
  zoxqm_Close();
}

// The first session's end starts a stop that the second session cancels;
// the second ends halfway through the first stop's minute and starts its
// own. A stop left running would end the daemon 30 s after the second end,
// its own stop comes 60 s after.
TEST(QmdIdleExit, NewSessionCancelsTheStop) {
  qmtest::QmdDaemon qmd({"-no-permanent"});
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  qmd.useIpcDirHere();
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport first = 0, second = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&first, "7600", "127.0.0.1", daemon.c_str()));
  ASSERT_QM_OK(zoxqmTransport_Destroy(first));
  ASSERT_QM_OK(zoxqmTransport_Create(&second, "7600", "127.0.0.1", daemon.c_str()));
  EXPECT_FALSE(qmtest::waitUntil([&] { return qmd.exited(); }, 30)) << qmd.log();
  ASSERT_QM_OK(zoxqmTransport_Destroy(second));
  const auto lastEnd = Clock::now();
  EXPECT_TRUE(qmtest::waitUntil([&] { return qmd.exited(); }, 180)) << qmd.log();
  const double waited = std::chrono::duration<double>(Clock::now() - lastEnd).count();
  EXPECT_GT(waited, 50.0) << "the first end's stop was not cancelled";
  zoxqm_Close();
}

}  // namespace
