// The daemon-manager client: control channel, protocol thread, timers,
// maps, incidents and exceptions.
#include "qmd/manager/control_channel.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "libqm/transport/transport.h"
#include "qmd/admin/http_admin.h"
#include "qmd/client/admission.h"
#include "qmd/client/client_session.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/core/distribution.h"
#include "qmd/core/manager_lookups.h"
#include "qmd/core/service.h"
#include "qmd/core/service_text.h"
#include "qmd/manager/client_moves.h"
#include "qmd/manager/go_phase.h"
#include "qmd/manager/incidents.h"
#include "qmd/manager/manager_faults.h"
#include "qmd/manager/manager_protocol.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/daemon_thread.h"
#include "qmd/process/options.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/id.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// The protocol thread's queue holds at most this many messages; beyond it
// messages are dropped, so a flood on the manager's subjects cannot grow the
// daemon's memory.
constexpr size_t kFifoLimit = 4096;
constexpr zoxqm_f64 kStatusRepeat = 1.0;
constexpr const char* kDaemonVersion = "8.4.5";

// An item of the protocol thread's queue: a message to run through the
// state machine, or a host status to forward.
struct Item {
  // Owned by the queue while it waits and by the protocol thread once popped: forwardHostStatus
  // destroys a host status itself, while the loop destroys a message after step has run it.
  zoxqmMsg message;
  bool hostStatus;
};

// Shared by the timer callbacks, the control dispatcher, the look-ups and the protocol thread. No
// function here holds the state lock and fifoLock at the same time. The state lock is not
// recursive, so helpers that take it (sendTo, ownInbox, queueInternal, qmdmReportIncident) must be
// called with it released, or the thread deadlocks on itself.
struct Manager {
  std::mutex lock;  // the state lock
  // Set early in createControlChannel and cleared by qmdmResetState, not by destroyControlChannel.
  // While it is false the map look-ups answer as if nothing were managed, and incidents and host
  // statuses are dropped.
  bool exists = false;
  // The control channel (made and taken down on the opening thread).
  zoxqmTransport transport = 0;
  // Empty until the transport exists. It is the reply subject of what sendTo sends and the sender
  // id by which onControlMessage recognises the daemon's own traffic.
  char inbox[256] = {};
  zoxqmQueue queue = 0;
  zoxqmDispatcher dispatcher = 0;
  zoxqmEvent protocolListener = 0, inboxListener = 0;
  DaemonService* service = nullptr;  // one reference
  zoxqm_ipport16 controlPort = 0;
  // "port:service;network" of the control service while it is held (under
  // the state lock), for the administration pages.
  std::string controlText;
  // The protocol thread and its queue (under fifoLock).
  std::thread thread;
  std::atomic<bool> running{false};
  std::mutex fifoLock;
  std::condition_variable fifoCond;
  std::deque<Item> fifo;
  size_t dropped = 0;
  // Under the state lock:
  std::string remoteInbox, updateReply, uid, name, url;
  zoxqm_u64 u = 0;
  // Stored by step when the state machine accepts an update; queueInternal stamps it on the
  // daemon's own update events, and a cancel sets it back to 0.
  zoxqm_u32 updateKey = 0;
  // kUtService or kUtPortMap from enterUpdateReady until the commit or a cancel, else 0. With 0,
  // finishUpdate changes neither map.
  int updateType = 0;
  // A copy for qmdmCurrentState. The protocol thread works from its own local state and stores it
  // here after a message.
  int state = kStateRequest;
  // 0 means not armed. A callback may already be on its way when its timer is stopped or replaced,
  // so it compares its event with the slot under the state lock and returns when they differ. The
  // one-shot that step creates for onTransportTimer lives in no slot and is told apart by its
  // closure.
  zoxqmEvent statusTimer = 0, transportTimer = 0, protocolTimer = 0, watchdogTimer = 0,
             responseTimer = 0, incidentTimer = 0;
  int silence = 0;
  // True from the report that arms the randomly delayed timer until that timer fires. Reports in
  // between join the batch without arming again, so a steady stream cannot keep pushing the report
  // back.
  bool incidentFirstDelay = false;
  // What onResponseTimer will answer with. A later scheduleResponse replaces both this and the
  // timer, so at most one answer is pending.
  zoxqm_u8 responseType = 0;
  ManagerTimers timers;
  MapLimits limits;
  // handleStatus swaps whole sets and keeps the old one in `previous`. A single-service update
  // edits `current` in place at its commit and remembers just the one map it displaces, in
  // `replaced`.
  SubjectMapSet current, previous;
  // Version 0 stands for no port map. previousPortMap is what a failed commit puts back, after a
  // full status as well as after a port map update.
  PortMap portMap, previousPortMap;
  // A single-service update: the pending map (NULL with pendingDeletion for
  // a deletion of pendingPort) and the map it replaces.
  SubjectMapRef pending, replaced;
  bool pendingDeletion = false;
  zoxqm_ipport16 pendingPort = 0;
  PortMap newPortMap;
  // Needed beside newPortMap because an empty map of version 0 can itself be the pending update,
  // the one that disables the port map.
  bool newPortMapPending = false;
  IncidentTable incidents;
  // The clients the update in progress moves: the protocol thread's alone
  // (no lock), since every update runs there.
  AffectedClients affected;
};

Manager& mgr() {
  static Manager* m = new Manager;  // outlives late timer callbacks at exit
  return *m;
}

// The watchdog's period; its warnings count in these.
constexpr zoxqm_f64 kWatchdogPeriod = 180.0;

// Spreads a reaction over up to `backoff` seconds, so that many daemons that hear the same message
// do not answer together. random() ends at 2^31 - 1, so the quotient stays below 1: a draw of 2^30
// with a backoff of 10 gives 5 s. Results under a millisecond, also from a backoff of 0, become
// 0.001, which keeps the interval above zero.
zoxqm_f64 randomDelay(zoxqm_f64 backoff) {
  const zoxqm_f64 d = static_cast<zoxqm_f64>(random()) / 2147483648.0 * backoff;
  return d < 0.001 ? 0.001 : d;
}

// State lock held by the caller, since callbacks compare themselves with the slot. The slot ends
// at 0 whatever the destroy returns.
void stopTimer(zoxqmEvent* slot) {
  if (*slot != 0) (void)zoxqmEvent_DestroyEx(*slot, nullptr);  // a stale id is gone already
  *slot = 0;
}

// (Re)arms a timer of the state: the old one is destroyed first. State
// lock held.
bool startTimer(zoxqmEvent* slot, zoxqmEventCallback callback, zoxqm_f64 interval) {
  // A late callback of the old timer no longer matches the slot, while one of the new timer waits
  // for the caller's state lock and then finds the slot filled. On failure the timer is simply not
  // running, and the caller logs it.
  stopTimer(slot);
  return zoxqmEvent_CreateTimer(slot, ZOXQM_EVM_TIMER_QUEUE, callback, interval, nullptr) ==
         ZOXQM_OK;
}

// ---- Messages ------------------------------------------------------------------

// A daemon message: "pv" 1, "ui" the control inbox, "pmc".
zoxqmMsg newMessage(zoxqm_u8 pmc, const char* inbox) {
  // NULL stands for a failed create as well as a failed field; a half-filled message is destroyed
  // here. The caller owns the result until it hands it to sendTo.
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  if (zoxqmMsg_AddU8Ex(m, "pv", 1, 0) != ZOXQM_OK ||
      zoxqmMsg_AddStringEx(m, "ui", inbox, 0) != ZOXQM_OK ||
      zoxqmMsg_AddU8Ex(m, "pmc", pmc, 0) != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

std::string userId() {
  struct passwd pw = {}, *found = nullptr;
  char buffer[1024];
  // A look-up that fails, finds no entry or needs more than the buffer holds falls through to the
  // number: uid 1000 without an entry gives "1000".
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return pw.pw_name;
  return std::to_string(getuid());
}

// The daemon's general information ("gi").
zoxqm_status addGeneralInfo(zoxqmMsg m) {
  // Built as a chain: after a failure the remaining steps are skipped and the status is carried
  // down, so the sub-message is destroyed in one place. `m` stays the caller's on failure too.
  zoxqmMsg gi = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&gi);
  if (st != ZOXQM_OK) return st;
  const HttpAdminAddresses http = httpAdminAddresses();
  const std::string user = userId();
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(gi, "ver", kDaemonVersion, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(gi, "host", gDaemon.hostName, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(gi, "userid", user.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(gi, "os", 1, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(gi, "pid", static_cast<zoxqm_i32>(getpid()), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPAddr32Ex(gi, "hostaddr", gDaemon.hostAddress, 0);
  // A port of 0 leaves out the address as well as the port, so a receiver has to treat these
  // fields as optional.
  if (st == ZOXQM_OK && http.httpPort != 0) {
    st = zoxqmMsg_AddIPAddr32Ex(gi, "httpaddr", http.httpAddress, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(gi, "httpport", http.httpPort, 0);
  }
  if (st == ZOXQM_OK && http.httpsPort != 0 && !gDaemonOptions.httpOnly) {
    st = zoxqmMsg_AddIPAddr32Ex(gi, "hsaddr", http.httpsAddress, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(gi, "hsport", http.httpsPort, 0);
  }
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(gi, "port", gDaemon.clientListenerPort, 0);
  if (st == ZOXQM_OK && gDaemonOptions.reusePort != 0)
    st = zoxqmMsg_AddU16Ex(gi, "cid", ntohs(gDaemonOptions.reusePort), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddMsgEx(m, "gi", gi, 0);
  zoxqmMsg_Destroy(gi);
  return st;
}

// Sends `m` (destroyed here) to `subject` through the control transport.
zoxqm_status sendTo(const std::string& subject, zoxqmMsg m) {
  // Takes ownership of `m` on success and failure alike, so a caller must not touch it afterwards.
  // Transport and inbox are copied under the state lock and the send runs without it, because the
  // send goes back into this same daemon. Once destroyControlChannel has zeroed the transport, the
  // result is ZOXQM_INVALID_TRANSPORT.
  zoxqmTransport transport = 0;
  std::string inbox;
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    transport = mgr().transport;
    inbox = mgr().inbox;
  }
  zoxqm_status st = transport != 0 ? ZOXQM_OK : ZOXQM_INVALID_TRANSPORT;
  if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, subject.c_str());
  if (st == ZOXQM_OK) st = zoxqmMsg_SetReplySubject(m, inbox.c_str());
  if (st == ZOXQM_OK) st = zoxqmTransport_Send(transport, m);
  zoxqmMsg_Destroy(m);
  return st;
}

std::string ownInbox() {
  std::lock_guard<std::mutex> hold(mgr().lock);
  return mgr().inbox;
}

std::string remoteInbox() {
  std::lock_guard<std::mutex> hold(mgr().lock);
  return mgr().remoteInbox;
}

zoxqm_status sendStatus() {
  zoxqmMsg m = newMessage(kPmcAnnounce, ownInbox().c_str());
  if (m == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status st = addGeneralInfo(m);
  if (st != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return st;
  }
  return sendTo(kManagerStatusSubject, m);
}

// One "at" entry per service: its clients that are not in-process and the
// sum of their subscriptions.
zoxqm_status addActiveTransports(zoxqmMsg m) {
  std::map<zoxqm_ipport16, std::pair<zoxqm_u32, zoxqm_u32>> ports;
  for (ClientSession* s : clientsInTable()) {
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (s->active && s->service != nullptr) {
        // Creating the entry before the `internal` test lists a service that has just in-process
        // clients, with counts of 0 and 0. For example, one in-process client and two others with
        // 3 and 4 subscriptions on a service give "tc" 2 and "lc" 7.
        auto& counts = ports[s->servicePort];
        if (!s->internal) {
          ++counts.first;
          counts.second += s->subscriptionCount;
        }
      }
    }
    // Gives back the reference from clientsInTable after the session's lock is released: it may be
    // the last one, and the mutex is part of the session.
    releaseClient(s);
  }
  std::vector<zoxqmMsg> entries;
  zoxqm_status st = ZOXQM_OK;
  for (auto& [port, counts] : ports) {
    zoxqmMsg e = nullptr;
    if ((st = zoxqmMsg_Create(&e)) != ZOXQM_OK) break;
    // Recorded before it is filled, so that an entry whose field fails is still destroyed by the
    // loop at the end.
    entries.push_back(e);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU16Ex(e, "pn", ntohs(port), 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(e, "tc", counts.first, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(e, "lc", counts.second, 0);
    if (st != ZOXQM_OK) break;
  }
  if (st == ZOXQM_OK && !entries.empty())
    st = zoxqmMsg_AddMsgArrayEx(m, "at", entries.data(), static_cast<zoxqm_u32>(entries.size()), 0);
  for (zoxqmMsg e : entries) zoxqmMsg_Destroy(e);
  return st;
}

void sendActiveTransports() {
  const std::string to = remoteInbox();
  // Empty when no manager has been heard yet or the watchdog has forgotten it. The periodic timer
  // keeps running, so sending starts by itself once an inbox is known.
  if (to.empty()) return;
  zoxqmMsg m = newMessage(kPmcTransports, ownInbox().c_str());
  zoxqm_status st = m != nullptr ? addActiveTransports(m) : ZOXQM_NO_MEMORY;
  if (st == ZOXQM_OK) st = addGeneralInfo(m);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("out of memory generating active transport message.");
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return;
  }
  (void)sendTo(to, m);  // the next period sends again
}

// ---- The protocol thread's queue ---------------------------------------------

void enqueue(zoxqmMsg m, bool hostStatus) {
  // Takes ownership of `m`, which is either queued or destroyed here. Called from timer,
  // dispatcher and service threads, with the state lock released.
  Manager& g = mgr();
  {
    std::lock_guard<std::mutex> hold(g.fifoLock);
    if (g.fifo.size() >= kFifoLimit) {
      // One log line opens a run of drops and another gives its size. With 4096 items waiting,
      // three arrivals are destroyed and logged once; the next message that finds room logs 3
      // dropped and sets the count back to 0.
      if (g.dropped++ == 0)
        _zoxqm_derror("daemon manager queue full (%zu messages): dropping messages.", kFifoLimit);
      zoxqmMsg_Destroy(m);
      return;
    }
    if (g.dropped != 0) {
      _zoxqm_derror("daemon manager queue: %zu messages dropped.", g.dropped);
      g.dropped = 0;
    }
    g.fifo.push_back({m, hostStatus});
  }
  g.fifoCond.notify_one();
}

// An internal update message (ut 5, 100) or pmc 10 for the protocol thread:
// no "ui"; the reply subject is the daemon's own inbox.
void queueInternal(zoxqm_u8 pmc, zoxqm_u8 ut) {
  // Does no update work itself, so a timer or the end of the GO phase can call it; the event waits
  // its turn behind the messages already queued. The key is the one in force at queueing time, so
  // an event left over from an earlier update carries that update's key.
  zoxqm_u32 key = 0;
  std::string inbox;
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    key = mgr().updateKey;
    inbox = mgr().inbox;
  }
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "pmc", pmc, 0);
  if (st == ZOXQM_OK && pmc == kPmcUpdate) {
    st = zoxqmMsg_AddU8Ex(m, "ut", ut, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "uk", key, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "pv", 1, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_SetReplySubject(m, inbox.c_str());
  }
  if (st != ZOXQM_OK) {
    _zoxqm_derror("out of memory queueing a daemon manager event.");
    if (m != nullptr) zoxqmMsg_Destroy(m);
    return;
  }
  enqueue(m, false);
}

// ---- Timers --------------------------------------------------------------------

void onWatchdog(zoxqmEvent event, zoxqmMsg, void*);

// Called by onControlMessage for traffic from outside: the count of silent periods starts again
// and the next warning moves a full period away.
void restartWatchdog() {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  if (!g.exists) return;
  g.silence = 0;
  if (!startTimer(&g.watchdogTimer, onWatchdog, watchdogPeriodOr(kWatchdogPeriod)))
    _zoxqm_derror("unable to start watchdog timer.");
}

void onWatchdog(zoxqmEvent event, zoxqmMsg, void*) {
  Manager& g = mgr();
  int silence = 0;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (event != g.watchdogTimer) return;
    // The timer repeats, so this grows by one per silent period: the first warning says 3.000
    // minutes, the second 6.000. Forgetting the inbox stops transport lists, incident reports and
    // host statuses until a message names one again; the uid is kept.
    silence = ++g.silence;
    g.url.clear();
    g.remoteInbox.clear();
  }
  _zoxqm_derror("QMDM has not been heard from in %.3f minutes.", silence * kWatchdogPeriod / 60.0);
}

void onStatusTimer(zoxqmEvent event, zoxqmMsg, void*) {
  Manager& g = mgr();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (event != g.statusTimer) return;
  }
  if (sendStatus() != ZOXQM_OK) {
    {
      std::lock_guard<std::mutex> hold(g.lock);
      // The send ran without the lock, so the timer may have been stopped or rearmed meanwhile.
      // The slot is cleared only if it still holds this event.
      if (event == g.statusTimer) stopTimer(&g.statusTimer);
    }
    // State changes belong to the protocol thread, so the failure is handed over as an event
    // instead of being acted on here.
    queueInternal(kPmcReady, 0);
    return;
  }
  // The first firing came after a random delay; the next ones every second.
  (void)zoxqmEvent_ResetTimerInterval(event, kStatusRepeat);
}

void startStatusTimer() {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  if (!startTimer(&g.statusTimer, onStatusTimer, randomDelay(g.timers.utbo)))
    _zoxqm_derror("starting status request timer failed: %s", zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
}

// A non-null closure marks the one-shot that step creates with &g. The periodic timer passes NULL
// and has to match its slot.
void onTransportTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    // The one-shot after a new manager took over destroys itself.
    if (closure != nullptr) {
      (void)zoxqmEvent_DestroyEx(event, nullptr);
    } else if (event != mgr().transportTimer) {
      return;
    }
  }
  // Outside the lock, because counting the clients takes session locks and the send takes the
  // state lock.
  sendActiveTransports();
}

void restartTransportTimer() {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  // Reads atti afresh, so a period taken over from the manager applies from the next restart and
  // not to a timer already running.
  if (!startTimer(&g.transportTimer, onTransportTimer, g.timers.atti))
    _zoxqm_derror("could not start active transport timer: %s",
                  zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
}

void stopTransportTimer() {
  std::lock_guard<std::mutex> hold(mgr().lock);
  stopTimer(&mgr().transportTimer);
}

void onProtocolTimer(zoxqmEvent event, zoxqmMsg, void*) {
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    if (event != mgr().protocolTimer) return;
    // Stopping the repeating timer on its first firing makes it a one-shot, so a single cancel is
    // queued for the update that waited too long.
    stopTimer(&mgr().protocolTimer);
  }
  queueInternal(kPmcUpdate, kUtCancel);
}

void onResponseTimer(zoxqmEvent event, zoxqmMsg, void*) {
  Manager& g = mgr();
  std::string to;
  zoxqm_u8 type = 0;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (event != g.responseTimer) return;
    stopTimer(&g.responseTimer);
    // Read at firing time, not when the answer was scheduled, so it goes to the reply subject in
    // force by then.
    to = g.updateReply;
    type = g.responseType;
  }
  zoxqmMsg m = newMessage(kPmcUpdate, ownInbox().c_str());
  zoxqm_status st = m != nullptr ? zoxqmMsg_AddU8Ex(m, "ut", type, 0) : ZOXQM_NO_MEMORY;
  // The ready answer carries this daemon's GO list.
  if (st == ZOXQM_OK && type == kUtReadyForUpdate) st = qmdmAddGoList(m);
  // sendTo takes the message whatever it returns, so the destroy belongs to the branch where it
  // was not handed over. Destroying it after a failed send would free it twice.
  if (st == ZOXQM_OK)
    st = sendTo(to, m);
  else if (m != nullptr)
    zoxqmMsg_Destroy(m);
  if (st != ZOXQM_OK)
    _zoxqm_derror("unable to respond to QMDM during update: %s", zoxqmStatus_GetText(st));
}

void scheduleResponse(zoxqm_u8 type) {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  g.responseType = type;
  if (!startTimer(&g.responseTimer, onResponseTimer, randomDelay(g.timers.utbo)))
    _zoxqm_derror("unable to respond to QMDM during update");
}

// ---- Incidents ---------------------------------------------------------------------

void onIncidentTimer(zoxqmEvent event, zoxqmMsg, void*) {
  Manager& g = mgr();
  std::vector<IncidentTable::Taken> taken;
  std::string to;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    if (event != g.incidentTimer) return;
    to = g.remoteInbox;
    // The first firing follows the random delay (itbo); later ones come every `it` seconds.
    const bool first = g.incidentFirstDelay;
    g.incidentFirstDelay = false;
    // Counts gathered while no manager is known wait for one.
    if (!to.empty()) taken = g.incidents.take(first);
    // An empty table ends the reporting. Counts left over, as when no manager is known, keep it
    // going: the first firing replaces the delay timer by one with the regular period, and later
    // firings need no rearming because that timer repeats.
    if (g.incidents.empty()) {
      stopTimer(&g.incidentTimer);
    } else if (first) {
      if (!startTimer(&g.incidentTimer, onIncidentTimer, g.timers.it))
        _zoxqm_derror("could not start incident report timer.");
    }
  }
  const std::string inbox = ownInbox();
  // A report that cannot be built or sent is logged and dropped. The loop goes on with the next
  // one, and nothing is put back into the table.
  for (const IncidentTable::Taken& t : taken) {
    const char* text = incidentText(t.type);
    if (text == nullptr) continue;
    zoxqmMsg m = newMessage(kPmcUpdate, inbox.c_str());
    zoxqm_status st = m != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "ut", kUtException, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "ec", static_cast<zoxqm_u8>(t.type), 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "d", text, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(m, "s", t.port, 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "c", t.count, 0);
    if (st != ZOXQM_OK) {
      _zoxqm_derror("out of memory processing incident reports.");
      if (m != nullptr) zoxqmMsg_Destroy(m);
      continue;
    }
    if (sendTo(to, m) != ZOXQM_OK) _zoxqm_derror("out of memory sending incident report.");
  }
}

// ---- Look-ups -----------------------------------------------------------------------

SubjectMapRef currentMap(zoxqm_ipport16 port) {
  // The reference is taken under the state lock, but the caller reads the map without it. The
  // reference keeps the map alive when a status or an update replaces it meanwhile, so look-ups
  // must hold on to it rather than to a raw pointer. NULL means that the service is not managed.
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  if (!g.exists) return nullptr;
  auto found = g.current.find(port);
  return found != g.current.end() ? found->second : nullptr;
}

bool lookupIsManaged(zoxqm_ipport16 port) { return currentMap(port) != nullptr; }

bool lookupSystemEntry(zoxqm_ipport16 port, ManagedEntry* entry) {
  const SubjectMapRef map = currentMap(port);
  if (map == nullptr || !map->hasSystem) return false;
  *entry = map->system;
  return true;
}

bool lookupSubjectEntry(zoxqm_ipport16 port, const zoxqm_u8* subject, ManagedEntry* entry) {
  const SubjectMapRef map = currentMap(port);
  return map != nullptr && map->subjectEntry(subject, entry);
}

bool lookupWildcardEntry(zoxqm_ipport16 port, ManagedEntry* entry) {
  const SubjectMapRef map = currentMap(port);
  if (map == nullptr || !map->hasWildcard) return false;
  *entry = map->wildcard;
  return true;
}

zoxqm_status lookupEntries(zoxqm_ipport16 port, const zoxqm_u8* subject,
                           std::vector<ManagedEntry>* entries) {
  const SubjectMapRef map = currentMap(port);
  // An unmanaged service is no error: `entries` stays as it came in and the result is still
  // ZOXQM_OK.
  if (map != nullptr) map->entriesForSubject(subject, entries);
  return ZOXQM_OK;
}

bool lookupReliability(zoxqm_ipport16 port, zoxqm_f64* seconds) {
  const SubjectMapRef map = currentMap(port);
  // Values above -1 count as set, 0 included. The negated comparison turns away NaN as well as -1
  // and below.
  if (map == nullptr || !(map->reliability > -1)) return false;
  *seconds = map->reliability;
  return true;
}

bool lookupPortMap(zoxqm_ipport16 port, zoxqm_ipport16* mapped) {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  // A map of version 0 counts as none even if it names ports. A false result leaves *mapped
  // untouched, here and for a port the map does not name.
  if (!g.exists || g.portMap.version == 0) return false;
  auto found = g.portMap.ports.find(port);
  if (found == g.portMap.ports.end()) return false;
  *mapped = found->second;
  return true;
}

void lookupHostStatus(zoxqmMsg message) {
  {
    // Checked first so that no copy is made without a manager. The copy is needed because
    // `message` stays the caller's, while the queue owns what it holds.
    std::lock_guard<std::mutex> hold(mgr().lock);
    if (!mgr().exists) return;
  }
  zoxqmMsg copy = nullptr;
  if (zoxqmMsg_CreateCopy(message, &copy) != ZOXQM_OK) return;  // the next status goes
  // Sent by the protocol thread: the caller holds the service's lock, and
  // the send goes into the daemon.
  enqueue(copy, true);
}

void installLookups() {
  // These functions are called from other parts of the daemon and take the state lock, so code
  // that holds that lock must not enter a path that looks up a map.
  DaemonManagerLookups l = {};
  l.isManagedService = lookupIsManaged;
  l.systemEntry = lookupSystemEntry;
  l.subjectEntry = lookupSubjectEntry;
  l.wildcardEntry = lookupWildcardEntry;
  l.entriesForSubject = lookupEntries;
  l.reportIncident = qmdmReportIncident;
  l.mapReliability = lookupReliability;
  l.lookupPortMap = lookupPortMap;
  l.hostStatus = lookupHostStatus;
  installDaemonManagerLookups(&l);
  installGoHandler(qmdmHandleGo);
}

// ---- The protocol thread's handlers ----------------------------------------------------

void takeIdentity(zoxqmMsg m) {
  // The strings live in the message, which is destroyed after this step, so they are copied into
  // the manager. An absent field keeps the value from an earlier message.
  const char* n = nullptr;
  const char* url = nullptr;
  zoxqm_u64 u = 0;
  (void)zoxqmMsg_GetStringEx(m, "n", &n, 0);  // each optional
  (void)zoxqmMsg_GetStringEx(m, "url", &url, 0);
  const bool hasU = zoxqmMsg_GetU64Ex(m, "u", &u, 0) == ZOXQM_OK;
  std::lock_guard<std::mutex> hold(mgr().lock);
  if (n != nullptr) mgr().name = n;
  if (url != nullptr) mgr().url = url;
  if (hasU) mgr().u = u;
}

void takeRo(zoxqmMsg m) {
  zoxqmMsg ro = nullptr;
  if (zoxqmMsg_GetMsgEx(m, "ro", &ro, 0) != ZOXQM_OK || ro == nullptr) return;
  std::lock_guard<std::mutex> hold(mgr().lock);
  takeTimerSettings(ro, &mgr().timers);
}

// Ends what holdClientAdmission began. A handler that holds admission has to come here before it
// returns kStateReady, on failure too, or the waiting clients stay held. They do stay held from
// kStateUpdateReady until the commit or the cancel.
void releaseHeldClients() { resumeDelayedClients(0, ZOXQM_OK); }

MapLimits limits() {
  std::lock_guard<std::mutex> hold(mgr().lock);
  return mgr().limits;
}

void logPortMapChange(zoxqm_u32 oldVersion, zoxqm_u32 newVersion) {
  // Version 0 means no port map: going from 0 to 3 logs enabling, 3 to 0 disabling and 3 to 4
  // updating.
  if (oldVersion == 0 && newVersion != 0)
    _zoxqm_derror("enabling port map.");
  else if (oldVersion != 0 && newVersion == 0)
    _zoxqm_derror("disabling port map.");
  else
    _zoxqm_derror("updating port map.");
}

// The subject maps of a status: every "s" (an array, or single messages).
zoxqm_status parseStatusMaps(zoxqmMsg m, const MapLimits& lim, SubjectMapSet* set) {
  const zoxqmMsg* maps = nullptr;
  zoxqm_u32 count = 0;
  zoxqm_status st = zoxqmMsg_GetMsgArrayEx(m, "s", &maps, &count, 0);
  zoxqmMsg single = nullptr;
  if (st != ZOXQM_OK) {
    // When the array read fails, "s" may still be a lone message; if it is present but is neither,
    // the status is malformed. No "s" at all is valid and leaves the set empty, which handleStatus
    // treats as the deletion of the maps it holds.
    if (zoxqmMsg_GetMsgEx(m, "s", &single, 0) == ZOXQM_OK && single != nullptr) {
      maps = &single;
      count = 1;
    } else if (st == ZOXQM_NOT_FOUND) {
      count = 0;
    } else {
      return ZOXQM_INVALID_ARG;
    }
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    std::shared_ptr<SubjectMap> map;
    // One bad map fails the whole status, so the caller must not use the partly filled set. If two
    // maps name the same port, the later one wins.
    if ((st = parseSubjectMap(maps[i], lim, &map)) != ZOXQM_OK) return st;
    if (map->version != 0) (*set)[map->port] = map;  // deletions are left out
  }
  return ZOXQM_OK;
}

int handleStatus(zoxqmMsg m) {
  // A status describes the whole wanted state. The handler parses it, works out the differences,
  // applies them to the connected clients, swaps the map sets and commits, and swaps back if that
  // fails. No map changes until the subject maps and the port map have both parsed.
  takeIdentity(m);
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    stopTimer(&mgr().statusTimer);
    stopTimer(&mgr().transportTimer);
  }
  holdClientAdmission();
  takeRo(m);
  const MapLimits lim = limits();
  SubjectMapSet next;
  PortMap nextPorts;
  zoxqmMsg pm = nullptr;
  if (zoxqmMsg_GetMsgEx(m, "pm", &pm, 0) != ZOXQM_OK) pm = nullptr;
  zoxqm_status st = parseStatusMaps(m, lim, &next);
  if (st == ZOXQM_OK) st = parsePortMap(pm, lim, &nextPorts);
  if (st != ZOXQM_OK) {
    // A malformed status is counted as an incident, the maps in force stay, and the periodic
    // transport list and client admission resume.
    qmdmReportIncident(0, kIncidentBadStatus, 1);
    restartTransportTimer();
    releaseHeldClients();
    return kStateReady;
  }
  Manager& g = mgr();
  // What changes: (port, new map or NULL for a deletion, the map it replaces).
  struct Change {
    zoxqm_ipport16 port;
    SubjectMapRef next, old;
  };
  std::vector<Change> changes;
  bool portsChange = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // Compared for inequality, not order: a lower version, or 0, replaces the port map too.
    // Subject maps below are replaced just by a higher version.
    portsChange = nextPorts.version != g.portMap.version;
    if (portsChange) logPortMapChange(g.portMap.version, nextPorts.version);
    // With version 5 held, a status with 6 is a change, while 5 or 4 keeps the held map. `map`
    // refers into `next`, so the last branch puts the held map into the set that becomes current.
    for (auto& [port, map] : next) {
      auto found = g.current.find(port);
      if (found == g.current.end()) {
        _zoxqm_derror("adding new subject map for service %hu.", ntohs(port));
        changes.push_back({port, map, nullptr});
      } else if (found->second->version < map->version) {
        _zoxqm_derror("updating subject map for service %hu.", ntohs(port));
        changes.push_back({port, map, found->second});
      } else {
        map = found->second;  // an equal or later version stays as it is
      }
    }
    // A service the status does not name loses its map. That includes one sent with version 0,
    // since parseStatusMaps leaves it out of the set.
    for (auto& [port, map] : g.current) {
      if (next.find(port) != next.end()) continue;
      _zoxqm_derror("deleting subject map for service %hu.", ntohs(port));
      changes.push_back({port, nullptr, map});
    }
  }
  // The connected clients of every changed service move (no lock held).
  if (!g.affected.empty()) rollbackUpdate(&g.affected);
  // The port map first: the clients it moves take the new set's map of
  // their new port, and the subject maps then skip them.
  st = portsChange ? qmdmApplyPortMap(nextPorts, next, g.current, &g.affected) : ZOXQM_OK;
  // Stops at the first failure. The clients handled so far have their records in g.affected, from
  // which the rollback below takes them back.
  for (const Change& c : changes) {
    if (st != ZOXQM_OK) break;
    st = qmdmApplySubjectMap(c.port, c.next, c.old, &g.affected);
    if (st != ZOXQM_OK) break;
  }
  std::string to;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // The sets rotate: the previous ones are kept for a rollback.
    g.previous = std::move(g.current);
    // The swap happens even when the apply failed, because the failure branch restores both maps
    // from the previous ones. It comes before finalizeUpdate, so the new maps are in force when
    // clients leave their old networks.
    g.current = std::move(next);
    g.previousPortMap = std::move(g.portMap);
    g.portMap = std::move(nextPorts);
    to = g.remoteInbox;
  }
  _zoxqm_derror("update completed.");
  if (st == ZOXQM_OK) st = finalizeUpdate(&g.affected);
  if (st != ZOXQM_OK) {
    if (!to.empty()) qmdmSendException(2, to, "update failed, rolling back any changes.");
    // Runs with no lock held, since it takes session and service locks; the maps are put back
    // afterwards under the state lock.
    rollbackUpdate(&g.affected);
    {
      std::lock_guard<std::mutex> hold(g.lock);
      g.current = std::move(g.previous);
      g.previous.clear();
      g.portMap = std::move(g.previousPortMap);
      g.previousPortMap = PortMap{};
    }
    _zoxqm_derror("rollback completed successfully.");
  }
  restartTransportTimer();
  releaseHeldClients();
  return kStateReady;
}

int handleDigest(zoxqmMsg m) {
  takeIdentity(m);
  const char** entries = nullptr;
  zoxqm_u32 count = 0;
  zoxqm_status st = zoxqmMsg_GetStringArrayEx(m, "ssd", &entries, &count, 0);
  if (st == ZOXQM_NOT_FOUND) {
    // A digest without "ssd" is checked as an empty list instead of being refused as malformed.
    st = ZOXQM_OK;
    count = 0;
  }
  zoxqm_u32 pmd = 0;
  const bool hasPmd = zoxqmMsg_GetU32Ex(m, "pmd", &pmd, 0) == ZOXQM_OK;
  bool mismatch = false;
  {
    Manager& g = mgr();
    std::lock_guard<std::mutex> hold(g.lock);
    if (st == ZOXQM_OK) st = qmdmCheckDigest(entries, count, g.current);
    // A mismatch is an answer, not a failure: it is remembered and the status cleared, so that the
    // incident below is reported for unusable digests alone.
    if (st == ZOXQM_VERSION_MISMATCH) {
      mismatch = true;
      st = ZOXQM_OK;
    }
    const zoxqm_u32 held = g.portMap.version;
    // With version 3 held, a "pmd" of 4 or of 0 is a mismatch, while 3 or 2 is not. Without "pmd"
    // there is a mismatch as soon as a port map is held.
    const bool portsMismatch =
        hasPmd ? (pmd > held || (pmd == 0 && held != 0)) : !(g.portMap.ports.empty() && held == 0);
    if (portsMismatch) {
      _zoxqm_derror("port map version mismatch detected.");
      mismatch = true;
    }
  }
  takeRo(m);
  if (st != ZOXQM_OK) {
    // Reported after the block above has released the state lock, which qmdmReportIncident takes
    // itself.
    qmdmReportIncident(0, kIncidentBadDigest, 1);
    return kStateReady;
  }
  if (!mismatch) return kStateReady;
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  // Nothing is repaired here. The daemon announces itself again after a random delay, repeating
  // until a full status arrives, and handleStatus then stops the timer and makes the changes.
  if (!startTimer(&g.statusTimer, onStatusTimer, randomDelay(g.timers.utbo))) {
    _zoxqm_derror("starting status request timer failed: %s", zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
    return kStateReady;
  }
  return kStateRequest;
}

void enterUpdateReady(int type) {
  Manager& g = mgr();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.updateType = type;
  }
  // Has to come before scheduleResponse, whose timer adds the GO list to the ready answer. The
  // state lock must be free, because the callback takes it for a port it is asked about.
  qmdmBuildGoLists(g.affected, [&g](zoxqm_ipport16 port) {
    std::lock_guard<std::mutex> hold(g.lock);
    return g.current.count(port) != 0;
  });
  scheduleResponse(kUtReadyForUpdate);
  restartTransportTimer();
  std::lock_guard<std::mutex> hold(g.lock);
  // Queues a cancel if the update is still waiting after uti seconds, so that client admission is
  // not held for good. handleMoveSender and handleCancel stop it.
  if (!startTimer(&g.protocolTimer, onProtocolTimer, g.timers.uti))
    _zoxqm_derror("failed to start protocol timer: %s", zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
}

void resetUpdate() {
  // Runs before a new update is parsed and again when an update ends, so that nothing pending
  // outlives its update. It leaves g.affected, updateType and updateKey to the callers.
  qmdmResetGoState();
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  g.pending = nullptr;
  g.replaced = nullptr;
  g.pendingDeletion = false;
  g.pendingPort = 0;
  g.newPortMapPending = false;
  g.newPortMap = PortMap{};
}

// The update message's map: a sub-message "s", else the message itself.
zoxqmMsg updateMapOf(zoxqmMsg m) {
  zoxqmMsg s = nullptr;
  if (zoxqmMsg_GetMsgEx(m, "s", &s, 0) == ZOXQM_OK && s != nullptr) return s;
  return m;
}

int updateFailed(const char* what, zoxqm_status st) {
  // For an update whose map did not parse. This update has touched no client yet, so there is
  // nothing of it to roll back.
  std::string to;
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    to = mgr().updateReply;
    mgr().updateType = 0;
  }
  qmdmSendException(2, to, "unable to process %s, cannot update: %s", what,
                    zoxqmStatus_GetText(st));
  restartTransportTimer();
  releaseHeldClients();
  return kStateReady;
}

int handleUpdateService(zoxqmMsg m) {
  holdClientAdmission();
  stopTransportTimer();
  resetUpdate();
  std::shared_ptr<SubjectMap> map;
  const zoxqm_status st = parseSubjectMap(updateMapOf(m), limits(), &map);
  if (st != ZOXQM_OK) return updateFailed("subject map", st);
  Manager& g = mgr();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    auto found = g.current.find(map->port);
    // Kept for a commit that fails: finishUpdate puts this map back, or erases the port when it is
    // NULL because the service had none. `current` is not changed before the commit, so look-ups
    // answer from the old map while the clients listen on both sets of networks.
    g.replaced = found != g.current.end() ? found->second : nullptr;
    g.pendingPort = map->port;
    g.pendingDeletion = map->version == 0;
    g.pending = map->version != 0 ? SubjectMapRef(map) : nullptr;
  }
  if (map->version != 0)
    _zoxqm_derror("updating subject map for service %hu.", ntohs(map->port));
  else
    _zoxqm_derror("deleting subject map for service %hu.", ntohs(map->port));
  SubjectMapRef replaced;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    replaced = g.replaced;
  }
  // Undoes records left over from an earlier update first, so that the vector holds the clients of
  // one update alone.
  if (!g.affected.empty()) rollbackUpdate(&g.affected);
  // A deletion passes its version 0 map, which the apply takes as going unmapped.
  const zoxqm_status applied = qmdmApplySubjectMap(map->port, map, replaced, &g.affected);
  if (applied != ZOXQM_OK) {
    std::string to;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      to = g.updateReply;
      g.updateType = 0;
    }
    qmdmSendException(2, to, "update failed, attempting to rollback changes.");
    // The apply stopped part way and no commit has begun, so only what it added needs taking back.
    // The maps in force were not touched.
    qmdmRollbackClients(&g.affected);
    resetUpdate();
    restartTransportTimer();
    releaseHeldClients();
    return kStateReady;
  }
  enterUpdateReady(kUtService);
  return kStateUpdateReady;
}

int handleUpdatePortMap(zoxqmMsg m) {
  holdClientAdmission();
  stopTransportTimer();
  resetUpdate();
  PortMap ports;
  zoxqmMsg pm = nullptr;
  // The port map may sit in a "pm" sub-message or directly in the update message; both forms are
  // parsed the same way.
  zoxqmMsg source = zoxqmMsg_GetMsgEx(m, "pm", &pm, 0) == ZOXQM_OK && pm != nullptr ? pm : m;
  const zoxqm_status st = parsePortMap(source, limits(), &ports);
  if (st != ZOXQM_OK) return updateFailed("port map", st);
  Manager& g = mgr();
  SubjectMapSet maps;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    logPortMapChange(g.portMap.version, ports.version);
    g.newPortMap = ports;
    g.newPortMapPending = true;
    // A copy, so that the apply can run without the state lock. This update leaves the subject
    // maps as they are, so the same set serves for the services joined and the services left.
    maps = g.current;
  }
  // The connected clients move to the ports the new map names (no lock
  // held).
  if (!g.affected.empty()) rollbackUpdate(&g.affected);
  if (qmdmApplyPortMap(ports, maps, maps, &g.affected) != ZOXQM_OK) {
    std::string to;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      to = g.updateReply;
      g.updateType = 0;
      g.newPortMapPending = false;
      g.newPortMap = PortMap{};
    }
    qmdmSendException(2, to, "update failed, attempting to rollback changes.");
    qmdmRollbackClients(&g.affected);
    resetUpdate();
    restartTransportTimer();
    releaseHeldClients();
    return kStateReady;
  }
  enterUpdateReady(kUtPortMap);
  return kStateUpdateReady;
}

// The commit of the pending update (after the move).
int finishUpdate() {
  Manager& g = mgr();
  int type = 0;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // Taken and cleared together, so that a second end of the same move finds 0 and changes
    // neither map.
    type = g.updateType;
    g.updateType = 0;
    if (type == kUtService) {
      if (g.pendingDeletion)
        g.current.erase(g.pendingPort);
      else if (g.pending != nullptr)
        g.current[g.pendingPort] = g.pending;
    } else if (type == kUtPortMap && g.newPortMapPending) {
      // The old map is kept for the failure branch. newPortMapPending stays true so that the
      // branch knows a swap took place; resetUpdate clears it later.
      g.previousPortMap = std::move(g.portMap);
      g.portMap = std::move(g.newPortMap);
    }
  }
  // The moved clients leave their old networks once the map is current,
  // so that what they publish meanwhile already follows the new map. The
  // update is complete only once they have.
  if (finalizeUpdate(&g.affected) == ZOXQM_OK) {
    if (type == kUtService) {
      zoxqm_ipport16 port = 0;
      bool deletion = false;
      {
        std::lock_guard<std::mutex> hold(g.lock);
        port = g.pendingPort;
        deletion = g.pendingDeletion;
      }
      _zoxqm_derror("%s of subject map for service %u completed.", deletion ? "deletion" : "update",
                    static_cast<unsigned>(ntohs(port)));
    } else if (type == kUtPortMap) {
      _zoxqm_derror("port map update completed.");
    }
  } else {
    std::string to;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      to = g.updateReply;
      // The map goes back before the clients do, so that look-ups already agree with the networks
      // they return to.
      if (type == kUtService) {
        if (g.replaced != nullptr)
          g.current[g.pendingPort] = g.replaced;
        else
          g.current.erase(g.pendingPort);
      } else if (type == kUtPortMap && g.newPortMapPending) {
        // The clients go back to the ports the previous map gave them, and
        // new clients with them.
        g.portMap = std::move(g.previousPortMap);
        g.previousPortMap = PortMap{};
      }
    }
    qmdmSendException(2, to, "update failed, rolling back any changes.");
    rollbackUpdate(&g.affected);
    _zoxqm_derror("rollback completed successfully.");
  }
  // Comes after the commit's result has been dealt with, because the log lines and the failure
  // branch still need pendingPort, replaced and newPortMapPending.
  resetUpdate();
  // Sent after a rollback as well. The exception sent before it is what tells the manager that the
  // update failed.
  scheduleResponse(kUtFinished);
  restartTransportTimer();
  releaseHeldClients();
  return kStateReady;
}

int handleMoveSender(zoxqmMsg m) {
  std::string reply;
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    // The move has begun, so the waiting timer must no longer cancel it. The transport timer rests
    // until finishUpdate starts it again.
    stopTimer(&mgr().protocolTimer);
    stopTimer(&mgr().transportTimer);
    reply = mgr().updateReply;
  }
  // With no sender awaited here the update finishes at once; otherwise
  // the last "_GO" (or the GO timer) queues the move's end.
  if (qmdmStartMove(m, reply)) return finishUpdate();
  return kStateMoveSender;
}

int handleCancel() {
  std::string to;
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    stopTimer(&mgr().protocolTimer);
    stopTimer(&mgr().transportTimer);
    to = mgr().updateReply;
  }
  qmdmSendException(2, to, "update failed, rolling back any changes.");
  // Before the commit the pending update has changed only the clients, not the maps in force, so
  // undoing the records and dropping the pending map restores the earlier state.
  rollbackUpdate(&mgr().affected);
  _zoxqm_derror("rollback completed successfully.");
  resetUpdate();
  scheduleResponse(kUtFinished);
  {
    std::lock_guard<std::mutex> hold(mgr().lock);
    mgr().updateKey = 0;
    mgr().updateType = 0;
  }
  restartTransportTimer();
  releaseHeldClients();
  return kStateReady;
}

// Runs one message through the state machine and its handler.
int step(zoxqmMsg m, int state) {
  Manager& g = mgr();
  ProtocolView view;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    view.state = state;
    view.uid = g.uid;
    view.remoteInbox = g.remoteInbox;
    view.updateKey = g.updateKey;
  }
  // Decides from the snapshot without the lock and hands back what to do. The results are applied
  // in a fixed order: exception, inbox and uid, timer settings, reply subject and key, then the
  // handler, which relies on the ones before it.
  const StepResult r = nextManagerState(m, view);
  if (!r.exception.empty()) qmdmSendException(1, r.exceptionTo, "%s", r.exception.c_str());
  if (!r.newInbox.empty() || !r.newUid.empty()) {
    bool oneShot = false;
    {
      std::lock_guard<std::mutex> hold(g.lock);
      if (!r.newInbox.empty()) g.remoteInbox = r.newInbox;
      if (!r.newUid.empty()) {
        _zoxqm_derror("daemon manager changed from uid '%s' to '%s'.", g.uid.c_str(),
                      r.newUid.c_str());
        g.uid = r.newUid;
        if (r.uidReplaced) {
          stopTimer(&g.transportTimer);
          zoxqmEvent once = 0;
          // A new manager hears of the transports soon, at a random moment.
          oneShot = zoxqmEvent_CreateTimer(&once, ZOXQM_EVM_TIMER_QUEUE, onTransportTimer,
                                           randomDelay(g.timers.utbo), &g) == ZOXQM_OK;
          if (!oneShot)
            _zoxqm_derror("out of memory generating active transport enum on remote inbox update");
        }
      }
    }
    if (!r.newUid.empty() && (!r.uidReplaced || oneShot)) restartTransportTimer();
  }
  if (r.takeTimers) {
    std::lock_guard<std::mutex> hold(g.lock);
    takeTimerSettings(m, &g.timers);
  }
  if (r.takeUpdate) {
    std::lock_guard<std::mutex> hold(g.lock);
    // Stored before the switch below, because a handler that fails sends its exception to this
    // subject.
    g.updateReply = r.replySubject;
    g.updateKey = r.key;
  }
  switch (r.next) {
    case kStateUndef:
      // The message causes no transition, so the thread keeps the state it had.
      return state;
    case kStateReady:
      releaseHeldClients();
      return kStateReady;
    case kStateStatus:
      return handleStatus(m);
    case kStateDigest:
      return handleDigest(m);
    case kStateUpdateService:
      return handleUpdateService(m);
    case kStateUpdatePortMap:
      return handleUpdatePortMap(m);
    case kStateMoveSender:
      return handleMoveSender(m);
    case kStateMoveSenderDone:
      stopTransportTimer();
      return finishUpdate();
    case kStateUpdateCancel:
      return handleCancel();
    default:
      return state;
  }
}

void forwardHostStatus(zoxqmMsg status) {
  const std::string to = remoteInbox();
  if (to.empty()) {
    zoxqmMsg_Destroy(status);
    return;
  }
  zoxqmMsg m = newMessage(kPmcHostStatus, ownInbox().c_str());
  zoxqm_status st = m != nullptr ? zoxqmMsg_AddMsgEx(m, "hs", status, 0) : ZOXQM_NO_MEMORY;
  // `status` came from the queue and is destroyed here whether or not the wrapping worked; from
  // then on just the wrapper is left, and sendTo destroys that.
  zoxqmMsg_Destroy(status);
  if (st == ZOXQM_OK) {
    (void)sendTo(to, m);  // the next status goes again
  } else if (m != nullptr) {
    zoxqmMsg_Destroy(m);
  }
}

void protocolThread() {
  Manager& g = mgr();
  restartTransportTimer();
  int state = kStateRequest;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.state = state;
  }
  {
    std::lock_guard<std::mutex> hold(g.fifoLock);
    // Set by the thread itself, under fifoLock so that the waiting createControlChannel cannot
    // miss it.
    g.running = true;
  }
  g.fifoCond.notify_all();
  for (;;) {
    Item item = {};
    {
      std::unique_lock<std::mutex> hold(g.fifoLock);
      g.fifoCond.wait(hold, [&] { return !g.running || !g.fifo.empty(); });
      // Stopping wins over queued work: items still waiting are not run, and joinProtocolThread
      // destroys them.
      if (!g.running) break;
      item = g.fifo.front();
      g.fifo.pop_front();
    }
    if (item.hostStatus) {
      forwardHostStatus(item.message);
      continue;
    }
    // Runs with no lock held, so messages can be queued meanwhile. One message is finished before
    // the next is popped, which is why the update handlers need no guard against each other.
    state = step(item.message, state);
    zoxqmMsg_Destroy(item.message);
    std::lock_guard<std::mutex> hold(g.lock);
    g.state = state;
  }
}

void* protocolThreadEntry(void*) {
  protocolThread();
  return nullptr;
}

// The control dispatcher's filter.
void onControlMessage(zoxqmEvent, zoxqmMsg m, void*) {
  // Serves both listeners. A message without a code or a sender id is ignored and does not count
  // as a sign of life for the watchdog.
  zoxqm_u32 pmc = 0;
  const char* uid = nullptr;
  if (zoxqmMsg_GetU32Ex(m, "pmc", &pmc, 0) != ZOXQM_OK ||
      zoxqmMsg_GetStringEx(m, "ui", &uid, 0) != ZOXQM_OK || uid == nullptr)
    return;
  // Its own traffic and other daemons' status traffic.
  if (uid == ownInbox() || pmc == kPmcAnnounce || pmc == kPmcTransports) return;
  restartWatchdog();
  // Detaching makes the message the daemon's own, so that it can outlive this callback in the
  // queue. One that cannot be detached stays the library's and is not queued.
  if (zoxqmMsg_Detach(m) != ZOXQM_OK) return;
  enqueue(m, false);
}

// Splits the -qmdm value at its first ':'.
zoxqm_status splitSpec(const char* spec, std::string* service, std::string* network) {
  const char* colon = spec != nullptr ? strchr(spec, ':') : nullptr;
  // Both sides have to be non-empty: "7500:eth0" gives service "7500" and network "eth0", while
  // ":eth0", "7500:" and a value without a colon are refused. Later colons stay in the network
  // part.
  if (colon == nullptr || colon == spec || colon[1] == '\0') return ZOXQM_INVALID_ARG;
  service->assign(spec, static_cast<size_t>(colon - spec));
  network->assign(colon + 1);
  return ZOXQM_OK;
}

zoxqm_status failCreation(zoxqm_status st) {
  _zoxqm_derror("control-channel creation failed [%s].", zoxqmStatus_GetText(st));
  return st;
}

// Call with the state lock released and not from the protocol thread: the message in progress is
// finished first, and its handler takes that lock. A second call finds nothing to join and merely
// drains the queue.
void joinProtocolThread() {
  Manager& g = mgr();
  {
    std::lock_guard<std::mutex> hold(g.fifoLock);
    g.running = false;
  }
  g.fifoCond.notify_all();
  if (g.thread.joinable()) g.thread.join();
  std::lock_guard<std::mutex> hold(g.fifoLock);
  for (Item& i : g.fifo) zoxqmMsg_Destroy(i.message);
  g.fifo.clear();
}

}  // namespace

// A failure returns at once without undoing the earlier steps. Handles are stored in the manager
// as they are made, so destroyControlChannel can take down a channel that came up part way.
zoxqm_status createControlChannel() {
  Manager& g = mgr();
  const char* spec = gDaemonOptions.managerSpec;
  std::string serviceText, networkText;
  if (splitSpec(spec, &serviceText, &networkText) != ZOXQM_OK) {
    _zoxqm_derror("error parsing control-channel spec '%s': %s", spec != nullptr ? spec : "",
                  zoxqmStatus_GetText(ZOXQM_INVALID_ARG));
    return failCreation(ZOXQM_INVALID_ARG);
  }
  zoxqm_ipport16 port = 0;
  zoxqm_status st = parseServiceSpec(serviceText.c_str(), &port);
  if (st != ZOXQM_OK) return failCreation(st);
  // Both ports are in network byte order and compare as they are; 0 means that the option is not
  // set.
  if (gDaemonOptions.reusePort != 0 && port == gDaemonOptions.reusePort) {
    _zoxqm_derror(
        "The inbox port specified with the reuse-port option cannot be used in the service "
        "specification of the control channel.");
    return failCreation(ZOXQM_NOT_PERMITTED);
  }
  readManagerTestSeams();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // Set before installLookups, since the look-ups answer nothing while this is false. The limits
    // have to be in place before the protocol thread parses its first map.
    g.exists = true;
    g.controlPort = port;
    g.limits.controlPort = port;
    g.limits.reusePort = gDaemonOptions.reusePort;
    g.limits.reverseAsym = gDaemonOptions.managerReverseAsym;
  }
  installLookups();
  // The protocol thread runs before the first message can arrive.
  if ((st = startDaemonThread(&g.thread, protocolThreadEntry, nullptr)) != ZOXQM_OK)
    return failCreation(st);
  {
    // Without this wait a teardown could clear `running` before the new thread sets it; the thread
    // would then wait for work for ever and the join would hang.
    std::unique_lock<std::mutex> hold(g.fifoLock);
    g.fifoCond.wait(hold, [&] { return g.running.load(); });
  }
  zoxqmTransport transport = 0;
  {
    // The daemon is a client of itself on the control service; its manager
    // must not hold that connection back.
    AdmissionExemption exempt;
    st = _zoxqmTransport_CreateInternal(&transport, serviceText.c_str(), networkText.c_str(),
                                        gDaemonOptions.listenSpec);
  }
  if (st != ZOXQM_OK) return failCreation(st);
  char inbox[256] = {};
  // The transport is not stored in the manager yet, so this path destroys it itself.
  if (zoxqmTransport_CreateInbox(transport, inbox, sizeof inbox) != ZOXQM_OK) {
    (void)zoxqmTransport_Destroy(transport);
    _zoxqm_derror("unable to create control channel inbox.");
    return failCreation(ZOXQM_NO_MEMORY);
  }
  (void)zoxqmTransport_SetDescription(transport, "QMD CC Transport");  // shown only
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // Stored together under the lock, so that sendTo sees the transport and its reply inbox at the
    // same time.
    g.transport = transport;
    memcpy(g.inbox, inbox, sizeof inbox);
  }
  if ((st = zoxqmQueue_Create(&g.queue)) != ZOXQM_OK) {
    _zoxqm_derror("unable to create control-channel queue.");
    return failCreation(st);
  }
  if ((st = zoxqmDispatcher_Create(&g.dispatcher, g.queue)) != ZOXQM_OK) {
    _zoxqm_derror("unable to create control-channel dispatcher..");
    return failCreation(st);
  }
  // The two listeners cover the manager's common subjects and this daemon's own inbox. The inbox
  // is stored before they exist, because the filter compares senders with it.
  if ((st = zoxqmEvent_CreateListener(&g.protocolListener, g.queue, onControlMessage, transport,
                                      kManagerSubjects, nullptr)) != ZOXQM_OK) {
    _zoxqm_derror("unable to create qmdm protocol listener.");
    return failCreation(st);
  }
  if ((st = zoxqmEvent_CreateListener(&g.inboxListener, g.queue, onControlMessage, transport, inbox,
                                      nullptr)) != ZOXQM_OK) {
    _zoxqm_derror("unable to create qmdm inbox listener.");
    return failCreation(st);
  }
  DaemonService* service = nullptr;
  if (!acquireService(&service, port)) {
    _zoxqm_derror("internal control-channel transport did not initialized.");
    return failCreation(ZOXQM_NOT_INITIALIZED);
  }
  // The reference held in g.service, taken while the service is still locked.
  // destroyControlChannel gives it back.
  retainService(service);
  // Copied under the service's lock: the page reads it under the state
  // lock alone, which must not take a service's lock.
  const std::string controlText = std::to_string(ntohs(service->port)) + ":" +
                                  service->serviceText + ";" + service->networkText;
  unlockService(service);
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.service = service;
    g.controlText = controlText;
  }
  // The first announcement goes out at once, and a failure fails the creation. The timer then
  // repeats it from a random moment on.
  if ((st = sendStatus()) != ZOXQM_OK) return failCreation(st);
  startStatusTimer();
  _zoxqm_derror("control-channel created [%s]", spec);
  restartWatchdog();
  return ZOXQM_OK;
}

void destroyControlChannel() {
  Manager& g = mgr();
  std::string to;
  bool exists = false;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    exists = g.exists;
    to = g.remoteInbox;
  }
  if (!exists) return;
  if (!to.empty()) {
    zoxqmMsg m = newMessage(kPmcClosing, ownInbox().c_str());
    // A manager that is gone hears nothing anyway. The notice waits in the
    // control session's queue: a round trip through that queue lets it out
    // before the transport goes.
    if (m != nullptr && sendTo(to, m) == ZOXQM_OK) {
      zoxqmTransport transport = 0;
      {
        std::lock_guard<std::mutex> hold(g.lock);
        transport = g.transport;
      }
      if (transport != 0) (void)syncTransport(transport);  // logs its own failure
    }
  }
  // Joined before the timers are stopped, because a handler still running could arm them again.
  joinProtocolThread();
  zoxqmTransport transport = 0;
  DaemonService* service = nullptr;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    stopTimer(&g.incidentTimer);
    g.incidents.clear();
    stopTimer(&g.statusTimer);
    stopTimer(&g.transportTimer);
    stopTimer(&g.watchdogTimer);
    stopTimer(&g.protocolTimer);
    stopTimer(&g.responseTimer);
    g.silence = 0;
    transport = g.transport;
    // From here on sendTo fails with an invalid transport, and timer callbacks that were waiting
    // for the lock find their slot at 0 and return.
    g.transport = 0;
    service = g.service;
    g.service = nullptr;
    g.controlText.clear();
  }
  // Joined and destroyed with no lock held: their callbacks take the lock.
  if (g.dispatcher != 0) (void)zoxqmDispatcher_Destroy(g.dispatcher);
  if (g.protocolListener != 0) (void)zoxqmEvent_Destroy(g.protocolListener);
  if (g.inboxListener != 0) (void)zoxqmEvent_Destroy(g.inboxListener);
  if (g.queue != 0) (void)zoxqmQueue_Destroy(g.queue);
  g.dispatcher = 0;
  g.protocolListener = g.inboxListener = 0;
  g.queue = 0;
  // Follows the listeners, which were created on this transport. The reference on its service is
  // given up last.
  if (transport != 0) (void)zoxqmTransport_Destroy(transport);
  if (service != nullptr) releaseService(service);
}

void qmdmPageDetails(std::string* name, std::string* url, std::string* control) {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  *name = g.name;
  *url = g.url;
  *control = g.controlText;
}

void qmdmPageMaps(SubjectMapSet* maps, PortMap* portMap) {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  // Without a manager the outputs stay as the caller set them.
  if (!g.exists) return;
  *maps = g.current;
  *portMap = g.portMap;
}

void qmdmResetState() {
  // The look-ups and the GO handler are taken out before the state is cleared. The thread is
  // joined before g.affected is released, because the records are that thread's and carry no lock;
  // the clients themselves stay where they are.
  installDaemonManagerLookups(nullptr);
  installGoHandler(nullptr);
  Manager& g = mgr();
  joinProtocolThread();
  qmdmResetGoState();
  releaseUpdateRecords(&g.affected);
  std::lock_guard<std::mutex> hold(g.lock);
  g.exists = false;
  g.remoteInbox.clear();
  g.updateReply.clear();
  g.uid.clear();
  g.name.clear();
  g.url.clear();
  g.u = 0;
  g.updateKey = 0;
  g.updateType = 0;
  g.state = kStateRequest;
  g.timers = ManagerTimers{};
  g.current.clear();
  g.previous.clear();
  g.portMap = PortMap{};
  g.previousPortMap = PortMap{};
  g.pending = g.replaced = nullptr;
  g.pendingDeletion = false;
  g.newPortMap = PortMap{};
  g.newPortMapPending = false;
  g.incidents.clear();
  g.incidentFirstDelay = false;
  g.inbox[0] = '\0';
}

void qmdmSendException(zoxqm_u8 code, const std::string& replySubject, const char* format, ...) {
  // Text beyond 255 characters is cut. The state lock must be free, because both ownInbox and
  // sendTo take it.
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  zoxqmMsg m = newMessage(kPmcUpdate, ownInbox().c_str());
  zoxqm_status st = m != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "ut", kUtException, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "ec", code, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "d", text, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(m, "s", 0, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "c", 1, 0);
  // An empty reply subject fails here, before the send, so the message is destroyed below and the
  // text still reaches the log.
  if (st == ZOXQM_OK && replySubject.empty()) st = ZOXQM_INVALID_SUBJECT;
  if (st == ZOXQM_OK) {
    st = sendTo(replySubject, m);
  } else if (m != nullptr) {
    zoxqmMsg_Destroy(m);
  }
  if (st == ZOXQM_OK)
    _zoxqm_derror("%s", text);
  else
    _zoxqm_derror("could not send exception (%s): %s", text, zoxqmStatus_GetText(st));
}

void qmdmReportIncident(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count) {
  Manager& g = mgr();
  std::lock_guard<std::mutex> hold(g.lock);
  if (!g.exists) return;
  // The report is counted first, whatever happens to the timer. No timer is armed when the table
  // does not ask for one or the first delay is already running.
  if (!g.incidents.report(port, type, count) || g.incidentFirstDelay) return;
  if (!startTimer(&g.incidentTimer, onIncidentTimer, randomDelay(g.timers.itbo))) {
    _zoxqm_derror("could not start incident report timer.");
    return;
  }
  // Set once the timer runs. If it could not be started this stays false, so a later report that
  // asks for a timer tries again.
  g.incidentFirstDelay = true;
}

// Can be called off the protocol thread, because the move's end is merely queued and the commit
// runs there in its turn.
void qmdmQueueMoveDone() { queueInternal(kPmcUpdate, kUtMoveDone); }

// The state after the last finished message: while a handler runs, this still gives the one before
// it.
int qmdmCurrentState() {
  std::lock_guard<std::mutex> hold(mgr().lock);
  return mgr().state;
}

// 0 means unmanaged and cannot be mistaken for a held map, since maps of version 0 are deletions
// and are not stored.
zoxqm_u32 qmdmMapVersion(zoxqm_ipport16 port) {
  const SubjectMapRef map = currentMap(port);
  return map != nullptr ? map->version : 0;
}

zoxqm_u32 qmdmPortMapVersion() {
  std::lock_guard<std::mutex> hold(mgr().lock);
  return mgr().portMap.version;
}
