// Simulated receive loss, for running the protocol under loss on a clean
// network: -loss P (percent of received packets dropped at random),
// -lost-seconds L (each random drop starts L seconds of dropping
// everything) and -start-blackout B (everything received from B seconds
// after start-up until B + reliability + 15 s is dropped).
//
// Time comes in as an argument, the random source is injectable: tests
// drive both. Receive threads of several ports share one state; each call
// takes its lock.
#pragma once

#include <mutex>

#include "zoxqm/types.h"

// Uniform in [0, 2^31).
typedef zoxqm_i32 (*LossRandomSource)(void);

struct PacketLoss {
  zoxqm_f64 percent = 0;              // -loss
  zoxqm_f64 lostSeconds = 0;          // -lost-seconds
  LossRandomSource random = nullptr;  // NULL: the library's shared generator
  // Kept by simulatePacketLoss, under lock:
  std::mutex lock;
  bool armed = false;  // threshold computed and announced
  zoxqm_u32 threshold = 0;
  bool inLossPeriod = false;
  zoxqm_f64 lossStart = 0;
};

// True when the packet received at `now` (seconds) is to be dropped. The
// first call with a non-zero rate sets the threshold floor(P * 100000) out
// of 10^7 and logs "WARNING: packet-loss rate of %.3f%%" once.
bool simulatePacketLoss(PacketLoss* loss, zoxqm_f64 now);

struct StartBlackout {
  zoxqm_f64 start = 0;  // -start-blackout; 0 when off or over
  std::mutex lock;
};

// True when a packet received `sinceStart` seconds after start-up falls in
// the blackout [B, B + reliability + 15). The first packet after it logs
// "WARNING: Blackout over." and ends the blackout for good.
bool inStartBlackout(StartBlackout* blackout, zoxqm_f64 sinceStart, zoxqm_f64 reliability);
