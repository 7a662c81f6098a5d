// Sequence numbers as serial numbers: compared and walked modulo 2^32.
//
// A sequence number comes from the wire, so any value may arrive, and a
// plain `n <= end` loop with end = 0xFFFFFFFF never ends. Every comparison
// and every walk over sequence numbers goes through these: `a` lies before
// `b` when b - a, taken modulo 2^32, is below 2^31; a walk counts the
// numbers it covers instead of comparing its counter with the end. Each
// costs one subtraction and one comparison.
#pragma once

#include <cstdint>

#include "qmd/ngdp/packet.h"
#include "zoxqm/types.h"

// True when `a` comes before `b`.
constexpr bool ngdpSeqBefore(zoxqm_u32 a, zoxqm_u32 b) { return static_cast<int32_t>(a - b) < 0; }
// True when `a` comes after `b`.
constexpr bool ngdpSeqAfter(zoxqm_u32 a, zoxqm_u32 b) { return ngdpSeqBefore(b, a); }
// True when `a` is `b` or comes before it.
constexpr bool ngdpSeqAtMost(zoxqm_u32 a, zoxqm_u32 b) { return !ngdpSeqAfter(a, b); }
// The later of the two.
constexpr zoxqm_u32 ngdpSeqLater(zoxqm_u32 a, zoxqm_u32 b) { return ngdpSeqAfter(a, b) ? a : b; }
// How many numbers from..to holds (both included); 0 when `to` comes
// before `from`. At most 2^31.
constexpr zoxqm_u32 ngdpSeqSpan(zoxqm_u32 from, zoxqm_u32 to) {
  return ngdpSeqBefore(to, from) ? 0 : to - from + 1;
}
// How far `b` lies after `a`; 0 when it does not.
constexpr zoxqm_u32 ngdpSeqAhead(zoxqm_u32 a, zoxqm_u32 b) {
  return ngdpSeqAfter(b, a) ? b - a : 0;
}

// True for the numbers a broadcast sender uses: from "nothing sent yet"
// up to the one that passes kNgdpRolloverSequence, after which the session
// is replaced. Anything else on a type 1, 4 or 5 packet is forged or
// broken.
constexpr bool ngdpBroadcastSequence(zoxqm_u32 seq) {
  return seq - kNgdpNothingSent <= kNgdpRolloverSequence + 1 - kNgdpNothingSent;
}
