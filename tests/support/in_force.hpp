// Waits until the listeners made on a transport are in force at its
// daemon. Making a listener returns before the daemon has the
// subscription, so a message another transport publishes right after can
// reach the daemon first and go nowhere. The daemon takes one session's
// messages in order: a marker sent to an inbox of the same transport
// coming back means every subscription made on it before was taken.
//
//   zoxqmEvent_CreateListener(&ev, q, cb, t, "orders.>", closure);
//   ASSERT_TRUE(qmtest::ListenersInForce(t));
//   ... another transport publishes on orders.new: ev receives it.
#pragma once

#include <chrono>

#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace qmtest {

// True once the marker came back within `seconds`; dispatches a queue of
// its own, so the caller's dispatchers go on meanwhile.
inline bool ListenersInForce(zoxqmTransport t, double seconds = 60) {
  char inbox[256];
  bool back = false;
  zoxqmQueue q = 0;
  zoxqmEvent e = 0;
  zoxqmMsg m = nullptr;
  auto onMarker = [](zoxqmEvent, zoxqmMsg, void* flag) { *static_cast<bool*>(flag) = true; };
  bool sent = zoxqmTransport_CreateInbox(t, inbox, sizeof inbox) == ZOXQM_OK &&
              zoxqmQueue_Create(&q) == ZOXQM_OK &&
              zoxqmEvent_CreateListener(&e, q, onMarker, t, inbox, &back) == ZOXQM_OK &&
              zoxqmMsg_Create(&m) == ZOXQM_OK && zoxqmMsg_SetSendSubject(m, inbox) == ZOXQM_OK &&
              zoxqmTransport_Send(t, m) == ZOXQM_OK;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (sent && !back && std::chrono::steady_clock::now() < end) {
    const zoxqm_status s = zoxqmQueue_TimedDispatch(q, 0.1);
    if (s != ZOXQM_OK && s != ZOXQM_TIMEOUT) sent = false;
  }
  if (m != nullptr) (void)zoxqmMsg_Destroy(m);
  if (e != 0) (void)zoxqmEvent_Destroy(e);
  if (q != 0) (void)zoxqmQueue_Destroy(q);
  return back;
}

}  // namespace qmtest
