// Plain-object registry. See libqm/zoxqmobj.h.
#include "libqm/runtime/zoxqmobj.h"

#include <mutex>

#include "libqm/containers/u32hash.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/rt_lock.hpp"

using zoxqm::rt::MutexHold;

namespace {

// Hands out ids for objects the caller owns and finds them again by id and type. Two maps do this:
// key_map says which ids are taken, table leads from an id to its object. Set reserves in key_map
// and then fills table, while Clear empties them in the opposite order. Each map has its own lock,
// and no function here holds both at once. After Initialize, counts change under table_lock, so a
// lookup finds an object and adds its reference in one step.
struct Registry {
  ___zoxqmMutex* key_lock = nullptr;  // guards seq, wrapped, key_map
  zoxqm_u32 seq = 1000;
  bool wrapped = false;
  _zoxqmU32Hash key_map = nullptr;
  ___zoxqmMutex* table_lock = nullptr;  // guards table and refs
  _zoxqmU32Hash table = nullptr;
  bool ok = false;
};

// The setup runs once per process. If a mutex or a map cannot be made, ok stays false and no later
// call tries again.
Registry& Reg() {
  static Registry r;
  static std::once_flag once;
  std::call_once(once, [] {
    if (_zoxqmMutex_Create(&r.key_lock) != ZOXQM_OK) return;
    if (_zoxqmMutex_Create(&r.table_lock) != ZOXQM_OK) return;
    r.key_map = _zoxqmU32Hash_Create(32);
    r.table = _zoxqmU32Hash_Create(2);
    r.ok = r.key_map != nullptr && r.table != nullptr;
  });
  return r;
}

// Key lock held. The next free id after the sequence (never 0), or 0 when
// a whole circle found none.
zoxqm_u32 NextFreeId(Registry& r) {
  zoxqm_u32 k = r.seq + 1;
  // With seq at 0xFFFFFFFF the sum is 0, which becomes 1, so after the wrap ids below 1001 are
  // handed out too.
  if (k == 0) {
    r.wrapped = true;
    k = 1;
  }
  // Until the first wrap the sequence only rises, so k was never handed out and needs no search.
  if (!r.wrapped) return k;
  const zoxqm_u32 start = k;
  void* used = nullptr;
  while (k == 0 || _zoxqmU32Hash_Get(r.key_map, k, &used) == ZOXQM_OK) {
    ++k;
    if (k == start) return 0;
  }
  return k;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmObject_Initialize(_zoxqmObject object, zoxqm_u32 type) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  object->type = type;
  object->id = 0;
  object->refs = 1;
  object->invalid = ZOXQM_FALSE;
  object->mlock = nullptr;
  return _zoxqmMutex_Create(&object->mlock) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_status _zoxqmObject_Destroy(_zoxqmObject object) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  if (object->mlock != nullptr) _zoxqmMutex_Destroy(object->mlock);
  // With the pointer cleared, a second Destroy skips the mutex.
  object->mlock = nullptr;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObject_Retain(_zoxqmObject object) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  Registry& r = Reg();
  if (!r.ok) return ZOXQM_NOT_INITIALIZED;
  MutexHold table(r.table_lock);
  ++object->refs;
  return ZOXQM_OK;
}

// Only the release that takes refs from 1 to 0 reports true. A count already at 0 stays there and
// reports false.
zoxqm_status _zoxqmObject_Release(_zoxqmObject object, zoxqm_bool* can_free) {
  if (object == nullptr || can_free == nullptr) return ZOXQM_INVALID_ARG;
  Registry& r = Reg();
  if (!r.ok) return ZOXQM_NOT_INITIALIZED;
  MutexHold table(r.table_lock);
  *can_free = (object->refs > 0 && --object->refs == 0) ? ZOXQM_TRUE : ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectHash_Set(_zoxqmObject object) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  Registry& r = Reg();
  if (!r.ok) return ZOXQM_NOT_INITIALIZED;
  zoxqm_u32 k;
  {
    MutexHold key(r.key_lock);
    k = NextFreeId(r);
    if (k == 0) return ZOXQM_NOT_PERMITTED;
    if (_zoxqmU32Hash_Set(r.key_map, k, object) != ZOXQM_OK) return ZOXQM_NOT_PERMITTED;
    // Moves on only once the key map took k, so a failed insert leaves the same id for the next
    // call.
    r.seq = k;
  }
  zoxqm_status s;
  {
    MutexHold table(r.table_lock);
    s = _zoxqmU32Hash_Set(r.table, k, object);
  }
  if (s != ZOXQM_OK) {
    // Gives the reserved id back. The sequence stays at k, so the id is not offered again before a
    // wrap.
    MutexHold key(r.key_lock);
    void* ignored = nullptr;
    _zoxqmU32Hash_Remove(r.key_map, k, &ignored);
    return s;
  }
  object->id = k;
  object->invalid = ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectHash_Get(zoxqm_u32 id, zoxqm_u32 type, zoxqm_bool lock_on_return,
                                  _zoxqmObject* out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  Registry& r = Reg();
  if (!r.ok) return ZOXQM_NOT_INITIALIZED;
  _zoxqmObject o;
  {
    MutexHold table(r.table_lock);
    void* found = nullptr;
    const zoxqm_status s = _zoxqmU32Hash_Get(r.table, id, &found);
    if (s != ZOXQM_OK) return s;
    o = static_cast<_zoxqmObject>(found);
    if (o->type != type) return ZOXQM_INVALID_TYPE;
    // Counted before the table lock is dropped, so a Release by another holder cannot bring the
    // count to 0 in between.
    ++o->refs;
  }
  // Locked after the table lock is gone, so waiting for a busy object does not hold up other
  // lookups.
  if (lock_on_return) _zoxqmMutex_Lock(o->mlock);
  *out = o;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectHash_Clear(zoxqm_u32 id, zoxqm_u32 type, zoxqm_bool lock_on_return,
                                    _zoxqmObject* out) {
  Registry& r = Reg();
  if (!r.ok) return ZOXQM_NOT_INITIALIZED;
  _zoxqmObject o;
  {
    MutexHold table(r.table_lock);
    void* found = nullptr;
    const zoxqm_status s = _zoxqmU32Hash_Get(r.table, id, &found);
    if (s != ZOXQM_OK) return s;
    o = static_cast<_zoxqmObject>(found);
    if (o->type != type) return ZOXQM_INVALID_TYPE;
    // The table entry goes before the key. In the other order a Set could be given this id again
    // while the old entry was still in the table.
    _zoxqmU32Hash_Remove(r.table, id, &found);
  }
  {
    MutexHold key(r.key_lock);
    void* ignored = nullptr;
    _zoxqmU32Hash_Remove(r.key_map, id, &ignored);
  }
  // Waits for whoever holds the object, so invalid does not change under a lock holder. The
  // reference count is left alone.
  _zoxqmMutex_Lock(o->mlock);
  o->invalid = ZOXQM_TRUE;
  if (!lock_on_return) _zoxqmMutex_Unlock(o->mlock);
  if (out != nullptr) *out = o;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectHash_Verify(zoxqm_u32 id, zoxqm_u32 type) {
  Registry& r = Reg();
  if (!r.ok) return ZOXQM_NOT_INITIALIZED;
  MutexHold table(r.table_lock);
  void* found = nullptr;
  const zoxqm_status s = _zoxqmU32Hash_Get(r.table, id, &found);
  if (s != ZOXQM_OK) return s;
  return static_cast<_zoxqmObject>(found)->type == type ? ZOXQM_OK : ZOXQM_INVALID_TYPE;
}

}  // extern "C"
