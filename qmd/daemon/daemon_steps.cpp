// The least form of the steps that the daemon's other layers fill (see
// daemon_steps.h). Nothing here may be moved: each layer replaces its own
// function body.
#include "qmd/daemon/daemon_steps.h"

#include <mutex>

#include "qmd/core/error_advisories.h"
#include "qmd/core/inbound_queue.h"
#include "qmd/core/manager_lookups.h"
#include "qmd/core/network.h"
#include "qmd/core/release_pacing.h"
#include "qmd/core/router_hooks.h"
#include "qmd/core/service.h"
#include "qmd/daemon/diagnostics.h"
#include "qmd/log/daemon_log.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/process/stop.h"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/receive_ports.h"
#include "qmd/udp/send_sockets.h"

zoxqm_status createSendSocketTable(zoxqm_u32) { return ZOXQM_OK; }
// The priority listener started with the library's open and serves
// requests from then on; a daemon core run without one (tests) starts its
// receive threads itself.
zoxqm_status awaitPriorityListener() { return ZOXQM_OK; }
void signalPriorityListener() {}
zoxqm_status createAccumulatorSlots() { return ZOXQM_OK; }
void freePriorityListener() {}

namespace {

// The reliability a network's sessions start with: its service's, read
// under the network's own lock.
zoxqm_f64 networkReliability(DaemonNetwork* network) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  return network->service != nullptr ? network->service->reliability.load()
                                     : static_cast<zoxqm_f64>(gDaemonOptions.reliability);
}

// The service's listen network, referenced while the service is held.
DaemonNetwork* retainListenNetwork(zoxqm_ipport16 port) {
  DaemonService* service = nullptr;
  if (!acquireService(&service, port)) return nullptr;
  DaemonNetwork* network = service->listenNetwork;
  if (network != nullptr) retainNetwork(network);
  unlockService(service);
  return network;
}

void countServiceStatistic(zoxqm_ipport16 port, zoxqm_ipaddr32 networkAddress, int index,
                           zoxqm_u64 amount) {
  DaemonService* service = nullptr;
  if (!acquireService(&service, port)) return;
  countStatistic(service, networkAddress, index, amount);
  unlockService(service);
}

bool serviceTexts(zoxqm_ipport16 port, std::string* serviceText, std::string* networkText) {
  DaemonService* service = nullptr;
  if (!acquireService(&service, port)) return false;
  *serviceText = service->serviceText;
  *networkText = service->networkText;
  unlockService(service);
  return true;
}

McastSettings mcastSettings(const DaemonOptions& o) {
  McastSettings s;
  s.reusePort = o.reusePort;
  s.reliability = o.reliability;
  s.maxNakBackoff = o.maxNakBackoff;
  s.rxcMaxLoss = o.rxcMaxLoss;
  s.lossFraction = o.lossFraction;
  s.lossRatio = o.lossRatio;
  s.rxcSendThreshold = o.rxcSendThreshold;
  s.rxcRecvThreshold = o.rxcRecvThreshold;
  s.debugMask = o.debugMask;
  return s;
}

}  // namespace

// The tables themselves are made on first use; the module learns the core's
// calls and the options it needs here.
zoxqm_status createDaemonTables() {
  McastCore core = {};
  core.settings = mcastSettings(gDaemonOptions);
  core.shuttingDown = [] { return gDaemon.shuttingDown.load(); };
  core.networkReliability = networkReliability;
  core.enqueueInbound = enqueueInbound;
  core.inboundHasRoom = inboundHasRoom;
  core.awaitInboundRoom = inboundAwaitRoom;
  core.clientsBehind = clientStreamsBehind;
  core.clientsTaken = clientStreamsTaken;
  core.countServiceStatistic = countServiceStatistic;
  core.isManagedService = isManagedPort;
  core.qmdmReportIncident = [](zoxqm_ipport16 port, int type, zoxqm_u32 count) {
    reportManagerIncident(port, static_cast<zoxqm_u32>(type), count);
  };
  core.reportNgdpError = reportNgdpError;
  core.sendDatagram = sendDatagram;
  core.sendDatagrams = sendDatagrams;
  core.reserveAccumulator = reserveAccumulator;
  core.retainNetwork = retainNetwork;
  core.releaseNetwork = releaseNetwork;
  core.describeNetwork = describeMcastNetwork;
  core.retainListenNetwork = retainListenNetwork;
  core.serviceTexts = serviceTexts;
  installMcastCore(&core);
  configureUdpPorts();
  return ZOXQM_OK;
}
void freeDaemonTables() { installMcastCore(nullptr); }
void destroyAllServices() { destroyEveryService(); }
// With the networks go the send sockets they sent through.
void closeAllNetworks() {
  closeEveryNetwork();
  closeAllSendSockets();
}

void freeCallingThreadData() {
  freeThreadAddressText();
  freeThreadProfile();
}

namespace {
const CertificateSteps* gCertificateSteps = nullptr;
const SecureStoreSteps* gSecureStoreSteps = nullptr;
}  // namespace

void installCertificateSteps(const CertificateSteps* steps) { gCertificateSteps = steps; }
zoxqm_status certHolderInitStep(const char* httpsSpec) {
  return gCertificateSteps != nullptr ? gCertificateSteps->init(httpsSpec) : ZOXQM_OK;
}
void freeCertificatePages() {
  if (gCertificateSteps != nullptr) gCertificateSteps->freePages();
}
void certHolderCloseStep() {
  if (gCertificateSteps != nullptr) gCertificateSteps->close();
}
void installSecureStoreSteps(const SecureStoreSteps* steps) { gSecureStoreSteps = steps; }
zoxqm_status sdStoreOpenStep() {
  return gSecureStoreSteps != nullptr ? gSecureStoreSteps->open() : ZOXQM_OK;
}
void sdStoreCloseStep() {
  if (gSecureStoreSteps != nullptr) gSecureStoreSteps->close();
}
// Shutdown has freed the store already; a failed start-up may not have
// run it.
void sdStoreFreeStep() { sdStoreCloseStep(); }
// The routing programs install the router's table; the others have none.
zoxqm_status rmanInitStep() {
  const RouterHooks* router = routerHooks();
  return router != nullptr && router->init != nullptr ? router->init() : ZOXQM_OK;
}
void rmanShutdownStep() {
  const RouterHooks* router = routerHooks();
  if (router != nullptr && router->shutdown != nullptr) router->shutdown();
}
void rmanFreeStep() {
  const RouterHooks* router = routerHooks();
  if (router != nullptr && router->free != nullptr) router->free();
}
const char* sslVersionText() {
  return gCertificateSteps != nullptr ? gCertificateSteps->versionText() : "";
}
