/*
 * Date-time values as text: calendar parts of a count of seconds since
 * 1970-01-01 00:00:00 UTC, and the text form "YYYY-MM-DD hh:mm:ss[.nnnnnnnnn]Z"
 * used by message text, the DATETIME-to-string conversion and the log's
 * exact time stamps.
 *
 * Conventions: pure functions, safe from any thread. The calendar is the
 * Gregorian one carried backwards; there is no year 0 (the year before 1 is
 * -1).
 */
#ifndef ZOXQM_LIBQM_DATETIME_H
#define ZOXQM_LIBQM_DATETIME_H

#include <stddef.h>

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any text of _zoxqmConvert_DateTimeFormat, NUL included. */
#define ZOXQM_DATETIME_TEXT_SIZE 64

/* Splits `seconds` since the epoch (UTC) into year, month (1-12), day
 * (1-31), hour, minute and second. Every out-pointer must be valid. */
void _zoxqmConvert_DateTimeDecodeSeconds(zoxqm_i64 seconds, zoxqm_i64* year, zoxqm_i32* month,
                                         zoxqm_i32* day, zoxqm_i32* hour, zoxqm_i32* minute,
                                         zoxqm_i32* second);

/* Writes "%04lld-%02d-%02d %02d:%02d:%02d" of `seconds` in UTC, then
 * ".%09u" of `nsec` when it is not 0, then "Z", into `size` bytes of buf.
 * Returns the characters stored (as _zoxqm_snprintf). */
int _zoxqmConvert_DateTimeFormat(zoxqm_i64 seconds, zoxqm_u32 nsec, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_DATETIME_H */
