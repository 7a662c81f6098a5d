// Two local networks joined by routing daemons, as hosts made of network
// namespaces:
//   switch A: a1 (qmd; publisher, replier), ra (qmrd; local network "east"
//             on service 7600, exporting "east.>" and "gated.>",
//             importing "svc.>")
//   switch B: b1 (qmd; subscriber, requester), rb and rb2 (qmrd;
//             "west.lan", importing "east.>", exporting "svc.>")
//   switch C: rc (qmrd, no local network)
//   WAN:      point-to-point links ra-rb, ra-rc and rc-rb, cost 1 each, so
//             the direct link wins and rc carries data only while it is
//             down. ra and rc connect; rb and rc listen.
// With `Layout::rb2Linked` rb2 has a WAN link to ra as well (ra connects,
// rb2 listens) and imports "east.>" with weight 2, so that it is the
// better importer of west.lan and carries what b1 asks of east.
// The routers log connections (logging 1), subject interest (logging 2,
// and -debug 2 where the lines of each subscription follow the debug bit)
// and their tables and designated routers (-debug 3); rc logs the data it
// passes on (logging 4, -debug 4). The clients are qm_probe programs on the
// hosts' qmd. Everything is made once per test program and kept by the
// tests, which run as steps in the order they are written.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "time_scale.hpp"

namespace qmtest {

class RoutingHosts {
 public:
  static constexpr const char* kNetwork = "eth0;239.97.3.1";
  static constexpr const char* kService = "7600";
  // The WAN subnets (10.<n>.0.0/30): ra-rb, ra-rc, rc-rb.
  static constexpr int kAB = 141, kAC = 142, kCB = 143, kAB2 = 144;

  struct Layout {
    bool rb2Linked = false;
  };

  // Builds the hosts and starts everything; false after a failure
  // (reported), with the reason in *why. `routerEnvironment` ("NAME=value")
  // is set for every router.
  bool build(std::string* why, const std::vector<std::string>& routerEnvironment = {}) {
    return build(Layout{}, why, routerEnvironment);
  }
  bool build(const Layout& layout, std::string* why,
             const std::vector<std::string>& routerEnvironment = {}) {
    const std::vector<std::string> a = h_.addSwitchedHosts(2, 131);
    const std::vector<std::string> b = h_.addSwitchedHosts(3, 132);
    const std::vector<std::string> c = h_.addSwitchedHosts(1, 133);
    if (a.size() != 2 || b.size() != 3 || c.size() != 1) return fail(why, "switches");
    a1_ = a[0], ra_ = a[1], b1_ = b[0], rb_ = b[1], rb2_ = b[2], rc_ = c[0];
    if (!wan(ra_, rb_, kAB, "wrb", "wra") || !wan(ra_, rc_, kAC, "wrc", "wra") ||
        !wan(rc_, rb_, kCB, "wrb", "wrc") ||
        (layout.rb2Linked && !wan(ra_, rb2_, kAB2, "wrb2", "wra")))
      return fail(why, "WAN links");
    ra = std::make_unique<QmrdRouter>("ra", ra_, true, routerEnvironment);
    rb = std::make_unique<QmrdRouter>("rb", rb_, true, routerEnvironment);
    rb2 = std::make_unique<QmrdRouter>("rb2", rb2_, true, routerEnvironment);
    rc = std::make_unique<QmrdRouter>("rc", rc_, true, routerEnvironment);
    const std::string lan = std::string(" 7600 ") + kNetwork + " 1";
    std::string out;
    std::vector<std::string> raLines = {"router ra",
                                        "logging 3",
                                        "lan ra east" + lan,
                                        "export ra east east.>",
                                        "export ra east gated.>",
                                        "import ra east svc.> 1",
                                        "neighbor ra rb " + wanAddress(kAB, 2) + " 7501 - 0 1 0 0",
                                        "neighbor ra rc " + wanAddress(kAC, 2) + " 7502 - 0 1 0 0"};
    if (layout.rb2Linked)
      raLines.push_back("neighbor ra rb2 " + wanAddress(kAB2, 2) + " 7504 - 0 1 0 0");
    if (!ra->configure(raLines, &out)) return fail(why, "configuring ra: " + out);
    for (QmrdRouter* r : {rb.get(), rb2.get()}) {
      const std::string& n = r->name();
      const bool better = layout.rb2Linked && r == rb2.get();
      std::vector<std::string> lines = {"router " + n, "logging 3", "lan " + n + " west.lan" + lan,
                                        "import " + n + " west.lan east.> " + (better ? "2" : "1"),
                                        "export " + n + " west.lan svc.>"};
      if (r == rb.get()) {
        lines.push_back("neighbor rb ra - 0 - 7501 1 0 0");
        lines.push_back("neighbor rb rc - 0 - 7503 1 0 0");
      }
      if (better) lines.push_back("neighbor rb2 ra - 0 - 7504 1 0 0");
      if (!r->configure(lines, &out)) return fail(why, "configuring " + n + ": " + out);
    }
    if (!rc->configure({"router rc", "logging 7", "neighbor rc ra - 0 - 7502 1 0 0",
                        "neighbor rc rb " + wanAddress(kCB, 2) + " 7503 - 0 1 0 0"},
                       &out))
      return fail(why, "configuring rc: " + out);
    a1 = startQmd(a1_);
    b1 = startQmd(b1_);
    if (a1 == nullptr || b1 == nullptr) return fail(why, "starting qmd");
    for (QmrdRouter* r : {rb.get(), rb2.get()})
      if (!r->start({"-debug", "2", "3"})) return fail(why, r->name() + ": " + r->log());
    if (!rc->start({"-debug", "2", "3", "4"})) return fail(why, "rc: " + rc->log());
    raStarted_ = std::chrono::steady_clock::now();
    if (!ra->start({"-debug", "2", "3"})) return fail(why, "ra: " + ra->log());
    return true;
  }

  // Seconds since ra was (last) started.
  double sinceRaStarted() const { return secondsSince(raStarted_); }
  bool restartRa(const std::vector<std::string>& moreArgs) {
    ra->daemon().stop();
    ra->daemon().addArgs(moreArgs);
    raStarted_ = std::chrono::steady_clock::now();
    return ra->start();
  }

  // A probe client of a1's or b1's qmd.
  std::unique_ptr<Probe> clientOfA1() { return probe(a1_, *a1); }
  std::unique_ptr<Probe> clientOfB1() { return probe(b1_, *b1); }

  // The direct WAN link ra-rb down (both ends) with its connections reset,
  // as a link failure the hosts notice; up again.
  bool directLinkDown() {
    const bool down =
        h_.ip(ra_, {"link", "set", "wrb", "down"}) && h_.ip(rb_, {"link", "set", "wra", "down"});
    // Where the kernel cannot destroy sockets the heartbeat notices instead.
    h_.run(ra_, {"ss", "-K", "dst", wanAddress(kAB, 2)});
    h_.run(rb_, {"ss", "-K", "dst", wanAddress(kAB, 1)});
    return down;
  }
  bool directLinkUp() {
    return h_.ip(ra_, {"link", "set", "wrb", "up"}) && h_.ip(rb_, {"link", "set", "wra", "up"});
  }
  // rb's end of the direct link down, nothing reset: ra's end stays
  // configured, its packets go nowhere and no segment tells either side.
  bool directLinkCut() { return h_.ip(rb_, {"link", "set", "wra", "down"}); }
  bool directLinkMended() { return h_.ip(rb_, {"link", "set", "wra", "up"}); }
  // Everything arriving at either end of ra-rb dropped (the link stays up,
  // the routers hear nothing); the drop taken away again.
  bool directLinkSilent() { return dropOn(ra_, "wrb", true) && dropOn(rb_, "wra", true); }
  bool directLinkHeard() { return dropOn(ra_, "wrb", false) && dropOn(rb_, "wra", false); }

  // A capture of ra's end of the direct link (its router port) into
  // `pcap`, running once this returns; null without tcpdump.
  std::unique_ptr<ChildProcess> captureDirectLink(const std::string& pcap) {
    if (!runProgram({"tcpdump", "--version"}, 60).exitedWith(0)) return nullptr;
    auto c = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ra_, "sh", "-c",
        "exec tcpdump -i wrb --immediate-mode -U -w '" + pcap + "' tcp port 7501 2>&1"});
    std::string line;
    while (line.find("listening on") == std::string::npos)
      if (!c->readLine(&line, 90)) return nullptr;
    return c;
  }

  // Bytes received so far on rc's link from ra (-1 when unknown).
  long rcBytesFromRa() {
    const ProgramResult r = h_.run(rc_, {"cat", "/sys/class/net/wra/statistics/rx_bytes"});
    return r.exitedWith(0) ? std::stol(r.out) : -1;
  }

  static std::string wanAddress(int subnet, int host) {
    return "10." + std::to_string(subnet) + ".0." + std::to_string(host);
  }
  static double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  std::unique_ptr<QmdDaemon> a1, b1;
  std::unique_ptr<QmrdRouter> ra, rb, rb2, rc;

 protected:
  static bool fail(std::string* why, const std::string& what) {
    *why = what;
    return false;
  }
  // A veth pair between two hosts, named `ifa` in a and `ifb` in b, with
  // 10.<subnet>.0.1/30 and .2/30, up.
  bool wan(const std::string& a, const std::string& b, int subnet, const std::string& ifa,
           const std::string& ifb) {
    const std::string ea = h_.interfaceName(), eb = h_.interfaceName();
    return h_.ip(a, {"link", "add", ea, "type", "veth", "peer", "name", eb}) &&
           h_.ip(a, {"link", "set", eb, "netns", b}) &&
           h_.ip(a, {"link", "set", ea, "name", ifa}) &&
           h_.ip(b, {"link", "set", eb, "name", ifb}) &&
           h_.ip(a, {"addr", "add", wanAddress(subnet, 1) + "/30", "dev", ifa}) &&
           h_.ip(b, {"addr", "add", wanAddress(subnet, 2) + "/30", "dev", ifb}) &&
           h_.ip(a, {"link", "set", ifa, "up"}) && h_.ip(b, {"link", "set", ifb, "up"});
  }
  bool dropOn(const std::string& ns, const std::string& dev, bool on) {
    const std::string table = "zqsilent";
    if (!on) return h_.run(ns, {"nft", "delete", "table", "netdev", table}).exitedWith(0);
    const std::string script = "add table netdev " + table + "\nadd chain netdev " + table +
                               " in { type filter hook ingress device " + dev +
                               " priority 0 ; }\nadd rule netdev " + table + " in drop\n";
    return h_.run(ns, {"sh", "-c", "printf '" + script + "' | nft -f -"}).exitedWith(0);
  }
  std::unique_ptr<QmdDaemon> startQmd(const std::string& ns) {
    QmdDaemon::Settings settings;
    settings.command = {"ip", "netns", "exec", ns};
    settings.expectTcp = false;  // its TCP port is inside the host
    settings.multicast = true;
    auto qmd = std::make_unique<QmdDaemon>(settings, QMD_PLAIN_PROGRAM);
    if (!qmd->start()) {
      ADD_FAILURE() << qmd->log();
      return nullptr;
    }
    return qmd;
  }
  std::unique_ptr<Probe> probe(const std::string& ns, const QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(QM_PROBE, "tcp:" + std::to_string(qmd.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
                                     std::vector<std::string>{"ip", "netns", "exec", ns}, kService,
                                     kNetwork);
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }

  // The routers' hellos, heartbeats and retries at the test scale.
  ScaledProtocolTime scale_;
  NetnsHarness h_;
  std::string a1_, ra_, b1_, rb_, rb2_, rc_;
  std::chrono::steady_clock::time_point raStarted_;
};

// What one listener of a probe has counted.
struct ListenerCount {
  long messages = -1, last = -1, gaps = -1, backwards = -1;
};
inline ListenerCount countOf(Probe& p, const std::string& pattern) {
  const std::vector<long> v = p.count(pattern);
  return ListenerCount{v[0], v[1], v[2], v[3]};
}

// Numbered messages from a1 to b1's listener of "east.prices.>": the
// numbers go on across every run, so the listener's gaps and backward
// steps count over all of them.
class PricesTraffic {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr const char* kPattern = "east.prices.>";

  PricesTraffic(Probe& a1, Probe& b1) : a1_(a1), b1_(b1) {}
  ListenerCount atB1() { return countOf(b1_, kPattern); }
  long next() const { return next_; }

  // Sends `count` messages on `subject` with the next numbers.
  bool publish(const std::string& subject, long count) {
    a1_.command("send " + subject + " " + std::to_string(next_) + " " + std::to_string(count) +
                " 0");
    const std::string sent = a1_.waitFor("sent ", 60);
    next_ += count;
    return sent == "sent " + std::to_string(count) + " 0";
  }
  // Opens the path: single messages until one arrives, then until the last
  // one sent has (nothing of the warm-up is on the way afterwards).
  // Messages sent before the routers had the interest are lost, which the
  // listener counts as a gap.
  bool openPath(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const long before = atB1().messages;
    while (Clock::now() < end) {
      if (!publish("east.prices.warm", 1)) return false;
      if (waitUntil([&] { return atB1().messages > before; }, 0.3))
        return waitUntil([&] { return atB1().last == next_ - 1; }, 30);
    }
    return false;
  }
  // Publishes 5 messages every 20 ms (at most 250 a second) on
  // east.prices.fo until `done` holds (true) or `seconds` have passed
  // (false).
  template <typename Done>
  bool pace(double seconds, Done done) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (!publish("east.prices.fo", 5)) return false;
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  Probe& a1_;
  Probe& b1_;
  long next_ = 0;
};

// How the direct link fails: both ends down with their connections reset;
// silent (everything arriving dropped, the link up); one end down without
// a reset.
enum class LinkFailure { kReset, kSilent, kCut };

// The direct link ra-rb fails while a1 publishes at a steady pace: data
// moves through rc, and when the link is back it returns to it (rc sees no
// more). Every message arrives at most once, in order; losses only inside
// the two switch-overs. Prints the switch-over time and the loss.
inline void expectFailoverAndReturn(RoutingHosts& h, PricesTraffic& t, LinkFailure how,
                                    double detectSeconds, double* switchOverSeconds = nullptr) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(t.openPath(60));
  const ListenerCount start = t.atB1();
  const long first = t.next();
  const auto paced = Clock::now();
  const std::string viaRc = "Received data on [east.prices.";
  const size_t rcBefore = h.rc->count(viaRc);
  t.pace(1, [] { return false; });
  const auto fail = [&] {
    switch (how) {
      case LinkFailure::kReset:
        return h.directLinkDown();
      case LinkFailure::kSilent:
        return h.directLinkSilent();
      case LinkFailure::kCut:
        return h.directLinkCut();
    }
    return false;
  };
  const auto mend = [&] {
    switch (how) {
      case LinkFailure::kReset:
        return h.directLinkUp();
      case LinkFailure::kSilent:
        return h.directLinkHeard();
      case LinkFailure::kCut:
        return h.directLinkMended();
    }
    return false;
  };
  ASSERT_TRUE(fail());
  const auto failed = Clock::now();
  const bool throughRc = t.pace(detectSeconds, [&] { return h.rc->count(viaRc) > rcBefore + 20; });
  const double switchOver = RoutingHosts::secondsSince(failed);
  if (switchOverSeconds != nullptr) *switchOverSeconds = switchOver;
  const size_t connects = h.ra->count("Connected to rb.");
  ASSERT_TRUE(mend());
  ASSERT_TRUE(throughRc) << h.rc->log() << h.ra->log();
  ::testing::Test::RecordProperty("switch_over_s", std::to_string(switchOver));
  // ra reconnects on its next try; then rc sees no more data while a1
  // goes on.
  ASSERT_TRUE(t.pace(detectSeconds + 60, [&] {
    return h.ra->count("Connected to rb.") > connects;
  })) << h.ra->log();
  size_t seen = h.rc->count(viaRc);
  auto quietSince = Clock::now();
  EXPECT_TRUE(t.pace(120, [&] {
    const size_t now = h.rc->count(viaRc);
    if (now != seen) {
      seen = now;
      quietSince = Clock::now();
    }
    return RoutingHosts::secondsSince(quietSince) > 2;
  })) << h.rc->log();
  const long sent = t.next() - first;
  // The rate a1 kept (below the pace when the machine is loaded).
  const double rate = sent / RoutingHosts::secondsSince(paced);
  ASSERT_TRUE(waitUntil([&] { return t.atB1().last == t.next() - 1; }, 60));
  const ListenerCount end = t.atB1();
  const long lost = sent - (end.messages - start.messages);
  EXPECT_EQ(end.backwards, start.backwards) << "a message came twice or late";
  EXPECT_LE(end.gaps - start.gaps, 2) << "losses outside the two switch-overs";
  EXPECT_GE(lost, 0);
  ::testing::Test::RecordProperty("failover_lost_messages", std::to_string(lost));
  static const char* const kHow[] = {"link down and reset", "silent", "one end down"};
  std::printf(
      "failover (%s): data through rc %.1f s after the failure; %ld of %ld lost (about "
      "%.2f s at the %.0f/s a1 kept)\n",
      kHow[static_cast<int>(how)], switchOver, lost, sent, lost / rate, rate);
}

}  // namespace qmtest
