// Reference-counted buffers: records from the buffer pool (bytes apart) or
// from a data pool (bytes inline after the record). A record keeps its lock
// across reuse; the pool's create callback marks a fresh slot as lockless and
// its destroy callback destroys the lock when the slot's block is freed.

#include "libqm/containers/buffer.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/ref_count.hpp"

namespace {

std::atomic<_zoxqmPool> gBufferPool{nullptr};

// Area pools: the powers of two from 32 and the sizes half-way between
// them (48, 96, 192, ...), each chunk the block address (8 bytes) followed
// by the area. The half steps keep an area at most half as large again as
// the bytes it holds instead of up to twice as large: a message that gains
// a few fields (a certified stamp on 128 bytes of data) lands in 384 bytes,
// not 512, and one of 1 KiB in 1,536, not 2,048. A publisher that holds a
// backlog touches that much less fresh memory a message.
constexpr zoxqm_u32 kSmallestArea = 32;
constexpr zoxqm_u32 kAreaClasses = 17;  // 32, 48, 64, 96 .. 6144, 8192
constexpr zoxqm_u32 kAreaHeader = 8;
// The bytes of class i: even classes are the powers of two, odd ones the
// sizes half-way above the one before.
constexpr zoxqm_u32 AreaSize(zoxqm_u32 i) {
  return (i % 2 == 0) ? (kSmallestArea << (i / 2)) : ((kSmallestArea * 3 / 2) << (i / 2));
}
static_assert(AreaSize(kAreaClasses - 1) == ZOXQM_BUFFER_POOLED_AREA_MAX);
static_assert(AreaSize(1) == 48 && AreaSize(2) == 64 && AreaSize(15) == 6144);
std::atomic<_zoxqmPool> gAreaPools[kAreaClasses];

// Compact pools: class k holds a record with 256 << k bytes inline, for
// buffers that one get should make whole (a message's private copy, made
// for each one stamped on arrival: a record and an area apart would be two
// gets and two returns a message).
constexpr zoxqm_u32 kSmallestCompact = 256;
constexpr zoxqm_u32 kCompactClasses = 5;  // 256 .. 4096
constexpr zoxqm_u32 kLargestCompact = kSmallestCompact << (kCompactClasses - 1);
std::atomic<_zoxqmPool> gCompactPools[kCompactClasses];

zoxqm_u32 CompactClass(zoxqm_u32 size) {
  if (size <= kSmallestCompact) return 0;
  return static_cast<zoxqm_u32>(32 - __builtin_clz((size - 1) / kSmallestCompact));
}

// The smallest class whose areas hold size bytes (1 ..
// ZOXQM_BUFFER_POOLED_AREA_MAX).
zoxqm_u32 AreaClass(zoxqm_u32 size) {
  if (size <= kSmallestArea) return 0;
  // The power of two 32 << j that holds it, then the half step below it
  // when that holds it too.
  const auto j = static_cast<zoxqm_u32>(32 - __builtin_clz((size - 1) / kSmallestArea));
  return size <= AreaSize(2 * j - 1) ? 2 * j - 1 : 2 * j;
}

zoxqm_u32 AreaCapacity(_zoxqmPool area) { return area->chunkSize - kAreaHeader; }

// A separate area of at least size bytes (size > 0): from its area pool when
// there is one, else allocated (*area NULL). nullptr when out of memory.
zoxqm_u8* NewArea(zoxqm_u32 size, _zoxqmPool* area) {
  *area = nullptr;
  if (size <= ZOXQM_BUFFER_POOLED_AREA_MAX) {
    if (_zoxqmPool pool = gAreaPools[AreaClass(size)].load(std::memory_order_acquire)) {
      auto* chunk = static_cast<zoxqm_u8*>(_zoxqmPool_Get(pool));
      if (chunk == nullptr) return nullptr;
      *area = pool;
      return chunk + kAreaHeader;
    }
  }
  return static_cast<zoxqm_u8*>(std::malloc(size));
}

void FreeArea(zoxqm_u8* data, _zoxqmPool area) {
  if (area != nullptr) {
    _zoxqmPool_Return(area, data - kAreaHeader);
  } else {
    std::free(data);
  }
}

// Fields a record gets afresh at every use; the lock and the pool's block
// pointer stay.
void Reset(_zoxqmBufferRec_tag* b) {
  b->data = nullptr;
  b->size = 0;
  b->refs = 0;
  b->pool = nullptr;
  b->area = nullptr;
}

inline zoxqm_u8* InlineData(_zoxqmBufferRec_tag* b) { return reinterpret_cast<zoxqm_u8*>(b + 1); }

inline bool IsInline(_zoxqmBufferRec_tag* b) {
  return b->pool != nullptr && b->data == InlineData(b);
}

// A record of the compact pools, with its bytes inline: it may use all
// its chunk's bytes (a data pool's inline bytes are exactly its size).
bool IsCompact(_zoxqmBufferRec_tag* b) {
  if (!IsInline(b)) return false;
  for (auto& pool : gCompactPools)
    if (pool.load(std::memory_order_relaxed) == b->pool) return true;
  return false;
}

inline zoxqm_u32 CompactCapacity(_zoxqmBufferRec_tag* b) {
  return b->pool->chunkSize - static_cast<zoxqm_u32>(sizeof(_zoxqmBufferRec_tag));
}

void OnCreate(void* chunk) { static_cast<_zoxqmBufferRec_tag*>(chunk)->lockExists = 0; }

void OnDestroy(void* chunk) {
  auto* b = static_cast<_zoxqmBufferRec_tag*>(chunk);
  if (b->lockExists) {
    _zoxqmMutex_Destroy(&b->lock);
    b->lockExists = 0;
  }
}

// Frees or returns the record; its separate data must be dealt with first.
void DropRecord(_zoxqmBufferRec_tag* b) {
  if (b->pool != nullptr) {
    _zoxqmPool_Return(b->pool, b);
    return;
  }
  if (b->lockExists) _zoxqmMutex_Destroy(&b->lock);
  std::free(b);
}

_zoxqmPool MakePool(zoxqm_u32 perBlock, zoxqm_u32 dataSize, zoxqm_u32 minBlocks = 1,
                    zoxqm_u32 refill = 0) {
  if (dataSize > 0x7FFFFF00u) return nullptr;
  return _zoxqmPool_Create(perBlock, sizeof(_zoxqmBufferRec_tag) + dataSize,
                           offsetof(_zoxqmBufferRec_tag, block), OnCreate, OnDestroy, minBlocks,
                           refill != 0 ? refill : perBlock / 10);
}

// Statistics of a set of pools together.
template <std::size_t N>
zoxqm_u64 PoolsMemory(std::atomic<_zoxqmPool> (&pools)[N], zoxqm_u32* allocated, zoxqm_u32* free) {
  zoxqm_u64 bytes = 0;
  zoxqm_u32 allChunks = 0, allFree = 0;
  for (auto& pool : pools) {
    zoxqm_u32 chunks = 0, freeChunks = 0;
    bytes += _zoxqmPool_Memory(pool.load(), &chunks, &freeChunks);
    allChunks += chunks;
    allFree += freeChunks;
  }
  if (allocated != nullptr) *allocated = allChunks;
  if (free != nullptr) *free = allFree;
  return bytes;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmBuffer_CreatePool(void) {
  if (gBufferPool.load() != nullptr) return ZOXQM_OK;
  _zoxqmPool p = MakePool(100, 0);
  if (p == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmPool expected = nullptr;
  if (!gBufferPool.compare_exchange_strong(expected, p)) _zoxqmPool_Destroy(p);
  for (zoxqm_u32 k = 0; k < kAreaClasses; ++k) {
    if (gAreaPools[k].load() != nullptr) continue;
    // About 64 KiB a block, made when first needed; a thread takes an
    // eighth of a block from the pool at a time.
    const zoxqm_u32 chunk = kAreaHeader + AreaSize(k);
    const zoxqm_u32 perBlock = 65536 / chunk < 8 ? 8 : 65536 / chunk;
    _zoxqmPool area = _zoxqmPool_Create(perBlock, chunk, 0, nullptr, nullptr, 0, perBlock / 8);
    if (area == nullptr) return ZOXQM_NO_MEMORY;  // the pools made stay
    expected = nullptr;
    if (!gAreaPools[k].compare_exchange_strong(expected, area)) _zoxqmPool_Destroy(area);
  }
  for (zoxqm_u32 k = 0; k < kCompactClasses; ++k) {
    if (gCompactPools[k].load() != nullptr) continue;
    // As the area pools: about 64 KiB a block, none kept when unused.
    const zoxqm_u32 data = kSmallestCompact << k;
    const auto chunk = static_cast<zoxqm_u32>(sizeof(_zoxqmBufferRec_tag)) + data;
    const zoxqm_u32 perBlock = 65536 / chunk < 8 ? 8 : 65536 / chunk;
    _zoxqmPool compact = MakePool(perBlock, data, 0, perBlock / 8);
    if (compact == nullptr) return ZOXQM_NO_MEMORY;
    expected = nullptr;
    if (!gCompactPools[k].compare_exchange_strong(expected, compact)) _zoxqmPool_Destroy(compact);
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmBuffer_DestroyPool(void) {
  _zoxqmPool_Destroy(gBufferPool.exchange(nullptr));
  for (auto& area : gAreaPools) _zoxqmPool_Destroy(area.exchange(nullptr));
  for (auto& compact : gCompactPools) _zoxqmPool_Destroy(compact.exchange(nullptr));
  return ZOXQM_OK;
}

zoxqm_status _zoxqmBuffer_CreatePoolWithData(_zoxqmPool* pool, zoxqm_u32 bufsPerBlock,
                                             zoxqm_u32 dataSize) {
  if (pool == nullptr || bufsPerBlock == 0) return ZOXQM_INVALID_ARG;
  *pool = MakePool(bufsPerBlock, dataSize);
  return *pool != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

_zoxqmBuffer _zoxqmBuffer_CreateWithData(_zoxqmPool pool, zoxqm_u32 size) {
  _zoxqmBufferRec_tag* b;
  bool inlineData = false;
  if (pool != nullptr &&
      pool->chunkSize == static_cast<zoxqm_u64>(size) + sizeof(_zoxqmBufferRec_tag)) {
    b = static_cast<_zoxqmBufferRec_tag*>(_zoxqmPool_Get(pool));
    if (b == nullptr) return nullptr;
    Reset(b);
    b->pool = pool;
    b->data = InlineData(b);
    inlineData = true;
  } else if (_zoxqmPool global = gBufferPool.load()) {
    b = static_cast<_zoxqmBufferRec_tag*>(_zoxqmPool_Get(global));
    if (b == nullptr) return nullptr;
    Reset(b);
    b->pool = global;
  } else {
    b = static_cast<_zoxqmBufferRec_tag*>(std::calloc(1, sizeof(_zoxqmBufferRec_tag)));
    if (b == nullptr) return nullptr;
  }
  b->refs = 1;
  if (!b->lockExists) {
    if (_zoxqmMutex_CreateInBuffer(&b->lock, sizeof b->lock) != ZOXQM_OK) {
      DropRecord(b);
      return nullptr;
    }
    b->lockExists = 1;
  }
  if (!inlineData) {
    // Small separate areas are made 32 bytes. Inline bytes are exactly the
    // pool's data size, so an inline buffer keeps the size asked for.
    if (size > 0 && size < 32) size = 32;
    if (size > 0) {
      b->data = NewArea(size, &b->area);
      if (b->data == nullptr) {
        DropRecord(b);
        return nullptr;
      }
    }
  }
  b->size = size;
  return b;
}

_zoxqmBuffer _zoxqmBuffer_Create(zoxqm_u32 size) {
  return _zoxqmBuffer_CreateWithData(nullptr, size);
}

_zoxqmBuffer _zoxqmBuffer_CreateCompact(zoxqm_u32 size) {
  _zoxqmPool pool = size > 0 && size <= kLargestCompact
                        ? gCompactPools[CompactClass(size)].load(std::memory_order_acquire)
                        : nullptr;
  if (pool == nullptr) return _zoxqmBuffer_Create(size);
  auto* b = static_cast<_zoxqmBufferRec_tag*>(_zoxqmPool_Get(pool));
  if (b == nullptr) return nullptr;
  Reset(b);
  b->pool = pool;
  if (!b->lockExists) {
    if (_zoxqmMutex_CreateInBuffer(&b->lock, sizeof b->lock) != ZOXQM_OK) {
      DropRecord(b);
      return nullptr;
    }
    b->lockExists = 1;
  }
  b->refs = 1;
  b->data = InlineData(b);
  b->size = size;
  return b;
}

_zoxqmBuffer _zoxqmBuffer_Copy(_zoxqmBuffer buf, zoxqm_u32 offset, zoxqm_u32 memSize,
                               zoxqm_u32 copySize) {
  if (buf == nullptr || copySize > memSize ||
      static_cast<zoxqm_u64>(offset) + copySize > buf->size) {
    return nullptr;
  }
  _zoxqmBuffer copy = _zoxqmBuffer_Create(memSize);
  if (copy != nullptr && copySize > 0) {
    std::memcpy(copy->data, buf->data + offset, copySize);
  }
  return copy;
}

zoxqm_status _zoxqmBuffer_Expand(_zoxqmBuffer buf, zoxqm_i32 additional) {
  if (buf == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_i64 want = static_cast<zoxqm_i64>(buf->size) + additional;
  if (want < 0 || want > UINT32_MAX) return ZOXQM_INVALID_ARG;
  const auto newSize = static_cast<zoxqm_u32>(want);
  const bool inlineData = IsInline(buf);
  if (newSize == 0) {
    if (!inlineData) FreeArea(buf->data, buf->area);
    buf->data = nullptr;
    buf->area = nullptr;
  } else if (buf->area != nullptr && newSize <= AreaCapacity(buf->area)) {
    // The pooled area has room already.
  } else if (inlineData && IsCompact(buf) && newSize <= CompactCapacity(buf)) {
    // So have a compact record's own inline bytes.
  } else if (!inlineData && buf->area == nullptr && buf->data != nullptr &&
             newSize > ZOXQM_BUFFER_POOLED_AREA_MAX) {
    auto* grown = static_cast<zoxqm_u8*>(std::realloc(buf->data, newSize));
    if (grown == nullptr) return ZOXQM_NO_MEMORY;
    buf->data = grown;
  } else {
    // Into a new area; inline bytes stay unused until the record goes back
    // to its pool.
    _zoxqmPool area;
    zoxqm_u8* moved = NewArea(newSize, &area);
    if (moved == nullptr) return ZOXQM_NO_MEMORY;
    if (buf->data != nullptr)
      std::memcpy(moved, buf->data, buf->size < newSize ? buf->size : newSize);
    if (!inlineData && buf->data != nullptr) FreeArea(buf->data, buf->area);
    buf->data = moved;
    buf->area = area;
  }
  buf->size = newSize;
  return ZOXQM_OK;
}

zoxqm_u32 _zoxqmBuffer_Capacity(_zoxqmBuffer buf) {
  if (buf == nullptr) return 0;
  if (IsCompact(buf)) return CompactCapacity(buf);
  if (buf->area != nullptr && !IsInline(buf)) return AreaCapacity(buf->area);
  return buf->size;
}

void _zoxqmBuffer_Release(_zoxqmBuffer buf) {
  if (buf == nullptr) return;
  if (zoxqm::refcount::drop(&buf->refs, true) != 0) return;
  if (!IsInline(buf) && buf->data != nullptr) FreeArea(buf->data, buf->area);
  buf->data = nullptr;
  buf->area = nullptr;
  DropRecord(buf);
}

zoxqm_u64 _zoxqmBuffer_PoolMemory(zoxqm_u32* allocated, zoxqm_u32* free) {
  if (allocated != nullptr) *allocated = 0;
  if (free != nullptr) *free = 0;
  _zoxqmPool p = gBufferPool.load();
  zoxqm_u32 chunks = 0, freeChunks = 0;
  zoxqm_u64 bytes = p != nullptr ? _zoxqmPool_Memory(p, &chunks, &freeChunks) : 0;
  // Records with their bytes inline count here too.
  zoxqm_u32 compactChunks = 0, compactFree = 0;
  bytes += PoolsMemory(gCompactPools, &compactChunks, &compactFree);
  if (allocated != nullptr) *allocated = chunks + compactChunks;
  if (free != nullptr) *free = freeChunks + compactFree;
  return bytes;
}

zoxqm_u64 _zoxqmBuffer_AreaPoolMemory(zoxqm_u32* allocated, zoxqm_u32* free) {
  return PoolsMemory(gAreaPools, allocated, free);
}

}  // extern "C"
