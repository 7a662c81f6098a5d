// Event manager: IO events and the IO thread.
//
// Three sets (read, write, exception) hold the registered IO events ordered
// by descriptor, one per descriptor and condition. The IO thread dispatches
// queue 2, then waits in epoll_wait() (10 s at most; 0.1 s while the IO
// wakeup is down). Queue 2's wake descriptor is in the same interest list:
// the first post from another thread while the IO thread waits writes it
// (the queue's `kicked` mark spares the later ones), so a listener message
// or firing on that queue is dispatched at once, not at the wait's end. The kernel keeps the
// interest list, so a wait costs what is ready, not what is registered: a daemon with a thousand
// idle clients pays nothing for them on every request it serves.
//
// Each descriptor is registered once with the union of its conditions, one
// shot at a time: a reported descriptor is disabled until the IO thread has
// posted what it found and armed it again, which keeps poll()'s level
// semantics and means a registration the project lost track of (a file
// closed behind its back but kept open by a duplicate) reports once and
// never spins. Every registration carries a generation with the
// descriptor: a report from before the descriptor was taken out and
// registered again, whose number the kernel may have handed to another
// socket meanwhile, is dropped, and a report is posted only to an event
// still in its set. An event on a queue other than 2 leaves its set when it
// fires and is registered again by the dispatcher after its callback ran.
//
// The kernel drops a closed descriptor from the interest list silently, so
// the IO thread looks for closed registered descriptors at most once a
// second (and within a second of a kick): such an event is told once and
// not watched again. Descriptors the kernel cannot watch this way (regular
// files) are always ready, as poll() has them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// Lock held: the event registered for `fd` in `set`, or null.
_zoxqmEvent FindFd(_zoxqmDpa set, int fd) {
  if (set == nullptr) return nullptr;
  zoxqm_u32 lo = 0, hi = set->nU;
  while (lo < hi) {
    const zoxqm_u32 mid = lo + (hi - lo) / 2;
    const int at = static_cast<_zoxqmEvent>(set->a[mid])->spec.io.source;
    if (at == fd) return static_cast<_zoxqmEvent>(set->a[mid]);
    if (at < fd)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// ---- The kernel's interest list (under the manager's lock) ------------

enum class Watch : zoxqm_u8 {
  kNone,      // not in the interest list
  kArmed,     // in it, reporting
  kDisabled,  // in it, reported once and not armed again yet
};

struct FdWatch {
  zoxqm_u32 gen;  // counts registrations of this descriptor number
  Watch state;
  bool always;  // refused by epoll (a regular file): always ready
};

struct Interest {
  int epfd = -1;
  FdWatch* fds = nullptr;  // indexed by descriptor
  zoxqm_u32 cap = 0;
  zoxqm_u32 always = 0;  // descriptors marked always ready
  double lastSweep = 0;
  bool sweepPending = false;
  // The registered events made on queues that watch their own IO, in no
  // order: what a waiting dispatcher of such a queue looks through, rather
  // than every registered event (a daemon's thousand clients).
  _zoxqmDpa own = nullptr;
};

Interest g_interest;

bool ReserveWatch(int fd) {
  const auto want = static_cast<zoxqm_u32>(fd) + 1;
  if (want <= g_interest.cap) return true;
  zoxqm_u32 c = g_interest.cap == 0 ? 256 : g_interest.cap;
  while (c < want) c *= 2;
  auto* f = static_cast<FdWatch*>(realloc(g_interest.fds, c * sizeof(FdWatch)));
  if (f == nullptr) return false;
  memset(f + g_interest.cap, 0, (c - g_interest.cap) * sizeof(FdWatch));
  g_interest.fds = f;
  g_interest.cap = c;
  return true;
}

uint64_t Tag(int fd, zoxqm_u32 gen) {
  return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(fd);
}

// The tag of queue 2's wake descriptor in the interest list: no
// registration's (descriptor numbers are never negative).
constexpr uint64_t kQueueWakeTag = ~uint64_t{0};

// Lock held: the conditions registered for `fd`.
uint32_t WantedFor(int fd) {
  uint32_t want = 0;
  if (FindFd(g_evm.readSet, fd) != nullptr) want |= EPOLLIN;
  if (FindFd(g_evm.writeSet, fd) != nullptr) want |= EPOLLOUT;
  if (FindFd(g_evm.exceptionSet, fd) != nullptr) want |= EPOLLPRI;
  return want;
}

// Lock held: makes the kernel watch `fd` for what its events ask (armed),
// or not at all. 0, or the errno of the refusal (EBADF: not open).
int SyncFd(int fd) {
  if (fd < 0 || static_cast<zoxqm_u32>(fd) >= g_interest.cap) return EBADF;
  FdWatch& w = g_interest.fds[fd];
  const uint32_t want = WantedFor(fd);
  if (w.always) {
    if (want == 0) {
      w.always = false;
      --g_interest.always;
    }
    return 0;
  }
  if (want == 0) {
    // A disabled registration reports nothing: left for the next arming
    // (or for the kernel to drop when the descriptor is closed).
    if (w.state == Watch::kArmed) {
      (void)epoll_ctl(g_interest.epfd, EPOLL_CTL_DEL, fd, nullptr);
      w.state = Watch::kNone;
    }
    return 0;
  }
  struct epoll_event e {};
  e.events = want | EPOLLONESHOT;
  if (w.state != Watch::kNone) {
    e.data.u64 = Tag(fd, w.gen);
    if (epoll_ctl(g_interest.epfd, EPOLL_CTL_MOD, fd, &e) == 0) {
      w.state = Watch::kArmed;
      return 0;
    }
    // The descriptor was closed (and maybe its number reused) since it
    // was registered: the kernel forgot it, so it is registered anew.
    if (errno != ENOENT) {
      if (errno == EBADF) w.state = Watch::kNone;
      return errno;
    }
    w.state = Watch::kNone;
  }
  ++w.gen;
  e.data.u64 = Tag(fd, w.gen);
  if (epoll_ctl(g_interest.epfd, EPOLL_CTL_ADD, fd, &e) == 0) {
    w.state = Watch::kArmed;
    return 0;
  }
  if (errno == EPERM) {  // poll() has such a descriptor always ready
    w.always = true;
    ++g_interest.always;
    return 0;
  }
  return errno;
}

// Lock held: the interest list exists. False without descriptors.
bool EnsureInterest() {
  if (g_interest.epfd >= 0) return true;
  g_interest.epfd = epoll_create1(EPOLL_CLOEXEC);
  return g_interest.epfd >= 0;
}

// Lock held: takes the event out of its set and drops the set's reference;
// the kernel is told when `sync`.
zoxqm_status RemoveLocked(_zoxqmEvent ev, bool sync = true) {
  _zoxqmDpa* set = SetFor(ev->spec.io.condition);
  if (set == nullptr) return ZOXQM_INVALID_IO_CONDITION;
  const zoxqm_i32 i = IndexOf(*set, ev);
  if (i < 0) return ZOXQM_INVALID_EVENT;
  const int fd = ev->spec.io.source;
  _zoxqmDpa_RemoveIndexOrdered(*set, i);
  RecomputeNumSockets();
  if (ev->spec.io.direct) __atomic_sub_fetch(&g_evm.directCount, 1u, __ATOMIC_RELAXED);
  if (ev->spec.io.ownWatch && g_interest.own != nullptr) (void)_zoxqmDpa_Remove(g_interest.own, ev);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  // A refusal here means the descriptor was closed: the sweep tells its
  // other events.
  if (sync) (void)SyncFd(fd);
  return ZOXQM_OK;
}

bool Ready(zoxqm_u32 condition, uint32_t revents) {
  switch (condition) {
    case ZOXQM_IO_READ:
      return (revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    case ZOXQM_IO_WRITE:
      return (revents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    default:
      return (revents & EPOLLPRI) != 0;
  }
}

void ReportPollError(int err) { fprintf(stderr, "select error: %d (%s)\n", err, strerror(err)); }

// Lock held: whether the event is still in its set (a callback or a destroy
// may have taken it out since the pass began).
bool StillWatched(_zoxqmEvent ev) {
  _zoxqmDpa* set = SetFor(ev->spec.io.condition);
  return set != nullptr && IndexOf(*set, ev) >= 0;
}

_zoxqmDpa* const kSets[] = {&g_evm.readSet, &g_evm.writeSet, &g_evm.exceptionSet};

// Lock held: `fd` was closed behind the events' back. Each is told once
// (marked invalid and posted) and not watched again.
void InvalidateFd(int fd, bool* reported) {
  if (!*reported) ReportPollError(EBADF);
  *reported = true;
  if (static_cast<zoxqm_u32>(fd) < g_interest.cap) {
    FdWatch& w = g_interest.fds[fd];
    if (w.always) --g_interest.always;
    w.always = false;
    w.state = Watch::kNone;
  }
  for (_zoxqmDpa* set : kSets) {
    _zoxqmEvent ev = FindFd(*set, fd);
    if (ev == nullptr) continue;
    _zoxqmObjectId_Retain(ev);
    ev->spec.io.isValid = ZOXQM_FALSE;
    RemoveLocked(ev, false);
    if (ev->queue != 0) (void)_zoxqmEvent_Post(ev);  // its queue may be gone
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  }
}

// Lock held: posts what the kernel reported for `fd` (`revents`), then
// arms the descriptor again for what is still registered.
void HandleReady(int fd, uint32_t revents, bool* reported) {
  for (_zoxqmDpa* set : kSets) {
    _zoxqmEvent ev = FindFd(*set, fd);
    if (ev == nullptr || !Ready(ev->spec.io.condition, revents)) continue;
    if (_zoxqmEvent_Post(ev) == ZOXQM_OK && ev->queue != ZOXQM_EVM_IO_QUEUE)
      RemoveLocked(ev, false);  // watched again once its callback has run
  }
  const int err = SyncFd(fd);
  if (err == EBADF) InvalidateFd(fd, reported);
}

// Lock held: posts the kernel's reports of one wait.
void HandleResults(const struct epoll_event* evs, int n) {
  bool reported = false;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kQueueWakeTag) continue;  // read by the IO thread
    const int fd = static_cast<int>(static_cast<uint32_t>(evs[i].data.u64));
    const auto gen = static_cast<zoxqm_u32>(evs[i].data.u64 >> 32);
    if (fd < 0 || static_cast<zoxqm_u32>(fd) >= g_interest.cap) continue;
    FdWatch& w = g_interest.fds[fd];
    // Taken out (and maybe registered again, perhaps for another socket on
    // that number) since the kernel reported it: not this registration's.
    if (w.gen != gen || w.state == Watch::kNone || w.always) continue;
    w.state = Watch::kDisabled;  // one shot
    HandleReady(fd, evs[i].events, &reported);
  }
}

// Lock held: the descriptors the kernel cannot watch, as poll() has them.
void HandleAlwaysReady() {
  bool reported = false;
  int last = -1;
  for (_zoxqmDpa* set : kSets)
    for (zoxqm_u32 i = 0; i < (*set)->nU; ++i) {
      const int fd = static_cast<_zoxqmEvent>((*set)->a[i])->spec.io.source;
      if (fd == last || !g_interest.fds[fd].always) continue;
      last = fd;
      HandleReady(fd, EPOLLIN | EPOLLOUT, &reported);
      if (g_interest.always == 0) return;
    }
}

// Lock held: tells the events of descriptors closed behind their back, at
// most once a second. Returns the milliseconds until the next sweep is due
// when one is pending (-1 otherwise).
int SweepClosed(bool force) {
  const double now = zoxqm::mono::Now();
  if (!force && now - g_interest.lastSweep < 1.0) {
    g_interest.sweepPending = true;
    return static_cast<int>((1.0 - (now - g_interest.lastSweep)) * 1000) + 1;
  }
  g_interest.lastSweep = now;
  g_interest.sweepPending = false;
  bool reported = false;
  for (_zoxqmDpa* set : kSets)
    for (zoxqm_u32 i = 0; i < (*set)->nU;) {
      const int fd = static_cast<_zoxqmEvent>((*set)->a[i])->spec.io.source;
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        InvalidateFd(fd, &reported);  // takes it out of every set
        continue;
      }
      ++i;
    }
  return -1;
}

// Lock held (IO thread, at its start): gives queue 2 a wake descriptor
// watched in the interest list. False without one: a post from another
// thread is then seen when the wait ends by itself.
bool WatchQueueWake(_zoxqmQueue q) {
  if (!EnsureInterest()) return false;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.u64 = kQueueWakeTag;
  if (epoll_ctl(g_interest.epfd, EPOLL_CTL_ADD, fd, &e) != 0) {
    close(fd);
    return false;
  }
  // Closed with the queue record, which posters hold while they write.
  __atomic_store_n(&q->pollWake, fd, __ATOMIC_RELAXED);
  return true;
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
  constexpr int kBatch = 256;  // more ready ones come with the next wait
  struct epoll_event ready[kBatch];
  bool queueWake = false;
  {
    MutexHold lock(g_evm.lock);
    queueWake = Running() && q->pollWake < 0 && WatchQueueWake(q.get());
  }
  while (Running() && DrainIoQueue(q.get())) {
    // The wakeup's lock is never taken under the event manager's lock.
    _zoxqmIoWakeup w = g_evm.ioWakeup;
    bool hasWake = _zoxqmIoWakeup_HasReadEvent(w) != 0;
    if (!hasWake && Running()) hasWake = _zoxqmIoWakeup_Restart(w) == ZOXQM_OK;
    MutexHold lock(g_evm.lock);
    if (!Running()) break;
    if (g_interest.epfd < 0 || (g_evm.numSockets <= 0 && !queueWake)) {
      lock.unlock();
      _zoxqm_Sleep(hasWake ? 1.0 : 0.1);
      continue;
    }
    int timeout = hasWake ? 10000 : 100;
    const int sweepIn = SweepClosed(false);
    if (sweepIn >= 0 && sweepIn < timeout) timeout = sweepIn;
    if (g_interest.always > 0) timeout = 0;
    const int epfd = g_interest.epfd;
    __atomic_store_n(&g_evm.inSelect, ZOXQM_TRUE, __ATOMIC_RELEASE);
    lock.unlock();
    if (queueWake) {
      // Said before the last look at the posted stack, as a poster pushes
      // before it looks for a waiter: either it kicks or this sees its post.
      __atomic_store_n(&q->pollWaiter, 1u, __ATOMIC_SEQ_CST);
      if (_zoxqmQueue_HasPosted(q.get())) timeout = 0;
    }
    const int rc = epoll_wait(epfd, ready, kBatch, timeout);
    const int err = errno;
    if (queueWake) {
      __atomic_store_n(&q->pollWaiter, 0u, __ATOMIC_SEQ_CST);
      bool kicked = false;
      for (int i = 0; i < rc; ++i) kicked = kicked || ready[i].data.u64 == kQueueWakeTag;
      if (kicked) {
        uint64_t drained;
        (void)!read(q->pollWake, &drained, sizeof drained);  // a read empties an eventfd
        // After the read: a mark still set stands for a write not yet read,
        // and the queue is drained before the next wait.
        __atomic_store_n(&q->kicked, 0u, __ATOMIC_SEQ_CST);
      }
    }
    __atomic_store_n(&g_evm.inSelect, ZOXQM_FALSE, __ATOMIC_RELEASE);
    __atomic_add_fetch(&g_evm.selectSeq, 1, __ATOMIC_ACQ_REL);
    lock.lock();
    if (!Running()) break;
    if (rc < 0 && err != EINTR) {
      ReportPollError(err);
      lock.unlock();
      _zoxqm_Sleep(err == ENETDOWN ? 1.0 : 0.1);
      lock.lock();
    } else if (rc > 0) {
      HandleResults(ready, rc);
    }
    if (g_interest.always > 0) HandleAlwaysReady();
  }
  return nullptr;
}

void ResetIoWatch() {
  if (g_interest.epfd >= 0) close(g_interest.epfd);
  if (g_interest.own != nullptr) _zoxqmDpa_Destroy(g_interest.own);
  free(g_interest.fds);
  g_interest = Interest{};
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
    if (!EnsureInterest() || !ReserveWatch(io.source)) return ZOXQM_NO_MEMORY;
    if (io.ownWatch) {
      if (g_interest.own == nullptr) g_interest.own = _zoxqmDpa_Create(16);
      if (g_interest.own == nullptr || !_zoxqmDpa_Add(g_interest.own, event))
        return ZOXQM_NO_MEMORY;
    }
    if (!_zoxqmDpa_AddOrdered(*set, event, CompareSource)) {
      if (io.ownWatch) (void)_zoxqmDpa_Remove(g_interest.own, event);
      return ZOXQM_NO_MEMORY;
    }
    _zoxqmObjectId_Retain(event);
    if (io.direct) __atomic_add_fetch(&g_evm.directCount, 1u, __ATOMIC_RELAXED);
    const bool wasAlways = g_interest.fds[io.source].always;
    if (const int err = SyncFd(io.source); err != 0) {
      // Closed since it was checked, or the kernel is out of room.
      RemoveLocked(event, false);
      return err == EBADF ? ZOXQM_INVALID_IO_SOURCE : ZOXQM_NO_MEMORY;
    }
    if (io.source + 1 > g_evm.numSockets) g_evm.numSockets = io.source + 1;
    // A wait in progress sees a new registration by itself; an always-ready
    // descriptor (or the first one) needs the IO thread to come round.
    if (__atomic_load_n(&g_evm.inSelect, __ATOMIC_ACQUIRE) && g_interest.fds[io.source].always &&
        !wasAlways)
      wakeup = g_evm.ioWakeup;
  }
  _zoxqmIoWakeup_Signal(wakeup);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmEvm_RemoveIO(_zoxqmEvent event) {
  if (event == nullptr) return ZOXQM_INVALID_EVENT;
  if (g_evm.lock == nullptr) return ZOXQM_NOT_INITIALIZED;
  bool watched = false;
  {
    MutexHold lock(g_evm.lock);
    if (!Running()) return ZOXQM_NOT_INITIALIZED;
    // Out of the kernel's interest list at once: the caller may close the
    // descriptor when this returns, and a report the IO thread already
    // holds is dropped (its event is no longer in its set).
    const zoxqm_status s = RemoveLocked(event);
    if (s != ZOXQM_OK) return s;
    watched = KickDirectWatcher(event);
  }
  // A waiting dispatcher's poll() watches it as well: wait until it left.
  if (watched)
    while (__atomic_load_n(&event->spec.io.directClaim, __ATOMIC_ACQUIRE) == 1 && Running())
      _zoxqm_Sleep(0.0001);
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

zoxqm_status _zoxqmEvm_WaitDirect(int wakeFd, zoxqmQueue queue, zoxqm_bool ownIo,
                                  zoxqm_f64 deadline, zoxqm_bool* woken, zoxqm_bool* busy) {
  *woken = ZOXQM_FALSE;
  *busy = ZOXQM_FALSE;
  // The wake descriptor, then the direct reads, then the queue's own events.
  struct pollfd fds[1 + kDirectMax + ZOXQM_EVM_OWN_IO_MAX];
  _zoxqmEvent evs[kDirectMax];
  _zoxqmEvent own[ZOXQM_EVM_OWN_IO_MAX];
  zoxqm_u32 n = 0;
  zoxqm_u32 nOwn = 0;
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
    // Only this thread waits on the queue's behalf (the queue's poll
    // waiter), so its own events need no claim: whichever of it and the
    // IO thread sees one fire first posts it, the other finds it out of
    // its set.
    const _zoxqmDpa ownSet = ownIo ? g_interest.own : nullptr;
    for (zoxqm_u32 i = 0; ownSet != nullptr && i < ownSet->nU && nOwn < ZOXQM_EVM_OWN_IO_MAX; ++i) {
      auto ev = static_cast<_zoxqmEvent>(ownSet->a[i]);
      if (ev == nullptr || ev->queue != queue) continue;
      const zoxqm_u32 c = ev->spec.io.condition;
      const short wanted = c == ZOXQM_IO_READ ? POLLIN : (c == ZOXQM_IO_WRITE ? POLLOUT : POLLPRI);
      _zoxqmObjectId_Retain(ev);
      fds[1 + kDirectMax + nOwn] = {ev->spec.io.source, wanted, 0};
      own[nOwn++] = ev;
    }
  }
  // The direct reads' entries, then the own ones right after them.
  if (n < kDirectMax && nOwn > 0) memmove(&fds[1 + n], &fds[1 + kDirectMax], nOwn * sizeof fds[0]);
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
  const int rc = ppoll(fds, 1 + n + nOwn, limit, nullptr);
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
    bool reported = false;
    for (zoxqm_u32 i = 0; rc > 0 && i < nOwn && Running(); ++i) {
      _zoxqmEvent ev = own[i];
      const auto re = static_cast<uint16_t>(fds[1 + n + i].revents);
      if (!StillWatched(ev)) continue;
      const int fd = ev->spec.io.source;
      if ((re & POLLNVAL) != 0) {
        // Closed behind its events' back: told now, as the IO thread's
        // sweep would, rather than polled again at once on every wait.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) InvalidateFd(fd, &reported);
        continue;
      }
      // As the IO thread reports it: posted, and out of its set until its
      // callback has run and the dispatcher registers it again.
      if (Ready(ev->spec.io.condition, re) && _zoxqmEvent_Post(ev) == ZOXQM_OK)
        (void)RemoveLocked(ev);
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
  for (zoxqm_u32 i = 0; i < nOwn; ++i) _zoxqmObjectId_ReleaseEx(own[i], ZOXQM_FALSE);
  // Another thread reads that stream: what it reads is about to be posted.
  *busy = tl_directBusy ? ZOXQM_TRUE : ZOXQM_FALSE;
  tl_directBusy = false;
  if (!Running()) return ZOXQM_NOT_INITIALIZED;
  if (deadline >= 0 && !(deadline > zoxqm::mono::Now())) return ZOXQM_TIMEOUT;
  return ZOXQM_OK;
}

}  // extern "C"
