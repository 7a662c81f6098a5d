/*
 * The diagnostics log: one process-wide writer for the error and
 * information lines of the library, its trace facility and the daemons.
 *
 * Conventions
 * - Every call may be made from any thread; lines, log set-up, rotation and
 *   tear-down are serialised by the log's recursive lock, so a line is never
 *   interleaved with another.
 * - A line is: time stamp, blank, process name, ": ", then "[context][thread]: "
 *   when a context is given, then the text and a newline. The time stamp is
 *   local "YYYY-MM-DD hh:mm:ss", or UTC "YYYY-MM-DD hh:mm:ss.nnnnnnnnnZ" when
 *   the exact-time debug bit is set.
 * - Lines go to standard error until a log file or another stream is set.
 *   A log file may be limited in size: once a line brings it to the limit,
 *   it is renamed to <file>1 .. <file>R in turn (or just truncated when R is
 *   0) and started again with the banner as its first line.
 * - A 4096-byte ring keeps recent log text (the banner) for the
 *   administration pages.
 */
#ifndef ZOXQM_LIBQM_DERROR_H
#define ZOXQM_LIBQM_DERROR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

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

/* Writes the time stamp and one blank into `buf` (bufSize bytes) when buf is
 * not NULL, else to `stream` (counted towards the log file's size when it is
 * the log output). Returns the characters written. */
int _zoxqm_LogTime(FILE* stream, char* buf, size_t bufSize);

/* Sets up the log: the banner (may be NULL) goes into the ring and, the
 * first time, is kept; with a file name the file is opened for appending,
 * becomes the output and gets the banner as a line. maxFileSize 0 never
 * rotates; maxFileRotations 0 rotates by truncating. Returns 0, or 1
 * (ZOXQM_INIT_FAILURE) when the file cannot be opened or resolved, in which
 * case the log is torn down and lines go to standard error. */
int _zoxqmDerror_Create(const char* filename, zoxqm_u64 maxFileSize, zoxqm_u32 maxFileRotations,
                        const char* banner);

/* Rotates the log file when it has reached its size limit. Called after
 * every line; callable at any time. */
void _zoxqm_derror_rotate(void);

/* Closes the log file (never standard error or a stream set by the caller)
 * and forgets file name, banner, size limit and rotations. */
void _zoxqmDerror_Destroy(void);

/* Sets / reads the output stream. A stream set here stays the caller's: the
 * log never closes it, and does not rotate it. */
void _zoxqm_SetDerrorOut(FILE* stream);
FILE* _zoxqm_GetDerrorOut(void);

/* Sets the process name written in every line. The pointer is kept, not
 * copied: the text must live as long as it is set. NULL: no name. */
void _zoxqm_SetDerrorProcess(const char* name);

/* Switches time stamps to exact UTC time (sets ZOXQM_DEBUG_EXACT_TIME). */
void _zoxqm_LogExactTime(void);

/* The log's debug bits, process-wide; any thread reads and changes them
 * (atomically). */
#define ZOXQM_DEBUG_CONNECTIONS 1u /* connection debugging in socket error reports */
#define ZOXQM_DEBUG_EXACT_TIME 2u  /* log time stamps in UTC with nanoseconds */
zoxqm_u32 _zoxqm_DebugBits(void);
/* Sets the bits of `set`, then clears those of `clear`. */
void _zoxqm_ChangeDebugBits(zoxqm_u32 set, zoxqm_u32 clear);

/* ---- The ring of recent log text ---------------------------------------- */

#define ZOXQM_LOG_RING_SIZE 4096u

/* Adds `length` bytes to the ring, wrapping at its end (of a longer text
 * only the last ZOXQM_LOG_RING_SIZE bytes are kept). */
void _zoxqm_appendToLogBuffer(const char* text, size_t length);

/* Copies the ring's ZOXQM_LOG_RING_SIZE bytes into `out` as they lie, and
 * the next write position into *head (if not NULL): the oldest text starts
 * at *head. */
void _zoxqmDerror_CopyLogBuffer(char* out, zoxqm_u32* head);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_DERROR_H */
