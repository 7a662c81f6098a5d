/*
 * The thread layer's wrapper records and the types of its calls, shared by
 * the portable level (libqm/platform/sd_thread.h) and the POSIX level below
 * it (sd_threadp.h).
 *
 * The four wrappers start with a `flags` word saying who owns the storage:
 * ZOXQM_WRAPPER_ALLOCATED (made by a _Create call, freed by _Destroy) and
 * ZOXQM_WRAPPER_INDIRECT (caller storage too small for the wrapper: the word
 * after `flags` points to a heap wrapper that every call follows). Caller
 * storage itself is never freed by the thread layer.
 */
#ifndef ZOXQM_LIBQM_THREADS_PTHREADS_SD_THREAD_TYPES_H
#define ZOXQM_LIBQM_THREADS_PTHREADS_SD_THREAD_TYPES_H

#include <pthread.h>

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the `flags` word that every wrapper starts with. */
#define ZOXQM_WRAPPER_ALLOCATED 1u
#define ZOXQM_WRAPPER_INDIRECT 2u

/* The smallest caller storage that can hold an indirect wrapper: the flags
 * word and one pointer. */
#define ZOXQM_WRAPPER_MIN_BUFFER 16u

/* A recursive mutex. `depth` counts how often the holder has taken it; only
 * the holder touches it, so it needs no lock of its own. */
typedef struct ___zoxqmMutex {
  zoxqm_u32 flags;
  pthread_mutex_t mutex;
  zoxqm_u32 depth;
} ___zoxqmMutex;

/* A condition variable with default attributes; timed waits are measured
 * on the monotonic clock. */
typedef struct ___zoxqmCondition {
  zoxqm_u32 flags;
  pthread_cond_t condition;
} ___zoxqmCondition;

typedef struct ___zoxqmThread {
  zoxqm_u32 flags;
  pthread_t thread;
} ___zoxqmThread;

typedef struct ___zoxqmThreadLocal {
  zoxqm_u32 flags;
  pthread_key_t key;
} ___zoxqmThreadLocal;

/* A thread body. */
typedef void* (*_zoxqmThreadEntry)(void* arg);

typedef pthread_once_t _zoxqmThreadOnce;
#define ZOXQM_THREAD_ONCE_INIT PTHREAD_ONCE_INIT

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_THREADS_PTHREADS_SD_THREAD_TYPES_H */
