/*
 * The certified transport's ledger: one record file holding the transport's
 * identity, its peers, its send subjects with their stored messages and
 * listeners, and its publisher records, so that a restart carries on where
 * the last run stopped (record types and fields in docs/protocols.md).
 *
 * Every write does nothing while no ledger is open (flag 0x1 off), so the
 * call points stand where the records change whether or not a ledger
 * exists. Every call runs with the transport's lock held.
 */
#ifndef LIBQMCM_CM_LEDGER_H
#define LIBQMCM_CM_LEDGER_H

#include "libqm/platform/qm_attr.h"
#include "libqmcm/cm_transport.h"

/* Record types of the ledger file. */
#define ZOXQMCM_LEDGER_HEADER 1u
#define ZOXQMCM_LEDGER_PEER 2u
#define ZOXQMCM_LEDGER_SEND_SUBJECT 3u
#define ZOXQMCM_LEDGER_STORED_MSG 5u
#define ZOXQMCM_LEDGER_SEND_LISTENER 6u
#define ZOXQMCM_LEDGER_PUBLISHER 9u
/* "magic" of the header record. */
#define ZOXQMCM_LEDGER_MAGIC 0xE314159Eu

#ifdef __cplusplus
struct __zoxqmcmSendSubject;
struct __zoxqmcmSendListener;
struct __zoxqmcmSentMsg;
struct __zoxqmcmPub;

extern "C" {
#endif

/* Opens the ledger named by cm->ledgerName and restores what it holds
 * (four scans: header; peers and send subjects; stored messages and send
 * listeners; publisher records). 22 for a file that is not a ledger, 80 for
 * another transport's, the store's status otherwise; any failure leaves the
 * ledger closed and the file as it was. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_RestoreFromLedger(__zoxqmcmTransport* cm);
/* Writes (synchronised) the header record. 19 when no message can be made. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_WriteHeaderRecord(__zoxqmcmTransport* cm);
/* Rewrites every record of the restored state and truncates the file;
 * then starts the truncation timer. Failures are logged, never fatal. */
void _zoxqmcmLedger_RewriteAll(__zoxqmcmTransport* cm);
/* Removes the peer's record from the ledger (nothing without one). */
void _zoxqmcmLedger_DeletePeer(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer);
/* Deletes (durably) the record of *id and clears it. */
void _zoxqmcmLedger_Delete(__zoxqmcmTransport* cm, zoxqm_u64* id);
/* Logs a write failure that the caller keeps going past (once per record
 * type and transport; nothing for ZOXQM_OK). */
void _zoxqmcmLedger_NoteFailure(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqm_status s);
/* Forces written records to disk: ZOXQM_OK without ledger. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmLedger_Sync(__zoxqmcmTransport* cm);
/* Writes every due send-listener and send-subject record. */
void _zoxqmcm_FlushPeriodic(__zoxqmcmTransport* cm);
/* Closes the ledger after flushing what is due: flag 0x1 off, hadLedger
 * set (the before-destroy hook of the underlying transport). */
void _zoxqmcmLedger_Close(__zoxqmcmTransport* cm);
/* The teardown's close: flush, delete the records of idle peers (refusals
 * keep theirs), close. */
void _zoxqmcmLedger_Teardown(__zoxqmcmTransport* cm);

#ifdef __cplusplus
/* The object writers: each answers the store's status, or 19. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmSendSubject_WriteRecord(__zoxqmcmSendSubject* ss);
ZOXQM_NODISCARD zoxqm_status _zoxqmcmSendListener_WriteRecord(__zoxqmcmSendListener* sl,
                                                              __zoxqmcmSendSubject* ss);
ZOXQM_NODISCARD zoxqm_status _zoxqmcmSentMsg_WriteRecord(__zoxqmcmSentMsg* sent);
ZOXQM_NODISCARD zoxqm_status _zoxqmcmPub_WriteRecord(__zoxqmcmPub* pub);
/* Gives up a stored message's record without a delete record: a restart
 * may find it again, and the listeners' positions settle it then. */
void _zoxqmcmSentMsg_ForgetRecord(__zoxqmcmSentMsg* sent);
}
#endif

#endif /* LIBQMCM_CM_LEDGER_H */
