// The PGM receiver: sessions, gaps and NAKs, loss, reassembly and delivery.
#include "qmd/pgm/pgm_receiver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libqm/platform/test_time_scale.h"
#include "qmd/log/log_limit.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/pgm/pgm_dispatch.h"
#include "qmd/pgm/pgm_source.h"

namespace {

constexpr zoxqm_u32 kReceiveFresh = 1;
constexpr zoxqm_u32 kReceiveSynchronised = 2;

std::atomic<zoxqm_u64> gForeignSource{0};
std::atomic<zoxqm_u64> gBeyondWindow{0};
std::atomic<zoxqm_u64> gBadFragment{0};
std::atomic<zoxqm_u64> gBadEdges{0};

bool after(zoxqm_u32 a, zoxqm_u32 b) { return pgmSequenceBefore(b, a); }

// A piece of a larger message: its entry holds (or will get) a share of a
// reassembly buffer rather than the packet. A missing entry that already
// holds a message's buffer counts too (length 0, totalLength the message's).
bool isFragment(const PgmWindowEntry* e) {
  return e->fragmentOffset != 0 || e->totalLength != e->length;
}

bool hasGap(const PgmSession* s) { return !pgmSequenceBefore(s->highestMissing, s->nextExpected); }

void drawBackoff(PgmSession* s) {
  s->nakBackoff = (pgmSeams().random() % std::max<zoxqm_u32>(1, s->maxNakBackoff)) / 1000.0;
}

void onNakTimer(PgmSession* s);
void onLoss(PgmSession* s);

// The rounds' timer fires at `at` unless it fires sooner already. A round
// that is no longer due by then costs one pass that finds nothing.
void naksDueAt(PgmSession* s, zoxqm_f64 at, zoxqm_f64 now) {
  if (pgmTimerRunning(s, PGM_TIMER_NAK_BACKOFF) && s->nakTimerAt >= 0 && s->nakTimerAt <= at)
    return;
  s->nakTimerAt =
      pgmStartTimer(s, PGM_TIMER_NAK_BACKOFF, std::max(0.0, at - now), onNakTimer) ? at : -1;
}

// A gap beyond the rounds waits the drawn backoff for its first NAK
// (another receiver may ask first, and its NCF spares ours), whatever the
// rounds before it wait for; the loss timer runs while there is a gap.
void gapOpened(PgmSession* s) {
  if (!hasGap(s)) return;
  if (!pgmTimerRunning(s, PGM_TIMER_LOSS)) {
    (void)pgmStartTimer(s, PGM_TIMER_LOSS, s->lossInterval, onLoss);
    s->deliveredSinceLossCheck = false;
    ++s->nakRound;
  }
  if (s->gapAskAt >= 0 || !after(s->highestMissing, s->nakUpTo)) return;
  const zoxqm_f64 now = pgmSeams().now();
  s->gapAskAt = now + s->nakBackoff;
  s->gapRound = ++s->nakRound;
  naksDueAt(s, s->gapAskAt, now);
}

void resetNakTimers(PgmSession* s) {
  pgmStopTimer(s, PGM_TIMER_LOSS);
  pgmStopTimer(s, PGM_TIMER_NAK_BACKOFF);
  s->nakTimerAt = s->gapAskAt = -1;
  s->nakRounds.clear();
  if (pgmSequenceBefore(s->nakUpTo, s->nextExpected)) s->nakUpTo = s->nextExpected - 1;
  if (pgmSequenceBefore(s->highestMissing, s->nakUpTo)) s->nakUpTo = s->highestMissing;
  gapOpened(s);
}

// The round that covers `sequence`, or NULL. Rounds cover consecutive
// ranges in number order.
PgmNakRound* roundOf(PgmSession* s, zoxqm_u32 sequence) {
  PgmNakRounds& rounds = s->nakRounds;
  zoxqm_u32 low = 0, high = rounds.count;
  while (low < high) {
    const zoxqm_u32 mid = (low + high) / 2;
    if (pgmSequenceBefore(rounds.at(mid).upTo, sequence))
      low = mid + 1;
    else
      high = mid;
  }
  if (low == rounds.count || pgmSequenceBefore(sequence, rounds.at(low).from)) return nullptr;
  return &rounds.at(low);
}

// Rounds that delivery passed end. What is still missing then gets the
// loss interval afresh, as after any progress past what was asked for.
void endRounds(PgmSession* s) {
  PgmNakRounds& rounds = s->nakRounds;
  bool ended = false;
  while (rounds.count != 0 && pgmSequenceBefore(rounds.at(0).upTo, s->nextExpected)) {
    rounds.removeFirst();
    ended = true;
  }
  if (!ended) return;
  pgmStopTimer(s, PGM_TIMER_LOSS);
  if (rounds.count == 0 && pgmSequenceBefore(s->nakUpTo, s->nextExpected))
    s->nakUpTo = s->nextExpected - 1;
  gapOpened(s);
}

// Lets go of the entry's buffer; a reassembly buffer stops counting.
void releaseBuffer(PgmSession* s, PgmWindowEntry* e) {
  if (e->buffer == nullptr) return;
  if (isFragment(e)) s->reassemblyBytes -= e->totalLength;
  _zoxqmBuffer_Release(e->buffer);
  e->buffer = nullptr;
}

// Takes the window's first entry out: delivery moves past it.
void removeFirst(PgmSession* s) {
  PgmWindowEntry* e = s->window.removeFirst();
  if (e->state == PGM_ENTRY_PRESENT) s->windowBytes -= e->length;
  if (e->state == PGM_ENTRY_MISSING) --s->missingEntries;
  releaseBuffer(s, e);
  s->nextExpected = e->sequence + 1;
  s->deliveredSinceLossCheck = true;
  pgmFreeEntry(e);
}

// The message bytes the session holds: its window's packets, its
// reassembly buffers and its release queue. A piece counts twice, in its
// packet and its message's buffer: the bound errs on the safe side.
zoxqm_u64 heldBytes(const PgmSession* s) {
  return s->windowBytes + s->reassemblyBytes + s->released.bytes();
}

// The reassembly memory a session holds at most: the messages the window
// holds in pieces, within its byte bound, which counts them (and at least
// one message of the largest size). Held to one largest message, a fast
// stream of large messages under loss had its pieces refused while
// delivery waited seconds for repairs: each refused piece was asked for
// and repaired again.
zoxqm_u64 reassemblyBound(const PgmSession* s) {
  return std::max<zoxqm_u64>(kPgmReassemblyBound, s->receiveByteBound);
}

// What a number is taken to cost until the source's data says: a full
// packet.
constexpr zoxqm_u32 kPgmFirstNumberCost = kPgmBatchLimit;

// The numbers the window takes from nextExpected on: fewer while delivery
// waits for room, and within its byte bound no more than it could hold
// once the repairs of its missing entries arrive, each at the most a
// number of this source's has cost (the numbers not taken are asked for
// again once delivery frees bytes). Entering missing numbers up to the
// number bound whatever they would hold filled the byte bound with what
// came after the first gaps, so that the repairs delivery waited for were
// refused and asked for again, a hold each, and a fast stream of large
// messages under loss never caught up until its source let go of them.
zoxqm_u32 windowBound(const PgmSession* s) {
  const zoxqm_u32 numbers =
      s->waitsForRoom ? std::min(kPgmHoldBound, s->receiveNumberBound) : s->receiveNumberBound;
  const zoxqm_u64 cost = s->numberCost != 0 ? s->numberCost : kPgmFirstNumberCost;
  const zoxqm_u64 promised = heldBytes(s) + s->missingEntries * cost;
  if (promised >= s->receiveByteBound) return std::min(numbers, s->window.size());
  const zoxqm_u64 room = (s->receiveByteBound - promised) / cost;
  return static_cast<zoxqm_u32>(std::min<zoxqm_u64>(numbers, s->window.size() + room));
}

// Whether the inbound queue takes another message now. The receive thread
// runs raised, and on a busy machine it outruns the inbound thread: a full
// queue drops whole payloads, which no NAK brings back. So complete
// messages wait in the window while the queue is short of room, and the
// inbound thread wakes the session as soon as it has made some.
bool inboundRoom() {
  const McastCore& core = mcastCore();
  return core.inboundHasRoom == nullptr || core.inboundHasRoom();
}

void wakeRoomWaiters();

// A complete message: a whole one or the last piece of one.
bool completes(const PgmWindowEntry* e) {
  return e->state == PGM_ENTRY_PRESENT &&
         (!isFragment(e) || e->fragmentOffset + e->length == e->totalLength);
}

// Whether a packet for the window's entry at `index` may be stored: always
// within the byte bound; past it (a number that cost more than any before
// it, or a message's buffer reserved for pieces beyond the window), only
// when no complete message comes before it, since then delivery waits for
// it (or for a gap before it), and would wait until the number is declared
// lost. Only within the window's first share, so that the look costs a
// packet little. What is not taken is asked for again.
bool takesPacketAt(const PgmSession* s, zoxqm_u32 index) {
  if (heldBytes(s) < s->receiveByteBound) return true;
  if (index >= kPgmDeliverShare) return false;
  for (zoxqm_u32 i = 0; i < index; ++i)
    if (completes(s->window.at(i))) return false;
  return true;
}

// Whether the next complete message may go to the inbound queue: yes with
// room; else the session waits, listed for the wake-up, unless room came
// back while the wake-up was armed. A core that wakes nobody gets it now.
bool mayHandOn(PgmSession* s) {
  if (inboundRoom()) return true;
  const McastCore& core = mcastCore();
  if (core.awaitInboundRoom == nullptr) return true;
  pgmListRoomWaiter(s);
  return core.awaitInboundRoom(wakeRoomWaiters);
}

void onResume(PgmSession* s);
void onResumeTick(PgmSession* s);

// Whether the release should wait for local clients to drain, within the
// bounds that keep a slow client from holding it for long.
bool clientsWait(PgmSession* s, zoxqm_f64 now) {
  const McastCore& core = mcastCore();
  // A full window does not end the wait: it only stops taking new numbers,
  // which are asked for again once delivery moves on. Handing over what
  // passed a bound would give a client that reads the run behind a filled
  // gap at once, up to a window's worth, over its stream's size limit.
  if (core.clientsBehind == nullptr || s->paceGaveWay) return false;
  if (s->pacedSince >= 0 && now - s->pacedSince >= kPgmPaceInterval) {
    // Clients that keep up with the traffic shrink the run while it waits;
    // otherwise waiting only delays the others, unless a client still
    // reads: one slower than the traffic keeps its stream above the gate
    // and the run growing, and flooded it would be dropped by its limits.
    if (heldBytes(s) >= s->pacedHeld &&
        (core.clientsTaken == nullptr || core.clientsTaken() == s->pacedTaken)) {
      s->paceGaveWay = true;
      return false;
    }
    s->pacedSince = -1;
  }
  if (!core.clientsBehind(s->network)) return false;
  if (s->pacedSince < 0) {
    s->pacedSince = now;
    s->pacedHeld = heldBytes(s);
    s->pacedTaken = core.clientsTaken != nullptr ? core.clientsTaken() : 0;
  }
  return true;
}

// Hands a message (the caller's reference on its buffer) to the listen
// network's inbound queue.
void handOn(PgmSession* s, _zoxqmBuffer buffer, zoxqm_u32 offset, zoxqm_u32 length) {
  const McastCore& core = mcastCore();
  if (length == 0 || core.enqueueInbound == nullptr) {
    _zoxqmBuffer_Release(buffer);
    return;
  }
  core.enqueueInbound(s->network, buffer, s->port, s->sourceAddress, s->groupAddress, length,
                      offset, true, false, 0);
}

// Takes the complete message out of the entry, with its buffer's
// reference: a reassembly buffer stops counting. False when it has none.
bool takeMessage(PgmSession* s, PgmWindowEntry* e, PgmReleaseQueue::Item* out) {
  if (e->buffer == nullptr) return false;
  *out = {e->buffer, e->offset, e->length};
  e->buffer = nullptr;
  if (isFragment(e)) {
    out->length = e->totalLength;
    s->reassemblyBytes -= e->totalLength;
  }
  return true;
}

// Hands the entry's message to the listen network's inbound queue.
void hand(PgmSession* s, PgmWindowEntry* e) {
  PgmReleaseQueue::Item m;
  if (takeMessage(s, e, &m)) handOn(s, m.buffer, m.offset, m.length);
}

// Whether a complete message may be handed on now (always when forced):
// not while a local client is behind (`held`), nor while the inbound
// queue is short of room (`waiting`). A long release asks the clients
// after each share it handed, counted over passes: one cut short by the
// inbound queue's room goes on with the count where it was.
bool mayGo(PgmSession* s, zoxqm_f64 now, bool force, bool* held, bool* waiting) {
  if (force) return true;
  if (!s->paced && s->handedSinceAsked >= kPgmDeliverShare) {
    s->handedSinceAsked = 0;
    s->paced = clientsWait(s, now);
  }
  if (s->paced) {
    *held = true;
    return false;
  }
  if (!mayHandOn(s)) {
    *waiting = true;
    return false;
  }
  return true;
}

// Whether `next` is the piece that follows `e` in the same message.
bool continues(const PgmWindowEntry* e, const PgmWindowEntry* next) {
  return next->state == PGM_ENTRY_PRESENT && isFragment(next) && next->buffer == nullptr &&
         next->firstSequence == e->firstSequence && next->totalLength == e->totalLength &&
         next->fragmentOffset == e->fragmentOffset + e->length;
}

// Delivers from the window's first entry on while it can: complete
// messages go to the inbound queue (while it has room, unless `force`),
// lost numbers and the pieces of messages that cannot be completed are
// counted as loss, and an unfinished message's buffer moves on with its
// next piece.
void deliverInOrder(PgmSession* s, bool force = false) {
  bool waiting = false, held = false;
  const zoxqm_f64 now = pgmSeams().now();
  // Packets in order ask too, once an interval: a source a little faster
  // than a reading client would otherwise fill its stream to the size
  // limit one message at a time. A release under way asks on its ticks.
  if (!force && !s->paced && !pgmTimerRunning(s, PGM_TIMER_RESUME) &&
      (s->clientsAsked < 0 || now - s->clientsAsked >= kPgmClientsAskInterval)) {
    s->clientsAsked = now;
    s->handedSinceAsked = 0;
    s->paced = clientsWait(s, now);
  }
  // What a declared loss released comes first: it is older than the window.
  while (!s->released.empty() && mayGo(s, now, force, &held, &waiting)) {
    const PgmReleaseQueue::Item m = s->released.pop();
    handOn(s, m.buffer, m.offset, m.length);
    ++s->handedSinceAsked;
  }
  while (s->released.empty() && !s->window.empty()) {
    PgmWindowEntry* e = s->window.at(0);
    if (e->state == PGM_ENTRY_MISSING) break;
    if (e->state == PGM_ENTRY_LOST || (isFragment(e) && e->buffer == nullptr)) {
      ++s->lostCount;
      removeFirst(s);
      continue;
    }
    if (!isFragment(e) || e->fragmentOffset + e->length == e->totalLength) {
      if (!mayGo(s, now, force, &held, &waiting)) break;
      hand(s, e);
      ++s->handedSinceAsked;
      removeFirst(s);
      continue;
    }
    // An unfinished message waits for its next piece.
    if (s->window.size() == 1) break;
    PgmWindowEntry* next = s->window.at(1);
    if (next->state == PGM_ENTRY_MISSING) break;
    if (continues(e, next)) {
      next->buffer = e->buffer;
      next->offset = e->offset;
      e->buffer = nullptr;
    } else {
      ++s->lostCount;  // its next piece is lost or another message's
    }
    removeFirst(s);
  }
  s->waitsForRoom = waiting;
  if (held) {
    // Without the timer only the next packet would go on: hand over now
    // and let the clients' limits deal with what they cannot take.
    if (!pgmTimerRunning(s, PGM_TIMER_RESUME) &&
        !pgmStartTimer(s, PGM_TIMER_RESUME, kPgmResumeInterval, onResumeTick)) {
      s->paced = false;
      s->paceGaveWay = true;
      deliverInOrder(s);
      return;
    }
  } else {
    pgmStopTimer(s, PGM_TIMER_RESUME);
    if (!waiting) {
      // Caught up: the next release may wait again.
      s->paced = s->paceGaveWay = false;
      s->pacedSince = -1;
    }
  }
  // Keep the marks behind nextExpected from drifting half the number space
  // away, where serial comparison would read them as ahead.
  if (pgmSequenceBefore(s->highestMissing, s->nextExpected))
    s->highestMissing = s->nextExpected - 1;
  if (pgmSequenceBefore(s->nakUpTo, s->nextExpected)) s->nakUpTo = s->nextExpected - 1;
}

// The source keeps nothing up to `upTo` any more: what is missing there is
// lost, and counted now, so that the loss is reported at once; the
// complete messages the window holds there move to the release queue; and
// the numbers never seen up to it are counted as lost. A loss often frees
// a long run held behind a gap: handed on all at once, it overran the
// stream of a client that reads and cut it off, so the queue goes on at
// the clients' pace like any release (and on its own when the inbound
// queue is short of room or the queue finds no memory).
void markLost(PgmSession* s, zoxqm_u32 upTo) {
  while (!s->window.empty() && !after(s->window.at(0)->sequence, upTo)) {
    PgmWindowEntry* e = s->window.at(0);
    PgmReleaseQueue::Item m;
    if (e->state != PGM_ENTRY_PRESENT || (isFragment(e) && e->buffer == nullptr)) {
      ++s->lostCount;
    } else if (completes(e)) {
      if (takeMessage(s, e, &m) && !s->released.push(m.buffer, m.offset, m.length)) {
        // No memory to queue it: it goes now, after what is queued.
        while (!s->released.empty()) {
          const PgmReleaseQueue::Item q = s->released.pop();
          handOn(s, q.buffer, q.offset, q.length);
        }
        handOn(s, m.buffer, m.offset, m.length);
      }
    } else if (s->window.size() > 1 && continues(e, s->window.at(1))) {
      PgmWindowEntry* next = s->window.at(1);
      next->buffer = e->buffer;
      next->offset = e->offset;
      e->buffer = nullptr;
    } else {
      // An unfinished message up there never completes.
      ++s->lostCount;
    }
    removeFirst(s);
  }
  if (s->window.empty() && !after(s->nextExpected, upTo)) {
    s->lostCount += upTo - s->nextExpected + 1;
    s->nextExpected = upTo + 1;
    s->highestMissing = s->nakUpTo = upTo;
  }
  deliverInOrder(s);
}

// The source's trailing edge is `trail` and it has sent everything before
// `upTo`: numbers below the trail are lost, and every number from the
// window's end up to upTo (not included), within the bound, is entered as
// missing. False when an entry cannot be added.
bool markMissing(PgmSession* s, zoxqm_u32 upTo);

bool markGap(PgmSession* s, zoxqm_u32 trail, zoxqm_u32 upTo) {
  if (pgmSequenceBefore(s->nextExpected, trail)) markLost(s, trail - 1);
  // A trailing edge that took the window past the numbers of a round ends
  // it, as delivery past them does. Left running, its repeats would ask
  // for nothing, and the loss timer would not restart for the gaps behind
  // it: declared lost a minute or two later, long after their source
  // stopped keeping them.
  endRounds(s);
  return markMissing(s, upTo);
}

// Every number from the window's end up to upTo (not included), within the
// bound, entered as missing. False when an entry cannot be added.
bool markMissing(PgmSession* s, zoxqm_u32 upTo) {
  if (pgmSequenceBefore(upTo, s->nextExpected)) return true;
  const zoxqm_u32 bound = windowBound(s);
  const zoxqm_u32 end = upTo - s->nextExpected > bound ? s->nextExpected + bound : upTo;
  zoxqm_u32 next = s->window.empty() ? s->nextExpected : s->window.last()->sequence + 1;
  for (; pgmSequenceBefore(next, end); ++next) {
    PgmWindowEntry* e = pgmNewEntry();
    if (e == nullptr) return false;
    e->sequence = next;
    e->state = PGM_ENTRY_MISSING;
    if (s->window.append(e) != ZOXQM_OK) {
      pgmFreeEntry(e);
      return false;
    }
    ++s->missingEntries;
    s->highestMissing = next;
    ++s->gapsExpected;
  }
  gapOpened(s);
  return true;
}

// The source is known to have sent `sequence`.
void noteLead(PgmSession* s, zoxqm_u32 sequence) {
  if (after(sequence, s->leadKnown)) s->leadKnown = sequence;
}

// Once delivery has moved the window on, the numbers the source sent that
// the window could not take (beyond its bound, or while it waited for
// room) are entered as missing, so they are asked for now, while the
// source still keeps them, rather than at its next SPM, which may come
// half a minute later when its data has stopped.
void catchUpWithLead(PgmSession* s) {
  if (s->receiveState == kReceiveSynchronised) (void)markMissing(s, s->leadKnown + 1);
}

// NAKs for the round's missing entries that no NCF named in the round's
// current number, 62 numbers a packet.
void askRound(PgmSession* s, const PgmNakRound& r) {
  if (s->window.empty()) return;
  zoxqm_u32 numbers[kPgmNakNumbersSent];
  zoxqm_u32 count = 0;
  const zoxqm_u32 first = s->window.at(0)->sequence;
  for (zoxqm_u32 i = pgmSequenceBefore(r.from, first) ? 0 : r.from - first; i < s->window.size();
       ++i) {
    const PgmWindowEntry* e = s->window.at(i);
    if (after(e->sequence, r.upTo)) break;
    if (e->state != PGM_ENTRY_MISSING || e->ncfRound >= r.number) continue;
    numbers[count++] = e->sequence;
    if (count == kPgmNakNumbersSent) {
      pgmSendNak(s, PGM_NAK, numbers, count);
      count = 0;
    }
  }
  if (count != 0) pgmSendNak(s, PGM_NAK, numbers, count);
}

// The gap beyond the rounds becomes a round of its own: asked for now, or
// (`ask` false: a repair of it came, which another receiver asked for)
// listening for its repairs first. With every round taken, the last one
// takes the gap in.
void openRound(PgmSession* s, zoxqm_f64 now, bool ask) {
  s->gapAskAt = -1;
  if (!after(s->highestMissing, s->nakUpTo)) return;
  PgmNakRound gap;
  gap.from = pgmSequenceBefore(s->nakUpTo, s->nextExpected) ? s->nextExpected : s->nakUpTo + 1;
  gap.upTo = s->highestMissing;
  gap.number = s->gapRound;
  gap.dataWhileQuiet = gap.repaired = false;
  gap.askAt = gap.repeatAt = gap.quietAt = -1;
  PgmNakRound* r = s->nakRounds.add();
  if (r == nullptr && s->nakRounds.count == 0) {
    // No memory for the rounds: the gap waits another backoff.
    s->gapAskAt = now + std::max(s->nakBackoff, s->nakQuietInterval);
    naksDueAt(s, s->gapAskAt, now);
    return;
  }
  s->nakUpTo = gap.upTo;
  if (ask) askRound(s, gap);
  if (r == nullptr) {
    r = &s->nakRounds.at(s->nakRounds.count - 1);
    r->upTo = gap.upTo;
  } else {
    *r = gap;
  }
  r->number = ++s->nakRound;
  if (ask) {
    if (r->repeatAt < 0) r->repeatAt = now + s->nakRepeatInterval;
    naksDueAt(s, r->repeatAt, now);
  } else {
    r->dataWhileQuiet = r->repaired = true;
    if (r->quietAt < 0) r->quietAt = now + s->nakQuietInterval;
    naksDueAt(s, r->quietAt, now);
  }
}

// One timer serves the rounds. Each round is the NAK round of a single
// gap: asked for after its backoff, then every repeat interval; while its
// repairs keep coming its NAKs wait, and a quiet interval without one
// starts its backoff again. Rounds do not wait for each other: a gap that
// opens while earlier rounds wait for lost repairs (which the source holds
// back for a second after a repair) is asked for after its own backoff.
void onNakTimer(PgmSession* s) {
  const zoxqm_f64 now = pgmSeams().now();
  pgmStopTimer(s, PGM_TIMER_NAK_BACKOFF);
  s->nakTimerAt = -1;
  endRounds(s);
  if (s->gapAskAt >= 0 && s->gapAskAt <= now) openRound(s, now, true);
  zoxqm_f64 next = s->gapAskAt;
  const auto due = [&](zoxqm_f64 at) {
    if (at >= 0 && (next < 0 || at < next)) next = at;
  };
  PgmNakRounds& rounds = s->nakRounds;
  for (zoxqm_u32 i = 0; i < rounds.count; ++i) {
    PgmNakRound& r = rounds.at(i);
    if (r.quietAt >= 0 && r.quietAt <= now) {
      if (r.dataWhileQuiet) {
        r.dataWhileQuiet = false;
        r.quietAt = now + s->nakQuietInterval;
      } else {
        r.quietAt = -1;
        r.askAt = now + s->nakBackoff;
      }
    }
    if (r.askAt >= 0 && r.askAt <= now) {
      r.askAt = -1;
      askRound(s, r);
      r.number = ++s->nakRound;
      // After its repairs came, what the round still misses is what the
      // source repaired and we lost: it holds those numbers back for
      // kPgmRepairHold after each repair, and answers a NAK in the hold
      // at its end. Asking again a hold later, not a repeat interval,
      // lands each ask in the next hold, so a repair lost twice costs two
      // holds, not a hold and two repeat intervals; at a high rate some
      // repair is lost twice several times a second, and delivery waits
      // for each in turn.
      if (r.repeatAt < 0) r.repeatAt = now + (r.repaired ? kPgmRepairHold : s->nakRepeatInterval);
    }
    // The repeat is the wait for the repairs of the last NAKs: a number
    // still missing now is asked for again, even when an NCF confirmed the
    // NAK. That NCF came in the round's current number, so the number
    // rises first; rising after the NAKs kept a number whose repair was
    // lost out of this repeat as well, and it waited two intervals (4 s)
    // for every repair lost, long enough for a client to think the stream
    // dead.
    if (r.repeatAt >= 0 && r.repeatAt <= now) {
      r.number = ++s->nakRound;
      askRound(s, r);
      r.repeatAt = now + s->nakRepeatInterval;
    }
    due(r.askAt);
    due(r.repeatAt);
    due(r.quietAt);
  }
  if (next >= 0) naksDueAt(s, next, now);
}

// Delivery that waited for room goes on; rounds it gets past end.
void onResume(PgmSession* s) {
  deliverInOrder(s);
  catchUpWithLead(s);
  endRounds(s);
}

// A release waiting for local clients: it goes on once none is behind any
// more, or the wait gives way.
void onResumeTick(PgmSession* s) {
  if (s->paced) {
    s->paced = clientsWait(s, pgmSeams().now());
    if (s->paced) return;
    s->handedSinceAsked = 0;
  }
  onResume(s);
}

// No progress for the loss interval: what the round asked for is lost.
// While repairs are still being delivered, however slowly, the source
// still keeps what follows them (its trailing edge says when it stops):
// the check waits another interval.
void onLoss(PgmSession* s) {
  if (s->deliveredSinceLossCheck) {
    s->deliveredSinceLossCheck = false;
    return;
  }
  const zoxqm_u32 limit = s->nakRounds.count == 0 ? s->highestMissing : s->nakUpTo;
  for (zoxqm_u32 i = 0; i < s->window.size(); ++i) {
    PgmWindowEntry* e = s->window.at(i);
    if (after(e->sequence, limit)) break;
    if (e->state == PGM_ENTRY_MISSING) {
      e->state = PGM_ENTRY_LOST;
      --s->missingEntries;
    }
  }
  deliverInOrder(s);
  catchUpWithLead(s);
  resetNakTimers(s);
}

// A session that hears nothing for the silence limit counts what it still
// waits for as lost and goes. The table lock comes before a session's
// mutex, so it is only tried here; when busy, the next draw tries again.
void endIfSilent(PgmSession* s) {
  // At the test scale, so that a test's flood of made-up sources is gone
  // in seconds rather than two minutes (the source's ambient SPMs follow
  // the same scale, so a live source still speaks four times as often).
  static const zoxqm_f64 limit = _zoxqm_TestScaled(kPgmSilenceLimit);
  if (pgmSeams().now() - s->lastHeard < limit) return;
  std::unique_lock<std::mutex> table(pgmTableLock(), std::try_to_lock);
  if (!table.owns_lock()) return;
  deliverInOrder(s, true);
  s->lostCount += s->window.size();
  pgmSessionStop(s);
  pgmSessionRemove(s);
}

void onBackoffDraw(PgmSession* s) {
  drawBackoff(s);
  // A wake-up can be missed only when room returns without the inbound
  // thread (a network's queue emptied as it closes): this draw catches it.
  if (s->waitsForRoom) onResume(s);
  endIfSilent(s);
}

// The inbound thread made room: every waiting session hands on what it
// can, in order, until the queue is short again (which lists it anew).
void wakeRoomWaiters() {
  thread_local std::vector<PgmSession*> sessions;
  pgmTakeRoomWaiters(&sessions);
  for (PgmSession* s : sessions) {
    s->mutex.lock();
    s->listedForRoom = false;
    if (s->running.load()) onResume(s);
    pgmSessionUnlock(s);  // the counters; drops the list's reference
  }
  sessions.clear();
}

// The receiving session of (TSI, port) made for the packet's source, or
// NULL when the port has no listen network, the per-address flag differs
// from the service's, or the daemon is shutting down. Returned locked.
PgmSession* createReceiver(const PgmPacket& p, const PgmTsi& tsi, const PgmSessionKey& key) {
  const McastCore& core = mcastCore();
  const PgmReceived& r = p.received;
  if (core.retainListenNetwork == nullptr) return nullptr;
  if (core.shuttingDown != nullptr && core.shuttingDown()) return nullptr;
  // The core is asked before the table lock: it calls into the engine with
  // its own locks held.
  DaemonNetwork* network = core.retainListenNetwork(r.port);
  if (network == nullptr) return nullptr;
  const McastNetworkInfo info = mcastNetworkInfo(network);
  const bool managed = core.isManagedService != nullptr && core.isManagedService(r.port);
  const bool perAddress = managed && (tsi.bytes[7] & 0x80) != 0;
  PgmSession* s = nullptr;
  bool full = false;
  if (!managed || perAddress == info.perAddress) {
    std::lock_guard<std::mutex> hold(pgmTableLock());
    s = pgmSessionLockHeld(key);  // made by another thread meanwhile
    full = s == nullptr && pgmReceivingSessionsFullHeld();
    if (s == nullptr && !full) {
      PgmSessionParams params;
      params.key = key;
      params.port = r.port;
      params.network = network;
      s = pgmSessionCreate(params);
      if (s != nullptr) {
        s->tsi = tsi;
        s->groupAddress = r.ipDestination;
        s->sourceAddress = s->pathAddress = s->destination = r.source;
        s->interfaceAddress = info.interfaceAddress;
        s->receiveState = kReceiveFresh;
        s->lastHeard = pgmSeams().now();
        drawBackoff(s);
        (void)pgmStartTimer(s, PGM_TIMER_BACKOFF_DRAW, s->backoffDrawInterval, onBackoffDraw);
      }
    }
  }
  if (core.releaseNetwork != nullptr) core.releaseNetwork(network);  // the session keeps its own
  if (full) {
    // One key for every source: forged sources would each get a line.
    static LogLimiter* limit = new LogLimiter();  // lives to the end of the process
    char from[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &r.source, from, sizeof from);
    limit->log("PGM receiving sessions",
               "too many PGM receiving sessions (%u): ignoring a new source from %s on port %d "
               "until one ends.",
               kPgmMaxReceivingSessions, from, ntohs(r.port));
  }
  return s;
}

// The session of the packet's TSI, made when new, locked; NULL when there
// is none or the packet does not come from the session's source.
PgmSession* sessionOf(const PgmPacket& p, const PgmTsi& tsi, bool create) {
  const PgmSessionKey key = pgmReceiverKey(tsi, p.received.port);
  PgmSession* s = pgmSessionLock(key);
  if (s == nullptr && create) s = createReceiver(p, tsi, key);
  if (s == nullptr) return nullptr;
  // PGM carries no proof of origin: only the source's own address moves
  // the session, so another host cannot declare its data lost.
  if (p.received.source != s->sourceAddress) {
    ++gForeignSource;
    pgmSessionUnlock(s);
    return nullptr;
  }
  s->lastHeard = pgmSeams().now();
  return s;
}

void synchronise(PgmSession* s, zoxqm_u32 next) {
  s->receiveState = kReceiveSynchronised;
  s->nextExpected = next;
  s->highestMissing = s->nakUpTo = s->leadKnown = next - 1;
}

// The fields of a fragment that must hold before any byte of it is copied.
bool fragmentFieldsAgree(const PgmParsedOptions& o, zoxqm_u32 sequence, zoxqm_u32 length) {
  return o.totalLength <= kPgmReassemblyBound && length <= o.totalLength &&
         o.fragmentOffset <= o.totalLength - length &&
         !pgmSequenceBefore(sequence, o.firstSequence) &&
         sequence - o.firstSequence < kPgmPieceSpan &&
         (o.fragmentOffset == 0) == (o.firstSequence == sequence);
}

// A whole message: the entry references the packet (a copy when the
// packet has no buffer of its own).
bool storeWhole(PgmSession* s, PgmWindowEntry* e, const PgmPacket& p, const zoxqm_u8* payload,
                zoxqm_u32 length) {
  releaseBuffer(s, e);  // one a forged piece reserved here
  if (p.buffer != nullptr && p.datagram >= p.buffer->data &&
      payload + length <= p.buffer->data + p.buffer->size) {
    _zoxqm_AtomicIncrement(&p.buffer->refs, &p.buffer->lock);
    e->buffer = p.buffer;
    e->offset = static_cast<zoxqm_u32>(payload - p.buffer->data);
  } else {
    e->buffer = _zoxqmBuffer_Create(std::max<zoxqm_u32>(length, 1));
    if (e->buffer == nullptr) return false;
    std::memcpy(e->buffer->data, payload, length);
    e->offset = 0;
  }
  e->length = e->totalLength = length;
  e->fragmentOffset = 0;
  return true;
}

// A piece of a larger message: copied at its offset into the message's
// reassembly buffer, held by the entry of the message's first number, or
// (when that entry has been delivered) by the window's first entry.
bool storePiece(PgmSession* s, PgmWindowEntry* e, const PgmParsedOptions& o,
                const zoxqm_u8* payload, zoxqm_u32 length) {
  const zoxqm_u32 first = o.firstSequence;
  PgmWindowEntry* holder = s->window.find(first);
  if (holder == nullptr) {
    holder = s->window.at(0);  // not empty: e is in it
    if (holder->buffer == nullptr) {
      // The message's start is gone: it cannot be completed.
      markLost(s, e->sequence);
      return false;
    }
  }
  if (e != holder && e->buffer != nullptr) {
    ++gBadFragment;  // a message said to start here
    return false;
  }
  if (holder->buffer != nullptr) {
    if (!isFragment(holder) || holder->firstSequence != first ||
        holder->totalLength != o.totalLength) {
      ++gBadFragment;
      return false;
    }
  } else {
    if (holder->state != PGM_ENTRY_MISSING && holder != e) {
      ++gBadFragment;
      return false;
    }
    if (s->reassemblyBytes + o.totalLength > reassemblyBound(s)) return false;
    const McastCore& core = mcastCore();
    _zoxqmBuffer buffer = nullptr;
    zoxqm_u32 offset = 0;
    if (core.reserveAccumulator == nullptr ||
        core.reserveAccumulator(o.totalLength, 1, &buffer, &offset) != ZOXQM_OK ||
        buffer == nullptr)
      return false;
    holder->buffer = buffer;
    holder->offset = offset;
    holder->totalLength = o.totalLength;
    holder->firstSequence = first;
    holder->length = 0;
    s->reassemblyBytes += o.totalLength;
  }
  std::memcpy(holder->buffer->data + holder->offset + o.fragmentOffset, payload, length);
  e->length = length;
  e->fragmentOffset = o.fragmentOffset;
  e->totalLength = o.totalLength;
  e->firstSequence = first;
  return true;
}

// After a packet was stored: rounds that delivery passed end, and a repair
// of a round's number holds that round's NAKs back while its repairs keep
// coming. A repair of a gap no round asks for yet (another receiver
// asked) makes the gap a round that listens first, when no round runs.
void controlNaks(PgmSession* s, bool repair, zoxqm_u32 sequence) {
  const bool running = s->nakRounds.count != 0;
  endRounds(s);
  if (!repair || s->window.empty()) return;
  const zoxqm_f64 now = pgmSeams().now();
  PgmNakRound* r = roundOf(s, sequence);
  if (r == nullptr) {
    if (!running && hasGap(s) && !pgmSequenceBefore(sequence, s->nextExpected))
      openRound(s, now, false);
    return;
  }
  r->askAt = r->repeatAt = -1;
  r->number = ++s->nakRound;
  r->dataWhileQuiet = r->repaired = true;
  if (r->quietAt < 0) {
    r->quietAt = now + s->nakQuietInterval;
    naksDueAt(s, r->quietAt, now);
  }
}

void receiveData(PgmSession* s, const PgmPacket& p, const PgmParsedOptions& o, bool repair) {
  const zoxqm_u8* pgm = p.datagram + p.received.pgmOffset;
  const zoxqm_u32 sequence = pgmGet32(pgm + 16);
  const zoxqm_u32 trail = pgmGet32(pgm + 20);
  const zoxqm_u32 length = pgmGet16(pgm + 14);
  const zoxqm_u8* payload = pgm + o.headerLength;
  // A fragment that is the whole message is one.
  const bool piece = o.fragment && !(o.fragmentOffset == 0 && length == o.totalLength);
  if (piece && !fragmentFieldsAgree(o, sequence, length)) {
    ++gBadFragment;
    return;
  }
  // Pieces cost twice: the packet, and about as much of its message's
  // reassembly buffer.
  const zoxqm_u32 cost = piece ? 2 * length : length;
  if (cost > s->numberCost) s->numberCost = cost;
  if (s->receiveState == kReceiveSynchronised) {
    if (pgmSequenceBefore(sequence, s->nextExpected)) return;
    noteLead(s, sequence);
    if (!markGap(s, trail, sequence)) return;
    if (pgmSequenceBefore(sequence, s->nextExpected)) return;  // the trail passed it
    if (sequence - s->nextExpected >= windowBound(s)) {
      ++gBeyondWindow;
      return;
    }
  } else {
    if (piece && o.fragmentOffset != 0) return;  // wait for a message's start
    synchronise(s, sequence);
  }
  PgmWindowEntry* e = s->window.find(sequence);
  if (e == nullptr) {
    e = pgmNewEntry();
    if (e == nullptr) return;
    e->sequence = sequence;
    e->state = PGM_ENTRY_MISSING;
    if (s->window.append(e) != ZOXQM_OK) {
      pgmFreeEntry(e);
      return;
    }
    ++s->missingEntries;
  }
  if (e->state != PGM_ENTRY_MISSING) return;  // a duplicate
  if (!takesPacketAt(s, sequence - s->nextExpected)) {
    ++gBeyondWindow;
    return;
  }
  const bool stored =
      piece ? storePiece(s, e, o, payload, length) : storeWhole(s, e, p, payload, length);
  if (!stored) {
    // Not taken (no memory, a piece that does not fit): the number is a gap
    // like any other, repaired or declared lost. The entry may have gone
    // with a loss meanwhile.
    if (!pgmSequenceBefore(sequence, s->nextExpected) && after(sequence, s->highestMissing)) {
      s->highestMissing = sequence;
      ++s->gapsExpected;
      gapOpened(s);
    }
    return;
  }
  e->state = PGM_ENTRY_PRESENT;
  --s->missingEntries;
  s->windowBytes += e->length;
  deliverInOrder(s);
  catchUpWithLead(s);
  controlNaks(s, repair, sequence);
}

}  // namespace

void pgmHandleSpm(const PgmPacket& p, const PgmTsi& tsi) {
  const zoxqm_u8* pgm = p.datagram + p.received.pgmOffset;
  const zoxqm_u16 family = pgmGet16(pgm + 28);
  if (family != 1) {
    char address[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &p.received.source, address, sizeof address);
    pgmLogDrop(p.received.source,
               "incoming SPM on %s contains upstream address of unsupported class: %d.", address,
               family);
    return;
  }
  const zoxqm_u32 trail = pgmGet32(pgm + 20);
  const zoxqm_u32 lead = pgmGet32(pgm + 24);
  // A source's window never starts after what it sent next: such edges
  // are forged or broken, and would declare everything before them lost.
  if (after(trail, lead + 1)) {
    ++gBadEdges;
    return;
  }
  PgmSession* s = sessionOf(p, tsi, true);
  if (s == nullptr) return;
  // A fresh session starts behind the leading edge: it never asks for
  // what was sent before it listened.
  if (s->receiveState == kReceiveFresh) synchronise(s, lead + 1);
  noteLead(s, lead);
  zoxqm_ipaddr32 path;
  std::memcpy(&path, pgm + 32, 4);
  if (path != 0) s->pathAddress = s->destination = path;
  (void)markGap(s, trail, lead + 1);
  pgmSessionUnlock(s);
}

void pgmHandleData(const PgmPacket& p, const PgmTsi& tsi, const PgmParsedOptions& options,
                   bool repair) {
  // The packet's own number is in the window it was sent from.
  const zoxqm_u8* pgm = p.datagram + p.received.pgmOffset;
  if (after(pgmGet32(pgm + 20), pgmGet32(pgm + 16))) {
    ++gBadEdges;
    return;
  }
  PgmSession* s = sessionOf(p, tsi, true);
  if (s == nullptr) return;
  receiveData(s, p, options, repair);
  pgmSessionUnlock(s);
}

void pgmHandleNcf(const PgmPacket& p, const PgmTsi& tsi) {
  PgmSession* s = sessionOf(p, tsi, false);
  if (s == nullptr) return;
  PgmNakList list;
  const zoxqm_u8* pgm = p.datagram + p.received.pgmOffset;
  if (pgmReadNakList(pgm, p.received.pgmLength, &list)) {
    for (zoxqm_u32 i = 0; i < list.count; ++i) {
      // It stays out of the NAKs of its round (or of the gap's first)
      // until the round's number next rises.
      PgmWindowEntry* e = s->window.find(list.numbers[i]);
      if (e == nullptr) continue;
      const PgmNakRound* r = roundOf(s, e->sequence);
      e->ncfRound = r != nullptr ? r->number : s->gapRound;
    }
  }
  pgmSessionUnlock(s);
}

PgmReceiveDrops pgmReceiveDrops() {
  return {gForeignSource.load(), gBeyondWindow.load(), gBadFragment.load(), gBadEdges.load()};
}

void pgmResetReceiveDrops() {
  gForeignSource = 0;
  gBeyondWindow = 0;
  gBadFragment = 0;
  gBadEdges = 0;
}

std::string pgmReceiverCheck(const PgmSession* s) {
  char why[160];
  zoxqm_u64 released = 0;
  for (zoxqm_u32 i = 0; i < s->released.size(); ++i) {
    const PgmReleaseQueue::Item& m = s->released.at(i);
    if (m.buffer == nullptr) return "a released message without a buffer";
    released += m.length;
  }
  if (released != s->released.bytes()) return "released bytes other than the queue's";
  const PgmWindow& w = s->window;
  if (w.size() > s->receiveNumberBound) {
    std::snprintf(why, sizeof why, "window of %u numbers", w.size());
    return why;
  }
  if (w.empty()) {
    if (s->missingEntries != 0) return "missing entries counted in an empty window";
    return s->windowBytes == 0 && s->reassemblyBytes == 0 ? "" : "bytes held by no entry";
  }
  const zoxqm_u32 firstSequence = w.at(0)->sequence;
  if (firstSequence != s->nextExpected) {
    std::snprintf(why, sizeof why, "first entry %u, next expected %u", firstSequence,
                  s->nextExpected);
    return why;
  }
  zoxqm_u64 bytes = 0, reassembly = 0;
  zoxqm_u32 missing = 0;
  for (zoxqm_u32 i = 0; i < w.size(); ++i) {
    const PgmWindowEntry* e = w.at(i);
    if (e->sequence != firstSequence + i) {
      std::snprintf(why, sizeof why, "entry %u carries %u after %u", i, e->sequence, firstSequence);
      return why;
    }
    if (e->state < PGM_ENTRY_MISSING || e->state > PGM_ENTRY_LOST) {
      std::snprintf(why, sizeof why, "entry %u in state %u", e->sequence, e->state);
      return why;
    }
    if (e->state == PGM_ENTRY_PRESENT) bytes += e->length;
    if (e->state == PGM_ENTRY_MISSING) ++missing;
    if (e->buffer != nullptr && isFragment(e)) reassembly += e->totalLength;
  }
  if (missing != s->missingEntries) {
    std::snprintf(why, sizeof why, "%u missing entries counted, %u in the window",
                  s->missingEntries, missing);
    return why;
  }
  if (bytes != s->windowBytes) {
    std::snprintf(why, sizeof why, "windowBytes %llu, entries hold %llu",
                  static_cast<unsigned long long>(s->windowBytes),
                  static_cast<unsigned long long>(bytes));
    return why;
  }
  if (reassembly != s->reassemblyBytes || reassembly > reassemblyBound(s)) {
    std::snprintf(why, sizeof why, "reassembly bytes %llu, entries hold %llu",
                  static_cast<unsigned long long>(s->reassemblyBytes),
                  static_cast<unsigned long long>(reassembly));
    return why;
  }
  return "";
}
