// ctest-labels: unit concurrency
// Client messages inside one daemon core: clients on framed streams
// publish, listen, cancel and change settings; bad input is logged and
// leaves the session working.
#include "qmd/client/client_messages.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libqm/transport/link.h"
#include "log_capture.hpp"
#include "qmd/client/admin_status_reads.h"
#include "qmd/client/client_fixture.hpp"
#include "qmd/client/client_init.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/link_messages.hpp"
#include "qmd/client/managed_routing.h"
#include "qmd/core/host_status.h"
#include "qmd/daemon/daemon_steps.h"

namespace {

using Fields = LinkFields;

zoxqmMsg Make(const char* type, const char* subject, const Fields& more = nullptr) {
  return MakeLinkMessage(type, subject, more);
}
zoxqmMsg Setting(const char* control, const Fields& value) {
  return MakeLinkSetting(control, value);
}
// A message of `type` whose "sub" is the wire form given byte by byte (so
// forms that no dotted text gives).
zoxqmMsg WithWireSubject(const char* type, std::vector<zoxqm_u8> wire) {
  zoxqmMsg out = nullptr;
  // "sub" comes first, as the library writes it.
  EXPECT_QM_OK(zoxqmMsg_Create(&out));
  EXPECT_QM_OK(zoxqmMsg_AddSubjectEx(out, "sub", wire.data(), 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(out, "mtype", type, 0));
  zoxqmMsg data = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&data));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(data, "x", 1, 0));
  EXPECT_QM_OK(zoxqmMsg_AddMsgEx(out, "data", data, 0));
  zoxqmMsg_Destroy(data);
  return out;
}

class ClientMessagesTest : public ClientSessionTest {
 protected:
  void SetUp() override {
    ClientSessionTest::SetUp();
    installClientDelivery();
  }
  void TearDown() override {
    ClientSessionTest::TearDown();
    releaseClientDelivery();
  }
  // A client through both inits, its QMD.CONNECTED received.
  std::unique_ptr<TestClient> Named(const char* name, int vmaj = 8, const char* service = "7600",
                                    const char* network = "127.0.0.1") {
    auto c = std::make_unique<TestClient>();
    InitFields f;
    f.service = service;
    f.network = network;
    f.vmaj = vmaj;
    c->Send(MakeInit(f));
    f.session = name;
    c->Send(MakeInit(f));
    EXPECT_NE(c->Received(1), nullptr);
    return c;
  }
  // Every message the client sent before is handled once a publish to the
  // client's own inbox comes back: a session's batches are taken in order.
  // The marker is a subject of its own, left out by Data.
  void Sync(TestClient& c, const std::string& inbox) {
    const std::string marker = inbox + ".sync" + std::to_string(++syncs_);
    c.Send(Make("D", marker.c_str()));
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::vector<std::string> got = c.Subjects();
          return std::find(got.begin(), got.end(), marker) != got.end();
        },
        30));
  }
  // What the client received from message `from` on, markers left out.
  std::vector<std::string> Data(TestClient& c, size_t from) {
    std::vector<std::string> s = c.Subjects(), out;
    for (size_t i = from; i < s.size(); ++i)
      if (s[i].find(".sync") == std::string::npos) out.push_back(s[i]);
    return out;
  }
  // A named client that listens to `subjects` and its own inbox
  // "_INBOX.7F000001.<name after the dot>", its listens in place.
  std::unique_ptr<TestClient> Watching(const char* name, std::vector<std::string> subjects) {
    auto c = Named(name);
    const std::string inbox = std::string("_INBOX.7F000001.") + (strchr(name, '.') + 1);
    subjects.push_back(inbox + ".>");
    for (const std::string& s : subjects) c->Send(Make("L", s.c_str()));
    Sync(*c, inbox + ".1");
    return c;
  }
  // Two newer sessions (a, b), a hidden one (h) and an old one (o, version 5).
  struct FourSessions {
    std::unique_ptr<TestClient> a, b, hidden, old;
  };
  FourSessions FourKinds() {
    FourSessions f{Named("7F000001.a"), Named("7F000001.b"), Named("7F000001.h"),
                   Named("7F000001.o", 5)};
    f.hidden->Send(Setting(
        "C", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_TRUE, 0)); }));
    return f;
  }
  int syncs_ = 0;
};

// Several matching subscriptions of one session: each message once. Echo
// off keeps a session's own publications from it, inbox subjects excepted.
TEST_F(ClientMessagesTest, OncePerSessionAndEcho) {
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  const std::string inboxA = "_INBOX.7F000001.a.1", inboxB = "_INBOX.7F000001.b.1";
  for (const char* s : {"w.>", "w.*", "w.x", "_INBOX.7F000001.a.>"}) a->Send(Make("L", s));
  for (const char* s : {"w.x", "_INBOX.7F000001.b.>"}) b->Send(Make("L", s));
  Sync(*a, inboxA);
  Sync(*b, inboxB);
  const size_t fromA = a->ReceivedCount(), fromB = b->ReceivedCount();
  b->Send(Make("D", "w.x"));
  b->Send(Make("A", "w.y"));  // a client's "A" is a publish
  b->Send(Make("D", inboxB.c_str()));
  Sync(*b, inboxB);
  Sync(*a, inboxA);
  EXPECT_EQ(Data(*a, fromA), (std::vector<std::string>{"w.x", "w.y"}));
  // Echo on (the default): b gets its own w.x; then off, and w.x stays
  // away while the inbox still comes.
  EXPECT_EQ(Data(*b, fromB), (std::vector<std::string>{"w.x", inboxB}));
  const size_t again = b->ReceivedCount();
  b->Send(Setting("E",
                  [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_FALSE, 0)); }));
  b->Send(Make("D", "w.x"));
  b->Send(Make("D", inboxB.c_str()));
  Sync(*b, inboxB);
  EXPECT_EQ(Data(*b, again), (std::vector<std::string>{inboxB}));
  // An echo setting without a value turns echo back on.
  const size_t on = b->ReceivedCount();
  b->Send(Setting("E", nullptr));
  b->Send(Make("D", "w.x"));
  Sync(*b, inboxB);
  EXPECT_EQ(Data(*b, on), (std::vector<std::string>{"w.x"}));
  // Cancelled subscriptions deliver nothing more; the counts go back.
  // The cancels are handled before b publishes: two streams keep no order
  // between each other.
  for (const char* s : {"w.>", "w.*", "w.x"}) a->Send(Make("C", s));
  Sync(*a, inboxA);
  const size_t last = a->ReceivedCount();
  b->Send(Make("D", "w.x"));
  Sync(*b, inboxB);
  Sync(*a, inboxA);
  EXPECT_TRUE(Data(*a, last).empty());
}

// Bad input: each case logged with its line, nothing else happens, and the
// session goes on working.
TEST_F(ClientMessagesTest, BadInputIsLoggedAndSkipped) {
  auto a = Named("7F000001.a");
  const std::string inbox = "_INBOX.7F000001.a.1";
  a->Send(Make("L", "_INBOX.7F000001.a.>"));
  a->Send(Make("L", "q.>"));
  Sync(*a, inbox);
  LogCapture log;
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::function<zoxqmMsg()> make;
    const char* line;
  } cases[] = {
      {"no type", [] { return Make(nullptr, "q.a"); }, "Invalid msg received from client!"},
      {"unknown type", [] { return Make("Z", "q.a"); }, "received unexpected message type Z"},
      {"empty type", [] { return Make("", "q.a"); }, "Invalid msg received from client!"},
      {"publish without subject", [] { return Make("D", nullptr); },
       "failed to distribute subject-less message."},
      {"listen without subject", [] { return Make("L", nullptr); },
       "client subscription with no subject."},
      // Subjects with an empty element, or none, are refused as such (not
      // subscribed, and no LISTEN advisory tried and failed for them).
      {"listen to a subject with an empty element",
       [] {
         return WithWireSubject("L", {0, 11, 3, 3, 'A', 0, 2, 0, 3, 'B', 0});
       },
       "client subscription with bad subject [A..B]."},
      {"listen to a subject ending in an empty element",
       [] {
         return WithWireSubject("L", {0, 8, 2, 3, 'A', 0, 2, 0});
       },
       "client subscription with bad subject [A.]."},
      {"listen to one empty element",
       [] {
         return WithWireSubject("L", {0, 5, 1, 2, 0});
       },
       "client subscription with bad subject []."},
      {"listen to the empty subject",
       [] {
         return WithWireSubject("L", {0, 3, 0});
       },
       "client subscription with bad subject []."},
      {"cancel of a subject with an empty element",
       [] {
         return WithWireSubject("C", {0, 11, 3, 3, 'A', 0, 2, 0, 3, 'B', 0});
       },
       "client subscription with bad subject [A..B]."},
      {"bad inbox host", [] { return Make("D", "_INBOX.zz.x"); },
       "unable to send message with bad subject [_INBOX.zz.x]."},
      {"inbox host 0", [] { return Make("D", "_INBOX.00000000.x"); },
       "unable to send message with bad subject [_INBOX.00000000.x]."},
      {"bad U port", [] { return Make("D", "_INBOX.0A000001.Uzz.x"); },
       "unable to send message with bad _INBOX subject."},
      {"setting without control",
       [] {
         return Setting(nullptr, [](zoxqmMsg m) {
           EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_TRUE, 0));
         });
       },
       "failed to process config message, no subtype."},
      // The last field is the user data, whatever its name: a message of
      // one field has no envelope, and a type in the last field is none.
      {"only a type", [] { return Setting(nullptr, nullptr); },
       "Invalid msg received from client!"},
      {"type in the last field",
       [] {
         zoxqmMsg m = nullptr;
         EXPECT_QM_OK(zoxqmMsg_Create(&m));
         EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m, "sub", "q.a", 0));
         EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", "D", 0));
         return m;
       },
       "Invalid msg received from client!"},
      {"unknown setting", [] { return Setting("Q", nullptr); }, "unrecognized config subtype 'Q'."},
      {"echo of another type",
       [] {
         return Setting("E", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "data", 1, 0)); });
       },
       "invalid data for config subtype 'E'."},
      {"reliability NaN",
       [nan] {
         return Setting("R",
                        [nan](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", nan, 0)); });
       },
       "invalid reliability nan"},
      {"reliability negative",
       [] {
         return Setting("R", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", -1, 0)); });
       },
       "invalid reliability -1"},
      {"reliability above the daemon's",
       [] {
         return Setting("R", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", 61, 0)); });
       },
       "invalid reliability 61"},
      {"cancel never listened", [] { return Make("C", "never.listened"); },
       "unable to remove listener on service 7600, no subscription."},
      {"reply subject of 255 characters",
       [] {
         return Make("D", "q.a", [](zoxqmMsg m) {
           EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "return", std::string(255, 'r').c_str(), 0));
         });
       },
       "corrupt reply subject found during envelope processing."},
      {"reply subject not a text",
       [] {
         return Make("D", "q.a",
                     [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "return", 7, 0)); });
       },
       "corrupt reply subject found during envelope processing."},
      {"subject that does not parse",
       [] {
         return Make("D", nullptr,
                     [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "sub", "q..a", 0)); });
       },
       "corrupt message subject found during envelope processing."},
      {"type not a text",
       [] {
         zoxqmMsg m = nullptr;
         EXPECT_QM_OK(zoxqmMsg_Create(&m));
         EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m, "sub", "q.a", 0));
         EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "mtype", 7, 0));
         EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "data", 1, 0));
         return m;
       },
       "received unexpected message type 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = log.count(c.line);
    a->Send(c.make());
    Sync(*a, inbox);
    EXPECT_EQ(log.count(c.line), before + 1) << log.text();
  }
  EXPECT_EQ(log.count("out of memory"), 0u) << log.text();
  // Nothing of it was delivered, and the session still publishes.
  const size_t from = a->ReceivedCount();
  a->Send(Make("D", "q.a"));
  Sync(*a, inbox);
  EXPECT_EQ(Data(*a, from), (std::vector<std::string>{"q.a"}));
  // Of several "sub" fields the first that parses is the subject, after
  // one that does not, and the first "mtype" is the type.
  const size_t again = a->ReceivedCount();
  zoxqmMsg two = Make("D", nullptr);
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(two, "sub", "q..a", 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(two, "sub", "q.b", 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(two, "sub", "q.c", 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(two, "mtype", "Z", 0));
  a->Send(two);
  Sync(*a, inbox);
  EXPECT_EQ(Data(*a, again), (std::vector<std::string>{"q.b"}));
}

// A publisher's messages come to the daemon in batches: runs of one
// subject, interleaved with others, each reach exactly the sessions of
// their own subject, in order.
TEST_F(ClientMessagesTest, RunsOfSubjectsInABatchReachTheirOwnSessions) {
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  auto p = Named("7F000001.p");
  const std::string inboxA = "_INBOX.7F000001.a.1", inboxB = "_INBOX.7F000001.b.1";
  for (const char* s : {"r.x", "_INBOX.7F000001.a.>"}) a->Send(Make("L", s));
  for (const char* s : {"r.y", "r.*", "_INBOX.7F000001.b.>"}) b->Send(Make("L", s));
  Sync(*a, inboxA);
  Sync(*b, inboxB);
  const size_t fromA = a->ReceivedCount(), fromB = b->ReceivedCount();
  // x x y x y y z x: equal runs, a subject seen again after others, and
  // one nobody but b's wildcard takes.
  const std::vector<std::string> sent = {"r.x", "r.x", "r.y", "r.x", "r.y", "r.y", "r.z", "r.x"};
  for (int round = 0; round < 20; ++round)
    for (const std::string& s : sent) p->Send(Make("D", s.c_str()));
  std::vector<std::string> wantA, wantB;
  for (int round = 0; round < 20; ++round)
    for (const std::string& s : sent) {
      if (s == "r.x") wantA.push_back(s);
      wantB.push_back(s);  // r.* takes all three, each once
    }
  EXPECT_TRUE(WaitFor([&] { return a->ReceivedCount() - fromA >= wantA.size(); }, 30));
  EXPECT_TRUE(WaitFor([&] { return b->ReceivedCount() - fromB >= wantB.size(); }, 30));
  Sync(*a, inboxA);
  Sync(*b, inboxB);
  EXPECT_EQ(Data(*a, fromA), wantA);
  EXPECT_EQ(Data(*b, fromB), wantB);
}

// Sessions that end take their subscriptions with them.
TEST_F(ClientMessagesTest, EndedSessionLeavesNoSubscription) {
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  for (int i = 0; i < 100; ++i) b->Send(Make("L", ("f." + std::to_string(i)).c_str()));
  b->Send(Make("L", "_INBOX.7F000001.b.>"));
  Sync(*b, "_INBOX.7F000001.b.1");
  EXPECT_EQ(clientSubscriptionCount(2), 101u);
  b->Close();
  EXPECT_TRUE(WaitFor([] { return clientSubscriptionCount(2) == 0; }));
  a->Send(Make("L", "_INBOX.7F000001.a.>"));
  a->Send(Make("D", "f.1"));
  Sync(*a, "_INBOX.7F000001.a.1");
}

size_t CountOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// LISTEN advisories: newer listeners cause one START for the first and one
// STOP for the last; hidden sessions none; old clients every time. Session
// advisories: SESSION.START/STOP for an old client, UNREACHABLE.TRANSPORT
// when a newer one goes. A watcher sees each exactly once.
TEST_F(ClientMessagesTest, ListenAndSessionAdvisories) {
  auto watcher = Watching("7F000001.w", {"_QM.INFO.SYSTEM.LISTEN.>", "_QM.INFO.SYSTEM.SESSION.>",
                                         "_QM.INFO.SYSTEM.UNREACHABLE.>"});
  const std::string inboxW = "_INBOX.7F000001.w.1";
  const size_t from = watcher->ReceivedCount();
  auto [a, b, hidden, old] = FourKinds();
  struct Inbox {
    TestClient* c;
    const char* name;
  } all[] = {{a.get(), "a"}, {b.get(), "b"}, {hidden.get(), "h"}, {old.get(), "o"}};
  auto syncAll = [&] {
    for (const Inbox& n : all) Sync(*n.c, std::string("_INBOX.7F000001.") + n.name + ".1");
  };
  for (const Inbox& n : all)
    n.c->Send(Make("L", (std::string("_INBOX.7F000001.") + n.name + ".>").c_str()));
  // All listen before any cancels: the first listener announces, the last
  // to go announces the end.
  for (TestClient* c : {a.get(), b.get(), hidden.get()}) c->Send(Make("L", "A.B"));
  hidden->Send(Make("L", "A.C"));
  for (int i = 0; i < 2; ++i)
    old->Send(Make("L", "O.P", [](zoxqmMsg m) {
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "return", "old.reply", 0));
    }));
  syncAll();
  for (TestClient* c : {a.get(), b.get(), hidden.get()}) c->Send(Make("C", "A.B"));
  old->Send(Make("C", "O.P"));
  syncAll();
  old->Close();
  b->Close();
  EXPECT_TRUE(WaitFor([&] {
    const auto got = Data(*watcher, from);
    return CountOf(got, "_QM.INFO.SYSTEM.SESSION.STOP.7F000001") == 1 &&
           CountOf(got, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.7F000001.b") == 1;
  }));
  Sync(*watcher, inboxW);
  const auto got = Data(*watcher, from);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.START.A.B"), 1u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.STOP.A.B"), 1u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.START.A.C"), 0u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.START.O.P"), 2u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.STOP.O.P"), 1u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.SESSION.START.7F000001"), 1u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.SESSION.STOP.7F000001"), 1u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.7F000001.b"), 1u);
  EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.7F000001.o"), 0u);
}

// A received message in the data view (the client's copy).
zoxqmMsg DataView(zoxqmMsg m) {
  zoxqmMsg copy = nullptr;
  EXPECT_QM_OK(zoxqmMsg_CreateCopy(m, &copy));
  (void)_zoxqmMsg_ConvertEnvelopeToData(copy);  // a message without envelope stays as it is
  return copy;
}

// The first message the client received on `subject` from `from` on; NULL
// when none. Owned by the client.
zoxqmMsg FindReceived(TestClient& c, const std::string& subject, size_t from = 0) {
  for (size_t i = from; i < c.ReceivedCount(); ++i)
    if (TestClient::SubjectOf(c.Received(i)) == subject) return c.Received(i);
  return nullptr;
}

// Sessions that end without cancelling: LISTEN.STOP for a subject once no
// newer visible session listens to it; none for hidden and old sessions.
// "cid" of LISTEN advisories is the -reuse-port port in host order, and
// only with -reuse-port.
TEST_F(ClientMessagesTest, EndOfSessionAnnouncesListenStop) {
  for (zoxqm_u16 reusePort : {0, 7700}) {
    SCOPED_TRACE(reusePort);
    gDaemonOptions.reusePort = htons(reusePort);
    auto watcher = Watching("7F000001.w", {"_QM.INFO.SYSTEM.LISTEN.>"});
    const std::string inboxW = "_INBOX.7F000001.w.1";
    const size_t from = watcher->ReceivedCount();
    auto [a, b, hidden, old] = FourKinds();
    for (TestClient* c : {a.get(), b.get(), hidden.get()}) c->Send(Make("L", "E.F"));
    hidden->Send(Make("L", "E.H"));
    old->Send(Make("L", "O.Q"));
    for (auto* c : {a.get(), b.get(), hidden.get(), old.get()})
      c->Send(Make("L", "_INBOX.7F000001.x.>"));
    for (auto* c : {a.get(), b.get(), hidden.get(), old.get()}) Sync(*c, "_INBOX.7F000001.x.1");
    // b leaves while a still listens: nothing; then a: the STOP.
    b->Close();
    Sync(*watcher, inboxW);
    EXPECT_EQ(CountOf(Data(*watcher, from), "_QM.INFO.SYSTEM.LISTEN.STOP.E.F"), 0u);
    a->Close();
    hidden->Close();
    old->Close();
    EXPECT_TRUE(WaitFor([&] { return LiveSessions() == 1; }));
    Sync(*watcher, inboxW);
    const auto got = Data(*watcher, from);
    EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.START.E.F"), 1u);
    EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.STOP.E.F"), 1u);
    EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.STOP.E.H"), 0u);
    EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.START.O.Q"), 1u);
    EXPECT_EQ(CountOf(got, "_QM.INFO.SYSTEM.LISTEN.STOP.O.Q"), 0u);
    for (const char* name :
         {"_QM.INFO.SYSTEM.LISTEN.START.E.F", "_QM.INFO.SYSTEM.LISTEN.STOP.E.F"}) {
      zoxqmMsg m = FindReceived(*watcher, name, from);
      ASSERT_NE(m, nullptr) << name;
      zoxqmMsg v = DataView(m);
      zoxqm_u16 cid = 0;
      const zoxqm_status st = zoxqmMsg_GetU16Ex(v, "cid", &cid, 0);
      EXPECT_EQ(st == ZOXQM_OK, reusePort != 0) << name;
      if (reusePort != 0) {
        EXPECT_EQ(cid, reusePort) << name;
      }
      zoxqm_i32 refcnt = -1;
      EXPECT_QM_OK(zoxqmMsg_GetI32Ex(v, "refcnt", &refcnt, 0));
      EXPECT_EQ(refcnt, strstr(name, "START") != nullptr ? 1 : 0) << name;
      zoxqmMsg_Destroy(v);
    }
    watcher->Close();
    EXPECT_TRUE(WaitFor([&] { return LiveSessions() == 0; }));
    // The ends run on the IO thread and read the option changed next.
    EXPECT_TRUE(SyncIOQueue());
  }
  gDaemonOptions.reusePort = 0;
}

// A publication on the daemon's inbox "_INBOX.<address>.DAEMON" is a daemon
// query: it is answered from the real session table and subscriptions, to
// the asking client's inbox, and never delivered to sessions as such.
TEST_F(ClientMessagesTest, DaemonQueriesSeeTheSessions) {
  auto a = Named("7F000001.a");
  auto hidden = Named("7F000001.h");
  auto old = Named("7F000001.o", 5);
  hidden->Send(
      Setting("C", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_TRUE, 0)); }));
  for (const char* s : {"q.a", "q.b", "_INBOX.7F000001.a.>", "_INBOX.7F000001.>"})
    a->Send(Make("L", s));
  hidden->Send(Make("L", "q.h"));
  old->Send(Make("L", "q.o"));
  hidden->Send(Make("L", "_INBOX.7F000001.h.>"));
  old->Send(Make("L", "_INBOX.7F000001.o.>"));
  Sync(*hidden, "_INBOX.7F000001.h.1");
  Sync(*old, "_INBOX.7F000001.o.1");
  Sync(*a, "_INBOX.7F000001.a.1");
  struct Case {
    const char* what;
    std::vector<std::string> want;
  } cases[] = {
      {"sessions", {"7F000001.o"}},
      {"subscriptions", {"q.a", "q.b", "q.o"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = "_INBOX.7F000001.a.q" + std::to_string(++n);
    zoxqmMsg q = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&q));
    ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(q, "sub", "_INBOX.7F000001.DAEMON", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(q, "mtype", "D", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(q, "return", reply.c_str(), 0));
    zoxqmMsg data = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&data));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(data, "op", "get", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(data, "what", c.what, 0));
    ASSERT_QM_OK(zoxqmMsg_AddMsgEx(q, "data", data, 0));
    zoxqmMsg_Destroy(data);
    a->Send(q);
    ASSERT_TRUE(WaitFor([&] { return FindReceived(*a, reply) != nullptr; }));
    zoxqmMsg r = DataView(FindReceived(*a, reply));
    std::vector<std::string> got;
    for (zoxqm_u32 i = 0;; ++i) {
      zoxqmMsgField f;
      if (zoxqmMsg_GetFieldByIndex(r, &f, i) != ZOXQM_OK) break;
      char text[256] = "";
      if (f.type == ZOXQMMSG_TYPE_STRING && f.name == nullptr) got.push_back(f.data.str);
      if (f.type == ZOXQMMSG_TYPE_SUBJECT &&
          _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)) !=
              nullptr)
        got.push_back(text);
    }
    zoxqmMsg_Destroy(r);
    // The sessions' answer starts with the service's daemon id.
    if (!got.empty() && got[0].find(".DAEMON.") != std::string::npos) got.erase(got.begin());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  // Nobody received the query itself, though a listens to every inbox.
  EXPECT_EQ(FindReceived(*a, "_INBOX.7F000001.DAEMON"), nullptr);
}

// Host advisories delivered on a service go to its host table as well.
TEST_F(ClientMessagesTest, HostAdvisoriesReachTheHostTable) {
  DaemonService* service = open("7500", "10.1.2.3;239.1.1.1");
  ASSERT_NE(service, nullptr);
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QM.INFO.SYSTEM.HOST.START.0A010209"));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "ver", "9.1.0", 0));
  ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "up", 5, 0));
  m->source = ip("10.1.2.9");
  // As messages travel: in the envelope view.
  ASSERT_QM_OK(_zoxqmMsg_ConvertDataToEnvelope(m));
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    distributeMessage(service->listenNetwork, m, Route::HeldToClients);
  }
  HostInfo info;
  EXPECT_TRUE(findHostEntry(service, ip("10.1.2.9"), 0, &info));
  EXPECT_STREQ(info.version, "9.1.0");
}

// A service destroyed under its sessions (shutdown) lets them go: its alerts
// are gone, the sessions keep no subscription on its lingering networks and
// no hold on it, and what they publish afterwards goes nowhere, also when
// the service of the port comes back for a new session.
TEST_F(ClientMessagesTest, DestroyedServiceLetsItsSessionsGo) {
  auto a = Named("7F000001.a");
  for (const char* s : {"d.>", "_INBOX.7F000001.a.>"}) a->Send(Make("L", s));
  Sync(*a, "_INBOX.7F000001.a.1");
  ClientSession* session = nullptr;
  for (ClientSession* c : clientsInTable()) {
    if (session == nullptr && c->session == "7F000001.a")
      session = c;
    else
      releaseClient(c);
  }
  ASSERT_NE(session, nullptr);
  const zoxqm_u32 id = session->clientId.load();
  EXPECT_EQ(clientSubscriptionCount(id), 2u);
  DaemonService* service = nullptr;
  ASSERT_TRUE(acquireService(&service, htons(7600)));
  service->alerts.push_back(ServiceAlert{service->snapshotTime, 3, {}});
  retainService(service);
  unlockService(service);

  destroyService(service, false);
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    EXPECT_FALSE(service->active);
    EXPECT_TRUE(service->alerts.empty());
    EXPECT_TRUE(service->clients.empty());
  }
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    EXPECT_EQ(session->service, nullptr);
  }
  EXPECT_EQ(clientSubscriptionCount(id), 0u);
  releaseService(service);

  // A new session brings the port's service back; a's publication does not
  // reach it (handled before b's marker: one IO thread takes both streams).
  auto b = Watching("7F000001.b", {"d.>"});
  const size_t from = b->ReceivedCount();
  LogCapture log;
  a->Send(Make("D", "d.a"));
  a->Send(Make(nullptr, "d.a"));  // logged once a's batch is handled
  EXPECT_TRUE(WaitFor([&] { return log.count("Invalid msg received from client!") > 0; }));
  b->Send(Make("D", "d.b"));
  Sync(*b, "_INBOX.7F000001.b.2");
  EXPECT_EQ(Data(*b, from), (std::vector<std::string>{"d.b"}));
  releaseClient(session);
}

// A message on a listen network for a group the session has not joined is
// not delivered to it, unless it is a system advisory and advisory loopback
// is on (-no-advisory-loopback turns it off).
TEST_F(ClientMessagesTest, ForeignGroupsAndAdvisoryLoopback) {
  auto a = Named("7F000001.a");
  for (const char* s : {"_QM.INFO.SYSTEM.T.>", "g.x", "_INBOX.7F000001.a.>"}) a->Send(Make("L", s));
  Sync(*a, "_INBOX.7F000001.a.1");
  DaemonService* service = nullptr;
  ASSERT_TRUE(acquireService(&service, htons(7600)));
  DaemonNetwork* listen = service->listenNetwork;
  unlockService(service);
  struct Case {
    const char* subject;
    const char* group;
    bool loopback;
    bool delivered;
  } cases[] = {
      {"_QM.INFO.SYSTEM.T.1", "239.9.9.9", true, true},
      {"_QM.INFO.SYSTEM.T.2", "239.9.9.9", false, false},
      {"_QM.INFO.SYSTEM.T.3", "127.255.255.255", false, true},
      {"g.x", "239.9.9.9", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    gDaemonOptions.noAdvisoryLoopback = !c.loopback;
    const size_t from = a->ReceivedCount();
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, c.subject));
    m->destination = ip(c.group);
    ASSERT_TRUE(acquireService(&service, htons(7600)));
    distributeMessage(listen, m, Route::HeldToClients);
    unlockService(service);
    Sync(*a, "_INBOX.7F000001.a.1");
    EXPECT_EQ(CountOf(Data(*a, from), c.subject), c.delivered ? 1u : 0u);
  }
  gDaemonOptions.noAdvisoryLoopback = false;
}

// Many subscriptions cost only their records: cancelling all of them
// leaves no record and no network entry behind.
TEST_F(ClientMessagesTest, SubscriptionFloodIsGivenBack) {
  auto a = Named("7F000001.a");
  a->Send(Make("L", "_INBOX.7F000001.a.>"));
  constexpr int kSubjects = 5000;
  for (int i = 0; i < kSubjects; ++i) a->Send(Make("L", ("f." + std::to_string(i) + ".>").c_str()));
  Sync(*a, "_INBOX.7F000001.a.1");
  EXPECT_EQ(clientSubscriptionCount(1), kSubjects + 1u);
  DaemonService* service = nullptr;
  ASSERT_TRUE(acquireService(&service, htons(7600)));
  DaemonNetwork* listen = service->listenNetwork;
  unlockService(service);
  EXPECT_TRUE(networkHasSubscriptions(listen));
  for (int i = 0; i < kSubjects; ++i) a->Send(Make("C", ("f." + std::to_string(i) + ".>").c_str()));
  Sync(*a, "_INBOX.7F000001.a.1");
  EXPECT_EQ(clientSubscriptionCount(1), 1u);
  EXPECT_FALSE(networkHasSubscriptions(listen));
}

// -lazy-join leaves the groups of a network made during start-up to the
// first real subscription. The network keeps track, not the session: a
// session that starts after start-up on such a network still joins them
// with its first subscription that is not an inbox, direct, local or system
// one; a network made after start-up joins at once.
TEST_F(ClientMessagesTest, LazyJoinWaitsForTheFirstRealSubscription) {
  auto joined = [](const char* port) {
    DaemonService* service = nullptr;
    EXPECT_TRUE(acquireService(&service, htons(static_cast<zoxqm_u16>(atoi(port)))));
    if (service == nullptr) return ~0u;
    DaemonNetwork* listen = service->listenNetwork;
    std::lock_guard<std::recursive_mutex> hold(listen->mutex);
    const zoxqm_u32 n = listen->groupsJoined;
    unlockService(service);
    return n;
  };
  const char* network = "10.1.2.3;239.1.2.3,239.1.2.4";
  gDaemonOptions.lazyJoin = true;  // while the daemon starts
  auto early = Named("0A010203.early", 8, "7601", network);
  gDaemonOptions.lazyJoin = false;  // start-up over
  EXPECT_EQ(joined("7601"), 0u);
  auto later = Named("0A010203.later", 8, "7601", network);
  EXPECT_EQ(joined("7601"), 0u) << "nothing joined at a session's start";
  for (const char* s :
       {"_INBOX.0A010203.later.>", "_QM.INFO.SYSTEM.>", "_QM", "_LOCAL.x", "_DIRECT.0A010203.x"})
    later->Send(Make("L", s));
  Sync(*later, "_INBOX.0A010203.later.1");
  EXPECT_EQ(joined("7601"), 0u) << "no real subscription yet";
  later->Send(Make("L", "_QMX.a"));
  Sync(*later, "_INBOX.0A010203.later.1");
  EXPECT_EQ(joined("7601"), 2u) << "the later session's first real subscription joins both";

  auto after = Named("0A010203.after", 8, "7602", "10.1.2.3;239.1.2.5");
  EXPECT_EQ(joined("7602"), 1u);
}

// The daemon manager's look-ups as a test sets them.
struct FakeManager {
  static FakeManager& get() {
    static FakeManager f;
    return f;
  }
  std::mutex lock;
  bool systemEntry = true;
  std::vector<std::pair<zoxqm_u32, zoxqm_u32>> incidents;  // type, count

  static ManagedEntry Entry(const char* listen, const char* send) {
    ManagedEntry e;
    e.port = htons(7610);
    e.listenGroup = ip(listen);
    e.sendGroup = ip(send);
    return e;
  }
  static bool Starts(const zoxqm_u8* subject, const char* word) {
    const char* t = _zoxqmSubject_FindToken(subject, 1);
    return t != nullptr && strcmp(t, word) == 0;
  }
  static DaemonManagerLookups Lookups() {
    DaemonManagerLookups l = {};
    l.isManagedService = [](zoxqm_ipport16 port) { return port == htons(7610); };
    l.systemEntry = [](zoxqm_ipport16, ManagedEntry* e) {
      std::lock_guard<std::mutex> hold(get().lock);
      if (!get().systemEntry) return false;
      *e = Entry("239.7.0.1", "239.7.0.2");
      return true;
    };
    l.subjectEntry = [](zoxqm_ipport16, const zoxqm_u8* subject, ManagedEntry* e) {
      // "_GO" has an entry too, so that only the publish path keeps a
      // client's "_GO" off the network.
      if (!Starts(subject, "a") && !Starts(subject, "_GO")) return false;
      *e = Entry("239.7.2.1", "239.7.2.1");
      return true;
    };
    l.wildcardEntry = [](zoxqm_ipport16, ManagedEntry*) { return false; };
    l.entriesForSubject = [](zoxqm_ipport16, const zoxqm_u8* subject,
                             std::vector<ManagedEntry>* out) {
      out->push_back(Starts(subject, "a") ? Entry("239.7.2.1", "239.7.2.1")
                                          : Entry("239.7.0.1", "239.7.0.2"));
      return ZOXQM_OK;
    };
    l.reportIncident = [](zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count) {
      EXPECT_EQ(port, htons(7610));
      std::lock_guard<std::mutex> hold(get().lock);
      get().incidents.emplace_back(type, count);
    };
    return l;
  }
};

// A managed service's traffic goes by the daemon manager's subject map:
// publications to the send network of their entry's group (and to local
// listeners of that group), wildcard publications without a wildcard entry
// refused to their session alone with incident 8, subscriptions on the
// networks of the map's groups, and each session's subject counts.
TEST_F(ClientMessagesTest, ManagedServicesRouteByTheSubjectMap) {
  const zoxqm_ipaddr32 groups[] = {ip("239.7.0.1")};
  ServiceParameters p = {
      htons(7610), ip("10.1.2.3"), ip("239.7.0.1"), "7610", "10.1.2.3;239.7.0.1", 60, 1, groups,
      true};
  DaemonService* managed = nullptr;
  ASSERT_QM_OK(createService(&managed, p));
  retainService(managed);
  unlockService(managed);
  held_.push_back(managed);
  const DaemonManagerLookups lookups = FakeManager::Lookups();
  installDaemonManagerLookups(&lookups);
  gDaemonOptions.debugMask |= 1ull << 13;
  LogCapture log;

  auto listener = Named("0A010203.l", 8, "7610", "10.1.2.3;239.7.0.1");
  auto publisher = Named("0A010203.p", 8, "7610", "10.1.2.3;239.7.0.1");
  const std::string inboxL = "_INBOX.0A010203.l.1", inboxP = "_INBOX.0A010203.p.1";
  listener->Send(Make("L", "_INBOX.0A010203.l.>"));
  publisher->Send(Make("L", "_INBOX.0A010203.p.>"));
  // The listener's subject counts follow its listens and cancels.
  for (const char* s : {"a.b", "a.b", "a.>", "s.t"}) listener->Send(Make("L", s));
  listener->Send(Make("C", "a.>"));
  Sync(*listener, inboxL);
  Sync(*publisher, inboxP);
  ClientSession* l = findClient(1);
  ASSERT_NE(l, nullptr);
  {
    std::lock_guard<std::recursive_mutex> hold(l->mutex);
    zoxqm_u8 wire[256];
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, "a.b"), 0);
    EXPECT_EQ(sessionInterestCount(l, wire), 2u);
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, "a.>"), 0);
    EXPECT_EQ(sessionInterestCount(l, wire), 0u);
    // Subscribed on the networks of the map's groups.
    EXPECT_EQ(l->groups.count(ip("239.7.2.1")), 1u);
  }
  releaseClient(l);
  DaemonNetwork* listenA = nullptr;
  ASSERT_TRUE(findNetwork(&listenA, htons(7610), ip("239.7.2.1"), NetworkKind::Listen));
  EXPECT_TRUE(networkHasSubscriptions(listenA));
  releaseNetwork(listenA);

  struct Case {
    const char* what;
    const char* subject;
    bool systemEntry;
    const char* sentTo;  // the send group it went out on; NULL: none
    bool delivered;      // the listener got it
    const char* line;    // logged; NULL: nothing
    bool refused;        // the publisher got CLIENT.ILLEGAL_PUBLISH
  } cases[] = {
      {"entry of the subject", "a.b", true, "239.7.2.1", true, nullptr, false},
      {"system subject", "_QM.X.Y", true, "239.7.0.2", false, nullptr, false},
      {"system subject without system entry", "_QM.X.Z", false, nullptr, false,
       "unable to distribute system message on service 7610, system map not defined.", false},
      {"wildcard without wildcard entry", "a.*", true, nullptr, false, nullptr, true},
      // Only daemons send "_GO" (the end of a moved sender's old stream).
      {"a client's _GO", "_GO.a", true, nullptr, false, nullptr, false},
      {"no entry", "zz.q", true, nullptr, false,
       "unable to distribute message on service 7610, no map defined.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> hold(FakeManager::get().lock);
      FakeManager::get().systemEntry = c.systemEntry;
      FakeManager::get().incidents.clear();
    }
    module_.clear();
    const size_t fromL = listener->ReceivedCount(), fromP = publisher->ReceivedCount();
    const size_t lines = c.line != nullptr ? log.count(c.line) : 0;
    publisher->Send(Make("D", c.subject));
    Sync(*publisher, inboxP);
    Sync(*listener, inboxL);
    std::vector<zoxqm_ipaddr32> sent;
    for (const McastRecord& r : module_.records())
      if (r.op == McastOp::SendBroadcast)
        for (const McastSentMessage& m : r.messages) sent.push_back(m.destination);
    if (c.sentTo != nullptr) {
      EXPECT_EQ(sent, std::vector<zoxqm_ipaddr32>{ip(c.sentTo)});
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(CountOf(Data(*listener, fromL), c.subject), c.delivered ? 1u : 0u)
        << ::testing::PrintToString(Data(*listener, fromL));
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line), lines + 1) << log.text();
    }
    const auto toP = Data(*publisher, fromP);
    EXPECT_EQ(CountOf(toP, "_QM.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH"), c.refused ? 1u : 0u);
    EXPECT_EQ(CountOf(Data(*listener, fromL), "_QM.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH"), 0u);
    std::lock_guard<std::mutex> hold(FakeManager::get().lock);
    if (c.refused) {
      EXPECT_EQ(FakeManager::get().incidents,
                (std::vector<std::pair<zoxqm_u32, zoxqm_u32>>{{kIncidentIllegalPublish, 1}}));
    } else {
      EXPECT_TRUE(FakeManager::get().incidents.empty());
    }
  }
  // The send network of the entry's group was made for the publisher.
  DaemonNetwork* sendA = nullptr;
  ASSERT_TRUE(findNetwork(&sendA, htons(7610), ip("239.7.2.1"), NetworkKind::Send));
  {
    std::lock_guard<std::recursive_mutex> hold(sendA->mutex);
    EXPECT_EQ(sendA->senders.count(2), 1u);
  }
  releaseNetwork(sendA);
  listener->Close();
  publisher->Close();
  EXPECT_TRUE(WaitFor([] { return LiveSessions() == 0; }));
  EXPECT_TRUE(SyncIOQueue());  // the ends read the debug bits
  installDaemonManagerLookups(nullptr);
  gDaemonOptions.debugMask = 0;
}

}  // namespace

namespace {

// Stand-ins of the secure daemon's checks: subjects whose first token is
// "ok" are permitted, and a link whose client calls itself "intruder" fails
// authentication; the pair choice moves every session to service 7600.
bool firstTokenOk(const zoxqm_u8* subject) {
  const char* first = _zoxqmSubject_FindToken(subject, 1);
  return first != nullptr && strcmp(first, "ok") == 0;
}
zoxqm_status refuseIntruder(ClientSession* s) {
  return s->descr == "intruder" ? ZOXQM_NOT_PERMITTED : ZOXQM_OK;
}
zoxqm_status toService7600(ClientSession* s) {
  s->serviceText = "7600";
  return ZOXQM_OK;
}
const SecureSubjectChecks kFirstTokenOk = {firstTokenOk, firstTokenOk};
const SecureInitChecks kStandIn = {refuseIntruder, toService7600, nullptr, nullptr};

zoxqm_status FirstReply(TestClient& c, _zoxqmLinkReply* out) {
  zoxqmMsg reply = c.Received(0);
  return reply != nullptr ? _zoxqmLink_ReadInitReply(reply, out) : ZOXQM_TIMEOUT;
}

}  // namespace

// With the secure checks installed, a link session publishes and listens
// only where they permit, inbox subjects unchecked; the refusals are
// logged and nothing of them is delivered or subscribed.
TEST_F(ClientMessagesTest, SecureChecksGuardPublishAndListen) {
  installSecureSubjectChecks(&kFirstTokenOk);
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  const std::string inboxA = "_INBOX.7F000001.a.1", inboxB = "_INBOX.7F000001.b.1";
  LogCapture log;
  for (const char* s : {"ok.x", "no.x", ">", "_INBOX.7F000001.a.>"}) a->Send(Make("L", s));
  b->Send(Make("L", "_INBOX.7F000001.b.>"));
  Sync(*a, inboxA);
  Sync(*b, inboxB);
  EXPECT_TRUE(
      log.contains("Security: cannot subscribe message with not permitted subject [no.x]."));
  EXPECT_TRUE(log.contains("Security: cannot subscribe message with not permitted subject [>]."));
  const size_t from = a->ReceivedCount();
  for (const char* s : {"ok.x", "no.x", "ok.y"}) b->Send(Make("D", s));
  b->Send(Make("D", inboxA.c_str()));
  Sync(*b, inboxB);
  Sync(*a, inboxA);
  // ">" was refused, so no.x reaches nobody; ok.y nobody listens to.
  EXPECT_EQ(Data(*a, from), (std::vector<std::string>{"ok.x", inboxA}));
  EXPECT_TRUE(log.contains("Security: unable to send message with not permitted subject [no.x]."));
  installSecureSubjectChecks(nullptr);
}

namespace {

// A stand-in that grants what the first one does and any subject with an
// element "granted", so that an inbox of a router can be both refused and
// permitted.
bool okOrGranted(const zoxqm_u8* subject) {
  if (firstTokenOk(subject)) return true;
  for (int n = 1; const char* t = _zoxqmSubject_FindToken(subject, n); ++n)
    if (strcmp(t, "granted") == 0) return true;
  return false;
}
const SecureSubjectChecks kOkOrGranted = {okOrGranted, okOrGranted};

}  // namespace

// Which inbox subjects are a router's or a daemon's rather than a session's.
TEST(InboxesOfRoutersAndDaemons, AreToldFromSessionInboxes) {
  const struct {
    const char* subject;
    bool control;
  } cases[] = {
      {"_INBOX.0A000001.a.1", false},
      {"_INBOX.0A000001.U1F90.a.1", false},
      {"_INBOX.0A000001.DAEMON", false},  // a daemon query
      {"_INBOX.0A000001.ROUTED.1.east._INBOX.0A000002.a.1", false},
      {"_INBOX.1.BROUTED.1.zb._INBOX.0A000002.ROUTED.1.east._INBOX.0A000002.a.1", false},
      {"_INBOX.0A000001.ROUTED.1.east._INBOX.0A000002.DAEMON", false},
      {"_INBOX.0A000001.a.BPROTO.x", false},  // "BPROTO" neither third nor last
      {"_INBOX.1.BPROTO", true},
      {"_INBOX.0A000001.BPROTO.x", true},
      {"_INBOX.0A000001.ROUTED.1.br:x._INBOX.1.BPROTO", true},
      {"_INBOX.0A000001.ROUTED.2.x.y._INBOX.9.BPROTO", true},
      {"_INBOX.1.BROUTED.1.zb.ROUTED.1.br:x._INBOX.1.BPROTO", true},
      {"_INBOX.0A000001.DAEMON.1.SM.2", true},  // a session monitor's answer
      {"_INBOX.0A000001.ROUTED.1.east._INBOX.0A000002.DAEMON.1.SM.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, c.subject), 0);
    EXPECT_EQ(inboxReachesRouterOrDaemon(wire), c.control);
  }
}

// A client reaches a router's border stream or its session monitor only
// with the publish right; replies to sessions, direct or routed, need none.
TEST_F(ClientMessagesTest, SecureChecksGuardInboxesOfRoutersAndDaemons) {
  installSecureSubjectChecks(&kOkOrGranted);
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  const std::string inboxA = "_INBOX.7F000001.a.1", inboxB = "_INBOX.7F000001.b.1";
  a->Send(Make("L", "_INBOX.7F000001.>"));
  b->Send(Make("L", "_INBOX.7F000001.b.>"));
  Sync(*a, inboxA);
  Sync(*b, inboxB);
  const struct {
    const char* subject;
    bool delivered;
  } cases[] = {
      {"_INBOX.7F000001.a.r1", true},
      {"_INBOX.7F000001.ROUTED.1.east._INBOX.0A000002.a.1", true},
      {"_INBOX.7F000001.BPROTO", false},
      {"_INBOX.7F000001.ROUTED.1.br:x._INBOX.1.BPROTO", false},
      {"_INBOX.7F000001.DAEMON.1.SM.2", false},
      {"_INBOX.7F000001.ROUTED.1.east._INBOX.0A000002.DAEMON.1.SM.2", false},
      {"_INBOX.7F000001.DAEMON.granted.SM.2", true},
      {"_INBOX.7F000001.ROUTED.1.granted._INBOX.1.BPROTO", true},
  };
  LogCapture log;
  const size_t from = a->ReceivedCount();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    b->Send(Make("D", c.subject));
    if (c.delivered) expected.push_back(c.subject);
  }
  Sync(*b, inboxB);
  Sync(*a, inboxA);
  EXPECT_EQ(Data(*a, from), expected);
  for (const auto& c : cases)
    EXPECT_EQ(log.contains(std::string("Security: unable to send message with not permitted "
                                       "subject [") +
                           c.subject + "]."),
              !c.delivered)
        << c.subject;
  installSecureSubjectChecks(nullptr);
}

// The init checks refuse with their status, and the chosen pair is the
// one the session is attached to.
TEST_F(ClientMessagesTest, SecureInitChecksRefuseOrChoose) {
  installSecureInitChecks(&kStandIn);
  TestClient admitted;
  InitFields f;
  f.service = "7500";
  admitted.Send(MakeInit(f));
  _zoxqmLinkReply reply;
  EXPECT_QM_OK(FirstReply(admitted, &reply));
  EXPECT_EQ(ntohs(reply.ipPort), 7600);

  TestClient intruder;
  f.descr = "intruder";
  intruder.Send(MakeInit(f));
  EXPECT_QM_STATUS(FirstReply(intruder, &reply), ZOXQM_NOT_PERMITTED);
  EXPECT_TRUE(intruder.WaitGone());
  installSecureInitChecks(nullptr);
}

// The clients page is handed the same rows again until something they show
// changes. Each change below comes after the rows were read (and kept):
// a change that did not let them go would leave the page showing what was.
TEST_F(ClientMessagesTest, ClientRowsFollowEveryChangeTheyShow) {
  const AdminStatusReads reads = clientStatusReads();
  ASSERT_NE(reads.clients, nullptr);
  // Nothing changes while this test reads, but while a session ends.
  bool settled = true;
  const auto rows = [&] {
    std::shared_ptr<const std::vector<AdminClientRow>> now = reads.clients(7600);
    EXPECT_NE(now, nullptr);
    if (now == nullptr) return std::vector<AdminClientRow>();
    if (settled) {
      EXPECT_EQ(reads.clients(7600), now);  // kept while nothing changes
    }
    return *now;
  };
  const auto rowOf = [&](const std::string& session) -> std::optional<AdminClientRow> {
    for (const AdminClientRow& r : rows())
      if (r.sessionName == session) return r;
    return std::nullopt;
  };
  auto other = Named("7F000001.other");
  ASSERT_EQ(rows().size(), 1u);

  // On the service after its first init, but shown only once named.
  auto c = std::make_unique<TestClient>();
  InitFields init;
  init.service = "7600";
  init.descr = "first";
  c->Send(MakeInit(init));
  ASSERT_NE(c->Received(0), nullptr);
  EXPECT_EQ(rows().size(), 1u);
  init.session = "7F000001.c";
  c->Send(MakeInit(init));
  ASSERT_NE(c->Received(1), nullptr);
  std::optional<AdminClientRow> row = rowOf("7F000001.c");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->description, "first");
  EXPECT_EQ(row->userId, "tester");
  c->Send(Make("L", "_INBOX.7F000001.c.>"));
  Sync(*c, "_INBOX.7F000001.c.1");

  struct Change {
    const char* control;
    const char* text;                    // a string setting, or NULL for the flag
    bool hidden;                         // the flag's value
    std::string AdminClientRow::*field;  // what shows the text
  } changes[] = {
      {"D", "described again", false, &AdminClientRow::description},
      {"H", "http://client.example:8080/", false, &AdminClientRow::http},
      {"D", "", false, &AdminClientRow::description},
      {"C", nullptr, true, nullptr},
      {"C", nullptr, false, nullptr},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(std::string(change.control) + " " + (change.text != nullptr ? change.text : ""));
    (void)rows();  // read and kept before the change
    c->Send(Setting(change.control, [&](zoxqmMsg m) {
      if (change.text != nullptr)
        EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "data", change.text, 0));
      else
        EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", change.hidden ? ZOXQM_TRUE : ZOXQM_FALSE, 0));
    }));
    Sync(*c, "_INBOX.7F000001.c.1");
    row = rowOf("7F000001.c");
    if (change.text == nullptr) {
      EXPECT_EQ(row.has_value(), !change.hidden);
    } else {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ((*row).*change.field, change.text);
    }
  }

  // It leaves: its session ends on the IO thread after the close.
  (void)rows();
  settled = false;
  c->Close();
  EXPECT_TRUE(WaitFor([&] { return !rowOf("7F000001.c").has_value(); }));
  EXPECT_EQ(rows().size(), 1u);
}
