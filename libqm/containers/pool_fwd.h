/*
 * Forward names of the chunk pool (pool.h), for the containers whose records
 * come from pools and carry the pool's block pointer.
 */
#ifndef ZOXQM_LIBQM_POOL_FWD_H
#define ZOXQM_LIBQM_POOL_FWD_H

#ifdef __cplusplus
extern "C" {
#endif

struct _zoxqmPoolRec_tag;
struct _zoxqmPoolBlockRec_tag;

/* A chunk pool; see pool.h. */
typedef struct _zoxqmPoolRec_tag* _zoxqmPool;

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_POOL_FWD_H */
