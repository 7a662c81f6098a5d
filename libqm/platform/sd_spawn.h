/*
 * Starting the communications daemon for a client that found none running.
 *
 * Conventions
 * - The daemon is started directly as a program, never through a shell: the
 *   listen specification reaches it as one argument whatever it contains.
 * - The call does not wait for the daemon; the caller decides how long to
 *   wait before connecting again. No zombie is left behind.
 */
#ifndef ZOXQM_LIBQM_SD_SPAWN_H
#define ZOXQM_LIBQM_SD_SPAWN_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `daemonName -listen <listen> -no-permanent` with standard input and
 * output on /dev/null, the program found on PATH (or daemonName itself when
 * it holds a '/'). Always returns ZOXQM_TRUE: whether the daemon came up
 * shows when the caller connects. A program that is not there is not
 * started, with the line "Unable to start the daemon: <name> was not found
 * on PATH." */
zoxqm_bool _zoxqm_SpawnDaemon(const char* daemonName, const char* listen);

/* The same, trying `binDir`/daemonName first when binDir is not NULL or
 * empty, then PATH. */
zoxqm_bool _zoxqm_SpawnDaemonIn(const char* binDir, const char* daemonName, const char* listen);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_SPAWN_H */
