// ctest-labels: integration concurrency
// ctest-timeout: 600
// Two local networks end to end on the daemon core of this process: "ra"
// on service 7610 ("east") and "rb" on 7611 ("west.lan"), neighbours over
// a real loopback link, router time run by the test in small steps while
// the daemon and the link work in real time. A client publisher on east
// reaches a subscriber on west.lan through a wildcard subscription; only
// what east exports and west.lan imports crosses, "_LOCAL" never does; a
// cancel takes the interest back to the publishing network and the data
// stops there; a request from west.lan is answered from east through the
// routed inbox.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/msg/msg.h"
#include "libqm/transport/transport.h"
#include "qmd/client/internal_client.h"
#include "qmd/router/link_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd_fixture.hpp"
#include "recording_client.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr const char* kEast = "7610";
constexpr const char* kWest = "7611";

// A client of the daemon of this process on one service, dispatched by
// the test.
struct Client : qmtest::RecordingClient {
  void open(const char* service) {
    ASSERT_QM_OK(_zoxqmTransport_CreateInternal(&transport, service, "127.0.0.1", nullptr));
    ASSERT_QM_OK(syncTransport(transport));
    ASSERT_QM_OK(zoxqmQueue_Create(&queue));
  }
  zoxqmEvent listen(const char* subject) {
    const zoxqmEvent e = addListener(subject);
    EXPECT_QM_OK(syncTransport(transport));
    return e;
  }
  void cancel(zoxqmEvent e) {
    EXPECT_QM_OK(zoxqmEvent_Destroy(e));
    listeners.erase(std::find(listeners.begin(), listeners.end(), e));
    EXPECT_QM_OK(syncTransport(transport));
  }
  void dispatch() {
    zoxqm_u32 count = 0;
    while (queue != 0 && zoxqmQueue_GetCount(queue, &count) == ZOXQM_OK && count != 0)
      if (zoxqmQueue_TimedDispatch(queue, 0.0) != ZOXQM_OK) break;
  }
};

// What each router published into its local networks, as "router subject".
std::mutex gPublishedMu;
std::vector<std::string> gPublished;

void onPublished(RouterInstance* instance, zoxqm_u32, zoxqmMsg m) {
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(m, &subject) != ZOXQM_OK || subject == nullptr) return;
  const char* rtype = nullptr;
  if (zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0) == ZOXQM_OK) return;  // the protocol
  std::lock_guard<std::mutex> hold(gPublishedMu);
  gPublished.push_back(instance->name + " " + subject);
}

size_t publishedCount(const std::string& line) {
  std::lock_guard<std::mutex> hold(gPublishedMu);
  return static_cast<size_t>(std::count(gPublished.begin(), gPublished.end(), line));
}

struct Topics {
  std::vector<const char*> eastExports, eastImports, westExports, westImports;
};

class RoutedLansTest : public LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    {
      std::lock_guard<std::mutex> hold(gPublishedMu);
      gPublished.clear();
    }
    setLocalSendObserver(onPublished);
    ASSERT_QM_OK(addRouter("rb", 0, nullptr, 0));
  }
  void TearDown() override {
    clients_.clear();
    LanFixture::TearDown();
  }

  // The two networks with their topics, and the link between the routers
  // (ra listens, rb connects); returns once data can cross: both networks
  // have their designated router and each router routes to the other's.
  void bringUp(const Topics& topics) {
    char err[512] = "";
    ASSERT_EQ(addLocalNetwork("ra", "east", kEast, "127.0.0.1", false, 1, false, err, sizeof err),
              ZOXQM_OK)
        << err;
    ASSERT_EQ(
        addLocalNetwork("rb", "west.lan", kWest, "127.0.0.1", false, 1, false, err, sizeof err),
        ZOXQM_OK)
        << err;
    const struct {
      const char* router;
      const char* lan;
      const std::vector<const char*>& subjects;
      bool import;
    } lists[] = {{"ra", "east", topics.eastExports, false},
                 {"ra", "east", topics.eastImports, true},
                 {"rb", "west.lan", topics.westExports, false},
                 {"rb", "west.lan", topics.westImports, true}};
    for (const auto& l : lists)
      for (const char* subject : l.subjects)
        ASSERT_EQ(l.import ? addImportSubject(l.router, l.lan, subject, 10, err, sizeof err)
                           : addExportSubject(l.router, l.lan, subject, err, sizeof err),
                  ZOXQM_OK)
            << err;
    // A port of this process's own; should it be taken all the same, pick
    // again.
    zoxqm_u16 port = 0;
    zoxqm_status s = ZOXQM_OK;
    for (int tries = 0; tries < 10; ++tries) {
      port = static_cast<zoxqm_u16>(qmtest::freeTcpPort());
      s = addNeighbor("ra", "rb", nullptr, 0, nullptr, port, 1, false, nullptr, false, false, err,
                      sizeof err);
      if (s == ZOXQM_OK) break;
    }
    ASSERT_EQ(s, ZOXQM_OK) << err;
    ASSERT_QM_OK(addNeighbor("rb", "ra", "127.0.0.1", port, nullptr, 0, 1, false, nullptr, false,
                             false, err, sizeof err));
    ASSERT_TRUE(pump([&] {
      return routeTo("ra", "west.lan") && routeTo("rb", "east") &&
             !networkNode("ra", "east").empty() && !networkNode("rb", "west.lan").empty();
    }));
  }

  Client& client(const char* service) {
    clients_.push_back(std::make_unique<Client>());
    clients_.back()->open(service);
    return *clients_.back();
  }

  // Router time runs in steps of 10 ms, paced at one step per millisecond
  // or more of real time so that the link keeps up, the clients' queues
  // are dispatched between steps; false when `done` is not reached within
  // 120 s of real time.
  template <typename F>
  bool pump(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      for (auto& c : clients_) c->dispatch();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      VirtualTimers::advance(0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  template <typename F>
  void in(const char* router, F f) {
    RouterInstance* instance = nullptr;
    ASSERT_TRUE(rmanAcquireInstance(&instance, 0, router, __FILE__, __LINE__));
    f(instance);
    releaseInstance(__FILE__, __LINE__);
  }
  // Whether the router has a route to the local network named `lan`.
  bool routeTo(const char* router, const char* lan) {
    bool out = false;
    in(router, [&](RouterInstance* instance) {
      LinkStateDb& ls = linkState(instance);
      auto it = ls.lanIndex.find(lan);
      out = it != ls.lanIndex.end() && static_cast<size_t>(it->second) < ls.lanRoutes.size() &&
            ls.lanRoutes[static_cast<size_t>(it->second)].slot > 0 &&
            ls.lanRoutes[static_cast<size_t>(it->second)].cost < kCostDown;
    });
    return out;
  }
  std::string networkNode(const char* router, const char* lan) {
    std::string out;
    in(router, [&](RouterInstance* instance) {
      const zoxqm_u32 slot = findLocalSlot(instance, lan);
      if (LocalNetwork* l = slot != 0 ? localNetworkOf(instance, slot) : nullptr)
        out = l->networkNode;
    });
    return out;
  }
  // The subjects the router listens to on the local network's data
  // transport, with the sources each stands for.
  std::map<std::string, zoxqm_u32> dataListeners(const char* router, const char* lan) {
    std::map<std::string, zoxqm_u32> out;
    in(router, [&](RouterInstance* instance) {
      const zoxqm_u32 slot = findLocalSlot(instance, lan);
      if (LocalNetwork* l = slot != 0 ? localNetworkOf(instance, slot) : nullptr)
        for (const auto& d : l->dataListeners) out[d.first] = d.second.sources;
    });
    return out;
  }
  bool listening(const char* router, const char* lan, const std::string& subject) {
    return dataListeners(router, lan).count(subject) != 0;
  }
  // A router's listen takes effect once the daemon has handled it, after
  // the router counted it: `from` publishes `subject` again every 100
  // steps until `to` has heard it. What follows on the same link comes
  // after the listen (and after any cancel before it).
  bool firstArrival(Client& from, const char* subject, const Client& to) {
    size_t steps = 0;
    return pump([&] {
      if (to.count(std::string(subject) + " ") != 0) return true;
      if (steps++ % 100 == 0) from.publish(subject, 0);
      return false;
    });
  }

  std::vector<std::unique_ptr<Client>> clients_;
};

const Topics kMilestone = {{"east.>"}, {"svc.>"}, {"svc.>"}, {"east.>"}};

TEST_F(RoutedLansTest, NumberedMessagesCrossInOrderOnceAndStopAfterTheCancel) {
  bringUp(kMilestone);
  Client& subscriber = client(kWest);
  Client& publisher = client(kEast);
  const zoxqmEvent prices = subscriber.listen("east.prices.>");
  // The interest travels: west.lan's monitor, rb, the link, and ra's
  // listener on east's data transport.
  ASSERT_TRUE(pump([&] { return listening("ra", "east", "east.prices.>"); }))
      << ::testing::PrintToString(dataListeners("ra", "east"));
  EXPECT_TRUE(dataListeners("rb", "west.lan").empty()) << "west.lan exports nothing asked for";
  ASSERT_TRUE(firstArrival(publisher, "east.prices.first", subscriber));
  subscriber.heard.clear();

  constexpr zoxqm_u32 kCount = 500;
  for (zoxqm_u32 n = 1; n <= kCount; ++n)
    publisher.publish(n % 2 ? "east.prices.a" : "east.prices.b.c", n);
  // (Late copies of the first ones may still come; they are left out.)
  std::vector<std::string> numbered;
  ASSERT_TRUE(pump([&] {
    numbered.clear();
    for (const std::string& h : subscriber.heard)
      if (h.compare(0, 18, "east.prices.first ") != 0) numbered.push_back(h);
    return numbered.size() >= kCount;
  })) << subscriber.heard.size();
  // Each once, in the order sent.
  EXPECT_EQ(numbered.size(), kCount);
  for (zoxqm_u32 n = 1; n <= kCount; ++n)
    ASSERT_EQ(numbered[n - 1],
              std::string(n % 2 ? "east.prices.a " : "east.prices.b.c ") + std::to_string(n));
  EXPECT_EQ(publishedCount("rb east.prices.a"), kCount / 2) << "published plainly: rb imports it";

  // The cancel withdraws the interest up to ra, which stops listening:
  // what east publishes then stays there. (The marker's listen goes to the
  // daemon after the cancel, so once a marker crossed, the cancel holds.)
  subscriber.cancel(prices);
  ASSERT_TRUE(pump([&] { return !listening("ra", "east", "east.prices.>"); }));
  subscriber.listen("east.marker");
  ASSERT_TRUE(pump([&] { return listening("ra", "east", "east.marker"); }));
  ASSERT_TRUE(firstArrival(publisher, "east.marker", subscriber));
  const size_t markers = subscriber.count("east.marker");
  for (zoxqm_u32 n = 1; n <= 50; ++n) publisher.publish("east.prices.a", kCount + n);
  publisher.publish("east.marker", 1);
  ASSERT_TRUE(pump([&] { return subscriber.count("east.marker") > markers; }));
  EXPECT_EQ(publishedCount("rb east.prices.a"), kCount / 2) << "nothing after the cancel";
}

// Only what east exports and west.lan imports crosses: the router asks
// for nothing else, and east's data of other subjects stays there.
TEST_F(RoutedLansTest, OnlySubjectsEastExportsAndWestImportsCross) {
  bringUp({{"east.>", "extra.>"}, {}, {}, {"east.>", "north.>"}});
  Client& subscriber = client(kWest);
  Client& publisher = client(kEast);
  const struct {
    const char* subject;
    bool crosses;
  } rows[] = {
      {"extra.gate", false},   // exported, not imported
      {"north.gate", false},   // imported, not exported
      {"_LOCAL.gate", false},  // never
      {"east.gate", true},
  };
  for (const auto& r : rows) subscriber.listen(r.subject);
  ASSERT_TRUE(pump([&] { return listening("ra", "east", "east.gate"); }));
  // Interest in the others went nowhere (the last row's came after them).
  EXPECT_EQ(dataListeners("ra", "east").size(), 1u)
      << ::testing::PrintToString(dataListeners("ra", "east"));
  ASSERT_TRUE(firstArrival(publisher, "east.gate", subscriber));
  subscriber.heard.clear();
  for (const auto& r : rows) publisher.publish(r.subject, 7);
  ASSERT_TRUE(pump([&] { return subscriber.count("east.gate 7") == 1; }));
  // What did not cross was not even taken out of east.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.subject);
    EXPECT_EQ(subscriber.count(std::string(r.subject) + " 7"), r.crosses ? 1u : 0u);
    if (!r.crosses) {
      EXPECT_EQ(publishedCount(std::string("rb ") + r.subject), 0u);
    }
  }
}

// With everything exported and imported and a subscriber to every
// subject, "_LOCAL" data still stays on its network.
TEST_F(RoutedLansTest, LocalSubjectsNeverCross) {
  bringUp({{">"}, {}, {}, {">"}});
  Client& subscriber = client(kWest);
  Client& publisher = client(kEast);
  subscriber.listen(">");
  subscriber.listen("_LOCAL.>");
  ASSERT_TRUE(pump([&] { return listening("ra", "east", ">"); }));
  EXPECT_FALSE(listening("ra", "east", "_LOCAL.>"));
  ASSERT_TRUE(firstArrival(publisher, "any.marker", subscriber));
  const size_t markers = subscriber.count("any.marker");
  publisher.publish("_LOCAL.x", 1);
  publisher.publish("any.marker", 2);
  ASSERT_TRUE(pump([&] { return subscriber.count("any.marker") > markers; }));
  EXPECT_EQ(subscriber.count("_LOCAL"), 0u);
  EXPECT_EQ(publishedCount("rb _LOCAL.x"), 0u);
}

// A request from west.lan reaches the replier on east with its reply
// subject routed back to west.lan, and the reply comes home un-routed;
// also with the daemon under -reuse-port (the port in network order, as
// the option), where the routed inbox names the daemon by its port too.
class RoutedRequestTest : public RoutedLansTest, public ::testing::WithParamInterface<zoxqm_u16> {
 protected:
  void SetUp() override {
    RoutedLansTest::SetUp();
    gDaemonOptions.reusePort = GetParam();
  }
  void TearDown() override {
    RoutedLansTest::TearDown();
    gDaemonOptions.reusePort = 0;
  }
};

TEST_P(RoutedRequestTest, ARequestFromWestIsAnsweredFromEastThroughTheRoutedInbox) {
  bringUp(kMilestone);
  Client& replier = client(kEast);
  replier.replies = true;
  replier.listen("svc.time");
  ASSERT_TRUE(pump([&] { return listening("rb", "west.lan", "svc.time"); }));
  Client& requester = client(kWest);
  char inbox[256];
  ASSERT_QM_OK(zoxqmTransport_CreateInbox(requester.transport, inbox, sizeof inbox));
  requester.listen(inbox);
  // Asked again until rb's listen on west.lan has taken effect.
  size_t steps = 0;
  ASSERT_TRUE(pump([&] {
    if (requester.count(inbox) != 0) return true;
    if (steps++ % 100 == 0) requester.publish("svc.time", 1, inbox);
    return false;
  })) << ::testing::PrintToString(replier.replySubjects);
  // Every request was answered at most once.
  ASSERT_FALSE(replier.replySubjects.empty());
  EXPECT_LE(requester.count(inbox), replier.replySubjects.size());
  std::string daemonPart;
  in("ra", [&](RouterInstance* instance) {
    daemonPart = localNetworkOf(instance, findLocalSlot(instance, "east"))->inboxPart;
  });
  char port[16] = "";
  if (GetParam() != 0) snprintf(port, sizeof port, ".U%04X", ntohs(GetParam()));
  for (const std::string& reply : replier.replySubjects)
    EXPECT_EQ(reply, "_INBOX." + daemonPart + port + ".ROUTED.2.west.lan." + std::string(inbox));
}

INSTANTIATE_TEST_SUITE_P(ReusePort, RoutedRequestTest, ::testing::Values(0, htons(7001)));

}  // namespace
