// ctest-labels: unit concurrency
// ctest-timeout: 180
//
// Certified transports in one process over the process transport: creation
// and its refusals, the accessors, the certified-message accessors and the
// two destroys.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "libqm/msg/msg.h"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::CmTransport;
using cmtest::Locked;
using cmtest::OpenLibrary;

// googletest builds a fresh fixture for each test, so every test gets its own opened library. A
// failed assertion in SetUp skips the test body, so no test runs against a library that did not
// open.
class CmTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib_.opened); }
  OpenLibrary lib_;
};

// Each row is one create call with the exact status it must give. The status also tells which
// check refused a long name: the name rule answers ZOXQM_INVALID_ARG, while a name that passes it
// and fails at a listener answers ZOXQM_INVALID_SUBJECT.
TEST_F(CmTransportTest, CreationAcceptsAndRefusesAsTheNameRulesSay) {
  // Tokens hold at most 127 characters, so long names have two. A name
  // passes the name rule below 224 characters, but the transport listens
  // on "_QMCM.ACTIVE.<name>" and "_QMCM.SEARCH.<name>", and listeners take
  // at most 200 bytes of wire form: 179 characters in two tokens is the
  // longest name that gets its listeners; longer ones fail with the
  // listener's 20.
  const std::string name223 = std::string(100, 'a') + "." + std::string(122, 'b');
  // The second token grows to 123 characters, still below the token limit of 127, so only the
  // length of the whole name (100 + 1 + 123 = 224) can be the reason for the refusal.
  const std::string name224 = name223 + "b";
  const std::string name179 = std::string(100, 'a') + "." + std::string(78, 'b');
  const std::string name180 = name179 + "b";
  // The rows point into the strings above, which must stay alive and unchanged while the table is
  // used. The reserved beginnings are compared as plain text and not token by token: "_LOCALE" is
  // refused although its first token is not "_LOCAL".
  const struct {
    const char* what;
    const char* name;
    bool requestOld;
    const char* ledger;
    const char* relay;
    zoxqmTransport transport;
    zoxqm_status want;
  } cases[] = {
      {"223 characters", name223.c_str(), false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_SUBJECT},
      {"179 characters", name179.c_str(), false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_OK},
      {"180 characters", name180.c_str(), false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_SUBJECT},
      {"224 characters", name224.c_str(), false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_ARG},
      {"_QMX", "_QMX", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_INVALID_ARG},
      {"_QMCM.x", "_QMCM.x", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_INVALID_ARG},
      {"_INBOXY", "_INBOXY", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_INVALID_ARG},
      {"_DIRECTORY", "_DIRECTORY", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_ARG},
      {"_LOCALE", "_LOCALE", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_INVALID_ARG},
      {"empty", "", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_INVALID_ARG},
      {"wildcard", "orders.*", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_INVALID_ARG},
      {"not a subject", "a..b", false, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_ARG},
      {"no name, requestOld", nullptr, true, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_ARG_CONFLICT},
      {"no name, ledger", nullptr, false, "/tmp/x.ledger", nullptr, ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_ARG_CONFLICT},
      {"bad transport", "ok.name", false, nullptr, nullptr, 99999, ZOXQM_INVALID_TRANSPORT},
      {"a queue's id as transport", "ok.name", false, nullptr, nullptr, ZOXQM_DEFAULT_QUEUE,
       ZOXQM_INVALID_TRANSPORT},
      {"a relay agent", "ok.name", false, nullptr, "relay", ZOXQM_PROCESS_TRANSPORT, ZOXQM_OK},
      {"itself as relay agent", "ok.name", false, nullptr, "ok.name", ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_ARG},
      {"no name, relay agent", nullptr, false, nullptr, "relay", ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_ARG},
      {"relay agent not a name", "ok.name", false, nullptr, "_QM.agent", ZOXQM_PROCESS_TRANSPORT,
       ZOXQM_INVALID_ARG},
      {"requestOld", "ok.name", true, nullptr, nullptr, ZOXQM_PROCESS_TRANSPORT, ZOXQM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set to 0 for each row, so that an id stored by a refused create would show in the check
    // below.
    zoxqmcmTransport cm = 0;
    EXPECT_EQ(
        zoxqmcmTransport_Create(&cm, c.transport, c.name, c.requestOld ? ZOXQM_TRUE : ZOXQM_FALSE,
                                c.ledger, ZOXQM_FALSE, c.relay),
        c.want);
    // A refused row has no transport to query or destroy. An accepted one is destroyed at the end
    // of its turn, which lets several rows use the name "ok.name" one after the other.
    if (c.want != ZOXQM_OK) {
      EXPECT_EQ(cm, 0u) << "nothing is handed out";
      continue;
    }
    const char* name = nullptr;
    ASSERT_QM_OK(zoxqmcmTransport_GetName(cm, &name));
    EXPECT_STREQ(name, c.name);
    zoxqm_bool old = ZOXQM_FALSE;
    ASSERT_QM_OK(zoxqmcmTransport_GetRequestOld(cm, &old));
    EXPECT_EQ(static_cast<bool>(old), c.requestOld);
    EXPECT_QM_OK(zoxqmcmTransport_Destroy(cm));
  }
  // The other arguments would be accepted, so the NULL out pointer alone causes this refusal.
  EXPECT_EQ(zoxqmcmTransport_Create(nullptr, ZOXQM_PROCESS_TRANSPORT, "x", ZOXQM_FALSE, nullptr,
                                    ZOXQM_FALSE, nullptr),
            ZOXQM_INVALID_ARG);
}

// Two nameless transports are needed to show that the name is made anew for each and is no fixed
// default.
TEST_F(CmTransportTest, WithoutANameTheNameIsAFreshInbox) {
  CmTransport a, b;
  ASSERT_QM_OK(a.create(ZOXQM_PROCESS_TRANSPORT, nullptr));
  ASSERT_QM_OK(b.create(ZOXQM_PROCESS_TRANSPORT, nullptr));
  const char* na = nullptr;
  const char* nb = nullptr;
  ASSERT_QM_OK(zoxqmcmTransport_GetName(a.id, &na));
  ASSERT_QM_OK(zoxqmcmTransport_GetName(b.id, &nb));
  EXPECT_STRNE(na, nb);
  // The name is the inbox's text behind "_INBOX.": the process transport
  // numbers its inboxes, and the certified transport's own inbox came next.
  Locked cm(a.id);
  // The record is read under its lock. The guard is declared after both transports, so it gives
  // the lock up before their destructors run. As an example, a name of "7" means that the own
  // inbox must be "_INBOX.8"; this holds because nothing creates another inbox between the two.
  ASSERT_TRUE(cm);
  EXPECT_EQ(std::string("_INBOX.") + std::to_string(std::stoull(na) + 1), cm->inbox);
}

// Each getter is called three ways, with only one thing wrong at a time: a NULL out pointer with a
// good handle, a bad handle with a good out pointer, then both good. With both good, a getter for
// something this transport was created without (relay agent, ledger) answers ZOXQM_ARG_CONFLICT.
TEST_F(CmTransportTest, AccessorsAnswerNullOutInvalidHandleAndNoLedger) {
  CmTransport cm;
  ASSERT_QM_OK(cm.create(ZOXQM_PROCESS_TRANSPORT, "acc.one"));
  const zoxqmcmTransport bad = 424242;
  // The lambdas below write to these four variables by reference, and rows of the same type share
  // one. After the loop they hold leftovers, so the value checks further down call the getters
  // again.
  const char* s = nullptr;
  zoxqm_bool b = ZOXQM_FALSE;
  zoxqm_f64 f = 0;
  zoxqmTransport t = 0;
  const struct {
    const char* what;
    zoxqm_status nullOut, invalid, valid;
    // The flag selects a NULL out pointer. The std::function hides the differing out types, so
    // getters for strings, flags, numbers and transports fit in one table.
    std::function<zoxqm_status(zoxqmcmTransport, bool)> call;
  } cases[] = {
      {"GetTransport", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_OK,
       [&](zoxqmcmTransport id, bool n) {
         return zoxqmcmTransport_GetTransport(id, n ? nullptr : &t);
       }},
      {"GetName", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_OK,
       [&](zoxqmcmTransport id, bool n) { return zoxqmcmTransport_GetName(id, n ? nullptr : &s); }},
      {"GetRelayAgent", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_ARG_CONFLICT,
       [&](zoxqmcmTransport id, bool n) {
         return zoxqmcmTransport_GetRelayAgent(id, n ? nullptr : &s);
       }},
      {"GetLedgerName", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_ARG_CONFLICT,
       [&](zoxqmcmTransport id, bool n) {
         return zoxqmcmTransport_GetLedgerName(id, n ? nullptr : &s);
       }},
      {"GetSyncLedger", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_ARG_CONFLICT,
       [&](zoxqmcmTransport id, bool n) {
         return zoxqmcmTransport_GetSyncLedger(id, n ? nullptr : &b);
       }},
      {"GetRequestOld", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_OK,
       [&](zoxqmcmTransport id, bool n) {
         return zoxqmcmTransport_GetRequestOld(id, n ? nullptr : &b);
       }},
      {"GetDefaultCMTimeLimit", ZOXQM_INVALID_ARG, ZOXQM_INVALID_TRANSPORT, ZOXQM_OK,
       [&](zoxqmcmTransport id, bool n) {
         return zoxqmcmTransport_GetDefaultCMTimeLimit(id, n ? nullptr : &f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(cm.id, true), c.nullOut);
    EXPECT_EQ(c.call(bad, false), c.invalid);
    EXPECT_EQ(c.call(cm.id, false), c.valid);
  }
  ASSERT_QM_OK(zoxqmcmTransport_GetTransport(cm.id, &t));
  EXPECT_EQ(t, ZOXQM_PROCESS_TRANSPORT);
  EXPECT_EQ(zoxqmcmTransport_SyncLedger(bad), ZOXQM_INVALID_TRANSPORT);
  // Synchronising without a ledger succeeds and does nothing visible here, unlike GetSyncLedger,
  // which answers a conflict on the same transport.
  EXPECT_QM_OK(zoxqmcmTransport_SyncLedger(cm.id));
  // Whole seconds: 2.9 reads back as 2; negative and NaN are refused and
  // keep the value.
  ASSERT_QM_OK(zoxqmcmTransport_SetDefaultCMTimeLimit(cm.id, 2.9));
  ASSERT_QM_OK(zoxqmcmTransport_GetDefaultCMTimeLimit(cm.id, &f));
  EXPECT_EQ(f, 2.0);
  EXPECT_EQ(zoxqmcmTransport_SetDefaultCMTimeLimit(cm.id, -1), ZOXQM_INVALID_ARG);
  // NaN needs its own case: each ordered comparison with it is false, so a check written only as
  // "less than 0" would let it through.
  EXPECT_EQ(zoxqmcmTransport_SetDefaultCMTimeLimit(cm.id, std::nan("")), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_SetDefaultCMTimeLimit(bad, 1), ZOXQM_INVALID_TRANSPORT);
  ASSERT_QM_OK(zoxqmcmTransport_GetDefaultCMTimeLimit(cm.id, &f));
  EXPECT_EQ(f, 2.0);
  // This compares the exact text, so a change of the library's version must be made here too.
  EXPECT_STREQ(zoxqmcm_Version(), "8.4.5");
}

TEST_F(CmTransportTest, CertifiedMessageAccessors) {
  // The three messages stand for three states: no envelope at all, an envelope made by setting a
  // send subject, and an envelope that also carries certified fields. The getters tell the first
  // two apart: ZOXQM_INVALID_MSG without an envelope, ZOXQM_NOT_FOUND with one that lacks the
  // field.
  zoxqmMsg plain = nullptr, enveloped = nullptr, certified = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain));
  ASSERT_QM_OK(zoxqmMsg_Create(&enveloped));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(enveloped, "orders.eu"));
  ASSERT_QM_OK(zoxqmMsg_Create(&certified));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(certified, "orders.eu"));
  // The certified fields are written by hand, so the getters are tested without any transport or
  // send. The send subject is set before them, as it creates the envelope they go into.
  zoxqmMsgField f{};
  f.name = "cmnam";
  f.type = ZOXQMMSG_TYPE_STRING;
  f.data.str = "pub.one";
  // The size counts the terminating zero: 7 characters and 1 make 8.
  f.size = 8;
  f.count = 1;
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(certified, &f));
  // Clearing the field keeps the name, type and data of the previous one from carrying over into
  // the next.
  f = {};
  f.name = "seql";
  f.type = ZOXQMMSG_TYPE_U64;
  // The number lies above 4294967295, so a getter that went through 32 bits would return 705032704
  // instead.
  f.data.u64 = 5000000000ull;
  f.size = 8;
  f.count = 1;
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(certified, &f));
  f = {};
  f.name = "cmttl";
  f.type = ZOXQMMSG_TYPE_U32;
  f.data.u32 = 10;
  f.size = 4;
  f.count = 1;
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(certified, &f));

  const char* name = nullptr;
  zoxqm_u64 seq = 0;
  zoxqm_f64 ttl = 0;
  // NULL message, NULL out, no envelope, not certified.
  EXPECT_EQ(zoxqmMsg_GetCMSender(nullptr, &name), ZOXQM_INVALID_MSG);
  EXPECT_EQ(zoxqmMsg_GetCMSender(certified, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmMsg_GetCMSender(plain, &name), ZOXQM_INVALID_MSG);
  EXPECT_EQ(zoxqmMsg_GetCMSender(enveloped, &name), ZOXQM_NOT_FOUND);
  EXPECT_EQ(zoxqmMsg_GetCMSequence(nullptr, &seq), ZOXQM_INVALID_MSG);
  EXPECT_EQ(zoxqmMsg_GetCMSequence(certified, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmMsg_GetCMSequence(enveloped, &seq), ZOXQM_NOT_FOUND);
  EXPECT_EQ(zoxqmMsg_GetCMTimeLimit(enveloped, &ttl), ZOXQM_NOT_FOUND);
  EXPECT_EQ(zoxqmMsg_GetCMTimeLimit(plain, &ttl), ZOXQM_INVALID_MSG);
  ASSERT_QM_OK(zoxqmMsg_GetCMSender(certified, &name));
  EXPECT_STREQ(name, "pub.one");
  ASSERT_QM_OK(zoxqmMsg_GetCMSequence(certified, &seq));
  EXPECT_EQ(seq, 5000000000ull);
  // "cmttl" until the application sets its own limit.
  ASSERT_QM_OK(zoxqmMsg_GetCMTimeLimit(certified, &ttl));
  EXPECT_EQ(ttl, 10.0);
  // The message now has both limits, 10 in "cmttl" and the application's 7.8. Reading 7 shows that
  // the application's wins and that its fraction is dropped.
  ASSERT_QM_OK(zoxqmMsg_SetCMTimeLimit(certified, 7.8));
  ASSERT_QM_OK(zoxqmMsg_GetCMTimeLimit(certified, &ttl));
  EXPECT_EQ(ttl, 7.0);
  // A message without envelope gets one.
  EXPECT_EQ(zoxqmMsg_SetCMTimeLimit(nullptr, 1), ZOXQM_INVALID_MSG);
  EXPECT_EQ(zoxqmMsg_SetCMTimeLimit(plain, -1), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmMsg_SetCMTimeLimit(plain, 2.9));
  ASSERT_QM_OK(zoxqmMsg_GetCMTimeLimit(plain, &ttl));
  EXPECT_EQ(ttl, 2.0);
  zoxqmMsg_Destroy(plain);
  zoxqmMsg_Destroy(enveloped);
  zoxqmMsg_Destroy(certified);
}

// Shared between the test and the completion callback. The thread id is a plain member, so it may
// be read only after the count shows that the callback ran.
struct Completion {
  std::atomic<int> calls{0};
  std::atomic<zoxqmcmTransport> id{0};
  std::thread::id thread;
};

void onComplete(zoxqmcmTransport id, void* closure) {
  auto* c = static_cast<Completion*>(closure);
  c->thread = std::this_thread::get_id();
  c->id = id;
  // Counted last: whoever sees the new count also sees the id and thread written before it.
  ++c->calls;
}

// A stale id gets different answers by call: both destroys return ZOXQM_INVALID_ARG, while an
// accessor returns ZOXQM_INVALID_TRANSPORT.
TEST_F(CmTransportTest, DestroysRefuseStaleHandlesAndCompleteOnTheCallersThread) {
  zoxqmcmTransport cm = 0;
  ASSERT_QM_OK(zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "gone.one", ZOXQM_FALSE,
                                       nullptr, ZOXQM_FALSE, nullptr));
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(cm));
  EXPECT_EQ(zoxqmcmTransport_Destroy(cm), ZOXQM_INVALID_ARG) << "3, not 2";
  const char* name = nullptr;
  EXPECT_EQ(zoxqmcmTransport_GetName(cm, &name), ZOXQM_INVALID_TRANSPORT);

  ASSERT_QM_OK(zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "gone.two", ZOXQM_FALSE,
                                       nullptr, ZOXQM_FALSE, nullptr));
  Completion done;
  // The missing callback is refused before any teardown begins, so the transport can still be
  // queried and then destroyed properly.
  EXPECT_EQ(zoxqmcmTransport_DestroyEx(cm, nullptr, &done), ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(zoxqmcmTransport_GetName(cm, &name));  // still there
  ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(cm, onComplete, &done));
  // No waiting is needed: with no user callback running there is nobody to hand the completion to,
  // so it has run on this thread by the time DestroyEx returns.
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.id.load(), cm);
  EXPECT_EQ(done.thread, std::this_thread::get_id());
  EXPECT_EQ(zoxqmcmTransport_DestroyEx(cm, onComplete, &done), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_Destroy(cm), ZOXQM_INVALID_ARG);
  // The two refused destroys must not report completion a second time.
  EXPECT_EQ(done.calls.load(), 1);
}

TEST_F(CmTransportTest, ManyCreatesAndDestroysFromThreadsLeaveNothing) {
  // Each destroy joins its control thread; under the thread sanitizer this
  // also checks the hand-over of the record between the threads.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Three threads make 20 rounds each, 60 transports in all, under distinct names such as
  // "churn.2.19". The thread number is captured by value because the loop goes on changing its
  // variable while the threads run.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        zoxqmcmTransport cm = 0;
        const std::string name = "churn." + std::to_string(t) + "." + std::to_string(i);
        // The destroy runs only if the create succeeded, so a round never destroys an id it did
        // not get and adds at most one failure.
        if (zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, name.c_str(), ZOXQM_FALSE,
                                    nullptr, ZOXQM_FALSE, nullptr) != ZOXQM_OK ||
            zoxqmcmTransport_Destroy(cm) != ZOXQM_OK)
          ++failures;
      }
    });
  // Joining comes before the count is read, and it must come before the vector goes away:
  // destroying a thread that is still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace {

// The relay-agent calls: 3 without an agent, 2 for a bad handle. With one
// (absent here), CON waits as number 1 of the state subject and each
// connect while not connected raises the incarnation and starts that
// subject afresh; a connect while connected does nothing; certified sends
// wait in the store; a disconnect keeps DCN's number and stops wanting the
// agent.
TEST_F(CmTransportTest, RelayAgentConnectAndDisconnectAnswerAsTheStateSays) {
  CmTransport plain;
  ASSERT_QM_OK(plain.create(ZOXQM_PROCESS_TRANSPORT, "plain.u"));
  EXPECT_EQ(zoxqmcmTransport_ConnectToRelayAgent(plain.id), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_DisconnectFromRelayAgent(plain.id), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_ConnectToRelayAgent(99999), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(zoxqmcmTransport_DisconnectFromRelayAgent(99999), ZOXQM_INVALID_TRANSPORT);

  zoxqmcmTransport id = 0;
  ASSERT_QM_OK(zoxqmcmTransport_Create(&id, ZOXQM_PROCESS_TRANSPORT, "relayed.u", ZOXQM_FALSE,
                                       nullptr, ZOXQM_FALSE, "agent.u"));
  const char* agent = nullptr;
  ASSERT_QM_OK(zoxqmcmTransport_GetRelayAgent(id, &agent));
  EXPECT_STREQ(agent, "agent.u");
  // Takes the lock guard rather than the id, so the caller must already hold the record's lock.
  // Without a state subject the count is 0.
  auto stored = [](const Locked& cm) {
    return cm->raSendSubject != nullptr ? cm->raSendSubject->activeSet.size() : 0u;
  };
  {
    // Each look at the record has its own scope, since the control thread's listeners and timers
    // need the same lock; it is given back before the next public call.
    Locked cm(id);
    ASSERT_TRUE(cm);
    EXPECT_NE(cm->flags & ZOXQMCM_FLAG_RELAY, 0u);
    EXPECT_EQ(cm->announceRequestId, 0u) << "no search is answered";
    // The later checks count from this value: a connect while not connected makes it 3, and one
    // while connected leaves it at 3.
    EXPECT_EQ(cm->incarnation, 2u);
    EXPECT_FALSE(cm->raConnected);
    EXPECT_EQ(stored(cm), 1u) << "CON waits for the agent's inbox";
    EXPECT_EQ(cm->raSendSubject->raListener->peer, cm->ra);
  }
  ASSERT_QM_OK(zoxqmcmTransport_ConnectToRelayAgent(id));
  {
    Locked cm(id);
    EXPECT_EQ(cm->incarnation, 3u);
    EXPECT_EQ(stored(cm), 1u) << "the state subject starts afresh";
    // The stored messages are keyed by sequence number. One entry with key 1 shows that the old
    // CON was replaced and numbering restarted; had it continued, the new one would be number 2.
    EXPECT_EQ(cm->raSendSubject->activeSet.begin()->first, 1u);
  }
  // A certified send waits in the store, held for the agent.
  std::atomic<int> heard{0};
  zoxqmEvent ear = 0;
  // An ordinary listener on the same process transport and subject. Had the certified send put the
  // message on the transport, the dispatch below would have counted it.
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &ear, ZOXQM_DEFAULT_QUEUE,
      [](zoxqmEvent, zoxqmMsg, void* c) { ++*static_cast<std::atomic<int>*>(c); },
      ZOXQM_PROCESS_TRANSPORT, "u.data", &heard));
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "u.data"));
  ASSERT_QM_OK(zoxqmcmTransport_Send(id, m));
  zoxqmMsg_Destroy(m);
  (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.2);
  EXPECT_EQ(heard.load(), 0);
  {
    Locked cm(id);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_QM_OK(_zoxqmcm_GetSendSubject(cm.get(), "u.data", ZOXQM_FALSE, &ss));
    // The application has already destroyed its message, yet the entry is still here, so the store
    // does not depend on the sender keeping it.
    ASSERT_EQ(ss->activeSet.size(), 1u);
    EXPECT_EQ(ss->activeSet.begin()->second.acksPending, 1u);
    // No agent exists to answer, so the flag is set by hand under the lock. Without it the next
    // connect would count as one while not connected and raise the incarnation to 4.
    cm->raConnected = ZOXQM_TRUE;  // as if the agent had confirmed CON
  }
  ASSERT_QM_OK(zoxqmcmTransport_ConnectToRelayAgent(id));
  {
    Locked cm(id);
    EXPECT_EQ(cm->incarnation, 3u) << "connected: nothing done";
  }
  ASSERT_QM_OK(zoxqmcmTransport_DisconnectFromRelayAgent(id));
  {
    Locked cm(id);
    EXPECT_FALSE(cm->raConnected);
    EXPECT_TRUE(cm->raDontWantToConnect);
    // CON took number 1 when the state subject started afresh, and the connect made while
    // connected added nothing, so DCN is number 2.
    EXPECT_EQ(cm->raDisconnectSeqno, 2u) << "DCN follows CON";
  }
  // The listener's closure points at the local counter, so the listener is destroyed while that
  // counter still exists.
  EXPECT_QM_OK(zoxqmEvent_Destroy(ear));
  EXPECT_QM_OK(zoxqmcmTransport_Destroy(id));
}

}  // namespace
