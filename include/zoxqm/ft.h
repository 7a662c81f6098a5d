/*
 * Fault-tolerance groups: members elected by weight, and monitors that
 * count a group's active members.
 *
 * The calls live in libzoxqmft64.so, which takes the client library's
 * calls from the process: an application links libzoxqm64 and
 * libzoxqmft64 both.
 *
 * Conventions: members and monitors are u32 handles (object types 200 and
 * 201); a destroyed handle gives ZOXQM_INVALID_ARG. A group is every member
 * on one transport that names the same group. Each member has a weight;
 * the group keeps `activeGoal` members active, the heaviest ones (equal
 * weights are ranked by the byte order of the members' inbox names, the
 * greater one higher). The member's callback runs on the thread that
 * dispatches the member's queue, without any lock of the member held, so it
 * may call the member's own operations, zoxqmftMember_DestroyEx included.
 * No call blocks beyond short internal locks. Intervals are seconds.
 *
 * The group talks on the subjects "_QMFT.<message>.<group>" and on its
 * members' inboxes; a member trusts what arrives there (weights, stops),
 * so groups that matter run on secure daemons that let only the members
 * publish on "_QMFT.>" and on their inboxes.
 *
 * Advisories "_QM.WARN.QMFT.*" and "_QM.ERROR.QMFT.*" (TOO_FEW_ACTIVE,
 * TOO_MANY_ACTIVE, PARAM_MISMATCH, DISABLING_MEMBER, each followed by
 * ".<group>") reach the listeners of this process on the member's
 * transport only; they never go to the network.
 */
#ifndef ZOXQM_FT_H
#define ZOXQM_FT_H

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef zoxqmId zoxqmftMember;
typedef zoxqmId zoxqmftMonitor;

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMFT_PREPARE_TO_ACTIVATE = 1,
  ZOXQMFT_ACTIVATE = 2,
  ZOXQMFT_DEACTIVATE = 3,
  /* For callers that merge a prepare and an activate; a member never
   * passes it. */
  ZOXQMFT_PREPARE_AND_ACTIVATE = 4
} zoxqmftAction;

/* Tells the owner to prepare, to activate or to deactivate. */
typedef void (*zoxqmftMemberCallback)(zoxqmftMember member, const char* groupName,
                                      zoxqmftAction action, void* closure);
/* Runs once when a destroyed member's record is freed (every timer,
 * listener and peer of it gone). */
typedef void (*zoxqmftMemberOnComplete)(zoxqmftMember member, void* closure);

/*
 * Joins `groupName` on `transport`. `heartbeatInterval`: how often an
 * active member says it lives; `preparationInterval`: how long before
 * activating the member is told to prepare (0: never told);
 * `activationInterval`: the silence after which an active member counts
 * as lost. The member starts in a START window of the activation interval
 * and activates at its end when it ranks within the goal. Checks in this
 * order:
 *   ZOXQM_VERSION_MISMATCH: the process's client library reads below 6.7;
 *   ZOXQM_INVALID_ARG: member NULL, group NULL or empty, goal 0, heartbeat
 *     not above 0, preparation below 0, activation not above 0;
 *   ZOXQM_INVALID_CALLBACK: callback NULL;
 *   ZOXQM_INVALID_ARG: heartbeat not below activation, or preparation not
 *     0 and not strictly between heartbeat and activation;
 *   ZOXQM_INVALID_QUEUE, ZOXQM_INVALID_TRANSPORT: bad handles;
 *   ZOXQM_NO_MEMORY; ZOXQM_INIT_FAILURE when the protocol cannot start.
 */
zoxqm_status zoxqmftMember_Create(zoxqmftMember* member, zoxqmQueue queue,
                                  zoxqmftMemberCallback callback, zoxqmTransport transport,
                                  const char* groupName, zoxqm_u16 weight, zoxqm_u16 activeGoal,
                                  zoxqm_f64 heartbeatInterval, zoxqm_f64 preparationInterval,
                                  zoxqm_f64 activationInterval, const void* closure);

/* Leaves the group: the others hear STOP. No DEACTIVATE is given, also
 * when the member is active. The id is refused at once; `completeCB` (may
 * be NULL) runs with (member, closure) once the record is freed.
 * ZOXQM_INVALID_ARG for an unknown member. */
zoxqm_status zoxqmftMember_DestroyEx(zoxqmftMember member, zoxqmftMemberOnComplete completeCB);
zoxqm_status zoxqmftMember_Destroy(zoxqmftMember member);

/* Getters: ZOXQM_INVALID_ARG for a NULL out or an unknown member. The
 * group name stays owned by the member. */
zoxqm_status zoxqmftMember_GetQueue(zoxqmftMember member, zoxqmQueue* queue);
zoxqm_status zoxqmftMember_GetTransport(zoxqmftMember member, zoxqmTransport* transport);
zoxqm_status zoxqmftMember_GetGroupName(zoxqmftMember member, const char** groupName);
zoxqm_status zoxqmftMember_GetWeight(zoxqmftMember member, zoxqm_u16* weight);

/* Changes the weight. The same weight changes nothing. Otherwise the new
 * weight holds at once and is announced from the member's queue, where
 * the member then ranks itself again. ZOXQM_INVALID_ARG for an unknown
 * member; the status of the timer that carries the announcement. */
zoxqm_status zoxqmftMember_SetWeight(zoxqmftMember member, zoxqm_u16 weight);

/* "8.4.5"; a constant. */
const char* zoxqmft_Version(void);

/*
 * Monitors (this library's own): count the active members of a group
 * without joining it, from their ACTIVE_START, ACTIVE_HB, ACTIVE_STOP and
 * STOP messages. A member silent for `lostInterval` no longer counts. The
 * callback runs on the monitor's queue each time the count changes, with
 * the new count.
 */
typedef void (*zoxqmftMonitorCallback)(zoxqmftMonitor monitor, const char* groupName,
                                       zoxqm_u32 activeMembers, void* closure);
typedef void (*zoxqmftMonitorOnComplete)(zoxqmftMonitor monitor, void* closure);

/* ZOXQM_INVALID_ARG: monitor NULL, group NULL or empty, lostInterval not
 * above 0; ZOXQM_INVALID_CALLBACK; ZOXQM_INVALID_QUEUE;
 * ZOXQM_INVALID_TRANSPORT; ZOXQM_NO_MEMORY; a listener's status. */
zoxqm_status zoxqmftMonitor_Create(zoxqmftMonitor* monitor, zoxqmQueue queue,
                                   zoxqmftMonitorCallback callback, zoxqmTransport transport,
                                   const char* groupName, const void* closure,
                                   zoxqm_f64 lostInterval);
/* Ends the callbacks; `completeCB` (may be NULL) runs with (monitor,
 * closure) once no callback of it runs. ZOXQM_INVALID_ARG for an unknown
 * monitor. */
zoxqm_status zoxqmftMonitor_DestroyEx(zoxqmftMonitor monitor, zoxqmftMonitorOnComplete completeCB);
zoxqm_status zoxqmftMonitor_Destroy(zoxqmftMonitor monitor);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_FT_H */
