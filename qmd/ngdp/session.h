// The common part of every NGDP session, and its reference discipline.
//
// Each of the four session records (broadcast send and receive, point-to-
// point send and receive) starts with NgdpSessionCommon. A session has a
// lock of its own and a reference count; the endpoint table holds one
// reference from creation until the session is stopped.
//
// Every handler works on an acquired session: ngdpAcquire locks it and, when
// it is still active, takes a reference and returns with the lock held. The
// handler ends with ngdpReleaseSession, which first hands the session's
// pending error reports and its count of packets sent to the daemon core
// with the session unlocked, then drops the reference. So errors raised
// inside a handler never call into the core under a session lock, and every
// timer tick flushes them.
//
// Error reports are merged while pending: a second report of the same kind
// from the same host adds to the first one's count.
//
// Lock order: the endpoint tables' lock before a session lock; a holder of a
// session lock takes the tables' lock only after unlocking (release drops
// the peer sessions of a restarted daemon that way).
#pragma once

#include <netinet/in.h>

#include <mutex>

#include "libqm/containers/dpa.h"
#include "qmd/mcast/mcast_module.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

struct NgdpErrorReport {
  zoxqm_u32 kind;  // an index of the error table
  zoxqm_ipaddr32 host;
  zoxqm_ipport16 port;
  zoxqm_u32 count;
};

enum : int { NGDP_KIND_POINT_TO_POINT = 0, NGDP_KIND_BROADCAST = 1 };

struct NgdpSessionCommon;
// Runs once, when the last reference goes, after the common part has been
// torn down: frees the role's parts and the record itself.
typedef void (*NgdpSessionDestructor)(NgdpSessionCommon* session);
// Destroys the role's timers; called under the session lock when it stops.
typedef void (*NgdpSessionStopTimers)(NgdpSessionCommon* session);
// The payload bytes the session holds (retained for retransmission, or in
// its peers' rings), for the memory report; called under the session lock.
typedef zoxqm_u64 (*NgdpSessionBytesHeld)(const NgdpSessionCommon* session);
// The remote daemon restarted; called with the session acquired. True when
// the session goes on with the new incarnation (it stays in its table),
// false when it is to be removed and stopped.
typedef bool (*NgdpSessionPeerRestarted)(NgdpSessionCommon* session);

struct NgdpSessionCommon {
  std::recursive_mutex* lock;  // made with the session, freed with it
  zoxqm_ipport16 port;         // network order
  zoxqm_ipaddr32 localId;      // the source id of its packets
  int references;              // under lock
  zoxqm_u32 instanceId;
  NgdpSessionDestructor destructor;
  NgdpSessionStopTimers stopTimers;        // may be NULL
  NgdpSessionBytesHeld bytesHeld;          // may be NULL: holds nothing
  NgdpSessionPeerRestarted peerRestarted;  // may be NULL: removed
  _zoxqmDpa reports;                       // NgdpErrorReport*, under lock
  zoxqm_ipaddr32 restartHost;              // a restarted peer to drop, or 0
  zoxqm_ipport16 restartPort;
  zoxqm_u32 packetsSent;  // since the last flush
  sockaddr_in destination;
  bool active;
  bool rollover;           // broadcast send only
  DaemonNetwork* network;  // one reference
  zoxqm_f64 reliability;   // seconds
  int kind;                // NGDP_KIND_*
  // The daemon's options as the core gave them when the session was made
  // (loss control, the request back-off): the session reads no other.
  McastSettings settings;
};

// Initialises the common part: active, one reference (the table's), a new
// lock, the network retained. ZOXQM_NO_MEMORY with nothing left made.
zoxqm_status ngdpInitSession(NgdpSessionCommon* session, DaemonNetwork* network,
                             zoxqm_ipport16 port, zoxqm_ipaddr32 localId,
                             zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort,
                             zoxqm_u32 instanceId, NgdpSessionDestructor destructor, int kind,
                             zoxqm_f64 reliability);

// Locks the session; when active takes a reference and returns true with the
// lock held, else unlocks and returns false.
bool ngdpAcquire(NgdpSessionCommon* session);

// Ends the work on an acquired session (lock held): hands pending reports to
// the core one by one with the session unlocked (stopping when it became
// inactive meanwhile), drops the reference and unlocks; then adds the
// packets sent to statistic 18, drops the point-to-point sessions of a
// restarted peer, and on the last reference destroys the session.
void ngdpReleaseSession(NgdpSessionCommon* session);

// The bytes the session holds (0 without a bytesHeld), under its lock.
zoxqm_u64 ngdpSessionBytesHeld(NgdpSessionCommon* session);

// Takes / drops a reference under the lock; the last one destroys.
void ngdpRetainSession(NgdpSessionCommon* session);
void ngdpReleaseReference(NgdpSessionCommon* session);

// Clears the active flag and destroys the timers under the lock, then drops
// the table's reference. Call once per session.
void ngdpStopSession(NgdpSessionCommon* session);

// With the session acquired: merges {kind, host, port, count} into the
// pending reports (same kind and host: the count grows). Out of memory logs
// "out of memory reporing NGDP error" and the report is lost.
void ngdpReportError(NgdpSessionCommon* session, zoxqm_u32 kind, zoxqm_ipaddr32 host,
                     zoxqm_ipport16 port, zoxqm_u32 count);
