// Ending client sessions.
#include "qmd/client/client_end.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qmd/client/admission.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/client/idle_exit.h"
#include "qmd/client/internal_client.h"
#include "qmd/client/link_client.h"
#include "qmd/client/managed_routing.h"
#include "qmd/client/publisher_pacing.h"
#include "qmd/client/session_advisory.h"
#include "qmd/client/suspension.h"
#include "qmd/core/network.h"
#include "qmd/core/release_pacing.h"
#include "qmd/core/service.h"
#include "qmd/process/daemon_state.h"

namespace {

// The stream's last reference went: so does the session's reference that
// the stream held.
void onStreamComplete(_zoxqmIPQ, void* session) {
  releaseClient(static_cast<ClientSession*>(session));
}

// Leaves the service the session was attached to. The session is no
// longer active; nobody else changes `service` now.
void detachFromService(ClientSession* session) {
  DaemonService* service = nullptr;
  bool oldClient = false, named = false;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    service = session->service;
    session->service = nullptr;
    oldClient = session->vmaj <= 5;
    named = !session->session.empty();
  }
  if (service == nullptr) return;
  if (named) {
    if (oldClient)
      sendSessionAdvisory(session, "STOP", false);
    else
      sendUnreachableAdvisory(session);
  }
  // The service recomputes its reliability and, when this was its last
  // session, shuts down.
  removeServiceClient(service, session->clientId);
  releaseService(service);
  releaseClient(session);  // the service's
}

// The session's subscriptions go. Other clients of the service hear
// LISTEN.STOP for every subject no newer visible session listens to any
// more, unless the daemon is stopping or this was the service's last
// session; old clients' ends say nothing (their SESSION.STOP covers it).
void leaveSubscriptions(ClientSession* session) {
  bool hidden = false, old = false;
  zoxqm_ipport16 port = 0;
  zoxqm_u32 clientId = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    hidden = session->hidden;
    old = session->vmaj <= 5;
    port = session->service != nullptr ? session->servicePort : 0;
    clientId = session->clientId.load();
  }
  bool stopping = false;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    stopping = gDaemon.shuttingDown;
  }
  std::vector<std::pair<std::string, zoxqm_u32>> stops;
  std::vector<DaemonNetwork*> emptied;
  removeClientFromNetworks(clientId, hidden, old, &stops, &emptied);
  DaemonService* service = nullptr;
  bool announce = false;
  std::string daemonId;
  if (port != 0 && acquireService(&service, port)) {
    announce = !old && !stopping && service->clients.size() > 1;
    if (service->name != nullptr) daemonId = service->name->name;
    // Networks of the manager's groups linger once nobody listens there.
    for (DaemonNetwork* n : emptied)
      if (n != service->listenNetwork && n != service->p2pNetwork && n != service->sendNetwork)
        startNetworkLinger(n);
    unlockService(service);
  }
  for (DaemonNetwork* n : emptied) releaseNetwork(n);
  if (!announce || stops.empty()) return;
  std::vector<zoxqmMsg> advisories;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    for (const auto& [subject, count] : stops) {
      zoxqmMsg m = buildListenAdvisory(session, daemonId.c_str(),
                                       reinterpret_cast<const zoxqm_u8*>(subject.data()), "STOP",
                                       count, nullptr);
      if (m != nullptr) advisories.push_back(m);
    }
  }
  distributeSessionAdvisories(session, advisories);
}

}  // namespace

void endClientSession(_zoxqmIPQ link, ClientSession* session) {
  if (deferClientEnd(link, session)) return;
  _zoxqmIPQ stream = nullptr;
  std::shared_ptr<InternalQueue> queue;
  __zoxqmNetwork* internalLink = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    if (!session->active) return;
    retainClient(session);
    session->active = false;
    noteServiceClientsChange();
    stream = session->link;
    session->link = nullptr;
    queue = std::move(session->queue);
    internalLink = session->internalLink;
    session->internalLink = nullptr;
    // A suspend or resume still waiting for the IO thread finds the session
    // ended; its caller sees that.
    dropPendingSuspension(session);
    stopClientInitLimit(session);
  }
  if (session->internal) endInternalClient(session, std::move(queue), internalLink);
  if (stream != nullptr) {
    unwatchClientStream(stream);
    forgetPacingConsumer(stream);
    // Not graceful: whatever was queued has been handed to the socket by
    // the writes already, and a client must not hold the IO thread by
    // keeping its side open.
    (void)_zoxqmIPQ_DestroyEx(stream, ZOXQM_FALSE,
                              onStreamComplete);  // the stream is gone either way
  }
  leaveSubscriptions(session);
  leaveManagedNetworks(session);
  removeClientFromTables(session);
  leaveLiveSession(session);
  uncountAttachedSession(session);
  detachFromService(session);
  releaseClient(session);
}

void onClientPeerGone(_zoxqmIPQ link, void* session) {
  endClientSession(link, static_cast<ClientSession*>(session));
}

void endEveryClientSession() {
  for (ClientSession* session : liveSessions()) {
    endClientSession(nullptr, session);
    releaseClient(session);
  }
}
