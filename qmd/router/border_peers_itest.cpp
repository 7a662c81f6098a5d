// ctest-labels: integration concurrency
// ctest-timeout: 300
// Border peers in one zone of a border router on the daemon core of this
// process, in router time: discovery from the zone's database, the
// sequenced stream and its breaks, the DR election and the slots on the BD
// subjects, and border messages that break the rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "border_fixture.hpp"
#include "log_capture.hpp"
#include "qmd/router/router_floods.h"

namespace {

const std::string kP1 = "i:/br:p1";
const std::string kP2 = "i:/br:p2";

class BorderPeers : public BorderFixture {
 protected:
  // East with two other BRs reachable in its database.
  void zoneOfThree() {
    addLan("east", kEast);
    reach("east", kP1, true);
    reach("east", kP2, true);
    inZone("east", [](RouterInstance*, BorderZone* zone) { brDiscoverPeers(zone); });
  }
  std::shared_ptr<BorderPeer> peer(const std::string& name) {
    std::shared_ptr<BorderPeer> found;
    inZone("east", [&](RouterInstance*, BorderZone* zone) {
      auto it = zone->peersByName.find(name);
      if (it != zone->peersByName.end()) found = it->second;
    });
    return found;
  }
  // p1's first bhello: its stream starts (guid 1, cid 100).
  void p1Up() {
    Border b;
    b.name = kP1;
    dispatch("east", b);
  }
};

TEST_F(BorderPeers, BordersRoutersInTheDatabaseAreFoundAndLostByName) {
  LogCapture log;
  zoneOfThree();
  ASSERT_NE(peer(kP1), nullptr);
  ASSERT_NE(peer(kP2), nullptr);
  EXPECT_FALSE(peer(kP1)->guidKnown);
  EXPECT_EQ(peer(kP1)->destination.substr(0, 7), "_INBOX.");
  EXPECT_NE(peer(kP1)->destination.find(".ROUTED.1.br:p1._INBOX.1.BPROTO"), std::string::npos)
      << peer(kP1)->destination;
  p1Up();
  EXPECT_TRUE(log.contains("BR up: " + kP1 + ".")) << log.text();
  // Unreachable now: an identified peer goes with reason 6, and a fresh
  // record of its name waits for it.
  reach("east", kP1, false);
  inZone("east", [](RouterInstance*, BorderZone* zone) { brDiscoverPeers(zone); });
  EXPECT_TRUE(log.contains("BR down: " + kP1 + ": 6.")) << log.text();
  ASSERT_NE(peer(kP1), nullptr);
  EXPECT_FALSE(peer(kP1)->guidKnown);
}

// Each row: what p1 sends after its stream started (or before, when
// `started` is false), and the reason it is taken down with (0 none).
TEST_F(BorderPeers, StreamRulesTakeBreakingPeersDown) {
  struct Step {
    Border msg;
    bool sendData = false;  // the own side sends p1 data first
  };
  struct Row {
    const char* what;
    bool started;
    std::vector<Step> steps;
    int reason;
    bool up;                    // logged "BR up" again after the steps
    zoxqm_u64 peerSeq = ~0ull;  // p1's last sequence number afterwards
  };
  Border data;
  data.rtype = "npth";
  auto with = [](Border b, zoxqm_u64 cid, zoxqm_u64 seqno) {
    b.cid = cid;
    b.seqno = seqno;
    return b;
  };
  Border hello;
  hello.name = kP1;
  Border restart = hello;
  restart.cid = 300;
  Border answer = restart;
  answer.rcid = 12345;  // not the own side's id
  const Row rows[] = {
      {"next in order", true, {{with(data, 100, 2)}}, 0, false, 2},
      {"duplicate ignored", true, {{with(data, 100, 2)}, {with(data, 100, 2)}}, 0, false, 2},
      {"gap", true, {{with(data, 100, 3)}}, kBrDownStreamError, false},
      {"higher cid", true, {{with(data, 101, 2)}}, kBrDownStreamError, false},
      {"lower cid ignored", true, {{with(data, 99, 2)}}, 0, false, 1},
      {"data at seqno 1", true, {{with(data, 100, 1)}}, 0, false, 1},
      {"restart after data", true, {{with(data, 100, 2)}, {restart}}, kBrDownRestarted, true},
      {"restart before data", true, {{restart}}, 0, true, 1},
      {"restart of a stream with data", true, {{answer, true}}, kBrDownStreamRestart, true},
      {"answer to another stream", true, {{answer}}, 0, false, 1},
      {"data from an unknown sender", false, {{with(data, 100, 2)}}, 0, false},
      {"bhello naming no known BR",
       false,
       {{[] {
         Border b;
         b.name = "i:/br:nobody";
         return b;
       }()}},
       0,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    zoneOfThree();
    if (row.started) p1Up();
    LogCapture log;
    for (const Step& step : row.steps) {
      if (step.sendData)
        inZone("east", [&](RouterInstance*, BorderZone* zone) {
          zoxqmMsg m = nullptr;
          ASSERT_QM_OK(zoxqmMsg_Create(&m));
          ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "rtype", "npth", 0));
          brSend(zone->peersByName[kP1].get(), m, false);
          zoxqmMsg_Destroy(m);
        });
      dispatch("east", step.msg);
    }
    const std::string down = "BR down: " + kP1 + ": ";
    if (row.reason != 0)
      EXPECT_TRUE(log.contains(down + std::to_string(row.reason) + ".")) << log.text();
    else
      EXPECT_FALSE(log.contains(down)) << log.text();
    EXPECT_EQ(log.contains("BR up: " + kP1), row.up) << log.text();
    std::shared_ptr<BorderPeer> p1 = peer(kP1);
    ASSERT_NE(p1, nullptr);
    if (row.peerSeq != ~0ull) {
      EXPECT_EQ(p1->peerSeq, row.peerSeq);
    }
    if (!row.started && !row.up) {
      EXPECT_FALSE(p1->guidKnown);
    }
    ASSERT_QM_OK(removeLocalNetwork("br", "east"));
    forgetSent();
  }
}

TEST_F(BorderPeers, StartOfAStreamIsAnsweredWithItsId) {
  zoneOfThree();
  p1Up();
  zoxqmMsg answer = lastSentTo(kP1);
  ASSERT_NE(answer, nullptr);
  const char* rtype = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(answer, "rtype", &rtype, 0));
  EXPECT_STREQ(rtype, "bhello");
  EXPECT_EQ(u64(answer, "rcid"), 100u);
  EXPECT_EQ(u64(answer, "seqno"), 1u);
  const zoxqm_u64 myCid = u64(answer, "cid");
  // p1 answers in turn with our id: accepted, and the stream goes on.
  Border back;
  back.name = kP1;
  back.cid = 100;
  back.seqno = 2;
  back.rcid = myCid;
  dispatch("east", back);
  EXPECT_EQ(peer(kP1)->peerSeq, 2u);
  // Messages to a peer that went down are not sent.
  const size_t before = sent().size();
  inZone("east", [](RouterInstance*, BorderZone* zone) {
    std::shared_ptr<BorderPeer> old = zone->peersByName[kP1];
    (void)brPeerDown(old, kBrDownSilent);
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    brSend(old.get(), m, true);
    zoxqmMsg_Destroy(m);
  });
  EXPECT_EQ(sent().size(), before);
}

// Who is elected: (claims, priority, guid) of p1 and p2 against the own BR
// (priority 10, a guid between the two extremes below).
TEST_F(BorderPeers, ElectionPrefersClaimsThenPriorityThenGuid) {
  struct Br {
    bool claims;
    zoxqm_u32 prio;
    bool highGuid;
    bool known = true;  // guid and zone name known
  };
  struct Row {
    const char* what;
    Br p1, p2;
    std::string want;  // "" the own BR
  } rows[] = {
      {"greatest guid", {false, 10, true}, {false, 10, false}, kP1},
      {"own guid greatest", {false, 10, false}, {false, 10, false}, ""},
      {"claimant beats higher priority", {false, 20, true}, {true, 5, false}, kP2},
      {"priority beats guid", {false, 20, false}, {false, 10, true}, kP1},
      {"unidentified BR does not count", {false, 50, true, false}, {false, 10, false}, ""},
  };
  zoneOfThree();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    inZone("east", [&](RouterInstance*, BorderZone* zone) {
      const std::pair<const std::string*, const Br*> brs[] = {{&kP1, &row.p1}, {&kP2, &row.p2}};
      for (auto [name, br] : brs) {
        BorderPeer& p = *zone->peersByName[*name];
        p.claimsDr = br->claims;
        p.priority = br->prio;
        p.guidKnown = br->known;
        p.guidText = br->highGuid ? std::string(32, 'F') : std::string(32, '0');
        p.zoneName = br->known ? zone->name : "";
      }
      checkDesignatedRouter(zone);
      ASSERT_NE(zone->dr, nullptr);
      EXPECT_EQ(zone->dr->name, row.want.empty() ? zone->self->name : row.want);
    });
  }
}

// The DR numbers a zone of three; a BR keeps a free slot it reported, and
// the subjects shrink when a BR goes.
TEST_F(BorderPeers, TheDesignatedRouterNumbersTheZone) {
  zoneOfThree();
  inZone("east", [&](RouterInstance*, BorderZone* zone) {
    for (const std::string* name : {&kP1, &kP2}) {
      BorderPeer& p = *zone->peersByName[*name];
      p.guidKnown = true;
      p.guidText = std::string(32, '0');
      p.zoneName = zone->name;
    }
    zone->peersByName[kP2]->slot = 3;  // reported
    checkDesignatedRouter(zone);
    EXPECT_EQ(zone->dr, zone->self);
    EXPECT_EQ(zone->brCount, 3u);
    EXPECT_EQ(zone->self->slot, 1u);
    EXPECT_EQ(zone->peersByName[kP2]->assignedSlot, 3u);
    EXPECT_EQ(zone->peersByName[kP1]->assignedSlot, 2u);
    EXPECT_EQ(zone->sendSubject, "_QMRD.BD.1.0.0.0");
    EXPECT_EQ(zone->listenSubject, "_QMRD.BD.1.1.*.*");
  });
  zoxqmMsg toP1 = lastSentTo(kP1);
  ASSERT_NE(toP1, nullptr);
  EXPECT_EQ(u64(toP1, "brcnt"), 3u);
  EXPECT_EQ(u64(toP1, "aslt"), 2u);
  inZone("east", [&](RouterInstance*, BorderZone* zone) {
    (void)brPeerDown(zone->peersByName[kP2], kBrDownSilent);
    checkDesignatedRouter(zone);
    EXPECT_EQ(zone->brCount, 2u);
    EXPECT_EQ(zone->sendSubject, "_QMRD.BD.1.0.0");
  });
}

// A BR that is not DR takes its slot and the count from the DR only.
TEST_F(BorderPeers, SlotsComeOnlyFromTheDesignatedRouter) {
  zoneOfThree();
  p1Up();
  std::string zoneName;
  inZone("east", [&](RouterInstance*, BorderZone* zone) {
    zoneName = zone->name;
    BorderPeer& p1 = *zone->peersByName[kP1];
    p1.guidText = std::string(32, 'F');  // p1 is elected
    p1.claimsDr = true;
    p1.zoneName = zone->name;
    checkDesignatedRouter(zone);
    ASSERT_EQ(zone->dr->name, kP1);
  });
  struct Row {
    const char* what;
    const std::string* from;
    zoxqm_u32 count, slot;
    zoxqm_u32 wantCount;
    std::string wantListen;
  } rows[] = {
      {"from a non-DR", &kP2, 3, 2, 1, "_QMRD.BD.1.*"},
      {"slot above the count", &kP1, 3, 4, 3, "_QMRD.BD.1.*.*.*"},
      {"count beyond the subjects", &kP1, 255, 2, 3, "_QMRD.BD.1.*.*.*"},
      {"from the DR", &kP1, 3, 2, 3, "_QMRD.BD.1.*.1.*"},
  };
  zoxqm_u64 seq = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Border b;
    b.name = *row.from;
    b.more = [&](zoxqmMsg m) {
      EXPECT_QM_OK(zoxqmMsg_AddU8Ex(m, "brcnt", static_cast<zoxqm_u8>(row.count), 0));
      EXPECT_QM_OK(zoxqmMsg_AddU8Ex(m, "aslt", static_cast<zoxqm_u8>(row.slot), 0));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dr", kP1.c_str(), 0));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "zone", zoneName.c_str(), 0));
    };
    if (row.from == &kP2) {
      // p2's stream starts with it.
      b.guidLow = 2;
    } else {
      b.seqno = seq++;
    }
    dispatch("east", b);
    inZone("east", [&](RouterInstance*, BorderZone* zone) {
      checkDesignatedRouter(zone);
      EXPECT_EQ(zone->brCount, row.wantCount);
      EXPECT_EQ(zone->listenSubject, row.wantListen);
    });
  }
}

// With checks kept scheduled, the DR check repeats after 5, 5, 10, 15 and
// 20 s; a DR check unschedules every path and subscription check.
TEST_F(BorderPeers, DrChecksRepeatAtGrowingIntervals) {
  addLan("east", kEast);
  std::vector<double> at;
  const double start = VirtualTimers::now;
  zoxqm_u64 seen = 0;
  while (at.size() < 6 && VirtualTimers::now - start < 200) {
    VirtualTimers::advance(0.5);
    zoxqm_u64 n = 0;
    inZone("east", [&](RouterInstance*, BorderZone* zone) { n = zone->drChecksRun; });
    if (n == seen) continue;
    seen = n;
    at.push_back(VirtualTimers::now - start);
    inZone("east", [](RouterInstance*, BorderZone* zone) { brScheduleDrCheck(zone, 99); });
  }
  ASSERT_EQ(at.size(), 6u);
  EXPECT_NEAR(at[0], 37, 0.6);
  const double wanted[] = {5, 5, 10, 15, 20};
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(at[i + 1] - at[i], wanted[i], 0.6) << i;
  // Let the last pending check run, then schedule a path check.
  VirtualTimers::advance(30);
  inBorder([](BorderState* b) {
    ASSERT_EQ(b->drChecksPending, 0u);
    brScheduleCheck(4, 0);
    EXPECT_TRUE(b->checks[4].scheduled);
  });
  inZone("east", [](RouterInstance*, BorderZone* zone) { brScheduleDrCheck(zone, 98); });
  inBorder([](BorderState* b) {
    for (const BorderCheck& c : b->checks) EXPECT_FALSE(c.scheduled) << c.kind;
    brScheduleCheck(4, 0);
    EXPECT_FALSE(b->checks[4].scheduled) << "refused while a DR check is pending";
  });
}

// Border messages from anything that can publish to the inbox: each is
// dropped or handled, and what a flood of them leaves behind is bounded.
TEST_F(BorderPeers, MalformedAndHostileMessagesAreDropped) {
  zoneOfThree();
  p1Up();
  auto drop = [](const char* name) {
    return [name](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_RemoveFieldEx(m, name, 0)); };
  };
  auto retype = [](const char* name) {
    return [name](zoxqmMsg m) {
      EXPECT_QM_OK(zoxqmMsg_RemoveFieldEx(m, name, 0));
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, name, "7", 0));
    };
  };
  struct Row {
    const char* what;
    std::function<void(zoxqmMsg)> change;
    const char* subject = "_INBOX.1.BPROTO";
  } rows[] = {
      {"no guid", drop("guid")},
      {"no cid", drop("cid")},
      {"no seqno", drop("seqno")},
      {"no dname", drop("dname")},
      {"no rtype", drop("rtype")},
      {"guid as text", retype("guid")},
      {"cid as text", retype("cid")},
      {"seqno as text", retype("seqno")},
      {"guid of 1",
       [](zoxqmMsg m) {
         const zoxqm_u64 one[1] = {1};
         EXPECT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "guid", 0));
         EXPECT_QM_OK(zoxqmMsg_AddU64ArrayEx(m, "guid", one, 1, 0));
       }},
      {"guid of 3",
       [](zoxqmMsg m) {
         const zoxqm_u64 three[3] = {0, 1, 2};
         EXPECT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "guid", 0));
         EXPECT_QM_OK(zoxqmMsg_AddU64ArrayEx(m, "guid", three, 3, 0));
       }},
      {"dname of another router",
       [](zoxqmMsg m) {
         EXPECT_QM_OK(zoxqmMsg_RemoveFieldEx(m, "dname", 0));
         EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "dname", "i:/br:other", 0));
       }},
      {"not a border inbox", nullptr, "_INBOX.1.OTHER"},
      {"routed to nowhere", nullptr, "_INBOX.0A000001.ROUTED.1.br:nowhere._INBOX.1.BPROTO"},
      {"bad routed count", nullptr, "_INBOX.0A000001.ROUTED.9.x._INBOX.1.BPROTO"},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Border b;
    b.rtype = "npth";
    b.seqno = 5;  // a gap, had it been accepted
    zoxqmMsg m = borderMessage(b, ownBr("east"));
    if (row.change) row.change(m);
    dispatch("east", m, row.subject);
  }
  EXPECT_FALSE(log.contains("BR down")) << log.text();
  EXPECT_EQ(peer(kP1)->peerSeq, 1u);
  // Sequence numbers at the edges, and a zone-down bhello from nobody.
  Border top;
  top.rtype = "npth";
  top.seqno = ~0ull;
  dispatch("east", top);
  EXPECT_TRUE(log.contains("BR down: " + kP1 + ": 5.")) << log.text();
  Border gone;
  gone.guidLow = 77;
  gone.name = "i:/br:nobody";
  gone.more = [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "flgs", 1, 0)); };
  dispatch("east", gone);
  // 10,000 guids that claim p2's name: one record stays.
  for (zoxqm_u64 g = 1000; g < 11000; ++g) {
    Border claim;
    claim.guidLow = g;
    claim.name = kP2;
    dispatch("east", claim);
  }
  inZone("east", [](RouterInstance*, BorderZone* zone) {
    EXPECT_EQ(zone->peersByName.size(), 2u);
    EXPECT_LE(zone->peersByGuid.size(), 2u);
  });
  forgetSent();
}

// A message that carries "fctk" or "fcep" is answered with an "fcack" of
// its type ("fcep" returning no tokens); an "fcack" is never answered, and
// gives back at most what is outstanding, so no count wraps.
TEST_F(BorderPeers, FlowControlIsAnsweredAndTokensNeverWrap) {
  zoneOfThree();
  p1Up();
  zoxqm_u64 seqno = 1;
  auto from = [&](const std::string& rtype, std::function<void(zoxqmMsg)> more) {
    Border b;
    b.rtype = rtype;
    b.seqno = ++seqno;
    b.more = std::move(more);
    forgetSent();
    dispatch("east", b);
    return lastSentTo(kP1);
  };
  auto text = [](zoxqmMsg m, const char* name) {
    const char* t = nullptr;
    return m != nullptr && zoxqmMsg_GetStringEx(m, name, &t, 0) == ZOXQM_OK && t != nullptr
               ? std::string(t)
               : std::string();
  };
  struct Case {
    const char* what;
    std::string rtype;
    std::function<void(zoxqmMsg)> more;
    bool answered;
    zoxqm_u64 fctk, fcep;  // ~0: absent
  };
  const Case cases[] = {
      {"a token", "npth", [](zoxqmMsg m) { (void)zoxqmMsg_AddU32Ex(m, "fctk", 1, 0); }, true, 1,
       ~0ull},
      {"fcep", "bsub",
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddU32Ex(m, "fctk", 1, 0);
         (void)zoxqmMsg_AddU32Ex(m, "fcep", 7, 0);
       },
       true, 0, 7},
      {"neither", "gpth", [](zoxqmMsg) {}, false, 0, 0},
      {"an fcack", "fcack",
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "fctp", "npth", 0);
         (void)zoxqmMsg_AddU32Ex(m, "fctk", 1, 0);
       },
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zoxqmMsg answer = from(c.rtype, c.more);
    if (!c.answered) {
      EXPECT_EQ(answer, nullptr);
      continue;
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(text(answer, "rtype"), "fcack");
    EXPECT_EQ(text(answer, "fctp"), c.rtype);
    EXPECT_EQ(u64(answer, "fctk"), c.fctk);
    EXPECT_EQ(u64(answer, "fcep"), c.fcep);
  }
  // Outstanding: 3 name paths. A huge and repeated fcack takes it to 0,
  // not around; one without "fctp" or of another type changes nothing.
  peer(kP1)->unackedNamePaths = 3;
  peer(kP1)->unackedSubscriptions = 5;
  for (int i = 0; i < 3; ++i)
    (void)from("fcack", [](zoxqmMsg m) {
      (void)zoxqmMsg_AddStringEx(m, "fctp", "npth", 0);
      (void)zoxqmMsg_AddU32Ex(m, "fctk", 0xFFFFFFFFu, 0);
    });
  EXPECT_EQ(peer(kP1)->unackedNamePaths, 0u);
  (void)from("fcack", [](zoxqmMsg m) { (void)zoxqmMsg_AddU32Ex(m, "fctk", 2, 0); });
  (void)from("fcack", [](zoxqmMsg m) {
    (void)zoxqmMsg_AddStringEx(m, "fctp", "what", 0);
    (void)zoxqmMsg_AddU32Ex(m, "fctk", 2, 0);
  });
  EXPECT_EQ(peer(kP1)->unackedSubscriptions, 5u);
  (void)from("fcack", [](zoxqmMsg m) {
    (void)zoxqmMsg_AddStringEx(m, "fctp", "bcan", 0);
    (void)zoxqmMsg_AddU32Ex(m, "fctk", 2, 0);
  });
  EXPECT_EQ(peer(kP1)->unackedSubscriptions, 3u) << "bsub and bcan share one count";
  EXPECT_FALSE(peer(kP1)->down);
}

}  // namespace

namespace {

// Floods cross into the router's other zones once: p1 in east's zone
// hands one on and p2 in west's zone gets it with its hop counted, on its
// own stream; nobody in east's zone gets it back; an id relayed before is
// not relayed again until the router's flood-id memory lets it go (or the
// bound pushes it out); 64 hops or more, or no id, end it.
TEST_F(BorderPeers, FloodsCrossIntoTheOtherZonesOnce) {
  addLan("east", kEast);
  addLan("west", kWest);
  reach("east", kP1, true);
  reach("west", kP2, true);
  for (const char* lan : {"east", "west"})
    inZone(lan, [](RouterInstance*, BorderZone* zone) { brDiscoverPeers(zone); });
  zoxqm_u64 seqno = 1, cid = 100;
  // Both streams (re)start.
  auto bothUp = [&] {
    Border up;
    up.name = kP1;
    up.cid = cid;
    dispatch("east", up);
    up.name = kP2;
    up.guidLow = 2;
    up.cid = cid + 1;
    dispatch("west", up);
    seqno = 1;
  };
  bothUp();
  auto ourCid = [&] {
    zoxqm_u64 c = 0;
    inZone("west", [&](RouterInstance*, BorderZone* zone) { c = zone->peersByName[kP2]->myCid; });
    return c;
  };
  // A flood from p1 (hop, rid; -1 leaves it out), with its origin's guid
  // in its body when `origin` is set; what p2 got, or NULL.
  auto flood = [&](int hop, long long rid, bool origin = false) -> zoxqmMsg {
    Border b;
    b.rtype = "f_id";
    b.seqno = ++seqno;
    b.cid = cid;
    if (origin)
      b.body = [](zoxqmMsg m) {
        const zoxqm_u64 guid[2] = {5, 6};
        ASSERT_QM_OK(zoxqmMsg_AddU64ArrayEx(m, "guid", guid, 2, 0));
      };
    b.more = [&](zoxqmMsg m) {
      if (hop >= 0) ASSERT_QM_OK(zoxqmMsg_AddU8Ex(m, "hop", static_cast<zoxqm_u8>(hop), 0));
      if (rid >= 0) ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "rid", static_cast<zoxqm_u32>(rid), 0));
    };
    forgetSent();
    dispatch("east", b);
    for (const Sent& s : sent()) EXPECT_NE(s.to, kP1) << "a flood back into its own zone";
    return lastSentTo(kP2);
  };
  const struct {
    const char* what;
    int hop;
    long long rid;
    bool relayed;
  } rows[] = {
      {"first of its id", 1, 7, true},          {"the same id again", 1, 7, false},
      {"one below the hop limit", 63, 8, true}, {"at the hop limit", 64, 9, false},
      {"far beyond it", 255, 10, false},        {"the id of a dropped one", 1, 9, true},
      {"without an id", 1, -1, false},          {"without a hop", -1, 11, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    zoxqmMsg got = flood(r.hop, r.rid);
    ASSERT_EQ(got != nullptr, r.relayed);
    if (got == nullptr) continue;
    EXPECT_EQ(u64(got, "hop"), static_cast<zoxqm_u64>(r.hop + 1)) << "the flood's hop comes first";
    EXPECT_EQ(u64(got, "rid"), static_cast<zoxqm_u64>(r.rid));
    EXPECT_EQ(u64(got, "cid"), ourCid()) << "p2's own stream, not p1's";
    const char* dname = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(got, "dname", &dname, 0));
    EXPECT_EQ(std::string(dname), kP2);
  }
  inBorder([](BorderState* b) { EXPECT_EQ(b->floodsDroppedAtHopLimit, 2u); });
  // An identity flood keeps its origin's guid, by which its origin knows
  // it when it comes back through another zone; only p1's stream guid
  // gives way to the own one.
  {
    zoxqmMsg got = flood(1, 12, true);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(guidFieldCount(got), 2);
    zoxqmMsgField f;
    ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(got, "guid", &f, 1));
    ASSERT_EQ(f.count, 2u);
    EXPECT_EQ(static_cast<const zoxqm_u64*>(f.data.array)[0], 5u);
    EXPECT_EQ(static_cast<const zoxqm_u64*>(f.data.array)[1], 6u);
    BorderGuid own;
    inZone("west", [&](RouterInstance*, BorderZone* zone) { own = zone->self->guid; });
    ASSERT_TRUE(lastGuidField(got, &f));
    EXPECT_EQ(static_cast<const zoxqm_u64*>(f.data.array)[1], own.low) << "the stream's own guid";
    got = flood(1, 13);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(guidFieldCount(got), 1) << "p1's stream guid is not passed on";
  }
  // Remembered for a day (the peers went silent meanwhile and start
  // again), then relayed again.
  VirtualTimers::advance(kFloodIdSeconds + 1);
  cid = 300;
  bothUp();
  EXPECT_NE(flood(1, 7), nullptr);
  // At most the bound is remembered: the oldest goes first.
  setRelayedFloodBound(2);
  for (long long rid : {20, 21, 22}) ASSERT_NE(flood(1, rid), nullptr);
  EXPECT_NE(flood(1, 20), nullptr) << "the oldest was forgotten";
  EXPECT_EQ(flood(1, 22), nullptr);
  inBorder([](BorderState* b) { EXPECT_LE(b->relayedFloods.size(), 2u); });
  setRelayedFloodBound(0);
}

}  // namespace
