// ctest-labels: unit
// The link-state database: the two comparison rules, updateLinkState over
// its four kinds, shortest paths and the local-network table on small
// graphs, refresh and age-out in virtual time, and input from neighbours
// that lies outside what the router accepts.
#include "qmd/router/link_state.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "link_state_fixture.hpp"
#include "log_capture.hpp"
#include "qmd/router/router_dump.h"

namespace {

// --- Comparison rules ----------------------------------------------------------

TEST(CompareEntries, SeqnosThenAges) {
  // Ages are in seconds and count as aged from 3600 up. The higher seqno wins while its copy is
  // fresh; once that copy has aged, a fresh lower one wins instead. At equal seqnos an aged copy
  // beats a fresh one, so that an age-out can spread, and between two fresh copies the gap matters
  // from 901 s up: 10 against 910 is the same copy, 10 against 911 goes to the younger.
  struct Row {
    const char* name;
    zoxqm_u32 stored, incoming;
    zoxqm_i64 storedAge, incomingAge;
    int want;
  } rows[] = {
      {"stored seqno above, stored fresh", 5, 4, 10, 10, kCompareOursBetter},
      {"stored seqno above, stored aged, incoming fresh", 5, 4, 3600, 10, kCompareTakeIncoming},
      {"stored seqno above, both aged", 5, 4, 3600, 3600, kCompareSame},
      {"incoming seqno above, incoming fresh", 4, 5, 10, 3599, kCompareTakeIncoming},
      {"incoming seqno above, incoming aged", 4, 5, 10, 3600, kCompareOursBetter},
      {"equal, stored aged, incoming fresh", 5, 5, 3600, 10, kCompareOursBetter},
      {"equal, both aged", 5, 5, 3600, 4000, kCompareSame},
      {"equal, stored fresh, incoming aged", 5, 5, 3599, 3600, kCompareTakeIncoming},
      {"equal, ages 899 apart", 5, 5, 10, 909, kCompareSame},
      {"equal, ages 900 apart", 5, 5, 10, 910, kCompareSame},
      {"equal, ages 901 apart, stored younger", 5, 5, 10, 911, kCompareOursBetter},
      {"equal, ages 901 apart, incoming younger", 5, 5, 911, 10, kCompareTakeIncoming},
      {"seqno at the top of its range", 0xFFFFFFFFu, 0, 10, 10, kCompareOursBetter},
      {"an age of 2^32-1 is aged", 5, 5, 10, 0xFFFFFFFFll, kCompareTakeIncoming},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both pairs go in with the stored value first. Swapping one pair still compiles, since the
    // two seqnos share a type and so do the two ages, but it turns the winner round.
    EXPECT_EQ(compareEntries(r.stored, r.incoming, r.storedAge, r.incomingAge), r.want);
  }
}

// This rule serves entries about our own node, where kCompareTakeIncoming does not end in the
// incoming copy being stored: the kLinkAboutOwn rows further down show updateLinkState answering
// it with a higher seqno of ours. It is stricter than compareEntries. Ages 10 and 911 at equal
// seqnos gave kCompareOursBetter there and give kCompareTakeIncoming here, and so does a copy that
// differs in cost alone.
TEST(CompareOwnEntries, AnyDifferenceMakesOursTheNewerCopy) {
  struct Row {
    const char* name;
    zoxqm_u32 stored, incoming;
    bool same;
    zoxqm_i64 storedAge, incomingAge;
    int want;
  } rows[] = {
      {"incoming seqno above", 4, 5, true, 10, 10, kCompareTakeIncoming},
      {"equal seqno, same, ages 900 apart", 5, 5, true, 10, 910, kCompareSame},
      {"equal seqno, same, ages 899 apart", 5, 5, true, 910, 11, kCompareSame},
      {"equal seqno, same, ages 901 apart", 5, 5, true, 10, 911, kCompareTakeIncoming},
      {"equal seqno, cost differs", 5, 5, false, 10, 10, kCompareTakeIncoming},
      {"equal seqno, only incoming aged", 5, 5, true, 3599, 3600, kCompareTakeIncoming},
      {"equal seqno, only stored aged", 5, 5, true, 3600, 3599, kCompareTakeIncoming},
      {"equal seqno, both aged, close", 5, 5, true, 3600, 3700, kCompareSame},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(compareOwnEntries(r.stored, r.incoming, r.same, r.storedAge, r.incomingAge), r.want);
  }
}

// --- updateLinkState -------------------------------------------------------------

class UpdateLinkStateTest : public LinkStateMesh {};

// All rows run in one instance at one moment of virtual time. They stay independent because each
// takes its own to-node, and received rows their own from-node as well, so an entry left by one
// row is not met by the next.
TEST_F(UpdateLinkStateTest, KindsAndResults) {
  // A stored entry (from "x" unless the row is about our own node "ra")
  // meets an update of that kind.
  struct Stored {
    // When false, nothing is stored beforehand and the other three fields are not read.
    bool present;
    zoxqm_u32 seqno;
    zoxqm_i64 age;
    zoxqm_u32 cost;
  };
  struct Row {
    const char* name;
    Stored stored;
    // The kind decides whether the row's seqno counts. kLinkLocalChange takes the stored one plus
    // 1 (5 becomes 6 though the row passes 0), and kLinkLocalKeep leaves it alone (5 stays
    // although the row passes 99). kLinkAboutOwn uses it only to outbid it: 9 against our 5 gives
    // 10.
    int kind;
    zoxqm_u32 seqno;
    zoxqm_i64 age;
    zoxqm_u32 cost;
    // kLinkGraphChanged is wanted where the cost changes, a finite link is new or an aged one
    // comes back; a mere seqno step at the same cost gives kLinkEntryChanged. A new link that is
    // down also gives only kLinkEntryChanged, as it adds no path.
    int want;
    zoxqm_u32 wantSeqno;  // 0: no entry afterwards
    // Costs above 1000 are stored as 1000, the value for a link that is down, so the row with
    // 2^32-1 wants 1000 here. Not checked when wantSeqno is 0.
    zoxqm_u32 wantCost;
    bool identity;  // an identity flood went out
  } rows[] = {
      {"new, finite cost",
       {false, 0, 0, 0},
       kLinkReceived,
       7,
       10,
       3,
       kLinkGraphChanged,
       7,
       3,
       false},
      {"new, down",
       {false, 0, 0, 0},
       kLinkReceived,
       7,
       10,
       1000,
       kLinkEntryChanged,
       7,
       1000,
       false},
      {"new, cost 2^32-1 counts as down",
       {false, 0, 0, 0},
       kLinkReceived,
       7,
       10,
       0xFFFFFFFFu,
       kLinkEntryChanged,
       7,
       1000,
       false},
      {"new, age 3600 is ignored",
       {false, 0, 0, 0},
       kLinkReceived,
       7,
       3600,
       3,
       kLinkIgnore,
       0,
       0,
       false},
      {"new, age 2^32-1 is ignored",
       {false, 0, 0, 0},
       kLinkReceived,
       7,
       0xFFFFFFFFll,
       3,
       kLinkIgnore,
       0,
       0,
       false},
      {"newer seqno, cost changed",
       {true, 5, 10, 3},
       kLinkReceived,
       6,
       10,
       4,
       kLinkGraphChanged,
       6,
       4,
       false},
      {"newer seqno, same cost",
       {true, 5, 10, 3},
       kLinkReceived,
       6,
       10,
       3,
       kLinkEntryChanged,
       6,
       3,
       false},
      {"older seqno: ours is flooded",
       {true, 5, 10, 3},
       kLinkReceived,
       4,
       10,
       9,
       kLinkOursBetter,
       5,
       3,
       false},
      {"same copy", {true, 5, 10, 3}, kLinkReceived, 5, 900, 3, kLinkIgnore, 5, 3, false},
      {"stored aged, newer comes back",
       {true, 5, 3700, 3},
       kLinkReceived,
       6,
       10,
       3,
       kLinkGraphChanged,
       6,
       3,
       false},
      {"seqno jump to 2^32-1",
       {true, 5, 10, 3},
       kLinkReceived,
       0xFFFFFFFFu,
       10,
       3,
       kLinkEntryChanged,
       0xFFFFFFFFu,
       3,
       false},
      {"local change: seqno + 1",
       {true, 5, 10, 3},
       kLinkLocalChange,
       0,
       0,
       8,
       kLinkGraphChanged,
       6,
       8,
       false},
      {"local change, same cost",
       {true, 5, 10, 3},
       kLinkLocalChange,
       0,
       0,
       3,
       kLinkEntryChanged,
       6,
       3,
       false},
      {"local change keeping seqno",
       {true, 5, 10, 3},
       kLinkLocalKeep,
       99,
       0,
       8,
       kLinkGraphChanged,
       5,
       8,
       false},
      {"about our node, unknown to us",
       {false, 0, 0, 0},
       kLinkAboutOwn,
       7,
       10,
       3,
       kLinkOursBetter,
       8,
       1000,
       true},
      {"about our node, older",
       {true, 5, 10, 3},
       kLinkAboutOwn,
       4,
       10,
       3,
       kLinkOursBetter,
       5,
       3,
       false},
      {"about our node, newer",
       {true, 5, 10, 3},
       kLinkAboutOwn,
       9,
       10,
       3,
       kLinkOursBetter,
       10,
       3,
       true},
      {"about our node, same copy",
       {true, 5, 10, 3},
       kLinkAboutOwn,
       5,
       500,
       3,
       kLinkIgnore,
       5,
       3,
       false},
      {"about our node, other cost",
       {true, 5, 10, 3},
       kLinkAboutOwn,
       5,
       10,
       4,
       kLinkOursBetter,
       6,
       3,
       true},
  };
  router("ra");
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Entries about our own node have to start at "ra", since the own-node kinds concern links
    // that leave it.
    const std::string from = r.kind == kLinkReceived ? "x" + std::to_string(i) : "ra";
    const std::string to = "y" + std::to_string(i++);
    in("ra", [&](RouterInstance* instance) {
      const int f = nodeIndex(instance, from), t = nodeIndex(instance, to);
      const zoxqm_i64 now = linkStateClock();
      if (r.stored.present) {
        // With no entry there yet, kLinkLocalKeep stores the seqno it is given, which makes it fit
        // for seeding: the "same copy" row still finds seqno 5 afterwards. A failed assertion
        // leaves only this lambda, so the remaining rows still run.
        ASSERT_NE(updateLinkState(instance, f, t, kLinkLocalKeep, r.stored.seqno, r.stored.cost,
                                  now - 10, -1),
                  kLinkIgnore);
        // The age is set straight on the entry, so that a row can start from a copy that has
        // already aged, such as the one of 3700 s.
        findLink(instance, f, t)->stamp = now - r.stored.age;
      }
      // Taken after the seeding, so that only what the update under test queues is counted.
      const size_t floods = instance->floodQueue.size();
      // The update takes the time at which the entry was fresh, not its age. An age of 2^32-1 thus
      // becomes a stamp far in the past, which needs the signed 64-bit type.
      const zoxqm_i64 stamp = now - r.age;
      EXPECT_EQ(updateLinkState(instance, f, t, r.kind, r.seqno, r.cost, stamp, -1), r.want);
      const LinkStateEntry* e = findLink(instance, f, t);
      if (r.wantSeqno == 0) {
        EXPECT_EQ(e, nullptr);
      } else {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->seqno, r.wantSeqno);
        EXPECT_EQ(e->cost, r.wantCost);
        // This row passes the present moment as its stamp, yet the entry has to go on counting
        // from its old one: it is still 10 s old afterwards.
        if (r.kind == kLinkLocalKeep) {
          EXPECT_EQ(e->stamp, now - r.stored.age) << "stamp kept";
        }
        // The mark is wanted even where the stored values stay as they were. An older copy with
        // seqno 4 leaves our seqno 5 and cost 3 alone, but our entry must still go out to correct
        // the sender.
        if (r.want != kLinkIgnore) {
          EXPECT_TRUE(e->changed);
        }
      }
      // Sent, or waiting for the one-a-second timer of the flood before.
      EXPECT_EQ(instance->floodQueue.size() > floods || instance->identityPending, r.identity)
          << "identity flood";
      // Time stands still between rows, so a flood held back by the timer would stay pending and
      // count for the next row. "About our node, older" follows a row that floods and wants none
      // itself.
      instance->identityPending = false;
    });
  }
}

// Traced: a(5), b(1) and c(5) give b c a, since c goes before the equal a. d(1000) goes last and
// e(3) in between: b e c a d. Moving b to cost 5 puts it before c and a, hence e b c a d. That
// last update carries seqno 2, because another copy with seqno 1 and the same age would be
// ignored.
TEST_F(UpdateLinkStateTest, ListsStayOrderedByCostAndANewEqualCostGoesFirst) {
  router("ra");
  in("ra", [&](RouterInstance* instance) {
    const int x = nodeIndex(instance, "x");
    const zoxqm_i64 now = linkStateClock();
    for (auto [to, cost] : std::vector<std::pair<const char*, zoxqm_u32>>{
             {"a", 5}, {"b", 1}, {"c", 5}, {"d", 1000}, {"e", 3}})
      (void)updateLinkState(instance, x, nodeIndex(instance, to), kLinkReceived, 1, cost, now, -1);
    // A cost change moves the entry before the others of its new cost.
    (void)updateLinkState(instance, x, findNode(instance, "b"), kLinkReceived, 2, 5, now, -1);
    std::string order;
    // The outer index is the node a link starts from, so this walks the links that leave x in list
    // order.
    for (const LinkStateEntry* e : linkState(instance).links[static_cast<size_t>(x)])
      order += nodeName(instance, e->to);
    EXPECT_EQ(order, "ebcad");
  });
}

// --- Shortest paths ----------------------------------------------------------------

// A small graph in "ra": its neighbour slots, its local-network slots and
// the links of everyone, both directions unless the row says otherwise.
class ShortestPathsTest : public LinkStateMesh {
 protected:
  // Only the b-to-a direction has an age, which is enough to test an aged reverse link; the a-to-b
  // direction is stamped with the present moment.
  struct Edge {
    const char* a;
    const char* b;
    // The marker 0xFFFF is a value of this table and never reaches the router. 0xFFFFFFFF is
    // passed on as a cost and ends up as a link that is down.
    zoxqm_u32 ab, ba;  // costs; 0xFFFF leaves that direction out
    zoxqm_u32 ageBa = 10;
  };
  void SetUp() override {
    LinkStateMesh::SetUp();
    router("ra");
  }
  // Sets up only our own direction of the link. A path through the neighbour also needs its link
  // back to "ra", which the tests supply through edges().
  zoxqm_u32 neighbour(const char* name, zoxqm_u32 cost) {
    const zoxqm_u32 slot = neighbourSlot("ra", name, cost);
    in("ra", [&](RouterInstance* instance) {
      instance->slots[slot].state = kSlotConnected;
      (void)setOwnLink(instance, 0, nodeIndex(instance, name), cost, static_cast<int>(slot));
    });
    return slot;
  }
  // A local-network slot whose node name is `node`.
  zoxqm_u32 lan(const char* lanName, const char* node, zoxqm_u32 cost) {
    zoxqm_u32 slot = 0;
    in("ra", [&](RouterInstance* instance) {
      slot = allocateSlot(instance, true);
      instance->slots[slot].name = node;
      instance->slots[slot].lanName = lanName;
      instance->slots[slot].cost = cost;
      (void)setOwnLink(instance, 0, nodeIndex(instance, node), cost, static_cast<int>(slot));
    });
    return slot;
  }
  // Each entry goes in with seqno 1, so a second call cannot change a received link: at equal
  // seqnos and close ages the copy counts as the same and is ignored. A test that alters the graph
  // later calls updateLinkState itself with a higher seqno, as AFirstHopInUseStaysOnEqualCost does
  // with 2 and 3.
  void edges(const std::vector<Edge>& list) {
    in("ra", [&](RouterInstance* instance) {
      const zoxqm_i64 now = linkStateClock();
      for (const Edge& e : list) {
        const int a = nodeIndex(instance, e.a), b = nodeIndex(instance, e.b);
        // Index 0 is our own node. Its links are written as local ones, since a received copy
        // about ourselves would be treated as a rival to outbid; kLinkLocalKeep also leaves the
        // seqno that setOwnLink gave them.
        if (e.ab != 0xFFFF)
          (void)updateLinkState(instance, a, b, a == 0 ? kLinkLocalKeep : kLinkReceived, 1, e.ab,
                                now, -1);
        if (e.ba != 0xFFFF)
          (void)updateLinkState(instance, b, a, b == 0 ? kLinkLocalKeep : kLinkReceived, 1, e.ba,
                                now - e.ageBa, -1);
      }
    });
  }
  // Passes on the result of computeRoutes: true when the routes differ from those of the
  // computation before.
  bool compute() {
    bool changed = false;
    in("ra", [&](RouterInstance* instance) { changed = computeRoutes(instance); });
    return changed;
  }
};

// The links from rb to c1 up to c4 all cost 1 in the forward direction, so each node would be
// reached at 2 if the reverse were not looked at. Only c5 has a usable one and is reached at 1 + 2
// = 3.
TEST_F(ShortestPathsTest, ALinkIsUsedOnlyWithAUsableReverse) {
  neighbour("rb", 1);
  edges({{"ra", "rb", 1, 1},
         {"rb", "c1", 1, 0xFFFF},       // reverse missing
         {"rb", "c2", 1, 1000},         // reverse down
         {"rb", "c3", 1, 1, 3600},      // reverse aged
         {"rb", "c4", 1, 0xFFFFFFFFu},  // reverse at the largest cost
         {"rb", "c5", 2, 2}});
  EXPECT_TRUE(compute());
  const struct {
    const char* node;
    // First hop and total cost as route() gives them; a node without a path reads "unknown" at
    // 1000.
    std::pair<std::string, zoxqm_u32> want;
  } rows[] = {{"ra", {"ra", 0}},         {"rb", {"rb", 1}},         {"c1", {"unknown", 1000}},
              {"c2", {"unknown", 1000}}, {"c3", {"unknown", 1000}}, {"c4", {"unknown", 1000}},
              {"c5", {"rb", 3}}};
  for (const auto& r : rows) EXPECT_EQ(route("ra", r.node), r.want) << r.node;
  // The graph is untouched since the first computation, so a second one has to find nothing new;
  // otherwise each run would look like a change to its caller.
  EXPECT_FALSE(compute()) << "nothing changed";
}

// Both ways to rd cost 2: 1 + 1 through the node of "west" and 1 + 1 through rb. Only the kind of
// the first hop can decide.
TEST_F(ShortestPathsTest, OnEqualCostANeighbourBeatsALocalNetwork) {
  lan("west", "0A000001/west", 1);
  neighbour("rb", 1);
  edges({{"ra", "0A000001/west", 1, 0},
         {"0A000001/west", "rd", 1, 1},
         {"ra", "rb", 1, 1},
         {"rb", "rd", 1, 1}});
  compute();
  EXPECT_EQ(route("ra", "rd"), std::make_pair(std::string("rb"), 2u));
}

TEST_F(ShortestPathsTest, AFirstHopInUseStaysOnEqualCost) {
  // The hop a fresh computation of the final graph picks ...
  neighbour("rb", 1);
  neighbour("rc", 1);
  // Two equal paths to rd, each 1 + 1 = 2, so nothing but the tie rule picks between rb and rc.
  const std::vector<Edge> final = {
      {"ra", "rb", 1, 1}, {"ra", "rc", 1, 1}, {"rb", "rd", 1, 1}, {"rc", "rd", 1, 1}};
  edges(final);
  compute();
  const std::string fresh = route("ra", "rd").first;
  // Which of the two a fresh computation picks is left open here; the test reads it and then works
  // with the other, so it holds under either tie order.
  ASSERT_TRUE(fresh == "rb" || fresh == "rc");
  const std::string other = fresh == "rb" ? "rc" : "rb";
  // ... is not taken when the other one was in use before.
  in("ra", [&](RouterInstance* instance) {
    (void)updateLinkState(instance, findNode(instance, fresh), findNode(instance, "rd"),
                          kLinkReceived, 2, 1000, linkStateClock(), -1);
  });
  // The link from the fresh hop to rd now costs 1000 and is down, so the route has to move to the
  // other hop. The next update brings back the tie with that hop in use.
  compute();
  ASSERT_EQ(route("ra", "rd").first, other);
  in("ra", [&](RouterInstance* instance) {
    (void)updateLinkState(instance, findNode(instance, fresh), findNode(instance, "rd"),
                          kLinkReceived, 3, 1, linkStateClock(), -1);
  });
  compute();
  EXPECT_EQ(route("ra", "rd"), std::make_pair(other, 2u));
}

TEST_F(ShortestPathsTest, LocalPeersAndTheLocalNetworkTable) {
  // ra sits on "west" (its node W, cost 1) with peers p1 and p2; both
  // reach "east" (node E) at cost 2, and ra through W at 1 + 0 + 2.
  const zoxqm_u32 west = lan("west", "0A000001/west", 1);
  neighbour("rb", 1);
  // The node of "west" leads on to its peers and to ra at cost 0, so a local network is paid for
  // once, on entering it. "north" is reached through rb at 1 + 4 = 5 and through p1 at 1 + 0 + 5 =
  // 6, which is why rb wins it below.
  edges({{"ra", "0A000001/west", 1, 0},
         {"0A000001/west", "p1", 0, 0},
         {"0A000001/west", "p2", 0, 0},
         {"p1", "0B000001/east", 2, 0},
         {"p2", "0B000001/east", 2, 0},
         {"ra", "rb", 1, 1},
         {"rb", "0C000001/north", 4, 0},
         {"p1", "0C000001/north", 5, 0}});
  zoxqm_ipaddr32 a1 = 0, a2 = 0;
  inet_pton(AF_INET, "10.0.0.11", &a1);
  inet_pton(AF_INET, "10.0.0.12", &a2);
  in("ra", [&](RouterInstance* instance) {
    // The addresses have to be in place before the computation, because the local-network table
    // names the chosen peer by its address.
    lanPeer(instance, west, "p1")->address = a1;
    lanPeer(instance, west, "p2")->address = a2;
  });
  EXPECT_TRUE(compute());
  in("ra", [&](RouterInstance* instance) {
    LinkStateDb& db = linkState(instance);
    // Routes as seen from p1, indexed by node like our own. Through them ra can tell what each
    // peer on the network would pay.
    const std::vector<RouteResult>* p1 = lanPeerRoutes(instance, west, "p1");
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ((*p1)[static_cast<size_t>(findNode(instance, "0B000001/east"))].cost, 2u);
    // From p1 to the network node and on to p2, 0 + 0.
    EXPECT_EQ((*p1)[static_cast<size_t>(findNode(instance, "p2"))].cost, 0u);
    EXPECT_EQ((*p1)[static_cast<size_t>(findNode(instance, "rb"))].cost, 1u) << "p1-W-ra-rb";
    // In p1's own table the entry for p1 itself carries slot -2, not the number of a slot.
    EXPECT_EQ((*p1)[static_cast<size_t>(findNode(instance, "p1"))].slot, -2);
    const struct {
      const char* lan;
      int slot;
      zoxqm_u32 cost;
      // Address of the peer that leads on to the network. 0xFFFFFFFF stands where no peer on a
      // local network is involved, which covers "north" behind a neighbour as well as the attached
      // "west".
      zoxqm_ipaddr32 peer;
    } rows[] = {
        {"east", static_cast<int>(west), 3, a2},           // the last peer wins the tie
        {"west", static_cast<int>(west), 1, 0xFFFFFFFFu},  // attached: ourselves
        {"north", static_cast<int>(findNeighborSlot(instance, "rb")), 5, 0xFFFFFFFFu},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.lan);
      const LanRoute& got = db.lanRoutes[static_cast<size_t>(db.lanIndex.at(r.lan))];
      EXPECT_EQ(got.slot, r.slot);
      EXPECT_EQ(got.cost, r.cost);
      EXPECT_EQ(got.peer, r.peer);
    }
  });
  // A dead peer is out of the table.
  in("ra", [&](RouterInstance* instance) {
    // Only the flag changes; the links of p2 stay in the database. localNetworksChanged alone has
    // to drop p2 and fall back to p1, which offers the same cost, without a new run of
    // computeRoutes.
    lanPeer(instance, west, "p2")->live = false;
    (void)localNetworksChanged(instance);
    LinkStateDb& db = linkState(instance);
    EXPECT_EQ(db.lanRoutes[static_cast<size_t>(db.lanIndex.at("east"))].peer, a1);
  });
}

TEST_F(ShortestPathsTest, TheRoutingTableIsLoggedWithDebugBit3) {
  gDaemonOptions.debugMask |= zoxqm_u64{1} << kRouterDebugTables;
  neighbour("rb", 1);
  edges({{"ra", "rb", 1, 1}, {"rb", "rc", 2, 2}});
  // The capture has to be there before compute(), since the table is written during the
  // computation.
  LogCapture log;
  compute();
  const std::string t = log.text();
  EXPECT_NE(t.find("0: Routing Table for ra:"), std::string::npos) << t;
  // The match includes the column padding and the tab, so a change to the table's layout has to be
  // made here too.
  EXPECT_NE(
      t.find("                            rb: through rb                            :\tcost = 1."),
      std::string::npos)
      << t;
  EXPECT_NE(t.find("rc: through rb                            :\tcost = 3."), std::string::npos)
      << t;
  log.text();
  // A fresh capture keeps the first table out of the check on the second computation.
  LogCapture again;
  compute();
  EXPECT_FALSE(again.contains("Routing Table")) << "logged only after a change";
}

// --- Refresh and age-out in virtual time --------------------------------------------

class RefreshTest : public LinkStateMesh {};

// The refresh is what keeps a live link below the age limit: it goes out at half of 3600 s with a
// higher seqno, and rb takes that as a newer copy with a new stamp.
TEST_F(RefreshTest, OwnLinksAreRefreshedEvery1800Seconds) {
  router("ra");
  router("rb");
  join("ra", "rb");
  run(1);
  const zoxqm_u32 seqno = entry("rb", "ra", "rb").first;
  // An absent entry reads as seqno 0 and cost 0, so without this check the comparison below could
  // start from a link that rb never had.
  ASSERT_GT(seqno, 0u) << "rb learnt ra's link";
  // Together with the second before, this ends exactly at 1800 s, so one refresh and no more is
  // due.
  run(1799);
  EXPECT_EQ(entry("rb", "ra", "rb").first, seqno + 1) << "refreshed at 1800 s";
  // Whatever the time, the neighbours' copies never age out.
  run(3 * 3600);
  EXPECT_EQ(route("rb", "ra"), std::make_pair(std::string("ra"), 1u));
}

TEST_F(RefreshTest, ALinkFloodedDownAgesOut) {
  router("ra");
  router("rb");
  router("rc");
  join("ra", "rb");
  join("rb", "rc");
  run(1);
  ASSERT_EQ(route("ra", "rc"), std::make_pair(std::string("rb"), 2u));
  cut("rb", "rc");
  size_t floods = 0;
  // Read after the cut and before time runs on, so that the check at the end sees only floods
  // queued while the link ages out.
  in("rb", [&](RouterInstance* instance) { floods = instance->floodQueue.size(); });
  run(1);
  EXPECT_EQ(route("ra", "rc").second, kCostDown);
  EXPECT_EQ(entry("ra", "rb", "rc").second, kCostDown) << "flooded down";
  // 3591 s have passed since the cut, still short of the limit of 3600.
  run(3590);
  EXPECT_EQ(entry("ra", "rb", "rc").second, kCostDown) << "still there before 3600 s";
  // Aged entries go at a refresh, not at the moment they reach 3600 s. The link went down 1 s into
  // the test, so it is only 3599 s old at the refresh of 3600 s and has to wait for the one at
  // 5400 s; this run ends at 5402 s.
  run(1810);  // the first refreshes after it aged
  EXPECT_EQ(entry("ra", "rb", "rc"), std::make_pair(0u, 0u)) << "aged out";
  EXPECT_EQ(entry("rb", "rb", "rc"), std::make_pair(0u, 0u)) << "at its owner too";
  // The neighbour's aged copy that reached rb first is no sign of another
  // router using rb's name.
  in("rb", [&](RouterInstance* instance) { EXPECT_EQ(instance->floodQueue.size(), floods); });
  EXPECT_NE(entry("ra", "ra", "rb").second, 0u) << "live links stay";
}

TEST_F(RefreshTest, AnAgedPotentialSourceLosesItsExports) {
  router("ra");
  const zoxqm_u32 slot = neighbourSlot("ra", "zz", 1);
  connect("ra", slot);
  in("ra", [&](RouterInstance* instance) {
    zoxqmMsg m = sourcesMessage(0, "0A000001/west", 3, 0, {"a.b", "c.>"});
    potentialSourcesReceived(instance, slot, m);
    zoxqmMsg_Destroy(m);
    const int node = findNode(instance, "0A000001/west");
    // The node number becomes a vector index below, where a negative one would turn into a huge
    // value.
    ASSERT_GE(node, 0);
    EXPECT_EQ(linkState(instance).exportTable.count("c.>"), 1u);
  });
  // The source gets no refresh of its own, so by 5400 s it is past the limit and a refresh has
  // come round to notice it.
  run(3600 + 1800);
  in("ra", [&](RouterInstance* instance) {
    const int node = findNode(instance, "0A000001/west");
    // The record stays in its place and is only marked as not valid; its subjects have to leave
    // the export table with it.
    EXPECT_FALSE(linkState(instance).sources[static_cast<size_t>(node)]->valid);
    EXPECT_TRUE(linkState(instance).exportTable.empty());
  });
}

// --- Input from neighbours ----------------------------------------------------------

class BadInputTest : public LinkStateMesh {};

// Every message carries a good link behind the bad one. Finding the good one afterwards shows that
// the rest of the list is still read once an entry has been refused.
TEST_F(BadInputTest, EachBadEntryIsDroppedAloneWithALine) {
  router("ra");
  const zoxqm_u32 slot = neighbourSlot("ra", "zz", 1);
  connect("ra", slot);
  const std::string longName(10 * 1024, 'n');
  struct Row {
    const char* name;
    std::vector<LinkRow> rows;  // the bad one first, then "good"
    // Aged links are dropped without a line, unlike malformed ones: a copy of that age is ordinary
    // input.
    const char* line;           // "" when no line is wanted
    const char* bad;            // its to-node
  } rows[] = {
      {"10 KB name", {{longName, "b1", 1, 0, 1}}, "a node name of a length not allowed", ""},
      {"self-link", {{"b2", "b2", 1, 0, 1}}, "a link to itself", "b2"},
      {"age 3600", {{"x3", "b3", 1, 3600, 1}}, "", "b3"},
      {"age 2^32-1", {{"x4", "b4", 1, 0xFFFFFFFFu, 1}}, "", "b4"},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string good = "g" + std::to_string(i++);
    std::vector<LinkRow> list = r.rows;
    list.push_back({"zz", good, 1, 0, 1});
    LogCapture log;
    in("ra", [&](RouterInstance* instance) {
      zoxqmMsg m = linksMessage(0, list);
      linksReceived(instance, slot, m);
      zoxqmMsg_Destroy(m);
      EXPECT_NE(findLink(instance, findNode(instance, "zz"), findNode(instance, good)), nullptr);
      if (r.bad[0] != '\0') {
        // A refused link may leave its nodes unknown. A negative index is then taken as "no link"
        // and is not handed to findLink.
        const int from = findNode(instance, r.rows[0].start), to = findNode(instance, r.bad);
        EXPECT_EQ(from >= 0 && to >= 0 ? findLink(instance, from, to) : nullptr, nullptr);
      }
    });
    if (r.line[0] != '\0') {
      EXPECT_TRUE(log.contains(r.line)) << log.text();
    }
    run(61);  // the next line may come
  }
  // Fields missing or of another type: the sub-message alone is dropped.
  LogCapture log;
  in("ra", [&](RouterInstance* instance) {
    zoxqmMsg m = newProtocolMessage("links");
    zoxqmMsg sub = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&sub));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(sub, "start", "zz", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(sub, "end", "m1", 0));
    // The field is there but holds text where a number is wanted. The log line names it as the
    // field at fault.
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(sub, "seqno", "one", 0));
    ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "link", sub, 0));
    // Here "link" itself is a string and not a sub-message, so there is nothing inside it to read.
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "link", "not a message", 0));
    zoxqmMsg_Destroy(sub);
    linksReceived(instance, slot, m);
    zoxqmMsg_Destroy(m);
    EXPECT_EQ(findLink(instance, findNode(instance, "zz"), findNode(instance, "m1")), nullptr);
  });
  EXPECT_TRUE(log.contains("a link without a valid field from a peer: 'seqno'")) << log.text();
}

TEST_F(BadInputTest, CostsAtTheEdges) {
  router("ra");
  const zoxqm_u32 slot = neighbourSlot("ra", "zz", 1);
  connect("ra", slot);
  const struct {
    const char* node;
    zoxqm_u32 cost;
    zoxqm_u32 stored;
    std::pair<std::string, zoxqm_u32> route;  // from ra, through zz
  } rows[] = {
      {"c0", 0, 0, {"zz", 1}},
      {"c999", 999, 999, {"zz", 1000}},
      {"c1000", 1000, 1000, {"unknown", 1000}},
      {"cmax", 0xFFFFFFFFu, 1000, {"unknown", 1000}},
  };
  // Our link to zz needs this reverse before any node behind zz can be reached. For the same
  // reason each row below is sent in both directions.
  std::vector<LinkRow> links = {{"zz", "ra", 1, 0, 1}};
  for (const auto& r : rows) {
    links.push_back({"zz", r.node, 1, 0, r.cost});
    links.push_back({r.node, "zz", 1, 0, r.cost});
  }
  in("ra", [&](RouterInstance* instance) {
    zoxqmMsg m = linksMessage(0, links);
    linksReceived(instance, slot, m);
    zoxqmMsg_Destroy(m);
  });
  for (const auto& r : rows) {
    SCOPED_TRACE(r.node);
    EXPECT_EQ(entry("ra", "zz", r.node).second, r.stored);
    // zz itself costs 1, so c999 comes to 1 + 999 = 1000 and still has a route: the limit applies
    // to a single link, not to the sum. Adding 1 to 2^32-1 would wrap to 0 and make cmax the best
    // path, but it is stored as 1000 and so is down.
    EXPECT_EQ(route("ra", r.node), r.route) << "a forged cost never wraps a sum";
  }
}

TEST_F(BadInputTest, ACopyOfOurOwnLinkWithAHigherSeqnoIsOutbidAndRaisesTheIdentityFlood) {
  router("ra");
  const zoxqm_u32 slot = neighbourSlot("ra", "zz", 1);
  connect("ra", slot);
  run(1);
  const zoxqm_u32 ours = entry("ra", "ra", "zz").first;
  size_t floods = 0;
  in("ra", [&](RouterInstance* instance) {
    floods = instance->floodQueue.size();
    // The forged copy is 100 ahead of ours, so adding 1 to our own seqno would still lose; the
    // answer has to start from the received number.
    zoxqmMsg m = linksMessage(0, {{"ra", "zz", ours + 100, 0, 1}});
    linksReceived(instance, slot, m);
    zoxqmMsg_Destroy(m);
    // The flood is queued while the message is handled, before any time passes.
    EXPECT_GT(instance->floodQueue.size(), floods) << "identity flood";
  });
  EXPECT_EQ(entry("ra", "ra", "zz"), std::make_pair(ours + 101, 1u));
  // Queued floods go out as timers fire, so time has to move before the sent messages are
  // searched.
  run(1);
  // Our copy went back out, above the forged one.
  bool sent = false;
  for (const WireMessage& w : kept_)
    if (w.rtype == "links" && w.stype == 0) {
      zoxqmMsgField f;
      // Instances of a repeated field count from 1, and the first that is not there ends the loop.
      for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(w.msg, "link", &f, k) == ZOXQM_OK; ++k) {
        zoxqmMsgField s;
        if (zoxqmMsg_GetFieldEx(f.data.msg, "seqno", &s, 0) == ZOXQM_OK && s.data.u32 == ours + 101)
          sent = true;
      }
    }
  EXPECT_TRUE(sent);
}

TEST_F(BadInputTest, ManySubMessagesStayWithinTheNodeBound) {
  router("ra");
  const zoxqm_u32 slot = neighbourSlot("ra", "zz", 1);
  connect("ra", slot);
  std::vector<LinkRow> rows;
  for (int i = 0; i < 100000; ++i) rows.push_back({"zz", "n" + std::to_string(i), 1, 0, 1});
  zoxqmMsg m = linksMessage(0, rows);
  LogCapture log;
  in("ra", [&](RouterInstance* instance) {
    linksReceived(instance, slot, m);
    // The size is exactly kMaxNodes, so names are taken up to the bound, "ra" and "zz" included,
    // and refused from then on.
    EXPECT_EQ(linkState(instance).nodeNames.size(), kMaxNodes);
  });
  zoxqmMsg_Destroy(m);
  // Every name past the bound is refused, but the lines are limited in rate, so one message cannot
  // flood the log.
  EXPECT_EQ(log.count("a node beyond the node limit"), 1u) << "once a minute";
}

TEST_F(BadInputTest, SourcesWithExportsThatAreNotSubjects) {
  router("ra");
  const zoxqm_u32 slot = neighbourSlot("ra", "zz", 1);
  connect("ra", slot);
  LogCapture log;
  in("ra", [&](RouterInstance* instance) {
    zoxqmMsg m = newProtocolMessage("psrc");
    zoxqmMsg sub = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&sub));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(sub, "name", "0A000001/west", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(sub, "seqno", 1, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(sub, "age", 0, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(sub, "esubj", "a.b", 0));  // text, not a subject
    ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "src", sub, 0));
    zoxqmMsg_Destroy(sub);
    potentialSourcesReceived(instance, slot, m);
    zoxqmMsg_Destroy(m);
    EXPECT_TRUE(linkState(instance).exportTable.empty());
    const int node = findNode(instance, "0A000001/west");
    // Either outcome is accepted: the node was never made, or it exists with a source that is not
    // valid. The order of the test keeps a negative index away from the vector.
    EXPECT_TRUE(node < 0 || !linkState(instance).sources[static_cast<size_t>(node)]->valid);
  });
  EXPECT_TRUE(log.contains("an exported subject not allowed")) << log.text();
}

// --- Dumps ---------------------------------------------------------------------------

class LinkStateDumpTest : public LinkStateMesh {};

TEST_F(LinkStateDumpTest, LinkAndSourceLines) {
  router("ra");
  router("rb");
  join("ra", "rb", 2);
  run(1);
  in("ra", [&](RouterInstance* instance) {
    zoxqmMsg m = sourcesMessage(0, "0A000001/west", 4, 7, {"a.b"});
    potentialSourcesReceived(instance, findNeighborSlot(instance, "rb"), m);
    zoxqmMsg_Destroy(m);
  });
  LogCapture log;
  routerDumpTables("link:");
  // The argument picks the table to dump: "link:" for the link entries, "psrc:" for the sources
  // with their exported subjects.
  routerDumpTables("psrc:");
  EXPECT_TRUE(log.contains("Link state:")) << log.text();
  // Our own entry dates from the join, one second ago. The age of rb's entry is left open in the
  // next check.
  EXPECT_TRUE(log.contains("[ra, rb]: seqno = 1, age = 1, cost = 2.")) << log.text();
  EXPECT_TRUE(log.contains("[rb, ra]: seqno = 1, age = ")) << log.text();
  // The source arrived with age 7 and no time has run since, yet it shows 8: a received age grows
  // by one second on its way in.
  EXPECT_TRUE(log.contains("0A000001/west: seqno = 4, age = 8.")) << log.text();
  EXPECT_TRUE(log.contains("\t\ta.b")) << log.text();
}

}  // namespace
