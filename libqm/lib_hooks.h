/*
 * The library's variant hooks: the places where a program that builds on the
 * library (the daemons) takes part in the library's own steps.
 *
 * The library is compiled once. Its static form carries a hook table that a
 * program installs before its first zoxqm_Open; libzoxqm64.so is linked with
 * the table's empty form, so qmlibHooks() is always NULL there and no
 * installer exists in it. Without a table every step does what the
 * application library does.
 *
 * Conventions
 * - Install before the first open and leave the table in place until the
 *   process ends; the table is read without a lock.
 * - Every member may be NULL (or false): that step then does nothing extra.
 */
#ifndef LIBQM_LIB_HOOKS_H
#define LIBQM_LIB_HOOKS_H

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct __zoxqmNetwork;

/* The daemon's side of an in-process link: a network transport made with
 * _zoxqmTransport_CreateInternal talks to the daemon of its own process
 * through these calls instead of a socket. Each gets the transport's
 * connection record (tnet.h) with the transport unlocked. */
typedef struct QmInternalLinkOps {
  /* Link connect: waits until the daemon admits new clients and makes the
   * session, which the daemon keeps in the record's `internalSession`.
   * ZOXQM_OK, or the failure that fails the connect. */
  zoxqm_status (*connect)(struct __zoxqmNetwork* link);
  /* The first init message: handled at once; the daemon's answer (reply or
   * refusal) is left in the record's `initReply`. The message stays the
   * caller's. ZOXQM_OK, or ZOXQM_DAEMON_NOT_CONNECTED when the link has no
   * session. */
  zoxqm_status (*init)(struct __zoxqmNetwork* link, zoxqmMsg init);
  /* Messages the transport sends (each stays the caller's; the daemon takes
   * its own copy). ZOXQM_OK; ZOXQM_DAEMON_NOT_CONNECTED when the link has no
   * session; ZOXQM_NO_MEMORY. */
  zoxqm_status (*send)(struct __zoxqmNetwork* link, zoxqmMsg* msgs, zoxqm_u32 count);
  /* The link is destroyed (the transport goes): its session ends soon
   * after, on the timer thread. */
  void (*destroy)(struct __zoxqmNetwork* link);
} QmInternalLinkOps;

typedef struct QmLibraryHooks {
  /* Library open, after the buffer and message pools. Non-zero fails the
   * open. */
  zoxqm_status (*afterPools)(void);
  /* Library open, after the default queue and the process transport.
   * Non-zero fails the open. */
  zoxqm_status (*afterProcessTransport)(void);
  /* Library open failing after afterPools succeeded: undoes both steps
   * (called whether or not afterProcessTransport ran). */
  void (*openFailed)(void);
  /* Library open, last step, on the opening thread without the library
   * lock. Non-zero: the open closes the library again (running the close
   * steps below) and returns the status. */
  zoxqm_status (*openLastStep)(void);
  /* Last close, first step, without the library lock. */
  void (*closeFirstStep)(void);
  /* Last close, after the event manager's and the dispatchers' threads have
   * ended, without the library lock. */
  void (*afterThreadsStopped)(void);
  /* First thing on the IO thread and on every dispatcher thread. */
  void (*threadStart)(void);
  /* The daemon id of a transport (the answer of _zoxqmTransport_GetDaemonId). */
  zoxqm_status (*getDaemonId)(zoxqmTransport transport, const char** id);
  /* The commId of a transport's daemon connection, network order (the
   * answer of _zoxqmTransport_GetCommId; without it: 0 and OK). */
  zoxqm_status (*getCommId)(zoxqmTransport transport, zoxqm_u16* commId);
  /* Space for one received frame that a framed-stream reader cannot leave
   * in its read buffer (a frame of 16384 to 262144 bytes, which is read in
   * place rather than through the reused read buffer): `length` bytes at *offset of *buffer,
   * which comes with one reference for the reader. ZOXQM_OK, or
   * ZOXQM_NO_MEMORY (the stream ends as when its own allocation fails).
   * NULL: the reader allocates a buffer of the frame's size. */
  zoxqm_status (*reserveMessageSpace)(zoxqm_u32 length, struct _zoxqmBufferRec_tag** buffer,
                                      zoxqm_u32* offset);
  /* A framed-stream reader ran out of memory (after its log line, before
   * the stream ends). */
  void (*readerOutOfMemory)(void);
  /* Around every dispatched callback: before it with the callback's
   * function and closure, and, only when that call returned true, after it
   * with a NULL function. */
  zoxqm_bool (*profileCallback)(const void* function, void* closure);
  /* A thread with a pool cache leaves the library's registration (before
   * its cache goes). */
  void (*threadLeaving)(void);
  /* In-process links (NULL: _zoxqmTransport_CreateInternal cannot connect). */
  const QmInternalLinkOps* internalLink;
  /* Pool blocks above 3670015 bytes are private anonymous mappings. */
  zoxqm_bool mapLargeBlocks;
  /* Diagnostic lines without the thread number, built whole in one
   * 4096-byte line and kept in the ring of recent log text. */
  zoxqm_bool daemonLogLines;
  /* zoxqmZC_Register registers the daemons' form of the compression
   * filter: a link starts with plain frames and compresses what follows
   * the marker byte 0xCC, steered by the framed stream's flag bits. Read
   * when the filter is registered; sockets keep the form they were made
   * with. */
  zoxqm_bool compressAfterMarker;
} QmLibraryHooks;

/* The installed table, or NULL (always NULL in libzoxqm64.so). */
const QmLibraryHooks* qmlibHooks(void);

/* Installs a table (NULL removes it). Exists only in the static library. */
void qmlibInstallHooks(const QmLibraryHooks* hooks);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_LIB_HOOKS_H */
