// ctest-labels: unit
// Subscription propagation in virtual time: instances in one process
// joined by the test's wire, with scripted neighbours that ask for
// subjects ("w") and that stand for the sources ("zz", which claims the
// source nodes behind it). A subscription travels to the first hop toward
// its source, moves when the route moves, a subscribe and a cancel that
// meet in the queue send nothing, the sender keeps to its bounds, and a
// neighbour that subscribed many subjects and left leaves nothing behind.
#include "qmd/router/subscriptions.h"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "link_state_fixture.hpp"
#include "log_capture.hpp"
#include "qmd/router/data_paths.h"
#include "qmd/router/envelope_kit.hpp"

namespace {

class SubscriptionMesh : public LinkStateMesh {
 protected:
  // A scripted neighbour of `router` that claims `sources` behind it,
  // each exporting "east.>".
  zoxqm_u32 sourceSide(const std::string& router, const std::vector<std::string>& sources) {
    const zoxqm_u32 slot = neighbourSlot(router, "zz", 1);
    connect(router, slot);
    std::vector<LinkRow> rows{{"zz", router, 1, 0, 1}};
    for (const std::string& s : sources) {
      rows.push_back({"zz", s, 1, 0, 1});
      rows.push_back({s, "zz", 1, 0, 1});
    }
    from(router, slot, linksMessage(0, rows));
    zoxqm_u32 seq = 1;
    for (const std::string& s : sources)
      from(router, slot, sourcesMessage(0, s, seq, 0, {"east.>"}));
    return slot;
  }
  // A scripted neighbour "w" of `router` that asks for subjects.
  zoxqm_u32 askingSide(const std::string& router) {
    const zoxqm_u32 slot = neighbourSlot(router, "w", 1);
    connect(router, slot);
    return slot;
  }
  void from(const std::string& router, zoxqm_u32 slot, zoxqmMsg m) {
    in(router, [&](RouterInstance* instance) {
      const char* rtype = nullptr;
      (void)zoxqmMsg_GetStringEx(m, "rtype", &rtype, 0);
      routerDispatch(instance, slot, rtype, m);
    });
    zoxqmMsg_Destroy(m);
  }
  static zoxqmMsg request(const char* rtype, const std::vector<std::string>& subjects,
                          const std::vector<std::string>& sources) {
    zoxqmMsg m = newProtocolMessage(rtype);
    (void)zoxqmMsg_AddU8Ex(m, "hop", 0, 0);
    for (const std::string& s : subjects)
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "sub", s.c_str(), 0);
    for (const std::string& s : sources) (void)zoxqmMsg_AddStringEx(m, "src", s.c_str(), 0);
    return m;
  }
  // The subscription messages `router` sent through the slot named
  // `to`, as "rsub east.x [src...]" lines; kept ones and wired ones alike.
  std::vector<std::string> seen(const std::string& router, const std::string& to) {
    std::vector<std::string> out;
    for (const WireMessage& w : log_) {
      if (w.from != router || (w.rtype != "rsub" && w.rtype != "rcan")) continue;
      if (slotName(router, w.slot) != to) continue;
      out.push_back(w.rtype + " " + field(w.msg, "sub") + " " + sources(w.msg));
    }
    return out;
  }
  static std::string field(zoxqmMsg m, const char* name) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK) return "";
    if (f.type == ZOXQMMSG_TYPE_STRING) return f.data.str;
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
    if (f.type == ZOXQMMSG_TYPE_SUBJECT)
      (void)_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
    return text;
  }
  static std::string sources(zoxqmMsg m) {
    std::string out;
    zoxqmMsgField f;
    for (zoxqm_u32 k = 1; zoxqmMsg_GetFieldInstance(m, "src", &f, k) == ZOXQM_OK; ++k)
      out += (out.empty() ? "" : ",") + std::string(f.data.str);
    return out;
  }
  static size_t sourceCount(zoxqmMsg m) {
    size_t n = 0;
    zoxqmMsgField f;
    while (zoxqmMsg_GetFieldInstance(m, "src", &f, static_cast<zoxqm_u32>(n + 1)) == ZOXQM_OK) ++n;
    return n;
  }
  std::string slotName(const std::string& router, zoxqm_u32 slot) {
    std::string name;
    in(router, [&](RouterInstance* instance) { name = instance->slots[slot].name; });
    return name;
  }
  // Runs virtual time, keeping a copy of every message that left.
  void go(double seconds) {
    const double until = VirtualTime::now + seconds;
    for (;;) {
      record();
      deliver();
      if (!VirtualTime::fireOne(until)) break;
    }
    record();
    VirtualTime::now = until;
  }
  void record() {
    for (const WireMessage& w : captured()) {
      WireMessage copy = w;
      (void)zoxqmMsg_CreateCopy(w.msg, &copy.msg);
      log_.push_back(copy);
    }
  }
  void forget() {
    for (WireMessage& w : log_) zoxqmMsg_Destroy(w.msg);
    log_.clear();
  }
  // As go(), keeping no copies (their records would stay pooled in the
  // library): the messages to scripted ends are counted by "from slot
  // rtype".
  void goCounting(double seconds, std::map<std::string, size_t>* sent) {
    const double until = VirtualTime::now + seconds;
    auto count = [&] {
      deliver();
      for (WireMessage& w : kept_) {
        (*sent)[w.from + " " + std::to_string(w.slot) + " " + w.rtype] += 1;
        zoxqmMsg_Destroy(w.msg);
      }
      kept_.clear();
    };
    for (;;) {
      count();
      if (!VirtualTime::fireOne(until)) break;
    }
    count();
    VirtualTime::now = until;
  }
  // Everything the test's wire holds, with the vectors' own storage.
  void dropWire() {
    forget();
    std::vector<WireMessage>().swap(log_);
    for (WireMessage& w : kept_) zoxqmMsg_Destroy(w.msg);
    std::vector<WireMessage>().swap(kept_);
  }
  void TearDown() override {
    forget();
    LinkStateMesh::TearDown();
  }
  SubscriptionCounts counts(const std::string& router) {
    SubscriptionCounts c;
    in(router, [&](RouterInstance* instance) { c = subscriptionCounts(instance); });
    return c;
  }

  std::vector<WireMessage> log_;
};

TEST_F(SubscriptionMesh, InterestTravelsTowardTheSourceAndMovesWithTheRoute) {
  for (const char* r : {"ra", "rb", "rc"}) router(r);
  join("ra", "rb", 1);
  join("rb", "rc", 1);
  join("ra", "rc", 5);
  sourceSide("rc", {"src1"});
  const zoxqm_u32 w = askingSide("ra");
  go(2);
  ASSERT_EQ(route("ra", "src1"), std::make_pair(std::string("rb"), 4u));
  forget();

  from("ra", w, request("rsub", {"east.x"}, {"src1"}));
  go(1);
  // ra to its first hop rb, rb on to rc, rc to the source's side.
  EXPECT_EQ(seen("ra", "rb"), std::vector<std::string>{"rsub east.x src1"});
  EXPECT_TRUE(seen("ra", "rc").empty());
  EXPECT_EQ(seen("rb", "rc"), std::vector<std::string>{"rsub east.x src1"});
  EXPECT_EQ(seen("rc", "zz"), std::vector<std::string>{"rsub east.x src1"});
  // The data path's question at each hop: who wants east.x from src1.
  for (const char* r : {"ra", "rb", "rc"}) {
    size_t wanting = 0;
    in(r, [&](RouterInstance* instance) {
      SlotBits slots;
      interestedSlots(instance, "east.x", findNode(instance, "src1"), 0, &slots);
      slots.forEach([&](zoxqm_u32) { ++wanting; });
    });
    EXPECT_EQ(wanting, 1u) << r;
  }
  forget();

  // rb loses its way to rc: ra's path to src1 is now the direct link, so
  // the subscription is cancelled at rb and made at rc.
  cut("rb", "rc");
  go(1);
  ASSERT_EQ(route("ra", "src1"), std::make_pair(std::string("rc"), 7u));
  EXPECT_EQ(seen("ra", "rb"), std::vector<std::string>{"rcan east.x src1"});
  EXPECT_EQ(seen("ra", "rc"), std::vector<std::string>{"rsub east.x src1"});
  forget();

  // The asker cancels: the cancel follows the subscription, and every
  // instance forgets the subject.
  from("ra", w, request("rcan", {"east.x"}, {"src1"}));
  go(1);
  EXPECT_EQ(seen("ra", "rc"), std::vector<std::string>{"rcan east.x src1"});
  for (const char* r : {"ra", "rb", "rc"}) EXPECT_EQ(counts(r).subjects, 0u) << r;
}

TEST_F(SubscriptionMesh, RequestsThatMeetInTheQueueSendNothing) {
  router("ra");
  sourceSide("ra", {"src1"});
  const zoxqm_u32 w = askingSide("ra");
  go(1);
  forget();
  // Both arrive before the sender runs.
  from("ra", w, request("rsub", {"east.x"}, {"src1"}));
  from("ra", w, request("rcan", {"east.x"}, {"src1"}));
  // A cancel for a subject nobody holds changes nothing.
  from("ra", w, request("rcan", {"east.never"}, {"src1"}));
  go(1);
  EXPECT_TRUE(seen("ra", "zz").empty());
  EXPECT_EQ(counts("ra").subjects, 0u);
}

TEST_F(SubscriptionMesh, TheSenderKeepsToItsBounds) {
  router("ra");
  // Sources with long names, so that one subject's sources need several
  // messages.
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i)
    names.push_back("source-node-with-a-long-name-of-forty-" + std::to_string(100 + i));
  sourceSide("ra", names);
  const zoxqm_u32 w = askingSide("ra");
  go(1);
  forget();
  std::vector<std::string> subjects;
  for (int i = 0; i < 40; ++i) subjects.push_back("east.s" + std::to_string(i));
  from("ra", w, request("rsub", subjects, names));
  go(5);
  std::map<double, zoxqm_u64> bytesAt;
  std::map<std::string, size_t> perSubject;
  for (const WireMessage& m : log_) {
    if (m.from != "ra" || m.rtype != "rsub") continue;
    EXPECT_LE(m.bytes, kSubscriptionMessageBytes);
    bytesAt[m.at] += m.bytes;
    perSubject[field(m.msg, "sub")] += sourceCount(m.msg);
  }
  // Every subject went out with every source, in several messages each.
  ASSERT_EQ(perSubject.size(), subjects.size());
  for (const auto& s : perSubject) EXPECT_EQ(s.second, names.size()) << s.first;
  // At most the budget (and the message that crossed it) per 0.02 s, and
  // more than one such window was needed.
  EXPECT_GT(bytesAt.size(), 3u);
  for (auto it = bytesAt.begin(); it != bytesAt.end(); ++it) {
    zoxqm_u64 window = 0;
    for (auto j = it; j != bytesAt.end() && j->first < it->first + 0.0199; ++j) window += j->second;
    EXPECT_LE(window, kSubscriptionBudget + 2 * kSubscriptionMessageBytes) << it->first;
  }
}

TEST_F(SubscriptionMesh, ANeighbourThatSubscribedManySubjectsAndLeftLeavesNothing) {
  router("ra");
  const zoxqm_u32 zz = sourceSide("ra", {"src1"});
  const zoxqm_u32 w = askingSide("ra");
  go(1);
  constexpr int kSubjects = 100000;
  // One storm: the neighbour subscribes, then its link goes. Returns the
  // memory in use while the subjects were held.
  auto storm = [&]() -> size_t {
    const zoxqm_u64 asked = counts("ra").fromNeighbors;
    for (int base = 0; base < kSubjects; base += 1000) {
      std::vector<std::string> subjects;
      for (int i = base; i < base + 1000; ++i) subjects.push_back("east.n" + std::to_string(i));
      from("ra", w, request("rsub", subjects, {"src1"}));
    }
    const size_t holding = mallinfo2().uordblks;
    EXPECT_EQ(counts("ra").subjects, static_cast<size_t>(kSubjects));
    EXPECT_EQ(counts("ra").fromNeighbors - asked, static_cast<zoxqm_u64>(kSubjects));
    disconnect("ra", w);
    std::map<std::string, size_t> sent;
    goCounting(60, &sent);
    const SubscriptionCounts c = counts("ra");
    EXPECT_EQ(c.subjects, 0u);
    EXPECT_EQ(c.workItems, 0u);
    EXPECT_EQ(c.queued, 0u);
    // What was sent toward the source was withdrawn again.
    const std::string toSource = "ra " + std::to_string(zz) + " ";
    EXPECT_GT(sent[toSource + "rsub"], 0u);
    EXPECT_EQ(sent[toSource + "rsub"], sent[toSource + "rcan"]);
    connect("ra", w);
    goCounting(1, &sent);
    return holding;
  };
  // The library pools message records: after a first storm has grown the
  // pools, a storm that leaves nothing behind ends where it started.
  (void)storm();
  dropWire();
  const size_t before = mallinfo2().uordblks;
  const size_t holding = storm();
  dropWire();
  const size_t after = mallinfo2().uordblks;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GT(holding, before + 10 * 1024 * 1024) << "the states are what is measured";
  // A subject held for one neighbour and queued toward one hop costs less
  // than the client library's subscription tree takes for it (about 500
  // bytes for such subjects).
  EXPECT_LT((holding - before) / kSubjects, 400u) << "bytes a subject";
  EXPECT_LT(after, before + 256 * 1024) << "before " << before << ", after " << after;
#else
  // The sanitizers' allocators keep their own books: mallinfo2 reads 0.
  (void)before;
  (void)holding;
  (void)after;
#endif
}

// The bounds of what neighbours may hold, lowered for a test and put back.
struct SubscriptionBounds {
  SubscriptionBounds(zoxqm_u64 bound, zoxqm_u64 share) {
    gSubscriptionBound = bound;
    gSubscriptionShare = share;
  }
  ~SubscriptionBounds() {
    gSubscriptionBound = kSubscriptionBound;
    gSubscriptionShare = kSubscriptionShare;
  }
};

// A neighbour holds at most its share of subscriptions (a subject from one
// source), and all of them together at most the bound. Past either, what
// is new is refused with a line (the next within the minute held back),
// nothing of it travels on, and what is held stays; a cancel makes room.
TEST_F(SubscriptionMesh, SubscriptionsPastTheBoundsAreRefused) {
  const struct {
    const char* what;
    zoxqm_u64 bound, share;
    int first, second;  // subjects w and w2 ask for
    std::vector<std::string> sources;
    zoxqm_u64 heldFirst, heldSecond;
    const char* line;
  } rows[] = {
      {"one past its share",
       1000,
       100,
       150,
       50,
       {"src1"},
       100,
       50,
       "Refused 50 subscriptions from neighbor w, which holds 100: the most one neighbor or "
       "local-network peer may hold."},
      {"all together past the bound",
       120,
       100,
       100,
       50,
       {"src1"},
       100,
       20,
       "Refused 30 subscriptions from neighbor w2: the router holds 120, the most it holds for "
       "all neighbors and local-network peers."},
      {"each source of a subject counts",
       1000,
       10,
       4,
       0,
       {"src1", "src2", "src3"},
       10,
       0,
       "Refused 2 subscriptions from neighbor w, which holds 10: the most one neighbor or "
       "local-network peer may hold."},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string r = "r" + std::to_string(n++);
    SubscriptionBounds bounds(row.bound, row.share);
    routerForgetInputLines();
    LogCapture log;
    router(r);
    const zoxqm_u32 zz = sourceSide(r, row.sources);
    const zoxqm_u32 w = askingSide(r);
    const zoxqm_u32 w2 = neighbourSlot(r, "w2", 1);
    connect(r, w2);
    go(1);
    forget();
    auto asks = [](const char* prefix, int count) {
      std::vector<std::string> subjects;
      for (int i = 0; i < count; ++i) subjects.push_back(prefix + std::to_string(i));
      return subjects;
    };
    const std::vector<std::string> first = asks("east.a", row.first);
    const std::vector<std::string> second = asks("east.b", row.second);
    auto askAll = [&] {
      from(r, w, request("rsub", first, row.sources));
      if (!second.empty()) from(r, w2, request("rsub", second, row.sources));
    };
    auto heldBy = [&](zoxqm_u32 slot) {
      zoxqm_u64 held = 0;
      in(r, [&](RouterInstance* instance) { held = subscriptionsHeldBy(instance, slot); });
      return held;
    };
    askAll();
    EXPECT_EQ(heldBy(w), row.heldFirst);
    EXPECT_EQ(heldBy(w2), row.heldSecond);
    const zoxqm_u64 asked = (row.first + row.second) * row.sources.size();
    EXPECT_EQ(counts(r).refused, asked - row.heldFirst - row.heldSecond);
    EXPECT_EQ(log.count(row.line), 1u) << log.text();
    // What is held travels toward the sources, and nothing else.
    go(1);
    size_t toSources = 0;
    for (const WireMessage& m : log_)
      if (m.from == r && m.slot == zz && m.rtype == "rsub") toSources += sourceCount(m.msg);
    EXPECT_EQ(toSources, row.heldFirst + row.heldSecond);
    forget();

    // Asked again: what is held is taken again, the rest refused without
    // a second line.
    askAll();
    EXPECT_EQ(heldBy(w) + heldBy(w2), row.heldFirst + row.heldSecond);
    EXPECT_EQ(log.count("Refused "), 1u) << log.text();
    // A cancel of a held subject makes room for what was refused (the
    // cancelled subject asked for again last, to fill what is left).
    const zoxqm_u32 refusedSlot =
        row.heldSecond < static_cast<zoxqm_u64>(second.size()) * row.sources.size() ? w2 : w;
    const std::vector<std::string>& refusedAsks = refusedSlot == w ? first : second;
    from(r, refusedSlot, request("rcan", {refusedAsks[0]}, row.sources));
    EXPECT_EQ(heldBy(w) + heldBy(w2), row.heldFirst + row.heldSecond - row.sources.size());
    std::vector<std::string> again(refusedAsks.begin() + 1, refusedAsks.end());
    again.push_back(refusedAsks[0]);
    from(r, refusedSlot, request("rsub", again, row.sources));
    EXPECT_EQ(heldBy(w) + heldBy(w2), row.heldFirst + row.heldSecond);
    // The neighbours leave: they hold nothing.
    disconnect(r, w);
    disconnect(r, w2);
    go(60);
    EXPECT_EQ(counts(r).held, 0u);
    EXPECT_EQ(counts(r).subjects, 0u);
    forget();
  }
}

// A neighbour that subscribes without end past its share costs the
// router nothing more.
TEST_F(SubscriptionMesh, ANeighbourPastItsShareCostsNoMoreMemory) {
  constexpr int kShare = 20000;
  SubscriptionBounds bounds(kSubscriptionBound, kShare);
  router("ra");
  sourceSide("ra", {"src1"});
  const zoxqm_u32 w = askingSide("ra");
  go(1);
  auto ask = [&](int begin, int end) {
    for (int base = begin; base < end; base += 1000) {
      std::vector<std::string> subjects;
      for (int i = base; i < base + 1000; ++i) subjects.push_back("east.n" + std::to_string(i));
      from("ra", w, request("rsub", subjects, {"src1"}));
    }
  };
  ask(0, kShare);
  std::map<std::string, size_t> sent;
  goCounting(60, &sent);
  const size_t atShare = mallinfo2().uordblks;
  ask(kShare, 10 * kShare);
  goCounting(60, &sent);
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(counts("ra").subjects, static_cast<size_t>(kShare));
  EXPECT_EQ(counts("ra").refused, static_cast<zoxqm_u64>(9 * kShare));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 180,000 subjects held would be tens of megabytes.
  EXPECT_LT(after, atShare + 256 * 1024) << "at the share " << atShare << ", after " << after;
#else
  (void)atShare;
  (void)after;
#endif
}

// A change of one source's exports looks again only at that source, in
// every subject that names it; a full request meanwhile makes the pass
// full.
TEST_F(SubscriptionMesh, AnExportsChangeLooksOnlyAtThatSource) {
  router("ra");
  const zoxqm_u32 zz = sourceSide("ra", {"src1", "src2"});
  const zoxqm_u32 w = askingSide("ra");
  go(1);
  constexpr int kSubjects = 200;
  std::vector<std::string> subjects;
  for (int i = 0; i < kSubjects; ++i) subjects.push_back("east.n" + std::to_string(i));
  from("ra", w, request("rsub", subjects, {"src1"}));
  go(2);
  forget();
  const struct {
    const char* what;
    std::vector<std::string> changed;  // sources whose exports change
    bool fullToo;                      // a neighbour comes up meanwhile
    zoxqm_u64 decisions;
  } rows[] = {
      {"a source nobody asked for", {"src2"}, false, 0},
      {"the source asked for", {"src1"}, false, kSubjects},
      {"both, one pass", {"src1", "src2"}, false, kSubjects},
      {"a full request meanwhile", {"src2"}, true, kSubjects},
  };
  zoxqm_u32 seqno = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ++seqno;
    const zoxqm_u64 before = counts("ra").decisions;
    for (const std::string& s : r.changed)
      from("ra", zz, sourcesMessage(0, s, seqno, 0, {"east.>", "more." + std::to_string(seqno)}));
    if (r.fullToo) connect("ra", neighbourSlot("ra", "v", 1));
    go(2);
    EXPECT_EQ(counts("ra").decisions - before, r.decisions);
    EXPECT_EQ(counts("ra").workItems, 0u);
    // The exports still cover every subject: nothing moved.
    EXPECT_TRUE(seen("ra", "zz").empty());
    forget();
  }
}

std::vector<std::pair<std::string, zoxqm_u32>>& dataSent() {
  static std::vector<std::pair<std::string, zoxqm_u32>> sent;
  return sent;
}
void watchData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg) {
  dataSent().emplace_back(instance->name, slot);
}

// The data path reads the subscription state: data from the source's side
// goes to the neighbour that asked (for a pattern too), never for another
// source, and to nobody once the asker cancelled.
TEST_F(SubscriptionMesh, DataGoesWhereTheSubscriptionsAsk) {
  router("ra");
  const zoxqm_u32 zz = sourceSide("ra", {"src1", "src2"});
  const zoxqm_u32 w = askingSide("ra");
  go(1);
  from("ra", w, request("rsub", {"east.*"}, {"src1"}));
  go(1);
  setDataSend(watchData);
  auto publish = [&](const char* subject, const char* source) {
    dataSent().clear();
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    putEnvelopeString(m, "src", source);
    putEnvelopeHop(m, 1);
    in("ra", [&](RouterInstance* instance) { forwardData(instance, zz, m); });
    zoxqmMsg_Destroy(m);
  };
  const std::vector<std::pair<std::string, zoxqm_u32>> toW{{"ra", w}};
  // A run of equal subjects, then others.
  for (int i = 0; i < 3; ++i) {
    publish("east.x", "src1");
    EXPECT_EQ(dataSent(), toW) << i;
  }
  publish("east.x.y", "src1");
  EXPECT_TRUE(dataSent().empty()) << "not matched by east.*";
  publish("east.x", "src2");
  EXPECT_TRUE(dataSent().empty()) << "asked from src1 only";
  from("ra", w, request("rcan", {"east.*"}, {"src1"}));
  go(1);
  publish("east.x", "src1");
  EXPECT_TRUE(dataSent().empty());
  setDataSend(nullptr);
}

// Data that no slot takes is counted; while a subscription for it from its
// source is known here (the asker's cancel has not gone on yet) it was
// lost in a change, which one log line tells with the subject and count,
// the limiter holding back the rest of the minute.
TEST_F(SubscriptionMesh, DataLostWhileASubscriptionChangesIsCountedAndLogged) {
  router("rd");
  const zoxqm_u32 zz = sourceSide("rd", {"src1"});
  const zoxqm_u32 w = askingSide("rd");
  go(1);
  from("rd", w, request("rsub", {"east.d.>"}, {"src1"}));
  go(1);
  setDataSend(watchData);
  auto publish = [&](const char* subject) {
    dataSent().clear();
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    putEnvelopeString(m, "src", "src1");
    putEnvelopeHop(m, 1);
    in("rd", [&](RouterInstance* instance) { forwardData(instance, zz, m); });
    zoxqmMsg_Destroy(m);
  };
  auto drops = [&] {
    DataDrops d;
    in("rd", [&](RouterInstance* instance) { d = instance->dataDrops; });
    return std::make_pair(d.unwanted, d.inChange);
  };
  const std::string line =
      "[rd]: Data on [east.d.x] from src1 dropped: no path wants it while the subscription "
      "[east.d.>] changes (";
  LogCapture log;
  publish("east.d.x");
  EXPECT_EQ(dataSent().size(), 1u);
  publish("east.other");
  EXPECT_EQ(drops(), std::make_pair(zoxqm_u64{1}, zoxqm_u64{0})) << "nobody asked: not logged";

  // The asker cancels; its cancel toward the source waits for the sender.
  from("rd", w, request("rcan", {"east.d.>"}, {"src1"}));
  for (int i = 0; i < 3; ++i) publish("east.d.x");
  EXPECT_TRUE(dataSent().empty());
  EXPECT_EQ(drops(), std::make_pair(zoxqm_u64{4}, zoxqm_u64{3}));
  EXPECT_NE(log.text().find(line + "1 so far)."), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(line + "2 so far)."), std::string::npos) << "one line a minute";

  // The cancel went and the state with it: what still comes was asked
  // for by nobody here.
  go(1);
  publish("east.d.x");
  EXPECT_EQ(drops(), std::make_pair(zoxqm_u64{5}, zoxqm_u64{3}));
  setDataSend(nullptr);
}

}  // namespace

// A subscription whose first hop moves, one table of cases. ra holds one
// subscription (east.x from src1, asked by "w") through its first hop
// "h"; the route is set by hand and the subject recomputed, with the
// senders run not at all, only the first one due, or all, between the
// steps. What "h", "f" and "k" are sent comes in the order it went.
class PathChangeMesh : public SubscriptionMesh {
 protected:
  enum class Run { kNone, kFirstSender, kAll };
  struct Step {
    const char* hop;  // the new first hop; "" none; "-" the asker cancels
    Run run;
  };

  void SetUp() override {
    SubscriptionMesh::SetUp();
    router("ra");
    for (const char* n : {"h", "f", "k", "w"}) {
      slots_[n] = neighbourSlot("ra", n, 1);
      connect("ra", slots_[n]);
    }
    from("ra", slots_["h"], sourcesMessage(0, "src1", 1, 0, {"east.>"}));
    go(1);
    ASSERT_TRUE(routeTo("h"));
    from("ra", slots_["w"], request("rsub", {"east.x"}, {"src1"}));
    go(1);
    ASSERT_EQ(toHops(), std::vector<std::string>{"h rsub"});
    forget();
  }

  // The route to src1 through `hop` ("" none), and east.x recomputed.
  bool routeTo(const std::string& hop) {
    bool ok = false;
    in("ra", [&](RouterInstance* instance) {
      const int node = findNode(instance, "src1");
      if (node < 0) return;
      linkState(instance).routes[static_cast<size_t>(node)] =
          hop.empty() ? RouteResult{} : RouteResult{static_cast<int>(slots_[hop]), 2};
      SubjectState* state = subjectState(instance, "east.x", false);
      if (state != nullptr) (void)recomputeSubject(instance, state);
      ok = true;
    });
    return ok;
  }
  // What ra sent to h, f and k, in order, as "<slot> <rtype>".
  std::vector<std::string> toHops() {
    record();
    std::vector<std::string> out;
    for (const WireMessage& w : log_) {
      const std::string to = slotName("ra", w.slot);
      if (w.from == "ra" && (to == "h" || to == "f" || to == "k") &&
          (w.rtype == "rsub" || w.rtype == "rcan"))
        out.push_back(to + " " + w.rtype);
    }
    return out;
  }
  void apply(const Step& s) {
    if (std::string(s.hop) == "-")
      from("ra", slots_["w"], request("rcan", {"east.x"}, {"src1"}));
    else
      ASSERT_TRUE(routeTo(s.hop));
    if (s.run == Run::kFirstSender) {
      record();
      (void)VirtualTime::fireOne(VirtualTime::now);
    } else if (s.run == Run::kAll) {
      go(1);
    }
  }

  std::map<std::string, zoxqm_u32> slots_;
};

TEST_F(PathChangeMesh, TheNewPathIsMadeBeforeTheOldIsBroken) {
  using R = Run;
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> sent;
  } cases[] = {
      {"h to f", {{"f", R::kAll}}, {"f rsub", "h rcan"}},
      {"h to f and back before any sender ran", {{"f", R::kNone}, {"h", R::kAll}}, {}},
      {"h to f and back once f's subscribe went, before h's cancel",
       {{"f", R::kFirstSender}, {"h", R::kAll}},
       {"f rsub", "f rcan"}},
      {"h to f to k before f's subscribe went",
       {{"f", R::kNone}, {"k", R::kAll}},
       {"k rsub", "h rcan"}},
      {"h to f, then f to k",
       {{"f", R::kAll}, {"k", R::kAll}},
       {"f rsub", "h rcan", "k rsub", "f rcan"}},
      {"h to none and back before the cancel went", {{"", R::kNone}, {"h", R::kAll}}, {}},
      // A real loss of every path is no move: nothing carries the data
      // meanwhile, so the cancel goes at once.
      {"h to none, then back", {{"", R::kAll}, {"h", R::kAll}}, {"h rcan", "h rsub"}},
      {"the asker cancels while h moves to f", {{"f", R::kNone}, {"-", R::kAll}}, {"h rcan"}},
      {"the asker cancels once f's subscribe went",
       {{"f", R::kFirstSender}, {"-", R::kAll}},
       {"f rsub", "h rcan", "f rcan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const Step& s : c.steps) apply(s);
    go(1);
    const std::vector<std::string> sent = toHops();
    EXPECT_EQ(sent, c.sent);
    // A slot never sees its subscription cancelled and made again, but
    // where every path was gone.
    if (std::string(c.what) != "h to none, then back")
      for (const char* slot : {"h", "f", "k"}) {
        const auto cancel = std::find(sent.begin(), sent.end(), std::string(slot) + " rcan");
        EXPECT_EQ(std::find(cancel, sent.end(), std::string(slot) + " rsub"), sent.end()) << slot;
      }
    // Whatever moved, the subject's state ends where the last step put it.
    const SubscriptionCounts counts = this->counts("ra");
    EXPECT_EQ(counts.queued, 0u);
  }
}
