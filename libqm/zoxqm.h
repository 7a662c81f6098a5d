/*
 * The library's process-wide record.
 *
 * Conventions: one record per process, zeroed at load. The fields say which
 * lock guards them. (The debug bits live with the diagnostics log:
 * libqm/platform/derror.h.)
 */
#ifndef ZOXQM_LIBQM_ZOXQM_H
#define ZOXQM_LIBQM_ZOXQM_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/u32hash.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __libzoxqmGlobalRec {
  /* Open and close (libqm/zoxqm_open). All under `lock` unless noted. */
  ___zoxqmMutex* lock;              /* the library lock; made once */
  zoxqm_bool onceComplete;          /* the one-time set-up succeeded */
  zoxqm_u32 references;             /* opens not yet closed */
  zoxqm_u32 closeCompletionPending; /* queue destroys the last close waits for */
  _zoxqmDpa eventsToDestroy;        /* event ids the last close destroys at the end */
  zoxqm_bool initialized;           /* id tables exist (they outlive a close) */
  /* Whether it is open: libqm/runtime/open_state.h. */
  ___zoxqmCondition* finalClose; /* broadcast when the last close is done */
  zoxqm_bool closing;            /* the last close is running */
  zoxqm_bool qmdmReadyCheck;     /* true after the first open */
  zoxqm_bool xpOrBefore;         /* always false */

  /* Id space (libqm/runtime/zoxqmid), under key_lock. */
  ___zoxqmMutex* key_lock;
  zoxqm_u32 key_seq;     /* the last id handed out; 1000 at start */
  _zoxqmU32Hash key_map; /* every id above 1000 in use, any type */
  zoxqm_bool key_wrap;   /* the sequence has passed 0xFFFFFFFF */
  /* Id tables by object type; each under its own lock. */
  _zoxqmObjectIdHash eventHash;
  _zoxqmObjectIdHash queueHash;
  _zoxqmObjectIdHash qgroupHash;
  _zoxqmObjectIdHash tportHash;
  _zoxqmObjectIdHash dispHash;
  _zoxqmObjectIdHash httpHash;
  _zoxqmObjectIdHash otherHash;
} __libzoxqmGlobalRec;

extern __libzoxqmGlobalRec __libzoxqmGlobal;

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_ZOXQM_H */
