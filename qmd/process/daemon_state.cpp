/*
 * Defines the one process-wide state object and the PGM flag, initially false.
 */
#include "qmd/process/daemon_state.h"

DaemonState gDaemon;
bool gPgmBuild = false;
