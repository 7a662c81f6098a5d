// The admission hold.
#include "qmd/client/admission.h"

#include <string.h>

#include <condition_variable>
#include <unordered_map>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_init.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_table.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

// Under gDaemon.mutex.
struct Admission {
  bool holding = true;
  bool deferEnds = false;
  // Admissions given out and not yet returned through releaseAdmission; holdClientAdmission waits
  // for 0.
  zoxqm_u32 admitted = 0;
  std::condition_variable admittedDrained;
  // Keyed by client id, so a session gets its id before it is put here.
  std::unordered_map<zoxqm_u32, ClientSession*> delayed;  // a reference each
  // 0 until the first resumeDelayedClients creates the listener.
  zoxqmEvent resumeListener = 0;
  size_t deferredEnds = 0;  // timers of deferred ends running
  char resumeInbox[64] = {};
};

Admission& admission() {
  static Admission a;
  return a;
}

// The deferred end's timer: the end is tried again.
void onDeferredEnd(zoxqmEvent event, zoxqmMsg, void* closure) {
  ClientSession* session = static_cast<ClientSession*>(closure);
  (void)zoxqmEvent_DestroyEx(event, nullptr);  // its own timer: cannot be stale
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    // Counted down before the end is tried again, so a renewed deferral counts its own timer.
    --admission().deferredEnds;
  }
  endClientSession(nullptr, session);
  // The reference that deferClientEnd took for the timer.
  releaseClient(session);
}

// The resume listener, on the IO thread.
void onResumeDelayed(zoxqmEvent, zoxqmMsg message, void*) {
  zoxqm_ipport16 port = 0;
  zoxqm_i32 reason = 0;
  (void)zoxqmMsg_GetIPPort16Ex(message, "port", &port, 0);  // missing: every port
  (void)zoxqmMsg_GetI32Ex(message, "reason", &reason, 0);   // missing: admit
  std::vector<ClientSession*> resumed;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    Admission& a = admission();
    resumed.reserve(a.delayed.size());
    for (auto it = a.delayed.begin(); it != a.delayed.end();) {
      // Sessions that asked for another port stay in the table for a later resume, or until they
      // end.
      if (port != 0 && it->second->requestedPort != port) {
        ++it;
        continue;
      }
      resumed.push_back(it->second);  // the table's reference moves here
      it = a.delayed.erase(it);
    }
    // Turned off for every port, even when the message named one.
    a.holding = false;
  }
  // The sessions are handled after gDaemon.mutex is let go; the references moved out of the table
  // keep them alive until then.
  for (ClientSession* session : resumed) {
    std::unique_lock<std::recursive_mutex> lock(session->mutex);
    // The session may have ended between leaving the table and this lock.
    if (session->active) {
      if (reason == 0 && session->pendingInit != nullptr) {
        zoxqmMsg init = session->pendingInit;
        (void)handleClientInit(session, init, lock);  // a refusal ends it
      } else if (reason != 0) {
        sendInitRefused(session, static_cast<zoxqm_status>(reason));
        lock.unlock();
        endClientSession(nullptr, session);
      }
    }
    // handleClientInit gets the lock itself and may return with it released, hence the test. The
    // reference goes only once the mutex is free.
    if (lock.owns_lock()) lock.unlock();
    releaseClient(session);
  }
}

}  // namespace

// True lets the caller go on; false means that the session waits in the delayed table until
// onResumeDelayed takes it out. The session mutex is let go while gDaemon.mutex is taken and is
// locked again on return, so session state read before the call may have changed.
bool admitClient(ClientSession* session, std::unique_lock<std::recursive_mutex>& sessionLock) {
  sessionLock.unlock();
  bool admit = true;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    Admission& a = admission();
    // Passes without being counted, whether or not admission is held.
    if (!session->readyCheck.load()) {
      admit = true;
    } else if (gDaemon.shuttingDown || !a.holding) {
      ++a.admitted;
    } else if (assignClientId(session) != ZOXQM_OK) {
      _zoxqm_derror("out of memory delaying client.");
      ++a.admitted;
    } else {
      // emplace leaves an existing entry alone, so the branches below tell a new entry from
      // another session under the same id and from this session waiting already.
      auto placed = a.delayed.emplace(session->clientId, session);
      if (placed.second) {
        // The table's own reference; a repeated call for a waiting session takes no second one.
        retainClient(session);
        admit = false;
      } else if (placed.first->second != session) {
        _zoxqm_derror("out of memory delaying client.");
        ++a.admitted;
      } else {
        admit = false;  // waits already
      }
    }
  }
  sessionLock.lock();
  return admit;
}

namespace {
// A depth rather than a flag, so exemptions nest; it covers only the thread that made them.
thread_local int tExemptions = 0;
}  // namespace

AdmissionExemption::AdmissionExemption() { ++tExemptions; }
AdmissionExemption::~AdmissionExemption() { --tExemptions; }

// True means that an admission was counted, which releaseAdmission gives back; false means that
// none was needed. Shutdown ends the wait too, and is counted like any other admission.
bool waitForClientAdmission() {
  if (!gDaemonOptions.managed || tExemptions > 0) return false;
  std::unique_lock<std::mutex> hold(gDaemon.mutex);
  Admission& a = admission();
  while (a.holding && !gDaemon.shuttingDown) {
    // The mutex is free during the sleep, or onResumeDelayed could never clear holding.
    hold.unlock();
    _zoxqm_Sleep(0.1);
    hold.lock();
  }
  // Counted under the same lock that saw holding off, so holdClientAdmission cannot start a hold
  // in between.
  ++a.admitted;
  return true;
}

void releaseAdmission() {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  Admission& a = admission();
  // At 0 nothing happens, so a release that comes after resetClientAdmission cannot wrap the
  // count. From 2 the first release wakes nobody, the second wakes holdClientAdmission.
  if (a.admitted > 0 && --a.admitted == 0) a.admittedDrained.notify_all();
}

void holdClientAdmission() {
  std::unique_lock<std::mutex> hold(gDaemon.mutex);
  Admission& a = admission();
  // wait gives up the mutex while it sleeps, so releaseAdmission can get in. holding is set only
  // after the count reaches 0 or shutdown begins, under the same lock as that last look.
  a.admittedDrained.wait(hold, [&] { return a.admitted == 0 || gDaemon.shuttingDown; });
  a.holding = true;
  a.deferEnds = true;
}

// Only sends a message; onResumeDelayed does the work later from the IO queue, so the clients may
// still be waiting when this returns.
void resumeDelayedClients(zoxqm_ipport16 port, zoxqm_status reason) {
  // sizeof does not evaluate its operand, so this needs no lock.
  char inbox[sizeof admission().resumeInbox];
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    Admission& a = admission();
    if (a.resumeListener == 0) {
      zoxqmEvent listener = 0;
      if (zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, a.resumeInbox,
                                     sizeof a.resumeInbox) != ZOXQM_OK ||
          zoxqmEvent_CreateListener(&listener, ZOXQM_EVM_IO_QUEUE, onResumeDelayed,
                                    ZOXQM_PROCESS_TRANSPORT, a.resumeInbox, nullptr) != ZOXQM_OK) {
        _zoxqm_derror("failed to resume delayed external clients.");
        return;
      }
      // Stored only once both calls worked; after a failure the next resume tries again.
      a.resumeListener = listener;
    }
    // Copied under the lock, so that the send below runs without it.
    memcpy(inbox, a.resumeInbox, sizeof inbox);
  }
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, inbox);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(m, "port", port, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "reason", static_cast<zoxqm_i32>(reason), 0);
  if (st == ZOXQM_OK) st = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  // Runs after a failed step as well, since the message stays this function's own.
  if (m != nullptr) zoxqmMsg_Destroy(m);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("failed to resume delayed external clients.");
    return;
  }
}

// True means that the end is put off and onDeferredEnd will try it again; false tells the caller
// to end the session now, and by then it has left the delayed table.
bool deferClientEnd(_zoxqmIPQ link, ClientSession* session) {
  if (!gDaemonOptions.managed || !session->readyCheck.load()) return false;
  ClientSession* leaving = nullptr;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    Admission& a = admission();
    if (a.holding) {
      if (link != nullptr) (void)_zoxqmIPQ_PauseRead(link);  // a dead stream reads nothing anyway
      if (a.deferEnds && !gDaemon.shuttingDown) {
        // Taken before the timer exists, as its callback uses the session.
        retainClient(session);  // the timer's
        zoxqmEvent timer = 0;
        if (zoxqmEvent_CreateTimer(&timer, ZOXQM_EVM_TIMER_QUEUE, onDeferredEnd, 1.0, session) ==
            ZOXQM_OK) {
          // Still under the mutex that onDeferredEnd needs for its decrement, so the count goes up
          // first even if the timer fires at once.
          ++a.deferredEnds;
          return true;
        }
        releaseClient(session);  // no timer: the session ends now
      }
    }
    // A session that ends leaves the delayed table also when a resume for
    // another port turned holding off.
    auto it = a.delayed.find(session->clientId);
    // Id 0 is no table key to trust, and an entry under this id may belong to another session, so
    // the pointer must match as well.
    if (session->clientId != 0 && it != a.delayed.end() && it->second == session) {
      leaving = session;
      a.delayed.erase(it);
    }
  }
  // The table's reference, dropped after gDaemon.mutex is let go.
  if (leaving != nullptr) releaseClient(leaving);
  return false;
}

size_t delayedClientCount() {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  return admission().delayed.size();
}

size_t deferredClientEnds() {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  return admission().deferredEnds;
}

bool admissionHolding() {
  std::lock_guard<std::mutex> hold(gDaemon.mutex);
  return admission().holding;
}

void resetClientAdmission() {
  std::vector<ClientSession*> held;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    Admission& a = admission();
    // The table's references move to held and are released below, outside the mutex.
    for (auto& d : a.delayed) held.push_back(d.second);
    a.delayed.clear();
    a.holding = true;
    a.deferEnds = false;
    a.admitted = 0;
    // The listener's id died with the library.
    a.resumeListener = 0;
    a.resumeInbox[0] = '\0';
  }
  for (ClientSession* s : held) releaseClient(s);
}
