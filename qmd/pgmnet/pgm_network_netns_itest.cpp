// ctest-labels: integration netns asan
// ctest-timeout: 120
// The PGM network layer on a host made of a network namespace, with a raw
// PGM sender on another host of the switch: the receive thread hands what
// arrives for a joined group to the engine and counts it for the port;
// two users of a group make one membership of the shared socket, left
// with the last; a receive socket that went bad is made again, joined to
// every group it had, and receives again; stopping ends the receive
// thread. Packets that arrive together for two ports are each counted
// for their own port, every one of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "netns.hpp"
#include "pgm_wire.hpp"
#include "qm_test.hpp"
#include "qmd/mcast/mcast_module.h"
#include "qmd/mcast/statistics.h"
#include "qmd/pgm/pgm_test_kit.hpp"
#include "qmd/pgmnet/pgm_network.h"
#include "qmd/process/options.h"
#include "qmd_fixture.hpp"

namespace {

const char* const kGroupText = "239.98.4.1";
const zoxqm_ipport16 kPort = htons(7550);
const zoxqm_ipport16 kOtherPort = htons(7551);
std::atomic<zoxqm_u64> gReceived{0};
std::atomic<zoxqm_u64> gReceivedOther{0};

// Threads of this process named `name`.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(PgmNetwork, ReceivesJoinsAndRemakesItsSocket) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, 184);
  ASSERT_EQ(hosts.size(), 2u);
  const zoxqm_ipaddr32 receiver = inet_addr("10.184.0.1");
  const zoxqm_ipaddr32 sender = inet_addr("10.184.0.2");
  const zoxqm_ipaddr32 group = inet_addr(kGroupText);

  std::unique_ptr<qmtest::PgmWire> wire;
  qmtest::runInNamespace(hosts[1], [&] { wire = std::make_unique<qmtest::PgmWire>(sender); });
  ASSERT_TRUE(wire->ok());
  const PgmRemoteSource remote(sender, kPort, 1700000000);
  // What the wire sends is the PGM packet: the kernel makes the IP header.
  const std::string packet = remote.spm(1, 0);
  auto sendUntilCounted = [&] {
    const zoxqm_u64 before = gReceived.load();
    return qmtest::waitUntil([&] {
      wire->send(packet.data(), packet.size(), group, true);
      return gReceived.load() > before;
    });
  };

  McastCore core{};
  core.countServiceStatistic = [](zoxqm_ipport16 port, zoxqm_ipaddr32 address, int index,
                                  zoxqm_u64 amount) {
    if (address != inet_addr(kGroupText) || index != STAT_PACKETS_RECEIVED) return;
    if (port == kPort) gReceived.fetch_add(amount);
    if (port == kOtherPort) gReceivedOther.fetch_add(amount);
  };
  installMcastCore(&core);
  gDaemonOptions.noMulticast = false;
  gDaemonOptions.multicastEnabled = true;
  gDaemonOptions.udpTtl = 16;

  qmtest::runInNamespace(hosts[0], [&] {
    ASSERT_QM_OK(pgmRawSocketsCreate());
    // The receive thread starts here, so it lives in this host too.
    ASSERT_QM_OK(pgmReceiveStart());
  });
  pgmReceiveReady();

  {
    SCOPED_TRACE("two users of the group: one membership");
    ASSERT_QM_OK(pgmJoinGroup(group, receiver));
    ASSERT_QM_OK(pgmJoinGroup(group, receiver));
    EXPECT_EQ(pgmMembershipCount(receiver, group), 2u);
    EXPECT_EQ(h.groupUsers(hosts[0], kGroupText), 1);
    EXPECT_TRUE(sendUntilCounted());
  }
  {
    SCOPED_TRACE("a burst for two ports, in runs that change ports: each counted for its own");
    // Sent back to back, so that the receive thread takes several of them
    // in one read: the counts are kept per run of one port.
    const PgmRemoteSource other(sender, kOtherPort, 1700000000);
    const std::string otherPacket = other.spm(1, 0);
    const zoxqm_u64 before = gReceived.load();
    const char* const order = "aabaabbbab";
    constexpr zoxqm_u64 kRounds = 40;
    zoxqm_u64 toOther = 0, toPort = 0;
    for (zoxqm_u64 round = 0; round < kRounds; ++round) {
      for (const char* c = order; *c != '\0'; ++c) {
        const std::string& p = *c == 'b' ? otherPacket : packet;
        ASSERT_TRUE(wire->send(p.data(), p.size(), group, true));
        ++(*c == 'b' ? toOther : toPort);
      }
    }
    // The other port gets nothing else, so its count is exact.
    EXPECT_TRUE(qmtest::waitUntil([&] { return gReceivedOther.load() >= toOther; }));
    EXPECT_EQ(gReceivedOther.load(), toOther);
    EXPECT_TRUE(qmtest::waitUntil([&] { return gReceived.load() >= before + toPort; }));
  }
  {
    SCOPED_TRACE("a socket gone bad is made again, in the group");
    ASSERT_TRUE(pgmBreakReceiveSocketForTesting());
    EXPECT_TRUE(qmtest::waitUntil([] { return pgmReceiveSocketRenewals() == 1; }));
    EXPECT_EQ(h.groupUsers(hosts[0], kGroupText), 1);
    EXPECT_TRUE(sendUntilCounted());
  }
  {
    SCOPED_TRACE("left with the last user");
    ASSERT_QM_OK(pgmLeaveGroup(kPort, receiver, group));
    EXPECT_EQ(h.groupUsers(hosts[0], kGroupText), 1);
    ASSERT_QM_OK(pgmLeaveGroup(kPort, receiver, group));
    EXPECT_EQ(h.groupUsers(hosts[0], kGroupText), 0);
    EXPECT_EQ(pgmMembershipCount(receiver, group), 0u);
    // An unknown group is nothing to leave.
    EXPECT_QM_OK(pgmLeaveGroup(kPort, receiver, group));
  }

  EXPECT_EQ(threadsNamed("qmd-pgm-receive"), 1);
  pgmReceiveStop();
  EXPECT_EQ(threadsNamed("qmd-pgm-receive"), 0);
  pgmRawSocketsClose();
  pgmReceivePoolDestroy();
  installMcastCore(nullptr);
}

}  // namespace
