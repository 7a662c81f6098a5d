/*
 * Startup lends the holder the daemon's global store and mutex; shutdown frees pages before
 * detaching that store.
 */
#include "qmd/secure/cert_steps.h"

#include "qmd/process/daemon_state.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/cert_pages.h"

zoxqm_status certHolderStartStep(const char* httpsSpec) {
  return certHolderInit(gDaemon.store, &gDaemon.mutex, httpsSpec);
}

void certHolderShutdownStep() {
  certHolderFreePages();
  certHolderDetachStore();
}
