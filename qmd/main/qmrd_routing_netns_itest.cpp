// ctest-labels: integration netns
// ctest-timeout: 900
// Data crosses local networks (qmd/main/qmrd_routing_hosts.hpp: "east" on
// switch A, "west.lan" on switch B, routers ra, rb, rb2 and rc). The tests
// are the steps of one run on one set of hosts, in order: the routers come
// up, interest travels from b1 to ra and is withdrawn again, numbered data
// reaches b1 in order and once although two routers serve its network,
// requests from b1 are answered by a1 through routed inboxes (also with ra
// under -reuse-port), only what east exports and west.lan imports crosses
// and _LOCAL never does, the direct link's failure moves data through rc
// and its return takes it back, and rb killed and started again rebuilds
// itself from its store and carries data again. Every wait is bounded and
// polls for the event.
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qmrd_routing_hosts.hpp"

namespace {

using qmtest::countOf;
using qmtest::ListenerCount;
using qmtest::PricesTraffic;
using qmtest::Probe;
using qmtest::RoutingHosts;
using qmtest::waitUntil;
using Clock = std::chrono::steady_clock;

class RoutingMilestone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qmtest::netnsUnavailableReason().empty()) return;
    hosts_ = new RoutingHosts();
    if (!hosts_->build(&why_)) return;
    a1_ = hosts_->clientOfA1().release();
    b1_ = hosts_->clientOfB1().release();
    prices_ = new PricesTraffic(*a1_, *b1_);
  }
  static void TearDownTestSuite() {
    for (Probe* p : {a1_, b1_})
      if (p != nullptr) p->quit(30);
    delete prices_;
    delete a1_;
    delete b1_;
    delete hosts_;
    a1_ = b1_ = nullptr;
    hosts_ = nullptr;
  }
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    ASSERT_NE(hosts_, nullptr);
    ASSERT_TRUE(why_.empty()) << why_;
    ASSERT_TRUE(a1_ != nullptr && a1_->started() && b1_ != nullptr && b1_->started());
    // The steps after the first need the routers up.
    const std::string step = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (step != "Step1_RoutersComeUp") {
      ASSERT_TRUE(up_) << "the routers did not come up";
    }
  }

  RoutingHosts& h() { return *hosts_; }
  Probe& a1() { return *a1_; }
  Probe& b1() { return *b1_; }

  static constexpr const char* kPrices = PricesTraffic::kPattern;
  PricesTraffic& prices() { return *prices_; }
  bool openPath(double seconds) { return prices_->openPath(seconds); }

  // `count` numbered messages reach b1 in order, each once.
  void expectRunDelivered(long count) {
    const ListenerCount before = prices().atB1();
    const long first = prices().next();
    ASSERT_TRUE(prices().publish("east.prices.run", count));
    EXPECT_TRUE(
        waitUntil([&] { return countOf(b1(), kPrices).messages >= before.messages + count; }, 120))
        << "b1 has " << countOf(b1(), kPrices).messages - before.messages << " of " << count;
    // Whatever would come twice has come by the time a round trip through
    // b1's daemon is back.
    b1().command("sync after-run");
    ASSERT_EQ(b1().waitFor("sync after-run"), "sync after-run");
    const ListenerCount after = prices().atB1();
    EXPECT_EQ(after.messages - before.messages, count) << "each message once";
    EXPECT_EQ(after.last, first + count - 1);
    EXPECT_EQ(after.gaps, before.gaps) << "in order, none missing";
    EXPECT_EQ(after.backwards, before.backwards) << "no message twice or late";
  }
  // a1 serves `subject` (a name of its own per call); b1 requests on it
  // until one is answered. The reply subject a1 saw for that request;
  // empty when none was answered, with what a1 saw (if anything) in *why.
  std::string requestUntilAnswered(const std::string& subject, double seconds, std::string* why) {
    a1().command("serve " + subject + " loud");
    if (a1().waitFor("serving ") != "serving " + subject) return "";
    const std::string heard = "request " + subject + " ";
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      b1().command("request " + subject + " 1 2");
      if (b1().waitFor("replied ", 30) == "replied 1 0") {
        // a1 said so before it answered.
        const std::string seen = a1().waitFor(heard, 10);
        return seen.empty() ? "" : seen.substr(heard.size());
      }
    }
    const std::string seen = a1().waitFor(heard, 2);
    *why = seen.empty() ? "no request reached a1"
                        : "a1 answered " + seen.substr(heard.size()) + ", the reply never came";
    return "";
  }

  static RoutingHosts* hosts_;
  static Probe* a1_;
  static Probe* b1_;
  static std::string why_;
  static bool up_;
  static PricesTraffic* prices_;
};

RoutingHosts* RoutingMilestone::hosts_ = nullptr;
Probe* RoutingMilestone::a1_ = nullptr;
Probe* RoutingMilestone::b1_ = nullptr;
std::string RoutingMilestone::why_;
bool RoutingMilestone::up_ = false;
PricesTraffic* RoutingMilestone::prices_ = nullptr;

TEST_F(RoutingMilestone, Step1_RoutersComeUp) {
  ASSERT_TRUE(h().ra->waitForLog("Connected to rb.", 20)) << h().ra->log();
  RecordProperty("ra_connected_to_rb_s", std::to_string(h().sinceRaStarted()));
  ASSERT_TRUE(h().ra->waitForLog("Connected to rc.", 60)) << h().ra->log();
  ASSERT_TRUE(h().rc->waitForLog("Connected to rb.", 90)) << h().rc->log();
  // Both local networks have their designated router; rb and rb2 share
  // west.lan.
  ASSERT_TRUE(h().ra->waitForLog("Designated router for east: ", 120)) << h().ra->log();
  ASSERT_TRUE(h().rb->waitForLog("Found rb2 in west.lan.", 120)) << h().rb->log();
  ASSERT_TRUE(h().rb->waitForLog("Designated router for west.lan: ", 120)) << h().rb->log();
  up_ = true;
}

TEST_F(RoutingMilestone, Step2_InterestTravelsAndACancelWithdrawsIt) {
  const std::string received = "Received subscription for [east.prices.>] from rb";
  const std::string cancelled = "Received cancel for [east.prices.>] from rb";
  const auto listened = Clock::now();
  ASSERT_TRUE(b1().listen(kPrices, false));
  ASSERT_TRUE(h().ra->waitForLog(received, 20)) << h().ra->log() << h().rb->log();
  RecordProperty("interest_travel_s", std::to_string(RoutingHosts::secondsSince(listened)));
  b1().command(std::string("unlisten ") + kPrices);
  ASSERT_EQ(b1().waitFor("unlistened "), std::string("unlistened ") + kPrices);
  EXPECT_TRUE(h().ra->waitForLog(cancelled, 20)) << h().ra->log();
  // Listening again for the steps that follow.
  const size_t before = h().ra->count(received);
  ASSERT_TRUE(b1().listen(kPrices, false));
  ASSERT_TRUE(waitUntil([&] { return h().ra->count(received) > before; }, 20)) << h().ra->log();
}

TEST_F(RoutingMilestone, Step3_NumberedDataArrivesInOrderOnce) {
  ASSERT_TRUE(openPath(60)) << h().ra->log() << h().rb->log();
  // The link is plain: the data's subjects travel in the clear (each
  // element after its length, which tcpdump shows as dots).
  qmtest::SharedTestDir dir;
  const std::string pcap = dir / "wan.pcap";
  auto capture = h().captureDirectLink(pcap);
  expectRunDelivered(2000);
  if (capture == nullptr) return;
  // The capture writes packet by packet.
  std::string packets;
  EXPECT_TRUE(waitUntil(
      [&] {
        packets = qmtest::runProgram({"tcpdump", "-r", pcap, "-nn", "-A"}, 60).out;
        return packets.find("east..prices..run") != std::string::npos;
      },
      30))
      << packets.substr(0, 4000);
  ::kill(capture->pid(), SIGINT);
  capture->wait(60);
}

TEST_F(RoutingMilestone, Step4_RequestsAreAnsweredThroughRoutedInboxes) {
  std::string why;
  const std::string reply = requestUntilAnswered("svc.time", 60, &why);
  ASSERT_FALSE(reply.empty()) << why << "\n" << h().rb->log() << h().ra->log();
  // ra's inbox part, the origin's two elements and b1's own inbox.
  EXPECT_TRUE(std::regex_match(
      reply, std::regex(R"(_INBOX\.[0-9A-F]+\.ROUTED\.2\.west\.lan\._INBOX\.[^.]+\..+)")))
      << reply;

  // ra again under -reuse-port: its inbox part gains the U<port> element.
  const size_t connects = h().ra->count("Connected to rb.");
  const size_t elected = h().ra->count("Designated router for east: ");
  ASSERT_TRUE(h().restartRa({"-reuse-port", "7610"})) << h().ra->log();
  ASSERT_TRUE(waitUntil([&] { return h().ra->count("Connected to rb.") > connects; }, 90))
      << h().ra->log();
  ASSERT_TRUE(
      waitUntil([&] { return h().ra->count("Designated router for east: ") > elected; }, 120))
      << h().ra->log();
  const std::string routed = requestUntilAnswered("svc.clock", 90, &why);
  ASSERT_FALSE(routed.empty()) << why << "\n" << h().ra->log();
  EXPECT_TRUE(std::regex_match(
      routed,
      std::regex(R"(_INBOX\.[0-9A-F]+\.U[0-9A-F]{4}\.ROUTED\.2\.west\.lan\._INBOX\.[^.]+\..+)")))
      << routed;
  // Data still flows through the restarted ra.
  ASSERT_TRUE(openPath(90)) << h().ra->log();
}

TEST_F(RoutingMilestone, Step5_OnlyExportedAndImportedSubjectsCrossAndLocalNever) {
  // east exports gated.> but west.lan does not import it; _LOCAL subjects
  // stay with their daemon.
  ASSERT_TRUE(b1().listen("gated.>", false));
  ASSERT_TRUE(b1().listen("_LOCAL.>", false));
  ASSERT_TRUE(b1().listen("svc.>", false));
  a1().command("send gated.x 0 20 0");
  ASSERT_EQ(a1().waitFor("sent "), "sent 20 0");
  a1().command("send _LOCAL.x 0 20 0");
  ASSERT_EQ(a1().waitFor("sent "), "sent 20 0");
  // svc.> goes the other way only: ra does not export it.
  a1().command("send svc.other 0 20 0");
  ASSERT_EQ(a1().waitFor("sent "), "sent 20 0");
  // What a1 sent after them on one path arrives after them: once this has
  // come, the others would have.
  expectRunDelivered(100);
  EXPECT_EQ(countOf(b1(), "gated.>").messages, 0);
  EXPECT_EQ(countOf(b1(), "_LOCAL.>").messages, 0);
  EXPECT_EQ(countOf(b1(), "svc.>").messages, 0);
}

TEST_F(RoutingMilestone, Step6_DataMovesThroughRcWhileTheDirectLinkIsDownAndComesBack) {
  expectFailoverAndReturn(h(), prices(), false, 120);
}

TEST_F(RoutingMilestone, Step7_AKilledRouterRebuildsFromItsStoreAndCarriesDataAgain) {
  const size_t connects = h().ra->count("Connected to rb.");
  h().rb->daemon().kill(SIGKILL);
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string l = h().ra->log();
        return l.find("Disconnected from rb (4).") != std::string::npos ||
               l.find("Disconnected from rb (8).") != std::string::npos;
      },
      90))
      << h().ra->log();
  const size_t elected = h().rb->count("Designated router for west.lan: ");
  ASSERT_TRUE(h().rb->start()) << h().rb->log();
  // Its configuration comes back from the store: its neighbours and its
  // local network.
  ASSERT_TRUE(waitUntil([&] { return h().ra->count("Connected to rb.") > connects; }, 90))
      << h().ra->log();
  ASSERT_TRUE(
      waitUntil([&] { return h().rb->count("Designated router for west.lan: ") > elected; }, 120))
      << h().rb->log();
  ASSERT_TRUE(openPath(90)) << h().rb->log();
  expectRunDelivered(500);
}

}  // namespace
