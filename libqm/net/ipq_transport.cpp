// Negotiation of the transport record that both ends of a link agree on
// before framed messages flow, and the streams' pool statistics.

#include <string.h>

#include <initializer_list>

#include "libqm/net/ipq.h"
#include "libqm/net/ipq_frame.hpp"

static_assert(ZOXQM_IPQ_MAX_FRAME == zoxqm::ipq::kDefaultMaxFrame,
              "the record's cap is the largest frame a stream reads");

namespace {

constexpr zoxqm_u32 kReject = 0, kAccept = 1, kOffer = 2, kCounterOffer = 3;

// Caps a size at the largest frame; true when it had to.
bool Cap(zoxqm_u32* size) {
  if (*size <= ZOXQM_IPQ_MAX_FRAME) return false;
  *size = ZOXQM_IPQ_MAX_FRAME;
  return true;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmIPQ_DescribeTransport(_zoxqmIPQTransportRec* rec) {
  if (rec == nullptr) return ZOXQM_INVALID_ARG;
  memset(rec, 0, sizeof *rec);
  rec->msgType = kOffer;
  rec->queueType = 2;
  rec->inboundSize = ZOXQM_IPQ_MAX_FRAME;
  rec->outboundSize = ZOXQM_IPQ_MAX_FRAME;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmIPQ_CheckTransport(_zoxqmIPQTransportRec* rec) {
  if (rec == nullptr) return ZOXQM_INVALID_ARG;
  if ((rec->msgType != kOffer && rec->msgType != kCounterOffer) || rec->queueType != 2 ||
      rec->numQueues != 1) {
    rec->msgType = kReject;
    return ZOXQM_OK;
  }
  // Sizes are unsigned: a peer's 0x80000000 is a huge size to be capped,
  // never a negative one that passes.
  zoxqm_u32 inbound = rec->outboundSize;
  zoxqm_u32 outbound = rec->inboundSize;
  const bool cappedIn = Cap(&inbound);  // both capped, whatever the first gave
  const bool cappedOut = Cap(&outbound);
  const bool capped = cappedIn || cappedOut;
  rec->inboundSize = inbound;
  rec->outboundSize = outbound;
  rec->msgType = rec->msgType == kOffer || capped ? kCounterOffer : kAccept;
  if (rec->msgType == kAccept && inbound != 0 && inbound != ZOXQM_IPQ_MAX_FRAME)
    return ZOXQM_INIT_FAILURE;
  return ZOXQM_OK;
}

zoxqm_u64 _zoxqmIPQ_PoolMemory(zoxqm_u32* allocated0, zoxqm_u32* available0, zoxqm_u32* allocated1,
                               zoxqm_u32* available1, zoxqm_u32* allocated2, zoxqm_u32* available2,
                               zoxqm_u32* allocated3, zoxqm_u32* available3) {
  for (zoxqm_u32* c : {allocated0, available0, allocated1, available1, allocated2, available2,
                       allocated3, available3})
    if (c != nullptr) *c = 0;
  return 0;
}

}  // extern "C"
