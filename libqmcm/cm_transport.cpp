// The certified transport: creation, the control thread, the dispatch of
// control messages at the own inbox, the underlying transport's hooks and
// the two destroy paths. See cm_transport.h for the lock and references.
#include "libqmcm/cm_transport.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqm/trace.h"
#include "libqm/transport/transport.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_relay.h"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr size_t kInboxSize = 255;

void freeRecord(void* object) {
  auto* cm = static_cast<_zoxqmcmTransport>(object);
  free(cm->raStateSubject);
  free(cm->cmName);
  free(cm->ledgerName);
  free(cm->raAddress);
  free(cm->inbox);
  free(cm->stampHead);
  free(cm->stampSeen);
  _zoxqmSublist_Destroy(cm->activeSubList);
  _zoxqmSublist_Destroy(cm->activeSndList);
  _zoxqmDpa_Destroy(cm->pubTimeoutSet);
  free(cm);
}

bool reservedName(const char* name) {
  static const char* const kPrefixes[] = {"_QM", "_INBOX", "_DIRECT", "_LOCAL"};
  for (const char* p : kPrefixes)
    if (strncmp(name, p, strlen(p)) == 0) return true;
  return false;
}

void destroyEvent(zoxqmEvent* ev) {
  if (*ev != 0) (void)zoxqmEvent_Destroy(*ev);  // a stale id only means it is gone already
  *ev = 0;
}

void destroyHook(zoxqmTransportHook* h) {
  if (*h != nullptr) (void)zoxqmTransportHook_Destroy(*h);  // ours: valid until destroyed
  *h = nullptr;
}

// What both destroys do first (cm locked).
void commonTeardown(_zoxqmcmTransport cm) {
  if (cm->raSendSubject != nullptr && !cm->raDontWantToConnect) _zoxqmcmRelay_Disconnect(cm);
  destroyEvent(&cm->sendTimerId);
  destroyHook(&cm->beforeTransportEndHook);
  destroyHook(&cm->reconnectHook);
  _zoxqmcmLedger_Teardown(cm);
  destroyEvent(&cm->inboxId);
  destroyEvent(&cm->announceId);
  destroyEvent(&cm->announceRequestId);
  destroyEvent(&cm->raGoneId);
  destroyEvent(&cm->sendAnnounceId);
  destroyEvent(&cm->truncId);
  destroyEvent(&cm->pubTimeoutId);
}

// The control queue is gone: the peers go with it, and so does the
// queue's reference.
void queueGone(zoxqmQueue, void* closure) {
  auto* cm = static_cast<_zoxqmcmTransport>(closure);
  _zoxqmObjectId_Lock(cm);
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 && cm->cmq != nullptr && cm->qDestroy != nullptr)
    cm->qDestroy(cm->cmq);
  _zoxqmcmPeer_DestroyAll(cm);
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
}

void destroyControlQueue(_zoxqmcmTransport cm) {
  const zoxqmQueue q = cm->cmQueue;
  cm->cmQueue = 0;
  if (q == 0) {
    // A creation that failed before the queue: it holds no reference.
    _zoxqmcmPeer_DestroyAll(cm);
    return;
  }
  if (zoxqmQueue_DestroyEx(q, queueGone, cm) != ZOXQM_OK) queueGone(q, cm);
}

void* controlThread(void* arg) {
  auto* cm = static_cast<_zoxqmcmTransport>(arg);
  // Read under the lock: a destroy may already have taken the queue (0
  // then, and the first dispatch fails).
  _zoxqmObjectId_Lock(cm);
  const zoxqmQueue q = cm->cmQueue;
  _zoxqmObjectId_Unlock(cm);
  while (zoxqmQueue_TimedDispatch(q, -1.0) == ZOXQM_OK) {
  }
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
  return nullptr;
}

// Before the underlying transport goes: the goodbye, while it can still be
// sent.
zoxqm_status prepareCleanup(zoxqmTransport, zoxqmMsg*, void* closure) {
  auto* cm = static_cast<_zoxqmcmTransport>(closure);
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmcm_HasRelayAgent(cm) && !_zoxqmcm_IsWorker(cm) && cm->cmName != nullptr) {
    char subject[512];
    zoxqmMsg m = nullptr;
    if (_zoxqmcm_FormatSubject(subject, sizeof subject, ZOXQMCM_NOT_ACTIVE_PREFIX, cm->cmName) &&
        zoxqmMsg_Create(&m) == ZOXQM_OK) {
      zoxqm_status s = _zoxqmcm_Address(&m, subject, nullptr);
      if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
      if (s != ZOXQM_OK)
        ZOXQM_TRACE(ZOXQM_TRACE_CM, "goodbye of \"%s\" not sent: status %u", cm->cmName,
                    static_cast<unsigned>(s));
      zoxqmMsg_Destroy(m);
    }
  }
  if (cm->raSendSubject != nullptr && !cm->raDontWantToConnect) _zoxqmcmRelay_Disconnect(cm);
  _zoxqmcmLedger_Close(cm);
  _zoxqmObjectId_Unlock(cm);
  return ZOXQM_OK;
}

// The daemon link came back: announce again, since peers may have missed
// us while it was down.
zoxqm_status reconnect(zoxqmTransport, zoxqmMsg*, void* closure) {
  auto* cm = static_cast<_zoxqmcmTransport>(closure);
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmcm_HasRelayAgent(cm) && !_zoxqmcm_IsWorker(cm) && cm->cmName != nullptr) {
    const zoxqm_status s = _zoxqmcm_Announce(cm, pmtAnnounce);
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "announcement of \"%s\" after reconnect not sent: status %u",
                  cm->cmName, static_cast<unsigned>(s));
  }
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 && cm->qReconnect != nullptr) cm->qReconnect(cm);
  _zoxqmObjectId_Unlock(cm);
  return ZOXQM_OK;
}

zoxqm_status listenOwn(_zoxqmcmTransport cm, const char* prefix, zoxqmEventCallback cb,
                       zoxqmEvent* out) {
  char subject[512];
  if (!_zoxqmcm_FormatSubject(subject, sizeof subject, prefix, cm->cmName))
    return ZOXQM_INVALID_SUBJECT;
  return zoxqmEvent_CreateListener(out, cm->cmQueue, cb, cm->transport, subject, cm);
}

// Steps 4 to 14 of a creation, on a registered record (cm locked).
zoxqm_status build(_zoxqmcmTransport cm, zoxqmTransport transport, const char* name,
                   zoxqm_bool requestOld, const char* ledgerName, zoxqm_bool syncLedger,
                   const char* relayAgent, zoxqm_bool distributedQueue) {
  char inbox[kInboxSize + 1];
  cm->transport = transport;
  if (name == nullptr) {
    const zoxqm_status s = zoxqmTransport_CreateInbox(transport, inbox, kInboxSize);
    if (s != ZOXQM_OK) return s;
    name = inbox + strlen("_INBOX.");
  }
  cm->cmName = strdup(name);
  cm->activeSubList = _zoxqmSublist_Create();
  cm->activeSndList = _zoxqmSublist_Create();
  cm->peers = _zoxqmStringHash_Create(8);
  if (cm->cmName == nullptr || cm->activeSubList == nullptr || cm->activeSndList == nullptr ||
      cm->peers == nullptr)
    return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmQueue_Create(&cm->cmQueue);
  if (s != ZOXQM_OK) return s;
  (void)_zoxqmObjectId_Retain(cm);  // the queue's reference; only NULL fails
  s = zoxqmTransport_CreateInbox(transport, inbox, kInboxSize);
  if (s != ZOXQM_OK) return s;
  cm->inbox = strdup(inbox);
  if (cm->inbox == nullptr) return ZOXQM_NO_MEMORY;
  s = zoxqmEvent_CreateListener(&cm->inboxId, cm->cmQueue, _zoxqmcm_Callback, transport, cm->inbox,
                                cm);
  if (s != ZOXQM_OK) return s;
  if (requestOld) cm->flags |= ZOXQMCM_FLAG_REQUEST_OLD;
  cm->creation = static_cast<zoxqm_u32>(time(nullptr));
  if (distributedQueue) cm->flags |= ZOXQMCM_FLAG_QUEUE;
  if (ledgerName != nullptr) {
    cm->ledgerName = strdup(ledgerName);
    if (cm->ledgerName == nullptr) return ZOXQM_NO_MEMORY;
    if (syncLedger) cm->flags |= ZOXQMCM_FLAG_SYNC_LEDGER;
    s = _zoxqmcm_RestoreFromLedger(cm);
    if (s != ZOXQM_OK) return s;
  } else {
    cm->incarnation = 1;
  }
  if (relayAgent != nullptr) {
    s = _zoxqmcmRelay_Init(cm, relayAgent);
    if (s != ZOXQM_OK) return s;
  }
  // Their results are not checked: a transport without them still works,
  // it only says no goodbye and does not announce after a reconnect.
  (void)zoxqmTransportHook_CreateBeforeDestroyHook(&cm->beforeTransportEndHook, transport,
                                                   prepareCleanup, cm);
  (void)zoxqmTransportHook_CreateReconnectHook(&cm->reconnectHook, transport, reconnect, cm);
  if (!_zoxqmcm_HasRelayAgent(cm)) {
    s = listenOwn(cm, ZOXQMCM_SEARCH_PREFIX, _zoxqmcm_AnnounceRequestCB, &cm->announceRequestId);
    if (s != ZOXQM_OK) return s;
  }
  s = listenOwn(cm, ZOXQMCM_ACTIVE_PREFIX, _zoxqmcm_AnnounceCB, &cm->announceId);
  if (s != ZOXQM_OK) return s;
  _zoxqmcmLedger_RewriteAll(cm);
  if (_zoxqmcm_HasRelayAgent(cm)) {
    // Other peers' addresses come through the relay agent from now on.
    std::vector<_zoxqmcmPeer> others;
    const char* key = nullptr;
    void* v = nullptr;
    _zoxqmStringHash_ResetIterator(cm->peers);
    while (_zoxqmStringHash_Next(cm->peers, &key, &v))
      if (v != cm->ra) others.push_back(static_cast<_zoxqmcmPeer>(v));
    for (_zoxqmcmPeer p : others) _zoxqmcmPeer_Gone(p);
  } else if ((cm->flags & ZOXQMCM_FLAG_QUEUE) == 0) {
    s = _zoxqmcm_Announce(cm, pmtAnnounce);
    if (s != ZOXQM_OK) return s;
  }
  (void)_zoxqmObjectId_Retain(cm);  // the control thread's
  s = _zoxqmThread_Create(&cm->cm_thread, controlThread, cm);
  if (s != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
    cm->cm_thread = nullptr;
  }
  return s;
}

// The reliable re-publication of plain messages needs a relay agent, which
// forwards them; without one a plain message at the inbox is dropped.
void plainAtInbox(_zoxqmcmTransport cm, zoxqmMsg msg) {
  if (_zoxqmcm_HasRelayAgent(cm)) {
    _zoxqmcm_DispatchReliable(cm, msg);
    return;
  }
  if (!ZOXQM_TRACING()) return;
  const char* reply = nullptr;
  (void)zoxqmMsg_GetReplySubject(msg, &reply);  // NULL when there is none
  _zoxqmTrace_Print(ZOXQM_TRACE_CM, "\"%s\": plain message at the inbox dropped (reply %s)",
                    ZOXQM_TRACE_STR(cm->cmName), ZOXQM_TRACE_STR(reply));
}

// "cmtyp" from the envelope (certified data), else the body (control).
// NULL when neither holds it as a STRING.
const char* messageCode(zoxqmMsg msg, bool* present) {
  zoxqmMsgField f;
  *present = false;
  if (_zoxqmMsg_GetEnvelopeField(msg, "cmtyp", &f) != ZOXQM_OK &&
      zoxqmMsg_GetFieldEx(msg, "cmtyp", &f, 0) != ZOXQM_OK)
    return nullptr;
  *present = true;
  return f.type == ZOXQMMSG_TYPE_STRING ? f.data.str : nullptr;
}

}  // namespace

extern "C" {

zoxqm_bool _zoxqmcm_IsValidName(const char* name) {
  if (name == nullptr || strlen(name) > ZOXQMCM_NAME_MAX_CHARS) return ZOXQM_FALSE;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, name) <= 0) return ZOXQM_FALSE;
  if (_zoxqmSubject_HasWildCards(wire)) return ZOXQM_FALSE;
  return reservedName(name) ? ZOXQM_FALSE : ZOXQM_TRUE;
}

zoxqm_bool _zoxqmcm_HasRelayAgent(const __zoxqmcmTransport* cm) {
  return cm != nullptr && cm->ra != nullptr ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_bool _zoxqmcm_IsWorker(const __zoxqmcmTransport* cm) {
  return cm != nullptr &&
                 (cm->flags & (ZOXQMCM_FLAG_QUEUE | ZOXQMCM_FLAG_SCHEDULER)) == ZOXQMCM_FLAG_QUEUE
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

zoxqm_status _zoxqmcmTransport_Create(_zoxqmcmTransport* out, zoxqmTransport transport,
                                      const char* cmName, zoxqm_bool requestOld,
                                      const char* ledgerName, zoxqm_bool syncLedger,
                                      const char* relayAgent, zoxqm_bool distributedQueue) {
  if (out == nullptr || (cmName != nullptr && cmName[0] == '\0')) return ZOXQM_INVALID_ARG;
  {
    _zoxqmTransport t = nullptr;
    if (_zoxqmTransport_Get(transport, ZOXQM_FALSE, &t) != ZOXQM_OK) return ZOXQM_INVALID_TRANSPORT;
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
  }
  if (cmName != nullptr && !_zoxqmcm_IsValidName(cmName)) return ZOXQM_INVALID_ARG;
  if (cmName == nullptr && (requestOld || distributedQueue || ledgerName != nullptr))
    return ZOXQM_ARG_CONFLICT;
  // A relay agent is a named peer of a named transport, never itself.
  if (relayAgent != nullptr &&
      (cmName == nullptr || distributedQueue || !_zoxqmcm_IsValidName(relayAgent) ||
       strcmp(relayAgent, cmName) == 0))
    return ZOXQM_INVALID_ARG;

  auto* cm = static_cast<_zoxqmcmTransport>(malloc(sizeof(__zoxqmcmTransport)));
  if (cm == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(cm, sizeof(*cm), ZOXQM_OBJ_CM_TRANSPORT, freeRecord) !=
      ZOXQM_OK) {
    free(cm);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqmObjectId_Lock(cm);
  const zoxqm_status s = build(cm, transport, cmName, requestOld, ledgerName, syncLedger,
                               relayAgent, distributedQueue);
  if (s != ZOXQM_OK) {
    _zoxqmcmTransport_Destroy(cm);
    _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
    return s;
  }
  _zoxqmObjectId_Unlock(cm);
  *out = cm;
  return ZOXQM_OK;
}

void _zoxqmcmTransport_Destroy(_zoxqmcmTransport cm) {
  if (cm == nullptr) return;
  commonTeardown(cm);
  _zoxqmcmListener_DestroyAll(cm);
  _zoxqmcmPublisher_DestroyAll(cm);
  destroyControlQueue(cm);
}

void _zoxqmcm_CMQDone(_zoxqmcmTransport cm) {
  if (cm == nullptr) return;
  _zoxqmcmPeer_DestroyAll(cm);
  // The control queue's destroy completion drops the queue's reference;
  // the control thread ends with the queue and is let go (this runs on it,
  // or under the lock its last callback may need).
  destroyControlQueue(cm);
  _zoxqmThread* thread = cm->cm_thread;
  cm->cm_thread = nullptr;
  if (thread != nullptr) {
    (void)_zoxqmThread_Detach(thread);
    (void)_zoxqmThread_Destroy(thread);
  }
  if (cm->callback_count > 0) {
    // The last user callback to return calls the completion.
    _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
    return;
  }
  _zoxqmcmListener_DestroyAll(cm);
  const zoxqmcmTransportOnComplete completion = cm->completionCB;
  void* closure = cm->closure;
  const zoxqmcmTransport id = _zoxqmObjectId_GetId(cm);
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
  if (completion != nullptr) completion(id, closure);
}

void _zoxqmcm_Callback(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* cm = static_cast<_zoxqmcmTransport>(closure);
  bool present = false;
  const char* code = messageCode(msg, &present);
  if (!present) {
    _zoxqmObjectId_Lock(cm);
    if (!_zoxqmObjectId_IsInvalid(cm)) plainAtInbox(cm, msg);
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  const zoxqm_u32 type = _zoxqmcmMsgTypeString_GetType(code);
  if (type == pmtUnknown) {
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "control message of unknown type \"%s\" dropped",
                ZOXQM_TRACE_STR(code));
    return;
  }
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmObjectId_IsInvalid(cm) && cm->peers != nullptr) {
    if (type == pmtAnnounce) {
      _zoxqmcm_HandleAnnounce(cm, msg);
    } else if (type <= pmtNAK) {
      // A confirmation may release many stored messages: their memory goes
      // after the lock, so that the application's sends do not wait on it.
      _zoxqmcmReleaseLater later(cm);
      _zoxqmcmPublisher_Control(cm, type, msg);
      later.stop();
      _zoxqmObjectId_Unlock(cm);
      return;
    } else {
      _zoxqmcmListener_Control(cm, type, msg);
    }
  }
  _zoxqmObjectId_Unlock(cm);
}

namespace {

void endThread(_zoxqmThread* thread) {
  if (thread == nullptr) return;
  if (_zoxqmThread_IsCurrentThread(thread))
    (void)_zoxqmThread_Detach(thread);  // destroyed from one of its own callbacks
  else
    (void)_zoxqmThread_Join(thread);
  (void)_zoxqmThread_Destroy(thread);
}

}  // namespace

zoxqm_status zoxqmcmTransport_Destroy(zoxqmcmTransport id) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_Destroy(%u)", id);
  void* obj = nullptr;
  // The id goes first, so every later call on it fails.
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &obj, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE) !=
      ZOXQM_OK)
    return ZOXQM_INVALID_ARG;
  auto* cm = static_cast<_zoxqmcmTransport>(obj);
  _zoxqmcmTransport_Destroy(cm);
  const zoxqmDispatcher dispatcher = cm->ftDispatcher;
  _zoxqmThread* thread = cm->cm_thread;
  cm->ftDispatcher = 0;
  cm->cm_thread = nullptr;
  _zoxqmObjectId_Unlock(cm);
  if (dispatcher != 0) (void)zoxqmDispatcher_Destroy(dispatcher);  // stale: gone already
  endThread(thread);
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_DestroyEx(zoxqmcmTransport id, zoxqmcmTransportOnComplete completion,
                                        void* closure) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_DestroyEx(%u, %p, %p)", id,
              reinterpret_cast<void*>(completion), closure);
  if (completion == nullptr) return ZOXQM_INVALID_ARG;
  void* obj = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &obj, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE) !=
      ZOXQM_OK)
    return ZOXQM_INVALID_ARG;
  auto* cm = static_cast<_zoxqmcmTransport>(obj);
  const zoxqmDispatcher dispatcher = cm->ftDispatcher;
  cm->ftDispatcher = 0;
  if (dispatcher != 0) {
    _zoxqmObjectId_Unlock(cm);
    (void)zoxqmDispatcher_Destroy(dispatcher);  // stale: gone already
    _zoxqmObjectId_Lock(cm);
  }
  cm->completionCB = completion;
  cm->closure = closure;
  cm->destroyed = 1;
  commonTeardown(cm);
  const bool member = (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0;
  if (!member) _zoxqmcmListener_DestroyAll(cm);
  _zoxqmcmPublisher_DestroyAll(cm);
  if (member && cm->cmq != nullptr && cm->qDestroyEx != nullptr) {
    // The queue layer ends its work with _zoxqmcm_CMQDone, which takes over
    // this reference.
    cm->qDestroyEx(cm->cmq);
    _zoxqmObjectId_Unlock(cm);
    return ZOXQM_OK;
  }
  destroyControlQueue(cm);
  _zoxqmThread* thread = cm->cm_thread;
  cm->cm_thread = nullptr;
  const bool callbacksRunning = cm->callback_count > 0;
  _zoxqmObjectId_Unlock(cm);
  endThread(thread);
  // With user callbacks running, the last of them calls the completion and
  // drops this reference.
  if (callbacksRunning) return ZOXQM_OK;
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
  completion(id, closure);
  return ZOXQM_OK;
}

}  // extern "C"
