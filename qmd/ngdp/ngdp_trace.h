// A timeline of the broadcast roles' recovery steps, for measuring where a
// lossy run's time goes: gaps opened, request passes and the numbers they
// list, monitor ticks, holes filled, cycle ends and give-ups on the
// receiving side; requests answered (resent, marked for a repeat, absorbed
// by a hold, no longer kept), repeats at the end of a hold and null
// broadcasts on the sending side.
//
// The point-to-point roles trace every step of their exchange (kinds
// starting with "p"): each packet of types 6 to 9 sent ("pt") and received
// ("pi"), sessions made, payloads numbered (sent or queued), acks and
// requests taken or ignored, ack requests and data as the receiver sees
// them, deliveries and give-ups. Their traffic is small, and a stalled or
// lost exchange between two daemons can be followed packet by packet from
// the traces of both.
//
// Off unless the daemon starts with ZOXQM_NGDP_TRACE naming a file to
// write (created or truncated, owner-only). Off, a trace point costs one
// load and branch. Lines are "<kind> <seconds> <numbers...>", kinds and
// fields as listed at each call; bench/ngdp_bcast/timeline.py reads them.
#pragma once

#include <cstdio>

// The trace file, or NULL when tracing is off (decided once).
FILE* ngdpTraceFile();

// Writes one line "<kind> <now> <fmt...>" (now from the seams' clock).
void ngdpTraceLine(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define NGDP_TRACE(kind, ...)                                                              \
  do {                                                                                     \
    if (__builtin_expect(ngdpTraceFile() != nullptr, 0)) ngdpTraceLine(kind, __VA_ARGS__); \
  } while (0)

// Writes "<kind> <now> <n0> <n1> ..." for a list of sequence numbers.
void ngdpTraceNumbers(const char* kind, const unsigned* numbers, unsigned count);

#define NGDP_TRACE_NUMBERS(kind, numbers, count)                                                 \
  do {                                                                                           \
    if (__builtin_expect(ngdpTraceFile() != nullptr, 0)) ngdpTraceNumbers(kind, numbers, count); \
  } while (0)
