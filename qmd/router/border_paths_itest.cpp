// ctest-labels: integration concurrency
// ctest-timeout: 300
// Guid paths and name paths of a border router with two zones (east with
// BRs p1 and p3, west with p2) on the daemon core of this process, in
// router time: what the DR announces, what crosses by policy, loops, the
// zone-name conflict, the send queues and their tokens, the dumps, and
// peer input that breaks the rules.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "border_path_fixture.hpp"
#include "libqm/subject/subject.h"
#include "log_capture.hpp"
#include "qmd/router/router_dump.h"

namespace {

using BorderPaths = BorderPathFixture;

TEST_F(BorderPaths, GuidPathsSpreadOnceWithTheBestPerOrigin) {
  twoZones();
  // The DR's own guid path goes into its own zone and the other one.
  EXPECT_TRUE(sentPath(kP1, "gpth", false, east_, {eastGuid_}));
  EXPECT_TRUE(sentPath(kP2, "gpth", false, east_, {eastGuid_}));
  EXPECT_TRUE(sentPath(kP2, "gpth", false, west_, {westGuid_}));
  forgetSent();
  // p1's zone "far" (origin guid 50) crosses into west with east's guid
  // appended, and never back to east.
  from(kP1, "gpth", gpth("far", {50}));
  settle();
  EXPECT_TRUE(sentPath(kP2, "gpth", false, "far", {guidOf(50), eastGuid_}));
  for (const PathMsg& p : pathsSent()) EXPECT_NE(p.to, kP1) << "back into its own zone";
  EXPECT_EQ(nodes(kGuidPath), 3u);  // two own, one received
  // A list holding one of our guids is a loop: dropped.
  BorderGuid west;
  ASSERT_TRUE(guidFromText(westGuid_.c_str(), &west));
  from(kP1, "gpth", [&](zoxqmMsg m) {
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "name", "looped", 0));
    zoxqmMsg list = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&list));
    const zoxqm_u64 a[2] = {0, 60}, b[2] = {west.high, west.low};
    ASSERT_QM_OK(zoxqmMsg_AddU64ArrayEx(list, nullptr, a, 2, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU64ArrayEx(list, nullptr, b, 2, 0));
    ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "glst", list, 0));
    zoxqmMsg_Destroy(list);
  });
  settle();
  EXPECT_EQ(nodes(kGuidPath), 3u);
  // The same origin from p3 and as good: it goes behind p1's, whose BR
  // name is the lesser; a longer one from p3 goes behind both.
  from(kP3, "gpth", gpth("far", {50}));
  from(kP3, "gpth", gpth("far", {50, 51}));
  settle();
  inBorder([&](BorderState* b) {
    const auto& order = b->paths.guidOrder[guidOf(50)];
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0]->peer->name, kP1);
    EXPECT_EQ(order[1]->peer->name, kP3);
    EXPECT_EQ(order[2]->rec->list.size(), 3u);
  });
  // p1 withdraws: p3's becomes the best, and west hears of it.
  forgetSent();
  from(kP1, "gpth", gpth("far", {50}, 1));
  settle();
  EXPECT_TRUE(sentPath(kP2, "gpth", true, "far", {guidOf(50), eastGuid_}));
  inBorder(
      [&](BorderState* b) { EXPECT_EQ(b->paths.guidOrder[guidOf(50)].front()->peer->name, kP3); });
  // A withdrawal of what nobody announced only logs.
  LogCapture log;
  from(kP1, "gpth", gpth("never", {70}, 1));
  EXPECT_TRUE(log.contains("unknown down guid path")) << log.text();
}

// A guid path of another zone that has our zone's name: the zone whose DR
// has the lower guid takes a fresh name, and its paths follow the name.
TEST_F(BorderPaths, ZonesOfOneNameAreToldApartByTheirDrsGuids) {
  twoZones();
  LogCapture log;
  // Guid 1 is lower than ours: we keep the name.
  from(kP1, "gpth", gpth(west_, {1}));
  EXPECT_FALSE(log.contains("Changing zone name")) << log.text();
  // A guid of all ones is higher: west gives way.
  forgetSent();
  from(kP1, "gpth", gpth(west_, {0xFFFFFFFFFFFFFFFFull}));
  EXPECT_TRUE(log.contains("Changing zone name: old = " + west_)) << log.text();
  std::string renamed;
  inZone("west", [&](RouterInstance*, BorderZone* zone) { renamed = zone->name; });
  EXPECT_NE(renamed, west_);
  settle();
  // The old name's paths are withdrawn and the new ones announced, once
  // the hold-off after a withdrawal is over.
  VirtualTimers::advance(kPathAnnounceHoldOff);
  EXPECT_TRUE(sentPath(kP2, "gpth", true, west_, {westGuid_}));
  EXPECT_TRUE(sentPath(kP2, "gpth", false, renamed, {westGuid_}));
  EXPECT_TRUE(sentPath(kP2, "npth", true, "_INBOX.>", {west_}));
  EXPECT_TRUE(sentPath(kP2, "npth", false, "_INBOX.>", {renamed}));
}

TEST_F(BorderPaths, NamePathsCrossWhereAPolicyAllows) {
  twoZones();
  // The DR's own: "_INBOX.>" always, in its own zone only.
  EXPECT_TRUE(sentPath(kP1, "npth", false, "_INBOX.>", {east_}));
  EXPECT_FALSE(sentPath(kP2, "npth", false, "_INBOX.>", {east_}));
  policy("east", "west", "east.prices.>", true);
  policy("east", "west", "_INBOX.>", true);
  forgetSent();
  // Exports of a router in east, of a BR's internal interface and of a BD
  // subject: only the first is the zone's.
  exports("east", "rz", {"east.>", "_QMRD.BD.1.>"});
  exports("east", "0A000009/br:x", {"other.>"});
  VirtualTimers::advance(kNameAnnounceDelay + 0.5);
  settle();
  struct Row {
    const char* what;
    std::string to, subject;
    std::vector<std::string> list;
    bool sent;
  };
  const std::vector<Row> announced = {
      {"an export of the zone", kP1, "east.>", {east_}, true},
      {"a BD subject", kP1, "_QMRD.BD.1.>", {east_}, false},
      {"an export of a BR", kP1, "other.>", {east_}, false},
      {"crossed: the intersection with the policy", kP2, "east.prices.>", {east_}, true},
      {"crossed: the inbox", kP2, "_INBOX.>", {east_}, true},
      {"nothing beyond the policy", kP2, "east.>", {east_}, false},
  };
  for (const Row& r : announced) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sentPath(r.to, "npth", false, r.subject, r.list), r.sent);
  }
  // A path from p1 crosses with east appended; one that has been through
  // east already is a loop and goes nowhere; a "before a border" target
  // takes only paths of one zone.
  forgetSent();
  from(kP1, "npth", npth({"east.prices.ibm"}, {"far"}));
  from(kP1, "npth", npth({"east.prices.sun"}, {"far", east_, "near"}));
  settle();
  EXPECT_TRUE(sentPath(kP2, "npth", false, "east.prices.ibm", {"far", east_}));
  EXPECT_FALSE(sentPath(kP2, "npth", false, "east.prices.sun", {"far", east_, "near", east_}));
  EXPECT_FALSE(sentPath(kP2, "npth", false, "east.prices.sun", {"far", east_, "near"}));
  policy("east", "west", "east.prices.>", false);
  policy("east", "west", "east.prices.>", true, true);
  forgetSent();
  settle();
  EXPECT_TRUE(sentPath(kP2, "npth", true, "east.prices.ibm", {"far", east_}));
  EXPECT_FALSE(sentPath(kP2, "npth", true, "east.prices.>", {east_}))
      << "the zone's own path is of one zone";
  // The dumps show the table of each zone and the paths received.
  LogCapture log;
  routerDumpTables("rt:1");
  routerDumpTables("npth:");
  routerDumpTables("gpth:");
  EXPECT_TRUE(log.contains("1: Routing Table for zone " + west_ + ":")) << log.text();
  EXPECT_TRUE(log.contains("[east.prices.>]: ")) << log.text();
  EXPECT_TRUE(log.contains("Name Path State:")) << log.text();
  EXPECT_TRUE(
      log.contains("Received name path: source = far, subject = [east.prices.ibm], "
                   "guid = [0 9], priority = 10 from " +
                   kP1 + ":"))
      << log.text();
  EXPECT_TRUE(log.contains("Guid Path State:")) << log.text();
  EXPECT_TRUE(log.contains("Received guid path: source = [")) << log.text();
  // The export goes: its path is withdrawn in east, and where it crossed.
  forgetSent();
  exports("east", "rz", {});
  VirtualTimers::advance(kNameAnnounceDelay + 0.5);
  settle();
  EXPECT_TRUE(sentPath(kP1, "npth", true, "east.>", {east_}));
  EXPECT_TRUE(sentPath(kP2, "npth", true, "east.prices.>", {east_}));
  // A BR that is no longer DR withdraws its own paths.
  forgetSent();
  inZone("east", [](RouterInstance*, BorderZone* zone) {
    BorderPeer& p3 = *zone->peersByName[kP3];
    p3.claimsDr = true;
    p3.zoneName = zone->name;
    checkDesignatedRouter(zone);
  });
  settle();
  EXPECT_TRUE(sentPath(kP1, "npth", true, "_INBOX.>", {east_}));
  EXPECT_TRUE(sentPath(kP2, "npth", true, "_INBOX.>", {east_}));
}

// Withdrawals go at once; announcements wait 30 s after the last
// withdrawal to any peer; the opposite of a pending item cancels both; at
// 64 unacknowledged messages nothing more goes until an "fcack".
TEST_F(BorderPaths, SendQueuesHoldBackAndCountTokens) {
  twoZones();
  forgetSent();
  auto rec = [](const std::string& subject) {
    PathRec r;
    r.list = {"far"};
    r.subject = subject;
    r.priority = 10;
    return makePathRec(std::move(r));
  };
  auto queue = [&](const std::string& subject, bool withdraw) {
    inZone("west", [&](RouterInstance*, BorderZone* zone) {
      brQueuePathToZone(zone, kNamePath, rec(subject), withdraw);
      brSendPendingPaths();
    });
  };
  auto count = [](const std::string& to) {
    size_t n = 0;
    for (const PathMsg& p : pathsSent()) n += p.to == to ? 1 : 0;
    return n;
  };
  inZone("west", [](RouterInstance*, BorderZone* zone) {
    zone->peersByName[kP2]->unackedNamePaths = 0;  // what p2 had in flight is acknowledged
  });
  // Tokens: 70 announcements, 64 go.
  for (int i = 0; i < 70; ++i) queue("s." + std::to_string(i), false);
  EXPECT_EQ(count(kP2), 64u);
  from(kP2, "fcack", [](zoxqmMsg m) {
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "fctp", "npth", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "fctk", 64, 0));
  });
  EXPECT_EQ(count(kP2), 70u);
  // A withdrawal goes at once; an announcement then waits 30 s.
  forgetSent();
  queue("s.1", true);
  EXPECT_TRUE(sentPath(kP2, "npth", true, "s.1", {"far"}));
  queue("s.new", false);
  EXPECT_FALSE(sentPath(kP2, "npth", false, "s.new", {"far"}));
  // Queued and withdrawn again before it went: neither goes.
  queue("s.gone", false);
  queue("s.gone", true);
  VirtualTimers::advance(29);
  EXPECT_FALSE(sentPath(kP2, "npth", false, "s.new", {"far"}));
  VirtualTimers::advance(1.5);
  EXPECT_TRUE(sentPath(kP2, "npth", false, "s.new", {"far"}));
  EXPECT_FALSE(sentPath(kP2, "npth", false, "s.gone", {"far"}));
  EXPECT_FALSE(sentPath(kP2, "npth", true, "s.gone", {"far"}));
  // Announcing what is announced, or withdrawing what is not, sends
  // nothing.
  forgetSent();
  queue("s.new", false);
  queue("never", true);
  EXPECT_EQ(count(kP2), 0u);
}

// The path checks take one node a run, 0.02 s apart, guid paths before
// name paths; a pending DR check stops them all, and what arrives
// meanwhile is taken by the walks over every node afterwards.
TEST_F(BorderPaths, PathChecksTakeOneNodeAPauseInStageOrder) {
  twoZones();
  auto accepted = [&] {
    size_t n = 0;
    inBorder([&](BorderState* b) {
      for (auto& e : b->paths.nodes[kNamePath])
        n += e.second->peer->name == kP1 && e.second->state == kPathAccepted ? 1 : 0;
    });
    return n;
  };
  auto scheduled = [&](int kind) {
    bool on = false;
    inBorder([&](BorderState* b) { on = b->checks[kind].scheduled; });
    return on;
  };
  std::vector<std::string> subjects;
  for (int i = 0; i < 20; ++i) subjects.push_back("s." + std::to_string(i));
  from(kP1, "npth", npth(subjects, {"far"}));
  EXPECT_TRUE(scheduled(3));
  VirtualTimers::advance(0.5 + 0.1);  // the first delay, then five pauses
  EXPECT_GE(accepted(), 3u);
  EXPECT_LE(accepted(), 8u);
  VirtualTimers::advance(0.5);
  EXPECT_EQ(accepted(), 20u);
  // Stages: a guid check unschedules the name checks, and a name check
  // waits while a guid check is scheduled.
  inBorder([](BorderState*) {
    brScheduleCheck(2, 99);
    brScheduleCheck(4, 99);
    brScheduleCheck(3, 99);
  });
  EXPECT_TRUE(scheduled(4));
  EXPECT_FALSE(scheduled(2));
  EXPECT_FALSE(scheduled(3));
  // A DR check stops every check; paths that come meanwhile are not
  // marked changed, and the walks over every node take them after it.
  settle();
  for (const std::string* peer : {&kP1, &kP2, &kP3}) from(*peer, "bhello", {});  // not silent
  inZone("east", [](RouterInstance*, BorderZone* zone) { brScheduleDrCheck(zone, 99); });
  for (int k = 0; k < 6; ++k) EXPECT_FALSE(scheduled(k)) << k;
  from(kP1, "npth", npth({"late.a", "late.b"}, {"far"}));
  for (int k = 0; k < 6; ++k) EXPECT_FALSE(scheduled(k)) << k;
  inBorder([](BorderState* b) { EXPECT_TRUE(b->paths.changed[kNamePath].empty()); });
  settle();
  EXPECT_EQ(accepted(), 22u);
}

// The DR announces its name paths again when a router of the zone changes
// its exports, not when a BR's internal interface does (an importer's
// choice: no path of the zone changes, and announcing again would restart
// the walk over every name path).
TEST_F(BorderPaths, OnlyTheZonesOwnExportsAnnounceItsPathsAgain) {
  twoZones();
  struct Row {
    const char* node;
    bool again;
  };
  const std::vector<Row> rows = {{"0A000009/br:x", false}, {"rz", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.node);
    exports("east", r.node, {std::string("s.") + r.node + ".>"});
    inZone("east", [&](RouterInstance*, BorderZone* zone) {
      EXPECT_EQ(zone->announceTimer != nullptr, r.again);
    });
    VirtualTimers::advance(kNameAnnounceDelay + 0.5);
    settle();
  }
}

// Paths that cross into another zone go on at the check's pace: passing a
// path on in a run leaves the walk's pause as it is, and paths that come
// while the walk runs join it without postponing it.
TEST_F(BorderPaths, CrossingPathsGoOnAtTheChecksPace) {
  twoZones();
  policy("east", "west", "s.>", true);
  settle();
  forgetSent();
  inZone("west", [](RouterInstance*, BorderZone* zone) {
    zone->peersByName[kP2]->unackedNamePaths = 0;  // what p2 had in flight is acknowledged
  });
  auto crossed = [] {
    size_t n = 0;
    for (const PathMsg& p : pathsSent()) n += p.to == kP2 && !p.withdraw ? 1 : 0;
    return n;
  };
  auto batch = [](int first, int count) {
    std::vector<std::string> subjects;
    for (int i = first; i < first + count; ++i) subjects.push_back("s." + std::to_string(i));
    return subjects;
  };
  from(kP1, "npth", npth(batch(0, 20), {"far"}));
  // The first delay, then twenty runs 0.02 s apart, and a little more:
  // far less than a second first delay would add.
  VirtualTimers::advance(0.5 + 20 * 0.02 + 0.06);
  EXPECT_EQ(crossed(), 20u);
  // Twenty more start a walk again; ten that come while it is on join it
  // and wait for no first delay.
  from(kP1, "npth", npth(batch(20, 20), {"far"}));
  VirtualTimers::advance(0.5 + 5 * 0.02);
  const size_t before = crossed();
  from(kP1, "npth", npth(batch(40, 10), {"far"}));
  VirtualTimers::advance(25 * 0.02 + 0.06);
  EXPECT_EQ(crossed(), 50u) << before << " before the last ten";
}

// Paths from a peer live as long as its record: when it goes down they go
// from every table, what crossed is withdrawn, and memory returns.
TEST_F(BorderPaths, APeerThatGoesDownTakesItsPathsWithIt) {
  twoZones();
  policy("east", "west", ">", true);
  const size_t before[2] = {nodes(kNamePath), nodes(kGuidPath)};
  for (int i = 0; i < 200; ++i) from(kP1, "npth", npth({"east.s" + std::to_string(i)}, {"far"}));
  from(kP1, "gpth", gpth("far", {50}));
  settle(100);
  EXPECT_EQ(nodes(kNamePath), before[0] + 200);
  EXPECT_TRUE(sentPath(kP2, "npth", false, "east.s7", {"far", east_}));
  forgetSent();
  inZone("east", [](RouterInstance*, BorderZone* zone) {
    (void)brPeerDown(zone->peersByName[kP1], kBrDownSilent);
  });
  EXPECT_EQ(nodes(kNamePath), before[0]);
  EXPECT_EQ(nodes(kGuidPath), before[1]);
  // p2 holds 64 unacknowledged: the withdrawals wait for its tokens, and
  // go before what was still to be announced.
  EXPECT_FALSE(sentPath(kP2, "npth", true, "east.s7", {"far", east_}));
  from(kP2, "fcack", [](zoxqmMsg m) {
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "fctp", "npth", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "fctk", 1000, 0));
  });
  EXPECT_TRUE(sentPath(kP2, "npth", true, "east.s7", {"far", east_}));
  for (const PathMsg& p : pathsSent()) EXPECT_TRUE(p.withdraw) << p.subject;
  inZone("west",
         [&](RouterInstance*, BorderZone* zone) { EXPECT_EQ(zone->namePaths.count("far"), 0u); });
}

// Peer input that breaks the rules: dropped, nothing made, nothing kept.
TEST_F(BorderPaths, MalformedPathsAreDropped) {
  twoZones();
  const size_t before[2] = {nodes(kNamePath), nodes(kGuidPath)};
  std::vector<zoxqm_u64> many;
  for (zoxqm_u64 g = 1; g <= 300; ++g) many.push_back(1000 + g);
  std::vector<std::string> longList;
  for (int i = 0; i < 300; ++i) longList.push_back("z" + std::to_string(i));
  struct Row {
    const char* what;
    const char* rtype;
    std::function<void(zoxqmMsg)> body;
  } rows[] = {
      {"gpth without a name", "gpth", gpth("", {50})},
      {"gpth with an empty list", "gpth", gpth("far", {})},
      {"gpth of 300 guids", "gpth", gpth("far", many)},
      {"npth with a guid of one element", "npth",
       [](zoxqmMsg m) {
         const zoxqm_u64 one[1] = {1};
         ASSERT_QM_OK(zoxqmMsg_AddU64ArrayEx(m, "guid", one, 1, 0));
         npth({"a.b"}, {"far"})(m);
       }},
      {"npth with an empty list", "npth", npth({"a.b"}, {})},
      {"npth of 300 zones", "npth", npth({"a.b"}, longList)},
      {"npth with other members only", "npth",
       [](zoxqmMsg m) {
         npth({"a.b"}, {})(m);
         zoxqmMsg nlst = nullptr;
         ASSERT_QM_OK(zoxqmMsg_GetMsgEx(m, "nlst", &nlst, 0));
         ASSERT_QM_OK(zoxqmMsg_AddU32Ex(nlst, nullptr, 7, 0));
         ASSERT_QM_OK(zoxqmMsg_AddStringEx(nlst, nullptr, "", 0));
       }},
      {"npth without subjects", "npth", npth({}, {"far"})},
      {"npth without nlst", "npth",
       [](zoxqmMsg m) {
         npth({"a.b"}, {"far"})(m);
         ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "nlst", 0));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    from(kP1, r.rtype, r.body);
  }
  settle();
  EXPECT_EQ(nodes(kNamePath), before[0]);
  EXPECT_EQ(nodes(kGuidPath), before[1]);
}

}  // namespace
