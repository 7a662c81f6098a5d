// A certified request: the request is sent as a certified message whose
// reply subject is a private inbox, and a certified listener made on that
// inbox for this request only takes the first certified reply. The
// replier holds its reply for the requester's name ("tmpinbox" tells it
// to), so a reply that the daemon loses comes again once the listener
// registers. The wait dispatches a private queue: the caller's queues and
// the transport's lock are left alone meanwhile.
#include "libqm/msg/msg.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// Inbox texts are short; the replier needs none longer.
constexpr zoxqm_u32 kRequestInboxSize = 64;

struct ReplyState {
  zoxqmMsg reply = nullptr;
};

void onReply(zoxqmcmEvent, zoxqmMsg msg, void* closure) {
  auto* state = static_cast<ReplyState*>(closure);
  if (state->reply == nullptr && zoxqmMsg_Detach(msg) == ZOXQM_OK) state->reply = msg;
}

zoxqm_status markTemporaryInbox(zoxqmMsg msg) {
  zoxqmMsgField f{};
  f.name = "tmpinbox";
  f.type = ZOXQMMSG_TYPE_U32;
  f.size = 4;
  f.count = 1;
  f.data.u32 = 1;
  const zoxqm_status s = _zoxqmMsg_SetEnvelopeField(msg, &f);
  if (s == ZOXQM_OK) _zoxqmMsg_ClearEnvelopeCheck(msg);
  return s;
}

// The reply inbox's listener asks the replier for what it held before the
// registration, whatever the transport's requestOld: the reply was held for
// it precisely so, and a registration without asking would release it.
zoxqm_status askForHeld(zoxqmcmEvent id) {
  void* obj = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_LISTENER, &obj, ZOXQM_FALSE, 0) != ZOXQM_OK)
    return ZOXQM_INVALID_EVENT;
  auto* sub = static_cast<_zoxqmcmSub>(obj);
  _zoxqmObjectId_Lock(sub->cm);
  sub->requestOld = true;
  _zoxqmObjectId_Unlock(sub->cm);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return ZOXQM_OK;
}

// Dispatches q until the reply came or the time is up (one deadline for
// the whole wait: every round gets what is left).
zoxqm_status awaitReply(zoxqmQueue q, const ReplyState& state, zoxqm_f64 timeout) {
  zoxqm_f64 now = 0;
  _zoxqm_GetMonotonicTime(&now);
  const zoxqm_f64 deadline = now + timeout;
  while (state.reply == nullptr) {
    zoxqm_f64 wait = -1;
    if (timeout >= 0) {
      _zoxqm_GetMonotonicTime(&now);
      wait = deadline - now;
      if (wait <= 0) return ZOXQM_TIMEOUT;
    }
    const zoxqm_status s = zoxqmQueue_TimedDispatch(q, wait);
    if (s != ZOXQM_OK && state.reply == nullptr) return s;
  }
  return ZOXQM_OK;
}

}  // namespace

extern "C" zoxqm_status zoxqmcmTransport_SendRequest(zoxqmcmTransport cm, zoxqmMsg msg,
                                                     zoxqmMsg* reply, zoxqm_f64 timeout) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_SendRequest(%u, %p, %p, %f)", cm,
              static_cast<void*>(msg), static_cast<void*>(reply), timeout);
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (reply == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmTransport transport = 0;
  zoxqm_status s = zoxqmcmTransport_GetTransport(cm, &transport);
  if (s != ZOXQM_OK) return s;
  zoxqmQueue q = 0;
  s = zoxqmQueue_Create(&q);
  if (s != ZOXQM_OK) return s;
  ReplyState state;
  zoxqmcmEvent listener = 0;
  char inbox[kRequestInboxSize];
  s = zoxqmTransport_CreateInbox(transport, inbox, sizeof inbox);
  if (s == ZOXQM_OK) s = zoxqmcmEvent_CreateListener(&listener, q, onReply, cm, inbox, &state);
  if (s == ZOXQM_OK) s = askForHeld(listener);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(msg, inbox);
  if (s == ZOXQM_OK) s = markTemporaryInbox(msg);
  if (s == ZOXQM_OK) s = zoxqmcmTransport_Send(cm, msg);
  if (s == ZOXQM_OK) s = awaitReply(q, state, timeout);
  // The listener goes first and ends its registrations: the replier no
  // longer holds anything for this inbox.
  if (listener != 0) (void)zoxqmcmEvent_DestroyEx(listener, ZOXQM_TRUE, nullptr);
  (void)zoxqmQueue_Destroy(q);
  if (s == ZOXQM_OK) {
    *reply = state.reply;
    return ZOXQM_OK;
  }
  if (state.reply != nullptr) zoxqmMsg_Destroy(state.reply);
  return s;
}
