/*
 * Plain-object registry: a second, independent id registry for objects that
 * carry their own small header (__zoxqmObject) and manage their own freeing.
 * It has its own key lock, id sequence (from 1001), key map and one table,
 * made once on first use. Exported for other libraries; the system's own
 * programs use the object-id registry (zoxqmid.h) instead.
 *
 * Every call returns ZOXQM_NOT_INITIALIZED when the registry could not be made.
 */
#ifndef LIBQM_ZOXQMOBJ_H
#define LIBQM_ZOXQMOBJ_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ___zoxqmMutex;

typedef struct __zoxqmObject {
  zoxqm_u32 id; /* 0 until registered */
  zoxqm_u32 type;
  zoxqm_u32 refs;              /* under the registry's table lock */
  struct ___zoxqmMutex* mlock; /* the object's own recursive mutex */
  zoxqm_bool invalid;          /* set when the id was cleared */
} __zoxqmObject;
typedef __zoxqmObject* _zoxqmObject;

/* type, id 0, refs 1, a new mutex; ZOXQM_INVALID_ARG for NULL,
 * ZOXQM_NO_MEMORY without memory. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObject_Initialize(_zoxqmObject object, zoxqm_u32 type);
/* Destroys the object's mutex (the memory stays the caller's). */
ZOXQM_NODISCARD zoxqm_status _zoxqmObject_Destroy(_zoxqmObject object);
/* refs + 1 / refs - 1; can_free becomes true when the count reached 0 and
 * the caller must then destroy the object. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObject_Retain(_zoxqmObject object);
ZOXQM_NODISCARD zoxqm_status _zoxqmObject_Release(_zoxqmObject object, zoxqm_bool* can_free);

/* Registers the object under a new id (never 0). ZOXQM_NOT_PERMITTED when
 * no id is left or
 * the key map fails; the table's status when it cannot take the entry. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectHash_Set(_zoxqmObject object);
/* Lookup with a reference (and optionally the object's lock).
 * ZOXQM_NOT_FOUND unknown,
 * ZOXQM_INVALID_TYPE another type, ZOXQM_INVALID_ARG out NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectHash_Get(zoxqm_u32 id, zoxqm_u32 type,
                                                  zoxqm_bool lock_on_return, _zoxqmObject* out);
/* Takes the id out, marks the object invalid and frees the id; optionally
 * returns the object locked (no reference is taken). */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectHash_Clear(zoxqm_u32 id, zoxqm_u32 type,
                                                    zoxqm_bool lock_on_return, _zoxqmObject* out);
/* 0, ZOXQM_INVALID_TYPE, or the lookup status. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectHash_Verify(zoxqm_u32 id, zoxqm_u32 type);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_ZOXQMOBJ_H */
