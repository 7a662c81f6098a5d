// Read sections, changes and the per-thread memory of the last transport.
// See send_gate.hpp for the scheme and its rules.
#include "libqm/transport/send_gate.hpp"

#include <sched.h>

#include <new>

#include "libqm/platform/qm_attr.h"

namespace zoxqm::transport {
namespace {

// Every slot ever made, newest first; slots are only ever added.
std::atomic<GateSlot*> gSlots{nullptr};
// Advanced by every transport destroy; starts above 0 so that a thread's
// empty memory never matches.
std::atomic<zoxqm_u32> gGeneration{1};
// See ChangeGeneration(); starts above 0 for the same reason.
std::atomic<zoxqm_u64> gChanges{1};
// Advanced by every retire of a remembered kind's record; above 0 as well.
std::atomic<zoxqm_u32> gObjectGeneration{1};

// The calling thread's slot and the transport it resolved last. Trivially
// destructible, so that a read of it is one thread-local access with no
// check for a first use: the slot goes back at the thread's end through
// tSlotOwner, which only the taking of a slot touches.
struct ThreadState {
  GateSlot* slot = nullptr;
  bool ended = false;  // the slot went back: the locked way from now on
  zoxqmTransport id = 0;
  _zoxqmTransport record = nullptr;
  zoxqm_u32 generation = 0;
  // The last record of a remembered kind found by id (RememberObject).
  zoxqmId objectId = 0;
  zoxqm_u32 objectType = 0;
  void* object = nullptr;
  zoxqm_u32 objectGeneration = 0;
};
ZOXQM_TLS_HOT thread_local ThreadState tState;

struct SlotOwner {
  bool armed = false;
  ~SlotOwner() {
    ThreadState& ts = tState;
    if (ts.slot != nullptr) ts.slot->taken.store(false, std::memory_order_release);
    ts.slot = nullptr;
    ts.ended = true;
  }
};
thread_local SlotOwner tSlotOwner;

std::atomic_ref<zoxqm_u32> Writers(_zoxqmTransport t) {
  return std::atomic_ref<zoxqm_u32>(t->writers);
}

// The thread's slot: a free one taken over, else a new one. nullptr when
// out of memory or past the thread's end (the thread then always reads
// under the lock).
GateSlot* OwnSlot(ThreadState& ts) {
  if (ts.slot != nullptr) return ts.slot;
  if (ts.ended) return nullptr;
  GateSlot* taken = nullptr;
  for (GateSlot* s = gSlots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool busy = false;
    if (s->taken.compare_exchange_strong(busy, true, std::memory_order_acq_rel)) {
      taken = s;
      break;
    }
  }
  if (taken == nullptr) {
    auto* s = new (std::nothrow) GateSlot;
    if (s == nullptr) return nullptr;
    s->taken.store(true, std::memory_order_relaxed);
    GateSlot* head = gSlots.load(std::memory_order_relaxed);
    do {
      s->next = head;
    } while (!gSlots.compare_exchange_weak(head, s, std::memory_order_release,
                                           std::memory_order_relaxed));
    taken = s;
  }
  ts.slot = taken;
  tSlotOwner.armed = true;  // gives it back when the thread ends
  return taken;
}

// Announces `object` in the thread's free slot; nullptr when the thread has
// no slot or is already in a section.
[[gnu::always_inline]] inline GateSlot* Announce(ThreadState& ts, const void* object) {
  GateSlot* s = OwnSlot(ts);
  if (s == nullptr || s->reading.load(std::memory_order_relaxed) != nullptr) return nullptr;
  // Sequentially consistent, as the writer's raise of the count and its look
  // at the slots: one of the two sees the other.
  s->reading.store(object, std::memory_order_seq_cst);
  return s;
}

// Waits until no slot announces `object`. The sections are short and run
// no application code, so this spins briefly and then yields.
void WaitForReaders(const void* object) {
  for (GateSlot* s = gSlots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    for (unsigned spins = 0; s->reading.load(std::memory_order_seq_cst) == object; ++spins) {
      if (spins < 64)
        __builtin_ia32_pause();
      else
        sched_yield();
    }
  }
}

}  // namespace

ReadSection::ReadSection(_zoxqmTransport t) {
  GateSlot* s = Announce(tState, t);
  if (s == nullptr) return;
  if (Writers(t).load(std::memory_order_seq_cst) != 0) {
    s->reading.store(nullptr, std::memory_order_release);
    return;
  }
  slot_ = s;
}

CachedTransport::CachedTransport(zoxqmTransport id) {
  ThreadState& ts = tState;
  if (ts.record == nullptr || ts.id != id) return;
  GateSlot* s = Announce(ts, ts.record);
  if (s == nullptr) return;
  // An unchanged generation means the record was not destroyed before the
  // announcement, so its destroy waits for this section: it is safe to read.
  if (gGeneration.load(std::memory_order_seq_cst) != ts.generation) {
    s->reading.store(nullptr, std::memory_order_release);
    ts.record = nullptr;
    return;
  }
  if (Writers(ts.record).load(std::memory_order_seq_cst) != 0) {
    s->reading.store(nullptr, std::memory_order_release);
    return;
  }
  section_.slot_ = s;
  t_ = ts.record;
}

void CachedTransport::Remember(zoxqmTransport id, _zoxqmTransport t, zoxqm_u32 generation) {
  ThreadState& ts = tState;
  ts.id = id;
  ts.record = t;
  ts.generation = generation;
}

zoxqm_u32 CachedTransport::Generation() { return gGeneration.load(std::memory_order_seq_cst); }

WriteSection::WriteSection(_zoxqmTransport t) : t_(t) {
  Writers(t).fetch_add(1, std::memory_order_seq_cst);
  WaitForReaders(t);
  // No section is on t now and none enters before the count goes down
  // again (a release, which a reader's look at the count acquires), so a
  // reader on t sees either the value before this change or one after it.
  gChanges.fetch_add(1, std::memory_order_relaxed);
}

WriteSection::~WriteSection() { Writers(t_).fetch_sub(1, std::memory_order_release); }

void RetireTransport(_zoxqmTransport t) {
  gGeneration.fetch_add(1, std::memory_order_seq_cst);
  WaitForReaders(t);
  // A record freed now may come back at the same address for another
  // transport: what was found on this one must not be taken for it.
  gChanges.fetch_add(1, std::memory_order_seq_cst);
}

void* RetainRemembered(zoxqmId id, zoxqm_u32 type) {
  ThreadState& ts = tState;
  if (ts.object == nullptr || ts.objectId != id || ts.objectType != type) return nullptr;
  GateSlot* s = Announce(ts, ts.object);
  if (s == nullptr) return nullptr;
  // As for a transport: an unchanged generation after the announcement
  // means the retire of this record, if any, waits for this section.
  void* found = nullptr;
  if (gObjectGeneration.load(std::memory_order_seq_cst) == ts.objectGeneration) {
    // A reference keeps it past the section. A count already at 0 is a
    // record on its way out (its last release frees it even while it is
    // still listed): not revived, the table decides.
    auto* h = static_cast<_zoxqmObjectIdRec*>(ts.object);
    zoxqm_u32 n = __atomic_load_n(&h->refs, __ATOMIC_RELAXED);
    while (n != 0 && !__atomic_compare_exchange_n(&h->refs, &n, n + 1, true, __ATOMIC_RELAXED,
                                                  __ATOMIC_RELAXED)) {
    }
    if (n != 0) found = h;
  } else {
    ts.object = nullptr;
  }
  s->reading.store(nullptr, std::memory_order_release);
  return found;
}

void RememberObject(zoxqmId id, zoxqm_u32 type, void* record, zoxqm_u32 generation) {
  ThreadState& ts = tState;
  ts.objectId = id;
  ts.objectType = type;
  ts.object = record;
  ts.objectGeneration = generation;
}

zoxqm_u32 ObjectGeneration() { return gObjectGeneration.load(std::memory_order_seq_cst); }

void RetireObject(const void* record) {
  gObjectGeneration.fetch_add(1, std::memory_order_seq_cst);
  WaitForReaders(record);
}

zoxqm_u64 ChangeGeneration() { return gChanges.load(std::memory_order_acquire); }

}  // namespace zoxqm::transport
