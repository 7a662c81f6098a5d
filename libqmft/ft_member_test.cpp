// ctest-labels: unit concurrency
// ctest-timeout: 300
//
// Fault-tolerance members in one process, on the process transport, each
// on its own queue with a dispatcher, with intervals of tenths of a second:
// creation checks, elections, weight changes, peer loss and destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "libqmft/ft_testkit.hpp"
#include "log_capture.hpp"

using namespace ftest;

namespace {

using Actions = std::vector<zoxqmftAction>;
constexpr zoxqmftAction kPrep = ZOXQMFT_PREPARE_TO_ACTIVATE;
constexpr zoxqmftAction kAct = ZOXQMFT_ACTIVATE;
constexpr zoxqmftAction kDeact = ZOXQMFT_DEACTIVATE;

void Ignore(zoxqmftMember, const char*, zoxqmftAction, void*) {}

class FtMember : public OpenLibrary {};

TEST_F(FtMember, CreationChecksInOrder) {
  zoxqmQueue q = ZOXQM_DEFAULT_QUEUE;
  zoxqmTransport t = ZOXQM_PROCESS_TRANSPORT;
  zoxqmftMember id = 0;
  struct Case {
    const char* name;
    zoxqmftMember* out;
    zoxqmftMemberCallback cb;
    zoxqmQueue queue;
    zoxqmTransport transport;
    const char* group;
    zoxqm_u16 goal;
    double hb, prep, act;
    zoxqm_status want;
  } cases[] = {
      {"NULL out", nullptr, Ignore, q, t, "g", 1, 1, 0, 3, ZOXQM_INVALID_ARG},
      {"NULL group", &id, Ignore, q, t, nullptr, 1, 1, 0, 3, ZOXQM_INVALID_ARG},
      {"empty group", &id, Ignore, q, t, "", 1, 1, 0, 3, ZOXQM_INVALID_ARG},
      {"wildcard group", &id, Ignore, q, t, "g.*", 1, 1, 0, 3, ZOXQM_INVALID_ARG},
      {"goal 0", &id, Ignore, q, t, "g", 0, 1, 0, 3, ZOXQM_INVALID_ARG},
      {"heartbeat 0", &id, Ignore, q, t, "g", 1, 0, 0, 3, ZOXQM_INVALID_ARG},
      {"preparation below 0", &id, Ignore, q, t, "g", 1, 1, -1, 3, ZOXQM_INVALID_ARG},
      {"activation 0", &id, Ignore, q, t, "g", 1, 1, 0, 0, ZOXQM_INVALID_ARG},
      {"bad argument before NULL callback", &id, nullptr, q, t, "g", 0, 1, 0, 3, ZOXQM_INVALID_ARG},
      {"NULL callback before the interval order", &id, nullptr, q, t, "g", 1, 3, 0, 3,
       ZOXQM_INVALID_CALLBACK},
      {"heartbeat not below activation", &id, Ignore, q, t, "g", 1, 3, 0, 3, ZOXQM_INVALID_ARG},
      {"preparation equal to heartbeat", &id, Ignore, q, t, "g", 1, 1, 1, 3, ZOXQM_INVALID_ARG},
      {"preparation equal to activation", &id, Ignore, q, t, "g", 1, 1, 3, 3, ZOXQM_INVALID_ARG},
      {"interval order before a bad queue", &id, Ignore, 999999, t, "g", 1, 3, 0, 3,
       ZOXQM_INVALID_ARG},
      {"bad queue", &id, Ignore, 999999, t, "g", 1, 1, 2, 3, ZOXQM_INVALID_QUEUE},
      {"a transport id as queue", &id, Ignore, t, t, "g", 1, 1, 2, 3, ZOXQM_INVALID_QUEUE},
      {"bad queue before bad transport", &id, Ignore, 999999, 999998, "g", 1, 1, 2, 3,
       ZOXQM_INVALID_QUEUE},
      {"bad transport", &id, Ignore, q, 999998, "g", 1, 1, 2, 3, ZOXQM_INVALID_TRANSPORT},
      {"group too long for a subject", &id, Ignore, q, t, nullptr, 1, 1, 2, 3, ZOXQM_INIT_FAILURE},
  };
  const std::string longGroup(250, 'g');
  cases[sizeof cases / sizeof cases[0] - 1].group = longGroup.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id = 0;
    EXPECT_EQ(zoxqmftMember_Create(c.out, c.queue, c.cb, c.transport, c.group, 5, c.goal, c.hb,
                                   c.prep, c.act, nullptr),
              c.want);
    EXPECT_EQ(id, 0u);
  }
}

TEST_F(FtMember, GettersAndStaleHandles) {
  Member m;
  ASSERT_QM_OK(m.create("getters", 12, 1));
  zoxqmQueue q = 0;
  zoxqmTransport t = 0;
  const char* g = nullptr;
  zoxqm_u16 w = 0;
  EXPECT_QM_OK(zoxqmftMember_GetQueue(m.id(), &q));
  EXPECT_EQ(q, m.queue());
  EXPECT_QM_OK(zoxqmftMember_GetTransport(m.id(), &t));
  EXPECT_EQ(t, ZOXQM_PROCESS_TRANSPORT);
  EXPECT_QM_OK(zoxqmftMember_GetGroupName(m.id(), &g));
  EXPECT_STREQ(g, "getters");
  EXPECT_QM_OK(zoxqmftMember_GetWeight(m.id(), &w));
  EXPECT_EQ(w, 12);
  EXPECT_EQ(zoxqmftMember_GetQueue(m.id(), nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMember_GetWeight(m.id(), nullptr), ZOXQM_INVALID_ARG);
  // A queue's id is not a member.
  EXPECT_EQ(zoxqmftMember_GetWeight(m.queue(), &w), ZOXQM_INVALID_ARG);
  const zoxqmftMember id = m.id();
  ASSERT_QM_OK(zoxqmftMember_Destroy(id));
  m.forget();
  EXPECT_EQ(zoxqmftMember_Destroy(id), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMember_GetWeight(id, &w), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMember_SetWeight(id, 3), ZOXQM_INVALID_ARG);
}

// A lone member of goal 1: with preparation it is told to prepare once the
// preparation interval has passed and to activate once the activation
// interval has; without, it only activates.
TEST_F(FtMember, LoneMemberPreparesThenActivates) {
  const Intervals iv;
  struct Case {
    const char* name;
    double prep;
    Actions want;
  } cases[] = {{"with preparation", iv.prep, {kPrep, kAct}}, {"without", 0, {kAct}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member m;
    ASSERT_QM_OK(
        m.create(std::string("lone-") + (c.prep != 0 ? "p" : "n"), 5, 1, {iv.hb, c.prep, iv.act}));
    ASSERT_EQ(m.waitActions(c.want.size()), c.want.size());
    EXPECT_EQ(m.actions(), c.want);
    if (c.prep != 0) {
      EXPECT_GE(m.secondsTo(0, m.created()), c.prep * 0.95);
    }
    EXPECT_GE(m.secondsTo(c.want.size() - 1, m.created()), iv.act * 0.95);
    // An active member stays active: nothing more comes meanwhile.
    EXPECT_EQ(m.waitActions(c.want.size() + 1, 3 * iv.hb), c.want.size());
  }
}

// Two members of equal weight: the one whose inbox name compares greater
// activates; the other is never told to.
TEST_F(FtMember, EqualWeightsGoByInboxName) {
  Member a;
  Member b;
  ASSERT_QM_OK(a.create("equal", 10, 1, {0.1, 0, 1.0}));
  ASSERT_QM_OK(b.create("equal", 10, 1, {0.1, 0, 1.0}));
  const bool aHigher = InboxOf(a.id()) > InboxOf(b.id());
  Member& higher = aHigher ? a : b;
  Member& lower = aHigher ? b : a;
  ASSERT_EQ(higher.waitActions(1), 1u);
  EXPECT_EQ(higher.actions(), Actions{kAct});
  // Two START windows and a SYNC phase later the lower one is still standby.
  EXPECT_EQ(lower.waitActions(1, 2.5), 0u);
  EXPECT_TRUE(WaitRecord(lower.id(), [](::FtMember& m) { return m.numActives == 1; }));
}

// A heavier member that joins takes over at the end of its START window;
// the former active one deactivates when it hears the ACTIVE_START.
TEST_F(FtMember, HeavierJoinerTakesOverAtTheEndOfItsWindow) {
  const Intervals iv;
  Member light;
  ASSERT_QM_OK(light.create("joiner", 10, 1, iv));
  ASSERT_EQ(light.waitActions(2), 2u);
  Member heavy;
  ASSERT_QM_OK(heavy.create("joiner", 20, 1, iv));
  ASSERT_EQ(heavy.waitActions(2), 2u);
  EXPECT_EQ(heavy.actions(), (Actions{kPrep, kAct}));
  EXPECT_GE(heavy.secondsTo(1, heavy.created()), iv.act * 0.95);
  ASSERT_EQ(light.waitActions(3), 3u);
  EXPECT_EQ(light.actions(), (Actions{kPrep, kAct, kDeact}));
  // It deactivates on the newcomer's ACTIVE_START, not before.
  EXPECT_GE(light.secondsTo(2, heavy.created()), iv.act * 0.95);
}

// Weight changes: the same weight says nothing; a standby raised above the
// active member announces it, activates, and the other deactivates.
TEST_F(FtMember, SetWeight) {
  const Intervals iv{0.1, 0, 1.0};
  Member active;
  Member standby;
  ASSERT_QM_OK(active.create("weights", 20, 1, iv));
  ASSERT_EQ(active.waitActions(1), 1u);
  ASSERT_QM_OK(standby.create("weights", 10, 1, iv));
  // Past the standby's START window and its first SYNC phase.
  ASSERT_TRUE(WaitSettled(standby.id(), 1));
  Heard status("_QMFT.STATUS.weights");
  ASSERT_QM_OK(zoxqmftMember_SetWeight(standby.id(), 10));
  // A STATUS from a new weight would come within a dispatch; a SYNC
  // round trip through the active member's queue shows it did not.
  ASSERT_QM_OK(zoxqmftMember_SetWeight(active.id(), 21));
  ASSERT_TRUE(status.waitCount(1));
  EXPECT_EQ(status.count(), 1u);
  EXPECT_EQ(status.messages()[0].second, InboxOf(active.id()));
  zoxqm_u16 w = 0;
  ASSERT_QM_OK(zoxqmftMember_SetWeight(standby.id(), 30));
  EXPECT_QM_OK(zoxqmftMember_GetWeight(standby.id(), &w));
  EXPECT_EQ(w, 30);  // at once, before the announcement
  ASSERT_EQ(standby.waitActions(1), 1u);
  EXPECT_EQ(standby.actions(), Actions{kAct});
  ASSERT_EQ(active.waitActions(2), 2u);
  EXPECT_EQ(active.actions(), (Actions{kAct, kDeact}));
}

// Goal 2 with three members: the two heaviest activate. A heavier late
// joiner activates and the lightest active one deactivates. The member
// that stays active within the goal raises TOO_MANY_ACTIVE at most once:
// none when the deactivating member's ACTIVE_STOP overtakes the joiner's
// ACTIVE_START on its way (the process transport fans out one listener
// after the other).
TEST_F(FtMember, GoalTwoWithALateJoiner) {
  const Intervals iv{0.1, 0, 1.0};
  Heard tooMany("_QM.WARN.QMFT.TOO_MANY_ACTIVE.goal2");
  Member m10, m20, m30;
  ASSERT_QM_OK(m10.create("goal2", 10, 2, iv));
  ASSERT_QM_OK(m20.create("goal2", 20, 2, iv));
  ASSERT_QM_OK(m30.create("goal2", 30, 2, iv));
  ASSERT_EQ(m30.waitActions(1), 1u);
  ASSERT_EQ(m20.waitActions(1), 1u);
  ASSERT_TRUE(WaitSettled(m10.id(), 2));
  EXPECT_EQ(m10.actions(), Actions{});
  Member m40;
  ASSERT_QM_OK(m40.create("goal2", 40, 2, iv));
  ASSERT_EQ(m40.waitActions(1), 1u);
  ASSERT_EQ(m20.waitActions(2), 2u);
  EXPECT_EQ(m20.actions(), (Actions{kAct, kDeact}));
  // The count settles: every member sees two actives.
  for (Member* m : {&m10, &m20, &m30, &m40})
    EXPECT_TRUE(WaitRecord(m->id(), [](::FtMember& r) { return r.numActives == 2; }));
  EXPECT_LE(tooMany.count(), 1u);
  EXPECT_EQ(m30.actions(), Actions{kAct});
  EXPECT_EQ(m10.actions(), Actions{});
}

// An active member falls silent: the standby prepares once the
// preparation interval has passed without a heartbeat and activates only
// after the activation interval, when the silent peer is removed.
TEST_F(FtMember, MissedHeartbeatsPrepareThenActivate) {
  const Intervals iv{0.1, 0.5, 1.2};
  Member active;
  Member standby;
  ASSERT_QM_OK(active.create("silence", 20, 1, iv));
  ASSERT_EQ(active.waitActions(2), 2u);
  ASSERT_QM_OK(standby.create("silence", 10, 1, iv));
  ASSERT_TRUE(WaitSettled(standby.id(), 1));
  // The standby may have prepared in its START window while ranking
  // itself; what counts comes after the silence.
  const size_t before = standby.actions().size();
  const Clock::time_point silenced = Clock::now();
  active.silence();
  ASSERT_EQ(standby.waitActions(before + 1), before + 1);
  ASSERT_EQ(standby.waitActions(before + 2), before + 2);
  const Actions got = standby.actions();
  EXPECT_EQ(got[before], kPrep);
  EXPECT_EQ(got[before + 1], kAct);
  // The last heartbeat left at most one heartbeat interval before.
  EXPECT_GE(standby.secondsTo(before, silenced), iv.prep - iv.hb);
  EXPECT_GE(standby.secondsTo(before + 1, silenced), iv.act - iv.hb);
  EXPECT_GE(standby.secondsTo(before + 1, silenced) - standby.secondsTo(before, silenced),
            (iv.act - iv.prep) - iv.hb);
}

// STOP from a member never heard before adds it and removes it at once;
// the standby, outside a window, then opens a SYNC phase.
TEST_F(FtMember, StopFromAnUnknownMemberOpensASyncPhase) {
  const Intervals iv{0.1, 0, 1.0};
  Member active;
  Member standby;
  ASSERT_QM_OK(active.create("unknown", 20, 1, iv));
  ASSERT_EQ(active.waitActions(1), 1u);
  ASSERT_QM_OK(standby.create("unknown", 10, 1, iv));
  ASSERT_TRUE(WaitRecord(standby.id(), [](::FtMember& m) {
    return m.initEndTimer == 0 && m.syncEndTimer == 0 && m.numActives == 1 && m.numMembers == 2;
  }));
  Heard sync("_QMFT.SYNC.unknown");
  ASSERT_QM_OK(Send({"_QMFT.STOP.unknown", "_INBOX.forged.1", {{"WEIGHT", 99}}, {}}));
  ASSERT_TRUE(sync.waitCount(1));
  EXPECT_EQ(sync.messages()[0].second, InboxOf(standby.id()));
  EXPECT_TRUE(Peek(standby.id(), [](::FtMember& m) {
    void* v = nullptr;
    EXPECT_EQ(_zoxqmStringHash_Get(m.members, "_INBOX.forged.1", &v), ZOXQM_NOT_FOUND);
    EXPECT_EQ(m.numMembers, 2u);
  }));
  EXPECT_EQ(standby.actions(), Actions{});
  EXPECT_EQ(active.actions(), Actions{kAct});
}

// Anyone on the network can claim to be a member: STATUS from as many
// forged inboxes stops growing the table at its bound, with one log line
// for the whole flood, and a member that leaves makes room again.
TEST_F(FtMember, ForgedMembersStopAtTheTablesBound) {
  const Intervals iv{0.1, 0, 60.0};  // forged peers outlive the test
  const std::string line = "Fault tolerance group flood: 4096 members known";
  LogCapture log;
  Member member;
  ASSERT_QM_OK(member.create("flood", 10, 1, iv));
  Heard answers("FORGED.>");
  const zoxqm_u32 bound = zoxqm::ft::kMaxPeers;
  auto forged = [](zoxqm_u32 i) { return "FORGED." + std::to_string(i); };
  for (zoxqm_u32 i = 0; i < bound + 200; ++i)
    ASSERT_QM_OK(Send({"_QMFT.STATUS.flood", forged(i), Params(5, 1, iv), {}}));
  // A STOP from a known peer after the flood: once it is handled, so is
  // every message before it (one queue).
  ASSERT_QM_OK(Send({"_QMFT.STOP.flood", forged(0), {}, {}}));
  // The table also holds bound - 1 for a moment on its way up: the STOP's
  // peer gone as well says the STOP was handled.
  ASSERT_TRUE(WaitRecord(member.id(), [&](::FtMember& m) {
    void* v = nullptr;
    return m.members->nU == bound - 1 &&
           _zoxqmStringHash_Get(m.members, forged(0).c_str(), &v) == ZOXQM_NOT_FOUND;
  }));
  EXPECT_EQ(log.count(line), 1u) << log.text();
  // A newcomer now gets in and is answered; the senders past the bound
  // never were.
  ASSERT_QM_OK(Send({"_QMFT.STATUS.flood", forged(bound + 500), Params(5, 1, iv), {}}));
  ASSERT_TRUE(WaitRecord(member.id(), [&](::FtMember& m) { return m.members->nU == bound; }));
  ASSERT_TRUE(answers.waitCount(bound + 1));
  EXPECT_EQ(answers.count(forged(bound + 100)), 0u);
  EXPECT_EQ(answers.count(forged(bound + 500)), 1u);
}

// A standby whose table is full opens a SYNC phase, whose end purges the
// peers that did not answer it (forged names never do). The forged STATUS
// go to the standby's inbox only, so the active member's heartbeats and the
// standby's view of them are not held up behind the flood.
TEST_F(FtMember, AFullTableOpensASyncPhaseOfAStandby) {
  const Intervals iv{0.1, 0, 5.0};
  Member active;
  ASSERT_QM_OK(active.create("full", 20, 1, iv));
  ASSERT_EQ(active.waitActions(1), 1u);
  Member standby;
  ASSERT_QM_OK(standby.create("full", 10, 1, iv));
  ASSERT_TRUE(WaitSettled(standby.id(), 1));
  Heard sync("_QMFT.SYNC.full");
  const std::string inbox = InboxOf(standby.id());
  for (zoxqm_u32 i = 0; i < zoxqm::ft::kMaxPeers + 10; ++i)
    ASSERT_QM_OK(Send({inbox, "FORGED." + std::to_string(i), Params(5, 1, iv), {}}));
  ASSERT_TRUE(sync.waitCount(1, "", 60));
  EXPECT_EQ(sync.messages()[0].second, inbox);
  EXPECT_TRUE(standby.actions().empty());
}

// The completion of a destroy runs once, with the member's id and closure,
// once everything of the member is gone.
struct Owner {
  std::mutex mu;
  std::condition_variable cv;
  int actions = 0;
  int completions = 0;
  int actionsAfterCompletion = 0;
  zoxqmftMember completedId = 0;
  bool destroyOnActivate = false;

  bool waitCompleted(double seconds = 30) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, std::chrono::duration<double>(seconds),
                       [&] { return completions > 0; });
  }
};

void OnComplete(zoxqmftMember id, void* closure) {
  auto* o = static_cast<Owner*>(closure);
  std::lock_guard<std::mutex> hold(o->mu);
  o->completions++;
  o->completedId = id;
  o->cv.notify_all();
}

void OnOwnerAction(zoxqmftMember id, const char*, zoxqmftAction action, void* closure) {
  auto* o = static_cast<Owner*>(closure);
  bool destroy = false;
  {
    std::lock_guard<std::mutex> hold(o->mu);
    o->actions++;
    if (o->completions > 0) o->actionsAfterCompletion++;
    destroy = o->destroyOnActivate && action == ZOXQMFT_ACTIVATE;
  }
  if (destroy) EXPECT_QM_OK(zoxqmftMember_DestroyEx(id, OnComplete));
}

// Destroying an active member from its own ACTIVATE callback: no
// DEACTIVATE, the completion runs once, and the standby takes over on the
// STOP, long before an activation interval of silence would have passed.
TEST_F(FtMember, DestroyFromTheCallbackHandsOver) {
  const Intervals iv{0.1, 0, 20.0};
  Member standby;
  ASSERT_QM_OK(standby.create("handover", 10, 1, {0.1, 0, 1.0}));
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q, -1));
  Owner owner;
  owner.destroyOnActivate = true;
  zoxqmftMember id = 0;
  // Heavier, with the same heartbeat and its own (longer) activation: the
  // standby would wait 20 s for its silence.
  ASSERT_QM_OK(zoxqmftMember_Create(&id, q, OnOwnerAction, ZOXQM_PROCESS_TRANSPORT, "handover", 20,
                                    1, iv.hb, iv.prep, 1.0, &owner));
  ASSERT_TRUE(owner.waitCompleted());
  ASSERT_EQ(standby.waitActions(1), 1u);
  EXPECT_EQ(standby.actions(), Actions{kAct});
  {
    std::lock_guard<std::mutex> hold(owner.mu);
    EXPECT_EQ(owner.actions, 1);  // ACTIVATE only: no DEACTIVATE on destroy
    EXPECT_EQ(owner.completions, 1);
    EXPECT_EQ(owner.completedId, id);
  }
  EXPECT_EQ(zoxqmftMember_Destroy(id), ZOXQM_INVALID_ARG);
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_QM_OK(zoxqmQueue_DestroyEx(q, nullptr, nullptr));
}

// Destroy from another thread while the member has a peer, open windows
// and timers: the completion runs once, and nothing of the member after it.
TEST_F(FtMember, CompletionRunsOnceWhenAllIsGone) {
  Member peer;
  ASSERT_QM_OK(peer.create("complete", 50, 1, {0.1, 0.3, 1.0}));
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q, -1));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Owner owner;
    zoxqmftMember id = 0;
    ASSERT_QM_OK(zoxqmftMember_Create(&id, q, OnOwnerAction, ZOXQM_PROCESS_TRANSPORT, "complete", 5,
                                      1, 0.1, 0.3, 1.0, &owner));
    // Destroy before the member heard anything, or once it knows its peer.
    if (round > 0) {
      ASSERT_TRUE(WaitRecord(id, [](::FtMember& m) { return m.members->nU == 1; }));
    }
    ASSERT_QM_OK(zoxqmftMember_DestroyEx(id, OnComplete));
    ASSERT_TRUE(owner.waitCompleted());
    // A round trip through the member's queue: whatever was queued for it
    // has run by then.
    Owner probe;
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateTimer(
        &ev, q,
        [](zoxqmEvent e, zoxqmMsg, void* c) {
          (void)zoxqmEvent_DestroyEx(e, nullptr);
          OnComplete(0, c);
        },
        0, &probe));
    ASSERT_TRUE(probe.waitCompleted());
    std::lock_guard<std::mutex> hold(owner.mu);
    EXPECT_EQ(owner.completions, 1);
    EXPECT_EQ(owner.completedId, id);
    EXPECT_EQ(owner.actionsAfterCompletion, 0);
  }
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_QM_OK(zoxqmQueue_DestroyEx(q, nullptr, nullptr));
}

}  // namespace
