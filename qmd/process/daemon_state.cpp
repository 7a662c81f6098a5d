#include "qmd/process/daemon_state.h"

DaemonState gDaemon;
