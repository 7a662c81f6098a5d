// Positioned file I/O and the exclusive-open registry.
//
// An exclusive open is guarded twice: the registry (resolved paths of this
// process's exclusive handles) refuses a second open inside the process,
// and an open-file-description lock refuses it from other processes.
// Open-file-description locks belong to the open file, not to the process,
// so closing some other descriptor of the same file does not drop the lock
// the way a classic record lock would be dropped. For the same reason the
// lock lasts as long as its open file description, and nothing but the
// handle's descriptor may hold that: a mapping made from it keeps it until
// the mapping is torn down, which for a killed process may come after the
// process was reaped (when another holder keeps its memory), and the lock
// must not outlive the process. Whoever maps a file opened here maps it
// from a description of its own (the record store does).
//
// The registry holds few entries (the store files of a process), so it is a
// small array under its mutex; its keys are the handles' own fileName
// strings, not copies.

#include "libqm/platform/sd_fio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libqm/platform/sd_lock.hpp"
#include "libqm/platform/sd_str.h"
#include "libqm/platform/sd_thread.h"

namespace {

struct Registry {
  ___zoxqmMutex* lock = nullptr;
  const char** paths = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

Registry gRegistry;
_zoxqmThreadOnce gRegistryOnce = ZOXQM_THREAD_ONCE_INIT;
zoxqm_status gRegistryStatus = ZOXQM_OK;

void makeRegistry() { gRegistryStatus = _zoxqmMutex_Create(&gRegistry.lock); }

// Under the registry lock.
size_t findPath(const char* path) {
  for (size_t i = 0; i < gRegistry.count; ++i)
    if (strcmp(gRegistry.paths[i], path) == 0) return i;
  return SIZE_MAX;
}

zoxqm_status registryAdd(const char* path) {
  zoxqm::MutexLock guard(gRegistry.lock);
  if (findPath(path) != SIZE_MAX) return ZOXQM_NOT_PERMITTED;
  if (gRegistry.count == gRegistry.capacity) {
    const size_t cap = gRegistry.capacity ? gRegistry.capacity * 2 : 16;
    auto* grown = static_cast<const char**>(realloc(gRegistry.paths, cap * sizeof(char*)));
    if (grown == nullptr) return ZOXQM_NO_MEMORY;
    gRegistry.paths = grown;
    gRegistry.capacity = cap;
  }
  gRegistry.paths[gRegistry.count++] = path;
  return ZOXQM_OK;
}

void registryRemove(const char* path) {
  zoxqm::MutexLock guard(gRegistry.lock);
  const size_t i = findPath(path);
  if (i == SIZE_MAX) return;
  gRegistry.paths[i] = gRegistry.paths[--gRegistry.count];
}

bool validOffset(zoxqm_u64 v) { return v <= static_cast<zoxqm_u64>(INT64_MAX); }

// Closes a handle whose path is not (or no longer) registered.
void discard(zoxqmFile* f) {
  if (f->file >= 0) close(f->file);
  free(f->fileName);
  free(f);
}

}  // namespace

extern "C" char* _zoxqmFile_ResolvePath(const char* fileName) {
  if (fileName == nullptr) return nullptr;
  char joined[ZOXQM_FILE_PATH_MAX + 1];
  if (fileName[0] == '/') {
    if (strlen(fileName) > ZOXQM_FILE_PATH_MAX) return nullptr;
    memcpy(joined, fileName, strlen(fileName) + 1);
  } else {
    char cwd[ZOXQM_FILE_PATH_MAX + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    const size_t need = strlen(cwd) + 1 + strlen(fileName);
    if (need > ZOXQM_FILE_PATH_MAX) return nullptr;
    _zoxqm_snprintf(joined, sizeof joined, "%s/%s", cwd, fileName);
  }
  char resolved[PATH_MAX];
  if (realpath(joined, resolved) == nullptr) return nullptr;
  return strdup(resolved);
}

extern "C" zoxqm_status _zoxqmFile_Open(_zoxqmFileHandle* out, const char* fileName,
                                        zoxqm_u32 fileMode) {
  if (out == nullptr || fileName == nullptr) return ZOXQM_INVALID_ARG;
  const bool exclusive = (fileMode & (ZOXQM_FILE_EXCLUSIVE | ZOXQM_FILE_EXCLUSIVE2)) != 0;
  const bool readOnly = (fileMode & ZOXQM_FILE_READ_ONLY) != 0;
  auto* f = static_cast<zoxqmFile*>(calloc(1, sizeof(zoxqmFile)));
  if (f == nullptr) return ZOXQM_NO_MEMORY;
  f->file = -1;
  if (exclusive) {
    if (_zoxqmThread_Once(&gRegistryOnce, makeRegistry) != ZOXQM_OK) {
      free(f);
      return ZOXQM_INIT_FAILURE;
    }
    if (gRegistryStatus != ZOXQM_OK) {
      free(f);
      return gRegistryStatus;
    }
  }

  int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (fileMode & ZOXQM_FILE_CREATE) flags |= O_CREAT;
  if (fileMode & ZOXQM_FILE_SYNC) flags |= O_DSYNC;
  const mode_t createMode = exclusive ? 0600 : 0666;
  do {
    f->file = open(fileName, flags, createMode);
  } while (f->file < 0 && errno == EINTR);
  if (f->file < 0) {
    const int err = errno;
    discard(f);
    // A read-only file system denies access as a permission would.
    return (err == EACCES || err == EPERM || err == EROFS) ? ZOXQM_NOT_PERMITTED
                                                           : ZOXQM_FILE_NOT_FOUND;
  }

  if (exclusive) {
    f->fileName = _zoxqmFile_ResolvePath(fileName);
    if (f->fileName == nullptr) {
      discard(f);
      return ZOXQM_NOT_PERMITTED;
    }
    const zoxqm_status s = registryAdd(f->fileName);
    if (s != ZOXQM_OK) {
      discard(f);
      return s;
    }
    struct flock lk;
    memset(&lk, 0, sizeof lk);
    lk.l_type = readOnly ? F_RDLCK : F_WRLCK;
    lk.l_whence = SEEK_SET;  // start 0, length 0: the whole file
    if (fcntl(f->file, F_OFD_SETLK, &lk) != 0) {
      (void)_zoxqmFile_Close(f);  // the refusal is what the caller needs to hear
      return ZOXQM_NOT_PERMITTED;
    }
  }
  *out = f;
  return ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqmFile_Read(_zoxqmFileHandle handle, zoxqm_u64 addr, void* buf,
                                        zoxqm_u32 len) {
  if (handle == nullptr || (buf == nullptr && len != 0) || !validOffset(addr))
    return ZOXQM_IO_FAILED;
  ssize_t n;
  do {
    n = pread(handle->file, buf, len, static_cast<off_t>(addr));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ZOXQM_IO_FAILED;
  return static_cast<zoxqm_u64>(n) < len ? ZOXQM_EOF : ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqmFile_Write(_zoxqmFileHandle handle, zoxqm_u64 addr, const void* buf,
                                         zoxqm_u32 len) {
  if (handle == nullptr || (buf == nullptr && len != 0) || !validOffset(addr))
    return ZOXQM_IO_FAILED;
  ssize_t n;
  do {
    n = pwrite(handle->file, buf, len, static_cast<off_t>(addr));
  } while (n < 0 && errno == EINTR);
  return (n >= 0 && static_cast<zoxqm_u64>(n) == len) ? ZOXQM_OK : ZOXQM_IO_FAILED;
}

extern "C" zoxqm_status _zoxqmFile_Sync(_zoxqmFileHandle handle) {
  if (handle == nullptr) return ZOXQM_IO_FAILED;
  return fsync(handle->file) == 0 ? ZOXQM_OK : ZOXQM_IO_FAILED;
}

extern "C" zoxqm_status _zoxqmFile_Truncate(_zoxqmFileHandle handle, zoxqm_u64 len) {
  if (handle == nullptr || !validOffset(len)) return ZOXQM_IO_FAILED;
  int rc;
  do {
    rc = ftruncate(handle->file, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? ZOXQM_OK : ZOXQM_IO_FAILED;
}

extern "C" zoxqm_status _zoxqmFile_Close(_zoxqmFileHandle handle) {
  if (handle == nullptr) return ZOXQM_INVALID_ARG;
  fsync(handle->file);
  // Linux releases the descriptor even when close() reports an error, so
  // the path leaves the registry either way: the registry keys are the
  // handle's own strings, which go with the handle.
  const int rc = close(handle->file);
  if (handle->fileName != nullptr) registryRemove(handle->fileName);
  free(handle->fileName);
  free(handle);
  return rc == 0 ? ZOXQM_OK : ZOXQM_IO_FAILED;
}

extern "C" zoxqm_i64 _zoxqmFile_Size(const char* fileName) {
  struct stat st;
  if (fileName == nullptr || stat(fileName, &st) != 0) return -1;
  return st.st_size;
}

extern "C" zoxqm_status _zoxqmFile_Lock(_zoxqmFileHandle handle, zoxqm_i32 lock) {
  if (handle == nullptr || handle->fileName == nullptr) return ZOXQM_INVALID_ARG;
  if (_zoxqmThread_Once(&gRegistryOnce, makeRegistry) != ZOXQM_OK) return ZOXQM_INIT_FAILURE;
  if (gRegistryStatus != ZOXQM_OK) return gRegistryStatus;
  if (lock == 0) {
    registryRemove(handle->fileName);
    return ZOXQM_OK;
  }
  return registryAdd(handle->fileName);
}
