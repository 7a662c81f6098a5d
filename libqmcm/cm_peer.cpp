// Peers: the records of other certified names, what their announcements,
// searches and goodbyes change, moves and name collisions.
//
// A peer is known by the name it claims; its address is the reply subject it
// last used. The record keeps the address it had before it went
// (old_inbox), so that the next address heard tells a real move (a restart
// elsewhere: REGISTRATION.MOVED, and listeners register again) from the
// same inbox coming back. Replies routed through routers carry the same
// tail after ".ROUTED." whatever path they took; such a change is no move.
#include "libqmcm/cm_peer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libqm/subject/subject.h"
#include "libqm/trace.h"
#include "libqm/transport/transport.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_relay.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/transport.h"

namespace {

char* copyText(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

void freePeer(_zoxqmcmPeer p) {
  free(p->name);
  free(p->inbox);
  free(p->old_inbox);
  free(p);
}

zoxqm_bool holdsRefusal(const __zoxqmcmPeer* p) {
  return (!p->isAllowedToRegister || !p->willAllowRegistration) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

// Both addresses carry the same text from their first ".ROUTED." on.
bool sameRoutedTail(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  const char* ta = strstr(a, ".ROUTED.");
  const char* tb = strstr(b, ".ROUTED.");
  return ta != nullptr && tb != nullptr && strcmp(ta, tb) == 0;
}

// The monitor's destroy completion: drops the references the monitor held
// on the peer and the transport.
void inboxComplete(zoxqmInboxMonitor, void* closure) {
  auto* p = static_cast<_zoxqmcmPeer>(closure);
  __zoxqmcmTransport* cm = p->cm;
  _zoxqmObjectId_Lock(cm);
  _zoxqmcmPeer_Release(p);
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
}

// The watched inbox's owner went (its session, daemon or transport ended).
void inboxGone(zoxqmInboxMonitor monitor, void* closure) {
  auto* p = static_cast<_zoxqmcmPeer>(closure);
  _zoxqmObjectId_Lock(p->cm);
  if (p->IBMonitor == monitor) _zoxqmcmPeer_Gone(p);
  _zoxqmObjectId_Unlock(p->cm);
}

void dropMonitor(_zoxqmcmPeer p) {
  zoxqmInboxMonitor m = p->IBMonitor;
  p->IBMonitor = nullptr;
  if (m != nullptr) (void)zoxqmInboxMonitor_DestroyEx(m, inboxComplete);  // only NULL fails
}

// A monitor on the peer's inbox. An inbox that does not decode (such as the
// process transport's "_INBOX.<n>") cannot be watched: the peer is then
// kept without monitor, and its goodbye or the listener check mark it gone.
zoxqm_status watchInbox(_zoxqmcmPeer p) {
  if (p->inbox == nullptr) return ZOXQM_OK;
  if (_zoxqmcm_HasRelayAgent(p->cm) && p != p->cm->ra) return ZOXQM_OK;
  zoxqmInboxMonitor m = nullptr;
  const zoxqm_status s =
      zoxqmInboxMonitor_Create(&m, p->cm->cmQueue, inboxGone, p->cm->transport, p->inbox, p);
  if (s == ZOXQM_INVALID_SUBJECT) return ZOXQM_OK;
  if (s != ZOXQM_OK) return s;
  __atomic_add_fetch(&p->references, 1, __ATOMIC_ACQ_REL);
  (void)_zoxqmObjectId_Retain(p->cm);  // only NULL fails
  p->IBMonitor = m;
  return ZOXQM_OK;
}

zoxqm_status listen(__zoxqmcmTransport* cm, const char* prefix, const char* name,
                    zoxqmEventCallback cb, zoxqmEvent* out) {
  char subject[512];
  if (!_zoxqmcm_FormatSubject(subject, sizeof subject, prefix, name)) return ZOXQM_INVALID_SUBJECT;
  return zoxqmEvent_CreateListener(out, cm->cmQueue, cb, cm->transport, subject, cm);
}

// Takes `address` as the peer's inbox (step "taking the address").
zoxqm_status takeAddress(_zoxqmcmPeer p, const char* address) {
  char* copy = strdup(address);
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  char* before = p->inbox;
  const zoxqm_bool hadContact = p->contactEstablished;
  p->inbox = copy;
  p->contactEstablished = ZOXQM_TRUE;
  const zoxqm_status s = _zoxqmcmPeer_WriteRecord(p);
  if (s != ZOXQM_OK) {
    p->inbox = before;
    p->contactEstablished = hadContact;
    free(copy);
    return s;
  }
  _zoxqmcmPeer_NoteInbox(p);
  free(before);
  dropMonitor(p);
  // A peer without monitor is still reached; its goodbye marks it gone.
  if (watchInbox(p) != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "no inbox monitor for peer \"%s\" at %s", p->name, p->inbox);
  return ZOXQM_OK;
}

zoxqm_bool hasWildcards(zoxqmMsg msg) {
  const zoxqm_u8* wire = nullptr;
  if (_zoxqmTransport_SendSubject(msg, &wire) != ZOXQM_OK || wire == nullptr) return ZOXQM_TRUE;
  return _zoxqmSubject_HasWildCards(wire);
}

const char* stringField(zoxqmMsg msg, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(msg, name, &f, 0) != ZOXQM_OK) return nullptr;
  if (f.type != ZOXQMMSG_TYPE_STRING || f.data.str == nullptr) return nullptr;
  return f.data.str;
}

zoxqm_u32 u32Field(zoxqmMsg msg, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(msg, name, &f, 0) != ZOXQM_OK) return 0;
  return f.type == ZOXQMMSG_TYPE_U32 ? f.data.u32 : 0;
}

// Replies to a search with ANN at the searcher's reply subject.
void answerSearch(__zoxqmcmTransport* cm, const char* replyTo) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
  zoxqm_status s = _zoxqmcm_BuildAnnounce(cm, pmtAnnounce, nullptr, m);
  if (s == ZOXQM_OK) s = _zoxqmcm_Address(&m, replyTo, cm->inbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "search of \"%s\" not answered at %s: status %u", cm->cmName,
                replyTo, static_cast<unsigned>(s));
  zoxqmMsg_Destroy(m);
}

}  // namespace

extern "C" {

void _zoxqmcmPeer_NoteInbox(_zoxqmcmPeer peer) {
  if (peer->inbox == nullptr ||
      _zoxqmSubject_InitFromString(peer->inboxWire, sizeof peer->inboxWire, peer->inbox) < 0)
    peer->inboxWire[0] = peer->inboxWire[1] = 0;
}

zoxqm_bool _zoxqmcmPeer_IsAtInbox(const __zoxqmcmPeer* peer, const zoxqm_u8* wire) {
  const zoxqm_u8* own = peer->inboxWire;
  // The lengths lead both forms: the bytes are compared only when they
  // agree (never past the end of `wire`), and a peer without inbox
  // (length 0) matches nothing.
  const size_t length = (size_t{own[0]} << 8) | own[1];
  return length >= 3 && own[0] == wire[0] && own[1] == wire[1] &&
                 memcmp(own + 2, wire + 2, length - 2) == 0
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

zoxqm_status _zoxqmcmPeer_Create(__zoxqmcmTransport* cm, const char* name, const char* inbox,
                                 _zoxqmcmPeer* out) {
  if (cm == nullptr || cm->peers == nullptr || name == nullptr) return ZOXQM_INVALID_ARG;
  // Names come from other transports' messages: one that could not be a
  // transport's name would make wildcard or system listeners.
  if (!_zoxqmcm_IsValidName(name)) return ZOXQM_INVALID_SUBJECT;
  auto* p = static_cast<_zoxqmcmPeer>(calloc(1, sizeof(__zoxqmcmPeer)));
  if (p == nullptr) return ZOXQM_NO_MEMORY;
  p->cm = cm;
  p->references = 1;
  p->isAllowedToRegister = ZOXQM_TRUE;
  p->willAllowRegistration = ZOXQM_TRUE;
  p->name = copyText(name);
  p->inbox = copyText(inbox);
  _zoxqmcmPeer_NoteInbox(p);
  if (p->name == nullptr || (inbox != nullptr && p->inbox == nullptr) ||
      _zoxqmStringHash_Set(cm->peers, name, p) != ZOXQM_OK) {
    freePeer(p);
    return ZOXQM_NO_MEMORY;
  }
  p->inTable = ZOXQM_TRUE;
  p->contactEstablished = inbox != nullptr ? ZOXQM_TRUE : ZOXQM_FALSE;
  zoxqm_status s = watchInbox(p);
  if (s == ZOXQM_OK)
    s = listen(cm, ZOXQMCM_ACTIVE_PREFIX, name, _zoxqmcm_AnnounceCB, &p->announceId);
  if (s == ZOXQM_OK)
    s = listen(cm, ZOXQMCM_NOT_ACTIVE_PREFIX, name, _zoxqmcmPeer_GoodbyeCB, &p->goodbyeId);
  if (s == ZOXQM_OK) s = _zoxqmcmPeer_WriteRecord(p);
  if (s != ZOXQM_OK) {
    _zoxqmcmPeer_Destroy(p);
    return s;
  }
  if (out != nullptr) *out = p;
  return ZOXQM_OK;
}

_zoxqmcmPeer _zoxqmcmPeer_FindByName(__zoxqmcmTransport* cm, const char* name) {
  if (cm == nullptr || cm->peers == nullptr || name == nullptr) return nullptr;
  void* v = nullptr;
  if (_zoxqmStringHash_Get(cm->peers, name, &v) != ZOXQM_OK) return nullptr;
  return static_cast<_zoxqmcmPeer>(v);
}

void _zoxqmcmPeer_Retain(_zoxqmcmPeer peer) {
  if (peer != nullptr) __atomic_add_fetch(&peer->references, 1, __ATOMIC_ACQ_REL);
}

void _zoxqmcmPeer_Release(_zoxqmcmPeer peer) {
  if (peer == nullptr) return;
  if (__atomic_sub_fetch(&peer->references, 1, __ATOMIC_ACQ_REL) > 0) return;
  if (peer->inTable) {
    // A refusal outlives its last user: the next registration must meet it.
    if (holdsRefusal(peer)) return;
    _zoxqmcmPeer_Destroy(peer);  // takes it out; no reference left to drop
    return;
  }
  freePeer(peer);
}

void _zoxqmcmPeer_Destroy(_zoxqmcmPeer peer) {
  if (peer == nullptr) return;
  __zoxqmcmTransport* cm = peer->cm;
  if (peer->inTable) {
    (void)_zoxqmStringHash_Remove(cm->peers, peer->name);  // present: it is in the table
    peer->inTable = ZOXQM_FALSE;
    _zoxqmcmLedger_DeletePeer(cm, peer);
  }
  dropMonitor(peer);
  peer->isAllowedToRegister = ZOXQM_TRUE;
  peer->willAllowRegistration = ZOXQM_TRUE;
  if (peer->announceId != 0) (void)zoxqmEvent_Destroy(peer->announceId);  // ours: valid
  if (peer->goodbyeId != 0) (void)zoxqmEvent_Destroy(peer->goodbyeId);
  peer->announceId = 0;
  peer->goodbyeId = 0;
  // The table's reference; a refusal kept with none left is freed here.
  if (__atomic_load_n(&peer->references, __ATOMIC_ACQUIRE) <= 0)
    freePeer(peer);
  else
    _zoxqmcmPeer_Release(peer);
}

void _zoxqmcmPeer_DestroyAll(__zoxqmcmTransport* cm) {
  if (cm == nullptr || cm->peers == nullptr) return;
  _zoxqmcmRelay_Forget(cm);
  const char* key = nullptr;
  void* v = nullptr;
  // Destroy removes from the table: take the first entry each time.
  while (_zoxqmStringHash_ResetIterator(cm->peers), _zoxqmStringHash_Next(cm->peers, &key, &v))
    _zoxqmcmPeer_Destroy(static_cast<_zoxqmcmPeer>(v));
  cm->peers = _zoxqmStringHash_Destroy(cm->peers);
}

zoxqm_bool _zoxqmcmPeer_IsIdle(_zoxqmcmPeer peer) {
  if (peer == nullptr) return ZOXQM_FALSE;
  return (!holdsRefusal(peer) && !peer->sendInvitationOnConnect &&
          __atomic_load_n(&peer->references, __ATOMIC_ACQUIRE) <= 1)
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

zoxqm_bool _zoxqmcmPeer_UpdateInstance(_zoxqmcmPeer peer, zoxqm_u32 creation,
                                       zoxqm_u32 incarnation) {
  if (peer->creation == creation && peer->incarnation == incarnation) return ZOXQM_TRUE;
  const zoxqm_u32 c = peer->creation, i = peer->incarnation;
  peer->creation = creation;
  peer->incarnation = incarnation;
  if (_zoxqmcmPeer_WriteRecord(peer) != ZOXQM_OK) {
    peer->creation = c;
    peer->incarnation = i;
  }
  return ZOXQM_FALSE;
}

zoxqm_status _zoxqmcmPeer_UpdateByName(__zoxqmcmTransport* cm, const char* name,
                                       const char* address, zoxqm_bool* moved, _zoxqmcmPeer* out) {
  if (cm == nullptr || cm->peers == nullptr || name == nullptr) return ZOXQM_INVALID_ARG;
  if (moved != nullptr) *moved = ZOXQM_FALSE;
  _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm, name);
  if (p == nullptr) {
    const zoxqm_status s = _zoxqmcmPeer_Create(cm, name, address, &p);
    if (s != ZOXQM_OK) return s;
  }
  if (out != nullptr) *out = p;
  if (address == nullptr) return ZOXQM_OK;
  bool isMove = false;
  if (!p->contactEstablished && p->inbox != nullptr) {
    p->contactEstablished = ZOXQM_TRUE;
    return ZOXQM_OK;
  }
  if (p->inbox == nullptr) {
    isMove = p->contactEstablished &&
             (p->old_inbox == nullptr || strcmp(address, p->old_inbox) != 0) &&
             !sameRoutedTail(address, p->old_inbox);
  } else if (strcmp(p->inbox, address) == 0) {
    p->contactEstablished = ZOXQM_TRUE;
    return ZOXQM_OK;
  } else {
    isMove = !sameRoutedTail(address, p->inbox);
  }
  const zoxqm_status s = takeAddress(p, address);
  if (s != ZOXQM_OK) return s;
  if (!isMove) return ZOXQM_OK;
  p->willAllowRegistration = ZOXQM_TRUE;
  if (p != cm->ra) {
    const zoxqm_status a = _zoxqmcm_GenRegAdv3(cm, p->name, "MOVED", "INFO");
    if (a != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "MOVED advisory of \"%s\" not raised: status %u", p->name,
                  static_cast<unsigned>(a));
  }
  _zoxqmcm_HandleMoved(cm, p);
  if (moved != nullptr) *moved = ZOXQM_TRUE;
  return ZOXQM_OK;
}

void _zoxqmcmPeer_Gone(_zoxqmcmPeer peer) {
  if (peer == nullptr) return;
  __zoxqmcmTransport* cm = peer->cm;
  _zoxqmObjectId_Lock(cm);
  if (_zoxqmcmPeer_FindByName(cm, peer->name) != peer) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  char* inbox = peer->inbox;
  zoxqmInboxMonitor monitor = peer->IBMonitor;
  peer->inbox = nullptr;
  peer->IBMonitor = nullptr;
  if (_zoxqmcmPeer_WriteRecord(peer) != ZOXQM_OK) {
    peer->inbox = inbox;
    peer->IBMonitor = monitor;
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  _zoxqmcmPeer_NoteInbox(peer);
  if (inbox != nullptr) {
    free(peer->old_inbox);
    peer->old_inbox = inbox;
  }
  if (monitor != nullptr) (void)zoxqmInboxMonitor_DestroyEx(monitor, inboxComplete);
  _zoxqmObjectId_Unlock(cm);
}

zoxqm_status _zoxqmcmPeer_SendAreYouThere(_zoxqmcmPeer peer) {
  if (peer == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = peer->cm;
  char subject[512];
  if (!_zoxqmcm_FormatSubject(subject, sizeof subject, ZOXQMCM_SEARCH_PREFIX, peer->name))
    return ZOXQM_INVALID_SUBJECT;
  if (_zoxqmcm_HasRelayAgent(cm)) {
    // Other peers are searched through the relay agent, and only while it
    // is connected; the agent itself only while we want it.
    if (peer == cm->ra) {
      if (cm->raDontWantToConnect) return ZOXQM_OK;
    } else {
      if (!cm->raConnected || cm->ra->inbox == nullptr) return ZOXQM_OK;
      snprintf(subject, sizeof subject, "%s", cm->ra->inbox);
    }
  }
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = _zoxqmcm_BuildAnnounce(cm, pmtAnnounceRequest, peer->name, m);
  if (s == ZOXQM_OK) s = _zoxqmcm_Address(&m, subject, cm->inbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
  return s;
}

zoxqm_status _zoxqmcm_Announce(__zoxqmcmTransport* cm, zoxqm_u32 type) {
  if (cm == nullptr) return ZOXQM_INVALID_ARG;
  char subject[512];
  if (!_zoxqmcm_FormatSubject(subject, sizeof subject, ZOXQMCM_ACTIVE_PREFIX, cm->cmName))
    return ZOXQM_INVALID_SUBJECT;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = _zoxqmcm_BuildAnnounce(cm, type, nullptr, m);
  if (s == ZOXQM_OK) s = _zoxqmcm_Address(&m, subject, cm->inbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
  return s;
}

void _zoxqmcm_HandleMoved(__zoxqmcmTransport* cm, _zoxqmcmPeer peer) {
  if (peer == cm->ra && cm->raConnected) _zoxqmcmRelay_Restart(cm);
  _zoxqmcmListener_PeerMoved(cm, peer);
}

void _zoxqmcm_HandleAnnounce(__zoxqmcmTransport* cm, zoxqmMsg msg) {
  const char* reply = nullptr;
  if (hasWildcards(msg) || zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK || reply == nullptr)
    return;
  const char* code = stringField(msg, "cmtyp");
  const char* name = stringField(msg, "cmnam");
  zoxqmMsgField flagField;
  if (code == nullptr || name == nullptr ||
      zoxqmMsg_GetFieldEx(msg, "cmflg", &flagField, 0) != ZOXQM_OK)
    return;
  const zoxqm_u32 flags = u32Field(msg, "cmflg");
  const _zoxqmcmProtoMsgType type = _zoxqmcmMsgTypeString_GetType(code);
  if (type != pmtAnnounce && type != pmtCollision && type != pmtAnnounceRequest) return;
  if (cm->cmName == nullptr || cm->peers == nullptr) return;  // torn down

  if (strcmp(name, cm->cmName) != 0) {
    _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm, name);
    if (p == nullptr) return;  // only names we deal with count
    bool forced = false;
    if (_zoxqmcm_HasRelayAgent(cm)) {
      const char* on = nullptr;
      const bool broadcast = zoxqmMsg_GetSendSubject(msg, &on) == ZOXQM_OK && on != nullptr &&
                             strncmp(on, "_QMCM.", 6) == 0;
      if (p == cm->ra && broadcast) {
        // Its broadcasts only tell where it is; the search that follows
        // brings the point-to-point answer that counts.
        const bool same = cm->raAddress != nullptr && strcmp(cm->raAddress, reply) == 0;
        if (!same) {
          char* copy = strdup(reply);
          if (copy == nullptr) return;
          free(cm->raAddress);
          cm->raAddress = copy;
        }
        if (same && (cm->raConnected || cm->raDontWantToConnect)) return;
        const zoxqm_status s = _zoxqmcmPeer_SendAreYouThere(p);
        if (s != ZOXQM_OK)
          ZOXQM_TRACE(ZOXQM_TRACE_CM, "search of relay agent \"%s\" not sent: status %u", p->name,
                      static_cast<unsigned>(s));
        return;
      }
      if (p == cm->ra) {
        if (cm->raConnected)
          _zoxqmcmRelay_Heard(cm);
        else
          forced = !cm->raDontWantToConnect;
      } else if (broadcast) {
        return;  // the relay agent relays what counts
      }
    }
    const zoxqm_u32 crt = u32Field(msg, "crt"), inc = u32Field(msg, "inc");
    const zoxqm_u32 oldCreation = p->creation;
    (void)_zoxqmcmPeer_UpdateInstance(p, crt, inc);           // true: unchanged
    if (p->creation != crt || p->incarnation != inc) return;  // the ledger refused it
    if (type == pmtAnnounceRequest) {
      // The peer searches us: it restarted, so whatever address follows is
      // a move.
      _zoxqmcmPeer_Gone(p);
      free(p->old_inbox);
      p->old_inbox = nullptr;
    }
    const zoxqm_bool hadContact = p->contactEstablished;
    zoxqm_bool moved = ZOXQM_FALSE;
    if (_zoxqmcmPeer_UpdateByName(cm, name, reply, &moved, nullptr) != ZOXQM_OK) return;
    if (!hadContact)
      _zoxqmcm_HandleMoved(cm, p);
    else if (!moved && !forced)
      return;
    _zoxqmcmPublisher_PeerAnnounced(cm, p, flags, crt != oldCreation ? ZOXQM_TRUE : ZOXQM_FALSE);
    return;
  }
  if (cm->inbox != nullptr && strcmp(reply, cm->inbox) == 0) return;  // our own
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 && (flags & ZOXQMCM_FLAG_QUEUE) != 0) return;
  if (_zoxqmcm_HasRelayAgent(cm)) {
    const char* reporter = stringField(msg, "ranam");
    if (reporter != nullptr && strcmp(reporter, cm->ra->name) == 0) {
      // The relay agent's report of what it knows as us: a collision only
      // when that is another instance.
      if (u32Field(msg, "crt") == cm->creation && u32Field(msg, "inc") == cm->incarnation) return;
      const zoxqm_status a = _zoxqmcm_GenRegCollisionAdv(cm, cm->cmName, reply);
      if (a != ZOXQM_OK)
        ZOXQM_TRACE(ZOXQM_TRACE_CM, "COLLISION advisory of \"%s\" not raised: status %u",
                    cm->cmName, static_cast<unsigned>(a));
      return;
    }
  }
  const zoxqm_status a = _zoxqmcm_GenRegCollisionAdv(cm, cm->cmName, reply);
  if (a != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "COLLISION advisory of \"%s\" not raised: status %u", cm->cmName,
                static_cast<unsigned>(a));
  // SAM is never answered, so two transports of one name do not loop.
  if (type == pmtAnnounce || type == pmtAnnounceRequest) {
    const zoxqm_status s = _zoxqmcm_Announce(cm, pmtCollision);
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "SAM of \"%s\" not sent: status %u", cm->cmName,
                  static_cast<unsigned>(s));
  }
}

void _zoxqmcm_AnnounceCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmObjectId_IsInvalid(cm)) _zoxqmcm_HandleAnnounce(cm, msg);
  _zoxqmObjectId_Unlock(cm);
}

void _zoxqmcm_AnnounceRequestCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  if (hasWildcards(msg)) return;
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmObjectId_IsInvalid(cm) && !_zoxqmcm_IsWorker(cm)) {
    const char* reply = nullptr;
    if (zoxqmMsg_GetReplySubject(msg, &reply) == ZOXQM_OK && reply != nullptr &&
        strcmp(reply, cm->inbox) != 0)
      answerSearch(cm, reply);
    _zoxqmcm_HandleAnnounce(cm, msg);
  }
  _zoxqmObjectId_Unlock(cm);
}

void _zoxqmcmPeer_GoodbyeCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  if (hasWildcards(msg)) return;
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(msg, &subject) != ZOXQM_OK || subject == nullptr) return;
  const size_t prefix = strlen(ZOXQMCM_NOT_ACTIVE_PREFIX);
  if (strncmp(subject, ZOXQMCM_NOT_ACTIVE_PREFIX, prefix) != 0) return;
  _zoxqmObjectId_Lock(cm);
  _zoxqmcmPeer p =
      _zoxqmObjectId_IsInvalid(cm) ? nullptr : _zoxqmcmPeer_FindByName(cm, subject + prefix);
  if (p != nullptr && (!_zoxqmcm_HasRelayAgent(cm) || p == cm->ra)) {
    dropMonitor(p);
    _zoxqmcmPeer_Gone(p);
    if (p == cm->ra && cm->raConnected) _zoxqmcmRelay_Restart(cm);
  }
  _zoxqmObjectId_Unlock(cm);
}

}  // extern "C"
