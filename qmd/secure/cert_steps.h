// The certificate holder's part in the SSL daemons' start-up and shutdown,
// in the form the daemon's start-up steps take (qmd/daemon/daemon_steps.h).
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// The holder over the daemon's store, with the daemon mutex as its store
// lock (every other user of the store writes under it).
ZOXQM_NODISCARD zoxqm_status certHolderStartStep(const char* httpsSpec);
// Frees the certificate pages and ends the holder's use of the store (its
// pool timer included): called before the store closes.
void certHolderShutdownStep();
