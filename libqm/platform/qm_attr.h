/*
 * Attributes for the library's internal declarations, usable from C and C++
 * headers alike.
 *
 * ZOXQM_NODISCARD marks a call whose status must be looked at: dropping it
 * is a compile error under the project's warnings. Where ignoring a status
 * is deliberate, the call is cast to void with a comment that says why. C++
 * gets the standard attribute because GCC does not let a void cast silence
 * the C one.
 */
#ifndef LIBQM_QM_ATTR_H
#define LIBQM_QM_ATTR_H

#if defined(__cplusplus)
#define ZOXQM_NODISCARD [[nodiscard]]
#else
#define ZOXQM_NODISCARD __attribute__((warn_unused_result))
#endif

#endif /* LIBQM_QM_ATTR_H */
