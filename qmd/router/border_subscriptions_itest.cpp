// ctest-labels: integration concurrency
// ctest-timeout: 300
// Border subscriptions of a border router with two zones (east with BRs
// p1 and p3, west with p2) on the daemon core of this process, in router
// time: interest in west on subjects that name paths bring from beyond p1
// (a remote origin: bsub/bcan to p1) or from east itself (adjacent: local
// interest of slot 1 in east's instance), the importer election, the
// token limit and annihilation, the "sub:" dump, and peer input.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "border_path_fixture.hpp"
#include "log_capture.hpp"
#include "qmd/process/options.h"
#include "qmd/router/link_state.h"
#include "qmd/router/router_dump.h"
#include "qmd/router/subscriptions.h"

namespace {

// A bsub/bcan as the router sent it.
struct SubMsg {
  std::string to, rtype;
  std::vector<std::string> zones, subjects;
  bool operator==(const SubMsg&) const = default;
};

class BorderSubscriptions : public BorderPathFixture {
 protected:
  // Two zones; "east.>" may cross from east to west; p1 brings
  // "east.prices.>" from zone "far", and a router of east exports "east.>".
  void paths() {
    twoZones();
    policy("east", "west", "east.>", true);
    from(kP1, "npth", npth({"east.prices.>"}, {"far"}));
    exports("east", "rz", {"east.>"});
    VirtualTimers::advance(kNameAnnounceDelay + 0.5);
    settle();
  }
  static std::vector<SubMsg> subsSent() {
    std::vector<SubMsg> out;
    for (const Sent& s : sent()) {
      const char* rtype = nullptr;
      if (zoxqmMsg_GetStringEx(s.msg, "rtype", &rtype, 0) != ZOXQM_OK) continue;
      if (strcmp(rtype, "bsub") != 0 && strcmp(rtype, "bcan") != 0) continue;
      SubMsg m{s.to, rtype, {}, {}};
      EXPECT_EQ(u64(s.msg, "fctk"), 1u);
      zoxqmMsg inner = nullptr;
      if (zoxqmMsg_GetMsgEx(s.msg, "srcl", &inner, 0) == ZOXQM_OK)
        eachUnnamedField(inner, [&](const zoxqmMsgField& f) { m.zones.emplace_back(f.data.str); });
      if (zoxqmMsg_GetMsgEx(s.msg, "subl", &inner, 0) == ZOXQM_OK)
        eachUnnamedField(inner, [&](const zoxqmMsgField& f) {
          char text[512];
          if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)))
            m.subjects.emplace_back(text);
        });
      out.push_back(m);
    }
    return out;
  }
  // The engine of the zone's instance asks the internal interface for the
  // subject, or stops: the listen advisory it hands to slot 1.
  void listen(const char* lan, const char* subject, bool start) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    const std::string advisory =
        std::string("_QM.INFO.SYSTEM.LISTEN.") + (start ? "START." : "STOP.") + subject;
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, advisory.c_str()));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "sub", subject, 0));
    inZone(lan,
           [&](RouterInstance* instance, BorderZone*) { EXPECT_TRUE(brEnqueue(instance, 1, m)); });
    zoxqmMsg_Destroy(m);
  }
  // A bsub/bcan from a peer.
  std::function<void(zoxqmMsg)> sub(const std::vector<std::string>& zones,
                                    const std::vector<std::string>& subjects) {
    return [=](zoxqmMsg m) {
      zoxqmMsg srcl = nullptr, subl = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&srcl));
      ASSERT_QM_OK(zoxqmMsg_Create(&subl));
      for (const std::string& z : zones)
        ASSERT_QM_OK(zoxqmMsg_AddStringEx(srcl, nullptr, z.c_str(), 0));
      for (const std::string& s : subjects)
        ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(subl, nullptr, s.c_str(), 0));
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "srcl", srcl, 0));
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "subl", subl, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "fctk", 1, 0));
      zoxqmMsg_Destroy(srcl);
      zoxqmMsg_Destroy(subl);
    };
  }
  // Whether east's instance holds local interest of slot 1 in the subject.
  bool eastInterest(const char* subject) {
    bool has = false;
    inZone("east", [&](RouterInstance* instance, BorderZone*) {
      has = subjectState(instance, subject, false) != nullptr;
    });
    return has;
  }
  // Nodes besides each zone's own routed-inbox subscription.
  size_t subNodes() {
    size_t n = 0;
    inBorder([&](BorderState* b) {
      for (auto& [subject, node] : b->subs.nodes)
        if (subject.rfind("_INBOX.1.BROUTED.", 0) != 0) ++n;
    });
    return n;
  }
  std::shared_ptr<BorderPeer> peerOf(const char* lan, const std::string& name) {
    std::shared_ptr<BorderPeer> found;
    inZone(lan, [&](RouterInstance*, BorderZone* zone) { found = zone->peersByName[name]; });
    return found;
  }
  // Every peer says bhello in order on its stream: none goes silent.
  void keepAlive(const std::vector<std::string>& names = {kP1, kP2, kP3}) {
    for (const std::string& name : names) {
      Border b;
      b.name = name;
      b.guidLow = guid_[name];
      b.cid = 100 + guid_[name];
      b.seqno = ++seq_[name];
      dispatch(lan_[name].c_str(), b);
    }
  }
  void fcack(const std::string& peer, const char* type, zoxqm_u32 tokens) {
    from(peer, "fcack", [=](zoxqmMsg m) {
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "fctp", type, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "fctk", tokens, 0));
    });
  }
};

// Interest in west, from the zone's own routers or from its BR p2, makes a
// bsub to p1 for the remote origin "far", and local interest in east's
// instance for the adjacent origin east; its end withdraws both.
TEST_F(BorderSubscriptions, InterestTravelsTowardsTheOriginZone) {
  paths();
  LogCapture log;
  ASSERT_QM_OK(setLoggingFlags(kLogConnections | kLogInterest, nullptr, 0));
  struct Row {
    const char* what;
    std::function<void(bool)> interest;  // start (true) or stop
    bool fromEast;                       // wanted from east itself too (the zone's own interest)
  };
  const std::vector<Row> rows = {
      {"the zone's own routers", [&](bool on) { listen("west", "east.prices.ibm", on); }, true},
      {"p2 for zone far",
       [&](bool on) { from(kP2, on ? "bsub" : "bcan", sub({"far"}, {"east.prices.ibm"})); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    forgetSent();
    r.interest(true);
    settle();
    EXPECT_EQ(subsSent(), (std::vector<SubMsg>{{kP1, "bsub", {"far"}, {"east.prices.ibm"}}}));
    EXPECT_EQ(eastInterest("east.prices.ibm"), r.fromEast);
    forgetSent();
    r.interest(false);
    settle();
    EXPECT_EQ(subsSent(), (std::vector<SubMsg>{{kP1, "bcan", {"far"}, {"east.prices.ibm"}}}));
    EXPECT_FALSE(eastInterest("east.prices.ibm"));
    EXPECT_EQ(subNodes(), 0u) << "an empty node is freed";
  }
  EXPECT_TRUE(log.contains("Received subscription for [east.prices.ibm] from local zone " + west_))
      << log.text();
  EXPECT_TRUE(log.contains("Received subscription for [east.prices.ibm] from border router " + kP2 +
                           " for zone far."));
  EXPECT_TRUE(log.contains("Sending subscription for [east.prices.ibm] to border router " + kP1 +
                           " for zone far."));
  EXPECT_TRUE(log.contains("Sending subscription for [east.prices.ibm] to local zone " + east_));
  // A subject no path brings goes nowhere.
  forgetSent();
  listen("west", "other.x", true);
  settle();
  EXPECT_TRUE(subsSent().empty());
  EXPECT_FALSE(eastInterest("other.x"));
}

// Interest that keeps coming, one subject every 0.05 s, does not hold the
// changed-subscriptions check back: its timer runs on from the first
// subject, 10 subjects a 0.2 s, and what comes meanwhile joins its walk.
TEST_F(BorderSubscriptions, TheCheckRunsOnWhileInterestKeepsComing) {
  paths();
  forgetSent();
  auto subscribed = [&] {
    size_t n = 0;
    for (const SubMsg& m : subsSent())
      n += m.to == kP1 && m.rtype == "bsub" ? m.subjects.size() : 0;
    return n;
  };
  for (int i = 0; i < 40; ++i) {
    listen("west", ("east.prices.s" + std::to_string(i)).c_str(), true);
    VirtualTimers::advance(0.05);
  }
  // 2 s in: the check has run every 0.2 s since 0.2 s after the first
  // subject, and only the last few wait for its next run.
  EXPECT_GE(subscribed(), 30u);
  settle();
  EXPECT_EQ(subscribed(), 40u);
}

// The dump shows what was received, imported and sent.
TEST_F(BorderSubscriptions, TheDumpShowsTheBorderTables) {
  paths();
  listen("west", "east.prices.ibm", true);
  from(kP2, "bsub", sub({"far"}, {"east.prices.ibm"}));
  settle();
  LogCapture log;
  routerDumpTables("sub:1:east.>");
  const std::string s = "1: Subject [east.prices.ibm]: ";
  for (const std::string& line : {
           s + "received subscription for far from " + kP2 + ".",
           s + "received subscription for l:" + west_ + " from " + ownBr("west") + ".",
           s + "best importer in " + west_ + " from far.",
           s + "sent subscription for far through " + kP1 + ".",
           s + "sent subscription to instance f:east:br.",
       })
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  LogCapture routingOnly;
  routerDumpTables("sub:0:east.>");
  EXPECT_FALSE(routingOnly.contains("1: Subject [")) << routingOnly.text();
}

// A BR of west that asks for the border-routed inboxes of zone "far" for
// west becomes west's way of local unicasts to far, shown by "rt:", until
// it cancels or goes down. A form without a valid zone names none.
TEST_F(BorderSubscriptions, LocalUnicastsGoThroughTheBrThatAsked) {
  paths();
  auto unicasts = [&] {
    std::map<std::string, std::string> out;
    inZone("west", [&](RouterInstance*, BorderZone* zone) {
      for (auto& [to, peer] : zone->localUnicasts) out[to] = peer->name;
    });
    return out;
  };
  using Table = std::map<std::string, std::string>;
  const struct {
    const char* what;
    std::string subject;
    Table table;
  } rows[] = {
      {"one element", "_INBOX.1.BROUTED.1.far.>", {{"far", kP2}}},
      {"two elements", "_INBOX.1.BROUTED.2.far.away.x", {{"far.away", kP2}}},
      {"more elements than there are", "_INBOX.1.BROUTED.9.far", {}},
      {"no count", "_INBOX.1.BROUTED.x.far", {}},
      {"a wildcard for the zone", "_INBOX.1.BROUTED.1.>", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    from(kP2, "bsub", sub({west_}, {r.subject}));
    settle();
    EXPECT_EQ(unicasts(), r.table);
    from(kP2, "bcan", sub({west_}, {r.subject}));
    settle();
    EXPECT_EQ(unicasts(), Table{});
  }
  from(kP2, "bsub", sub({west_}, {"_INBOX.1.BROUTED.1.far.>"}));
  settle();
  LogCapture log;
  routerDumpTables("rt:1");
  EXPECT_TRUE(
      log.contains("1: In zone " + west_ + " local unicasts to zone far go through " + kP2 + "."))
      << log.text();
  inZone("west", [](RouterInstance*, BorderZone* zone) {
    brPeerDown(zone->peersByName[kP2], kBrDownSilent);
  });
  EXPECT_EQ(unicasts(), Table{});
}

// West's BRs elect who imports a subject into west: the own BR exports it
// on its internal interface unless p2 announced a better path.
TEST_F(BorderSubscriptions, TheBestImporterExportsIntoTheZone) {
  // The daemon's threads read the mask as it changes.
  const zoxqm_u64 savedMask = debugMaskNow();
  __atomic_store_n(&gDaemonOptions.debugMask, savedMask | zoxqm_u64{1} << kBorderDebugTrace,
                   __ATOMIC_RELAXED);
  paths();
  auto importing = [&] {
    std::set<std::string> out;
    inZone("west", [&](RouterInstance* instance, BorderZone* zone) {
      out = zone->importing;
      for (const std::string& s : out)
        EXPECT_EQ(instance->slots[1].exportAt.count(s), 1u) << "exported on the internal interface";
    });
    return out;
  };
  EXPECT_EQ(importing(), (std::set<std::string>{"east.prices.>", "east.>"}));
  LogCapture log;
  // p2 brings "east.prices.>" from far too, over a shorter list: it is the
  // better importer of that origin's path.
  from(kP2, "npth", npth({"east.prices.>"}, {"far"}));
  settle();
  EXPECT_EQ(importing(), (std::set<std::string>{"east.>"}));
  EXPECT_TRUE(log.contains("P: Subject [east.prices.>]: " + kP2 + " is better importer in " +
                           west_ + " from far."))
      << log.text();
  // Local interest in west then leaves the import to p2 and sends nothing.
  forgetSent();
  listen("west", "east.prices.ibm", true);
  settle();
  EXPECT_TRUE(subsSent().empty());
  // p2 withdraws: the own BR is the best again.
  from(kP2, "npth", npth({"east.prices.>"}, {"far"}, 1));
  settle();
  EXPECT_EQ(importing(), (std::set<std::string>{"east.prices.>", "east.>"}));
  EXPECT_EQ(subsSent(), (std::vector<SubMsg>{{kP1, "bsub", {"far"}, {"east.prices.ibm"}}}));
  __atomic_store_n(&gDaemonOptions.debugMask, savedMask, __ATOMIC_RELAXED);
}

// The own BR takes the import of a path into west only once the path has
// gone to p2: until then p2 cannot know, may import the subject itself,
// and both would bring the data into west. Here p2 brings the same path
// (a list of the same length) and the own BR wins the tie.
TEST_F(BorderSubscriptions, APeerKeepsTheImportUntilItKnowsTheOwnPath) {
  twoZones();
  const std::shared_ptr<BorderPeer> p2 = peerOf("west", kP2);
  p2->preferred = false;
  // Nothing goes to p2 until it gives tokens back.
  p2->unackedNamePaths = kPathSendLimit;
  const auto importing = [&] {
    std::set<std::string> out;
    inZone("west", [&](RouterInstance*, BorderZone* zone) { out = zone->importing; });
    return out;
  };
  policy("east", "west", "east.>", true);
  from(kP1, "npth", npth({"east.prices.>"}, {"far"}));
  settle();
  EXPECT_EQ(importing(), std::set<std::string>{}) << "p2 has not heard of the path";
  from(kP2, "npth", npth({"east.prices.>"}, {"far", east_}));
  settle();
  EXPECT_EQ(importing(), std::set<std::string>{}) << "p2 has its own, not the own BR's";
  from(kP2, "fcack", [](zoxqmMsg m) {
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "fctp", "npth", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "fctk", kPathSendLimit, 0));
  });
  settle();
  EXPECT_EQ(importing(), std::set<std::string>{"east.prices.>"});
  // Were p2 the preferred one, it would keep the import.
  p2->preferred = true;
  from(kP2, "npth", npth({"east.prices.>"}, {"far", east_}, 1));
  from(kP2, "npth", npth({"east.prices.>"}, {"far", east_}));
  settle();
  EXPECT_EQ(importing(), std::set<std::string>{});
}

// While p2 brings the subject into west (its internal interface exports
// it), the own BR, better or not, does not start importing it too; it
// starts once p2's export is gone.
TEST_F(BorderSubscriptions, TheImportWaitsUntilAnotherBrGivesItUp) {
  twoZones();
  const auto importing = [&] {
    std::set<std::string> out;
    inZone("west", [&](RouterInstance*, BorderZone* zone) { out = zone->importing; });
    return out;
  };
  const auto p2Exports = [&](std::vector<std::string> subjects) {
    inZone("west", [&](RouterInstance* instance, BorderZone*) {
      const LinkStateDb& db = linkState(instance);
      auto it = db.nodeIndex.find(kP2);
      ASSERT_NE(it, db.nodeIndex.end());
      setNodeExports(instance, it->second, subjects);
    });
    settle();
  };
  p2Exports({"east.prices.>"});
  policy("east", "west", "east.>", true);
  from(kP1, "npth", npth({"east.prices.>"}, {"far"}));
  settle();
  EXPECT_EQ(importing(), std::set<std::string>{});
  p2Exports({});
  EXPECT_EQ(importing(), std::set<std::string>{"east.prices.>"});
  // Once importing, the own BR keeps it whatever p2 exports.
  p2Exports({"east.prices.>"});
  EXPECT_EQ(importing(), std::set<std::string>{"east.prices.>"});
}

// At most 1,024 bsub/bcan wait for an "fcack" at one peer; what is queued
// meanwhile goes as tokens come back, and a subscription and a cancel of
// one entry queued together never go at all.
TEST_F(BorderSubscriptions, TokensBoundWhatIsInFlight) {
  paths();
  peerOf("east", kP1)->unackedSubscriptions = kSubscriptionSendLimit;
  forgetSent();
  listen("west", "east.prices.a", true);
  settle();
  listen("west", "east.prices.a", false);
  listen("west", "east.prices.b", true);
  settle();
  EXPECT_TRUE(subsSent().empty());
  fcack(kP1, "bcan", 2);
  EXPECT_EQ(subsSent(), (std::vector<SubMsg>{{kP1, "bsub", {"far"}, {"east.prices.b"}}}))
      << "a's subscription and cancel annihilated";
  EXPECT_EQ(peerOf("east", kP1)->unackedSubscriptions, kSubscriptionSendLimit - 1);
  // One token back lets exactly one more go, cancels first.
  peerOf("east", kP1)->unackedSubscriptions = kSubscriptionSendLimit;
  forgetSent();
  listen("west", "east.prices.c", true);
  listen("west", "east.prices.b", false);
  settle();
  fcack(kP1, "bsub", 1);
  EXPECT_EQ(subsSent(), (std::vector<SubMsg>{{kP1, "bcan", {"far"}, {"east.prices.b"}}}));
  fcack(kP1, "bsub", 1);
  EXPECT_EQ(subsSent().size(), 2u);
  EXPECT_EQ(subsSent().back(), (SubMsg{kP1, "bsub", {"far"}, {"east.prices.c"}}));
}

// Peer input: malformed bsub/bcan change nothing; what a peer asked for
// goes when it goes, and memory returns.
TEST_F(BorderSubscriptions, PeerInputIsBoundedAndGoesWithThePeer) {
  paths();
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("z" + std::to_string(i));
  struct Row {
    const char* what;
    const char* rtype;
    std::function<void(zoxqmMsg)> body;
  };
  const std::vector<Row> rows = {
      {"no srcl", "bsub",
       [](zoxqmMsg m) {
         zoxqmMsg subl = nullptr;
         ASSERT_QM_OK(zoxqmMsg_Create(&subl));
         ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(subl, nullptr, "east.prices.x", 0));
         ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "subl", subl, 0));
         zoxqmMsg_Destroy(subl);
       }},
      {"no zones", "bsub", sub({}, {"east.prices.x"})},
      {"an empty zone name", "bsub", sub({""}, {"east.prices.x"})},
      {"300 zones", "bsub", sub(many, {"east.prices.x"})},
      {"a cancel of an unknown subject", "bcan", sub({"far"}, {"east.prices.never"})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    from(kP2, r.rtype, r.body);
    EXPECT_EQ(subNodes(), 0u);
    EXPECT_FALSE(peerOf("west", kP2)->down);
  }
  // Many subjects from p2, of which p1's tokens let 200 go; then p2 goes
  // down: its interest goes with it.
  keepAlive();
  std::vector<std::string> subjects;
  for (int i = 0; i < 600; ++i) subjects.push_back("east.prices.s" + std::to_string(i));
  peerOf("east", kP1)->unackedSubscriptions = kSubscriptionSendLimit - 200;
  forgetSent();
  from(kP2, "bsub", sub({"far"}, subjects));
  EXPECT_EQ(subNodes(), 600u);
  settle();
  EXPECT_EQ(peerOf("east", kP1)->unackedSubscriptions, kSubscriptionSendLimit);
  EXPECT_EQ(subsSent().size(), 200u);
  inZone("west", [](RouterInstance*, BorderZone* zone) {
    brPeerDown(zone->peersByName[kP2], kBrDownSilent);
  });
  EXPECT_EQ(subNodes(), 600u) << "kept until the checks cancel what was sent";
  keepAlive({kP1, kP3});
  settle();
  EXPECT_EQ(subNodes(), 0u);
  inBorder([](BorderState* b) { EXPECT_TRUE(b->subs.changed.empty()); });
  // Every bsub that went is cancelled as tokens come back; what had not
  // gone never goes.
  fcack(kP1, "bsub", kSubscriptionSendLimit);
  EXPECT_FALSE(peerOf("east", kP1)->down);
  size_t bsubs = 0, bcans = 0;
  for (const SubMsg& m : subsSent()) (m.rtype == "bsub" ? bsubs : bcans)++;
  EXPECT_EQ(bsubs, bcans);
  EXPECT_TRUE(peerOf("east", kP1)->pendingSubs[0].empty());
  EXPECT_TRUE(peerOf("east", kP1)->pendingSubs[1].empty());
}

}  // namespace
