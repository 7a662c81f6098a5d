// Packet shells, their pools and the packet ring.
#include "qmd/ngdp/ring.h"

#include <cstdlib>
#include <cstring>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"

namespace {

// Both pools are published together, and only once both exist, so a null gShells also means there
// is no buffer pool.
_zoxqmPool gShells = nullptr;
_zoxqmPool gBuffers = nullptr;

// Each shell holds its own reference on its buffer, which ngdpFreeShell gives back; the caller's
// reference is left alone.
void retainBuffer(_zoxqmBuffer buffer) {
  if (buffer != nullptr) _zoxqm_AtomicIncrement(&buffer->refs, &buffer->lock);
}

NgdpPacket* newShellOrLog(const char* line) {
  NgdpPacket* p = ngdpNewShell();
  if (p == nullptr) _zoxqm_derror("%s", line);
  return p;
}

}  // namespace

zoxqm_status ngdpCreatePools() {
  if (gShells != nullptr) return ZOXQM_OK;
  _zoxqmPool shells = _zoxqmPool_Create(kNgdpShellsPerBlock, kNgdpShellSize,
                                        offsetof(NgdpPacket, poolBlock), nullptr, nullptr, 1, 64);
  if (shells == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmPool buffers = nullptr;
  if (_zoxqmBuffer_CreatePoolWithData(&buffers, kNgdpBuffersPerBlock, kNgdpBufferSize) !=
      ZOXQM_OK) {
    // The shell pool is not in gShells yet, so nothing else could reach it after this return.
    _zoxqmPool_Destroy(shells);
    return ZOXQM_NO_MEMORY;
  }
  gShells = shells;
  gBuffers = buffers;
  return ZOXQM_OK;
}

// Shells must be freed before this, as ngdpFreeShell returns them to gShells.
void ngdpDestroyPools() {
  if (gBuffers != nullptr) _zoxqmPool_Destroy(gBuffers);
  if (gShells != nullptr) _zoxqmPool_Destroy(gShells);
  gBuffers = nullptr;
  gShells = nullptr;
}

_zoxqmPool ngdpShellPool() { return gShells; }
_zoxqmPool ngdpPacketBufferPool() { return gBuffers; }

_zoxqmBuffer ngdpNewPacketBuffer() {
  return gBuffers != nullptr ? _zoxqmBuffer_CreateWithData(gBuffers, kNgdpBufferSize) : nullptr;
}

// A new shell has a null header, which marks a placeholder: a sequence whose packet is not there.
NgdpPacket* ngdpNewShell() {
  if (gShells == nullptr) return nullptr;
  auto* p = static_cast<NgdpPacket*>(_zoxqmPool_Get(gShells));
  if (p == nullptr) return nullptr;
  // The pool keeps its block address in poolBlock, the last field.
  std::memset(p, 0, offsetof(NgdpPacket, poolBlock));
  return p;
}

void ngdpFreeShell(NgdpPacket* packet) {
  if (packet == nullptr) return;
  if (packet->buffer != nullptr) _zoxqmBuffer_Release(packet->buffer);
  packet->buffer = nullptr;
  _zoxqmPool_Return(gShells, packet);
}

// The shell's sequence stays 0 here; ngdpRingStore sets it when the packet is stored.
NgdpPacket* ngdpMakeOutgoingShell(zoxqm_ipaddr32 sourceId, zoxqm_u32 instanceId,
                                  zoxqm_ipaddr32 group, zoxqm_u32 totalLength,
                                  zoxqm_u16 fragmentLength, zoxqm_u16 fragmentIndex,
                                  _zoxqmBuffer buffer, zoxqm_u32 offset) {
  NgdpPacket* p = newShellOrLog("out of memory creating packet shell.");
  if (p == nullptr) return nullptr;
  NgdpHeader h;
  h.sourceId = sourceId;
  h.instanceId = instanceId;
  h.group = group;
  h.type = NGDP_DATA;
  h.totalLength = totalLength;
  h.fragmentLength = fragmentLength;
  h.fragmentIndex = fragmentIndex;
  ngdpEncodeHeader(h, p->embedded);
  // The header pointer aims into the shell itself, so a shell must not be copied as a plain
  // struct.
  p->header = p->embedded;
  p->totalLength = totalLength;
  retainBuffer(buffer);
  p->buffer = buffer;
  p->payloadOffset = offset;
  return p;
}

// The buffer must hold at least kNgdpLongHeader bytes. Only the header is copied; the payload
// stays in the shared buffer, right behind it.
NgdpPacket* ngdpMakeReceivedShell(_zoxqmBuffer buffer) {
  NgdpPacket* p = newShellOrLog("out of memory creating packet shell.");
  if (p == nullptr) return nullptr;
  std::memcpy(p->embedded, buffer->data, kNgdpLongHeader);
  p->header = p->embedded;
  p->sequence = ngdpGetSequence(p->embedded);
  retainBuffer(buffer);
  p->buffer = buffer;
  p->payloadOffset = kNgdpLongHeader;
  return p;
}

// A placeholder counts as 0 bytes, so it can sit in a ring without changing the totals.
zoxqm_u32 ngdpPacketBytes(const NgdpPacket* packet) {
  return packet->header != nullptr ? ngdpGetFragmentLength(packet->header) : 0;
}

namespace {

void addBytes(NgdpPacketRing* ring, zoxqm_u32 bytes) {
  ring->bytesHeld += bytes;
  if (ring->sharedBytes != nullptr) *ring->sharedBytes += bytes;
}

void subtractBytes(NgdpPacketRing* ring, zoxqm_u32 bytes) {
  ring->bytesHeld -= bytes;
  if (ring->sharedBytes != nullptr) *ring->sharedBytes -= bytes;
}

}  // namespace

NgdpPacketRing* ngdpRingCreate(zoxqm_u32 capacity, zoxqm_u32 tag) {
  // Positions wrap by masking, which needs a power of two: 8 & 7 is 0 and passes, 12 & 11 is 8 and
  // is refused.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) return nullptr;
  auto* ring = static_cast<NgdpPacketRing*>(std::calloc(1, sizeof(NgdpPacketRing)));
  if (ring == nullptr) return nullptr;
  ring->queue = _zoxqmDpq_Create(capacity);
  if (ring->queue == nullptr) {
    std::free(ring);
    return nullptr;
  }
  ring->tag = tag;
  return ring;
}

void ngdpRingDestroy(NgdpPacketRing* ring) {
  if (ring == nullptr) return;
  // Clearing first frees the shells and takes their bytes off the shared total while the queue
  // still exists.
  ngdpRingClear(ring);
  _zoxqmDpq_Destroy(ring->queue);
  std::free(ring);
}

NgdpPacket* ngdpRingFront(const NgdpPacketRing* ring) {
  const _zoxqmDpq q = ring->queue;
  return q->nU != 0 ? static_cast<NgdpPacket*>(q->a[q->head]) : nullptr;
}

NgdpPacket* ngdpRingBack(const NgdpPacketRing* ring) {
  const _zoxqmDpq q = ring->queue;
  return q->nU != 0 ? static_cast<NgdpPacket*>(q->a[q->tail]) : nullptr;
}

// Sequences in a ring are consecutive, so the distance from the front gives the slot. With front
// 0xFFFFFFFE, head 6, 5 entries and mask 7, sequence 1 is at distance 3, slot (6 + 3) & 7 = 1. A
// sequence before the front wraps to a huge distance and is refused.
bool ngdpRingIndex(const NgdpPacketRing* ring, zoxqm_u32 seq, zoxqm_u32* position) {
  const NgdpPacket* front = ngdpRingFront(ring);
  if (front == nullptr) return false;
  // Modulo 2^32: a sequence past the rollover still lies after the front.
  const zoxqm_u32 distance = seq - front->sequence;
  if (distance >= ring->queue->nU) return false;
  *position = (ring->queue->head + distance) & ring->queue->wMask;
  return true;
}

NgdpPacket* ngdpRingLookup(const NgdpPacketRing* ring, zoxqm_u32 seq) {
  zoxqm_u32 position;
  if (!ngdpRingIndex(ring, seq, &position)) return nullptr;
  return static_cast<NgdpPacket*>(ring->queue->a[position]);
}

// An empty ring takes any sequence, a filled one just the next. On false the caller still owns the
// packet.
bool ngdpRingAppend(NgdpPacketRing* ring, NgdpPacket* packet) {
  const NgdpPacket* back = ngdpRingBack(ring);
  if (back != nullptr && packet->sequence != back->sequence + 1) {
    _zoxqm_derror("ngdp: attempting insertion other than on end of queue.");
    return false;
  }
  if (!_zoxqmDpq_Push(ring->queue, packet)) return false;
  addBytes(ring, ngdpPacketBytes(packet));
  return true;
}

// The position is a slot as ngdpRingIndex gives it, not a distance. Removing from the middle would
// break the consecutive run that lookups count on.
bool ngdpRingRemove(NgdpPacketRing* ring, zoxqm_u32 position) {
  const _zoxqmDpq q = ring->queue;
  if (q->nU == 0 || (position != q->head && position != q->tail)) {
    _zoxqm_derror("ngdp: removal inside queue refused!");
    return false;
  }
  auto* packet =
      static_cast<NgdpPacket*>(position == q->head ? _zoxqmDpq_Pop(q) : _zoxqmDpq_PopLast(q));
  // The size is read from the header inside the shell, so this has to come before the shell is
  // freed.
  subtractBytes(ring, ngdpPacketBytes(packet));
  ngdpFreeShell(packet);
  return true;
}

void ngdpRingShrink(NgdpPacketRing* ring) {
  const _zoxqmDpq q = ring->queue;
  const zoxqm_u32 quarter = q->nA / 4;
  // Halves when at most a quarter is used, within a floor set by initSize: with initSize 16 and 5
  // entries, 64 slots become 32, but 32 stay since their quarter is 8.
  if (q->nU > quarter || q->initSize > quarter) return;
  const zoxqm_u32 half = q->nA / 2;
  auto** slots = static_cast<void**>(std::malloc(half * sizeof(void*)));
  if (slots == nullptr) return;  // keeps its size: nothing lost
  // Unwraps the entries to start at slot 0, using the old mask before it is replaced.
  for (zoxqm_u32 i = 0; i < q->nU; ++i) slots[i] = q->a[(q->head + i) & q->wMask];
  std::free(q->a);
  q->a = slots;
  q->nA = half;
  q->wMask = half - 1;
  q->head = 0;
  q->tail = q->nU != 0 ? q->nU - 1 : 0;
}

// Takes over the shell in every case: it is queued, merged, freed, or handed back when there is no
// ring. A null shell queues a placeholder, and a duplicate returns the entry already held.
NgdpPacket* ngdpRingStore(NgdpPacketRing* ring, NgdpPacket* shell, zoxqm_u32 seq) {
  if (ring != nullptr) {
    NgdpPacket* entry = ngdpRingLookup(ring, seq);
    if (entry != nullptr) {
      if (shell != nullptr && shell->header != nullptr && entry->header == nullptr) {
        // The header is copied because the shell's own storage goes back to the pool below.
        std::memcpy(entry->embedded, shell->header, kNgdpLongHeader);
        entry->header = entry->embedded;
        entry->buffer = shell->buffer;
        // The buffer reference moves to the entry; left here, freeing the shell would release it.
        shell->buffer = nullptr;
        entry->payloadOffset = shell->payloadOffset;
        entry->totalLength = shell->totalLength;
        entry->fragmentCount = shell->fragmentCount;
        // The placeholder was counted as 0 bytes, so its real size is added now to match what
        // ngdpRingRemove will subtract.
        addBytes(ring, ngdpPacketBytes(entry));
      }
      ngdpFreeShell(shell);
      return entry;
    }
  }
  if (shell == nullptr) {
    shell = newShellOrLog("out of memory allocating message shell.");
    if (shell == nullptr) return nullptr;
  }
  shell->sequence = seq;
  if (ring == nullptr) return shell;
  if (!ngdpRingAppend(ring, shell)) {
    _zoxqm_derror("out of memory queueing ngdp message.");
    ngdpFreeShell(shell);
    return nullptr;
  }
  return shell;
}

// Goes through ngdpRingRemove from the tail, an end it accepts, so byte totals and buffer
// references are settled for each packet.
void ngdpRingClear(NgdpPacketRing* ring) {
  while (ring->queue->nU != 0) ngdpRingRemove(ring, ring->queue->tail);
}
