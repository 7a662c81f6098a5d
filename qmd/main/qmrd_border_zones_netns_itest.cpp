// ctest-labels: integration netns
// ctest-timeout: 600
// Three zones and two border routers, as qmrd programs from the build on
// hosts made of network namespaces:
//   zone A: ra (qmrd; local network "east", exporting "east.>" and
//           "gated.>")
//   zone B: b1 (qmd; subscriber) and rb (qmrd; "west.lan", exporting
//           "west.>" and "south.>", importing "east.>" and "north.>")
//   zone C: rc (qmrd; "north", exporting "north.>")
//   br1:    border router with neighbours ra, rb and rc (zone C lies
//           behind br1 only)
//   br2:    border router with neighbours ra and rb
// The policies say what crosses where:
//   br1: east.> from ra to rb; east.> and west.> from ra to rc only
//        before a border; south.> from ra to rc; north.> from rc to ra
//   br2: west.> and south.> from rb to ra; north.> from ra to rb
// So zone C learns east (straight from A) and south (from B through A),
// never west (it has crossed a border before it reaches br1); B learns
// north from C through A at br2; gated.> crosses nowhere. b1's interest
// in east (whose zone is adjacent to br1) becomes br1's local interest at
// ra; its interest in north (two zones away from br2) travels as a border
// subscription from br2 to br1 and on to rc. br1 killed and started again
// is found again, and its paths and border subscriptions come back.
// br1's tables are dumped through its HTTPS administration (the
// profiling page). The border routers trace paths (-debug 8) and
// everything logs subject interest (logging 2). The steps run in order on
// one set of hosts.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qmrd_zone_hosts.hpp"

namespace {

using qmtest::brName;
using qmtest::linesWith;
using qmtest::Probe;
using qmtest::QmrdRouter;
using qmtest::RoutingHosts;
using qmtest::ThreeZoneHosts;
using qmtest::waitUntil;
using qmtest::zoneOf;
using Clock = std::chrono::steady_clock;

// How often border router `br` took a name path of `subject` into the
// zone of its interface towards `router`, by a policy.
size_t crossings(const QmrdRouter& br, const std::string& subject, const std::string& router) {
  const std::string zone = zoneOf(br, router);
  if (zone.empty()) return 0;
  return linesWith(
      br.log(), {"Inserting name path: ", ": [" + subject + "]: {", " into " + zone + " due to "});
}

// The rows of the last table under `header` in the log: the lines right
// after it that show a path (": through ").
std::vector<std::string> tableRows(const std::string& log, const std::string& header) {
  std::vector<std::string> rows;
  const size_t at = log.rfind(header);
  if (at == std::string::npos) return rows;
  std::istringstream in(log.substr(at));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line.find(": through ") != std::string::npos)
    rows.push_back(line);
  return rows;
}

class BorderZonesOnHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = std::make_unique<ThreeZoneHosts>();
    std::string why;
    ASSERT_TRUE(hosts_->buildZones(&why)) << why;
    b1_ = hosts_->clientOfB1();
    ASSERT_TRUE(b1_->started());
  }
  void TearDown() override {
    if (b1_ != nullptr) b1_->quit(30);
  }

  void step(const char* name, const std::function<void()>& body) { qmtest::timedStep(name, body); }
  std::string logs() {
    ThreeZoneHosts& h = *hosts_;
    std::string all;
    for (QmrdRouter* r : {h.br1.get(), h.br2.get(), h.ra.get(), h.rb.get(), h.rc.get()})
      all += r->name() + ":\n" + r->log() + "\n";
    return all;
  }

  std::unique_ptr<ThreeZoneHosts> hosts_;
  std::unique_ptr<Probe> b1_;
};

TEST_F(BorderZonesOnHosts, PathsCrossByPolicyAndInterestFollowsThemBack) {
  ThreeZoneHosts& h = *hosts_;
  QmrdRouter& br1 = *h.br1;
  QmrdRouter& br2 = *h.br2;
  step("br1 and br2 find each other in zones A and B", [&] {
    for (const char* router : {"ra", "rb"}) {
      ASSERT_TRUE(br1.waitForLog("BR up: " + brName("br2", router) + ".", 120)) << logs();
      ASSERT_TRUE(br2.waitForLog("BR up: " + brName("br1", router) + ".", 120)) << logs();
    }
  });
  step("name paths cross where a policy lets them", [&] {
    // Each of these is one crossing of the policies above; west's way
    // into C and gated's anywhere are the ones that must not happen, and
    // south shows the way west would take is open to a path whose policy
    // has no "before a border".
    struct Crossing {
      QmrdRouter* br;
      const char* subject;
      const char* into;
    };
    const Crossing crossed[] = {
        {&br1, "east.>", "rb"},  {&br1, "east.>", "rc"},  {&br2, "west.>", "ra"},
        {&br2, "south.>", "ra"}, {&br1, "south.>", "rc"}, {&br1, "north.>", "ra"},
        {&br2, "north.>", "rb"},
    };
    for (const Crossing& c : crossed) {
      SCOPED_TRACE(c.br->name() + " " + c.subject + " into " + c.into);
      ASSERT_TRUE(waitUntil([&] { return crossings(*c.br, c.subject, c.into) > 0; }, 120))
          << logs();
    }
    const Crossing never[] = {
        {&br1, "west.>", "rc"},  {&br1, "west.>", "ra"},  {&br2, "east.>", "rb"},
        {&br1, "gated.>", "rb"}, {&br1, "gated.>", "rc"}, {&br2, "gated.>", "rb"},
    };
    for (const Crossing& c : never)
      EXPECT_EQ(crossings(*c.br, c.subject, c.into), 0u)
          << c.br->name() << " " << c.subject << " into " << c.into << "\n"
          << c.br->log();
    // br1 did see west arrive in zone A from br2: it refused it, not
    // missed it.
    EXPECT_GT(linesWith(br1.log(), {"Inserting name path: ", ": [west.>]: {",
                                    "from " + brName("br2", "ra") + " "}),
              0u)
        << br1.log();
  });
  step("the dumps show what crossed into each zone and the path br1 refused", [&] {
    const std::string page = h.br1Page("/profiling?r:rt:1");
    ASSERT_NE(page.find("Profiling Configuration"), std::string::npos) << page;
    const auto header = [&](const char* router) {
      return "1: Routing Table for zone " + zoneOf(br1, router) + ":";
    };
    // The name paths br1 received, dumped after the tables: once they are
    // in the log, so is every table.
    (void)h.br1Page("/profiling?r:npth:");
    ASSERT_TRUE(br1.waitForLog("Name Path State:", 60)) << br1.log();
    // Zone C's table and zone B's: the paths br1 holds there, the zone's
    // own included.
    struct Row {
      const char* zone;
      const char* subject;
      bool held;
    };
    const Row rows[] = {
        {"rc", "east.>", true},   {"rc", "south.>", true},  {"rc", "north.>", true},
        {"rc", "west.>", false},  {"rc", "gated.>", false}, {"rb", "east.>", true},
        {"rb", "gated.>", false}, {"rb", "north.>", false},
    };
    for (const Row& r : rows) {
      bool held = false;
      for (const std::string& row : tableRows(br1.log(), header(r.zone)))
        held = held || row.find(std::string("[") + r.subject + "]: ") != std::string::npos;
      EXPECT_EQ(held, r.held) << "zone of " << r.zone << ": " << r.subject << "\n" << br1.log();
    }
    // West came to br1 from br2 in zone A.
    EXPECT_TRUE(waitUntil(
        [&] {
          return linesWith(br1.log(), {"Received name path: ", "subject = [west.>]",
                                       "from " + brName("br2", "ra") + ":"}) > 0;
        },
        30))
        << br1.log();
  });
  step("interest in an adjacent zone's subject is local interest there", [&] {
    ASSERT_TRUE(b1_->listen("east.>", false));
    ASSERT_TRUE(h.ra->waitForLog("Received subscription for [east.>] from br1", 120)) << logs();
    b1_->command("unlisten east.>");
    ASSERT_EQ(b1_->waitFor("unlistened "), "unlistened east.>");
    EXPECT_TRUE(h.ra->waitForLog("Received cancel for [east.>] from br1", 120)) << logs();
    // br2 has no path of east into B: it never imports it.
    EXPECT_EQ(h.ra->count("Received subscription for [east.>] from br2"), 0u) << h.ra->log();
  });
  const std::string zoneC = zoneOf(br1, "rc");
  step("interest two zones away travels as a border subscription", [&] {
    ASSERT_FALSE(zoneC.empty()) << br1.log();
    ASSERT_TRUE(b1_->listen("north.>", false));
    ASSERT_TRUE(br2.waitForLog("Sending subscription for [north.>] to border router " +
                                   brName("br1", "ra") + " for zone " + zoneC + ".",
                               120))
        << logs();
    ASSERT_TRUE(br1.waitForLog("Received subscription for [north.>] from border router " +
                                   brName("br2", "ra") + " for zone " + zoneC + ".",
                               120))
        << logs();
    EXPECT_TRUE(h.rc->waitForLog("Received subscription for [north.>] from br1", 120)) << logs();
  });
  step("br1 killed and started again: found again, paths and subscriptions back", [&] {
    const std::string inA = brName("br1", "ra");
    const size_t ups = br2.count("BR up: " + inA + ".");
    const size_t paths =
        linesWith(br2.log(), {"Inserting name path: ", ": [north.>]: {", "from " + inA + " "});
    const size_t bsubs = br1.count("Received subscription for [north.>] from border router");
    const size_t atRc = h.rc->count("Received subscription for [north.>] from br1");
    const std::string cancelAtRb = "Sending cancel for [north.>] to br2 ";
    const std::string subscribeAtRb = "Sending subscription for [north.>] to br2 ";
    const size_t cancels = h.rb->count(cancelAtRb), subscribes = h.rb->count(subscribeAtRb);
    br1.daemon().kill(SIGKILL);
    const std::string down = "BR down: " + inA + ": ";
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::string log = br2.log();
          return log.find(down + "1.") != std::string::npos ||
                 log.find(down + "6.") != std::string::npos;
        },
        120))
        << br2.log();
    // br2 forgets what br1 brought into zone A: north leaves zone B, and
    // rb's subscription to br2's interface goes with it.
    EXPECT_TRUE(waitUntil([&] { return h.rb->count(cancelAtRb) > cancels; }, 120)) << logs();
    ASSERT_TRUE(br1.start()) << br1.log();
    ASSERT_TRUE(waitUntil([&] { return br2.count("BR up: " + inA + ".") > ups; }, 120)) << logs();
    EXPECT_TRUE(waitUntil(
        [&] {
          return linesWith(br2.log(), {"Inserting name path: ", ": [north.>]: {",
                                       "from " + inA + " "}) > paths;
        },
        120))
        << br2.log();
    EXPECT_TRUE(waitUntil(
        [&] { return br1.count("Received subscription for [north.>] from border router") > bsubs; },
        120))
        << logs();
    EXPECT_TRUE(waitUntil(
        [&] { return h.rc->count("Received subscription for [north.>] from br1") > atRc; }, 120))
        << h.rc->log();
    EXPECT_TRUE(waitUntil([&] { return h.rb->count(subscribeAtRb) > subscribes; }, 120))
        << h.rb->log();
    // A stream that starts again before the loss is noticed is taken down
    // with reason 3; after a kill the lost link usually tells first.
    std::printf("reason 3 on restart: %s\n", br2.count(down + "3.") > 0 ? "seen" : "not seen");
  });
  step("the cancel withdraws the border subscription on the same way", [&] {
    b1_->command("unlisten north.>");
    ASSERT_EQ(b1_->waitFor("unlistened "), "unlistened north.>");
    ASSERT_TRUE(br2.waitForLog(
        "Sending cancel for [north.>] to border router " + brName("br1", "ra") + " for zone ", 120))
        << logs();
    ASSERT_TRUE(br1.waitForLog(
        "Received cancel for [north.>] from border router " + brName("br2", "ra") + " for zone ",
        120))
        << logs();
    EXPECT_TRUE(h.rc->waitForLog("Received cancel for [north.>] from br1", 120)) << logs();
  });
}

}  // namespace
