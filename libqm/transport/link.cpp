// Connecting a network transport to its daemon: one attempt connects the
// socket (starting the daemon program when allowed and nothing answers),
// runs the version and transport-record handshake, creates the framed
// stream, exchanges the init messages, names the session and announces the
// transport's listeners.
//
// Every wait of an attempt is bounded: 60 s for the connect, 30 s for the
// handshake and the init reply together (the daemon's own handshake limit).
// The bound on reads is the socket's receive time-out, so a peer that
// stalls anywhere, even in the middle of a record, ends the attempt.
//
// The init exchange runs on the new stream before it becomes the
// transport's link and without the transport's lock, so a stalled daemon
// holds up neither senders nor listener creation nor any timer.
#include "libqm/transport/link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "libqm/lib_hooks.h"
#include "libqm/msg/msg.h"
#include "libqm/net/ipq.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/platform/sd_rand.h"
#include "libqm/platform/sd_spawn.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/open_state.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/tnet.h"
#include "libqm/transport/tnet_direct.hpp"
#include "libqm/zoxqm.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"

namespace {

constexpr zoxqm_f64 kConnectLimit = 60.0;
constexpr zoxqm_f64 kHandshakeLimit = 30.0;
constexpr zoxqm_f64 kAfterSpawn = 3.5;
// A peer that keeps answering offers with offers is not negotiating.
constexpr int kMaxNegotiationRounds = 16;
// The ID of the I/O queue, where the link's socket events run.
constexpr zoxqmQueue kIoQueue = 2;

// Copies text into out (size bytes), cut to at most `limit` characters.
void CopyCut(char* out, size_t size, const char* text, size_t limit) {
  size_t n = strlen(text);
  if (n > limit) n = limit;
  if (n > size - 1) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

zoxqm_f64 Now() {
  zoxqm_f64 t = 0;
  _zoxqm_GetMonotonicTime(&t);
  return t;
}

// Bounds every blocking read and write of the socket by what is left of
// the deadline (0 clears the bound).
void BoundSocket(_zoxqmTcpSocket s, zoxqm_f64 deadline) {
  const int fd = __zoxqmTcpSocket_GetSocket(s);
  if (fd < 0) return;
  struct timeval tv = {0, 0};
  if (deadline > 0) {
    zoxqm_f64 left = deadline - Now();
    if (left < 0.001) left = 0.001;
    tv.tv_sec = static_cast<time_t>(left);
    tv.tv_usec = static_cast<suseconds_t>((left - static_cast<zoxqm_f64>(tv.tv_sec)) * 1e6);
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetAttempt(_zoxqmNetwork net, _zoxqmTcpSocket s) {
  _zoxqmMutex_Lock(net->lock);
  net->attempt = s;
  _zoxqmMutex_Unlock(net->lock);
}

// The user a daemon started as root runs as once it has dropped its rights.
constexpr zoxqm_u32 kDaemonDropUid = 65534;

// Anyone may create the socket directory or listen on a socket path before
// the daemon does; the init (user name, process id) and every publish must
// not go to them. A local daemon runs as root, as this user (who started
// it), or as the user a daemon started by root drops to; the kernel's
// record of the peer says which. False, with the reason logged, for any
// other peer.
bool TrustedLocalDaemon(_zoxqmTcpSocket s, const char* path) {
  zoxqm_u32 uid = 0;
  zoxqm_i32 pid = 0;
  const zoxqm_status st = _zoxqmTcpSocket_GetLocalPeer(s, &uid, &pid);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("unable to tell who serves the local daemon socket %s (%s); not used.", path,
                  zoxqmStatus_GetText(st));
    return false;
  }
  if (uid == 0 || uid == getuid() || uid == geteuid() || uid == kDaemonDropUid) return true;
  _zoxqm_derror(
      "the local daemon socket %s is served by uid %u (pid %d), which is neither "
      "root, this user nor the daemon's user; not used.",
      path, static_cast<unsigned>(uid), static_cast<int>(pid));
  return false;
}

// Creates and connects the socket; 21 when nothing answers or the local
// socket is not the daemon's (the next kind of connection is tried then).
zoxqm_status ConnectSocket(_zoxqmNetwork net, _zoxqmTcpSocket* out) {
  if (!_zoxqm_IsOpen()) return ZOXQM_DAEMON_NOT_CONNECTED;
  _zoxqmTcpSocket s = nullptr;
  _zoxqmTcpSocketError e =
      _zoxqmTcpSocket_CreateConnect(&s, net->daemonGuilding, kIoQueue, net->isLocal);
  if (e != ZOXQMTCPSOCKET_OK) return _zoxqmTcpSocket_MapStatus(e);
  SetAttempt(net, s);
  if (net->isLocal) {
    e = _zoxqmTcpSocket_ConnectLocal(s, net->pathname);
  } else {
    const zoxqm_ipaddr32 addr =
        net->daemonAddress != 0 ? net->daemonAddress : htonl(INADDR_LOOPBACK);
    e = _zoxqmTcpSocket_ConnectInet(s, addr, net->daemonPort);
  }
  if (e == ZOXQMTCPSOCKET_WOULDBLOCK &&
      _zoxqmTcpSocket_WaitForConnectionComplete(s, kConnectLimit) == ZOXQM_OK)
    e = ZOXQMTCPSOCKET_OK;
  if (e == ZOXQMTCPSOCKET_OK && net->isLocal && !TrustedLocalDaemon(s, net->pathname))
    e = ZOXQMTCPSOCKET_FAIL;
  if (e != ZOXQMTCPSOCKET_OK) {
    SetAttempt(net, nullptr);
    _zoxqmTcpSocket_Destroy(s);
    return ZOXQM_DAEMON_NOT_CONNECTED;
  }
  *out = s;
  return ZOXQM_OK;
}

// Version records, then transport records until one side holds an accept.
zoxqm_status Handshake(_zoxqmNetwork net, _zoxqmTcpSocket s, _zoxqmIPQTransportRec* accepted) {
  _zoxqmLnkVersionRec v;
  if (!_zoxqmLink_ReadVersion(s, &v)) return ZOXQM_DAEMON_NOT_CONNECTED;
  if (v.zero == 0 && v.version == ZOXQM_LINK_VERSION_TLS_ONLY) {
    _zoxqm_derror("The daemon at '%s' is a secure daemon: it expects \"ssl:\" clients.",
                  net->daemonName != nullptr ? net->daemonName : "");
    return ZOXQM_DAEMON_NOT_CONNECTED;
  }
  if (v.version != ZOXQM_LINK_VERSION && v.version != ZOXQM_LINK_VERSION_OLD)
    return ZOXQM_VERSION_MISMATCH;
  const _zoxqmLnkVersionRec mine = {0, ZOXQM_LINK_VERSION,
                                    net->daemonAddress == 0 ? ZOXQM_LINK_FLAG_LOCAL : 0u};
  if (!_zoxqmLink_WriteVersion(s, &mine)) return ZOXQM_INIT_FAILURE;
  for (int round = 0; round < kMaxNegotiationRounds; ++round) {
    _zoxqmIPQTransportRec rec;
    if (!_zoxqmLink_ReadTransport(s, &rec)) return ZOXQM_DAEMON_NOT_CONNECTED;
    if (rec.msgType == ZOXQM_LINK_ACCEPT) {
      *accepted = rec;
      return ZOXQM_OK;
    }
    if (rec.msgType != ZOXQM_LINK_OFFER && rec.msgType != ZOXQM_LINK_COUNTER_OFFER)
      return ZOXQM_INIT_FAILURE;
    // An accept that no stream could be built from fails like a reject.
    if (_zoxqmIPQ_CheckTransport(&rec) != ZOXQM_OK || rec.msgType == ZOXQM_LINK_REJECT)
      return ZOXQM_INIT_FAILURE;
    if (!_zoxqmLink_WriteTransport(s, &rec)) return ZOXQM_INIT_FAILURE;
    if (rec.msgType == ZOXQM_LINK_ACCEPT) {  // our answer ends it
      *accepted = rec;
      return ZOXQM_OK;
    }
  }
  return ZOXQM_INIT_FAILURE;
}

// The init message; transport locked by the caller (settings are read).
zoxqm_status BuildInit(_zoxqmNetwork net, zoxqmMsg* out) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "mtype", "I", 0);
  if (s == ZOXQM_OK && net->userName != nullptr)
    s = zoxqmMsg_AddStringEx(m, "userid", net->userName, 0);
  if (s == ZOXQM_OK && net->sessionName[0] != '\0')
    s = zoxqmMsg_AddStringEx(m, "session", net->sessionName, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "service", net->serviceNameForDaemon, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "network", net->networkName, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(m, "vmaj", ZOXQM_LINK_LIB_MAJOR, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(m, "vmin", ZOXQM_LINK_LIB_MINOR, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(m, "vupd", ZOXQM_LINK_LIB_UPDATE, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(m, "pid", net->pid, 0);
  // Switched by the daemon around its own connections on other threads.
  const bool readyCheck = __atomic_load_n(&__libzoxqmGlobal.qmdmReadyCheck, __ATOMIC_RELAXED);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddBoolEx(m, "rc", readyCheck ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
  if (s == ZOXQM_OK && net->myAddress != 0)
    s = zoxqmMsg_AddIPAddr32Ex(m, "ipaddr", net->myAddress, 0);
  if (s == ZOXQM_OK && net->description != nullptr)
    s = zoxqmMsg_AddStringEx(m, "descr", net->description, 0);
  if (s == ZOXQM_OK && net->httpSpec != nullptr)
    s = zoxqmMsg_AddStringEx(m, "http", net->httpSpec, 0);
  if (s == ZOXQM_OK && !net->echo) s = zoxqmMsg_AddBoolEx(m, "echo", ZOXQM_FALSE, 0);
  if (s == ZOXQM_OK && net->hidden) s = zoxqmMsg_AddBoolEx(m, "hide", ZOXQM_TRUE, 0);
  if (s == ZOXQM_OK && net->reliability >= 0) s = zoxqmMsg_AddF64Ex(m, "rli", net->reliability, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return ZOXQM_NO_MEMORY;
  }
  *out = m;
  return ZOXQM_OK;
}

zoxqm_status EnqueueInit(_zoxqmTransport t, _zoxqmIPQ ipq) {
  zoxqmMsg m = nullptr;
  _zoxqmObjectId_Lock(t);
  zoxqm_status s = BuildInit(t->connection, &m);
  _zoxqmObjectId_Unlock(t);
  if (s != ZOXQM_OK) return s;
  s = _zoxqmIPQ_Enqueue(ipq, m, ZOXQM_FALSE);
  zoxqmMsg_Destroy(m);
  return s;
}

// Sends the init and reads the reply on a stream that is not yet the
// transport's link, within the handshake's deadline.
zoxqm_status InitExchange(_zoxqmTransport t, _zoxqmIPQ ipq, _zoxqmTcpSocket s, zoxqm_f64 deadline,
                          _zoxqmLinkReply* reply) {
  const zoxqm_bool was = _zoxqmIPQ_SetBlockingMode(ipq, ZOXQM_TRUE);
  zoxqm_status st = EnqueueInit(t, ipq);
  zoxqmMsg m = nullptr;
  while (st == ZOXQM_OK && m == nullptr) {
    if (Now() >= deadline) {
      st = ZOXQM_DAEMON_NOT_CONNECTED;
      break;
    }
    BoundSocket(s, deadline);
    st = _zoxqmIPQ_Dequeue(ipq, &m);
  }
  BoundSocket(s, 0);
  _zoxqmIPQ_SetBlockingMode(ipq, was);
  if (st != ZOXQM_OK) return st == ZOXQM_NO_MEMORY ? st : ZOXQM_DAEMON_NOT_CONNECTED;
  st = _zoxqmLink_ReadInitReply(m, reply);
  zoxqmMsg_Destroy(m);
  return st;
}

// A service "<daemon part>:<peering port>[:...]" asks for direct inbox
// traffic when the daemon is on this host (or an appliance): the engine
// starts on the session's host address and the port the service names
// (any free port when it names none). Transport locked.
zoxqm_status StartDirect(_zoxqmTransport t, const _zoxqmLinkReply& r) {
  _zoxqmNetwork net = t->connection;
  zoxqm_status st = ZOXQM_OK;
  std::uint16_t port = 0;
  if (!zoxqm::transport::PeeringPort(net->serviceName, &st, &port)) return ZOXQM_OK;
  const bool local = net->daemonAddress == 0 || net->daemonAddress == htonl(INADDR_LOOPBACK);
  if (r.dtyp != DTYP_VRX && !local) return ZOXQM_OK;
  if (st != ZOXQM_OK) return st;
  return zoxqm::transport::OpenDirect(t, r.dtyp == DTYP_VRX ? net->myAddress : r.ipAddress, port);
}

// Names the session from the first reply (transport locked).
void NameSession(_zoxqmTransport t, const _zoxqmLinkReply& r) {
  _zoxqmNetwork net = t->connection;
  if (net->sessionName[0] != '\0') return;
  char gob[64];
  if (r.gob[0] != '\0') {
    CopyCut(gob, sizeof gob, r.gob, sizeof gob - 1);
  } else {
    _zoxqmLink_MakeGob(gob, sizeof gob, net->startTime, net->pid);
  }
  free(net->gob);
  net->gob = strdup(gob);
  const zoxqm_ipaddr32 hex = net->dtyp == DTYP_VRX ? net->myAddress : net->ipAddress;
  _zoxqmLink_SessionName(net->sessionName, sizeof net->sessionName, hex,
                         t->ptpEngine != nullptr ? t->peeringPort : 0, net->commId, gob);
}

// Keeps what an accepted init reply says and names the session from it
// (transport locked).
void TakeReply(_zoxqmTransport t, const _zoxqmLinkReply& r) {
  _zoxqmNetwork net = t->connection;
  net->ipAddress = r.ipAddress;
  net->ipPort = r.ipPort;
  net->commId = r.commId;
  net->daemonVersionMajor = r.vmaj;
  net->daemonVersionMinor = r.vmin;
  net->daemonVersionUpdate = r.vupd;
  net->dtyp = r.dtyp;
  NameSession(t, r);
}

struct Announce {
  _zoxqmDpa subjects = nullptr;  // wire forms, malloc'ed
  ~Announce() {
    if (subjects == nullptr) return;
    for (zoxqm_u32 i = 0; i < subjects->nU; ++i) free(subjects->a[i]);
    _zoxqmDpa_Destroy(subjects);
  }
};

bool OwnInbox(_zoxqmTransport t, const char* text) {
  return strncmp(text, t->inboxPrefix, t->inboxPrefixLen) == 0;
}

// Every listener subject that was announced with "L" when it was made:
// all but the transport's own inboxes (the one "L" on its inbox tree covers
// those). Transport locked.
void* CollectSubject(const zoxqm_u8* subject, _zoxqmDpa items, void* arg) {
  auto* a = static_cast<std::pair<_zoxqmTransport, Announce*>*>(arg);
  if (items == nullptr || items->nU == 0) return nullptr;
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_ToString(text, sizeof text, subject) == nullptr) return nullptr;
  if (strncmp(text, "_INBOX.", 7) == 0 && OwnInbox(a->first, text)) return nullptr;
  const size_t n = static_cast<size_t>((subject[0] << 8) | subject[1]);
  void* copy = malloc(n);
  if (copy == nullptr) return nullptr;
  memcpy(copy, subject, n);
  if (!_zoxqmDpa_Add(a->second->subjects, copy)) free(copy);
  return nullptr;
}

// Inbox tree, then every other listener, announced again.
void Announce_All(_zoxqmTransport t) {
  Announce a;
  zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH];
  bool haveInbox = false;
  _zoxqmObjectId_Lock(t);
  char text[sizeof t->connection->sessionName + 16];
  snprintf(text, sizeof text, "%s%s%s", "_INBOX.", t->connection->sessionName, ".>");
  haveInbox = _zoxqmSubject_InitFromString(inbox, sizeof inbox, text) >= 0;
  a.subjects = _zoxqmDpa_Create(8);
  if (a.subjects != nullptr) {
    std::pair<_zoxqmTransport, Announce*> arg{t, &a};
    _zoxqmSublist_Enumerate(t->subs, CollectSubject, &arg);
  }
  _zoxqmObjectId_Unlock(t);
  if (haveInbox) _zoxqmNetwork_SendListenStatus(t, inbox, "L");
  // The known-host rule of direct inbox traffic learns the daemon hosts
  // from their host advisories.
  zoxqm_u8 hosts[ZOXQM_SUBJECT_MAX_LENGTH];
  if (const char* hostText = zoxqm::transport::HostStatusSubject(t->connection))
    if (_zoxqmSubject_InitFromString(hosts, sizeof hosts, hostText) >= 0)
      _zoxqmNetwork_SendListenStatus(t, hosts, "L");
  if (a.subjects != nullptr)
    for (zoxqm_u32 i = 0; i < a.subjects->nU; ++i)
      _zoxqmNetwork_SendListenStatus(t, static_cast<const zoxqm_u8*>(a.subjects->a[i]), "L");
}

// The attempt without the transport's lock; on success the stream is the
// transport's link.
zoxqm_status Attempt(_zoxqmTransport t, bool allowSpawn) {
  _zoxqmNetwork net = t->connection;
  _zoxqmTcpSocket s = nullptr;
  zoxqm_status st = ConnectSocket(net, &s);
  if (st == ZOXQM_DAEMON_NOT_CONNECTED && allowSpawn) {
    _zoxqm_SpawnDaemon("qmd", net->daemonName);
    if (!_zoxqmNetwork_Nap(net, kAfterSpawn)) return ZOXQM_DAEMON_NOT_CONNECTED;
    st = ConnectSocket(net, &s);
  }
  if (st != ZOXQM_OK) return st;

  if (net->enableKeepalive) _zoxqmTcpSocket_SetKeepaliveMode(s, ZOXQM_TRUE);
  _zoxqmTcpSocket_SetBlockingMode(s, ZOXQMTCPSOCKET_SYNCHRONOUS);
  // Before any record: the validation checks the daemon (an SSL link's
  // filter holds the credential token until the daemon's certificate passed
  // it). An SSL link is never made unchecked.
  _zoxqmLinkValidateCB validate = _zoxqmLink_GetValidateCallback();
  if (validate != nullptr)
    st = validate(s, net->daemonName);
  else if (net->daemonGuilding == ZOXQMTCPSOCKET_GUILD_SSL_D2C)
    st = ZOXQM_NOT_PERMITTED;
  if (st != ZOXQM_OK) {
    SetAttempt(net, nullptr);
    _zoxqmTcpSocket_Destroy(s);
    return st;
  }
  const zoxqm_f64 deadline = Now() + kHandshakeLimit;
  BoundSocket(s, deadline);
  _zoxqmIPQTransportRec accepted;
  st = Handshake(net, s, &accepted);
  BoundSocket(s, 0);
  SetAttempt(net, nullptr);
  if (st != ZOXQM_OK) {
    _zoxqmTcpSocket_Destroy(s);
    return st;
  }
  _zoxqmIPQ ipq = nullptr;
  __zoxqmTcpSocket_Retain(s);  // the init exchange still bounds its reads
  st = _zoxqmIPQ_Create(&ipq, &accepted, s);
  if (st != ZOXQM_OK) {
    __zoxqmTcpSocket_Release(s);
    return st == ZOXQM_INVALID_TRANSPORT ? ZOXQM_INIT_FAILURE : st;
  }
  SetAttempt(net, s);
  _zoxqmLinkReply reply;
  st = InitExchange(t, ipq, s, deadline, &reply);
  SetAttempt(net, nullptr);
  __zoxqmTcpSocket_Release(s);
  if (st != ZOXQM_OK) {
    _zoxqmIPQ_Destroy(ipq, ZOXQM_FALSE);
    return st;
  }

  _zoxqmObjectId_Lock(t);
  if (t->destroyPending || net->terminated) {
    _zoxqmObjectId_Unlock(t);
    _zoxqmIPQ_Destroy(ipq, ZOXQM_FALSE);
    return ZOXQM_DAEMON_NOT_CONNECTED;
  }
  const bool first = net->sessionName[0] == '\0';
  if (first) st = StartDirect(t, reply);
  if (st != ZOXQM_OK) {
    _zoxqmObjectId_Unlock(t);
    _zoxqmIPQ_Destroy(ipq, ZOXQM_FALSE);
    return st;
  }
  TakeReply(t, reply);
  // The init again, now with the session (the first told none), queued
  // before the link is the transport's: the daemon takes nothing from a
  // session it has not named, so a send of another thread that got ahead
  // of it on a reconnect would be lost although it returned 0.
  st = EnqueueInit(t, ipq);
  if (st != ZOXQM_OK) {
    _zoxqmObjectId_Unlock(t);
    _zoxqmIPQ_Destroy(ipq, ZOXQM_FALSE);
    return st;
  }
  // A failed attach has destroyed the stream already.
  st = _zoxqmNetwork_Attach(t, ipq);
  _zoxqmObjectId_Unlock(t);
  if (st != ZOXQM_OK) return st;
  Announce_All(t);
  return ZOXQM_OK;
}

// Takes the answer the daemon left for the first init (NULL: none).
zoxqmMsg TakeInitReply(_zoxqmNetwork net) {
  _zoxqmMutex_Lock(net->lock);
  zoxqmMsg reply = net->initReply;
  net->initReply = nullptr;
  _zoxqmMutex_Unlock(net->lock);
  return reply;
}

// The in-process attempt: no socket, no handshake. The daemon answers the
// init while it handles it, on this thread.
zoxqm_status AttemptInternal(_zoxqmTransport t, const QmInternalLinkOps* ops) {
  _zoxqmNetwork net = t->connection;
  _zoxqmMutex_Lock(net->lock);
  const bool haveSession = net->internalSession != nullptr;
  _zoxqmMutex_Unlock(net->lock);
  zoxqm_status st = haveSession ? ZOXQM_OK : ops->connect(net);
  if (st != ZOXQM_OK) return st;
  zoxqmMsg init = nullptr;
  _zoxqmObjectId_Lock(t);
  st = BuildInit(net, &init);
  _zoxqmObjectId_Unlock(t);
  if (st != ZOXQM_OK) return st;
  if (zoxqmMsg stale = TakeInitReply(net)) _zoxqmMsg_Release(stale);
  st = ops->init(net, init);
  zoxqmMsg_Destroy(init);
  zoxqmMsg reply = TakeInitReply(net);
  if (st != ZOXQM_OK || reply == nullptr) {
    if (reply != nullptr) _zoxqmMsg_Release(reply);
    return st != ZOXQM_OK ? st : ZOXQM_DAEMON_NOT_CONNECTED;
  }
  _zoxqmLinkReply r;
  st = _zoxqmLink_ReadInitReply(reply, &r);
  _zoxqmMsg_Release(reply);
  if (st != ZOXQM_OK) return st;
  _zoxqmObjectId_Lock(t);
  if (t->destroyPending || net->terminated) {
    _zoxqmObjectId_Unlock(t);
    return ZOXQM_DAEMON_NOT_CONNECTED;
  }
  TakeReply(t, r);
  _zoxqmObjectId_Unlock(t);
  st = _zoxqmLink_SendInitMsg(t);
  if (st == ZOXQM_OK) Announce_All(t);
  return st;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmLink_ConnectInternal(_zoxqmTransport t) {
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks == nullptr || hooks->internalLink == nullptr || !_zoxqm_IsOpen())
    return ZOXQM_DAEMON_NOT_CONNECTED;
  return AttemptInternal(t, hooks->internalLink);
}

zoxqm_status _zoxqmLink_ReadInitReply(zoxqmMsg reply, _zoxqmLinkReply* out) {
  if (reply == nullptr || out == nullptr) return ZOXQM_INIT_FAILURE;
  memset(out, 0, sizeof *out);
  const char* mtype = nullptr;
  if (zoxqmMsg_GetStringEx(reply, "mtype", &mtype, 0) != ZOXQM_OK || mtype == nullptr ||
      mtype[0] != 'R')
    return ZOXQM_INIT_FAILURE;
  zoxqmMsg data = nullptr;
  if (zoxqmMsg_GetMsgEx(reply, "data", &data, 0) != ZOXQM_OK || data == nullptr)
    return ZOXQM_INIT_FAILURE;
  zoxqm_i32 error = 0;
  const zoxqm_status es = zoxqmMsg_GetI32Ex(data, "error", &error, 0);
  if (es == ZOXQM_OK) return error != 0 ? static_cast<zoxqm_status>(error) : ZOXQM_INIT_FAILURE;
  if (es != ZOXQM_NOT_FOUND) return ZOXQM_INIT_FAILURE;
  if (zoxqmMsg_GetIPAddr32Ex(data, "ipaddr", &out->ipAddress, 0) != ZOXQM_OK)
    return ZOXQM_NETWORK_NOT_FOUND;
  if (zoxqmMsg_GetIPPort16Ex(data, "ipport", &out->ipPort, 0) != ZOXQM_OK)
    return ZOXQM_SERVICE_NOT_FOUND;
  zoxqm_ipport16 cid = 0;
  if (zoxqmMsg_GetIPPort16Ex(data, "cid", &cid, 0) == ZOXQM_OK) out->commId = cid;
  zoxqm_u32 v = 0;
  if (zoxqmMsg_GetU32Ex(data, "vmaj", &v, 0) == ZOXQM_OK) out->vmaj = v;
  if (zoxqmMsg_GetU32Ex(data, "vmin", &v, 0) == ZOXQM_OK) out->vmin = v;
  if (zoxqmMsg_GetU32Ex(data, "vupd", &v, 0) == ZOXQM_OK) out->vupd = v;
  // "gob" and "dtyp": the envelope's first, then the data's, which wins.
  for (zoxqmMsg from : {reply, data}) {
    const char* text = nullptr;
    if (zoxqmMsg_GetStringEx(from, "gob", &text, 0) == ZOXQM_OK && text != nullptr)
      snprintf(out->gob, sizeof out->gob, "%s", text);
    text = nullptr;
    if (zoxqmMsg_GetStringEx(from, "dtyp", &text, 0) == ZOXQM_OK)
      out->dtyp = text != nullptr && strcasecmp(text, "VRX") == 0 ? DTYP_VRX : DTYP_SOFTWARE;
  }
  return ZOXQM_OK;
}

void _zoxqmLink_SessionName(char* out, size_t size, zoxqm_ipaddr32 hexAddress,
                            zoxqm_ipport16 peeringPort, zoxqm_ipport16 commId, const char* gob) {
  if (out == nullptr || size == 0) return;
  char hex[16];
  _zoxqm_IPAddrToHexString(hexAddress, hex, sizeof hex);
  if (gob == nullptr) gob = "";
  char name[160];
  if (peeringPort != 0)
    snprintf(name, sizeof name, "%s.P%04X.%.64s", hex, ntohs(peeringPort), gob);
  else if (commId != 0)
    snprintf(name, sizeof name, "%s.U%04X.%.64s", hex, ntohs(commId), gob);
  else
    snprintf(name, sizeof name, "%s.%.64s", hex, gob);
  CopyCut(out, size, name, ZOXQM_SESSION_NAME_MAX);
}

void _zoxqmLink_MakeGob(char* out, size_t size, time_t created, zoxqm_i32 pid) {
  if (out == nullptr || size == 0) return;
  zoxqm_u64 r = 0;
  if (_zoxqm_RandomBytes(&r, sizeof r) != ZOXQM_OK)
    r = (static_cast<zoxqm_u64>(_zoxqm_Rand()) << 32) ^ static_cast<zoxqm_u64>(_zoxqm_Rand());
  char text[64];
  snprintf(text, sizeof text, "%lX%lX%lX", static_cast<unsigned long>(r),
           static_cast<unsigned long>(created), static_cast<unsigned long>(pid));
  CopyCut(out, size, text, 24);
}

zoxqm_status _zoxqmLink_SendInitMsg(_zoxqmTransport t) {
  if (t == nullptr || t->connection == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  zoxqmMsg m = nullptr;
  _zoxqmObjectId_Lock(t);
  const zoxqm_status s = BuildInit(t->connection, &m);
  _zoxqmObjectId_Unlock(t);
  if (s != ZOXQM_OK) return s;
  const zoxqm_status r = _zoxqmNetwork_Send(t, m);
  zoxqmMsg_Destroy(m);
  return r;
}

zoxqm_status _zoxqmLink_TryToConnect(_zoxqmTransport t, zoxqm_bool allowSpawn) {
  _zoxqmObjectId_Unlock(t);
  const zoxqm_status s = Attempt(t, allowSpawn != 0);
  _zoxqmObjectId_Lock(t);
  return s;
}

}  // extern "C"
