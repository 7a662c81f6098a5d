// ctest-labels: integration concurrency
// ctest-timeout: 300
// The session monitor of a local network on the daemon core of this
// process: a client's subjects reach the router through the first resync
// (subscribed before the local network was added) and through the listen
// advisories (after), and a cancel withdraws them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/msg/msg.h"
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

// The daemon queries the monitor sent, as "<what>:<cid>".
std::vector<std::string> gQueries;

void recordQuery(RouterInstance*, zoxqm_u32, zoxqmMsg query) {
  const char* what = nullptr;
  (void)zoxqmMsg_GetStringEx(query, "what", &what, 0);
  std::lock_guard<std::mutex> hold(gMu);
  zoxqm_u16 cid = 0;  // host order
  (void)_zoxqmMsg_GetCommId(query, &cid);
  gQueries.push_back(std::string(what != nullptr ? what : "") + ":" + std::to_string(cid));
}

bool reported(const std::string& what) {
  std::lock_guard<std::mutex> hold(gMu);
  for (const auto& r : gReports)
    if (r == what) return true;
  return false;
}

// Without and with -reuse-port (the port in network order, as the option).
class SessionMonitorTest : public LanFixture, public ::testing::WithParamInterface<zoxqm_u16> {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(gMu);
      gReports.clear();
      gQueries.clear();
    }
    setLocalInterestSink(record);
    setMonitorQueryObserver(recordQuery);
    LanFixture::SetUp();
    gDaemonOptions.reusePort = GetParam();
  }
  void TearDown() override {
    for (zoxqmEvent e : listeners_) (void)zoxqmEvent_Destroy(e);
    if (client_ != 0) (void)zoxqmTransport_Destroy(client_);
    if (queue_ != 0) (void)zoxqmQueue_Destroy(queue_);
    LanFixture::TearDown();
    gDaemonOptions.reusePort = 0;
    setLocalInterestSink(nullptr);
    setMonitorQueryObserver(nullptr);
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

TEST_P(SessionMonitorTest, ResyncAndAdvisoriesBringTheClientsSubjects) {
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
  {
    // One resync of the own daemon, under its reuse port: its advisories
    // (whose "cid" is in host order) name the same daemon as the transport.
    std::lock_guard<std::mutex> hold(gMu);
    const std::string id = std::to_string(ntohs(GetParam()));
    EXPECT_EQ(std::count(gQueries.begin(), gQueries.end(), "sessions:" + id), 1);
    for (const auto& q : gQueries) EXPECT_EQ(q.substr(q.find(':') + 1), id) << q;
  }
  // The own daemon says it restarted, naming itself by its "cid" under
  // -reuse-port: its sessions' subjects are withdrawn (metered, in router
  // time).
  inEntry([&](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork* lan) {
    zoxqmMsg advisory = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&advisory));
    ASSERT_QM_OK(zoxqmMsg_AddIPAddr32Ex(advisory, "hostaddr", lan->daemonAddress, 0));
    if (GetParam() != 0) ASSERT_QM_OK(zoxqmMsg_AddU16Ex(advisory, "cid", ntohs(GetParam()), 0));
    advisoryFromLocalNetwork(instance, slot, "_QM.INFO.SYSTEM.DAEMON.RESTARTED", advisory);
    zoxqmMsg_Destroy(advisory);
  });
  ASSERT_TRUE(WaitFor(
      [&] {
        VirtualTimers::advance(0.05);
        return reported("-live.before");
      },
      60));
}

INSTANTIATE_TEST_SUITE_P(ReusePort, SessionMonitorTest, ::testing::Values(0, htons(7001)));

}  // namespace
