// The client registry: the client table (client id -> session) and the gob
// table (gob -> session), both under the client-table lock, with their
// counters. Each table holds a reference to the sessions in it.
#pragma once

#include <functional>

#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Counter rules, kept apart from the tables so the wrap-around can be
// tested without four billion sessions. `taken` tells whether a value is in
// use; both loop until they find a free value (the tables are far smaller
// than the counters' range).
//
// Client ids: the next counter value, 1 after 0 and after wrap-around.
zoxqm_u32 nextClientId(zoxqm_u32* counter, const std::function<bool(zoxqm_u32)>& taken);
// Gobs: the counter's value, the counter one more; a value above
// 0xFFFFFFFE restarts at 1 (the counter then 2) and 0 is taken as 1. Never 0.
zoxqm_u64 nextGob(zoxqm_u64* counter, const std::function<bool(zoxqm_u64)>& taken);

// Gives the session a client id and enters it in the client table (a
// reference for the table), unless it has one. ZOXQM_OK or ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status assignClientId(ClientSession* session);
// Allocates the session's gob, enters it in the gob table (a reference) and
// writes gobText. ZOXQM_OK or ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status allocateGob(ClientSession* session);
// "%lX%.2X%llX" of the daemon's start second, the top byte of its start
// microseconds and the gob, at most 24 characters.
void gobText(zoxqm_u64 gob, char* out, size_t size);
// Takes the session out of both tables (releasing their references).
void removeClientFromTables(ClientSession* session);

// The session of a client id with a reference, or NULL.
ClientSession* findClient(zoxqm_u32 clientId);
// Sessions in the client table.
size_t clientTableSize();
// The in-process session behind a transport of the daemon's own client
// library, with a reference; NULL when there is none.
ClientSession* clientOfTransport(zoxqmTransport transport);
// The daemon id of an in-process transport's service, as a new text the
// caller frees: ZOXQM_OK, ZOXQM_NOT_FOUND when the transport has no session
// or its session no service, ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status daemonIdOfTransport(zoxqmTransport transport, const char** id);
// Every session still in the client table, with a reference each.
std::vector<ClientSession*> clientsInTable();

// Sessions not yet ended, with or without a client id: a session is entered
// when it is made and leaves when it ends; the set holds no reference.
void enterLiveSession(ClientSession* session);
void leaveLiveSession(ClientSession* session);
// Every live session, with a reference each (shutdown ends them all).
std::vector<ClientSession*> liveSessions();
