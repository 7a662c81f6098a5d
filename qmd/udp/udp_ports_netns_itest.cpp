// ctest-labels: netns concurrency
// ctest-timeout: 180
// The UDP port layer between hosts made of network namespaces: group
// memberships as the kernel shows them (`ip maddr`), receive threads at the
// raised priority, a receive socket re-made behind the daemon's back with
// its groups, send sockets with their TTL and interface, an outage, and the
// harness's own loss.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/subject/subject.h"
#include "log_capture.hpp"
#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/interfaces.h"
#include "qmd/udp/priority_listener.h"
#include "qmd/udp/receive_ports.h"
#include "qmd/udp/send_sockets.h"
#include "raw_udp.hpp"
#include "recording_module.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::RawDatagram;
using qmtest::RawUdp;

zoxqm_ipaddr32 ip(const char* dotted) { return inet_addr(dotted); }

struct Task {
  int id;
  std::string name;
  int nice;
};

// This process's threads with their names and nice values.
std::vector<Task> threads() {
  std::vector<Task> found;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return found;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::ifstream commFile(task + "/comm");
    std::getline(commFile, comm);
    // Field 19 of stat is the nice value; the name (field 2) may hold
    // spaces, so count from its closing parenthesis.
    std::string stat;
    std::ifstream statFile(task + "/stat");
    std::getline(statFile, stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 19 && rest >> field;) ++i;
    int nice = 0;
    rest >> nice;
    found.push_back(Task{std::stoi(e->d_name), comm, nice});
  }
  closedir(dir);
  return found;
}

// Those named `name`: their ids and nice values.
std::vector<std::pair<int, int>> threadsNamed(const std::string& name) {
  std::vector<std::pair<int, int>> named;
  for (const Task& t : threads())
    if (t.name == name) named.emplace_back(t.id, t.nice);
  return named;
}

std::mutex gCountLock;
std::vector<std::pair<zoxqm_ipaddr32, int>> gCounted;  // destination, statistic

// Two hosts on one switch, 10.81.0.1 (hosts[0]) and 10.81.0.2 (hosts[1]).
// The daemon's side lives on one of them as a daemon would: the test's
// main thread enters the host, so the library's threads (whose timer queue
// re-makes send sockets) and every socket are made there.
class UdpPortsAcrossHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = h_.addSwitchedHosts(2, 81);
    ASSERT_EQ(hosts_.size(), 2u);
  }
  void startDaemonOn(const std::string& ns) {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    ASSERT_QM_OK(zoxqm_Open());
    opened_ = true;
    resetDaemonOptions();
    ASSERT_QM_OK(createPacketPools());
    installMcastModule(&module_);
    McastCore core{};
    core.countServiceStatistic = [](zoxqm_ipport16, zoxqm_ipaddr32 destination, int index,
                                    zoxqm_u64) {
      std::lock_guard<std::mutex> hold(gCountLock);
      gCounted.emplace_back(destination, index);
    };
    installMcastCore(&core);
    configureUdpPorts();
  }
  void TearDown() override {
    if (opened_) {
      while (hasPortListener(port_)) releasePortListener(port_);
      closeAllSendSockets();
      stopPriorityListener();
      installMcastCore(nullptr);
      installMcastModule(nullptr);
      destroyPacketPools();
      zoxqm_Close();
    }
    if (home_ >= 0) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
      close(home_);
    }
  }

  // Sends `d` from hosts[0] until the module has more than `before`
  // datagrams (the bridge may still be learning the first time).
  bool sendUntilReceived(RawUdp& sender, zoxqm_ipaddr32 to, const std::vector<zoxqm_u8>& d,
                         size_t before) {
    return WaitFor(
        [&] {
          sender.sendTo(to, port_, d.data(), d.size());
          return WaitFor([&] { return module_.count() > before; }, 0.05);
        },
        30);
  }

  qmtest::NetnsHarness h_;
  std::vector<std::string> hosts_;
  bool opened_ = false;
  int home_ = -1;
  RecordingModule module_;
  const zoxqm_ipport16 port_ = htons(7611);
  const zoxqm_ipaddr32 if0_ = ip("10.81.0.1");
  const zoxqm_ipaddr32 if1_ = ip("10.81.0.2");
};

TEST_F(UdpPortsAcrossHosts, GroupsAreJoinedOnceAndLeftWithTheirLastUser) {
  startDaemonOn(hosts_[1]);
  // Two networks of the port share one listener and one socket.
  ASSERT_QM_OK(startPortListener(port_, if1_));
  ASSERT_QM_OK(startPortListener(port_, if1_));
  EXPECT_EQ(startPortListener(port_, ip("10.81.0.9")), ZOXQM_INIT_FAILURE)
      << "the port is bound to another interface";
  const zoxqm_ipaddr32 group = ip("239.81.0.1"), broadcast = ip("10.81.0.255");
  EXPECT_FALSE(h_.isMember(hosts_[1], "239.81.0.1"));
  ASSERT_QM_OK(joinGroup(port_, if1_, group));
  ASSERT_QM_OK(joinGroup(port_, if1_, group));
  ASSERT_QM_OK(joinGroup(port_, if1_, broadcast));
  EXPECT_EQ(portMembershipCount(port_, group), 2u);
  EXPECT_EQ(portMembershipCount(port_, broadcast), 1u) << "a broadcast address is counted";
  const std::vector<std::string> joined = h_.memberships(hosts_[1]);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), "239.81.0.1"), 1);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), "10.81.0.255"), 0) << "never joined";

  struct Step {
    zoxqm_ipaddr32 group;
    zoxqm_u32 usersLeft;
    bool member;
  };
  const Step steps[] = {{group, 1, true}, {broadcast, 0, true}, {group, 0, false}};
  for (const Step& s : steps) {
    ASSERT_QM_OK(dropMembership(port_, if1_, s.group));
    EXPECT_EQ(portMembershipCount(port_, s.group), s.usersLeft);
    EXPECT_EQ(h_.isMember(hosts_[1], "239.81.0.1"), s.member);
  }
  EXPECT_EQ(joinGroup(htons(7612), if1_, group), ZOXQM_INIT_FAILURE) << "no listener there";

  // The last network going ends the thread (no lock is held here, as in
  // closeNetwork).
  ASSERT_EQ(threadsNamed("qmd-receive").size(), 1u);
  releasePortListener(port_);
  EXPECT_TRUE(hasPortListener(port_));
  releasePortListener(port_);
  EXPECT_FALSE(hasPortListener(port_));
  EXPECT_TRUE(threadsNamed("qmd-receive").empty());
}

TEST_F(UdpPortsAcrossHosts, ReceiveThreadsRunRaisedAndSurviveTheirSocketClosing) {
  startDaemonOn(hosts_[1]);
  // The opening thread of a daemon runs raised when it starts the priority
  // listener, and normal afterwards; the receive thread keeps the raise.
  std::thread opener([] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
    EXPECT_QM_OK(startPriorityListener());
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), 0);
  });
  opener.join();
  ASSERT_TRUE(priorityListenerRunning());
  udpPortSettings().traceUdp = true;
  LogCapture log;
  const zoxqm_ipaddr32 group = ip("239.81.0.2");
  ASSERT_QM_OK(startPortListener(port_, if1_));
  ASSERT_QM_OK(joinGroup(port_, if1_, group));
  ASSERT_TRUE(WaitFor([] { return threadsNamed("qmd-receive").size() == 1; }));
  const auto receive = threadsNamed("qmd-receive");
  EXPECT_EQ(receive[0].second, -20);
  EXPECT_EQ(threadsNamed("qmd-priority").at(0).second, -20);
  for (const Task& t : threads()) {
    if (t.name != "qmd-receive" && t.name != "qmd-priority") {
      EXPECT_EQ(t.nice, 0) << t.name << " " << t.id;
    }
  }

  std::unique_ptr<RawUdp> sender;
  qmtest::runInNamespace(hosts_[0], [&] { sender = std::make_unique<RawUdp>(0, if0_); });
  ASSERT_TRUE(sender->ok());
  const std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(if0_, 64);
  ASSERT_TRUE(sendUntilReceived(*sender, group, d, 0));
  EXPECT_TRUE(log.contains("udp [recv skt]: received packet from 10.81.0.1:" +
                           std::to_string(ntohs(sender->port())) + " to 239.81.0.2"))
      << log.text();
  {
    std::lock_guard<std::mutex> hold(gCountLock);
    const std::pair<zoxqm_ipaddr32, int> counted{group, 17};
    EXPECT_NE(std::find(gCounted.begin(), gCounted.end(), counted), gCounted.end())
        << "statistic 17, for the group the packet was sent to";
  }

  // A socket gone bad is made again and joins its group again; the thread
  // stays the same.
  ASSERT_TRUE(closePortSocketForTesting(port_));
  ASSERT_TRUE(WaitFor([&] { return h_.isMember(hosts_[1], "239.81.0.2"); }, 30));
  const size_t before = module_.count();
  EXPECT_TRUE(sendUntilReceived(*sender, group, d, before));
  const auto after = threadsNamed("qmd-receive");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, receive[0].first);
  EXPECT_TRUE(log.contains("_zoxqmSocket_RecvMsg() 9 (Bad file descriptor)")) << log.text();
}

TEST_F(UdpPortsAcrossHosts, SendSocketsCarryTheirTtlAndInterfaceAndComeBack) {
  startDaemonOn(hosts_[0]);
  gDaemonOptions.udpTtl = 3;
  configureUdpPorts();
  const zoxqm_ipaddr32 group = ip("239.81.0.3");
  std::unique_ptr<RawUdp> receiver;
  qmtest::runInNamespace(hosts_[1], [&] {
    receiver = std::make_unique<RawUdp>(port_);
    ASSERT_TRUE(receiver->join(group, if1_));
  });
  ASSERT_QM_OK(addSendDestination(if0_, port_));
  // A second network of the pair shares the socket.
  ASSERT_QM_OK(addSendDestination(if0_, port_));
  const char header[] = "HEADER-24-BYTES-OF-NGDP!";
  const char payload[] = "payload";
  auto sendUntilSeen = [&](RawDatagram* got) {
    return WaitFor(
        [&] {
          sendDatagram(if0_, port_, header, 24, payload, 7, group, port_, true);
          return receiver->receive(got, 0.05);
        },
        30);
  };
  RawDatagram got;
  ASSERT_TRUE(sendUntilSeen(&got));
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), std::string(header, 24) + "payload");
  EXPECT_EQ(got.ttl, 3);
  EXPECT_EQ(got.from, if0_);
  EXPECT_NE(got.fromPort, port_) << "sent from an ephemeral port";

  // A batch leaves in order, each datagram whole, from the same socket.
  while (receiver->receive(&got, 0)) {
  }
  std::vector<std::string> headers;
  for (int i = 0; i < 100; ++i) headers.push_back("BATCH-" + std::to_string(1000 + i));
  std::vector<McastOutDatagram> batch;
  for (const std::string& h : headers)
    batch.push_back({h.data(), static_cast<zoxqm_u32>(h.size()), payload, 7, group});
  batch[50].payload = nullptr;
  sendDatagrams(if0_, port_, batch.data(), static_cast<zoxqm_u32>(batch.size()));
  for (size_t i = 0; i < headers.size(); ++i) {
    ASSERT_TRUE(receiver->receive(&got, 10)) << i;
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()),
              headers[i] + (i == 50 ? "" : "payload"));
    EXPECT_EQ(got.from, if0_);
  }
  EXPECT_EQ(sendDatagramRetries(), 0u);

  // A descriptor gone bad: the send is logged, the socket made again on the
  // timer queue, and sending goes on.
  LogCapture log;
  ASSERT_TRUE(closeSendSocketForTesting(if0_, port_));
  sendDatagram(if0_, port_, header, 24, nullptr, 0, group, port_, true);
  EXPECT_TRUE(
      log.contains("System call sendto() failed: 9 (Bad file descriptor) while "
                   "attempting to send UDP packet to 239.81.0.3."))
      << log.text();
  while (receiver->receive(&got, 0)) {
  }
  EXPECT_TRUE(sendUntilSeen(&got));

  // An outage: the unreachable network is not retried; after it, sending
  // goes on through the same socket.
  ASSERT_TRUE(h_.linkDown(hosts_[0]));
  sendDatagram(if0_, port_, header, 24, nullptr, 0, group, port_, true);
  EXPECT_TRUE(log.contains("101 (Network is unreachable)")) << log.text();
  ASSERT_TRUE(h_.linkUp(hosts_[0]));
  while (receiver->receive(&got, 0)) {
  }
  EXPECT_TRUE(sendUntilSeen(&got));
}

TEST_F(UdpPortsAcrossHosts, SharedPortDropsOwnPacketsAndReadsUnicast) {
  startDaemonOn(hosts_[1]);
  const zoxqm_ipport16 reusePort = htons(7615);
  gDaemonOptions.reusePort = reusePort;
  configureUdpPorts();
  const zoxqm_ipaddr32 group = ip("239.81.0.4");
  ASSERT_QM_OK(startPortListener(port_, if1_));
  ASSERT_QM_OK(joinGroup(port_, if1_, group));
  ASSERT_QM_OK(addSendDestination(if1_, port_));
  ASSERT_QM_OK(openUnicastListener());
  // Another daemon on the same host shares the service port.
  RawUdp other(port_, if1_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.join(group, if1_));

  // This daemon's own multicast loops back to both sockets of the port:
  // the other daemon sees it, this one drops it.
  const std::vector<zoxqm_u8> own = qmtest::ngdpShapedDatagram(if1_, 40);
  RawDatagram got;
  ASSERT_TRUE(WaitFor(
      [&] {
        sendDatagram(if1_, port_, own.data(), 40, nullptr, 0, group, port_, true);
        return other.receive(&got, 0.05);
      },
      30));
  EXPECT_EQ(got.fromPort, sendSocketPort(if1_, port_));
  // The other daemon's multicast is taken.
  const std::vector<zoxqm_u8> theirs = qmtest::ngdpShapedDatagram(if1_, 48);
  ASSERT_TRUE(WaitFor(
      [&] {
        other.sendTo(group, port_, theirs.data(), theirs.size());
        return WaitFor([&] { return module_.count() > 0; }, 0.05);
      },
      30));
  {
    std::lock_guard<std::mutex> hold(module_.lock);
    for (const Received& r : module_.received) {
      EXPECT_EQ(r.datagram.sourcePort, other.port()) << "only the other daemon's packets";
      EXPECT_EQ(r.datagram.length, 48u);
    }
    module_.received.clear();
  }

  // Unicast to the shared port: the service port comes from offset 18; 0
  // there is refused, and a datagram too short to carry one goes on with 0.
  std::unique_ptr<RawUdp> remote;
  qmtest::runInNamespace(hosts_[0], [&] { remote = std::make_unique<RawUdp>(port_); });
  std::vector<zoxqm_u8> toPort = qmtest::ngdpShapedDatagram(if0_, 32, 8);
  std::memcpy(toPort.data() + 18, &port_, 2);
  std::vector<zoxqm_u8> portZero = toPort;
  portZero[18] = portZero[19] = 0;
  portZero[31] = 'Z';
  const std::vector<zoxqm_u8> shortOne(20, 'S');
  remote->sendTo(if1_, reusePort, portZero.data(), portZero.size());
  remote->sendTo(if1_, reusePort, shortOne.data(), shortOne.size());
  ASSERT_TRUE(WaitFor(
      [&] {
        remote->sendTo(if1_, reusePort, toPort.data(), toPort.size());
        return WaitFor(
            [&] {
              std::lock_guard<std::mutex> hold(module_.lock);
              for (const Received& r : module_.received)
                if (r.datagram.length == 32) return true;
              return false;
            },
            0.05);
      },
      30));
  {
    std::lock_guard<std::mutex> hold(module_.lock);
    bool sawShort = false;
    for (const Received& r : module_.received) {
      EXPECT_NE(r.bytes.back(), 'Z') << "port 0 at offset 18 is refused";
      EXPECT_EQ(r.datagram.destination, 0u);
      if (r.datagram.length == 20) {
        sawShort = true;
        EXPECT_EQ(r.datagram.servicePort, 0);
      } else {
        EXPECT_EQ(r.datagram.servicePort, port_);
        EXPECT_EQ(r.datagram.sender, if0_);
      }
    }
    EXPECT_TRUE(sawShort);
  }

  // Point-to-point packets leave from the shared port.
  ASSERT_TRUE(WaitFor(
      [&] {
        sendDatagram(if1_, port_, own.data(), 24, nullptr, 0, if0_, port_, false);
        return remote->receive(&got, 0.05);
      },
      30));
  EXPECT_EQ(got.fromPort, reusePort);
  stopUnicastListener();
  EXPECT_TRUE(threadsNamed("qmd-unicast").empty());
}

// Under -reuse-port what other daemons send back to a daemon's send socket
// (retransmission requests, acknowledgements) is read by a thread of the
// socket's own, raised like the receive threads, shared by the pair's send
// networks and stopped with the last of them; a socket gone bad is made
// again and read by the same thread.
TEST_F(UdpPortsAcrossHosts, SendSocketReaderTakesWhatComesBackToItsPort) {
  startDaemonOn(hosts_[1]);
  gDaemonOptions.reusePort = htons(7617);
  std::thread opener([] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
    EXPECT_QM_OK(startPriorityListener());  // takes the options in
  });
  opener.join();
  udpPortSettings().traceUdp = true;
  LogCapture log;
  ASSERT_QM_OK(addSendDestination(if1_, port_));
  ASSERT_QM_OK(addSendDestination(if1_, port_));  // a second send network of the pair
  ASSERT_TRUE(WaitFor([] { return threadsNamed("qmd-retreq").size() == 1; }));
  const auto reader = threadsNamed("qmd-retreq");
  EXPECT_EQ(reader[0].second, -20);

  std::unique_ptr<RawUdp> remote;
  qmtest::runInNamespace(hosts_[0], [&] { remote = std::make_unique<RawUdp>(); });
  const std::vector<zoxqm_u8> request = qmtest::ngdpShapedDatagram(if0_, 28, 3);
  // Sent to the send socket's port of the moment until the module has one
  // more datagram.
  auto answered = [&] {
    const size_t before = module_.count();
    return WaitFor(
        [&] {
          remote->sendTo(if1_, sendSocketPort(if1_, port_), request.data(), request.size());
          return WaitFor([&] { return module_.count() > before; }, 0.05);
        },
        30);
  };
  ASSERT_TRUE(answered());
  {
    std::lock_guard<std::mutex> hold(module_.lock);
    const McastDatagram& d = module_.received.back().datagram;
    EXPECT_EQ(d.servicePort, port_) << "for the service of the socket's port";
    EXPECT_EQ(d.sourcePort, remote->port());
    EXPECT_EQ(d.sender, if0_);
    EXPECT_EQ(d.destination, 0u);
    EXPECT_EQ(d.length, 28u);
  }
  {
    std::lock_guard<std::mutex> hold(gCountLock);
    const std::pair<zoxqm_ipaddr32, int> counted{0, 17};
    EXPECT_NE(std::find(gCounted.begin(), gCounted.end(), counted), gCounted.end());
  }
  EXPECT_TRUE(log.contains("udp [send skt]: received packet from 10.81.0.1:" +
                           std::to_string(ntohs(remote->port())) + " to 0.0.0.0"))
      << log.text();

  // The descriptor goes bad under the reader: the socket is made again (on
  // a port of its own) and the same thread reads it.
  ASSERT_TRUE(closeSendSocketForTesting(if1_, port_));
  EXPECT_TRUE(answered());
  const auto after = threadsNamed("qmd-retreq");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, reader[0].first);

  // The first send network's release keeps the reader, the last one's
  // stops it; the socket itself stays for the daemon's life.
  releaseSendDestination(if1_, port_);
  EXPECT_TRUE(hasSendSocketReader(if1_, port_));
  EXPECT_EQ(threadsNamed("qmd-retreq").size(), 1u);
  releaseSendDestination(if1_, port_);
  EXPECT_FALSE(hasSendSocketReader(if1_, port_));
  EXPECT_TRUE(threadsNamed("qmd-retreq").empty());
  EXPECT_NE(sendSocketPort(if1_, port_), 0);
  // Taken again, the pair gets a new reader.
  ASSERT_QM_OK(addSendDestination(if1_, port_));
  EXPECT_TRUE(hasSendSocketReader(if1_, port_));
  EXPECT_TRUE(answered());
}

// The daemon core over the real port layer: a service's listen network
// joins its groups unless the daemon starts lazily (then its first real
// subscription joins them), and closing the service's networks leaves them
// and ends the port's thread.
TEST_F(UdpPortsAcrossHosts, ServicesJoinTheirGroupsUnlessLazy) {
  startDaemonOn(hosts_[1]);
  const InterfaceEntry table[] = {
      {"lo", ip("127.0.0.0"), ip("127.0.0.1"), ip("127.255.255.255"), ip("255.0.0.0")},
      {"eth0", ip("10.81.0.0"), if1_, ip("10.81.0.255"), ip("255.255.255.0")},
  };
  ASSERT_EQ(setInterfaceTable(table, 2), ZOXQM_OK);
  gDaemon.hostAddress = if1_;
  gDaemon.servicePort = htons(7500);
  gDaemonOptions.reliability = 5;
  ASSERT_QM_OK(createDaemonTables());
  const zoxqm_ipport16 port = htons(7616);
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "joining");
    gDaemonOptions.lazyJoin = lazy;
    DaemonService* s = nullptr;
    ASSERT_QM_OK(openService(&s, "7616", "10.81.0.2;239.81.0.7,239.81.0.8;239.81.0.7"));
    retainService(s);  // kept past the unlock, which lets go of the creator's
    unlockService(s);
    EXPECT_TRUE(hasPortListener(port));
    EXPECT_EQ(h_.isMember(hosts_[1], "239.81.0.7"), !lazy);
    EXPECT_EQ(h_.isMember(hosts_[1], "239.81.0.8"), !lazy);
    EXPECT_NE(sendSocketPort(if1_, port), 0) << "the send network's socket";
    if (lazy) {
      // Start-up is over; the network's first real subscription joins its
      // groups, once, and another host's datagrams to them come in.
      gDaemonOptions.lazyJoin = false;
      DaemonNetwork* listen;
      {
        std::lock_guard<std::recursive_mutex> hold(s->mutex);
        listen = s->listenNetwork;
      }
      auto subscribe = [&](const char* text) {
        zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH];
        ASSERT_GT(_zoxqmSubject_InitFromString(subject, sizeof subject, text), 0);
        EXPECT_QM_OK(joinGroupsOnSubscription(listen, subject));
      };
      subscribe("_INBOX.0A510002.a.>");
      EXPECT_FALSE(h_.isMember(hosts_[1], "239.81.0.7")) << "an inbox is no real subscription";
      subscribe("a.b");
      subscribe("c.d");
      EXPECT_TRUE(h_.isMember(hosts_[1], "239.81.0.7"));
      EXPECT_TRUE(h_.isMember(hosts_[1], "239.81.0.8"));
      EXPECT_EQ(portMembershipCount(port, ip("239.81.0.8")), 1u) << "joined once";
      std::unique_ptr<RawUdp> sender;
      qmtest::runInNamespace(hosts_[0], [&] { sender = std::make_unique<RawUdp>(); });
      const std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(if0_, 28, 3);
      const size_t before = module_.count();
      EXPECT_TRUE(WaitFor(
          [&] {
            sender->sendTo(ip("239.81.0.8"), port, d.data(), d.size());
            return WaitFor([&] { return module_.count() > before; }, 0.05);
          },
          30));
    }
    destroyEveryService();
    closeEveryNetwork();
    releaseService(s);
    EXPECT_FALSE(hasPortListener(port));
    EXPECT_FALSE(h_.isMember(hosts_[1], "239.81.0.7"));
    EXPECT_TRUE(threadsNamed("qmd-receive").empty());
  }
  closeAllSendSockets();
  freeDaemonTables();
  freeInterfaces();
}

TEST(HarnessLoss, IngressLossDropsAndCounts) {
  QMTEST_SKIP_WITHOUT_NFT();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, 82);
  ASSERT_EQ(hosts.size(), 2u);
  std::unique_ptr<RawUdp> receiver, sender;
  qmtest::runInNamespace(hosts[1], [&] { receiver = std::make_unique<RawUdp>(htons(7613)); });
  qmtest::runInNamespace(hosts[0], [&] { sender = std::make_unique<RawUdp>(); });
  const char byte = 'x';
  RawDatagram got;
  // Through first, so the switch has learnt the way.
  ASSERT_TRUE(WaitFor(
      [&] {
        sender->sendTo(inet_addr("10.82.0.2"), htons(7613), &byte, 1);
        return receiver->receive(&got, 0.05);
      },
      30));
  ASSERT_TRUE(h.addIngressLoss(hosts[1], 100));
  const char underLoss = 'y';
  for (int i = 0; i < 20; ++i) sender->sendTo(inet_addr("10.82.0.2"), htons(7613), &underLoss, 1);
  EXPECT_TRUE(WaitFor([&] { return h.droppedByLoss(hosts[1]) >= 20; }, 30));
  // At load the first step can send several before the first is read: those
  // may still wait in the socket. None of those sent under the loss comes.
  int waiting = 0;
  while (waiting < 1000 && receiver->receive(&got, 0.2)) {
    ++waiting;
    EXPECT_EQ(got.bytes, std::vector<zoxqm_u8>{static_cast<zoxqm_u8>(byte)})
        << "everything arriving is dropped";
  }
}

}  // namespace
