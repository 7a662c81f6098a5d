// distributeMessages and what it calls: the routes, counting, error advisory
// logging, the daemon's own messages and local delivery's seam.
#include "qmd/core/distribution.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/core/bridge_hooks.h"
#include "qmd/core/daemon_query.h"
#include "qmd/core/host_status.h"
#include "qmd/core/network.h"
#include "qmd/core/router_hooks.h"
#include "qmd/core/service.h"
#include "qmd/core/subject_words.hpp"
#include "qmd/mcast/mcast_module.h"
#include "qmd/mcast/statistics.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

std::atomic<DeliverToClientsFn> gDeliver{nullptr};
std::atomic<GoMessageFn> gGoHandler{nullptr};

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

struct RouteTargets {
  bool toNetwork;
  bool toClients;
  bool counted;
  bool fromDaemon;
};

RouteTargets targetsOf(Route route) {
  switch (route) {
    case Route::Publish:
      return {true, true, true, false};
    case Route::Received:
      return {false, true, true, false};
    case Route::Announce:
      return {true, true, true, true};
    case Route::AnnounceRemote:
      return {true, false, true, true};
    case Route::AnnounceLocal:
      return {false, true, true, true};
    case Route::HeldToNetwork:
      return {true, false, true, false};
    case Route::HeldToClients:
      return {false, true, false, false};
  }
  return {false, false, false, false};
}

using subjectwords::firstIs;
using subjectwords::isErrorAdvisory;
using subjectwords::mayBeReserved;
using subjectwords::tokenIs;

// The send subject (wire form) of a message in either view: clients'
// messages travel in the envelope view, the daemon's own answers are built
// in the data view.
const zoxqm_u8* subjectOf(zoxqmMsg m) {
  const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
  if (subject == nullptr && _zoxqmTransport_SendSubject(m, &subject) != ZOXQM_OK) return nullptr;
  return subject;
}

// The daemon's handlers read a message's own fields: a message that came
// with its envelope is read through a shell copy in the data view (the
// original may still be on its way elsewhere). NULL when out of memory.
zoxqmMsg dataView(zoxqmMsg m) {
  zoxqmMsg view = nullptr;
  if (_zoxqmMsg_CopyShell(&view, m) != ZOXQM_OK || view == nullptr) {
    _zoxqm_derror("out of memory distributing daemon inbox message.");
    return nullptr;
  }
  // A message without envelope stays as it is.
  (void)_zoxqmMsg_ConvertEnvelopeToData(view);
  view->port = m->port;
  view->source = m->source;
  view->destination = m->destination;
  view->srcPort = m->srcPort;
  view->dstPort = m->dstPort;
  view->clientId = m->clientId;
  return view;
}

// The working lists of one local delivery, kept per thread so that a steady
// stream of batches allocates nothing. A distribution that runs inside
// another on the same thread (a daemon query answered during delivery) gets
// lists of its own.
struct LocalScratch {
  std::vector<const zoxqm_u8*> subjects;
  std::vector<zoxqm_u8> flags;
  std::vector<zoxqmMsg> queries, hostMessages, goMessages;
  bool inUse = false;
};

class LocalScratchHold {
 public:
  LocalScratchHold() {
    thread_local LocalScratch perThread;
    s_ = perThread.inUse ? &own_ : &perThread;
    s_->inUse = true;
    s_->queries.clear();
    s_->hostMessages.clear();
    s_->goMessages.clear();
  }
  ~LocalScratchHold() { s_->inUse = false; }
  LocalScratchHold(const LocalScratchHold&) = delete;
  LocalScratchHold& operator=(const LocalScratchHold&) = delete;
  LocalScratch* operator->() { return s_; }

 private:
  LocalScratch own_;
  LocalScratch* s_;
};

// The bridge gets what the local clients get, except the daemon's own
// messages (its queries, advisories, "_GO") and what came from the bridge.
void handToBridge(const BridgeHooks* bridge, zoxqm_ipport16 port, _zoxqmDpa list,
                  const zoxqm_u8* const* subjects, const zoxqm_u8* flags) {
  for (zoxqm_u32 i = 0; i < list->nU; ++i) {
    const zoxqmMsg m = static_cast<zoxqmMsg>(list->a[i]);
    const zoxqm_u8* subject = subjects[i];
    if (subject == nullptr || (flags[i] & DELIVERY_DAEMON_ONLY) != 0 || m->fromVtq != 0) continue;
    const bool reserved = (flags[i] & DELIVERY_RESERVED) != 0;
    if (reserved && firstIs(subject, "_QM") &&
        (tokenIs(subject, 2, "INFO") || tokenIs(subject, 2, "WARN") ||
         tokenIs(subject, 2, "ERROR")))
      continue;
    bridge->send(m, subject, port, reserved && firstIs(subject, "_INBOX"));
  }
}

// Local delivery of `list` on `target`: each message's subject found once
// (or taken from the caller's), the daemon's own messages sorted out, the
// clients served, then the daemon's handlers. No lock held.
void deliverLocally(DaemonNetwork* target, _zoxqmDpa list, const zoxqm_u8* const* known) {
  DaemonService* service = nullptr;
  {
    // The network keeps its service (a reference) as long as it lives, and
    // the distribution holds the network through this call.
    std::lock_guard<std::recursive_mutex> hold(target->mutex);
    if (!target->active) return;
    service = target->service;
  }
  LocalScratchHold scratch;
  std::vector<const zoxqm_u8*>& subjects = scratch->subjects;
  std::vector<zoxqm_u8>& flags = scratch->flags;
  subjects.resize(list->nU);
  flags.resize(list->nU);
  for (zoxqm_u32 i = 0; i < list->nU; ++i) {
    const zoxqmMsg m = static_cast<zoxqmMsg>(list->a[i]);
    const zoxqm_u8* subject = known != nullptr && known[i] != nullptr ? known[i] : subjectOf(m);
    subjects[i] = subject;
    zoxqm_u8 f = 0;
    if (subject != nullptr && mayBeReserved(subject)) {
      f = DELIVERY_RESERVED;
      if (firstIs(subject, "_GO")) {
        // The daemon manager's GO handling; without one it is dropped.
        f |= DELIVERY_DAEMON_ONLY | DELIVERY_GO;
        if (!target->isPointToPoint && gGoHandler.load() != nullptr) {
          _zoxqmMsg_Retain(m);
          scratch->goMessages.push_back(m);
        }
      } else if (firstIs(subject, "_INBOX") && tokenIs(subject, 3, "DAEMON") &&
                 _zoxqmSubject_FindToken(subject, 4) == nullptr) {
        f |= DELIVERY_DAEMON_ONLY;
        _zoxqmMsg_Retain(m);
        scratch->queries.push_back(m);
      } else if (firstIs(subject, "_QM")) {
        if (tokenIs(subject, 2, "INFO") && tokenIs(subject, 4, "HOST")) {
          _zoxqmMsg_Retain(m);
          scratch->hostMessages.push_back(m);
        }
        if (isErrorAdvisory(subject)) f |= DELIVERY_ERROR_ADVISORY;
      }
    }
    flags[i] = f;
  }
  const DeliverToClientsFn deliver = gDeliver.load();
  if (deliver != nullptr) deliver(target, DeliveryBatch{list, subjects.data(), flags.data()});
  if (const BridgeHooks* bridge = bridgeHooks(); bridge != nullptr && service != nullptr)
    handToBridge(bridge, service->port, list, subjects.data(), flags.data());
  if (service != nullptr) {
    for (zoxqmMsg m : scratch->queries)
      if (zoxqmMsg view = dataView(m)) {
        handleDaemonQuery(service, view);
        _zoxqmMsg_Release(view);
      }
    for (zoxqmMsg m : scratch->hostMessages) {
      if (zoxqmMsg view = dataView(m)) {
        handleHostMessage(service, view, target->isPointToPoint);
        _zoxqmMsg_Release(view);
      }
      // A routing daemon forwards what other daemons told it point to
      // point (a copy, subject and all).
      if (target->isPointToPoint) forwardHostMessageToRouter(m, service->port);
    }
  }
  for (zoxqmMsg m : scratch->queries) _zoxqmMsg_Release(m);
  for (zoxqmMsg m : scratch->hostMessages) _zoxqmMsg_Release(m);
  // The GO handling comes after the delivery that held each "_GO" at its
  // place among its sender's messages; it takes its own locks.
  const GoMessageFn go = gGoHandler.load();
  for (zoxqmMsg m : scratch->goMessages) {
    if (go != nullptr)
      if (zoxqmMsg view = dataView(m)) {
        go(target, view);
        _zoxqmMsg_Release(view);
      }
    _zoxqmMsg_Release(m);
  }
  // A router's listeners on this port ran on their own queue: it is
  // drained here, on the thread that delivered the batch.
  const RouterHooks* router = routerHooks();
  if (router != nullptr && router->drainPortQueue != nullptr && service != nullptr)
    router->drainPortQueue(service->port);
}

}  // namespace

void installDeliverToClients(DeliverToClientsFn deliver) { gDeliver.store(deliver); }

void installGoHandler(GoMessageFn handler) { gGoHandler.store(handler); }

void deliverReleased(DaemonNetwork* network, _zoxqmDpa list) {
  const DeliverToClientsFn deliver = gDeliver.load();
  if (deliver == nullptr || list == nullptr || list->nU == 0) return;
  LocalScratchHold scratch;
  std::vector<const zoxqm_u8*>& subjects = scratch->subjects;
  std::vector<zoxqm_u8>& flags = scratch->flags;
  subjects.resize(list->nU);
  flags.resize(list->nU);
  for (zoxqm_u32 i = 0; i < list->nU; ++i) {
    const zoxqm_u8* subject = subjectOf(static_cast<zoxqmMsg>(list->a[i]));
    subjects[i] = subject;
    zoxqm_u8 f = DELIVERY_RELEASED;
    // A held message was sorted out when it arrived; only the error
    // advisories' reach is worked out again.
    if (subject != nullptr && mayBeReserved(subject)) {
      f |= DELIVERY_RESERVED;
      if (firstIs(subject, "_GO")) f |= DELIVERY_DAEMON_ONLY | DELIVERY_GO;
      if (firstIs(subject, "_QM") && isErrorAdvisory(subject)) f |= DELIVERY_ERROR_ADVISORY;
    }
    flags[i] = f;
  }
  deliver(network, DeliveryBatch{list, subjects.data(), flags.data()});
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

void distributeMessage(DaemonNetwork* network, zoxqmMsg message, Route route, Cast cast) {
  if (message == nullptr) return;
  _zoxqmDpa one = _zoxqmDpa_Create(1);
  if (one == nullptr || !_zoxqmDpa_Add(one, message)) {
    _zoxqm_derror("out of memory distributing message.");
    _zoxqmMsg_Release(message);
    if (one != nullptr) _zoxqmDpa_Destroy(one);
    return;
  }
  MessageBatch batch;
  batch.messages = one;
  batch.cast = cast;
  distributeMessages(network, batch, route);
  _zoxqmDpa_Destroy(one);
}

void distributeMessages(DaemonNetwork* network, const MessageBatch& batch, Route route) {
  _zoxqmDpa list = batch.messages;
  if (list == nullptr) return;
  if (network == nullptr) {
    releaseMessages(list, true);
    return;
  }
  if (list->nU == 0) return;
  const RouteTargets targets = targetsOf(route);
  const bool multicast = batch.cast == Cast::Broadcast;
  network->mutex.lock();
  DaemonService* service = network->service;
  if (!network->active || service == nullptr) {
    network->mutex.unlock();
    releaseMessages(list, true);
    return;
  }
  ++network->references;
  if (targets.counted) countDistributed(service, network, list);
  if (debugBit(kDebugReliability)) traceMessages(service, list);
  // The targets are chosen under the service's lock and kept referenced
  // while both locks are let go for sending and delivery.
  const bool wire = gDaemonOptions.multicastEnabled && !service->loopbackOnly && targets.toNetwork;
  const bool serviceActive = service->active;
  DaemonNetwork* sendTarget = nullptr;
  DaemonNetwork* localTarget = nullptr;
  if (multicast) {
    if (wire) sendTarget = network->isSend ? network : service->sendNetwork;
    if (targets.toClients && serviceActive)
      localTarget = !network->isSend ? network : service->listenNetwork;
  } else if (serviceActive || network->isPointToPoint) {
    DaemonNetwork* p2p = network->isPointToPoint ? network : service->p2pNetwork;
    if (wire) sendTarget = p2p;
    if (targets.toClients) localTarget = p2p;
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
    if (multicast && targets.fromDaemon) logErrorAdvisories(list);
    if (localTarget != network) retarget(list, localTarget);
    deliverLocally(localTarget, list, batch.subjects);
    releaseNetwork(localTarget);
  }
  releaseMessages(list, true);
  service->mutex.lock();
  releaseNetwork(network);
}
