/*
 * Random numbers.
 *
 * Conventions
 * - _zoxqm_Rand is a shared, seeded pseudo-random generator for jitter and
 *   back-off only: its values are guessable.
 * - Anything an outsider must not guess (identifiers in subjects, nonces)
 *   takes its bytes from _zoxqm_RandomBytes, which reads the kernel's
 *   generator.
 * - Safe from any thread.
 */
#ifndef ZOXQM_LIBQM_SD_RAND_H
#define ZOXQM_LIBQM_SD_RAND_H

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reseeds the shared generator from the clock. */
void _zoxqm_Randomize(void);

/* The next value of the shared generator (0 .. RAND_MAX); 0 when it could
 * not be set up. */
zoxqm_i32 _zoxqm_Rand(void);

/* Fills buf with `len` unpredictable bytes from the kernel. ZOXQM_OS_ERROR
 * when the kernel cannot provide them; ZOXQM_INVALID_ARG for a NULL buf. */
ZOXQM_NODISCARD zoxqm_status _zoxqm_RandomBytes(void* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_RAND_H */
