/*
 * Compressed links: the zlib socket filter.
 *
 * Conventions: registration is process-wide and belongs to set-up, before
 * the first socket of the compressed kind is made; sockets made earlier
 * keep the filter they were made with. The call does not block and needs
 * no open library. Messages go to the library's diagnostics log.
 */
#ifndef ZOXQM_COMPRESS_H
#define ZOXQM_COMPRESS_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the compression filter as socket filter kind 4: every stream
 * socket made with that kind then carries each direction as a sequence of
 * complete zlib streams (RFC 1950, zlib's default compression level). The
 * level, 1 to 10, sets only how much input one stream gathers before it is
 * ended at once: 64 << level bytes (65536 at the initial level 10); small
 * writes are otherwise gathered for up to 25 ms. Level 0 keeps the current
 * level. Any other level logs "compression level must be between 1 and
 * 10." and returns ZOXQM_FALSE; so does a run-time zlib whose major version
 * is not 1 ("Incompatible zlib version"). In a daemon the daemons' form is
 * registered instead: a link starts with plain frames and compresses what
 * follows a marker byte. */
zoxqm_bool zoxqmZC_Register(zoxqm_i32 level);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_COMPRESS_H */
