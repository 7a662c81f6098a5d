// ctest-labels: unit
// What a send does with envelope fields the library does not know (a
// message that came through a router carries "src" and "hop"): by default
// they stay behind and the message goes with its subjects and data; once
// the sender has said the envelope is to be kept, they go along.
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

struct Got {
  std::string subject, reply, src;
  zoxqm_i32 n = 0;
};

void onMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
  Got g;
  const char* text = nullptr;
  if (zoxqmMsg_GetSendSubject(m, &text) == ZOXQM_OK) g.subject = text;
  if (zoxqmMsg_GetReplySubject(m, &text) == ZOXQM_OK) g.reply = text;
  zoxqmMsgField f;
  g.src = _zoxqmMsg_GetEnvelopeField(m, "src", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_STRING
              ? f.data.str
              : "-";
  (void)zoxqmMsg_GetI32Ex(m, "n", &g.n, 0);
  static_cast<std::vector<Got>*>(closure)->push_back(g);
}

TEST(SendEnvelope, UnknownFieldsStayBehindUnlessTheEnvelopeIsKept) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  std::vector<Got> got;
  zoxqmEvent listener = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&listener, q, onMessage, ZOXQM_PROCESS_TRANSPORT, "east.>", &got));
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "default");
    got.clear();
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", 7, 0));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "east.prices.x"));
    ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, "_INBOX.0A000101.1"));
    zoxqmMsgField src{};
    src.name = "src";
    src.type = ZOXQMMSG_TYPE_STRING;
    src.count = 1;
    src.data.str = "0A000101/east";
    ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &src));
    ASSERT_TRUE(_zoxqmMsg_EnvelopeCheck(m));
    if (keep) _zoxqmMsg_PreserveEnvelopeOnSend(m);
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    while (zoxqmQueue_TimedDispatch(q, 0) == ZOXQM_OK) {
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subject, "east.prices.x");
    EXPECT_EQ(got[0].reply, "_INBOX.0A000101.1");
    EXPECT_EQ(got[0].n, 7);
    EXPECT_EQ(got[0].src, keep ? "0A000101/east" : "-");
    // The sender's message is its own as it was.
    zoxqmMsgField f;
    EXPECT_QM_OK(_zoxqmMsg_GetEnvelopeField(m, "src", &f));
    EXPECT_QM_OK(zoxqmMsg_Destroy(m));
  }
  EXPECT_QM_OK(zoxqmEvent_Destroy(listener));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
  EXPECT_QM_OK(zoxqm_Close());
}

}  // namespace
