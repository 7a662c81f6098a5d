// The PGM source: one sending session per send network.
//
// A source starts when its send network is made: it takes a start second
// no other source of this daemon used (so its TSI is its own), sends one
// SPM and runs its clock (0.25 s), trim (1 s) and ambient SPM (30 s)
// timers. Batches of daemon messages are packed into ODATA of at most 1444
// bytes; a longer message is cut into fragments of 1424. Every packet sent
// is kept in the session's kept-packet store for the service's
// reliability time. After data,
// heartbeat SPMs follow at 0.4, 1.7, 8.7, 24.7 and 49.7 s while the
// reliability lasts. A NAK gets one NCF listing its numbers and RDATA for
// the ones still held, held off so that an entry is repaired at most once
// a second; one naming numbers already trimmed also gets an SPM, whose
// trailing edge tells the receivers they are lost (at most one such SPM
// every 0.1 s). Before its numbers pass 0xFEFFFFFF a source is replaced by a
// new one with a new TSI.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/pgm/pgm_session.h"
#include "zoxqm/status.h"

// The start second a new source takes, given the current second: that
// second or the nearest earlier one not used yet. Table lock held.
zoxqm_u32 pgmChooseStartSecond(zoxqm_u32 now);

// Starts the source of a new send network (or finds the one it has).
// ZOXQM_OK; ZOXQM_NOT_PERMITTED when the session under its key has another
// interface or group; ZOXQM_NO_MEMORY when it cannot be made.
ZOXQM_NODISCARD zoxqm_status pgmSourceStart(DaemonNetwork* network);

// Sends the messages of `batch` that leave the host. ZOXQM_OK (also without
// a source: nothing is sent), ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status pgmSendBatch(DaemonNetwork* network, McastBatch batch);

// One message (or batch) of `length` bytes at `offset` of `buffer` onto
// the wire, each packet kept for the reliability. Session locked.
// ZOXQM_NO_MEMORY when a packet could not be kept: it and the rest of the
// message are not sent (a message's pieces sent before it stay sent).
ZOXQM_NODISCARD zoxqm_status pgmSourceSend(PgmSession* s, _zoxqmBuffer buffer, zoxqm_u32 offset,
                                           zoxqm_u32 length);
// One SPM. Session locked.
void pgmSendSpm(PgmSession* s);
// A NAK or NCF (`type`) for up to kPgmNakNumbersSent numbers. Session
// locked.
void pgmSendNak(PgmSession* s, zoxqm_u8 type, const zoxqm_u32* numbers, zoxqm_u32 count);

// The source's answer to a NAK of `length` bytes of PGM (checked: at least
// 36 bytes) with TSI `tsi` for service port `port`; `managed` lets a NAK
// that names no session of the port alone find the per-address one.
void pgmHandleNak(const zoxqm_u8* pgm, zoxqm_u32 length, const PgmTsi& tsi, zoxqm_ipport16 port,
                  bool managed);

// Stops the sessions of a network that goes: its source, or every
// receiving session of a listen network.
void pgmNetworkStop(DaemonNetwork* network, bool isSend);

// Queries of the daemon's pages and its daemon-manager logic.
void pgmSetServiceReliability(zoxqm_ipport16 port, zoxqm_f64 seconds);
bool pgmSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 address);
bool pgmHasSource(zoxqm_ipaddr32 address);
zoxqm_u64 pgmSendWindowBytes();
zoxqm_u64 pgmReceiveWindowBytes();
