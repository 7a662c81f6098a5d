// Shared by the link tests: an open library per test with its local
// socket directory in a fresh temporary directory, a scripted daemon peer on
// loopback TCP, a listener inbox and waiting helpers.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_peer.hpp"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace zoxqm::link::testing {

using zoxqm::testing::DaemonPeer;
using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Collects what a listener receives (dispatched by the test's thread).
struct Inbox {
  std::mutex mu;
  std::vector<std::string> subjects;
  static void Cb(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* in = static_cast<Inbox*>(closure);
    const char* s = nullptr;
    zoxqmMsg_GetSendSubject(m, &s);
    std::lock_guard<std::mutex> g(in->mu);
    in->subjects.push_back(s != nullptr ? s : "");
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return subjects.size();
  }
};

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmlinkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZOXQM_IPC_DIR", dir_.c_str(), 1);
    ASSERT_QM_OK(zoxqm_Open());
    ASSERT_QM_OK(zoxqmQueue_Create(&q_));
    ASSERT_TRUE(peer_.StartTcp());
  }
  void TearDown() override {
    for (zoxqmTransport t : made_) zoxqmTransport_Destroy(t);
    EXPECT_QM_OK(zoxqm_Close());
    peer_.Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string Tcp() const { return "tcp:" + std::to_string(peer_.port); }
  zoxqm_status Create(zoxqmTransport* t, const std::string& daemon, const char* service = "7500") {
    const zoxqm_status s = zoxqmTransport_Create(t, service, nullptr, daemon.c_str());
    if (s == ZOXQM_OK) made_.push_back(*t);
    return s;
  }
  // Dispatches the test queue until pred holds.
  bool DispatchUntil(const std::function<bool()>& pred, double seconds = 20) {
    const auto t0 = Clock::now();
    while (!pred()) {
      if (Since(t0) > seconds) return false;
      zoxqmQueue_TimedDispatch(q_, 0.05);
    }
    return true;
  }
  static std::string InboxPrefix(zoxqmTransport t) {
    char buf[128];
    if (zoxqmTransport_CreateInbox(t, buf, sizeof buf) != ZOXQM_OK) return "";
    std::string s = buf;
    return s.substr(0, s.rfind('.') + 1);
  }

  std::string dir_;
  zoxqmQueue q_ = 0;
  DaemonPeer peer_;
  std::vector<zoxqmTransport> made_;
};

}  // namespace zoxqm::link::testing
