// PGM sessions: the record shared by the sending and the receiving side,
// the process's session table, the start-second set, session timers and
// the counters a session hands to the daemon core.
//
// Locks: the table lock (the engine's daemon mutex) guards the table, the
// start-second set and the lookups; a session's recursive mutex guards its
// fields and window. The table lock is taken before a session's mutex,
// never the other way round: code holding a session never asks the table.
// References: the table holds one, each lookup one, each running timer
// one; the last release frees the session, its window and its network
// reference.
#pragma once

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/mcast/kept_store.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/pgm/pgm_packet.h"
#include "qmd/pgm/pgm_seams.h"
#include "qmd/pgm/pgm_window.h"
#include "zoxqm/types.h"

// The table's key. A sending session: value ((per-address ? group : 0) <<
// 32) | port. A receiving session: value the TSI (pgmTsiValue) and the
// service port, since two daemons on one host that start their sources in
// the same second on different ports have equal TSIs.
struct PgmSessionKey {
  zoxqm_u64 value = 0;
  zoxqm_ipport16 port = 0;
  bool source = false;
  bool operator==(const PgmSessionKey& o) const {
    return value == o.value && port == o.port && source == o.source;
  }
};

PgmSessionKey pgmSourceKey(zoxqm_ipaddr32 group, zoxqm_ipport16 port);
PgmSessionKey pgmReceiverKey(const PgmTsi& tsi, zoxqm_ipport16 port);

enum PgmTimerKind : int {
  PGM_TIMER_CLOCK,
  PGM_TIMER_REPAIR,
  PGM_TIMER_HEARTBEAT,
  PGM_TIMER_AMBIENT,
  PGM_TIMER_NAK_BACKOFF,  // receiving: the NAK rounds' next backoff, quiet or repeat
  PGM_TIMER_BACKOFF_DRAW,
  PGM_TIMER_LOSS,
  PGM_TIMER_TRIM,
  PGM_TIMER_RESUME,
  PGM_TIMER_COUNT,
};

struct PgmTimerSlot;

// ODATA made but not yet handed to the send seam, so that a run of them
// leaves in one system call. Each holds a reference on the buffer its
// payload lies in. Emptied before any other packet of the session leaves
// and before the session is unlocked. As many as the wire layer sends in
// one call: a client's read of 64 KiB or more then leaves in one sendmmsg,
// not two.
constexpr zoxqm_u32 kPgmOutboxPackets = 64;
struct PgmOutbox {
  zoxqm_u32 count = 0;
  zoxqm_u8 headers[kPgmOutboxPackets][kPgmFragmentHeader];
  PgmOutPacket packets[kPgmOutboxPackets];
  _zoxqmBuffer buffers[kPgmOutboxPackets];
};

// A growing list of sequence numbers (the build has no exceptions: growth
// that finds no memory says so instead of ending the process).
struct PgmNumberList {
  zoxqm_u32* numbers = nullptr;
  zoxqm_u32 count = 0;
  zoxqm_u32 capacity = 0;
  PgmNumberList() = default;
  PgmNumberList(const PgmNumberList&) = delete;
  PgmNumberList& operator=(const PgmNumberList&) = delete;
  ~PgmNumberList() { std::free(numbers); }
  // False without memory: nothing was added.
  bool add(zoxqm_u32 n) {
    if (count == capacity) {
      const zoxqm_u32 more = capacity != 0 ? 2 * capacity : 64;
      void* grown = std::realloc(numbers, more * sizeof *numbers);
      if (grown == nullptr) return false;
      numbers = static_cast<zoxqm_u32*>(grown);
      capacity = more;
    }
    numbers[count++] = n;
    return true;
  }
};

// Receiving: a NAK round, the numbers one backoff gathered (a gap that
// opened while earlier rounds waited for their repairs). It asks after its
// backoff, again every repeat interval, and after its repairs stop coming
// for a quiet interval; it ends when delivery passes upTo. Times < 0: not
// due.
struct PgmNakRound {
  zoxqm_u32 from, upTo;
  zoxqm_u32 number;  // its round number: an NCF for one of its numbers names it
  bool dataWhileQuiet;
  bool repaired;  // a repair of it came
  zoxqm_f64 askAt, repeatAt, quietAt;
};
// Seconds a source holds a number back after repairing it; a NAK that
// comes in the hold is answered at its end.
constexpr zoxqm_f64 kPgmRepairHold = 1.0;
// The rounds a receiving session runs at a time: beyond, a new gap joins
// the last round. At a full rate a round opens every backoff and lives
// about as long as its slowest repair, a second or two.
constexpr zoxqm_u32 kPgmNakRounds = 128;
// The rounds in number order, in a ring made at the first.
struct PgmNakRounds {
  PgmNakRound* ring = nullptr;
  zoxqm_u32 head = 0, count = 0;
  PgmNakRounds() = default;
  PgmNakRounds(const PgmNakRounds&) = delete;
  PgmNakRounds& operator=(const PgmNakRounds&) = delete;
  ~PgmNakRounds() { std::free(ring); }
  PgmNakRound& at(zoxqm_u32 i) { return ring[(head + i) % kPgmNakRounds]; }
  const PgmNakRound& at(zoxqm_u32 i) const { return ring[(head + i) % kPgmNakRounds]; }
  // A new last round, or NULL when full or without memory.
  PgmNakRound* add() {
    if (count == kPgmNakRounds) return nullptr;
    if (ring == nullptr) {
      ring = static_cast<PgmNakRound*>(std::malloc(kPgmNakRounds * sizeof *ring));
      if (ring == nullptr) return nullptr;
    }
    return &at(count++);
  }
  void removeFirst() {
    head = (head + 1) % kPgmNakRounds;
    --count;
  }
  void clear() { head = count = 0; }
};

// A message sent in pieces: the number of its first piece and its length
// (the pieces follow at the session's fragment size).
struct PgmPieces {
  zoxqm_u32 first;
  zoxqm_u32 totalLength;
};

// Numbers a receiving session holds from nextExpected on. In-order
// delivery waits for the source's repair holds (1 s a lost repair): under
// a few percent of loss some repair is lost twice several times a second
// at a full rate, so delivery runs two to three seconds behind the source,
// and the window must hold that much of the stream. 65,536 numbers held
// half a second of a fast stream: the rest came past the window, was
// dropped and repaired once more, and the stream ran at the window's size
// over the delay (about 22,000 packets a second) whatever its source's
// rate. 2^19 holds three seconds of 175,000 packets a second; the memory
// stays bounded by it and by kPgmReceiveByteBound.
constexpr zoxqm_u32 kPgmReceiveWindowBound = 1u << 19;
// The message bytes a receiving session holds at most (its window, its
// reassembly buffers and its release queue): its window enters no more
// numbers than it could hold once every missing one is repaired, and takes
// no new number while it holds this much. A little over the number
// bound's worth of full-size packets (524,288 x 1,444 bytes), so that this
// bound, not the number bound, decides only when a release or large
// messages hold more besides. With the receive buffers the packets lie in,
// a full window is some 850 MB, as an NGDP peer's ring holds up to 1.5 GiB
// behind its holes.
constexpr zoxqm_u64 kPgmReceiveByteBound = 768ull << 20;

// Receiving: complete messages the window has moved past (their source
// keeps nothing around them any more), oldest first, waiting to be handed
// on at the pace the local clients take them. Each item holds a reference
// on its buffer. Session locked.
class PgmReleaseQueue {
 public:
  struct Item {
    _zoxqmBuffer buffer;
    zoxqm_u32 offset;
    zoxqm_u32 length;
  };
  ~PgmReleaseQueue() { clear(); }
  bool empty() const { return items_.empty(); }
  zoxqm_u32 size() const { return items_.size(); }
  // The message bytes the items hold.
  zoxqm_u64 bytes() const { return bytes_; }
  const Item& at(zoxqm_u32 i) const { return items_.at(i); }
  // Takes over the caller's reference on `buffer`. False without memory:
  // nothing was added and the reference stays the caller's.
  bool push(_zoxqmBuffer buffer, zoxqm_u32 offset, zoxqm_u32 length) {
    if (!items_.push({buffer, offset, length}, 64)) return false;
    bytes_ += length;
    return true;
  }
  // The first item, taken out with its reference (the queue not empty).
  Item pop() {
    const Item item = items_.popFirst();
    bytes_ -= item.length;
    return item;
  }
  // Lets go of every item's buffer.
  void clear() {
    while (!empty()) _zoxqmBuffer_Release(pop().buffer);
  }

 private:
  PgmRing<Item> items_;
  zoxqm_u64 bytes_ = 0;
};

struct PgmSession {
  std::recursive_mutex mutex;
  std::atomic<bool> running{true};  // written under mutex; lookups skip a stopped one
  std::atomic<int> references{2};   // the table's and the creator's
  PgmSessionKey key;
  zoxqm_ipport16 port = 0;
  zoxqm_ipaddr32 sourceAddress = 0;
  zoxqm_ipaddr32 groupAddress = 0;
  zoxqm_ipaddr32 interfaceAddress = 0;
  zoxqm_ipaddr32 pathAddress = 0;
  zoxqm_ipaddr32 destination = 0;  // where the session's packets (or NAKs) go
  PgmTsi tsi{};
  zoxqm_u32 startSecond = 0;
  // Flushed to the core on every unlock.
  zoxqm_u32 sentPackets = 0, lostCount = 0, repairsSent = 0, gapsExpected = 0;
  zoxqm_u32 heartbeatCount = 0;
  zoxqm_f64 heartbeatInterval = 0;
  zoxqm_f64 ambientInterval = 30.0;
  zoxqm_f64 heartbeatElapsed = 0;
  zoxqm_f64 nakQuietInterval = 0.1;
  zoxqm_f64 nakBackoff = 0;
  zoxqm_f64 backoffDrawInterval = 15.0;
  zoxqm_u32 maxNakBackoff = 50;  // ms
  _zoxqmBuffer batch = nullptr;  // sending: the batch being filled
  PgmOutbox* outbox = nullptr;   // sending: made at the first ODATA
  // Sending: every packet sent while the reliability lasts, as the store's
  // record (24 bytes: state and hold in its flags and hold ticks, the first
  // send) and its payload in the store's file. A source has no window
  // entries: at full rate it keeps hundreds of thousands of packets, and a
  // second record a packet cost as much again in memory first touched.
  std::unique_ptr<McastKeptStore> kept;
  // Sending: the kept messages cut into pieces, in number order, for the
  // fragment option of their repairs.
  std::deque<PgmPieces> pieces;
  zoxqm_u32 batchLength = 0;
  PgmWindow window;
  zoxqm_u64 windowBytes = 0;
  // Sending: the numbers of the entries in their repair hold, in the order
  // they were first repaired. The repair timer visits these alone: a scan
  // of the whole window, which holds the reliability's worth of packets,
  // cost every tick under loss as much as the sending it held up.
  PgmNumberList repairing;
  // Receiving: the highest number a NAK round covers, the last round
  // number given, the highest number entered as missing; the rounds; when
  // the gap beyond the last round is due its first NAK (< 0: none waits);
  // and when the rounds' timer fires (< 0: not running).
  zoxqm_u32 nakUpTo = 0, nakRound = 0, highestMissing = 0;
  PgmNakRounds nakRounds;
  zoxqm_f64 gapAskAt = -1;
  zoxqm_u32 gapRound = 0;  // the round number of the gap that waits
  zoxqm_f64 nakTimerAt = -1;
  // Receiving: complete messages wait for room in the inbound queue; and
  // the session is on the list of those to wake when room returns.
  bool waitsForRoom = false;
  bool listedForRoom = false;
  // Receiving: complete messages wait for a local client near its stream's
  // size limit (see pgm_receiver.h); since when, with how many bytes held
  // and how many the clients had taken from their streams then
  // (McastCore::clientsTaken; pacedSince < 0: not waiting), whether the
  // wait gave way until the window next catches up, and when the clients
  // were last asked in order.
  bool paced = false;
  bool paceGaveWay = false;
  zoxqm_f64 pacedSince = -1;
  zoxqm_u64 pacedHeld = 0;
  zoxqm_u64 pacedTaken = 0;
  zoxqm_f64 clientsAsked = -1;
  zoxqm_u32 handedSinceAsked = 0;  // messages handed over since they were asked
  // Receiving: the highest number the source is known to have sent (its
  // SPMs' leading edge, its data), so that numbers dropped beyond the
  // window's bound are asked for as soon as the window moves on, not at the
  // source's next SPM; and whether delivery moved since the loss timer
  // last fired, which then waits another interval.
  zoxqm_u32 leadKnown = 0;
  bool deliveredSinceLossCheck = false;
  zoxqm_f64 lastHeard = 0;        // receiving: when the source was last heard
  zoxqm_u64 reassemblyBytes = 0;  // receiving: reassembly buffers held
  // Receiving: what a declared loss made deliverable, waiting for the
  // local clients (see pgm_receiver.h); and the most bytes the window, the
  // reassembly buffers and this queue hold together before the window
  // takes no new number (kPgmReceiveByteBound; tests set less).
  PgmReleaseQueue released;
  zoxqm_u64 receiveByteBound = kPgmReceiveByteBound;
  // Receiving: the window's missing entries, and the most message bytes
  // one number of the source's has cost (a piece's twice: its packet and
  // its share of the message's reassembly buffer; 0 before any data). The
  // window enters no more numbers than its byte bound holds once the
  // missing ones' repairs arrive, each at that cost.
  zoxqm_u32 missingEntries = 0;
  zoxqm_u32 numberCost = 0;
  // The most numbers its window holds (kPgmReceiveWindowBound; tests set
  // less).
  zoxqm_u32 receiveNumberBound = kPgmReceiveWindowBound;
  zoxqm_f64 clock = 0;        // sending: refreshed by the clock timer
  zoxqm_f64 trailSpmAt = -1;  // sending: the last SPM answering a NAK for trimmed numbers
  zoxqm_u32 nextToSend = 1, nextExpected = 0, nextSequence = 1;
  zoxqm_u32 spmSequence = 1;
  zoxqm_u32 receiveState = 1;
  bool restart = false;
  zoxqm_f64 clockInterval = 0.25;
  zoxqm_f64 repairTickInterval = 0.05;
  zoxqm_f64 nakRepeatInterval = 2.0;
  zoxqm_f64 lossInterval = 60.0;
  zoxqm_f64 trimInterval = 1.0;
  zoxqm_f64 reliability = 0;
  zoxqm_u32 fragmentSize = kPgmFragmentSize;
  zoxqm_u32 batchLimit = kPgmBatchLimit;
  PgmTimerSlot* timers[PGM_TIMER_COUNT] = {};
  bool isSource = false;
  DaemonNetwork* network = nullptr;  // referenced
};

// What a new session is made from.
struct PgmSessionParams {
  PgmSessionKey key;
  zoxqm_ipport16 port = 0;
  bool isSource = false;
  zoxqm_u32 startSecond = 0;  // sending: entered in the start-second set
  zoxqm_f64 reliability = 0;
  DaemonNetwork* network = nullptr;  // referenced by the session when given
};

// Makes a session, enters it in the table and returns it locked with the
// creator's reference; NULL when out of memory or when the key is taken.
// The first sequence number is 1, or 0xFEFFFF00 with debug bit 0x8000.
// The most receiving sessions a daemon keeps. Every TSI heard makes one,
// and PGM carries no proof of origin: forged TSIs would otherwise each hold
// a session (and its timers) until it falls silent for 120 s.
constexpr zoxqm_u32 kPgmMaxReceivingSessions = 4096;

// Call with the table lock held (pgmTableLock). NULL when out of memory,
// when the key is taken, or for a receiving session past
// kPgmMaxReceivingSessions.
PgmSession* pgmSessionCreate(const PgmSessionParams& params);
// Finds a running session, locks it and takes a reference; NULL when none.
// Takes the table lock itself.
PgmSession* pgmSessionLock(const PgmSessionKey& key);
// The same with the table lock already held.
PgmSession* pgmSessionLockHeld(const PgmSessionKey& key);
// Unlocks, hands the counters to the core (after the unlock: the core
// calls into sessions with its own locks held) and drops the caller's
// reference.
void pgmSessionUnlock(PgmSession* s);
// With the session locked: running off, every timer stopped, the window
// and batch freed. The caller still unlocks.
void pgmSessionStop(PgmSession* s);
// Takes the session out of the table (dropping the table's reference) when
// it is the one entered under its key. Table lock held.
void pgmSessionRemove(PgmSession* s);
// Receiving sessions in the table now; whether there is room for no more
// (with the table lock held).
zoxqm_u32 pgmReceivingSessionCount();
bool pgmReceivingSessionsFullHeld();
void pgmSessionRetain(PgmSession* s);
void pgmSessionRelease(PgmSession* s);

// The table lock, taken before any session's mutex.
std::mutex& pgmTableLock();
// Calls fn on every session in the table, table lock held (not the
// sessions').
void pgmForEachSessionRaw(void (*fn)(PgmSession*, void*), void* closure);
template <typename Fn>
void pgmForEachSession(Fn fn) {
  pgmForEachSessionRaw([](PgmSession* s, void* c) { (*static_cast<Fn*>(c))(s); }, &fn);
}

// Receiving sessions to wake when the inbound queue has room again: each
// listed at most once (listedForRoom), with a reference of the list's.
// Session locked.
void pgmListRoomWaiter(PgmSession* s);
// Takes the listed sessions out into `out` (cleared first); the caller
// clears their listedForRoom under their mutex and drops the references.
void pgmTakeRoomWaiters(std::vector<PgmSession*>* out);

// The start-second set: true (and entered) when `second` was not used.
// Table lock held.
bool pgmClaimStartSecond(zoxqm_u32 second);
bool pgmStartSecondUsed(zoxqm_u32 second);
// Forgets every session and start second (tests, daemon close). The
// sessions must be stopped already.
void pgmResetSessions();
// Sessions in the table.
size_t pgmSessionCount();

// A session timer: `fn` runs with the session locked, every `interval`
// seconds, until stopped; a firing of a timer that is no longer the
// session's current one of its kind, or of a stopped session, does
// nothing. After `fn` the counters are reported as by pgmSessionUnlock.
// Call with the session locked. False when the timer cannot be made.
typedef void (*PgmSessionTimerFn)(PgmSession* s);
bool pgmStartTimer(PgmSession* s, PgmTimerKind kind, zoxqm_f64 interval, PgmSessionTimerFn fn);
// Stops the session's timer of that kind (nothing when none). Locked.
void pgmStopTimer(PgmSession* s, PgmTimerKind kind);
bool pgmTimerRunning(const PgmSession* s, PgmTimerKind kind);

// Counts the packet and hands it to the send seam: SPM, NAK, NCF and RDATA
// with the Router Alert option, ODATA without. ODATA waiting in the outbox
// go first. Session locked.
void pgmSendPacket(PgmSession* s, zoxqm_u8* packet, zoxqm_u32 length);
// The same for a packet in two parts (header and options; payload).
void pgmSendPacketParts(PgmSession* s, const zoxqm_u8* header, zoxqm_u32 headerLength,
                        const zoxqm_u8* payload, zoxqm_u32 payloadLength);
// Counts an ODATA and puts it in the outbox (its header copied, a reference
// taken on `buffer`, where `payload` lies); a full outbox is sent. Without
// memory for an outbox the packet is sent at once. Session locked.
void pgmQueueData(PgmSession* s, const zoxqm_u8* header, zoxqm_u32 headerLength,
                  _zoxqmBuffer buffer, const zoxqm_u8* payload, zoxqm_u32 payloadLength);
// Sends what waits in the outbox. Session locked.
void pgmFlushOutbox(PgmSession* s);
