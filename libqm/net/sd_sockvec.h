/*
 * Gather lists: the {base, length} entries that the framed message stream
 * hands to one vectored send, kept in the system's iovec layout so the list
 * goes to writev() as it is.
 *
 * Conventions
 * - A list belongs to one writer (its stream, under the stream's lock); it
 *   owns its entry array, never the bytes the entries point at.
 * - Invariants: nB is the sum of the lengths of the first nU entries, and
 *   nU < nA after every add (one spare entry is always there).
 */
#ifndef ZOXQM_LIBQM_SD_SOCKVEC_H
#define ZOXQM_LIBQM_SD_SOCKVEC_H

#include <sys/uio.h>

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmSocketVector {
  zoxqm_u32 nA;     /* entries allocated */
  zoxqm_u32 nU;     /* entries used */
  zoxqm_u32 nB;     /* bytes of the used entries */
  struct iovec* va; /* nA entries */
} __zoxqmSocketVector;
typedef __zoxqmSocketVector* _zoxqmSocketVector;

/* A list with room for initialVectors entries (at least 2); NULL when
 * memory runs out. */
_zoxqmSocketVector _zoxqmSocketVector_Create(zoxqm_u32 initialVectors);

/* Doubles nA; false when memory runs out (the list is unchanged). */
zoxqm_bool _zoxqmSocketVector_Grow(_zoxqmSocketVector sv);

/* Appends one entry; grows first when nU + 1 reaches nA. False when growing
 * fails or the byte total would pass 4 GiB (the list is unchanged). */
zoxqm_bool _zoxqmSocketVector_Add(_zoxqmSocketVector sv, const void* data, zoxqm_u32 size);

/* Drops the first `vectors` entries (all when vectors >= nU) and moves the
 * rest to the front. */
void _zoxqmSocketVector_Remove(_zoxqmSocketVector sv, zoxqm_u32 vectors);

/* Consumes `bytes` from the front after a partial send: whole entries are
 * dropped and the new first entry advanced. Returns the number of whole
 * entries dropped (the old nU when bytes >= nB). */
zoxqm_u32 _zoxqmSocketVector_RemoveBytes(_zoxqmSocketVector sv, zoxqm_u32 bytes);

/* Frees the array and the list; NULL is allowed. */
void _zoxqmSocketVector_Destroy(_zoxqmSocketVector sv);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_SOCKVEC_H */
