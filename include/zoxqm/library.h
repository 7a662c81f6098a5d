/*
 * Opening and closing the library.
 *
 * Conventions: zoxqm_Open comes before every other call and zoxqm_Close at
 * the end. Opens are counted: the first sets the library up (id tables,
 * pools, the default queue 1) and the matching last close destroys every
 * object that is left. The id tables outlive a close, so ids keep counting
 * across a close and a new open. Both calls may block briefly on the
 * library lock.
 */
#ifndef ZOXQM_LIBRARY_H
#define ZOXQM_LIBRARY_H

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0; 1 when the one-time set-up failed (the library stays unusable); 19
 * or the status of the failing step. */
zoxqm_status zoxqm_Open(void);
/* 0; 4 when not open. */
zoxqm_status zoxqm_Close(void);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBRARY_H */
