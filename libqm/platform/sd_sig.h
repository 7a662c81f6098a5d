/*
 * Signal handlers.
 *
 * Conventions: handlers are installed with an empty mask and no flags;
 * a saved action can be installed again later. Process-wide, like the
 * signal actions themselves.
 */
#ifndef ZOXQM_LIBQM_SD_SIG_H
#define ZOXQM_LIBQM_SD_SIG_H

#include <signal.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sigaction _zoxqmSigHandlerRec;
typedef void (*_zoxqmSigHandlerFunc)(int signal);

/* Installs `function` for `sig`; the previous action goes to `saved` when it
 * is not NULL. ZOXQM_INVALID_ARG for a signal that cannot be caught. */
ZOXQM_NODISCARD zoxqm_status _zoxqm_SetSigHandler(int sig, _zoxqmSigHandlerFunc function,
                                                  _zoxqmSigHandlerRec* saved);

/* Installs a saved action again. */
ZOXQM_NODISCARD zoxqm_status _zoxqm_RestoreSigHandler(int sig, const _zoxqmSigHandlerRec* restored);

/* True when the saved action's handler is `function`. */
zoxqm_bool _zoxqm_CompareSigHandler(_zoxqmSigHandlerFunc function, const _zoxqmSigHandlerRec* rec);

/* Restores the default action of SIGABRT. */
void _zoxqm_SignalAbort(void);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_SIG_H */
