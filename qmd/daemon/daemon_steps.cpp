// The least form of the steps that the daemon's other layers fill (see
// daemon_steps.h). Nothing here may be moved: each layer replaces its own
// function body.
#include "qmd/daemon/daemon_steps.h"

#include "qmd/daemon/daemon_state.h"
#include "qmd/daemon/inbound_queue.h"
#include "qmd/daemon/mcast_module.h"
#include "qmd/daemon/network.h"
#include "qmd/daemon/ngdp_errors.h"
#include "qmd/daemon/service.h"
#include "qmd/daemon/stop.h"

zoxqm_status createSendSocketTable(zoxqm_u32) { return ZOXQM_OK; }
zoxqm_status awaitPriorityListener() { return ZOXQM_OK; }
void signalPriorityListener() {}
zoxqm_status createAccumulatorSlots() { return ZOXQM_OK; }
zoxqm_status openUnicastListener() { return ZOXQM_OK; }
void stopUnicastListener() {}
void stopPriorityListener() {}
void freePriorityListener() {}

// The tables themselves are made on first use; the module learns the core's
// calls here.
zoxqm_status createDaemonTables() {
  McastCore core = {};
  core.enqueueInbound = enqueueInbound;
  core.acquireService = acquireService;
  core.unlockService = unlockService;
  core.countStatistic = countStatistic;
  core.reportNgdpError = reportNgdpError;
  installMcastCore(&core);
  return ZOXQM_OK;
}
void freeDaemonTables() { installMcastCore(nullptr); }
void destroyAllServices() { destroyEveryService(); }
void closeAllNetworks() { closeEveryNetwork(); }

void freeCallingThreadData() {}

zoxqm_status certHolderInitStep(const char*) { return ZOXQM_OK; }
void freeCertificatePages() {}
void certHolderCloseStep() {}
zoxqm_status sdStoreOpenStep() { return ZOXQM_OK; }
void sdStoreCloseStep() {}
void sdStoreFreeStep() {}
zoxqm_status rmanInitStep() { return ZOXQM_OK; }
void rmanShutdownStep() {}
void rmanFreeStep() {}
zoxqm_status createControlChannelStep() { return ZOXQM_OK; }
void destroyControlChannelStep() {}
void qmdmResetStateStep() {}
const char* sslVersionText() { return ""; }
