// ctest-labels: integration concurrency
// ctest-timeout: 300
// How the border router's interface instances appear in the link-state
// databases of a zone, on the daemon core of this process in router time:
// links read in one instance move to the node of the instance they belong
// to, links about to leave get the router's name back, the internal links
// between a zone's instances follow the zone check, and router protocol
// that one instance hands its internal interface reaches the zone's
// other instances (and no other zone's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "border_fixture.hpp"
#include "envelope_kit.hpp"
#include "link_state_fixture.hpp"
#include "qmd/router/data_paths.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_floods.h"
#include "qmd/router/subscriptions.h"

namespace {

class BorderLinks : public BorderFixture {
 protected:
  // east and west, joined into one zone whose first instance is east's.
  void joinEastAndWest() {
    addLan("east", kEast);
    addLan("west", kWest);
    reach("east", ownBr("west"), true);
    reach("west", ownBr("east"), true);
    VirtualTimers::advance(17);
    inZone("west", [&](RouterInstance*, BorderZone* zone) {
      ASSERT_EQ(zone->instances.size(), 2u);
      EXPECT_EQ(borderInterfaceOf(zone->instances.front())->iface, "east");
    });
  }

  // The cost of the link between two named nodes in `lan`'s instance
  // ("" is node 0, the router itself), or -1.
  long cost(const char* lan, const std::string& from, const std::string& to) {
    long out = -1;
    inZone(lan, [&](RouterInstance* instance, BorderZone*) {
      const int a = from.empty() ? 0 : findNode(instance, from);
      const int z = findNode(instance, to);
      LinkStateEntry* e = a < 0 || z < 0 ? nullptr : findLink(instance, a, z);
      if (e != nullptr) out = e->cost;
    });
    return out;
  }
};

TEST_F(BorderLinks, ReceivedLinksMoveToTheInstanceTheyBelongTo) {
  joinEastAndWest();
  const std::string e = ownBr("east"), w = ownBr("west");
  struct Case {
    const char* in;
    std::string start, end;
    bool taken;
    std::string wantStart, wantEnd;
  };
  const Case cases[] = {
      // The instance's own node towards a BR is the router.
      {"east", "f:east:br", w, true, "br", w},
      {"east", w, "f:east:br", true, w, "br"},
      {"west", "f:east:br", w, true, "f:east:br", w},
      // The router's link to an outside node: only the first instance.
      {"east", "br", "rz", true, "br", "rz"},
      {"west", "br", "rz", false, "", ""},
      // The router's link to another instance's interface or BR is that
      // instance's, also after a prefix up to "/".
      {"east", "br", "west", true, "f:west:br", "west"},
      {"west", "0A000001/east", "br", true, "0A000001/east", "f:east:br"},
      {"west", "br", e, true, "f:east:br", e},
      {"west", "br", w, true, "br", w},
      {"east", "ra", "rb", true, "ra", "rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + ": " + c.start + " -> " + c.end);
    inZone(c.in, [&](RouterInstance* instance, BorderZone*) {
      std::string start = c.start, end = c.end;
      EXPECT_EQ(brLinkFilter(instance, &start, &end), c.taken);
      if (!c.taken) return;
      EXPECT_EQ(start, c.wantStart);
      EXPECT_EQ(end, c.wantEnd);
    });
  }
}

TEST_F(BorderLinks, SentLinksGiveTheRouterItsNameBack) {
  joinEastAndWest();
  const std::string e = ownBr("east"), w = ownBr("west");
  // "" stands for node 0, the router.
  struct Case {
    std::string start, end, wantStart, wantEnd;
  };
  const Case cases[] = {
      {"f:west:br", w, "", w},
      {"f:west:br", "west", "", "west"},
      {"0A000001/west", "f:west:br", "0A000001/west", ""},
      {"", w, "f:west:br", w},
      {w, "", w, "f:west:br"},
      {"", e, "", e},
      {"f:west:br", "rz", "f:west:br", "rz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " -> " + c.end);
    inZone("east", [&](RouterInstance* instance, BorderZone*) {
      auto index = [&](const std::string& n) { return n.empty() ? 0 : nodeIndex(instance, n); };
      auto name = [&](int i) { return i == 0 ? std::string() : nodeName(instance, i); };
      int start = index(c.start), end = index(c.end);
      brMapLinkEnds(instance, &start, &end);
      EXPECT_EQ(name(start), c.wantStart);
      EXPECT_EQ(name(end), c.wantEnd);
    });
  }
}

TEST_F(BorderLinks, InternalLinksJoinTheZonesInstancesAndSeparateThemWhenItSplits) {
  joinEastAndWest();
  const std::string e = ownBr("east"), w = ownBr("west");
  // In the first instance every instance reaches every other's BR; each
  // instance has its own link to the others' BRs for its neighbours.
  EXPECT_EQ(cost("east", "", w), 1);
  EXPECT_EQ(cost("east", "f:west:br", e), 1);
  EXPECT_EQ(cost("west", "", e), 1);
  reach("east", w, false);
  VirtualTimers::advance(3);
  inBorder([&](BorderState* b) { ASSERT_EQ(b->zones.size(), 2u); });
  EXPECT_EQ(cost("east", "", w), static_cast<long>(kCostDown));
  EXPECT_EQ(cost("east", "f:west:br", e), static_cast<long>(kCostDown));
  EXPECT_EQ(cost("west", "", e), static_cast<long>(kCostDown));
}

// A neighbour's link to the router can reach another instance before the
// border router has made the instance of that interface: the filter takes
// it for the router itself. When the interface comes, the link moves to
// its instance's node, so the zone's BR behind it is reached and the two
// zones join at the next check.
TEST_F(BorderLinks, ALinkReadBeforeItsInterfaceCameMovesToTheNewInstance) {
  // east's database as it is read: its own link to rz, rz's to west, and
  // west's to the router, through the filter as the flood would.
  const auto receive = [&](const char* lan, std::string start, std::string end) {
    inZone(lan, [&](RouterInstance* instance, BorderZone*) {
      ASSERT_TRUE(brLinkFilter(instance, &start, &end)) << start << " -> " << end;
      const int from = nodeIndex(instance, start), to = nodeIndex(instance, end);
      LinkStateEntry* old = findLink(instance, from, to);
      (void)updateLinkState(instance, from, to, kLinkReceived, old != nullptr ? old->seqno + 1 : 1,
                            1, linkStateClock(), -1);
      (void)computeRoutes(instance);
    });
  };
  addLan("east", kEast);
  inZone("east", [&](RouterInstance* instance, BorderZone*) {
    (void)setOwnLink(instance, 0, nodeIndex(instance, "rz"), 1, 2);
  });
  receive("east", "rz", "br");
  receive("east", "rz", "west");
  receive("east", "west", "rz");
  receive("east", "west", "br");
  inZone("east", [&](RouterInstance* instance, BorderZone*) {
    EXPECT_NE(findLink(instance, findNode(instance, "west"), 0), nullptr)
        << "taken for the router itself";
  });
  addLan("west", kWest);
  EXPECT_EQ(cost("east", "west", "f:west:br"), 1);
  // Then what west's instance says of itself and its BR.
  const std::string w = ownBr("west");
  receive("east", "br", "west");
  receive("east", "br", w);
  receive("east", w, "br");
  reach("west", ownBr("east"), true);
  VirtualTimers::advance(17);
  inBorder([&](BorderState* b) { EXPECT_EQ(b->zones.size(), 1u); });
}

TEST_F(BorderLinks, RouterProtocolOnTheInternalInterfaceReachesTheZonesOtherInstances) {
  addLan("east", kEast);
  addLan("west", kWest);
  // What east hands its internal interface, as the engine does.
  auto fromEast = [&](zoxqmMsg m) {
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QM.QMRD.P"));
    inZone("east",
           [&](RouterInstance* instance, BorderZone*) { sendOnLocalNetwork(instance, 1, m); });
    zoxqmMsg_Destroy(m);
  };
  // Two zones: nothing crosses.
  fromEast(linksMessage(0, {{"qa", "qb", 1, 0, 7}}));
  EXPECT_EQ(cost("west", "qa", "qb"), -1);
  reach("east", ownBr("west"), true);
  reach("west", ownBr("east"), true);
  VirtualTimers::advance(17);
  fromEast(linksMessage(
      0, {{"qa", "qb", 2, 0, 7}, {"br", "0A000001/east", 1, 0, 3}, {"br", "rq", 1, 0, 4}}));
  EXPECT_EQ(cost("west", "qa", "qb"), 7);
  EXPECT_EQ(cost("west", "f:east:br", "0A000001/east"), 3) << "east's own link, moved";
  EXPECT_EQ(cost("west", "", "rq"), -1) << "only the first instance speaks for the router";
  // Floods cross once, with their id.
  zoxqmMsg flood = newProtocolMessage("f_xx");
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(flood, "hop", 1, 0));
  ASSERT_QM_OK(zoxqmMsg_AddU32Ex(flood, "rid", 4242, 0));
  fromEast(flood);
  inZone("west",
         [&](RouterInstance* instance, BorderZone*) { EXPECT_TRUE(floodIdKnown(instance, 4242)); });
}

// Where west's data path sends: instance and slot.
std::vector<std::pair<std::string, zoxqm_u32>>& dataSent() {
  static std::vector<std::pair<std::string, zoxqm_u32>> sent;
  return sent;
}
void watchData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg) {
  BorderInterface* iface = borderInterfaceOf(instance);
  dataSent().emplace_back(iface != nullptr ? iface->iface : instance->name, slot);
}
void everySlot(RouterInstance* instance, std::string_view, std::string_view,
               std::vector<zoxqm_u32>* out) {
  for (zoxqm_u32 k = 1; k < instance->slots.size(); ++k) out->push_back(k);
}

// Joined instances see each other's internal interfaces as local peers:
// what one asks for on its internal interface ("lsub") the other holds for
// that peer until it is withdrawn or the join ends, and data one hands its
// internal interface goes on in the other's routing domain.
TEST_F(BorderLinks, JoinedInstancesAskEachOtherAndPassDataOnThroughTheirInternalInterfaces) {
  joinEastAndWest();
  auto peerOf = [&](const char* lan, const std::string& other) -> zoxqm_u32 {
    zoxqm_u32 id = 0;
    inZone(lan, [&](RouterInstance* instance, BorderZone*) {
      LocalNetwork* internal = localNetworkOf(instance, 1);
      ASSERT_NE(internal, nullptr);
      for (auto& p : internal->peers)
        if (!p->self && !p->dead && p->routerName == other) {
          EXPECT_EQ(p->nodeName, ownBr(other == "f:east:br" ? "east" : "west"));
          id = p->peerId;
        }
    });
    return id;
  };
  const zoxqm_u32 eastInWest = peerOf("west", "f:east:br");
  ASSERT_NE(eastInWest, 0u);
  ASSERT_NE(peerOf("east", "f:west:br"), 0u);

  // East asks on its internal interface; west holds it for east's peer.
  auto fromEast = [&](const char* rtype, const char* subject) {
    zoxqmMsg m = newProtocolMessage(rtype);
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QM.QMRD.P"));
    ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "src", "rz", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "src", "nobody-knows-me", 0));
    inZone("east",
           [&](RouterInstance* instance, BorderZone*) { sendOnLocalNetwork(instance, 1, m); });
    zoxqmMsg_Destroy(m);
  };
  auto heldForEast = [&](zoxqm_u32 id) {
    zoxqm_u64 held = 0;
    inZone("west", [&](RouterInstance* instance, BorderZone*) {
      held = subscriptionsHeldBy(instance, id);
    });
    return held;
  };
  fromEast("lsub", "east.x");
  fromEast("lsub", "east.y");
  EXPECT_EQ(heldForEast(eastInWest), 2u) << "one known source, two subjects";
  fromEast("lcan", "east.x");
  EXPECT_EQ(heldForEast(eastInWest), 1u);

  // Data east hands its internal interface comes into west's domain by
  // west's internal interface, from a source west reaches through it.
  // A source of east's domain that west reaches through its internal
  // interface: east's BR and a router "qsrc" behind it, both ways.
  const std::string source = "qsrc";
  inZone("west", [&](RouterInstance* instance, BorderZone*) {
    const int e = nodeIndex(instance, ownBr("east")), q = nodeIndex(instance, source);
    (void)setOwnLink(instance, 0, e, 1, 1);
    const std::pair<int, int> links[] = {{e, 0}, {e, q}, {q, e}};
    for (auto [from, to] : links) {
      LinkStateEntry* old = findLink(instance, from, to);
      (void)updateLinkState(instance, from, to, kLinkReceived, old != nullptr ? old->seqno + 1 : 1,
                            1, linkStateClock(), -1);
    }
    (void)computeRoutes(instance);
    ASSERT_EQ(linkState(instance).routes[static_cast<size_t>(q)].slot, 1);
  });
  setDataInterest(everySlot);
  setDataSend(watchData);
  auto eastHands = [&](const char* subject) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    putEnvelopeString(m, "src", source.c_str());
    putEnvelopeHop(m, 2);
    inZone("east",
           [&](RouterInstance* instance, BorderZone*) { EXPECT_TRUE(brEnqueue(instance, 1, m)); });
    zoxqmMsg_Destroy(m);
  };
  dataSent().clear();
  eastHands("east.x");
  EXPECT_EQ(dataSent(), (std::vector<std::pair<std::string, zoxqm_u32>>{{"west", 2}}));
  setDataInterest(nullptr);
  setDataSend(nullptr);

  // East goes: its peer in west goes, and so does what it asked for.
  ASSERT_QM_OK(removeLocalNetwork("br", "east"));
  EXPECT_EQ(peerOf("west", "f:east:br"), 0u);
  VirtualTimers::advance(3);
  EXPECT_EQ(heldForEast(eastInWest), 0u);
  inZone("west", [&](RouterInstance* instance, BorderZone* zone) {
    EXPECT_EQ(zone->instances.size(), 1u);
    EXPECT_EQ(subjectState(instance, "east.y", false), nullptr);
  });
}

}  // namespace
