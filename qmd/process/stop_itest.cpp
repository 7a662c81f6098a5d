// ctest-labels: integration concurrency
// ctest-timeout: 300
// Stop handling with real signals: a storm of stop signals stops a child
// process once; a stop asked for before stop handling runs the callback at
// init; a stop signal is still honoured by the poll timer while the wakeup is
// broken; SIGUSR1 interrupts a blocked receive and the process lives on.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd/process/stop.h"
#include "zoxqm/library.h"

namespace {

std::atomic<int> gCallbacks{0};
void countStop() { gCallbacks.fetch_add(1); }

TEST(StopSignalTest, StormOfStopSignalsStopsOnce) {
  qmtest::ChildProcess child({QMD_PLATFORM_CHILD, "stop"});
  std::string line;
  ASSERT_TRUE(child.readLine(&line));
  ASSERT_EQ(line, "ready");
  for (int i = 0; i < 50; ++i) kill(child.pid(), i % 2 == 0 ? SIGTERM : SIGINT);
  ASSERT_TRUE(child.readLine(&line)) << "status " << child.wait() << ": " << child.errorOutput();
  EXPECT_EQ(line, "stopped");
  // Signals still arriving after the stop find it done and change nothing.
  for (int i = 0; i < 20; ++i) kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.writeLine("go"));
  ASSERT_TRUE(child.readLine(&line)) << "status " << child.wait() << ": " << child.errorOutput();
  EXPECT_EQ(line, "callbacks 1");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.errorOutput();
  EXPECT_EQ(child.restOfOutput(), "");
}

class StopHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCallbacks = 0;
    ASSERT_QM_OK(zoxqm_Open());
  }
  void TearDown() override {
    setStopWakeupRestartForTesting(nullptr);
    endStopHandling();
    zoxqm_Close();
  }
};

TEST_F(StopHandlingTest, StopRequestedBeforeInitRunsTheCallbackAtInit) {
  requestStop();
  requestStop();
  EXPECT_EQ(gCallbacks, 0);
  ASSERT_QM_OK(initStopHandling(countStop));
  EXPECT_EQ(gCallbacks, 1);
  waitForStop();  // returns at once
  requestStop();
  EXPECT_EQ(gCallbacks, 1);
}

TEST_F(StopHandlingTest, RequestStopWakesTheWaiterAndRunsTheCallbackOnce) {
  ASSERT_QM_OK(initStopHandling(countStop));
  std::thread requester([] {
    requestStop();
    requestStop();
  });
  waitForStop();
  requester.join();
  EXPECT_EQ(gCallbacks, 1);
  EXPECT_TRUE(stopRequested());
}

TEST_F(StopHandlingTest, AStopEndsWithItsRunUnlessAskedForAgain) {
  ASSERT_QM_OK(initStopHandling(countStop));
  requestStop();
  EXPECT_EQ(gCallbacks, 1);
  endStopHandling();
  EXPECT_TRUE(stopRequested());

  ASSERT_QM_OK(initStopHandling(countStop));
  EXPECT_FALSE(stopRequested());
  EXPECT_EQ(gCallbacks, 1);
  requestStop();
  EXPECT_EQ(gCallbacks, 2);
  endStopHandling();

  // Asked between runs: the next run starts stopped.
  requestStop();
  ASSERT_QM_OK(initStopHandling(countStop));
  EXPECT_TRUE(stopRequested());
  EXPECT_EQ(gCallbacks, 3);
}

zoxqm_status failRestart(_zoxqmIoWakeup) { return ZOXQM_SOCKET_LIMIT; }

// Breaks the stop wakeup the way the IO thread finds it broken: its pair is
// gone and could not be made again, and its error callback runs.
void breakWakeup() {
  _zoxqmIoWakeup w = stopWakeupForTesting();
  ASSERT_NE(w, nullptr);
  _zoxqmIoWakeup_CloseSockets(w);
  w->errorCB(w->closure);
}

TEST_F(StopHandlingTest, SignalWhileTheWakeupIsBrokenIsHonouredByThePollTimer) {
  ASSERT_QM_OK(initStopHandling(countStop));
  setStopWakeupRestartForTesting(failRestart);
  breakWakeup();
  const auto start = std::chrono::steady_clock::now();
  raise(SIGTERM);
  waitForStop();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The callback runs after the waiter is woken, outside the stop lock.
  EXPECT_TRUE(WaitFor([] { return gCallbacks == 1; }));
  // The timer runs every second; a loaded machine may add some.
  EXPECT_LT(waited, 10.0);
}

TEST_F(StopHandlingTest, PollTimerRestartsTheWakeupAndSignalsUseItAgain) {
  ASSERT_QM_OK(initStopHandling(countStop));
  breakWakeup();
  _zoxqmIoWakeup w = stopWakeupForTesting();
  ASSERT_TRUE(WaitFor([&] { return _zoxqmIoWakeup_HasReadEvent(w) == ZOXQM_TRUE; }, 30));
  EXPECT_EQ(gCallbacks, 0);
  raise(SIGINT);
  waitForStop();
  EXPECT_TRUE(WaitFor([] { return gCallbacks == 1; }));
}

TEST(WakeSignalTest, Sigusr1InterruptsABlockedReceiveAndTheProcessLivesOn) {
  ASSERT_QM_OK(installWakeSignal());
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &current), 0);
  EXPECT_EQ(current.sa_flags & SA_RESTART, 0);

  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin), 0);
  std::atomic<bool> done{false};
  std::atomic<int> result{0}, error{0};
  std::thread receiver([&] {
    char buf[64];
    const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, nullptr, nullptr);
    error = errno;
    result = static_cast<int>(n);
    done = true;
  });
  // The signal may come before the receive blocks: repeat until it returns.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (!done) pthread_kill(receiver.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done.load();
      },
      60));
  receiver.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  close(sock);
}

}  // namespace
