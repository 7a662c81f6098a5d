// ctest-labels: unit
// The daemon manager's protocol without a daemon: the state machine's step
// as one table, the timer settings a manager may send, and the incident
// counts between firings of their timer.
#include "qmd/manager/manager_protocol.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "qmd/manager/incidents.h"
#include "tests/support/log_capture.hpp"
#include "tests/support/qm_test.hpp"
#include "zoxqm/msg.h"

namespace {

constexpr const char* kUid = "manager-1";
constexpr const char* kReply = "_INBOX.manager.1";

// A manager message: pmc, and for updates ut, uk and pv; ui and a reply
// subject unless left out.
struct Msg {
  zoxqmMsg m = nullptr;
  Msg(int pmc, int ut = -1, zoxqm_u32 key = 0, const char* uid = kUid, const char* reply = kReply) {
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddU8Ex(m, "pmc", static_cast<zoxqm_u8>(pmc), 0));
    if (uid != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "ui", uid, 0));
    if (reply != nullptr) EXPECT_QM_OK(zoxqmMsg_SetReplySubject(m, reply));
    if (ut >= 0) {
      EXPECT_QM_OK(zoxqmMsg_AddU8Ex(m, "ut", static_cast<zoxqm_u8>(ut), 0));
      EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "uk", key, 0));
      EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m, "pv", 1, 0));
    }
  }
  ~Msg() { zoxqmMsg_Destroy(m); }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
};

// (state, message) -> (state to run, exception sent).
TEST(ManagerStateMachine, Table) {
  struct Case {
    const char* name;
    int state;
    int pmc, ut;
    zoxqm_u32 key;
    int next;
    const char* exception;  // "" none
  };
  const zoxqm_u32 held = 77;
  const Case cases[] = {
      {"status in request", kStateRequest, kPmcStatus, -1, 0, kStateStatus, ""},
      {"status in ready is dropped", kStateReady, kPmcStatus, -1, 0, kStateUndef, ""},
      {"ready in request", kStateRequest, kPmcReady, -1, 0, kStateReady, ""},
      {"ready in ready is dropped", kStateReady, kPmcReady, -1, 0, kStateUndef, ""},
      {"digest in ready", kStateReady, kPmcDigest, -1, 0, kStateDigest, ""},
      {"digest in request learns only", kStateRequest, kPmcDigest, -1, 0, kStateUndef, ""},
      {"update service in ready", kStateReady, kPmcUpdate, kUtService, 5, kStateUpdateService, ""},
      {"update port map in ready", kStateReady, kPmcUpdate, kUtPortMap, 5, kStateUpdatePortMap, ""},
      {"port map update out of order", kStateUpdateReady, kPmcUpdate, kUtPortMap, 5, kStateUndef,
       "out-of-order update port map message received, state was (update-ready)"},
      {"service update out of order", kStateRequest, kPmcUpdate, kUtService, 5, kStateUndef,
       "out-of-order update service message received, state was (request)"},
      {"move with the key", kStateUpdateReady, kPmcUpdate, kUtMove, held, kStateMoveSender, ""},
      {"move with a wrong key cancels", kStateUpdateReady, kPmcUpdate, kUtMove, held + 1,
       kStateUpdateCancel, "update key is invalid, aborting update."},
      {"move out of order", kStateReady, kPmcUpdate, kUtMove, held, kStateUndef,
       "out-of-order move message received, state was (ready)"},
      {"cancel with the key", kStateUpdateReady, kPmcUpdate, kUtCancel, held, kStateUpdateCancel,
       ""},
      {"cancel with a wrong key", kStateUpdateReady, kPmcUpdate, kUtCancel, held + 1, kStateUndef,
       "update key is invalid, aborting update."},
      {"cancel out of order", kStateMoveSender, kPmcUpdate, kUtCancel, held, kStateUndef,
       "out-of-order update cancel message received, state was (move-sender)"},
      {"move done with the key", kStateMoveSender, kPmcUpdate, kUtMoveDone, held,
       kStateMoveSenderDone, ""},
      {"move done with a wrong key", kStateMoveSender, kPmcUpdate, kUtMoveDone, held + 1,
       kStateUndef, "update key is invalid, aborting update."},
      {"move done out of order", kStateUpdateReady, kPmcUpdate, kUtMoveDone, held, kStateUndef,
       "out-of-order update done message received, state was (update-ready)"},
      {"unknown update type", kStateReady, kPmcUpdate, 42, held, kStateUndef, ""},
      {"unknown code", kStateReady, 99, -1, 0, kStateUndef, ""},
      {"daemon's own announcement", kStateRequest, kPmcAnnounce, -1, 0, kStateUndef, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolView view;
    view.state = c.state;
    view.uid = kUid;
    view.remoteInbox = kReply;
    view.updateKey = held;
    Msg m(c.pmc, c.ut, c.key);
    const StepResult r = nextManagerState(m.m, view);
    EXPECT_EQ(r.next, c.next) << managerStateName(r.next);
    EXPECT_EQ(r.exception, c.exception);
    if (!r.exception.empty()) {
      EXPECT_EQ(r.exceptionTo, kReply);
    }
    EXPECT_EQ(r.takeUpdate, c.next == kStateUpdateService || c.next == kStateUpdatePortMap);
  }
}

// Messages the step drops: another manager's (but for a digest), and
// updates without what they need.
TEST(ManagerStateMachine, DropsWhatItCannotTrust) {
  ProtocolView view;
  view.state = kStateReady;
  view.uid = kUid;
  {
    Msg other(kPmcUpdate, kUtService, 1, "manager-2");
    EXPECT_EQ(nextManagerState(other.m, view).next, kStateUndef);
  }
  {
    Msg noReply(kPmcUpdate, kUtService, 1, kUid, nullptr);
    EXPECT_EQ(nextManagerState(noReply.m, view).next, kStateUndef);
  }
  {
    Msg noPmc(kPmcUpdate);
    ASSERT_QM_OK(zoxqmMsg_RemoveFieldEx(noPmc.m, "pmc", 0));
    EXPECT_EQ(nextManagerState(noPmc.m, view).next, kStateUndef);
  }
  {
    // "pv" above 1 is spoken as 1.
    Msg later(kPmcUpdate, kUtService, 1);
    ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(later.m, "pv", 2, 0));
    EXPECT_EQ(nextManagerState(later.m, view).next, kStateUpdateService);
  }
  {
    LogCapture log;
    Msg noUid(kPmcDigest, -1, 0, nullptr);
    EXPECT_EQ(nextManagerState(noUid.m, view).next, kStateUndef);
    EXPECT_NE(log.text().find("uid not found in status digest."), std::string::npos);
    Msg noInbox(kPmcDigest, -1, 0, kUid, nullptr);
    EXPECT_EQ(nextManagerState(noInbox.m, view).next, kStateUndef);
    EXPECT_NE(log.text().find("remote inbox not found in status digest."), std::string::npos);
  }
}

// A digest names the manager: its reply subject becomes the remote inbox,
// a new uid takes over (and says whether one was held).
TEST(ManagerStateMachine, DigestsNameTheManager) {
  ProtocolView view;
  view.state = kStateReady;
  Msg first(kPmcDigest, -1, 0, kUid, kReply);
  StepResult r = nextManagerState(first.m, view);
  EXPECT_EQ(r.newUid, kUid);
  EXPECT_EQ(r.newInbox, kReply);
  EXPECT_FALSE(r.uidReplaced);
  view.uid = kUid;
  view.remoteInbox = kReply;
  Msg standby(kPmcDigest, -1, 0, "manager-2", "_INBOX.manager.2");
  r = nextManagerState(standby.m, view);
  EXPECT_EQ(r.next, kStateDigest);
  EXPECT_EQ(r.newUid, "manager-2");
  EXPECT_EQ(r.newInbox, "_INBOX.manager.2");
  EXPECT_TRUE(r.uidReplaced);
  Msg same(kPmcDigest, -1, 0, kUid, kReply);
  r = nextManagerState(same.m, view);
  EXPECT_TRUE(r.newUid.empty());
  EXPECT_TRUE(r.newInbox.empty());
}

// Timer fields are milliseconds; nonsense leaves the value, tiny values
// are raised to the floor.
TEST(ManagerTimerSettings, Table) {
  struct Case {
    const char* name;
    zoxqm_f64 ms;
    zoxqm_f64 seconds;  // what atti becomes (from 5)
  };
  const Case cases[] = {
      {"plain", 2500, 2.5},  {"tiny", 1, kManagerTimerFloor}, {"zero", 0, 5},
      {"negative", -100, 5}, {"not a number", NAN, 5},        {"infinite", INFINITY, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsg ro = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&ro));
    for (const char* f : {"atti", "uti", "utbo", "it", "itbo"})
      ASSERT_QM_OK(zoxqmMsg_AddF64Ex(ro, f, c.ms, 0));
    ManagerTimers t;
    t.uti = t.utbo = t.it = t.itbo = 5;
    takeTimerSettings(ro, &t);
    for (zoxqm_f64 v : {t.atti, t.uti, t.utbo, t.it, t.itbo}) EXPECT_EQ(v, c.seconds);
    zoxqmMsg_Destroy(ro);
  }
}

// Reports within the first delay are sent once with their sum; a type
// that stays quiet is forgotten at the next firing after that.
TEST(IncidentCounts, SummedBetweenFirings) {
  IncidentTable t;
  EXPECT_TRUE(t.report(7, 8, 1));   // new: the timer starts
  EXPECT_FALSE(t.report(7, 8, 1));  // known: only counted
  EXPECT_FALSE(t.report(7, 8, 1));
  EXPECT_TRUE(t.report(9, 1, 2));  // new for its port
  auto taken = t.take(true);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].port, 7);
  EXPECT_EQ(taken[0].type, 8u);
  EXPECT_EQ(taken[0].count, 3u);
  EXPECT_EQ(taken[1].count, 2u);
  EXPECT_FALSE(t.empty()) << "kept at 0 after the first delay";
  EXPECT_FALSE(t.report(7, 8, 4));
  taken = t.take(false);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].count, 4u);
  EXPECT_FALSE(t.empty());
  EXPECT_TRUE(t.take(false).empty());
  EXPECT_TRUE(t.empty()) << "quiet entries go";
  EXPECT_STREQ(incidentText(8), "wildcard publishing not allowed.");
  EXPECT_EQ(incidentText(0), nullptr);
  EXPECT_EQ(incidentText(9), nullptr);
}

}  // namespace
