// Client session records: creation, references, and writing to the client.
#include "qmd/client/client_session.h"

#include <new>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/client/internal_client.h"
#include "qmd/core/network.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

ClientSession* createClient(bool internal) {
  ClientSession* session = new (std::nothrow) ClientSession;
  if (session == nullptr) {
    _zoxqm_derror("out of memory creating client.");
    return nullptr;
  }
  session->internal = internal;
  // Only a default: reliabilitySet stays false, so attachClientToService passes -1 to the service
  // instead of this value.
  session->reliability = gDaemonOptions.reliability;
  return session;
}

void retainClient(ClientSession* session) {
  // Relaxed order is enough because the caller already holds a reference, so the count cannot
  // reach zero meanwhile.
  session->references.fetch_add(1, std::memory_order_relaxed);
}

void releaseClient(ClientSession* session) {
  // fetch_sub gives the count before the decrement: 2 leaves one holder, 1 was the last.
  // Acquire-release makes the other holders' writes visible before the teardown below.
  if (session->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (session->pendingInit != nullptr) zoxqmMsg_Destroy(session->pendingInit);  // a copy
  for (zoxqmMsg m : session->outbound) zoxqmMsg_Destroy(m);
  for (zoxqmMsg m : session->outboundDirect) zoxqmMsg_Destroy(m);
  for (auto& sent : session->managedSendNetworks) releaseNetwork(sent.second);
  delete session;
}

zoxqm_status sendToSession(ClientSession* session, zoxqmMsg message) {
  // Must precede the link test: an in-process session has no link and would be refused as not
  // connected.
  if (session->internal) return sendToInternalSession(session, message);
  if (session->link == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  return _zoxqmIPQ_Enqueue(session->link, message, ZOXQM_FALSE);
}

zoxqm_status sendBatchToSession(ClientSession* session, _zoxqmDpa batch) {
  // Same order as in sendToSession, for the same reason.
  if (session->internal) return deliverToInternalSession(session, batch);
  if (session->link == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  return _zoxqmIPQ_EnqueueDpa(session->link, batch, ZOXQM_FALSE);
}
