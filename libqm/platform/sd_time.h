/*
 * Clocks, local time and sleeping (sd_time, sd_timel, sd_sleep).
 *
 * Conventions
 * - Every time of the library is wall-clock time: there is no monotonic
 *   clock here; the clock-leap thread corrects timers after a jump.
 * - Seconds are 64-bit, so dates past 2038 are fine.
 * - Safe from any thread.
 */
#ifndef ZOXQM_LIBQM_SD_TIME_H
#define ZOXQM_LIBQM_SD_TIME_H

#include <stddef.h>
#include <time.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A wall-clock time: seconds since the epoch and nanoseconds. */
typedef struct _zoxqmTimeValueRec {
  zoxqm_i64 sec;
  zoxqm_u32 nsec;
} _zoxqmTimeValueRec;

/* A local broken-down time. */
typedef struct _zoxqmLocalTimeValueRec {
  zoxqm_i32 year; /* full year, e.g. 2016 */
  zoxqm_u8 month; /* 1-12 */
  zoxqm_u8 day;
  zoxqm_u8 hour;
  zoxqm_u8 minute;
  zoxqm_u8 second;
} _zoxqmLocalTimeValueRec;

/* Now, from the time of day (microsecond resolution: nsec = usec x 1000).
 * ZOXQM_INVALID_ARG for a NULL out. */
zoxqm_status _zoxqm_GetCurrentTime(_zoxqmTimeValueRec* out);
/* Now as seconds: sec + nsec / 1e9. */
zoxqm_status _zoxqm_GetCurrentTimeAsDouble(zoxqm_f64* out);

/* Seconds on the monotonic clock (arbitrary origin, never steps with the
 * wall clock). Used for deadlines and timed waits that must neither stop
 * nor burst when the wall clock is set. ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqm_GetMonotonicTime(zoxqm_f64* out);

/* Local broken-down time of `seconds` / of now. ZOXQM_INVALID_ARG for NULL
 * arguments or a time the C library cannot break down. */
ZOXQM_NODISCARD zoxqm_status _zoxqm_GetLocalTime(const time_t* seconds,
                                                 _zoxqmLocalTimeValueRec* out);
zoxqm_status _zoxqm_GetCurrentLocalTime(_zoxqmLocalTimeValueRec* out);

/* "YYYY-MM-DD hh:mm:ss" of now, local time; returns the characters stored
 * (as _zoxqm_snprintf). */
int _zoxqm_GetCurrentLocalTimeStr(char* buf, size_t size);
/* Date "YYYY-MM-DD" and time "hh:mm:ss" of now, local time; each written
 * only when its buffer is not NULL. */
void _zoxqm_GetCurrentLocalTimeStr2(char* dateBuf, size_t dateSize, char* timeBuf, size_t timeSize);

/* Sleeps `seconds`. From 1 ms on the thread blocks in select() (a signal
 * ends the sleep early); below 1 ms it yields the processor until that much
 * wall-clock time has passed. Zero, negative or NaN: returns at once. */
void _zoxqm_Sleep(zoxqm_f64 seconds);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_TIME_H */
