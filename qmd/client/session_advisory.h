// The session advisories that other clients of a service receive:
// SESSION.START/STOP for clients of major version 5 or lower,
// UNREACHABLE.TRANSPORT.<session> for newer ones. They go out on the
// service's send network, to the network and to the local clients.
#pragma once

#include <functional>
#include <vector>

#include "qmd/client/client_session.h"
#include "zoxqm/status.h"

// An INFO SYSTEM advisory "_QM.INFO.SYSTEM.<name>" of message type "A" with
// the fields `fields` adds; NULL when a step fails (out of memory).
zoxqmMsg buildSystemAdvisory(const char* name, const std::function<zoxqm_status(zoxqmMsg)>& fields);

// An advisory of the daemon ("INFO"/"ERROR" SYSTEM, type "A") to this
// client alone: with withSession "tport" and, when set, "descr", then what
// `more` adds. Session locked by the caller.
void sendClientAdvisory(ClientSession* session, const char* advClass, const char* name,
                        bool withSession,
                        const std::function<zoxqm_status(zoxqmMsg)>& more = nullptr);

// LISTEN.<mode>.<subject>, INFO SYSTEM, type "A": "id" (an old client's
// session name, else the service's daemon id), "sub", "refcnt" (count),
// "cid" (the -reuse-port inbox port in host order, only with -reuse-port)
// and the reply subject when given; stamped with the session's port and
// addresses, local-only for "_LOCAL" subjects. NULL for inbox, direct and
// bare system subjects and for subjects that cannot be shown; NULL with a
// log line when out of memory. Session locked by the caller.
zoxqmMsg buildListenAdvisory(ClientSession* session, const char* daemonId, const zoxqm_u8* subject,
                             const char* mode, zoxqm_u32 count, const char* reply);

// Distributes the session's advisories on its service's send network in
// chunks (to the network and to the local clients) and takes them; the
// list is emptied. Called without the session lock.
void distributeSessionAdvisories(ClientSession* session, std::vector<zoxqmMsg>& advisories);

// "START" or "STOP"; direct: the caller holds the service already. Called
// without the session lock (the service's lock comes first).
void sendSessionAdvisory(ClientSession* session, const char* mode, bool direct);
void sendUnreachableAdvisory(ClientSession* session);
