// The PGM advisory kinds as rows of the multicast error table.
#include "qmd/pgm/pgm_advisory.h"

#include "qmd/mcast/mcast_errors.h"

// Maps a PGM kind to its row in the shared multicast error table; the text lookup uses the same
// mapping, so number and texts agree.
zoxqm_u32 pgmAdvisoryIndex(zoxqm_u32 kind) {
  // A kind's value is its position here, so the order must follow the enum: kind 1 gives
  // NGDP_ERR_GAP_DETECTED.
  static constexpr zoxqm_u32 kIndex[PGM_ADVISORY_KINDS] = {
      NGDP_ERR_REMOTE_TIMED_OUT, NGDP_ERR_GAP_DETECTED, NGDP_ERR_RETRANSMISSION_SENT,
      NGDP_ERR_PTP_NOT_ACKNOWLEDGED, NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED};
  return kind < PGM_ADVISORY_KINDS ? kIndex[kind] : NGDP_ERROR_COUNT;
}

void pgmAdvisoryInfo(zoxqm_u32 kind, const char** errorClass, const char** name,
                     const char** description) {
  NgdpErrorText text{"unknown pgm error", "UNKNOWN_PGM_ERROR", "ERROR"};
  if (kind < PGM_ADVISORY_KINDS) text = ngdpErrorText(pgmAdvisoryIndex(kind));
  if (errorClass != nullptr) *errorClass = text.errorClass;
  if (name != nullptr) *name = text.name;
  if (description != nullptr) *description = text.description;
}
