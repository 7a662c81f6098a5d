/*
 * Positioned file I/O with an exclusive-open registry.
 *
 * Conventions
 * - A handle belongs to the caller from _zoxqmFile_Open until
 *   _zoxqmFile_Close, which frees it in every case. Handles are not locked:
 *   their owner serialises its own use of one handle.
 * - Descriptors are close-on-exec, so none leaks into a spawned program.
 * - An exclusive open is refused while the same file (by resolved path) is
 *   open exclusively in this process (registry) or in another process
 *   (an open-file-description lock: a write lock, a read lock for a
 *   read-only open). Exclusive opens create files with mode 0600, because
 *   the files opened that way (store files) hold secrets. The lock lives as
 *   long as the handle's open file description: never map the file from
 *   the handle's descriptor (a mapping may outlive the process that made
 *   it, and the lock with it); map from a description of its own.
 * - File calls never print; they return ZOXQM_IO_FAILED, ZOXQM_EOF,
 *   ZOXQM_NOT_PERMITTED or ZOXQM_FILE_NOT_FOUND.
 */
#ifndef ZOXQM_LIBQM_SD_FIO_H
#define ZOXQM_LIBQM_SD_FIO_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the open mode. */
#define ZOXQM_FILE_READ_ONLY 0x1u /* else read-write */
#define ZOXQM_FILE_CREATE 0x2u    /* create when missing */
#define ZOXQM_FILE_SYNC 0x4u      /* synchronous data writes (O_DSYNC) */
#define ZOXQM_FILE_EXCLUSIVE 0x8u /* exclusive: either of the two bits */
#define ZOXQM_FILE_EXCLUSIVE2 0x10u

/* Longest path the layer handles. */
#define ZOXQM_FILE_PATH_MAX 4095

typedef struct zoxqmFile {
  int file;        /* descriptor */
  int syncOnWrite; /* always 0 */
  char* fileName;  /* resolved path, exclusive opens only (malloc'ed) */
} zoxqmFile;

typedef zoxqmFile* _zoxqmFileHandle;

/* Opens `fileName` with the mode bits above. ZOXQM_INVALID_ARG (NULL name
 * or out), ZOXQM_NO_MEMORY, ZOXQM_NOT_PERMITTED (access denied, or already
 * open exclusively here or elsewhere), ZOXQM_FILE_NOT_FOUND (any other open
 * failure), ZOXQM_INIT_FAILURE (the registry could not be set up). */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Open(_zoxqmFileHandle* out, const char* fileName,
                                             zoxqm_u32 fileMode);

/* Reads `len` bytes at byte offset `addr`: ZOXQM_OK; ZOXQM_EOF when fewer
 * came (one read, no retry of partial transfers); ZOXQM_IO_FAILED on an
 * error or an offset beyond the signed 64-bit range. */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Read(_zoxqmFileHandle handle, zoxqm_u64 addr, void* buf,
                                             zoxqm_u32 len);

/* Writes `len` bytes at `addr`: ZOXQM_OK, or ZOXQM_IO_FAILED on an error, a
 * bad offset or a short write. */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Write(_zoxqmFileHandle handle, zoxqm_u64 addr,
                                              const void* buf, zoxqm_u32 len);

/* Flushes the file to the device; ZOXQM_IO_FAILED when that fails. */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Sync(_zoxqmFileHandle handle);

/* Sets the file's length; ZOXQM_IO_FAILED for a length beyond the signed
 * 64-bit range or an error. */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Truncate(_zoxqmFileHandle handle, zoxqm_u64 len);

/* Syncs (result ignored), closes, removes an exclusive path from the
 * registry and frees the handle. ZOXQM_IO_FAILED when close failed (the
 * handle is gone all the same). */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Close(_zoxqmFileHandle handle);

/* The size of the file in bytes; -1 when it cannot be examined. */
zoxqm_i64 _zoxqmFile_Size(const char* fileName);

/* The absolute canonical path (malloc'ed, the caller frees it), or NULL
 * when the file is missing or the path is longer than ZOXQM_FILE_PATH_MAX. */
char* _zoxqmFile_ResolvePath(const char* fileName);

/* Registry: with `lock` non-zero adds the handle's path (ZOXQM_NOT_PERMITTED
 * when it is already present), with 0 removes it. ZOXQM_INVALID_ARG for a
 * handle without a path. */
ZOXQM_NODISCARD zoxqm_status _zoxqmFile_Lock(_zoxqmFileHandle handle, zoxqm_i32 lock);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_FIO_H */
