// Local (Unix-domain) stream sockets: path building, the socket directory,
// bind, connect and the stale-socket probe.
//
// A local socket lives in a shared directory (/tmp/zoxco unless
// ZOXQM_IPC_DIR says otherwise). The directory is made sticky and
// world-writable like /tmp, without touching the process umask (other
// threads may create files meanwhile), and is used only when it is a real
// directory (not a symlink) owned by this user or root, and sticky whenever
// others may write to it: otherwise another user could swap the socket
// under us. A socket file is removed only when it is this user's socket and
// nothing answers on it.

#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "libqm/net/sd_tcp.h"
#include "libqm/net/sd_tcp_internal.hpp"
#include "libqm/platform/derror.h"

using namespace zoxqm::tcp;

namespace {

constexpr const char* kDefaultIpcDir = "/tmp/zoxco";

const char* ipcDir() {
  const char* d = getenv("ZOXQM_IPC_DIR");
  return (d != nullptr && *d != '\0') ? d : kDefaultIpcDir;
}

// Fills a local address; false when the path does not fit (it is never cut).
bool localAddress(const char* path, struct sockaddr_un* sa) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  const size_t n = strlen(path);
  if (n == 0 || n >= sizeof sa->sun_path) return false;
  memcpy(sa->sun_path, path, n + 1);
  return true;
}

bool trustedDirectory(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  return true;
}

// Makes the directory of `path` when missing (mode 01777, set explicitly
// since mkdir applies the umask) and checks that it may be trusted. A
// failure leaves its cause in `osError` (the system's error, or EPERM for a
// directory that is not trusted), so that the caller's report names it.
_zoxqmTcpSocketError prepareDirectory(const char* path, int* osError) {
  char* copy = strdup(path);
  if (copy == nullptr) {
    *osError = ENOMEM;
    return ZOXQMTCPSOCKET_NOMEMORY;
  }
  const char* dir = dirname(copy);
  struct stat st;
  int err = 0;
  if (mkdir(dir, 0700) == 0) {
    // Ours and still private: open it up only now, and only by mode bits.
    if (chmod(dir, 01777) != 0) err = errno;
  } else if (errno != EEXIST) {
    err = errno;
  }
  if (err != 0) {
    _zoxqm_derror("local socket directory %s cannot be made: %d (%s).", dir, err, strerror(err));
  } else if (lstat(dir, &st) != 0) {
    // Removed since mkdir found it.
    err = errno;
    _zoxqm_derror("local socket directory %s is gone: %d (%s).", dir, err, strerror(err));
  } else if (!trustedDirectory(st)) {
    _zoxqm_derror(
        "local socket directory %s is not a sticky directory of this user or root; "
        "not used.",
        dir);
    err = EPERM;
  }
  free(copy);
  *osError = err;
  return err == 0 ? ZOXQMTCPSOCKET_OK : ZOXQMTCPSOCKET_FAIL;
}

}  // namespace

zoxqm_status _zoxqmTcpSocket_BuildLocalPath(char* pathname, size_t len, const char* name) {
  if (name == nullptr || pathname == nullptr) return ZOXQM_INVALID_ARG;
  const char* colon = strrchr(name, ':');
  const char* part = colon != nullptr ? colon + 1 : name;
  // The name is one path component: nothing may steer the socket out of
  // its directory.
  if (*part == '\0' || strchr(part, '/') != nullptr || strstr(part, "..") != nullptr)
    return ZOXQM_INVALID_ARG;
  const int n = snprintf(pathname, len, "%s/ipc.%s", ipcDir(), part);
  if (n < 0 || static_cast<size_t>(n) >= len) return ZOXQM_OS_ERROR;
  return ZOXQM_OK;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_BindLocal(_zoxqmTcpSocket s, const char* pathname) {
  if (s == nullptr || pathname == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (s->status != ZOXQMTCPSOCKET_OPEN || !s->isLocal) return ZOXQMTCPSOCKET_INVALID;
  struct sockaddr_un sa;
  if (!localAddress(pathname, &sa)) return ZOXQMTCPSOCKET_INVALID;
  int dirError = 0;
  _zoxqmTcpSocketError e = prepareDirectory(pathname, &dirError);
  if (e != ZOXQMTCPSOCKET_OK) {
    s->lastOsError = dirError;
    return e;
  }
  char* copy = strdup(pathname);
  if (copy == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
  if (bind(s->socket, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    s->lastOsError = errno;
    free(copy);
    return _zoxqmTcpSocket_MapError(s->lastOsError);
  }
  // Every local user may connect, as over TCP; the sticky directory keeps
  // others from removing or replacing the file.
  chmod(pathname, 0777);
  free(s->pathname);
  s->pathname = copy;
  s->bound = ZOXQM_TRUE;
  trace("invoked bind for local socket %p:%d to %s.", static_cast<void*>(s), s->socket, pathname);
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_ConnectLocal(_zoxqmTcpSocket s, const char* pathname) {
  if (s == nullptr || pathname == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (s->type != ZOXQMTCPSOCKET_CONNECT || s->status != ZOXQMTCPSOCKET_OPEN || !s->isLocal)
    return ZOXQMTCPSOCKET_INVALID;
  struct sockaddr_un sa;
  if (!localAddress(pathname, &sa)) return ZOXQMTCPSOCKET_INVALID;
  char* copy = strdup(pathname);
  if (copy == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
  free(s->pathname);
  s->pathname = copy;
  int rc;
  do {
    rc = connect(s->socket, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  s->lastOsError = err;
  trace("invoked connect for local socket %p:%d to %s.", static_cast<void*>(s), s->socket,
        pathname);
  // A local connect never goes on in the background: EAGAIN means the
  // listener's backlog is full. Someone is there; the socket stays OPEN so
  // the caller may try again.
  if (rc != 0 && err == EAGAIN) return ZOXQMTCPSOCKET_WOULDBLOCK;
  return afterConnect(s, rc, err);
}

zoxqm_status _zoxqmTcpSocket_GetLocalPeer(_zoxqmTcpSocket s, zoxqm_u32* uid, zoxqm_i32* pid) {
  if (s == nullptr || uid == nullptr || pid == nullptr || !s->isLocal) return ZOXQM_INVALID_ARG;
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(__zoxqmTcpSocket_GetSocket(s), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return ZOXQM_OS_ERROR;
  *uid = cred.uid;
  *pid = cred.pid;
  return ZOXQM_OK;
}

zoxqm_bool _zoxqmTcpSocket_IsLocalInUse(const char* pathname) {
  if (pathname == nullptr) return ZOXQM_TRUE;
  _zoxqmTcpSocket probe = nullptr;
  if (_zoxqmTcpSocket_CreateConnect(&probe, ZOXQMTCPSOCKET_GUILD_NONE, 2, ZOXQM_TRUE) !=
      ZOXQMTCPSOCKET_OK)
    return ZOXQM_TRUE;
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectLocal(probe, pathname);
  _zoxqmTcpSocket_Destroy(probe);
  if (e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) return ZOXQM_TRUE;
  struct stat st;
  if (lstat(pathname, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) {
    trace("removing stale local socket %s.", pathname);
    unlink(pathname);
  }
  return ZOXQM_FALSE;
}
