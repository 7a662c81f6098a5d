// What NGDP drops or doubts of its input, counted, and the lines that say
// so, rate-limited per source.
//
// Every datagram comes from the network, so every line about one is a line
// an outside host can make the daemon write. Each kind of drop has a
// process-wide counter (read by tests and the diagnostics), and its line
// goes through one rate limiter keyed by the kind and the sender's address:
// the first line of each such pair is always written, then at most one a
// minute carrying the count held back since.
#pragma once

#include "zoxqm/types.h"

enum NgdpInputDrop : int {
  NGDP_DROP_NOT_FOR_US = 0,          // point-to-point: destination slot is not our source id
  NGDP_DROP_INSTANCE_ELSEWHERE = 1,  // point-to-point: instance change from another address
  NGDP_DROP_ELSEWHERE = 2,           // a peer's packet from another address than its own
  NGDP_DROP_BAD_SEQUENCE = 3,        // a sequence number no sender uses
  NGDP_DROP_FAR_JUMP = 4,            // a jump past the gap limit, not confirmed
  NGDP_DROP_PEER_LIMIT = 5,          // a new peer past the bound of the service
  NGDP_DROP_BAD_RELIABILITY = 6,     // an announced reliability not finite or not positive
  NGDP_DROP_MALFORMED = 7,           // bad magic, bad source id or address
  NGDP_NOTE_SOURCE_ID = 8,           // accepted, but the source id is not the IP source
  NGDP_DROP_KINDS = 9,
};

// Counts one of `kind` from `sender` and writes the line (printf format),
// or holds it back as the limiter says. Returns the kind's count so far.
zoxqm_u64 ngdpCountDrop(NgdpInputDrop kind, zoxqm_ipaddr32 sender, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The count of `kind` so far.
zoxqm_u64 ngdpDrops(NgdpInputDrop kind);
// Tests: forgets every source's lines, so that the next line of each is
// written at once. Call it while no packet is handled.
void ngdpForgetDropLines();
