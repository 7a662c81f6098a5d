// ctest-labels: unit
// Forwarding decisions: the reverse-path check with and without a second
// source, the stamp of data from a local network (no designated router,
// a message back at its own network, the hop limit), data from neighbours
// without src or hop, and the router data prefix.
#include "qmd/router/data_forwarding.h"

#include <gtest/gtest.h>

namespace {

TEST(DataForwarding, ReversePathAndSecondSource) {
  constexpr int kNone = -1;
  struct Row {
    const char* what;
    int arrival, hopToSource;
    bool hasOther;
    int hopToOther;
    SourceChoice expected;
  } rows[] = {
      {"on the reverse path", 2, 2, false, kNone, SourceChoice::kSource},
      {"off the reverse path", 3, 2, false, kNone, SourceChoice::kDrop},
      {"no route to the source", 3, kNone, false, kNone, SourceChoice::kDrop},
      {"a local network is a first hop too", 1, 1, false, kNone, SourceChoice::kSource},
      {"osrc: on both paths", 2, 2, true, 2, SourceChoice::kBoth},
      {"osrc: on the other's path only", 3, 2, true, 3, SourceChoice::kOther},
      {"osrc: on the source's path only", 2, 2, true, 3, SourceChoice::kSource},
      {"osrc: on neither", 4, 2, true, 3, SourceChoice::kDrop},
      {"osrc: unknown other, on the source's path", 2, 2, true, kNone, SourceChoice::kSource},
      {"osrc: both unknown", 2, kNone, true, kNone, SourceChoice::kDrop},
      {"no slot is no first hop", kNone, kNone, true, kNone, SourceChoice::kDrop},
  };
  for (const Row& r : rows)
    EXPECT_EQ(chooseSources(r.arrival, r.hopToSource, r.hasOther, r.hopToOther), r.expected)
        << r.what;
}

TEST(DataForwarding, DataFromALocalNetwork) {
  struct Row {
    const char* what;
    bool hasSource, srcIsThisNetwork, hasHop;
    zoxqm_u32 hop;
    bool designated;
    StampVerdict expected;
  } rows[] = {
      {"a client's message is stamped", false, false, false, 0, true, StampVerdict::kStamp},
      {"no designated router, no forwarding", false, false, false, 0, false, StampVerdict::kDrop},
      {"routed data from elsewhere counts on", true, false, true, 3, true,
       StampVerdict::kIncrement},
      {"routed data needs no designated router", true, false, true, 3, false,
       StampVerdict::kIncrement},
      {"src without hop", true, false, false, 0, true, StampVerdict::kDrop},
      {"own network, first hop (a peer router's prefixed copy)", true, true, true, 1, true,
       StampVerdict::kIncrement},
      {"back at its own network", true, true, true, 2, true, StampVerdict::kDrop},
      {"just below the hop limit", true, false, true, kDataHopLimit - 1, true,
       StampVerdict::kIncrement},
      {"at the hop limit", true, false, true, kDataHopLimit, true, StampVerdict::kDrop},
      {"a u8 hop at its top", true, false, true, 255, true, StampVerdict::kDrop},
  };
  for (const Row& r : rows)
    EXPECT_EQ(stampVerdict(r.hasSource, r.srcIsThisNetwork, r.hasHop, r.hop, r.designated),
              r.expected)
        << r.what;
}

TEST(DataForwarding, DataFromANeighbour) {
  EXPECT_TRUE(neighborDataAcceptable(true, true, 0));
  EXPECT_TRUE(neighborDataAcceptable(true, true, kDataHopLimit - 1));
  EXPECT_FALSE(neighborDataAcceptable(true, true, kDataHopLimit)) << "hop limit";
  EXPECT_FALSE(neighborDataAcceptable(false, true, 1)) << "no src";
  EXPECT_FALSE(neighborDataAcceptable(true, false, 0)) << "no hop";
}

TEST(DataForwarding, RouterDataPrefix) {
  struct Row {
    const char* subject;
    const char* expected;
    bool stripped;
  } rows[] = {
      {"_QM.QMRD.D.east.prices.x", "east.prices.x", true},
      {"_QMRD.D.east.prices.x", "east.prices.x", true},
      {"east.prices.x", "east.prices.x", false},
      {"_QM.QMRD.DX.a", "_QM.QMRD.DX.a", false},
      {"_QM.QMRD.D", "_QM.QMRD.D", false},
      {"_QM.QMRD.D.", "_QM.QMRD.D.", false},
      {"_QM.QMRD.P", "_QM.QMRD.P", false},
  };
  for (const Row& r : rows) {
    bool stripped = !r.stripped;
    EXPECT_EQ(stripRouterDataPrefix(r.subject, &stripped), r.expected) << r.subject;
    EXPECT_EQ(stripped, r.stripped) << r.subject;
  }
}

}  // namespace
