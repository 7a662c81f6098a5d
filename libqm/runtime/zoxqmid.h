/*
 * Object-id registry: maps u32 ids to object records, one table per object
 * type, and gives every record a reference count and its own recursive lock.
 *
 * Every registered record starts with a _zoxqmObjectIdRec. A lookup takes a
 * reference (and optionally the record's lock) that the caller gives back
 * with _zoxqmObjectId_ReleaseEx. Destroying an object takes its id out at
 * once, so every later lookup fails, while holders of references keep a valid
 * record; the last release frees it through the owner's free callback.
 *
 * Locks: key_lock (id sequence and key map) < table lock; a record's lock may
 * be held while a table lock is taken, but a lookup never holds a record lock
 * while it takes a table lock. Reference counts change under the table lock.
 */
#ifndef LIBQM_ZOXQMID_H
#define LIBQM_ZOXQMID_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ___zoxqmMutex;
struct ___zoxqmCondition;

/* Object types; each has its id table in __libzoxqmGlobal. */
enum {
  ZOXQM_OBJ_EVENT = 1,
  ZOXQM_OBJ_QUEUE = 2,
  ZOXQM_OBJ_QGROUP = 3,
  ZOXQM_OBJ_TRANSPORT = 4,
  ZOXQM_OBJ_DISPATCHER = 5,
  ZOXQM_OBJ_HTTP = 6,
  ZOXQM_OBJ_CM_TRANSPORT = 100,
  ZOXQM_OBJ_CM_LISTENER = 101,
  ZOXQM_OBJ_FT_MEMBER = 200,
  ZOXQM_OBJ_FT_MONITOR = 201
};

/* Header flags. */
#define ZOXQM_OBJID_FLAG_INVALID 0x2u

/* The largest fixed id; ids above it come from the shared sequence. */
#define ZOXQM_OBJID_MAX_PRIVILEGED 1000u

/* remove_on_return values of _zoxqmObjectId_GetEx. */
#define ZOXQM_OBJID_REMOVE 1 /* id out, registry reference dropped, invalid */
/* id out and registry reference dropped; the caller marks the record invalid
 * itself (_zoxqmObjectId_SetInvalid) under a lock of its own, as queues do
 * under their consumer lock. */
#define ZOXQM_OBJID_REMOVE_DEFER_INVALID 2

/* Called with the owner's record when its last reference goes. Frees the
 * object's resources and its memory. */
typedef void (*_zoxqmObjectFreeCallback)(void* object);

/* The handle header: first member of every registered record. */
typedef struct _zoxqmObjectIdRec {
  zoxqm_u32 flags;                 /* ZOXQM_OBJID_FLAG_*, set and read atomically */
  zoxqm_u32 type;                  /* ZOXQM_OBJ_* */
  zoxqm_u32 id;                    /* 0 before registration */
  zoxqm_u32 refs;                  /* atomic; reaches 0 only under the type table's lock */
  _zoxqmObjectFreeCallback freeCb; /* runs at the last release */
  struct ___zoxqmMutex* lock;      /* the record's recursive mutex */
} _zoxqmObjectIdRec;

/* An id table. */
typedef struct __zoxqmObjectIdHash* _zoxqmObjectIdHash;

/* Makes an id table of init_slots (rounded up to a power of two); NULL when
 * there is no memory. Destroy of NULL does nothing; the records in it are
 * not touched. */
_zoxqmObjectIdHash _zoxqmObjectIdHash_Create(zoxqm_u32 init_slots);
void _zoxqmObjectIdHash_Destroy(_zoxqmObjectIdHash h);
/* Lock or unlock a table (library close walks it). */
void _zoxqmObjectIdHash_Lock(_zoxqmObjectIdHash h);
void _zoxqmObjectIdHash_Unlock(_zoxqmObjectIdHash h);
/* Calls fn(record, arg) for every record of the table, under its lock. */
void _zoxqmObjectIdHash_ForEach(_zoxqmObjectIdHash h, void (*fn)(void* object, void* arg),
                                void* arg);
/* The table of an object type (NULL before the first open). */
_zoxqmObjectIdHash _zoxqmObjectIdHash_ForType(zoxqm_u32 type);

/* Sets up the id space: the key lock (once per process). ZOXQM_OK, or
 * ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_InitOnce(void);
/* Makes the key map and the id tables unless they exist. ZOXQM_OK, or
 * ZOXQM_NO_MEMORY with nothing left behind. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_CreateTables(void);

/* Zeroes `size` bytes at `object` and makes the header there: type, refs 1,
 * freeCb, a new mutex. ZOXQM_INVALID_ARG when object is NULL or smaller than the header;
 * ZOXQM_NO_MEMORY (with a diagnostic line) when the mutex cannot be made. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_CreateInBuffer(void* object, zoxqm_u32 size,
                                                           zoxqm_u32 type,
                                                           _zoxqmObjectFreeCallback freeCb);
/* Registers the record under a new id above 1000, unique across all types.
 * ZOXQM_INVALID_ARG for NULL; ZOXQM_NOT_INITIALIZED when the type's table
 * does not exist; ZOXQM_NO_MEMORY when no id or memory is left. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_Set(void* object, zoxqmId* id);
/* Registers the record under the fixed id (1..1000, else
 * ZOXQM_INVALID_ARG); ZOXQM_NOT_INITIALIZED without table; the table's
 * refusal (ZOXQM_NOT_PERMITTED) when the id is taken. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_SetPrivileged(void* object, zoxqmId id);
/* Lookup. On ZOXQM_OK the caller owns one reference (and with lock_on_return the
 * record's lock) and gives them back with _zoxqmObjectId_ReleaseEx. Without
 * lock_on_return and remove_on_return the record's lock is not taken (the
 * invalid flag is read atomically).
 * ZOXQM_INVALID_ARG for a NULL out; ZOXQM_NOT_INITIALIZED without table;
 * ZOXQM_NOT_FOUND for an unknown or destroyed id; ZOXQM_INVALID_TYPE for
 * another type. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_GetEx(zoxqmId id, zoxqm_u32 type, void** out,
                                                  zoxqm_bool lock_on_return, int remove_on_return);
/* _zoxqmObjectId_GetEx(id, type, out, ZOXQM_TRUE, 0) for a thread that looks
 * the same id up again and again (a send loop): for the kinds from
 * ZOXQM_OBJ_CM_TRANSPORT up the thread remembers the record it found last,
 * and the next lookup of the same id takes its reference and lock without
 * the id table. The same statuses; a destroyed object's id gives
 * ZOXQM_NOT_FOUND as before, and its record is never touched once freed. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_GetLockedRemembered(zoxqmId id, zoxqm_u32 type,
                                                                void** out);
/* Checks an id without taking a reference: ZOXQM_OK, ZOXQM_INVALID_TYPE,
 * ZOXQM_NOT_FOUND, or ZOXQM_INVALID_ARG without table. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_Verify(zoxqmId id, zoxqm_u32 type);
/* refs + 1; ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqmObjectId_Retain(void* object);
/* Unlocks first when is_locked, then refs - 1; the last reference frees the
 * record through its free callback. ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqmObjectId_ReleaseEx(void* object, zoxqm_bool is_locked);
/* Takes the id out of its table and marks the record invalid without
 * dropping a reference (failure paths of creation); ZOXQM_NOT_FOUND when absent. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_RemoveObject(void* object);
/* Marks a record invalid (record locked by the caller). */
void _zoxqmObjectId_SetInvalid(void* object);
void _zoxqmObjectId_Lock(void* object);
void _zoxqmObjectId_Unlock(void* object);
/* True when the invalid flag is set, and for NULL. */
zoxqm_bool _zoxqmObjectId_IsInvalid(void* object);
/* The record's id; 0 for NULL. */
zoxqmId _zoxqmObjectId_GetId(void* object);
/* Waits on `condition` with the record's own mutex (held by the caller).
 * ZOXQM_INVALID_ARG for NULL; TimedWait: ZOXQM_TIMEOUT on time-out. */
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_Wait(void* object, struct ___zoxqmCondition* condition);
ZOXQM_NODISCARD zoxqm_status _zoxqmObjectId_TimedWait(void* object,
                                                      struct ___zoxqmCondition* condition,
                                                      zoxqm_f64 seconds);

/* Entry points kept for callers that release by id; they do nothing. */
void __zoxqmTransport_Release(zoxqmTransport t);
void __zoxqmQueue_Release(zoxqmQueue q);
void __zoxqmQueueGroup_Release(zoxqmQueueGroup g);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_ZOXQMID_H */
