// ctest-labels: integration netns
// ctest-timeout: 300
// What qmd's receive thread counts, end to end: statistic 17 of the service,
// as the daemon's HOST.STATUS reports it ("pr", traced with -debug 10), is
// every datagram from another host that the receive thread took in (traced
// with -debug 30). The status is asked for with a "status" query, which
// builds the same message as the periodic one 90 s after the service's
// first client, without waiting for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "netns.hpp"
#include "probe_client.hpp"
#include "qmd_hosts.hpp"
#include "raw_udp.hpp"

namespace {

using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, HostStatusCountsEveryReceivedPacket) {
  makeHosts(88);
  auto qmd = startQmd(hosts_[1], {"-debug", "10", "-debug", "30"});
  qmtest::Probe c(QM_PROBE, "ipc:" + std::to_string(qmd->port()),
                  {"ZOXQM_IPC_DIR=" + qmd->ipcDir()}, {"ip", "netns", "exec", hosts_[1]}, "7622",
                  address(1) + ";239.88.0.1");
  ASSERT_TRUE(c.started()) << c.errorOutput() << qmd->log();
  std::unique_ptr<qmtest::RawUdp> sender;
  {
    qmtest::NamespaceScope in(hosts_[0]);
    sender = std::make_unique<qmtest::RawUdp>(0, ip(0));
  }
  ASSERT_TRUE(sender->ok());
  // Null broadcasts of the other host: counted, then left alone by NGDP.
  const std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(ip(0), 32, 4);
  const std::string line = "udp [recv skt]: received packet from " + address(0) + ":" +
                           std::to_string(ntohs(sender->port())) + " to 239.88.0.1";
  size_t sent = 0;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        sent += sender->sendTo(inet_addr("239.88.0.1"), htons(7622), d.data(), d.size()) ? 1 : 0;
        return qmtest::waitUntil([&] { return qmtest::countOf(qmd->log(), line) >= 20; }, 0.05);
      },
      60));
  // Every datagram sent has been taken in before the status is built.
  ASSERT_TRUE(qmtest::waitUntil([&] { return qmtest::countOf(qmd->log(), line) == sent; }, 60))
      << sent << " sent\n"
      << qmd->log();
  char inbox[64];
  snprintf(inbox, sizeof inbox, "_INBOX.%08X.DAEMON", ntohl(ip(1)));
  c.command(std::string("publish ") + inbox + " op=status");
  ASSERT_EQ(c.waitFor("published "), "published 0");
  const std::regex counted("HOST\\.STATUS\\.[0-9A-F]{8}\"[^\n]* pr=([0-9]+)");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        log = qmd->log();
        return std::regex_search(log, m, counted);
      },
      60))
      << log;
  EXPECT_EQ(std::stoul(m[1]), sent) << log;
  EXPECT_EQ(qmtest::countOf(log, line), sent) << log;
  EXPECT_EQ(c.quit(), 0) << c.errorOutput();
  expectCleanStop(*qmd);
}

}  // namespace
