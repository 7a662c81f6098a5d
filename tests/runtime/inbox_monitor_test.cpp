// ctest-labels: unit concurrency
// The inbox monitor on the process transport: advisories are injected with
// zoxqmTransport_Distribute as a daemon's would arrive, and the test
// dispatches the monitor's queue itself.
#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <string>

#include "runtime_fixture.hpp"
#include "zoxqm/inbox.h"

namespace {

// Reuse port 0x1D4D (7501).
constexpr const char* kInbox = "_INBOX.C0A80001.U1D4D.5F3B2A1C.7";
constexpr const char* kSession = "C0A80001.U1D4D.5F3B2A1C";

using Fields = std::function<void(zoxqmMsg)>;

struct Watch {
  std::atomic<int> fired{0};
  std::atomic<int> completed{0};
  std::atomic<bool> callbackReturned{false};
  std::atomic<bool> completedAfterReturn{false};
  bool destroyInside = false;
  static void OnGone(zoxqmInboxMonitor, void* arg) { static_cast<Watch*>(arg)->fired.fetch_add(1); }
  static void OnComplete(zoxqmInboxMonitor, void* arg) {
    auto* w = static_cast<Watch*>(arg);
    w->completedAfterReturn.store(w->callbackReturned.load());
    w->completed.fetch_add(1);
  }
  // Destroys its own monitor from inside the callback.
  static void DestroyingCallback(zoxqmInboxMonitor m, void* arg) {
    auto* w = static_cast<Watch*>(arg);
    w->fired.fetch_add(1);
    EXPECT_QM_OK(zoxqmInboxMonitor_DestroyEx(m, OnComplete));
    w->callbackReturned.store(true);
  }
};

class InboxMonitorTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
  }
  void TearDown() override {
    EXPECT_QM_OK(zoxqmQueue_Destroy(queue_));
    OpenLibrary::TearDown();
  }
  zoxqmInboxMonitor Monitor(Watch* w, zoxqmInboxMonitorCallback cb = Watch::OnGone) {
    zoxqmInboxMonitor m = nullptr;
    EXPECT_QM_OK(zoxqmInboxMonitor_Create(&m, queue_, cb, ZOXQM_PROCESS_TRANSPORT, kInbox, w));
    return m;
  }
  // An advisory as a daemon sends it, delivered to this process's
  // listeners; then every queued callback is run.
  void Advise(const std::string& subject, const Fields& fields) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, subject.c_str()));
    if (fields) fields(m);
    ASSERT_QM_OK(zoxqmTransport_Distribute(ZOXQM_PROCESS_TRANSPORT, m));
    Drain();
  }
  void Drain() {
    zoxqm_u32 n = 0;
    while (zoxqmQueue_GetCount(queue_, &n) == ZOXQM_OK && n > 0)
      (void)zoxqmQueue_TimedDispatch(queue_, 0.0);  // runs what is queued
  }
  static bool Listening() {
    return zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT,
                                      "_QM.INFO.SYSTEM.HOST.STOP.C0A80001") ||
           zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT,
                                      "_QM.INFO.SYSTEM.SESSION.STOP.C0A80001") ||
           zoxqmTransport_HasInterest(
               ZOXQM_PROCESS_TRANSPORT,
               (std::string("_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.") + kSession).c_str());
  }
  zoxqmQueue queue_ = 0;
};

// Which advisories report this inbox's owner gone. HOST.STOP carries the
// stopped daemon's reuse port in "cid": another port's daemon is not ours,
// none (or 0) is every daemon of the host. Fields of another type than the
// advisories use are not trusted.
TEST_F(InboxMonitorTest, FiresOnlyForItsOwner) {
  const std::string host = "_QM.INFO.SYSTEM.HOST.STOP.C0A80001";
  const std::string session = "_QM.INFO.SYSTEM.SESSION.STOP.C0A80001";
  const std::string unreachable = std::string("_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.") + kSession;
  struct Case {
    const char* name;
    std::string subject;
    Fields fields;
    int fires;
  } cases[] = {
      {"host, other reuse port", host, [](zoxqmMsg m) { zoxqmMsg_AddU16Ex(m, "cid", 7500, 0); }, 0},
      {"host, its reuse port", host, [](zoxqmMsg m) { zoxqmMsg_AddU16Ex(m, "cid", 7501, 0); }, 1},
      {"host, no cid", host, nullptr, 1},
      {"host, cid 0", host, [](zoxqmMsg m) { zoxqmMsg_AddU16Ex(m, "cid", 0, 0); }, 1},
      {"host, cid of another type", host, [](zoxqmMsg m) { zoxqmMsg_AddU32Ex(m, "cid", 7501, 0); },
       0},
      {"other host", "_QM.INFO.SYSTEM.HOST.STOP.C0A80002", nullptr, 0},
      {"session stopped", session, [](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "id", kSession, 0); },
       1},
      {"other session stopped", session,
       [](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "id", "C0A80001.U1D4D.other", 0); }, 0},
      {"session without id", session, nullptr, 0},
      {"session id of another type", session, [](zoxqmMsg m) { zoxqmMsg_AddI32Ex(m, "id", 5, 0); },
       0},
      {"transport unreachable", unreachable,
       [](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "tport", kSession, 0); }, 1},
      {"tport names another", unreachable,
       [](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "tport", "C0A80001.x", 0); }, 0},
      {"tport of another type", unreachable,
       [](zoxqmMsg m) { zoxqmMsg_AddU32Ex(m, "tport", 1, 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch w;
    zoxqmInboxMonitor m = Monitor(&w);
    ASSERT_NE(m, nullptr);
    Advise(c.subject, c.fields);
    EXPECT_EQ(w.fired.load(), c.fires);
    EXPECT_QM_OK(zoxqmInboxMonitor_DestroyEx(m, Watch::OnComplete));
    Drain();
    EXPECT_EQ(w.completed.load(), 1);
    EXPECT_FALSE(Listening());
  }
}

// The owner is reported gone twice (and a third way): one callback.
TEST_F(InboxMonitorTest, CallsBackOnce) {
  Watch w;
  zoxqmInboxMonitor m = Monitor(&w);
  Advise("_QM.INFO.SYSTEM.HOST.STOP.C0A80001", nullptr);
  Advise("_QM.INFO.SYSTEM.HOST.STOP.C0A80001", nullptr);
  Advise(std::string("_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.") + kSession,
         [](zoxqmMsg a) { zoxqmMsg_AddStringEx(a, "tport", kSession, 0); });
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_QM_OK(zoxqmInboxMonitor_Destroy(m));
  Drain();
}

// An advisory whose subject has a wildcard is nobody's report; the same
// advisory under its exact subject is.
TEST_F(InboxMonitorTest, IgnoresWildcardSubjects) {
  Watch w;
  zoxqmInboxMonitor m = Monitor(&w);
  for (const char* subject :
       {"_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.*", "_QM.INFO.SYSTEM.UNREACHABLE.>"}) {
    zoxqmMsg a = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&a));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(a, subject));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(a, "tport", kSession, 0));
    zoxqmInboxMonitor_TransportCallback(0, a, m);
    zoxqmInboxMonitor_HostCallback(0, a, m);
    zoxqmMsg_Destroy(a);
  }
  EXPECT_EQ(w.fired.load(), 0);
  zoxqmMsg a = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&a));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(
      a, (std::string("_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.") + kSession).c_str()));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(a, "tport", kSession, 0));
  zoxqmInboxMonitor_TransportCallback(0, a, m);
  zoxqmMsg_Destroy(a);
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_QM_OK(zoxqmInboxMonitor_Destroy(m));
  Drain();
}

// Destroyed from inside its own callback: the completion comes after that
// callback has returned.
TEST_F(InboxMonitorTest, DestroyInsideTheCallback) {
  Watch w;
  zoxqmInboxMonitor m = Monitor(&w, Watch::DestroyingCallback);
  ASSERT_NE(m, nullptr);
  Advise("_QM.INFO.SYSTEM.HOST.STOP.C0A80001", nullptr);
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.completed.load(), 1);
  EXPECT_TRUE(w.completedAfterReturn.load());
  EXPECT_FALSE(Listening());
}

// Names that are not sound inboxes are refused with 20 and nothing is made;
// failed listener creations give their statuses and leave nothing.
TEST_F(InboxMonitorTest, RefusesAndCleansUp) {
  Watch w;
  for (const char* name : {"_INBOX.*.x.1", "_INBOX.C0A80001.>", "_INBOX.C0A80001", "_INBOX..x.1",
                           "_INBOX.C0A8000G.s.1", "_INBOX.C0A80001.Uzz.s.1", "_INBOX.C0A80001.*.1",
                           "NOTINBOX.C0A80001.s.1"}) {
    SCOPED_TRACE(name);
    zoxqmInboxMonitor m = nullptr;
    EXPECT_EQ(
        zoxqmInboxMonitor_Create(&m, queue_, Watch::OnGone, ZOXQM_PROCESS_TRANSPORT, name, &w),
        ZOXQM_INVALID_SUBJECT);
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(Listening());
  }
  zoxqmInboxMonitor m = nullptr;
  EXPECT_EQ(
      zoxqmInboxMonitor_Create(&m, 999999, Watch::OnGone, ZOXQM_PROCESS_TRANSPORT, kInbox, &w),
      ZOXQM_INVALID_QUEUE);
  EXPECT_EQ(zoxqmInboxMonitor_Create(&m, queue_, Watch::OnGone, 999999, kInbox, &w),
            ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(m, nullptr);
  EXPECT_FALSE(Listening());
  EXPECT_EQ(
      zoxqmInboxMonitor_Create(nullptr, queue_, Watch::OnGone, ZOXQM_PROCESS_TRANSPORT, kInbox, &w),
      ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmInboxMonitor_Create(&m, queue_, nullptr, ZOXQM_PROCESS_TRANSPORT, kInbox, &w),
            ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmInboxMonitor_Destroy(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(w.fired.load(), 0);
}

}  // namespace
