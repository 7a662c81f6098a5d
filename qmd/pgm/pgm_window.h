// The PGM window: the entries of a receiving session (what waits for
// delivery), always carrying consecutive sequence numbers, and the
// process's entry and batch-buffer pools. A source keeps what it sent in
// its kept-packet store instead.
//
// A window is a ring of entry pointers. Finding a number is one subtraction
// from the first entry's number (wrap-safe in 32 bits), never a walk. It
// grows by doubling when full; appending anything but the next number, and
// removing anything but the first or last entry, is refused. Not locked:
// the session's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "libqm/containers/buffer.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Packet states. Sending (a kept packet's record): sent, repair just sent,
// repair sent a tick ago, holding off, repair asked for while holding off.
// Receiving (an entry): missing, data present, lost.
enum PgmEntryState : zoxqm_u32 {
  PGM_ENTRY_SENT = 2,
  PGM_ENTRY_REPAIRED = 3,
  PGM_ENTRY_REPAIRED_TICK = 4,
  PGM_ENTRY_HOLDING = 5,
  PGM_ENTRY_HOLDING_ASKED = 6,
  PGM_ENTRY_MISSING = 7,
  PGM_ENTRY_PRESENT = 8,
  PGM_ENTRY_LOST = 9,
};

struct PgmWindowEntry {
  zoxqm_u32 sequence;
  zoxqm_u32 state;
  _zoxqmBuffer buffer;  // retained; NULL for a missing entry
  zoxqm_u32 offset;     // the payload in the buffer
  zoxqm_u32 length;
  zoxqm_u32 fragmentOffset;  // 0 unless a fragment
  zoxqm_u32 totalLength;     // the message's length for a fragment, else length
  zoxqm_u32 ncfRound;        // an NCF named it in this NAK round
  zoxqm_u32 firstSequence;   // a fragment's message's first number
  void* poolBlock;           // the entry pool's
};

// The entry pool (1024 entries a block) and the pool of 1444-byte batch
// buffers. Create: ZOXQM_OK (also when they exist) or ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status pgmCreatePools();
void pgmDestroyPools();
// A zeroed entry, or NULL without memory (or before the pools exist).
PgmWindowEntry* pgmNewEntry();
// Releases the entry's buffer and returns it to the pool.
void pgmFreeEntry(PgmWindowEntry* entry);
// A batch buffer of 1444 bytes with one reference, or NULL.
_zoxqmBuffer pgmNewBatchBuffer();
// The entry pool's memory figures: bytes held, chunks made, chunks free.
zoxqm_u64 pgmEntryPoolMemory(zoxqm_u32* alloced, zoxqm_u32* available);

// A ring of trivially copyable items that grows by doubling: the
// window's entries and a receiving session's release queue. Not locked.
template <typename T>
class PgmRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PgmRing() = default;
  ~PgmRing() { std::free(items_); }
  PgmRing(const PgmRing&) = delete;
  PgmRing& operator=(const PgmRing&) = delete;

  bool empty() const { return count_ == 0; }
  zoxqm_u32 size() const { return count_; }
  // The i-th item from the first (i < size()).
  T& at(zoxqm_u32 i) const { return items_[(head_ + i) & (capacity_ - 1)]; }
  // Room for at least `capacity` items, those held kept in order. False
  // without memory (or past 2^31 items).
  bool reserve(zoxqm_u32 capacity) {
    if (capacity <= capacity_) return true;
    if (capacity > (1u << 31)) return false;
    zoxqm_u32 c = 1;
    while (c < capacity) c <<= 1;
    auto* items = static_cast<T*>(std::calloc(c, sizeof(T)));
    if (items == nullptr) return false;
    for (zoxqm_u32 i = 0; i < count_; ++i) items[i] = at(i);
    std::free(items_);
    items_ = items;
    capacity_ = c;
    head_ = 0;
    return true;
  }
  // Appends; a full ring doubles (to `least` when it has no room yet).
  // False without memory: nothing was added.
  bool push(const T& item, zoxqm_u32 least) {
    if (count_ == capacity_ &&
        (capacity_ >= (1u << 31) || !reserve(capacity_ != 0 ? 2 * capacity_ : least)))
      return false;
    ++count_;
    at(count_ - 1) = item;
    return true;
  }
  // Take the first / last item out (the ring not empty).
  T popFirst() {
    const T item = items_[head_];
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
    return item;
  }
  T popLast() {
    --count_;
    return at(count_);
  }

 private:
  T* items_ = nullptr;
  zoxqm_u32 capacity_ = 0;  // a power of two
  zoxqm_u32 head_ = 0;
  zoxqm_u32 count_ = 0;
};

class PgmWindow {
 public:
  PgmWindow() = default;
  ~PgmWindow();
  PgmWindow(const PgmWindow&) = delete;
  PgmWindow& operator=(const PgmWindow&) = delete;

  // Room for `capacity` entries. ZOXQM_NO_MEMORY.
  ZOXQM_NODISCARD zoxqm_status init(zoxqm_u32 capacity);

  bool empty() const { return ring_.empty(); }
  zoxqm_u32 size() const { return ring_.size(); }
  // The i-th entry from the first (i < size()).
  PgmWindowEntry* at(zoxqm_u32 i) const { return ring_.at(i); }
  PgmWindowEntry* first() const { return !empty() ? at(0) : nullptr; }
  PgmWindowEntry* last() const { return !empty() ? at(size() - 1) : nullptr; }
  // The entry of `sequence`, or NULL outside the window.
  PgmWindowEntry* find(zoxqm_u32 sequence) const;

  // Appends an entry whose number follows the last one (any number into an
  // empty window). ZOXQM_INVALID_ARG for another number (logged),
  // ZOXQM_NO_MEMORY when the ring cannot grow.
  ZOXQM_NODISCARD zoxqm_status append(PgmWindowEntry* entry);
  // Takes the first / last entry out and hands it to the caller; NULL when
  // empty.
  PgmWindowEntry* removeFirst();
  PgmWindowEntry* removeLast();
  // Removing `entry`: allowed only for the first or the last one (else
  // logged and refused: false).
  bool remove(PgmWindowEntry* entry);
  // Frees every entry.
  void clear();

 private:
  PgmRing<PgmWindowEntry*> ring_;
};
