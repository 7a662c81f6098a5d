// The fault-tolerance member's public calls: creation with its checks,
// destroy, the getters and the weight, and the transport hooks that bring
// a lost or restored daemon link and the transport's end to the member.
#include "libqmft/ft_member.hpp"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "libqm/trace.h"
#include "libqmft/ft_rules.hpp"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace zoxqm::ft {
namespace {

void ftEventGone(zoxqmEvent, void* closure) { _zoxqmObjectId_ReleaseEx(closure, ZOXQM_FALSE); }

char* ftCopy(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// The record's last reference: the strings and the table go, then the
// owner hears that the member is gone.
void ftMemberFree(void* object) {
  FtMember* m = static_cast<FtMember*>(object);
  const zoxqmftMember id = m->obj.id;
  const zoxqmftMemberOnComplete done = m->completeCB;
  void* closure = const_cast<void*>(m->arg);
  free(m->groupName);
  free(m->memberName);
  free(m->disconnectInbox);
  free(m->reconnectInbox);
  _zoxqmStringHash_Destroy(m->members);
  free(m);
  if (done != nullptr) done(id, closure);
}

void ftDestroyHook(zoxqmTransportHook* hook) {
  if (*hook == nullptr) return;
  zoxqmTransportHook h = *hook;
  *hook = nullptr;
  (void)zoxqmTransportHook_Destroy(h);  // only fails for NULL
}

// Everything the member made, for destroy and for a failed creation.
void ftTearDown(FtMember* m) {
  ftDestroyEvent(m, &m->disconnectLsn);
  ftDestroyEvent(m, &m->reconnectLsn);
  ftDestroyHook(&m->disconnectHook);
  ftDestroyHook(&m->reconnectHook);
  ftDestroyHook(&m->beforeSessionEndHook);
  ftStopProtocol(m);
}

zoxqmftMember idOf(void* closure) {
  return static_cast<zoxqmftMember>(reinterpret_cast<uintptr_t>(closure));
}

// The link hooks run on the transport's threads: each only posts an empty
// message to an inbox of the process transport, whose listener then does
// the work on the member's queue.
zoxqm_status ftPostToInbox(void* closure, bool reconnect) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(idOf(closure), ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_FALSE, 0) != ZOXQM_OK)
    return ZOXQM_OK;
  FtMember* m = static_cast<FtMember*>(p);
  zoxqmMsg msg = nullptr;
  if (zoxqmMsg_Create(&msg) == ZOXQM_OK) {
    if (zoxqmMsg_SetSendSubject(msg, reconnect ? m->reconnectInbox : m->disconnectInbox) ==
        ZOXQM_OK)
      (void)zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, msg);  // nothing to do on failure
    zoxqmMsg_Destroy(msg);
  }
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status ftDisconnectHook(zoxqmTransport, zoxqmMsg*, void* closure) {
  return ftPostToInbox(closure, false);
}
zoxqm_status ftReconnectHook(zoxqmTransport, zoxqmMsg*, void* closure) {
  return ftPostToInbox(closure, true);
}

// The transport begins to go: the group hears STOP at once, on the
// destroying thread.
zoxqm_status ftBeforeDestroyHook(zoxqmTransport, zoxqmMsg*, void* closure) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(idOf(closure), ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_TRUE, 0) != ZOXQM_OK)
    return ZOXQM_OK;
  FtMember* m = static_cast<FtMember*>(p);
  if (!m->invalid && m->beforeSessionEndHook != nullptr) {
    ftDestroyHook(&m->beforeSessionEndHook);
    (void)ftSendProtocolMessage(m, "STOP", 0);  // a member with no message still stops
    ftStopProtocol(m);
  }
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
  return ZOXQM_OK;
}

// The daemon link is gone: an active member deactivates and forgets the
// group; the reconnect starts over.
void ftDisconnectCB(zoxqmEvent, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  if (!m->invalid) {
    if (ftIsActive(m)) ftDeactivate(m);
    if (!m->invalid) {
      ftStopProtocol(m);
      m->numActives = m->numBetter = m->numMembers = m->numLosing = 0;
      m->minActWeight = m->numBetterResponding = 0;
    }
  }
  _zoxqmObjectId_Unlock(m);
}

void ftReconnectCB(zoxqmEvent, zoxqmMsg, void* closure) {
  FtMember* m = static_cast<FtMember*>(closure);
  _zoxqmObjectId_Lock(m);
  // A reconnect without the disconnect first (a quick flap) keeps what runs.
  if (!m->invalid && m->initEndTimer == 0 && m->startLsn == 0) {
    if (ftStartListening(m) != ZOXQM_OK) ftDisableMember(m);
  }
  _zoxqmObjectId_Unlock(m);
}

// Client libraries below 6.7 lack what the member needs; an unreadable
// version text is let through.
bool ftVersionTooOld() {
  const char* v = zoxqm_Version();
  unsigned major = 0;
  unsigned minor = 0;
  if (v == nullptr || sscanf(v, "%u.%u", &major, &minor) != 2) return false;
  return major < 6 || (major == 6 && minor < 7);
}

zoxqm_status ftCheckArgs(zoxqmftMember* member, zoxqmQueue queue, zoxqmftMemberCallback callback,
                         zoxqmTransport transport, const char* groupName, zoxqm_u16 activeGoal,
                         zoxqm_f64 hb, zoxqm_f64 prep, zoxqm_f64 act) {
  if (ftVersionTooOld()) return ZOXQM_VERSION_MISMATCH;
  // A group with a wildcard could never hear itself: refused with the
  // other bad names.
  if (member == nullptr || groupName == nullptr || groupName[0] == '\0' ||
      ftHasWildcard(groupName) || activeGoal == 0 || !(hb > 0) || !(prep >= 0) || !(act > 0))
    return ZOXQM_INVALID_ARG;
  if (callback == nullptr) return ZOXQM_INVALID_CALLBACK;
  if (!(hb < act) || (prep != 0 && !(hb < prep && prep < act))) return ZOXQM_INVALID_ARG;
  if (_zoxqmObjectId_Verify(queue, ZOXQM_OBJ_QUEUE) != ZOXQM_OK) return ZOXQM_INVALID_QUEUE;
  if (_zoxqmObjectId_Verify(transport, ZOXQM_OBJ_TRANSPORT) != ZOXQM_OK)
    return ZOXQM_INVALID_TRANSPORT;
  return ZOXQM_OK;
}

// Inboxes and copies; the record is not registered yet.
zoxqm_status ftMakeNames(FtMember* m, const char* groupName) {
  char inbox[kSubjectBuffer];
  char disconnectInbox[kSubjectBuffer];
  char reconnectInbox[kSubjectBuffer];
  zoxqm_status s = zoxqmTransport_CreateInbox(m->transport, inbox, sizeof inbox);
  if (s == ZOXQM_OK)
    s = zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, disconnectInbox,
                                   sizeof disconnectInbox);
  if (s == ZOXQM_OK)
    s = zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, reconnectInbox, sizeof reconnectInbox);
  if (s != ZOXQM_OK) return s;
  m->memberName = ftCopy(inbox);
  m->disconnectInbox = ftCopy(disconnectInbox);
  m->reconnectInbox = ftCopy(reconnectInbox);
  m->groupName = ftCopy(groupName);
  m->members = _zoxqmStringHash_Create(8);
  if (m->memberName == nullptr || m->disconnectInbox == nullptr || m->reconnectInbox == nullptr ||
      m->groupName == nullptr || m->members == nullptr)
    return ZOXQM_NO_MEMORY;
  return ZOXQM_OK;
}

// Steps that need the registered, locked record: the protocol, the link
// listeners and the hooks.
zoxqm_status ftStart(FtMember* m) {
  zoxqm_status s = ftStartListening(m);
  if (s != ZOXQM_OK) return s;
  m->disconnectLsn =
      ftCreateListener(m, ftDisconnectCB, ZOXQM_PROCESS_TRANSPORT, m->disconnectInbox, &s);
  if (s != ZOXQM_OK) return s;
  m->reconnectLsn =
      ftCreateListener(m, ftReconnectCB, ZOXQM_PROCESS_TRANSPORT, m->reconnectInbox, &s);
  if (s != ZOXQM_OK) return s;
  void* idClosure = reinterpret_cast<void*>(static_cast<uintptr_t>(m->obj.id));
  s = zoxqmTransportHook_CreateDisconnectHook(&m->disconnectHook, m->transport, ftDisconnectHook,
                                              idClosure);
  if (s == ZOXQM_OK)
    s = zoxqmTransportHook_CreateReconnectHook(&m->reconnectHook, m->transport, ftReconnectHook,
                                               idClosure);
  if (s == ZOXQM_OK)
    s = zoxqmTransportHook_CreateBeforeDestroyHook(&m->beforeSessionEndHook, m->transport,
                                                   ftBeforeDestroyHook, idClosure);
  return s;
}

// A member looked up for a call: unknown ids are ZOXQM_INVALID_ARG.
zoxqm_status ftLookup(zoxqmftMember member, FtMember** m, bool lock, int remove = 0) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(member, ZOXQM_OBJ_FT_MEMBER, &p, lock ? ZOXQM_TRUE : ZOXQM_FALSE,
                           remove) != ZOXQM_OK)
    return ZOXQM_INVALID_ARG;
  *m = static_cast<FtMember*>(p);
  return ZOXQM_OK;
}

// The delayed step of a weight change, on the member's queue.
void ftWeightTimerCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  (void)zoxqmEvent_DestroyEx(ev, nullptr);  // one shot; it is ours and live
  FtMember* m = nullptr;
  if (ftLookup(idOf(closure), &m, true) != ZOXQM_OK) return;
  if (!m->invalid && ftSendProtocolMessage(m, "STATUS", kWithParams) == ZOXQM_OK) {
    ftRecomputeRanks(m, false);
    ftEvaluate(m, false, false);
  }
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
}

}  // namespace

zoxqmEvent ftCreateListener(FtMember* m, zoxqmEventCallback cb, zoxqmTransport transport,
                            const char* subject, zoxqm_status* status) {
  _zoxqmObjectId_Retain(m);
  zoxqmEvent ev = 0;
  *status = zoxqmEvent_CreateListener(&ev, m->queue, cb, transport, subject, m);
  if (*status != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
    return 0;
  }
  return ev;
}

zoxqmEvent ftCreateTimer(FtMember* m, zoxqmEventCallback cb, zoxqm_f64 interval) {
  _zoxqmObjectId_Retain(m);
  zoxqmEvent ev = 0;
  if (zoxqmEvent_CreateTimer(&ev, m->queue, cb, interval, m) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
    return 0;
  }
  return ev;
}

void ftDestroyEvent(FtMember* m, zoxqmEvent* ev) {
  if (*ev == 0) return;
  const zoxqmEvent id = *ev;
  *ev = 0;
  // The completion gives the event's reference back; an event that is
  // already gone (its queue destroyed it) gives it back here.
  if (zoxqmEvent_DestroyEx(id, ftEventGone) != ZOXQM_OK) _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
}

void ftStopProtocol(FtMember* m) {
  for (zoxqmEvent* ev :
       {&m->hbTimer, &m->initPrepTimer, &m->syncPrepTimer, &m->prepCBTimer, &m->initEndTimer,
        &m->syncEndTimer, &m->inboxLsn, &m->startLsn, &m->stopLsn, &m->syncLsn, &m->statLsn,
        &m->hbLsn, &m->actStartLsn, &m->actStopLsn})
    ftDestroyEvent(m, ev);
  m->called_prep_cb = ZOXQM_FALSE;
  if (m->members == nullptr) return;
  for (;;) {
    void* value = nullptr;
    _zoxqmStringHash_ResetIterator(m->members);
    if (!_zoxqmStringHash_Next(m->members, nullptr, &value)) break;
    ftPeerDestroy(static_cast<FtPeer*>(value));
  }
}

bool ftCallUser(FtMember* m, zoxqmftAction action) {
  const zoxqmftMemberCallback cb = m->userCB;
  const zoxqmftMember id = m->obj.id;
  _zoxqmObjectId_Unlock(m);
  cb(id, m->groupName, action, const_cast<void*>(m->arg));
  _zoxqmObjectId_Lock(m);
  return !m->invalid;
}

void ftAdvisory(FtMember* m, const char* cls, const char* name, const char* description) {
  char full[kSubjectBuffer];
  if (snprintf(full, sizeof full, "%s.%s", name, m->groupName) >= static_cast<int>(sizeof full))
    return;
  (void)zoxqmTransport_SendAdvisory(m->transport, cls, "QMFT", full, description);  // best effort
}

}  // namespace zoxqm::ft

using namespace zoxqm::ft;

extern "C" {

zoxqm_status zoxqmftMember_Create(zoxqmftMember* member, zoxqmQueue queue,
                                  zoxqmftMemberCallback callback, zoxqmTransport transport,
                                  const char* groupName, zoxqm_u16 weight, zoxqm_u16 activeGoal,
                                  zoxqm_f64 heartbeatInterval, zoxqm_f64 preparationInterval,
                                  zoxqm_f64 activationInterval, const void* closure) {
  zoxqm_status s = ftCheckArgs(member, queue, callback, transport, groupName, activeGoal,
                               heartbeatInterval, preparationInterval, activationInterval);
  if (s != ZOXQM_OK) return s;
  FtMember* m = static_cast<FtMember*>(malloc(sizeof(FtMember)));
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(m, sizeof(FtMember), ZOXQM_OBJ_FT_MEMBER, ftMemberFree) !=
      ZOXQM_OK) {
    free(m);
    return ZOXQM_NO_MEMORY;
  }
  m->transport = transport;
  m->queue = queue;
  m->weight = weight;
  m->maxActives = activeGoal;
  m->hbInterval = heartbeatInterval;
  m->pendingInterval = preparationInterval;
  m->activateInterval = activationInterval;
  m->userCB = callback;
  m->arg = closure;
  m->numMembers = 1;
  s = ftMakeNames(m, groupName);
  if (s == ZOXQM_OK && _zoxqmObjectId_Set(m, member) != ZOXQM_OK) s = ZOXQM_NO_MEMORY;
  if (s != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);  // unregistered: frees it
    return s;
  }
  // Registered: the table holds the record's reference; this call holds
  // one more until it returns.
  _zoxqmObjectId_Retain(m);
  _zoxqmObjectId_Lock(m);
  if (ftStart(m) != ZOXQM_OK) {
    (void)_zoxqmObjectId_RemoveObject(m);  // it is in its table: cannot fail
    m->invalid = ZOXQM_TRUE;
    ftTearDown(m);
    *member = 0;
    _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
    _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);  // the table's
    return ZOXQM_INIT_FAILURE;
  }
  ZOXQM_TRACE(ZOXQM_TRACE_FT,
              "zoxqmftMember_Create(%u, %u, %p, %u, \"%s\", %u, %u, %f, %f, %f, %p)", *member,
              queue, reinterpret_cast<void*>(callback), transport, groupName, weight, activeGoal,
              heartbeatInterval, preparationInterval, activationInterval, closure);
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMember_DestroyEx(zoxqmftMember member, zoxqmftMemberOnComplete completeCB) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_DestroyEx(%u, %p)", member,
              reinterpret_cast<void*>(completeCB));
  FtMember* m = nullptr;
  if (ftLookup(member, &m, true, ZOXQM_OBJID_REMOVE) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  if (m->beforeSessionEndHook != nullptr) {
    ftDestroyHook(&m->beforeSessionEndHook);
    (void)ftSendProtocolMessage(m, "STOP", 0);  // the peers' timers catch a lost STOP
  }
  m->completeCB = completeCB;
  m->invalid = ZOXQM_TRUE;
  ftTearDown(m);
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMember_Destroy(zoxqmftMember member) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_Destroy(%u)", member);
  return zoxqmftMember_DestroyEx(member, nullptr);
}

zoxqm_status zoxqmftMember_GetQueue(zoxqmftMember member, zoxqmQueue* queue) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_GetQueue(%u, %p)", member, static_cast<void*>(queue));
  FtMember* m = nullptr;
  if (queue == nullptr || ftLookup(member, &m, false) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  *queue = m->queue;
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMember_GetTransport(zoxqmftMember member, zoxqmTransport* transport) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_GetTransport(%u, %p)", member,
              static_cast<void*>(transport));
  FtMember* m = nullptr;
  if (transport == nullptr || ftLookup(member, &m, false) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  *transport = m->transport;
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMember_GetGroupName(zoxqmftMember member, const char** groupName) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_GetGroupName(%u, %p)", member,
              static_cast<const void*>(groupName));
  FtMember* m = nullptr;
  if (groupName == nullptr || ftLookup(member, &m, false) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  *groupName = m->groupName;
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMember_GetWeight(zoxqmftMember member, zoxqm_u16* weight) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_GetWeight(%u, %p)", member,
              static_cast<void*>(weight));
  FtMember* m = nullptr;
  if (weight == nullptr || ftLookup(member, &m, true) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  *weight = m->weight;
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMember_SetWeight(zoxqmftMember member, zoxqm_u16 weight) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmftMember_SetWeight(%u, %u)", member, weight);
  FtMember* m = nullptr;
  if (ftLookup(member, &m, true) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  zoxqm_status s = ZOXQM_OK;
  if (weight != m->weight) {
    m->weight = weight;
    zoxqmEvent ev = 0;
    s = zoxqmEvent_CreateTimer(&ev, m->queue, ftWeightTimerCB, 0,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(member)));
  }
  _zoxqmObjectId_ReleaseEx(m, ZOXQM_TRUE);
  return s;
}

const char* zoxqmft_Version(void) {
  ZOXQM_TRACE(ZOXQM_TRACE_FT, "zoxqmft_Version()");
  return "8.4.5";
}

}  // extern "C"
