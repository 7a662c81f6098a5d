// Object-id registry. See libqm/zoxqmid.h for the contract.
//
// The id space (key_seq, key_wrap, key_map) and the per-type tables live in
// __libzoxqmGlobal. Before the sequence first passes 0xFFFFFFFF ids are plain
// consecutive numbers; after that every new id is searched for among the
// free ones, so ids of destroyed objects come back into use.
#include "libqm/runtime/zoxqmid.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "libqm/containers/u32hash.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/remembered_objects.hpp"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/zoxqm.h"

using zoxqm::rt::MutexHold;

struct __zoxqmObjectIdHash {
  zoxqm_u32 flags;
  _zoxqmU32Hash hash;   // id -> owner's record; under lock
  ___zoxqmMutex* lock;  // guards hash and the refs of its records
};

namespace {

_zoxqmObjectIdRec* Header(void* object) { return static_cast<_zoxqmObjectIdRec*>(object); }

// Takes `id` out of the shared key map (ids above the fixed range only).
void ForgetKey(zoxqmId id) {
  if (id <= ZOXQM_OBJID_MAX_PRIVILEGED) return;
  MutexHold key(__libzoxqmGlobal.key_lock);
  void* ignored = nullptr;
  _zoxqmU32Hash_Remove(__libzoxqmGlobal.key_map, id, &ignored);
}

// Takes the table entry for `id` out when it still names `object`.
// Table locked by the caller. True when it was there.
bool RemoveEntry(__zoxqmObjectIdHash* t, zoxqmId id, void* object) {
  void* found = nullptr;
  if (_zoxqmU32Hash_Get(t->hash, id, &found) != ZOXQM_OK || found != object) return false;
  _zoxqmU32Hash_Remove(t->hash, id, &found);
  return true;
}

// References are atomic counts. A lookup adds one under the table lock to a
// record it found there, so the count may only reach 0 under that lock
// (otherwise a lookup could revive a record being freed): a drop that is
// not the last is one compare-and-swap with no lock at all, and only a drop
// from 1 takes the table lock.
bool DropRefUnlessLast(_zoxqmObjectIdRec* h) {
  zoxqm_u32 n = __atomic_load_n(&h->refs, __ATOMIC_RELAXED);
  while (n > 1) {
    if (__atomic_compare_exchange_n(&h->refs, &n, n - 1, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

// Table lock held. Drops one reference; true when it was the last.
bool DropRefLocked(_zoxqmObjectIdRec* h) {
  return __atomic_sub_fetch(&h->refs, 1, __ATOMIC_ACQ_REL) == 0;
}

void AddRef(_zoxqmObjectIdRec* h) { __atomic_add_fetch(&h->refs, 1, __ATOMIC_RELAXED); }

bool FlagInvalid(const _zoxqmObjectIdRec* h) {
  return (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & ZOXQM_OBJID_FLAG_INVALID) != 0;
}

void MarkInvalid(_zoxqmObjectIdRec* h) {
  __atomic_fetch_or(&h->flags, ZOXQM_OBJID_FLAG_INVALID, __ATOMIC_RELEASE);
}

// The last reference went: take the id out if still registered, then free.
// Table lock held by the caller; it is released here before the callback.
void FreeRecord(__zoxqmObjectIdHash* t, _zoxqmObjectIdRec* h, MutexHold& table) {
  const zoxqmId id = h->id;
  bool forget = false;
  if (id != 0 && !FlagInvalid(h) && t != nullptr) forget = RemoveEntry(t, id, h);
  // The key goes in the same hold of the table lock, so a lookup never sees
  // an id gone from its table but still in use.
  if (forget) ForgetKey(id);
  table.unlock();
  if (forget && zoxqm::transport::IsRememberedKind(h->type)) zoxqm::transport::RetireObject(h);
  ___zoxqmMutex* m = h->lock;
  _zoxqmObjectFreeCallback cb = h->freeCb;
  h->lock = nullptr;
  if (m != nullptr) _zoxqmMutex_Destroy(m);
  if (cb != nullptr) cb(h);
}

// The status for an id that its type's table does not hold: an id of the
// shared sequence still in use names an object of another type. Called
// with the table lock held (table lock before key lock).
zoxqm_status NotInTable(zoxqmId id, zoxqm_status tableStatus) {
  if (id <= ZOXQM_OBJID_MAX_PRIVILEGED) return tableStatus;
  MutexHold key(__libzoxqmGlobal.key_lock);
  void* used = nullptr;
  return _zoxqmU32Hash_Get(__libzoxqmGlobal.key_map, id, &used) == ZOXQM_OK ? ZOXQM_INVALID_TYPE
                                                                            : tableStatus;
}

}  // namespace

extern "C" {

_zoxqmObjectIdHash _zoxqmObjectIdHash_Create(zoxqm_u32 init_slots) {
  auto* t = static_cast<__zoxqmObjectIdHash*>(calloc(1, sizeof(__zoxqmObjectIdHash)));
  if (t == nullptr) return nullptr;
  t->hash = _zoxqmU32Hash_Create(init_slots == 0 ? 1 : init_slots);
  if (t->hash == nullptr || _zoxqmMutex_Create(&t->lock) != ZOXQM_OK) {
    _zoxqmU32Hash_Destroy(t->hash);
    free(t);
    return nullptr;
  }
  return t;
}

void _zoxqmObjectIdHash_Destroy(_zoxqmObjectIdHash h) {
  if (h == nullptr) return;
  _zoxqmU32Hash_Destroy(h->hash);
  _zoxqmMutex_Destroy(h->lock);
  free(h);
}

void _zoxqmObjectIdHash_Lock(_zoxqmObjectIdHash h) {
  if (h != nullptr) _zoxqmMutex_Lock(h->lock);
}

void _zoxqmObjectIdHash_Unlock(_zoxqmObjectIdHash h) {
  if (h != nullptr) _zoxqmMutex_Unlock(h->lock);
}

void _zoxqmObjectIdHash_ForEach(_zoxqmObjectIdHash h, void (*fn)(void* object, void* arg),
                                void* arg) {
  if (h == nullptr || fn == nullptr) return;
  MutexHold table(h->lock);
  _zoxqmU32HashIterator it;
  _zoxqmU32Hash_IteratorInit(h->hash, &it);
  zoxqm_u32 key = 0;
  void* value = nullptr;
  while (_zoxqmU32Hash_Next(&it, &key, &value)) fn(value, arg);
}

_zoxqmObjectIdHash _zoxqmObjectIdHash_ForType(zoxqm_u32 type) {
  auto& g = __libzoxqmGlobal;
  switch (type) {
    case ZOXQM_OBJ_EVENT:
      return g.eventHash;
    case ZOXQM_OBJ_QUEUE:
      return g.queueHash;
    case ZOXQM_OBJ_QGROUP:
      return g.qgroupHash;
    case ZOXQM_OBJ_TRANSPORT:
      return g.tportHash;
    case ZOXQM_OBJ_DISPATCHER:
      return g.dispHash;
    case ZOXQM_OBJ_HTTP:
      return g.httpHash;
    default:
      return g.otherHash;
  }
}

zoxqm_status _zoxqmObjectId_InitOnce(void) {
  auto& g = __libzoxqmGlobal;
  if (g.key_lock == nullptr && _zoxqmMutex_Create(&g.key_lock) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  g.key_seq = ZOXQM_OBJID_MAX_PRIVILEGED;
  g.key_wrap = ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_CreateTables(void) {
  auto& g = __libzoxqmGlobal;
  if (g.key_map != nullptr) return ZOXQM_OK;
  struct Want {
    _zoxqmObjectIdHash* slot;
    zoxqm_u32 slots;
  };
  const Want want[] = {{&g.eventHash, 8}, {&g.queueHash, 4}, {&g.qgroupHash, 2}, {&g.tportHash, 2},
                       {&g.dispHash, 2},  {&g.httpHash, 2},  {&g.otherHash, 2}};
  _zoxqmU32Hash map = _zoxqmU32Hash_Create(32);
  bool ok = map != nullptr;
  for (const Want& w : want) {
    if (!ok) break;
    *w.slot = _zoxqmObjectIdHash_Create(w.slots);
    ok = *w.slot != nullptr;
  }
  if (!ok) {
    for (const Want& w : want) {
      _zoxqmObjectIdHash_Destroy(*w.slot);
      *w.slot = nullptr;
    }
    _zoxqmU32Hash_Destroy(map);
    return ZOXQM_NO_MEMORY;
  }
  g.key_map = map;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_CreateInBuffer(void* object, zoxqm_u32 size, zoxqm_u32 type,
                                           _zoxqmObjectFreeCallback freeCb) {
  // Every record of this system embeds the full header, so a short buffer
  // is a caller error rather than a case for a header kept elsewhere.
  if (object == nullptr || size < sizeof(_zoxqmObjectIdRec)) return ZOXQM_INVALID_ARG;
  memset(object, 0, size);
  _zoxqmObjectIdRec* h = Header(object);
  h->type = type;
  h->refs = 1;
  h->freeCb = freeCb;
  if (_zoxqmMutex_Create(&h->lock) != ZOXQM_OK) {
    h->lock = nullptr;
    _zoxqm_derror("Out of memory trying to create an Id");
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_Set(void* object, zoxqmId* id) {
  if (object == nullptr || id == nullptr) return ZOXQM_INVALID_ARG;
  auto& g = __libzoxqmGlobal;
  _zoxqmObjectIdRec* h = Header(object);
  _zoxqmObjectIdHash t = _zoxqmObjectIdHash_ForType(h->type);
  if (t == nullptr || g.key_map == nullptr) return ZOXQM_NOT_INITIALIZED;

  zoxqmId k = 0;
  {
    MutexHold key(g.key_lock);
    k = ++g.key_seq;
    bool search = g.key_wrap != 0;
    if (k == 0) {  // the sequence passed 0xFFFFFFFF
      g.key_wrap = ZOXQM_TRUE;
      k = g.key_seq = ZOXQM_OBJID_MAX_PRIVILEGED + 1;
      search = true;
    }
    if (search) {
      const zoxqmId start = k;
      void* used = nullptr;
      while (_zoxqmU32Hash_Get(g.key_map, k, &used) == ZOXQM_OK) {
        k = (k == 0xFFFFFFFFu) ? ZOXQM_OBJID_MAX_PRIVILEGED + 1 : k + 1;
        if (k == start) {
          key.unlock();
          _zoxqm_derror("Out of memory trying to set a global Id");
          return ZOXQM_NO_MEMORY;
        }
      }
      g.key_seq = k;
    }
    if (_zoxqmU32Hash_Set(g.key_map, k, object) != ZOXQM_OK) {
      key.unlock();
      _zoxqm_derror("Out of memory trying to set a global Id");
      return ZOXQM_NO_MEMORY;
    }
  }
  zoxqm_status s;
  {
    MutexHold table(t->lock);
    s = _zoxqmU32Hash_Set(t->hash, k, object);
    if (s == ZOXQM_OK) h->id = k;
  }
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Out of memory trying to set an Id");
    ForgetKey(k);
    return s;
  }
  *id = k;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_SetPrivileged(void* object, zoxqmId id) {
  if (object == nullptr || id == 0 || id > ZOXQM_OBJID_MAX_PRIVILEGED) return ZOXQM_INVALID_ARG;
  _zoxqmObjectIdRec* h = Header(object);
  _zoxqmObjectIdHash t = _zoxqmObjectIdHash_ForType(h->type);
  if (t == nullptr) return ZOXQM_NOT_INITIALIZED;
  MutexHold table(t->lock);
  const zoxqm_status s = _zoxqmU32Hash_Set(t->hash, id, object);
  if (s == ZOXQM_OK) h->id = id;
  return s;
}

zoxqm_status _zoxqmObjectId_GetEx(zoxqmId id, zoxqm_u32 type, void** out, zoxqm_bool lock_on_return,
                                  int remove_on_return) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmObjectIdHash t = _zoxqmObjectIdHash_ForType(type);
  if (t == nullptr) return ZOXQM_NOT_INITIALIZED;

  _zoxqmObjectIdRec* h = nullptr;
  {
    MutexHold table(t->lock);
    void* found = nullptr;
    const zoxqm_status s = _zoxqmU32Hash_Get(t->hash, id, &found);
    if (s != ZOXQM_OK) return NotInTable(id, s);
    h = Header(found);
    if (h->type != type) return ZOXQM_INVALID_TYPE;
    AddRef(h);
    if (remove_on_return != 0) {
      // Taking the id out here, in the same hold of the table lock that
      // found it, means a lookup never needs the table lock while it holds
      // the record's lock; only one remover can win.
      RemoveEntry(t, id, h);
      ForgetKey(id);
      if (remove_on_return == ZOXQM_OBJID_REMOVE ||
          remove_on_return == ZOXQM_OBJID_REMOVE_DEFER_INVALID)
        __atomic_sub_fetch(&h->refs, 1, __ATOMIC_RELAXED);  // the registry's; ours keeps it alive
    }
  }
  // A thread that remembers the record from an earlier lookup is done with
  // it (or holds a reference) before this goes on.
  if (remove_on_return != 0 && zoxqm::transport::IsRememberedKind(type))
    zoxqm::transport::RetireObject(h);
  if (!lock_on_return && remove_on_return == 0) {
    // A plain lookup needs only the flag, which is read atomically: taking
    // the record's lock here made every lookup contend with the record's
    // users on other threads.
    if (FlagInvalid(h)) {
      _zoxqmObjectId_ReleaseEx(h, ZOXQM_FALSE);
      return ZOXQM_NOT_FOUND;
    }
    *out = h;
    return ZOXQM_OK;
  }
  _zoxqmMutex_Lock(h->lock);
  if (FlagInvalid(h)) {
    _zoxqmObjectId_ReleaseEx(h, ZOXQM_TRUE);
    return ZOXQM_NOT_FOUND;
  }
  if (remove_on_return == ZOXQM_OBJID_REMOVE) MarkInvalid(h);
  if (!lock_on_return) _zoxqmMutex_Unlock(h->lock);
  *out = h;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_GetLockedRemembered(zoxqmId id, zoxqm_u32 type, void** out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  if (!zoxqm::transport::IsRememberedKind(type))
    return _zoxqmObjectId_GetEx(id, type, out, ZOXQM_TRUE, 0);
  void* found = zoxqm::transport::RetainRemembered(id, type);
  if (found != nullptr) {
    _zoxqmObjectIdRec* h = Header(found);
    _zoxqmMutex_Lock(h->lock);
    // Destroyed since it was remembered: what the table would say now.
    if (FlagInvalid(h)) {
      _zoxqmObjectId_ReleaseEx(h, ZOXQM_TRUE);
      return ZOXQM_NOT_FOUND;
    }
    *out = h;
    return ZOXQM_OK;
  }
  const zoxqm_u32 generation = zoxqm::transport::ObjectGeneration();
  const zoxqm_status s = _zoxqmObjectId_GetEx(id, type, out, ZOXQM_TRUE, 0);
  if (s == ZOXQM_OK) zoxqm::transport::RememberObject(id, type, *out, generation);
  return s;
}

zoxqm_status _zoxqmObjectId_Verify(zoxqmId id, zoxqm_u32 type) {
  _zoxqmObjectIdHash t = _zoxqmObjectIdHash_ForType(type);
  if (t == nullptr) return ZOXQM_INVALID_ARG;
  MutexHold table(t->lock);
  void* found = nullptr;
  const zoxqm_status s = _zoxqmU32Hash_Get(t->hash, id, &found);
  if (s != ZOXQM_OK) return NotInTable(id, s);
  return Header(found)->type == type ? ZOXQM_OK : ZOXQM_INVALID_TYPE;
}

zoxqm_status _zoxqmObjectId_Retain(void* object) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  // The caller holds a reference, so the count is above 0 and no lock is
  // needed to add one.
  AddRef(Header(object));
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_ReleaseEx(void* object, zoxqm_bool is_locked) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmObjectIdRec* h = Header(object);
  if (is_locked) _zoxqmMutex_Unlock(h->lock);
  if (DropRefUnlessLast(h)) return ZOXQM_OK;
  _zoxqmObjectIdHash t = _zoxqmObjectIdHash_ForType(h->type);
  MutexHold table(t != nullptr ? t->lock : nullptr);
  if (DropRefLocked(h)) FreeRecord(t, h, table);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmObjectId_RemoveObject(void* object) {
  if (object == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmObjectIdRec* h = Header(object);
  _zoxqmObjectIdHash t = _zoxqmObjectIdHash_ForType(h->type);
  if (t == nullptr) return ZOXQM_NOT_INITIALIZED;
  bool removed;
  {
    MutexHold table(t->lock);
    removed = RemoveEntry(t, h->id, h);
    if (removed) ForgetKey(h->id);
  }
  if (removed && zoxqm::transport::IsRememberedKind(h->type)) zoxqm::transport::RetireObject(h);
  {
    MutexHold record(h->lock);
    MarkInvalid(h);
  }
  return removed ? ZOXQM_OK : ZOXQM_NOT_FOUND;
}

void _zoxqmObjectId_SetInvalid(void* object) {
  if (object != nullptr) MarkInvalid(Header(object));
}

void _zoxqmObjectId_Lock(void* object) {
  if (object != nullptr) _zoxqmMutex_Lock(Header(object)->lock);
}

void _zoxqmObjectId_Unlock(void* object) {
  if (object != nullptr) _zoxqmMutex_Unlock(Header(object)->lock);
}

zoxqm_bool _zoxqmObjectId_IsInvalid(void* object) {
  if (object == nullptr) return ZOXQM_TRUE;
  return FlagInvalid(Header(object)) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqmId _zoxqmObjectId_GetId(void* object) { return object == nullptr ? 0 : Header(object)->id; }

zoxqm_status _zoxqmObjectId_Wait(void* object, struct ___zoxqmCondition* condition) {
  if (object == nullptr || condition == nullptr) return ZOXQM_INVALID_ARG;
  return _zoxqmCondition_Wait(condition, Header(object)->lock);
}

zoxqm_status _zoxqmObjectId_TimedWait(void* object, struct ___zoxqmCondition* condition,
                                      zoxqm_f64 seconds) {
  if (object == nullptr || condition == nullptr) return ZOXQM_INVALID_ARG;
  return _zoxqmCondition_TimedWait(condition, Header(object)->lock, seconds);
}

void __zoxqmTransport_Release(zoxqmTransport) {}
void __zoxqmQueue_Release(zoxqmQueue) {}
void __zoxqmQueueGroup_Release(zoxqmQueueGroup) {}

}  // extern "C"
