// The process id.

#include <unistd.h>

#include "libqm/platform/sd_pid.h"

extern "C" zoxqm_u32 _zoxqm_GetProcessId(void) { return static_cast<zoxqm_u32>(getpid()); }
