// Event manager: IO events and the IO thread.
//
// Three sets (read, write, exception) hold the registered IO events ordered
// by descriptor, one per descriptor and condition. The IO thread dispatches
// queue 2, then waits in poll() on every registered descriptor (10 s at
// most; 0.1 s while the IO wakeup is down). Each pass polls a snapshot of
// the sets whose events it holds references to; a ready entry is posted
// only if that same event is still registered, so an event removed during
// the wait, whose descriptor number the kernel may already have handed to
// another socket, never receives that socket's readiness. An event on a
// queue other than 2 leaves its set when it fires and is registered again
// by the dispatcher after its callback ran.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "libqm/lib_hooks.h"
#include "libqm/platform/mono_wait.hpp"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm_internal.hpp"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/rt_lock.hpp"

using zoxqm::evm::g_evm;
using zoxqm::evm::Running;
using zoxqm::rt::MutexHold;

namespace {

int CompareSource(const void* a, const void* b) {
  const int fa = static_cast<const __zoxqmEvent*>(a)->spec.io.source;
  const int fb = static_cast<const __zoxqmEvent*>(b)->spec.io.source;
  return fa < fb ? -1 : (fa > fb ? 1 : 0);
}

_zoxqmDpa* SetFor(zoxqm_u32 condition) {
  switch (condition) {
    case ZOXQM_IO_READ:
      return &g_evm.readSet;
    case ZOXQM_IO_WRITE:
      return &g_evm.writeSet;
    case ZOXQM_IO_EXCEPTION:
      return &g_evm.exceptionSet;
    default:
      return nullptr;
  }
}

bool DescriptorOpen(int fd) { return fd >= 0 && (fcntl(fd, F_GETFD) != -1 || errno != EBADF); }

// Lock held: the index of exactly this event in its set, or -1.
zoxqm_i32 IndexOf(_zoxqmDpa set, _zoxqmEvent ev) {
  if (set == nullptr) return -1;
  const zoxqm_i32 i = _zoxqmDpa_FindOrdered(set, ev, CompareSource);
  return i >= 0 && set->a[i] == ev ? i : -1;
}

void RecomputeNumSockets() {
  int top = -1;
  for (_zoxqmDpa set : {g_evm.readSet, g_evm.writeSet, g_evm.exceptionSet})
    if (set != nullptr && set->nU > 0) {
      const int fd = static_cast<_zoxqmEvent>(set->a[set->nU - 1])->spec.io.source;
      if (fd > top) top = fd;
    }
  g_evm.numSockets = top + 1;
}

// Lock held: takes the event out of its set and drops the set's reference.
zoxqm_status RemoveLocked(_zoxqmEvent ev) {
  _zoxqmDpa* set = SetFor(ev->spec.io.condition);
  if (set == nullptr) return ZOXQM_INVALID_IO_CONDITION;
  const zoxqm_i32 i = IndexOf(*set, ev);
  if (i < 0) return ZOXQM_INVALID_EVENT;
  _zoxqmDpa_RemoveIndexOrdered(*set, i);
  RecomputeNumSockets();
  if (ev->spec.io.direct) __atomic_sub_fetch(&g_evm.directCount, 1u, __ATOMIC_RELAXED);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  return ZOXQM_OK;
}

// The poll snapshot of one pass; owned by the IO thread.
struct PollSet {
  struct pollfd* fds = nullptr;
  _zoxqmEvent* evs = nullptr;
  zoxqm_u32 n = 0;
  zoxqm_u32 cap = 0;

  ~PollSet() {
    free(fds);
    free(evs);
  }
  bool Reserve(zoxqm_u32 want) {
    if (want <= cap) return true;
    zoxqm_u32 c = cap == 0 ? 16 : cap;
    while (c < want) c *= 2;
    auto* f = static_cast<struct pollfd*>(realloc(fds, c * sizeof(*fds)));
    if (f == nullptr) return false;
    fds = f;
    auto* e = static_cast<_zoxqmEvent*>(realloc(evs, c * sizeof(*evs)));
    if (e == nullptr) return false;
    evs = e;
    cap = c;
    return true;
  }
  // Lock held: every registered event, each with a reference of ours.
  bool Build() {
    const zoxqm_u32 total = g_evm.readSet->nU + g_evm.writeSet->nU + g_evm.exceptionSet->nU;
    if (!Reserve(total)) return false;
    n = 0;
    const struct {
      _zoxqmDpa set;
      short events;
    } sets[] = {{g_evm.readSet, POLLIN}, {g_evm.writeSet, POLLOUT}, {g_evm.exceptionSet, POLLPRI}};
    for (const auto& s : sets)
      for (zoxqm_u32 i = 0; i < s.set->nU; ++i) {
        auto ev = static_cast<_zoxqmEvent>(s.set->a[i]);
        _zoxqmObjectId_Retain(ev);
        fds[n] = {ev->spec.io.source, s.events, 0};
        evs[n++] = ev;
      }
    return true;
  }
  void ReleaseAll() {
    for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmObjectId_ReleaseEx(evs[i], ZOXQM_FALSE);
    n = 0;
  }
};

bool Ready(zoxqm_u32 condition, short revents) {
  switch (condition) {
    case ZOXQM_IO_READ:
      return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    case ZOXQM_IO_WRITE:
      return (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    default:
      return (revents & POLLPRI) != 0;
  }
}

void ReportPollError(int err) { fprintf(stderr, "select error: %d (%s)\n", err, strerror(err)); }

// Lock held: whether the event is still in its set (a callback or a destroy
// may have taken it out since the pass began).
bool StillWatched(_zoxqmEvent ev) {
  _zoxqmDpa* set = SetFor(ev->spec.io.condition);
  return set != nullptr && IndexOf(*set, ev) >= 0;
}

// Lock held: posts what the pass found ready.
void HandleResults(PollSet& ps) {
  bool badReported = false;
  for (zoxqm_u32 i = 0; i < ps.n; ++i) {
    const short re = ps.fds[i].revents;
    if (re == 0) continue;
    _zoxqmEvent ev = ps.evs[i];
    if (!StillWatched(ev)) continue;
    if ((re & POLLNVAL) != 0) {
      // Closed behind our back: the event is told once and not watched again.
      if (!badReported) ReportPollError(EBADF);
      badReported = true;
      ev->spec.io.isValid = ZOXQM_FALSE;
      RemoveLocked(ev);
      if (ev->queue != 0) (void)_zoxqmEvent_Post(ev);  // its queue may be gone
      continue;
    }
    if (!Ready(ev->spec.io.condition, re)) continue;
    if (_zoxqmEvent_Post(ev) == ZOXQM_OK && ev->queue != ZOXQM_EVM_IO_QUEUE)
      RemoveLocked(ev);  // watched again once its callback has run
  }
}

bool DrainIoQueue(_zoxqmQueue q) {
  for (;;) {
    const zoxqm_status s = _zoxqmQueue_Dispatch(q, 0);
    if (s == ZOXQM_OK) continue;
    return s == ZOXQM_TIMEOUT;
  }
}

void SignalWakeup() {
  _zoxqmIoWakeup w = nullptr;
  {
    MutexHold lock(g_evm.lock);
    w = g_evm.ioWakeup;
  }
  _zoxqmIoWakeup_Signal(w);
}

// Lock held: wakes the dispatcher that watches `ev` directly, if one does
// (its wake descriptor is valid while the claim is held). True when one
// does.
bool KickDirectWatcher(_zoxqmEvent ev) {
  if (ev->spec.io.directClaim != 1) return false;
  const uint64_t one = 1;
  while (write(ev->spec.io.directWake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

thread_local bool tl_directBusy = false;

// Most read events one waiting dispatcher watches at once.
constexpr zoxqm_u32 kDirectMax = 8;

}  // namespace

namespace zoxqm::evm {

void* IoThread(void*) {
  MarkManagerThread();
  if (const QmLibraryHooks* hooks = qmlibHooks(); hooks != nullptr && hooks->threadStart)
    hooks->threadStart();
  const zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> q(ZOXQM_EVM_IO_QUEUE, false);
  if (!q) return nullptr;
  PollSet ps;
  while (Running() && DrainIoQueue(q.get())) {
    // The wakeup's lock is never taken under the event manager's lock.
    _zoxqmIoWakeup w = g_evm.ioWakeup;
    bool hasWake = _zoxqmIoWakeup_HasReadEvent(w) != 0;
    if (!hasWake && Running()) hasWake = _zoxqmIoWakeup_Restart(w) == ZOXQM_OK;
    MutexHold lock(g_evm.lock);
    if (!Running()) break;
    if (g_evm.numSockets <= 0 || !ps.Build()) {
      lock.unlock();
      _zoxqm_Sleep(hasWake ? 1.0 : 0.1);
      continue;
    }
    __atomic_store_n(&g_evm.inSelect, ZOXQM_TRUE, __ATOMIC_RELEASE);
    lock.unlock();
    const int rc = poll(ps.fds, ps.n, hasWake ? 10000 : 100);
    const int err = errno;
    __atomic_store_n(&g_evm.inSelect, ZOXQM_FALSE, __ATOMIC_RELEASE);
    __atomic_add_fetch(&g_evm.selectSeq, 1, __ATOMIC_ACQ_REL);
    lock.lock();
    if (!Running()) {
      ps.ReleaseAll();
      break;
    }
    if (rc < 0 && err != EINTR) {
      ReportPollError(err);
      if (err == ENETDOWN) {
        lock.unlock();
        _zoxqm_Sleep(1.0);
        lock.lock();
      }
    } else if (rc > 0) {
      HandleResults(ps);
    }
    ps.ReleaseAll();
  }
  return nullptr;
}

}  // namespace zoxqm::evm

extern "C" {

zoxqm_status _zoxqmEvm_AddIO(_zoxqmEvent event) {
  if (event == nullptr) return ZOXQM_INVALID_EVENT;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  _zoxqmIoWakeup wakeup = nullptr;
  {
    MutexHold lock(g_evm.lock);
    if (!Running()) return ZOXQM_NOT_INITIALIZED;
    auto& io = event->spec.io;
    if (!io.validityChecked) {
      io.isValid = DescriptorOpen(io.source) ? ZOXQM_TRUE : ZOXQM_FALSE;
      io.validityChecked = ZOXQM_TRUE;
    }
    if (!io.isValid) return ZOXQM_INVALID_IO_SOURCE;
    _zoxqmDpa* set = SetFor(io.condition);
    if (set == nullptr) return ZOXQM_INVALID_IO_CONDITION;
    if (_zoxqmDpa_FindOrdered(*set, event, CompareSource) >= 0) return ZOXQM_INVALID_IO_SOURCE;
    if (io.source > ZOXQM_EVM_MAX_DESCRIPTOR) return ZOXQM_SOCKET_LIMIT;
    {
      // A destroy between firing and re-registration: nothing to watch.
      MutexHold ev(event->obj.lock);
      if (_zoxqmObjectId_IsInvalid(event)) return ZOXQM_OK;
    }
    if (!_zoxqmDpa_AddOrdered(*set, event, CompareSource)) return ZOXQM_NO_MEMORY;
    _zoxqmObjectId_Retain(event);
    if (io.direct) __atomic_add_fetch(&g_evm.directCount, 1u, __ATOMIC_RELAXED);
    if (io.source + 1 > g_evm.numSockets) g_evm.numSockets = io.source + 1;
    if (__atomic_load_n(&g_evm.inSelect, __ATOMIC_ACQUIRE)) wakeup = g_evm.ioWakeup;
  }
  _zoxqmIoWakeup_Signal(wakeup);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmEvm_RemoveIO(_zoxqmEvent event) {
  if (event == nullptr) return ZOXQM_INVALID_EVENT;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  zoxqm_u32 seq = 0;
  _zoxqmIoWakeup wakeup = nullptr;
  bool watched = false;
  {
    MutexHold lock(g_evm.lock);
    if (!Running()) return ZOXQM_NOT_INITIALIZED;
    const zoxqm_status s = RemoveLocked(event);
    if (s != ZOXQM_OK) return s;
    watched = KickDirectWatcher(event);
    if (__atomic_load_n(&g_evm.inSelect, __ATOMIC_ACQUIRE)) {
      seq = __atomic_load_n(&g_evm.selectSeq, __ATOMIC_ACQUIRE);
      wakeup = g_evm.ioWakeup;
    }
  }
  // Likewise out of a waiting dispatcher's poll().
  if (watched)
    while (__atomic_load_n(&event->spec.io.directClaim, __ATOMIC_ACQUIRE) == 1 && Running())
      _zoxqm_Sleep(0.0001);
  if (wakeup == nullptr) return ZOXQM_OK;
  // The caller may close the descriptor once the IO thread has left the
  // poll() that still watches it.
  _zoxqmIoWakeup_Signal(wakeup);
  while (__atomic_load_n(&g_evm.inSelect, __ATOMIC_ACQUIRE) &&
         __atomic_load_n(&g_evm.selectSeq, __ATOMIC_ACQUIRE) == seq && Running())
    _zoxqm_Sleep(0.001);
  return ZOXQM_OK;
}

void _zoxqmEvm_KickIOThread(void) {
  if (g_evm.lock == nullptr) return;
  SignalWakeup();
}

zoxqm_status _zoxqmEvm_SetDirectRead(_zoxqmEvent event) {
  if (event == nullptr || g_evm.lock == nullptr) return ZOXQM_INVALID_EVENT;
  MutexHold lock(g_evm.lock);
  if (event->queue != ZOXQM_EVM_IO_QUEUE || event->spec.io.condition != ZOXQM_IO_READ ||
      !StillWatched(event))
    return ZOXQM_INVALID_EVENT;
  if (!event->spec.io.direct) {
    __atomic_store_n(&event->spec.io.direct, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&g_evm.directCount, 1u, __ATOMIC_RELAXED);
  }
  return ZOXQM_OK;
}

zoxqm_bool _zoxqmEvm_HasDirectReads(void) {
  return __atomic_load_n(&g_evm.directCount, __ATOMIC_RELAXED) != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

void _zoxqmEvm_NoteDirectBusy(void) { tl_directBusy = true; }

zoxqm_status _zoxqmEvm_WaitDirect(int wakeFd, zoxqmQueue queue, zoxqm_f64 deadline,
                                  zoxqm_bool* woken, zoxqm_bool* busy) {
  *woken = ZOXQM_FALSE;
  *busy = ZOXQM_FALSE;
  struct pollfd fds[1 + kDirectMax];
  _zoxqmEvent evs[kDirectMax];
  zoxqm_u32 n = 0;
  fds[0] = {wakeFd, POLLIN, 0};
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  {
    MutexHold lock(g_evm.lock);
    if (!Running()) return ZOXQM_NOT_INITIALIZED;
    const _zoxqmDpa set = g_evm.readSet;
    for (zoxqm_u32 i = 0; set != nullptr && i < set->nU && n < kDirectMax; ++i) {
      auto ev = static_cast<_zoxqmEvent>(set->a[i]);
      _zoxqmIORec& io = ev->spec.io;
      if (!io.direct || io.directClaim != 0 ||
          __atomic_load_n(&io.directQueue, __ATOMIC_RELAXED) != queue)
        continue;
      __atomic_store_n(&io.directClaim, 1, __ATOMIC_RELEASE);
      io.directWake = wakeFd;
      _zoxqmObjectId_Retain(ev);
      fds[1 + n] = {io.source, POLLIN, 0};
      evs[n++] = ev;
    }
  }
  struct timespec ts {};
  struct timespec* limit = nullptr;
  if (deadline >= 0) {
    const double left = deadline - zoxqm::mono::Now();
    if (left > 0) {
      ts.tv_sec = static_cast<time_t>(left);
      ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    }
    limit = &ts;
  }
  const int rc = ppoll(fds, 1 + n, limit, nullptr);
  if (rc > 0 && (fds[0].revents & POLLIN) != 0) *woken = ZOXQM_TRUE;
  _zoxqmEvent fired[kDirectMax];
  zoxqm_u32 nFired = 0;
  {
    MutexHold lock(g_evm.lock);
    for (zoxqm_u32 i = 0; i < n; ++i) {
      _zoxqmEvent ev = evs[i];
      const short re = fds[1 + i].revents;
      // Only an event still registered: a removed one's descriptor may be
      // another socket's by now. Errors are left to the IO thread.
      const bool fire = rc > 0 && (re & POLLNVAL) == 0 && Ready(ZOXQM_IO_READ, re) &&
                        StillWatched(ev) && Running();
      __atomic_store_n(&ev->spec.io.directClaim, fire ? 2 : 0, __ATOMIC_RELEASE);
      if (fire) fired[nFired++] = ev;
    }
  }
  tl_directBusy = false;
  for (zoxqm_u32 i = 0; i < nFired; ++i) _zoxqmQueue_RunFiredIO(fired[i]);
  if (nFired > 0) {
    MutexHold lock(g_evm.lock);
    for (zoxqm_u32 i = 0; i < nFired; ++i)
      __atomic_store_n(&fired[i]->spec.io.directClaim, 0, __ATOMIC_RELEASE);
  }
  for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmObjectId_ReleaseEx(evs[i], ZOXQM_FALSE);
  // Another thread reads that stream: what it reads is about to be posted.
  *busy = tl_directBusy ? ZOXQM_TRUE : ZOXQM_FALSE;
  tl_directBusy = false;
  if (!Running()) return ZOXQM_NOT_INITIALIZED;
  if (deadline >= 0 && !(deadline > zoxqm::mono::Now())) return ZOXQM_TIMEOUT;
  return ZOXQM_OK;
}

}  // extern "C"
