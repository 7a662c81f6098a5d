/*
 * The portable thread layer: threads, recursive mutexes, condition
 * variables, thread-local keys, once-controls and lock-assisted counters.
 *
 * Conventions
 * - Every call may be made from any thread. Calls return a zoxqm_status; a
 *   NULL wrapper or out-pointer gives ZOXQM_INVALID_ARG.
 * - Every mutex is recursive: a thread that holds one may take it again and
 *   must release it as often. Never wait on a condition while holding its
 *   mutex more than once: the wait would release only one level and every
 *   other thread would stay locked out. Debug builds assert on that.
 * - The wrappers and their storage rules: sd_thread_types.h, which the
 *   POSIX level below shares.
 * - Unexpected failures of the thread library are written to the
 *   diagnostics log as "Unexpected OS error %d from <call>".
 */
#ifndef ZOXQM_LIBQM_SD_THREAD_H
#define ZOXQM_LIBQM_SD_THREAD_H

#include <pthread.h>
#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "libqm/threads/pthreads/sd_thread_types.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The names other subsystems use for the three wrappers. */
typedef ___zoxqmMutex _zoxqmMutex;
typedef ___zoxqmCondition _zoxqmCondition;
typedef ___zoxqmThread _zoxqmThread;

/* Identifier of a thread (its pthread_t). */
typedef zoxqm_u64 _zoxqmThreadId;

/* The process-wide wrapper run around every thread body started by this
 * layer: it must call body(arg) and return its result (or its own). */
typedef void* (*_zoxqmThreadHookEntry)(_zoxqmThreadEntry body, void* arg);

/* Carries a body and its argument to the hook wrapper; allocated by the
 * creating thread, freed by the new thread. */
typedef struct __zoxqmThreadHookInfo {
  _zoxqmThreadEntry func;
  void* func_arg;
} __zoxqmThreadHookInfo;

/* ---- Mutexes ---------------------------------------------------------- */

/* Allocates a recursive mutex; *out owns it until _zoxqmMutex_Destroy.
 * ZOXQM_NO_MEMORY when memory or the mutex cannot be had; ZOXQM_OS_ERROR
 * when the recursive attribute cannot be set. */
ZOXQM_NODISCARD zoxqm_status _zoxqmMutex_Create(___zoxqmMutex** out);

/* Builds a mutex in `size` bytes of caller storage (zeroed first). At least
 * sizeof(___zoxqmMutex): in place; from ZOXQM_WRAPPER_MIN_BUFFER up to that:
 * indirect (a heap wrapper); smaller: ZOXQM_INVALID_ARG. */
ZOXQM_NODISCARD zoxqm_status _zoxqmMutex_CreateInBuffer(___zoxqmMutex* m, size_t size);

/* Destroys the mutex (it must be free) and frees what _Create allocated. */
zoxqm_status _zoxqmMutex_Destroy(___zoxqmMutex* m);

/* Take / release one level of the mutex; ZOXQM_INVALID_ARG when pthreads
 * refuses (for example an unlock by a thread that does not hold it). */
zoxqm_status _zoxqmMutex_Lock(___zoxqmMutex* m);
zoxqm_status _zoxqmMutex_Unlock(___zoxqmMutex* m);

/* ---- Conditions ------------------------------------------------------- */

/* As for mutexes, with sizeof(___zoxqmCondition) as the in-place threshold. */
ZOXQM_NODISCARD zoxqm_status _zoxqmCondition_Create(___zoxqmCondition** out);
ZOXQM_NODISCARD zoxqm_status _zoxqmCondition_CreateInBuffer(___zoxqmCondition* c, size_t size);
/* Destroys the condition; waiters still on it are woken until it is free. */
zoxqm_status _zoxqmCondition_Destroy(___zoxqmCondition* c);

/* Wake one / every waiter. */
zoxqm_status _zoxqmCondition_Signal(___zoxqmCondition* c);
zoxqm_status _zoxqmCondition_Broadcast(___zoxqmCondition* c);

/* Waits with `m` held exactly once by the caller; returns with it held.
 * Spurious wake-ups are possible: callers re-check their predicate. */
ZOXQM_NODISCARD zoxqm_status _zoxqmCondition_Wait(___zoxqmCondition* c, ___zoxqmMutex* m);

/* Waits at most `waitTime` seconds (monotonic clock): ZOXQM_OK when woken,
 * ZOXQM_TIMEOUT when the deadline passed (at once for a negative or NaN
 * time), ZOXQM_INTR when a signal ended the wait. Very long waits are
 * clamped to about a century. */
ZOXQM_NODISCARD zoxqm_status _zoxqmCondition_TimedWait(___zoxqmCondition* c, ___zoxqmMutex* m,
                                                       zoxqm_f64 waitTime);

/* ---- Threads ---------------------------------------------------------- */

/* Starts a thread running func(funcArg), through the global hook when one
 * is set. *out owns the wrapper; join or detach the thread, then destroy the
 * wrapper. ZOXQM_NO_MEMORY, ZOXQM_OS_ERROR when the thread cannot start. */
ZOXQM_NODISCARD zoxqm_status _zoxqmThread_Create(___zoxqmThread** out, _zoxqmThreadEntry func,
                                                 void* funcArg);
/* The same in caller storage of at least sizeof(___zoxqmThread) bytes. */
ZOXQM_NODISCARD zoxqm_status _zoxqmThread_CreateInBuffer(___zoxqmThread* t, size_t size,
                                                         _zoxqmThreadEntry func, void* funcArg);
/* Waits for the thread to end (its result is dropped) / detaches it;
 * ZOXQM_INVALID_ARG when pthreads refuses. */
zoxqm_status _zoxqmThread_Join(___zoxqmThread* t);
zoxqm_status _zoxqmThread_Detach(___zoxqmThread* t);
/* Frees a wrapper made by _Create; the thread is neither stopped nor
 * joined. */
zoxqm_status _zoxqmThread_Destroy(___zoxqmThread* t);
/* True when `t` is the calling thread; false for NULL. */
zoxqm_bool _zoxqmThread_IsCurrentThread(const ___zoxqmThread* t);
/* The calling thread's id. */
_zoxqmThreadId _zoxqmThread_Current(void);
/* The id of `t`; 0 for NULL. */
_zoxqmThreadId _zoxqmThread_ThreadId(const ___zoxqmThread* t);
/* Runs init() once per process, whichever thread calls first; the others
 * wait until it has run. */
zoxqm_status _zoxqmThread_Once(_zoxqmThreadOnce* once, void (*init)(void));
/* Sets the process-wide hook for threads started from now on (NULL: none).
 * Set once while the library starts, before its other threads run. */
void _zoxqmThread_SetGlobalHook(_zoxqmThreadHookEntry hook);

/* ---- Thread-local keys ------------------------------------------------ */

/* Allocates a wrapper and creates a key; with the Ex form, destructor(value)
 * runs at thread exit for each thread's non-NULL value. ZOXQM_NO_MEMORY when
 * the wrapper or the key cannot be had. */
ZOXQM_NODISCARD zoxqm_status _zoxqmThreadLocal_Create(___zoxqmThreadLocal** out);
ZOXQM_NODISCARD zoxqm_status _zoxqmThreadLocal_CreateEx(___zoxqmThreadLocal** out,
                                                        void (*destructor)(void*));
/* Creates a key (no destructor) in caller storage of at least
 * sizeof(___zoxqmThreadLocal) bytes. */
ZOXQM_NODISCARD zoxqm_status _zoxqmThreadLocal_CreateInBuffer(___zoxqmThreadLocal* k, size_t size);
/* Deletes the key, keeps the wrapper. */
ZOXQM_NODISCARD zoxqm_status _zoxqmThreadLocal_Clear(___zoxqmThreadLocal* k);
/* Deletes the key and frees a _Create wrapper (kept when the delete fails). */
zoxqm_status _zoxqmThreadLocal_Destroy(___zoxqmThreadLocal* k);
/* The calling thread's value: Set (ZOXQM_NO_MEMORY when pthreads cannot
 * store it); Get never fails for a valid key (NULL when never set). */
ZOXQM_NODISCARD zoxqm_status _zoxqmThreadLocal_Set(___zoxqmThreadLocal* k, void* value);
ZOXQM_NODISCARD zoxqm_status _zoxqmThreadLocal_Get(___zoxqmThreadLocal* k, void** out);

/* The same services on a bare integer key. */
ZOXQM_NODISCARD zoxqm_status _zoxqmThread_CreateKey(zoxqm_i32* key);
ZOXQM_NODISCARD zoxqm_status _zoxqmThread_DestroyKey(zoxqm_i32 key);
ZOXQM_NODISCARD zoxqm_status _zoxqmThread_Set(zoxqm_i32 key, void* value);
ZOXQM_NODISCARD zoxqm_status _zoxqmThread_Get(zoxqm_i32 key, void** out);

/* ---- Counters --------------------------------------------------------- */

/* Add / subtract 1 and return the new value. With `associativeLock` the
 * counter is shared between threads and the change is an atomic
 * read-modify-write (the lock is not taken; readers of such a counter load
 * it atomically); the decrement orders the holder's earlier writes before
 * whoever sees 0. With NULL it is a plain read-modify-write, safe only
 * under some other lock or on one thread. */
zoxqm_u32 _zoxqm_AtomicIncrement(zoxqm_u32* counter, ___zoxqmMutex* associativeLock);
zoxqm_u32 _zoxqm_AtomicDecrement(zoxqm_u32* counter, ___zoxqmMutex* associativeLock);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_THREAD_H */
