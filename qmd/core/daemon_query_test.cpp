// ctest-labels: unit concurrency
// Daemon queries: a table of (op, what, session, filter) -> the reply's
// fields, the reply-subject checks, and the reply's routing values. The
// clients and their interest come from a directory as the client sessions
// install it. The library's timer thread runs.
#include "qmd/core/daemon_query.h"

#include "qmd/core/core_fixture.hpp"
#include "qmd/core/host_status.h"

namespace {

// Sends hand-made queries through handleDaemonQuery to a service opened by the core fixture, then
// reads back what the recording multicast module captured. Two fixed tables play the client
// sessions: the fixture installs them as the query directory after the service is open and removes
// them before the core is torn down. The tests rebuild messages from the recorded bytes and
// compare fields and routing values, covering the answers to each question, the host list and
// status, and the queries that must stay unanswered.
struct FakeClient {
  zoxqm_u32 id;
  const char* session;
  int major;
  bool hidden;
  const char* user;
};
// Each row exercises one selection rule: an older client with a session, a newer link version, a
// hidden client, and one without a session id. Changing a row changes the expected lists in the
// tests.
const FakeClient kClients[] = {
    {1, "S1", 5, false, "alice"},
    {2, "S2", 6, false, "bob"},
    {3, "S3", 5, true, "carol"},
    {4, "", 5, false, "dave"},
};
struct FakeInterest {
  const char* subject;
  std::vector<zoxqm_u32> ids;
};
// "A.C" is reported because of client 2, while "D.E" belongs to client 4 alone and never appears.
// The reserved subjects belong to visible clients with sessions, so nothing but the subject check
// can keep them out.
const FakeInterest kInterest[] = {
    {"A.B", {1}}, {"A.C", {2, 4}},  {"H.X", {3}},      {"D.E", {4}},       {"_INBOX.X.Y", {1}},
    {"_QM", {1}}, {"_QMRD.X", {1}}, {"_LOCAL.X", {1}}, {"_DIRECT.Q", {2}}, {"_QM.X", {1}},
};

// The data message inside a recorded wire form (an envelope with "data").
zoxqmMsg dataOf(zoxqmMsg m) {
  // The inner message is still part of m: callers destroy the outer message only, and only after
  // they have finished with this one.
  zoxqmMsg data = nullptr;
  return zoxqmMsg_GetMsgEx(m, "data", &data, 0) == ZOXQM_OK ? data : m;
}

// The QueryClient is a temporary that ends with each visit, so a visitor must copy what it wants
// to keep.
void forEachClient(DaemonService*, QueryClientVisit visit, void* closure) {
  for (const FakeClient& c : kClients)
    visit(QueryClient{c.id, c.session, c.major, c.hidden, c.user}, closure);
}
void forEachInterest(DaemonNetwork*, QueryInterestVisit visit, void* closure) {
  for (const FakeInterest& i : kInterest) visit(i.subject, i.ids.data(), i.ids.size(), closure);
}

class DaemonQueryTest : public CoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: it opens the library and makes the tables that opening a
    // service relies on.
    CoreTest::SetUp();
    // A string literal behind a char pointer: it must be neither written nor freed, and TearDown
    // clears it before the core goes down.
    gDaemon.userName = const_cast<char*>("qmuser");
    service_ = open("7500", "10.1.2.3;239.1.1.1");
    ASSERT_NE(service_, nullptr);
    const QueryDirectory d = {forEachClient, forEachInterest};
    installQueryDirectory(&d);
    // Drops whatever opening the service sent, so the tests see their own traffic alone.
    module_.clear();
  }
  void TearDown() override {
    // The directory is global and would outlive this test, so it is removed while the service
    // still exists.
    installQueryDirectory(nullptr);
    gDaemon.userName = nullptr;
    CoreTest::TearDown();
  }
  zoxqmMsg query(const char* op, const char* what, const char* reply) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, "_INBOX.0A010203.DAEMON"));
    if (reply != nullptr) EXPECT_QM_OK(zoxqmMsg_SetReplySubject(m, reply));
    if (op != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "op", op, 0));
    if (what != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "what", what, 0));
    // In network order, as the core keeps ports; the reply must come back to this one.
    m->srcPort = htons(7800);
    return m;
  }
  // The replies sent point-to-point, as messages (the caller destroys them).
  std::vector<std::pair<McastSentMessage, zoxqmMsg>> replies() {
    std::vector<std::pair<McastSentMessage, zoxqmMsg>> out;
    for (const McastRecord& r : module_.records()) {
      // Broadcasts are skipped, so an empty result says nothing about them.
      if (r.op != McastOp::SendPointToPoint) continue;
      for (const McastSentMessage& s : r.messages) {
        zoxqmMsg m = nullptr;
        // Bytes that do not parse are left out, so a malformed reply shows up as a wrong count.
        if (zoxqmMsg_CreateFromBytes(&m, s.bytes.data()) == ZOXQM_OK) out.push_back({s, m});
      }
    }
    return out;
  }
  // The unnamed fields of a reply as text ("S:" strings, "J:" subjects).
  static std::vector<std::string> unnamed(zoxqmMsg m) {
    std::vector<std::string> out;
    for (zoxqm_u32 i = 0;; ++i) {
      zoxqmMsgField f;
      if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK) break;
      // Skips "user" and "end", which the tests check by name.
      if (f.name != nullptr && f.name[0] != '\0') continue;
      if (f.type == ZOXQMMSG_TYPE_STRING) out.push_back(std::string("S:") + f.data.str);
      if (f.type == ZOXQMMSG_TYPE_SUBJECT) {
        char text[256];
        _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
        out.push_back(std::string("J:") + text);
      }
    }
    return out;
  }
  DaemonService* service_ = nullptr;
};

TEST_F(DaemonQueryTest, RepliesByQuestion) {
  // A named string, because the cases keep a pointer to its text for the whole loop.
  const std::string daemonId = service_->name->name;
  struct Case {
    const char* name;
    const char* what;
    const char* session;  // NULL: none
    std::vector<const char*> filter;
    std::vector<std::string> fields;
    const char* user;  // NULL: no "user"
  } cases[] = {
      {"sessions", "sessions", nullptr, {}, {"S:" + daemonId, "S:S1", "S:S3"}, nullptr},
      // "_QM" alone is the daemons' own; "_QM.X" is not.
      {"all subscriptions", "subscriptions", nullptr, {}, {"J:A.B", "J:A.C", "J:_QM.X"}, "qmuser"},
      {"newer clients", "subscriptions", daemonId.c_str(), {}, {"J:A.C"}, "qmuser"},
      {"one session", "subscriptions", "S1", {}, {"J:A.B", "J:_QM.X"}, "alice"},
      {"a newer client's session", "subscriptions", "S2", {}, {}, ""},
      {"hidden session", "subscriptions", "S3", {}, {}, ""},
      {"filter", "subscriptions", nullptr, {"A.C", "Q.>"}, {"J:A.C"}, "qmuser"},
      {"wildcard filter", "subscriptions", nullptr, {"A.*"}, {"J:A.B", "J:A.C"}, "qmuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_.clear();
    zoxqmMsg q = query("get", c.what, "_INBOX.0A010209.5.1");
    if (c.session != nullptr) ASSERT_QM_OK(zoxqmMsg_AddStringEx(q, "session", c.session, 0));
    // Present in every query to show that "locl" is not taken for a filter field: without its
    // exemption, the subscriptions cases would fail on a field that is not a SUBJECT.
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(q, "locl", 1, 0));
    for (const char* f : c.filter) ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(q, nullptr, f, 0));
    handleDaemonQuery(service_, q);
    zoxqmMsg_Destroy(q);
    auto got = replies();
    ASSERT_EQ(got.size(), 1u);
    zoxqmMsg r = dataOf(got[0].second);
    // Order counts too: the daemon's name leads the sessions, and subjects follow the order of
    // kInterest.
    EXPECT_EQ(unnamed(r), c.fields);
    const char* user = nullptr;
    if (c.user == nullptr) {
      // A sessions reply has no "user", and "end" is looked at just for subscriptions.
      EXPECT_NE(zoxqmMsg_GetStringEx(r, "user", &user, 0), ZOXQM_OK);
    } else {
      ASSERT_QM_OK(zoxqmMsg_GetStringEx(r, "user", &user, 0));
      EXPECT_STREQ(user, c.user);
      zoxqm_i32 end = 0;
      EXPECT_QM_OK(zoxqmMsg_GetI32Ex(r, "end", &end, 0));
      EXPECT_EQ(end, 1);
    }
    const McastSentMessage& s = got[0].first;
    EXPECT_EQ(s.destination, ip("10.1.2.9"));
    EXPECT_EQ(s.source, ip("10.1.2.3"));
    EXPECT_EQ(ntohs(s.dstPort), 7800);
    EXPECT_EQ(s.srcPort, 0);  // no -reuse-port
    EXPECT_EQ(ntohs(s.port), 7500);
    for (auto& g : got) zoxqmMsg_Destroy(g.second);
  }
}

TEST_F(DaemonQueryTest, HostListAndStatus) {
  // Being nonzero, this makes "cid" appear in every host entry and becomes the reply's source
  // port.
  gDaemonOptions.reusePort = htons(7600);
  zoxqmMsg start = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&start));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(start, "_QM.INFO.SYSTEM.HOST.START.0A010209"));
  ASSERT_QM_OK(zoxqmMsg_AddU16Ex(start, "cid", 7601, 0));
  handleHostMessage(service_, start, false);
  zoxqmMsg_Destroy(start);

  zoxqmMsg q = query("get", "host-list", "_INBOX.0A010209.5.1");
  handleDaemonQuery(service_, q);
  zoxqmMsg_Destroy(q);
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ntohs(got[0].first.srcPort), 7600);
  // Instances count from 1, and the answering daemon comes before the hosts it has heard from.
  const struct {
    zoxqm_u32 instance;
    const char* addr;
    zoxqm_u16 cid;
  } hosts[] = {{1, "10.1.2.3", 7600}, {2, "10.1.2.9", 7601}};
  for (const auto& h : hosts) {
    zoxqmMsgField f;
    // The field's message lies inside the reply, so the replies are destroyed after this loop.
    ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(dataOf(got[0].second), "host", &f, h.instance));
    ASSERT_EQ(f.type, ZOXQMMSG_TYPE_MSG);
    zoxqm_ipaddr32 addr = 0;
    zoxqm_u16 cid = 0;
    EXPECT_QM_OK(zoxqmMsg_GetIPAddr32Ex(f.data.msg, "addr", &addr, 0));
    EXPECT_QM_OK(zoxqmMsg_GetU16Ex(f.data.msg, "cid", &cid, 0));
    EXPECT_EQ(addr, ip(h.addr));
    EXPECT_EQ(cid, h.cid);
  }
  for (auto& g : got) zoxqmMsg_Destroy(g.second);

  // "status": this daemon's HOST.STATUS with "slct", multicast.
  module_.clear();
  // Neither "what" nor a reply subject: the status must go out without them.
  q = query("status", nullptr, nullptr);
  handleDaemonQuery(service_, q);
  zoxqmMsg_Destroy(q);
  size_t statuses = 0;
  for (const McastRecord& r : module_.records()) {
    if (r.op != McastOp::SendBroadcast) continue;
    for (const McastSentMessage& s : r.messages) {
      zoxqmMsg m = nullptr;
      ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&m, s.bytes.data()));
      zoxqm_u8 slct = 0;
      EXPECT_QM_OK(zoxqmMsg_GetU8Ex(dataOf(m), "slct", &slct, 0));
      // Checked on every broadcast recorded since the clear, so a status sent without the mark
      // would fail here.
      EXPECT_EQ(slct, 1);
      zoxqmMsg_Destroy(m);
      ++statuses;
    }
  }
  EXPECT_EQ(statuses, 1u);
  gDaemonOptions.reusePort = 0;
}

// Queries that get no answer.
TEST_F(DaemonQueryTest, Unanswered) {
  // Each row spoils one part of an otherwise good query. A null sendSubject keeps the inbox that
  // query() sets.
  struct Case {
    const char* name;
    const char* op;
    const char* what;
    const char* reply;
    const char* sendSubject;
    bool badFilter;
    // True just for the row that gets as far as building a reply; the others are dropped earlier,
    // without a log line.
    bool logged;
  } cases[] = {
      {"reply not hex", "get", "sessions", "_INBOX.0A01020Z.5", nullptr, false, false},
      {"reply daemon 0", "get", "sessions", "_INBOX.0.5", nullptr, false, false},
      {"reply daemon all ones", "get", "sessions", "_INBOX.FFFFFFFF.5", nullptr, false, false},
      {"reply too long", "get", "sessions", "_INBOX.10A010209.5", nullptr, false, false},
      {"one element", "get", "sessions", "_INBOX", nullptr, false, false},
      {"no reply subject", "get", "sessions", nullptr, nullptr, false, false},
      {"unknown op", "put", "sessions", "_INBOX.0A010209.5", nullptr, false, false},
      {"no op", nullptr, "sessions", "_INBOX.0A010209.5", nullptr, false, false},
      {"unknown what", "get", "weather", "_INBOX.0A010209.5", nullptr, false, false},
      {"another inbox", "get", "sessions", "_INBOX.0A010209.5", "_INBOX.0A010204.DAEMON", false,
       false},
      {"non-SUBJECT filter field", "get", "subscriptions", "_INBOX.0A010209.5", nullptr, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_.clear();
    zoxqmMsg q = query(c.op, c.what, c.reply);
    if (c.sendSubject != nullptr) ASSERT_QM_OK(zoxqmMsg_SetSendSubject(q, c.sendSubject));
    // An unnamed number is neither one of the query's own fields nor a SUBJECT, so reading the
    // filter fails and the error is logged.
    if (c.badFilter) ASSERT_QM_OK(zoxqmMsg_AddU32Ex(q, nullptr, 7, 0));
    // Created after the query is built, so the captured text comes from handling it.
    LogCapture log;
    handleDaemonQuery(service_, q);
    zoxqmMsg_Destroy(q);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(log.contains("unable to send session list: "), c.logged) << log.text();
  }
}

}  // namespace
