// Hash table keyed by byte strings. Design shared with the other tables is in
// hash_chain.hpp; here are what is particular to byte keys: the key hash, key
// copies owned by the table (bit 31 of keyLen), and the item-NULL-removes rule
// of Set.

#include "libqm/containers/hash.h"

#include <cstring>

#include "libqm/containers/chunk_alloc.hpp"
#include "libqm/containers/hash_chain.hpp"

namespace {

using zoxqm::hash::SlotCount;

// Evaluates to 0x7FFFFFFF, the longest key the table accepts. Longer lengths are refused, so a
// length can never set the ownership bit by itself.
constexpr zoxqm_u32 kLengthMask = ~ZOXQM_HASH_KEY_OWNED;

// An owned 5-byte key is stored as 0x80000005 and reads as 5 here; comparing or freeing with the
// raw field would go wrong.
inline zoxqm_u32 KeyLength(const __zoxqmHashEntry* e) { return e->keyLen & kLengthMask; }

// The slot array for n slots (the single-slot pool serves n == 1).
__zoxqmHashEntry** NewSlots(__zoxqmHash* h, zoxqm_u32 n) {
  return zoxqm::NewSlotArray<__zoxqmHashEntry*>(h->slotPool, n);
}

// n must be the count the array was made with, because it decides between pool and heap.
void FreeSlots(__zoxqmHash* h, __zoxqmHashEntry** slots, zoxqm_u32 n) {
  zoxqm::FreeSlotArray(h->slotPool, slots, n);
}

static_assert(zoxqm::FitsChunk<__zoxqmHash>(64));
static_assert(zoxqm::FitsChunk<__zoxqmHashEntry>(40));

// True when a key of len bytes is copied into a key-pool chunk: it must leave
// the chunk's last 8 bytes (the block pointer) alone.
bool KeyFromPool(const __zoxqmHash* h, zoxqm_u32 len) {
  // The subtraction is unsigned, so the chunk must be larger than a pointer. With 8-byte pointers
  // a 32-byte chunk takes keys of up to 24 bytes.
  return h->keyPool != nullptr && len <= h->keyPool->chunkSize - sizeof(void*);
}

// A copy of the key, NUL-terminated when there is room (always for heap
// copies); nullptr when out of memory.
const void* CopyKey(__zoxqmHash* h, const void* key, zoxqm_u32 len) {
  char* copy;
  if (KeyFromPool(h, len)) {
    copy = static_cast<char*>(_zoxqmPool_Get(h->keyPool));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, key, len);
    // A key that fills the usable part exactly gets no terminator, so readers of a copied key must
    // rely on its length.
    if (len < h->keyPool->chunkSize - sizeof(void*)) copy[len] = '\0';
    return copy;
  }
  copy = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, key, len);
  copy[len] = '\0';
  return copy;
}

// Nothing records where a copy came from; the same length test as in CopyKey decides again. len
// must therefore be the masked length of the stored key.
void FreeKey(__zoxqmHash* h, const void* key, zoxqm_u32 len) {
  if (KeyFromPool(h, len)) {
    _zoxqmPool_Return(h->keyPool, const_cast<void*>(key));
  } else {
    std::free(const_cast<void*>(key));
  }
}

void FreeEntry(__zoxqmHash* h, __zoxqmHashEntry* e) {
  if (e->keyLen & ZOXQM_HASH_KEY_OWNED) FreeKey(h, e->key, KeyLength(e));
  zoxqm::FreeRecord(h->entryPool, e);
}

// Normalises the key arguments; false for an unusable key.
bool PrepareKey(const void* key, zoxqm_u32* keyLen, zoxqm_u32* keyHash) {
  if (key == nullptr) return false;
  if (*keyLen == 0) {
    const size_t n = std::strlen(static_cast<const char*>(key));
    // Checked while still a size_t, since the narrowing cast below could turn a huge length into a
    // small one.
    if (n > kLengthMask) return false;
    *keyLen = static_cast<zoxqm_u32>(n);
  }
  if (*keyLen > kLengthMask) return false;
  // KeyHash never yields 0, so 0 can stand for "not given". A hash supplied by the caller is used
  // unchecked.
  if (*keyHash == 0) *keyHash = _zoxqmHash_KeyHash(key, *keyLen);
  return true;
}

// Finds the link pointing at the entry with an equal key (skipping the entry
// whose key is `skip`), or nullptr.
__zoxqmHashEntry** FindLink(__zoxqmHash* h, const void* key, zoxqm_u32 len, zoxqm_u32 keyHash,
                            const void* skip) {
  // Returning the link rather than the entry lets Set unlink by one write, with no special case
  // for the head of a chain.
  __zoxqmHashEntry** link = &h->slots[keyHash & h->mask];
  for (; *link != nullptr; link = &(*link)->next) {
    const __zoxqmHashEntry* e = *link;
    // Lengths are compared first, so memcmp never reads past the shorter key. A nullptr skip
    // excludes nothing, because stored keys are not null.
    if (KeyLength(e) == len && e->key != skip && std::memcmp(e->key, key, len) == 0) {
      return link;
    }
  }
  return nullptr;
}

// Relinks the existing entries by their stored hash, without reading keys. Going from 4 to 8
// slots, hash 6 moves from slot 2 to slot 6 while hash 2 stays in slot 2. Both failure exits come
// before any entry is touched.
bool Grow(__zoxqmHash* h) {
  const zoxqm_u32 newCount = zoxqm::hash::DoubledCount(h->nA);
  if (newCount == 0) return false;
  __zoxqmHashEntry** slots = NewSlots(h, newCount);
  if (slots == nullptr) return false;
  const zoxqm_u32 mask = newCount - 1;
  for (zoxqm_u32 i = 0; i < h->nA; ++i) {
    for (__zoxqmHashEntry* e = h->slots[i]; e != nullptr;) {
      // Saved first, because e->next is about to be overwritten with the new chain.
      __zoxqmHashEntry* next = e->next;
      e->next = slots[e->keyHash & mask];
      slots[e->keyHash & mask] = e;
      e = next;
    }
  }
  FreeSlots(h, h->slots, h->nA);
  h->slots = slots;
  h->nA = newCount;
  h->mask = mask;
  return true;
}

}  // namespace

extern "C" {

// Arithmetic wraps modulo 2^32. For "abc" the pair "ab" gives 97 * 256 + 98 = 24930, then the odd
// byte gives 24930 * 39 + 99 = 972369.
zoxqm_u32 _zoxqmHash_KeyHash(const void* key, zoxqm_u32 keyLen) {
  const auto* p = static_cast<const unsigned char*>(key);
  zoxqm_u32 h = 0;
  zoxqm_u32 i = 0;
  for (; i + 1 < keyLen; i += 2) h = h * 39 + (p[i] * 256u + p[i + 1]);
  if (i < keyLen) h = h * 39 + p[i];
  return h == 0 ? 0xFFFFFFFFu : h;
}

_zoxqmHash _zoxqmHash_CreatePooled(zoxqm_u32 numSlots, _zoxqmPool hashPool, _zoxqmPool entryPool,
                                   _zoxqmPool keyPool, _zoxqmPool slotPool) {
  const zoxqm_u32 n = SlotCount(numSlots);
  if (n == 0) return nullptr;
  auto* h = zoxqm::NewRecord<__zoxqmHash>(hashPool);
  if (h == nullptr) return nullptr;
  h->hashPool = hashPool;
  h->entryPool = entryPool;
  h->keyPool = keyPool;
  // Must be set before NewSlots, which reads the pool from the record.
  h->slotPool = slotPool;
  h->slots = NewSlots(h, n);
  if (h->slots == nullptr) {
    zoxqm::FreeRecord(hashPool, h);
    return nullptr;
  }
  h->nA = n;
  h->mask = n - 1;
  return h;
}

zoxqm_status _zoxqmHash_CreatePools(_zoxqmPool* hashPool, _zoxqmPool* entryPool,
                                    zoxqm_u32 maxKeySize, _zoxqmPool* keyPool,
                                    _zoxqmPool* slotPool) {
  if (keyPool != nullptr && maxKeySize <= sizeof(void*)) return ZOXQM_INVALID_ARG;
  struct Want {
    _zoxqmPool* out;
    zoxqm_u32 size;
  };
  const Want wants[] = {{hashPool, sizeof(__zoxqmHash)},
                        {entryPool, sizeof(__zoxqmHashEntry)},
                        {keyPool, maxKeySize},
                        {slotPool, zoxqm::kSingleSlotChunk}};
  // Pools are collected here first, so the caller's pointers stay unwritten unless all requested
  // pools were made.
  _zoxqmPool made[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (wants[i].out == nullptr) continue;
    made[i] = zoxqm::NewContainerPool(wants[i].size);
    if (made[i] == nullptr) {
      for (_zoxqmPool p : made) _zoxqmPool_Destroy(p);
      return ZOXQM_NO_MEMORY;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (wants[i].out != nullptr) *wants[i].out = made[i];
  }
  return ZOXQM_OK;
}

_zoxqmHash _zoxqmHash_Create(zoxqm_u32 numSlots) {
  return _zoxqmHash_CreatePooled(numSlots, nullptr, nullptr, nullptr, nullptr);
}

_zoxqmHash _zoxqmHash_Destroy(_zoxqmHash hash) {
  if (hash == nullptr) return nullptr;
  for (zoxqm_u32 i = 0; i < hash->nA; ++i) {
    for (__zoxqmHashEntry* e = hash->slots[i]; e != nullptr;) {
      __zoxqmHashEntry* next = e->next;
      FreeEntry(hash, e);
      e = next;
    }
  }
  FreeSlots(hash, hash->slots, hash->nA);
  // The record goes last: freeing the entries, keys and slots reads its pool fields.
  zoxqm::FreeRecord(hash->hashPool, hash);
  return nullptr;
}

void* _zoxqmHash_Get(_zoxqmHash hash, const void* key, zoxqm_u32 keyLen, zoxqm_u32 keyHash) {
  if (hash == nullptr || !PrepareKey(key, &keyLen, &keyHash)) return nullptr;
  __zoxqmHashEntry** link = FindLink(hash, key, keyLen, keyHash, nullptr);
  return link != nullptr ? (*link)->item : nullptr;
}

void* _zoxqmHash_GetOther(_zoxqmHash hash, const void* key, zoxqm_u32 keyLen, zoxqm_u32 keyHash) {
  if (hash == nullptr || !PrepareKey(key, &keyLen, &keyHash)) return nullptr;
  // Passing key as skip matters for borrowed keys. An owned copy has its own address, so it is
  // still found even if it was copied from this pointer.
  __zoxqmHashEntry** link = FindLink(hash, key, keyLen, keyHash, key);
  return link != nullptr ? (*link)->item : nullptr;
}

int _zoxqmHash_Set(_zoxqmHash hash, const void* key, zoxqm_u32 keyLen, zoxqm_u32 keyHash,
                   zoxqm_bool copyKey, void* item) {
  if (hash == nullptr || !PrepareKey(key, &keyLen, &keyHash)) return 0;
  __zoxqmHashEntry** link = FindLink(hash, key, keyLen, keyHash, nullptr);
  if (link != nullptr) {
    __zoxqmHashEntry* e = *link;
    if (item == nullptr) {
      *link = e->next;
      FreeEntry(hash, e);
      --hash->nU;
      return 1;
    }
    // An owned key is kept as it is, since its bytes equal the new key's; copyKey then has no
    // effect.
    if (!(e->keyLen & ZOXQM_HASH_KEY_OWNED)) {
      // The entry borrowed its key: it takes the caller's new one.
      if (copyKey) {
        // Copied before the entry changes, so a failure leaves the old key and item in place.
        const void* copy = CopyKey(hash, key, keyLen);
        if (copy == nullptr) return 0;
        e->key = copy;
        e->keyLen = keyLen | ZOXQM_HASH_KEY_OWNED;
      } else {
        e->key = key;
      }
    }
    e->item = item;
    return 1;
  }
  if (item == nullptr) return 0;
  // Allows one entry per slot on average: with 4 slots the fifth new key doubles the table. If
  // growth fails, the key is not added.
  if (hash->nU >= hash->nA && !Grow(hash)) return 0;
  auto* e = zoxqm::NewRecord<__zoxqmHashEntry>(hash->entryPool);
  if (e == nullptr) return 0;
  e->keyLen = keyLen;
  e->key = key;
  if (copyKey) {
    e->key = CopyKey(hash, key, keyLen);
    if (e->key == nullptr) {
      // The entry is not linked yet and owns no key, so only its record is released.
      zoxqm::FreeRecord(hash->entryPool, e);
      return 0;
    }
    e->keyLen |= ZOXQM_HASH_KEY_OWNED;
  }
  e->keyHash = keyHash;
  e->item = item;
  // The slot is computed after Grow, which may have replaced both slots and mask.
  __zoxqmHashEntry** head = &hash->slots[keyHash & hash->mask];
  e->next = *head;
  *head = e;
  ++hash->nU;
  return 1;
}

void _zoxqmHash_IteratorInit(_zoxqmHash hash, _zoxqmHashIterator* iter) {
  if (iter == nullptr) return;
  *iter = _zoxqmHashIterator{};
  // With index and entry cleared, the first Next starts at slot 0; a NULL table makes the walk end
  // at once.
  iter->table = hash;
}

zoxqm_bool _zoxqmHash_NextEx(_zoxqmHashIterator* iter, const void** key, zoxqm_u32* length,
                             void** value) {
  if (iter == nullptr) return ZOXQM_FALSE;
  // No entry counts as dead in this table, so the predicate accepts each one and chains run to
  // their end.
  const __zoxqmHashEntry* e =
      zoxqm::hash::IterNext(iter, [](const __zoxqmHashEntry*) { return true; });
  if (e == nullptr) return ZOXQM_FALSE;
  if (key != nullptr) *key = e->key;
  if (length != nullptr) *length = KeyLength(e);
  if (value != nullptr) *value = e->item;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmHash_Next(_zoxqmHashIterator* iter, const void** key, void** value) {
  return _zoxqmHash_NextEx(iter, key, nullptr, value);
}

int _zoxqmHash_RemoveCurrent(_zoxqmHashIterator* iter) {
  if (iter == nullptr) return 0;
  // The iterator now rests on the following entry with noAdvance set. The next call to Next
  // reports that entry, and a second removal before then returns 0.
  __zoxqmHashEntry* e = zoxqm::hash::IterUnlinkCurrent(iter);
  if (e == nullptr) return 0;
  FreeEntry(iter->table, e);
  --iter->table->nU;
  return 1;
}

int _zoxqmHash_SetCurrent(_zoxqmHashIterator* iter, const void* key, zoxqm_u32 keyLen,
                          zoxqm_bool copyKey, void* item) {
  // After RemoveCurrent, noAdvance marks an entry that Next has not reported yet, so it cannot be
  // replaced.
  if (iter == nullptr || iter->table == nullptr || iter->entry == nullptr || iter->noAdvance ||
      key == nullptr) {
    return 0;
  }
  if (keyLen == 0) {
    const size_t n = std::strlen(static_cast<const char*>(key));
    if (n > kLengthMask) return 0;
    keyLen = static_cast<zoxqm_u32>(n);
  }
  if (keyLen > kLengthMask) return 0;
  __zoxqmHash* h = iter->table;
  __zoxqmHashEntry* e = iter->entry;
  const void* newKey = key;
  zoxqm_u32 newLen = keyLen;
  if (copyKey) {
    // The copy is made before the old key is freed, so key may point at the entry's own key, and a
    // failed copy changes nothing.
    newKey = CopyKey(h, key, keyLen);
    if (newKey == nullptr) return 0;
    newLen |= ZOXQM_HASH_KEY_OWNED;
  }
  if (e->keyLen & ZOXQM_HASH_KEY_OWNED) FreeKey(h, e->key, KeyLength(e));
  // keyHash stays unchanged and the entry keeps its place in the chain, which is why the new key
  // needs the same hash.
  e->key = newKey;
  e->keyLen = newLen;
  e->item = item;
  return 1;
}

}  // extern "C"
