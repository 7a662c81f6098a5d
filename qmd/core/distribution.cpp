// distributeMessages and what it calls: the routing rules, counting, error
// advisory logging and local delivery's seam.
#include "qmd/core/distribution.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/core/network.h"
#include "qmd/process/options.h"
#include "qmd/core/service.h"
#include "qmd/mcast/statistics.h"
#include "zoxqm/msg.h"

namespace {

std::atomic<DeliverToClientsFn> gDeliver{nullptr};

void countDistributed(DaemonService* service, DaemonNetwork* network, _zoxqmDpa list) {
  zoxqm_u64 sent = 0, sentBytes = 0, received = 0, receivedBytes = 0;
  for (zoxqm_u32 i = 0; i < list->nU; ++i) {
    const zoxqmMsg m = static_cast<zoxqmMsg>(list->a[i]);
    if (m->source == service->interfaceAddress) {
      ++sent;
      sentBytes += m->mem_used;
    } else {
      ++received;
      receivedBytes += m->mem_used;
    }
  }
  const zoxqm_ipaddr32 address = network->address[0];
  if (sent != 0) {
    countStatistic(service, address, STAT_MESSAGES_SENT, sent);
    countStatistic(service, address, STAT_BYTES_SENT, sentBytes);
  }
  if (received != 0) {
    countStatistic(service, address, STAT_MESSAGES_RECEIVED, received);
    countStatistic(service, address, STAT_BYTES_RECEIVED, receivedBytes);
  }
}

void traceMessages(DaemonService* service, _zoxqmDpa list) {
  for (zoxqm_u32 i = 0; i < list->nU; ++i) {
    const char* text = nullptr;
    const zoxqm_status s = zoxqmMsg_ConvertToString(static_cast<zoxqmMsg>(list->a[i]), &text);
    if (s != ZOXQM_OK)
      _zoxqm_derror("failed to recreate message for display: %s", zoxqmStatus_GetText(s));
    else
      _zoxqm_derror("[%d]: %s", ntohs(service->port), text);
  }
}

// The batch moves to `target`: each message takes its address.
void retarget(_zoxqmDpa list, DaemonNetwork* target) {
  for (zoxqm_u32 i = 0; i < list->nU; ++i)
    static_cast<zoxqmMsg>(list->a[i])->destination = target->address[0];
}

void logSendFailure(zoxqm_status s) {
  if (s != ZOXQM_OK) _zoxqm_derror("failure sending messages: %s.", zoxqmStatus_GetText(s));
}

}  // namespace

void installDeliverToClients(DeliverToClientsFn deliver) { gDeliver.store(deliver); }

void deliverToClients(DaemonNetwork* network, _zoxqmDpa messages) {
  const DeliverToClientsFn deliver = gDeliver.load();
  if (deliver != nullptr) deliver(network, messages);
}

void releaseMessages(_zoxqmDpa list, bool empty) {
  if (list == nullptr) return;
  for (zoxqm_u32 i = 0; i < list->nU; ++i) _zoxqmMsg_Release(static_cast<zoxqmMsg>(list->a[i]));
  if (empty) list->nU = 0;
}

void logErrorAdvisories(_zoxqmDpa messages) {
  for (zoxqm_u32 i = 0; i < messages->nU; ++i) {
    const zoxqmMsg m = static_cast<zoxqmMsg>(messages->a[i]);
    const zoxqm_u8* wireSubject = nullptr;
    char subject[1024];
    if (_zoxqmTransport_SendSubject(m, &wireSubject) != ZOXQM_OK || wireSubject == nullptr ||
        _zoxqmSubject_ToString(subject, sizeof subject, wireSubject) == nullptr)
      continue;
    if (strncmp(subject, "_QM.", 4) != 0) continue;
    const char* second = subject + 4;
    const size_t n = strcspn(second, ".");
    if (!((n == 4 && strncmp(second, "WARN", 4) == 0) ||
          (n == 5 && strncmp(second, "ERROR", 5) == 0)))
      continue;
    const char* text = nullptr;
    if (zoxqmMsg_ConvertToString(m, &text) == ZOXQM_OK)
      _zoxqm_derror("ZOX/Velmoranza Error: %s", text);
  }
}

void distributeMessages(DaemonNetwork* network, bool networkLocked, _zoxqmDpa messages,
                        zoxqmMsg message, bool multicast, bool deliverLocally,
                        bool sendToNetwork, bool fromDaemon, bool countStatistics) {
  if (network == nullptr) {
    releaseMessages(messages, true);
    if (message != nullptr) _zoxqmMsg_Release(message);
    return;
  }
  _zoxqmDpa own = nullptr;
  _zoxqmDpa list = messages;
  if (list == nullptr) {
    if (message == nullptr) return;
    own = _zoxqmDpa_Create(1);
    if (own == nullptr || !_zoxqmDpa_Add(own, message)) {
      _zoxqm_derror("out of memory distributing message.");
      _zoxqmMsg_Release(message);
      if (own != nullptr) _zoxqmDpa_Destroy(own);
      return;
    }
    list = own;
  }
  if (list->nU == 0) return;
  if (!networkLocked) network->mutex.lock();
  DaemonService* service = network->service;
  if (!network->active || service == nullptr) {
    if (!networkLocked) network->mutex.unlock();
    releaseMessages(list, true);
    if (own != nullptr) _zoxqmDpa_Destroy(own);
    return;
  }
  ++network->references;
  if (countStatistics) countDistributed(service, network, list);
  if (debugBit(kDebugReliability)) traceMessages(service, list);
  // The targets are chosen under the service's lock and kept referenced
  // while both locks are let go for sending and delivery.
  const bool wire = gDaemonOptions.multicastEnabled && !service->loopbackOnly && sendToNetwork;
  const bool serviceActive = service->active;
  DaemonNetwork* sendTarget = nullptr;
  DaemonNetwork* localTarget = nullptr;
  if (multicast) {
    if (wire) sendTarget = network->isSend ? network : service->sendNetwork;
    if (deliverLocally && serviceActive)
      localTarget = !network->isSend ? network : service->listenNetwork;
  } else if (serviceActive || network->isPointToPoint) {
    DaemonNetwork* p2p = network->isPointToPoint ? network : service->p2pNetwork;
    if (wire) sendTarget = p2p;
    if (deliverLocally) localTarget = p2p;
  }
  if (sendTarget != nullptr) retainNetwork(sendTarget);
  if (localTarget != nullptr) retainNetwork(localTarget);
  network->mutex.unlock();
  service->mutex.unlock();

  if (sendTarget != nullptr) {
    if (sendTarget != network) retarget(list, sendTarget);
    logSendFailure(multicast ? mcastModule().ngdpSendBroadcast(sendTarget, list)
                             : mcastModule().ngdpSendPointToPoint(sendTarget, list));
    releaseNetwork(sendTarget);
  }
  if (localTarget != nullptr) {
    if (multicast && fromDaemon) logErrorAdvisories(list);
    if (localTarget != network) retarget(list, localTarget);
    deliverToClients(localTarget, list);
    releaseNetwork(localTarget);
  }
  releaseMessages(list, true);
  if (own != nullptr) _zoxqmDpa_Destroy(own);
  service->mutex.lock();
  if (networkLocked) network->mutex.lock();
  releaseNetwork(network);
}
