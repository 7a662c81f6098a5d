// The project's own fault-tolerance monitor: it counts a group's active
// members without joining the group. Members that say ACTIVE_START or
// ACTIVE_HB count (keyed by reply subject, with the routed-tail rule of the
// members), each with a timer of the lost interval that every message from
// it restarts; ACTIVE_STOP, STOP or the timer take one out. The callback
// runs on the monitor's queue, with the monitor's lock let go, whenever the
// count differs from the last one reported.
//
// Record: object type 201, the owner's closure in `arg` (the Java bindings
// read it there). Every listener holds a reference on the record, every
// peer one too, and every peer timer one on its peer, until their destroys
// complete; the completion callback runs when the record is freed.
#include "libqmft/ft_monitor.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "libqm/containers/strhash.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqmft/ft_rules.hpp"
#include "zoxqm/event.h"
#include "zoxqm/ft.h"
#include "zoxqm/msg.h"

namespace zoxqm::ft {
namespace {

struct MonitorPeer {
  FtMonitor* monitor;  // one reference on it
  char* name;
  zoxqmEvent lostTimer;
  int refs;  // the table's and the timer's; under the monitor lock
};

void peerRelease(MonitorPeer* p) {
  FtMonitor* mon = p->monitor;
  _zoxqmObjectId_Lock(mon);
  if (--p->refs > 0) {
    _zoxqmObjectId_Unlock(mon);
    return;
  }
  free(p->name);
  free(p);
  _zoxqmObjectId_ReleaseEx(mon, ZOXQM_TRUE);
}

void peerTimerGone(zoxqmEvent, void* closure) { peerRelease(static_cast<MonitorPeer*>(closure)); }
void monitorEventGone(zoxqmEvent, void* closure) { _zoxqmObjectId_ReleaseEx(closure, ZOXQM_FALSE); }

void removePeer(MonitorPeer* p) {
  FtMonitor* mon = p->monitor;
  if (p->lostTimer != 0) {
    const zoxqmEvent ev = p->lostTimer;
    p->lostTimer = 0;
    if (zoxqmEvent_DestroyEx(ev, peerTimerGone) != ZOXQM_OK) peerRelease(p);
  }
  (void)_zoxqmStringHash_Remove(mon->peers, p->name);  // the key is there
  peerRelease(p);
}

// Reports a changed count; the lock is let go around the callback.
void report(FtMonitor* mon) {
  const zoxqm_u32 count = mon->peers->nU;
  if (count == mon->reported || mon->invalid) return;
  mon->reported = count;
  const zoxqmftMonitor id = mon->obj.id;
  _zoxqmObjectId_Unlock(mon);
  mon->callback(id, mon->groupName, count, const_cast<void*>(mon->arg));
  _zoxqmObjectId_Lock(mon);
}

void lostTimerCB(zoxqmEvent, zoxqmMsg, void* closure) {
  MonitorPeer* p = static_cast<MonitorPeer*>(closure);
  FtMonitor* mon = p->monitor;
  _zoxqmObjectId_Retain(mon);
  _zoxqmObjectId_Lock(mon);
  if (!mon->invalid && p->lostTimer != 0) {
    removePeer(p);
    report(mon);
  }
  _zoxqmObjectId_ReleaseEx(mon, ZOXQM_TRUE);
}

// The key of the member that sent `msg`, or nullptr to drop it.
const char* senderKey(zoxqmMsg msg) {
  const char* send = nullptr;
  const char* reply = nullptr;
  if (msg == nullptr || zoxqmMsg_GetSendSubject(msg, &send) != ZOXQM_OK || send == nullptr ||
      ftHasWildcard(send) || zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK || reply == nullptr)
    return nullptr;
  return ftPeerKey(reply);
}

void activeCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMonitor* mon = static_cast<FtMonitor*>(closure);
  const char* key = senderKey(msg);
  if (key == nullptr) return;
  _zoxqmObjectId_Lock(mon);
  void* value = nullptr;
  if (!mon->invalid) {
    if (_zoxqmStringHash_Get(mon->peers, key, &value) == ZOXQM_OK) {
      (void)zoxqmEvent_ResetTimerInterval(static_cast<MonitorPeer*>(value)->lostTimer,
                                          mon->lostInterval);  // the timer is live
    } else {
      MonitorPeer* p = static_cast<MonitorPeer*>(calloc(1, sizeof(MonitorPeer)));
      if (p != nullptr) {
        p->monitor = mon;
        p->name = strdup(key);
      }
      if (p != nullptr && p->name != nullptr &&
          zoxqmEvent_CreateTimer(&p->lostTimer, mon->queue, lostTimerCB, mon->lostInterval, p) ==
              ZOXQM_OK) {
        p->refs = 2;
        _zoxqmObjectId_Retain(mon);
        if (_zoxqmStringHash_Set(mon->peers, key, p) != ZOXQM_OK) {
          // Without memory the member is not counted; its next message tries again.
          p->refs = 1;
          const zoxqmEvent ev = p->lostTimer;
          p->lostTimer = 0;
          if (zoxqmEvent_DestroyEx(ev, peerTimerGone) != ZOXQM_OK) peerRelease(p);
        }
      } else if (p != nullptr) {
        free(p->name);
        free(p);
      }
      report(mon);
    }
  }
  _zoxqmObjectId_Unlock(mon);
}

void inactiveCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  FtMonitor* mon = static_cast<FtMonitor*>(closure);
  const char* key = senderKey(msg);
  if (key == nullptr) return;
  _zoxqmObjectId_Lock(mon);
  void* value = nullptr;
  if (!mon->invalid && _zoxqmStringHash_Get(mon->peers, key, &value) == ZOXQM_OK) {
    removePeer(static_cast<MonitorPeer*>(value));
    report(mon);
  }
  _zoxqmObjectId_Unlock(mon);
}

void monitorFree(void* object) {
  FtMonitor* mon = static_cast<FtMonitor*>(object);
  const zoxqmftMonitor id = mon->obj.id;
  const zoxqmftMonitorOnComplete done = mon->completeCB;
  void* closure = const_cast<void*>(mon->arg);
  free(mon->groupName);
  _zoxqmStringHash_Destroy(mon->peers);
  free(mon);
  if (done != nullptr) done(id, closure);
}

void destroyListener(FtMonitor* mon, zoxqmEvent* ev) {
  if (*ev == 0) return;
  const zoxqmEvent id = *ev;
  *ev = 0;
  if (zoxqmEvent_DestroyEx(id, monitorEventGone) != ZOXQM_OK)
    _zoxqmObjectId_ReleaseEx(mon, ZOXQM_FALSE);
}

void tearDown(FtMonitor* mon) {
  for (zoxqmEvent* ev : {&mon->hbLsn, &mon->actStartLsn, &mon->actStopLsn, &mon->stopLsn})
    destroyListener(mon, ev);
  for (;;) {
    void* value = nullptr;
    _zoxqmStringHash_ResetIterator(mon->peers);
    if (!_zoxqmStringHash_Next(mon->peers, nullptr, &value)) break;
    removePeer(static_cast<MonitorPeer*>(value));
  }
}

zoxqm_status listen(FtMonitor* mon, zoxqmEvent* slot, const char* message, zoxqmEventCallback cb) {
  char subject[kSubjectBuffer];
  const int n = snprintf(subject, sizeof subject, "_QMFT.%s.%s", message, mon->groupName);
  if (n < 0 || n >= static_cast<int>(sizeof subject)) return ZOXQM_INVALID_SUBJECT;
  _zoxqmObjectId_Retain(mon);
  const zoxqm_status s =
      zoxqmEvent_CreateListener(slot, mon->queue, cb, mon->transport, subject, mon);
  if (s != ZOXQM_OK) {
    *slot = 0;
    _zoxqmObjectId_ReleaseEx(mon, ZOXQM_FALSE);
  }
  return s;
}

}  // namespace
}  // namespace zoxqm::ft

using namespace zoxqm::ft;

extern "C" {

zoxqm_status zoxqmftMonitor_Create(zoxqmftMonitor* monitor, zoxqmQueue queue,
                                   zoxqmftMonitorCallback callback, zoxqmTransport transport,
                                   const char* groupName, const void* closure,
                                   zoxqm_f64 lostInterval) {
  if (monitor == nullptr || groupName == nullptr || groupName[0] == '\0' ||
      ftHasWildcard(groupName) || !(lostInterval > 0))
    return ZOXQM_INVALID_ARG;
  if (callback == nullptr) return ZOXQM_INVALID_CALLBACK;
  if (_zoxqmObjectId_Verify(queue, ZOXQM_OBJ_QUEUE) != ZOXQM_OK) return ZOXQM_INVALID_QUEUE;
  if (_zoxqmObjectId_Verify(transport, ZOXQM_OBJ_TRANSPORT) != ZOXQM_OK)
    return ZOXQM_INVALID_TRANSPORT;
  FtMonitor* mon = static_cast<FtMonitor*>(malloc(sizeof(FtMonitor)));
  if (mon == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(mon, sizeof(FtMonitor), ZOXQM_OBJ_FT_MONITOR, monitorFree) !=
      ZOXQM_OK) {
    free(mon);
    return ZOXQM_NO_MEMORY;
  }
  mon->transport = transport;
  mon->queue = queue;
  mon->callback = callback;
  mon->arg = closure;
  mon->lostInterval = lostInterval;
  mon->groupName = strdup(groupName);
  mon->peers = _zoxqmStringHash_Create(8);
  zoxqm_status s = mon->groupName != nullptr && mon->peers != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
  if (s == ZOXQM_OK && _zoxqmObjectId_Set(mon, monitor) != ZOXQM_OK) s = ZOXQM_NO_MEMORY;
  if (s != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(mon, ZOXQM_FALSE);
    return s;
  }
  _zoxqmObjectId_Retain(mon);
  _zoxqmObjectId_Lock(mon);
  s = listen(mon, &mon->hbLsn, "ACTIVE_HB", activeCB);
  if (s == ZOXQM_OK) s = listen(mon, &mon->actStartLsn, "ACTIVE_START", activeCB);
  if (s == ZOXQM_OK) s = listen(mon, &mon->actStopLsn, "ACTIVE_STOP", inactiveCB);
  if (s == ZOXQM_OK) s = listen(mon, &mon->stopLsn, "STOP", inactiveCB);
  if (s != ZOXQM_OK) {
    (void)_zoxqmObjectId_RemoveObject(mon);  // registered above: cannot fail
    mon->invalid = ZOXQM_TRUE;
    tearDown(mon);
    *monitor = 0;
    _zoxqmObjectId_ReleaseEx(mon, ZOXQM_TRUE);
    _zoxqmObjectId_ReleaseEx(mon, ZOXQM_FALSE);  // the table's
    return s;
  }
  _zoxqmObjectId_ReleaseEx(mon, ZOXQM_TRUE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMonitor_DestroyEx(zoxqmftMonitor monitor, zoxqmftMonitorOnComplete completeCB) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(monitor, ZOXQM_OBJ_FT_MONITOR, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE) !=
      ZOXQM_OK)
    return ZOXQM_INVALID_ARG;
  FtMonitor* mon = static_cast<FtMonitor*>(p);
  mon->completeCB = completeCB;
  mon->invalid = ZOXQM_TRUE;
  tearDown(mon);
  _zoxqmObjectId_ReleaseEx(mon, ZOXQM_TRUE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmftMonitor_Destroy(zoxqmftMonitor monitor) {
  return zoxqmftMonitor_DestroyEx(monitor, nullptr);
}

}  // extern "C"
