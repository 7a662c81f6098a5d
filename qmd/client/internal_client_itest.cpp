// ctest-labels: integration concurrency
// ctest-timeout: 300
// In-process clients of a daemon core running in this test process, with
// link clients in other processes (the listener and sender examples)
// connected to its TCP client listener: messages go both ways, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/transport/transport.h"
#include "qm_test.hpp"
#include "qmd/client/inproc_core.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::ChildProcess;

constexpr long kCount = 20000;

class InProcessWithLinkProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(core_.open());
    ASSERT_QM_OK(_zoxqmTransport_CreateInternal(&t_, "7600", "127.0.0.1", nullptr));
    ASSERT_QM_OK(syncTransport(t_));
  }
  void TearDown() override {
    (void)zoxqmTransport_Destroy(t_);  // the close takes it anyway
    core_.close();
  }
  InProcessCore core_;
  zoxqmTransport t_ = 0;
};

// A sender process publishes; the in-process listener gets every message
// once, in order.
TEST_F(InProcessWithLinkProcesses, LinkSenderToInProcessListener) {
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  std::mutex mu;
  std::vector<zoxqm_i32> got;
  struct Sink {
    std::mutex* mu;
    std::vector<zoxqm_i32>* got;
  } sink{&mu, &got};
  zoxqmEvent l = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &l, q,
      [](zoxqmEvent, zoxqmMsg m, void* arg) {
        auto* s = static_cast<Sink*>(arg);
        zoxqm_i32 n = -1;
        (void)zoxqmMsg_GetI32Ex(m, "n", &n, 0);  // missing: -1 shows up as out of order
        std::lock_guard<std::mutex> g(*s->mu);
        s->got->push_back(n);
      },
      t_, "inproc.in", &sink));
  ASSERT_QM_OK(syncTransport(t_));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  ChildProcess sender(
      {QM_SENDER, "7600", "127.0.0.1", core_.linkSpec(), "inproc.in", std::to_string(kCount)});
  EXPECT_EQ(sender.wait(240), 0) << sender.errorOutput();
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return got.size() >= static_cast<size_t>(kCount);
      },
      120));
  (void)zoxqmDispatcher_Destroy(d);
  (void)zoxqmEvent_Destroy(l);
  (void)zoxqmQueue_Destroy(q);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (long i = 0; i < kCount; ++i)
    if (got[static_cast<size_t>(i)] != i + 1) {
      ADD_FAILURE() << "message " << i + 1 << " came as " << got[static_cast<size_t>(i)];
      break;
    }
}

// The in-process transport publishes; a listener process receives every
// message once, in order.
TEST_F(InProcessWithLinkProcesses, InProcessPublisherToLinkListener) {
  ChildProcess listener(
      {QM_LISTENER, "7600", "127.0.0.1", core_.linkSpec(), "inproc.out", std::to_string(kCount)});
  std::string line;
  ASSERT_TRUE(listener.readLine(&line, 60)) << listener.errorOutput();
  ASSERT_EQ(line, "ready");
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "inproc.out"));
  for (long i = 1; i <= kCount; ++i) {
    ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(m, "n", static_cast<zoxqm_u32>(i), 0));
    ASSERT_QM_OK(zoxqmTransport_Send(t_, m));
  }
  zoxqmMsg_Destroy(m);
  long n = 0;
  while (n < kCount && listener.readLine(&line, 120)) {
    ++n;
    const std::string want = std::to_string(n) + " inproc.out {n=" + std::to_string(n);
    if (line.compare(0, want.size(), want) != 0) {
      ADD_FAILURE() << "message " << n << " came as: " << line;
      break;
    }
  }
  EXPECT_EQ(n, kCount);
  EXPECT_EQ(listener.wait(60), 0) << listener.errorOutput();
}

}  // namespace
