// ctest-labels: integration netns
// ctest-timeout: 180
// qmd from the build on hosts made of network namespaces, with multicast
// on: the groups its services listen on (as `ip maddr` and /proc/net/igmp
// show them), its threads and their priorities, datagrams from another host
// reaching NGDP, and two daemons sharing one port under -reuse-port. The
// clients are the example listener, run on the daemon's host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"
#include "qmd_fixture.hpp"
#include "qmd_hosts.hpp"
#include "raw_udp.hpp"

namespace {

namespace fs = std::filesystem;
using qmtest::ChildProcess;
using qmtest::QmdDaemon;
using qmtest::RawUdp;
using qmtest::waitUntil;

// name -> nice of the process's threads.
std::vector<std::pair<std::string, int>> threadsOf(int pid) {
  std::vector<std::pair<std::string, int>> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    std::string comm = qmtest::readWholeFile(task.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string stat = qmtest::readWholeFile(task.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 19 && rest >> field;) ++i;  // field 19: nice
    int nice = 0;
    rest >> nice;
    found.emplace_back(comm, nice);
  }
  return found;
}

size_t threadsNamed(int pid, const std::string& name) {
  size_t n = 0;
  for (const auto& t : threadsOf(pid)) n += t.first == name;
  return n;
}

// The raised threads have their own names; every other thread of the
// daemon runs at normal priority.
void expectPriorities(int pid, const std::set<std::string>& raised) {
  for (const auto& [name, nice] : threadsOf(pid)) {
    if (raised.count(name) != 0) {
      EXPECT_EQ(nice, -20) << name;
    } else {
      EXPECT_EQ(nice, 0) << name;
    }
  }
}

// The local UDP ports (host order) of the process's sockets.
std::vector<int> udpPortsOf(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::istringstream lines(qmtest::readWholeFile("/proc/" + std::to_string(pid) + "/net/udp"));
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string f[10];
    for (std::string& x : f) fields >> x;
    if (inodes.count(f[9]) != 0)
      ports.push_back(static_cast<int>(std::stoul(f[1].substr(f[1].find(':') + 1), nullptr, 16)));
  }
  return ports;
}

// A 32-byte datagram with the given magic and source id, as type 1: every
// daemon that reads it reports it as malformed (error 0), advised at once
// for each new sending address and port, and logs it (at most once a
// minute per sending address).
std::vector<zoxqm_u8> withMagic(zoxqm_u32 magic, zoxqm_ipaddr32 sourceId,
                                zoxqm_ipport16 portAt18 = 0) {
  std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(sourceId, 32, 1);
  const zoxqm_u32 m = htonl(magic);
  std::memcpy(d.data(), &m, 4);
  std::memcpy(d.data() + 18, &portAt18, 2);
  return d;
}

// Whether the daemon's log holds the advisory for a malformed datagram
// from host:port (network order): its first from there.
bool advisedMalformed(const std::string& log, const std::string& host, zoxqm_ipport16 port) {
  const std::string fields = "host=\"" + host + "\" lost=1 scid=" + std::to_string(ntohs(port));
  for (size_t at = log.find(fields); at != std::string::npos; at = log.find(fields, at + 1)) {
    const size_t end = at + fields.size();
    const size_t line = log.rfind('\n', at);
    if (end < log.size() && (log[end] == ' ' || log[end] == '}') &&
        log.find("ADV_NAME=\"DATALOSS.INBOUND\"", line == std::string::npos ? 0 : line) < at)
      return true;
  }
  return false;
}

using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, RunsWithMulticastAndThePriorityListenerRaised) {
  makeHosts(83);
  auto qmd = startQmd(hosts_[1], {});
  ASSERT_FALSE(qmd->exited());
  EXPECT_EQ(threadsNamed(qmd->pid(), "qmd-priority"), 1u);
  EXPECT_EQ(threadsNamed(qmd->pid(), "qmd-receive"), 0u) << "no port before a service";
  expectPriorities(qmd->pid(), {"qmd-priority"});
  expectCleanStop(*qmd);
  EXPECT_EQ(qmd->log().find("multicast"), std::string::npos) << qmd->log();
}

// A service's listen network joins each of its groups once, however many
// clients use it; a broadcast address among the groups is only counted.
// The port's receive thread runs raised and hands what another host sends
// to NGDP. When the last client has gone, the networks linger for the
// reliability + 5 s, then the group is left and the thread ends.
TEST_F(QmdOnHosts, ServiceGroupsAreJoinedOnceAndLeftAfterTheLastClient) {
  makeHosts(84);
  auto qmd = startQmd(hosts_[1], {"-reliability", "1", "-debug", "30"});
  const std::string network = address(1) + ";239.84.0.1,10.84.0.255";
  auto first = client(hosts_[1], *qmd, "7620", network);
  auto second = client(hosts_[1], *qmd, "7620", network);
  EXPECT_TRUE(h_.isMember(hosts_[1], "239.84.0.1"));
  EXPECT_EQ(h_.groupUsers(hosts_[1], "239.84.0.1"), 1) << "one socket joined it, once";
  EXPECT_FALSE(h_.isMember(hosts_[1], "10.84.0.255")) << "a broadcast address is never joined";
  ASSERT_TRUE(waitUntil([&] { return threadsNamed(qmd->pid(), "qmd-receive") == 1; }, 30));
  expectPriorities(qmd->pid(), {"qmd-priority", "qmd-receive"});

  std::unique_ptr<RawUdp> sender;
  {
    qmtest::NamespaceScope in(hosts_[0]);
    sender = std::make_unique<RawUdp>(0, ip(0));
  }
  ASSERT_TRUE(sender->ok());
  const std::vector<zoxqm_u8> d = qmtest::ngdpShapedDatagram(ip(0), 64);
  const std::string line = "udp [recv skt]: received packet from " + address(0) + ":" +
                           std::to_string(ntohs(sender->port())) + " to 239.84.0.1";
  // Sent until one more trace line of it is in the log (the switch may
  // still be learning the way the first time).
  auto reaches = [&] {
    const size_t before = qmtest::countOf(qmd->log(), line);
    return waitUntil(
        [&] {
          sender->sendTo(inet_addr("239.84.0.1"), htons(7620), d.data(), d.size());
          return waitUntil([&] { return qmtest::countOf(qmd->log(), line) > before; }, 0.05);
        },
        30);
  };
  EXPECT_TRUE(reaches()) << qmd->log();

  first.reset();
  EXPECT_TRUE(reaches()) << "the other client keeps the group";
  EXPECT_TRUE(h_.isMember(hosts_[1], "239.84.0.1"));

  second.reset();
  EXPECT_TRUE(waitUntil([&] { return !h_.isMember(hosts_[1], "239.84.0.1"); }, 60));
  EXPECT_TRUE(waitUntil([&] { return threadsNamed(qmd->pid(), "qmd-receive") == 0; }, 30));
  expectCleanStop(*qmd);
}

// -lazy-join holds only for the networks made while the daemon starts: a
// client's network joins its groups.
TEST_F(QmdOnHosts, LazyJoinEndsWithStartUp) {
  makeHosts(85);
  auto qmd = startQmd(hosts_[1], {"-lazy-join"});
  auto c = client(hosts_[1], *qmd, "7620", address(1) + ";239.85.0.1");
  EXPECT_TRUE(h_.isMember(hosts_[1], "239.85.0.1"));
  expectCleanStop(*qmd);
}

// Two daemons share one service port on one host. Multicast loops back to
// both: each drops what left its own send socket and takes the other's.
// Each reads what is sent to its own -reuse-port port (unicast, with the
// service port at offset 18) and to its send socket's port, on threads
// raised like the receive thread; all of them stop with the daemon.
TEST_F(QmdOnHosts, TwoDaemonsShareAPort) {
  makeHosts(86);
  auto a = startQmd(hosts_[1], {"-reuse-port", "7701", "-debug", "30"});
  auto b = startQmd(hosts_[1], {"-reuse-port", "7702", "-debug", "30"});
  const std::string network = address(1) + ";239.86.0.1";
  auto clientA = client(hosts_[1], *a, "7621", network);
  auto clientB = client(hosts_[1], *b, "7621", network);
  EXPECT_EQ(h_.groupUsers(hosts_[1], "239.86.0.1"), 2) << "each daemon's socket joined it";

  const std::set<std::string> raised = {"qmd-priority", "qmd-receive", "qmd-unicast", "qmd-retreq"};
  zoxqm_ipport16 sendPort[2] = {0, 0};
  QmdDaemon* daemons[2] = {a.get(), b.get()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "a" : "b");
    const int pid = daemons[i]->pid();
    ASSERT_TRUE(waitUntil(
        [&] {
          return threadsNamed(pid, "qmd-receive") == 1 && threadsNamed(pid, "qmd-retreq") == 1 &&
                 threadsNamed(pid, "qmd-unicast") == 1;
        },
        30));
    expectPriorities(pid, raised);
    // The send socket is the one on neither the service nor the shared port.
    std::vector<int> others;
    for (int port : udpPortsOf(pid))
      if (port != 7621 && port != 7701 + i) others.push_back(port);
    ASSERT_EQ(others.size(), 1u);
    sendPort[i] = htons(static_cast<zoxqm_u16>(others[0]));
  }

  // Datagrams as if from each daemon's send socket, then a marker from a
  // third port: once both daemons advised the marker, they have seen the
  // ones before it.
  std::unique_ptr<qmtest::ForgedUdp> forger;
  std::unique_ptr<RawUdp> remotes[2];  // a sending port of its own for each case below
  {
    qmtest::NamespaceScope in(hosts_[1]);
    forger = std::make_unique<qmtest::ForgedUdp>(ip(1));
  }
  {
    qmtest::NamespaceScope in(hosts_[0]);
    for (auto& r : remotes) r = std::make_unique<RawUdp>();
  }
  ASSERT_TRUE(forger->ok());
  const zoxqm_ipaddr32 group = inet_addr("239.86.0.1");
  const zoxqm_ipport16 marker = htons(7777);
  ASSERT_TRUE(waitUntil(
      [&] {
        for (zoxqm_ipport16 port : {sendPort[0], sendPort[1], marker}) {
          const auto d = withMagic(0xAAAA0001, ip(1));
          forger->sendFrom(port, group, htons(7621), d.data(), d.size());
        }
        return waitUntil(
            [&] {
              return advisedMalformed(a->log(), address(1), marker) &&
                     advisedMalformed(b->log(), address(1), marker);
            },
            0.05);
      },
      30));
  EXPECT_FALSE(advisedMalformed(a->log(), address(1), sendPort[0])) << "its own";
  EXPECT_TRUE(advisedMalformed(a->log(), address(1), sendPort[1])) << "the other's";
  EXPECT_FALSE(advisedMalformed(b->log(), address(1), sendPort[1])) << "its own";
  EXPECT_TRUE(advisedMalformed(b->log(), address(1), sendPort[0])) << "the other's";

  // From the other host: to a's shared port (for service 7621, by offset
  // 18), and to a's send socket; b sees neither.
  auto from = [&](const RawUdp& r) { return address(0) + ":" + std::to_string(ntohs(r.port())); };
  struct Case {
    RawUdp* remote;
    zoxqm_ipport16 to;
    std::string trace;
  };
  const Case cases[] = {
      {remotes[0].get(), htons(7701),
       "udp [unicast skt]: received packet from " + from(*remotes[0]) + " to 0.0.0.0:7621"},
      {remotes[1].get(), sendPort[0],
       "udp [send skt]: received packet from " + from(*remotes[1]) + " to 0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const auto d = withMagic(0xDDDD0001, ip(0), htons(7621));
    const zoxqm_ipport16 port = c.remote->port();
    EXPECT_TRUE(waitUntil(
        [&] {
          c.remote->sendTo(ip(1), c.to, d.data(), d.size());
          return waitUntil([&] { return advisedMalformed(a->log(), address(0), port); }, 0.05);
        },
        30));
    EXPECT_NE(a->log().find(c.trace), std::string::npos) << a->log();
    EXPECT_NE(a->log().find("malformed incoming packet from host " + address(0) +
                            ", port 7621 with source id"),
              std::string::npos);
    EXPECT_FALSE(advisedMalformed(b->log(), address(0), port));
  }

  clientA.reset();
  clientB.reset();
  expectCleanStop(*a);
  expectCleanStop(*b);
}

}  // namespace
