// The error table of the reliable multicast modules.
#include "qmd/mcast/mcast_errors.h"

namespace {

// Turns an error index into its description, advisory name and class through a constant table,
// with one fallback row for indexes outside it. The two class strings are named once here and
// shared by the rows.
constexpr const char* kInfo = "INFO";
constexpr const char* kError = "ERROR";

// Rows are matched to NgdpErrorIndex by position alone: index 7, NGDP_ERR_GAP_DETECTED, must find
// the gap text in the eighth row. A new kind needs its row at the same place; a row too few still
// compiles and leaves null pointers at the end. Names repeat between rows, so a name does not
// identify an index.
constexpr NgdpErrorText kErrors[NGDP_ERROR_COUNT] = {
    {"dataloss: unable to interpret incoming packet", "DATALOSS.INBOUND", kError},
    {"dataloss: remote daemon asking for retransmission after we timed out the data",
     "DATALOSS.OUTBOUND.BCAST", kError},
    {"dataloss: remote daemon already timed out the data", "DATALOSS.INBOUND.BCAST", kError},
    {"dataloss: remote daemon did not satisfy our retransmission request(s)",
     "DATALOSS.INBOUND.BCAST", kError},
    {"dataloss: remote daemon did not acknowledge our transmission", "DATALOSS.OUTBOUND.PTP",
     kError},
    {"dataloss: remote daemon did not satisfy our retransmission requests", "DATALOSS.INBOUND.PTP",
     kError},
    {"satisfying packet retransmission request", "RETRANSMISSION.OUTBOUND.SENT", kInfo},
    {"gap in incoming sequence number stream: expecting retransmission",
     "RETRANSMISSION.INBOUND.EXPECTED", kInfo},
    {"detected remote daemon restart", "DAEMON.RESTARTED", kInfo},
    {"dataloss: ignored retransmission request due to excessive loss.",
     "RETRANSMISSION.OUTBOUND.SUPPRESSED", kInfo},
    {"suppressed: production of retransmission requests suppressed due to excessive loss.",
     "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT", kInfo},
    {"dataloss: multicast destination address missing from NGDP packet.", "DATALOSS.INBOUND.BCAST",
     kError},
    {"dataloss: multicast destination unexpectedly present in NGDP packet.",
     "DATALOSS.INBOUND.BCAST", kError},
    {"dataloss: multicast destination address missing from retransmission request packet.",
     "DATALOSS.OUTBOUND.BCAST", kError},
    {"dataloss: multicast destination unexpectedly present in retransmission request packet.",
     "DATALOSS.OUTBOUND.BCAST", kError},
    {"dataloss: message was too large for transmission.", "DATALOSS.OUTBOUND.MSG_TOO_LARGE",
     kError},
    {"dataloss: discarding backlogged data older than the reliability.", "DATALOSS.INBOUND.BCAST",
     kError},
};

// Kept outside the table so that it takes up no index.
constexpr NgdpErrorText kUnknown = {"unknown ngdp error", "UNKNOWN_NGDP_ERROR", kError};

}  // namespace

// The index is unsigned, so a negative value converted to it becomes large and gets the fallback
// row. The returned copy points at string literals, which the caller may hold indefinitely and
// must not free.
NgdpErrorText ngdpErrorText(zoxqm_u32 index) {
  return index < NGDP_ERROR_COUNT ? kErrors[index] : kUnknown;
}
