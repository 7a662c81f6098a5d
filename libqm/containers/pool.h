/*
 * Chunk pools.
 *
 * A pool hands out fixed-size chunks carved from large blocks. Each chunk
 * keeps the address of its block at byte `offset` (8 bytes that the chunk's
 * user must leave alone; container records put their `block` field there, and
 * clearing such a record must keep it). Chunk slots are initialised lazily,
 * refreshCount at a time; the optional create callback runs once per slot at
 * its first initialisation and the destroy callback when its block is freed,
 * not at every get and return.
 *
 * Threads registered with the process-wide registry keep a cache of free
 * chunks per pool, so a get from a non-empty cache and every return take no
 * lock and allocate nothing; the pool lock is taken once per refreshCount gets
 * (or per list taken whole from the depot) and once per 256 returns, which
 * give their list to the depot whole. A periodic reclaim pass frees blocks
 * that stayed wholly unused across two passes, never going below
 * minBlockCount blocks.
 *
 * Ownership: the creator owns a pool until _zoxqmPool_DestroyReal; the pool
 * lives on while the reclaim timer or a thread flushing its cache still holds
 * a reference. Locks: registry lock before a pool's lock.
 */
#ifndef ZOXQM_LIBQM_POOL_H
#define ZOXQM_LIBQM_POOL_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/pool_fwd.h"
#include "libqm/containers/u32hash.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs on a chunk slot: once at its first initialisation (create) and once
 * when its block is freed (destroy). */
typedef void (*_zoxqmPoolChunkCallback)(void* chunk);

typedef struct _zoxqmPoolBlockRec_tag {
  _zoxqmPool pool;
  struct _zoxqmPoolBlockRec_tag* previous;
  struct _zoxqmPoolBlockRec_tag* next;
  _zoxqmDpa availableChunkList; /* free chunks; room for every chunk */
  zoxqm_u32 initializedChunks;  /* slots 0..n-1 initialised, the rest raw */
  zoxqm_u8* chunks;             /* the block's memory, size bytes */
  zoxqm_u32 size;
  zoxqm_bool mmaped;   /* mapped instead of allocated (daemon builds) */
  zoxqm_bool freeable; /* wholly free at the last reclaim, untouched since */
} _zoxqmPoolBlockRec_tag;

typedef struct _zoxqmPoolRec_tag {
  zoxqm_u32 id;            /* from the registry, counting from 0 */
  ___zoxqmMutex* lock;     /* guards everything below but refCount */
  zoxqm_u32 refCount;      /* creator, reclaim timer, flushing lookups; under
                              the registry lock */
  zoxqm_u32 reclaimTimer;  /* the reclaim timer event id, 0 when none */
  zoxqm_u32 blockSize;     /* chunksPerBlock x realChunkSize */
  zoxqm_u32 chunkSize;     /* as asked */
  zoxqm_u32 realChunkSize; /* chunkSize rounded up to a multiple of 8 */
  zoxqm_u32 chunksPerBlock;
  zoxqm_u32 offset; /* where each chunk holds its block's address */
  zoxqm_u32 minBlockCount;
  zoxqm_u32 refreshCount; /* chunks initialised / moved to a cache at once */
  zoxqm_u32 blockCount;
  _zoxqmPoolBlockRec_tag* blockListHead;
  _zoxqmPoolBlockRec_tag* blockListTail;
  _zoxqmPoolChunkCallback createCallback;
  _zoxqmPoolChunkCallback destructCallback;
  zoxqm_u32 chunksAvailable; /* in the blocks' free lists, raw slots and the
                                depot */
  /* Lists of free chunks that threads' caches gave back whole, kept as they
   * came until a cache takes one whole again (pool_depot.cpp); and empty
   * records for the next such list. */
  _zoxqmDpa depotFull;
  _zoxqmDpa depotSpare;
  zoxqm_u32 depotChunks; /* chunks in depotFull */
  zoxqm_u64 chunksIssued;
  zoxqm_u64 chunksReturned;
  const char* creationFile;
  zoxqm_i32 creationLine;
  /* Leading bytes of a chunk asked for, for writing, as the chunk before it
   * is handed out by a thread cache (0: up to 512). */
  zoxqm_u32 writeAhead;
} _zoxqmPoolRec_tag;

/* The process-wide registry of pools and of the threads' caches. */
typedef struct _zoxqmPoolCCRec_tag {
  ___zoxqmMutex* lock;
  ___zoxqmThreadLocal* key; /* each registered thread's cache */
  zoxqm_bool useLocalCaches;
  zoxqm_u32 reclaimQueue; /* queue of the reclaim timers, 0 when stopped */
  zoxqm_u32 poolCount;    /* the next pool id */
  _zoxqmU32Hash pools;    /* id -> pool */
  zoxqm_u32 deleteCount;  /* pools destroyed so far; read without the lock */
} _zoxqmPoolCCRec_tag;

/* Pools with an id below this have their cache lists also in a table
 * indexed by id (the library's own pools are made first), so that a get or
 * return finds them without a hash lookup. */
#define ZOXQM_POOL_DIRECT_IDS 128u

/* One registered thread's cache; touched only by that thread. */
typedef struct _zoxqmPoolLCRec_tag {
  _zoxqmU32Hash chunksAvailable; /* pool id -> _zoxqmDpa of chunks to hand out */
  _zoxqmU32Hash releasedChunks;  /* pool id -> _zoxqmDpa of returned chunks */
  /* The same lists of the pools with small ids (NULL: none yet). */
  _zoxqmDpa directAvailable[ZOXQM_POOL_DIRECT_IDS];
  _zoxqmDpa directReleased[ZOXQM_POOL_DIRECT_IDS];
  zoxqm_u32 deleteCount;      /* the registry's count at the last sweep */
  zoxqm_u32 allReleasedCount; /* chunks in releasedChunks */
} _zoxqmPoolLCRec_tag;

/* Returns at or above this many cached returns flush the thread's cache. */
#define ZOXQM_POOL_FLUSH_RETURNS 256u

/* Makes the registry once (later calls return ZOXQM_OK and change nothing).
 * ZOXQM_NO_MEMORY with nothing left behind. Pool creation makes it with
 * local caches on when it does not exist yet. */
ZOXQM_NODISCARD zoxqm_status _zoxqmPool_CreateCC(zoxqm_bool useLocalCaches);

/* Frees every pool with its blocks, the thread-local slot, the lock and the
 * registry. Other threads must have unregistered before. */
void _zoxqmPool_DestroyCC(void);

/* A new pool of blockLength chunks a block; minBlockCount blocks are made and
 * fully initialised at once. A refreshCount of 0 counts as 1. offset must
 * leave 8 bytes inside the chunk (offset + 8 <= chunkSize). NULL on any
 * failure, with nothing registered. Any thread. */
_zoxqmPool _zoxqmPool_CreateReal(zoxqm_u32 blockLength, zoxqm_u32 chunkSize, zoxqm_u32 offset,
                                 _zoxqmPoolChunkCallback onCreate,
                                 _zoxqmPoolChunkCallback onDestroy, zoxqm_u32 minBlockCount,
                                 zoxqm_u32 refreshCount, const char* file, zoxqm_i32 line);
#define _zoxqmPool_Create(blockLength, chunkSize, offset, onCreate, onDestroy, minBlockCount, \
                          refreshCount)                                                       \
  _zoxqmPool_CreateReal(blockLength, chunkSize, offset, onCreate, onDestroy, minBlockCount,   \
                        refreshCount, __FILE__, __LINE__)

/* Drops the creator's reference (and the reclaim timer); the last reference
 * frees every block, running the destroy callback on each initialised chunk.
 * Chunks of the pool still held by anyone become invalid. Accepts NULL. */
void _zoxqmPool_DestroyReal(_zoxqmPool pool, const char* file, zoxqm_i32 line);
#define _zoxqmPool_Destroy(pool) _zoxqmPool_DestroyReal(pool, __FILE__, __LINE__)

/* One chunk (its contents are whatever its last user left, except the block
 * address), or NULL when no memory can be had. Any thread. */
void* _zoxqmPool_GetReal(_zoxqmPool pool, const char* file, zoxqm_i32 line);
#define _zoxqmPool_Get(pool) _zoxqmPool_GetReal(pool, __FILE__, __LINE__)

/* Gives a chunk back to its pool (through the thread's cache when it has
 * one). A chunk whose block address is NULL was not made by a pool: the
 * destroy callback runs on it and it is freed with free(). Any thread. */
void _zoxqmPool_ReturnReal(_zoxqmPool pool, void* chunk, const char* file, zoxqm_i32 line);
#define _zoxqmPool_Return(pool, chunk) _zoxqmPool_ReturnReal(pool, chunk, __FILE__, __LINE__)

/* Chunks in blocks and chunks available (not counting thread caches); returns
 * the bytes held by the blocks. Out pointers may be NULL. */
zoxqm_u64 _zoxqmPool_Memory(_zoxqmPool pool, zoxqm_u32* allocedChunks, zoxqm_u32* availableChunks);

/* How many leading bytes of a chunk its taker writes at once (0: up to
 * 512). A chunk handed out by a thread cache has that much of the next one
 * fetched for writing while the caller works: where the rest is written
 * by whichever thread reads the chunk later, asking for it here would only
 * take its lines from that thread's cache. Set before the pool is shared. */
void _zoxqmPool_SetWriteAhead(_zoxqmPool pool, zoxqm_u32 bytes);

/* Adds one wholly initialised block when fewer than `spare` initialised
 * chunks are free in the pool's lists (thread caches not counted). The block
 * is made and its memory first touched outside the pool lock: a thread that
 * prepares a pool this way spares the thread that takes its chunks the cost
 * of new memory. ZOXQM_TRUE when a block was added. */
zoxqm_bool _zoxqmPool_Prepare(_zoxqmPool pool, zoxqm_u32 spare);

/* One reclaim pass over the pool's blocks: a wholly free block that was
 * already freeable is freed while blockCount exceeds minBlockCount; a wholly
 * free block that was not becomes freeable. The reclaim timer runs it every
 * 60 seconds on the reclaim queue. */
void _zoxqmPool_Reclaim(_zoxqmPool pool);

/* Seconds between two reclaim passes of a pool. */
#define ZOXQM_POOL_RECLAIM_INTERVAL 60.0

/* Remembers `queue` as the queue of every pool's reclaim timer (also for pools
 * made later). ZOXQM_NOT_PERMITTED when already started, ZOXQM_INVALID_ARG
 * for queue 0, ZOXQM_NOT_INITIALIZED without a registry. */
ZOXQM_NODISCARD zoxqm_status _zoxqmPool_StartReclaimTimers(zoxqm_u32 queue);

/* Destroys every pool's reclaim timer and forgets the reclaim queue. */
void _zoxqmPool_StopReclaimTimers(void);

/* Gives the calling thread its cache (when local caches are on and it has
 * none), making the registry with caches on when there is none yet.
 * ZOXQM_NO_MEMORY; ZOXQM_OK also when caches are off. */
zoxqm_status _zoxqmPool_RegisterThread(void);

/* RegisterThread for a thread that has no cache yet, at the cost of one
 * thread-local test when it has one: the send paths call it, so application
 * threads that send get a cache on their first send, flushed back when
 * they end. */
void _zoxqmPool_EnsureThreadCache(void);

/* Flushes the calling thread's cache back to the pools and drops it. */
void _zoxqmPool_UnregisterThread(void);

/* Runs func(arg) between RegisterThread and UnregisterThread and returns its
 * result: the global thread hook, so every library thread has a cache. */
void* _zoxqmPool_ThreadHook(_zoxqmThreadEntry func, void* arg);

/* Writes every pool and block to the diagnostics log. */
void _zoxqmPool_DumpAll(void);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_POOL_H */
