/*
 * Who and where this process is: process id, user name, operating-system
 * type (sd_pid, sd_uid, sd_ostype).
 *
 * Conventions: safe from any thread.
 */
#ifndef ZOXQM_LIBQM_SD_PID_H
#define ZOXQM_LIBQM_SD_PID_H

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The process id. */
zoxqm_u32 _zoxqm_GetProcessId(void);

/* The login name, else the name of the real user's password entry, else
 * "Unknown user"; at most 63 characters. Never NULL. The text is a static
 * buffer filled on the first call and shared by every thread; it does not
 * change afterwards. */
const char* _zoxqm_GetUserName(void);

/* The operating-system type code: 0 on this platform. */
zoxqm_u32 _zoxqm_GetOsType(void);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_PID_H */
