// ctest-labels: integration concurrency
// ctest-timeout: 120
// A receive thread on a loopback port: datagrams reach the module with their
// addresses and count statistic 17, the pre-check can refuse them, a socket
// closed behind the thread's back is re-made with the thread kept, the
// thread waits out a lack of packet buffers with its socket, and it stops on
// request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/mcast/mcast_module.h"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/port_listener.h"
#include "recording_module.hpp"

namespace {

std::mutex gStatsLock;
std::vector<std::pair<zoxqm_ipaddr32, int>> gStats;

class ReceiveThread : public ::testing::Test {
 protected:
  // Without, the thread starts with no packet buffer to take.
  virtual bool withPools() const { return true; }
  void SetUp() override {
    if (withPools()) ASSERT_QM_OK(createPacketPools());
    installMcastModule(&module_);
    McastCore core{};
    core.countServiceStatistic = [](zoxqm_ipport16, zoxqm_ipaddr32 destination, int index,
                                    zoxqm_u64) {
      std::lock_guard<std::mutex> hold(gStatsLock);
      gStats.emplace_back(destination, index);
    };
    installMcastCore(&core);
    listener_ = newPortListener(0, inet_addr("127.0.0.1"), &settings_);
    ASSERT_NE(listener_, nullptr);
    ASSERT_NE(listener_->port, 0);
    ASSERT_QM_OK(startReceiveThread(listener_));
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(sender_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    getsockname(sender_, reinterpret_cast<sockaddr*>(&local), &len);
    senderPort_ = local.sin_port;
  }
  void TearDown() override {
    if (listener_ != nullptr) {
      stopReceiveThread(listener_);
      freePortListener(listener_);
    }
    if (sender_ >= 0) close(sender_);
    installMcastModule(nullptr);
    installMcastCore(nullptr);
    destroyPacketPools();
    std::lock_guard<std::mutex> hold(gStatsLock);
    gStats.clear();
  }

  void send(const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = listener_->port;
    ASSERT_EQ(
        sendto(sender_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(text.size()));
  }

  ReceiveSettings settings_;
  RecordingModule module_;
  PortListener* listener_ = nullptr;
  int sender_ = -1;
  zoxqm_ipport16 senderPort_ = 0;
};

TEST_F(ReceiveThread, DatagramsReachTheModuleAndAreCounted) {
  send("Xrefused by the pre-check");
  send("first datagram");
  ASSERT_TRUE(WaitFor([&] { return module_.count() == 1; }));
  std::lock_guard<std::mutex> hold(module_.lock);
  const Received& r = module_.received[0];
  EXPECT_EQ(r.bytes, "first datagram");
  EXPECT_EQ(r.datagram.length, 14u);
  EXPECT_EQ(r.datagram.sourcePort, senderPort_);
  EXPECT_EQ(r.datagram.servicePort, listener_->port);
  EXPECT_EQ(r.datagram.sender, inet_addr("127.0.0.1"));
  EXPECT_EQ(r.datagram.destination, 0u) << "a unicast destination is handed over as 0";
  std::lock_guard<std::mutex> stats(gStatsLock);
  ASSERT_EQ(gStats.size(), 1u) << "the refused datagram is not counted";
  EXPECT_EQ(gStats[0], std::make_pair(zoxqm_ipaddr32{0}, 17));
}

TEST_F(ReceiveThread, ASocketClosedBehindItsBackIsRemadeWithTheThreadKept) {
  send("before");
  ASSERT_TRUE(WaitFor([&] { return module_.count() == 1; }));
  closeSocketForTesting(listener_);
  // Datagrams sent while the socket is being re-made are lost: send until
  // one gets through.
  ASSERT_TRUE(WaitFor(
      [&] {
        send("after");
        usleep(20000);
        return module_.count() > 1;
      },
      30));
  EXPECT_TRUE(listener_->running.load());
  EXPECT_FALSE(listener_->exited.load());
  stopReceiveThread(listener_);
  std::lock_guard<std::mutex> hold(module_.lock);
  EXPECT_EQ(module_.received.back().bytes, "after");
}

TEST_F(ReceiveThread, StopEndsTheThreadBlockedInItsReceive) {
  send("one");
  ASSERT_TRUE(WaitFor([&] { return module_.count() == 1; }));
  stopReceiveThread(listener_);
  EXPECT_TRUE(listener_->exited.load());
  EXPECT_FALSE(listener_->running.load());
  EXPECT_EQ(listener_->socket.load(), -1);
  stopReceiveThread(listener_);  // a second stop does nothing
}

class ReceiveThreadWithoutBuffers : public ReceiveThread {
 protected:
  bool withPools() const override { return false; }
};

// With no packet buffer to be had, the thread says so and tries again every
// 0.1 s, keeping its socket: what was sent meanwhile waits there and comes
// through once buffers are back.
TEST_F(ReceiveThreadWithoutBuffers, WaitsForABufferKeepingItsSocket) {
  LogCapture log;
  const int socket = listener_->socket.load();
  send("waited");
  ASSERT_TRUE(
      WaitFor([&] { return log.count("out of memory allocating for incoming message.") >= 3; }));
  EXPECT_EQ(module_.count(), 0u);
  EXPECT_EQ(listener_->socket.load(), socket);
  ASSERT_QM_OK(createPacketPools());
  ASSERT_TRUE(WaitFor([&] { return module_.count() == 1; }));
  std::lock_guard<std::mutex> hold(module_.lock);
  EXPECT_EQ(module_.received[0].bytes, "waited");
}

}  // namespace
