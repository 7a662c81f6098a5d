// The operating-system type code carried to peers: 0 for this platform.

#include "libqm/platform/sd_pid.h"

extern "C" zoxqm_u32 _zoxqm_GetOsType(void) { return 0; }
