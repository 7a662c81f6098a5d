/*
 * Assertions for programmer errors only (a lock misuse, a broken
 * invariant): never for bad input from a peer or an application, which gets
 * a status instead.
 *
 * ZOXQM_DEBUG_ASSERT(cond) is checked in debug builds (NDEBUG not defined):
 * a false condition prints "failure at <file>:<line>: <cond>" to standard
 * error and aborts. Release builds do not evaluate `cond`.
 */
#ifndef ZOXQM_LIBQM_QM_ASSERT_H
#define ZOXQM_LIBQM_QM_ASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the failure line and aborts. */
__attribute__((noreturn)) void _zoxqm_AssertFailed(const char* file, int line, const char* cond);

#ifdef __cplusplus
}
#endif

#ifdef NDEBUG
#define ZOXQM_DEBUG_ASSERT(cond) ((void)0)
#else
#define ZOXQM_DEBUG_ASSERT(cond) ((cond) ? (void)0 : _zoxqm_AssertFailed(__FILE__, __LINE__, #cond))
#endif

#endif /* ZOXQM_LIBQM_QM_ASSERT_H */
