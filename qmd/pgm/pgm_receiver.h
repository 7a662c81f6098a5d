// The PGM receiver: one receiving session for every remote TSI heard on a
// port with a listen network. It synchronises on the first SPM or data
// packet, marks gaps, asks for repairs in NAK rounds (a round for each gap
// a backoff gathers, whatever earlier rounds still wait for; asked after a
// random backoff, again every 2 s, held back for numbers an NCF named in
// the round, paused while its repairs keep arriving, and asked again a
// source's repair hold after its repairs stopped), declares data lost
// after 60 s without progress, reassembles fragmented messages into the core's
// accumulator and hands every complete message, in sequence order, to the
// listen network's inbound queue.
//
// Everything here comes from the network, so: numbers compare in 32-bit
// serial arithmetic; a session holds at most kPgmReceiveWindowBound numbers
// from the next one it delivers, and no more than kPgmReceiveByteBound
// bytes would hold once its missing numbers are repaired, each at the most
// one of its source's numbers has cost (the numbers dropped beyond either
// bound are asked for again once delivery moves on); only packets from the session's
// own IP source move it; fragments are checked before any byte is copied; a
// session that hears nothing for kPgmSilenceLimit seconds goes.
//
// A repair can release a long run of held messages at once, and so can a
// trailing edge that passes a gap: the numbers it passed are counted lost
// at once (the advisory does not wait), and the complete messages up to it
// move to the session's release queue, delivered before the window. Either
// way, a client that reads faster than the link would still get the run all
// at once, over its stream's size limit. So a release asks the core, after
// every kPgmDeliverShare messages it handed over, whether a client that is
// reading is near that limit (McastCore::clientsBehind); packets arriving
// in order ask too, at most once every kPgmClientsAskInterval. While one
// is, complete messages wait (in the queue or the window) and a timer
// tries again every kPgmResumeInterval. A full window does not end the
// wait: it takes no new number, and what the source sends beyond it is
// asked for again once delivery moves on, so a client that reads holds the
// host's traffic back to its pace; what the source no longer keeps by then
// is declared lost at the window's edge and reported (DATALOSS), as the
// NGDP receiver gives up its oldest holes at its byte bound. Handing the
// run over at a bound instead gave a reading client up to a window's worth
// at once, over its stream's size limit, and cut it off. The wait gives way
// only when over kPgmPaceInterval of waiting the bytes it holds did not
// shrink and no client took bytes from its stream (McastCore::clientsTaken),
// until the window next catches up: such a client is dropped by its limits
// as before instead of holding the others back. A client that reads,
// however slowly, is waited for.
//
// The handlers (pgmHandleSpm, pgmHandleData, pgmHandleNcf) are declared
// in pgm_dispatch.h, which calls them.
#pragma once

#include <string>

#include "qmd/pgm/pgm_session.h"
#include "zoxqm/types.h"

// How far a fragment's first number may lie before its own: a message has
// at most 65,535 pieces.
constexpr zoxqm_u32 kPgmPieceSpan = 65536;
// ... while its delivery waits for room in the inbound queue: the packets
// beyond are dropped and asked for again once delivery goes on, so the
// receive buffers a waiting session pins stay bounded.
constexpr zoxqm_u32 kPgmHoldBound = 16384;
// Messages one delivery pass hands over between two questions to the
// local clients (McastCore::clientsBehind) while a held run is released.
constexpr zoxqm_u32 kPgmDeliverShare = 1024;
// Seconds between two tries of a release that waits for local clients.
constexpr zoxqm_f64 kPgmResumeInterval = 0.001;
// Seconds of waiting over which the bytes the window holds must shrink, or
// a client take bytes, for the wait to go on: a few of the clients' drain
// window, so that a client that just stopped reading does not end the wait
// for one that reads.
constexpr zoxqm_f64 kPgmPaceInterval = 3.0;
// Seconds between two questions to the clients while packets arrive in
// order: the question takes the core's locks, a packet must not.
constexpr zoxqm_f64 kPgmClientsAskInterval = 0.01;
// The largest message reassembled (the NGDP receiver's bound). A session
// holds up to its window's byte bound of reassembly memory, and at least
// this much.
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
// the states 7 to 9 only, within the bound, with windowBytes, the
// reassembly bytes and the missing count equal to what its entries hold, and the release
// queue's bytes to what its messages hold; else what is wrong.
// Session locked.
std::string pgmReceiverCheck(const PgmSession* s);
