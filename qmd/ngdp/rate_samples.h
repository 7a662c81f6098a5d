// Loss control's rate samples, shared by the broadcast sender and
// receiver: a deque of 2 x reliability samples of packets and bytes counted
// and the monotonic time they were taken at, one taken every half second.
// The rate over the deque (its newest against its oldest) decides whether
// a host loses enough, at a rate high enough, to be ignored.
#pragma once

#include <deque>

#include "zoxqm/types.h"

// A loss-control sample of a sender or receiver session.
struct NgdpRateSample {
  zoxqm_u32 packets = 0;
  zoxqm_u64 bytes = 0;
  zoxqm_f64 time = 0;  // monotonic seconds
};

// Keeps a loss-control sample deque at 2 x reliability entries. New ones go
// to the front: copies of the oldest, or no packets and bytes at `now` when
// there is none.
void ngdpResizeSamples(std::deque<NgdpRateSample>& samples, zoxqm_f64 reliability, zoxqm_f64 now);
