// The start-up, shutdown and release steps that belong to the daemon's
// other layers, called by daemonStart, daemonShutdown and daemonFree in
// their places. Each layer fills its own step; until then a step does the
// least that keeps the daemon whole (most do nothing).
//
// Start-up steps run on the opening thread, under the daemon mutex unless
// the comment says otherwise; shutdown and release steps run without it.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "libqm/store/dr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// --- UDP ports, sockets and the priority listener ---------------------------
// The send-socket table with room for `slots` sockets: ZOXQM_OK or
// ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status createSendSocketTable(zoxqm_u32 slots);
// With multicast: lets the priority listener go on and waits for it: ZOXQM_OK,
// or ZOXQM_NOT_INITIALIZED when it failed.
ZOXQM_NODISCARD zoxqm_status awaitPriorityListener();
// A failed start-up before the mutex is released: the listener must not stay
// blocked.
void signalPriorityListener();
// The two accumulator slot mutexes: ZOXQM_OK or ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status createAccumulatorSlots();
// With -reuse-port: the unicast listener and its worker thread; ZOXQM_OS_ERROR
// when the
// socket cannot be made.
ZOXQM_NODISCARD zoxqm_status openUnicastListener();
void stopUnicastListener();
// Shutdown: the listener's queue, thread and record.
void stopPriorityListener();
void freePriorityListener();

// --- Pools and tables ---------------------------------------------------------
// Queue-entry pools, subscription-tree pools, the service, network and port
// tables, the client tables and client-listener records: ZOXQM_OK
// or ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status createDaemonTables();
void freeDaemonTables();
// Shutdown: every service out of its table and destroyed (outside the
// mutex), then every network.
void destroyAllServices();
void closeAllNetworks();

// --- Client listeners and sessions -------------------------------------------
// Their steps sit above this layer: qmd/client/client_steps.h.

// --- Timers -------------------------------------------------------------------
// (The host look-up is host_status.h's onHostLookup.)
void onStatisticsTimer(zoxqmEvent event, zoxqmMsg message, void* closure);
// (The idle timeout of -no-permanent is client_steps.h's onIdleTimeout.)

// --- Profiling ----------------------------------------------------------------
// (The store scan's callback is admin_users.h's onStoreRecord.)
void freeProfileList();
void freeCallingThreadData();

// --- Secure store, certificates, router manager, daemon manager -----------------
// The certificate steps of the SSL builds, which the SSL programs install
// before the daemon starts (the holder sits above this layer, in
// qmd/secure); without them the steps do nothing and the version text is
// empty.
struct CertificateSteps {
  zoxqm_status (*init)(const char* httpsSpec);
  void (*freePages)();  // also ends the holder's use of the store
  void (*close)();
  const char* (*versionText)();
};
void installCertificateSteps(const CertificateSteps* steps);
ZOXQM_NODISCARD zoxqm_status certHolderInitStep(const char* httpsSpec);
void freeCertificatePages();
void certHolderCloseStep();
// The secure-daemon store's steps call what the secure build installs
// (before the library opens); without it they do nothing.
struct SecureStoreSteps {
  zoxqm_status (*open)();
  void (*close)();
};
void installSecureStoreSteps(const SecureStoreSteps* steps);
ZOXQM_NODISCARD zoxqm_status sdStoreOpenStep();
void sdStoreCloseStep();
void sdStoreFreeStep();
ZOXQM_NODISCARD zoxqm_status rmanInitStep();
void rmanShutdownStep();
void rmanFreeStep();
// (The daemon manager's steps are qmd/manager/control_channel.h's.)
// The SSL library's version text (empty without SSL).
const char* sslVersionText();
