// ctest-labels: netns concurrency
// ctest-timeout: 120
// Two hosts on one switch: a multicast datagram sent from one reaches the
// receive thread of a joined port on the other, and nothing arrives for a
// group it did not join.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/port_listener.h"
#include "recording_module.hpp"

namespace {

TEST(ReceiveAcrossHosts, MulticastFromAnotherHostReachesTheJoinedPort) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, 78);
  ASSERT_EQ(hosts.size(), 2u);
  ASSERT_QM_OK(createPacketPools());
  RecordingModule module;
  installMcastModule(&module);
  ReceiveSettings settings;
  PortListener* listener = nullptr;
  const zoxqm_ipaddr32 group = inet_addr("239.78.0.9");
  qmtest::runInNamespace(hosts[1], [&] {
    listener = newPortListener(0, inet_addr("10.78.0.2"), &settings);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(addMembership(listener->memberships, listener->socket.load(),
                            listener->interfaceAddress, group),
              ZOXQM_OK);
    ASSERT_EQ(startReceiveThread(listener), ZOXQM_OK);
  });
  ASSERT_NE(listener, nullptr);

  qmtest::runInNamespace(hosts[0], [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    in_addr iface;
    iface.s_addr = inet_addr("10.78.0.1");
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface), 0);
    auto sendTo = [&](zoxqm_ipaddr32 to, const std::string& text) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = to;
      address.sin_port = listener->port;
      sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
    };
    // Another group first: the socket gets only the groups it joined.
    sendTo(inet_addr("239.78.0.10"), "not joined");
    // Until the first one arrives: the bridge may still be learning.
    EXPECT_TRUE(WaitFor(
        [&] {
          sendTo(group, "to the group");
          usleep(20000);
          return module.count() > 0;
        },
        30));
    close(fd);
  });
  stopReceiveThread(listener);
  {
    std::lock_guard<std::mutex> hold(module.lock);
    ASSERT_FALSE(module.received.empty());
    for (const Received& r : module.received) {
      EXPECT_EQ(r.bytes, "to the group");
      EXPECT_EQ(r.datagram.sender, inet_addr("10.78.0.1"));
      EXPECT_EQ(r.datagram.servicePort, listener->port);
    }
  }
  freePortListener(listener);
  installMcastModule(nullptr);
  destroyPacketPools();
}

}  // namespace
