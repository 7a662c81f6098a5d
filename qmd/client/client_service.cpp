// Attaching sessions to services.
#include "qmd/client/client_service.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/client/managed_routing.h"
#include "qmd/core/manager_lookups.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/service_text.h"
#include "qmd/process/options.h"

namespace {
std::atomic<ServiceOpenedObserver> gServiceOpened{nullptr};
}  // namespace

void setServiceOpenedObserver(ServiceOpenedObserver observer) { gServiceOpened.store(observer); }

zoxqm_status attachClientService(ClientSession* session) {
  std::string serviceText, networkText;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    serviceText = session->serviceText;
    networkText = session->networkText;
  }
  // A managed daemon moves the client to the port its manager maps the
  // asked port to, and takes the groups of a mapped port from the map.
  bool managed = false;
  if (gDaemonOptions.managed) {
    zoxqm_ipport16 port = 0;
    if (parseServiceSpec(serviceText.c_str(), &port) == ZOXQM_OK) {
      zoxqm_ipport16 mapped = port;
      if (managedPortMap(port, &mapped) && mapped != port)
        serviceText = std::to_string(ntohs(mapped));
      managed = isManagedPort(mapped);
    }
  }
  DaemonService* service = nullptr;
  const zoxqm_status st = openAndJoinService(
      session,
      [&](DaemonService** opened) {
        return openService(opened, serviceText.c_str(), networkText.c_str(), managed);
      },
      [&](DaemonService* found) {
        if (managed) {
          // After the service's lock: the session's own lock comes first on
          // the paths that take the daemon's locks from a session.
          std::lock_guard<std::recursive_mutex> hold(session->mutex);
          session->mapped = true;
        }
        return attachClientToService(found, session);
      },
      &service);
  if (service != nullptr) releaseService(service);
  return st;
}

zoxqm_status openAndJoinService(ClientSession* session, const ServiceOpener& open,
                                const ServiceJoiner& join, DaemonService** service) {
  *service = nullptr;
  // The join goes on unlocked, so the service's last session may end in
  // between and shut the service down (the join then finds it inactive):
  // one session leaving as another arrives. Opening it again revives it;
  // only more sessions coming and going at once can shut it again, so a
  // few tries are enough.
  constexpr int kJoinTries = 8;
  for (int tries = 1;; ++tries) {
    DaemonService* opened = nullptr;
    const zoxqm_status st = open(&opened);
    if (st != ZOXQM_OK) return st;
    // The join goes on without the service lock (the service's client
    // bookkeeping takes the daemon's locks in their order) and with a
    // reference of its own.
    retainService(opened);
    unlockService(opened);
    if (const ServiceOpenedObserver observer = gServiceOpened.load(); observer != nullptr)
      observer(opened, session);
    const zoxqm_status joined = join(opened);
    // A join says "not found" only for a service shut down since its
    // opening (a daemon shutting down fails the next opening instead).
    if (joined != ZOXQM_DAEMON_NOT_FOUND || tries == kJoinTries) {
      *service = opened;
      return joined;
    }
    releaseService(opened);
  }
}

zoxqm_status attachClientToService(DaemonService* service, ClientSession* session) {
  // What the session copies is fixed at the service's creation; the groups
  // too.
  const zoxqm_ipport16 port = service->port;
  const zoxqm_ipaddr32 interfaceAddress = service->interfaceAddress;
  zoxqm_ipaddr32 sendAddress = service->sendAddress;
  {
    // A service that a move switched to the manager's map sends where its
    // send network does.
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (service->sendNetwork != nullptr) sendAddress = service->sendNetwork->address[0];
  }
  const zoxqm_u32 groupCount = service->groupCount;
  zoxqm_f64 reliability = -1;
  zoxqm_u32 clientId = 0;
  bool internal = false;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    if (session->service == service) return ZOXQM_OK;
    if (session->reliabilitySet) reliability = session->reliability;
    clientId = session->clientId;
    internal = session->internal;
  }
  zoxqm_status st = addServiceClient(service, clientId, reliability);
  if (st != ZOXQM_OK) return st;
  if (internal) {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    ++service->internalClients;
  }
  retainService(service);  // the session's
  bool attached = false;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    if (session->active && session->service == nullptr) {
      session->service = service;
      session->servicePort = port;
      noteServiceClientsChange();  // it shows on the service from now
      session->hostAddress = interfaceAddress;
      session->sendAddress = sendAddress;
      for (zoxqm_u32 i = 0; i < groupCount && i < kMaxNetworkGroups; ++i)
        ++session->groups[service->groups[i]];
      retainClient(session);  // the service's
      attached = true;
    }
  }
  if (attached) return ZOXQM_OK;
  // Ended while the service took it in: it leaves again.
  if (internal) {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    --service->internalClients;
  }
  removeServiceClient(service, clientId);
  releaseService(service);
  return ZOXQM_DAEMON_NOT_CONNECTED;
}

void detachServiceClients(DaemonService* service, const std::vector<zoxqm_u32>& clientIds) {
  for (const zoxqm_u32 clientId : clientIds) {
    ClientSession* session = findClient(clientId);
    if (session == nullptr) continue;
    bool attached = false, hidden = false, old = false;
    {
      std::lock_guard<std::recursive_mutex> hold(session->mutex);
      if (session->service == service) {
        session->service = nullptr;
        session->groups.clear();
        hidden = session->hidden;
        old = session->vmaj <= 5;
        attached = true;
      }
    }
    if (attached) {
      // The networks linger for a service of the port made later, which
      // must not find this session's subscriptions there. The service is
      // going: nobody is told.
      removeClientFromNetworks(clientId, hidden, old, nullptr, nullptr);
      leaveManagedNetworks(session);
      releaseService(service);  // the session's
      releaseClient(session);   // the service's
    }
    releaseClient(session);  // findClient's
  }
}
