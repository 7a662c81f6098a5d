/*
 * The diagnostics log: one process-wide writer for the error and
 * information lines of the library, its trace facility and the daemons.
 *
 * Conventions
 * - Every call may be made from any thread; lines, log set-up, rotation and
 *   tear-down are serialised by the log's recursive lock, so a line is never
 *   interleaved with another.
 * - A line is: time stamp, blank, process name, ": ", then "[context][thread]: "
 *   when a context is given, then the text and a newline.
 */
#ifndef ZOXQM_LIBQM_DERROR_H
#define ZOXQM_LIBQM_DERROR_H

#include <stdarg.h>

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOXQM_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

/* One line without context. _zoxqm_dinfo is the same call. */
void _zoxqm_derror(const char* format, ...) ZOXQM_PRINTF(1, 2);
void _zoxqm_dinfo(const char* format, ...) ZOXQM_PRINTF(1, 2);

/* One line; `context` is a short tag (a trace module's name) or NULL. */
void _zoxqm_vderror(const char* context, const char* format, va_list ap) ZOXQM_PRINTF(2, 0);

/* One line straight to standard error: no lock, no prefix, not counted
 * towards the log file's size. For paths that must not take the log lock. */
void _zoxqm_diagnostic(const char* format, ...) ZOXQM_PRINTF(1, 2);

/* Kept for callers that report fatal conditions; writes nothing. */
void _zoxqm_derror_fatal(const char* format, ...) ZOXQM_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_DERROR_H */
