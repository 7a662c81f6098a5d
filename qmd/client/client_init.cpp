// The init exchange.
#include "qmd/client/client_init.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <math.h>
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "libqm/transport/transport.h"
#include "qmd/client/admission.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_service.h"
#include "qmd/client/client_table.h"
#include "qmd/client/client_trace.h"
#include "qmd/client/idle_exit.h"
#include "qmd/client/link_client.h"
#include "qmd/client/session_advisory.h"
#include "qmd/core/service.h"
#include "qmd/core/service_text.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/interfaces.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

// This daemon's version, as the init response gives it.
constexpr zoxqm_i32 kVersionMajor = 8, kVersionMinor = 4, kVersionUpdate = 5;
// The longest session name kept; clients make theirs at most 63 characters.
constexpr size_t kMaxSessionName = 255;

const SecureInitChecks* gSecureChecks = nullptr;

// Numeric init fields are read whatever integer type the client used; a
// value that does not fit keeps the default.
void readU32(zoxqmMsg m, const char* name, zoxqm_u32* out) {
  zoxqm_u32 v = 0;
  if (zoxqmMsg_GetU32Ex(m, name, &v, 0) == ZOXQM_OK) *out = v;
}

void readText(zoxqmMsg m, const char* name, std::string* out) {
  const char* v = nullptr;
  if (zoxqmMsg_GetStringEx(m, name, &v, 0) == ZOXQM_OK && v != nullptr) *out = v;
}

bool readBool(zoxqmMsg m, const char* name, bool fallback) {
  zoxqm_bool v = ZOXQM_FALSE;
  return zoxqmMsg_GetBoolEx(m, name, &v, 0) == ZOXQM_OK ? v != ZOXQM_FALSE : fallback;
}

// Step 3 of the first init: the client's fields.
void readInitFields(ClientSession* s, zoxqmMsg m) {
  readU32(m, "vmaj", &s->vmaj);
  readU32(m, "vmin", &s->vmin);
  readU32(m, "vupd", &s->vupd);
  readU32(m, "pid", &s->pid);
  readText(m, "descr", &s->descr);
  readText(m, "http", &s->http);
  readText(m, "userid", &s->userid);
  s->networkText.clear();
  s->serviceText.clear();
  readText(m, "network", &s->networkText);
  readText(m, "service", &s->serviceText);
  s->echo = readBool(m, "echo", true);
  s->hidden = s->skipMarked = readBool(m, "hide", false);
  noteServiceClientsChange();
  zoxqm_f64 asked = 0, accepted = 0;
  if (zoxqmMsg_GetF64Ex(m, "rli", &asked, 0) == ZOXQM_OK &&
      acceptedReliability(asked, gDaemonOptions.reliability, &accepted)) {
    s->reliability = accepted;
    s->reliabilitySet = true;
  }
}

// The init response: INITRESP with "ipaddr", "ipport", the version, "gob"
// and, with -reuse-port, "cid". Session locked.
void sendInitResponse(ClientSession* s) {
  zoxqmMsg m = nullptr;
  if (_zoxqmMsg_CreateWithEnvelope(&m, "QMD.INITRESP", nullptr, 128) != ZOXQM_OK) {
    _zoxqm_derror("out of memory creating init response message");
    return;
  }
  zoxqm_status st = _zoxqmMsg_SetMsgType(m, "R");
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPAddr32Ex(m, "ipaddr", s->hostAddress, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPPort16Ex(m, "ipport", s->servicePort, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "vmaj", kVersionMajor, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "vmin", kVersionMinor, 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "vupd", kVersionUpdate, 0);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("out of memory populating init response message.");
    zoxqmMsg_Destroy(m);
    return;
  }
  st = allocateGob(s);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "gob", s->gobText, 0);
  if (st == ZOXQM_OK && gDaemonOptions.reusePort != 0)
    st = zoxqmMsg_AddIPPort16Ex(m, "cid", gDaemonOptions.reusePort, 0);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("out of memory populating init response message (2).");
    zoxqmMsg_Destroy(m);
    return;
  }
  traceClientMessage(s, "to", m);
  (void)sendToSession(s, m);  // a broken stream ends the session through its peer-gone call
  zoxqmMsg_Destroy(m);
}

// Step 4 of the second init: the client must have reached one of this
// host's interfaces under the address its session name carries.
void checkClientHost(ClientSession* s) {
  const InterfaceEntry* table = nullptr;
  size_t count = 0;
  if (getInterfaceTable(&table, &count) != ZOXQM_OK) {
    _zoxqm_derror(
        "A severe error has occurred: cannot generate interface table and validate client "
        "session. Point-to-point message delivery, and all features relying on point-to-point "
        "communication may not work for this client.");
  } else {
    zoxqm_ipaddr32 address = 0xFFFFFFFFu;
    if (sessionHostAddress(s->session.c_str(), &address) &&
        findInterfaceExact(address, InterfaceFound{nullptr, nullptr, nullptr}) == ZOXQM_OK)
      return;
    _zoxqm_derror(
        "A severe error has been detected: a client has connected to this daemon at %s, having "
        "previously been connected to a daemon at %s. Point-to-point message delivery, and all "
        "features relying on point-to-point communication, will not work for this client.",
        DottedAddress(gDaemon.hostAddress).text, DottedAddress(address).text);
  }
  sendClientAdvisory(s, "ERROR", "CLIENT.IP_MISMATCH", true);
}

bool secondInit(ClientSession* s, zoxqmMsg m, std::unique_lock<std::recursive_mutex>& lock) {
  const char* name = nullptr;
  if (zoxqmMsg_GetStringEx(m, "session", &name, 0) != ZOXQM_OK || name == nullptr ||
      name[0] == '\0' || strlen(name) > kMaxSessionName) {
    _zoxqm_derror("bad client initialization message.");
    return true;
  }
  s->session = name;
  stopClientInitLimit(s);  // named: the connection is a session now
  sendClientAdvisory(s, "INFO", "QMD.CONNECTED", false);
  if (!s->userProven) readText(m, "userid", &s->userid);
  noteServiceClientsChange();  // named, the client shows on the clients page
  if (s->vmaj <= 5) {
    // The advisory goes through the service, whose lock comes first.
    lock.unlock();
    sendSessionAdvisory(s, "START", false);
    lock.lock();
    if (!s->active) return true;
  }
  checkClientHost(s);
  return true;
}

// The refusal of a first init. Session locked through `lock`.
bool refuse(ClientSession* s, zoxqm_status status, bool admitted,
            std::unique_lock<std::recursive_mutex>& lock) {
  if (s->active) sendInitRefused(s, status);
  lock.unlock();
  endClientSession(nullptr, s);
  if (admitted) releaseAdmission();
  lock.lock();
  return false;
}

// The end of a session's log-in wait, on the IO thread: its first init
// goes on, or the checks hear that it ended meanwhile.
void onLoginWaitOver(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* s = static_cast<ClientSession*>(closure);
  (void)zoxqmEvent_DestroyEx(event, nullptr);  // its own timer: fires once
  {
    std::unique_lock<std::recursive_mutex> lock(s->mutex);
    s->loginWaiting = false;
    if (s->active && s->pendingInit != nullptr)
      (void)handleClientInit(s, s->pendingInit, lock);  // a refusal ends it
    else if (gSecureChecks != nullptr && gSecureChecks->loginAbandoned != nullptr)
      gSecureChecks->loginAbandoned(s);
  }
  releaseClient(s);
}

// True when the session now waits `seconds` for its log-in check.
bool waitForLogin(ClientSession* s, zoxqm_f64 seconds) {
  retainClient(s);  // the timer's
  zoxqmEvent timer = 0;
  if (zoxqmEvent_CreateTimer(&timer, ZOXQM_EVM_IO_QUEUE, onLoginWaitOver, seconds, s) != ZOXQM_OK) {
    releaseClient(s);
    return false;  // no timer: checked now
  }
  s->loginWaiting = true;
  return true;
}

bool firstInit(ClientSession* s, zoxqmMsg m, std::unique_lock<std::recursive_mutex>& lock) {
  // 1: the message is kept while admission may make the session wait.
  if (s->pendingInit != m) {
    zoxqmMsg copy = nullptr;
    if (zoxqmMsg_CreateCopy(m, &copy) != ZOXQM_OK) return refuse(s, ZOXQM_NO_MEMORY, false, lock);
    if (s->pendingInit != nullptr) zoxqmMsg_Destroy(s->pendingInit);
    s->pendingInit = copy;
  }
  // A secure build slows log-ins from an address that failed lately; an
  // init repeated meanwhile waits in the same turn, never skips it.
  if (s->loginWaiting) return true;
  if (gSecureChecks != nullptr && gSecureChecks->loginWait != nullptr && !s->internal &&
      !s->loginAsked) {
    s->loginAsked = true;
    const zoxqm_f64 wait = gSecureChecks->loginWait(s);
    if (wait < 0) return refuse(s, ZOXQM_NOT_PERMITTED, false, lock);
    if (wait > 0 && waitForLogin(s, wait)) return true;
  }
  s->readyCheck.store(readBool(s->pendingInit, "rc", true));
  // 2: a managed daemon may hold new link sessions. The manager resumes
  // them by port, so a held session must know its port before it waits.
  std::string requested;
  readText(s->pendingInit, "service", &requested);
  zoxqm_ipport16 requestedPort = 0;
  if (parseServiceSpec(requested.c_str(), &requestedPort) == ZOXQM_OK)
    s->requestedPort = requestedPort;
  const bool admitted = gDaemonOptions.managed && !s->internal && s->readyCheck.load();
  if (gDaemonOptions.managed && !s->internal && !admitClient(s, lock)) return true;
  // 3
  readInitFields(s, s->pendingInit);
  zoxqmMsg_Destroy(s->pendingInit);
  s->pendingInit = nullptr;
  // 4 and 5: secure builds check the link's credentials and choose the
  // service and network among the authorized pairs.
  if (gSecureChecks != nullptr && !s->internal) {
    zoxqm_status st = gSecureChecks->authenticate(s);
    if (st == ZOXQM_OK) st = gSecureChecks->choosePair(s);
    if (st != ZOXQM_OK) return refuse(s, st, admitted, lock);
  }
  // 6
  zoxqm_ipport16 port = 0;
  zoxqm_status st = parseServiceSpec(s->serviceText.c_str(), &port);
  if (st != ZOXQM_OK) return refuse(s, st, admitted, lock);
  s->requestedPort = port;
  // 7
  if (gDaemonOptions.reusePort != 0 && port == gDaemonOptions.reusePort) {
    _zoxqm_derror(
        "The inbox port specified with the reuse-port option cannot be used in a service "
        "specification.");
    return refuse(s, ZOXQM_NOT_PERMITTED, admitted, lock);
  }
  // 8 and 9, without the session lock: the service's and the daemon
  // state's locks come before it.
  st = assignClientId(s);
  if (st == ZOXQM_OK) {
    lock.unlock();
    st = attachClientService(s);
    if (st == ZOXQM_OK) countAttachedSession(s);
    lock.lock();
  }
  if (st != ZOXQM_OK) return refuse(s, st, admitted, lock);
  // 10
  if (s->active) sendInitResponse(s);
  // 11: the daemon state's lock comes before the session's.
  if (admitted) {
    lock.unlock();
    releaseAdmission();
    lock.lock();
  }
  return true;
}

}  // namespace

void installSecureInitChecks(const SecureInitChecks* checks) { gSecureChecks = checks; }

bool acceptedReliability(zoxqm_f64 asked, zoxqm_f64 limit, zoxqm_f64* out) {
  if (!isfinite(asked) || asked <= 0 || asked > limit) return false;
  *out = ceil(asked);
  return true;
}

bool sessionHostAddress(const char* sessionName, zoxqm_ipaddr32* address) {
  const char* dot = strchr(sessionName, '.');
  if (dot == nullptr) return false;
  const size_t n = static_cast<size_t>(dot - sessionName);
  if (n == 0 || n > 8) return false;
  zoxqm_u32 value = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(sessionName[i]);
    if (!isxdigit(c)) return false;
    value = value << 4 | static_cast<zoxqm_u32>(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  *address = htonl(value);
  return true;
}

void sendInitRefused(ClientSession* session, zoxqm_status status) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = _zoxqmMsg_CreateWithEnvelope(&m, "QMD.INITREFUSED", nullptr, 32);
  if (st == ZOXQM_OK) st = _zoxqmMsg_SetMsgType(m, "R");
  if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(m, "error", static_cast<zoxqm_i32>(status), 0);
  if (st == ZOXQM_OK) {
    traceClientMessage(session, "to", m);
    (void)sendToSession(session, m);  // the session ends right after either way
  } else {
    _zoxqm_derror("out of memory refusing client.");
  }
  if (m != nullptr) zoxqmMsg_Destroy(m);
}

bool handleClientInit(ClientSession* session, zoxqmMsg init,
                      std::unique_lock<std::recursive_mutex>& sessionLock) {
  if (session->service != nullptr) return secondInit(session, init, sessionLock);
  return firstInit(session, init, sessionLock);
}
