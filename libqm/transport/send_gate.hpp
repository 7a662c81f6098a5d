// Sends without the id table and without the transport lock.
//
// Sends are hot and come from any number of threads; what they read on the
// transport record (its subscription tree, hook lists, switches, the
// destroy mark) changes rarely. A sending thread announces which record it
// reads in a slot of its own (one cache line per thread, written only by
// that thread); a change first raises the record's `writers` count and then
// waits until no slot names the record. A reader that finds the count
// raised does not wait: it reads under the transport lock instead, which
// every change holds. So readers never see a half-made change, write no
// shared cache line, and a change waits only for reads already under way.
//
// Rules that keep this free of deadlocks:
// - a read section runs no application code, takes no lock that a change
//   may hold while it waits (the transport lock, event or queue locks), and
//   never nests;
// - a change holds the transport lock and never runs inside a read section.
//
// The record itself: each thread remembers the last transport id it
// resolved and the record it found, together with the generation of
// destroys at the time. Every destroy takes the id out of the table, then
// advances the generation and waits for the read sections on the record,
// so a remembered record is used only inside a read section that has seen
// the generation unchanged, when it cannot have been freed.
#pragma once

#include <atomic>

#include "libqm/runtime/remembered_objects.hpp"
#include "libqm/transport/transport.h"

namespace zoxqm::transport {

// One thread's announcement; slots are kept for the process's life and
// taken over by later threads when theirs end.
struct alignas(64) GateSlot {
  std::atomic<const void*> reading{nullptr};
  std::atomic<bool> taken{false};
  GateSlot* next = nullptr;
};

// Reading a record whose reference the caller holds (the link's delivery).
// Entered() false: a change is under way or the thread is already in a
// section; the caller reads under the transport lock instead.
class ReadSection {
 public:
  explicit ReadSection(_zoxqmTransport t);
  ~ReadSection() { Leave(); }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
  bool Entered() const { return slot_ != nullptr; }
  // Ends the section early (the record may go right after, unless the
  // caller holds a reference).
  void Leave() {
    if (slot_ != nullptr) slot_->reading.store(nullptr, std::memory_order_release);
    slot_ = nullptr;
  }

 private:
  friend class CachedTransport;
  ReadSection() = default;
  GateSlot* slot_ = nullptr;
};

// The transport of `id` for this thread's send, without the id table when
// the thread resolved it before: Get() is the record inside a read section
// (no reference held), or nullptr when the caller must take the locked way
// (_zoxqmTransport_Get), because the id is not the remembered one, a
// transport was destroyed since, a change is under way, or the thread is
// already in a section. Remember() records a record found the locked way.
class CachedTransport {
 public:
  explicit CachedTransport(zoxqmTransport id);
  _zoxqmTransport Get() const { return t_; }
  ReadSection& Section() { return section_; }
  // `generation` is Generation() read before the lookup that found t.
  static void Remember(zoxqmTransport id, _zoxqmTransport t, zoxqm_u32 generation);
  static zoxqm_u32 Generation();

 private:
  ReadSection section_;
  _zoxqmTransport t_ = nullptr;
};

// Held by every change of what read sections read, with the transport lock
// held (which serialises changes): waits for the sections on t under way.
class WriteSection {
 public:
  explicit WriteSection(_zoxqmTransport t);
  ~WriteSection();
  WriteSection(const WriteSection&) = delete;
  WriteSection& operator=(const WriteSection&) = delete;

 private:
  _zoxqmTransport t_;
};

// Process delivery of one message from inside a read section on t, which
// it ends once the listeners are found (t is not touched after that); the
// posts to their queues come after. As _zoxqmProcess_Send otherwise.
// `subject`: msg's send subject, already found and checked, or nullptr.
zoxqm_status ProcessSendInSection(_zoxqmTransport t, zoxqmMsg msg, ReadSection& section,
                                  const zoxqm_u8* subject = nullptr);

// A destroy: after the id left the table, forgets every thread's memory of
// the record and waits for the read sections on it.
void RetireTransport(_zoxqmTransport t);

// The remembered records of the id table: libqm/runtime/remembered_objects.hpp.

// Advanced by every change made under a WriteSection (on any transport) and
// by every destroy, at a moment when no read section is on the record
// changed. Read inside a read section on t, an unchanged value means that
// nothing a section reads on t changed since it was read in an earlier
// section on the same record: what was found then holds now.
zoxqm_u64 ChangeGeneration();

}  // namespace zoxqm::transport
