// Tests of the process services: signals, process id, user name, OS type.

#include "libqm/platform/sd_pid.h"

#include <signal.h>
#include <unistd.h>

#include "libqm/platform/sd_sig.h"
#include "qm_test.hpp"

namespace {

// Exercises the signal wrappers and the identity calls against the real process. The handler
// stores the signal number in a flag, which the test can read straight after raise because raise
// returns only once the handler has run. The earlier actions of SIGUSR1 and SIGABRT are saved on
// installation and put back at the end of their checks.
volatile sig_atomic_t gCaught = 0;
void onSignal(int sig) { gCaught = sig; }

TEST(Signals, InstallCompareAndRestore) {
  _zoxqmSigHandlerRec saved, current;
  ASSERT_QM_OK(_zoxqm_SetSigHandler(SIGUSR1, onSignal, &saved));
  // The record holds the action from before the installation, so it must not match.
  EXPECT_FALSE(_zoxqm_CompareSigHandler(onSignal, &saved));
  raise(SIGUSR1);
  EXPECT_EQ(gCaught, SIGUSR1);
  // Installing again hands back the handler just set.
  ASSERT_QM_OK(_zoxqm_SetSigHandler(SIGUSR1, onSignal, &current));
  EXPECT_TRUE(_zoxqm_CompareSigHandler(onSignal, &current));
  EXPECT_QM_OK(_zoxqm_RestoreSigHandler(SIGUSR1, &saved));
  // A null new action makes sigaction report the current one without changing it.
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, saved.sa_handler);
  EXPECT_QM_STATUS(_zoxqm_SetSigHandler(SIGKILL, onSignal, nullptr), ZOXQM_INVALID_ARG);

  ASSERT_QM_OK(_zoxqm_SetSigHandler(SIGABRT, onSignal, &saved));
  _zoxqm_SignalAbort();
  ASSERT_EQ(sigaction(SIGABRT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  EXPECT_QM_OK(_zoxqm_RestoreSigHandler(SIGABRT, &saved));
}

TEST(Process, IdentityAndOsType) {
  EXPECT_EQ(_zoxqm_GetProcessId(), static_cast<zoxqm_u32>(getpid()));
  const char* user = _zoxqm_GetUserName();
  ASSERT_NE(user, nullptr);
  EXPECT_GT(strlen(user), 0u);
  EXPECT_LT(strlen(user), 64u);
  EXPECT_EQ(_zoxqm_GetUserName(), user);  // one shared buffer
  EXPECT_EQ(_zoxqm_GetOsType(), 0u);
}

}  // namespace
