// ctest-labels: unit
// The importer decision on one local network, as a table: two or three
// routers with equal or different costs to the source, import weights,
// old peers deciding by address, and requests from peers. Across each
// row's routers exactly the expected ones subscribe.
#include "qmd/router/importer_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One router of the network as the table states it.
struct Router {
  zoxqm_u32 cost, weight;
  bool imports, clientsWant;
  zoxqm_u32 address;  // greater wins where address decides
  int electionRank;   // lower wins where the election's order decides
};

enum Old { kNone, k66, k72, k75 };

// Each router's own view of the others.
std::vector<bool> decide(const std::vector<Router>& routers, Old old, bool sourceExports,
                         const std::vector<bool>& asked = {}, bool borderAgrees = true) {
  std::vector<bool> out;
  for (size_t me = 0; me < routers.size(); ++me) {
    ImporterView v;
    v.ownCost = routers[me].cost;
    v.ownWeight = routers[me].weight;
    v.ownImports = routers[me].imports;
    v.clientsWant = routers[me].clientsWant;
    v.sourceExports = sourceExports;
    v.borderAgrees = borderAgrees;
    // 6.6 is older than 6.7 (and so than 7.6); 7.2 and 7.5 older than 7.6.
    v.olderThan67 = old == k66;
    v.olderThan76 = old != kNone;
    for (size_t p = 0; p < routers.size(); ++p) {
      if (p == me) continue;
      ImporterPeer peer;
      peer.cost = routers[p].cost;
      peer.weight = routers[p].weight;
      peer.imports = routers[p].imports;
      peer.asked = p < asked.size() && asked[p];
      peer.greaterAddress = routers[p].address > routers[me].address;
      peer.better = routers[p].electionRank < routers[me].electionRank;
      v.peers.push_back(peer);
    }
    out.push_back(localNetworkWanted(v));
  }
  return out;
}

TEST(ImporterChoice, OnlyTheWinnerSubscribesForTheNetwork) {
  const struct {
    const char* name;
    std::vector<Router> routers;
    Old old;
    bool sourceExports;
    std::vector<bool> asked;
    std::vector<bool> want;
  } rows[] = {
      {"nearer wins",
       {{1, 0, true, true, 1, 0}, {2, 0, true, true, 2, 1}},
       kNone,
       true,
       {},
       {true, false}},
      {"equal cost, larger weight wins",
       {{1, 5, true, true, 2, 0}, {1, 9, true, true, 1, 1}},
       kNone,
       true,
       {},
       {false, true}},
      {"equal cost and weight: the election's order",
       {{1, 5, true, true, 1, 0}, {1, 5, true, true, 2, 1}},
       kNone,
       true,
       {},
       {true, false}},
      {"7.5 peer: equal weight by address",
       {{1, 5, true, true, 1, 0}, {1, 5, true, true, 2, 1}},
       k75,
       true,
       {},
       {false, true}},
      {"7.2 peer: weight still decides first",
       {{1, 9, true, true, 1, 0}, {1, 5, true, true, 2, 1}},
       k72,
       true,
       {},
       {true, false}},
      {"6.6 peer: address alone at equal cost",
       {{1, 9, true, true, 1, 0}, {1, 5, true, true, 2, 1}},
       k66,
       true,
       {},
       {false, true}},
      {"6.6 peer: a better router that does not import leaves it to the importer",
       {{1, 0, true, true, 1, 0}, {1, 0, false, true, 2, 1}},
       k66,
       true,
       {},
       {true, false}},
      {"three routers, one nearest",
       {{3, 0, true, true, 1, 0}, {2, 0, true, true, 2, 1}, {3, 0, true, true, 3, 2}},
       kNone,
       true,
       {},
       {false, true, false}},
      {"nobody imports: nobody subscribes",
       {{1, 0, false, true, 1, 0}, {2, 0, false, true, 2, 1}},
       kNone,
       true,
       {},
       {false, false}},
      {"the source does not export it",
       {{1, 0, true, true, 1, 0}, {2, 0, true, true, 2, 1}},
       kNone,
       false,
       {},
       {false, false}},
      {"no local clients: no import",
       {{1, 0, true, false, 1, 0}, {2, 0, true, false, 2, 1}},
       kNone,
       true,
       {},
       {false, false}},
      {"a peer asked and nobody beats the one it asked",
       {{1, 0, false, false, 1, 0}, {2, 0, false, false, 2, 1}},
       kNone,
       false,
       {false, true},
       {true, false}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(decide(r.routers, r.old, r.sourceExports, r.asked), r.want) << r.name;
  // A source that is a border router's internal interface: what it
  // exports is not imported for the network's clients, while a peer's
  // own request is still served.
  const std::vector<Router> two = {{1, 0, true, true, 1, 0}, {2, 0, true, true, 2, 1}};
  EXPECT_EQ(decide(two, kNone, true, {}, false), (std::vector<bool>{false, false}));
  EXPECT_EQ(decide(two, kNone, true, {false, true}, false), (std::vector<bool>{true, false}));
}

}  // namespace
