// Link sessions: a negotiated stream becomes a session whose data and
// peer-gone callbacks run on the IO thread.
//
// A connection holds a descriptor from its accept on; until its client has
// sent the second init, which names the session, the connection is on a
// clock (the handshake's limit, counted from the accept). Connections that
// finish the handshake and then idle would otherwise use up the daemon's
// descriptors and lock every new client out.
#include "qmd/client/link_client.h"

#include <stdio.h>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_listener.h"
#include "qmd/client/client_messages.h"
#include "qmd/client/client_session.h"
#include "qmd/client/client_table.h"
#include "qmd/client/slow_consumer.h"
#include "qmd/log/log_limit.h"
#include "zoxqm/event.h"
#include "zoxqm/status.h"

namespace {

// Clients that connect and never initialise: one line a minute at most.
LogLimiter gInitLimitLog;

// The shortest wait given to a session that used up its limit in the
// handshake: the timer still fires from the event manager.
constexpr zoxqm_f64 kShortestInitWait = 0.05;

void onInitTimerGone(zoxqmEvent, void* session) {
  releaseClient(static_cast<ClientSession*>(session));  // the timer's
}

void onInitLimit(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* session = static_cast<ClientSession*>(closure);
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    if (session->initTimer != event) return;  // stopped meanwhile
    // A first init that waits for admission is the daemon's delay, not the
    // client's: the timer fires again, a whole limit later.
    if (session->active && session->pendingInit != nullptr) {
      (void)zoxqmEvent_ResetTimerInterval(event, clientInitLimit());  // a live timer of ours
      return;
    }
    stopClientInitLimit(session);
    if (!session->active || !session->session.empty()) return;
    retainClient(session);  // for the end below
  }
  gInitLimitLog.log("client connections without initialization",
                    "closing a client connection that did not initialize within %g s.",
                    clientInitLimit());
  endClientSession(nullptr, session);
  releaseClient(session);
}

bool startInitLimit(ClientSession* session, zoxqm_f64 seconds) {
  if (seconds < kShortestInitWait) seconds = kShortestInitWait;
  std::lock_guard<std::recursive_mutex> hold(session->mutex);
  retainClient(session);  // the timer's, given back by its completion
  if (zoxqmEvent_CreateTimer(&session->initTimer, ZOXQM_EVM_IO_QUEUE, onInitLimit, seconds,
                             session) != ZOXQM_OK) {
    session->initTimer = 0;
    releaseClient(session);
    return false;
  }
  return true;
}

}  // namespace

void stopClientInitLimit(ClientSession* session) {
  if (session->initTimer == 0) return;
  // The completion gives the timer's reference back once no callback runs.
  (void)zoxqmEvent_DestroyEx(session->initTimer, onInitTimerGone);  // ours: always there
  session->initTimer = 0;
}

void createLinkClient(_zoxqmIPQ stream, zoxqm_f64 initTimeLeft) {
  ClientSession* session = createClient(false);
  if (session == nullptr) {
    (void)_zoxqmIPQ_Destroy(stream, ZOXQM_FALSE);  // nothing was sent on it yet
    return;
  }
  session->link = stream;
  enterLiveSession(session);
  // The stream's reference, given back by its completion.
  retainClient(session);
  zoxqm_status st = _zoxqmIPQ_SetCompletionArg(stream, session);
  if (st == ZOXQM_OK) st = setClientLimits(stream, session);
  if (st == ZOXQM_OK && !startInitLimit(session, initTimeLeft)) st = ZOXQM_NO_MEMORY;
  if (st == ZOXQM_OK)
    st = _zoxqmIPQ_SetPeerGoneCB(stream, ZOXQM_EVM_IO_QUEUE, onClientPeerGone, session);
  if (st == ZOXQM_OK) st = _zoxqmIPQ_SetDataCB(stream, ZOXQM_EVM_IO_QUEUE, onClientData, session);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("unable to start reading client link: %s.", zoxqmStatus_GetText(st));
    endClientSession(nullptr, session);
  }
  releaseClient(session);  // the creator's
}
