// ctest-labels: integration netns concurrency
// ctest-timeout: 300
// The daemon's own advisories reach the clients of that daemon: a listener
// example subscribed on a service gets the HOST.STATUS that a "status"
// query to the daemon's inbox makes go out, and the error advisory the
// daemon raises when a datagram on the service's port cannot be read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmd_hosts.hpp"
#include "raw_udp.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::ChildProcess;
using qmtest::QmdDaemon;
using qmtest::RawUdp;
using qmtest::waitUntil;

// A listener example on `service`/`network` of the daemon reached through
// `daemon`, returned once its subscription to `subject` is in place.
std::unique_ptr<ChildProcess> listener(std::vector<std::string> prefix, const std::string& service,
                                       const std::string& network, const std::string& daemon,
                                       const std::string& subject, std::vector<std::string> env) {
  prefix.insert(prefix.end(), {QM_LISTENER, service, network, daemon, subject, "0"});
  auto p = std::make_unique<ChildProcess>(prefix, std::move(env));
  // A listener of every system subject may print the library's own
  // advisories of the connection first.
  std::string line;
  while (p->readLine(&line, 60) && line != "ready") {
  }
  EXPECT_EQ(line, "ready") << p->errorOutput();
  return p;
}

// The next line of the listener whose subject starts with `prefix`; empty
// when none comes in time.
std::string nextWith(ChildProcess& p, const std::string& prefix, double seconds = 60) {
  std::string line;
  while (p.readLine(&line, seconds)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, prefix.size(), prefix) == 0)
      return line;
  }
  return {};
}

// Asks the daemon of the transport's service for its HOST.STATUS: a
// "status" query to its own inbox.
void askForStatus(zoxqmTransport t, const std::string& daemonInbox) {
  zoxqmMsg query = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&query));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(query, daemonInbox.c_str()));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(query, "op", "status", 0));
  ASSERT_QM_OK(zoxqmTransport_Send(t, query));
  zoxqmMsg_Destroy(query);
}

// A status query to the daemon's own inbox sends the service's HOST.STATUS
// to every daemon of the service and to the service's own clients, a
// listener of host advisories among them.
TEST(QmdOwnAdvisories, HostStatusOfTheDaemonReachesItsListeners) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  auto hosts = listener({}, "7600", "127.0.0.1", daemon, "_QM.INFO.SYSTEM.HOST.>",
                        {"ZOXQM_IPC_DIR=" + qmd.ipcDir()});

  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()));
  askForStatus(t, "_INBOX.7F000001.DAEMON");

  const std::string line = nextWith(*hosts, "_QM.INFO.SYSTEM.HOST.STATUS.7F000001");
  EXPECT_FALSE(line.empty()) << qmd.log();
  EXPECT_NE(line.find("slct="), std::string::npos) << line;
  EXPECT_NE(line.find("cc="), std::string::npos) << line;

  zoxqmTransport_Destroy(t);
  EXPECT_QM_OK(zoxqm_Close());
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

using QmdOwnAdvisoriesOnHosts = qmtest::QmdOnHosts;

// A datagram on the service's port that is not NGDP is reported with
// DATALOSS.INBOUND naming the sending host: logged, and delivered to every
// client of the service that listens for the daemon's advisories.
TEST_F(QmdOwnAdvisoriesOnHosts, ErrorAdvisoryReachesTheClientsOfTheService) {
  makeHosts(79);
  auto qmd = startQmd(hosts_[1], {});
  auto errors =
      listener({"ip", "netns", "exec", hosts_[1]}, "7622", address(1) + ";239.79.0.1",
               "ipc:" + std::to_string(qmd->port()), "_QM.>", {"ZOXQM_IPC_DIR=" + qmd->ipcDir()});

  std::unique_ptr<RawUdp> sender;
  {
    qmtest::NamespaceScope in(hosts_[0]);
    sender = std::make_unique<RawUdp>(0, ip(0));
  }
  ASSERT_TRUE(sender->ok());
  std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(ip(0), 32, 1);
  const zoxqm_u32 badMagic = htonl(0x12345678);
  std::memcpy(d.data(), &badMagic, 4);
  // Sent until the daemon has logged it (the switch may still be learning
  // the way the first time).
  const std::string logged = "ADV_NAME=\"DATALOSS.INBOUND\"";
  EXPECT_TRUE(waitUntil(
      [&] {
        sender->sendTo(ip(1), htons(7622), d.data(), d.size());
        return waitUntil([&] { return qmd->log().find(logged) != std::string::npos; }, 0.1);
      },
      30))
      << qmd->log();
  const std::string line = nextWith(*errors, "_QM.ERROR.SYSTEM.DATALOSS.INBOUND");
  EXPECT_FALSE(line.empty()) << "the listener's advisory\n" << qmd->log();
  EXPECT_NE(line.find("host=\"" + address(0) + "\""), std::string::npos) << line;
  expectCleanStop(*qmd);
}

// With multicast on, the daemon's HOST.STATUS goes to the service's
// network and to its own clients both.
TEST_F(QmdOwnAdvisoriesOnHosts, HostStatusReachesTheClientsWithMulticastOn) {
  makeHosts(78);
  auto qmd = startQmd(hosts_[1], {});
  const std::string network = address(1) + ";239.78.0.1";
  const std::string daemon = "tcp:" + std::to_string(qmd->port());
  auto hosts = listener({"ip", "netns", "exec", hosts_[1]}, "7623", network, daemon,
                        "_QM.INFO.SYSTEM.HOST.>", {"ZOXQM_IPC_DIR=" + qmd->ipcDir()});
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmTransport t = 0;
  // Connected from inside the host: the daemon's port is there.
  qmtest::runInNamespace(hosts_[1], [&] {
    EXPECT_QM_OK(zoxqmTransport_Create(&t, "7623", network.c_str(), daemon.c_str()));
  });
  ASSERT_NE(t, 0u);
  askForStatus(t, "_INBOX.0A4E0002.DAEMON");
  const std::string line = nextWith(*hosts, "_QM.INFO.SYSTEM.HOST.STATUS.0A4E0002");
  EXPECT_FALSE(line.empty()) << qmd->log();
  EXPECT_NE(line.find("slct="), std::string::npos) << line;
  zoxqmTransport_Destroy(t);
  EXPECT_QM_OK(zoxqm_Close());
  expectCleanStop(*qmd);
}

}  // namespace
