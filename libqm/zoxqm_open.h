/*
 * Library open and close, the calls besides the public pair. Whether the
 * library is open is told by libqm/runtime/open_state.h, which the lower
 * layers may include.
 */
#ifndef LIBQM_ZOXQM_OPEN_H
#define LIBQM_ZOXQM_OPEN_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Switches connection debugging on for the process (the socket layer's
 * error reports and trace lines). */
void _zoxqm_DebugConnections(void);

/* Returns once the library is neither open nor inside its last close; at
 * once when it is not open. Must not be called with the library lock held
 * more than once, nor from a callback the last close waits for. */
void _zoxqm_WaitForFinalClose(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_ZOXQM_OPEN_H */
