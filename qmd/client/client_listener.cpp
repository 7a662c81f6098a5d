// The client listeners: binding, accepting, the two retry timers, and the
// start-up and shutdown steps that open and close them.
//
// A listener that cannot accept because the process is out of descriptors
// stops asking for accept events and tries again 0.25 s later; connections
// wait in the backlog meanwhile, none is refused. A listener whose socket
// goes bad is destroyed and bound again, every 0.25 s until it works.
#include "qmd/client/client_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "libqm/transport/link.h"
#include "qmd/admin/http_admin.h"
#include "qmd/client/client_steps.h"
#include "qmd/log/log_limit.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"

void openClientHandshakes();

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

ClientListener gTcp;
ClientListener gIpc;

// Accepts are driven from outside: their lines are limited per source
// (a local user, an accept error), the first of each always written.
LogLimiter gAcceptLog;

bool hasPrefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

void logSocketError(const char* format, int osError) {
  _zoxqm_derror(format, osError, strerror(osError));
}

void onRebindTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* l = static_cast<ClientListener*>(closure);
  Lock lock(l->mutex);
  if (l->rebindTimer != event) return;         // closed meanwhile
  (void)zoxqmEvent_DestroyEx(event, nullptr);  // its own timer: always there
  l->rebindTimer = 0;
  (void)openClientListener(l, true);  // a failure schedules the next try
}

void onAcceptRetryTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* l = static_cast<ClientListener*>(closure);
  Lock lock(l->mutex);
  if (l->acceptRetryTimer != event) return;  // closed meanwhile
  if (l->socket == nullptr ||
      _zoxqmTcpSocket_SetReadAvailable(l->socket, onClientAccept, l) == ZOXQM_OK) {
    (void)zoxqmEvent_DestroyEx(event, nullptr);  // its own timer: always there
    l->acceptRetryTimer = 0;
  }  // else the timer fires again
}

// Destroys the listening socket; with startsHttp the administration goes
// with it.
void dropSocket(ClientListener* l) {
  if (l->socket != nullptr) _zoxqmTcpSocket_Destroy(l->socket);
  l->socket = nullptr;
  if (l->startsHttp) stopHttpAdmin();
}

// The client's identity as the kernel gives it, logged for local
// connections (per user, at most one line a minute after the first);
// nobody is refused on it.
void logPeerCredentials(_zoxqmTcpSocket s) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  char key[64];
  if (getsockopt(__zoxqmTcpSocket_GetSocket(s), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const int err = errno;
    snprintf(key, sizeof key, "local peer credential errors %d", err);
    gAcceptLog.log(key,
                   "unable to read the peer credentials of a local client connection: %d (%s).",
                   err, strerror(err));
    return;
  }
  snprintf(key, sizeof key, "local client connections of uid %u", static_cast<unsigned>(cred.uid));
  gAcceptLog.log(key, "local client connection from uid %u, pid %d.",
                 static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
}

// A path in use by another user is someone else's listener, not another
// daemon of ours: the line names who holds it (clients of this host will
// not talk to it and use TCP).
void logPathInUse(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || st.st_uid == geteuid()) {
    _zoxqm_derror("refusing to bind connection listen socket to IPC path %s: socket is in use.",
                  path);
    return;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    _zoxqm_derror(
        "refusing to bind connection listen socket to IPC path %s: socket is in use "
        "by user %s (uid %u).",
        path, found->pw_name, static_cast<unsigned>(st.st_uid));
  else
    _zoxqm_derror(
        "refusing to bind connection listen socket to IPC path %s: socket is in use "
        "by uid %u.",
        path, static_cast<unsigned>(st.st_uid));
}

zoxqm_status openListener(ClientListener* l, const char* spec, _zoxqmTcpSocketGuildingType filter,
                          bool ipc, bool startsHttp) {
  Lock lock(l->mutex);
  openClientHandshakes();
  l->spec = spec;
  l->socketFilter = filter;
  l->isIpc = ipc;
  l->startsHttp = startsHttp;
  l->open = true;
  return openClientListener(l, false);
}

}  // namespace

ClientListener& tcpClientListener() { return gTcp; }
ClientListener& ipcClientListener() { return gIpc; }

zoxqm_status openClientListener(ClientListener* l, bool retry) {
  Lock lock(l->mutex);
  if (!l->open) return ZOXQM_INVALID_IO_SOURCE;
  zoxqm_ipaddr32 address = 0;
  zoxqm_ipport16 port = 0;
  if (!_zoxqmLink_MapPort(l->spec, &address, &port)) {
    if (!l->isIpc) {
      _zoxqm_derror("invalid TCP daemon connection listen specification: '%s'.", l->spec);
      return ZOXQM_INVALID_ARG;
    }
    address = 0;  // a local socket name needs no TCP port
  }
  l->port = port;
  if (!l->isIpc) gDaemon.clientListenerPort = port;  // HOST.STATUS's "ipport"
  return bindClientListener(l, retry, address);
}

zoxqm_status bindClientListener(ClientListener* l, bool retry, zoxqm_ipaddr32 address) {
  Lock lock(l->mutex);
  zoxqm_status status = ZOXQM_INIT_FAILURE;  // 1
  _zoxqmTcpSocket s = nullptr;
  _zoxqmTcpSocketError e = _zoxqmTcpSocket_CreateListen(&s, l->socketFilter, ZOXQM_EVM_IO_QUEUE,
                                                        l->isIpc ? ZOXQM_TRUE : ZOXQM_FALSE);
  if (e != ZOXQMTCPSOCKET_OK) {
    // A bad descriptor here has been reported where it was found.
    if (e != ZOXQMTCPSOCKET_BADFD)
      logSocketError("unable to open socket for listening: %d (%s).", errno);
    s = nullptr;
  } else if (l->isIpc) {
    if (_zoxqmTcpSocket_IsLocalInUse(l->ipcPath)) {
      logPathInUse(l->ipcPath);
    } else if ((e = _zoxqmTcpSocket_BindLocal(s, l->ipcPath)) != ZOXQMTCPSOCKET_OK) {
      _zoxqm_derror("binding connection listen socket to IPC path %s failed: %d (%s).", l->ipcPath,
                    s->lastOsError, strerror(s->lastOsError));
    }
  } else if ((e = _zoxqmTcpSocket_BindInet(s, address, l->port, ZOXQM_FALSE)) !=
             ZOXQMTCPSOCKET_OK) {
    _zoxqm_derror("binding connection listen socket to TCP port %d failed: %d (%s).",
                  ntohs(l->port), s->lastOsError, strerror(s->lastOsError));
  }
  if (s != nullptr && e == ZOXQMTCPSOCKET_OK && s->bound) {
    if ((e = _zoxqmTcpSocket_Listen(s)) != ZOXQMTCPSOCKET_OK) {
      logSocketError("unable to listen for connections: %d (%s).", s->lastOsError);
    } else {
      l->socket = s;
      status = _zoxqmTcpSocket_SetReadAvailable(s, onClientAccept, l);
      if (status == ZOXQM_OK && l->startsHttp) status = startHttpAdmin();
      if (status == ZOXQM_OK) return ZOXQM_OK;
      l->socket = nullptr;
    }
  }
  if (s != nullptr) _zoxqmTcpSocket_Destroy(s);
  if (retry && l->rebindTimer == 0 &&
      zoxqmEvent_CreateTimer(&l->rebindTimer, ZOXQM_EVM_TIMER_QUEUE, onRebindTimer,
                             kListenerRetryInterval, l) != ZOXQM_OK)
    l->rebindTimer = 0;  // without a timer the listener stays down
  return status;
}

void closeClientListener(ClientListener* l) {
  Lock lock(l->mutex);
  l->open = false;
  if (l->acceptRetryTimer != 0) (void)zoxqmEvent_DestroyEx(l->acceptRetryTimer, nullptr);
  if (l->rebindTimer != 0) (void)zoxqmEvent_DestroyEx(l->rebindTimer, nullptr);
  l->acceptRetryTimer = l->rebindTimer = 0;  // their firings on the way now do nothing
  if (l->socket == nullptr) return;
  dropSocket(l);
  // The path is ours only while our socket is bound to it: a path another
  // daemon holds was never bound here, so it is never removed here either.
  if (l->isIpc) (void)unlink(l->ipcPath);
}

void onClientAccept(_zoxqmTcpSocket socket, void* closure) {
  auto* l = static_cast<ClientListener*>(closure);
  Lock lock(l->mutex);
  if (l->socket != socket) return;
  _zoxqmTcpSocket accepted = nullptr;
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Accept(socket, &accepted, ZOXQM_EVM_IO_QUEUE);
  switch (e) {
    case ZOXQMTCPSOCKET_OK:
      if (l->isIpc) logPeerCredentials(accepted);
      (void)startClientHandshake(accepted);  // a failure has closed that connection only
      return;
    case ZOXQMTCPSOCKET_FDLIMIT:
      gAcceptLog.log("accept() failures for lack of descriptors",
                     "accept() failed: too many open files. Please check per-process and "
                     "system-wide limits on the number of open files.");
      if (l->acceptRetryTimer != 0) return;
      if (zoxqmEvent_CreateTimer(&l->acceptRetryTimer, ZOXQM_EVM_TIMER_QUEUE, onAcceptRetryTimer,
                                 kListenerRetryInterval, l) == ZOXQM_OK)
        (void)_zoxqmTcpSocket_ClearReadAvailableEx(socket, nullptr);  // the callback is set
      else
        l->acceptRetryTimer = 0;  // no timer: the next readiness tries again
      return;
    case ZOXQMTCPSOCKET_BADFD:
      dropSocket(l);
      (void)openClientListener(l, true);  // a failure schedules the next try
      return;
    default: {
      char key[64];
      snprintf(key, sizeof key, "accept() failures %d %d", static_cast<int>(e),
               socket->lastOsError);
      gAcceptLog.log(key, "accept() failed: %d %d (%s)", static_cast<int>(e), socket->lastOsError,
                     strerror(socket->lastOsError));
      return;
    }
  }
}

// ---- Start-up and shutdown steps ------------------------------------------

zoxqm_status openTcpClientListener(int socketFilter) {
  const char* spec = gDaemonOptions.listenSpec;
  zoxqm_ipaddr32 address = 0;
  zoxqm_ipport16 port = 0;
  // "ipc:" with a name that is no TCP port asks for the local socket alone
  // (clients given that name never try TCP).
  if (hasPrefix(spec, "ipc:") && !_zoxqmLink_MapPort(spec, &address, &port) &&
      _zoxqmLink_MapLocalPort(spec))
    return ZOXQM_OK;
  // The administration starts with this listener unless -no-http.
  return openListener(&gTcp, spec, static_cast<_zoxqmTcpSocketGuildingType>(socketFilter), false,
                      gDaemonOptions.httpEnabled);
}

zoxqm_status openIpcClientListener(int socketFilter) {
  const char* spec = gDaemonOptions.listenSpec;
  const zoxqm_status built =
      _zoxqmTcpSocket_BuildLocalPath(gIpc.ipcPath, sizeof gIpc.ipcPath, spec);
  if (built == ZOXQM_OS_ERROR) {
    _zoxqm_derror("the IPC socket path for '%s' does not fit in %zu bytes; no local IPC listener.",
                  spec, sizeof gIpc.ipcPath - 1);
    return built;
  }
  if (built != ZOXQM_OK) {
    _zoxqm_derror("invalid IPC daemon connection listen specification: '%s'.", spec);
    return built;
  }
  const zoxqm_status s = openListener(
      &gIpc, spec, static_cast<_zoxqmTcpSocketGuildingType>(socketFilter), true, false);
  if (s == ZOXQM_OK) _zoxqm_derror("Local IPC socket support available.");
  gDaemon.localListenerOpen = s == ZOXQM_OK;
  return s;
}

void closeClientListeners() {
  gDaemon.localListenerOpen = false;
  closeClientListener(&gTcp);
  closeClientListener(&gIpc);
  freeClientHandshakes();
}
