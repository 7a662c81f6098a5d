// ctest-labels: unit
// The error table whose texts and names go out in advisories.
#include "qmd/mcast/mcast_errors.h"

#include <string>

#include "qm_test.hpp"

namespace {

// Pins what ngdpErrorText returns: one table of expected rows is walked in a single loop, and each
// row's index is looked up and its three texts compared. Indexes 0 to 16 have entries of their
// own. The last three rows, 17, 1000 and 0xFFFFFFFF, check the first index past the end, one far
// beyond it and the largest u32, and all must give the same unknown entry.
TEST(NgdpErrorTextTest, EveryIndexHasItsDescriptionNameAndClass) {
  // The texts are spelled out again here, so a changed word, or a full stop added or dropped,
  // fails the test. A name does not identify an error: 2, 3, 11, 12 and 16 share
  // DATALOSS.INBOUND.BCAST, and only index and description differ.
  const struct {
    zoxqm_u32 index;
    const char* description;
    const char* name;
    // Does not follow from the description: index 9 begins with "dataloss:" yet is INFO.
    const char* errorClass;
  } rows[] = {
      {0, "dataloss: unable to interpret incoming packet", "DATALOSS.INBOUND", "ERROR"},
      {1, "dataloss: remote daemon asking for retransmission after we timed out the data",
       "DATALOSS.OUTBOUND.BCAST", "ERROR"},
      {2, "dataloss: remote daemon already timed out the data", "DATALOSS.INBOUND.BCAST", "ERROR"},
      {3, "dataloss: remote daemon did not satisfy our retransmission request(s)",
       "DATALOSS.INBOUND.BCAST", "ERROR"},
      {4, "dataloss: remote daemon did not acknowledge our transmission", "DATALOSS.OUTBOUND.PTP",
       "ERROR"},
      {5, "dataloss: remote daemon did not satisfy our retransmission requests",
       "DATALOSS.INBOUND.PTP", "ERROR"},
      {6, "satisfying packet retransmission request", "RETRANSMISSION.OUTBOUND.SENT", "INFO"},
      {7, "gap in incoming sequence number stream: expecting retransmission",
       "RETRANSMISSION.INBOUND.EXPECTED", "INFO"},
      {8, "detected remote daemon restart", "DAEMON.RESTARTED", "INFO"},
      {9, "dataloss: ignored retransmission request due to excessive loss.",
       "RETRANSMISSION.OUTBOUND.SUPPRESSED", "INFO"},
      {10, "suppressed: production of retransmission requests suppressed due to excessive loss.",
       "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT", "INFO"},
      {11, "dataloss: multicast destination address missing from NGDP packet.",
       "DATALOSS.INBOUND.BCAST", "ERROR"},
      {12, "dataloss: multicast destination unexpectedly present in NGDP packet.",
       "DATALOSS.INBOUND.BCAST", "ERROR"},
      {13, "dataloss: multicast destination address missing from retransmission request packet.",
       "DATALOSS.OUTBOUND.BCAST", "ERROR"},
      {14, "dataloss: multicast destination unexpectedly present in retransmission request packet.",
       "DATALOSS.OUTBOUND.BCAST", "ERROR"},
      {15, "dataloss: message was too large for transmission.", "DATALOSS.OUTBOUND.MSG_TOO_LARGE",
       "ERROR"},
      {16, "dataloss: discarding backlogged data older than the reliability.",
       "DATALOSS.INBOUND.BCAST", "ERROR"},
      {17, "unknown ngdp error", "UNKNOWN_NGDP_ERROR", "ERROR"},
      {1000, "unknown ngdp error", "UNKNOWN_NGDP_ERROR", "ERROR"},
      {0xFFFFFFFFu, "unknown ngdp error", "UNKNOWN_NGDP_ERROR", "ERROR"},
  };
  for (const auto& r : rows) {
    // Names the index in a failure message, since the loop runs the same three checks for each
    // row.
    SCOPED_TRACE("index " + std::to_string(r.index));
    const NgdpErrorText t = ngdpErrorText(r.index);
    EXPECT_STREQ(t.description, r.description);
    EXPECT_STREQ(t.name, r.name);
    EXPECT_STREQ(t.errorClass, r.errorClass);
  }
}

}  // namespace
