// ctest-labels: unit concurrency
// The client listeners inside one process, where a test can reach what the
// program keeps to itself: a listening socket that goes bad is bound again
// and accepts, and closing the listeners ends the handshakes still in
// progress (their connections close, nothing is left behind).
#include "qmd/client/client_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "child_process.hpp"
#include "libqm/runtime/evm.h"
#include "qm_test.hpp"
#include "qmd/admin/http_admin.h"
#include "qmd/client/client_steps.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/process/options.h"
#include "qmd_fixture.hpp"
#include "raw_link.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::be32;
using qmtest::RawLink;

class InProcessListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zoxqm_Open(), ZOXQM_OK);
    port_ = std::to_string(qmtest::freeTcpPort());
    gDaemonOptions.listenSpec = port_.c_str();
    ASSERT_EQ(openTcpClientListener(ZOXQMTCPSOCKET_GUILD_NONE), ZOXQM_OK);
  }
  void TearDown() override {
    closeClientListeners();
    EXPECT_EQ(zoxqm_Close(), ZOXQM_OK);
  }
  int port() const { return std::stoi(port_); }
  std::string port_;
};

// Listening TCP sockets of this process, as ss sees them.
int tcpListenersOfThisProcess() {
  const qmtest::ProgramResult r = qmtest::runProgram({"ss", "-ltnpH"});
  const std::string needle = "pid=" + std::to_string(getpid()) + ",";
  int n = 0;
  for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1))
    ++n;
  return n;
}

TEST_F(InProcessListener, BadListeningSocketIsBoundAgain) {
  // The listening socket gets a high descriptor number: the kernel hands out
  // the lowest free one, so no descriptor that a thread of this process
  // makes after the close takes the closed number over (the listener would
  // then watch that one instead).
  ClientListener& l = tcpClientListener();
  auto listenerFd = [&] {
    std::lock_guard<std::recursive_mutex> lock(l.mutex);
    return __zoxqmTcpSocket_GetSocket(l.socket);
  };
  for (int attempt = 0; attempt < 10 && listenerFd() < 300; ++attempt) {
    closeClientListeners();
    std::vector<int> fillers;
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
      if (fd >= 300) break;
    }
    ASSERT_EQ(openTcpClientListener(ZOXQMTCPSOCKET_GUILD_NONE), ZOXQM_OK);
    for (int fd : fillers) close(fd);
  }
  // The administration starts with this listener: one server before the
  // re-bind, one after it (the old one stopped first).
  const int listenersBefore = tcpListenersOfThisProcess();
  EXPECT_EQ(listenersBefore, 2);
  _zoxqmTcpSocket before = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(l.mutex);
    before = l.socket;
    ASSERT_GE(__zoxqmTcpSocket_GetSocket(before), 300);
    // Closed behind the listener's back: its next poll finds the
    // descriptor invalid and the accept fails with a bad descriptor.
    close(__zoxqmTcpSocket_GetSocket(before));
  }
  ASSERT_TRUE(qmtest::waitUntil([&] {
    _zoxqmEvm_KickIOThread();
    std::lock_guard<std::recursive_mutex> lock(l.mutex);
    return l.socket != nullptr && l.socket != before;
  }));
  RawLink link;
  ASSERT_TRUE(link.connectTcp(port()));
  EXPECT_EQ(link.read(12), be32({0, 4, 0}));
  EXPECT_TRUE(qmtest::waitUntil([&] { return httpAdminAddresses().httpPort != 0; }));
  EXPECT_EQ(tcpListenersOfThisProcess(), listenersBefore);
}

TEST_F(InProcessListener, ClosingTheListenersEndsHandshakesInProgress) {
  RawLink first, second;
  ASSERT_TRUE(first.connectTcp(port()));
  ASSERT_TRUE(second.connectTcp(port()));
  ASSERT_EQ(first.read(12), be32({0, 4, 0}));
  ASSERT_EQ(second.read(12), be32({0, 4, 0}));
  ASSERT_TRUE(second.send(be32({0, 4, 1})));
  ASSERT_EQ(second.read(64).size(), 64u);
  EXPECT_EQ(clientHandshakeCount(), 2u);
  closeClientListeners();
  EXPECT_EQ(clientHandshakeCount(), 0u);
  EXPECT_TRUE(first.waitClosed(10));
  EXPECT_TRUE(second.waitClosed(10));
  RawLink late;
  EXPECT_FALSE(late.connectTcp(port()));
}

}  // namespace
