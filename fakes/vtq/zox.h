/*
 * The VTQ client library as the bridge uses it: a test-only stand-in
 * (libzox.so) that speaks to the stand-in realm server (vtq_realm) over a
 * local socket. Never installed.
 *
 * Conventions: every call takes an exception object first (zoxEx_Create),
 * clears nothing and sets it on failure; a failing call returns NULL, 0 or
 * ZOX_FALSE. Handles are the caller's until their Close/Destroy call.
 * Messages handed to a callback belong to the library for the duration of
 * the callback. Callbacks run on the thread that calls zoxEventQueue_Dispatch.
 * Strings returned by getters belong to the object they were read from.
 */
#ifndef ZOXQM_FAKES_VTQ_ZOX_H
#define ZOXQM_FAKES_VTQ_ZOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t zoxBool;
#define ZOX_TRUE 1
#define ZOX_FALSE 0

typedef struct zoxExRec* zoxEx;
typedef struct zoxPropertiesRec* zoxProperties;
typedef struct zoxRealmRec* zoxRealm;
typedef struct zoxEventQueueRec* zoxEventQueue;
typedef struct zoxPublisherRec* zoxPublisher;
typedef struct zoxSubscriberRec* zoxSubscriber;
typedef struct zoxMessageRec* zoxMessage;
typedef struct zoxMessageIteratorRec* zoxMessageIterator;
typedef struct zoxFieldRefRec* zoxFieldRef;
typedef struct zoxFormatRec* zoxFormat;
typedef struct zoxInboxRec* zoxInbox;

/* Field kinds. 7, 8, 11 and 2048 exist on the realm but carry opaque bytes. */
enum {
  ZOX_FIELD_OPAQUE = 0,
  ZOX_FIELD_LONG = 1,
  ZOX_FIELD_LONG_ARRAY = 2,
  ZOX_FIELD_DOUBLE = 3,
  ZOX_FIELD_DOUBLE_ARRAY = 4,
  ZOX_FIELD_STRING = 5,
  ZOX_FIELD_STRING_ARRAY = 6,
  ZOX_FIELD_KIND7 = 7,
  ZOX_FIELD_KIND8 = 8,
  ZOX_FIELD_INBOX = 9,
  ZOX_FIELD_DATETIME = 10,
  ZOX_FIELD_KIND11 = 11,
  ZOX_FIELD_KIND2048 = 2048,
  ZOX_FIELD_NONE = -1
};

typedef struct zoxDateTime {
  int64_t seconds;
  int64_t nanoseconds;
} zoxDateTime;

/* Error codes of the exception object. */
enum {
  ZOX_ERR_NONE = 0,
  ZOX_ERR_ARGUMENT = 1,
  ZOX_ERR_NOT_FOUND = 2,
  ZOX_ERR_CONNECT = 3,
  ZOX_ERR_SECURITY = 4,
  ZOX_ERR_STATE = 5,
  ZOX_ERR_IO = 6,
  ZOX_ERR_MEMORY = 7
};

/* A batch of messages from an event queue: messages[i] arrived for the
 * subscriber added with closures[i]. */
typedef void (*zoxOnMessages)(int32_t count, zoxMessage* messages, void** closures);

zoxBool zox_Open(zoxEx ex);

zoxEx zoxEx_Create(void);
void zoxEx_Destroy(zoxEx ex);
int32_t zoxEx_GetErrorCode(zoxEx ex);
void zoxEx_Clear(zoxEx ex);
/* The full text "<code>: <summary>" into buffer (always terminated). */
zoxBool zoxEx_ToString(zoxEx ex, char* buffer, size_t size);
/* The summary text ("" without an exception); the exception's own. */
const char* zoxEx_GetSummaryString(zoxEx ex);

zoxProperties zoxProperties_Create(zoxEx ex);
zoxBool zoxProperties_SetBoolean(zoxEx ex, zoxProperties p, const char* name, zoxBool value);
zoxBool zoxProperties_SetString(zoxEx ex, zoxProperties p, const char* name, const char* value);
void zoxProperties_Destroy(zoxEx ex, zoxProperties p);

/* url "vtq+unix://<socket path>"; properties may be NULL. Reads
 * "com.zoxco.vtq.client.secondary", "...username", "...userpassword". */
zoxRealm zoxRealm_Connect(zoxEx ex, const char* url, const char* applicationName,
                          zoxProperties properties);
/* Ends the connection and frees the realm; every publisher, subscriber and
 * event queue made on it must be closed first. */
void zoxRealm_Close(zoxEx ex, zoxRealm realm);

zoxEventQueue zoxEventQueue_Create(zoxEx ex, zoxRealm realm, zoxProperties properties);
zoxBool zoxEventQueue_AddSubscriber(zoxEx ex, zoxEventQueue queue, zoxSubscriber subscriber,
                                    zoxOnMessages callback, void* closure);
zoxBool zoxEventQueue_RemoveSubscriber(zoxEx ex, zoxEventQueue queue, zoxSubscriber subscriber);
/* Runs the callbacks of up to 64 waiting events; timeout in seconds, -1
 * waits until an event comes or the queue is destroyed. ZOX_FALSE with the
 * exception set once the queue is destroyed. */
zoxBool zoxEventQueue_Dispatch(zoxEx ex, zoxEventQueue queue, double timeout);
/* Wakes every dispatch, which then fails; the handle is dead afterwards. */
void zoxEventQueue_Destroy(zoxEx ex, zoxEventQueue queue);

zoxPublisher zoxPublisher_Create(zoxEx ex, zoxRealm realm, const char* endpoint);
zoxBool zoxPublisher_Send(zoxEx ex, zoxPublisher publisher, zoxMessage message);
zoxBool zoxPublisher_SendToInbox(zoxEx ex, zoxPublisher publisher, zoxInbox inbox,
                                 zoxMessage message);
void zoxPublisher_Close(zoxEx ex, zoxPublisher publisher);

zoxSubscriber zoxSubscriber_Create(zoxEx ex, zoxRealm realm, const char* endpoint);
zoxSubscriber zoxSubscriber_CreateOnInbox(zoxEx ex, zoxRealm realm, const char* endpoint);
/* The subscriber's own inbox (inbox subscribers only). */
zoxInbox zoxSubscriber_GetInbox(zoxEx ex, zoxSubscriber subscriber);
void zoxSubscriber_Close(zoxEx ex, zoxSubscriber subscriber);

/* A message of a format defined on the realm. */
zoxMessage zoxMessage_Create(zoxEx ex, zoxRealm realm, const char* formatName);
void zoxMessage_Destroy(zoxEx ex, zoxMessage message);
/* The message's format: the caller's, freed with zoxFormat_Destroy. */
zoxFormat zoxMessage_GetFormat(zoxEx ex, zoxMessage message);
const char* zoxMessage_GetString(zoxEx ex, zoxMessage message, const char* name);
zoxInbox zoxMessage_GetInbox(zoxEx ex, zoxMessage message, const char* name);
zoxBool zoxMessage_SetString(zoxEx ex, zoxMessage message, const char* name, const char* value);
zoxBool zoxMessage_SetLong(zoxEx ex, zoxMessage message, const char* name, int64_t value);
zoxBool zoxMessage_SetDouble(zoxEx ex, zoxMessage message, const char* name, double value);
zoxBool zoxMessage_SetOpaque(zoxEx ex, zoxMessage message, const char* name, const void* bytes,
                             size_t size);
zoxBool zoxMessage_SetDateTime(zoxEx ex, zoxMessage message, const char* name,
                               const zoxDateTime* value);
/* kind: ZOX_FIELD_LONG (int64_t elements), ZOX_FIELD_DOUBLE (double) or
 * ZOX_FIELD_STRING (const char*); the field must be of the matching array
 * kind. */
zoxBool zoxMessage_SetArray(zoxEx ex, zoxMessage message, const char* name, int32_t kind,
                            const void* elements, size_t count);
zoxBool zoxMessage_SetInbox(zoxEx ex, zoxMessage message, const char* name, zoxInbox inbox);
int32_t zoxMessage_GetFieldTypeByRef(zoxEx ex, zoxMessage message, zoxFieldRef field);
int64_t zoxMessage_GetLongByRef(zoxEx ex, zoxMessage message, zoxFieldRef field);
double zoxMessage_GetDoubleByRef(zoxEx ex, zoxMessage message, zoxFieldRef field);
const char* zoxMessage_GetStringByRef(zoxEx ex, zoxMessage message, zoxFieldRef field);
const void* zoxMessage_GetOpaqueByRef(zoxEx ex, zoxMessage message, zoxFieldRef field,
                                      size_t* size);
zoxBool zoxMessage_GetDateTimeByRef(zoxEx ex, zoxMessage message, zoxFieldRef field,
                                    zoxDateTime* value);
/* The elements (int64_t, double or const char*) and their count. */
const void* zoxMessage_GetArrayByRef(zoxEx ex, zoxMessage message, zoxFieldRef field,
                                     size_t* count);

/* Walks the fields that are set, in the format's order. */
zoxMessageIterator zoxMessageIterator_Create(zoxEx ex, zoxMessage message);
zoxBool zoxMessageIterator_HasNext(zoxEx ex, zoxMessageIterator iterator);
/* The next field; valid until the next call or the iterator's destroy. */
zoxFieldRef zoxMessageIterator_GetNext(zoxEx ex, zoxMessageIterator iterator);
void zoxMessageIterator_Destroy(zoxEx ex, zoxMessageIterator iterator);
const char* zoxFieldRef_GetFieldName(zoxEx ex, zoxFieldRef field);

const char* zoxFormat_GetName(zoxEx ex, zoxFormat format);
int32_t zoxFormat_GetFieldCount(zoxEx ex, zoxFormat format);
const char* zoxFormat_GetFieldNameByIndex(zoxEx ex, zoxFormat format, int32_t index);
int32_t zoxFormat_GetFieldTypeByIndex(zoxEx ex, zoxFormat format, int32_t index);
/* ZOX_FIELD_NONE with the exception set for a name not in the format. */
int32_t zoxFormat_GetFieldTypeByName(zoxEx ex, zoxFormat format, const char* name);
void zoxFormat_Destroy(zoxEx ex, zoxFormat format);

zoxInbox zoxInbox_Copy(zoxEx ex, zoxInbox inbox);
zoxBool zoxInbox_ToString(zoxEx ex, zoxInbox inbox, char* buffer, size_t size);
void zoxInbox_Destroy(zoxEx ex, zoxInbox inbox);

#ifdef __cplusplus
}
#endif

#endif
