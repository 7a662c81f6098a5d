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
#include "link_state_fixture.hpp"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_floods.h"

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

}  // namespace
