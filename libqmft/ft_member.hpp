// The fault-tolerance member's record, its peers and the steps the member
// and its protocol share.
//
// Moving parts: a member (object type 200) keeps a table of the peers it
// has heard on its group's subjects and inbox (ft_protocol.cpp), ranks
// itself against them and decides when to prepare, activate and deactivate
// (ft_election.cpp); the public calls, building and tear-down are in
// ft_member.cpp.
//
// Threads and locks: every listener and timer of a member sits on the
// member's queue, so protocol handling runs on that queue's dispatcher,
// under the record's recursive lock (the handle's mutex). Public calls take
// the same lock through the handle look-up. The owner's callback runs with
// the lock let go. Transport hooks run on the transport's threads: the
// disconnect and reconnect hooks only post to an inbox of the process
// transport, so their handling comes back to the member's queue.
//
// References: every timer and listener of the member holds one reference
// on the record until its destroy completes; so does each peer. Each timer
// and the inbox monitor of a peer hold one reference on the peer.
#pragma once

#include "libqm/containers/strhash.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/event.h"
#include "zoxqm/ft.h"
#include "zoxqm/hooks.h"
#include "zoxqm/inbox.h"
#include "zoxqm/msg.h"

struct FtMember;

struct FtPeer {
  zoxqm_i32 refCount;    // under the member lock
  FtMember* member;      // holds one reference on the member
  zoxqm_u16 weight;      // the last weight heard
  char* name;            // the peer's inbox, its key in `members`
  zoxqmEvent prepTimer;  // while active, when the member prepares
  zoxqmEvent actTimer;   // exists exactly while the peer counts as active
  zoxqmInboxMonitor ibMonitor;
  bool responding;
  bool losing;
  bool removed;
};

// The record behind a zoxqmftMember handle; fields under the record's lock.
struct FtMember {
  _zoxqmObjectIdRec obj;
  zoxqm_bool invalid;  // set by destroy: every callback returns at once
  zoxqmftMemberOnComplete completeCB;
  zoxqmTransport transport;
  zoxqmQueue queue;
  char* groupName;
  zoxqm_u16 weight;  // 0 once the member disabled itself
  zoxqm_u16 maxActives;
  zoxqm_f64 hbInterval;
  zoxqm_f64 pendingInterval;
  zoxqm_f64 activateInterval;
  zoxqmftMemberCallback userCB;
  const void* arg;
  char* memberName;  // own inbox on `transport`: identity and reply subject
  zoxqm_bool called_prep_cb;
  zoxqmEvent hbTimer;  // exists exactly while this member is active
  zoxqmEvent initPrepTimer;
  zoxqmEvent syncPrepTimer;
  zoxqmEvent prepCBTimer;
  zoxqmEvent initEndTimer;
  zoxqmEvent syncEndTimer;
  zoxqmEvent inboxLsn;
  zoxqmEvent startLsn;
  zoxqmEvent stopLsn;
  zoxqmEvent syncLsn;
  zoxqmEvent statLsn;
  zoxqmEvent hbLsn;
  zoxqmEvent actStartLsn;
  zoxqmEvent actStopLsn;
  zoxqmEvent disconnectLsn;
  zoxqmEvent reconnectLsn;
  char* disconnectInbox;
  char* reconnectInbox;
  zoxqmTransportHook disconnectHook;
  zoxqmTransportHook reconnectHook;
  zoxqmTransportHook beforeSessionEndHook;
  zoxqm_u32 numActives;
  zoxqm_u32 numBetter;
  zoxqm_u32 numMembers;
  zoxqm_u32 numLosing;
  zoxqm_u32 minActWeight;
  zoxqm_u32 numBetterResponding;
  _zoxqmStringHash* members;  // FtPeer by inbox name
  bool disabling;             // inside ftDisableMember: a nested failure does not disable again
  bool peerBoundLogged;       // the table reached kMaxPeers; said once until it halves
};

namespace zoxqm::ft {

// The most peers a member keeps. A peer is made by any message on the
// group's subjects, so forged senders could otherwise grow the table
// without end until their silence ends them; a real group is a handful.
constexpr zoxqm_u32 kMaxPeers = 4096;

// Flags of ftSendProtocolMessage.
constexpr int kWithParams = 1;
constexpr int kDirect = 2;
// A failure to build the message is only returned: the caller disables.
constexpr int kNoDisable = 4;

// --- ft_member.cpp
// A timer or listener of the member, holding a reference on it until the
// destroy completes. 0 on failure (no reference kept).
zoxqmEvent ftCreateTimer(FtMember* m, zoxqmEventCallback cb, zoxqm_f64 interval);
zoxqmEvent ftCreateListener(FtMember* m, zoxqmEventCallback cb, zoxqmTransport transport,
                            const char* subject, zoxqm_status* status);
// Destroys one of the member's events (no-op for 0) and zeroes the slot.
void ftDestroyEvent(FtMember* m, zoxqmEvent* ev);
// Destroys every timer, the eight protocol listeners and every peer.
void ftStopProtocol(FtMember* m);
// Calls the owner's callback with the lock let go; false when the member
// was destroyed meanwhile.
bool ftCallUser(FtMember* m, zoxqmftAction action);
// An advisory "_QM.<cls>.QMFT.<name>.<group>" to this process's listeners.
void ftAdvisory(FtMember* m, const char* cls, const char* name, const char* description);

// --- ft_election.cpp
bool ftIsActive(const FtMember* m);
// Whether the peer (weight, name) ranks above this member.
bool ftPeerRanksAbove(const FtMember* m, zoxqm_u16 weight, const char* name);
void ftRecomputeRanks(FtMember* m, bool purge);
void ftEvaluate(FtMember* m, bool prepareOnly, bool skipPrepare);
void ftDeactivate(FtMember* m);
void ftDisableMember(FtMember* m);
bool ftStartSync(FtMember* m);
void ftInitPrepTimerCB(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftSyncPrepTimerCB(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftInitEndTimerCB(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftSyncEndTimerCB(zoxqmEvent ev, zoxqmMsg msg, void* closure);

// --- ft_protocol.cpp
// ZOXQM_OK, ZOXQM_NO_MEMORY when the message cannot be made (the member is
// disabled when a subject or field cannot be set).
zoxqm_status ftSendProtocolMessage(FtMember* m, const char* name, int flags);
zoxqm_status ftStartListening(FtMember* m);
void ftPeerDestroy(FtPeer* peer);
void ftPeerGone(FtPeer* peer, bool skip);
// Listener callbacks (closure: the member) and the peers' timer callbacks
// (closure: the peer); the fuzz target calls them directly.
void ftActiveHandler(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftActiveStopHandler(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftStopHandler(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftStatusHandler(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftSyncHandler(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftInboxHandler(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftPeerPrepTimerCB(zoxqmEvent ev, zoxqmMsg msg, void* closure);
void ftPeerActTimerCB(zoxqmEvent ev, zoxqmMsg msg, void* closure);

}  // namespace zoxqm::ft
