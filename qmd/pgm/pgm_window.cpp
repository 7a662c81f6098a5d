// The PGM window and the engine's pools.
#include "qmd/pgm/pgm_window.h"

#include <cstdlib>
#include <cstring>

#include "libqm/containers/pool.h"
#include "libqm/platform/derror.h"
#include "qmd/pgm/pgm_packet.h"

namespace {

constexpr zoxqm_u32 kEntriesPerBlock = 1024;
constexpr zoxqm_u32 kBatchBuffersPerBlock = 64;

// Both pools are set together or both null, because pgmCreatePools assigns them only once both
// exist; its early return therefore tests this one alone.
_zoxqmPool gEntries = nullptr;
_zoxqmPool gBatchBuffers = nullptr;

}  // namespace

zoxqm_status pgmCreatePools() {
  if (gEntries != nullptr) return ZOXQM_OK;
  _zoxqmPool entries =
      _zoxqmPool_Create(kEntriesPerBlock, sizeof(PgmWindowEntry),
                        offsetof(PgmWindowEntry, poolBlock), nullptr, nullptr, 1, 64);
  if (entries == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmPool buffers = nullptr;
  if (_zoxqmBuffer_CreatePoolWithData(&buffers, kBatchBuffersPerBlock, kPgmBatchLimit) !=
      ZOXQM_OK) {
    // Undoes the first pool, so a failed call leaves nothing behind and can be tried again.
    _zoxqmPool_Destroy(entries);
    return ZOXQM_NO_MEMORY;
  }
  gEntries = entries;
  gBatchBuffers = buffers;
  return ZOXQM_OK;
}

void pgmDestroyPools() {
  if (gBatchBuffers != nullptr) _zoxqmPool_Destroy(gBatchBuffers);
  if (gEntries != nullptr) _zoxqmPool_Destroy(gEntries);
  gBatchBuffers = nullptr;
  gEntries = nullptr;
}

PgmWindowEntry* pgmNewEntry() {
  if (gEntries == nullptr) return nullptr;
  auto* e = static_cast<PgmWindowEntry*>(_zoxqmPool_Get(gEntries));
  if (e == nullptr) return nullptr;
  // The pool's own field lies inside the entry, so it is saved across the memset and put back.
  void* block = e->poolBlock;
  std::memset(e, 0, sizeof *e);
  e->poolBlock = block;
  return e;
}

void pgmFreeEntry(PgmWindowEntry* entry) {
  if (entry == nullptr) return;
  // Drops only the entry's reference; a buffer that others retain lives on.
  if (entry->buffer != nullptr) _zoxqmBuffer_Release(entry->buffer);
  entry->buffer = nullptr;
  _zoxqmPool_Return(gEntries, entry);
}

_zoxqmBuffer pgmNewBatchBuffer() {
  return gBatchBuffers != nullptr ? _zoxqmBuffer_CreateWithData(gBatchBuffers, kPgmBatchLimit)
                                  : nullptr;
}

zoxqm_u64 pgmEntryPoolMemory(zoxqm_u32* alloced, zoxqm_u32* available) {
  if (gEntries == nullptr) {
    if (alloced != nullptr) *alloced = 0;
    if (available != nullptr) *available = 0;
    return 0;
  }
  return _zoxqmPool_Memory(gEntries, alloced, available);
}

PgmWindow::~PgmWindow() { clear(); }

zoxqm_status PgmWindow::init(zoxqm_u32 capacity) {
  // The ring rounds up to a power of two for its index mask: 3000 gives 4096 slots.
  return ring_.reserve(capacity) ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

PgmWindowEntry* PgmWindow::find(zoxqm_u32 sequence) const {
  if (empty()) return nullptr;
  // Unsigned wrap covers both ends: with first 0xFFFFFFFE, number 1 gives index 3, while with
  // first 10, number 9 gives 4294967295 and fails the size test.
  const zoxqm_u32 index = sequence - at(0)->sequence;
  return index < size() ? at(index) : nullptr;
}

zoxqm_status PgmWindow::append(PgmWindowEntry* entry) {
  // find() relies on numbers without gaps; 0 follows 0xFFFFFFFF. A refused entry stays the
  // caller's to free.
  if (!empty() && entry->sequence != last()->sequence + 1) {
    _zoxqm_derror("pgm: attempting insertion other then on end of queue.");
    return ZOXQM_INVALID_ARG;
  }
  // 1024 is the starting capacity only if init() reserved nothing; later growth doubles.
  return ring_.push(entry, 1024) ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

PgmWindowEntry* PgmWindow::removeFirst() { return empty() ? nullptr : ring_.popFirst(); }

PgmWindowEntry* PgmWindow::removeLast() { return empty() ? nullptr : ring_.popLast(); }

bool PgmWindow::remove(PgmWindowEntry* entry) {
  // Success only unlinks the entry, and the caller must still free it.
  if (entry != nullptr && entry == first()) return removeFirst() != nullptr;
  if (entry != nullptr && entry == last()) return removeLast() != nullptr;
  _zoxqm_derror("pgm: removal inside queue refused!");
  return false;
}

// Frees the entries but keeps the ring's storage for reuse.
void PgmWindow::clear() {
  while (!empty()) pgmFreeEntry(removeFirst());
}
