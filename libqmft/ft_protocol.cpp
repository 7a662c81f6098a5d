// The fault-tolerance protocol of one member: its messages on
// "_QMFT.<message>.<group>" and on the members' inboxes, the table of peers
// keyed by inbox name, what each message does to the member's counters and
// timers, the parameter check and the peers' timers and inbox monitors.
//
// Every message here is outside input: a peer is whoever claims a reply
// subject, so the handlers only count, time and compare, and a message that
// lacks what a step needs is dropped at that step.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libqm/platform/derror.h"
#include "libqmft/ft_member.hpp"
#include "libqmft/ft_rules.hpp"
#include "zoxqm/transport.h"

namespace zoxqm::ft {
namespace {

// --- peer references

void ftPeerRelease(FtPeer* peer) {
  FtMember* m = peer->member;
  _zoxqmObjectId_Lock(m);
  if (--peer->refCount > 0) {
    _zoxqmObjectId_Unlock(m);
    return;
  }
  free(peer->name);
  free(peer);
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
}

void ftPeerEventGone(zoxqmEvent, void* closure) { ftPeerRelease(static_cast<FtPeer*>(closure)); }
void ftPeerMonitorGone(zoxqmInboxMonitor, void* closure) {
  ftPeerRelease(static_cast<FtPeer*>(closure));
}

void ftPeerDestroyEvent(FtPeer* peer, zoxqmEvent* ev) {
  if (*ev == 0) return;
  const zoxqmEvent id = *ev;
  *ev = 0;
  if (zoxqmEvent_DestroyEx(id, ftPeerEventGone) != ZOXQM_OK) ftPeerRelease(peer);
}

// The peer leaves the active ones: no timers, not losing.
void ftPeerStopTimers(FtPeer* peer) {
  if (peer->losing) {
    peer->losing = false;
    peer->member->numLosing--;
  }
  ftPeerDestroyEvent(peer, &peer->prepTimer);
  ftPeerDestroyEvent(peer, &peer->actTimer);
}

}  // namespace

// --- peer timers and monitor

// No message from an active peer for a preparation interval (repeats).
void ftPeerPrepTimerCB(zoxqmEvent, zoxqmMsg, void* closure) {
  FtPeer* peer = static_cast<FtPeer*>(closure);
  FtMember* m = peer->member;
  _zoxqmObjectId_Lock(m);
  if (!peer->removed && !m->invalid) {
    if (!peer->losing) {
      peer->losing = true;
      m->numLosing++;
    }
    ftEvaluate(m, true, false);
  }
  _zoxqmObjectId_Unlock(m);
}

// No message from an active peer for an activation interval.
void ftPeerActTimerCB(zoxqmEvent, zoxqmMsg, void* closure) {
  FtPeer* peer = static_cast<FtPeer*>(closure);
  FtMember* m = peer->member;
  _zoxqmObjectId_Lock(m);
  if (!peer->removed && !m->invalid) ftPeerGone(peer, true);
  _zoxqmObjectId_Unlock(m);
}

namespace {

// The daemons report the peer's host, session or transport gone.
void ftPeerMonitorCB(zoxqmInboxMonitor, void* closure) {
  FtPeer* peer = static_cast<FtPeer*>(closure);
  FtMember* m = peer->member;
  _zoxqmObjectId_Retain(m);
  _zoxqmObjectId_Lock(m);
  if (!peer->removed && !m->invalid) ftPeerGone(peer, false);
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
}

zoxqmEvent ftPeerTimer(FtPeer* peer, zoxqmEventCallback cb, zoxqm_f64 interval) {
  peer->refCount++;
  zoxqmEvent ev = 0;
  if (zoxqmEvent_CreateTimer(&ev, peer->member->queue, cb, interval, peer) != ZOXQM_OK) {
    peer->refCount--;
    return 0;
  }
  return ev;
}

// --- finding the sender

// The peer that sent `msg`, made when new. False: the message is dropped.
bool ftFindPeer(FtMember* m, zoxqmMsg msg, FtPeer** out, bool* isNew) {
  const char* send = nullptr;
  const char* reply = nullptr;
  if (zoxqmMsg_GetSendSubject(msg, &send) != ZOXQM_OK || send == nullptr ||
      zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK || reply == nullptr)
    return false;
  if (strcmp(reply, m->memberName) == 0 || ftHasWildcard(send)) return false;
  const char* key = ftPeerKey(reply);
  if (key == nullptr) return false;
  void* value = nullptr;
  if (_zoxqmStringHash_Get(m->members, key, &value) == ZOXQM_OK) {
    *out = static_cast<FtPeer*>(value);
    *isNew = false;
    return true;
  }
  if (m->members->nU >= kMaxPeers) {
    if (!m->peerBoundLogged)
      _zoxqm_derror(
          "Fault tolerance group %s: %u members known; messages from further members are "
          "ignored until some leave.",
          m->groupName, kMaxPeers);
    m->peerBoundLogged = true;
    // A standby's SYNC phase purges the peers that do not answer it, as
    // forged names do not; an active member keeps its table as it is.
    if (m->syncEndTimer == 0) (void)ftStartSync(m);
    return false;
  }
  if (m->members->nU < kMaxPeers / 2) m->peerBoundLogged = false;
  FtPeer* peer = static_cast<FtPeer*>(calloc(1, sizeof(FtPeer)));
  if (peer == nullptr) return false;
  peer->name = strdup(key);
  if (peer->name == nullptr || _zoxqmStringHash_Set(m->members, key, peer) != ZOXQM_OK) {
    free(peer->name);
    free(peer);
    return false;
  }
  peer->refCount = 1;  // the table's
  peer->member = m;
  _zoxqmObjectId_Retain(m);
  // An inbox that does not decode (the process transport's "_INBOX.<n>")
  // cannot be watched: such a peer is kept, and its loss is learnt from
  // STOP or its silence.
  peer->refCount++;
  const zoxqm_status s = zoxqmInboxMonitor_Create(&peer->ibMonitor, m->queue, ftPeerMonitorCB,
                                                  m->transport, key, peer);
  if (s != ZOXQM_OK) {
    peer->refCount--;
    peer->ibMonitor = nullptr;
    if (s != ZOXQM_INVALID_SUBJECT) {
      ftPeerDestroy(peer);
      return false;
    }
  }
  peer->responding = true;
  m->numMembers++;
  *out = peer;
  *isNew = true;
  return true;
}

// A sign of life from the peer and its parameters. True when its weight
// changed (the ranking is then recomputed).
bool ftCheckParams(zoxqmMsg msg, FtMember* m, FtPeer* peer) {
  peer->responding = true;
  if (peer->prepTimer != 0)
    (void)zoxqmEvent_ResetTimerInterval(peer->prepTimer, m->pendingInterval);
  if (peer->actTimer != 0) (void)zoxqmEvent_ResetTimerInterval(peer->actTimer, m->activateInterval);
  zoxqm_u16 weight = 0;
  if (zoxqmMsg_GetU16Ex(msg, "WEIGHT", &weight, 0) != ZOXQM_OK) return false;
  bool changed = false;
  if (weight != peer->weight) {
    peer->weight = weight;
    ftRecomputeRanks(m, false);
    changed = true;
  }
  FtParams theirs{};
  if (zoxqmMsg_GetU32Ex(msg, "HB_INTERVAL", &theirs.hb, 0) != ZOXQM_OK ||
      zoxqmMsg_GetU32Ex(msg, "PEND_INTERVAL", &theirs.pend, 0) != ZOXQM_OK ||
      zoxqmMsg_GetU32Ex(msg, "ACT_INTERVAL", &theirs.act, 0) != ZOXQM_OK ||
      zoxqmMsg_GetU16Ex(msg, "MAX_ACTIVES", &theirs.maxActives, 0) != ZOXQM_OK)
    return changed;
  const FtParams own{ftMillis(m->hbInterval), ftMillis(m->pendingInterval),
                     ftMillis(m->activateInterval), m->maxActives};
  const FtMismatch mismatch = ftCompareParams(own, theirs);
  if (mismatch.cls != nullptr) ftAdvisory(m, mismatch.cls, "PARAM_MISMATCH", mismatch.description);
  return changed;
}

}  // namespace

// --- handlers

// The member behind a group subject's message, locked; nullptr (nothing
// locked) for a wildcard send subject or a destroyed member.
FtMember* ftEnterGroupHandler(zoxqmMsg msg, void* closure) {
  const char* send = nullptr;
  if (msg == nullptr || zoxqmMsg_GetSendSubject(msg, &send) != ZOXQM_OK || send == nullptr ||
      ftHasWildcard(send))
    return nullptr;
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (m->invalid) {
    _zoxqmObjectId_Unlock(m);
    return nullptr;
  }
  return m;
}

namespace {

void ftSendDirectStatus(FtMember* m, const FtPeer* peer) {
  (void)ftSendProtocolMessage(m, peer->name, kWithParams | kDirect);  // best effort answer
}

}  // namespace

void ftActiveHandler(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMember* m = ftEnterGroupHandler(msg, closure);
  if (m == nullptr) return;
  FtPeer* peer = nullptr;
  bool isNew = false;
  if (ftFindPeer(m, msg, &peer, &isNew)) {
    if (isNew) (void)ftSendProtocolMessage(m, "STATUS", kWithParams);
    (void)ftCheckParams(msg, m, peer);
    if (peer->actTimer == 0) {
      peer->actTimer = ftPeerTimer(peer, ftPeerActTimerCB, m->activateInterval);
      if (peer->actTimer == 0) {
        ftDisableMember(m);
        _zoxqmObjectId_Unlock(m);
        return;
      }
      m->numActives++;
      if (m->pendingInterval != 0)
        peer->prepTimer = ftPeerTimer(peer, ftPeerPrepTimerCB, m->pendingInterval);
      if (peer->weight != 0) {
        if (m->numActives > m->maxActives && ftIsActive(m) && m->numBetter < m->maxActives)
          ftAdvisory(m, "WARN", "TOO_MANY_ACTIVE", nullptr);
        if (m->minActWeight == 0 || m->minActWeight > peer->weight) m->minActWeight = peer->weight;
      }
    } else if (peer->losing) {
      peer->losing = false;
      m->numLosing--;
    }
    if (ftIsActive(m) && m->numActives > m->maxActives && m->numBetter >= m->maxActives)
      ftDeactivate(m);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftActiveStopHandler(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMember* m = ftEnterGroupHandler(msg, closure);
  if (m == nullptr) return;
  FtPeer* peer = nullptr;
  bool isNew = false;
  if (ftFindPeer(m, msg, &peer, &isNew)) {
    ftPeerStopTimers(peer);
    ftRecomputeRanks(m, false);
    ftEvaluate(m, false, false);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftStopHandler(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMember* m = ftEnterGroupHandler(msg, closure);
  if (m == nullptr) return;
  FtPeer* peer = nullptr;
  bool isNew = false;
  if (ftFindPeer(m, msg, &peer, &isNew)) ftPeerGone(peer, false);
  _zoxqmObjectId_Unlock(m);
}

void ftStatusHandler(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMember* m = ftEnterGroupHandler(msg, closure);
  if (m == nullptr) return;
  FtPeer* peer = nullptr;
  bool isNew = false;
  if (ftFindPeer(m, msg, &peer, &isNew)) {
    ftSendDirectStatus(m, peer);
    if (ftCheckParams(msg, m, peer)) ftEvaluate(m, false, false);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftSyncHandler(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMember* m = ftEnterGroupHandler(msg, closure);
  if (m == nullptr) return;
  FtPeer* peer = nullptr;
  bool isNew = false;
  if (ftFindPeer(m, msg, &peer, &isNew)) {
    if (!ftStartSync(m)) ftSendDirectStatus(m, peer);
    (void)ftCheckParams(msg, m, peer);
  }
  _zoxqmObjectId_Unlock(m);
}

void ftInboxHandler(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  FtPeer* peer = nullptr;
  bool isNew = false;
  if (!m->invalid && msg != nullptr && ftFindPeer(m, msg, &peer, &isNew) &&
      ftCheckParams(msg, m, peer))
    ftEvaluate(m, false, false);
  _zoxqmObjectId_Unlock(m);
}

zoxqm_status ftSendProtocolMessage(FtMember* m, const char* name, int flags) {
  zoxqmMsg msg = nullptr;
  if (zoxqmMsg_CreateEx(&msg, 256) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  char subject[kSubjectBuffer];
  const int n = (flags & kDirect) != 0
                    ? snprintf(subject, sizeof subject, "%s", name)
                    : snprintf(subject, sizeof subject, "_QMFT.%s.%s", name, m->groupName);
  zoxqm_status s =
      n >= 0 && n < static_cast<int>(sizeof subject) ? ZOXQM_OK : ZOXQM_INVALID_SUBJECT;
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(msg, subject);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(msg, m->memberName);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "WEIGHT", m->weight, 0);
  if (s == ZOXQM_OK && (flags & kWithParams) != 0) {
    s = zoxqmMsg_AddU32Ex(msg, "MAX_ACTIVES", m->maxActives, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "HB_INTERVAL", ftMillis(m->hbInterval), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "PEND_INTERVAL", ftMillis(m->pendingInterval), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "ACT_INTERVAL", ftMillis(m->activateInterval), 0);
  }
  if (s == ZOXQM_OK) (void)zoxqmTransport_Send(m->transport, msg);  // loss is the protocol's job
  zoxqmMsg_Destroy(msg);
  if (s != ZOXQM_OK && (flags & kNoDisable) == 0) ftDisableMember(m);
  return s;
}

zoxqm_status ftStartListening(FtMember* m) {
  struct Listener {
    zoxqmEvent* slot;
    const char* message;  // nullptr: the member's own inbox
    zoxqmEventCallback cb;
  };
  const Listener listeners[] = {
      {&m->inboxLsn, nullptr, ftInboxHandler},
      {&m->startLsn, "START", ftStatusHandler},
      {&m->syncLsn, "SYNC", ftSyncHandler},
      {&m->stopLsn, "STOP", ftStopHandler},
      {&m->statLsn, "STATUS", ftStatusHandler},
      {&m->hbLsn, "ACTIVE_HB", ftActiveHandler},
      {&m->actStartLsn, "ACTIVE_START", ftActiveHandler},
      {&m->actStopLsn, "ACTIVE_STOP", ftActiveStopHandler},
  };
  zoxqm_status s = ZOXQM_OK;
  for (const Listener& l : listeners) {
    char subject[kSubjectBuffer];
    const char* text = m->memberName;
    if (l.message != nullptr) {
      const int n = snprintf(subject, sizeof subject, "_QMFT.%s.%s", l.message, m->groupName);
      if (n < 0 || n >= static_cast<int>(sizeof subject)) return ZOXQM_INVALID_SUBJECT;
      text = subject;
    }
    *l.slot = ftCreateListener(m, l.cb, m->transport, text, &s);
    if (s != ZOXQM_OK) return s;
  }
  if (m->pendingInterval != 0) {
    m->initPrepTimer = ftCreateTimer(m, ftInitPrepTimerCB, m->pendingInterval);
    if (m->initPrepTimer == 0) return ZOXQM_NO_MEMORY;
  }
  m->initEndTimer = ftCreateTimer(m, ftInitEndTimerCB, m->activateInterval);
  if (m->initEndTimer == 0) return ZOXQM_NO_MEMORY;
  return ftSendProtocolMessage(m, "START", kWithParams | kNoDisable);
}

void ftPeerDestroy(FtPeer* peer) {
  FtMember* m = peer->member;
  peer->removed = true;
  ftPeerStopTimers(peer);
  if (peer->ibMonitor != nullptr) {
    zoxqmInboxMonitor mon = peer->ibMonitor;
    peer->ibMonitor = nullptr;
    (void)zoxqmInboxMonitor_DestroyEx(mon, ftPeerMonitorGone);  // only NULL fails
  }
  (void)_zoxqmStringHash_Remove(m->members, peer->name);  // the key is there
  ftPeerRelease(peer);
}

void ftPeerGone(FtPeer* peer, bool skip) {
  FtMember* m = peer->member;
  ftPeerDestroy(peer);
  ftRecomputeRanks(m, false);
  if (m->initEndTimer != 0 && m->initPrepTimer == 0) {
    ftEvaluate(m, true, skip);
    if (m->invalid) return;
    skip = true;
  }
  if (m->syncEndTimer != 0 && m->syncPrepTimer == 0) {
    ftEvaluate(m, true, skip);
    skip = true;
  }
  ftEvaluate(m, false, skip);
  if (!m->invalid) (void)ftStartSync(m);
}

}  // namespace zoxqm::ft
