// The administrator users of the HTTP administration and their record in
// the store (record type 1003).
//
// The table is under the daemon mutex; every call here takes it, so none may
// be called with it held. Credentials are kept only as salted SHA-512 crypt
// texts ("$6$" and a 16-character salt, made by the system's crypt library):
// a clear text handed in is hashed before it is kept or written, and a
// clear value found in an older store file is hashed at load and the record
// rewritten. No credential text, clear or hashed, goes into a log line, an
// error text or a dump.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "libqm/store/dr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The table's size and the store's record type of the table.
constexpr zoxqm_u32 kMaxAdminUsers = 17;
constexpr zoxqm_u32 kAdminRecordType = 1003;

// Each clears errBuf, then: ZOXQM_INVALID_ARG without a user (or, for add
// and change, without credentials); add: ZOXQM_INVALID_ARG when the table is
// full, ZOXQM_ALREADY_EXISTS for a name in use; change and delete:
// ZOXQM_NOT_FOUND for an unknown user; ZOXQM_NO_MEMORY when a copy cannot be
// made; a failed save (its text in errBuf) leaves the table as it was.
// Success logs the change to both logs.
ZOXQM_NODISCARD zoxqm_status addAdminUser(const char* user, const char* credentials, char* errBuf,
                                          size_t size);
ZOXQM_NODISCARD zoxqm_status setAdminPassword(const char* user, const char* credentials,
                                              char* errBuf, size_t size);
ZOXQM_NODISCARD zoxqm_status deleteAdminUser(const char* user, char* errBuf, size_t size);

// ZOXQM_OK with the name of the administrator whose stored credentials the
// text hashes to (copied into user, size bytes), else ZOXQM_NOT_PERMITTED.
// Every stored value is tried and compared in constant time.
ZOXQM_NODISCARD zoxqm_status findAdminPassword(char* user, size_t size, const char* credentials);

// The Basic log-in's check of a decoded "user:password" text: ZOXQM_OK with
// the administrator's name (copied into user, size bytes), else
// ZOXQM_NOT_PERMITTED. Only the administrators whose name and ':' begin the
// text are tried, against the canonical Base64 of the text; with none, a
// dummy hash costs the same time, so the answer's time does not tell
// whether a name exists.
//
// An accepted text is remembered for kVerifiedLoginSeconds from its check by
// a keyed digest (a random key of the process; never the text, its Base64
// or a hash that could be searched without the key), in a table of
// kVerifiedLogins entries: a browser sends the same header with every
// request, and the slow hash would cost each page milliseconds. The same
// text within that time is accepted from the table. Refused texts are never
// remembered. Any change of the administrators forgets them all, and so
// does a check whose hash ran while the table changed.
ZOXQM_NODISCARD zoxqm_status findAdminLogin(char* user, size_t size, const char* decoded);
constexpr zoxqm_u32 kVerifiedLoginSeconds = 60;
constexpr size_t kVerifiedLogins = 8;
// Forgets every remembered log-in (a log-out, the administration stops).
void forgetVerifiedAdminLogins();
// Log-ins remembered and not yet expired (tests).
size_t verifiedAdminLogins();
// Tests: the clock the remembered log-ins expire on, in seconds (NULL: the
// steady clock); a hook called in findAdminLogin after the slow hash and
// before its result is remembered (NULL: none).
void setVerifiedLoginClock(double (*now)());
void setAdminLoginHashHook(void (*hook)());

// Writes record 1003 (usernum, the user/userpass pairs, log) to the store:
// an update of the record loaded or written before, else an append. Nothing
// without a store. Its failure text goes to errBuf and the log. Called with
// the daemon mutex held.
ZOXQM_NODISCARD zoxqm_status saveAdminUsers(char* errBuf, size_t size);
// Record 1003 read from the store (under the daemon mutex): ZOXQM_OK,
// ZOXQM_INVALID_FILE for a user or credentials field that is not a
// terminated STRING, or ZOXQM_NO_MEMORY. Clear credentials are hashed; the
// record is rewritten only after the whole record loaded.
ZOXQM_NODISCARD zoxqm_status loadAdminUsers(zoxqm_u64 recordId, zoxqmMsg message);

// The logging flags (1 connections, 2 subject interest, 4 subject data).
zoxqm_u32 adminLoggingFlags();
// New logging flags kept with the administrators: *changed false (and
// nothing written) when they are the current ones; a failed save restores
// the old flags (its text in errBuf).
ZOXQM_NODISCARD zoxqm_status changeAdminLoggingFlags(zoxqm_u32 flags, bool* changed, char* errBuf,
                                                     size_t size);
// Users in the table (tests and the administration pages).
zoxqm_u32 adminUserCount();
// The name at a table position (copied); false past the end.
bool adminUserAt(zoxqm_u32 index, char* user, size_t size);
// The store scan's callback at start-up: administrator-user records load.
void* onStoreRecord(_zoxqmDr store, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure);
// Start-up (logging flags from -log) and release: an empty table.
void resetAdminUsers();
