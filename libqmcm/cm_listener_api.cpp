// The certified listener's C interface: creating a listener (taking over a
// placeholder of its subject, or adopting the placeholders its wildcard
// matches), destroying it with or without cancelling its registrations,
// explicit confirmation and the accessors.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/sublist.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_relay.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// This limits the length that _zoxqmSubject_InitFromString returns for a listener's subject: 200
// is accepted, 201 is refused.
constexpr zoxqm_i32 kListenerSubjectMax = 200;
// This is the size limit handed to the inbox maker; the buffer that receives the name is declared
// one byte larger.
constexpr size_t kInboxSize = 255;

// A user listener by handle, referenced, with its own lock given back at
// once (the transport's lock is the one that guards it).
_zoxqmcmSub findListener(zoxqmcmEvent id, int remove = 0) {
  // With ZOXQM_OBJID_REMOVE the look-up also takes the id away, so a second destroy of the same
  // handle finds nothing. The caller owns the reference returned here and must release it after
  // giving back the transport's lock, because the last release can run the application's
  // completion.
  void* obj = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_LISTENER, &obj, ZOXQM_FALSE, remove) != ZOXQM_OK)
    return nullptr;
  return static_cast<_zoxqmcmSub>(obj);
}

// The records a new listener's subject overlaps: for a wildcard those its
// pattern matches, for a plain subject those whose own subject matches it.
std::vector<_zoxqmcmSub> overlapping(__zoxqmcmTransport* cm, const zoxqm_u8* wire) {
  // The result is copied out because the sublist's array is shared and changes under the next
  // look-up. The records in the copy are not retained, so it is good only while the transport
  // stays locked.
  std::vector<_zoxqmcmSub> out;
  _zoxqmDpa items = _zoxqmSublist_Get(cm->activeSubList, wire);
  if (items == nullptr) return out;
  for (zoxqm_u32 i = 0; i < items->nU; ++i)
    if (items->a[i] != nullptr) out.push_back(static_cast<_zoxqmcmSub>(items->a[i]));
  return out;
}

// Asks each publisher already recorded under sub to register it again; a worker sends no such
// requests. The loop walks a copy of cpSet so that it does not depend on the set staying unchanged
// during the calls.
void registerAll(_zoxqmcmSub sub) {
  if (_zoxqmcm_IsWorker(sub->cm)) return;
  std::vector<_zoxqmcmPub> pubs = sub->cpSet;
  for (_zoxqmcmPub p : pubs) _zoxqmcmSub_RegisterWithPublisher(sub, p);
}

// Opens the listeners a user record needs, in an order that depends on the transport's role. On
// failure it undoes only the step that failed: its id is set to 0 and its reference returned.
// Listeners already open are left to the caller, whose _zoxqmcmSub_Destroy stops those with a
// non-zero id. The references of successful ones are given back in subEventGone once their destroy
// completes.
zoxqm_status makeListeners(_zoxqmcmSub sub) {
  __zoxqmcmTransport* cm = sub->cm;
  char inbox[kInboxSize + 1];
  zoxqm_status s = zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, kInboxSize);
  if (s != ZOXQM_OK) return s;
  // The record owns its copy of the name, and freeSub frees it; the local buffer is used again for
  // the loopback inbox.
  sub->gr_inbox = strdup(inbox);
  if (sub->gr_inbox == nullptr) return ZOXQM_NO_MEMORY;
  const bool member = (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0;
  // For a queue member, certified traffic arrives on the transport's own cmQueue and not on the
  // application's queue.
  const zoxqmQueue q = member ? cm->cmQueue : sub->queue;
  (void)_zoxqmObjectId_Retain(sub);  // the green-room listener's
  s = zoxqmEvent_CreateListener(&sub->gr_inboxId, q, _zoxqmcm_CertifiedDelivery,
                                ZOXQM_PROCESS_TRANSPORT, sub->gr_inbox, sub);
  if (s != ZOXQM_OK) {
    sub->gr_inboxId = 0;
    _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
    return s;
  }
  sub->isQmLID = true;
  // Clearing this matters for a placeholder taken over: _zoxqmcmPub_Destroy destroys a
  // listenPending record when its last publisher goes, whereas a user listener has to outlive its
  // publishers.
  sub->listenPending = false;
  if (member && cm->qLoopback != nullptr) {
    // The tasks a queue member's worker is given reach the application
    // through this inbox, on the listener's own queue.
    s = zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, kInboxSize);
    if (s != ZOXQM_OK) return s;
    sub->loop_inbox = strdup(inbox);
    if (sub->loop_inbox == nullptr) return ZOXQM_NO_MEMORY;
    (void)_zoxqmObjectId_Retain(sub);  // the loopback listener's
    s = zoxqmEvent_CreateListener(&sub->loop_inboxId, sub->queue, cm->qLoopback,
                                  ZOXQM_PROCESS_TRANSPORT, sub->loop_inbox, sub);
    if (s != ZOXQM_OK) {
      sub->loop_inboxId = 0;
      _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
      return s;
    }
  }
  if (member && cm->qSubChanged != nullptr) cm->qSubChanged(cm, sub);
  // A worker opens no listener on the subject itself; the inboxes made above are all it gets.
  if (_zoxqmcm_IsWorker(cm)) return ZOXQM_OK;
  if (_zoxqmcm_HasRelayAgent(cm)) {
    // Nothing from the network: certified data comes point to point, plain
    // messages through the relay agent's re-publication.
    char reliable[512];
    if (!_zoxqmcmRelay_ReliableSubject(reliable, sizeof reliable, sub->subjString))
      return ZOXQM_NO_MEMORY;
    _zoxqmcmRelay_TellListener(cm, pmtRaListen, sub->subject);
    (void)_zoxqmObjectId_Retain(sub);  // the re-publication listener's
    s = zoxqmEvent_CreateListener(&sub->qmReliableLID, sub->queue, _zoxqmcm_ReliableDelivery,
                                  ZOXQM_PROCESS_TRANSPORT, reliable, sub);
    if (s != ZOXQM_OK) {
      sub->qmReliableLID = 0;
      _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
    }
    return s;
  }
  (void)_zoxqmObjectId_Retain(sub);  // the subject listener's
  // Both this listener and the green-room one end in _zoxqmcm_CertifiedDelivery with sub as
  // closure, so the two paths share one entry.
  s = zoxqmEvent_CreateListener(&sub->qmLID, q, _zoxqmcm_CertifiedDelivery, cm->transport,
                                sub->subjString, sub);
  if (s != ZOXQM_OK) {
    sub->qmLID = 0;
    _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  }
  return s;
}

// Keeps a destroyed listener's registrations in a placeholder of its
// subject; false when out of memory.
bool keepInPlaceholder(_zoxqmcmSub sub) {
  // The caller must destroy sub afterwards: for a moment the holder and sub are both listed under
  // one subject. With no publishers there is nothing to keep, and no holder is made.
  __zoxqmcmTransport* cm = sub->cm;
  if (sub->cpSet.empty()) return true;
  _zoxqmcmSub holder = _zoxqmcmSub_Create(cm, 0, nullptr, nullptr, sub->subject);
  // The holder has no callback and no queue, since it only carries publisher records until a
  // listener takes it over or adopts it.
  if (holder == nullptr) return false;
  holder->listenPending = true;
  // The copies take over the old records' ledger ids: nothing new is
  // written for them.
  const zoxqm_u32 ledger = cm->flags & ZOXQMCM_FLAG_LEDGER;
  // The ledger flag is cleared just around each AddPublisher and put back before the result is
  // tested, so an early return cannot leave it off. If the flag was not set to begin with, ledger
  // is 0 and the restore changes nothing.
  for (_zoxqmcmPub old : sub->cpSet) {
    cm->flags &= ~ZOXQMCM_FLAG_LEDGER;
    _zoxqmcmPub p = _zoxqmcmSub_AddPublisher(holder, old->name, nullptr, old->creation,
                                             old->incarnation, ZOXQM_FALSE);
    cm->flags |= ledger;
    if (p == nullptr) {
      _zoxqmcmSub_Destroy(holder);
      return false;
    }
    p->ledgerId = old->ledgerId;
    // Zeroing the old id hands the ledger entry over. Otherwise _zoxqmcmPub_Destroy on the old
    // record would delete the entry that the copy now relies on.
    old->ledgerId = 0;
    // Counting resumes from what was confirmed, not from what was delivered. With seqno 12,
    // ackSeqno 9 and ackMap {11}, the copy starts at 9 and still knows 11 is confirmed, while 10
    // and 12 count as not yet taken.
    p->seqno = p->ackSeqno = old->ackSeqno;
    p->ackMap = old->ackMap;
  }
  // Listing comes last, so a holder that fails half way was never visible to look-ups and can
  // simply be destroyed.
  if (!_zoxqmSublist_Insert(cm->activeSubList, holder->subject, holder)) {
    _zoxqmcmSub_Destroy(holder);
    return false;
  }
  holder->listed = true;
  return true;
}

void cancelRegistrations(_zoxqmcmSub sub) {
  // The flag is set before the worker test because _zoxqmcmSub_Destroy reads it later: when set,
  // the publishers keep their ledger ids until _zoxqmcmPub_Destroy deletes those entries.
  sub->cancelAgreements = true;
  if (_zoxqmcm_IsWorker(sub->cm)) return;
  for (_zoxqmcmPub p : sub->cpSet) {
    _zoxqmcmPeer peer = _zoxqmcmPub_Peer(p);
    if (peer == nullptr || peer->inbox == nullptr) continue;
    // A waiting acknowledgement goes out ahead of the disconnect, so the publisher is sent the
    // latest confirmations before the registration ends.
    if (p->sendAck) _zoxqmcmPub_SendAck(p, ZOXQM_TRUE);
    const zoxqm_status s = _zoxqmcm_SendSimpleControlMessage(sub->cm, pmtRegDisconn, peer->inbox,
                                                             sub->subject, ZOXQM_FALSE);
    // A failed send is only traced; the local side of the cancellation goes on regardless.
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "RDS to \"%s\" not sent: status %u", p->name,
                  static_cast<unsigned>(s));
  }
}

}  // namespace

extern "C" {

// Arguments are checked first without any lock, then the transport is locked and the subject is
// compared with the existing records. The result is either a placeholder turned into a user
// listener or a new record. Nothing is written to out unless every step succeeded.
zoxqm_status zoxqmcmEvent_CreateListener(zoxqmcmEvent* out, zoxqmQueue queue,
                                         zoxqmcmEventCallback callback, zoxqmcmTransport cmId,
                                         const char* subject, void* closure) {
  if (callback == nullptr) return ZOXQM_INVALID_CALLBACK;
  if (out == nullptr) return ZOXQM_INVALID_EVENT;
  if (subject == nullptr || strcmp(subject, ">") == 0) return ZOXQM_INVALID_SUBJECT;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const zoxqm_i32 len = _zoxqmSubject_InitFromString(wire, sizeof wire, subject);
  if (len <= 0 || len > kListenerSubjectMax) return ZOXQM_INVALID_SUBJECT;
  const char* first = _zoxqmSubject_FindToken(wire, 1);
  // Subjects whose first token is "_QM" are refused, as is the bare ">" above; a wildcard behind
  // an ordinary first token, such as "A.>", passes.
  if (first == nullptr || strcmp(first, "_QM") == 0) return ZOXQM_INVALID_SUBJECT;
  const bool wildcard = _zoxqmSubject_HasWildCards(wire) != ZOXQM_FALSE;
  zoxqm_u32 pending = 0;
  // The count is not used: the call only shows whether the queue handle is valid.
  if (zoxqmQueue_GetCount(queue, &pending) != ZOXQM_OK) return ZOXQM_INVALID_QUEUE;
  void* obj = nullptr;
  if (_zoxqmObjectId_GetEx(cmId, ZOXQM_OBJ_CM_TRANSPORT, &obj, ZOXQM_TRUE, 0) != ZOXQM_OK)
    return ZOXQM_INVALID_TRANSPORT;
  auto* cm = static_cast<__zoxqmcmTransport*>(obj);
  // From here on the transport is locked and referenced, so each return has to go through finish,
  // which gives back both.
  auto finish = [&](zoxqm_status s) {
    _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
    return s;
  };
  // A queue member may not listen on an inbox subject: "_INBOX.X" is refused here but goes on to
  // the later checks on an ordinary transport.
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 && strcmp(first, "_INBOX") == 0)
    return finish(ZOXQM_INVALID_SUBJECT);
  // Taken before the new record is listed, so it holds only older ones. Two overlapping user
  // listeners are refused in either order: "A.B" after "A.*", or "A.*" after "A.B". Placeholders
  // do not collide, and the same list serves below to adopt them.
  const std::vector<_zoxqmcmSub> overlap = overlapping(cm, wire);
  for (_zoxqmcmSub s : overlap)
    if (s->isQmLID) return finish(ZOXQM_SUBJECT_COLLISION);

  // After the collision test, a record found under exactly this subject cannot be a user listener,
  // so it can be taken over together with its publishers and their confirmed numbers.
  _zoxqmcmSub sub = wildcard ? nullptr : _zoxqmcm_FindSubscription(cm, wire);
  const bool takeOver = sub != nullptr;
  if (takeOver) {
    sub->callback = callback;
    sub->cbArg = closure;
    sub->queue = queue;
    sub->parent = nullptr;
  } else {
    sub = _zoxqmcmSub_Create(cm, queue, callback, closure, wire);
    if (sub == nullptr) return finish(ZOXQM_NO_MEMORY);
    if (!_zoxqmSublist_Insert(cm->activeSubList, sub->subject, sub)) {
      // This destroy gives back the reference the record was created with, which from then on
      // would have stood for its place in the list.
      _zoxqmcmSub_Destroy(sub);
      return finish(ZOXQM_NO_MEMORY);
    }
    sub->listed = true;
  }
  sub->subjString = strdup(subject);
  if (sub->subjString == nullptr) {
    _zoxqmcmSub_Destroy(sub);
    return finish(ZOXQM_NO_MEMORY);
  }
  zoxqm_status s = makeListeners(sub);
  // The id is made after the listeners, so a failure up to this point needs no more than
  // _zoxqmcmSub_Destroy and the application never receives a handle to a half-made listener.
  if (s == ZOXQM_OK) s = _zoxqmObjectId_Set(sub, &sub->id);
  if (s != ZOXQM_OK) {
    _zoxqmcmSub_Destroy(sub);
    return finish(s);
  }
  (void)_zoxqmObjectId_Retain(sub);  // the id's
  if (takeOver) {
    // While a relay agent is in use but not connected, no registration requests are sent at this
    // point.
    if (!_zoxqmcm_HasRelayAgent(cm) || cm->raConnected) registerAll(sub);
  } else if (wildcard) {
    // The placeholders it matches become its children.
    for (_zoxqmcmSub other : overlap) {
      // For a new "A.*", placeholders "A.B" and "A.C" become children. Each takes the listener's
      // callback, closure, queue and autoAck, and holds a reference on it that _zoxqmcmSub_Destroy
      // of the child gives back.
      if (other == sub || other->isQmLID || other->parent != nullptr) continue;
      other->callback = callback;
      other->cbArg = closure;
      other->queue = queue;
      other->autoAck = sub->autoAck;
      other->listenPending = false;
      other->parent = sub;
      (void)_zoxqmObjectId_Retain(sub);
      registerAll(other);
    }
  }
  *out = sub->id;
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_CreateListener(%u, %u, %p, %u, \"%s\", %p)", sub->id,
              queue, reinterpret_cast<void*>(callback), cmId, subject, closure);
  return finish(ZOXQM_OK);
}

// Without cancelAgreements the registrations move to placeholders, so a later listener can resume
// them; with it the publishers are told and the ledger entries are deleted. The completion runs
// from freeSub when the last reference goes, which may be after this call has returned.
zoxqm_status zoxqmcmEvent_DestroyEx(zoxqmcmEvent id, zoxqm_bool cancelAgreements,
                                    zoxqmEventOnComplete completion) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_DestroyEx(%u, %u, %p)", id,
              static_cast<unsigned>(cancelAgreements), reinterpret_cast<void*>(completion));
  _zoxqmcmSub sub = findListener(id, ZOXQM_OBJID_REMOVE);
  if (sub == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = sub->cm;
  (void)_zoxqmObjectId_Retain(cm);
  _zoxqmObjectId_Lock(cm);
  // Set before the test of listed, so the completion also runs for a listener whose transport has
  // already destroyed its record.
  sub->complete_callback = completion;
  // The completion gets the listener's own closure, so that whoever owns
  // the closure can free it once no callback can use it any more.
  sub->completeClosure = sub->cbArg;
  zoxqm_status result = ZOXQM_OK;
  // A record no longer listed was destroyed earlier, though its id stayed valid. A plain destroy
  // then succeeds, while a cancel is refused because there are no registrations left to cancel.
  if (!sub->listed) {
    result = cancelAgreements ? ZOXQM_NOT_PERMITTED : ZOXQM_OK;
  } else {
    const bool member = (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0;
    // The queue layer hears of the change while the record is still whole, but not when the
    // transport itself is going.
    if (member && !cm->destroyed && cm->qSubChanged != nullptr) cm->qSubChanged(cm, sub);
    std::vector<_zoxqmcmSub> records;
    if (sub->isWildCard) {
      for (_zoxqmcmSub s : overlapping(cm, sub->subject))
        if (s != sub && s->parent == sub) records.push_back(s);
    }
    // The listener is added last and the loop runs backwards, so it is handled first: children
    // "A.B", "A.C" of "A.*" are processed as "A.*", "A.C", "A.B".
    records.push_back(sub);
    // The id's reference: the record itself stays until its last one.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      _zoxqmcmSub r = *it;
      (void)_zoxqmObjectId_Retain(r);
      if (cancelAgreements || r == sub) {
        // Without cancelAgreements a plain listener moves its publishers to a placeholder, and so
        // does each child. A wildcard's own record gets no placeholder, so registrations held
        // directly on it are cancelled even then.
        if (cancelAgreements || r->isWildCard) cancelRegistrations(r);
        if (!cancelAgreements && !r->isWildCard && !keepInPlaceholder(r)) result = ZOXQM_NO_MEMORY;
      } else if (!keepInPlaceholder(r)) {
        // Running out of memory changes only the status returned; the record is still destroyed
        // below.
        result = ZOXQM_NO_MEMORY;
      }
      _zoxqmcmSub_Destroy(r);
      _zoxqmObjectId_ReleaseEx(r, ZOXQM_FALSE);
    }
    // The relay agent hears once, with the subject processed last.
    if (cancelAgreements) _zoxqmcmRelay_TellListener(cm, pmtRaClose, sub->subject);
  }
  // The transport is unlocked before sub is released, because that release may be the last and
  // would run the application's completion.
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);  // the look-up's (the id's went with it)
  return result;
}

zoxqm_status zoxqmcmEvent_SetExplicitConfirm(zoxqmcmEvent id) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_SetExplicitConfirm(%u)", id);
  _zoxqmcmSub sub = findListener(id);
  if (sub == nullptr) return ZOXQM_INVALID_EVENT;
  __zoxqmcmTransport* cm = sub->cm;
  _zoxqmObjectId_Lock(cm);
  // Children hold their own copy of autoAck, so those that exist are changed one by one; later
  // ones copy it from the wildcard in _zoxqmcmSub_AddChild.
  sub->autoAck = false;
  if (sub->isWildCard)
    for (_zoxqmcmSub s : overlapping(cm, sub->subject))
      if (s->parent == sub) s->autoAck = false;
  _zoxqmObjectId_Unlock(cm);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmcmEvent_SetExplicitCompleteForNonCertifiedMessages(zoxqmcmEvent id) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "_zoxqmcmEvent_SetExplicitCompleteForNonCertifiedMessages(%u)", id);
  _zoxqmcmSub sub = findListener(id);
  if (sub == nullptr) return ZOXQM_INVALID_EVENT;
  _zoxqmObjectId_Lock(sub->cm);
  // Only the user listener's record is changed. Children keep the true they were created with, so
  // the setting has to be read from the user record.
  sub->autoComplete = false;
  _zoxqmObjectId_Unlock(sub->cm);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmEvent_ConfirmMsg(zoxqmcmEvent id, zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_ConfirmMsg(%u, %p)", id, static_cast<void*>(msg));
  _zoxqmcmSub sub = findListener(id);
  if (sub == nullptr) return ZOXQM_INVALID_EVENT;
  __zoxqmcmTransport* cm = sub->cm;
  (void)_zoxqmObjectId_Retain(cm);
  _zoxqmObjectId_Lock(cm);
  zoxqm_status s = ZOXQM_OK;
  // The checks sit in a lambda so that each early return still reaches the two releases below.
  [&] {
    if (_zoxqmObjectId_IsInvalid(cm)) {
      s = ZOXQM_INVALID_EVENT;
      return;
    }
    // With automatic confirmation there is nothing to do, and the call reports success without
    // looking at the message.
    if (sub->autoAck) return;
    if (!ZOXQMMSG_VALID(msg) || msg->data_off == 0) {
      s = ZOXQM_INVALID_MSG;
      return;
    }
    _zoxqmcmSub record = sub;
    // Publishers heard through a wildcard are recorded on the child of the concrete subject, so a
    // message on "A.B" confirmed through "A.*" is looked up in the child "A.B". A record that does
    // not belong to this listener is refused.
    if (sub->isWildCard) {
      const zoxqm_u8* subject = nullptr;
      if (_zoxqmMsg_SendSubject(msg, &subject) != ZOXQM_OK || subject == nullptr ||
          (record = _zoxqmcm_FindSubscription(cm, subject)) == nullptr || record->parent != sub) {
        s = ZOXQM_INVALID_SUBJECT;
        return;
      }
    }
    zoxqm_u64 seqno = 0;
    const char* name = _zoxqmcm_EnvString(msg, "cmnam");
    // Both the publisher's name and a sequence number are needed; a message without them was not
    // sent as certified and cannot be confirmed.
    if (_zoxqmcm_EnvSeqno(msg, "seql", &seqno) != ZOXQM_OK || name == nullptr) {
      s = ZOXQM_NOT_PERMITTED;
      return;
    }
    zoxqmMsgField f;
    // Both numbers are optional: if the field is absent or of another type, 0 is passed on.
    zoxqm_u32 creation = 0, dqsn = 0;
    if (_zoxqmMsg_GetEnvelopeField(msg, "crt", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
      creation = f.data.u32;
    if (_zoxqmMsg_GetEnvelopeField(msg, "dqsn", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
      dqsn = f.data.u32;
    _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(record, name);
    if (pub == nullptr) {
      s = ZOXQM_NOT_PERMITTED;
      return;
    }
    const bool member = (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0;
    // Confirmable once: delivered, not yet confirmed in order, and not
    // confirmed out of order either.
    if (!member &&
        (seqno <= pub->ackSeqno || seqno > pub->seqno || pub->ackMap.count(seqno) != 0)) {
      // With ackSeqno 5, seqno 9 and ackMap {7}, the numbers 6, 8 and 9 can be confirmed, while 5,
      // 7 and 10 end here. Queue members skip this test.
      s = ZOXQM_NOT_PERMITTED;
      return;
    }
    _zoxqmcmPub_Ack(pub, seqno, creation);
    // The queue layer is told after the confirmation has been recorded, and gets dqsn along with
    // the sequence number.
    if (member && cm->qComplete != nullptr) cm->qComplete(cm, record, pub, seqno, creation, dqsn);
  }();
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return s;
}

zoxqm_status zoxqmcmEvent_GetQueue(zoxqmcmEvent id, zoxqmQueue* queue) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_GetQueue(%u, %p)", id, static_cast<void*>(queue));
  if (queue == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmSub sub = findListener(id);
  if (sub == nullptr) return ZOXQM_INVALID_EVENT;
  _zoxqmObjectId_Lock(sub->cm);
  *queue = sub->queue;
  // The lock is reached through sub, so it has to be given back before the reference on sub.
  _zoxqmObjectId_Unlock(sub->cm);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmEvent_GetListenerSubject(zoxqmcmEvent id, const char** subject) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_GetListenerSubject(%u, %p)", id,
              static_cast<void*>(subject));
  if (subject == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmSub sub = findListener(id);
  if (sub == nullptr) return ZOXQM_INVALID_EVENT;
  zoxqm_status s = ZOXQM_OK;
  _zoxqmObjectId_Lock(sub->cm);
  // A missing text is built once from the wire form and kept. The caller gets a pointer into the
  // record, not a copy: it must not free it, and freeSub ends its life.
  if (sub->subjString == nullptr) {
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    sub->subjString = strdup(_zoxqmcmSub_Text(sub, text));
  }
  if (sub->subjString == nullptr)
    s = ZOXQM_NO_MEMORY;
  else
    *subject = sub->subjString;
  _zoxqmObjectId_Unlock(sub->cm);
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return s;
}

zoxqm_status zoxqmcmEvent_GetListenerTransport(zoxqmcmEvent id, zoxqmcmTransport* cm) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmEvent_GetListenerTransport(%u, %p)", id,
              static_cast<void*>(cm));
  if (cm == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmSub sub = findListener(id);
  if (sub == nullptr) return ZOXQM_INVALID_EVENT;
  *cm = _zoxqmObjectId_GetId(sub->cm);
  // No lock is taken for the read above: cm is set when the record is created, and the reference
  // held on sub keeps the transport alive.
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
  return ZOXQM_OK;
}

}  // extern "C"
