// ctest-labels: unit
// What the port layer takes from the daemon options, and the port calls of
// a core that runs without sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "qm_test.hpp"
#include "qmd/process/options.h"
#include "qmd/udp/receive_ports.h"
#include "qmd/udp/send_sockets.h"

namespace {

// Each row sets options, has configureUdpPorts() carry them over, and checks the settings that
// come out. The lambdas capture nothing, since they must convert to the plain function pointers of
// Row.
TEST(UdpPortSettings, TakenFromTheOptions) {
  struct Row {
    const char* name;
    void (*set)(DaemonOptions&);
    void (*check)(const ReceiveSettings&);
  };
  const Row rows[] = {
      {"defaults", [](DaemonOptions&) {},
       [](const ReceiveSettings& s) {
         // Simulated loss and blackout are optional parts: a null pointer means off, so no
         // separate flag has to agree with it.
         EXPECT_EQ(s.loss, nullptr);
         EXPECT_EQ(s.blackout, nullptr);
         EXPECT_FALSE(s.socketOptions.reusePort);
         EXPECT_TRUE(s.socketOptions.ipMulticastAll);
         EXPECT_EQ(s.ownSendPort, nullptr);
         EXPECT_FALSE(s.traceUdp);
       }},
      {"loss and lost seconds",
       [](DaemonOptions& o) {
         o.simulatedLoss = 2.5;
         o.lostSeconds = 3;
       },
       [](const ReceiveSettings& s) {
         // ASSERT, because the next lines go through the pointer. A failure ends only this lambda,
         // and the remaining rows still run.
         ASSERT_EQ(s.loss, &udpPortLoss());
         EXPECT_EQ(s.loss->percent, 2.5);
         EXPECT_EQ(s.loss->lostSeconds, 3);
       }},
      {"start blackout",
       [](DaemonOptions& o) {
         o.startBlackout = 7;
         o.reliability = 30;
       },
       [](const ReceiveSettings& s) {
         ASSERT_EQ(s.blackout, &udpPortBlackout());
         EXPECT_EQ(s.blackout->start, 7);
         EXPECT_EQ(s.reliability, 30);
       }},
      {"shared port, ttl, all groups, trace",
       [](DaemonOptions& o) {
         // The option holds a port in network order, while the socket options keep only whether
         // one was given.
         o.reusePort = htons(7700);
         o.udpTtl = 9;
         o.ipMulticastAll = false;
         o.debugMask = 1ull << kDebugUdpPackets;
       },
       [](const ReceiveSettings& s) {
         EXPECT_TRUE(s.socketOptions.reusePort);
         EXPECT_EQ(s.socketOptions.ttl, 9);
         EXPECT_FALSE(s.socketOptions.ipMulticastAll);
         EXPECT_NE(s.ownSendPort, nullptr);
         EXPECT_TRUE(s.traceUdp);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without the reset, the loss of 2.5 from the second row would still be set when the later
    // rows run.
    resetDaemonOptions();
    r.set(gDaemonOptions);
    configureUdpPorts();
    r.check(udpPortSettings());
  }
  // Options and settings are shared by the whole process, so later tests must find the defaults
  // again.
  resetDaemonOptions();
  configureUdpPorts();
}

TEST(UdpPorts, WithoutSocketsEveryCallSucceedsAndKeepsNothing) {
  setUdpSocketsEnabled(false);
  const zoxqm_ipport16 port = htons(7701);
  const zoxqm_ipaddr32 iface = inet_addr("10.9.9.9"), group = inet_addr("239.9.9.9");
  EXPECT_QM_OK(startPortListener(port, iface));
  EXPECT_QM_OK(joinGroup(port, iface, group));
  EXPECT_QM_OK(addSendDestination(iface, port));
  EXPECT_FALSE(hasPortListener(port));
  EXPECT_EQ(sendSocketPort(iface, port), 0);
  // No socket to send by: nothing goes out, and the drop is counted.
  const zoxqm_u64 dropped = sendsWithoutSocket();
  sendDatagram(iface, port, "x", 1, nullptr, 0, group, port, true);
  EXPECT_EQ(sendsWithoutSocket(), dropped + 1);
  EXPECT_QM_OK(dropMembership(port, iface, group));
  releasePortListener(port);
  setUdpSocketsEnabled(true);
  // With sockets enabled the same join fails, so the earlier success came from the switch and left
  // no listener behind.
  EXPECT_EQ(joinGroup(port, iface, group), ZOXQM_INIT_FAILURE) << "no listener on the port";
}

}  // namespace
