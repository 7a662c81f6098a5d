// Registration of a listener with its publishers and the acknowledgements:
// the request (RRQ) and its time-out, taking an accept (RAC), NAK and ACC,
// the acknowledgement timer, and the discard of silent publishers. Every
// call here runs with the owning transport's lock held.
#include <string.h>
#include <time.h>

#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_relay.h"
#include "zoxqm/transport.h"

namespace {

constexpr zoxqm_f64 kRegistrationSeconds = 30.0;
constexpr zoxqm_f64 kAckSeconds = 0.25;
constexpr zoxqm_f64 kInactivityTickSeconds = 10.0;
constexpr zoxqm_u16 kAckMissesBeforeStop = 4;
// Confirmed numbers in a row after which an ACK goes without waiting for
// the tick. Far below what a quarter of a second of a fast stream holds,
// far above what a slow one confirms between ticks: a slow stream still
// sends one ACK a tick, a fast one one per run. A run of this many keeps
// what the publisher holds for the listener, and what it releases at once,
// to about a thousand messages.
constexpr zoxqm_u64 kAckRun = 1024;

// Sends a listener-side control message about the record's subject with
// the given body fields to the publisher's inbox.
zoxqm_status sendControl(_zoxqmcmPub pub, zoxqm_u32 type, const char* inbox,
                         const zoxqmMsgField* fields, zoxqm_u32 n) {
  __zoxqmcmTransport* cm = pub->sub->cm;
  if (inbox == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsg m = nullptr;
  zoxqm_status s = _zoxqmcm_WriteControlMessage(cm, type, cm->cmName, inbox, pub->sub->subject,
                                                cm->inbox, ZOXQM_FALSE, fields, n, &m);
  if (s == ZOXQM_OK) {
    s = zoxqmTransport_Send(cm->transport, m);
    zoxqmMsg_Destroy(m);
  }
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": %s to \"%s\" not sent: status %u", cm->cmName,
                ZOXQM_TRACE_STR(_zoxqmcmMsgType_Map(type)), pub->name, static_cast<unsigned>(s));
  return s;
}

const char* peerInbox(_zoxqmcmPub pub) {
  _zoxqmcmPeer peer = _zoxqmcmPub_Peer(pub);
  return peer != nullptr ? peer->inbox : nullptr;
}

void sendAckNow(_zoxqmcmPub pub) {
  __zoxqmcmTransport* cm = pub->sub->cm;
  pub->sendAck = false;
  pub->ackMisses = 0;
  pub->ackSentSeqno = pub->ackSeqno;
  const zoxqmMsgField fields[] = {_zoxqmcm_SeqnoField("seql", pub->ackSeqno),
                                  _zoxqmcm_U32Field("lcrt", cm->creation),
                                  _zoxqmcm_U32Field("linc", cm->incarnation)};
  (void)sendControl(pub, pmtACK, peerInbox(pub), fields, 3);
}

void ackTick(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* pub = static_cast<_zoxqmcmPub>(closure);
  __zoxqmcmTransport* cm = pub->sub->cm;
  _zoxqmObjectId_Lock(cm);
  if (!pub->isDestroyed && (pub->state == cpsInSync || pub->state == cpsNAKPending)) {
    if (pub->sendAck) {
      sendAckNow(pub);
    } else if (pub->ackMisses > kAckMissesBeforeStop) {
      _zoxqmcmPub_StopTimer(pub, &pub->ackTimer);  // idle: the next ack starts it again
    } else {
      ++pub->ackMisses;
    }
  }
  _zoxqmObjectId_Unlock(cm);
}

void registrationTimeout(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* pub = static_cast<_zoxqmcmPub>(closure);
  __zoxqmcmTransport* cm = pub->sub->cm;
  _zoxqmObjectId_Lock(cm);
  if (!pub->isDestroyed) {
    _zoxqmcmPub_Retain(pub);
    _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    (void)_zoxqmcm_GenRegAdv1(cm, _zoxqmcmSub_Text(pub->sub, text), "NO_RESPONSE", "WARN",
                              pub->name, "sender");
    const bool relayHeld = _zoxqmcm_HasRelayAgent(cm) && cm->raDontWantToConnect;
    const zoxqm_u32 was = pub->retries;
    if (!relayHeld && pub->retries > 0) --pub->retries;
    if (!relayHeld && was > 1) {
      _zoxqmcmSub_RegisterWithPublisher(pub->sub, pub);
    } else if (pub->seqno != 0) {
      pub->state = cpsRestored;  // keeps its position for a later registration
    } else {
      (void)_zoxqmcmPub_Destroy(pub);
    }
    _zoxqmcmPub_Release(pub);
  }
  _zoxqmObjectId_Unlock(cm);
}

void inactivityTick(zoxqmEvent, zoxqmMsg, void* closure);

void startInactivityTimer(__zoxqmcmTransport* cm, zoxqm_f64 seconds) {
  if (zoxqmEvent_CreateTimer(&cm->pubTimeoutId, cm->cmQueue, inactivityTick, seconds, cm) !=
      ZOXQM_OK)
    cm->pubTimeoutId = 0;
}

void inactivityTick(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  _zoxqmObjectId_Lock(cm);
  if (_zoxqmObjectId_IsInvalid(cm) || cm->pubTimeout <= 0 || cm->activeSubList == nullptr) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  const zoxqm_i32 now = static_cast<zoxqm_i32>(time(nullptr));
  zoxqm_i32 next = cm->pubTimeout;
  std::vector<_zoxqmcmPub> silent;
  if (_zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList); all != nullptr) {
    for (zoxqm_u32 i = 0; i < all->nU; ++i) {
      auto* sub = static_cast<_zoxqmcmSub>(all->a[i]);
      if (sub == nullptr) continue;
      for (_zoxqmcmPub pub : sub->cpSet) {
        if (pub->updateTime == 0) continue;
        const zoxqm_i32 age = now - pub->updateTime;
        if (age >= cm->pubTimeout)
          silent.push_back(pub);
        else if (cm->pubTimeout - age < next)
          next = cm->pubTimeout - age;
      }
    }
  }
  for (_zoxqmcmPub pub : silent) _zoxqmcmPub_Retain(pub);
  for (_zoxqmcmPub pub : silent) {
    if (!pub->isDestroyed) {
      if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 && cm->qPubTimeout != nullptr)
        (void)cm->qPubTimeout(cm, pub->sub, pub);
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": publisher \"%s\" silent, its record goes", cm->cmName,
                  pub->name);
      (void)_zoxqmcmPub_Destroy(pub);
    }
    _zoxqmcmPub_Release(pub);
  }
  // The next tick comes at the earliest deadline (deadlines are whole
  // seconds of the clock).
  if (cm->pubTimeoutId != 0)
    (void)zoxqmEvent_ResetTimerInterval(cm->pubTimeoutId, next > 0 ? next : 1);
  _zoxqmObjectId_Unlock(cm);
}

}  // namespace

extern "C" {

void _zoxqmcmSub_RegisterWithPublisher(_zoxqmcmSub sub, _zoxqmcmPub pub) {
  __zoxqmcmTransport* cm = sub->cm;
  if (_zoxqmcm_IsWorker(cm) || pub->isDestroyed) return;
  _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
  (void)_zoxqmcmPub_StartTimer(pub, &pub->registrationTimer, cm->cmQueue, registrationTimeout,
                               _zoxqmcm_Period(kRegistrationSeconds));
  pub->state = cpsRegistering;
  const char* inbox = peerInbox(pub);
  if (inbox == nullptr) return;
  // Through a relay agent only once its inbox is known and it is wanted.
  if (_zoxqmcm_HasRelayAgent(cm) &&
      (cm->ra->inbox == nullptr || !_zoxqmcmRelay_WantsConnection(cm)))
    return;
  zoxqm_u32 flags = 0;
  if ((cm->flags & ZOXQMCM_FLAG_REQUEST_OLD) != 0 || pub->seqno != 0 ||
      _zoxqmcmSub_User(sub)->requestOld)
    flags |= 0x4;
  if ((cm->flags & ZOXQMCM_FLAG_LEDGER) != 0) flags |= 0x1;
  const zoxqmMsgField fields[] = {
      _zoxqmcm_U32Field("cmflg", flags), _zoxqmcm_U32Field("crt", pub->creation),
      _zoxqmcm_U32Field("inc", pub->incarnation), _zoxqmcm_U32Field("lcrt", cm->creation),
      _zoxqmcm_U32Field("linc", cm->incarnation)};
  (void)sendControl(pub, pmtRegRequest, inbox, fields, 5);
}

void _zoxqmcmSub_NakPublisher(_zoxqmcmSub, _zoxqmcmPub pub, zoxqm_u64 low, zoxqm_u64 high,
                              const char* inbox) {
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Nak'ing seqL = %llu, seqH = %llu",
              static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
  // Built in one piece: a gap filled from the top sends one of these for
  // every message that arrives inside it.
  const zoxqmMsgField fields[] = {_zoxqmcm_SeqnoField("seql", low),
                                  _zoxqmcm_SeqnoField("seqh", high)};
  (void)sendControl(pub, pmtNAK, inbox, fields, 2);
  pub->state = cpsNAKPending;
  pub->nakSeqno = high;
}

void _zoxqmcmSub_AcceptPublisher(_zoxqmcmSub, _zoxqmcmPub pub, zoxqmMsg msg) {
  const char* inbox = peerInbox(pub);
  if (inbox == nullptr) return;
  zoxqm_u32 size = 0;
  (void)zoxqmMsg_GetByteSize(msg, &size);
  const zoxqmMsgField fields[] = {_zoxqmcm_U32Field("msgaccsize", size)};
  (void)sendControl(pub, pmtACC, inbox, fields, 1);
}

void _zoxqmcmPub_SendAck(_zoxqmcmPub pub, zoxqm_bool immediate) {
  __zoxqmcmTransport* cm = pub->sub->cm;
  if (pub->seqno < pub->ackSeqno) pub->seqno = pub->ackSeqno;
  if (_zoxqmcm_IsWorker(cm)) return;
  pub->sendAck = true;
  if (immediate) {
    _zoxqmcmPub_StopTimer(pub, &pub->ackTimer);
    sendAckNow(pub);
    return;
  }
  if (pub->ackTimer != 0) return;
  if (_zoxqmcmPub_StartTimer(pub, &pub->ackTimer, cm->cmQueue, ackTick,
                             _zoxqmcm_Period(kAckSeconds)) != ZOXQM_OK)
    sendAckNow(pub);
}

void _zoxqmcmPub_Ack(_zoxqmcmPub pub, zoxqm_u64 seqno, zoxqm_u32 creation) {
  if (seqno <= pub->ackSeqno) return;
  const _zoxqmcmPeer peer = _zoxqmcmPub_Peer(pub);
  if (peer == nullptr) return;
  __zoxqmcmTransport* cm = pub->sub->cm;
  const zoxqm_u32 known = (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 ? pub->creation : peer->creation;
  if (creation != 0 && known != 0 && creation != known) return;
  if (seqno == pub->ackSeqno + 1) {
    pub->ackSeqno = seqno;
    for (auto it = pub->ackMap.begin(); it != pub->ackMap.end() && *it <= pub->ackSeqno + 1;) {
      if (*it == pub->ackSeqno + 1) pub->ackSeqno = *it;
      it = pub->ackMap.erase(it);
    }
    // One acknowledgement is due already (its timer runs): the number it
    // carries is read when it goes, so a message in order adds nothing.
    if (!pub->sendAck || pub->ackTimer == 0 || pub->seqno < pub->ackSeqno)
      _zoxqmcmPub_SendAck(pub, ZOXQM_FALSE);
    // A fast stream confirms by count too: a quarter of a second of it is
    // tens of thousands of messages the publisher holds and then releases
    // in one piece, while the application's sends wait on its lock. Numbers
    // that started again (a new registration) count from where they are.
    if (pub->ackSentSeqno >= pub->ackSeqno) pub->ackSentSeqno = pub->ackSeqno - 1;
    if (pub->sendAck && pub->ackSeqno >= pub->ackSentSeqno + kAckRun && !_zoxqmcm_IsWorker(cm) &&
        (pub->state == cpsInSync || pub->state == cpsNAKPending))
      sendAckNow(pub);
  } else {
    pub->ackMap.insert(seqno);
  }
  // The time heard counts for the inactivity discard and the ledger's
  // record only: without either, a confirmation reads no clock and writes
  // nothing.
  const bool ledger = (cm->flags & ZOXQMCM_FLAG_LEDGER) != 0;
  if (ledger || cm->pubTimeoutId != 0) _zoxqmcmPub_UpdateTimestamp(pub);
  if (ledger)
    _zoxqmcmLedger_NoteFailure(cm, ZOXQMCM_LEDGER_PUBLISHER, _zoxqmcmPub_WriteRecord(pub));
}

void _zoxqmcmPub_DiscardUselessAcks(_zoxqmcmPub pub, zoxqm_u64 last) {
  auto it = pub->ackMap.begin();
  while (it != pub->ackMap.end() && *it <= last) it = pub->ackMap.erase(it);
  zoxqm_u64 next = last + 1;
  while (it != pub->ackMap.end() && *it == next) {
    it = pub->ackMap.erase(it);
    ++next;
  }
  pub->ackSeqno = next - 1;
}

void _zoxqmcmSub_ResyncWithPublisher(_zoxqmcmSub sub, _zoxqmcmPub pub, zoxqm_u64 high,
                                     const char* inbox) {
  const zoxqm_u64 low = pub->seqno + 1;
  if (high < low) return;
  zoxqm_u64 from = low, to = high;
  if (!pub->greenRoom.empty()) {
    const zoxqm_u64 first = pub->greenRoom.front().seqno, last = pub->greenRoom.back().seqno;
    if (low >= first && high <= last) {
      if (!pub->schedulerWaitQFull) _zoxqmcmGreenRoom_StartDrain(pub);
      return;
    }
    from = (last < high && low >= first) ? last + 1 : low;
    to = low < first ? first - 1 : high;
  }
  _zoxqmcmSub_NakPublisher(sub, pub, from, to, inbox);
}

void _zoxqmcmTransport_RestartPublisherInactivityTimer(__zoxqmcmTransport* cm) {
  if (cm->pubTimeout > 0 && cm->pubTimeoutId == 0)
    startInactivityTimer(cm, _zoxqmcm_Period(kInactivityTickSeconds));
}

zoxqm_status zoxqmcmTransport_SetPublisherInactivityDiscardInterval(zoxqmcmTransport id,
                                                                    zoxqm_i32 seconds) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_SetPublisherInactivityDiscardInterval(%u, %d)", id,
              seconds);
  if (seconds < 0) return ZOXQM_INVALID_ARG;
  void* obj = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &obj, ZOXQM_TRUE, 0) != ZOXQM_OK)
    return ZOXQM_INVALID_TRANSPORT;
  auto* cm = static_cast<__zoxqmcmTransport*>(obj);
  cm->pubTimeout = seconds;
  zoxqm_status s = ZOXQM_OK;
  if (!_zoxqmcm_IsWorker(cm)) {
    if (seconds == 0) {
      if (cm->pubTimeoutId != 0) (void)zoxqmEvent_Destroy(cm->pubTimeoutId);
      cm->pubTimeoutId = 0;
    } else if (cm->pubTimeoutId == 0) {
      s = zoxqmEvent_CreateTimer(&cm->pubTimeoutId, cm->cmQueue, inactivityTick,
                                 _zoxqmcm_Period(kInactivityTickSeconds), cm);
      if (s != ZOXQM_OK) cm->pubTimeoutId = 0;
      // Records heard before count from now.
      if (s == ZOXQM_OK && cm->activeSubList != nullptr)
        if (_zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList); all != nullptr)
          for (zoxqm_u32 i = 0; i < all->nU; ++i)
            if (auto* sub = static_cast<_zoxqmcmSub>(all->a[i]); sub != nullptr)
              for (_zoxqmcmPub pub : sub->cpSet) _zoxqmcmPub_UpdateTimestamp(pub);
    }
  }
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
  return s;
}

}  // extern "C"
