#include "qmd/router/session_monitor.h"

// The monitor keeps nothing yet: the local network's subscriptions come
// with subscription propagation.
void smInit(RouterInstance*, zoxqm_u32) {}
void smStop(RouterInstance*, zoxqm_u32) {}
void smDaemonRestarted(RouterInstance*, zoxqm_u32, zoxqm_ipaddr32) {}
void smDataLoss(RouterInstance*, zoxqm_u32, zoxqm_ipaddr32) {}
void smAdvisory(RouterInstance*, zoxqm_u32, const char*, zoxqmMsg) {}
