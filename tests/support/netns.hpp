// Hosts for tests: Linux network namespaces with uniquely named interfaces.
//
// Every name a harness makes carries this process's id and a counter, so
// tests running side by side never meet, and the destructor deletes only
// what this harness made (namespaces, and with them their interfaces, and
// their /etc/netns files). Tests that use it carry the `netns` label and
// skip, with the reason, where namespaces cannot be made (not root, no
// iproute2).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace qmtest {

// Why namespace tests cannot run here; empty when they can.
inline std::string netnsUnavailableReason() {
  if (geteuid() != 0) return "network namespace tests need root";
  if (!runProgram({"ip", "-V"}, 30).exitedWith(0)) return "iproute2 ('ip') is not installed";
  if (!runProgram({"unshare", "--version"}, 30).exitedWith(0))
    return "util-linux ('unshare') is not installed";
  return "";
}

#define QMTEST_SKIP_WITHOUT_NETNS()                                    \
  do {                                                                 \
    const std::string qm_reason_ = ::qmtest::netnsUnavailableReason(); \
    if (!qm_reason_.empty()) GTEST_SKIP() << qm_reason_;               \
  } while (0)

// The same, for tests that inject loss with nftables too.
inline std::string nftUnavailableReason() {
  std::string reason = netnsUnavailableReason();
  if (reason.empty() && !runProgram({"nft", "--version"}, 30).exitedWith(0))
    reason = "nftables ('nft') is not installed";
  return reason;
}

#define QMTEST_SKIP_WITHOUT_NFT()                                    \
  do {                                                               \
    const std::string qm_reason_ = ::qmtest::nftUnavailableReason(); \
    if (!qm_reason_.empty()) GTEST_SKIP() << qm_reason_;             \
  } while (0)

class NetnsHarness {
 public:
  NetnsHarness() : tag_("zq" + std::to_string(getpid() % 1000000) + "x" + std::to_string(next())) {}
  ~NetnsHarness() {
    // One `ip` for them all (each process costs a loaded machine a tenth
    // of a second or more); -force goes on past one that is gone already.
    std::vector<std::vector<std::string>> deletes;
    for (const auto& ns : namespaces_) deletes.push_back({"netns", "del", ns});
    if (!deletes.empty()) runBatch({"ip", "-force", "-batch", "-"}, deletes);
    for (const auto& ns : namespaces_) {
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + ns, ec);
    }
  }
  NetnsHarness(const NetnsHarness&) = delete;
  NetnsHarness& operator=(const NetnsHarness&) = delete;

  // A new namespace (only its `lo`, down); its name.
  std::string addNamespace() {
    const std::string ns = tag_ + "n" + std::to_string(namespaces_.size());
    const ProgramResult r = runProgram({"ip", "netns", "add", ns}, 30);
    EXPECT_TRUE(r.exitedWith(0)) << "ip netns add " << ns << ": " << r.err;
    if (r.exitedWith(0)) namespaces_.push_back(ns);
    // Name lookups inside stay inside: the host's name server may be
    // reachable only by routes that a test's addresses shadow.
    writeEtcFile(ns, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    return ns;
  }

  // `count` new namespaces made by one `ip` (as addNamespace); their names,
  // empty after a failure (reported; those made are still deleted).
  std::vector<std::string> addNamespaces(int count) {
    std::vector<std::string> made;
    std::vector<std::vector<std::string>> adds;
    for (int i = 0; i < count; ++i) {
      made.push_back(tag_ + "n" + std::to_string(namespaces_.size() + made.size()));
      adds.push_back({"netns", "add", made.back()});
    }
    const ProgramResult r = runBatch({"ip", "-batch", "-"}, adds);
    EXPECT_TRUE(r.exitedWith(0)) << "ip netns add: " << r.err;
    bool all = true;
    for (const std::string& ns : made) {
      std::error_code ec;
      if (!std::filesystem::exists("/var/run/netns/" + ns, ec)) {
        all = false;
        continue;
      }
      namespaces_.push_back(ns);
      writeEtcFile(ns, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    }
    if (!all || !r.exitedWith(0)) return {};
    return made;
  }

  // The commands of `ip <command>` lines run inside the namespace by one
  // `ip -batch`, in order, stopping at the first that fails; true when all
  // succeeded.
  bool ipBatch(const std::string& ns, const std::vector<std::vector<std::string>>& commands) {
    const ProgramResult r = runBatch({"ip", "-n", ns, "-batch", "-"}, commands);
    EXPECT_TRUE(r.exitedWith(0)) << "ip -n " << ns << " -batch: " << r.err;
    return r.exitedWith(0);
  }

  // A fresh interface name (at most 15 characters).
  std::string interfaceName() { return tag_ + "i" + std::to_string(interfaces_++); }

  // `ip <args>` inside the namespace; true when it succeeded.
  bool ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    const ProgramResult r = runProgram(args, 30);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_TRUE(r.exitedWith(0)) << line << ": " << r.err;
    return r.exitedWith(0);
  }

  // A veth pair inside the namespace; the peer's name goes to *peer.
  std::string addVethPair(const std::string& ns, std::string* peer) {
    const std::string a = interfaceName();
    *peer = interfaceName();
    ip(ns, {"link", "add", a, "type", "veth", "peer", "name", *peer});
    return a;
  }

  // A file that `ip netns exec` shows the namespace as /etc/<name> (hosts,
  // networks, ...).
  void writeEtcFile(const std::string& ns, const std::string& name, const std::string& text) {
    const std::string dir = "/etc/netns/" + ns;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name) << text;
  }

  // Runs argv inside the namespace; with a host name, in its own UTS
  // namespace under that name.
  ProgramResult run(const std::string& ns, const std::vector<std::string>& argv,
                    const std::string& hostName = "") {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    if (!hostName.empty()) {
      std::string cmd = "hostname \"$0\" && exec \"$@\"";
      full.insert(full.end(), {"unshare", "-u", "sh", "-c", cmd, hostName});
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return runProgram(full, 60);
  }

  // A point-to-point link between two namespaces: a veth pair whose ends
  // are `eth0` in each, with 10.<subnet>.0.1/30 in `a` and 10.<subnet>.0.2/30
  // in `b`, up, with `lo` up. No multicast route and no forwarding: only
  // the two ends talk. False after a failure (reported).
  bool addPointToPoint(const std::string& a, const std::string& b, int subnet) {
    const std::string ea = interfaceName();
    const std::string eb = interfaceName();
    const std::string net = "10." + std::to_string(subnet) + ".0.";
    return ipBatch(a, {{"link", "add", ea, "type", "veth", "peer", "name", eb},
                       {"link", "set", eb, "netns", b},
                       {"link", "set", ea, "name", "eth0"},
                       {"addr", "add", net + "1/30", "dev", "eth0"},
                       {"link", "set", "eth0", "up"},
                       {"link", "set", "lo", "up"}}) &&
           ipBatch(b, {{"link", "set", eb, "name", "eth0"},
                       {"addr", "add", net + "2/30", "dev", "eth0"},
                       {"link", "set", "eth0", "up"},
                       {"link", "set", "lo", "up"}});
  }

  // Hosts on one switch: a namespace holding a bridge with multicast
  // snooping off (multicast floods without waiting for IGMP), and `count`
  // host namespaces, each joined to it by a veth pair whose host end is
  // `eth0` with 10.<subnet>.0.<i + 1>/24 and its broadcast address, up,
  // with `lo` up, a 224.0.0.0/4 route on eth0 and
  // net.ipv4.igmp_max_memberships raised to 256 (the default 20 is too few
  // for a daemon whose services join many groups).
  // Returns the host namespaces; empty after a failure (reported). The
  // namespaces are made by one `ip`, and each one's links by another: one
  // `ip` per command took seconds for three hosts on a loaded machine.
  std::vector<std::string> addSwitchedHosts(int count, int subnet) {
    std::vector<std::string> hosts = addNamespaces(count + 1);
    if (hosts.empty()) return {};
    const std::string sw = hosts.front();
    hosts.erase(hosts.begin());
    const std::string bridge = interfaceName();
    std::vector<std::vector<std::string>> switchSide = {
        {"link", "add", bridge, "type", "bridge", "mcast_snooping", "0"},
        {"link", "set", bridge, "up"}};
    std::vector<std::string> hostEnds;
    for (const std::string& host : hosts) {
      const std::string switchEnd = interfaceName();
      const std::string hostEnd = interfaceName();
      hostEnds.push_back(hostEnd);
      switchSide.push_back({"link", "add", switchEnd, "type", "veth", "peer", "name", hostEnd});
      switchSide.push_back({"link", "set", hostEnd, "netns", host});
      switchSide.push_back({"link", "set", switchEnd, "master", bridge});
      switchSide.push_back({"link", "set", switchEnd, "up"});
    }
    if (!ipBatch(sw, switchSide)) return {};
    for (int i = 0; i < count; ++i) {
      const std::string& host = hosts[static_cast<size_t>(i)];
      const std::string address =
          "10." + std::to_string(subnet) + ".0." + std::to_string(i + 1) + "/24";
      bool sysctl = false;
      if (ipBatch(host, {{"link", "set", hostEnds[static_cast<size_t>(i)], "name", "eth0"},
                         {"addr", "add", address, "brd", "+", "dev", "eth0"},
                         {"link", "set", "eth0", "up"},
                         {"link", "set", "lo", "up"},
                         {"route", "replace", "224.0.0.0/4", "dev", "eth0"}})) {
        // net.ipv4 settings are the namespace's own: a thread inside it
        // writes them (no `ip netns exec sysctl` process).
        runInNamespaceThread(host, [&] {
          std::ofstream("/proc/sys/net/ipv4/igmp_max_memberships") << "256\n";
          std::ifstream back("/proc/sys/net/ipv4/igmp_max_memberships");
          int value = 0;
          sysctl = (back >> value) && value == 256;
        });
      }
      if (!sysctl) {
        ADD_FAILURE() << "setting up host " << host;
        return {};
      }
    }
    return hosts;
  }

  // The 224.0.0.0/4 route on eth0; needed again after the link went down.
  bool addMulticastRoute(const std::string& ns) {
    return ip(ns, {"route", "replace", "224.0.0.0/4", "dev", "eth0"});
  }

  // An outage of the host: its eth0 down, and up again with its multicast
  // route (the link going down takes the route with it).
  bool linkDown(const std::string& ns) { return ip(ns, {"link", "set", "eth0", "down"}); }
  bool linkUp(const std::string& ns) {
    return ip(ns, {"link", "set", "eth0", "up"}) && addMulticastRoute(ns);
  }

  // Drops `percent` of what arrives on the host's eth0, at random, in a
  // netdev ingress chain of its own. Never on the sender's output hook:
  // there sendto fails with EPERM instead of the packet being lost on the
  // wire. The table lives in the namespace and goes with it.
  bool addIngressLoss(const std::string& ns, int percent) {
    const std::string script = "add table netdev " + lossTable() + "\nadd chain netdev " +
                               lossTable() +
                               " ingress { type filter hook ingress device eth0 priority 0 ; }"
                               "\nadd rule netdev " +
                               lossTable() + " ingress " + lossMatch(percent) + "counter drop\n";
    const ProgramResult r = run(ns, {"sh", "-c", "printf '" + script + "' | nft -f -"});
    EXPECT_TRUE(r.exitedWith(0)) << "nft: " << r.err;
    return r.exitedWith(0);
  }

  // Takes the loss rule of addIngressLoss away again.
  bool removeIngressLoss(const std::string& ns) {
    const ProgramResult r = run(ns, {"nft", "delete", "table", "netdev", lossTable()});
    EXPECT_TRUE(r.exitedWith(0)) << "nft: " << r.err;
    return r.exitedWith(0);
  }

  // The packets the loss rule dropped so far (-1 when it cannot be read).
  long droppedByLoss(const std::string& ns) {
    const ProgramResult r = run(ns, {"nft", "list", "chain", "netdev", lossTable(), "ingress"});
    const size_t at = r.out.find("counter packets ");
    if (!r.exitedWith(0) || at == std::string::npos) return -1;
    return std::stol(r.out.substr(at + 16));
  }

  // The IPv4 groups eth0 of the host is a member of (`ip maddr`).
  std::vector<std::string> memberships(const std::string& ns) {
    const ProgramResult r = run(ns, {"ip", "-4", "maddr", "show", "dev", "eth0"});
    std::vector<std::string> groups;
    size_t at = 0;
    while ((at = r.out.find("inet ", at)) != std::string::npos) {
      at = r.out.find_first_not_of(' ', at + 5);
      const size_t end = r.out.find_first_of(" \n", at);
      groups.push_back(r.out.substr(at, end - at));
    }
    return groups;
  }
  bool isMember(const std::string& ns, const std::string& group) {
    for (const std::string& g : memberships(ns))
      if (g == group) return true;
    return false;
  }
  // How many sockets of the host joined `group` (dotted) on eth0, from
  // /proc/net/igmp; 0 when none.
  int groupUsers(const std::string& ns, const std::string& group) {
    const ProgramResult r = run(ns, {"cat", "/proc/net/igmp"});
    // Groups are listed as the address's bytes read as a host-order word.
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(inet_addr(group.c_str())));
    std::istringstream lines(r.out);
    std::string line;
    bool onEth0 = false;
    while (std::getline(lines, line)) {
      if (!line.empty() && line[0] != '\t') {
        onEth0 = line.find("eth0") != std::string::npos;
        continue;
      }
      std::istringstream fields(line);
      std::string address;
      int users = 0;
      if (onEth0 && fields >> address >> users && address == hex) return users;
    }
    return 0;
  }

 private:
  std::string lossTable() const { return tag_ + "loss"; }
  // numgen's values run from 0 to 99: all of them is no match at all.
  static std::string lossMatch(int percent) {
    return percent >= 100 ? "" : "numgen random mod 100 < " + std::to_string(percent) + " ";
  }
  // Runs `argv` with one line per command on its standard input.
  static ProgramResult runBatch(const std::vector<std::string>& argv,
                                const std::vector<std::vector<std::string>>& commands) {
    ChildProcess child(argv);
    for (const auto& command : commands) {
      std::string line;
      for (const auto& word : command) line += (line.empty() ? "" : " ") + word;
      child.writeLine(line);
    }
    child.closeStdin();
    ProgramResult r;
    r.status = child.wait(60);
    r.out = child.restOfOutput();
    r.err = child.errorOutput();
    return r;
  }
  // As runInNamespace (below), for the harness itself.
  template <typename Body>
  static void runInNamespaceThread(const std::string& ns, Body body) {
    std::thread t([&] {
      const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const int entered = setns(fd, CLONE_NEWNET);
      close(fd);
      if (entered == 0) body();
    });
    t.join();
  }
  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }
  std::string tag_;
  int interfaces_ = 0;
  std::vector<std::string> namespaces_;
};

// The calling thread inside the namespace until the scope ends (for tests
// that start no thread of their own): sockets made meanwhile stay there.
class NamespaceScope {
 public:
  explicit NamespaceScope(const std::string& ns) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    EXPECT_TRUE(entered_) << "setns " << ns;
  }
  ~NamespaceScope() {
    if (entered_) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) close(home_);
  }
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;

 private:
  int home_ = -1;
  bool entered_ = false;
};

// Runs `body` on a thread that has entered the namespace, so the sockets it
// makes (and the threads it starts) live there; returns when it is done.
template <typename Body>
void runInNamespace(const std::string& ns, Body body) {
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns;
    const int entered = setns(fd, CLONE_NEWNET);
    close(fd);
    ASSERT_EQ(entered, 0) << "setns " << ns;
    body();
  });
  t.join();
}

}  // namespace qmtest
