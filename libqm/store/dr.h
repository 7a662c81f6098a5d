/*
 * The record store: a persistent table of records kept in one record file
 * (512-byte blocks, checksummed headers; see docs/protocols.md).
 *
 * Conventions:
 * - A store is opened by _zoxqmDr_Open and freed by _zoxqmDr_Close. It takes
 *   no lock: its owner serialises every call (and the calls of a running live
 *   copy). Nothing here prints except internal-consistency messages.
 * - Records are identified by u64 ids (256 upward) and carry a u32 record
 *   type (diskClosure) chosen by the writing component. Append takes one
 *   more than the largest id found in the file at open (in any copy or
 *   delete record) or handed out since; an id of which nothing is left in
 *   the file may be handed out again after a reopen. No old copy of such an
 *   id can outrank the new record: open reads only headers the store wrote
 *   at the start of a record or of free space, and a copy whose data fails
 *   its checksum is free space. Data
 *   buffers stay the caller's; the store copies what it writes.
 * - Every change is one positioned write. A change that fails leaves the
 *   in-memory index as it was before the call.
 * - Statuses: ZOXQM_INVALID_ARG for NULL arguments, dataSize 0 and unknown or
 *   deleted ids where an id must be live; ZOXQM_NO_MEMORY; ZOXQM_NOT_PERMITTED
 *   when the file is held exclusively elsewhere or access is denied;
 *   ZOXQM_NOT_FOUND from Get of an unknown id; ZOXQM_INSUFFICIENT_BUFFER;
 *   ZOXQM_INVALID_FILE for a bad file header; ZOXQM_FILE_NOT_FOUND; and
 *   ZOXQM_IO_FAILED for read/write errors and checksum mismatches.
 */
#ifndef ZOXQM_LIBQM_DR_H
#define ZOXQM_LIBQM_DR_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmDrRec* _zoxqmDr;

/* Open flags. */
#define ZOXQM_DR_CREATE 0x2u   /* create the file when it is missing */
#define ZOXQM_DR_SYNC 0x4u     /* each write reaches the device before returning */
#define ZOXQM_DR_NO_LOCK 0x10u /* do not open exclusively */
/* Without ZOXQM_DR_SYNC: writes inside the file go through a shared mapping
 * (in the file as soon as the call returns, as a write would be, but
 * without a system call); growth still goes out as writes. */
#define ZOXQM_DR_MAPPED 0x20u

/* Scan callback: a non-NULL result stops the scan. */
typedef void* (*_zoxqmDrCallback)(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 dataSize,
                                  zoxqm_u32 diskClosure, void* scanClosure);
/* Called once, with the closure given at start, when a live copy completes. */
typedef void (*_zoxqmDrLiveCopyCallback)(void* closure);

/* Opens (or with ZOXQM_DR_CREATE creates, mode 0600) fileName read-write and
 * builds the index by scanning the file once. Unless ZOXQM_DR_NO_LOCK is
 * given the file is held exclusively (in this process and against others).
 * On success *drLoc is the new store; on failure nothing is left open. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Open(_zoxqmDr* drLoc, const char* fileName, zoxqm_u32 flags);

/* Ends an open batch, stops a running live copy, cuts the free tail of the
 * file, frees the store and closes the file. Returns the close status. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Close(_zoxqmDr dr);

/* Flushes the file to the device. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Synchronize(_zoxqmDr dr);

/* Writes a new record under the next id (update counter 256); *id gets it.
 * A failed append uses up no id. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Append(_zoxqmDr dr, zoxqm_u64* id, const void* buf,
                                             zoxqm_u32 dataSize, zoxqm_u32 diskClosure);

/* Writes a new record under an id and counter chosen by the caller. An id
 * the store already knows (live or deleted) is refused (ZOXQM_INVALID_ARG);
 * ids 0, 1 and 2 are reserved by the file format and refused too. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_AppendEx(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u64 update,
                                               const void* buf, zoxqm_u32 dataSize,
                                               zoxqm_u32 diskClosure);

/* Rewrites a live record with its update counter + 1. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Update(_zoxqmDr dr, zoxqm_u64 id, const void* buf,
                                             zoxqm_u32 dataSize);

/* Deletes durably: writes a delete record that outlives every old copy. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Delete(_zoxqmDr dr, zoxqm_u64 id);

/* Forgets a record without writing anything: a later open finds it again
 * unless its blocks have been overwritten meanwhile. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_LazyDelete(_zoxqmDr dr, zoxqm_u64 id);

/* Reads a live record's data into buf with the header and data checksums
 * checked (ZOXQM_IO_FAILED on a mismatch; buf may then hold the bad bytes). */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Get(_zoxqmDr dr, zoxqm_u64 id, void* buf, zoxqm_u32 bufSize);

/* Reads a live record's data without any check (ZOXQM_EOF when short). */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_GetNoCrc(_zoxqmDr dr, zoxqm_u64 id, void* buf,
                                               zoxqm_u32 bufSize);

/* Size and record type of a live record; either out pointer may be NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_DescribeId(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32* dataSize,
                                                 zoxqm_u32* diskClosure);

/* Calls proc for every record live when the scan starts (in index order),
 * skipping those deleted meanwhile; stops at proc's first non-NULL result. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Scan(_zoxqmDr dr, _zoxqmDrCallback proc, void* scanClosure);

/* The smallest length in bytes that truncation leaves the file. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_SetMinTruncSize(_zoxqmDr dr, zoxqm_u64 truncSize);

/* Where appends and updates put their records: by default in the free area
 * that fits best; with low set, in the lowest one that fits, so that
 * rewriting every record gathers them at the front of the file and a
 * truncation can cut the rest. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_SetPlaceLow(_zoxqmDr dr, zoxqm_bool low);

/* Cuts the free space at the end of the file (kept delete records are
 * compacted to the front of it first). */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_Truncate(_zoxqmDr dr);

/* Truncates after moving up to maxMoves of the records that lie highest in
 * the file, each rewritten (update counter + 1) into the lowest free space
 * below it, so that a few records written last no longer hold a free tail
 * in place. It stops at the first record with no room below it. Outside a
 * batch only; a failed move ends the moves, and the truncation's status is
 * returned. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_TruncateCompact(_zoxqmDr dr, zoxqm_u32 maxMoves);

/* Opens a write batch sized for numBatchedActions changes carrying
 * batchedDataSize data bytes in all; the changes are written with a single
 * write by _zoxqmDr_EndBatch. An open batch is ended first. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_BeginBatch(_zoxqmDr dr, zoxqm_u32 numBatchedActions,
                                                 zoxqm_u32 batchedDataSize);

/* Writes and applies the open batch (OK when none is open). On a write
 * failure every change of the batch is undone in the index. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_EndBatch(_zoxqmDr dr);

/* Starts a compacted copy of the store into copyFileName (created 0600,
 * opened exclusively, emptied). Later changes are mirrored into it; proc is
 * called with closure when the copy is complete. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_LiveCopyStart(_zoxqmDr dr, const char* copyFileName,
                                                    _zoxqmDrLiveCopyCallback proc, void* closure);

/* Copies the next chunk of about copyMaxBytes, or completes the copy (calls
 * the callback and closes the copy) when nothing is left.
 * ZOXQM_INVALID_ARG when no copy is running. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDr_LiveCopyContinue(_zoxqmDr dr, zoxqm_u32 copyMaxBytes);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_DR_H */
