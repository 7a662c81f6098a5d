/*
 * The VTQ utility library as the bridge uses it: a test-only stand-in
 * (libzoxutil.so) whose JSON reader is Debian's cJSON. Never installed.
 *
 * Every call takes an exception object (zox.h) and sets it on failure. The
 * hash, fast queue and pool may be used from several threads at once.
 */
#ifndef ZOXQM_FAKES_VTQ_ZOXUTIL_H
#define ZOXQM_FAKES_VTQ_ZOXUTIL_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "zox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef cJSON _zox_cJSON;
typedef struct _zoxStrHashRec* _zoxStrHash;
typedef struct _zoxFastQueueRec* _zoxFastQueue;
typedef struct _zoxPoolRec* _zoxPool;
typedef struct _zoxThreadRec* _zoxThread;
typedef struct _zoxConditionRec* _zoxCondition;
typedef struct _zoxMutexRec* _zoxMutex;
typedef void (*_zoxThreadFunc)(void* argument);

/* Decodes standard Base64 into out: the byte count, or -1 (bad text, or
 * more than size bytes). */
int32_t _zoxBase64_Decode(zoxEx ex, const char* text, uint8_t* out, size_t size);

/* Parses terminated text: the tree (freed with _zox_cJSON_Delete) or NULL. */
_zox_cJSON* _zox_cJSON_Parse(zoxEx ex, const char* text);
void _zox_cJSON_Delete(zoxEx ex, _zox_cJSON* tree);
/* The member of that exact name, or NULL (no exception: absence is no error). */
_zox_cJSON* _zox_cJSON_GetObjectItem(zoxEx ex, const _zox_cJSON* object, const char* name);
int32_t _zox_cJSON_GetArraySize(zoxEx ex, const _zox_cJSON* array);
_zox_cJSON* _zox_cJSON_GetArrayItem(zoxEx ex, const _zox_cJSON* array, int32_t index);

_zoxStrHash _zoxStrHash_Create(zoxEx ex, size_t slots);
void* _zoxStrHash_Get(zoxEx ex, _zoxStrHash hash, const char* key);
zoxBool _zoxStrHash_Set(zoxEx ex, _zoxStrHash hash, const char* key, void* value);
/* The value removed, or NULL. */
void* _zoxStrHash_Remove(zoxEx ex, _zoxStrHash hash, const char* key);
void _zoxStrHash_Destroy(zoxEx ex, _zoxStrHash hash);

_zoxFastQueue _zoxFastQueue_Create(zoxEx ex);
zoxBool _zoxFastQueue_Push(zoxEx ex, _zoxFastQueue queue, void* item);
/* The oldest item, or NULL when empty. */
void* _zoxFastQueue_Pop(zoxEx ex, _zoxFastQueue queue);
zoxBool _zoxFastQueue_IsEmpty(zoxEx ex, _zoxFastQueue queue);
void _zoxFastQueue_Destroy(zoxEx ex, _zoxFastQueue queue);

/* count blocks of size bytes, all allocated now. */
_zoxPool _zoxPool_Create(zoxEx ex, size_t size, size_t count);
/* A free block, or NULL with the exception set when all are taken. */
void* _zoxPool_Get(zoxEx ex, _zoxPool pool);
void _zoxPool_Return(zoxEx ex, _zoxPool pool, void* block);
void _zoxPool_Destroy(zoxEx ex, _zoxPool pool);

_zoxThread _zoxThread_Create(zoxEx ex, const char* name, _zoxThreadFunc fn, void* argument);
zoxBool _zoxThread_Join(zoxEx ex, _zoxThread thread);
void _zoxThread_Destroy(zoxEx ex, _zoxThread thread);

_zoxCondition _zoxCondition_Create(zoxEx ex);
/* Waits on the condition with the mutex held by the caller's own lock. */
zoxBool _zoxCondition_Wait(zoxEx ex, _zoxCondition condition, _zoxMutex mutex);
_zoxMutex _zoxMutex_Create(zoxEx ex);

/* A malloc'ed copy (free with free()), or NULL. */
char* _zox_StringCopy(zoxEx ex, const char* text);
size_t _zox_strnlen(zoxEx ex, const char* text, size_t max);
void _zoxEx_SetException(zoxEx ex, int32_t code, const char* text);

#ifdef __cplusplus
}
#endif

#endif
