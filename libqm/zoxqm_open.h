/*
 * Library open state for the rest of the library.
 */
#ifndef LIBQM_ZOXQM_OPEN_H
#define LIBQM_ZOXQM_OPEN_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True between a successful first zoxqm_Open and the start of the last
 * zoxqm_Close. Any thread, no lock: calls use it to refuse work with
 * ZOXQM_NOT_INITIALIZED, and objects they find afterwards tell them if a
 * close destroyed them meanwhile. */
zoxqm_bool _zoxqm_IsOpen(void);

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
