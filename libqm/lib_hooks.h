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
  /* Pool blocks above 3670015 bytes are private anonymous mappings. */
  zoxqm_bool mapLargeBlocks;
  /* Diagnostic lines without the thread number, built whole in one
   * 4096-byte line and kept in the ring of recent log text. */
  zoxqm_bool daemonLogLines;
} QmLibraryHooks;

/* The installed table, or NULL (always NULL in libzoxqm64.so). */
const QmLibraryHooks* qmlibHooks(void);

/* Installs a table (NULL removes it). Exists only in the static library. */
void qmlibInstallHooks(const QmLibraryHooks* hooks);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_LIB_HOOKS_H */
