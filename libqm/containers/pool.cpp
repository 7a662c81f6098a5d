// Chunk pools.
//
// Moving parts: a pool is a list of blocks; each block is one allocation cut
// into chunksPerBlock chunks, a free list with room for all of them, and a
// count of slots initialised so far (the rest are raw and cost nothing until
// used). Every chunk stores its block's address at `offset`, which is how a
// returned chunk finds its free list. Gets and returns go through the calling
// thread's cache when it has one (pool_cache.cpp) and through the pool lock
// otherwise. The reclaim pass frees blocks that were wholly free at two
// passes in a row with no get from them in between.

#include "libqm/containers/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libqm/containers/pool_internal.hpp"
#include "libqm/lib_hooks.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_lock.hpp"

namespace zoxqm::pool {
namespace {

inline zoxqm_u8* ChunkAt(const _zoxqmPoolBlockRec_tag* b, const _zoxqmPoolRec_tag* p, zoxqm_u32 i) {
  return b->chunks + static_cast<size_t>(i) * p->realChunkSize;
}

inline bool HasRawSlots(const _zoxqmPoolRec_tag* p, const _zoxqmPoolBlockRec_tag* b) {
  return b->initializedChunks < p->chunksPerBlock;
}

// Blocks above this size are mappings when the program asks for it (the
// daemons, whose pools hold many large blocks that come and go).
constexpr size_t kMappedBlockAbove = 3670015;

size_t PageRounded(size_t size) {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return (size + page - 1) / page * page;
}

// The memory of a block: a private anonymous mapping for a large block when
// the program asks for it (falling back to malloc), else malloc.
zoxqm_u8* BlockMemory(size_t size, size_t chunkSize, zoxqm_bool* mapped) {
  *mapped = ZOXQM_FALSE;
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks != nullptr && hooks->mapLargeBlocks && size > kMappedBlockAbove) {
    void* m = mmap(nullptr, PageRounded(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m != MAP_FAILED) {
      // Huge pages where the system offers them: a block's first use then
      // costs a fault per 2 MB instead of one per 4 KB page, which on a
      // virtual machine is ten times cheaper. A daemon whose held packets
      // grow (a receiver waiting for retransmissions) pays it on its receive
      // thread. Without huge pages this changes nothing.
      (void)madvise(m, PageRounded(size), MADV_HUGEPAGE);
      *mapped = ZOXQM_TRUE;
      return static_cast<zoxqm_u8*>(m);
    }
  }
  // Chunks of whole cache lines start on one: a chunk then shares no line
  // with its neighbours, and its leading lines are the ones it names.
  if (chunkSize % 64 == 0) return static_cast<zoxqm_u8*>(std::aligned_alloc(64, size));
  return static_cast<zoxqm_u8*>(std::malloc(size));
}

void FreeBlockMemory(_zoxqmPoolBlockRec_tag* b) {
  if (b->chunks == nullptr) return;
  if (b->mmaped) {
    munmap(b->chunks, PageRounded(b->size));
  } else {
    std::free(b->chunks);
  }
}

// A block record, its free list and its memory; nullptr when out of memory.
_zoxqmPoolBlockRec_tag* MakeBlock(_zoxqmPoolRec_tag* p) {
  auto* b = static_cast<_zoxqmPoolBlockRec_tag*>(std::calloc(1, sizeof(_zoxqmPoolBlockRec_tag)));
  if (b == nullptr) return nullptr;
  b->pool = p;
  b->size = p->blockSize;
  b->availableChunkList = _zoxqmDpa_Create(p->chunksPerBlock);
  b->chunks = BlockMemory(p->blockSize, p->realChunkSize, &b->mmaped);
  if (b->availableChunkList == nullptr || b->chunks == nullptr) {
    _zoxqmDpa_Destroy(b->availableChunkList);
    FreeBlockMemory(b);
    std::free(b);
    return nullptr;
  }
  return b;
}

// Initialises the next min(n, raw) slots of b in address order.
void InitChunks(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* b, zoxqm_u32 n) {
  const zoxqm_u32 raw = p->chunksPerBlock - b->initializedChunks;
  if (n > raw) n = raw;
  for (zoxqm_u32 k = 0; k < n; ++k) {
    zoxqm_u8* chunk = ChunkAt(b, p, b->initializedChunks);
    if (p->createCallback != nullptr) p->createCallback(chunk);
    std::memcpy(chunk + p->offset, &b, sizeof b);
    // Cannot fail: the free list has room for every chunk of the block.
    _zoxqmDpa_Add(b->availableChunkList, chunk);
    ++b->initializedChunks;
  }
}

void LinkAtHead(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* b) {
  b->next = p->blockListHead;
  b->previous = nullptr;
  if (p->blockListHead != nullptr) p->blockListHead->previous = b;
  p->blockListHead = b;
  if (p->blockListTail == nullptr) p->blockListTail = b;
}

void LinkAtTail(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* b) {
  b->next = nullptr;
  b->previous = p->blockListTail;
  if (p->blockListTail != nullptr) {
    p->blockListTail->next = b;
  } else {
    p->blockListHead = b;
  }
  p->blockListTail = b;
}

// Links b at the head of the block list with n chunks initialised.
void AddBlock(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* b, zoxqm_u32 n) {
  LinkAtHead(p, b);
  InitChunks(p, b, n);
  ++p->blockCount;
  p->chunksAvailable += p->chunksPerBlock;
}

void Unlink(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* b) {
  if (b->previous != nullptr) {
    b->previous->next = b->next;
  } else {
    p->blockListHead = b->next;
  }
  if (b->next != nullptr) {
    b->next->previous = b->previous;
  } else {
    p->blockListTail = b->previous;
  }
  b->previous = b->next = nullptr;
}

void FreeBlock(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* b) {
  if (p->destructCallback != nullptr) {
    for (zoxqm_u32 i = 0; i < b->initializedChunks; ++i) {
      p->destructCallback(ChunkAt(b, p, i));
    }
  }
  _zoxqmDpa_Destroy(b->availableChunkList);
  FreeBlockMemory(b);
  std::free(b);
}

// Moves the blocks from the head up to and including `last` behind the tail.
void RotateToTail(_zoxqmPoolRec_tag* p, _zoxqmPoolBlockRec_tag* last) {
  _zoxqmPoolBlockRec_tag* first = p->blockListHead;
  _zoxqmPoolBlockRec_tag* rest = last->next;
  if (rest == nullptr) return;  // the run is the whole list
  rest->previous = nullptr;
  p->blockListHead = rest;
  first->previous = p->blockListTail;
  p->blockListTail->next = first;
  last->next = nullptr;
  p->blockListTail = last;
}

}  // namespace

void PutBack(_zoxqmPoolRec_tag* p, void* chunk, bool toFront) {
  Relink(p, chunk, toFront);
  ++p->chunksAvailable;
  ++p->chunksReturned;
}

void Relink(_zoxqmPoolRec_tag* p, void* chunk, bool toFront) {
  _zoxqmPoolBlockRec_tag* b = BlockOf(p, chunk);
  const bool wasEmpty = b->availableChunkList->nU == 0;
  _zoxqmDpa_Add(b->availableChunkList, chunk);
  if (toFront && wasEmpty && b != p->blockListHead) {
    Unlink(p, b);
    LinkAtHead(p, b);
  }
}

void* LockedGet(_zoxqmPoolRec_tag* p) {
  MutexLock lock(p->lock);
  if (p->chunksAvailable == 0) {
    if (_zoxqmPoolBlockRec_tag* b = MakeBlock(p)) AddBlock(p, b, p->refreshCount);
  }
  for (_zoxqmPoolBlockRec_tag* b = p->blockListHead; b != nullptr; b = b->next) {
    _zoxqmDpa free = b->availableChunkList;
    if (HasRawSlots(p, b) && free->nU < p->refreshCount) {
      InitChunks(p, b, p->refreshCount);
    }
    if (free->nU > 0) {
      void* chunk = free->a[--free->nU];
      free->a[free->nU] = nullptr;
      b->freeable = ZOXQM_FALSE;
      --p->chunksAvailable;
      ++p->chunksIssued;
      // The blocks walked past are empty, and so is this one when it gave
      // its last chunk: behind the tail they are not walked again by every
      // later get (a burst of gets after a burst of returns would cost the
      // square of the block count).
      _zoxqmPoolBlockRec_tag* last = free->nU == 0 && !HasRawSlots(p, b) ? b : b->previous;
      if (last != nullptr) RotateToTail(p, last);
      return chunk;
    }
  }
  // Every available chunk is in the depot.
  return WithdrawOne(p);
}

void LockedReturn(_zoxqmPoolRec_tag* p, void* chunk) {
  MutexLock lock(p->lock);
  PutBack(p, chunk, false);
}

void ReleaseForeign(_zoxqmPoolRec_tag* p, void* chunk) {
  if (p->destructCallback != nullptr) p->destructCallback(chunk);
  std::free(chunk);
}

bool Refill(_zoxqmPoolRec_tag* p, _zoxqmDpa out) {
  if (Withdraw(p, out)) return true;
  while (p->chunksAvailable < p->refreshCount) {
    _zoxqmPoolBlockRec_tag* b = MakeBlock(p);
    if (b == nullptr) break;
    AddBlock(p, b, p->refreshCount);
  }
  _zoxqmPoolBlockRec_tag* lastEmptied = nullptr;
  for (_zoxqmPoolBlockRec_tag* b = p->blockListHead; b != nullptr; b = b->next) {
    _zoxqmDpa free = b->availableChunkList;
    if (HasRawSlots(p, b) && free->nU < p->refreshCount) {
      InitChunks(p, b, p->refreshCount);
    }
    if (free->nU > 0) {
      const zoxqm_u32 n = free->nU;
      if (!_zoxqmDpa_AddDpa(out, free)) break;  // the thread list cannot grow
      std::memset(free->a, 0, n * sizeof(void*));
      free->nU = 0;
      b->freeable = ZOXQM_FALSE;
      p->chunksAvailable -= n;
      p->chunksIssued += n;
      lastEmptied = b;
    }
    if (out->nU >= p->refreshCount) break;
  }
  // Rotate the emptied blocks at the head behind the tail so that the next
  // refill starts at a block that still has chunks. A block that still has
  // raw slots stays at the head.
  _zoxqmPoolBlockRec_tag* last = lastEmptied;
  if (last != nullptr && HasRawSlots(p, last)) last = last->previous;
  if (last != nullptr && last->next != nullptr &&
      (last->next->availableChunkList->nU > 0 || HasRawSlots(p, last->next))) {
    RotateToTail(p, last);
  }
  return out->nU > 0;
}

void FreePool(_zoxqmPoolRec_tag* p) {
  for (_zoxqmPoolBlockRec_tag* b = p->blockListHead; b != nullptr;) {
    _zoxqmPoolBlockRec_tag* next = b->next;
    FreeBlock(p, b);
    b = next;
  }
  FreeDepot(p);
  if (p->lock != nullptr) _zoxqmMutex_Destroy(p->lock);
  std::free(p);
}

void DumpPool(_zoxqmPoolRec_tag* p) {
  MutexLock lock(p->lock);
  DrainDepot(p);  // the chunk map shows deposited chunks as free
  _zoxqm_derror("Pool:");
  _zoxqm_derror("\tid:\t\t%u", p->id);
  _zoxqm_derror("\trefCount:\t%u", p->refCount);
  _zoxqm_derror("\tblockSize:\t%u", p->blockSize);
  _zoxqm_derror("\tchunkSize:\t%u", p->chunkSize);
  _zoxqm_derror("\tchunksPerBlock:\t%u", p->chunksPerBlock);
  _zoxqm_derror("\toffset:\t\t%u", p->offset);
  _zoxqm_derror("\tminBlockCount:\t%u", p->minBlockCount);
  _zoxqm_derror("\tblockCount:\t%u", p->blockCount);
  _zoxqm_derror("\trefreshCount:\t%u", p->refreshCount);
  _zoxqm_derror("\tchunksAvailable:%u", p->chunksAvailable);
  _zoxqm_derror("\tchunksIssued:\t%llu", static_cast<unsigned long long>(p->chunksIssued));
  _zoxqm_derror("\tchunksReturned:\t%llu", static_cast<unsigned long long>(p->chunksReturned));
  zoxqm_u32 n = 0;
  for (_zoxqmPoolBlockRec_tag* b = p->blockListHead; b != nullptr; b = b->next, ++n) {
    _zoxqm_derror("\tBlock %u:", n);
    _zoxqm_derror("\t\tblock:\t\t%p", static_cast<void*>(b));
    _zoxqm_derror("\t\tsize:\t\t%u", b->size);
    _zoxqm_derror("\t\tmmaped:\t\t%u", static_cast<unsigned>(b->mmaped));
    _zoxqm_derror("\t\tfreeable:\t%u", static_cast<unsigned>(b->freeable));
    _zoxqm_derror("\t\tchunks:\t\t%p", static_cast<void*>(b->chunks));
    _zoxqm_derror("\t\tinitCount:\t%u", b->initializedChunks);
    _zoxqm_derror("\t\tchunksAvailable:%u", b->availableChunkList->nU);
    _zoxqm_derror("\t\tFree Chunks:");
    // One character per slot in address order: f free, blank in use, x raw.
    char line[51];
    zoxqm_u32 col = 0;
    for (zoxqm_u32 i = 0; i < p->chunksPerBlock; ++i) {
      char c = 'x';
      if (i < b->initializedChunks) {
        c = _zoxqmDpa_Find(b->availableChunkList, ChunkAt(b, p, i)) >= 0 ? 'f' : ' ';
      }
      line[col++] = c;
      if (col == 50 || i + 1 == p->chunksPerBlock) {
        line[col] = '\0';
        _zoxqm_derror("\t\t\t|%s|", line);
        col = 0;
      }
    }
  }
}

}  // namespace zoxqm::pool

using namespace zoxqm::pool;

extern "C" {

_zoxqmPool _zoxqmPool_CreateReal(zoxqm_u32 blockLength, zoxqm_u32 chunkSize, zoxqm_u32 offset,
                                 _zoxqmPoolChunkCallback onCreate,
                                 _zoxqmPoolChunkCallback onDestroy, zoxqm_u32 minBlockCount,
                                 zoxqm_u32 refreshCount, const char* file, zoxqm_i32 line) {
  if (blockLength == 0 || chunkSize < sizeof(void*) || chunkSize > 0x7FFFFFF0u ||
      offset > chunkSize - sizeof(void*)) {
    return nullptr;
  }
  const zoxqm_u32 real = (chunkSize + 7) & ~7u;
  const zoxqm_u64 blockSize = static_cast<zoxqm_u64>(blockLength) * real;
  if (blockSize > UINT32_MAX) return nullptr;
  auto* p = static_cast<_zoxqmPoolRec_tag*>(std::calloc(1, sizeof(_zoxqmPoolRec_tag)));
  if (p == nullptr) return nullptr;
  if (_zoxqmMutex_Create(&p->lock) != ZOXQM_OK) {
    std::free(p);
    return nullptr;
  }
  if (!MakeDepot(p)) {
    FreePool(p);
    return nullptr;
  }
  p->refCount = 1;
  p->chunkSize = chunkSize;
  p->realChunkSize = real;
  p->chunksPerBlock = blockLength;
  p->blockSize = static_cast<zoxqm_u32>(blockSize);
  p->offset = offset;
  p->minBlockCount = minBlockCount;
  p->refreshCount = refreshCount == 0 ? 1 : refreshCount;
  p->createCallback = onCreate;
  p->destructCallback = onDestroy;
  p->creationFile = file;
  p->creationLine = line;
  for (zoxqm_u32 i = 0; i < minBlockCount; ++i) {
    _zoxqmPoolBlockRec_tag* b = MakeBlock(p);
    if (b == nullptr) {
      FreePool(p);
      return nullptr;
    }
    AddBlock(p, b, p->chunksPerBlock);
  }
  if (!RegisterPool(p)) {
    FreePool(p);
    return nullptr;
  }
  return p;
}

void _zoxqmPool_DestroyReal(_zoxqmPool pool, const char*, zoxqm_i32) {
  if (pool == nullptr) return;
  CountDestroyed();
  DisarmReclaimTimer(pool);
  ReleasePool(pool);
}

void* _zoxqmPool_GetReal(_zoxqmPool pool, const char*, zoxqm_i32) {
  if (pool == nullptr) return nullptr;
  void* chunk;
  if (CacheGet(pool, &chunk)) return chunk;
  return LockedGet(pool);
}

void _zoxqmPool_ReturnReal(_zoxqmPool pool, void* chunk, const char*, zoxqm_i32) {
  if (pool == nullptr || chunk == nullptr) return;
  if (BlockOf(pool, chunk) == nullptr) {
    ReleaseForeign(pool, chunk);
    return;
  }
  if (!CacheReturn(pool, chunk)) LockedReturn(pool, chunk);
}

zoxqm_u64 _zoxqmPool_Memory(_zoxqmPool pool, zoxqm_u32* allocedChunks, zoxqm_u32* availableChunks) {
  if (pool == nullptr) return 0;
  zoxqm::MutexLock lock(pool->lock);
  if (allocedChunks != nullptr) *allocedChunks = pool->blockCount * pool->chunksPerBlock;
  if (availableChunks != nullptr) *availableChunks = pool->chunksAvailable;
  return static_cast<zoxqm_u64>(pool->blockCount) * pool->blockSize;
}

void _zoxqmPool_SetWriteAhead(_zoxqmPool pool, zoxqm_u32 bytes) {
  if (pool != nullptr) pool->writeAhead = bytes;
}

zoxqm_bool _zoxqmPool_Prepare(_zoxqmPool pool, zoxqm_u32 spare) {
  if (pool == nullptr) return ZOXQM_FALSE;
  {
    zoxqm::MutexLock lock(pool->lock);
    zoxqm_u32 ready = pool->depotChunks;
    for (const _zoxqmPoolBlockRec_tag* b = pool->blockListHead; b != nullptr && ready < spare;
         b = b->next) {
      ready += b->availableChunkList->nU;
    }
    if (ready >= spare) return ZOXQM_FALSE;
  }
  // Made and initialised unlinked: no get or return can see it yet, and the
  // pool lock is not held while its memory is first touched.
  _zoxqmPoolBlockRec_tag* b = MakeBlock(pool);
  if (b == nullptr) return ZOXQM_FALSE;
  InitChunks(pool, b, pool->chunksPerBlock);
  zoxqm::MutexLock lock(pool->lock);
  // At the tail: gets keep taking the chunks given back lately, still in
  // the cache, and reach the prepared block only when those run out.
  LinkAtTail(pool, b);
  ++pool->blockCount;
  pool->chunksAvailable += pool->chunksPerBlock;
  return ZOXQM_TRUE;
}

void _zoxqmPool_Reclaim(_zoxqmPool pool) {
  if (pool == nullptr) return;
  zoxqm::MutexLock lock(pool->lock);
  // Blocks are judged by their free lists: the depot's chunks go back first.
  DrainDepot(pool);
  for (_zoxqmPoolBlockRec_tag* b = pool->blockListHead; b != nullptr;) {
    _zoxqmPoolBlockRec_tag* next = b->next;
    if (b->availableChunkList->nU == b->initializedChunks) {
      if (!b->freeable) {
        b->freeable = ZOXQM_TRUE;
      } else if (pool->minBlockCount < pool->blockCount) {
        Unlink(pool, b);
        FreeBlock(pool, b);
        --pool->blockCount;
        pool->chunksAvailable -= pool->chunksPerBlock;
      }
    }
    b = next;
  }
}

}  // extern "C"
