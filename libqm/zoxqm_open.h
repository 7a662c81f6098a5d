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

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_ZOXQM_OPEN_H */
