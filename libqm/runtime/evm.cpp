// Event manager: start and stop, the timer thread and the clock-leap thread.
//
// Design: one record per process under one recursive lock. Timers live in a
// list ordered by deadline (evm_timer.cpp); the timer thread dispatches
// queue 3, then runs a pass that waits for the earliest deadline (at most 60
// s) and posts at most 32 due timers, each after the lock is released. The
// wait is on queue 3's wake descriptor: a timer placed before the earliest
// writes it, and so does the first post to queue 3 from another thread
// while the thread waits. Such a post comes with a queue's lock held, which
// ranks below the manager's, so it could not take the lock to signal a
// condition: before this, it waited for the next deadline, up to 60 s. A
// fired timer is out of the list until the dispatcher places it again, so a
// timer whose queue is not dispatched stops firing. IO events and the IO
// thread are in evm_io.cpp. Deadlines are on the monotonic clock; the
// clock-leap rules stay in force for that clock and are harmless there.
#include "libqm/runtime/evm.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "libqm/platform/mono_wait.hpp"
#include "libqm/platform/sockpair.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm_internal.hpp"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/rt_lock.hpp"

using zoxqm::rt::MutexHold;

namespace zoxqm::evm {

__zoxqmEvm g_evm = {};

bool Running() { return __atomic_load_n(&g_evm.running, __ATOMIC_ACQUIRE) != 0; }

double ClockNow() { return mono::Now(); }

thread_local bool tl_managerThread = false;

void MarkManagerThread() { tl_managerThread = true; }

}  // namespace zoxqm::evm

using namespace zoxqm::evm;

namespace {

bool EventInvalid(_zoxqmEvent ev) {
  _zoxqmObjectId_Lock(ev);
  const bool invalid = _zoxqmObjectId_IsInvalid(ev) != 0;
  _zoxqmObjectId_Unlock(ev);
  return invalid;
}

// Lock held: ends the timer thread's wait, or its next one when it is not
// in it yet (the descriptor keeps the write until it is read).
void KickTimerThread() {
  const int fd = g_evm.timerWake;
  if (fd < 0) return;
  const uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Lock held. Places and wakes the timer thread when the new timer is the
// earliest.
zoxqm_status PlaceLocked(_zoxqmEvent ev) {
  zoxqm_bool earliest = ZOXQM_FALSE;
  const zoxqm_status s = _zoxqmEvmTimers_Place(&g_evm.timers, ev, &earliest);
  if (s == ZOXQM_OK && earliest && g_evm.inTimerWait) KickTimerThread();
  return s;
}

// Waits until `fd` is readable or `seconds` passed. False when the time
// ran out; true when woken (an interrupted wait counts: the pass starts
// over with the clock read afresh).
bool WaitForWake(int fd, double seconds) {
  struct pollfd p = {fd, POLLIN, 0};
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(std::floor(seconds));
  ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  return ppoll(&p, 1, &ts, nullptr) != 0;
}

// One timer pass (timer thread, whose queue is `q`).
void ProcessTimers(_zoxqmQueue q) {
  _zoxqmEvent due[ZOXQM_EVM_MAX_EXPIRE_PER_PASS];
  zoxqm_u32 n = 0;
  {
    MutexHold lock(g_evm.lock);
    if (!Running()) return;
    double now = _zoxqmEvmTimers_LeapCheck(&g_evm.timers, ClockNow());
    const double wait = _zoxqmEvmTimers_WaitTime(&g_evm.timers, now);
    if (wait > 0) {
      __atomic_store_n(&g_evm.inTimerWait, ZOXQM_TRUE, __ATOMIC_RELEASE);
      // Said before the last look at the queue, as a poster pushes before
      // it looks for a waiter: either it writes the descriptor or this
      // sees its post.
      __atomic_store_n(&q->pollWaiter, 1u, __ATOMIC_SEQ_CST);
      const int fd = g_evm.timerWake;
      bool woken = _zoxqmQueue_HasPosted(q) != ZOXQM_FALSE;
      if (!woken) {
        lock.unlock();
        woken = WaitForWake(fd, wait);
        lock.lock();
      }
      __atomic_store_n(&q->pollWaiter, 0u, __ATOMIC_SEQ_CST);
      __atomic_store_n(&g_evm.inTimerWait, ZOXQM_FALSE, __ATOMIC_RELEASE);
      if (woken) {
        uint64_t drained;
        (void)!read(fd, &drained, sizeof drained);  // a read empties an eventfd
        // After the read: a mark still set stands for a write not yet
        // read, and the queue is drained before the next wait.
        __atomic_store_n(&q->kicked, 0u, __ATOMIC_SEQ_CST);
      }
      if (!Running()) return;
      // A woken wait keeps the time read before it.
      if (!woken) now += wait;
    }
    n = _zoxqmEvmTimers_TakeDue(&g_evm.timers, now, due, ZOXQM_EVM_MAX_EXPIRE_PER_PASS);
  }
  for (zoxqm_u32 i = 0; i < n; ++i) {
    // A timer destroyed or whose queue went meanwhile fires no more; without
    // memory this firing is lost and the next comes at its time. A firing
    // on the IO queue wakes the IO thread by itself.
    (void)_zoxqmEvent_Post(due[i]);
    _zoxqmObjectId_ReleaseEx(due[i], ZOXQM_FALSE);
  }
}

// Dispatches `queue` without waiting until it is empty. False when the
// queue is gone.
bool DrainQueue(_zoxqmQueue q) {
  for (;;) {
    const zoxqm_status s = _zoxqmQueue_Dispatch(q, 0);
    if (s == ZOXQM_OK) continue;
    return s == ZOXQM_TIMEOUT;
  }
}

void* TimerThread(void*) {
  MarkManagerThread();
  const zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> q(ZOXQM_EVM_TIMER_QUEUE, false);
  if (!q) return nullptr;
  while (Running() && DrainQueue(q.get())) ProcessTimers(q.get());
  return nullptr;
}

void* LeapThread(void*) {
  int readSock = -1;
  {
    MutexHold lock(g_evm.lock);
    int w = -1;
    if (!Running() || _zoxqmSocketPair_Create(&readSock, &w) != ZOXQM_OK) return nullptr;
    g_evm.leapWriteSock = w;
  }
  while (Running()) {
    struct pollfd p = {readSock, POLLIN, 0};
    poll(&p, 1, 10000);
    const double now = ClockNow();
    MutexHold lock(g_evm.lock);
    if (!Running()) break;
    const auto& t = g_evm.timers;
    if (t.last_now_set && std::fabs(now - t.last_now) >= ZOXQM_EVM_CLOCK_LEAP && g_evm.inTimerWait)
      KickTimerThread();  // the next pass corrects
  }
  MutexHold lock(g_evm.lock);
  close(readSock);
  if (g_evm.leapWriteSock >= 0) close(g_evm.leapWriteSock);
  g_evm.leapWriteSock = -1;
  return nullptr;
}

// The event layer's view of timers and IO events.
zoxqm_status OpAddTimer(_zoxqmEvent ev) { return _zoxqmEvm_AddTimer(ev); }
// A timer or IO event that is not armed has nothing to take out.
void OpRemoveTimer(_zoxqmEvent ev) { (void)_zoxqmEvm_RemoveTimer(ev); }
zoxqm_status OpResetTimer(_zoxqmEvent ev, zoxqm_f64 interval) {
  return _zoxqmEvm_ResetTimer(ev, interval);
}
zoxqm_status OpAddIO(_zoxqmEvent ev) { return _zoxqmEvm_AddIO(ev); }
void OpRemoveIO(_zoxqmEvent ev) { (void)_zoxqmEvm_RemoveIO(ev); }

const _zoxqmEventSourceOps kSourceOps = {OpAddTimer, OpRemoveTimer, OpResetTimer, OpAddIO,
                                         OpRemoveIO};

// Lock held (start): gives queue 3 the wake descriptor its thread waits
// on. False without one.
bool MakeTimerWake() {
  const zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> q(ZOXQM_EVM_TIMER_QUEUE, false);
  if (!q) return false;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  // Closed with the queue record, which posters hold while they write.
  __atomic_store_n(&q->pollWake, fd, __ATOMIC_RELAXED);
  g_evm.timerWake = fd;
  return true;
}

zoxqm_status StartThread(___zoxqmThread** out, _zoxqmThreadEntry fn) {
  return _zoxqmThread_Create(out, fn, nullptr) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

}  // namespace

extern "C" {

__zoxqmEvm* _zoxqmEvm_Get(void) { return &g_evm; }

zoxqm_bool _zoxqmEvm_IsRunning(void) { return Running() ? ZOXQM_TRUE : ZOXQM_FALSE; }

// Without the manager's lock: a dispatcher asks with its queue locked,
// while the IO thread posts to that queue with the manager's lock held.
zoxqm_bool _zoxqmEvm_IsManagerThread(void) {
  return zoxqm::evm::tl_managerThread ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_status _zoxqmEvm_Init(void) {
  if (g_evm.lock == nullptr && _zoxqmMutex_Create(&g_evm.lock) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  _zoxqmEvent_SetSourceOps(&kSourceOps);
  zoxqm_status s = ZOXQM_OK;
  {
    MutexHold lock(g_evm.lock);
    if (Running()) return ZOXQM_OK;
    g_evm.leapWriteSock = -1;
    g_evm.timerWake = -1;
    g_evm.numSockets = 0;
    g_evm.timers.last_now_set = ZOXQM_FALSE;
    __atomic_store_n(&g_evm.running, ZOXQM_TRUE, __ATOMIC_RELEASE);
    g_evm.timers.timers = _zoxqmDpa_Create(16);
    g_evm.readSet = _zoxqmDpa_Create(16);
    g_evm.writeSet = _zoxqmDpa_Create(8);
    g_evm.exceptionSet = _zoxqmDpa_Create(4);
    if (g_evm.timers.timers == nullptr || g_evm.readSet == nullptr || g_evm.writeSet == nullptr ||
        g_evm.exceptionSet == nullptr)
      s = ZOXQM_NO_MEMORY;
    if (s == ZOXQM_OK)
      s = _zoxqmQueue_CreateInternal(nullptr, ZOXQM_EVM_IO_QUEUE, "Event Manager IO Queue");
    if (s == ZOXQM_OK)
      s = _zoxqmQueue_CreateInternal(nullptr, ZOXQM_EVM_TIMER_QUEUE, "Event Manager Timer Queue");
    if (s == ZOXQM_OK && !MakeTimerWake()) s = ZOXQM_NO_MEMORY;
    if (s == ZOXQM_OK) s = _zoxqmIoWakeup_Create(&g_evm.ioWakeup, nullptr, nullptr, nullptr);
    if (s == ZOXQM_OK) s = StartThread(&g_evm.io_thread, zoxqm::evm::IoThread);
    if (s == ZOXQM_OK) s = StartThread(&g_evm.timer_thread, TimerThread);
    if (s == ZOXQM_OK) s = StartThread(&g_evm.timer_leap_thread, LeapThread);
  }
  if (s != ZOXQM_OK) _zoxqmEvm_Destroy();
  return s;
}

zoxqm_status _zoxqmEvm_Destroy(void) {
  if (g_evm.lock == nullptr) return ZOXQM_OK;
  _zoxqmIoWakeup wakeup = nullptr;
  {
    MutexHold lock(g_evm.lock);
    __atomic_store_n(&g_evm.running, ZOXQM_FALSE, __ATOMIC_RELEASE);
    wakeup = g_evm.ioWakeup;
    // The timer thread holds queue 3's record, and with it the descriptor,
    // until it has seen this; nothing else writes it once stopped.
    KickTimerThread();
    g_evm.timerWake = -1;
    if (g_evm.leapWriteSock >= 0) {
      const char c = '*';
      (void)!write(g_evm.leapWriteSock, &c, 1);
    }
  }
  // The wakeup's lock is never taken under the event manager's.
  _zoxqmIoWakeup_Signal(wakeup);
  zoxqmQueue_DestroyEx(ZOXQM_EVM_IO_QUEUE, nullptr, nullptr);
  zoxqmQueue_DestroyEx(ZOXQM_EVM_TIMER_QUEUE, nullptr, nullptr);
  for (___zoxqmThread** t : {&g_evm.io_thread, &g_evm.timer_thread, &g_evm.timer_leap_thread}) {
    if (*t == nullptr) continue;
    if (_zoxqmThread_IsCurrentThread(*t))
      _zoxqmThread_Detach(*t);
    else
      _zoxqmThread_Join(*t);
    _zoxqmThread_Destroy(*t);
    *t = nullptr;
  }
  // The wakeup's read event leaves the IO set through the event layer.
  g_evm.ioWakeup = nullptr;
  _zoxqmIoWakeup_Destroy(wakeup);
  MutexHold lock(g_evm.lock);
  _zoxqmEvmTimers_Clear(&g_evm.timers);
  for (_zoxqmDpa* set : {&g_evm.readSet, &g_evm.writeSet, &g_evm.exceptionSet}) {
    if (*set == nullptr) continue;
    for (zoxqm_u32 i = 0; i < (*set)->nU; ++i) _zoxqmObjectId_ReleaseEx((*set)->a[i], ZOXQM_FALSE);
    *set = _zoxqmDpa_Destroy(*set);
  }
  zoxqm::evm::ResetIoWatch();
  g_evm.numSockets = 0;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmEvm_AddTimer(_zoxqmEvent event) {
  if (event == nullptr) return ZOXQM_INVALID_ARG;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  MutexHold lock(g_evm.lock);
  if (!Running()) return ZOXQM_NOT_INITIALIZED;
  const double now = _zoxqmEvmTimers_LeapCheck(&g_evm.timers, ClockNow());
  event->spec.timer.expire = now + event->spec.timer.interval;
  return PlaceLocked(event);
}

zoxqm_status _zoxqmEvm_PlaceTimer(_zoxqmEvent event) {
  if (event == nullptr) return ZOXQM_INVALID_ARG;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  MutexHold lock(g_evm.lock);
  if (!Running()) return ZOXQM_NOT_INITIALIZED;
  // A timer destroyed since it fired stays out; its destroy found nothing
  // to remove.
  if (EventInvalid(event)) return ZOXQM_OK;
  return PlaceLocked(event);
}

zoxqm_status _zoxqmEvm_RemoveTimer(_zoxqmEvent event) {
  if (event == nullptr) return ZOXQM_INVALID_ARG;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  MutexHold lock(g_evm.lock);
  if (!Running()) return ZOXQM_NOT_INITIALIZED;
  return _zoxqmEvmTimers_Remove(&g_evm.timers, event);
}

zoxqm_status _zoxqmEvm_ResetTimer(_zoxqmEvent event, zoxqm_f64 interval) {
  if (event == nullptr) return ZOXQM_INVALID_ARG;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  MutexHold lock(g_evm.lock);
  {
    // The timer thread reads the interval under the manager's lock, the
    // event's getters under the event's: the new value is written under both.
    MutexHold ev(event->obj.lock);
    event->spec.timer.interval = interval;
  }
  if (!Running()) return ZOXQM_NOT_INITIALIZED;
  const double now = _zoxqmEvmTimers_LeapCheck(&g_evm.timers, ClockNow());
  if (_zoxqmEvmTimers_Remove(&g_evm.timers, event) == ZOXQM_OK) {
    event->spec.timer.expire = now + interval;
    return PlaceLocked(event);
  }
  // Fired and waiting in its queue: the dispatcher places it with this.
  event->spec.timer.expire = now + interval;
  return ZOXQM_OK;
}

zoxqm_u64* _zoxqmEvm_CreateSet(zoxqm_u32 n) {
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  return static_cast<zoxqm_u64*>(calloc(words == 0 ? 1 : words, sizeof(zoxqm_u64)));
}

}  // extern "C"
