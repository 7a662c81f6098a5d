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
  void* block = e->poolBlock;
  std::memset(e, 0, sizeof *e);
  e->poolBlock = block;
  return e;
}

void pgmFreeEntry(PgmWindowEntry* entry) {
  if (entry == nullptr) return;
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

PgmWindow::~PgmWindow() {
  clear();
  std::free(ring_);
}

zoxqm_status PgmWindow::init(zoxqm_u32 capacity) {
  zoxqm_u32 c = 1;
  while (c < capacity) c <<= 1;
  auto* ring = static_cast<PgmWindowEntry**>(std::calloc(c, sizeof(PgmWindowEntry*)));
  if (ring == nullptr) return ZOXQM_NO_MEMORY;
  std::free(ring_);
  ring_ = ring;
  capacity_ = c;
  head_ = count_ = 0;
  return ZOXQM_OK;
}

PgmWindowEntry* PgmWindow::find(zoxqm_u32 sequence) const {
  if (count_ == 0) return nullptr;
  const zoxqm_u32 index = sequence - at(0)->sequence;
  return index < count_ ? at(index) : nullptr;
}

zoxqm_status PgmWindow::grow() {
  const zoxqm_u32 c = capacity_ != 0 ? capacity_ * 2 : 1024;
  if (c < capacity_) return ZOXQM_NO_MEMORY;
  auto* ring = static_cast<PgmWindowEntry**>(std::calloc(c, sizeof(PgmWindowEntry*)));
  if (ring == nullptr) return ZOXQM_NO_MEMORY;
  for (zoxqm_u32 i = 0; i < count_; ++i) ring[i] = at(i);
  std::free(ring_);
  ring_ = ring;
  capacity_ = c;
  head_ = 0;
  return ZOXQM_OK;
}

zoxqm_status PgmWindow::append(PgmWindowEntry* entry) {
  if (count_ != 0 && entry->sequence != last()->sequence + 1) {
    _zoxqm_derror("pgm: attempting insertion other then on end of queue.");
    return ZOXQM_INVALID_ARG;
  }
  if (count_ == capacity_) {
    const zoxqm_status s = grow();
    if (s != ZOXQM_OK) return s;
  }
  ring_[(head_ + count_) & (capacity_ - 1)] = entry;
  ++count_;
  return ZOXQM_OK;
}

PgmWindowEntry* PgmWindow::removeFirst() {
  if (count_ == 0) return nullptr;
  PgmWindowEntry* e = at(0);
  head_ = (head_ + 1) & (capacity_ - 1);
  --count_;
  return e;
}

PgmWindowEntry* PgmWindow::removeLast() {
  if (count_ == 0) return nullptr;
  PgmWindowEntry* e = at(count_ - 1);
  --count_;
  return e;
}

bool PgmWindow::remove(PgmWindowEntry* entry) {
  if (entry != nullptr && entry == first()) return removeFirst() != nullptr;
  if (entry != nullptr && entry == last()) return removeLast() != nullptr;
  _zoxqm_derror("pgm: removal inside queue refused!");
  return false;
}

void PgmWindow::clear() {
  while (count_ != 0) pgmFreeEntry(removeFirst());
}
