/*
 * The library's process-wide record.
 *
 * Conventions: one record per process, zeroed at load. `debug` holds
 * library-wide debug bits; it is read by any thread, so it is read and
 * changed with atomic operations (__atomic builtins) only.
 */
#ifndef ZOXQM_LIBQM_ZOXQM_H
#define ZOXQM_LIBQM_ZOXQM_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of __libzoxqmGlobal.debug. */
#define ZOXQM_DEBUG_CONNECTIONS 1u /* connection debugging in socket error reports */
#define ZOXQM_DEBUG_EXACT_TIME 2u  /* log time stamps in UTC with nanoseconds */

typedef struct __libzoxqmGlobalRec {
  zoxqm_u32 debug;
} __libzoxqmGlobalRec;

extern __libzoxqmGlobalRec __libzoxqmGlobal;

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_ZOXQM_H */
