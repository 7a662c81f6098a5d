// The attached-session count and the idle exit.
#include "qmd/client/idle_exit.h"

#include <atomic>
#include <mutex>

#include "libqm/runtime/evm.h"
#include "qmd/client/client_steps.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/process/stop.h"
#include "zoxqm/event.h"

namespace {

zoxqm_u32 gAttached = 0;  // under gDaemon.mutex
std::atomic<zoxqm_f64> gIdleInterval{60.0};

}  // namespace

void countAttachedSession(ClientSession* session) {
  zoxqmEvent stale = 0;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    if (session->counted || session->ended) return;
    session->counted = true;
    ++gAttached;
    stale = gDaemon.idleTimer;
    gDaemon.idleTimer = 0;
  }
  // Destroyed outside the lock: its callback takes the lock too.
  if (stale != 0) (void)zoxqmEvent_DestroyEx(stale, nullptr);  // ours: cannot be stale
}

void uncountAttachedSession(ClientSession* session) {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  session->ended = true;
  if (!session->counted) return;
  session->counted = false;
  if (--gAttached != 0 || !gDaemonOptions.noPermanent || gDaemon.shuttingDown ||
      gDaemon.idleTimer != 0)
    return;
  if (zoxqmEvent_CreateTimer(&gDaemon.idleTimer, ZOXQM_EVM_TIMER_QUEUE, onIdleTimeout,
                             gIdleInterval.load(), nullptr) != ZOXQM_OK)
    gDaemon.idleTimer = 0;  // the daemon then stays up, as a permanent one would
}

zoxqm_u32 connectedClientCount() {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  return gAttached;
}

void onIdleTimeout(zoxqmEvent, zoxqmMsg, void*) {
  if (connectedClientCount() == 0) requestStop();
}

void setIdleExitInterval(zoxqm_f64 seconds) { gIdleInterval.store(seconds); }
zoxqm_f64 idleExitInterval() { return gIdleInterval.load(); }

bool idleExitPending() {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  return gDaemon.idleTimer != 0;
}
