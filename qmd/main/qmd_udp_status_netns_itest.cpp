// ctest-labels: integration netns slow
// ctest-timeout: 300
// What qmd's receive thread counts, end to end: statistic 17 of the service,
// as the daemon's HOST.STATUS reports it ("pr", traced with -debug 10) 90 s
// after the service's first client, is every datagram from another host
// that the receive thread took in (traced with -debug 30).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "netns.hpp"
#include "qmd_hosts.hpp"
#include "raw_udp.hpp"

namespace {

using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, HostStatusCountsEveryReceivedPacket) {
  makeHosts(88);
  auto qmd = startQmd(hosts_[1], {"-debug", "10", "-debug", "30"});
  auto c = client(hosts_[1], *qmd, "7622", address(1) + ";239.88.0.1");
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
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        sender->sendTo(inet_addr("239.88.0.1"), htons(7622), d.data(), d.size());
        return qmtest::waitUntil([&] { return qmtest::countOf(qmd->log(), line) >= 20; }, 0.05);
      },
      60));
  const std::regex counted("HOST\\.STATUS\\.[0-9A-F]{8}\"[^\n]* pr=([0-9]+)");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        log = qmd->log();
        return std::regex_search(log, m, counted);
      },
      150))
      << log;
  EXPECT_EQ(std::stoul(m[1]), qmtest::countOf(log, line)) << log;
  expectCleanStop(*qmd);
}

}  // namespace
