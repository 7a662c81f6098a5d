// Start-up, shutdown and release of the daemon.
//
// The order of the steps is fixed: later steps use what earlier ones made,
// and shutdown takes things down so that nothing runs on a freed table.
// Threads are stopped and joined only with no lock held. A failed start-up
// leaves the rest to the library's close, which runs daemonShutdown and
// daemonFree like an orderly stop; both are safe on half-made state.
#include "qmd/main/daemon_start.h"

#include <errno.h>
#include <string.h>
#include <sys/prctl.h>

#include <mutex>
#include <string>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_pid.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "libqm/transport/link.h"
#include "libqm/zoxqm.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_admin.h"
#include "qmd/client/admin_status_reads.h"
#include "qmd/client/client_listener.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/publisher_pacing.h"
#include "qmd/core/bridge_hooks.h"
#include "qmd/core/host_status.h"
#include "qmd/core/service.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/daemon/diagnostics.h"
#include "qmd/log/daemon_log.h"
#include "qmd/manager/control_channel.h"
#include "qmd/manager/manager_status_reads.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/descriptor_limit.h"
#include "qmd/process/memory_return.h"
#include "qmd/process/options.h"
#include "qmd/process/stop.h"
#include "qmd/udp/host_identity.h"
#include "qmd/udp/interfaces.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"
#if defined(ZOXQM_SSL)
#include "qmd/secure/cert_admin.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/cert_steps.h"
#include "qmd/secure/ssl_libraries.h"
#include "qmd/xml/xml_pages.h"
#endif
#if defined(ZOXQM_SECURE_DAEMON)
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/secure/sd_pages.h"
#include "qmd/secure/sd_session_checks.h"
#include "qmd/secure/sd_store.h"
#endif
#if defined(ZOXQM_MCAST_PGM)
#include "qmd/pgmnet/pgm_network.h"
#include "qmd/pgmnet/pgm_ptp.h"
#endif
#if defined(ZOXQM_ROUTING)
#include "qmd/router/router_config.h"
#include "qmd/router/router_dump.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_pages.h"
#include "qmd/router/router_xml_block.h"
#endif
#if defined(ZOXQM_BRIDGE)
#include "libqmadapter/json_page.h"
#endif

// The build's switches as values, so that every branch is compiled in
// every build.
#if defined(ZOXQM_SECURE_DAEMON)
constexpr bool kSecure = true;
constexpr SecureStoreSteps kSecureStoreSteps = {sdStoreOpen, sdStoreClose};
constexpr SilentPeerSend kSilentPeerSend = __zoxqmSSL_SendIfPeerSilent;
#else
constexpr bool kSecure = false;
constexpr SilentPeerSend kSilentPeerSend = nullptr;
#endif
#if defined(ZOXQM_ROUTING)
constexpr bool kRouting = true;
#else
constexpr bool kRouting = false;
#endif
#if defined(ZOXQM_SSL)
constexpr bool kSsl = true;
constexpr CertificateSteps kCertificateSteps = {certHolderStartStep, certHolderShutdownStep,
                                                certHolderClose, sslLibraryVersionText};
#else
constexpr bool kSsl = false;
#endif
#if defined(ZOXQM_MCAST_PGM)
constexpr const char* kServiceProtocol = "pgm";
constexpr zoxqm_u16 kServicePortFallback = 7550;
#else
constexpr const char* kServiceProtocol = "udp";
constexpr zoxqm_u16 kServicePortFallback = 7500;
#endif
// Client links of the secure builds run the daemon-to-client SSL filter.
constexpr int kClientSocketFilter =
    kSecure ? ZOXQMTCPSOCKET_GUILD_SSL_D2C : ZOXQMTCPSOCKET_GUILD_NONE;
// Only the secure and routing builds need a store; the plain builds start
// without one and keep administrator users in memory.
constexpr bool kStoreRequired = kSecure || kRouting;

namespace {

bool hasPrefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

zoxqm_status makeHostLookup() {
  zoxqm_status s = zoxqmQueue_Create(&gDaemon.hostLookupQueue);
  if (s == ZOXQM_OK)
    s = zoxqmDispatcher_CreateEx(&gDaemon.hostLookupDispatcher, gDaemon.hostLookupQueue, -1.0);
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateListener(&gDaemon.hostLookupListener, gDaemon.hostLookupQueue,
                                  onHostLookup, ZOXQM_PROCESS_TRANSPORT, "QMD.HOST.LOOKUP",
                                  nullptr);
  return s;
}

zoxqm_status makeTimers() {
  zoxqm_status s = ZOXQM_OK;
  if (gDaemonOptions.noPermanent)
    s = zoxqmEvent_CreateTimer(&gDaemon.idleTimer, ZOXQM_EVM_TIMER_QUEUE, onIdleTimeout, 60.0,
                               nullptr);
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateTimer(&gDaemon.statisticsTimer, ZOXQM_EVM_TIMER_QUEUE, onStatisticsTimer,
                               5.0, nullptr);
  if (s == ZOXQM_OK) {
    onClockTick(0, nullptr, nullptr);
    s = zoxqmEvent_CreateTimer(&gDaemon.clockTimer, ZOXQM_EVM_TIMER_QUEUE, onClockTick, 1.0,
                               nullptr);
  }
  // Freed memory goes back to the system within seconds of a burst.
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateTimer(
        &gDaemon.memoryTimer, ZOXQM_EVM_TIMER_QUEUE,
        [](zoxqmEvent, zoxqmMsg, void*) { (void)returnFreedMemory(); }, 5.0, nullptr);
  return s;
}

// Steps 1 to 15, under the daemon mutex.
zoxqm_status startLocked() {
  _zoxqmTimeValueRec now;
  _zoxqm_GetCurrentTime(&now);
  gDaemon.startSeconds = now.sec;
  gDaemon.startNanoseconds = now.nsec;
  gDaemon.startTime = time(nullptr);
  gDaemon.shuttingDown = false;

  if (debugBit(kDebugExactTime)) _zoxqm_LogExactTime();
  zoxqm_status s = startLogging(logSettingsOf(gDaemonOptions));
  if (s != ZOXQM_OK) return s;
  if (debugBit(kDebugConnections)) _zoxqm_ChangeDebugBits(ZOXQM_DEBUG_CONNECTIONS, 0);

  raiseDescriptorLimit();
  resetAdminUsers();

  gDaemon.processId = _zoxqm_GetProcessId();
  gDaemon.userName = strdup(_zoxqm_GetUserName());
  if (gDaemon.userName == nullptr) return ZOXQM_NO_MEMORY;
  startAddressTexts();

  size_t interfaceCount = 0;
  if ((s = loadInterfaces(nullptr, &interfaceCount)) != ZOXQM_OK) {
    _zoxqm_derror("unable to read the interface list (%d).", s);
    return s;
  }
  if ((s = createSendSocketTable(static_cast<zoxqm_u32>(interfaceCount) + 1)) != ZOXQM_OK) return s;

  determineHostIdentity();
  gDaemon.servicePort = lookUpServicePort(kServiceProtocol, kServicePortFallback);

  if ((s = mcastModule().ngdpInit()) != ZOXQM_OK) return s;
  if ((s = createDaemonTables()) != ZOXQM_OK) return s;
  if (gDaemonOptions.multicastEnabled && awaitPriorityListener() != ZOXQM_OK)
    return ZOXQM_NOT_INITIALIZED;
#if defined(ZOXQM_MCAST_PGM)
  // The core takes packets from here on: the receive thread hands them on.
  pgmReceiveReady();
#endif
  if ((s = installWakeSignal()) != ZOXQM_OK) return s;
  if ((s = makeHostLookup()) != ZOXQM_OK) return s;
  if ((s = makeTimers()) != ZOXQM_OK) return s;
  if ((s = createAccumulatorSlots()) != ZOXQM_OK) return s;
  if (gDaemonOptions.reusePort != 0 && (s = openUnicastListener()) != ZOXQM_OK) return s;
  return ZOXQM_OK;
}

// Step 17: the store and what is read from it.
zoxqm_status openStore() {
  const char* path = gDaemonOptions.storePath;
  if (path == nullptr) {
    if (!kStoreRequired) return ZOXQM_OK;
    _zoxqm_derror("Valid -store option must be specified.");
    return ZOXQM_INIT_FAILURE;
  }
  _zoxqm_derror("Using store file %s", path);
  zoxqm_status s = _zoxqmDr_Open(&gDaemon.store, path, ZOXQM_DR_CREATE | ZOXQM_DR_SYNC);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("unable to open configuration file %s: %s.", path, zoxqmStatus_GetText(s));
    gDaemon.store = nullptr;
    return s;
  }
  if (kSsl && (s = certHolderInitStep(gDaemonOptions.httpsSpec ? gDaemonOptions.httpsSpec : "")) !=
                  ZOXQM_OK)
    return s;
  if ((s = _zoxqmDr_Scan(gDaemon.store, onStoreRecord, nullptr)) != ZOXQM_OK) return s;
  if (kSecure && (s = sdStoreOpenStep()) != ZOXQM_OK) return s;
  return ZOXQM_OK;
}

// Step 19: the IPC listener, unless the -listen text names TCP or SSL.
zoxqm_status openIpcListener() {
  const char* spec = gDaemonOptions.listenSpec;
  if (hasPrefix(spec, "tcp:") || hasPrefix(spec, "ssl:")) return ZOXQM_OK;
  const bool explicitIpc = hasPrefix(spec, "ipc:");
  if (explicitIpc && !_zoxqmLink_MapLocalPort(spec)) {
    _zoxqm_derror("invalid IPC daemon connection listen specification: '%s'.", spec);
    return ZOXQM_INIT_FAILURE;
  }
  const zoxqm_status s = openIpcClientListener(kClientSocketFilter);
  return s != ZOXQM_OK && explicitIpc ? ZOXQM_INIT_FAILURE : ZOXQM_OK;
}

// Step 22: only with a debug bit may the daemon dump core, since it may
// hold keys after dropping root.
void allowCoreDumps() {
  if (!anyDebugBit()) return;
  if (prctl(PR_SET_DUMPABLE, 1) != 0)
    _zoxqm_derror("prctl failed with %s (%d)", strerror(errno), errno);
}

// The rows of index.html that only the builds with a store or routers
// show; the page fills their values per request.
constexpr char kRouterCountRow[] =
    "<tr><td><b>Routers:</b></td><td id=\"routers\">$_NUMROUTENAMES_$</td></tr>\n";
constexpr char kStoreFileRow[] =
    "<tr><td><b>Store file:</b></td><td id=\"store\">$_STOREFILE_$</td></tr>\n";

#if defined(ZOXQM_ROUTING)
size_t routerCount() {
  RouterManager* m = routerManager();
  if (m == nullptr) return 0;  // not yet made, or already gone
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  return m->instances.size();
}
#endif

// The build's face on the administration pages, and what they read of
// the core and the client listeners.
AdminDaemonInfo adminInfo() {
  AdminDaemonInfo info;
  info.kindName = kSecure && kRouting ? "Secure Routing Daemon"
                  : kRouting          ? "Routing Daemon"
                  : kSecure           ? "Secure Daemon"
                                      : "Communications Daemon";
  info.titlePrefix = kRouting ? "qmrd" : "qmd";
  info.secure = kSecure;
  info.routing = kRouting;
  info.administrators = kSecure || kRouting;
  info.ssl = kSsl;
  info.serviceCount = serviceCount;
  static const std::string rows =
      std::string(kRouting ? kRouterCountRow : "") + (kSecure || kRouting ? kStoreFileRow : "");
  info.indexRows = rows.c_str();
#if defined(ZOXQM_ROUTING)
  info.routerCount = routerCount;
  info.dumpRouterTables = routerDumpTables;
  info.setLoggingFlags = setLoggingFlags;
#endif
#if defined(ZOXQM_SECURE_DAEMON)
  info.moreParameters = sdDefaultPairForm;
#endif
  // The pages above the administration: the routers', the store's, the bridge's.
  static const std::vector<AdminPage> pages = [] {
    std::vector<AdminPage> all;
    const auto add = [&](const AdminPage* table, size_t count) {
      all.insert(all.end(), table, table + count);
    };
    size_t count = 0;
#if defined(ZOXQM_ROUTING)
    const AdminPage* routing = routerPages(&count);
    add(routing, count);
#endif
#if defined(ZOXQM_SECURE_DAEMON)
    const AdminPage* store = sdPages(&count);
    add(store, count);
#endif
#if defined(ZOXQM_BRIDGE)
    const AdminPage* bridge = bridgePages(&count);
    add(bridge, count);
#endif
    (void)add;
    (void)count;
    return all;
  }();
  info.morePages = pages.data();
  info.morePageCount = pages.size();
  info.profilingFlags = profilingFlags;
  info.setProfilingFlags = setProfilingFlags;
  info.resetProfiles = resetProfiles;
  info.managerDetails = qmdmPageDetails;
  static const AdminStatusReads reads = [] {
    AdminStatusReads r = clientStatusReads();
    addManagerStatusReads(&r);
    return r;
  }();
  info.statusReads = &reads;
  // Not under the listener's lock: the page thread must never wait for it
  // (stopping the administration under that lock waits for the page thread).
  info.localSocketPath = [] {
    return gDaemon.localListenerOpen ? static_cast<const char*>(ipcClientListener().ipcPath)
                                     : nullptr;
  };
  return info;
}

// What every failure of start-up does after the mutex is released.
zoxqm_status startFailed(zoxqm_status s) {
  if (kSsl) _zoxqm_derror("%s", sslVersionText());
  gDaemonOptions.lazyJoin = false;
  allowCoreDumps();
  return s;
}

}  // namespace

zoxqm_status daemonStart() {
#if defined(ZOXQM_SSL)
  installCertificateSteps(&kCertificateSteps);
  // The configuration document's pages come with the certificate pages.
  xmlConfigStart(kSecure);
  setAdminSslParts(xmlConfigAdminParts());
#endif
#if defined(ZOXQM_ROUTING)
  xmlConfigRegisterBlock(xmlRouterBlock());
#endif
#if defined(ZOXQM_SECURE_DAEMON)
  // Before any client can connect: the store's steps, and its checks of
  // every link session's init, publishes and listens.
  installSecureStoreSteps(&kSecureStoreSteps);
  installSecureDaemonChecks();
#endif
  _zoxqm_Sleep(0.02);
  std::unique_lock<std::mutex> lock(gDaemon.mutex);
  zoxqm_status s = startLocked();
  if (s != ZOXQM_OK) {
    if (gDaemonOptions.multicastEnabled) signalPriorityListener();
    lock.unlock();
    return startFailed(s);
  }
  lock.unlock();

  if ((s = openStore()) != ZOXQM_OK) return startFailed(s);
  installClientDelivery();
  // A line of this daemon's own: which backlog limit ends a slow client is
  // otherwise visible nowhere.
  if (gDaemonOptions.maxConsumerBuffer != 0)
    _zoxqm_derror("Client backlog limit: %u bytes per client.", gDaemonOptions.maxConsumerBuffer);
  else
    _zoxqm_derror("Client backlog limit: none (time limit only).");
  if (clientPaceBound() != 0)
    _zoxqm_derror("Publisher pacing: at %llu bytes of output waiting for a client.",
                  static_cast<unsigned long long>(clientPaceBound()));
  else
    _zoxqm_derror("Publisher pacing: off.");
  setAdminDaemonInfo(adminInfo());
  // The bridge is up before any client can make a service.
  if (const BridgeHooks* bridge = bridgeHooks(); bridge != nullptr && bridge->start != nullptr)
    if ((s = bridge->start()) != ZOXQM_OK) return startFailed(s);
  setSilentPeerNotice(kSilentPeerSend);
  if ((s = openTcpClientListener(kClientSocketFilter)) != ZOXQM_OK) return startFailed(s);
  if (kSsl) _zoxqm_derror("%s", sslVersionText());
  if ((s = openIpcListener()) != ZOXQM_OK) return startFailed(s);
  gDaemonOptions.lazyJoin = false;
  if (kRouting && (s = rmanInitStep()) != ZOXQM_OK) return startFailed(s);
  if (gDaemonOptions.managed && (s = createControlChannel()) != ZOXQM_OK) {
    destroyControlChannel();
    return startFailed(s);
  }
  allowCoreDumps();
  return ZOXQM_OK;
}

void daemonShutdown() {
  _zoxqm_derror("Shutting down.");
  {
    std::lock_guard<std::mutex> lock(gDaemon.mutex);
    gDaemon.shuttingDown = true;
  }
  if (gDaemon.idleTimer != 0) zoxqmEvent_DestroyEx(gDaemon.idleTimer, nullptr);
  gDaemon.idleTimer = 0;
  // The certificate pages and the holder's pool timer go before the store
  // closes: neither may write to it afterwards.
  if (kSsl) freeCertificatePages();
  if (kRouting) {
    rmanShutdownStep();  // closes the store too
  } else if (gDaemon.store != nullptr) {
    // Without a router manager nobody else closes the store, and its
    // exclusive hold must end with the daemon's shutdown.
    (void)_zoxqmDr_Close(gDaemon.store);  // at shutdown there is no one left to tell
    gDaemon.store = nullptr;
  }
  stopHttpAdmin();
  closeClientListeners();
  _zoxqm_Sleep(0.05);
  // The manager hears the goodbye through the control channel's own
  // session, so the channel closes before the sessions end.
  if (gDaemonOptions.managed) destroyControlChannel();
  endEveryClientSession();
  // No client publishes any more: the bridge's threads end before the
  // services that its messages name go.
  if (const BridgeHooks* bridge = bridgeHooks(); bridge != nullptr && bridge->stop != nullptr)
    bridge->stop();

  destroyAllServices();
  closeAllNetworks();
  if (kSecure) sdStoreCloseStep();
#if defined(ZOXQM_MCAST_PGM)
  // Nothing sends any more: the point-to-point engines close (waiting a
  // little for data in flight), then the receive thread and the sockets.
  pgmClosePtpEngines();
  pgmReceiveStop();
  pgmRawSocketsClose();
#else
  stopPriorityListener();
#endif
  if (gDaemon.hostLookupListener != 0) zoxqmEvent_DestroyEx(gDaemon.hostLookupListener, nullptr);
  gDaemon.hostLookupListener = 0;
  if (gDaemonOptions.reusePort != 0) stopUnicastListener();
}

void daemonFree() {
  if (kRouting) rmanFreeStep();
  if (kSecure) sdStoreFreeStep();
  if (kSsl) certHolderCloseStep();
#if defined(ZOXQM_SSL)
  xmlConfigStop();
#endif
  if (gDaemonOptions.managed) qmdmResetState();
  freeInterfaces();
  _zoxqmDerror_Destroy();
  closeConfigLog();
  free(gDaemon.userName);
  gDaemon.userName = nullptr;
  resetAdminUsers();
  mcastModule().ngdpRelease();
  freeCallingThreadData();
  freeDaemonTables();
  stopAddressTexts();
  freeProfileList();
  releaseClientDelivery();
  releaseClientTable();
  freePriorityListener();
  resetClientAdmission();
  // Ids of events and queues died with the library.
  gDaemon.hostLookupQueue = 0;
  gDaemon.hostLookupDispatcher = 0;
  gDaemon.statisticsTimer = 0;
  gDaemon.clockTimer = 0;
  gDaemon.memoryTimer = 0;
  freeDaemonOptions();
}
