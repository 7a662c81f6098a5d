// ctest-labels: integration netns
// ctest-timeout: 600
// Routing inside a zone goes on through a border router, on hosts made of
// network namespaces:
//   switch A: a1 (qmd; publisher), ra (qmrd; local network "east",
//             exporting "east.>") and br1 (qmrd, border router, on "east"
//             too)
//   switch B: b1 (qmd; subscriber), rb (qmrd; "west.lan", importing
//             "east.>")
//   WAN:      ra-rb at cost 10 and br1-rb at cost 1.
// br1's two interfaces (the local network and its neighbour rb) reach each
// other through ra, so they make one zone. rb's cheapest way to east is
// through br1: b1's interest in "east.>" crosses br1 from the instance of
// its neighbour to the instance of its local network, and what a1
// publishes reaches b1 through br1 and never through ra's direct link.
// The steps run in order on one set of hosts.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qmrd_routing_hosts.hpp"

namespace {

using qmtest::countOf;
using qmtest::Probe;
using qmtest::QmrdRouter;
using qmtest::RoutingHosts;
using qmtest::waitUntil;
using Clock = std::chrono::steady_clock;

// The hosts above; RoutingHosts lends its helpers.
class BorderZoneHosts : public RoutingHosts {
 public:
  static constexpr int kA = 161, kB = 162, kRaRb = 163, kBrRb = 164;

  bool buildZone(std::string* why) {
    const std::vector<std::string> a = h_.addSwitchedHosts(3, kA);
    const std::vector<std::string> b = h_.addSwitchedHosts(2, kB);
    if (a.size() != 3 || b.size() != 2) return fail(why, "switches");
    a1_ = a[0], ra_ = a[1], br1_ = a[2], b1_ = b[0], rb_ = b[1];
    if (!wan(ra_, rb_, kRaRb, "wrb", "wra") || !wan(br1_, rb_, kBrRb, "wrb", "wbr"))
      return fail(why, "WAN links");
    ra = std::make_unique<QmrdRouter>("ra", ra_, true);
    rb = std::make_unique<QmrdRouter>("rb", rb_, true);
    br1 = std::make_unique<QmrdRouter>("br1", br1_, true);
    const std::string lan = std::string(" 7600 ") + kNetwork + " 1";
    std::string out;
    if (!ra->configure({"router ra", "logging 7", "lan ra east" + lan, "export ra east east.>",
                        "neighbor ra rb " + wanAddress(kRaRb, 2) + " 7501 - 0 10 0 0"},
                       &out))
      return fail(why, "configuring ra: " + out);
    if (!br1->configure({"border br1", "logging 7", "lan br1 east" + lan,
                         "neighbor br1 rb " + wanAddress(kBrRb, 2) + " 7502 - 0 1 0 0"},
                        &out))
      return fail(why, "configuring br1: " + out);
    if (!rb->configure(
            {"router rb", "logging 7", "lan rb west.lan" + lan, "import rb west.lan east.> 1",
             "neighbor rb ra - 0 - 7501 10 0 0", "neighbor rb br1 - 0 - 7502 1 0 0"},
            &out))
      return fail(why, "configuring rb: " + out);
    a1 = startQmd(a1_);
    b1 = startQmd(b1_);
    if (a1 == nullptr || b1 == nullptr) return fail(why, "starting qmd");
    if (!rb->start()) return fail(why, "rb: " + rb->log());
    if (!ra->start()) return fail(why, "ra: " + ra->log());
    if (!br1->start({"-descriptive", "-debug", "8"})) return fail(why, "br1: " + br1->log());
    return true;
  }

  std::unique_ptr<Probe> clientOfA1() { return probe(a1_, *a1); }
  std::unique_ptr<Probe> clientOfB1() { return probe(b1_, *b1); }

  std::unique_ptr<QmrdRouter> br1;

 private:
  std::string br1_;
};

class BorderZoneRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = std::make_unique<BorderZoneHosts>();
    std::string why;
    ASSERT_TRUE(hosts_->buildZone(&why)) << why;
    a1_ = hosts_->clientOfA1();
    b1_ = hosts_->clientOfB1();
    ASSERT_TRUE(a1_->started() && b1_->started());
  }
  void TearDown() override {
    for (Probe* p : {a1_.get(), b1_.get()})
      if (p != nullptr) p->quit(30);
  }

  void step(const char* name, const std::function<void()>& body) { qmtest::timedStep(name, body); }
  std::string logs() {
    BorderZoneHosts& h = *hosts_;
    return "br1:\n" + h.br1->log() + "\nra:\n" + h.ra->log() + "\nrb:\n" + h.rb->log();
  }

  std::unique_ptr<BorderZoneHosts> hosts_;
  std::unique_ptr<Probe> a1_, b1_;
};

TEST_F(BorderZoneRouting, DataInsideAZoneCrossesTheBorderRoutersInstances) {
  BorderZoneHosts& h = *hosts_;
  step("br1's interfaces join into one zone", [&] {
    // The zone of the neighbour rb takes the local network's in (or the
    // other way round): one of the two zones goes down at the zone check.
    ASSERT_TRUE(h.br1->waitForLog("Zone up: ", 60)) << h.br1->log();
    ASSERT_TRUE(h.br1->waitForLog("Zone down: ", 120)) << logs();
    EXPECT_EQ(h.br1->count("Zone down: "), 1u) << h.br1->log();
  });
  step("b1's interest goes to br1, rb's cheapest way to east", [&] {
    ASSERT_TRUE(b1_->listen("east.>", false));
    ASSERT_TRUE(h.rb->waitForLog("Sending subscription for [east.>] to br1", 120)) << logs();
    ASSERT_TRUE(h.br1->waitForLog("Received subscription for [east.>] from rb", 120)) << logs();
  });
  step("a1's data reaches b1 through br1, not through ra", [&] {
    long sent = 0;
    const auto published = [&](long n) {
      a1_->command("send east.x " + std::to_string(sent) + " " + std::to_string(n) + " 0");
      sent += n;
      return a1_->waitFor("sent ", 60) == "sent " + std::to_string(n) + " 0";
    };
    // Until the path is open, then a run that must arrive whole.
    ASSERT_TRUE(waitUntil(
        [&] {
          return published(1) &&
                 waitUntil([&] { return countOf(*b1_, "east.>").messages > 0; }, 0.5);
        },
        120))
        << logs();
    const long before = countOf(*b1_, "east.>").messages;
    ASSERT_TRUE(published(20));
    EXPECT_TRUE(waitUntil([&] { return countOf(*b1_, "east.>").messages >= before + 20; }, 60))
        << logs();
    EXPECT_GT(h.br1->count("Received data on [east.x] from local network east."), 0u) << logs();
    EXPECT_GT(h.rb->count("Sending data on [east.x] to local network west.lan."), 0u);
    EXPECT_EQ(h.ra->count("Sending data on [east.x] to neighbor rb."), 0u) << h.ra->log();
  });
}

}  // namespace
