// The cache program: command line, start-up, running and idle, the
// fault-tolerance group, the advisories it watches and the stop.
#include <netdb.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libqm/platform/derror.h"
#include "qmcache/cache.h"
#include "qmcache/cache_http.h"
#include "qmcache/cache_xml.h"
#include "qmd/process/options.h"
#include "qmd/process/stop.h"
#include "qmd/secure/cert_holder.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

// State shared by the callbacks, the start and the stop below. The daemon and timer handlers take
// its recursive mu before they touch connected or dirty. A handle of 0 means there is nothing to
// destroy, which is what lets the teardown functions run after a partial start or twice in a row.
CacheState gCache;

namespace {

constexpr const char* kUsageLines[] = {
    "-sync  <n>               The number of seconds between syncs (default=0, 'sync-on-write')",
    "-http  <port>            Port number to use for http interface",
    "-http-only               Don't use https interface (overrides -https)",
    "-https <port>            Port number to use for https interface",
    "-https-only              Don't use http interface (overrides -http)",
    "-no-http                 Don't use http/https interface (overrides all http/https options)",
    "-idle                    Start up in idle mode",
    "-memory-only             Do not store message data in store file",
    "-merge (deep|shallow)    Specify how submessages should be merged",
};

constexpr const char* kIdleLine = "qmcache idle - not listening to any subjects";

// The text pointers refer into argv and are not copies; argv lasts as long as the process, so they
// need no owner.
struct Options {
  const char* store = nullptr;
  // Seconds; at 0 cacheGoRunning creates no sync timer.
  int sync = 0;
  const char* http = nullptr;  // "7581", falling back to a free port
  const char* https = nullptr;
  bool httpOnly = false;
  bool httpsOnly = false;
  bool noHttp = false;
  bool idle = false;
  bool memoryOnly = false;
  bool deepMerge = false;
  // Set by either -merge value; without it cacheMain prints the warning about the default merge
  // mode.
  bool mergeGiven = false;
};

// Never returns, so callers may use a value right after the check that led here, such as next once
// it was found not to be null.
[[noreturn]] void usage(const char* program) {
  fprintf(stderr, "\nUsage:  %s -store <persistent filename> [option]... \n", program);
  fprintf(stderr, "  Where option is one of the following:\n");
  for (const char* line : kUsageLines) fprintf(stderr, "    %s\n", line);
  exit(1);
}

// A whole number of seconds, not negative.
bool syncValue(const char* text, int* out) {
  // Without this test an empty text would pass as 0, because strtol would stop at once on the
  // terminating NUL.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // Trailing characters ("12x") and negative numbers are refused. The limit of 31536000 fits an
  // int, so the cast loses nothing, and a number too large for long is clamped by strtol to
  // LONG_MAX and refused here as well.
  if (*end != '\0' || v < 0 || v > 86400 * 365) return false;
  *out = static_cast<int>(v);
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  const char* program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Null at the last argument; each option that takes a value has to deal with that case.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-store") {
      if (next == nullptr) usage(program);
      o.store = next;
      ++i;
    } else if (a == "-sync") {
      if (!syncValue(next, &o.sync)) usage(program);
      ++i;
    } else if (a == "-merge") {
      if (next == nullptr) usage(program);
      if (strcmp(next, "deep") == 0)
        o.deepMerge = true;
      else if (strcmp(next, "shallow") != 0)
        usage(program);
      o.mergeGiven = true;
      ++i;
    } else if (a == "-http" || a == "-https") {
      // A missing value leaves the default.
      if (next != nullptr && next[0] != '-') {
        (a == "-http" ? o.http : o.https) = next;
        ++i;
      }
    } else if (a == "-http-only") {
      o.httpOnly = true;
    } else if (a == "-https-only") {
      o.httpsOnly = true;
    } else if (a == "-no-http") {
      o.noHttp = true;
    } else if (a == "-idle") {
      o.idle = true;
    } else if (a == "-memory-only") {
      o.memoryOnly = true;
    } else {
      usage(program);
    }
  }
  // Checked after the loop because -store may stand anywhere among the options.
  if (o.store == nullptr) usage(program);
  return o;
}

// For messages only: the transport calls get a null pointer for an empty text, not the word
// "default".
std::string orDefault(const std::string& v) { return v.empty() ? "default" : v; }

// --- Advisories ------------------------------------------------------------

void onSlowConsumer(zoxqmEvent, zoxqmMsg, void*) {
  _zoxqm_derror("Data is arriving faster than it can be processed.");
}

// The closure is the text column of kAdvisories and names the direction and kind of traffic. An
// advisory without a host, or without a 32-bit integer "lost" field, is dropped without a log
// line.
void onDataLoss(zoxqmEvent, zoxqmMsg msg, void* closure) {
  const char* host = nullptr;
  zoxqm_u32 lost = 0;
  zoxqmMsgField field;
  if (zoxqmMsg_GetStringEx(msg, "host", &host, 0) != ZOXQM_OK || host == nullptr) return;
  if (zoxqmMsg_GetFieldEx(msg, "lost", &field, 0) != ZOXQM_OK) return;
  // The count is accepted signed or unsigned and printed unsigned, so an I32 of 5 and a U32 of 5
  // read the same.
  switch (field.type) {
    case ZOXQMMSG_TYPE_U32:
      lost = field.data.u32;
      break;
    case ZOXQMMSG_TYPE_I32:
      lost = static_cast<zoxqm_u32>(field.data.i32);
      break;
    default:
      return;
  }
  _zoxqm_derror("%u (cumulative) %s messages to/from host %s have been lost.", lost,
                static_cast<const char*>(closure), host);
}

// Acts on the change from connected to disconnected, so a repeated advisory logs nothing. With a
// sync interval set, unsaved changes are written now and do not wait for the next timer tick.
void onDaemonExit(zoxqmEvent, zoxqmMsg, void*) {
  bool sync = false;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    if (!gCache.connected) return;
    gCache.connected = false;
    // Decided under mu but carried out after its release, so this function does not hold the lock
    // across the store write.
    sync = gCache.syncInterval > 0 && gCache.dirty;
  }
  _zoxqm_derror("The Velmoranza daemon has exited, awaiting its return.");
  if (sync) cacheSyncStore();
}

void onDaemonBack(zoxqmEvent, zoxqmMsg, void*) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  // cacheGoRunning already sets connected, so the reconnect message appears only after an exit was
  // noted by onDaemonExit.
  if (gCache.connected) return;
  _zoxqm_derror("Reconnected to the daemon, execution continues.");
  gCache.connected = true;
}

// A tick with no changes pending leaves the store alone. As in onDaemonExit, the flag is read
// under mu and the write follows outside it.
void onSyncTimer(zoxqmEvent, zoxqmMsg, void*) {
  bool dirty = false;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    dirty = gCache.dirty;
  }
  if (dirty) cacheSyncStore();
}

// One listener to create: text is handed to the callback as its closure and is null for callbacks
// that ignore it.
struct Advisory {
  const char* subject;
  zoxqmEventCallback callback;
  const char* text;
};

// cacheGoRunning creates one listener per row, so a new advisory needs just a row and a callback.
// The texts are string literals and so outlive the listeners that point to them.
const Advisory kAdvisories[] = {
    {"_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", onSlowConsumer, nullptr},
    {"_QM.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", onDataLoss, "in-bound point-to-point"},
    {"_QM.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", onDataLoss, "in-bound broadcast"},
    {"_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", onDataLoss, "outbound point-to-point"},
    {"_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", onDataLoss, "outbound broadcast"},
    {"_QM.WARN.SYSTEM.QMD.DISCONNECTED", onDaemonExit, nullptr},
    {"_QM.INFO.SYSTEM.QMD.CONNECTED", onDaemonBack, nullptr},
};

// Other actions leave ftActive as it was. The member is created on the default queue, which the
// loop in cacheMain dispatches.
void onMember(zoxqmftMember, const char*, zoxqmftAction action, void*) {
  if (action == ZOXQMFT_ACTIVATE) {
    gCache.ftActive = true;
    _zoxqm_derror("Fault Tolerance Active");
  } else if (action == ZOXQMFT_DEACTIVATE) {
    gCache.ftActive = false;
    _zoxqm_derror("Fault Tolerance Deactivated");
  }
}

void destroyAdvisories() {
  for (zoxqmEvent e : gCache.advisories) (void)zoxqmEvent_Destroy(e);  // gone ids need nothing
  // Emptied so that a cacheShutdown after cacheGoIdle does not destroy the same ids again.
  gCache.advisories.clear();
}

// Each dispatcher goes before the queue it serves. The handles are zeroed at the end, so a second
// call does nothing; cacheStartQueues relies on the zero checks when it fails halfway.
void destroyDispatchers() {
  if (gCache.updateDispatcher != 0) (void)zoxqmDispatcher_Destroy(gCache.updateDispatcher);
  if (gCache.requestDispatcher != 0) (void)zoxqmDispatcher_Destroy(gCache.requestDispatcher);
  if (gCache.updateQueue != 0) (void)zoxqmQueue_Destroy(gCache.updateQueue);
  if (gCache.requestQueue != 0) (void)zoxqmQueue_Destroy(gCache.requestQueue);
  gCache.updateDispatcher = gCache.requestDispatcher = 0;
  gCache.updateQueue = gCache.requestQueue = 0;
}

// Nothing to do here: the loop in cacheMain polls stopRequested() and does the shutdown itself.
void onStop() {}

}  // namespace

// Each step runs only if the one before it succeeded, and the first failure is the status
// returned. If the request queue cannot be created, for example, the update queue and its
// dispatcher are destroyed again.
zoxqm_status cacheStartQueues() {
  zoxqm_status s = zoxqmQueue_Create(&gCache.updateQueue);
  if (s == ZOXQM_OK) s = zoxqmDispatcher_Create(&gCache.updateDispatcher, gCache.updateQueue);
  if (s == ZOXQM_OK) s = zoxqmQueue_Create(&gCache.requestQueue);
  if (s == ZOXQM_OK) s = zoxqmDispatcher_Create(&gCache.requestDispatcher, gCache.requestQueue);
  if (s != ZOXQM_OK) destroyDispatchers();
  return s;
}

void cacheStopQueues() { destroyDispatchers(); }

void cacheLogServiceParameters() {
  const CacheParams& p = gCache.params;
  _zoxqm_derror("Service parameters: (service %s, network %s, daemon %s)",
                orDefault(p.text(CacheParams::kService)).c_str(),
                orDefault(p.text(CacheParams::kNetwork)).c_str(),
                orDefault(p.text(CacheParams::kDaemon)).c_str());
}

void cacheLogFaultToleranceParameters() {
  const CacheParams& p = gCache.params;
  if (!p.ftEnabled()) {
    _zoxqm_derror("Fault tolerance not enabled.");
    return;
  }
  _zoxqm_derror("Fault tolerance parameters: (ftservice %s, ftnetwork %s, ftgroupname %s)",
                orDefault(p.text(CacheParams::kFtService)).c_str(),
                orDefault(p.text(CacheParams::kFtNetwork)).c_str(),
                orDefault(p.text(CacheParams::kFtGroup)).c_str());
  _zoxqm_derror("Weight %d, hb-interval %f, act-interval %f", p.ftWeight(), p.heartbeat(),
                p.activation());
}

// Creates a transport of its own for the group and then the member on it. On failure the message
// is both logged and left in errBuf, what was created here is undone and the handles are 0, so a
// following cacheGoIdle finds nothing to leave.
zoxqm_status cacheJoinFaultTolerance(char* errBuf, size_t size) {
  CacheParams& p = gCache.params;
  // The fill-ins go into gCache.params itself, so cacheLogFaultToleranceParameters later shows
  // 7504 and not "default". An empty ftnetwork takes over the main network; if that is empty too,
  // it stays empty and becomes a null pointer below.
  if (p.text(CacheParams::kFtService).empty()) p.setText(CacheParams::kFtService, "7504");
  if (p.text(CacheParams::kFtNetwork).empty() && !p.text(CacheParams::kNetwork).empty())
    p.setText(CacheParams::kFtNetwork, p.text(CacheParams::kNetwork));
  const std::string service = p.text(CacheParams::kFtService);
  const std::string network = p.text(CacheParams::kFtNetwork);
  const std::string daemon = p.text(CacheParams::kDaemon);
  zoxqm_status s = zoxqmTransport_Create(&gCache.ftTransport, service.c_str(),
                                         network.empty() ? nullptr : network.c_str(),
                                         daemon.empty() ? nullptr : daemon.c_str());
  if (s != ZOXQM_OK) {
    gCache.ftTransport = 0;
    snprintf(errBuf, size,
             "Failed to initialize session for fault tolerance (ftservice %s, ftnetwork %s, "
             "daemon %s)--%s",
             orDefault(service).c_str(), orDefault(network).c_str(), orDefault(daemon).c_str(),
             zoxqmStatus_GetText(s));
    _zoxqm_derror("%s", errBuf);
    return s;
  }
  (void)zoxqmTransport_SetDescription(gCache.ftTransport,
                                      "Current Value Cache - Fault Tolerance Transport");
  const std::string group = p.text(CacheParams::kFtGroup);
  // Joining does not make this process active: ftActive waits for ZOXQMFT_ACTIVATE to reach
  // onMember.
  s = zoxqmftMember_Create(&gCache.member, ZOXQM_DEFAULT_QUEUE, onMember, gCache.ftTransport,
                           group.c_str(), p.ftWeight(), 1, p.heartbeat(), 0.0, p.activation(),
                           nullptr);
  if (s != ZOXQM_OK) {
    gCache.member = 0;
    snprintf(errBuf, size, "Failed to join %s fault tolerance group - %s", group.c_str(),
             zoxqmStatus_GetText(s));
    _zoxqm_derror("%s", errBuf);
    _zoxqm_derror("Weight %d, hb-interval %f, act-interval %f", p.ftWeight(), p.heartbeat(),
                  p.activation());
    (void)zoxqmTransport_Destroy(gCache.ftTransport);  // its only user failed
    gCache.ftTransport = 0;
    return s;
  }
  _zoxqm_derror("Joining %s fault tolerance group - not yet active", group.c_str());
  return ZOXQM_OK;
}

// The member goes before the transport it was created on. A failed destroy is logged and its
// handle still zeroed, so the teardown carries on and a repeated call is harmless.
void cacheLeaveFaultTolerance() {
  if (gCache.member != 0) {
    const zoxqm_status s = zoxqmftMember_Destroy(gCache.member);
    if (s != ZOXQM_OK)
      _zoxqm_derror("Failed to destroy fault tolerance group id (%s)", zoxqmStatus_GetText(s));
    gCache.member = 0;
  }
  if (gCache.ftTransport != 0) {
    const zoxqm_status s = zoxqmTransport_Destroy(gCache.ftTransport);
    if (s != ZOXQM_OK)
      _zoxqm_derror("Failed to destroy fault tolerance transport (%s)", zoxqmStatus_GetText(s));
    gCache.ftTransport = 0;
  }
  // Cleared directly, without relying on a deactivate call from a member that no longer exists.
  gCache.ftActive = false;
}

// Brings the cache up in order: transport, group membership, entries, advisory listeners, sync
// timer. A failure of the transport leaves gCache untouched; a later one, except the timer's, is
// undone through cacheGoIdle. The cause is left in errBuf for the caller to report.
zoxqm_status cacheGoRunning(char* errBuf, size_t size) {
  const CacheParams& p = gCache.params;
  const std::string service = p.text(CacheParams::kService);
  const std::string network = p.text(CacheParams::kNetwork);
  const std::string daemon = p.text(CacheParams::kDaemon);
  // Kept local until creation succeeds, so gCache.transport does not hold a failed handle.
  zoxqmTransport t = 0;
  zoxqm_status s = zoxqmTransport_Create(&t, service.empty() ? nullptr : service.c_str(),
                                         network.empty() ? nullptr : network.c_str(),
                                         daemon.empty() ? nullptr : daemon.c_str());
  if (s != ZOXQM_OK) {
    snprintf(errBuf, size,
             "Failed to create network transport (service: %s, network: %s, daemon: %s)--%s",
             orDefault(service).c_str(), orDefault(network).c_str(), orDefault(daemon).c_str(),
             zoxqmStatus_GetText(s));
    return s;
  }
  (void)zoxqmTransport_SetDescription(t, "Current Value Cache");  // a label only
  {
    // The three fields change under one hold of mu, so code that takes the lock sees them change
    // together.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    gCache.transport = t;
    gCache.connected = true;
    gCache.idle = false;
  }
  // Joined before the entries are linked, so a failure here comes before cacheLinkAll has run.
  if (p.ftEnabled()) {
    s = cacheJoinFaultTolerance(errBuf, size);
    if (s != ZOXQM_OK) {
      cacheLogServiceParameters();
      cacheLogFaultToleranceParameters();
      cacheGoIdle();
      return s;
    }
  }
  cacheLinkAll();
  for (const Advisory& a : kAdvisories) {
    zoxqmEvent e = 0;
    s = zoxqmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, a.callback, gCache.transport, a.subject,
                                  a.text);
    if (s != ZOXQM_OK) {
      snprintf(errBuf, size, "Failed to listen to %s (%s).", a.subject, zoxqmStatus_GetText(s));
      cacheLogServiceParameters();
      cacheLogFaultToleranceParameters();
      cacheGoIdle();
      return s;
    }
    // Stored only once created: if the fourth listener fails, cacheGoIdle destroys exactly the
    // three before it.
    gCache.advisories.push_back(e);
  }
  cacheLogServiceParameters();
  cacheLogFaultToleranceParameters();
  _zoxqm_derror("qmcache running");
  // A missing timer is not fatal: the failure is logged, the handle stays 0 and the function still
  // returns ZOXQM_OK.
  if (gCache.syncInterval > 0) {
    s = zoxqmEvent_CreateTimer(&gCache.syncTimer, ZOXQM_DEFAULT_QUEUE, onSyncTimer,
                               gCache.syncInterval, nullptr);
    if (s != ZOXQM_OK) {
      gCache.syncTimer = 0;
      _zoxqm_derror("Unable to add timer event to sync %s (%s).", gCache.storeName.c_str(),
                    zoxqmStatus_GetText(s));
    }
  }
  return ZOXQM_OK;
}

// Takes down what cacheGoRunning builds and also serves as its undo, so it must cope with any
// stage of a partial start. Whatever uses the transport goes first, the transport last. Failures
// are logged and do not stop the rest.
void cacheGoIdle() {
  destroyAdvisories();
  if (gCache.syncTimer != 0) {
    const zoxqm_status s = zoxqmEvent_Destroy(gCache.syncTimer);
    if (s != ZOXQM_OK) _zoxqm_derror("Failed to destroy sync timer (%s)", zoxqmStatus_GetText(s));
    gCache.syncTimer = 0;
  }
  {
    // The listeners go while the transport still exists. The loop itself erases no entry from the
    // map.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    for (auto& [name, e] : gCache.entries)
      if (e->configured) cacheDestroyEntryListeners(e.get(), false);
  }
  cacheLeaveFaultTolerance();
  zoxqmTransport t = 0;
  {
    // The handle is taken out under mu and destroyed after its release, so code holding the lock
    // finds either a transport not yet being destroyed here or 0.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    t = gCache.transport;
    gCache.transport = 0;
    gCache.connected = false;
  }
  if (t != 0) {
    const zoxqm_status s = zoxqmTransport_Destroy(t);
    if (s != ZOXQM_OK) _zoxqm_derror("Failed to destroy transport (%s)", zoxqmStatus_GetText(s));
  }
  _zoxqm_derror("%s", kIdleLine);
}

// Returns only for status 0; any other status ends the process, which is why cacheMain has no
// return after its failing calls. It is also reached from start-up failures, before there is a
// transport, timer or group, hence the checks for 0.
void cacheShutdown(int status) {
  cacheStopHttpAdmin();
  // The certificate holder's pool timer writes to the store: it goes
  // before the store closes.
  certHolderDetachStore();
  certHolderClose();
  // The dispatchers stop first: no handler runs while the state goes.
  destroyDispatchers();
  // The counters are logged on a normal stop, not after a failed start.
  if (status == 0) {
    _zoxqm_derror("exiting");
    _zoxqm_derror("%llu updates %llu initial values served.",
                  static_cast<unsigned long long>(gCache.updates.load()),
                  static_cast<unsigned long long>(gCache.initialValues.load()));
  }
  destroyAdvisories();
  if (gCache.syncTimer != 0) (void)zoxqmEvent_Destroy(gCache.syncTimer);  // going anyway
  gCache.syncTimer = 0;
  cacheLeaveFaultTolerance();
  {
    // Lock order is mu, then storeLock; code that took them the other way round could deadlock
    // with this.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    // The final sync does not look at dirty. In memory-only mode it is skipped, but the store is
    // closed all the same.
    if (gCache.store != nullptr && !gCache.memoryOnly) {
      std::lock_guard<std::mutex> file(gCache.storeLock);
      const zoxqm_status s = _zoxqmDr_Synchronize(gCache.store);
      if (s != ZOXQM_OK)
        _zoxqm_derror("Failed to sync disk repository %s (%s).", gCache.storeName.c_str(),
                      zoxqmStatus_GetText(s));
    }
    cacheCloseStore();
  }
  if (gCache.transport != 0) (void)zoxqmTransport_Destroy(gCache.transport);  // going anyway
  gCache.transport = 0;
  cacheClearEntries();
  endStopHandling();
  (void)zoxqm_Close();  // nothing is left to report it to
  // Each exit through here takes at least a second, so a supervisor that restarts the program at
  // once cannot spin on a lasting start-up failure.
  sleep(1);
  // _exit runs no static destructors or atexit handlers and does not flush stdio.
  if (status != 0) _exit(status);
}

// Returns or exits with 1 for bad usage or conflicting options, 2 if the library does not open, 3
// if the store does not open, 6 if its scan fails, 5 for the other start-up failures and 0 after a
// stop. Until the store is open, failures undo their few steps by hand; from then on they go
// through cacheShutdown.
int cacheMain(int argc, char** argv) {
  printf("\nZOX/Velmoranza last value cache\n");
  printf("Copyright the zoxqm developers. All rights reserved.\n");
  printf("\nVersion 8.4.5 V6 2/6/2016\n");
  // Into a pipe or file stdout is fully buffered; without the flush the banner would appear late,
  // or be lost when cacheShutdown ends in _exit.
  fflush(stdout);
  // "/opt/bin/qmcache" gives "qmcache"; a name without a slash is used whole.
  const char* slash = strrchr(argv[0], '/');
  _zoxqm_SetDerrorProcess(slash != nullptr ? slash + 1 : argv[0]);

  gCache.defaults = CacheParams::Defaults();
  // A separate copy: the fill-ins of cacheJoinFaultTolerance change params and leave defaults as
  // they are.
  gCache.params = gCache.defaults;
  if (argc < 2) usage(argv[0]);
  const Options o = parseOptions(argc, argv);
  gCache.memoryOnly = o.memoryOnly;
  gCache.deepMerge = o.deepMerge;
  gCache.syncInterval = o.sync;

  _zoxqm_derror("Started %s", argv[0]);
  _zoxqm_derror("%s", o.deepMerge ? "Deep merge mode, submessages will be merged"
                                  : "Shallow merge mode, submessages will be replaced");
  if (!o.mergeGiven)
    _zoxqm_derror(
        "WARNING: Default merge behavior will change from shallow to deep in a future "
        "version");
  if (o.memoryOnly) _zoxqm_derror("Memory only mode, message data will not be stored");
  _zoxqm_derror("%s", OpenSSL_version(OPENSSL_VERSION));

  gCache.buffer.resize(kRecordBufferStart);

  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to open ZOX/Velmoranza --%s", zoxqmStatus_GetText(s));
    return 2;
  }
  char host[64] = "";
  if (gethostname(host, sizeof host - 1) != 0) _zoxqm_derror("could not obtain my hostname");

  s = cacheStartQueues();
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to setup queues (%s).", zoxqmStatus_GetText(s));
    (void)zoxqm_Close();  // exiting
    return 5;
  }

  s = cacheOpenStore(o.store);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to open %s (%s).", o.store, zoxqmStatus_GetText(s));
    // At this point just the library and the queues are up, so these two calls undo everything
    // that was started.
    destroyDispatchers();
    (void)zoxqm_Close();  // exiting
    return 3;
  }

  // The certificate pages take files from the store's directory only.
  gDaemonOptions.storePath = o.store;
  // The holder gets the store together with its lock because it writes there on its own timer.
  // Without an -https value it gets an empty text.
  s = certHolderInit(gCache.store, &gCache.storeLock, o.https != nullptr ? o.https : "");
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed reading disk repository %s (%s).", o.store, zoxqmStatus_GetText(s));
    cacheShutdown(5);
  }

  _zoxqm_derror("Reading configuration file");
  s = cacheScanStore();
  if (s != ZOXQM_OK) {
    _zoxqm_derror("%s", gCache.scanError.c_str());
    _zoxqm_derror("Failed reading disk repository %s (%s).", o.store, zoxqmStatus_GetText(s));
    cacheShutdown(6);
  }

  // Installed before the network starts, so a stop requested during the remaining start-up is
  // still seen by the loop below.
  if (initStopHandling(onStop) != ZOXQM_OK) {
    _zoxqm_derror("Failed to install the stop handling.");
    cacheShutdown(5);
  }

  // A store without configured subjects starts idle even if -idle was not given, since there is
  // nothing to listen to.
  if (!gCache.subjectsConfigured || gCache.entries.empty()) {
    gCache.idle = true;
    _zoxqm_derror("%s", kIdleLine);
  } else if (o.idle) {
    gCache.idle = true;
    _zoxqm_derror("%s", kIdleLine);
  } else {
    // Starts empty so that the check after a failure can tell whether cacheGoRunning left a
    // message.
    char err[512] = "";
    s = cacheGoRunning(err, sizeof err);
    if (s != ZOXQM_OK) {
      if (err[0] != '\0') _zoxqm_derror("%s", err);
      cacheShutdown(5);
    }
  }

  // The cache may already be running here, so the conflict ends in cacheShutdown and not in a
  // plain exit.
  if (o.httpOnly && o.httpsOnly) {
    _zoxqm_derror("Unable to create http admin interface: %d (%s)", ZOXQM_ARG_CONFLICT,
                  "Conflict: -http-only and -https-only are mutually exclusive.");
    cacheShutdown(1);
  }
  // Reached in idle mode too, so an idle cache still gets its admin interface.
  if (!o.noHttp) {
    CacheHttpOptions http;
    http.http = o.http;
    http.https = o.https;
    http.httpOnly = o.httpOnly;
    http.httpsOnly = o.httpsOnly;
    char err[512] = "";
    // Comes before the server starts, so the registration is complete when the first request can
    // arrive.
    cacheRegisterXmlBlocks();
    s = cacheStartHttpAdmin(http, err, sizeof err);
    if (s != ZOXQM_OK) {
      // A supervisor must see the failure: exit 5 after the one-second wait.
      _zoxqm_derror("Unable to create http admin interface: %d (%s)", static_cast<int>(s), err);
      cacheShutdown(5);
    }
    // Held to the end of this block and thus released before the dispatch loop. An idle cache has
    // no transport to announce the URL on, hence the check for 0.
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    if (gCache.transport != 0 && !cacheHttpUrl().empty())
      (void)zoxqmTransport_SetHttpSpec(gCache.transport, cacheHttpUrl().c_str());  // advisory only
  }

  // Advisories, the sync timer and group changes arrive on the default queue and are dispatched
  // here. The 0.2 second limit bounds how long a quiet queue delays a stop. A timeout is normal;
  // another error leaves the loop and still ends in the orderly shutdown with status 0.
  while (!stopRequested()) {
    s = zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.2);
    if (s != ZOXQM_OK && s != ZOXQM_TIMEOUT) break;
  }
  cacheShutdown(0);
  return 0;
}
