// ctest-labels: integration netns asan
// ctest-timeout: 900
// Data and replies across three zones, on the three-zone hosts with the
// data layout (qmrd_zone_hosts.hpp): a1 in zone A publishes and replies,
// b1 in zone B subscribes and requests, c1 in zone C subscribes where its
// policy admits (east, never gated). br1 and br2 both join zones A and B; one of them
// imports east into zone B. The steps run in order on one set of hosts:
//   - 2,000 numbered messages from a1 arrive at b1 and c1 once and in
//     order, through one border router;
//   - requests from b1 are answered by a1 and the other way round, the
//     replier seeing the border-routed reply subject;
//   - br1's policy into zone C removed from its page stops zone C's flow,
//     and added back restores it;
//   - the border router that carries east into zone B killed: the other
//     takes over with no message twice and losses only in the switch-over
//     window (reported); started again, it is found again and data flows
//     on.
// A second test sends from zone C to zone B, across two borders.
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qmrd_zone_hosts.hpp"

namespace {

using qmtest::brName;
using qmtest::countOf;
using qmtest::ListenerCount;
using qmtest::PricesTraffic;
using qmtest::Probe;
using qmtest::QmrdRouter;
using qmtest::RoutingHosts;
using qmtest::ThreeZoneHosts;
using qmtest::waitUntil;
using qmtest::zoneOf;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrices = "east.prices.>";

class BorderDataOnHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = std::make_unique<ThreeZoneHosts>();
    std::string why;
    ASSERT_TRUE(hosts_->buildZones(&why, qmtest::ZoneLayout::kData)) << why;
    a1_ = hosts_->clientOfA1();
    b1_ = hosts_->clientOfB1();
    c1_ = hosts_->clientOfC1();
    ASSERT_TRUE(a1_->started() && b1_->started() && c1_->started());
  }
  void TearDown() override {
    for (Probe* p : {a1_.get(), b1_.get(), c1_.get()})
      if (p != nullptr) p->quit(30);
  }

  void step(const char* name, const std::function<void()>& body) { qmtest::timedStep(name, body); }
  std::string logs() {
    ThreeZoneHosts& h = *hosts_;
    std::string all;
    for (QmrdRouter* r : {h.br1.get(), h.br2.get(), h.ra.get(), h.rb.get(), h.rc.get()})
      all += r->name() + ":\n" +
             r->log().substr(r->log().size() > 20000 ? r->log().size() - 20000 : 0) + "\n";
    return all;
  }
  // Lines of `br`'s log that show it sending `subject` into the zone of
  // its interface towards `router`.
  static size_t sentInto(const QmrdRouter& br, const std::string& subject,
                         const std::string& router) {
    const std::string zone = zoneOf(br, router);
    return zone.empty() ? 0 : br.count("Sending data on [" + subject + "] to zone " + zone + ".");
  }
  // Requests on `subject` from `requester` until one is answered (the
  // interest of the server has crossed), then `count` more, each answered.
  static void expectReplies(Probe& requester, const std::string& subject, int count) {
    ASSERT_TRUE(waitUntil(
        [&] {
          requester.command("request " + subject + " 1 1");
          return requester.waitFor("replied ", 30) == "replied 1 0";
        },
        120))
        << subject;
    requester.command("request " + subject + " " + std::to_string(count) + " 10");
    EXPECT_EQ(requester.waitFor("replied ", 120), "replied " + std::to_string(count) + " 0")
        << subject;
  }

  std::unique_ptr<ThreeZoneHosts> hosts_;
  std::unique_ptr<Probe> a1_, b1_, c1_;
};

TEST_F(BorderDataOnHosts, DataAndRepliesCrossZonesByPolicy) {
  ThreeZoneHosts& h = *hosts_;
  QmrdRouter& br1 = *h.br1;
  QmrdRouter& br2 = *h.br2;
  PricesTraffic t(*a1_, *b1_);
  const auto atC1 = [&] { return countOf(*c1_, kPrices); };
  step("br1 and br2 find each other in zones A and B", [&] {
    for (const char* router : {"ra", "rb"}) {
      ASSERT_TRUE(br1.waitForLog("BR up: " + brName("br2", router) + ".", 120)) << logs();
      ASSERT_TRUE(br2.waitForLog("BR up: " + brName("br1", router) + ".", 120)) << logs();
    }
  });
  step("2,000 numbered messages reach zones B and C once and in order", [&] {
    ASSERT_TRUE(b1_->listen(kPrices, false));
    ASSERT_TRUE(c1_->listen(kPrices, false));
    ASSERT_TRUE(c1_->listen("gated.>", false));
    ASSERT_TRUE(t.openPath(180)) << logs();
    // Zone C's way opens on its own.
    ASSERT_TRUE(t.pace(120, [&] { return atC1().messages > 0; })) << logs();
    // The import of east into zone B can still change hands once the
    // other border router's path is known (what is on the way then is
    // lost): the counts start once rb's interest has stayed with one
    // border router for 3 s.
    const std::string moved = "[" + std::string(kPrices) + "] to br";
    size_t moves = h.rb->count(moved);
    auto stillSince = Clock::now();
    ASSERT_TRUE(t.pace(120, [&] {
      if (const size_t now = h.rb->count(moved); now != moves) {
        moves = now;
        stillSince = Clock::now();
      }
      return RoutingHosts::secondsSince(stillSince) > 3;
    })) << logs();
    // Both counts are taken once everything sent so far has arrived, or a
    // late one would count as one of the 2,001. A message lost while the
    // importers settled would leave the last number short for good: one
    // more is sent until both have it.
    ASSERT_TRUE(waitUntil(
        [&] {
          return t.publish("east.prices.sync", 1) &&
                 waitUntil(
                     [&] { return atC1().last == t.next() - 1 && t.atB1().last == t.next() - 1; },
                     2);
        },
        60))
        << logs();
    const ListenerCount b0 = t.atB1(), c0 = atC1();
    ASSERT_TRUE(t.publish("east.prices.ibm", 2000));
    // gated crosses nowhere: sent before the last east, never seen at c1.
    a1_->command("send gated.x 0 5 0");
    ASSERT_EQ(a1_->waitFor("sent "), "sent 5 0");
    ASSERT_TRUE(t.publish("east.prices.end", 1));
    ASSERT_TRUE(waitUntil([&] { return t.atB1().last == t.next() - 1; }, 120)) << logs();
    ASSERT_TRUE(waitUntil([&] { return atC1().last == t.next() - 1; }, 120)) << logs();
    for (const auto& [where, before, now] :
         {std::tuple{"b1", b0, t.atB1()}, std::tuple{"c1", c0, atC1()}}) {
      SCOPED_TRACE(where);
      EXPECT_EQ(now.messages - before.messages, 2001);
      EXPECT_EQ(now.gaps, before.gaps);
      EXPECT_EQ(now.backwards, before.backwards);
    }
    EXPECT_EQ(countOf(*c1_, "gated.>").messages, 0);
    // One border router carries east into zone B, and it logs both
    // crossings.
    const size_t by1 = sentInto(br1, "east.prices.ibm", "rb");
    const size_t by2 = sentInto(br2, "east.prices.ibm", "rb");
    EXPECT_EQ(by1 + by2, 2000u) << by1 << " by br1, " << by2 << " by br2";
    EXPECT_TRUE(by1 == 0 || by2 == 0) << by1 << " by br1, " << by2 << " by br2";
    EXPECT_EQ(sentInto(br1, "east.prices.ibm", "rc"), 2000u);
    QmrdRouter& carrier = by1 > 0 ? br1 : br2;
    EXPECT_EQ(carrier.count("Received data on [east.prices.ibm] from zone " +
                            zoneOf(carrier, "ra") + "."),
              2000u);
  });
  step("requests cross both ways and their replies come back", [&] {
    a1_->command("serve svc.a.time loud");
    ASSERT_EQ(a1_->waitFor("serving "), "serving svc.a.time");
    expectReplies(*b1_, "svc.a.time", 20);
    // The replier sees the border-routed form naming zone B.
    const std::string seen = a1_->waitFor("request svc.a.time ", 30);
    const std::string zoneB = zoneOf(br1, "rb");
    EXPECT_NE(seen.find(".BROUTED."), std::string::npos) << seen;
    EXPECT_NE(seen.find("." + zoneB + "."), std::string::npos) << seen << " zone B " << zoneB;
    b1_->command("serve svc.b.time loud");
    ASSERT_EQ(b1_->waitFor("serving "), "serving svc.b.time");
    expectReplies(*a1_, "svc.b.time", 20);
    const std::string back = b1_->waitFor("request svc.b.time ", 30);
    EXPECT_NE(back.find(".BROUTED."), std::string::npos) << back;
    EXPECT_NE(back.find("." + zoneOf(br1, "ra") + "."), std::string::npos) << back;
  });
  step("br1's policy into zone C removed stops its flow, added back restores it", [&] {
    const std::vector<std::pair<std::string, std::string>> raToRc = {{"exporter", "ra"},
                                                                     {"importer", "rc"}};
    auto form = raToRc;
    form.insert(form.end(), {{"remove_subject", "east.>"}, {"remove", " Remove Allowed Subject "}});
    const auto removed = Clock::now();
    (void)h.br1Page("/border_config?br1", form);
    ASSERT_TRUE(br1.waitForLog(
        "No longer allow forwarding of data on subject 'east.>' from 'ra' to 'rc'.", 60))
        << br1.log();
    // b1 goes on receiving; c1's count stops.
    long seen = atC1().messages;
    auto quietSince = Clock::now(), lastSeen = removed;
    ASSERT_TRUE(t.pace(120, [&] {
      const long now = atC1().messages;
      if (now != seen) {
        seen = now;
        quietSince = lastSeen = Clock::now();
      }
      return RoutingHosts::secondsSince(quietSince) > 3;
    })) << logs();
    const double stopped = std::chrono::duration<double>(lastSeen - removed).count();
    ASSERT_TRUE(waitUntil([&] { return t.atB1().last == t.next() - 1; }, 60));
    const long c1Stopped = atC1().messages;
    (void)t.pace(2, [] { return false; });  // a steady flow for that long
    ASSERT_TRUE(waitUntil([&] { return t.atB1().last == t.next() - 1; }, 60));
    EXPECT_EQ(atC1().messages, c1Stopped);
    std::printf("zone C's last message %.1f s after the policy went\n", stopped);
    ::testing::Test::RecordProperty("policy_stop_s", std::to_string(stopped));
    form = raToRc;
    form.insert(
        form.end(),
        {{"add_subject", "east.>"}, {"local_only", "on"}, {"add", " Add Allowed Subject "}});
    (void)h.br1Page("/border_config?br1", form);
    ASSERT_TRUE(
        br1.waitForLog("Allow forwarding of data on subject 'east.>' from 'ra' to 'rc', if "
                       "it has not crossed a border yet.",
                       60))
        << br1.log();
    const ListenerCount c0 = atC1();
    ASSERT_TRUE(t.pace(120, [&] { return atC1().messages > c0.messages + 20; })) << logs();
    ASSERT_TRUE(waitUntil([&] { return atC1().last == t.next() - 1; }, 60));
    EXPECT_EQ(atC1().backwards, c0.backwards);
  });
  step("the border router carrying east killed: the other takes over, and it comes back", [&] {
    const bool viaBr1 = sentInto(br1, "east.prices.ibm", "rb") > 0;
    QmrdRouter& carrier = viaBr1 ? br1 : br2;
    QmrdRouter& other = viaBr1 ? br2 : br1;
    const std::string carrierInA = brName(carrier.name(), "ra");
    const std::string carrierInB = brName(carrier.name(), "rb");
    // One more until it arrives: the last number sent after `since`
    // reached b1, so whatever was sent before has arrived or is lost.
    const auto settle = [&](double seconds) {
      return waitUntil(
          [&] {
            return t.publish("east.prices.sync", 1) &&
                   waitUntil([&] { return t.atB1().last == t.next() - 1; }, 0.5);
          },
          seconds);
    };
    ASSERT_TRUE(waitUntil([&] { return t.atB1().last == t.next() - 1; }, 60));
    const ListenerCount start = t.atB1();
    const long first = t.next();
    (void)t.pace(1, [] { return false; });  // a steady flow for that long
    const size_t otherBefore = sentInto(other, "east.prices.fo", "rb");
    const size_t ups = other.count("BR up: " + carrierInA + ".");
    const size_t downsA = other.count("BR down: " + carrierInA + ":");
    const size_t downsB = other.count("BR down: " + carrierInB + ":");
    carrier.daemon().kill(SIGKILL);
    const auto killed = Clock::now();
    // The other may take the import as soon as the carrier's export leaves
    // zone B's link state, while it still holds the carrier as a live BR of
    // zone A; when it declares it down there, data from zone A waits for
    // the designated-router check if the carrier was zone A's DR. The
    // switch-over ends once both zones have the carrier down and a message
    // sent after that has arrived.
    ASSERT_TRUE(t.pace(180, [&] {
      return sentInto(other, "east.prices.fo", "rb") > otherBefore &&
             other.count("BR down: " + carrierInA + ":") > downsA &&
             other.count("BR down: " + carrierInB + ":") > downsB;
    })) << logs();
    ASSERT_TRUE(settle(120)) << logs();
    const double switchOver = RoutingHosts::secondsSince(killed);
    const ListenerCount settled = t.atB1();
    const long settledAt = t.next();
    (void)t.pace(1, [] { return false; });  // a steady flow for that long
    ASSERT_TRUE(waitUntil([&] { return t.atB1().last == t.next() - 1; }, 60)) << logs();
    const ListenerCount after = t.atB1();
    const long sent = settledAt - first;
    const long lost = sent - (settled.messages - start.messages);
    EXPECT_EQ(after.backwards, start.backwards) << "a message came twice or late";
    // Losses only inside the switch-over: everything sent once it had
    // ended arrived.
    EXPECT_EQ(after.gaps, settled.gaps) << "losses after the switch-over";
    EXPECT_EQ(after.messages - settled.messages, t.next() - settledAt);
    EXPECT_GE(lost, 0);
    std::printf("%s killed: east through %s %.1f s later; %ld of %ld lost in %ld gaps\n",
                carrier.name().c_str(), other.name().c_str(), switchOver, lost, sent,
                settled.gaps - start.gaps);
    ::testing::Test::RecordProperty("switch_over_s", std::to_string(switchOver));
    ::testing::Test::RecordProperty("switch_over_lost", std::to_string(lost));
    // Started again: found again in zone A, and data goes on once and in
    // order (zone C's too, when the router was br1, zone C's only way).
    ASSERT_TRUE(carrier.start()) << carrier.log();
    ASSERT_TRUE(t.pace(180, [&] { return other.count("BR up: " + carrierInA + ".") > ups; }))
        << logs();
    const ListenerCount c0 = atC1();
    if (viaBr1) {
      ASSERT_TRUE(t.pace(180, [&] { return atC1().messages > c0.messages + 20; })) << logs();
    }
    (void)t.pace(2, [] { return false; });  // a steady flow for that long
    // Interest moving back to the restarted border router can lose what
    // is on the way then, the last message too.
    ASSERT_TRUE(settle(120)) << logs();
    const ListenerCount end = t.atB1();
    EXPECT_EQ(end.backwards, start.backwards) << "a message came twice or late";
    // Where interest moves back, and a pause while zone A's DR changes.
    EXPECT_LE(end.gaps - after.gaps, 2);
    std::printf("%s back: %ld gaps more\n", carrier.name().c_str(), end.gaps - after.gaps);
  });
}

// c1 publishes north in zone C; it crosses into zone A at br1 and on into
// zone B at br2, which takes it from br1 on zone A's BD subject. Every
// message arrives at b1 once and in order, and each border router logs
// its crossing.
TEST_F(BorderDataOnHosts, DataCrossesTwoBorders) {
  ThreeZoneHosts& h = *hosts_;
  QmrdRouter& br1 = *h.br1;
  QmrdRouter& br2 = *h.br2;
  constexpr const char* kNorth = "north.>";
  const auto atB1 = [&] { return countOf(*b1_, kNorth); };
  long next = 0;
  const auto publish = [&](const std::string& subject, long count) {
    c1_->command("send " + subject + " " + std::to_string(next) + " " + std::to_string(count) +
                 " 0");
    const std::string sent = c1_->waitFor("sent ", 60);
    next += count;
    return sent == "sent " + std::to_string(count) + " 0";
  };
  ASSERT_TRUE(b1_->listen(kNorth, false));
  // Single messages until one arrives (the interest has crossed both
  // borders), then until the last one sent has.
  ASSERT_TRUE(waitUntil(
      [&] {
        return publish("north.warm", 1) && waitUntil([&] { return atB1().messages > 0; }, 0.3);
      },
      180))
      << logs();
  ASSERT_TRUE(waitUntil([&] { return atB1().last == next - 1; }, 60)) << logs();
  const ListenerCount before = atB1();
  ASSERT_TRUE(publish("north.x", 500));
  ASSERT_TRUE(waitUntil([&] { return atB1().last == next - 1; }, 120)) << logs();
  const ListenerCount after = atB1();
  EXPECT_EQ(after.messages - before.messages, 500);
  EXPECT_EQ(after.gaps, before.gaps);
  EXPECT_EQ(after.backwards, before.backwards);
  const std::string zoneC = zoneOf(br1, "rc");
  const std::string zoneA = zoneOf(br2, "ra");
  EXPECT_EQ(br1.count("Received data on [north.x] from zone " + zoneC + "."), 500u);
  EXPECT_EQ(br2.count("Received data on [north.x] from zone " + zoneA + "."), 500u);
  EXPECT_EQ(sentInto(br2, "north.x", "rb"), 500u);
  // br1 does not take north into zone B itself: no policy of its lets it.
  EXPECT_EQ(sentInto(br1, "north.x", "rb"), 0u);
}

}  // namespace
