// Suspension of a session's reading.
#include "qmd/client/suspension.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/client/internal_client.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

// How often a waiting caller looks whether its session still exists.
constexpr std::chrono::seconds kRecheck{5};

struct Request {
  ClientSession* session;  // the caller holds a reference
  bool suspend;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;  // under mutex
};

// The listener's closure: one share of the request, freed by the
// listener's completion (so never while its callback runs).
struct Share {
  std::shared_ptr<Request> request;
};

void onRequestGone(zoxqmEvent, void* closure) { delete static_cast<Share*>(closure); }

// On the IO thread: the stream pauses or resumes reading.
void onSuspendRequest(zoxqmEvent, zoxqmMsg, void* closure) {
  Request& r = *static_cast<Share*>(closure)->request;
  ClientSession* s = r.session;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    if (s->active && s->link != nullptr) {
      // A session paced by its consumers reads again once they drained.
      const zoxqm_status st =
          r.suspend ? _zoxqmIPQ_PauseRead(s->link)
                    : (s->pacedBy.load() != 0 ? ZOXQM_OK : _zoxqmIPQ_ResumeRead(s->link));
      if (st == ZOXQM_OK) s->suspension = r.suspend ? 1 : 0;
    }
  }
  std::lock_guard<std::mutex> hold(r.mutex);
  r.done = true;
  r.answered.notify_all();
}

zoxqmEvent& pendingListener(ClientSession* s, bool suspend) {
  return suspend ? s->suspendEvent : s->resumeEvent;
}

zoxqm_status suspendExternalClient(ClientSession* s, bool suspend) {
  const char* doing = suspend ? "suspending" : "resuming";
  const char* verb = suspend ? "suspend" : "resume";
  std::shared_ptr<Request> request(new (std::nothrow) Request{s, suspend, {}, {}, false});
  Share* share = request != nullptr ? new (std::nothrow) Share{request} : nullptr;
  char inbox[64];
  zoxqmEvent listener = 0;
  zoxqm_status st = share != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
  if (st == ZOXQM_OK) st = zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, sizeof inbox);
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&listener, ZOXQM_EVM_IO_QUEUE, onSuspendRequest,
                                   ZOXQM_PROCESS_TRANSPORT, inbox, share);
  if (st != ZOXQM_OK) {
    delete share;
    _zoxqm_derror("out of memory %s external client.", doing);
    return ZOXQM_NO_MEMORY;
  }
  bool entered = false;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    if (s->active) {
      s->suspension = -1;
      pendingListener(s, suspend) = listener;
      entered = true;
    }
  }
  zoxqmMsg m = nullptr;
  st = zoxqmMsg_Create(&m);
  if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, inbox);
  if (st == ZOXQM_OK) st = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("failed to %s external client: %s.", verb, zoxqmStatus_GetText(st));
  } else {
    std::unique_lock<std::mutex> wait(request->mutex);
    while (!request->done) {
      if (request->answered.wait_for(wait, kRecheck, [&] { return request->done; })) break;
      wait.unlock();
      bool active = false;
      {
        std::lock_guard<std::recursive_mutex> hold(s->mutex);
        active = s->active;
      }
      wait.lock();
      if (!active) break;  // its end took the listener away
    }
  }
  int state = -1;
  bool mine = false;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    zoxqmEvent& pending = pendingListener(s, suspend);
    mine = pending == listener;
    if (mine) pending = 0;
    state = s->suspension;
    if (state == -1 && s->active) s->suspension = suspend ? 0 : 1;  // the request did nothing
  }
  // Whoever takes the listener out of the session destroys it: this call or
  // the session's end; one never entered, this call.
  if (mine || !entered) (void)zoxqmEvent_DestroyEx(listener, onRequestGone);  // ours: valid
  if (st != ZOXQM_OK) return st;
  if (state != (suspend ? 1 : 0)) {
    _zoxqm_derror("failed to process %s request.", verb);
    return ZOXQM_DAEMON_NOT_CONNECTED;
  }
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status suspendClient(ClientSession* session) {
  if (session->internal) {
    suspendInternalClient(session);
    return ZOXQM_OK;
  }
  return suspendExternalClient(session, true);
}

zoxqm_status resumeClient(ClientSession* session) {
  if (session->internal) {
    resumeInternalClient(session);
    return ZOXQM_OK;
  }
  return suspendExternalClient(session, false);
}

void dropPendingSuspension(ClientSession* session) {
  for (zoxqmEvent* pending : {&session->suspendEvent, &session->resumeEvent}) {
    if (*pending != 0) (void)zoxqmEvent_DestroyEx(*pending, onRequestGone);  // ours to destroy
    *pending = 0;
  }
}
