// The ledger's call points. No ledger is opened yet, so each write finds
// flag 0x1 off and does nothing.
#include "libqmcm/cm_ledger.h"

#include "libqmcm/cm_peer.h"

extern "C" {

zoxqm_status _zoxqmcmPeer_WriteRecord(_zoxqmcmPeer peer) {
  if (peer == nullptr) return ZOXQM_INVALID_ARG;
  if ((peer->cm->flags & ZOXQMCM_FLAG_LEDGER) == 0) return ZOXQM_OK;
  return ZOXQM_NOT_PERMITTED;  // no ledger can be open without the store
}

void _zoxqmcmLedger_DeletePeer(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer) {
  if (cm == nullptr || peer == nullptr || (cm->flags & ZOXQMCM_FLAG_LEDGER) == 0) return;
  peer->ledgerId = 0;
}

zoxqm_status _zoxqmcmLedger_Sync(__zoxqmcmTransport* cm) {
  if (cm == nullptr) return ZOXQM_INVALID_ARG;
  return ZOXQM_OK;
}

void _zoxqmcmLedger_Close(__zoxqmcmTransport* cm) {
  if (cm == nullptr || (cm->flags & ZOXQMCM_FLAG_LEDGER) == 0) return;
  cm->flags &= ~ZOXQMCM_FLAG_LEDGER;
  cm->hadLedger = ZOXQM_TRUE;
}

}  // extern "C"
