// The layout of a service's counters: which index counts what. Every reader
// and writer (distribution, the receive threads, the module, STATUS, the
// snapshot) goes through these names, so a build with another module brings
// its own layout here and nowhere else.
#pragma once

#include "zoxqm/types.h"

// Indexes 0..16 count the module's error kinds (the error table's index);
// the packet, message and byte counters follow.
enum StatisticIndex : int {
  STAT_ERROR_KINDS = 17,
  STAT_PACKETS_RECEIVED = 17,
  STAT_PACKETS_SENT = 18,
  STAT_MESSAGES_RECEIVED = 19,
  STAT_MESSAGES_SENT = 20,
  STAT_BYTES_RECEIVED = 21,
  STAT_BYTES_SENT = 22,
  STAT_COUNT = 23,
};
