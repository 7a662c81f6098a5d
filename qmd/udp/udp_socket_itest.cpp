// ctest-labels: netns concurrency
// ctest-timeout: 120
// Receive-socket memberships seen from outside (`ip maddr`) in a network
// namespace, and the socket options.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "netns.hpp"
#include "qmd/udp/udp_socket.h"
#include "tests/support/log_capture.hpp"

namespace {

// Frees the map even when an ASSERT leaves the test early. It needs no open socket, so tests may
// close theirs first.
struct Memberships {
  _zoxqmU32Hash map = _zoxqmU32Hash_Create(8);
  ~Memberships() { freeMemberships(map); }
};

TEST(UdpSocket, AJoinOnAnAddressOfNoInterfaceFailsAndCountsNothing) {
  UdpSocketOptions options;
  const int fd = createUdpSocket(nullptr, true, options);
  ASSERT_GE(fd, 0);
  Memberships m;
  LogCapture log;
  EXPECT_EQ(addMembership(m.map, fd, inet_addr("192.0.2.77"), inet_addr("239.9.9.9")),
            ZOXQM_OS_ERROR);
  EXPECT_TRUE(log.contains("failed: setsockopt(IP_ADD_MEMBERSHIP): ")) << log.text();
  // The record made before the join attempt must be gone again.
  EXPECT_EQ(membershipCount(m.map, inet_addr("239.9.9.9")), 0u);
  // A broadcast address is only counted.
  EXPECT_EQ(addMembership(m.map, fd, inet_addr("192.0.2.77"), inet_addr("255.255.255.255")),
            ZOXQM_OK);
  EXPECT_EQ(membershipCount(m.map, inet_addr("255.255.255.255")), 1u);
  // Succeeds in spite of the unusable interface address, because for a broadcast address the last
  // leave makes no system call.
  EXPECT_EQ(leaveMembership(m.map, fd, inet_addr("192.0.2.77"), inet_addr("255.255.255.255")),
            ZOXQM_OK);
  EXPECT_EQ(membershipCount(m.map, inet_addr("255.255.255.255")), 0u);
  close(fd);
}

TEST(UdpSocket, SendAndReceiveSocketOptions) {
  UdpSocketOptions options;
  options.ttl = 7;
  // Port 0 lets the system choose, so the test cannot collide with a port already in use.
  zoxqm_ipport16 port = 0;
  const int send = createUdpSocket(&port, false, options);
  ASSERT_GE(send, 0);
  EXPECT_NE(port, 0) << "the bound port is written back";
  // This and the two later result variables start with a value other than the expected one, so an
  // answer that was never filled in would fail the check.
  int ttl = 0;
  socklen_t len = sizeof ttl;
  ASSERT_EQ(getsockopt(send, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  EXPECT_EQ(ttl, 7);
  EXPECT_TRUE(fcntl(send, F_GETFL) & O_NONBLOCK);
  int loop = 1;
  // getsockopt writes the length back, so it is set anew before each call.
  len = sizeof loop;
  ASSERT_EQ(getsockopt(send, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len), 0);
  EXPECT_EQ(loop, 0);

  const int receive = createUdpSocket(nullptr, true, options);
  ASSERT_GE(receive, 0);
  // Receive sockets return from createUdpSocket before the step that sets O_NONBLOCK.
  EXPECT_FALSE(fcntl(receive, F_GETFL) & O_NONBLOCK);
  int all = 1;
  len = sizeof all;
  ASSERT_EQ(getsockopt(receive, IPPROTO_IP, IP_MULTICAST_ALL, &all, &len), 0);
  EXPECT_EQ(all, 0) << "only the joined groups arrive";

  // The port is taken: a second bind fails, is logged, and gives -1.
  LogCapture log;
  // A copy, since createUdpSocket may write to the port it is given. The send socket must still be
  // open here: it holds the port, and with reusePort off the second bind is refused.
  zoxqm_ipport16 same = port;
  EXPECT_EQ(createUdpSocket(&same, true, options), -1);
  EXPECT_TRUE(log.contains("failure setting up UDP socket: bind: ")) << log.text();
  close(send);
  close(receive);
}

TEST(UdpSocket, GroupsAreJoinedOnceAndLeftWithTheirLastUser) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::string ns = h.addNamespace();
  std::string peer;
  const std::string dev = h.addVethPair(ns, &peer);
  ASSERT_TRUE(h.ip(ns, {"addr", "add", "10.77.0.1/24", "dev", dev}));
  ASSERT_TRUE(h.ip(ns, {"link", "set", dev, "up"}));
  // A veth device has a carrier only while both of its ends are up.
  ASSERT_TRUE(h.ip(ns, {"link", "set", peer, "up"}));
  ASSERT_TRUE(h.ip(ns, {"route", "add", "224.0.0.0/4", "dev", dev}));
  // Asks the kernel's own list through a separate program, so the checks do not depend on the
  // counts in the map. The group is searched for as plain text in the output.
  auto joined = [&](const char* group) {
    const qmtest::ProgramResult r =
        qmtest::runProgram({"ip", "-n", ns, "maddr", "show", "dev", dev}, 30);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    return r.out.find(group) != std::string::npos;
  };
  // A socket belongs to the network namespace in which it is created, so the sockets have to be
  // made inside this call.
  qmtest::runInNamespace(ns, [&] {
    UdpSocketOptions options;
    const int fd = createUdpSocket(nullptr, true, options);
    ASSERT_GE(fd, 0);
    Memberships m;
    const zoxqm_ipaddr32 iface = inet_addr("10.77.0.1");
    const zoxqm_ipaddr32 group = inet_addr("239.77.1.2");
    EXPECT_FALSE(joined("239.77.1.2"));
    // Two listen networks of the port name the same group.
    EXPECT_EQ(addMembership(m.map, fd, iface, group), ZOXQM_OK);
    EXPECT_EQ(addMembership(m.map, fd, iface, group), ZOXQM_OK);
    // Two users in the map stand for a single join in the kernel.
    EXPECT_EQ(membershipCount(m.map, group), 2u);
    EXPECT_TRUE(joined("239.77.1.2"));
    // A broadcast address as a group: counted, never joined.
    EXPECT_EQ(addMembership(m.map, fd, iface, inet_addr("10.77.0.255")), ZOXQM_OK);
    EXPECT_FALSE(joined("10.77.0.255"));

    // The count goes from 2 to 1 without a system call.
    EXPECT_EQ(leaveMembership(m.map, fd, iface, group), ZOXQM_OK);
    EXPECT_TRUE(joined("239.77.1.2")) << "one network still uses it";
    EXPECT_EQ(leaveMembership(m.map, fd, iface, group), ZOXQM_OK);
    EXPECT_FALSE(joined("239.77.1.2"));
    EXPECT_EQ(membershipCount(m.map, group), 0u);

    // Re-made socket: the groups of the map are joined again.
    EXPECT_EQ(addMembership(m.map, fd, iface, group), ZOXQM_OK);
    close(fd);
    // Closing the socket ended the kernel's membership, while the map still counts one user. That
    // remaining entry is what rejoinMemberships works from.
    EXPECT_FALSE(joined("239.77.1.2"));
    const int again = createUdpSocket(nullptr, true, options);
    ASSERT_GE(again, 0);
    rejoinMemberships(m.map, again, iface);
    EXPECT_TRUE(joined("239.77.1.2"));
    close(again);
  });
}

}  // namespace
