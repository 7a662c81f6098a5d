// ctest-labels: unit concurrency
// The daemon core under load from several threads at once: clients attach
// and leave (HOST.START and HOST.STOP, status and linger timers starting and
// stopping) while other daemons' advisories, queries and error reports
// arrive, the status timer's handler runs and counters are updated. Run
// under ThreadSanitizer; it must end without a deadlock or a race.
#include <atomic>
#include <thread>
#include <vector>

#include "qmd/core/core_fixture.hpp"
#include "qmd/core/daemon_query.h"
#include "qmd/core/error_advisories.h"
#include "qmd/core/host_status.h"
#include "qmd/mcast/statistics.h"

namespace {

class CoreConcurrencyTest : public CoreTest {};

zoxqmMsg hostAdvisory(int host) {
  char subject[64];
  snprintf(subject, sizeof subject, "_QM.INFO.SYSTEM.HOST.STATUS.0A0102%02X", 20 + host);
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  (void)zoxqmMsg_SetSendSubject(m, subject);
  (void)zoxqmMsg_AddU8Ex(m, "slct", 1, 0);
  (void)zoxqmMsg_AddStringEx(m, "ver", "8.4.5", 0);
  return m;
}

TEST_F(CoreConcurrencyTest, ClientsComeAndGoWhileTheCoreIsBusy) {
  DaemonService* service = open("7500", "10.1.2.3;239.1.1.1");
  ASSERT_NE(service, nullptr);
  ServiceParameters perAddress = {
      htons(7510), ip("10.1.2.3"), ip("239.2.2.2"), "7510", "10.1.2.3;239.2.2.2", 60, 0, nullptr,
      true};
  DaemonService* managed = nullptr;
  ASSERT_QM_OK(createService(&managed, perAddress));
  retainService(managed);
  unlockService(managed);
  held_.push_back(managed);

  // The module keeps its own reference on the network it reports on.
  DaemonNetwork* listen = service->listenNetwork;
  retainNetwork(listen);

  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Clients: each thread its own ids, the first and last of each round
  // starting and ending the host status.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const zoxqm_u32 id = static_cast<zoxqm_u32>(1000 * (t + 1) + i);
        if (addServiceClient(service, id, i % 2 ? 20 : -1) == ZOXQM_OK)
          removeServiceClient(service, id, true);
      }
    });
  }
  // Other daemons announce themselves and ask for status.
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      zoxqmMsg m = hostAdvisory(i % 8);
      handleHostMessage(service, m, false);
      zoxqmMsg_Destroy(m);
    }
  });
  // Queries, the status timer's handler and snapshots.
  threads.emplace_back([&] {
    while (!done.load()) {
      zoxqmMsg q = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&q));
      ASSERT_QM_OK(zoxqmMsg_SetSendSubject(q, "_INBOX.0A010203.DAEMON"));
      ASSERT_QM_OK(zoxqmMsg_SetReplySubject(q, "_INBOX.0A010209.1"));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(q, "op", "get", 0));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(q, "what", "host-list", 0));
      handleDaemonQuery(service, q);
      zoxqmMsg_Destroy(q);
      zoxqmEvent timer = 0;
      {
        std::lock_guard<std::recursive_mutex> hold(service->mutex);
        timer = service->hostStatusTimer;
        takeServiceSnapshot(service, static_cast<zoxqm_i32>(time(nullptr)));
      }
      if (timer != 0) onHostStatusTimer(timer, nullptr, service);
    }
  });
  // Error reports and counters from several threads, on both services.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!done.load()) {
        (void)module_.injectError(listen, NGDP_ERR_GAP_DETECTED,
                                  ip("10.1.2.40") + static_cast<zoxqm_u32>(t), htons(4000), 1);
        countStatistic(managed, ip(t ? "239.2.2.2" : "239.2.2.3"), STAT_PACKETS_RECEIVED, 1);
        std::lock_guard<std::recursive_mutex> hold(managed->mutex);
        zoxqmMsg m = buildHostStatus(managed, false);
        if (m != nullptr) zoxqmMsg_Destroy(m);
      }
    });
  }
  for (int t = 0; t < 3; ++t) threads[static_cast<size_t>(t)].join();
  done = true;
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  releaseNetwork(listen);
  // Every round's last client ended the host status.
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  EXPECT_TRUE(service->clients.empty());
  EXPECT_EQ(service->hostStatusTimer, 0u);
}

}  // namespace
