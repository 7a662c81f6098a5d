/*
 * Whether the library is open, for every layer from the runtime up: calls
 * refuse work with ZOXQM_NOT_INITIALIZED, and the library's own threads end,
 * once it is not. Only the open and close pair (libqm/zoxqm_open.cpp)
 * changes it; any thread reads it, without a lock.
 */
#ifndef ZOXQM_LIBQM_RUNTIME_OPEN_STATE_H
#define ZOXQM_LIBQM_RUNTIME_OPEN_STATE_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True between a successful first zoxqm_Open and the start of the last
 * zoxqm_Close, and while a first open is making the fixed objects and
 * threads (they check it as they start and must not take that moment for a
 * close). Objects found afterwards tell a caller if a close destroyed them
 * meanwhile. */
zoxqm_bool _zoxqm_IsOpen(void);

/* The open and close pair's side: the library is open / a first open is
 * under way. Each store orders the caller's earlier writes before the
 * readers that see it. */
void _zoxqmOpenState_SetOpen(zoxqm_bool open);
void _zoxqmOpenState_SetOpening(zoxqm_bool opening);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_RUNTIME_OPEN_STATE_H */
