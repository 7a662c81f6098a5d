// Slow consumers: a client whose stream backs up loses its oldest output
// rather than the daemon's memory, and is told what it lost.
#include "qmd/client/slow_consumer.h"

#include <mutex>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/transport/transport.h"
#include "qmd/client/client_trace.h"
#include "qmd/core/release_pacing.h"
#include "qmd/process/options.h"

zoxqm_status setClientLimits(_zoxqmIPQ stream, ClientSession* session) {
  const zoxqm_status st =
      _zoxqmIPQ_SetLimits(stream, ZOXQM_TRUE, kClientTimeLimit, gDaemonOptions.maxConsumerBuffer,
                          onClientQueueLimit, session);
  // A broadcast release waits for this stream while it drains near its
  // size limit; the session's end stops the watch.
  if (st == ZOXQM_OK && gDaemonOptions.maxConsumerBuffer != 0) watchClientStream(stream);
  return st;
}

zoxqmMsg buildSlowConsumerAdvisory(zoxqmIPQLimit reason, zoxqm_u32 waiting, zoxqm_u32 dropped,
                                   zoxqm_u64 bytesDropped) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  _zoxqmMsg_SetDaemonMade(m);
  const zoxqm_u32 bytes =
      bytesDropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<zoxqm_u32>(bytesDropped);
  zoxqm_status st =
      _zoxqmTransport_BuildAdvisory(m, "ERROR", "SYSTEM", "CLIENT.SLOWCONSUMER", nullptr);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "waiting", waiting, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "dropped", dropped, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "bytes_dropped", bytes, 0);
  if (st == ZOXQM_OK)
    st = zoxqmMsg_AddStringEx(m, "reason", reason == IPQ_TIME_LIMIT ? "time limit" : "size limit",
                              0);
  if (st == ZOXQM_OK) st = _zoxqmMsg_PrepareEnvelope(m);
  if (st == ZOXQM_OK) st = _zoxqmMsg_SetMsgType(m, "A");
  if (st != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

void onClientQueueLimit(_zoxqmIPQ, zoxqmIPQLimit reason, zoxqm_u32 waiting, zoxqm_u32 dropped,
                        zoxqm_u64 bytesDropped, void* arg) {
  // Only a drop is news for the client: the policy always drops.
  if (dropped == 0) return;
  auto* session = static_cast<ClientSession*>(arg);
  zoxqmMsg m = buildSlowConsumerAdvisory(reason, waiting, dropped, bytesDropped);
  if (m == nullptr) {
    _zoxqm_derror("out of memory trying to create SLOW CONSUMER notification.");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    if (session->active && session->link != nullptr) {
      traceClientMessage(session, "to", m);
      // High priority: ahead of the backlog, and stepped over by the
      // stream's size drops, so the notice is not itself lost. A broken
      // stream ends the session through its peer-gone call.
      (void)_zoxqmIPQ_Enqueue(session->link, m, ZOXQM_TRUE);
    }
  }
  zoxqmMsg_Destroy(m);
}
