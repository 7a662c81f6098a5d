// ctest-labels: unit concurrency
// Error advisories: the first report of a (host, port) advised at once, the
// rest summed each second by the service's timer, which stops after a quiet
// second; unknown kinds; the snapshot's alerts and rates. The library's
// timer thread runs.
#include "qmd/core/error_advisories.h"

#include <chrono>
#include <thread>

#include "qmd/core/core_fixture.hpp"
#include "qmd/mcast/mcast_module.h"
#include "qmd/mcast/statistics.h"

namespace {

const zoxqm_ipaddr32 kPeer = inet_addr("10.1.2.44");

class NgdpErrorsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    service_ = open("7500", "10.1.2.3;239.1.1.1");
    ASSERT_NE(service_, nullptr);
  }
  zoxqmEvent errorTimer() {
    std::lock_guard<std::recursive_mutex> hold(service_->mutex);
    return service_->errorTimer;
  }
  DaemonService* service_ = nullptr;
};

TEST_F(NgdpErrorsTest, FirstReportAtOnceThenSummedEachSecond) {
  DaemonNetwork* listen = service_->listenNetwork;
  for (int i = 0; i < 10; ++i)
    ASSERT_QM_OK(module_.injectError(listen, NGDP_ERR_GAP_DETECTED, kPeer, htons(4100), 1));
  // One at once, with the first report's count.
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  EXPECT_NE(errorTimer(), 0u);
  // One more at the next tick with the other nine.
  ASSERT_TRUE(Deliveries::get().waitFor(2));
  const auto got = Deliveries::get().all();
  ASSERT_EQ(got.size(), 2u);
  const std::string subject = std::string("_QM.") +
                              ngdpErrorText(NGDP_ERR_GAP_DETECTED).errorClass + ".SYSTEM." +
                              ngdpErrorText(NGDP_ERR_GAP_DETECTED).name;
  for (const Delivered& d : got) {
    EXPECT_EQ(d.subject, subject);
    EXPECT_EQ(d.host, "10.1.2.44");
    EXPECT_EQ(d.scid, 4100);
    EXPECT_EQ(d.network, listen);
  }
  EXPECT_EQ(got[0].lost, 1);
  EXPECT_EQ(got[1].lost, 9);
  EXPECT_EQ(service_->statistics[NGDP_ERR_GAP_DETECTED].load(), 10u);
  // A quiet second: the timer stops, nothing more is advised.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (errorTimer() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(errorTimer(), 0u);
  EXPECT_EQ(Deliveries::get().all().size(), 2u);
  // The pair was forgotten: a new report is advised at once again.
  ASSERT_QM_OK(module_.injectError(listen, NGDP_ERR_GAP_DETECTED, kPeer, htons(4100), 3));
  ASSERT_TRUE(Deliveries::get().waitFor(3));
  EXPECT_EQ(Deliveries::get().all()[2].lost, 3);
}

TEST_F(NgdpErrorsTest, UnknownKindIsAdvisedAsUnknown) {
  ASSERT_QM_OK(module_.injectError(service_->listenNetwork, 40, kPeer, htons(4100), 2));
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  const auto got = Deliveries::get().all();
  EXPECT_EQ(got[0].subject, "_QM.ERROR.SYSTEM.UNKNOWN_NGDP_ERROR");
  EXPECT_EQ(got[0].lost, 2);
}

// A count past the I32 field's range (a sum, or a crafted jump's) is shown
// as the largest the field holds, never as a negative number.
TEST_F(NgdpErrorsTest, LostIsNeverNegative) {
  DaemonNetwork* listen = service_->listenNetwork;
  ASSERT_QM_OK(
      module_.injectError(listen, NGDP_ERR_REMOTE_TIMED_OUT, kPeer, htons(4100), 0xFEFFFFF0u));
  ASSERT_TRUE(Deliveries::get().waitFor(1));
  EXPECT_EQ(Deliveries::get().all()[0].lost, INT32_MAX);
  for (int i = 0; i < 2; ++i)
    ASSERT_QM_OK(
        module_.injectError(listen, NGDP_ERR_REMOTE_TIMED_OUT, kPeer, htons(4100), 0xFEFFFFF0u));
  ASSERT_TRUE(Deliveries::get().waitFor(2));
  EXPECT_EQ(Deliveries::get().all()[1].lost, INT32_MAX) << "the summed count saturates";
}

TEST_F(NgdpErrorsTest, SnapshotKeepsADayOfAlerts) {
  std::lock_guard<std::recursive_mutex> hold(service_->mutex);
  const zoxqm_i32 t0 = 1000000;
  service_->snapshotTime = t0;
  for (int i = 0; i < STAT_COUNT; ++i) service_->snapshot[i] = service_->statistics[i].load();
  // A day-old alert, and one just young enough.
  service_->alerts.push_back(ServiceAlert{t0 + 10 - 86400, 3, {}});
  service_->alerts.push_back(ServiceAlert{t0 + 10 - 86399, 4, {}});
  service_->statistics[NGDP_ERR_GAP_DETECTED] += 5;
  service_->statistics[NGDP_ERR_REMOTE_TIMED_OUT] += 1;
  service_->errorHosts[NGDP_ERR_GAP_DETECTED] = {kPeer, inet_addr("10.1.2.45")};
  service_->statistics[STAT_PACKETS_RECEIVED] += 100;
  service_->statistics[STAT_BYTES_SENT] += 1000;
  takeServiceSnapshot(service_, t0 + 10);
  ASSERT_EQ(service_->alerts.size(), 3u);
  EXPECT_EQ(service_->alerts[0].kind, 4u);
  EXPECT_EQ(service_->alerts[1].kind, NGDP_ERR_REMOTE_TIMED_OUT);
  EXPECT_TRUE(service_->alerts[1].hosts.empty());
  EXPECT_EQ(service_->alerts[2].kind, NGDP_ERR_GAP_DETECTED);
  EXPECT_EQ(service_->alerts[2].time, t0);
  EXPECT_EQ(service_->alerts[2].hosts.size(), 2u);
  EXPECT_EQ(service_->rates[STAT_PACKETS_RECEIVED - STAT_PACKETS_RECEIVED], 10.0);
  EXPECT_EQ(service_->rates[STAT_BYTES_SENT - STAT_PACKETS_RECEIVED], 100.0);
  EXPECT_EQ(service_->rates[STAT_MESSAGES_SENT - STAT_PACKETS_RECEIVED], 0.0);
  for (const auto& hosts : service_->errorHosts) EXPECT_TRUE(hosts.empty());
  // Nothing grew: no new alert.
  takeServiceSnapshot(service_, t0 + 20);
  EXPECT_EQ(service_->alerts.size(), 2u);  // the t0 + 10 - 86399 one aged out
}

}  // namespace
