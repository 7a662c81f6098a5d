// ctest-labels: unit concurrency
// Client messages inside one daemon core: clients on framed streams
// publish, listen, cancel and change settings; bad input is logged and
// leaves the session working.
#include <math.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qmd/client/client_fixture.hpp"
#include "qmd/client/client_subscriptions.h"
#include "qmd/daemon/daemon_steps.h"

namespace {

using Fields = std::function<void(zoxqmMsg)>;

// A link message as the library frames it: "sub" (when given), "mtype",
// the extra envelope fields, then "data".
zoxqmMsg Make(const char* type, const char* subject, const Fields& more = nullptr) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  if (subject != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(m, "sub", subject, 0));
  if (type != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", type, 0));
  if (more) more(m);
  zoxqmMsg data = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&data));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(data, "x", 1, 0));
  EXPECT_QM_OK(zoxqmMsg_AddMsgEx(m, "data", data, 0));
  zoxqmMsg_Destroy(data);
  return m;
}

// An "S" message: "mtype", "control" (when given), and the value's "data".
zoxqmMsg Setting(const char* control, const Fields& value) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "mtype", "S", 0));
  if (control != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "control", control, 0));
  if (value) value(m);
  return m;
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
  std::unique_ptr<TestClient> Named(const char* name, int vmaj = 8) {
    auto c = std::make_unique<TestClient>();
    InitFields f;
    f.service = "7600";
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
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<std::string> got = c.Subjects();
      return std::find(got.begin(), got.end(), marker) != got.end();
    }, 30));
  }
  // What the client received from message `from` on, markers left out.
  std::vector<std::string> Data(TestClient& c, size_t from) {
    std::vector<std::string> s = c.Subjects(), out;
    for (size_t i = from; i < s.size(); ++i)
      if (s[i].find(".sync") == std::string::npos) out.push_back(s[i]);
    return out;
  }
  int syncs_ = 0;
};

// Several matching subscriptions of one session: each message once. Echo
// off keeps a session's own publications from it, inbox subjects excepted.
TEST_F(ClientMessagesTest, OncePerSessionAndEcho) {
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  const std::string inboxA = "_INBOX.7F000001.a.1", inboxB = "_INBOX.7F000001.b.1";
  for (const char* s : {"w.>", "w.*", "w.x", "_INBOX.7F000001.a.>"})
    a->Send(Make("L", s));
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
  b->Send(Setting("E", [](zoxqmMsg m) {
    EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_FALSE, 0));
  }));
  b->Send(Make("D", "w.x"));
  b->Send(Make("D", inboxB.c_str()));
  Sync(*b, inboxB);
  EXPECT_EQ(Data(*b, again), (std::vector<std::string>{inboxB}));
  // Cancelled subscriptions deliver nothing more; the counts go back.
  for (const char* s : {"w.>", "w.*", "w.x"}) a->Send(Make("C", s));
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
      {"publish without subject", [] { return Make("D", nullptr); },
       "failed to distribute subject-less message."},
      {"listen without subject", [] { return Make("L", nullptr); },
       "client subscription with no subject."},
      {"bad inbox host", [] { return Make("D", "_INBOX.zz.x"); },
       "unable to send message with bad subject [_INBOX.zz.x]."},
      {"inbox host 0", [] { return Make("D", "_INBOX.00000000.x"); },
       "unable to send message with bad subject [_INBOX.00000000.x]."},
      {"bad U port", [] { return Make("D", "_INBOX.0A000001.Uzz.x"); },
       "unable to send message with bad _INBOX subject."},
      {"setting without control", [] { return Setting(nullptr, nullptr); },
       "failed to process config message, no subtype."},
      {"unknown setting", [] { return Setting("Q", nullptr); }, "unrecognized config subtype 'Q'."},
      {"echo of another type",
       [] { return Setting("E", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "data", 1, 0)); }); },
       "invalid data for config subtype 'E'."},
      {"reliability NaN",
       [nan] { return Setting("R", [nan](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", nan, 0)); }); },
       "invalid reliability nan"},
      {"reliability negative",
       [] { return Setting("R", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", -1, 0)); }); },
       "invalid reliability -1"},
      {"reliability above the daemon's",
       [] { return Setting("R", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", 61, 0)); }); },
       "invalid reliability 61"},
      {"cancel never listened", [] { return Make("C", "never.listened"); },
       "unable to remove listener on service 7600, no subscription."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = log.count(c.line);
    a->Send(c.make());
    Sync(*a, inbox);
    EXPECT_EQ(log.count(c.line), before + 1) << log.text();
  }
  // Nothing of it was delivered, and the session still publishes.
  const size_t from = a->ReceivedCount();
  a->Send(Make("D", "q.a"));
  Sync(*a, inbox);
  EXPECT_EQ(Data(*a, from), (std::vector<std::string>{"q.a"}));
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
  auto watcher = Named("7F000001.w");
  const std::string inboxW = "_INBOX.7F000001.w.1";
  for (const char* s : {"_QM.INFO.SYSTEM.LISTEN.>", "_QM.INFO.SYSTEM.SESSION.>",
                        "_QM.INFO.SYSTEM.UNREACHABLE.>", "_INBOX.7F000001.w.>"})
    watcher->Send(Make("L", s));
  Sync(*watcher, inboxW);
  const size_t from = watcher->ReceivedCount();
  auto a = Named("7F000001.a");
  auto b = Named("7F000001.b");
  auto hidden = Named("7F000001.h");
  hidden->Send(Setting("C", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_TRUE, 0)); }));
  auto old = Named("7F000001.o", 5);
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
    old->Send(Make("L", "O.P", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "return", "old.reply", 0)); }));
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

}  // namespace
