// The point-to-point engines of the PGM builds and their module.
#include "qmd/pgmnet/pgm_ptp.h"

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <mutex>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/ptp/zoxqmtcp.h"
#include "qmd/log/daemon_log.h"

namespace {

// One engine of a service port, with the point-to-point network that
// receives from it (none while the port has none). The record outlives its
// engine: closing it stops the callbacks that name it.
struct PtpEngine {
  _zoxqmTcp engine = nullptr;
  zoxqm_ipport16 port = 0;  // network order
  std::mutex lock;          // guards network
  DaemonNetwork* network = nullptr;

  ~PtpEngine() {
    if (engine != nullptr) (void)_zoxqmTcp_Close(engine, ZOXQM_TRUE);  // always true
    std::lock_guard<std::mutex> hold(lock);
    if (network != nullptr && mcastCore().releaseNetwork != nullptr)
      mcastCore().releaseNetwork(network);
    network = nullptr;
  }

  // The network, referenced; NULL when there is none.
  DaemonNetwork* retainNetwork() {
    std::lock_guard<std::mutex> hold(lock);
    if (network != nullptr && mcastCore().retainNetwork != nullptr)
      mcastCore().retainNetwork(network);
    return network;
  }
};

// Port -> engine. A sender holds a reference while it sends, outside the
// table lock: _zoxqmTcp_Send may wait for room that only the IO thread's
// acknowledgements make, and that thread's deliveries take the core's
// locks.
std::mutex gEnginesLock;
std::map<zoxqm_ipport16, std::shared_ptr<PtpEngine>> gEngines;

std::shared_ptr<PtpEngine> engineOf(zoxqm_ipport16 port) {
  std::lock_guard<std::mutex> hold(gEnginesLock);
  auto it = gEngines.find(port);
  return it == gEngines.end() ? nullptr : it->second;
}

void releaseMessages(_zoxqmDpa msgs) {
  for (zoxqm_u32 i = 0; i < msgs->nU; ++i)
    if (msgs->a[i] != nullptr) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));
}

// pgmPtpReceive: each message's bytes go to the port's point-to-point
// network as an inbound buffer, checked and unpacked there like any
// datagram's.
void onPtpReceive(zoxqm_ipaddr32 peer, _zoxqmDpa msgs, void* closure) {
  auto* e = static_cast<PtpEngine*>(closure);
  DaemonNetwork* network = e->retainNetwork();
  const McastCore& core = mcastCore();
  if (network != nullptr && core.enqueueInbound != nullptr) {
    const McastNetworkInfo info = mcastNetworkInfo(network);
    for (zoxqm_u32 i = 0; i < msgs->nU; ++i) {
      auto m = static_cast<zoxqmMsg>(msgs->a[i]);
      if (m == nullptr) continue;
      _zoxqmBuffer buffer = _zoxqmMsg_Buffer(m);
      if (buffer == nullptr) continue;
      _zoxqm_AtomicIncrement(&buffer->refs, &buffer->lock);
      core.enqueueInbound(network, buffer, e->port, peer, info.interfaceAddress, m->mem_used,
                          m->wire_off, false, false, 0);
    }
  }
  if (network != nullptr) core.releaseNetwork(network);
  releaseMessages(msgs);
}

// pgmPtpError: loss towards a peer (direction 0) or from one.
void onPtpError(zoxqm_u8 direction, zoxqm_ipaddr32 peer, zoxqm_ipport16, zoxqm_u32 count,
                void* closure) {
  auto* e = static_cast<PtpEngine*>(closure);
  DaemonNetwork* network = e->retainNetwork();
  if (network == nullptr) return;
  if (mcastCore().reportNgdpError != nullptr)
    mcastCore().reportNgdpError(
        network,
        direction != 0 ? NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED : NGDP_ERR_PTP_NOT_ACKNOWLEDGED,
        htonl(peer), 0, count);
  mcastCore().releaseNetwork(network);
}

void reportOutboundLoss(DaemonNetwork* network, const PgmPtpGroup& group) {
  if (mcastCore().reportNgdpError != nullptr)
    mcastCore().reportNgdpError(network, NGDP_ERR_PTP_NOT_ACKNOWLEDGED, group.address, 0,
                                static_cast<zoxqm_u32>(group.messages.size()));
}

}  // namespace

PgmDaemonModule& pgmDaemonModule() {
  static PgmDaemonModule module;
  return module;
}

std::vector<PgmPtpGroup> pgmGroupPtpBatch(McastBatch batch, zoxqm_ipaddr32 own) {
  std::vector<PgmPtpGroup> groups;
  if (batch == nullptr) return groups;
  for (zoxqm_u32 i = 0; i < batch->nU; ++i) {
    auto m = static_cast<zoxqmMsg>(batch->a[i]);
    if (m == nullptr || m->localOnly || m->destination == own) continue;
    if (groups.empty() || groups.back().address != m->destination ||
        groups.back().port != m->dstPort)
      groups.push_back(PgmPtpGroup{m->destination, m->dstPort, {}});
    groups.back().messages.push_back(m);
  }
  return groups;
}

zoxqm_status PgmDaemonModule::ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) {
  if (network == nullptr || batch == nullptr || batch->nU == 0) return ZOXQM_OK;
  const McastNetworkInfo info = mcastNetworkInfo(network);
  const std::vector<PgmPtpGroup> groups = pgmGroupPtpBatch(batch, info.interfaceAddress);
  if (groups.empty()) return ZOXQM_OK;
  const std::shared_ptr<PtpEngine> e = engineOf(info.port);
  _zoxqmDpa list = e != nullptr ? _zoxqmDpa_Create(16) : nullptr;
  for (const PgmPtpGroup& g : groups) {
    zoxqm_status s = ZOXQM_INVALID_TRANSPORT;
    if (list != nullptr) {
      list->nU = 0;
      s = ZOXQM_OK;
      for (zoxqmMsg m : g.messages)
        if (s == ZOXQM_OK && !_zoxqmDpa_Add(list, m)) s = ZOXQM_NO_MEMORY;
      if (s != ZOXQM_OK) _zoxqm_derror("out of memory sending ptp message.");
      if (s == ZOXQM_OK)
        s = _zoxqmTcp_Send(e->engine, ntohl(g.address), ntohs(g.port), list, ZOXQM_FALSE);
    }
    // Lost without an engine or refused by it: told as the engine tells
    // its own losses, never dropped without a word.
    if (s != ZOXQM_OK) reportOutboundLoss(network, g);
  }
  if (list != nullptr) _zoxqmDpa_Destroy(list);
  return ZOXQM_OK;
}

zoxqm_status PgmDaemonModule::ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                                   zoxqm_ipaddr32 address) {
  std::shared_ptr<PtpEngine> e = engineOf(port);
  if (e == nullptr) {
    e = std::make_shared<PtpEngine>();
    e->port = port;
    const zoxqm_status s =
        _zoxqmTcp_Open(&e->engine, ntohl(address), ntohs(port), onPtpReceive, onPtpError, e.get());
    if (s != ZOXQM_OK) {
      e->engine = nullptr;
      _zoxqm_derror("unable to open the point-to-point engine on %s:%d: %s.",
                    formatAddress(address), ntohs(port), zoxqmStatus_GetText(s));
      return s;
    }
    std::lock_guard<std::mutex> hold(gEnginesLock);
    gEngines[port] = e;
  }
  std::lock_guard<std::mutex> hold(e->lock);
  if (e->network != network) {
    if (mcastCore().retainNetwork != nullptr) mcastCore().retainNetwork(network);
    if (e->network != nullptr && mcastCore().releaseNetwork != nullptr)
      mcastCore().releaseNetwork(e->network);
    e->network = network;
  }
  return ZOXQM_OK;
}

void PgmDaemonModule::ngdpStopPointToPoint(zoxqm_ipport16 port) {
  const std::shared_ptr<PtpEngine> e = engineOf(port);
  if (e == nullptr) return;
  DaemonNetwork* gone = nullptr;
  {
    std::lock_guard<std::mutex> hold(e->lock);
    gone = e->network;
    e->network = nullptr;
  }
  if (gone != nullptr && mcastCore().releaseNetwork != nullptr) mcastCore().releaseNetwork(gone);
}

void pgmClosePtpEngines() {
  std::map<zoxqm_ipport16, std::shared_ptr<PtpEngine>> engines;
  {
    std::lock_guard<std::mutex> hold(gEnginesLock);
    engines.swap(gEngines);
  }
  // The last reference closes each engine, here or after a send that
  // still runs.
  engines.clear();
}
