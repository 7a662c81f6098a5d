// The six hash tables: one table-driven suite for what they share (sizing,
// growth, set/get/remove, walks with removal) and their differences (what Set
// of a present key and Remove of a missing key do), then each table's own
// rules.

#include "libqm/containers/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libqm/containers/i32map.h"
#include "libqm/containers/strhash.h"
#include "libqm/containers/u32hash.h"
#include "libqm/containers/u64hash.h"
#include "libqm/containers/voidmap.h"
#include "qm_test.hpp"

namespace {

// One table behind a common face. Keys are small numbers that each adapter
// turns into its own key type; results are the table's raw return values.
class Table {
 public:
  // The suite holds adapters through unique_ptr<Table>, so the destructor has to be virtual for
  // the derived one, which destroys the wrapped table, to run.
  virtual ~Table() = default;
  virtual bool Create(zoxqm_u32 slots) = 0;  // false when Create gave NULL
  // Set and Remove return int because the tables disagree on their results: some give a
  // zoxqm_status, the byte-keyed table gives 1 or 0. TableCase records what to expect of each.
  virtual int Set(zoxqm_u32 k, zoxqm_i32 v) = 0;
  virtual int Remove(zoxqm_u32 k) = 0;
  // True and the value when present.
  virtual bool Get(zoxqm_u32 k, zoxqm_i32* v) = 0;
  virtual zoxqm_u32 Count() = 0;
  virtual zoxqm_u32 Slots() = 0;
  // Walks the table; removes (with RemoveCurrent) the entries for which
  // `remove` says so. Returns the keys visited in order.
  virtual std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) = 0;
};

// Key 12 becomes "key-12". FromStrKey depends on the prefix being exactly four characters long.
std::string StrKey(zoxqm_u32 k) { return "key-" + std::to_string(k); }
// Skips the four characters of "key-" and parses the rest, so "key-12" gives 12. Text without
// digits after the prefix would make std::stoul throw.
zoxqm_u32 FromStrKey(const char* s) { return static_cast<zoxqm_u32>(std::stoul(s + 4)); }
// Stores the number in the pointer's own bits, with no allocation. Going through intptr_t matches
// the pointer's width and keeps the sign. Values given to the byte-keyed adapter must not be 0,
// because that becomes a null item, which its table takes as a removal.
void* AsPtr(zoxqm_i32 v) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(v)); }
// Undoes AsPtr. The narrowing cast drops the sign-extended upper bits, so AsPtr(-5) comes back as
// -5.
zoxqm_i32 FromPtr(const void* p) {
  return static_cast<zoxqm_i32>(reinterpret_cast<std::intptr_t>(p));
}

class ByteHash : public Table {
 public:
  // Also runs when Create failed or was not called. t_ is then still null, so this relies on
  // Destroy accepting null.
  ~ByteHash() override { EXPECT_EQ(_zoxqmHash_Destroy(t_), nullptr); }
  bool Create(zoxqm_u32 n) override { return (t_ = _zoxqmHash_Create(n)); }
  int Set(zoxqm_u32 k, zoxqm_i32 v) override {
    const std::string key = StrKey(k);
    // Length 0 means the key ends at its NUL. The copy flag has to be ZOXQM_TRUE because the local
    // string dies on return, and a borrowed pointer would dangle.
    return _zoxqmHash_Set(t_, key.c_str(), 0, 0, ZOXQM_TRUE, AsPtr(v));
  }
  int Remove(zoxqm_u32 k) override {
    const std::string key = StrKey(k);
    // This table is removed from by setting a null item, so the result follows Set's convention: 1
    // when an entry went away, 0 when there was none.
    return _zoxqmHash_Set(t_, key.c_str(), 0, 0, ZOXQM_TRUE, nullptr);
  }
  bool Get(zoxqm_u32 k, zoxqm_i32* v) override {
    // The temporary string lives until the end of this statement, long enough for the lookup. A
    // null result means absent, which is unambiguous because null items are not stored.
    void* item = _zoxqmHash_Get(t_, StrKey(k).c_str(), 0, 0);
    if (item) *v = FromPtr(item);
    return item != nullptr;
  }
  zoxqm_u32 Count() override { return t_->nU; }
  zoxqm_u32 Slots() override { return t_->nA; }
  // The iterator lives outside the table here, so the walk keeps its position in a local variable.
  std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) override {
    std::vector<zoxqm_u32> seen;
    _zoxqmHashIterator it;
    _zoxqmHash_IteratorInit(t_, &it);
    const void* key;
    while (_zoxqmHash_Next(&it, &key, nullptr)) {
      // The number is parsed out before any removal, since removing the entry can free the copied
      // key that `key` points at. The predicate then works on the saved number.
      seen.push_back(FromStrKey(static_cast<const char*>(key)));
      if (remove(seen.back())) {
        // Success is 1 here, not a zoxqm_status, so EXPECT_QM_OK would be the wrong check.
        EXPECT_EQ(_zoxqmHash_RemoveCurrent(&it), 1);
      }
    }
    return seen;
  }
  _zoxqmHash t_ = nullptr;
};

class StringHash : public Table {
 public:
  ~StringHash() override { EXPECT_EQ(_zoxqmStringHash_Destroy(t_), nullptr); }
  bool Create(zoxqm_u32 n) override { return (t_ = _zoxqmStringHash_Create(n)); }
  int Set(zoxqm_u32 k, zoxqm_i32 v) override {
    // The key text is a temporary that ends with this statement, and Walk reads it back later, so
    // the adapter depends on the table keeping its own copy.
    return _zoxqmStringHash_Set(t_, StrKey(k).c_str(), AsPtr(v));
  }
  int Remove(zoxqm_u32 k) override { return _zoxqmStringHash_Remove(t_, StrKey(k).c_str()); }
  bool Get(zoxqm_u32 k, zoxqm_i32* v) override {
    void* item;
    // Presence comes from the status and not from the item, so a null item could be told from a
    // missing key. *v is left alone on a miss.
    if (_zoxqmStringHash_Get(t_, StrKey(k).c_str(), &item) != ZOXQM_OK) {
      return false;
    }
    *v = FromPtr(item);
    return true;
  }
  zoxqm_u32 Count() override { return t_->nU; }
  zoxqm_u32 Slots() override { return t_->nA; }
  std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) override {
    std::vector<zoxqm_u32> seen;
    // The walk position is kept inside the table, so one table supports a single walk at a time
    // and each walk has to begin with a reset.
    _zoxqmStringHash_ResetIterator(t_);
    const char* key;
    while (_zoxqmStringHash_Next(t_, &key, nullptr)) {
      // As in ByteHash, the key is turned into a number before RemoveCurrent can free its text.
      seen.push_back(FromStrKey(key));
      if (remove(seen.back())) {
        EXPECT_QM_OK(_zoxqmStringHash_RemoveCurrent(t_));
      }
    }
    return seen;
  }
  _zoxqmStringHash* t_ = nullptr;
};

class U32Hash : public Table {
 public:
  ~U32Hash() override { EXPECT_EQ(_zoxqmU32Hash_Destroy(t_), nullptr); }
  bool Create(zoxqm_u32 n) override { return (t_ = _zoxqmU32Hash_Create(n)); }
  int Set(zoxqm_u32 k, zoxqm_i32 v) override { return _zoxqmU32Hash_Set(t_, k, AsPtr(v)); }
  // Reads the stored value first, so that it can be compared with the one that Remove hands back.
  // The status still goes to the caller for the table-driven check.
  int Remove(zoxqm_u32 k) override {
    zoxqm_i32 stored = 0;
    const bool present = Get(k, &stored);
    // Starts from -1, a value the shared tests do not store, so a Remove that succeeds without
    // writing its output fails the comparison.
    void* v = AsPtr(-1);
    const zoxqm_status s = _zoxqmU32Hash_Remove(t_, k, &v);
    // Remove hands back the value it removed.
    if (present) {
      EXPECT_EQ(FromPtr(v), stored);
    }
    return s;
  }
  bool Get(zoxqm_u32 k, zoxqm_i32* v) override {
    void* item;
    if (_zoxqmU32Hash_Get(t_, k, &item) != ZOXQM_OK) return false;
    *v = FromPtr(item);
    return true;
  }
  zoxqm_u32 Count() override { return t_->nU; }
  zoxqm_u32 Slots() override { return t_->nA; }
  std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) override {
    std::vector<zoxqm_u32> seen;
    _zoxqmU32HashIterator it;
    _zoxqmU32Hash_IteratorInit(t_, &it);
    zoxqm_u32 key;
    while (_zoxqmU32Hash_Next(&it, &key, nullptr)) {
      seen.push_back(key);
      // The key was copied out by value, so it stays usable after the entry is gone.
      if (remove(key)) {
        EXPECT_QM_OK(_zoxqmU32Hash_RemoveCurrent(&it));
      }
    }
    return seen;
  }
  _zoxqmU32Hash t_ = nullptr;
};

// Keys above 2^32 so that the high half of the key is carried and compared.
constexpr zoxqm_u64 kHigh = 0x500000000ull;

class U64Hash : public Table {
 public:
  ~U64Hash() override { EXPECT_EQ(_zoxqmU64Hash_Destroy(t_), nullptr); }
  bool Create(zoxqm_u32 n) override { return (t_ = _zoxqmU64Hash_Create(n)); }
  // Small key 7 is stored as 0x500000007. Set, Remove and Get have to add the same offset, and
  // Walk subtracts it again.
  int Set(zoxqm_u32 k, zoxqm_i32 v) override { return _zoxqmU64Hash_Set(t_, kHigh + k, AsPtr(v)); }
  int Remove(zoxqm_u32 k) override { return _zoxqmU64Hash_Remove(t_, kHigh + k); }
  bool Get(zoxqm_u32 k, zoxqm_i32* v) override {
    void* item;
    // The low 32 bits alone must not find the key.
    EXPECT_EQ(_zoxqmU64Hash_Get(t_, k, nullptr), ZOXQM_NOT_FOUND);
    // The lookup with the full key comes after the check on the low half, so each Get made through
    // this adapter tests both. That holds as long as no test stores a key below 2^32 through it.
    if (_zoxqmU64Hash_Get(t_, kHigh + k, &item) != ZOXQM_OK) return false;
    *v = FromPtr(item);
    return true;
  }
  zoxqm_u32 Count() override { return t_->nU; }
  zoxqm_u32 Slots() override { return t_->nA; }
  std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) override {
    std::vector<zoxqm_u32> seen;
    _zoxqmU64HashIterator it;
    _zoxqmU64Hash_IteratorInit(t_, &it);
    zoxqm_u64 key;
    while (_zoxqmU64Hash_Next(&it, &key, nullptr)) {
      // Taking off kHigh brings the key back into 32 bits: 0x500000007 gives 7.
      seen.push_back(static_cast<zoxqm_u32>(key - kHigh));
      if (remove(seen.back())) {
        EXPECT_QM_OK(_zoxqmU64Hash_RemoveCurrent(&it));
      }
    }
    return seen;
  }
  _zoxqmU64Hash t_ = nullptr;
};

class I32Map : public Table {
 public:
  ~I32Map() override { EXPECT_EQ(_zoxqmI32Map_Destroy(t_), nullptr); }
  bool Create(zoxqm_u32 n) override { return (t_ = _zoxqmI32Map_Create(n)); }
  // Negative keys: the bucket uses the key's bits as unsigned.
  static zoxqm_i32 K(zoxqm_u32 k) { return -static_cast<zoxqm_i32>(k) - 1; }
  int Set(zoxqm_u32 k, zoxqm_i32 v) override { return _zoxqmI32Map_Set(t_, K(k), v); }
  int Remove(zoxqm_u32 k) override { return _zoxqmI32Map_Remove(t_, K(k)); }
  bool Get(zoxqm_u32 k, zoxqm_i32* v) override { return _zoxqmI32Map_Get(t_, K(k), v) == ZOXQM_OK; }
  zoxqm_u32 Count() override { return t_->nU; }
  zoxqm_u32 Slots() override { return t_->nA; }
  std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) override {
    std::vector<zoxqm_u32> seen;
    _zoxqmI32MapIterator it;
    _zoxqmI32Map_IteratorInit(t_, &it);
    zoxqm_i32 key;
    while (_zoxqmI32Map_Next(&it, &key, nullptr)) {
      // Inverse of K: -8 + 1 is -7, negated 7. Adding before negating keeps the intermediate value
      // in range.
      seen.push_back(static_cast<zoxqm_u32>(-(key + 1)));
      if (remove(seen.back())) {
        EXPECT_QM_OK(_zoxqmI32Map_RemoveCurrent(&it));
      }
    }
    return seen;
  }
  _zoxqmI32Map t_ = nullptr;
};

class VoidMap : public Table {
 public:
  ~VoidMap() override { EXPECT_EQ(_zoxqmVoidMap_Destroy(t_), nullptr); }
  bool Create(zoxqm_u32 n) override { return (t_ = _zoxqmVoidMap_Create(n)); }
  // Keys spaced like allocations (16-byte aligned).
  static const void* K(zoxqm_u32 k) {
    // Key 1 becomes 0x7f0000000010. The address is made up and serves purely as a number to
    // compare and hash, so it must not be dereferenced. The constant needs 64-bit pointers.
    return reinterpret_cast<const void*>(0x7f0000000000ull + 16ull * k);
  }
  int Set(zoxqm_u32 k, zoxqm_i32 v) override { return _zoxqmVoidMap_Set(t_, K(k), v); }
  int Remove(zoxqm_u32 k) override { return _zoxqmVoidMap_Remove(t_, K(k)); }
  bool Get(zoxqm_u32 k, zoxqm_i32* v) override {
    return _zoxqmVoidMap_Get(t_, K(k), v) == ZOXQM_OK;
  }
  zoxqm_u32 Count() override { return t_->nU; }
  zoxqm_u32 Slots() override { return t_->nA; }
  std::vector<zoxqm_u32> Walk(std::function<bool(zoxqm_u32)> remove) override {
    std::vector<zoxqm_u32> seen;
    // Like the string table, this one holds its walk position itself, so the reset is what starts
    // a new walk.
    _zoxqmVoidMap_ResetIterator(t_);
    const void* key;
    while (_zoxqmVoidMap_Next(t_, &key, nullptr)) {
      seen.push_back(
          static_cast<zoxqm_u32>((reinterpret_cast<std::uintptr_t>(key) - 0x7f0000000000ull) / 16));
      if (remove(seen.back())) {
        EXPECT_QM_OK(_zoxqmVoidMap_RemoveCurrent(t_));
      }
    }
    return seen;
  }
  _zoxqmVoidMap* t_ = nullptr;
};

// One row per table. The expected results are plain ints so that status codes and the 1 or 0 of
// the byte-keyed table fit the same fields.
struct TableCase {
  const char* name;
  // Builds an adapter that has no table yet. A test has to call Create, and see it succeed, before
  // using anything else.
  std::function<std::unique_ptr<Table>()> make;
  int setNew;      // result of Set of a new key
  int setPresent;  // result of Set of a present key
  // False means that the second Set is refused and the first value stays.
  bool setPresentReplaces;
  int removePresent;
  int removeMissing;
};

// Two rows stand out. "hash" reports 1 for done and 0 for nothing removed. "u32hash" refuses to
// overwrite a present key and reports a missing one on Remove, where the other status-returning
// tables answer ZOXQM_OK.
const TableCase kTables[] = {
    {"hash", [] { return std::make_unique<ByteHash>(); }, 1, 1, true, 1, 0},
    {"strhash", [] { return std::make_unique<StringHash>(); }, ZOXQM_OK, ZOXQM_OK, true, ZOXQM_OK,
     ZOXQM_OK},
    {"u32hash", [] { return std::make_unique<U32Hash>(); }, ZOXQM_OK, ZOXQM_NOT_PERMITTED, false,
     ZOXQM_OK, ZOXQM_INVALID_ARG},
    {"u64hash", [] { return std::make_unique<U64Hash>(); }, ZOXQM_OK, ZOXQM_OK, true, ZOXQM_OK,
     ZOXQM_OK},
    {"i32map", [] { return std::make_unique<I32Map>(); }, ZOXQM_OK, ZOXQM_OK, true, ZOXQM_OK,
     ZOXQM_OK},
    {"voidmap", [] { return std::make_unique<VoidMap>(); }, ZOXQM_OK, ZOXQM_OK, true, ZOXQM_OK,
     ZOXQM_OK},
};

// Follows the slot count from creation through repeated doubling, then reads the keys back to show
// that moving entries between slots lost none.
TEST(HashTables, SizingAndGrowth) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.name);
    // Zero slots is refused. The temporary adapter is destroyed at once with a null table.
    EXPECT_FALSE(c.make()->Create(0));
    auto five = c.make();
    ASSERT_TRUE(five->Create(5));
    // Slot counts are rounded up to a power of two, so 5 becomes 8, while 8, already a power of
    // two, stays as it is below.
    EXPECT_EQ(five->Slots(), 8u);
    auto eight = c.make();
    ASSERT_TRUE(eight->Create(8));
    EXPECT_EQ(eight->Slots(), 8u);

    auto t = c.make();
    ASSERT_TRUE(t->Create(1));
    EXPECT_EQ(t->Slots(), 1u);
    EXPECT_EQ(t->Set(1, 10), c.setNew);
    // The first key fills the single slot without growth, because the table grows when a key is
    // added to a full table and not when it becomes full.
    EXPECT_EQ(t->Slots(), 1u);
    EXPECT_EQ(t->Set(2, 20), c.setNew);  // second key: nU == nA, doubles
    EXPECT_EQ(t->Slots(), 2u);
    // Load never exceeds one entry per slot.
    for (zoxqm_u32 k = 3; k <= 1000; ++k) {
      ASSERT_EQ(t->Set(k, static_cast<zoxqm_i32>(k * 10)), c.setNew);
      ASSERT_LE(t->Count(), t->Slots());
    }
    EXPECT_EQ(t->Count(), 1000u);
    // Starting from 1, the count doubles whenever a new key meets a full table. Key 513 takes it
    // from 512 to 1024, which is enough for the remaining keys up to 1000.
    EXPECT_EQ(t->Slots(), 1024u);
    for (zoxqm_u32 k = 1; k <= 1000; ++k) {
      zoxqm_i32 v = 0;
      // ASSERT and not EXPECT, since v would keep its 0 on a miss and the value check would add
      // noise.
      ASSERT_TRUE(t->Get(k, &v)) << k;
      EXPECT_EQ(v, static_cast<zoxqm_i32>(k * 10));
    }
    zoxqm_i32 v;
    EXPECT_FALSE(t->Get(1001, &v));
  }
}

// Runs one key through its whole life: added, set again, removed, removed again and added back.
// The count is checked along the way, because a duplicate entry could otherwise hide behind a
// correct Get.
TEST(HashTables, SetOfPresentKeyAndRemoveOfMissingKey) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.name);
    auto t = c.make();
    ASSERT_TRUE(t->Create(4));
    EXPECT_EQ(t->Set(7, 70), c.setNew);
    EXPECT_EQ(t->Set(7, 71), c.setPresent);
    zoxqm_i32 v = 0;
    ASSERT_TRUE(t->Get(7, &v));
    // The second Set offered 71, so a replacing table answers 71 and a refusing one still answers
    // 70.
    EXPECT_EQ(v, c.setPresentReplaces ? 71 : 70);
    EXPECT_EQ(t->Count(), 1u);

    EXPECT_EQ(t->Remove(8), c.removeMissing);
    // A failed removal must leave the count alone, whichever status it reported.
    EXPECT_EQ(t->Count(), 1u);
    EXPECT_EQ(t->Remove(7), c.removePresent);
    EXPECT_FALSE(t->Get(7, &v));
    EXPECT_EQ(t->Count(), 0u);
    // Key 7 is now missing itself, so the result has to match the one for key 8, which was not
    // there at all.
    EXPECT_EQ(t->Remove(7), c.removeMissing);
    // The key can come back after removal.
    EXPECT_EQ(t->Set(7, 72), c.setNew);
    ASSERT_TRUE(t->Get(7, &v));
    EXPECT_EQ(v, 72);
  }
}

// Crosses each table with each removal pattern. The hard case is removing the entry that the walk
// stands on, because the walk must still find the next one in the chain or the next slot.
TEST(HashTables, WalkVisitsEachEntryOnceWhileRemoving) {
  struct Removal {
    const char* name;
    std::function<bool(zoxqm_u32)> remove;
  };
  // The predicates depend on the key alone, so they can be asked again after the walk to work out
  // which keys should remain.
  const Removal removals[] = {
      {"none", [](zoxqm_u32) { return false; }},
      {"all", [](zoxqm_u32) { return true; }},
      {"odd keys", [](zoxqm_u32 k) { return k % 2 == 1; }},
      {"every third", [](zoxqm_u32 k) { return k % 3 == 0; }},
  };
  for (const TableCase& c : kTables) {
    for (const Removal& r : removals) {
      SCOPED_TRACE(std::string(c.name) + ", remove " + r.name);
      auto t = c.make();
      // Few slots for many keys' worth of collisions: start small, then
      // fill, so chains of several entries exist after growth too.
      ASSERT_TRUE(t->Create(2));
      constexpr zoxqm_u32 kKeys = 300;
      // The value is 1 and not 0, because 0 would become a null item and the byte-keyed table
      // would treat it as a removal.
      for (zoxqm_u32 k = 0; k < kKeys; ++k) ASSERT_EQ(t->Set(k, 1), c.setNew);
      const std::vector<zoxqm_u32> seen = t->Walk(r.remove);
      const std::set<zoxqm_u32> unique(seen.begin(), seen.end());
      EXPECT_EQ(seen.size(), kKeys);
      // Size 300 together with 300 distinct keys shows that nothing was skipped and nothing was
      // visited twice.
      EXPECT_EQ(unique.size(), kKeys);
      zoxqm_u32 kept = 0;
      for (zoxqm_u32 k = 0; k < kKeys; ++k) {
        zoxqm_i32 v;
        // A key must be found exactly when the predicate spared it, which also catches a removal
        // that unlinked a neighbour.
        EXPECT_EQ(t->Get(k, &v), !r.remove(k)) << k;
        kept += r.remove(k) ? 0 : 1;
      }
      // For "odd keys" 150 entries remain. For "every third" the 100 multiples of 3 from 0 to 297
      // go and 200 remain.
      EXPECT_EQ(t->Count(), kept);
      // A second walk checks that the links left behind by the removals still lead to the
      // survivors.
      EXPECT_EQ(t->Walk([](zoxqm_u32) { return false; }).size(), kept);
    }
  }
}

// Destroy returns null for a null table as well, so a caller can assign its result back to the
// handle without testing it first.
TEST(HashTables, DestroyAcceptsNull) {
  EXPECT_EQ(_zoxqmHash_Destroy(nullptr), nullptr);
  EXPECT_EQ(_zoxqmStringHash_Destroy(nullptr), nullptr);
  EXPECT_EQ(_zoxqmU32Hash_Destroy(nullptr), nullptr);
  EXPECT_EQ(_zoxqmU64Hash_Destroy(nullptr), nullptr);
  EXPECT_EQ(_zoxqmI32Map_Destroy(nullptr), nullptr);
  EXPECT_EQ(_zoxqmVoidMap_Destroy(nullptr), nullptr);
}

// The byte-keyed table has no status to return, so it answers with null or 0. The others answer
// ZOXQM_INVALID_ARG. The outputs can stay uninitialized because their values are not read here.
TEST(HashTables, NullTableIsRefused) {
  void* v;
  zoxqm_i32 i;
  EXPECT_EQ(_zoxqmHash_Get(nullptr, "a", 0, 0), nullptr);
  EXPECT_EQ(_zoxqmHash_Set(nullptr, "a", 0, 0, ZOXQM_TRUE, &v), 0);
  EXPECT_QM_STATUS(_zoxqmStringHash_Get(nullptr, "a", &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmStringHash_Set(nullptr, "a", &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmStringHash_Remove(nullptr, "a"), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmStringHash_Empty(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmU32Hash_Get(nullptr, 1, &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmU32Hash_Set(nullptr, 1, &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmU32Hash_Remove(nullptr, 1, &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmU64Hash_Get(nullptr, 1, &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmU64Hash_Set(nullptr, 1, &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmI32Map_Get(nullptr, 1, &i), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmI32Map_Set(nullptr, 1, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmI32Map_Empty(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmVoidMap_Get(nullptr, &v, &i), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmVoidMap_Set(nullptr, &v, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmVoidMap_Empty(nullptr), ZOXQM_INVALID_ARG);
}

TEST(ByteHash, KeyHash) {
  struct Case {
    const char* name;
    std::string key;
    zoxqm_u32 want;
  };
  // Bytes are taken in pairs, the first one high: "ab" is 97 * 256 + 98 = 24930. An odd last byte
  // is added after multiplying by 39, so "abc" is 24930 * 39 + 99 = 972369. A result of 0, as four
  // zero bytes would give, is replaced by 0xFFFFFFFF. With signed bytes the last case would not
  // come to 0xFFFF.
  const Case cases[] = {
      {"one byte", "a", 97},
      {"one pair", "ab", 24930},
      {"pair and odd byte", "abc", 24930u * 39 + 99},
      {"empty key", "", 0xFFFFFFFFu},
      {"all-zero bytes", std::string(4, '\0'), 0xFFFFFFFFu},
      {"high bytes are unsigned", "\xff\xff", 0xFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes data and size instead of a C string, so that the zero bytes count as part of the key.
    EXPECT_EQ(_zoxqmHash_KeyHash(c.key.data(), static_cast<zoxqm_u32>(c.key.size())), c.want);
  }
}

TEST(ByteHash, KeyOwnershipAndLengths) {
  _zoxqmHash h = _zoxqmHash_Create(4);
  ASSERT_NE(h, nullptr);
  int a = 1, b = 2, c = 3;

  // A copied key: the caller's buffer can be reused at once.
  char buf[16];
  std::strcpy(buf, "copied");
  EXPECT_EQ(_zoxqmHash_Set(h, buf, 0, 0, ZOXQM_TRUE, &a), 1);
  std::strcpy(buf, "XXXXXX");
  // Found by its old text although buf now holds something else, so the entry cannot be pointing
  // into buf.
  EXPECT_EQ(_zoxqmHash_Get(h, "copied", 0, 0), &a);

  // A borrowed key is the caller's pointer.
  static const char kBorrowed[] = "borrowed";
  // With ZOXQM_FALSE the table keeps the pointer itself, so the array has to outlive the entry.
  // Being static, it does.
  EXPECT_EQ(_zoxqmHash_Set(h, kBorrowed, 0, 0, ZOXQM_FALSE, &b), 1);
  // Setting it again with a copy makes the entry own a copy.
  char other[] = "borrowed";
  // The text equals that of the borrowed key, so this updates the existing entry: &c replaces &b,
  // and a private copy replaces the borrowed pointer.
  EXPECT_EQ(_zoxqmHash_Set(h, other, 0, 0, ZOXQM_TRUE, &c), 1);
  _zoxqmHashIterator it;
  _zoxqmHash_IteratorInit(h, &it);
  const void* key;
  zoxqm_u32 len;
  void* item;
  int visited = 0;
  while (_zoxqmHash_NextEx(&it, &key, &len, &item)) {
    ++visited;
    // Compares addresses, not text. An entry still pointing at either caller array would fail
    // here.
    EXPECT_NE(key, static_cast<const void*>(kBorrowed));
    EXPECT_NE(key, static_cast<const void*>(other));
    EXPECT_EQ(len, std::strlen(static_cast<const char*>(key)));
  }
  // "copied" and "borrowed": the second Set of "borrowed" did not add an entry.
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(_zoxqmHash_Get(h, "borrowed", 0, 0), &c);

  // Explicit lengths: binary keys with NULs, and a prefix is another key.
  const char bin[] = {'x', '\0', 'y'};
  EXPECT_EQ(_zoxqmHash_Set(h, bin, 3, 0, ZOXQM_TRUE, &a), 1);
  EXPECT_EQ(_zoxqmHash_Get(h, bin, 3, 0), &a);
  // Length 1 means just "x", which is a different key from the three bytes stored, even though it
  // starts the same.
  EXPECT_EQ(_zoxqmHash_Get(h, bin, 1, 0), nullptr);
  EXPECT_EQ(_zoxqmHash_Get(h, "copi", 4, 0), nullptr);

  // Removing an absent key gives 0; a NULL key is refused.
  EXPECT_EQ(_zoxqmHash_Set(h, "absent", 0, 0, ZOXQM_TRUE, nullptr), 0);
  EXPECT_EQ(_zoxqmHash_Set(h, nullptr, 0, 0, ZOXQM_TRUE, &a), 0);
  EXPECT_EQ(_zoxqmHash_Get(h, nullptr, 0, 0), nullptr);
  // "copied", "borrowed" and the three-byte key. The refused and the absent calls changed nothing.
  EXPECT_EQ(h->nU, 3u);
  _zoxqmHash_Destroy(h);
}

TEST(ByteHash, CallerHashesAndCollisions) {
  // Every key with the same caller-given hash lands in one chain; lookups
  // compare lengths and bytes, never the stored hash alone.
  _zoxqmHash h = _zoxqmHash_Create(8);
  std::vector<std::string> keys;
  // The vector is filled completely before addresses of its elements are stored as items, because
  // growing it later would move the strings.
  for (int i = 0; i < 50; ++i) keys.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    // The hash 5 replaces the one the table would compute. Growth does not spread these keys,
    // since equal hashes select equal slots at any size.
    ASSERT_EQ(_zoxqmHash_Set(h, keys[i].c_str(), 0, 5, ZOXQM_TRUE, &keys[i]), 1);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(_zoxqmHash_Get(h, keys[i].c_str(), 0, 5), &keys[i]);
  }
  // The bytes match a stored key, but the lookup starts from another hash. A caller that supplies
  // its own hash has to give the same one to Set and Get.
  EXPECT_EQ(_zoxqmHash_Get(h, "k1", 0, 6), nullptr);  // other chain
  _zoxqmHash_Destroy(h);
}

TEST(ByteHash, GetOtherFindsAnotherEntryWithAnEqualKey) {
  _zoxqmHash h = _zoxqmHash_Create(4);
  static const char k1[] = "same";
  int a = 1;
  // The key is borrowed so that the entry holds the address k1 itself. With a copy, the address
  // would differ and the first GetOther below would find the entry.
  ASSERT_EQ(_zoxqmHash_Set(h, k1, 0, 0, ZOXQM_FALSE, &a), 1);
  char k2[] = "same";
  EXPECT_EQ(_zoxqmHash_GetOther(h, k1, 0, 0), nullptr);  // only itself
  // k2 has the same text at another address, so the stored entry counts as another one and its
  // item comes back.
  EXPECT_EQ(_zoxqmHash_GetOther(h, k2, 0, 0), &a);
  _zoxqmHash_Destroy(h);
}

TEST(ByteHash, SetCurrentReplacesKeyAndItem) {
  _zoxqmHash h = _zoxqmHash_Create(4);
  int a = 1, b = 2;
  ASSERT_EQ(_zoxqmHash_Set(h, "ab", 0, 0, ZOXQM_TRUE, &a), 1);
  _zoxqmHashIterator it;
  _zoxqmHash_IteratorInit(h, &it);
  // A fresh iterator stands on no entry until the first Next, so there is nothing to replace and
  // the result is 0.
  EXPECT_EQ(_zoxqmHash_SetCurrent(&it, "ab", 0, ZOXQM_TRUE, &b), 0);  // none yet
  ASSERT_TRUE(_zoxqmHash_Next(&it, nullptr, nullptr));
  // "ba" hashes differently, so pass a key of the same hash: an equal key.
  char same[] = "ab";
  // The entry is changed where it is and not moved to another slot, so a key with a different hash
  // would become unreachable.
  EXPECT_EQ(_zoxqmHash_SetCurrent(&it, same, 0, ZOXQM_FALSE, &b), 1);
  EXPECT_EQ(_zoxqmHash_Get(h, "ab", 0, 0), &b);
  // Starts a new walk to read back the key pointer that the entry now holds.
  _zoxqmHash_IteratorInit(h, &it);
  const void* key;
  ASSERT_TRUE(_zoxqmHash_Next(&it, &key, nullptr));
  EXPECT_EQ(key, static_cast<const void*>(same));  // borrowed now
  // Must happen while `same` is still in scope, since the entry borrows it.
  _zoxqmHash_Destroy(h);
}

// Keys that come and go reuse the entries of removed ones, never more than
// the cap kept aside (by Remove and by a walk's RemoveCurrent), and a reused
// entry answers only for its new key. Empty and Destroy free the kept ones
// (a leak would show under the sanitizers).
TEST(U64Hash, EntriesOfRemovedKeysAreReusedUpToACap) {
  _zoxqmU64Hash t = _zoxqmU64Hash_Create(4);
  ASSERT_NE(t, nullptr);
  constexpr zoxqm_u32 kKeys = 3000;
  // Uses the raw low keys, without kHigh, so that the later key can share its low bits with one of
  // them.
  for (zoxqm_u64 k = 0; k < kKeys; ++k) ASSERT_QM_OK(_zoxqmU64Hash_Set(t, k, AsPtr(1)));
  // Removes the first 1500 by key. The walk below removes the other 1500, so both ways of removing
  // feed the same spare list.
  for (zoxqm_u64 k = 0; k < kKeys / 2; ++k) ASSERT_QM_OK(_zoxqmU64Hash_Remove(t, k));
  _zoxqmU64HashIterator it;
  _zoxqmU64Hash_IteratorInit(t, &it);
  while (_zoxqmU64Hash_Next(&it, nullptr, nullptr)) ASSERT_QM_OK(_zoxqmU64Hash_RemoveCurrent(&it));
  EXPECT_EQ(t->nU, 0u);
  // Of the 3000 removed entries, 1024 are kept.
  EXPECT_EQ(t->nSpare, 1024u);
  // The head of the spare list is noted before the Set, because that is the entry expected to be
  // taken next.
  __zoxqmU64HashEntry* reused = t->spare;
  ASSERT_QM_OK(_zoxqmU64Hash_Set(t, kHigh + 7, AsPtr(70)));
  // The low bits of kHigh are zero, so the key lands in slot 7. The table was empty, which makes
  // the new entry the head of its chain.
  EXPECT_EQ(t->slots[(kHigh + 7) & t->mask], reused);
  EXPECT_EQ(t->nSpare, 1023u);
  void* v = nullptr;
  ASSERT_QM_OK(_zoxqmU64Hash_Get(t, kHigh + 7, &v));
  EXPECT_EQ(FromPtr(v), 70);
  // Includes key 7, which shares its low half with the stored key. It must still be missing, so
  // the reused entry has to be compared on all 64 bits.
  for (zoxqm_u64 k = 0; k < kKeys; ++k)
    EXPECT_EQ(_zoxqmU64Hash_Get(t, k, nullptr), ZOXQM_NOT_FOUND);
  ASSERT_QM_OK(_zoxqmU64Hash_Empty(t));
  EXPECT_EQ(t->nSpare, 0u);
  EXPECT_EQ(t->spare, nullptr);
  // The table stays usable after Empty, and a removal begins to fill the spare list again from
  // nothing.
  ASSERT_QM_OK(_zoxqmU64Hash_Set(t, 1, AsPtr(2)));
  ASSERT_QM_OK(_zoxqmU64Hash_Remove(t, 1));
  EXPECT_EQ(t->nSpare, 1u);
  EXPECT_EQ(_zoxqmU64Hash_Destroy(t), nullptr);
}

TEST(I32Map, EmptyIsConstantTimeAndEntriesAreReused) {
  _zoxqmI32Map m = _zoxqmI32Map_Create(4);
  ASSERT_QM_OK(_zoxqmI32Map_Set(m, 1, 10));
  // With 4 slots the mask is 3, so key 1 is in slot 1. The pointer is kept to recognise the same
  // entry later.
  __zoxqmI32MapEntry* first = m->slots[1];
  ASSERT_NE(first, nullptr);
  ASSERT_QM_OK(_zoxqmI32Map_Empty(m));
  EXPECT_EQ(m->nU, 0u);
  zoxqm_i32 v;
  EXPECT_QM_STATUS(_zoxqmI32Map_Get(m, 1, &v), ZOXQM_NOT_FOUND);
  // Dead entries stay in the chain and are skipped by a walk.
  EXPECT_EQ(m->slots[1], first);
  _zoxqmI32MapIterator it;
  _zoxqmI32Map_IteratorInit(m, &it);
  EXPECT_FALSE(_zoxqmI32Map_Next(&it, nullptr, nullptr));
  // Set takes the dead entry over in place (any key of that chain).
  ASSERT_QM_OK(_zoxqmI32Map_Set(m, 5, 20));
  // Key 5 also selects slot 1 (5 & 3 = 1), so its Set meets the dead entry of key 1 and needs no
  // new one.
  EXPECT_EQ(m->slots[1], first);
  EXPECT_EQ(first->key, 5);
  EXPECT_EQ(m->nU, 1u);
  ASSERT_QM_OK(_zoxqmI32Map_Get(m, 5, &v));
  EXPECT_EQ(v, 20);
  // The entry belongs to key 5 now and is live again, so it must not answer for its former key.
  EXPECT_QM_STATUS(_zoxqmI32Map_Get(m, 1, &v), ZOXQM_NOT_FOUND);
  _zoxqmI32Map_Destroy(m);
}

TEST(I32Map, LiveEntriesPrecedeDeadOnesAfterMixedUse) {
  // A single slot at first puts the keys into shared chains and makes the first round grow the map
  // several times.
  _zoxqmI32Map m = _zoxqmI32Map_Create(1);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Round r sets the multiples of r + 1 below 40, which makes 40, 20, 14, 10 and 8 keys. Adding
    // the round to the value means that a value left from an earlier round would be noticed.
    for (zoxqm_i32 k = 0; k < 40; k += (round + 1)) {
      ASSERT_QM_OK(_zoxqmI32Map_Set(m, k, k + round));
    }
    zoxqm_u32 expect = 0;
    for (zoxqm_i32 k = 0; k < 40; ++k) {
      zoxqm_i32 v;
      if (k % (round + 1) == 0) {
        ++expect;
        ASSERT_QM_OK(_zoxqmI32Map_Get(m, k, &v));
        EXPECT_EQ(v, k + round);
      } else {
        // These keys were live in round 0, so dead entries for them may still be chained and must
        // not be found.
        EXPECT_QM_STATUS(_zoxqmI32Map_Get(m, k, &v), ZOXQM_NOT_FOUND);
      }
    }
    EXPECT_EQ(m->nU, expect);
    // Turns this round's entries dead, so the next round builds its chains out of leftovers.
    ASSERT_QM_OK(_zoxqmI32Map_Empty(m));
  }
  _zoxqmI32Map_Destroy(m);
}

TEST(I32Map, VersionWrapStillAnswersCorrectly) {
  _zoxqmI32Map m = _zoxqmI32Map_Create(8);
  // Start near the end of the version counter instead of emptying 2^32 times.
  m->version = 0xFFFFFFFEu;
  // Keys 3 and 4 fall into different slots of the 8. The later Set of 4 therefore finds no dead
  // entry to reuse, and two entries exist when the counter wraps.
  ASSERT_QM_OK(_zoxqmI32Map_Set(m, 3, 30));
  ASSERT_QM_OK(_zoxqmI32Map_Empty(m));  // version 0xFFFFFFFF
  ASSERT_QM_OK(_zoxqmI32Map_Set(m, 4, 40));
  ASSERT_QM_OK(_zoxqmI32Map_Empty(m));  // wraps to 0: chains cleared
  EXPECT_EQ(m->version, 0u);
  ASSERT_NE(m->entries, nullptr);
  // Both entries, written under two different versions, were moved out of the chains and kept.
  EXPECT_EQ(m->entries->nU, 2u);
  for (zoxqm_u32 i = 0; i < m->nA; ++i) EXPECT_EQ(m->slots[i], nullptr);
  zoxqm_i32 v;
  EXPECT_QM_STATUS(_zoxqmI32Map_Get(m, 3, &v), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmI32Map_Get(m, 4, &v), ZOXQM_NOT_FOUND);
  // New entries come from the spare array first.
  ASSERT_QM_OK(_zoxqmI32Map_Set(m, 9, 90));
  // Slot 1 is empty, so key 9 has no dead entry to take over and draws one of the two spares.
  EXPECT_EQ(m->entries->nU, 1u);
  ASSERT_QM_OK(_zoxqmI32Map_Get(m, 9, &v));
  EXPECT_EQ(v, 90);
  EXPECT_EQ(m->nU, 1u);
  _zoxqmI32Map_Destroy(m);
}

TEST(VoidMap, BucketIsThePointerRotatedRightByFour) {
  _zoxqmVoidMap* m = _zoxqmVoidMap_Create(16);
  const void* k1 = reinterpret_cast<const void*>(0x10);
  const void* k2 = reinterpret_cast<const void*>(0x20);
  ASSERT_QM_OK(_zoxqmVoidMap_SetVoid(m, k1, m));
  // A negative number checks that the sign survives storage next to the pointer values used by
  // SetVoid.
  ASSERT_QM_OK(_zoxqmVoidMap_Set(m, k2, -5));
  // Rotating 0x10 right by four bits gives 1, and 0x20 gives 2, so the two keys land in slots 1
  // and 2 of the 16.
  ASSERT_NE(m->slots[1].entry, nullptr);
  EXPECT_EQ(m->slots[1].entry->key, k1);
  ASSERT_NE(m->slots[2].entry, nullptr);
  EXPECT_EQ(m->slots[2].entry->key, k2);
  zoxqm_i32 v;
  ASSERT_QM_OK(_zoxqmVoidMap_Get(m, k2, &v));
  EXPECT_EQ(v, -5);
  void* p;
  ASSERT_QM_OK(_zoxqmVoidMap_GetVoid(m, k1, &p));
  EXPECT_EQ(p, m);
  _zoxqmVoidMap_Destroy(m);
}

// The tables with a slot list walk the most recently filled slot first and
// each chain newest first.
TEST(SlotListTables, WalkOrderAndSetCurrent) {
  _zoxqmVoidMap* m = _zoxqmVoidMap_Create(16);
  // Builds a key for a chosen slot. key(1, 1) is 0x110, which rotates to 0x11 and, masked with 15,
  // selects slot 1, just as key(1, 0) does.
  auto key = [](std::uintptr_t bucket, std::uintptr_t round) {
    return reinterpret_cast<const void*>((bucket << 4) | (round << 8));
  };
  // Buckets filled in the order 3, 1, 2; bucket 1 gets a second entry.
  ASSERT_QM_OK(_zoxqmVoidMap_Set(m, key(3, 0), 30));
  ASSERT_QM_OK(_zoxqmVoidMap_Set(m, key(1, 0), 10));
  ASSERT_QM_OK(_zoxqmVoidMap_Set(m, key(2, 0), 20));
  ASSERT_QM_OK(_zoxqmVoidMap_Set(m, key(1, 1), 11));
  std::vector<zoxqm_i32> order;
  _zoxqmVoidMap_ResetIterator(m);
  zoxqm_i32 v;
  while (_zoxqmVoidMap_Next(m, nullptr, &v)) {
    order.push_back(v);
    // Overwrites the value during the walk. The order checked below shows that this does not move
    // the entry.
    EXPECT_QM_OK(_zoxqmVoidMap_SetCurrent(m, v + 100));
  }
  // Slot 2 was filled last, so it comes first. Slot 1 keeps its place when 11 joins it, and 11
  // precedes 10 as the newer entry. Slot 3 comes last.
  EXPECT_EQ(order, (std::vector<zoxqm_i32>{20, 11, 10, 30}));
  ASSERT_QM_OK(_zoxqmVoidMap_Get(m, key(1, 1), &v));
  EXPECT_EQ(v, 111);
  EXPECT_QM_STATUS(_zoxqmVoidMap_SetCurrent(m, 0), ZOXQM_NOT_FOUND);  // ended

  // Emptying slot 2 takes it out of the list; removing by key the entry the
  // walk stands on keeps the walk going.
  _zoxqmVoidMap_ResetIterator(m);
  ASSERT_TRUE(_zoxqmVoidMap_Next(m, nullptr, &v));
  // The 20 from before plus the 100 added during the first walk.
  EXPECT_EQ(v, 120);
  ASSERT_QM_OK(_zoxqmVoidMap_Remove(m, key(2, 0)));
  order.clear();
  while (_zoxqmVoidMap_Next(m, nullptr, &v)) order.push_back(v);
  // The walk goes on with slot 1 and then slot 3, although the entry it stood on was removed
  // through the table and not through RemoveCurrent.
  EXPECT_EQ(order, (std::vector<zoxqm_i32>{111, 110, 130}));
  EXPECT_EQ(m->slots[2].entry, nullptr);
  ASSERT_QM_OK(_zoxqmVoidMap_Empty(m));
  EXPECT_EQ(m->firstSlot, nullptr);
  _zoxqmVoidMap_ResetIterator(m);
  EXPECT_FALSE(_zoxqmVoidMap_Next(m, nullptr, &v));
  _zoxqmVoidMap_Destroy(m);

  _zoxqmStringHash* s = _zoxqmStringHash_Create(64);
  ASSERT_QM_OK(_zoxqmStringHash_Set(s, "first", nullptr));
  ASSERT_QM_OK(_zoxqmStringHash_Set(s, "second", nullptr));
  _zoxqmStringHash_ResetIterator(s);
  const char* k;
  ASSERT_TRUE(_zoxqmStringHash_Next(s, &k, nullptr));
  // The expected order does not depend on the hashes: in one slot the newer entry leads the chain,
  // and in two slots the later filled slot leads the list.
  EXPECT_STREQ(k, "second");
  ASSERT_TRUE(_zoxqmStringHash_Next(s, &k, nullptr));
  EXPECT_STREQ(k, "first");
  EXPECT_FALSE(_zoxqmStringHash_Next(s, &k, nullptr));
  // Once Next has reported the end, there is no current entry to remove.
  EXPECT_QM_STATUS(_zoxqmStringHash_RemoveCurrent(s), ZOXQM_NOT_FOUND);
  _zoxqmStringHash_Destroy(s);
}

}  // namespace
