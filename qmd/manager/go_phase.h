// Moving senders without loss: while the daemon manager moves the senders
// of some ports to other groups, receivers must neither lose nor reorder
// what is still in flight on the old groups.
//
// After an update is applied, every daemon whose send window on an
// affected port still holds packets announces a "_GO" per such send
// network in its ready answer ("gl"), and its affected clients stop being
// read. From then on the listen networks of the affected ports hold what
// arrives, per sender. The manager answers with the move, carrying the
// aggregate of every daemon's list ("agl", version "aglv"). Each daemon
// then sends its own "_GO" messages on the old groups, keeps holding only
// the senders of the list it hears, and lets each sender's messages go (to
// its local clients, in order) when that sender's "_GO" arrives on the old
// stream. When every awaited "_GO" is in, or the GO timer (-reliability +
// 5 s) runs out, everything held goes and the update is committed.
//
// Lock order: the GO lock, then the daemon mutex, services, sessions and
// networks. "_GO" messages come in on the inbound threads after their
// delivery, with no lock held; everything else runs on the protocol thread.
#pragma once

#include <functional>
#include <string>

#include "qmd/manager/client_moves.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// One "_GO" as this daemon announces it (and as lists carry it).
struct GoAnnouncement {
  zoxqm_ipport16 port = 0;    // "pn", network order
  zoxqm_ipaddr32 group = 0;   // "g": the send network's group
  zoxqm_ipaddr32 source = 0;  // "sid": the send network's address
  bool mapped = false;        // "m": the port has a subject map
  zoxqm_u16 cid = 0;          // "cid": the -reuse-port port's network-order bytes as a number
};
// The fields of a "_GO" (or of an element of "gl"/"agl"), "aglv" added
// when not 0.
ZOXQM_NODISCARD zoxqm_status addGoFields(zoxqmMsg m, const GoAnnouncement& go, zoxqm_u32 aglv);
// Reads them back; false when one is missing or of another type.
bool readGoFields(zoxqmMsg m, GoAnnouncement* go);

// After a successful apply: the affected clients stop being read, the out-GO
// list is built and the affected ports' listen networks start holding.
// `mapped` tells whether a port has a subject map now.
void qmdmBuildGoLists(const AffectedClients& affected,
                      const std::function<bool(zoxqm_ipport16)>& mapped);
// "gl" of the ready answer.
ZOXQM_NODISCARD zoxqm_status qmdmAddGoList(zoxqmMsg response);
// The move, with "agl" and "aglv": true when no sender is awaited (the
// update is finished now); false while the move waits for "_GO" messages
// or the GO timer (qmdmQueueMoveDone follows). `reply` gets the
// exceptions.
bool qmdmStartMove(zoxqmMsg move, const std::string& reply);
// A "_GO" delivered on a listen network (installed in the core).
void qmdmHandleGo(DaemonNetwork* network, zoxqmMsg message);
// Everything held goes, in order per sender (before a commit or rollback).
void qmdmFlushAllSources();
// The end of an update: everything held goes, suspended clients are read
// again, the GO state is emptied. Idempotent.
void qmdmResetGoState();

// What tests read: whether the move waits for "_GO" messages, and how many
// senders are awaited.
bool qmdmGoWaiting();
size_t qmdmGoAwaited();
