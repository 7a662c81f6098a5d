// The pure rules of the fault-tolerance protocol: which subjects are
// refused, how a peer's key comes from its reply subject, intervals on the
// wire, and the comparison of a peer's parameters with this member's.
// No lock, no clock, no message: the member and the monitor call them, and
// their tests take them by table.
#pragma once

#include <stddef.h>

#include "zoxqm/types.h"

namespace zoxqm::ft {

// Protocol subjects and names are formatted into buffers of this size.
constexpr size_t kSubjectBuffer = 255;

// Whether a subject holds a wildcard ("*" or ">") anywhere: such a send
// subject never comes from a member and is dropped.
bool ftHasWildcard(const char* subject);

// The key of the peer that sent with reply subject `reply`: the reply
// subject itself, or, for a reply subject a routing daemon rewrote
// ("_INBOX.<x>.ROUTED.<...>._INBOX.<rest>"), the tail from the first later
// token that begins "_INBOX.". nullptr when the message must be dropped: no
// such later token, an empty tail, or a key that does not fit a subject
// buffer. The result points into `reply`.
const char* ftPeerKey(const char* reply);

// An interval in whole milliseconds as it goes on the wire: truncated,
// 0 below 0, and saturated at the largest U32 rather than wrapped.
zoxqm_u32 ftMillis(zoxqm_f64 seconds);

// One side's parameters as they go on the wire.
struct FtParams {
  zoxqm_u32 hb;    // heartbeat, ms
  zoxqm_u32 pend;  // preparation, ms (0: none)
  zoxqm_u32 act;   // activation, ms
  zoxqm_u16 maxActives;
};

// The PARAM_MISMATCH advisory a peer's parameters call for: its class
// ("WARN" or "ERROR") and description, or a null class for none.
struct FtMismatch {
  const char* cls;
  const char* description;
};
FtMismatch ftCompareParams(const FtParams& own, const FtParams& peer);

}  // namespace zoxqm::ft
