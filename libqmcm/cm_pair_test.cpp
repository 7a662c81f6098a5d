// ctest-labels: unit concurrency
// ctest-timeout: 120
//
// A real certified publisher and real certified listeners in one process
// over the process transport: a message sent again reaches the application
// with the seconds it has left and without the sender's own limit field;
// a certified request gets its certified reply, and its statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libqm/msg/msg.h"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_testkit.hpp"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"

namespace {

using cmtest::CmTransport;
using cmtest::Locked;
using cmtest::OpenLibrary;

// A certified listener on its own queue and dispatcher, keeping what the
// last delivered message showed.
class Listener {
 public:
  Listener(zoxqmcmTransport cm, const char* subject) {
    ok_ = zoxqmQueue_Create(&queue_) == ZOXQM_OK &&
          zoxqmcmEvent_CreateListener(&event_, queue_, OnMessage, cm, subject, this) == ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  ~Listener() {
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (event_ != 0) zoxqmcmEvent_DestroyEx(event_, ZOXQM_FALSE, nullptr);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
  }
  bool ok() const { return ok_; }
  int delivered() const { return delivered_.load(); }

  zoxqm_u64 seqno = 0;
  zoxqm_f64 limit = -1;
  bool hadUserLimit = false;

 private:
  static void OnMessage(zoxqmcmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<Listener*>(closure);
    zoxqmMsgField f;
    self->hadUserLimit = _zoxqmMsg_GetEnvelopeField(m, "uttl", &f) == ZOXQM_OK;
    (void)zoxqmMsg_GetCMSequence(m, &self->seqno);
    (void)zoxqmMsg_GetCMTimeLimit(m, &self->limit);
    ++self->delivered_;
  }

  bool ok_ = false;
  zoxqmQueue queue_ = 0;
  zoxqmcmEvent event_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  std::atomic<int> delivered_{0};
};

TEST(CmPair, MessageSentAgainCarriesTheSecondsLeftNotTheSendersLimit) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  CmTransport pub;
  ASSERT_EQ(pub.create(ZOXQM_PROCESS_TRANSPORT, "pub.pair"), ZOXQM_OK);
  // Held for the listener before it exists, with a limit of 10 s.
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub.id, "lis.pair", "timed.pair"), ZOXQM_OK);
  zoxqmMsg m = nullptr;
  ASSERT_EQ(zoxqmMsg_Create(&m), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_SetSendSubject(m, "timed.pair"), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_SetCMTimeLimit(m, 10), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_Send(pub.id, m), ZOXQM_OK);
  zoxqmMsg_Destroy(m);
  {
    // As if 3.4 s had passed since the send.
    Locked cm(pub.id);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), "timed.pair", ZOXQM_FALSE, &ss), ZOXQM_OK);
    ss->activeSet.at(1).expiration = _zoxqmcm_Now() + 6.6;
  }
  // The listener asks for what it missed and gets it point to point.
  CmTransport lis;
  ASSERT_EQ(lis.create(ZOXQM_PROCESS_TRANSPORT, "lis.pair", true), ZOXQM_OK);
  Listener l(lis.id, "timed.pair");
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE(WaitFor([&] { return l.delivered() == 1; }, 30));
  EXPECT_EQ(l.seqno, 1u);
  EXPECT_EQ(l.limit, 7.0) << "the seconds left, not the 10 the sender set";
  EXPECT_FALSE(l.hadUserLimit);
}

// Answers every certified request with {"re": its "n"}.
void Respond(zoxqmcmEvent event, zoxqmMsg request, void*) {
  zoxqmcmTransport cm = 0;
  (void)zoxqmcmEvent_GetListenerTransport(event, &cm);
  zoxqm_i64 n = 0;
  (void)zoxqmMsg_GetI64Ex(request, "n", &n, 0);
  zoxqmMsg reply = nullptr;
  zoxqmMsg_Create(&reply);
  zoxqmMsg_AddI64Ex(reply, "re", n, 0);
  EXPECT_EQ(zoxqmcmTransport_SendReply(cm, reply, request), ZOXQM_OK);
  zoxqmMsg_Destroy(reply);
}

TEST(CmPair, CertifiedRequestGetsItsReplyAndGivesUpItsRegistration) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  CmTransport responder, requester;
  ASSERT_EQ(responder.create(ZOXQM_PROCESS_TRANSPORT, "rsp.pair"), ZOXQM_OK);
  ASSERT_EQ(requester.create(ZOXQM_PROCESS_TRANSPORT, "req.pair"), ZOXQM_OK);
  zoxqmQueue q = 0;
  zoxqmcmEvent service = 0;
  zoxqmDispatcher d = 0;
  ASSERT_EQ(zoxqmQueue_Create(&q), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmEvent_CreateListener(&service, q, Respond, responder.id, "svc.pair", nullptr),
            ZOXQM_OK);
  ASSERT_EQ(zoxqmDispatcher_Create(&d, q), ZOXQM_OK);

  zoxqmMsg request = nullptr;
  ASSERT_EQ(zoxqmMsg_Create(&request), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_SetSendSubject(request, "svc.pair"), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_AddI64Ex(request, "n", 41, 0), ZOXQM_OK);
  zoxqmMsg reply = nullptr;
  struct Case {
    const char* what;
    zoxqmcmTransport cm;
    zoxqmMsg msg;
    zoxqmMsg* reply;
    zoxqm_status status;
  };
  for (const Case& c : {Case{"no message", requester.id, nullptr, &reply, ZOXQM_INVALID_MSG},
                        Case{"no reply out", requester.id, request, nullptr, ZOXQM_INVALID_ARG},
                        Case{"bad handle", 99999, request, &reply, ZOXQM_INVALID_TRANSPORT}}) {
    EXPECT_EQ(zoxqmcmTransport_SendRequest(c.cm, c.msg, c.reply, 1), c.status) << c.what;
    EXPECT_EQ(reply, nullptr) << c.what;
  }

  ASSERT_EQ(zoxqmcmTransport_SendRequest(requester.id, request, &reply, 30), ZOXQM_OK);
  ASSERT_NE(reply, nullptr);
  zoxqm_i64 re = 0;
  EXPECT_EQ(zoxqmMsg_GetI64Ex(reply, "re", &re, 0), ZOXQM_OK);
  EXPECT_EQ(re, 41);
  zoxqm_u64 seqno = 0;
  EXPECT_EQ(zoxqmMsg_GetCMSequence(reply, &seqno), ZOXQM_OK) << "a certified reply";
  EXPECT_EQ(seqno, 1u);
  const char* inbox = nullptr;
  ASSERT_EQ(zoxqmMsg_GetReplySubject(request, &inbox), ZOXQM_OK);
  const std::string replySubject = inbox;
  zoxqmMsg_Destroy(reply);
  reply = nullptr;
  // The requester's listener went with a cancel: the responder holds
  // nothing for it and keeps no registration.
  EXPECT_TRUE(WaitFor(
      [&] {
        Locked cm(responder.id);
        _zoxqmcmSendSubject ss = nullptr;
        return _zoxqmcm_GetSendSubject(cm.get(), replySubject.c_str(), ZOXQM_FALSE, &ss) ==
                   ZOXQM_OK &&
               ss->registeredSet.empty() && ss->activeSet.empty();
      },
      30));

  // Nobody answers on another subject: 50 after the time-out.
  ASSERT_EQ(zoxqmMsg_SetSendSubject(request, "nobody.pair"), ZOXQM_OK);
  EXPECT_EQ(zoxqmcmTransport_SendRequest(requester.id, request, &reply, 0.2), ZOXQM_TIMEOUT);
  EXPECT_EQ(reply, nullptr);
  zoxqmMsg_Destroy(request);
  zoxqmDispatcher_Destroy(d);
  zoxqmcmEvent_DestroyEx(service, ZOXQM_FALSE, nullptr);
  zoxqmQueue_Destroy(q);
}

}  // namespace
