// ctest-labels: integration netns
// ctest-timeout: 900
// Data crosses local networks (qmd/main/qmrd_routing_hosts.hpp: "east" on
// switch A, "west.lan" on switch B, routers ra, rb, rb2 and rc). One test
// runs the steps on one set of hosts, in order, and ends at the first that
// fails: the routers come up, interest travels from b1 to ra and is withdrawn again, numbered data
// reaches b1 in order and once although two routers serve its network,
// requests from b1 are answered by a1 through routed inboxes (also with ra
// under -reuse-port), only what east exports and west.lan imports crosses
// and _LOCAL never does, the direct link's failure moves data through rc
// and its return takes it back, and rb killed and started again rebuilds
// itself from its store and carries data again. Every wait is bounded and
// polls for the event.
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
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
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    const auto start = Clock::now();
    hosts_ = std::make_unique<RoutingHosts>();
    std::string why;
    ASSERT_TRUE(hosts_->build(&why)) << why;
    a1_ = hosts_->clientOfA1();
    b1_ = hosts_->clientOfB1();
    ASSERT_TRUE(a1_->started() && b1_->started());
    prices_ = std::make_unique<PricesTraffic>(*a1_, *b1_);
    std::printf("hosts, daemons and clients: %.1f s\n", RoutingHosts::secondsSince(start));
  }
  void TearDown() override {
    for (Probe* p : {a1_.get(), b1_.get()})
      if (p != nullptr) p->quit(30);
  }

  // Runs one step, with its name and time in the output.
  void step(const char* name, const std::function<void()>& body) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    body();
    std::printf("%s: %.1f s\n", name, RoutingHosts::secondsSince(start));
    std::fflush(stdout);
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

  void routersComeUp();
  void interestTravelsAndACancelWithdrawsIt();
  void numberedDataArrivesInOrderOnce();
  void requestsAreAnsweredThroughRoutedInboxes();
  void onlyExportedAndImportedSubjectsCrossAndLocalNever();
  void aLinkCutWithoutAResetFailsOverOnTheUserTimeout();
  void aKilledRouterRebuildsFromItsStoreAndCarriesDataAgain();

  std::unique_ptr<RoutingHosts> hosts_;
  std::unique_ptr<Probe> a1_, b1_;
  std::unique_ptr<PricesTraffic> prices_;
};

void RoutingMilestone::routersComeUp() {
  ASSERT_TRUE(h().ra->waitForLog("Connected to rb.", 20)) << h().ra->log();
  RecordProperty("ra_connected_to_rb_s", std::to_string(h().sinceRaStarted()));
  ASSERT_TRUE(h().ra->waitForLog("Connected to rc.", 60)) << h().ra->log();
  ASSERT_TRUE(h().rc->waitForLog("Connected to rb.", 90)) << h().rc->log();
  // Both local networks have their designated router; rb and rb2 share
  // west.lan.
  ASSERT_TRUE(h().ra->waitForLog("Designated router for east: ", 120)) << h().ra->log();
  ASSERT_TRUE(h().rb->waitForLog("Found rb2 in west.lan.", 120)) << h().rb->log();
  ASSERT_TRUE(h().rb->waitForLog("Designated router for west.lan: ", 120)) << h().rb->log();
  // The local network's line names ra's address on it (switch A's second
  // host), not the address of its host name, a loopback one here.
  EXPECT_NE(h().ra->log().find("Local network east defined. Interface: 10.131.0.2. Service UDP"),
            std::string::npos)
      << h().ra->log();
}

void RoutingMilestone::interestTravelsAndACancelWithdrawsIt() {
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

void RoutingMilestone::numberedDataArrivesInOrderOnce() {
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

void RoutingMilestone::requestsAreAnsweredThroughRoutedInboxes() {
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

void RoutingMilestone::onlyExportedAndImportedSubjectsCrossAndLocalNever() {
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

void RoutingMilestone::aKilledRouterRebuildsFromItsStoreAndCarriesDataAgain() {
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

// rb's end of the direct link goes down and nothing tells ra: the data ra
// sent stays unacknowledged, the link's TCP user timeout (the hello
// interval and 5 s) closes it long before the heartbeat rule would (70 s),
// and ra says what it gave up.
void RoutingMilestone::aLinkCutWithoutAResetFailsOverOnTheUserTimeout() {
  ASSERT_TRUE(
      h().ra->waitForLog("Neighbor links whose data stays unacknowledged for 20 s are closed."))
      << h().ra->log();
  const size_t givenUp = h().ra->count("Gave up ");
  double switchOver = 0;
  expectFailoverAndReturn(h(), prices(), qmtest::LinkFailure::kCut, 120, &switchOver);
  if (HasFatalFailure()) return;
  EXPECT_LT(switchOver, 60.0) << "the heartbeat noticed, not the user timeout";
  EXPECT_GT(h().ra->count("Gave up "), givenUp) << h().ra->log();
  const std::string log = h().ra->log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("Gave up [0-9]+ messages \\([0-9]+ bytes\\) queued for neighbor rb and "
                      "[1-9][0-9]* bytes sent to it without acknowledgement\\.")))
      << log;
}

TEST_F(RoutingMilestone, DataCrossesLocalNetworks) {
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"1. the routers come up", [&] { routersComeUp(); }},
      {"2. interest travels, a cancel withdraws it",
       [&] { interestTravelsAndACancelWithdrawsIt(); }},
      {"3. numbered data in order, once", [&] { numberedDataArrivesInOrderOnce(); }},
      {"4. request/reply through routed inboxes",
       [&] { requestsAreAnsweredThroughRoutedInboxes(); }},
      {"5. gating and _LOCAL", [&] { onlyExportedAndImportedSubjectsCrossAndLocalNever(); }},
      {"6. failover through rc and back",
       [&] { expectFailoverAndReturn(h(), prices(), qmtest::LinkFailure::kReset, 120); }},
      {"6b. a link cut without a reset fails over on the user timeout",
       [&] { aLinkCutWithoutAResetFailsOverOnTheUserTimeout(); }},
      {"7. a killed router restarts from its store",
       [&] { aKilledRouterRebuildsFromItsStoreAndCarriesDataAgain(); }},
  };
  for (const auto& [name, body] : steps) {
    step(name, body);
    ASSERT_FALSE(HasFailure()) << "stopped after: " << name;
  }
}

}  // namespace
