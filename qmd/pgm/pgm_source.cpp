// The PGM source: starting, batching, sending, SPMs, trimming and repairs.
#include "qmd/pgm/pgm_source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/test_time_scale.h"
#include "zoxqm/msg.h"

namespace {

constexpr zoxqm_u32 kLastSequence = 0xFEFFFFFFu;
// Heartbeat intervals by the number of firings since the last data.
constexpr zoxqm_f64 kHeartbeat[9] = {0.1, 0.1, 0.1, 0.1, 1.3, 7, 16, 25, 30};
// Repair-timer ticks an entry is held off after a repair (1 s at 0.05 s).
constexpr zoxqm_u32 kHoldOffTicks = 19;

zoxqm_f64 networkReliability(DaemonNetwork* network) {
  const McastCore& core = mcastCore();
  return core.networkReliability != nullptr ? core.networkReliability(network)
                                            : core.settings.reliability;
}

bool managedPort(zoxqm_ipport16 port) {
  const McastCore& core = mcastCore();
  return core.isManagedService != nullptr && core.isManagedService(port);
}

zoxqm_u32 messageLength(const _zoxqmBuffer buffer, zoxqm_u32 offset) {
  zoxqm_u32 be;
  std::memcpy(&be, buffer->data + offset, sizeof be);
  return ntohl(be);
}

void onClock(PgmSession* s) { s->clock = pgmSeams().now(); }

void onAmbient(PgmSession* s) { pgmSendSpm(s); }

// A kept packet's state (PGM_ENTRY_SENT to PGM_ENTRY_HOLDING_ASKED) is the
// low bits of its record's flags; kPiece marks a piece of a larger message.
constexpr zoxqm_u16 kStateBits = 0x0F;
constexpr zoxqm_u16 kPiece = 0x10;

zoxqm_u32 stateOf(const McastKeptPacket* r) { return r->flags & kStateBits; }

void setState(McastKeptPacket* r, zoxqm_u32 state) {
  r->flags = static_cast<zoxqm_u16>((r->flags & ~kStateBits) | state);
}

// The pieces a message of `length` bytes takes.
zoxqm_u32 pieceCount(const PgmSession* s, zoxqm_u32 length) {
  return length <= s->batchLimit ? 1 : (length + s->fragmentSize - 1) / s->fragmentSize;
}

// The trailing edge: the first number kept, else `otherwise`.
zoxqm_u32 trailingEdge(const PgmSession* s, zoxqm_u32 otherwise) {
  return s->kept != nullptr && s->kept->count() != 0 ? s->kept->frontSequence() : otherwise;
}

// A data packet's header: `length` payload bytes of number `sequence`, a
// piece at `fragmentOffset` of a message of `totalLength` bytes when the
// two differ. Its length.
zoxqm_u32 dataHeader(const PgmSession* s, zoxqm_u8* header, bool repair, zoxqm_u32 sequence,
                     zoxqm_u32 length, zoxqm_u32 fragmentOffset, zoxqm_u32 totalLength) {
  pgmBuildHeader(header, s->tsi, s->port, repair ? PGM_RDATA : PGM_ODATA,
                 static_cast<zoxqm_u16>(length));
  pgmPut32(header + 16, sequence);
  pgmPut32(header + 20, trailingEdge(s, sequence));
  if (totalLength == length) return kPgmDataHeader;
  PgmOptions o;
  o.fragment = true;
  o.firstSequence = sequence - fragmentOffset / s->fragmentSize;
  o.fragmentOffset = fragmentOffset;
  o.totalLength = totalLength;
  return pgmBuildOptions(header, o, kPgmDataHeader);
}

void onTrim(PgmSession* s) {
  McastKeptStore* kept = s->kept.get();
  if (kept == nullptr) return;
  while (kept->count() != 0) {
    const McastKeptPacket* r = kept->front();
    if (s->clock - r->firstSend < s->reliability) break;
    s->windowBytes -= r->length;
    kept->popFront();
  }
  // Messages whose every piece is trimmed.
  while (
      !s->pieces.empty() &&
      (kept->count() == 0 || static_cast<zoxqm_i32>(s->pieces.front().first +
                                                    pieceCount(s, s->pieces.front().totalLength) -
                                                    kept->frontSequence()) <= 0))
    s->pieces.pop_front();
  kept->giveBack();
  // A slow stream pins the buffers of its waiting payloads no longer than
  // a trim interval.
  kept->flush();
}

void onHeartbeat(PgmSession* s) {
  // Each firing ends this timer; the next one, if any, gets the interval
  // of its place in the schedule.
  pgmStopTimer(s, PGM_TIMER_HEARTBEAT);
  ++s->heartbeatCount;
  s->heartbeatElapsed += s->heartbeatInterval;
  if (s->heartbeatCount > 8) {
    s->heartbeatCount = 8;
    pgmSendSpm(s);
  } else if (s->heartbeatCount > 3) {
    pgmSendSpm(s);
  }
  s->heartbeatInterval = kHeartbeat[s->heartbeatCount];
  if (s->heartbeatInterval < s->ambientInterval && s->reliability > s->heartbeatElapsed)
    (void)pgmStartTimer(s, PGM_TIMER_HEARTBEAT, s->heartbeatInterval, onHeartbeat);
}

void restartHeartbeat(PgmSession* s) {
  const bool running = pgmTimerRunning(s, PGM_TIMER_HEARTBEAT);
  s->heartbeatElapsed = 0;
  s->heartbeatInterval = kHeartbeat[0];
  if (running && s->heartbeatCount <= 3) {
    s->heartbeatCount = 0;
    return;
  }
  s->heartbeatCount = 0;
  pgmStopTimer(s, PGM_TIMER_HEARTBEAT);
  // Without a timer the SPMs stop early; the ambient ones still come.
  if (s->reliability > 0)
    (void)pgmStartTimer(s, PGM_TIMER_HEARTBEAT, s->heartbeatInterval, onHeartbeat);
}

// RDATA of kept packet `sequence` (record `r`), its payload read back from
// the store; one that cannot be read (logged by the store) is not sent. The
// packet then holds off further repairs.
void repairNow(PgmSession* s, zoxqm_u32 sequence, McastKeptPacket* r) {
  zoxqm_u8 payload[kPgmBatchLimit];
  const zoxqm_u32 length = r->length;
  if (length <= sizeof payload && s->kept->read(sequence, payload)) {
    zoxqm_u32 fragmentOffset = 0, totalLength = length;
    if ((r->flags & kPiece) != 0) {
      // The message it is a piece of: the last one starting at or before it.
      const auto m = std::upper_bound(
          s->pieces.begin(), s->pieces.end(), sequence,
          [](zoxqm_u32 n, const PgmPieces& p) { return static_cast<zoxqm_i32>(n - p.first) < 0; });
      if (m != s->pieces.begin()) {
        fragmentOffset = (sequence - std::prev(m)->first) * s->fragmentSize;
        totalLength = std::prev(m)->totalLength;
      }
    }
    zoxqm_u8 header[kPgmFragmentHeader];
    const zoxqm_u32 at = dataHeader(s, header, true, sequence, length, fragmentOffset, totalLength);
    pgmSealChecksumParts(header, at, payload, length);
    pgmSendPacketParts(s, header, at, payload, length);
  }
  ++s->repairsSent;
  setState(r, PGM_ENTRY_REPAIRED);
  r->holdTicks = 0;
}

// Puts `sequence` on the list of entries in their repair hold, in window
// order, so that holds ending in one tick repair in the order of the
// numbers. NAKs list numbers in ascending order: the place is nearly
// always the end. False without memory.
bool listRepairing(PgmSession* s, zoxqm_u32 sequence) {
  PgmNumberList& list = s->repairing;
  if (!list.add(sequence)) return false;
  for (zoxqm_u32 i = list.count - 1;
       i > 0 && static_cast<zoxqm_i32>(list.numbers[i] - list.numbers[i - 1]) < 0; --i)
    std::swap(list.numbers[i], list.numbers[i - 1]);
  return true;
}

void onRepairTick(PgmSession* s) {
  PgmNumberList& list = s->repairing;
  zoxqm_u32 holding = 0;
  for (zoxqm_u32 i = 0; i < list.count; ++i) {
    const zoxqm_u32 sequence = list.numbers[i];
    McastKeptPacket* r = s->kept->lookup(sequence);
    // Trimmed meanwhile: nothing left to hold.
    if (r == nullptr || stateOf(r) < PGM_ENTRY_REPAIRED || stateOf(r) > PGM_ENTRY_HOLDING_ASKED)
      continue;
    const zoxqm_u32 ticks = static_cast<zoxqm_u32>(r->holdTicks++);
    switch (stateOf(r)) {
      case PGM_ENTRY_REPAIRED:
        setState(r, PGM_ENTRY_REPAIRED_TICK);
        break;
      case PGM_ENTRY_REPAIRED_TICK:
        setState(r, PGM_ENTRY_HOLDING);
        break;
      case PGM_ENTRY_HOLDING:
        if (ticks == kHoldOffTicks) setState(r, PGM_ENTRY_SENT);
        break;
      default:  // asked for while holding off: repaired when the hold ends
        if (ticks == kHoldOffTicks) repairNow(s, sequence, r);
        break;
    }
    if (stateOf(r) != PGM_ENTRY_SENT) list.numbers[holding++] = sequence;
  }
  list.count = holding;
  if (holding == 0) pgmStopTimer(s, PGM_TIMER_REPAIR);
}

// The source of the network under `key`, started. Table lock held; the
// network's values read before it was taken.
zoxqm_status startLocked(DaemonNetwork* network, const McastNetworkInfo& info,
                         const PgmSessionKey& key, zoxqm_f64 reliability) {
  const zoxqm_ipaddr32 sendAddress = info.groups[0];
  PgmSession* existing = pgmSessionLockHeld(key);
  if (existing != nullptr) {
    const bool same =
        existing->interfaceAddress == info.interfaceAddress && existing->pathAddress == sendAddress;
    existing->mutex.unlock();
    pgmSessionRelease(existing);  // not the last: the table holds one
    return same ? ZOXQM_OK : ZOXQM_NOT_PERMITTED;
  }
  const auto wall = static_cast<zoxqm_u32>(pgmSeams().wallClock());
  const zoxqm_u32 second = pgmChooseStartSecond(wall);
  PgmSessionParams p;
  p.key = key;
  p.port = info.port;
  p.isSource = true;
  p.startSecond = second;
  p.reliability = reliability;
  p.network = network;
  PgmSession* s = pgmSessionCreate(p);
  if (s == nullptr) return ZOXQM_NO_MEMORY;
  s->tsi = pgmMakeTsi(info.interfaceAddress, second, info.perAddress && managedPort(info.port));
  s->sourceAddress = s->interfaceAddress = info.interfaceAddress;
  s->groupAddress = s->pathAddress = s->destination = sendAddress;
  // A receiver ends a session after four ambient periods of silence, and
  // both follow the test scale in a test's daemon.
  s->ambientInterval = _zoxqm_TestScaled(s->ambientInterval);
  bool started = pgmStartTimer(s, PGM_TIMER_TRIM, s->trimInterval, onTrim);
  started = pgmStartTimer(s, PGM_TIMER_CLOCK, s->clockInterval, onClock) && started;
  pgmSendSpm(s);
  started = pgmStartTimer(s, PGM_TIMER_AMBIENT, s->ambientInterval, onAmbient) && started;
  if (!started) _zoxqm_derror("pgm: failure starting the timers of a source.");
  // The creator's reference goes with the unlock; the counters (the SPM)
  // reach the core after the table lock is let go, by the next unlock.
  s->mutex.unlock();
  pgmSessionRelease(s);
  return ZOXQM_OK;
}

PgmSessionKey keyOf(const McastNetworkInfo& info) {
  return pgmSourceKey(info.perAddress ? info.groups[0] : 0, info.port);
}

}  // namespace

zoxqm_u32 pgmChooseStartSecond(zoxqm_u32 now) {
  zoxqm_u32 second = now;
  while (pgmStartSecondUsed(second)) --second;
  return second;
}

zoxqm_status pgmSourceStart(DaemonNetwork* network) {
  const McastNetworkInfo info = mcastNetworkInfo(network);
  const zoxqm_f64 reliability = networkReliability(network);
  std::lock_guard<std::mutex> hold(pgmTableLock());
  return startLocked(network, info, keyOf(info), reliability);
}

void pgmSendSpm(PgmSession* s) {
  zoxqm_u8 packet[kPgmMinPacket];
  pgmBuildHeader(packet, s->tsi, s->port, PGM_SPM, 0);
  pgmPut32(packet + 16, s->spmSequence++);
  pgmPut32(packet + 20, trailingEdge(s, s->nextSequence));
  pgmPut32(packet + 24, s->nextToSend - 1);
  pgmPut16(packet + 28, 1);
  pgmPut16(packet + 30, 0);
  std::memcpy(packet + 32, &s->interfaceAddress, 4);
  pgmSealChecksum(packet, sizeof packet);
  pgmSendPacket(s, packet, sizeof packet);
}

void pgmSendNak(PgmSession* s, zoxqm_u8 type, const zoxqm_u32* numbers, zoxqm_u32 count) {
  if (count == 0) return;
  if (count > kPgmNakNumbersSent) count = kPgmNakNumbersSent;
  zoxqm_u8 packet[kPgmMinPacket + 8 + 4 * kPgmNakNumbersSent];
  pgmBuildHeader(packet, s->tsi, s->port, type, 0);
  pgmPut32(packet + 16, numbers[0]);
  pgmPut16(packet + 20, 1);
  pgmPut16(packet + 22, 0);
  const zoxqm_ipaddr32 source = s->isSource ? s->interfaceAddress : s->pathAddress;
  std::memcpy(packet + 24, &source, 4);
  pgmPut16(packet + 28, 1);
  pgmPut16(packet + 30, 0);
  std::memcpy(packet + 32, &s->groupAddress, 4);
  zoxqm_u32 length = kPgmMinPacket;
  if (count > 1) {
    PgmOptions o;
    o.nakList = numbers + 1;
    o.nakCount = count - 1;
    length = pgmBuildOptions(packet, o, kPgmMinPacket);
  }
  pgmSealChecksum(packet, length);
  pgmSendPacket(s, packet, length);
}

zoxqm_status pgmSourceSend(PgmSession* s, _zoxqmBuffer buffer, zoxqm_u32 offset, zoxqm_u32 length) {
  const zoxqm_u32 pieces = pieceCount(s, length);
  McastKeptStore* kept = s->kept.get();
  // With reliability 0 nothing is kept, unless the store still holds
  // packets of a longer reliability: its numbers must follow on.
  const bool keep = kept != nullptr && (s->reliability > 0 || kept->count() != 0);
  if (keep && pieces > 1) {
    // Each message's place is needed before the store (a deque's growth).
    s->pieces.push_back(PgmPieces{s->nextSequence, length});
  }
  for (zoxqm_u32 i = 0; i < pieces; ++i) {
    const zoxqm_u32 sequence = s->nextSequence;
    const zoxqm_u32 at = offset + i * s->fragmentSize;
    const zoxqm_u32 pieceLength =
        pieces == 1 ? length : std::min(s->fragmentSize, length - i * s->fragmentSize);
    if (keep) {
      // Kept before it leaves, so that a NAK that follows at once finds it.
      // The store holds the buffer only until the payload is written there:
      // the buffer, often a client's whole read, goes back to its owner at
      // once instead of after the reliability time.
      McastKeptPacket* r = kept->keep(sequence, nullptr, buffer, at, pieceLength);
      if (r == nullptr) {
        // Nothing of the message left when its first piece could not be
        // kept. Later pieces leave the receivers an incomplete message,
        // which they count as lost (as an NGDP sender's).
        if (i == 0 && pieces > 1) s->pieces.pop_back();
        return ZOXQM_NO_MEMORY;
      }
      r->firstSend = s->clock;
      r->flags = static_cast<zoxqm_u16>(PGM_ENTRY_SENT | (pieces > 1 ? kPiece : 0));
      s->windowBytes += pieceLength;
    }
    zoxqm_u8 header[kPgmFragmentHeader];
    const zoxqm_u32 headerLength = dataHeader(s, header, false, sequence, pieceLength,
                                              pieces == 1 ? 0 : i * s->fragmentSize, length);
    // The payload stays in the client's buffer: the header's sum and the
    // payload's make the checksum, and the two parts leave as one datagram.
    const zoxqm_u8* payload = buffer->data + at;
    pgmSealChecksumParts(header, headerLength, payload, pieceLength);
    pgmQueueData(s, header, headerLength, buffer, payload, pieceLength);
    s->nextSequence = s->nextToSend = sequence + 1;
    if (s->nextSequence > kLastSequence) s->restart = true;
  }
  restartHeartbeat(s);
  return ZOXQM_OK;
}

zoxqm_status pgmSendBatch(DaemonNetwork* network, McastBatch batch) {
  if (network == nullptr || batch == nullptr || batch->nU == 0) return ZOXQM_OK;
  const McastNetworkInfo info = mcastNetworkInfo(network);
  const PgmSessionKey key = keyOf(info);
  PgmSession* s = nullptr;
  zoxqm_status status = ZOXQM_OK;
  // The batch being filled: the first message's own buffer while the
  // messages lie back to back in it, else a pooled 1444-byte copy.
  _zoxqmBuffer pending = nullptr;
  zoxqm_u32 pendingOffset = 0, pendingLength = 0;
  bool copied = false;
  const auto sendPending = [&] {
    const zoxqm_status sent = pgmSourceSend(s, pending, pendingOffset, pendingLength);
    _zoxqmBuffer_Release(pending);
    pending = nullptr;
    pendingLength = 0;
    copied = false;
    return sent;
  };
  for (zoxqm_u32 i = 0; i < batch->nU && status == ZOXQM_OK; ++i) {
    auto m = static_cast<zoxqmMsg>(batch->a[i]);
    if (m == nullptr || m->localOnly || m->destination == info.interfaceAddress) continue;
    const _zoxqmBuffer buffer = _zoxqmMsg_Buffer(m);
    if (buffer == nullptr) continue;
    const zoxqm_u32 length = messageLength(buffer, m->wire_off);
    if (length == 0) continue;
    if (s == nullptr) {
      s = pgmSessionLock(key);
      if (s == nullptr) return ZOXQM_OK;
    }
    if (pendingLength != 0 && pendingLength + length > s->batchLimit) {
      status = sendPending();
      if (status != ZOXQM_OK) break;
    }
    if (length >= s->batchLimit) {
      status = pgmSourceSend(s, buffer, m->wire_off, length);
    } else if (pendingLength == 0) {
      _zoxqm_AtomicIncrement(&buffer->refs, &buffer->lock);
      pending = buffer;
      pendingOffset = m->wire_off;
      pendingLength = length;
    } else if (!copied && pending == buffer && pendingOffset + pendingLength == m->wire_off) {
      pendingLength += length;
    } else {
      if (!copied) {
        _zoxqmBuffer copy = pgmNewBatchBuffer();
        if (copy == nullptr) {
          _zoxqm_derror("out of memory trying to batch multicast message");
          status = ZOXQM_NO_MEMORY;
          break;
        }
        std::memcpy(copy->data, pending->data + pendingOffset, pendingLength);
        _zoxqmBuffer_Release(pending);
        pending = copy;
        pendingOffset = 0;
        copied = true;
      }
      std::memcpy(pending->data + pendingLength, buffer->data + m->wire_off, length);
      pendingLength += length;
    }
  }
  if (s == nullptr) return status;
  if (status == ZOXQM_OK && pendingLength != 0) {
    status = sendPending();
  } else if (pending != nullptr) {
    _zoxqmBuffer_Release(pending);
  }
  const bool restart = s->restart;
  pgmSessionUnlock(s);
  if (!restart) return status;
  // The numbers are about to run out: a new session (new start second, new
  // TSI, numbers from the start) takes over, and receivers see a new source.
  const zoxqm_f64 reliability = networkReliability(network);
  PgmSession* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(pgmTableLock());
    old = pgmSessionLockHeld(key);
    if (old != nullptr && old->restart) {
      pgmSessionStop(old);
      pgmSessionRemove(old);  // not the last reference: ours is still held
      const zoxqm_status started = startLocked(network, info, key, reliability);
      if (started != ZOXQM_OK)
        _zoxqm_derror("pgm: failure restarting a source: %s.", zoxqmStatus_GetText(started));
    }
  }
  // The old session goes (when it is the last reference) with no lock held.
  if (old != nullptr) pgmSessionUnlock(old);
  return status;
}

void pgmHandleNak(const zoxqm_u8* pgm, zoxqm_u32 length, const PgmTsi& tsi, zoxqm_ipport16 port,
                  bool managed) {
  zoxqm_ipaddr32 sourceNla, groupNla;
  std::memcpy(&sourceNla, pgm + 24, 4);
  std::memcpy(&groupNla, pgm + 32, 4);
  PgmSession* s = nullptr;
  {
    std::lock_guard<std::mutex> hold(pgmTableLock());
    s = pgmSessionLockHeld(pgmSourceKey(0, port));
    if ((s == nullptr || std::memcmp(s->tsi.bytes, tsi.bytes, 8) != 0) && managed) {
      if (s != nullptr) {
        s->mutex.unlock();
        pgmSessionRelease(s);  // not the last: the table holds one
      }
      s = pgmSessionLockHeld(pgmSourceKey(groupNla, port));
    }
  }
  if (s == nullptr) return;
  // A NAK names this source: its group and its interface address, and its
  // TSI.
  if (groupNla != s->groupAddress || sourceNla != s->interfaceAddress ||
      std::memcmp(s->tsi.bytes, tsi.bytes, 8) != 0) {
    pgmSessionUnlock(s);
    return;
  }
  PgmNakList list;
  if (!pgmReadNakList(pgm, length, &list)) {
    pgmSessionUnlock(s);
    return;
  }
  McastKeptStore* kept = s->kept.get();
  const bool keeps = kept != nullptr && kept->count() != 0;
  if (keeps) {
    for (zoxqm_u32 at = 0; at < list.count; at += kPgmNakNumbersSent)
      pgmSendNak(s, PGM_NCF, list.numbers + at, std::min(kPgmNakNumbersSent, list.count - at));
  }
  // A number before the trailing edge was trimmed: no repair will come,
  // and the receiver would learn so only from the next SPM, an ambient
  // period later once the data has stopped, its delivery stalled all that
  // time. An SPM now carries the edge that turns it into loss at once.
  const zoxqm_u32 trail = trailingEdge(s, s->nextSequence);
  bool trimmed = false;
  for (zoxqm_u32 i = 0; i < list.count; ++i) {
    const zoxqm_u32 sequence = list.numbers[i];
    McastKeptPacket* r = keeps ? kept->lookup(sequence) : nullptr;
    if (r == nullptr) {
      // Trimmed, or never sent.
      if (static_cast<zoxqm_i32>(sequence - trail) < 0) trimmed = true;
      continue;
    }
    if (stateOf(r) == PGM_ENTRY_HOLDING_ASKED) continue;  // asked for already
    if (stateOf(r) == PGM_ENTRY_SENT) {
      repairNow(s, sequence, r);
      // Unlisted, it is never held off: the next NAK repairs it again.
      if (!listRepairing(s, sequence)) setState(r, PGM_ENTRY_SENT);
    } else if (stateOf(r) == PGM_ENTRY_HOLDING) {
      setState(r, PGM_ENTRY_HOLDING_ASKED);
    }
    if (!pgmTimerRunning(s, PGM_TIMER_REPAIR))
      (void)pgmStartTimer(s, PGM_TIMER_REPAIR, s->repairTickInterval, onRepairTick);
  }
  // One such SPM a heartbeat's shortest interval is enough for every
  // receiver asking (each repeats its NAKs every 2 s), and keeps NAKs from
  // any host from drawing more.
  if (trimmed) {
    const zoxqm_f64 now = pgmSeams().now();
    if (s->trailSpmAt < 0 || now - s->trailSpmAt >= kHeartbeat[0]) {
      s->trailSpmAt = now;
      pgmSendSpm(s);
    }
  }
  pgmSessionUnlock(s);
}

void pgmNetworkStop(DaemonNetwork* network, bool isSend) {
  const McastNetworkInfo info = mcastNetworkInfo(network);
  PgmSession* stopped[64];
  zoxqm_u32 count = 0;
  {
    std::lock_guard<std::mutex> hold(pgmTableLock());
    if (isSend) {
      PgmSession* s = pgmSessionLockHeld(keyOf(info));
      if (s != nullptr) stopped[count++] = s;
    } else {
      // Receiving sessions of the network, a bounded handful at a time.
      pgmForEachSession([&](PgmSession* s) {
        if (s->isSource || s->network != network || !s->running.load() || count == 64) return;
        s->mutex.lock();
        pgmSessionRetain(s);
        stopped[count++] = s;
      });
    }
    for (zoxqm_u32 i = 0; i < count; ++i) {
      pgmSessionStop(stopped[i]);
      pgmSessionRemove(stopped[i]);
    }
  }
  for (zoxqm_u32 i = 0; i < count; ++i) pgmSessionUnlock(stopped[i]);
  if (count == 64) pgmNetworkStop(network, isSend);
}

void pgmSetServiceReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  std::lock_guard<std::mutex> hold(pgmTableLock());
  pgmForEachSession([&](PgmSession* s) {
    if (s->port != port) return;
    std::lock_guard<std::recursive_mutex> session(s->mutex);
    s->reliability = seconds;
  });
}

bool pgmSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 address) {
  PgmSession* s = pgmSessionLock(pgmSourceKey(address, port));
  if (s == nullptr) return true;
  const bool empty = s->kept == nullptr || s->kept->count() == 0;
  pgmSessionUnlock(s);
  return empty;
}

bool pgmHasSource(zoxqm_ipaddr32 address) {
  bool found = false;
  std::lock_guard<std::mutex> hold(pgmTableLock());
  pgmForEachSession([&](PgmSession* s) {
    if (s->sourceAddress == address) found = true;
  });
  return found;
}

namespace {

zoxqm_u64 windowBytes(bool sources) {
  zoxqm_u64 total = 0;
  std::lock_guard<std::mutex> hold(pgmTableLock());
  pgmForEachSession([&](PgmSession* s) {
    if (s->isSource != sources) return;
    std::lock_guard<std::recursive_mutex> session(s->mutex);
    total += s->windowBytes;
  });
  return total;
}

}  // namespace

zoxqm_u64 pgmSendWindowBytes() { return windowBytes(true); }
zoxqm_u64 pgmReceiveWindowBytes() { return windowBytes(false); }
