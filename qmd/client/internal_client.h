// In-process clients: network transports of the daemon's own copy of the
// client library (made with _zoxqmTransport_CreateInternal) whose link is a
// session of this daemon without a socket.
//
// Threads: a publishing thread hands its messages to the session's
// distribution queue (submitInternalMessages); the session's distribution
// thread feeds them to handleClientMessages in batches of up to
// `batchLimit` bytes. Until the init exchange is complete the messages are
// handled at once on the publishing thread. Deliveries to the transport go
// through the library's link delivery on whatever thread distributes.
//
// Lock order: session lock, then the queue's mutex, then the connection
// record's lock. The distribution thread holds none of them while it hands
// a batch over.
#pragma once

#include <memory>

#include "libqm/containers/dpa.h"
#include "libqm/lib_hooks.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

struct __zoxqmNetwork;

// The hook table's in-process link (installed with the daemon's library
// hooks).
const QmInternalLinkOps* inProcessLinkOps();

// The link connect of an in-process transport: a session with its
// distribution queue and thread, descr "internal", a reference on the
// transport's object, one reference kept by the link (the record's
// `internalSession`). Returned with the creator's reference; NULL with the
// reason logged.
ClientSession* createInternalClient(__zoxqmNetwork* link);
// The session behind an in-process link, with a reference; NULL when it has
// none (any more).
ClientSession* retainLinkSession(__zoxqmNetwork* link);

// Messages an in-process transport sends (each stays the caller's; a
// private copy of its wire form is taken). Before the init exchange is
// complete they are handled at once on this thread, in order; afterwards
// they join the distribution queue. ZOXQM_INVALID_ARG for no session;
// ZOXQM_DAEMON_NOT_CONNECTED when the session has ended; ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status submitInternalMessages(ClientSession* session, const zoxqmMsg* msgs,
                                                    zoxqm_u32 count);

// The session's end: stops the distribution thread (after the batch it is
// handing over), joins it unless called on it, releases what was still
// queued, and lets go of the link (its reference, the transport's object).
// Called by endClientSession without the session lock.
void endInternalClient(ClientSession* session, std::shared_ptr<InternalQueue> queue,
                       __zoxqmNetwork* link);

// The link's destroy: the session ends on the timer queue soon after
// (unless the daemon is shutting down).
void onInternalLinkDestroy(__zoxqmNetwork* link);

// Writing to an in-process client; session locked. An init answer (type
// "R") is left in the link for the init exchange; anything else is
// delivered to the transport's listeners. The message(s) stay the caller's.
ZOXQM_NODISCARD zoxqm_status sendToInternalSession(ClientSession* session, zoxqmMsg message);
ZOXQM_NODISCARD zoxqm_status deliverToInternalSession(ClientSession* session, _zoxqmDpa batch);

// Stops and restarts taking messages from an in-process session's queue.
// Suspend returns once the distribution thread has stopped (or the session
// ended); messages published meanwhile stay queued in order. Any thread but
// the session's distribution thread.
void suspendInternalClient(ClientSession* session);
void resumeInternalClient(ClientSession* session);
// Messages waiting in an in-process session's queue (tests).
size_t internalQueueLength(ClientSession* session);

// Proves that a new in-process transport works before it is used: an inbox
// on it, a listener with an empty callback on a private queue, one message
// to the inbox, one dispatch of up to 60 s. On any failure "transport
// initialization sync failed - %s" is logged, everything made is destroyed
// again and the status returned.
ZOXQM_NODISCARD zoxqm_status syncTransport(zoxqmTransport transport);
