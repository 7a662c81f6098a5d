/*
 * The certified transport's ledger as the other modules call it. Every
 * write does nothing while no ledger is open (flag 0x1 off), so the call
 * points stand where the records change whether or not a ledger exists.
 * Called with the transport's lock held.
 */
#ifndef LIBQMCM_CM_LEDGER_H
#define LIBQMCM_CM_LEDGER_H

#include "libqm/platform/qm_attr.h"
#include "libqmcm/cm_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the peer's record from the ledger (nothing without one). */
void _zoxqmcmLedger_DeletePeer(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer);
/* Forces written records to disk: ZOXQM_OK without ledger. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmLedger_Sync(__zoxqmcmTransport* cm);
/* Closes the ledger at teardown: flag 0x1 off, hadLedger set. */
void _zoxqmcmLedger_Close(__zoxqmcmTransport* cm);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_CM_LEDGER_H */
