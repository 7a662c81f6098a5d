// The daemon's process-wide state: what start-up records and shutdown and
// release take down. The services, networks, sockets and clients that the
// daemon's other layers add keep their own records beside it.
#pragma once

#include <time.h>

#include <atomic>
#include <mutex>

#include "libqm/store/dr.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonState {
  // The daemon mutex. Lock order: this, then service, then network, then
  // session.
  std::mutex mutex;
  // Under the mutex:
  // Creating services fails with ZOXQM_DAEMON_NOT_FOUND once set. Set under the mutex; the
  // NGDP roles read it on their own threads without it.
  std::atomic<bool> shuttingDown{false};

  // Written by start-up before anything else reads them:
  zoxqm_i64 startSeconds = 0;
  zoxqm_u32 startNanoseconds = 0;
  time_t startTime = 0;
  zoxqm_u32 processId = 0;
  char* userName = nullptr;
  char hostName[64] = {};
  zoxqm_ipaddr32 hostAddress = 0;         // network order
  zoxqm_ipport16 servicePort = 0;         // UDP service port, network order
  zoxqm_ipport16 clientListenerPort = 0;  // TCP client listener, network order
  // The HTTP administration's listeners, network order, 0 when there is
  // none: written when it starts and stops, read by the host status.
  std::atomic<zoxqm_ipaddr32> httpAddress{0};
  std::atomic<zoxqm_ipport16> httpPort{0};
  std::atomic<zoxqm_ipaddr32> httpsAddress{0};
  std::atomic<zoxqm_ipport16> httpsPort{0};
  // The local-socket listener is open (its path stays put meanwhile): read
  // by the administration pages.
  std::atomic<bool> localListenerOpen{false};
  _zoxqmDr store = nullptr;  // none without -store
  zoxqmQueue hostLookupQueue = 0;
  zoxqmDispatcher hostLookupDispatcher = 0;
  zoxqmEvent hostLookupListener = 0;
  zoxqmEvent idleTimer = 0;
  zoxqmEvent statisticsTimer = 0;
  zoxqmEvent clockTimer = 0;
  zoxqmEvent memoryTimer = 0;
};
extern DaemonState gDaemon;

// A PGM build (set by the program before start-up): the routers name their
// local networks' transport "PGM" rather than "UDP".
extern bool gPgmBuild;
