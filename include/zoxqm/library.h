/*
 * Opening and closing the library.
 *
 * Conventions: zoxqm_Open comes before every other call and zoxqm_Close at
 * the end. Opens are counted: the first sets the library up (id tables,
 * pools, the default queue 1) and the matching last close destroys every
 * object that is left. The id tables outlive a close, so ids keep counting
 * across a close and a new open. Both calls may block briefly on the
 * library lock; the last close also waits for dispatcher threads to end.
 * Open makes queue 1 "Default Queue", the process transport 10, the event
 * manager's threads (queues 2 and 3), queue 4 "Work Queue" with its
 * dispatcher, and switches tracing on from "_QM_TRACING_MODULES" (a list
 * such as "TPORT,RECV=FOO.>") and "_QM_TRACING_FILE" ("stdout", "stderr"
 * or a file path). Version texts are constants owned by the library.
 */
#ifndef ZOXQM_LIBRARY_H
#define ZOXQM_LIBRARY_H

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ZOXQM_OK; ZOXQM_INIT_FAILURE when the one-time set-up failed (the
 * library stays unusable); ZOXQM_NO_MEMORY or the status of the failing
 * step. */
zoxqm_status zoxqm_Open(void);
/* ZOXQM_OK; ZOXQM_NOT_INITIALIZED when not open. */
zoxqm_status zoxqm_Close(void);
/* "8.4.5", also before an open. */
const char* zoxqm_Version(void);
/* Always ZOXQM_IPM_ONLY (117): this library talks to a daemon. */
zoxqm_status zoxqm_OpenEx(const char* path);
zoxqm_status zoxqm_SetQMParameters(int argc, char** argv);
/* Always false. */
zoxqm_bool zoxqm_IsIPM(void);
/* Whether clients ask their daemon to check the daemon manager's readiness
 * (on after the first open). */
void zoxqm_EnableQMDMReadyCheck(void);
void zoxqm_DisableQMDMReadyCheck(void);

extern const char* const libzoxqm_version;
extern const int libzoxqm_version_major;
extern const int libzoxqm_version_minor;
extern const int libzoxqm_version_update;
extern const char* const libzoxqm_banner;

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBRARY_H */
