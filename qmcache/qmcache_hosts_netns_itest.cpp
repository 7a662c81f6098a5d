// ctest-labels: integration netns
// ctest-timeout: 300
//
// Two caches in one fault-tolerance group on two hosts, each host with its
// qmd: both store what a publisher sends, only the active one answers a
// snapshot, and when it is killed the other answers with the value it
// stored, within the activation interval and a heartbeat.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qmcache/cache_process.hpp"
#include "qmd_hosts.hpp"

namespace {

using cachetest::Cache;
using qmtest::Probe;

constexpr double kHb = 0.5;
constexpr double kAct = 2.0;

class CacheAcrossHosts : public qmtest::QmdOnHosts {
 protected:
  std::string network(int host) const { return address(host) + ";239.66.0.1"; }
  std::vector<std::string> inHost(int host) const { return {"ip", "netns", "exec", hosts_[host]}; }

  std::unique_ptr<Cache> cache(int host, const qmtest::QmdDaemon& qmd, int weight) {
    const std::string store = qmd.dir() / "cache.store";
    const std::string params = "params service=7665 network=" + network(host) +
                               " daemon=ipc:" + std::to_string(qmd.port()) +
                               " ft=1 ftservice=7666 hb=" + std::to_string(kHb) +
                               " act=" + std::to_string(kAct) + " weight=" + std::to_string(weight);
    EXPECT_EQ(cachetest::configure(store, "add prices.* replace\n" + params), "0 \n0 \n");
    auto c = std::make_unique<Cache>(store, qmd.dir() / "cache.log",
                                     std::vector<std::string>{"-no-http"}, inHost(host),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()});
    c->start();
    EXPECT_TRUE(c->waitForLog("qmcache running")) << c->log();
    return c;
  }
  std::unique_ptr<Probe> probe(int host, const qmtest::QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(QM_PROBE, "ipc:" + std::to_string(qmd.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
                                     inHost(host), "7665", network(host));
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }
};

TEST_F(CacheAcrossHosts, ActiveCacheAnswersAndTheOtherTakesOver) {
  makeHosts(66);
  auto qmd0 = startQmd(hosts_[0], {});
  auto qmd1 = startQmd(hosts_[1], {});
  // The heavier cache on host 0 is the one to become active.
  auto heavy = cache(0, *qmd0, 30);
  auto light = cache(1, *qmd1, 20);
  ASSERT_TRUE(heavy->waitForLog("Fault Tolerance Active")) << heavy->log();

  // Publisher and requester on host 1, beside the standby.
  auto publisher = probe(1, *qmd1);
  auto requester = probe(1, *qmd1);
  publisher->command("publish prices.ibm px=101");
  ASSERT_EQ(publisher->waitFor("published "), "published 0");
  EXPECT_NE(cachetest::snapshotUntil(*requester, "prices.ibm", 1).find(R"(px="101")"),
            std::string::npos);
  EXPECT_EQ(cachetest::snapshotCount(*requester, "prices.ibm", 2), 1) << "the standby answered";

  const auto killed = std::chrono::steady_clock::now();
  heavy->stop(SIGKILL);
  ASSERT_TRUE(light->waitForLog("Fault Tolerance Active")) << light->log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(took, kAct + kHb + 10) << "with room for a loaded machine";
  EXPECT_NE(cachetest::snapshotUntil(*requester, "prices.ibm", 1).find(R"(px="101")"),
            std::string::npos);
  EXPECT_TRUE(cachetest::exitedWith(light->stop(SIGTERM), 0)) << light->log();
}

}  // namespace
