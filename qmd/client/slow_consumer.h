// Link clients that do not read fast enough: the limits of their streams
// and the advisory a client gets when its stream drops output meant for it.
#pragma once

#include "libqm/net/ipq.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"

// Output waiting longer than this (seconds) is dropped. Fixed, not the
// -reliability value: it bounds what a stalled client costs the daemon.
constexpr zoxqm_u32 kClientTimeLimit = 60;

// Puts a link session's stream under the slow-consumer policy: drop on, the
// time limit above, -max-consumer-buffer bytes as the size limit (0: the
// time limit alone), onClientQueueLimit told with the session; a stream
// with a size limit is watched for broadcast releases (release_pacing.h)
// until endClientSession unwatches it. The stream's status.
ZOXQM_NODISCARD zoxqm_status setClientLimits(_zoxqmIPQ stream, ClientSession* session);

// The ERROR SYSTEM advisory "CLIENT.SLOWCONSUMER" with "waiting",
// "dropped", "bytes_dropped" (u32 each; a larger byte count is given as the
// largest u32) and "reason": "time limit" for IPQ_TIME_LIMIT, else "size
// limit". Message type "A", ready for the client's stream; NULL when out of
// memory.
zoxqmMsg buildSlowConsumerAdvisory(zoxqmIPQLimit reason, zoxqm_u32 waiting, zoxqm_u32 dropped,
                                   zoxqm_u64 bytesDropped);

// The limit callback of a link session's stream (timer thread): when the
// stream dropped output, the client is told with the advisory above,
// queued ahead of its backlog so that it arrives as soon as the client reads
// again. The session is not cut off.
void onClientQueueLimit(_zoxqmIPQ stream, zoxqmIPQLimit reason, zoxqm_u32 waiting,
                        zoxqm_u32 dropped, zoxqm_u64 bytesDropped, void* session);
