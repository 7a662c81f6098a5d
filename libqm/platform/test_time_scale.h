/*
 * The test scale of protocol intervals: a test that waits on a daemon's
 * timers (heartbeats, hellos, the silence after which a peer is lost,
 * resends) starts the daemon with ZOXQM_TEST_TIME_SCALE=<factor> in its
 * environment, and the timers whose code asks for it run that many times
 * their normal period, so the test waits seconds instead of minutes. It is
 * for tests only and is not a user's option: without the variable, or with
 * anything but a number above 0 and at most 1, every period is as given.
 *
 * Conventions: safe from any thread; the variable is read once.
 */
#ifndef ZOXQM_LIBQM_TEST_TIME_SCALE_H
#define ZOXQM_LIBQM_TEST_TIME_SCALE_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The factor of a text: a number in (0, 1], else 1 (also for NULL). */
zoxqm_f64 _zoxqm_ParseTestTimeScale(const char* text);

/* `seconds` times the process's factor (ZOXQM_TEST_TIME_SCALE). */
zoxqm_f64 _zoxqm_TestScaled(zoxqm_f64 seconds);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_TEST_TIME_SCALE_H */
