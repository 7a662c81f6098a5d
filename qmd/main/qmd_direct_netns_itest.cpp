// ctest-labels: integration netns concurrency
// ctest-timeout: 300
// Direct inbox traffic between programs on two hosts, each with its qmd:
// a message to an inbox on a host the sender has not heard of goes through
// the daemons and arrives; replies to a requester whose daemon host the
// replier has heard in HOST.START go engine to engine. nft counters on the
// engines' UDP ports tell which way each went.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_hosts.hpp"

namespace {

using qmtest::Probe;
using qmtest::waitUntil;

class DirectAcrossHosts : public qmtest::QmdOnHosts {
 protected:
  std::unique_ptr<Probe> probe(int host, const qmtest::QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(QM_PROBE, "ipc:" + std::to_string(qmd.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
                                     std::vector<std::string>{"ip", "netns", "exec", hosts_[host]},
                                     "7631:", address(host) + ";239.81.0.1");
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }
  static std::string inboxOf(Probe& p) {
    p.command("inbox");
    const std::string line = p.waitFor("inbox ");
    return line.size() > 6 ? line.substr(6) : "";
  }
  static int portOf(const std::string& inbox) {
    std::smatch m;
    static const std::regex re("^_INBOX\\.[0-9A-F]{8}\\.P([0-9A-F]{4})\\.");
    return std::regex_search(inbox, m, re) ? static_cast<int>(std::stoul(m[1], nullptr, 16)) : 0;
  }
  // Counts UDP datagrams arriving at `port` on the host.
  void countPort(int host, int port) {
    const std::string t = "zqdirect";
    const std::string script = "add table inet " + t + "\nadd chain inet " + t +
                               " in { type filter hook input priority 0 ; }\nadd rule inet " + t +
                               " in udp dport " + std::to_string(port) + " counter\n";
    const auto r = h_.run(hosts_[host], {"sh", "-c", "printf '" + script + "' | nft -f -"});
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
  }
  long counted(int host) {
    const auto r = h_.run(hosts_[host], {"nft", "list", "chain", "inet", "zqdirect", "in"});
    const size_t at = r.out.find("counter packets ");
    return r.exitedWith(0) && at != std::string::npos ? std::stol(r.out.substr(at + 16)) : -1;
  }
};

TEST_F(DirectAcrossHosts, UnknownHostsGoThroughTheDaemonsKnownOnesDirect) {
  makeHosts(81);
  auto qmd0 = startQmd(hosts_[0], {});
  auto qmd1 = startQmd(hosts_[1], {});
  // The replier first: the requester's daemon announces itself (HOST.START)
  // when the requester connects, which the replier hears; the replier's
  // daemon announced itself before the requester was there.
  auto replier = probe(1, *qmd1);
  replier->command("serve svc.echo");
  ASSERT_EQ(replier->waitFor("serving "), "serving svc.echo") << replier->errorOutput();
  auto requester = probe(0, *qmd0);
  const std::string mine = inboxOf(*requester);
  const std::string theirs = inboxOf(*replier);
  ASSERT_NE(portOf(mine), 0) << mine;
  ASSERT_NE(portOf(theirs), 0) << theirs;
  countPort(0, portOf(mine));
  countPort(1, portOf(theirs));
  ASSERT_TRUE(requester->listen(mine, false));
  ASSERT_TRUE(replier->listen(theirs, false));

  // Host 1 is unknown to the requester: through both daemons, all arrive.
  requester->command("send " + theirs + " 0 20 100");
  EXPECT_EQ(requester->waitFor("sent "), "sent 20 0");
  EXPECT_TRUE(waitUntil([&] { return replier->count(theirs)[0] == 20; }, 60))
      << replier->count(theirs)[0];
  EXPECT_EQ(counted(1), 0) << "the requester sent to an unknown host directly";

  // Host 0 is known to the replier: replies go to the requester's engine.
  EXPECT_TRUE(waitUntil(
      [&] {
        requester->command("request svc.echo 1 10");
        return requester->waitFor("replied ") == "replied 1 0" && counted(0) > 0;
      },
      60))
      << "direct datagrams " << counted(0) << "\n"
      << qmd0->log();
  expectCleanStop(*qmd0);
  expectCleanStop(*qmd1);
}

}  // namespace
