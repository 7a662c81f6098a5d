// Simulated receive loss and the start-up blackout.
#include "qmd/udp/packet_loss.h"

#include <cmath>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_rand.h"

namespace {

// Two separate drop decisions, each made under its own struct's mutex. One compares a random draw
// with a threshold fixed at first use and may then open a timed run of drops; the other compares
// elapsed time with a window and switches itself off once past it.
constexpr zoxqm_f64 kBlackoutMargin = 15.0;

}  // namespace

bool simulatePacketLoss(PacketLoss* loss, zoxqm_f64 now) {
  if (loss->percent == 0) return false;
  std::lock_guard<std::mutex> hold(loss->lock);
  if (!loss->armed) {
    loss->armed = true;
    loss->threshold = static_cast<zoxqm_u32>(std::floor(loss->percent * 100000.0));
    _zoxqm_derror("WARNING: packet-loss rate of %.3f%%", loss->percent);
  }
  if (loss->inLossPeriod) {
    if (now - loss->lossStart < loss->lostSeconds) return true;
    // This packet still goes through a fresh draw below, so it can open the next period at once.
    loss->inLossPeriod = false;
  }
  const zoxqm_i32 r = loss->random != nullptr ? loss->random() : _zoxqm_Rand();
  // floor(r / 2^31 * 10^7), in integers.
  const zoxqm_u64 scaled = (static_cast<zoxqm_u64>(r & 0x7FFFFFFF) * 10000000u) >> 31;
  // At 100 % the threshold is 10000000 and scaled peaks at 9999999, so every packet drops.
  if (scaled >= loss->threshold) return false;
  if (loss->lostSeconds != 0) {
    loss->inLossPeriod = true;
    loss->lossStart = now;
  }
  return true;
}

bool inStartBlackout(StartBlackout* blackout, zoxqm_f64 sinceStart, zoxqm_f64 reliability) {
  std::lock_guard<std::mutex> hold(blackout->lock);
  if (blackout->start == 0 || sinceStart < blackout->start) return false;
  if (sinceStart < blackout->start + reliability + kBlackoutMargin) return true;
  _zoxqm_derror("WARNING: Blackout over.");
  blackout->start = 0;
  return false;
}
