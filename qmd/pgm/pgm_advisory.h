// The five kinds of loss and repair the PGM engine reports, and their
// texts. Each kind is a row of the multicast error table
// (qmd/mcast/mcast_errors.h), so advisories, the per-service counters and
// the daemon manager's figures keep one layout whichever module runs.
#pragma once

#include "zoxqm/types.h"

enum PgmAdvisoryKind : zoxqm_u32 {
  PGM_DATALOSS_INBOUND_BCAST = 0,
  PGM_RETRANSMISSION_INBOUND_EXPECTED = 1,
  PGM_RETRANSMISSION_OUTBOUND_SENT = 2,
  PGM_DATALOSS_OUTBOUND_PTP = 3,
  PGM_DATALOSS_INBOUND_PTP = 4,
  PGM_ADVISORY_KINDS = 5,
};

// The error-table index the kind is reported under; NGDP_ERROR_COUNT (no
// row) for an unknown kind.
zoxqm_u32 pgmAdvisoryIndex(zoxqm_u32 kind);
// The kind's class ("INFO" or "ERROR"), name and description; an unknown
// kind gives ERROR, "UNKNOWN_PGM_ERROR", "unknown pgm error". Each out
// argument may be NULL.
void pgmAdvisoryInfo(zoxqm_u32 kind, const char** errorClass, const char** name,
                     const char** description);
