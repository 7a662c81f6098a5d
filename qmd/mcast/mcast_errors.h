// The error kinds a reliable multicast module reports to the core (an index
// of this table), with the texts and advisory names the core publishes for
// them. Every module of the contract shares the table: the indexes are also
// counted per service and travel to the daemon manager.
#pragma once

#include "zoxqm/types.h"

// Index -> description, advisory name, class; the advisory subject is
// "_QM.<class>.SYSTEM.<name>". The indexes travel to the daemon manager too.

enum NgdpErrorIndex : zoxqm_u32 {
  NGDP_ERR_UNINTERPRETABLE = 0,
  NGDP_ERR_RETRANSMISSION_AFTER_TIMEOUT = 1,
  NGDP_ERR_REMOTE_TIMED_OUT = 2,
  NGDP_ERR_RETRANSMISSION_NOT_SATISFIED = 3,
  NGDP_ERR_PTP_NOT_ACKNOWLEDGED = 4,
  NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED = 5,
  NGDP_ERR_RETRANSMISSION_SENT = 6,
  NGDP_ERR_GAP_DETECTED = 7,
  NGDP_ERR_DAEMON_RESTARTED = 8,
  NGDP_ERR_RETRANSMISSION_IGNORED = 9,
  NGDP_ERR_REQUESTS_SUPPRESSED = 10,
  NGDP_ERR_DATA_GROUP_MISSING = 11,
  NGDP_ERR_DATA_GROUP_UNEXPECTED = 12,
  NGDP_ERR_REQUEST_GROUP_MISSING = 13,
  NGDP_ERR_REQUEST_GROUP_UNEXPECTED = 14,
  NGDP_ERR_MESSAGE_TOO_LARGE = 15,
  NGDP_ERR_BACKLOG_TOO_OLD = 16,
  NGDP_ERROR_COUNT = 17,
};

struct NgdpErrorText {
  const char* description;
  const char* name;
  const char* errorClass;  // "INFO" or "ERROR"
};

// The row of `index`; any index from NGDP_ERROR_COUNT up gives "unknown ngdp
// error", UNKNOWN_NGDP_ERROR, ERROR. No allocation, no lock.
NgdpErrorText ngdpErrorText(zoxqm_u32 index);
