// ctest-labels: integration concurrency
// ctest-timeout: 300
// The session monitor of a local network on the daemon core of this
// process: a client's subjects reach the router through the first resync
// (subscribed before the local network was added) and through the listen
// advisories (after), and a cancel withdraws them.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/transport/transport.h"
#include "qmd/client/internal_client.h"
#include "qmd/router/session_monitor.h"
#include "qmd/router/session_tables.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// What the monitor reported, as "+subject" / "-subject".
std::mutex gMu;
std::vector<std::string> gReports;

void record(RouterInstance*, zoxqm_u32, const char* subject, bool wanted) {
  std::lock_guard<std::mutex> hold(gMu);
  gReports.push_back((wanted ? "+" : "-") + std::string(subject));
}

bool reported(const std::string& what) {
  std::lock_guard<std::mutex> hold(gMu);
  for (const auto& r : gReports)
    if (r == what) return true;
  return false;
}

class SessionMonitorTest : public LanFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(gMu);
      gReports.clear();
    }
    setLocalInterestSink(record);
    LanFixture::SetUp();
  }
  void TearDown() override {
    for (zoxqmEvent e : listeners_) (void)zoxqmEvent_Destroy(e);
    if (client_ != 0) (void)zoxqmTransport_Destroy(client_);
    if (queue_ != 0) (void)zoxqmQueue_Destroy(queue_);
    LanFixture::TearDown();
    setLocalInterestSink(nullptr);
  }

  void openClient() {
    ASSERT_QM_OK(_zoxqmTransport_CreateInternal(&client_, kService, "127.0.0.1", nullptr));
    ASSERT_QM_OK(syncTransport(client_));
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
  }
  zoxqmEvent listen(const char* subject) {
    zoxqmEvent e = 0;
    EXPECT_QM_OK(zoxqmEvent_CreateListener(
        &e, queue_, [](zoxqmEvent, zoxqmMsg, void*) {}, client_, subject, nullptr));
    EXPECT_QM_OK(syncTransport(client_));
    listeners_.push_back(e);
    return e;
  }
  void cancel(zoxqmEvent e) {
    EXPECT_QM_OK(zoxqmEvent_Destroy(e));
    listeners_.erase(std::find(listeners_.begin(), listeners_.end(), e));
    EXPECT_QM_OK(syncTransport(client_));
  }
  bool wanted(const std::string& subject) {
    bool out = false;
    inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      const SessionTables* t = smTables(instance, slot);
      out = t != nullptr && t->wanted(subject);
    });
    return out;
  }
  bool idle() {
    bool out = false;
    inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      const SessionTables* t = smTables(instance, slot);
      out = t != nullptr && t->state() == SessionTables::kIdle;
    });
    return out;
  }

  zoxqmTransport client_ = 0;
  zoxqmQueue queue_ = 0;
  std::vector<zoxqmEvent> listeners_;
};

TEST_F(SessionMonitorTest, ResyncAndAdvisoriesBringTheClientsSubjects) {
  openClient();
  listen("live.before");
  listen("_LOCAL.never");
  addEast();
  // The first resync of the own daemon brings the earlier subscription.
  ASSERT_TRUE(WaitFor([&] { return reported("+live.before"); }, 60));
  ASSERT_TRUE(WaitFor([&] { return idle(); }, 60));
  // Later ones come with the listen advisories.
  const zoxqmEvent after = listen("live.after.*");
  ASSERT_TRUE(WaitFor([&] { return reported("+live.after.*"); }, 60));
  EXPECT_TRUE(wanted("live.before"));
  cancel(after);
  ASSERT_TRUE(WaitFor([&] { return reported("-live.after.*"); }, 60));
  EXPECT_FALSE(wanted("live.after.*"));
  EXPECT_TRUE(wanted("live.before"));
  EXPECT_FALSE(reported("+_LOCAL.never"));
  // The client goes: its session's subjects are withdrawn (metered, in
  // router time).
  for (zoxqmEvent e : listeners_) (void)zoxqmEvent_Destroy(e);
  listeners_.clear();
  (void)zoxqmTransport_Destroy(client_);
  client_ = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        VirtualTimers::advance(0.05);
        return reported("-live.before");
      },
      60));
}

}  // namespace
