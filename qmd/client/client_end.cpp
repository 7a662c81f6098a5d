// Ending client sessions.
#include "qmd/client/client_end.h"

#include <mutex>

#include "qmd/client/admission.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/client/idle_exit.h"
#include "qmd/client/session_advisory.h"
#include "qmd/client/suspension.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/daemon/service.h"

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
    stream = session->link;
    session->link = nullptr;
    queue = std::move(session->queue);
    internalLink = session->internalLink;
    session->internalLink = nullptr;
    // A suspend or resume still waiting for the IO thread finds the session
    // ended; its caller sees that.
    dropPendingSuspension(session);
  }
  if (session->internal) endInternalClient(session, std::move(queue), internalLink);
  if (stream != nullptr) {
    // Not graceful: whatever was queued has been handed to the socket by
    // the writes already, and a client must not hold the IO thread by
    // keeping its side open.
    (void)_zoxqmIPQ_DestroyEx(stream, ZOXQM_FALSE, onStreamComplete);  // the stream is gone either way
  }
  removeClientFromNetworks(session->clientId.load());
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
