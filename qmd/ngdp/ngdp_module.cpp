// The NGDP module: pools, endpoints, packet input and the memory figures.
#include "qmd/ngdp/ngdp_module.h"

#include <arpa/inet.h>

#include <ctime>
#include <mutex>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/bcast_receiver.h"
#include "qmd/ngdp/bcast_sender.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ngdp_settings.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_receiver.h"
#include "qmd/ngdp/ring.h"

namespace {

// Wall-clock seconds, used as the instance id of a new endpoint. Session timing runs on
// ngdpSeams().now() instead, and the two must not be mixed.
zoxqm_u32 nowSeconds() { return static_cast<zoxqm_u32>(time(nullptr)); }

// The key's group part: the network's own group when it keeps sessions per
// group, else 0.
zoxqm_ipaddr32 keyGroup(const McastNetworkInfo& network, zoxqm_ipaddr32 group) {
  return network.perAddress ? group : 0;
}

// The listen network of the port's service with a reference, or NULL.
DaemonNetwork* listenNetworkOf(zoxqm_ipport16 port) {
  const McastCore& core = mcastCore();
  return core.retainListenNetwork != nullptr ? core.retainListenNetwork(port) : nullptr;
}

// The reliability of the network's service, for the sessions the network
// starts: the core reads it under the network's own lock (the module takes
// no lock of the core's); the daemon's default without the call.
zoxqm_f64 serviceReliability(DaemonNetwork* network) {
  const McastCore& core = mcastCore();
  return core.networkReliability != nullptr ? core.networkReliability(network)
                                            : ngdpSettings().reliability;
}

// An error of the table for `host` on the port's listen network.
void reportOnService(zoxqm_ipport16 port, zoxqm_u32 index, zoxqm_ipaddr32 host,
                     zoxqm_ipport16 hostPort) {
  const McastCore& core = mcastCore();
  // The reference is held just for the report and given back below. A port without a listen
  // network gets no report, and either callback may be missing from the core.
  DaemonNetwork* network = listenNetworkOf(port);
  if (network == nullptr) return;
  if (core.reportNgdpError != nullptr) core.reportNgdpError(network, index, host, hostPort, 1);
  if (core.releaseNetwork != nullptr) core.releaseNetwork(network);
}

// The closure of setReliability. It carries the port because ngdpForEachEndpointSession filters by
// type alone and visits the endpoints of every port.
struct ReliabilityChange {
  zoxqm_ipport16 port;
  zoxqm_f64 seconds;
};

// Runs with the tables locked and takes the session lock inside, which is the required order.
// Matching on the port alone reaches all of its endpoints, one per group where sessions are kept
// per group.
void setReliability(NgdpEndpoint* e, NgdpSessionCommon* s, void* closure) {
  const auto* change = static_cast<const ReliabilityChange*>(closure);
  if (e->port != change->port) return;
  s->lock->lock();
  s->reliability = change->seconds;
  s->lock->unlock();
}

void addBytes(NgdpEndpoint*, NgdpSessionCommon* s, void* closure) {
  *static_cast<zoxqm_u64*>(closure) += ngdpSessionBytesHeld(s);
}

// Takes the tables' lock through ngdpForEachEndpointSession, so a caller must not already hold it.
// The sum is 0 when no endpoint of the type has a session.
zoxqm_u64 bytesHeld(int type) {
  zoxqm_u64 total = 0;
  ngdpForEachEndpointSession(type, addBytes, &total);
  return total;
}

}  // namespace

NgdpModule& ngdpModule() {
  static NgdpModule module;
  return module;
}

// The pools come first and are destroyed again when the tables cannot be made, so a failed start
// leaves neither behind.
zoxqm_status NgdpModule::ngdpInit() {
  zoxqm_status s = ngdpCreatePools();
  if (s != ZOXQM_OK) return s;
  s = ngdpCreateEndpointTables();
  if (s != ZOXQM_OK) ngdpDestroyPools();
  return s;
}

void NgdpModule::ngdpRelease() {
  // The endpoints go before the pools, the reverse of ngdpInit: removing an endpoint stops its
  // sessions and releases its pending buffer, which must happen while the pools still exist.
  ngdpDestroyEndpointTables();
  ngdpDestroyPools();
}

zoxqm_status NgdpModule::ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) {
  // A missing or empty batch counts as success and returns before the core is asked anything about
  // the network.
  if (network == nullptr || batch == nullptr || batch->nU == 0) return ZOXQM_OK;
  // ngdpPackMessages takes no reliability argument, so the value is set just before it. The
  // point-to-point send below sets none.
  ngdpSetPackReliability(serviceReliability(network));
  return ngdpPackMessages(network, mcastNetworkInfo(network), NGDP_KIND_BROADCAST, batch,
                          ngdpSeams().now());
}

zoxqm_status NgdpModule::ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) {
  if (network == nullptr || batch == nullptr || batch->nU == 0) return ZOXQM_OK;
  return ngdpPackMessages(network, mcastNetworkInfo(network), NGDP_KIND_POINT_TO_POINT, batch,
                          ngdpSeams().now());
}

zoxqm_status NgdpModule::ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) {
  // The reliability and the network's figures are fetched before the tables are locked, because
  // the core may take the network's own lock and must not be called with the tables held.
  const zoxqm_f64 reliability = serviceReliability(network);
  const McastNetworkInfo info = mcastNetworkInfo(network);
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  zoxqm_status s = ngdpGetEndpoint(network, info.port, keyGroup(info, group), info.interfaceAddress,
                                   NGDP_INBOUND_BROADCAST, info.perAddress, nowSeconds(), &e);
  // A repeated open, or a second group on a shared endpoint, finds the session already there and
  // leaves it running. A new one must be made under the same lock, or two callers could both see
  // NULL.
  if (s == ZOXQM_OK && e->session == nullptr)
    s = ngdpCreateReceiveSession(e, group, reliability, ngdpSeams().now());
  ngdpUnlockEndpoints();
  return s;
}

zoxqm_status NgdpModule::ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                              zoxqm_ipaddr32 address) {
  // The core calls this while it makes the network, under the daemon mutex.
  if (ngdpShuttingDown()) return ZOXQM_DAEMON_NOT_FOUND;
  zoxqm_status s = ZOXQM_OK;
  ngdpLockEndpoints();
  // Once one type fails, the check on s skips the other and keeps the first error for the return.
  for (int type : {NGDP_OUTBOUND_POINT_TO_POINT, NGDP_INBOUND_POINT_TO_POINT}) {
    NgdpEndpoint* e = nullptr;
    if (s == ZOXQM_OK)
      s = ngdpGetEndpoint(network, port, 0, address, type, false, nowSeconds(), &e);
  }
  ngdpUnlockEndpoints();
  // Undoes a half-made pair. It has to wait for the unlock because ngdpRemoveEndpoint locks the
  // tables itself; a type that was never made is passed over.
  if (s != ZOXQM_OK) ngdpStopPointToPoint(port);
  return s;
}

// Rebuilds the keys under which the endpoints were made. A sender has one, from its first group; a
// listener has one under group 0, or one per group when perAddress is set. The tables must be
// unlocked on entry.
void NgdpModule::ngdpStopNetwork(DaemonNetwork* network, bool isSend) {
  const McastNetworkInfo info = mcastNetworkInfo(network);
  if (isSend) {
    ngdpRemoveEndpoint(info.port, keyGroup(info, info.groups[0]), NGDP_OUTBOUND_BROADCAST);
    return;
  }
  if (!info.perAddress) {
    ngdpRemoveEndpoint(info.port, 0, NGDP_INBOUND_BROADCAST);
    return;
  }
  for (zoxqm_u32 i = 0; i < info.groupCount; ++i)
    ngdpRemoveEndpoint(info.port, info.groups[i], NGDP_INBOUND_BROADCAST);
}

void NgdpModule::ngdpStopPointToPoint(zoxqm_ipport16 port) {
  ngdpRemoveEndpoint(port, 0, NGDP_OUTBOUND_POINT_TO_POINT);
  ngdpRemoveEndpoint(port, 0, NGDP_INBOUND_POINT_TO_POINT);
}

// Changes sessions that exist now, in every group of the port. Point-to-point sessions keep their
// value, and a broadcast session started later takes the one serviceReliability reads.
void NgdpModule::ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  ReliabilityChange change{port, seconds};
  ngdpForEachEndpointSession(NGDP_OUTBOUND_BROADCAST, setReliability, &change);
}

void NgdpModule::ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  ReliabilityChange change{port, seconds};
  ngdpForEachEndpointSession(NGDP_INBOUND_BROADCAST, setReliability, &change);
}

// The group is used as the key just as given, without keyGroup, so the caller passes 0 for a
// network that does not keep sessions per group. No endpoint or no session counts as empty.
bool NgdpModule::ngdpSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 group) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  bool empty = true;
  if (ngdpFindEndpoint(port, group, NGDP_OUTBOUND_BROADCAST, &e) == ZOXQM_OK && e != nullptr &&
      e->session != nullptr) {
    empty = ngdpSessionBytesHeld(e->session) == 0;
  }
  ngdpUnlockEndpoints();
  return empty;
}

bool NgdpModule::ngdpHasSource(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_u32 sourceId,
                               zoxqm_u32 portKey, bool multicast) {
  return ngdpSessionHasPeer(port, multicast ? group : 0, group, sourceId, portKey);
}

bool NgdpModule::ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                                 zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress) {
  // The leading :: is needed: inside the class the plain name finds this method, which hides the
  // free function that also takes the reuse-port flag.
  return ::ngdpCheckPacket(bytes, port, sender, group, length, localAddress,
                           ngdpSettings().reusePort != 0);
}

void NgdpModule::ngdpDispatchPacket(const McastDatagram& d) {
  ngdpDispatchDatagram(d, d.now != 0 ? d.now : ngdpSeams().now());
}

void ngdpDispatchDatagram(const McastDatagram& d, zoxqm_f64 now) {
  if (d.buffer == nullptr) return;
  const zoxqm_u8* bytes = d.buffer->data;
  NgdpHeader h;
  bool hasReliability = false;
  // Short or ignorable packets end silently, a bad magic is both logged and reported, and a bad
  // fragment is only reported. The header is read for the log line even when the magic is wrong.
  switch (ngdpCheckReception(bytes, d.length, &h, &hasReliability)) {
    case NGDP_IGNORE_SHORT:
    case NGDP_IGNORE:
      return;
    case NGDP_BAD_MAGIC:
      ngdpLogMalformed(d.sender, d.servicePort, h.sourceId, h.magic);
      reportOnService(d.servicePort, NGDP_ERR_UNINTERPRETABLE, d.sender, d.sourcePort);
      return;
    case NGDP_BAD_FRAGMENT:
      reportOnService(d.servicePort, NGDP_ERR_UNINTERPRETABLE, d.sender, d.sourcePort);
      return;
    case NGDP_ACCEPT:
      break;
  }
  switch (h.type) {
    case NGDP_DATA:
      ngdpHandleData(d, now);
      return;
    case NGDP_RETRANSMISSION_REQUEST:
      ngdpHandleRetransRequest(d, bytes);
      return;
    case NGDP_NULL_BROADCAST:
      ngdpHandleNullBroadcast(d, hasReliability, now);
      return;
    case NGDP_TIMED_OUT:
      ngdpHandleTimedOut(d, now);
      return;
    case NGDP_UNICAST_DATA:
    case NGDP_ACK_REQUEST:
    case NGDP_ACK:
    case NGDP_PTP_RETRANSMISSION_REQUEST:
      ngdpDispatchPointToPoint(d, h);
      return;
    default:
      // Type 2 and unknown types are ignored.
      return;
  }
}

// The result is bytes held by the outbound broadcast sessions, not a number of packets.
zoxqm_u64 NgdpModule::ngdpCountSendPackets() { return bytesHeld(NGDP_OUTBOUND_BROADCAST); }
zoxqm_u64 NgdpModule::ngdpCountReceiveBytes() { return bytesHeld(NGDP_INBOUND_BROADCAST); }
// Every outbound point-to-point session counts, managed daemon or not.
zoxqm_u64 NgdpModule::ngdpCountUnicastBytes() { return bytesHeld(NGDP_OUTBOUND_POINT_TO_POINT); }

McastPoolStats NgdpModule::ngdpPoolStats() {
  // Zeroed first, so figures 0 and 1 stay 0, as does the whole result when there is no shell pool.
  McastPoolStats stats{};
  _zoxqmPool pool = ngdpShellPool();
  if (pool == nullptr) return stats;
  zoxqm_u32 alloced = 0, available = 0;
  stats.figures[2] = _zoxqmPool_Memory(pool, &alloced, &available);
  stats.figures[3] = alloced;
  stats.figures[4] = available;
  return stats;
}

int ngdpReportDestinationMismatch(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_ipaddr32 sender,
                                  bool isRequest) {
  const McastCore& core = mcastCore();
  // A core without isManagedService makes every port unmanaged, so a class-D group is then the
  // mismatch and a missing one is normal.
  const bool managed = core.isManagedService != nullptr && core.isManagedService(port);
  const bool classD = ngdpIsClassD(group);
  int index;
  if (managed && !classD) {
    index = isRequest ? NGDP_ERR_REQUEST_GROUP_MISSING : NGDP_ERR_DATA_GROUP_MISSING;
  } else if (!managed && classD) {
    index = isRequest ? NGDP_ERR_REQUEST_GROUP_UNEXPECTED : NGDP_ERR_DATA_GROUP_UNEXPECTED;
  } else {
    return -1;
  }
  // The report names the service port, where the sender's packet arrived.
  reportOnService(port, static_cast<zoxqm_u32>(index), sender, port);
  // Index 12 becomes incident 2. It is counted even when the port has no listen network and
  // reportOnService therefore reported nothing.
  if (core.qmdmReportIncident != nullptr) core.qmdmReportIncident(port, index - 10, 1);
  return index;
}
