/*
 * The event manager: the library's IO, timer and clock-leap threads, which
 * turn socket readiness and timer deadlines into postings of events.
 *
 * - The IO thread dispatches queue 2 ("Event Manager IO Queue") and waits in
 *   epoll_wait() on every descriptor that has an IO event. An event on another
 *   queue is taken out of its set when it fires and watched again once its
 *   callback has run (the dispatcher re-adds it).
 * - The timer thread dispatches queue 3 ("Event Manager Timer Queue") and
 *   expires timers. A fired timer is out of the list until its firing is
 *   dispatched; the dispatcher places it again before the callback runs.
 *   A timer placed before the one waited for, and a post to queue 3 from
 *   another thread, end its wait.
 * - The clock-leap thread wakes the timer thread when the timer clock jumps.
 *
 * Deadlines are seconds on the monotonic clock, so a step of the wall clock
 * neither stops nor bursts timers.
 *
 * Locks: one recursive lock guards the whole record; order event manager ->
 * queue -> event. Callers holding an event's lock release it before calling
 * in. Every call returns ZOXQM_NOT_INITIALIZED (4) while the manager is not
 * running.
 */
#ifndef LIBQM_EVM_H
#define LIBQM_EVM_H

#include "libqm/containers/dpa.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/events.h"
#include "libqm/runtime/iowakeup.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed queues of the event manager. */
#define ZOXQM_EVM_IO_QUEUE ((zoxqmQueue)2)
#define ZOXQM_EVM_TIMER_QUEUE ((zoxqmQueue)3)

/* Timer passes: at most this many firings posted per pass. */
#define ZOXQM_EVM_MAX_EXPIRE_PER_PASS 32u
/* The timer thread waits at most this long, so leaps are seen when idle. */
#define ZOXQM_EVM_MAX_TIMER_WAIT 60.0
/* A clock difference of this many seconds or more counts as a leap. */
#define ZOXQM_EVM_CLOCK_LEAP 1780.0
/* A timer more than this many intervals late restarts from now. */
#define ZOXQM_EVM_LATE_INTERVALS 100.0
/* Most IO events of its own queue a waiting dispatcher watches at once
 * (_zoxqmEvm_WaitDirect); the IO thread alone watches the rest. */
#define ZOXQM_EVM_OWN_IO_MAX 64u
/* The highest descriptor an IO event may watch. */
#define ZOXQM_EVM_MAX_DESCRIPTOR 32767

/* The armed timers, ordered by deadline, latest first (the earliest is the
 * last element; equal deadlines: the lower record address fires first),
 * and the clock seen at the last pass. Owned by the event manager and
 * guarded by its lock; kept apart so that the timer rules can be run
 * against any clock. */
typedef struct _zoxqmEvmTimers {
  _zoxqmDpa timers;   /* _zoxqmEvent, each holding one reference */
  zoxqm_f64 last_now; /* clock at the last leap check */
  zoxqm_bool last_now_set;
} _zoxqmEvmTimers;

/* Leap check: when the clock moved by ZOXQM_EVM_CLOCK_LEAP or more either
 * way since the last check, every armed deadline moves by the difference.
 * Records `now` and returns it. */
zoxqm_f64 _zoxqmEvmTimers_LeapCheck(_zoxqmEvmTimers* t, zoxqm_f64 now);
/* Inserts a timer whose expire is set and takes one reference. Sets
 * *earliest when it became the earliest. ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvmTimers_Place(_zoxqmEvmTimers* t, _zoxqmEvent ev,
                                                   zoxqm_bool* earliest);
/* Takes a timer out (its expire unchanged since it was placed) and drops
 * the list's reference. ZOXQM_INVALID_ARG when it is not in the list. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvmTimers_Remove(_zoxqmEvmTimers* t, _zoxqmEvent ev);
/* Seconds to wait from `now` for the earliest deadline, at most
 * ZOXQM_EVM_MAX_TIMER_WAIT (that also when none is armed); <= 0 when due. */
zoxqm_f64 _zoxqmEvmTimers_WaitTime(const _zoxqmEvmTimers* t, zoxqm_f64 now);
/* Takes up to `max` due timers (expire <= now), earliest first, into out[]
 * and sets each one's next expire: expire + interval, or now + interval
 * when it is more than ZOXQM_EVM_LATE_INTERVALS intervals late. The caller
 * gets the list's references. Returns how many were taken. */
zoxqm_u32 _zoxqmEvmTimers_TakeDue(_zoxqmEvmTimers* t, zoxqm_f64 now, _zoxqmEvent* out,
                                  zoxqm_u32 max);
/* Drops every timer's reference and frees the list. */
void _zoxqmEvmTimers_Clear(_zoxqmEvmTimers* t);

/* The event manager's record (one per process). */
typedef struct __zoxqmEvm {
  ___zoxqmMutex* lock;
  volatile zoxqm_bool running;
  _zoxqmEvmTimers timers;
  /* IO events per condition, ordered by descriptor; one per descriptor and
   * condition; each holds one reference. */
  _zoxqmDpa readSet, writeSet, exceptionSet;
  zoxqm_i32 numSockets;         /* highest registered descriptor + 1, or 0 */
  volatile zoxqm_bool inSelect; /* the IO thread is inside its wait */
  volatile zoxqm_u32 selectSeq; /* counts the IO thread's returns from its wait */
  _zoxqmIoWakeup ioWakeup;
  /* The timer thread is in its wait, or on its way there (set and cleared
   * under the lock). It waits for timerWake, queue 3's wake descriptor (an
   * eventfd; owned by the queue's record, -1 once the manager stops): a
   * write ends the wait, or the next one when it comes first. */
  volatile zoxqm_bool inTimerWait;
  int timerWake;
  ___zoxqmThread* io_thread;
  ___zoxqmThread* timer_thread;
  ___zoxqmThread* timer_leap_thread;
  int leapWriteSock; /* -1 when none */
  /* Registered read events marked direct (under the lock; read without). */
  volatile zoxqm_u32 directCount;
} __zoxqmEvm;

/* Starts the event manager: queues 2 and 3, the IO wakeup, the IO, timer
 * and clock-leap threads; installs the event layer's timer and IO
 * operations. Called under the library lock by library open. The status of
 * the first failure, after undoing the rest (ZOXQM_NO_MEMORY for memory). */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_Init(void);
/* Stops the threads (joining them, never the calling thread), destroys
 * queues 2 and 3, drops every armed timer and registered IO event.
 * ZOXQM_OK. */
zoxqm_status _zoxqmEvm_Destroy(void);
/* True while the event manager runs. */
zoxqm_bool _zoxqmEvm_IsRunning(void);
/* True on the event manager's IO or timer thread: code that those threads
 * run must never wait for something only they can bring about. */
zoxqm_bool _zoxqmEvm_IsManagerThread(void);

/* Arms a timer at now + interval. ZOXQM_NOT_INITIALIZED; ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_AddTimer(_zoxqmEvent event);
/* Places a timer whose expire is already set (the dispatcher re-arming a
 * fired timer); a destroyed event is not placed. ZOXQM_NOT_INITIALIZED;
 * ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_PlaceTimer(_zoxqmEvent event);
/* Takes an armed timer out; ZOXQM_INVALID_ARG when not armed (fired, not
 * yet dispatched). */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_RemoveTimer(_zoxqmEvent event);
/* New interval from now: an armed timer is re-armed; a fired one gets its
 * next expire, used when the dispatcher places it again. ZOXQM_NOT_INITIALIZED; ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_ResetTimer(_zoxqmEvent event, zoxqm_f64 interval);

/* Registers an IO event (one reference). The first registration tests the
 * descriptor: ZOXQM_INVALID_IO_SOURCE when it is not open (remembered), and
 * also when the set already holds an event for it; ZOXQM_INVALID_IO_CONDITION
 * bad condition; ZOXQM_SOCKET_LIMIT descriptor above ZOXQM_EVM_MAX_DESCRIPTOR;
 * a destroyed event is not registered (ZOXQM_OK); ZOXQM_NOT_INITIALIZED. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_AddIO(_zoxqmEvent event);
/* Unregisters it and drops its reference; returns once the IO thread is
 * out of every wait on it, so the caller may close the descriptor at once.
 * ZOXQM_INVALID_EVENT when not registered; ZOXQM_INVALID_IO_CONDITION; ZOXQM_NOT_INITIALIZED. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvm_RemoveIO(_zoxqmEvent event);
/* Wakes the IO thread out of its wait. */
void _zoxqmEvm_KickIOThread(void);

/* Direct reads. A read event of queue 2 marked direct may also be watched
 * by a dispatching thread that is about to sleep on its own queue; when it
 * fires there, that thread runs its callback as the IO thread would (the
 * stream it reads delivers to its listeners' queues) and then finds what
 * came for it without waiting to be woken: one thread hand-over less on
 * the way from the socket to the application's callback. The IO thread
 * keeps watching the descriptor as well, so nothing depends on a
 * dispatcher coming back. */
/* Marks a registered read event of queue 2 direct. ZOXQM_INVALID_EVENT when
 * it is not registered, or not a read event of queue 2. */
zoxqm_status _zoxqmEvm_SetDirectRead(_zoxqmEvent event);
/* True while any direct read event is registered (a hint, read unlocked). */
zoxqm_bool _zoxqmEvm_HasDirectReads(void);
/* Waits until `wakeFd` is readable, `deadline` (monotonic seconds; < 0:
 * none) passes, or a direct read event that feeds `queue` (its callback
 * last posted there) and that no other thread watches fires; a fired one's
 * callback then runs on the calling thread. With `ownIo`, the IO events made on
 * `queue` after _zoxqmQueue_WatchOwnIO (any condition; the first
 * ZOXQM_EVM_OWN_IO_MAX of them) are watched as well: one that fires is posted to `queue` and taken
 * out of its set, as the IO thread would, before this returns. Returns ZOXQM_TIMEOUT past the
 * deadline, ZOXQM_NOT_INITIALIZED when the manager stopped, else ZOXQM_OK. *woken: `wakeFd` was
 * found readable (the caller empties it); *busy: a callback found its stream being read by another
 * thread (_zoxqmEvm_NoteDirectBusy), which is about to post what it read. */
zoxqm_status _zoxqmEvm_WaitDirect(int wakeFd, zoxqmQueue queue, zoxqm_bool ownIo,
                                  zoxqm_f64 deadline, zoxqm_bool* woken, zoxqm_bool* busy);
/* Called by a direct read's callback that found its stream being read by
 * another thread. */
void _zoxqmEvm_NoteDirectBusy(void);
/* A zeroed descriptor bit mask of (n + 63) / 64 64-bit words; free() it.
 * NULL without memory. */
zoxqm_u64* _zoxqmEvm_CreateSet(zoxqm_u32 n);

/* The process's event manager record (for the library's own threads and
 * tests; guarded by its lock). */
__zoxqmEvm* _zoxqmEvm_Get(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_EVM_H */
