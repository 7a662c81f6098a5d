// ctest-labels: unit
// Flooding of the link-state database in virtual time: the whole table in
// paced messages to a scripted neighbour ("aaa" sorts below every router
// here), the answer to a request, one sending per entry and cycle, and
// which side of a new link sends its whole table; then several instances
// in one process, joined in a ring, converge, reroute and come back.
#include "qmd/router/link_state_floods.h"

#include <set>
#include <string>
#include <vector>

#include "link_state_fixture.hpp"

namespace {

class FloodTest : public LinkStateMesh {
 protected:
  // "ra" with a scripted neighbour "zz" that gave it a table of `links`
  // entries, each with a 40-character end name.
  void SetUp() override {
    LinkStateMesh::SetUp();
    router("ra");
    zz_ = neighbourSlot("ra", "zz", 1);
    connect("ra", zz_);
  }
  void feed(int links) {
    std::vector<LinkRow> rows;
    for (int i = 0; i < links; ++i)
      rows.push_back(
          {"zz",
           "node-with-a-name-forty-characters-long-" + std::to_string(i % 10) + std::to_string(i),
           1, 0, 2});
    from(zz_, linksMessage(0, rows));
  }
  // A message from a scripted neighbour's slot (destroyed here).
  void from(zoxqm_u32 slot, zoxqmMsg m) {
    in("ra", [&](RouterInstance* instance) {
      const char* rtype = nullptr;
      (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
      routerDispatch(instance, slot, rtype, m);
    });
    zoxqmMsg_Destroy(m);
  }
  // What ra sent to a slot, of one kind, in order.
  std::vector<const WireMessage*> sent(zoxqm_u32 slot, const std::string& rtype) {
    deliver();
    std::vector<const WireMessage*> out;
    for (const WireMessage& w : kept_)
      if (w.slot == slot && w.rtype == rtype) out.push_back(&w);
    return out;
  }
  // The end names of the links in a message.
  static std::set<std::string> ends(const WireMessage* w) {
    std::set<std::string> out;
    zoxqmMsgField f;
    for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(w->msg, "link", &f, k) == ZOXQM_OK; ++k) {
      const char* end = nullptr;
      if (zoxqmMsg_GetStringEx(f.data.msg, "end", &end, 0) == ZOXQM_OK) out.insert(end);
    }
    return out;
  }
  size_t tableSize() {
    size_t n = 0;
    in("ra", [&](RouterInstance* instance) { n = linkState(instance).entryCount; });
    return n;
  }

  zoxqm_u32 zz_ = 0;
};

// The largest sub-message of the table above with its field header, and
// the message's own header.
constexpr zoxqm_u32 kLargestSub = 160;
constexpr zoxqm_u32 kHeader = 100;

TEST_F(FloodTest, TheWholeTableGoesOutPacedWithStype1ThenContinuations) {
  feed(200);
  run(1);
  const zoxqm_u32 aaa = neighbourSlot("ra", "aaa", 1);
  connect("ra", aaa);
  run(2);
  const auto msgs = sent(aaa, "links");
  ASSERT_GE(msgs.size(), 3u) << "more than 8000 bytes of table";
  std::set<std::string> all;
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i]->stype, i == 0 ? 1 : 3);
    EXPECT_LE(msgs[i]->bytes, 4000 + kLargestSub + kHeader) << "about 4000 bytes and one entry";
    if (i > 0) {
      EXPECT_GE(msgs[i]->at - msgs[i - 1]->at, 0.001 - 1e-6) << "1 ms apart";
    }
    for (const std::string& e : ends(msgs[i])) EXPECT_TRUE(all.insert(e).second) << e;
  }
  EXPECT_EQ(all.size(), tableSize()) << "every entry once (every end name differs)";
  const auto sources = sent(aaa, "psrc");
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front()->stype, 1) << "asks for the neighbour's sources";
}

TEST_F(FloodTest, AskedWithStype1TheRouterAnswers2Then4) {
  feed(200);
  const zoxqm_u32 aaa = neighbourSlot("ra", "aaa", 1);
  connect("ra", aaa);
  run(2);
  const size_t before = sent(aaa, "links").size();
  from(aaa, linksMessage(1, {{"aaa", "ra", 1, 0, 1}}));
  run(2);
  const auto msgs = sent(aaa, "links");
  ASSERT_GE(msgs.size(), before + 3);
  for (size_t i = before; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i]->stype, i == before ? 2 : 4);
  }
  // An empty request is answered too.
  from(aaa, newProtocolMessage("psrc"));
  const size_t sourcesBefore = sent(aaa, "psrc").size();
  zoxqmMsg ask = newProtocolMessage("psrc");
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(ask, "stype", 1, 0));
  from(aaa, ask);
  run(1);
  const auto sources = sent(aaa, "psrc");
  ASSERT_GT(sources.size(), sourcesBefore);
  EXPECT_EQ(sources[sourcesBefore]->stype, 2);
}

TEST_F(FloodTest, AnEntryGoesOutAtMostOncePerCycle) {
  const zoxqm_u32 aaa = neighbourSlot("ra", "aaa", 1);
  connect("ra", aaa);
  run(2);
  // zz changes one link every 0.1 s for 3 s.
  for (zoxqm_u32 seq = 1; seq <= 30; ++seq) {
    from(zz_, linksMessage(0, {{"zz", "hot", seq, 0, seq % 2 == 0 ? 2u : 3u}}));
    run(0.1);
  }
  run(1);
  std::vector<double> times;
  for (const WireMessage* w : sent(aaa, "links"))
    if (ends(w).count("hot") != 0) times.push_back(w->at);
  ASSERT_GE(times.size(), 4u);
  EXPECT_LE(times.size(), 8u) << "30 changes in 3 s, at most one a cycle";
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.5 - 1e-6) << i;
}

TEST_F(FloodTest, TheNameOrderDecidesWhoSendsTheWholeTable) {
  feed(20);
  run(1);
  const struct {
    const char* neighbour;
    bool full;  // ra sends its whole table asking for the neighbour's
  } rows[] = {{"aaa", true}, {"zzz", false}, {"ra0", false}, {"r", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.neighbour);
    const zoxqm_u32 slot = neighbourSlot("ra", r.neighbour, 1);
    connect("ra", slot);
    run(1);
    bool full = false;
    for (const WireMessage* w : sent(slot, "links")) full = full || w->stype == 1;
    EXPECT_EQ(full, r.full);
  }
}

// --- Several instances ------------------------------------------------------------

class RingTest : public LinkStateMesh {};

TEST_F(RingTest, FourRoutersConvergeRerouteAndComeBack) {
  for (const char* r : {"ra", "rb", "rc", "rd"}) router(r);
  join("ra", "rb", 1);
  join("rb", "rc", 2);
  join("rc", "rd", 1);
  join("rd", "ra", 5);
  run(2);
  const struct {
    const char* router;
    const char* node;
    const char* hop;
    zoxqm_u32 cost;
  } converged[] = {
      {"ra", "rb", "rb", 1}, {"ra", "rc", "rb", 3}, {"ra", "rd", "rb", 4},
      {"rd", "ra", "rc", 4}, {"rc", "ra", "rb", 3}, {"rb", "rd", "rc", 3},
  };
  for (const auto& r : converged)
    EXPECT_EQ(route(r.router, r.node), std::make_pair(std::string(r.hop), r.cost))
        << r.router << " to " << r.node;
  // Every instance holds the same database.
  std::set<std::string> first;
  for (const char* r : {"ra", "rb", "rc", "rd"}) {
    std::set<std::string> rows;
    in(r, [&](RouterInstance* instance) {
      LinkStateDb& db = linkState(instance);
      for (auto& list : db.links)
        for (const LinkStateEntry* e : list)
          rows.insert(db.nodeNames[static_cast<size_t>(e->from)] + ">" +
                      db.nodeNames[static_cast<size_t>(e->to)] + ":" + std::to_string(e->seqno) +
                      "/" + std::to_string(e->cost));
    });
    EXPECT_EQ(rows.size(), 8u) << r;
    if (first.empty()) first = rows;
    EXPECT_EQ(rows, first) << r;
  }

  cut("ra", "rb");
  run(1);
  const struct {
    const char* router;
    const char* node;
    const char* hop;
    zoxqm_u32 cost;
  } rerouted[] = {
      {"ra", "rb", "rd", 8}, {"ra", "rc", "rd", 6}, {"rb", "ra", "rc", 8}, {"rc", "ra", "rd", 6}};
  for (const auto& r : rerouted)
    EXPECT_EQ(route(r.router, r.node), std::make_pair(std::string(r.hop), r.cost))
        << r.router << " to " << r.node;

  restore("ra", "rb");
  run(1);
  for (const auto& r : converged)
    EXPECT_EQ(route(r.router, r.node), std::make_pair(std::string(r.hop), r.cost))
        << "restored: " << r.router << " to " << r.node;
}

}  // namespace
