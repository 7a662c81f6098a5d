// Pacing of a broadcast receiver's release: the link streams of clients
// under a size limit, watched so that a receiver handing over a long held
// run (a filled hole releases seconds of traffic at once) can wait while a
// client that is reading is near its limit, instead of driving it over the
// limit and having its data dropped.
//
// Only streams that made progress lately, or have nothing unsent, count: a
// client that stopped reading is not waited for once its socket is full,
// and its limits drop its output as before. Progress is a write that moved
// bytes or the client taking bytes from its full socket (the kernel's
// queue shrank): a client that reads slowly leaves its socket unwritable
// for seconds, and judged by the writes alone it would look stopped and be
// flooded. The
// receiver bounds the wait itself (bytes held and time, see
// bcast_receiver.h), so a client slower than the traffic cannot hold the
// others back for long either.
#pragma once

#include "libqm/net/ipq.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// A stream counts as draining while its last progress (a write that moved
// bytes, or its reader taking bytes from the socket) is at most this old
// (seconds): long enough that a reader the scheduler kept off the
// processor for a moment still counts.
constexpr zoxqm_f64 kDrainWindow = 1.0;

// Watches the stream (one reference held until unwatched). A stream
// without a size limit is never waited for.
void watchClientStream(_zoxqmIPQ stream);
// Stops watching it; nothing when it is not watched.
void unwatchClientStream(_zoxqmIPQ stream);

// True when some watched stream is draining and its unsent bytes, with the
// bytes still waiting in the network's inbound queue (which go to local
// clients next), exceed half its size limit or the publisher pacing bound
// (-pace-consumer-buffer), whichever is lower. Takes the watch list's lock,
// the queue's and each stream's in turn; for the release path only, never
// per message.
bool clientStreamsBehind(DaemonNetwork* network);
// The bytes the watched streams' readers have taken from them, summed over
// the streams with a size limit: it moves while any of those clients
// reads, however slowly, and stands still while none does. A stream
// watched or unwatched meanwhile moves it too (only a waiting receiver
// compares two readings, and that wait is bounded on its own). Takes the
// watch list's lock and each stream's in turn; for the release path only.
zoxqm_u64 clientStreamsTaken();
