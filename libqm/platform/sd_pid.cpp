// The process id.

#include "libqm/platform/sd_pid.h"

#include <unistd.h>

extern "C" zoxqm_u32 _zoxqm_GetProcessId(void) { return static_cast<zoxqm_u32>(getpid()); }
