// NGDP's in-memory packets and the ring that holds them by sequence number.
//
// A packet lives in a 160-byte shell from the shell pool: its sequence
// number, its header in wire form (embedded, so a kept packet goes back on
// the wire as it is), the buffer that holds its payload (one reference) and
// the reassembly and retransmission state of the roles. A shell without a
// header is a hole: a placeholder for a sequence number not yet received.
// (A broadcast sender keeps no shells: see send_store.h.)
//
// A ring is a power-of-two deque of shells whose entries carry consecutive
// sequence numbers from front to back. Sequence arithmetic is modulo 2^32,
// so a ring runs across the rollover from 0xFFFFFFFF to 0. It counts the
// payload bytes of the entries that have a header.
//
// The pools live from ngdpCreatePools (the module's init) to
// ngdpDestroyPools (its release). Shells and rings have no lock: the session
// that owns them serialises access under its own lock.
#pragma once

#include <cstddef>

#include "libqm/containers/buffer.h"
#include "libqm/containers/dpq.h"
#include "libqm/containers/pool.h"
#include "qmd/ngdp/packet.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Shell flags.
enum : zoxqm_u16 {
  NGDP_PACKET_HELD = 1,         // held after a retransmission
  NGDP_PACKET_ASKED_AGAIN = 2,  // asked for again during the hold
  NGDP_PACKET_GIVEN_UP = 4,
  NGDP_PACKET_QUEUED = 8,  // queued, not yet sent
  NGDP_PACKET_ACK_ON_DELIVERY = 0x10,
};

constexpr zoxqm_u32 kNgdpShellSize = 160;
constexpr zoxqm_u32 kNgdpShellsPerBlock = 1024;
constexpr zoxqm_u32 kNgdpBuffersPerBlock = 2864;

struct NgdpPacket {
  zoxqm_u32 sequence;
  zoxqm_u32 tries;          // point-to-point requests sent for it
  zoxqm_u8* header;         // `embedded`, or NULL for a hole
  zoxqm_f64 firstSend;      // seconds; 0 when not stamped
  zoxqm_u32 bytesGathered;  // reassembly
  zoxqm_u32 totalLength;
  zoxqm_u16 fragmentCount;  // ceil(total / 1432)
  zoxqm_u16 fragmentsGathered;
  zoxqm_u16 flags;
  zoxqm_i8 holdTicks;
  zoxqm_u8 embedded[kNgdpLongHeader];
  _zoxqmBuffer buffer;  // the payload's buffer, one reference
  zoxqm_u32 payloadOffset;
  void* poolBlock;  // the pool's: never touched here
};
static_assert(sizeof(NgdpPacket) <= kNgdpShellSize);

// The shell pool and the packet buffer pool (1464 data bytes a buffer).
// ngdpCreatePools: ZOXQM_OK, or ZOXQM_NO_MEMORY with nothing made; a second
// call changes nothing. ngdpDestroyPools: every shell and buffer must be
// back.
zoxqm_status ngdpCreatePools();
void ngdpDestroyPools();
_zoxqmPool ngdpShellPool();
_zoxqmPool ngdpPacketBufferPool();
// A 1464-byte buffer from the packet buffer pool with one reference, or NULL.
_zoxqmBuffer ngdpNewPacketBuffer();

// A zeroed shell (a hole), or NULL when the pool is empty; logs nothing.
NgdpPacket* ngdpNewShell();
// Releases the buffer and returns the shell to the pool. Accepts NULL.
void ngdpFreeShell(NgdpPacket* packet);

// A shell for an outgoing fragment: the header is filled (magic, source id,
// instance id, group, type 1, kept field 0, the fragment fields), the
// sequence is left to the caller, the buffer is retained and the payload
// offset is `offset`. NULL with "out of memory creating packet shell." when
// the pool is empty.
NgdpPacket* ngdpMakeOutgoingShell(zoxqm_ipaddr32 sourceId, zoxqm_u32 instanceId,
                                  zoxqm_ipaddr32 group, zoxqm_u32 totalLength,
                                  zoxqm_u16 fragmentLength, zoxqm_u16 fragmentIndex,
                                  _zoxqmBuffer buffer, zoxqm_u32 offset);

// A shell for a received packet: its 32 header bytes copied out of the
// buffer (which must hold at least 32 bytes), payload offset 32, the buffer
// retained, the sequence taken from the header. NULL with the same line.
NgdpPacket* ngdpMakeReceivedShell(_zoxqmBuffer buffer);

// Payload bytes of a packet: its fragment length, 0 for a hole.
zoxqm_u32 ngdpPacketBytes(const NgdpPacket* packet);

struct NgdpPacketRing {
  _zoxqmDpq queue;
  zoxqm_u32 tag;        // the owner's
  zoxqm_u32 bytesHeld;  // fragment lengths of the entries with a header
  // A sum the same bytes go to as well (a receive session's over all its
  // senders' rings), under the same lock as the ring; NULL: none.
  zoxqm_u64* sharedBytes;
};

// A ring of `capacity` slots (a power of two, else NULL) tagged `tag`.
NgdpPacketRing* ngdpRingCreate(zoxqm_u32 capacity, zoxqm_u32 tag);
// Clears the ring and frees it. Accepts NULL.
void ngdpRingDestroy(NgdpPacketRing* ring);

inline zoxqm_u32 ngdpRingCount(const NgdpPacketRing* ring) { return ring->queue->nU; }
inline zoxqm_u32 ngdpRingCapacity(const NgdpPacketRing* ring) { return ring->queue->nA; }
// The first / last entry, NULL when empty.
NgdpPacket* ngdpRingFront(const NgdpPacketRing* ring);
NgdpPacket* ngdpRingBack(const NgdpPacketRing* ring);
inline zoxqm_u32 ngdpRingFrontPosition(const NgdpPacketRing* ring) { return ring->queue->head; }
inline zoxqm_u32 ngdpRingBackPosition(const NgdpPacketRing* ring) { return ring->queue->tail; }

// The ring position of `seq`, when the ring holds it.
bool ngdpRingIndex(const NgdpPacketRing* ring, zoxqm_u32 seq, zoxqm_u32* position);
// The entry of `seq`, or NULL.
NgdpPacket* ngdpRingLookup(const NgdpPacketRing* ring, zoxqm_u32 seq);

// Appends at the back; on a non-empty ring the packet's sequence must follow
// the back's, else "ngdp: attempting insertion other than on end of queue."
// and false. False also when out of memory. Adds the packet's bytes.
bool ngdpRingAppend(NgdpPacketRing* ring, NgdpPacket* packet);

// Removes the entry at ring position `position`, which must be the front or
// the back ("ngdp: removal inside queue refused!" otherwise, and the ring is
// unchanged); its bytes are subtracted and its shell freed.
bool ngdpRingRemove(NgdpPacketRing* ring, zoxqm_u32 position);

// Halves the capacity, moving the entries to the start, when count <=
// capacity / 4 and the initial capacity <= capacity / 4.
void ngdpRingShrink(NgdpPacketRing* ring);

// Puts `shell` (or, when NULL, a new hole) at `seq`. When the ring has an
// entry at seq: a received shell fills an entry that is a hole (header,
// buffer, offset, total length and fragment count move over, the bytes grow);
// the given shell is freed either way and the entry comes back. Otherwise the
// shell is appended at seq ("out of memory allocating message shell." when
// no hole can be made; "out of memory queueing ngdp message." and the shell
// freed when the append fails, giving NULL). Without a ring the shell itself
// comes back.
NgdpPacket* ngdpRingStore(NgdpPacketRing* ring, NgdpPacket* shell, zoxqm_u32 seq);

// Removes every entry from the back.
void ngdpRingClear(NgdpPacketRing* ring);
