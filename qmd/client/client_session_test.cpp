// ctest-labels: unit concurrency
// ctest-timeout: 300
// Client sessions and the init exchange, in one process: test clients on
// loopback framed streams against the daemon core.
#include <math.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "qmd/client/client_fixture.hpp"
#include "qmd/client/client_init.h"
#include "qmd/process/stop.h"

namespace {

// Runs client sessions against the daemon core in one process and checks the replies, log lines,
// counts and table entries they leave. The first tests call the counter and init rules directly
// with tables of cases. The fixture tests send an init built from InitFields, let FirstReply wait
// for message 0 and decode it, and then look at the session's own state. Sessions end
// asynchronously, so such checks poll with WaitFor or WaitGone. The options in gDaemonOptions are
// shared with the daemon's threads, so a test that changes them between sessions first lets the
// earlier session finish.
struct FieldWant {
  const char* name;
  zoxqm_u8 type;
};

// The reply's "data" fields, by position.
void ExpectFields(zoxqmMsg data, const std::vector<FieldWant>& want) {
  zoxqm_u32 n = 0;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(data, &n));
  // The count is settled before the loop because `want` is indexed up to `n`. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(n, want.size());
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f;
    ASSERT_QM_OK(zoxqmMsg_GetFieldByIndex(data, &f, i));
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(f.name, want[i].name);
    EXPECT_EQ(f.type, want[i].type);
  }
}

// Waits for the first reply and reads it as the library does.
zoxqm_status FirstReply(TestClient& c, _zoxqmLinkReply* out) {
  // No message within the wait becomes ZOXQM_TIMEOUT, so a silent daemon shows up as a status
  // mismatch and a null message never reaches the reader. For a refusal the reader's return value
  // is the refusal's status, which lets callers compare it directly.
  zoxqmMsg reply = c.Received(0);
  if (reply == nullptr) return ZOXQM_TIMEOUT;
  return _zoxqmLink_ReadInitReply(reply, out);
}

TEST(ClientCounters, GobsNeverZeroAndWrapToOne) {
  auto takenIn = [](const std::vector<zoxqm_u64>& used) {
    // The returned predicate refers to the vector and does not copy it, so the vector must outlive
    // it; here it is a member of the case being run.
    return [&used](zoxqm_u64 v) { return std::find(used.begin(), used.end(), v) != used.end(); };
  };
  struct Case {
    zoxqm_u64 counter;
    std::vector<zoxqm_u64> used;
    // `want` is the gob handed out and `counterAfter` the value left for the next call. With
    // counter 5 and gobs 5 and 6 live, both are passed over, 7 is returned and 8 is left.
    // 0xFFFFFFFF is never handed out: from there the search restarts at 1.
    zoxqm_u64 want, counterAfter;
  } cases[] = {
      {1, {}, 1, 2},
      {0, {}, 1, 1},  // 0 is taken as 1
      {0xFFFFFFFEull, {}, 0xFFFFFFFEull, 0xFFFFFFFFull},
      {0xFFFFFFFFull, {}, 1, 2},      // past the range: back to 1
      {0xFFFFFFFFull, {1, 2}, 3, 4},  // live gobs are skipped
      {5, {5, 6}, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    // nextGob advances the counter through the pointer, so each case works on a copy of its
    // constant row.
    zoxqm_u64 counter = c.counter;
    EXPECT_EQ(nextGob(&counter, takenIn(c.used)), c.want);
    EXPECT_EQ(counter, c.counterAfter);
  }
}

TEST(ClientCounters, ClientIdsSkipZeroAndLiveIds) {
  // One counter runs through all three calls. Unlike a gob, an id may be 0xFFFFFFFF, which the
  // first call returns; the second passes over 0 and gives 1; the third starts at 2, finds 2 and 3
  // taken and gives 4. The predicates answer true for an id in use.
  zoxqm_u32 counter = 0xFFFFFFFEu;
  auto free = [](zoxqm_u32) { return false; };
  EXPECT_EQ(nextClientId(&counter, free), 0xFFFFFFFFu);
  EXPECT_EQ(nextClientId(&counter, free), 1u);
  EXPECT_EQ(nextClientId(&counter, [](zoxqm_u32 v) { return v == 2 || v == 3; }), 4u);
}

TEST(ClientInitRules, Reliability) {
  struct Case {
    // The limit passed below is 60. Fractions round up, so 2.3 gives 3 and 0.001 gives 1; 60
    // itself still counts, while 60.5, zero, negatives, NaN and both infinities are turned down.
    double asked;
    bool counts;
    double want;
  } cases[] = {
      {2.3, true, 3}, {60, true, 60},  {0.001, true, 1},     {60.5, false, 0},      {0, false, 0},
      {-1, false, 0}, {NAN, false, 0}, {INFINITY, false, 0}, {-INFINITY, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // No accepted value is negative, so an accepted case that fails to write its result is caught.
    // The result of a refused case is not looked at.
    zoxqm_f64 got = -7;
    EXPECT_EQ(acceptedReliability(c.asked, 60, &got), c.counts);
    if (c.counts) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ClientInitRules, SessionHostAddress) {
  struct Case {
    const char* name;
    bool ok;
    const char* address;
  } cases[] = {
      {"0A010203.5F00000001", true, "10.1.2.3"},
      {"0a010203.U1F90.x", true, "10.1.2.3"},
      {"7F000001.", true, "127.0.0.1"},
      {"1.x", true, "0.0.0.1"},
      {"0A010203", false, nullptr},     // no '.'
      {".0A010203", false, nullptr},    // empty host part
      {"0A01020Z.x", false, nullptr},   // not hex
      {"10A010203.x", false, nullptr},  // longer than an address
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqm_ipaddr32 a = 0;
    EXPECT_EQ(sessionHostAddress(c.name, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, ip(c.address));
    }
  }
}

// The first init is answered with the reply the library reads, fields in
// their order and types; refusals carry the status and end the session.
TEST_F(ClientSessionTest, FirstInitAnswersOrRefuses) {
  struct Case {
    const char* name;
    const char* service;
    const char* network;
    zoxqm_u16 reusePort;  // host order; 0 off
    zoxqm_status want;
    zoxqm_u16 wantPort;
  } cases[] = {
      {"empty service: the daemon's port", "", "127.0.0.1", 0, ZOXQM_OK, 7500},
      {"numeric service", "7600", "127.0.0.1", 0, ZOXQM_OK, 7600},
      {"with -reuse-port a cid", "7600", "127.0.0.1", 7700, ZOXQM_OK, 7600},
      {"unknown service name", "no-such-zoxqm-service", "127.0.0.1", 0, ZOXQM_SERVICE_NOT_FOUND, 0},
      {"the -reuse-port port", "7700", "127.0.0.1", 7700, ZOXQM_NOT_PERMITTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The option is kept in network order and the table in host order. It is set before the client
    // exists, so the whole session runs under this case's value.
    gDaemonOptions.reusePort = htons(c.reusePort);
    TestClient client;
    InitFields f;
    f.service = c.service;
    f.network = c.network;
    client.Send(MakeInit(f));
    _zoxqmLinkReply reply;
    ASSERT_EQ(FirstReply(client, &reply), c.want);
    zoxqmMsg got = client.Received(0);
    if (c.want != ZOXQM_OK) {
      EXPECT_EQ(TestClient::SubjectOf(got), "QMD.INITREFUSED");
      EXPECT_TRUE(client.WaitGone()) << "a refused session ends";
      // The client seeing its link go and the daemon dropping the session from its table are
      // separate events, so each has its own wait. The next case also needs an empty table for its
      // counts.
      EXPECT_TRUE(WaitFor([] { return clientTableSize() == 0; }));
      EXPECT_EQ(connectedClientCount(), 0u);
      continue;
    }
    EXPECT_EQ(TestClient::SubjectOf(got), "QMD.INITRESP");
    const char* mtype = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetStringEx(got, "mtype", &mtype, 0));
    EXPECT_STREQ(mtype, "R");
    std::vector<FieldWant> want = {
        {"ipaddr", ZOXQMMSG_TYPE_IPADDR32}, {"ipport", ZOXQMMSG_TYPE_IPPORT16},
        {"vmaj", ZOXQMMSG_TYPE_I32},        {"vmin", ZOXQMMSG_TYPE_I32},
        {"vupd", ZOXQMMSG_TYPE_I32},        {"gob", ZOXQMMSG_TYPE_STRING}};
    // "cid" is present only with -reuse-port and comes last; ExpectFields compares by position, so
    // it must be appended here.
    if (c.reusePort != 0) want.push_back({"cid", ZOXQMMSG_TYPE_IPPORT16});
    ExpectFields(ReplyData(got), want);
    EXPECT_EQ(reply.ipAddress, ip("127.0.0.1"));
    EXPECT_EQ(ntohs(reply.ipPort), c.wantPort);
    // Without -reuse-port the reply has no "cid" and the reader gives 0, which equals the case's
    // 0; with it the value is 7700.
    EXPECT_EQ(ntohs(reply.commId), c.reusePort);
    EXPECT_EQ(reply.vmaj, 8u);
    EXPECT_EQ(reply.vmin, 4u);
    EXPECT_EQ(reply.vupd, 5u);
    // The daemon's start second, the microseconds' top byte, the gob.
    EXPECT_EQ(std::string(reply.gob).rfind("5F00000000", 0), 0u) << reply.gob;
    EXPECT_EQ(connectedClientCount(), 1u);
    client.Close();
    EXPECT_TRUE(WaitFor([] { return connectedClientCount() == 0 && clientTableSize() == 0; }));
    // The end goes on after the counts (the service's HOST.STOP reads the
    // options the next case changes).
    EXPECT_TRUE(SyncIOQueue());
  }
}

TEST_F(ClientSessionTest, GobsOfLiveSessionsDiffer) {
  std::vector<std::unique_ptr<TestClient>> clients;
  std::set<std::string> gobs;
  for (int i = 0; i < 20; ++i) {
    // The clients stay in the vector so that all 20 sessions are live at once. Gobs need to differ
    // only among live sessions, so closing each client in turn would prove nothing.
    clients.push_back(std::make_unique<TestClient>());
    InitFields f;
    f.service = "7600";
    clients.back()->Send(MakeInit(f));
    _zoxqmLinkReply reply;
    ASSERT_QM_OK(FirstReply(*clients.back(), &reply));
    EXPECT_TRUE(gobs.insert(reply.gob).second) << reply.gob;
  }
  EXPECT_EQ(connectedClientCount(), 20u);
}

// Init fields: what counts and what is ignored.
TEST_F(ClientSessionTest, InitFieldsReachTheSession) {
  struct Case {
    const char* name;
    double rli;
    std::string network;
    bool wantSet;
    // 60 is the value a session has when its "rli" is ignored; `wantSet` tells that apart from a
    // client that asked for 60.
    double wantReliability;
    size_t wantGroups;
  } cases[] = {
      {"rli rounded up", 2.3, "127.0.0.1", true, 3, 1},
      {"rli above -reliability ignored", 61, "127.0.0.1", false, 60, 1},
      {"rli NaN ignored", NAN, "127.0.0.1", false, 60, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    InitFields f;
    f.service = "7600";
    f.network = c.network;
    f.rli = c.rli;
    zoxqmMsg init = MakeInit(f);
    if (isnan(c.rli)) EXPECT_QM_OK(zoxqmMsg_AddF64Ex(init, "rli", NAN, 0));
    client.Send(init);
    _zoxqmLinkReply reply;
    ASSERT_QM_OK(FirstReply(client, &reply));
    ClientSession* s = nullptr;
    // clientsInTable returns sessions with a reference on each, to be given back with
    // releaseClient. The first is kept for the checks and any others are released at once.
    for (ClientSession* each : clientsInTable()) {
      if (s == nullptr)
        s = each;
      else
        releaseClient(each);
    }
    ASSERT_NE(s, nullptr);
    {
      // The daemon's threads use the same session, so its fields are read under its lock.
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      EXPECT_EQ(s->reliabilitySet, c.wantSet);
      EXPECT_EQ(s->reliability, c.wantReliability);
      EXPECT_EQ(s->groups.size(), c.wantGroups);
      EXPECT_EQ(s->vmaj, 8u);
      EXPECT_EQ(s->pid, 4242u);
      EXPECT_EQ(s->userid, "tester");
    }
    // Released only after the lock's block has closed: the mutex is part of the session, and a
    // release may drop the last reference.
    releaseClient(s);
    client.Close();
    // The next case takes the first session it finds in the table, so this one must be gone by
    // then.
    EXPECT_TRUE(WaitFor([] { return clientTableSize() == 0; }));
  }
}

TEST_F(ClientSessionTest, NetworkTextsFromClients) {
  std::string groups = "eth0;";
  for (int i = 1; i <= 70; ++i)
    groups += (i > 1 ? "," : "") + std::string("224.1.1.") + std::to_string(i);
  {
    TestClient client;
    InitFields f;
    f.service = "7600";
    f.network = groups;
    client.Send(MakeInit(f));
    _zoxqmLinkReply reply;
    ASSERT_QM_OK(FirstReply(client, &reply));
    std::vector<ClientSession*> all = clientsInTable();
    ASSERT_EQ(all.size(), 1u);
    {
      std::lock_guard<std::recursive_mutex> hold(all[0]->mutex);
      EXPECT_EQ(all[0]->groups.size(), kMaxNetworkGroups) << "the first 63 groups";
      // The surplus does not fail the init: groups are kept in the order of the text, so .63 is
      // the last one in and .64 the first left out.
      EXPECT_EQ(all[0]->groups.count(ip("224.1.1.63")), 1u);
      EXPECT_EQ(all[0]->groups.count(ip("224.1.1.64")), 0u);
    }
    for (ClientSession* s : all) releaseClient(s);
  }
  // An interface part too long to be a name is refused, never cut short
  // into another name.
  TestClient client;
  InitFields f;
  f.service = "7601";
  f.network = std::string(1024, 'e') + ";224.1.1.1";
  client.Send(MakeInit(f));
  _zoxqmLinkReply reply;
  EXPECT_EQ(FirstReply(client, &reply), ZOXQM_NETWORK_NOT_FOUND);
}

// The second init names the session; QMD.CONNECTED follows, and a session
// named after another host's address gets CLIENT.IP_MISMATCH and stays.
TEST_F(ClientSessionTest, SecondInitNamesAndChecksTheHost) {
  LogCapture log;
  TestClient client;
  InitFields f;
  f.service = "7600";
  f.descr = "probe";
  client.Send(MakeInit(f));
  _zoxqmLinkReply reply;
  ASSERT_QM_OK(FirstReply(client, &reply));

  InitFields second = f;
  second.session = nullptr;
  client.Send(MakeInit(second));  // no "session"
  // This init gets a log line and no reply, which is why the next message the client receives has
  // index 1.
  EXPECT_TRUE(WaitFor([&] { return log.contains("bad client initialization message."); }));

  second.session = "7F000001.own";  // an interface of this host
  client.Send(MakeInit(second));
  ASSERT_NE(client.Received(1), nullptr);
  second.session = "0A0B0C0D.foreign";
  client.Send(MakeInit(second));
  // A foreign name brings two messages, QMD.CONNECTED at index 2 and the mismatch at 3. Waiting
  // for the last one makes the full list below complete.
  ASSERT_NE(client.Received(3), nullptr);
  EXPECT_EQ(client.Subjects(),
            (std::vector<std::string>{"QMD.INITRESP", "_QM.INFO.SYSTEM.QMD.CONNECTED",
                                      "_QM.INFO.SYSTEM.QMD.CONNECTED",
                                      "_QM.ERROR.SYSTEM.CLIENT.IP_MISMATCH"}));
  zoxqmMsg mismatch = client.Received(3);
  zoxqmMsg data = ReplyData(mismatch);
  const char* text = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetStringEx(data, "tport", &text, 0));
  EXPECT_STREQ(text, "0A0B0C0D.foreign");
  EXPECT_QM_OK(zoxqmMsg_GetStringEx(data, "descr", &text, 0));
  EXPECT_STREQ(text, "probe");
  EXPECT_TRUE(
      log.contains("a client has connected to this daemon at 10.1.2.3, having "
                   "previously been connected to a daemon at 10.11.12.13."));
  EXPECT_FALSE(client.Gone());
  EXPECT_EQ(clientTableSize(), 1u);
}

TEST_F(ClientSessionTest, OnlyInitBeforeTheName) {
  LogCapture log;
  TestClient client;
  zoxqmMsg data = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&data));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(data, "sub", "A.B", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(data, "mtype", "D", 0));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(data, "data", 1, 0));  // the user data comes last
  client.Send(data);
  zoxqmMsg untyped = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&untyped));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(untyped, "x", 1, 0));
  client.Send(untyped);
  // The two messages fail differently: one has an "mtype" that is not an init, the other has none.
  // Each has its own log line, and both are awaited before the good init is sent.
  EXPECT_TRUE(WaitFor([&] {
    return log.contains("Invalid msg from client prior to initialization completion.") &&
           log.contains("Invalid msg received from client!");
  }));
  // The session is still there and can be initialized.
  InitFields f;
  f.service = "7600";
  client.Send(MakeInit(f));
  _zoxqmLinkReply reply;
  EXPECT_QM_OK(FirstReply(client, &reply));
}

// Shutdown ends every session, also one that never sent its init.
TEST_F(ClientSessionTest, ShutdownEndsSessionsWithoutInit) {
  TestClient silent;
  TestClient named;
  InitFields f;
  f.service = "7600";
  named.Send(MakeInit(f));
  _zoxqmLinkReply reply;
  ASSERT_QM_OK(FirstReply(named, &reply));
  // A session is live from the moment it attaches but enters the client table only with its init,
  // hence two live and one in the table. Ending sessions by the table alone would miss the silent
  // one.
  EXPECT_EQ(LiveSessions(), 2u);
  EXPECT_EQ(clientTableSize(), 1u);
  endEveryClientSession();
  EXPECT_TRUE(silent.WaitGone());
  EXPECT_TRUE(named.WaitGone());
  EXPECT_EQ(LiveSessions(), 0u);
  EXPECT_EQ(connectedClientCount(), 0u);
}

// With -no-permanent the daemon stops a while after its last session; a
// session attaching in that while cancels the stop.
std::atomic<int> gStops{0};
// Takes the place of the real stop, so the test process keeps running. The count is atomic because
// the test polls it while the timer may fire on another thread.
void countStop() { ++gStops; }

TEST_F(ClientSessionTest, IdleExitAfterTheLastSession) {
  gDaemonOptions.noPermanent = true;
  gStops = 0;
  ASSERT_QM_OK(initStopHandling(countStop));
  // A long interval while the test needs the timer to stay pending.
  setIdleExitInterval(60);
  InitFields f;
  f.service = "7600";
  {
    // Leaving this block destroys the client, which ends the only session and starts the idle
    // timer.
    TestClient first;
    first.Send(MakeInit(f));
    _zoxqmLinkReply reply;
    ASSERT_QM_OK(FirstReply(first, &reply));
    EXPECT_FALSE(idleExitPending());
  }
  EXPECT_TRUE(WaitFor([] { return idleExitPending(); })) << "the last session ended";
  TestClient second;
  second.Send(MakeInit(f));
  _zoxqmLinkReply reply;
  ASSERT_QM_OK(FirstReply(second, &reply));
  EXPECT_FALSE(idleExitPending()) << "a new session cancels the stop";
  // Shortened only now that the pending and cancelled states have been checked; the timer started
  // by the close below uses it.
  setIdleExitInterval(0.2);
  second.Close();
  EXPECT_TRUE(WaitFor([] { return gStops.load() == 1; }));
  endStopHandling();
}

// The admission hold of a managed daemon.
TEST_F(ClientSessionTest, AdmissionHold) {
  gDaemonOptions.managed = true;
  // A managed daemon holds from the start, without a call to holdClientAdmission.
  ASSERT_TRUE(admissionHolding());
  InitFields f;
  f.service = "7600";
  TestClient admitted;
  admitted.Send(MakeInit(f));
  EXPECT_TRUE(WaitFor([] { return delayedClientCount() == 1; })) << "held at its first init";
  EXPECT_EQ(admitted.ReceivedCount(), 0u);
  // Naming the held client's port with ZOXQM_OK lets its init go on to a normal reply and also
  // turns holding off.
  resumeDelayedClients(htons(7600), ZOXQM_OK);
  _zoxqmLinkReply reply;
  EXPECT_QM_OK(FirstReply(admitted, &reply));
  EXPECT_FALSE(admissionHolding());

  holdClientAdmission();
  TestClient refused;
  f.service = "7601";
  refused.Send(MakeInit(f));
  EXPECT_TRUE(WaitFor([] { return delayedClientCount() == 1; }));
  // A failure status is passed on to the held client as its init's answer, and the session then
  // ends like any other refused one.
  resumeDelayedClients(0, ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(FirstReply(refused, &reply), ZOXQM_NOT_PERMITTED);
  EXPECT_TRUE(refused.WaitGone());

  // Held while ends are deferred: the link's end does not end the session
  // until the hold is over.
  holdClientAdmission();
  TestClient leaving;
  leaving.Send(MakeInit(f));
  EXPECT_TRUE(WaitFor([] { return delayedClientCount() == 1; }));
  // Compared with a count taken here, not with zero, because the admitted client's session is
  // still open.
  const size_t before = clientTableSize();
  leaving.Close();
  EXPECT_TRUE(WaitFor([] { return deferredClientEnds() == 1; }));
  EXPECT_EQ(clientTableSize(), before);
  resumeDelayedClients(htons(7602), ZOXQM_OK);  // another port: holding ends
  EXPECT_TRUE(WaitFor([&] { return clientTableSize() == before - 1; }))
      << "the deferred end comes once holding is off";
  EXPECT_EQ(delayedClientCount(), 0u);
}

}  // namespace
