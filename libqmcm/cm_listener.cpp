// Subscription and publisher records of the listener side: making,
// listing, finding and destroying them, their timers, and the envelope
// readers the listener side shares. See cm_listener.h for the records,
// their states, the lock and the references.
#include "libqmcm/cm_listener.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "libqm/msg/msg.h"
#include "libqm/subject/sublist.h"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/transport.h"

std::atomic<zoxqm_u32> _zoxqmcm_dqsn{0};

namespace {

zoxqm_i32 wireLength(const zoxqm_u8* wire) {
  return (static_cast<zoxqm_i32>(wire[0]) << 8) | wire[1];
}

// Copies a subject field's wire bytes into `out` when they have the form
// this side wants (the length the field says, at least one token);
// `validate` checks the bytes' own form as well, for a field no decoder
// has checked.
bool copySubject(const zoxqmMsgField& f, zoxqm_u8* out, bool validate = true) {
  if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.data.buf == nullptr || f.size < 3 ||
      f.size > ZOXQM_SUBJECT_MAX_LENGTH)
    return false;
  const auto* w = static_cast<const zoxqm_u8*>(f.data.buf);
  if (static_cast<zoxqm_u32>(wireLength(w)) != f.size) return false;
  memcpy(out, w, f.size);
  return (!validate || _zoxqmSubject_IsValidSubject(out)) &&
         _zoxqmSubject_FindToken(out, 1) != nullptr;
}

void freeSub(void* object) {
  auto* sub = static_cast<_zoxqmcmSub>(object);
  const zoxqmEventOnComplete done = sub->complete_callback;
  const zoxqmId id = sub->id;
  void* closure = sub->completeClosure;
  __zoxqmcmTransport* cm = sub->cm;
  free(sub->subjString);
  free(sub->gr_inbox);
  free(sub->loop_inbox);
  delete sub;
  if (cm != nullptr) _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
  if (done != nullptr) done(id, closure);
}

// A listener's or timer's destroy completed: its reference on the record
// goes.
void subEventGone(zoxqmEvent, void* closure) {
  _zoxqmObjectId_ReleaseEx(static_cast<_zoxqmcmSub>(closure), ZOXQM_FALSE);
}

void pubTimerGone(zoxqmEvent, void* closure) {
  auto* pub = static_cast<_zoxqmcmPub>(closure);
  _zoxqmcmSub sub = pub->sub;  // set once, when the record was made
  __zoxqmcmTransport* cm = sub->cm;
  // The subscription holds the transport. It is let go after the lock:
  // its last reference runs the completion of a destroyed listener, which
  // must not run under a lock the application can wait on.
  (void)_zoxqmObjectId_Retain(sub);
  _zoxqmObjectId_Lock(cm);
  _zoxqmcmPub_Release(pub);
  _zoxqmObjectId_Unlock(cm);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
}

void stopSubEvent(zoxqmEvent* ev) {
  if (*ev == 0) return;
  const zoxqmEvent e = *ev;
  *ev = 0;
  (void)zoxqmEvent_DestroyEx(e, subEventGone);  // a stale id: gone already
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmcm_EnvSeqno(zoxqmMsg msg, const char* name, zoxqm_u64* seqno) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(msg, name, &f) != ZOXQM_OK) return ZOXQM_NOT_FOUND;
  if (f.type == ZOXQMMSG_TYPE_U32)
    *seqno = f.data.u32;
  else if (f.type == ZOXQMMSG_TYPE_U64)
    *seqno = f.data.u64;
  else
    return ZOXQM_INVALID_TYPE;
  return ZOXQM_OK;
}

const char* _zoxqmcm_EnvString(zoxqmMsg msg, const char* name) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(msg, name, &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_STRING)
    return nullptr;
  return f.data.str;
}

bool _zoxqmcm_EnvSubject(zoxqmMsg msg, const char* name,
                         zoxqm_u8 out[ZOXQM_SUBJECT_MAX_LENGTH + 1]) {
  zoxqmMsgField f;
  return _zoxqmMsg_GetEnvelopeField(msg, name, &f) == ZOXQM_OK && copySubject(f, out);
}

bool _zoxqmcm_FieldSubject(const zoxqmMsgField* field, zoxqm_u8 out[ZOXQM_SUBJECT_MAX_LENGTH + 1]) {
  // The decoder checked these very bytes: what is left is the form this
  // side wants.
  return copySubject(*field, out, false);
}

bool _zoxqmcm_BodySubject(zoxqmMsg msg, const char* name,
                          zoxqm_u8 out[ZOXQM_SUBJECT_MAX_LENGTH + 1]) {
  zoxqmMsgField f;
  return zoxqmMsg_GetFieldEx(msg, name, &f, 0) == ZOXQM_OK && copySubject(f, out);
}

const char* _zoxqmcmSub_Text(const __zoxqmcmSub* sub, char* buf) {
  if (_zoxqmSubject_ToString(buf, ZOXQM_SUBJECT_MAX_LENGTH + 1, sub->subject) == nullptr)
    buf[0] = '\0';
  return buf;
}

extern "C++" std::vector<_zoxqmcmSub> _zoxqmcmSub_All(__zoxqmcmTransport* cm) {
  std::vector<_zoxqmcmSub> out;
  if (cm->activeSubList == nullptr) return out;
  _zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList);
  if (all == nullptr) return out;
  for (zoxqm_u32 i = 0; i < all->nU; ++i)
    if (all->a[i] != nullptr) out.push_back(static_cast<_zoxqmcmSub>(all->a[i]));
  return out;
}

_zoxqmcmSub _zoxqmcmSub_User(_zoxqmcmSub sub) {
  return sub != nullptr && sub->parent != nullptr ? sub->parent : sub;
}

_zoxqmcmSub _zoxqmcmSub_Create(__zoxqmcmTransport* cm, zoxqmQueue queue,
                               zoxqmcmEventCallback callback, void* closure,
                               const zoxqm_u8* wireSubject) {
  auto* sub = new __zoxqmcmSub{};
  // The header only: the C++ members are made by new and stay.
  if (_zoxqmObjectId_CreateInBuffer(&sub->obj, sizeof(sub->obj), ZOXQM_OBJ_CM_LISTENER, freeSub) !=
      ZOXQM_OK) {
    delete sub;
    return nullptr;
  }
  memcpy(sub->subject, wireSubject, static_cast<size_t>(wireLength(wireSubject)));
  sub->cm = cm;
  (void)_zoxqmObjectId_Retain(cm);
  sub->queue = queue;
  sub->callback = callback;
  sub->cbArg = closure;
  sub->autoAck = true;
  sub->autoComplete = true;
  sub->isWildCard = _zoxqmSubject_HasWildCards(wireSubject) != ZOXQM_FALSE;
  return sub;
}

_zoxqmcmSub _zoxqmcm_FindSubscription(__zoxqmcmTransport* cm, const zoxqm_u8* wireSubject) {
  if (cm->activeSubList == nullptr) return nullptr;
  _zoxqmDpa items = _zoxqmSublist_GetLiteral(cm->activeSubList, wireSubject);
  if (items == nullptr) return nullptr;
  for (zoxqm_u32 i = 0; i < items->nU; ++i)
    if (items->a[i] != nullptr) return static_cast<_zoxqmcmSub>(items->a[i]);
  return nullptr;
}

// Lists a record under its subject; false when out of memory.
static bool listSub(_zoxqmcmSub sub) {
  if (!_zoxqmSublist_Insert(sub->cm->activeSubList, sub->subject, sub)) return false;
  sub->listed = true;
  return true;
}

static void unlistSub(_zoxqmcmSub sub) {
  if (!sub->listed) return;
  (void)_zoxqmSublist_Remove(sub->cm->activeSubList, sub->subject, sub);
  sub->listed = false;
}

_zoxqmcmSub _zoxqmcmSub_AddChild(_zoxqmcmSub wildcard, const zoxqm_u8* wireSubject) {
  _zoxqmcmSub child = _zoxqmcmSub_Create(wildcard->cm, wildcard->queue, wildcard->callback,
                                         wildcard->cbArg, wireSubject);
  if (child == nullptr) return nullptr;
  child->autoAck = wildcard->autoAck;
  child->parent = wildcard;
  (void)_zoxqmObjectId_Retain(wildcard);
  if (!listSub(child)) {
    _zoxqmcmSub_Destroy(child);
    return nullptr;
  }
  return child;
}

_zoxqmcmPub _zoxqmcmSub_FindPublisher(_zoxqmcmSub sub, const char* name) {
  if (sub == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  for (_zoxqmcmPub p : sub->cpSet)
    if (strcmp(p->name, name) == 0) return p;
  return nullptr;
}

_zoxqmcmPeer _zoxqmcmPub_Peer(_zoxqmcmPub pub) {
  return pub->peer != nullptr && pub->peer->inTable ? pub->peer : nullptr;
}

_zoxqmcmPub _zoxqmcmSub_AddPublisher(_zoxqmcmSub sub, const char* name, const char* replyInbox,
                                     zoxqm_u32 creation, zoxqm_u32 incarnation, zoxqm_bool advise) {
  __zoxqmcmTransport* cm = sub->cm;
  _zoxqmcmPeer peer = nullptr;
  if (name == nullptr ||
      _zoxqmcmPeer_UpdateByName(cm, name, replyInbox, nullptr, &peer) != ZOXQM_OK)
    return nullptr;
  auto* pub = new __zoxqmcmPub{};
  pub->name = strdup(name);
  if (pub->name == nullptr) {
    delete pub;
    return nullptr;
  }
  pub->references = 1;  // the subscription's list
  pub->sub = sub;
  (void)_zoxqmObjectId_Retain(sub);
  pub->state = cpsRestored;
  pub->retries = 5;
  pub->creation = creation;
  pub->incarnation = incarnation;
  pub->stamp = cm->incarnation;
  if (cm->pubTimeoutId != 0) _zoxqmcmPub_UpdateTimestamp(pub);
  bool made = _zoxqmcmPub_WriteRecord(pub) == ZOXQM_OK;
  // A member's record waits for UNBLOCKED after its scheduler refused a
  // message for a full wait queue; without the listener it would wait for
  // good.
  if (made && (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 &&
      _zoxqmcmPub_ListenUnblocked(pub) != ZOXQM_OK) {
    _zoxqmcmLedger_Delete(cm, &pub->ledgerId);
    made = false;
  }
  if (!made) {
    pub->references = 0;
    free(pub->name);
    delete pub;
    _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
    if (peer->inTable && _zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
    return nullptr;
  }
  _zoxqmcmPeer_Retain(peer);
  pub->peer = peer;
  sub->cpSet.push_back(pub);
  if (advise) {
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    const zoxqm_status s =
        _zoxqmcm_GenRegAdv1(cm, _zoxqmcmSub_Text(sub, text), "DISCOVERY", "INFO", name, "sender");
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "DISCOVERY advisory of \"%s\" not raised: status %u", name,
                  static_cast<unsigned>(s));
  }
  return pub;
}

void _zoxqmcmPub_Retain(_zoxqmcmPub pub) { ++pub->references; }

void _zoxqmcmPub_Release(_zoxqmcmPub pub) {
  if (pub == nullptr || --pub->references > 0) return;
  _zoxqmcmGreenRoom_Clear(pub);
  _zoxqmcmSub sub = pub->sub;
  free(pub->name);
  delete pub;
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
}

zoxqm_status _zoxqmcmPub_StartTimer(_zoxqmcmPub pub, zoxqmEvent* timer, zoxqmQueue queue,
                                    zoxqmEventCallback cb, zoxqm_f64 seconds) {
  const zoxqm_status s = zoxqmEvent_CreateTimer(timer, queue, cb, seconds, pub);
  if (s == ZOXQM_OK)
    _zoxqmcmPub_Retain(pub);
  else
    *timer = 0;
  return s;
}

void _zoxqmcmPub_StopTimer(_zoxqmcmPub, zoxqmEvent* timer) {
  if (*timer == 0) return;
  const zoxqmEvent e = *timer;
  *timer = 0;
  (void)zoxqmEvent_DestroyEx(e, pubTimerGone);  // a stale id: gone already
}

zoxqm_status _zoxqmcmPub_Destroy(_zoxqmcmPub pub) {
  if (pub == nullptr || pub->sub == nullptr || pub->sub->cm == nullptr) return ZOXQM_INVALID_ARG;
  if (pub->isDestroyed) return ZOXQM_OK;
  pub->isDestroyed = 1;
  _zoxqmcmSub sub = pub->sub;
  _zoxqmcmPeer peer = pub->peer;
  pub->peer = nullptr;
  if (peer != nullptr) {
    const bool inTable = peer->inTable;
    _zoxqmcmPeer_Release(peer);
    if (inTable && _zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
  }
  _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
  _zoxqmcmPub_StopTimer(pub, &pub->greenRoomDispatchTimer);
  _zoxqmcmPub_StopTimer(pub, &pub->ackTimer);
  _zoxqmcmPub_StopTimer(pub, &pub->schedulerUnblockedId);
  _zoxqmcmGreenRoom_Clear(pub);
  pub->ackMap.clear();
  _zoxqmcmLedger_Delete(sub->cm, &pub->ledgerId);
  auto it = std::find(sub->cpSet.begin(), sub->cpSet.end(), pub);
  if (it != sub->cpSet.end()) sub->cpSet.erase(it);
  // A child or placeholder left without publishers has nothing more to do.
  if ((sub->parent != nullptr || sub->listenPending) && sub->cpSet.empty() && sub->listed &&
      !sub->destroyed) {
    _zoxqmObjectId_Retain(sub);
    unlistSub(sub);
    _zoxqmcmSub_Destroy(sub);
    _zoxqmcmPub_Release(pub);
    _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
    return ZOXQM_OK;
  }
  _zoxqmcmPub_Release(pub);
  return ZOXQM_OK;
}

void _zoxqmcmSub_Destroy(_zoxqmcmSub sub) {
  if (sub == nullptr) return;
  // Marked first: late callbacks of its listeners and timers do nothing.
  // A user listener's id stays valid until the application destroys it.
  if (sub->destroyed) return;
  sub->destroyed = true;
  unlistSub(sub);
  stopSubEvent(&sub->qmLID);
  stopSubEvent(&sub->gr_inboxId);
  stopSubEvent(&sub->loop_inboxId);
  stopSubEvent(&sub->qmReliableLID);
  while (!sub->cpSet.empty()) {
    _zoxqmcmPub pub = sub->cpSet.back();
    if (pub->sendAck) _zoxqmcmPub_SendAck(pub, ZOXQM_TRUE);
    // Kept without cancel: the next start with requestOld resumes from it.
    if (!sub->cancelAgreements) pub->ledgerId = 0;
    (void)_zoxqmcmPub_Destroy(pub);  // the record is invalid: no self-destroy from inside
  }
  if (sub->parent != nullptr) {
    _zoxqmcmSub parent = sub->parent;
    sub->parent = nullptr;
    _zoxqmObjectId_ReleaseEx(parent, ZOXQM_FALSE);
  }
  if (sub->cm->qClearPendingConfirmations != nullptr) sub->cm->qClearPendingConfirmations(sub);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);  // the list's
}

void _zoxqmcm_DestroyActiveSubs(__zoxqmcmTransport* cm) {
  if (cm->activeSubList == nullptr) return;
  for (;;) {
    _zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList);
    if (all == nullptr || all->nU == 0) return;
    // Children before their parents, so a parent goes with nothing under it.
    _zoxqmcmSub victim = nullptr;
    for (zoxqm_u32 i = 0; i < all->nU && victim == nullptr; ++i) {
      auto* s = static_cast<_zoxqmcmSub>(all->a[i]);
      if (s != nullptr && s->parent != nullptr) victim = s;
    }
    for (zoxqm_u32 i = 0; i < all->nU && victim == nullptr; ++i)
      victim = static_cast<_zoxqmcmSub>(all->a[i]);
    if (victim == nullptr) return;
    _zoxqmcmSub_Destroy(victim);
  }
}

void _zoxqmcmListener_DestroyAll(__zoxqmcmTransport* cm) { _zoxqmcm_DestroyActiveSubs(cm); }

void _zoxqmcmListener_PeerMoved(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer) {
  if (_zoxqmcm_IsWorker(cm) || cm->activeSubList == nullptr) return;
  _zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList);
  if (all == nullptr) return;
  // The shared result array changes under further lookups: copy it.
  std::vector<_zoxqmcmSub> subs;
  for (zoxqm_u32 i = 0; i < all->nU; ++i)
    if (all->a[i] != nullptr) subs.push_back(static_cast<_zoxqmcmSub>(all->a[i]));
  for (_zoxqmcmSub sub : subs) {
    _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, peer->name);
    if (pub == nullptr) continue;
    _zoxqmcmGreenRoom_StopDrain(pub);
    _zoxqmcmGreenRoom_Clear(pub);
    if (!sub->listenPending) _zoxqmcmSub_RegisterWithPublisher(sub, pub);
  }
}

void _zoxqmcmPub_UpdateTimestamp(_zoxqmcmPub pub) {
  pub->updateTime = static_cast<zoxqm_i32>(time(nullptr));
}

}  // extern "C"
