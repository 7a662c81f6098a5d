// The common part of NGDP sessions: references, stop, and the flush of
// pending error reports and sent counts on release.
#include "qmd/ngdp/session.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libqm/platform/derror.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/endpoint.h"

namespace {

constexpr int kStatisticPacketsSent = 18;

void destroySession(NgdpSessionCommon* s) {
  for (zoxqm_u32 i = 0; i < s->reports->nU; ++i) std::free(s->reports->a[i]);
  _zoxqmDpa_Destroy(s->reports);
  delete s->lock;
  s->lock = nullptr;
  // The network goes last: whoever waits for it may then take the pools
  // down, and the role's packets are back in them by then.
  DaemonNetwork* network = s->network;
  s->destructor(s);
  const McastCore& core = mcastCore();
  if (network != nullptr && core.releaseNetwork != nullptr) core.releaseNetwork(network);
}

// Drops one reference with the lock held and unlocks; true when it was the
// last.
bool dropAndUnlock(NgdpSessionCommon* s) {
  const bool last = --s->references == 0;
  s->lock->unlock();
  return last;
}

}  // namespace

zoxqm_status ngdpInitSession(NgdpSessionCommon* s, DaemonNetwork* network, zoxqm_ipport16 port,
                             zoxqm_ipaddr32 localId, zoxqm_ipaddr32 destination,
                             zoxqm_ipport16 destinationPort, zoxqm_u32 instanceId,
                             NgdpSessionDestructor destructor, int kind, zoxqm_f64 reliability) {
  s->port = port;
  s->localId = localId;
  s->instanceId = instanceId;
  s->destructor = destructor;
  s->stopTimers = nullptr;
  s->kind = kind;
  s->reliability = reliability;
  s->settings = mcastCore().settings;
  s->references = 1;
  s->bytesHeld = nullptr;
  s->peerRestarted = nullptr;
  s->active = true;
  s->rollover = false;
  s->restartHost = 0;
  s->restartPort = 0;
  s->packetsSent = 0;
  std::memset(&s->destination, 0, sizeof s->destination);
  s->destination.sin_family = AF_INET;
  s->destination.sin_port = destinationPort;
  s->destination.sin_addr.s_addr = destination;
  s->reports = _zoxqmDpa_Create(4);
  if (s->reports == nullptr) return ZOXQM_NO_MEMORY;
  s->lock = new (std::nothrow) std::recursive_mutex;
  if (s->lock == nullptr) {
    s->reports = _zoxqmDpa_Destroy(s->reports);
    return ZOXQM_NO_MEMORY;
  }
  s->network = network;
  const McastCore& core = mcastCore();
  if (network != nullptr && core.retainNetwork != nullptr) core.retainNetwork(network);
  return ZOXQM_OK;
}

bool ngdpAcquire(NgdpSessionCommon* s) {
  s->lock->lock();
  if (!s->active) {
    s->lock->unlock();
    return false;
  }
  ++s->references;
  return true;
}

void ngdpReleaseSession(NgdpSessionCommon* s) {
  const McastCore& core = mcastCore();
  // Reports reach the core with the session unlocked: the core takes the
  // service's locks, and a handler of another thread may be waiting for ours.
  while (s->active && s->reports->nU > 0) {
    auto* report = static_cast<NgdpErrorReport*>(s->reports->a[s->reports->nU - 1]);
    _zoxqmDpa_RemoveIndexOrdered(s->reports, static_cast<zoxqm_i32>(s->reports->nU - 1));
    s->lock->unlock();
    // The core finds and locks the service itself: holding it here would
    // take the daemon mutex again under the service's lock.
    if (core.reportNgdpError != nullptr)
      core.reportNgdpError(s->network, report->kind, report->host, report->port, report->count);
    std::free(report);
    s->lock->lock();
  }
  const zoxqm_u32 sent = s->packetsSent;
  s->packetsSent = 0;
  const zoxqm_ipaddr32 restartHost = s->restartHost;
  const zoxqm_ipport16 restartPort = s->restartPort;
  const zoxqm_ipport16 port = s->port;
  const zoxqm_ipaddr32 localId = s->localId;
  s->restartHost = 0;
  s->restartPort = 0;
  const bool last = dropAndUnlock(s);
  // The sent count, too, reaches the service with the session unlocked: the
  // core calls into sessions with its service locked.
  if (sent != 0 && core.countServiceStatistic != nullptr)
    core.countServiceStatistic(port, localId, kStatisticPacketsSent, sent);
  if (restartHost != 0) ngdpDropPeerSessions(port, restartHost, restartPort);
  if (last) destroySession(s);
}

void ngdpRetainSession(NgdpSessionCommon* s) {
  s->lock->lock();
  ++s->references;
  s->lock->unlock();
}

void ngdpReleaseReference(NgdpSessionCommon* s) {
  s->lock->lock();
  if (dropAndUnlock(s)) destroySession(s);
}

void ngdpStopSession(NgdpSessionCommon* s) {
  s->lock->lock();
  s->active = false;
  if (s->stopTimers != nullptr) s->stopTimers(s);
  s->lock->unlock();
  ngdpReleaseReference(s);
}

void ngdpReportError(NgdpSessionCommon* s, zoxqm_u32 kind, zoxqm_ipaddr32 host, zoxqm_ipport16 port,
                     zoxqm_u32 count) {
  for (zoxqm_u32 i = 0; i < s->reports->nU; ++i) {
    auto* r = static_cast<NgdpErrorReport*>(s->reports->a[i]);
    if (r->kind == kind && r->host == host) {
      r->count = count > UINT32_MAX - r->count ? UINT32_MAX : r->count + count;  // saturates
      return;
    }
  }
  auto* r = static_cast<NgdpErrorReport*>(std::malloc(sizeof(NgdpErrorReport)));
  if (r == nullptr || !_zoxqmDpa_Add(s->reports, r)) {
    std::free(r);
    _zoxqm_derror("out of memory reporing NGDP error");
    return;
  }
  *r = NgdpErrorReport{kind, host, port, count};
}

zoxqm_u64 ngdpSessionBytesHeld(NgdpSessionCommon* s) {
  if (s->bytesHeld == nullptr) return 0;
  s->lock->lock();
  const zoxqm_u64 bytes = s->bytesHeld(s);
  s->lock->unlock();
  return bytes;
}
