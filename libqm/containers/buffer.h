/*
 * Reference-counted buffers.
 *
 * A buffer is a byte area shared by everything that looks at the same bytes
 * (a message and its sub-messages, a received packet and the messages cut out
 * of it, a stream's batch of outgoing messages). Whoever keeps a pointer into
 * the bytes holds a reference: a holder adds one with
 * _zoxqm_AtomicIncrement(&buf->refs, &buf->lock) and drops it with
 * _zoxqmBuffer_Release; the last release frees the bytes or returns them to
 * their pool. Any thread may add or drop references; the bytes themselves are
 * not locked (a writer owns its buffer, sharers copy first).
 *
 * Records come from the process-wide buffer pool or from a data pool whose
 * chunks are a record followed by its bytes, inline. Bytes apart from the
 * record come, up to ZOXQM_BUFFER_POOLED_AREA_MAX bytes, from the area pools
 * made with the buffer pool (one per power of two from 32 and one half-way
 * between each two), so that
 * building and freeing messages at steady state costs no allocation, also
 * when a buffer is made on one thread and released on another; larger areas
 * are allocated. A record's lock is made once and stays with the record
 * while it is pooled and reused.
 */
#ifndef ZOXQM_LIBQM_BUFFER_H
#define ZOXQM_LIBQM_BUFFER_H

#include "libqm/containers/pool.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _zoxqmBufferRec_tag {
  zoxqm_u8* data;  /* inline right after the record, or a separate area */
  zoxqm_u32 size;  /* usable bytes at data */
  zoxqm_u32 refs;  /* references; changed atomically */
  _zoxqmPool pool; /* where the record came from; NULL: allocated alone */
  zoxqm_u8 lockExists;
  ___zoxqmMutex lock;                   /* names refs as shared (see _zoxqm_AtomicIncrement) */
  _zoxqmPool area;                      /* the area pool of separate data; NULL: allocated */
  struct _zoxqmPoolBlockRec_tag* block; /* the pool's */
} _zoxqmBufferRec_tag;
typedef _zoxqmBufferRec_tag* _zoxqmBuffer;

/* Separate data areas up to this size come from the area pools. */
#define ZOXQM_BUFFER_POOLED_AREA_MAX 8192u

/* Makes / destroys the process-wide buffer record pool (100 records a block,
 * one block kept, refill 10) and the area pools (blocks made on demand).
 * Create: ZOXQM_OK (also when it exists), ZOXQM_NO_MEMORY. Destroy only
 * when no buffer from them is alive. */
ZOXQM_NODISCARD zoxqm_status _zoxqmBuffer_CreatePool(void);
ZOXQM_NODISCARD zoxqm_status _zoxqmBuffer_DestroyPool(void);

/* A data pool owned by the caller: bufsPerBlock chunks a block of a record
 * followed by dataSize bytes, one block kept, refill bufsPerBlock / 10.
 * ZOXQM_INVALID_ARG for a NULL out pointer or 0 buffers a block,
 * ZOXQM_NO_MEMORY. Destroy it with _zoxqmPool_Destroy once no buffer from it
 * is alive. */
ZOXQM_NODISCARD zoxqm_status _zoxqmBuffer_CreatePoolWithData(_zoxqmPool* pool,
                                                             zoxqm_u32 bufsPerBlock,
                                                             zoxqm_u32 dataSize);

/* A buffer of size usable bytes with one reference. From `pool` with inline
 * bytes when its chunks hold exactly size bytes of data; otherwise a record
 * of the buffer pool (or one allocated alone before that pool exists) with a
 * separate data area, whose size is raised to 32 when it is 1 to 31. NULL
 * when out of memory. */
_zoxqmBuffer _zoxqmBuffer_CreateWithData(_zoxqmPool pool, zoxqm_u32 size);
_zoxqmBuffer _zoxqmBuffer_Create(zoxqm_u32 size);

/* The same in one get: up to 4096 bytes, a record of the compact pools (one
 * per power-of-two size from 256) with the bytes inline after it; larger
 * sizes, or before the pools exist, as _zoxqmBuffer_Create. Such a buffer
 * grows in place up to its chunk's bytes (_zoxqmBuffer_Capacity). For a
 * copy made for every message a receiver changes, where a record and an
 * area apart would cost two gets and two returns. */
_zoxqmBuffer _zoxqmBuffer_CreateCompact(zoxqm_u32 size);

/* A new buffer of memSize bytes holding the copySize bytes of buf at offset.
 * NULL when out of memory or when the bytes asked for lie outside buf or do
 * not fit memSize. */
_zoxqmBuffer _zoxqmBuffer_Copy(_zoxqmBuffer buf, zoxqm_u32 offset, zoxqm_u32 memSize,
                               zoxqm_u32 copySize);

/* Grows (or, negative, shrinks) the usable size by `additional` bytes keeping
 * the contents; inline bytes move to a separate area, and a pooled area
 * that is too small to a larger one. ZOXQM_NO_MEMORY leaves
 * the buffer as it was; ZOXQM_INVALID_ARG for NULL or a size below 0 or
 * above 4 GiB. The caller must be the buffer's only writer. */
ZOXQM_NODISCARD zoxqm_status _zoxqmBuffer_Expand(_zoxqmBuffer buf, zoxqm_i32 additional);

/* The size buf may grow to with _zoxqmBuffer_Expand without its bytes
 * moving: the capacity of its pooled area or of its chunk's inline bytes,
 * else its size. */
zoxqm_u32 _zoxqmBuffer_Capacity(_zoxqmBuffer buf);

/* Drops one reference; the last frees or returns the buffer. NULL is
 * ignored. */
void _zoxqmBuffer_Release(_zoxqmBuffer buf);

/* Statistics of the buffer pool and the compact pools together: chunks in
 * their blocks and chunks available; returns the bytes their blocks hold (0
 * when there is no pool). */
zoxqm_u64 _zoxqmBuffer_PoolMemory(zoxqm_u32* allocated, zoxqm_u32* free);

/* The same over the area pools together. */
zoxqm_u64 _zoxqmBuffer_AreaPoolMemory(zoxqm_u32* allocated, zoxqm_u32* free);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_BUFFER_H */
