// ctest-labels: unit concurrency
// ctest-timeout: 300
//
// The protocol against what others say on the group's subjects, forged
// here on the process transport: new peers, the parameter check, an extra
// active member, messages that must be dropped and a flood of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqmft/ft_testkit.hpp"

using namespace ftest;

namespace {

class FtProtocol : public OpenLibrary {
 protected:
  // A member of `group` that is active and alone (goal 1, weight 20).
  void makeActive(Member& m, const std::string& group) {
    ASSERT_QM_OK(m.create(group, 20, 1, {0.1, 0, 1.0}));
    ASSERT_EQ(m.waitActions(1), 1u);
  }
  static bool knows(zoxqmftMember id, const std::string& key) {
    bool found = false;
    Peek(id, [&](::FtMember& m) {
      void* v = nullptr;
      found = _zoxqmStringHash_Get(m.members, key.c_str(), &v) == ZOXQM_OK;
    });
    return found;
  }
  // A round trip through the member's queue: a STATUS it answers on the
  // forger's inbox, so everything sent before has been handled.
  static void roundTrip(const std::string& group, const std::string& inbox) {
    Heard answer(inbox);
    ASSERT_QM_OK(Send({"_QMFT.STATUS." + group, inbox, {{"WEIGHT", 1}}, {}}));
    ASSERT_TRUE(answer.waitCount(1));
  }
};

// A peer heard first through its heartbeat is added and answered with
// STATUS on the group subject; it counts as active.
TEST_F(FtProtocol, HeartbeatOnlyPeerIsAddedAndAnswered) {
  Member m;
  ASSERT_QM_OK(m.create("hbonly", 20, 1, {0.1, 0, 1.0}));
  Heard status("_QMFT.STATUS.hbonly");
  ASSERT_QM_OK(Send({"_QMFT.ACTIVE_HB.hbonly", "_INBOX.hb.1", Params(5, 1, {0.1, 0, 1.0}), {}}));
  ASSERT_TRUE(status.waitCount(1));
  EXPECT_EQ(status.messages()[0].second, InboxOf(m.id()));
  EXPECT_TRUE(knows(m.id(), "_INBOX.hb.1"));
  EXPECT_TRUE(WaitRecord(m.id(), [](::FtMember& r) { return r.numActives == 1; }));
}

// An active member within the goal that hears a lighter active peer warns
// once; a heavier one makes it deactivate without another warning.
TEST_F(FtProtocol, ExtraActivePeers) {
  Member m;
  makeActive(m, "extra");
  Heard tooMany("_QM.WARN.QMFT.TOO_MANY_ACTIVE.extra");
  const auto params = Params(5, 1, {0.1, 0, 1.0});
  ASSERT_QM_OK(Send({"_QMFT.ACTIVE_START.extra", "_INBOX.light", params, {}}));
  ASSERT_TRUE(tooMany.waitCount(1));
  ASSERT_QM_OK(Send({"_QMFT.ACTIVE_HB.extra", "_INBOX.light", params, {}}));
  roundTrip("extra", "FTRT.1");
  EXPECT_EQ(tooMany.count(), 1u);
  EXPECT_EQ(m.actions().size(), 1u);
  ASSERT_QM_OK(
      Send({"_QMFT.ACTIVE_START.extra", "_INBOX.heavy", Params(50, 1, {0.1, 0, 1.0}), {}}));
  ASSERT_EQ(m.waitActions(2), 2u);
  EXPECT_EQ(m.actions().back(), ZOXQMFT_DEACTIVATE);
  EXPECT_EQ(tooMany.count(), 1u);
}

// PARAM_MISMATCH by what differs, with the class in the subject and the
// reason in ADV_DESC; equal parameters raise nothing.
TEST_F(FtProtocol, ParameterMismatchAdvisories) {
  Member m;
  const Intervals own{0.1, 0.4, 1.0};
  ASSERT_QM_OK(m.create("params", 20, 1, own));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, zoxqm_u32>> fields;
    const char* subject;  // nullptr: no advisory
  } cases[] = {
      {"equal", Params(5, 1, own), nullptr},
      {"heartbeat", Params(5, 1, {0.2, 0.4, 1.0}), "_QM.WARN.QMFT.PARAM_MISMATCH.params"},
      {"goal", Params(5, 2, own), "_QM.ERROR.QMFT.PARAM_MISMATCH.params"},
      {"activation", Params(5, 1, {0.1, 0.4, 2.0}), "_QM.ERROR.QMFT.PARAM_MISMATCH.params"},
      {"weight only: no parameters to compare", {{"WEIGHT", 7}}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heard adv("_QM.*.QMFT.PARAM_MISMATCH.params");
    const std::string peer = "_INBOX.p." + std::to_string(n++);
    ASSERT_QM_OK(Send({"_QMFT.START.params", peer, c.fields, {}}));
    roundTrip("params", "FTRT.p" + std::to_string(n));
    if (c.subject == nullptr) {
      EXPECT_EQ(adv.count(), 0u);
    } else {
      ASSERT_TRUE(adv.waitCount(1));
      EXPECT_EQ(adv.messages()[0].first, c.subject);
    }
  }
}

// Messages a member must drop: they leave no peer behind and change
// nothing, and the member still answers afterwards.
TEST_F(FtProtocol, DroppedMessages) {
  Member m;
  makeActive(m, "drops");
  const std::string own = InboxOf(m.id());
  const std::string long255 = "_INBOX." + std::string(248, 'x');
  struct Case {
    const char* name;
    Forged msg;
    const char* key;  // the key that must not appear
  } cases[] = {
      {"no reply subject", {"_QMFT.START.drops", "", Params(5, 1), {}}, ""},
      {"own inbox as reply", {"_QMFT.ACTIVE_START.drops", own, Params(90, 1), {}}, ""},
      {"routed without a later inbox",
       {"_QMFT.ACTIVE_START.drops", "_INBOX.r.ROUTED.1.n.x", Params(90, 1), {}},
       "_INBOX.r.ROUTED.1.n.x"},
      {"routed with an empty tail",
       {"_QMFT.START.drops", "_INBOX.r.ROUTED.1.n._INBOX", Params(90, 1), {}},
       "_INBOX.r.ROUTED.1.n._INBOX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_QM_OK(Send(c.msg));
  }
  // A reply subject of 255 bytes, when the message takes it at all.
  (void)Send({"_QMFT.ACTIVE_START.drops", long255, Params(90, 1), {}});
  roundTrip("drops", "FTRT.d");
  for (const Case& c : cases) EXPECT_FALSE(knows(m.id(), c.key)) << c.name;
  EXPECT_FALSE(knows(m.id(), long255));
  EXPECT_EQ(m.actions().size(), 1u);  // nothing above it became active
  EXPECT_TRUE(Peek(m.id(), [](::FtMember& r) {
    EXPECT_EQ(r.numActives, 1u);
    EXPECT_EQ(r.numBetter, 0u);
  }));
}

// Fields that are missing or of the wrong type: the peer is known (it
// spoke), but its weight and parameters count for nothing.
TEST_F(FtProtocol, MissingAndMistypedFields) {
  Member m;
  makeActive(m, "fields");
  Heard adv("_QM.*.QMFT.PARAM_MISMATCH.fields");
  struct Case {
    const char* name;
    Forged msg;
  } cases[] = {
      {"no WEIGHT", {"_QMFT.START.fields", "_INBOX.f.1", {{"MAX_ACTIVES", 3}}, {}}},
      {"WEIGHT as text", {"_QMFT.START.fields", "_INBOX.f.2", {}, {{"WEIGHT", "heavy"}}}},
      {"parameters as text",
       {"_QMFT.START.fields",
        "_INBOX.f.3",
        {{"WEIGHT", 4}},
        {{"MAX_ACTIVES", "x"},
         {"HB_INTERVAL", "x"},
         {"PEND_INTERVAL", "x"},
         {"ACT_INTERVAL", "x"}}}},
      {"a heavy heartbeat without WEIGHT",
       {"_QMFT.ACTIVE_START.fields", "_INBOX.f.4", {{"HB_INTERVAL", 100}}, {}}},
  };
  for (const Case& c : cases) ASSERT_QM_OK(Send(c.msg));
  roundTrip("fields", "FTRT.f");
  for (const char* key : {"_INBOX.f.1", "_INBOX.f.2", "_INBOX.f.3", "_INBOX.f.4"})
    EXPECT_TRUE(knows(m.id(), key)) << key;
  EXPECT_EQ(adv.count(), 0u);
  // The weightless active peer is counted but ranks below: no deactivation.
  EXPECT_EQ(m.actions().size(), 1u);
}

// Thousands of forged names: the table grows, and one SYNC phase of a
// standby after the flood leaves only the live members in it.
TEST_F(FtProtocol, FloodOfNamesIsPurgedBySync) {
  // Below the table's bound, which a test of its own covers.
  const int names = kInstrumented ? 2000 : static_cast<int>(zoxqm::ft::kMaxPeers) - 16;
  // The flood keeps the members' queues busy: an activation interval with
  // room for that, so that it causes no takeover. Under a sanitizer on two
  // loaded processors the standby took over 3 s for the forged names and
  // missed the active's heartbeats.
  const Intervals iv{0.1, 0, kInstrumented ? 8.0 : 3.0};
  Member active;
  ASSERT_QM_OK(active.create("flood", 20, 1, iv));
  ASSERT_EQ(active.waitActions(1), 1u);
  Member standby;
  ASSERT_QM_OK(standby.create("flood", 10, 1, iv));
  ASSERT_TRUE(WaitSettled(standby.id(), 1));
  for (int i = 0; i < names; ++i)
    ASSERT_QM_OK(
        Send({"_QMFT.START.flood", "_INBOX.forged." + std::to_string(i), {{"WEIGHT", 1}}, {}}));
  roundTrip("flood", "FTRT.flood");
  ASSERT_TRUE(WaitRecord(
      standby.id(), [&](::FtMember& r) { return r.members->nU >= static_cast<zoxqm_u32>(names); }));
  // A STOP from a stranger opens the standby's SYNC phase; the forged
  // names do not answer it.
  ASSERT_QM_OK(Send({"_QMFT.STOP.flood", "_INBOX.stranger", {{"WEIGHT", 1}}, {}}));
  EXPECT_TRUE(WaitRecord(standby.id(), [](::FtMember& r) { return r.members->nU == 1; }));
  EXPECT_TRUE(knows(standby.id(), InboxOf(active.id())));
  EXPECT_TRUE(standby.actions().empty());
}

}  // namespace
