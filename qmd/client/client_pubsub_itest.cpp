// ctest-labels: integration concurrency
// ctest-timeout: 600
// Publish and subscribe between client processes on one qmd from the build:
// raw link clients whose frames the test builds and reads, next to the
// listener and sender examples. Each message reaches a session once,
// whatever number of its subscriptions match; echo off; requests and
// replies through inboxes; the daemon's advisories about listens and
// sessions, seen exactly once by a client that listens for them.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qm_test.hpp"
#include "qmd/client/link_messages.hpp"
#include "qmd_fixture.hpp"
#include "raw_client.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::be32;
using qmtest::Bytes;
using qmtest::ChildProcess;
using qmtest::Frame;
using qmtest::QmdDaemon;
using qmtest::RawClient;

using Fields = LinkFields;

size_t CountSubject(const std::vector<Frame>& frames, const std::string& subject) {
  size_t n = 0;
  for (const Frame& f : frames) n += f.subject == subject;
  return n;
}
size_t CountPrefix(const std::vector<Frame>& frames, const std::string& prefix) {
  size_t n = 0;
  for (const Frame& f : frames) n += f.subject.compare(0, prefix.size(), prefix) == 0;
  return n;
}

class QmdPubSub : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }  // messages are built with the library
  void TearDown() override {
    if (qmd_ != nullptr) qmd_->stop();
    zoxqm_Close();
  }
  void Start(std::vector<std::string> args = {}) {
    qmd_ = std::make_unique<QmdDaemon>(args);
    ASSERT_TRUE(qmd_->start()) << qmd_->log();
  }
  std::unique_ptr<RawClient> Raw(const std::string& name, RawClient::Init init = {}) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->Connect(qmd_->port(), "7F000001." + name, init)) << qmd_->log();
    return c;
  }
  std::string Tcp() const { return "tcp:" + std::to_string(qmd_->port()); }
  std::vector<std::string> Env() const { return {"ZOXQM_IPC_DIR=" + qmd_->ipcDir()}; }
  // A listener example, returned once its subscription is in place.
  std::unique_ptr<ChildProcess> Listener(const std::string& subject, long count) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{QM_LISTENER, "7600", "127.0.0.1", Tcp(), subject,
                                 std::to_string(count)},
        Env());
    std::string line;
    EXPECT_TRUE(p->readLine(&line, 60)) << p->errorOutput();
    EXPECT_EQ(line, "ready");
    return p;
  }
  int Send(const std::string& subject, long count) {
    ChildProcess p({QM_SENDER, "7600", "127.0.0.1", Tcp(), subject, std::to_string(count)}, Env());
    return p.wait(240);
  }

  std::unique_ptr<QmdDaemon> qmd_;
};

// Three subscriptions of one session match each message: the session gets
// it once. Another process publishes.
TEST_F(QmdPubSub, WildcardsDeliverOncePerSession) {
  Start();
  auto r = Raw("wild");
  for (const char* s : {"w.>", "w.*", "w.x"}) ASSERT_TRUE(r->Listen(s));
  r->Drain();
  constexpr long kCount = 200;
  ASSERT_EQ(Send("w.x", kCount), 0);
  std::vector<Frame> got;
  Frame f;
  while (got.size() < kCount && r->Next(&f)) got.push_back(f);
  const std::vector<Frame> rest = r->Drain();
  EXPECT_EQ(CountSubject(got, "w.x"), static_cast<size_t>(kCount));
  EXPECT_EQ(CountSubject(rest, "w.x"), 0u);
}

// Echo off, by the init or by the setting, keeps a session's publications
// from itself, except those to inbox subjects; others still get them.
TEST_F(QmdPubSub, EchoOffSparesOnlyTheSessionItself) {
  Start();
  RawClient::Init quiet;
  quiet.echo = false;
  auto byInit = Raw("i", quiet);
  auto bySetting = Raw("s");
  ASSERT_TRUE(bySetting->Setting(
      "E", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_FALSE, 0)); }));
  auto other = Raw("o");
  for (RawClient* c : {byInit.get(), bySetting.get(), other.get()}) {
    ASSERT_TRUE(c->Listen("e.x"));
    c->Drain();
  }
  for (RawClient* c : {byInit.get(), bySetting.get()}) {
    SCOPED_TRACE(c->Inbox());
    ASSERT_TRUE(c->Send("D", "e.x"));
    ASSERT_TRUE(c->Send("D", c->Inbox() + ".own"));
    // The publisher's marker first: once it is back, what the publisher
    // sent before is on the others' streams ahead of their markers.
    RawClient* first = c == byInit.get() ? bySetting.get() : byInit.get();
    for (RawClient* r : {c, first, other.get()}) {
      const std::vector<Frame> got = r->Drain();
      EXPECT_EQ(CountSubject(got, "e.x"), r == c ? 0u : 1u) << r->Inbox();
      if (r == c) {
        EXPECT_EQ(CountSubject(got, c->Inbox() + ".own"), 1u);
      }
    }
  }
  // The library's own setting call turns it off the same way.
  zoxqmTransport t = 0;
  qmd_->useIpcDirHere();
  ASSERT_QM_OK(zoxqmTransport_Create(&t, "7600", "127.0.0.1", Tcp().c_str()));
  ASSERT_QM_OK(zoxqmTransport_SetEcho(t, ZOXQM_FALSE));
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "e.x"));
  ASSERT_QM_OK(zoxqmTransport_Send(t, m));
  zoxqmMsg_Destroy(m);
  Frame f;
  ASSERT_TRUE(other->Next(&f));
  EXPECT_EQ(f.subject, "e.x");
  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
}

// Requests and replies between processes through inboxes: point-to-point
// and delivered locally, also in the "U<port>" form; a bad host is dropped
// with its line.
TEST_F(QmdPubSub, RequestAndReplyThroughInboxes) {
  Start();
  auto server = Raw("srv");
  auto client = Raw("cli");
  ASSERT_TRUE(server->Listen("svc.q"));
  ASSERT_TRUE(client->Listen("_INBOX.7F000001.U1DB0.>"));
  server->Drain();
  client->Drain();
  const std::string replyTo = client->Inbox() + ".r1";
  ASSERT_TRUE(client->Send("D", "svc.q", [&](zoxqmMsg q) {
    EXPECT_QM_OK(zoxqmMsg_AddStringEx(q, "return", replyTo.c_str(), 0));
  }));
  Frame request;
  ASSERT_TRUE(server->Next(&request));
  ASSERT_EQ(request.subject, "svc.q");
  zoxqmMsg q = request.Data();
  const char* reply = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(q, &reply));
  ASSERT_EQ(std::string(reply), replyTo);
  zoxqmMsg_Destroy(q);
  ASSERT_TRUE(server->Send("D", replyTo));
  // The port form names the service's port (7600 = 0x1DB0).
  ASSERT_TRUE(server->Send("D", "_INBOX.7F000001.U1DB0.x"));
  ASSERT_TRUE(server->Send("D", "_INBOX.zz.x"));
  server->Drain();
  const std::vector<Frame> got = client->Drain();
  EXPECT_EQ(CountSubject(got, replyTo), 1u);
  EXPECT_EQ(CountSubject(got, "_INBOX.7F000001.U1DB0.x"), 1u);
  EXPECT_EQ(CountSubject(got, "_INBOX.zz.x"), 0u);
  EXPECT_TRUE(qmd_->waitForLog("unable to send message with bad subject [_INBOX.zz.x]."));
}

// "_LOCAL" subjects reach the host's listeners; an ERROR advisory of four
// or more elements from a hidden session reaches every session, also one
// without any subscription.
TEST_F(QmdPubSub, LocalSubjectsAndErrorAdvisories) {
  Start();
  RawClient::Init hidden;
  hidden.hide = true;
  auto publisher = Raw("pub", hidden);
  auto listener = Raw("lis");
  auto bystander = Raw("by");
  ASSERT_TRUE(listener->Listen("_LOCAL.a"));
  listener->Drain();
  ASSERT_TRUE(publisher->Send("D", "_LOCAL.a"));
  ASSERT_TRUE(publisher->Send("D", "_QM.ERROR.SYSTEM.TEST.FAILED"));
  ASSERT_TRUE(publisher->Send("D", "_QM.ERROR.SHORT"));
  publisher->Drain();
  const std::vector<Frame> toListener = listener->Drain();
  const std::vector<Frame> toBystander = bystander->Drain();
  EXPECT_EQ(CountSubject(toListener, "_LOCAL.a"), 1u);
  EXPECT_EQ(CountSubject(toListener, "_QM.ERROR.SYSTEM.TEST.FAILED"), 1u);
  EXPECT_EQ(CountSubject(toBystander, "_QM.ERROR.SYSTEM.TEST.FAILED"), 1u);
  EXPECT_EQ(CountSubject(toBystander, "_QM.ERROR.SHORT"), 0u);
  EXPECT_EQ(CountSubject(toBystander, "_LOCAL.a"), 0u);
}

// LISTEN advisories by the rules: two newer listener processes cause one
// START and, when both are killed, one STOP; a hidden session none; an old
// client every listen and cancel, with its reply subject. Session
// advisories: an old client's SESSION.START and SESSION.STOP, a killed
// newer process's UNREACHABLE.TRANSPORT. The watcher sees each once.
TEST_F(QmdPubSub, AdvisoriesReachAWatcherOnce) {
  Start();
  auto watcher = Raw("watch");
  for (const char* s :
       {"_QM.INFO.SYSTEM.LISTEN.>", "_QM.INFO.SYSTEM.SESSION.>", "_QM.INFO.SYSTEM.UNREACHABLE.>"})
    ASSERT_TRUE(watcher->Listen(s));
  watcher->Drain();
  std::vector<Frame> seen;
  auto first = Listener("L.x", 0);
  auto second = Listener("L.x", 0);
  RawClient::Init hidden;
  hidden.hide = true;
  auto quiet = Raw("h", hidden);
  ASSERT_TRUE(quiet->Listen("L.h"));
  RawClient::Init v5;
  v5.vmaj = 5;
  auto old = Raw("old", v5);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(old->Listen("O.x", [](zoxqmMsg m) {
      EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "return", "old.reply", 0));
    }));
  ASSERT_TRUE(old->Send("C", "O.x"));
  quiet->Drain();
  old->Drain();
  auto more = watcher->Drain();
  seen.insert(seen.end(), more.begin(), more.end());
  // Killed one at a time: the first leaves a listener behind.
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  first->wait(30);
  Frame f;
  while (CountPrefix(seen, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.") < 1 && watcher->Next(&f))
    seen.push_back(f);
  ASSERT_EQ(kill(second->pid(), SIGKILL), 0);
  second->wait(30);
  while (CountPrefix(seen, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.") < 2 && watcher->Next(&f))
    seen.push_back(f);
  old->Close();
  while (CountPrefix(seen, "_QM.INFO.SYSTEM.SESSION.STOP.") < 1 && watcher->Next(&f))
    seen.push_back(f);
  more = watcher->Drain();
  seen.insert(seen.end(), more.begin(), more.end());

  EXPECT_EQ(CountSubject(seen, "_QM.INFO.SYSTEM.LISTEN.START.L.x"), 1u);
  EXPECT_EQ(CountSubject(seen, "_QM.INFO.SYSTEM.LISTEN.STOP.L.x"), 1u);
  EXPECT_EQ(CountPrefix(seen, "_QM.INFO.SYSTEM.LISTEN.START.L.h"), 0u);
  EXPECT_EQ(CountSubject(seen, "_QM.INFO.SYSTEM.LISTEN.START.O.x"), 2u);
  EXPECT_EQ(CountSubject(seen, "_QM.INFO.SYSTEM.LISTEN.STOP.O.x"), 1u);
  EXPECT_EQ(CountSubject(seen, "_QM.INFO.SYSTEM.SESSION.START.7F000001"), 1u);
  EXPECT_EQ(CountSubject(seen, "_QM.INFO.SYSTEM.SESSION.STOP.7F000001"), 1u);
  EXPECT_EQ(CountPrefix(seen, "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT."), 2u);
  // The old client's advisories carry its reply subject.
  for (const Frame& a : seen) {
    if (a.subject != "_QM.INFO.SYSTEM.LISTEN.START.O.x") continue;
    zoxqmMsg m = a.Data();
    const char* reply = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetReplySubject(m, &reply));
    EXPECT_STREQ(reply, "old.reply");
    zoxqmMsg_Destroy(m);
  }
}

// The settings a client changes: hidden, description, echo, HTTP
// specification and reliability (rounded up; the service takes a lower
// value after one reliability period, as -debug 10 shows).
TEST_F(QmdPubSub, SettingsTakeEffect) {
  Start({"-reliability", "3", "-debug", "10"});
  auto c = Raw("set");
  ASSERT_TRUE(c->Setting(
      "D", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "data", "my description", 0)); }));
  ASSERT_TRUE(c->Setting(
      "H", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "data", "http://h:1", 0)); }));
  ASSERT_TRUE(
      c->Setting("R", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddF64Ex(m, "data", 1.5, 0)); }));
  ASSERT_TRUE(c->Setting(
      "C", [](zoxqmMsg m) { EXPECT_QM_OK(zoxqmMsg_AddBoolEx(m, "data", ZOXQM_TRUE, 0)); }));
  ASSERT_TRUE(c->Listen("set.hidden"));
  c->Drain();
  EXPECT_TRUE(qmd_->waitForLog("Updating reliability for service 7600 to 2.00")) << qmd_->log();
  // Hidden: its listen is announced to nobody; its description is what its
  // end reports.
  auto watcher = Raw("w");
  ASSERT_TRUE(watcher->Listen("_QM.INFO.SYSTEM.>"));
  watcher->Drain();
  c->Close();
  Frame f;
  bool ended = false;
  while (!ended && watcher->Next(&f)) {
    EXPECT_EQ(f.subject.find("LISTEN"), std::string::npos) << f.subject;
    if (f.subject == "_QM.INFO.SYSTEM.UNREACHABLE.TRANSPORT.7F000001.set") {
      ended = true;
      zoxqmMsg m = f.Data();
      const char* descr = nullptr;
      EXPECT_QM_OK(zoxqmMsg_GetStringEx(m, "descr", &descr, 0));
      EXPECT_STREQ(descr, "my description");
      zoxqmMsg_Destroy(m);
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(qmtest::countOf(qmd_->log(), "config subtype"), 0u) << qmd_->log();
}

// One publisher's million messages reach one subscriber in order, all of
// them (about 12 s on a loaded machine). Sanitizer builds, several times
// slower, send a fifth, and the thread sanitizer's, the slowest, a
// twentieth: the listener prints every message, so even then the sender
// runs ahead of it and the daemon queues for it.
constexpr long kOrderCount = kThreadSanitized ? 50000 : kInstrumented ? 200000 : 1000000;
TEST_F(QmdPubSub, ManyMessagesArriveInOrder) {
  // The listener prints every message into a pipe this test reads, so it is
  // the slower end: with the default 64 MiB per client the daemon would
  // rightly drop for it (and say so) on a loaded machine. Room for the
  // whole run keeps this test about order alone.
  Start({"-max-consumer-buffer", "1073741824"});
  const long count = kOrderCount;
  auto listener = Listener("ord.x", count);
  ChildProcess sender({QM_SENDER, "7600", "127.0.0.1", Tcp(), "ord.x", std::to_string(count)},
                      Env());
  ExpectNumberedInOrder(*listener, "ord.x", count);
  EXPECT_EQ(sender.wait(240), 0);
}

}  // namespace
