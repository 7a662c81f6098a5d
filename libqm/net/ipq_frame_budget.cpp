// The process-wide bound on bytes held for partly read frames.
//
// A peer announces a frame of up to the inbound limit (64 MiB) and sends it
// as slowly as it likes; the reader's buffer grows with the bytes that come.
// Each link alone is bounded by the inbound limit, but a handful of links
// doing it at once would hold hundreds of megabytes. Buffers of partly read
// frames larger than one read's buffer are therefore charged to one budget
// for the whole process; a link whose frame would pass it is refused and
// closed, with a line that says why. Ordinary read buffers are never
// charged: traffic of small messages is never refused.
#include <atomic>

#include "libqm/net/ipq.h"
#include "libqm/net/ipq_internal.hpp"

namespace {

constexpr zoxqm_u64 kDefaultBudget = zoxqm_u64{128} << 20;

std::atomic<zoxqm_u64> gBudget{kDefaultBudget};
std::atomic<zoxqm_u64> gHeld{0};

}  // namespace

namespace zoxqm::ipq {

bool holdFrameBytes(_zoxqmIPQ q, zoxqm_u32 size) {
  const zoxqm_u32 want = size > kReadMax ? size : 0;
  const zoxqm_u32 had = q->in.charged;
  if (want <= had) {
    gHeld.fetch_sub(had - want, std::memory_order_relaxed);
    q->in.charged = want;
    return true;
  }
  const zoxqm_u64 more = want - had;
  const zoxqm_u64 budget = gBudget.load(std::memory_order_relaxed);
  zoxqm_u64 held = gHeld.load(std::memory_order_relaxed);
  do {
    if (held + more > budget) return false;
  } while (!gHeld.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  q->in.charged = want;
  return true;
}

void releaseFrameBytes(_zoxqmIPQ q) { (void)holdFrameBytes(q, 0); }  // a release always succeeds

zoxqm_u64 frameBytesHeld() { return gHeld.load(std::memory_order_relaxed); }
zoxqm_u64 frameBudget() { return gBudget.load(std::memory_order_relaxed); }

}  // namespace zoxqm::ipq

extern "C" zoxqm_u64 _zoxqmIPQ_SetFrameBudget(zoxqm_u64 bytes) {
  return gBudget.exchange(bytes != 0 ? bytes : kDefaultBudget);
}

extern "C" zoxqm_u64 _zoxqmIPQ_GetFrameBytesHeld(void) { return zoxqm::ipq::frameBytesHeld(); }
