/*
 * Gives the process-wide daemon state its single definition and static lifetime.
 */
#include "qmd/daemon/daemon_state.h"

DaemonState gDaemon;
