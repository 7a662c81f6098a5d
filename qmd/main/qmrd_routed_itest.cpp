// ctest-labels: integration
// ctest-timeout: 600
// Routed data between two qmrd programs from the build on loopback, each
// the daemon of its own local network (its own service port): "ra" for
// "east", "rb" for "west.lan", neighbours over TCP. A subscriber on
// west.lan gets every numbered message a publisher on east sends, once
// and in order; a subscription broader than east's export gets what lies
// inside it and nothing else; a request from west.lan is answered from
// east.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "recording_client.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// A client of one of the daemons, through its TCP port.
struct Client : qmtest::RecordingClient {
  bool open(int service, const qmtest::QmdDaemon& daemon) {
    return openTcp(service, daemon.port());
  }
  void listen(const char* subject) { ASSERT_NE(addListener(subject), 0u) << subject; }
  // Dispatches until `done` holds; false after `seconds` without it.
  template <typename F>
  bool until(F done, double seconds = 120) {
    return qmtest::waitUntil(
        [&] {
          (void)zoxqmQueue_TimedDispatch(queue, 0.05);
          return done();
        },
        seconds);
  }
};

class QmrdRouted : public ::testing::Test {
 protected:
  void SetUp() override {
    const int link = qmtest::freeTcpPort();
    east_ = qmtest::freeUdpPort();
    west_ = qmtest::freeUdpPort();
    ASSERT_GT(link, 0);
    ASSERT_GT(east_, 0);
    ASSERT_GT(west_, 0);
    const std::string e = std::to_string(east_), w = std::to_string(west_);
    std::string out;
    // Logging 3: links and subject interest.
    ASSERT_TRUE(ra_.configure(
        {"router ra", "logging 3", "lan ra east " + e + " 127.0.0.1 1", "export ra east east.>",
         "import ra east svc.> 10", "neighbor ra rb - 0 - " + std::to_string(link) + " 1 0 0"},
        &out))
        << out;
    // west.lan also imports other.>, which east does not export: what
    // keeps it out of west.lan is east's export alone.
    ASSERT_TRUE(rb_.configure({"router rb", "logging 3", "lan rb west.lan " + w + " 127.0.0.1 1",
                               "import rb west.lan east.> 10", "import rb west.lan other.> 10",
                               "export rb west.lan svc.>",
                               "neighbor rb ra 127.0.0.1 " + std::to_string(link) + " - 0 1 0 0"},
                              &out))
        << out;
    ASSERT_TRUE(ra_.start()) << ra_.log();
    ASSERT_TRUE(rb_.start()) << rb_.log();
    ASSERT_TRUE(ra_.waitForLog("Connected to rb.")) << ra_.log();
    ASSERT_TRUE(rb_.waitForLog("Connected to ra.")) << rb_.log();
    ASSERT_QM_OK(zoxqm_Open());
    opened_ = true;
  }
  void TearDown() override {
    clients_.clear();
    if (opened_) EXPECT_QM_OK(zoxqm_Close());
    EXPECT_EQ(ra_.daemon().stop(), 0) << ra_.log();
    EXPECT_EQ(rb_.daemon().stop(), 0) << rb_.log();
  }
  Client& client(int service, qmtest::QmrdRouter& router) {
    clients_.push_back(std::make_unique<Client>());
    EXPECT_TRUE(clients_.back()->open(service, router.daemon()));
    return *clients_.back();
  }
  // The subscriber listens to `pattern`, and the interest travels from
  // west.lan's daemon through rb to ra. rb's listen takes effect once ra's
  // daemon has handled it: `probe` (numbered 0) goes again until it
  // crossed. What was heard is then forgotten.
  void listenAcross(Client& subscriber, Client& publisher, const std::string& pattern,
                    const std::string& probe) {
    subscriber.listen(pattern.c_str());
    ASSERT_TRUE(ra_.waitForLog("Received subscription for [" + pattern + "] from rb")) << ra_.log();
    ASSERT_TRUE(subscriber.until([&] {
      publisher.publish(probe.c_str(), 0);
      return subscriber.count(probe + " ") != 0;
    })) << ra_.log();
    subscriber.heard.clear();
  }

  qmtest::QmrdRouter ra_{"ra"}, rb_{"rb"};
  int east_ = 0, west_ = 0;
  bool opened_ = false;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(QmrdRouted, NumberedMessagesFromEastReachWestOnceAndInOrder) {
  Client& subscriber = client(west_, rb_);
  Client& publisher = client(east_, ra_);
  ASSERT_NO_FATAL_FAILURE(
      listenAcross(subscriber, publisher, "east.prices.>", "east.prices.first"));
  constexpr zoxqm_u32 kCount = 2000;
  for (zoxqm_u32 n = 1; n <= kCount; ++n)
    publisher.publish(n % 2 != 0 ? "east.prices.a" : "east.prices.b.c", n);
  // (Late copies of the first one may still come; they are left out.)
  std::vector<std::string> numbered;
  ASSERT_TRUE(subscriber.until([&] {
    numbered.clear();
    for (const std::string& h : subscriber.heard)
      if (h.compare(0, 18, "east.prices.first ") != 0) numbered.push_back(h);
    return numbered.size() >= kCount;
  })) << subscriber.heard.size()
      << "\n"
      << rb_.log();
  for (zoxqm_u32 n = 1; n <= kCount; ++n)
    ASSERT_EQ(numbered[n - 1],
              std::string(n % 2 != 0 ? "east.prices.a " : "east.prices.b.c ") + std::to_string(n));
  // Nothing more comes: a last message is the next one heard.
  publisher.publish("east.prices.end", kCount + 1);
  ASSERT_TRUE(subscriber.until([&] { return subscriber.count("east.prices.end") == 1; }));
  EXPECT_EQ(subscriber.heard.size() - subscriber.count("east.prices.first "), kCount + 1);
}

// A subscription broader than east's export: "*.prices" against
// "east.>". ra is asked for it and sends what lies inside its export,
// "east.prices", and nothing of "other.prices", which west.lan imports
// but east does not export.
TEST_F(QmrdRouted, ASubscriptionBroaderThanTheExportGetsWhatTheExportHolds) {
  Client& subscriber = client(west_, rb_);
  Client& publisher = client(east_, ra_);
  ASSERT_NO_FATAL_FAILURE(listenAcross(subscriber, publisher, "*.prices", "east.prices"));
  // Numbered rounds of other.prices then east.prices: had other.prices
  // crossed, it would have come before the east.prices that follows it on
  // the same way.
  constexpr zoxqm_u32 kRounds = 20;
  std::vector<std::string> expected;
  for (zoxqm_u32 n = 1; n <= kRounds; ++n) {
    publisher.publish("other.prices", n);
    publisher.publish("east.prices", n);
    expected.push_back("east.prices " + std::to_string(n));
  }
  // (Late copies of the first one may still come; they are left out.)
  std::vector<std::string> numbered;
  ASSERT_TRUE(subscriber.until([&] {
    numbered.clear();
    for (const std::string& h : subscriber.heard)
      if (h != "east.prices 0") numbered.push_back(h);
    return !numbered.empty() && numbered.back() == expected.back();
  })) << ::testing::PrintToString(subscriber.heard);
  EXPECT_EQ(numbered, expected);
}

TEST_F(QmrdRouted, ARequestFromWestIsAnsweredFromEast) {
  Client& replier = client(east_, ra_);
  replier.replies = true;
  replier.listen("svc.time");
  ASSERT_TRUE(rb_.waitForLog("Received subscription for [svc.time] from ra")) << rb_.log();
  Client& requester = client(west_, rb_);
  char inbox[256];
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(requester.transport, inbox, sizeof inbox));
  requester.listen(inbox);
  // Asked again until rb's listen on west.lan has taken effect.
  ASSERT_TRUE(requester.until([&] {
    if (requester.count(inbox) == 0) requester.publish("svc.time", 1, inbox);
    (void)zoxqmQueue_TimedDispatch(replier.queue, 0.05);
    return requester.count(inbox) != 0;
  })) << ::testing::PrintToString(replier.replySubjects);
  ASSERT_FALSE(replier.replySubjects.empty());
  for (const std::string& reply : replier.replySubjects)
    EXPECT_EQ(reply, "_INBOX.7F000001.ROUTED.2.west.lan." + std::string(inbox));
}

}  // namespace
