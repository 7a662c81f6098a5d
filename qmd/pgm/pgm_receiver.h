// The PGM receiver: one receiving session for every remote TSI heard on a
// port with a listen network. It synchronises on the first SPM or data
// packet, marks gaps, asks for repairs with NAKs after a random backoff
// (repeated every 2 s, held back for numbers an NCF named in the round,
// and paused while repairs keep arriving), declares data lost after 60 s
// without progress, reassembles fragmented messages into the core's
// accumulator and hands every complete message, in sequence order, to the
// listen network's inbound queue.
//
// Everything here comes from the network, so: numbers compare in 32-bit
// serial arithmetic; a session holds at most kPgmReceiveWindowBound
// numbers from the next one it delivers; only packets from the session's
// own IP source move it; fragments are checked before any byte is copied;
// a session that hears nothing for kPgmSilenceLimit seconds goes.
//
// The handlers (pgmHandleSpm, pgmHandleData, pgmHandleNcf) are declared
// in pgm_dispatch.h, which calls them.
#pragma once

#include <string>

#include "qmd/pgm/pgm_session.h"
#include "zoxqm/types.h"

// Numbers a receiving session holds from nextExpected on.
constexpr zoxqm_u32 kPgmReceiveWindowBound = 65536;
// ... while its delivery waits for room in the inbound queue: the packets
// beyond are dropped and asked for again once delivery goes on, so the
// receive buffers a waiting session pins stay bounded.
constexpr zoxqm_u32 kPgmHoldBound = 16384;
// The largest message reassembled (the NGDP receiver's bound), and the most
// reassembly memory one session holds at a time.
constexpr zoxqm_u32 kPgmReassemblyBound = 65535u * 1432u;
// Seconds without a packet after which a receiving session ends (four
// ambient SPM periods).
constexpr zoxqm_f64 kPgmSilenceLimit = 120.0;

// True when `a` comes before `b` in 32-bit serial arithmetic.
inline bool pgmSequenceBefore(zoxqm_u32 a, zoxqm_u32 b) {
  return static_cast<zoxqm_i32>(a - b) < 0;
}

// Packets dropped by the receiver's checks of outside input, since the
// start (or the last reset).
struct PgmReceiveDrops {
  zoxqm_u64 foreignSource;  // an IP source other than the session's
  zoxqm_u64 beyondWindow;   // a number beyond the window's bound
  zoxqm_u64 badFragment;    // a fragment whose fields disagree
  zoxqm_u64 badEdges;       // a trailing edge after the leading edge or the packet's number
};
PgmReceiveDrops pgmReceiveDrops();
void pgmResetReceiveDrops();

// The receiving session's consistency, for tests and the fuzz target:
// empty when the window carries consecutive numbers from nextExpected, in
// the states 7 to 9 only, within the bound, with windowBytes and the
// reassembly bytes equal to what its entries hold; else what is wrong.
// Session locked.
std::string pgmReceiverCheck(const PgmSession* s);
