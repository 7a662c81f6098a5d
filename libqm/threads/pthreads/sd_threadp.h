/*
 * The POSIX level of the thread layer: the pthread work behind the portable
 * calls of libqm/platform/sd_thread.h. It sits below the platform layer and
 * includes nothing of it.
 *
 * Conventions
 * - Every call takes the wrapper itself, already resolved (never an indirect
 *   one) and already checked for NULL by the portable level.
 * - pthread error numbers become statuses here, in one place; the unexpected
 *   ones are also logged as "Unexpected OS error %d from <call>".
 */
#ifndef ZOXQM_LIBQM_THREADS_PTHREADS_SD_THREADP_H
#define ZOXQM_LIBQM_THREADS_PTHREADS_SD_THREADP_H

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#include "libqm/threads/pthreads/sd_thread_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Unexpected OS error <err> from <call>" to the diagnostics log.
 * Defined by the portable level (libqm/platform/sd_thread.cpp), which may
 * reach that log. */
void __zoxqmThread_ReportOsError(int err, const char* call);

/* ---- Threads (sd_threadp) --------------------------------------------- */

/* The least stack a thread of this layer gets. */
#define ZOXQM_THREAD_MIN_STACK 0x10000u

/* The stack size to set for a thread when the default is `defaultSize`:
 * ZOXQM_THREAD_MIN_STACK when the default is non-zero and below it, else 0
 * (keep the default). */
size_t __zoxqmThread_StackSizeFor(size_t defaultSize);

/* Starts a thread on func(arg) with system contention scope and at least
 * ZOXQM_THREAD_MIN_STACK of stack. ZOXQM_NO_MEMORY when the attribute cannot
 * be made, ZOXQM_OS_ERROR when the stack size or the start is refused. */
zoxqm_status __zoxqmThread_Create(___zoxqmThread* t, _zoxqmThreadEntry func, void* arg);
zoxqm_status __zoxqmThread_Join(___zoxqmThread* t);
zoxqm_status __zoxqmThread_Detach(___zoxqmThread* t);
/* Nothing to release at this level: ZOXQM_OK. */
zoxqm_status __zoxqmThread_Destroy(___zoxqmThread* t);
zoxqm_bool __zoxqmThread_IsCurrentThread(const ___zoxqmThread* t);
zoxqm_status __zoxqmThread_Once(_zoxqmThreadOnce* once, void (*init)(void));

zoxqm_status __zoxqmThreadLocal_Create(___zoxqmThreadLocal* k);
zoxqm_status __zoxqmThreadLocal_CreateEx(___zoxqmThreadLocal* k, void (*destructor)(void*));
zoxqm_status __zoxqmThreadLocal_Destroy(___zoxqmThreadLocal* k);
zoxqm_status __zoxqmThreadLocal_Set(___zoxqmThreadLocal* k, void* value);
zoxqm_status __zoxqmThreadLocal_Get(___zoxqmThreadLocal* k, void** out);

/* ---- Mutexes (sd_mutexp) ---------------------------------------------- */

/* Builds a recursive mutex in `m` (the shared recursive attribute is made on
 * the first call). */
zoxqm_status __zoxqmMutex_Create(___zoxqmMutex* m);
zoxqm_status __zoxqmMutex_Destroy(___zoxqmMutex* m);
zoxqm_status __zoxqmMutex_Lock(___zoxqmMutex* m);
zoxqm_status __zoxqmMutex_Unlock(___zoxqmMutex* m);

/* ---- Conditions (sd_condp) -------------------------------------------- */

zoxqm_status __zoxqmCondition_Create(___zoxqmCondition* c);
zoxqm_status __zoxqmCondition_Destroy(___zoxqmCondition* c);
zoxqm_status __zoxqmCondition_Signal(___zoxqmCondition* c);
zoxqm_status __zoxqmCondition_Broadcast(___zoxqmCondition* c);
/* `m` is held exactly once by the caller (the portable level asserts so in
 * debug builds). */
zoxqm_status __zoxqmCondition_Wait(___zoxqmCondition* c, ___zoxqmMutex* m);
zoxqm_status __zoxqmCondition_TimedWait(___zoxqmCondition* c, ___zoxqmMutex* m, zoxqm_f64 waitTime);

/* The absolute wall-clock deadline `waitTime` seconds after `now`
 * (waitTime >= 0; clamped to ZOXQM_MAX_WAIT_SECONDS). */
#define ZOXQM_MAX_WAIT_SECONDS 3.0e9
struct timespec __zoxqmCondition_Deadline(const struct timeval* now, zoxqm_f64 waitTime);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_THREADS_PTHREADS_SD_THREADP_H */
