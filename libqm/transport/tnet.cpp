// The daemon link of a network transport: the connection record, what
// travels on the link (sends, listen and cancel messages, deliveries), and
// what happens when it breaks: the disconnect advisory, the back-off, and
// reconnecting on the record's connector thread.
//
// Senders take only the record's lock, and only to pick up the stream and a
// reference to it; they queue without any transport-level lock held, so a
// sender waiting on a full backlog never holds up the I/O thread that
// drains it or that reports the link lost.
#include "libqm/transport/tnet.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/net/ipq.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/platform/sd_pid.h"
#include "libqm/platform/sd_rand.h"
#include "libqm/platform/sd_time.h"
#include "libqm/transport/hooks.h"
#include "libqm/transport/link.h"
#include "libqm/transport/tnet_direct.hpp"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

constexpr zoxqmQueue kIoQueue = 2;
constexpr zoxqmQueue kTimerQueue = 3;
constexpr zoxqm_f64 kRetryInterval = 10.0;
constexpr zoxqm_f64 kQuietPeriod = 60.0;
constexpr zoxqm_u32 kServiceMax = 254;

zoxqm_f64 Now() {
  zoxqm_f64 t = 0;
  _zoxqm_GetMonotonicTime(&t);
  return t;
}

char* Dup(const char* s, size_t max = SIZE_MAX) {
  if (s == nullptr) s = "";
  return strndup(s, max);
}

// A pending reconnect timer holds a reference to its transport; whoever
// takes the timer out of the record destroys it with this completion.
void TimerGone(zoxqmEvent, void* transport) {
  _zoxqmObjectId_ReleaseEx(static_cast<_zoxqmTransport>(transport), ZOXQM_FALSE);
}

void LinkComplete(_zoxqmIPQ, void* transport) {
  _zoxqmObjectId_ReleaseEx(static_cast<_zoxqmTransport>(transport), ZOXQM_FALSE);
}

// Arms the reconnect timer (transport locked).
zoxqm_status ArmReconnect(_zoxqmTransport t, zoxqm_f64 seconds) {
  _zoxqmNetwork net = t->connection;
  zoxqmEvent ev = 0;
  _zoxqmObjectId_Retain(t);
  const zoxqm_status s =
      zoxqmEvent_CreateTimer(&ev, kTimerQueue, _zoxqmLink_TryToReconnect, seconds, t);
  if (s != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
    return s;
  }
  _zoxqmMutex_Lock(net->lock);
  net->daemonReconnectTimer = ev;
  _zoxqmMutex_Unlock(net->lock);
  return ZOXQM_OK;
}

// The back-off: two quick tries, then 1, 2, 4 ... s while losses come
// within a minute of each other; a loss after a quiet minute starts over.
zoxqm_f64 NextDelay(_zoxqmTransport t) {
  const zoxqm_f64 now = Now();
  const zoxqm_f64 jitter = static_cast<zoxqm_f64>(_zoxqm_Rand() % 100) / 1000.0;
  zoxqm_f64 delay = jitter;
  if (t->lastReconnect > 0 && now - t->lastReconnect < kQuietPeriod) {
    t->numConnects++;
    if (t->numConnects > 2) {
      const zoxqm_u32 shift = t->numConnects - 3 < 16 ? t->numConnects - 3 : 16;
      delay = static_cast<zoxqm_f64>(1u << shift) + jitter;
    }
  } else {
    t->numConnects = 1;
  }
  t->lastReconnect = now;
  return delay > 0.001 ? delay : 0.001;
}

// This host's address by its name, looked up once per process: a name
// look-up on every create would cost a resolver round trip each time.
zoxqm_ipaddr32 MyAddress() {
  static const zoxqm_ipaddr32 address = [] {
    char host[256];
    zoxqm_ipaddr32 a = 0;
    if (_zoxqm_GetHostName(host, sizeof host)) _zoxqm_GetHostByName(host, &a);
    return a;
  }();
  return address;
}

bool AllowSpawn(_zoxqmTransport t) {
  return t->autoSpawn && t->connection->daemonGuilding != ZOXQMTCPSOCKET_GUILD_SSL_D2C;
}

void* ConnectorMain(void* arg) {
  auto t = static_cast<_zoxqmTransport>(arg);
  _zoxqmNetwork net = t->connection;
  _zoxqmObjectId_Lock(t);
  for (;;) {
    if (t->destroyPending || net->terminated) break;
    const zoxqm_status s = _zoxqmLink_TryToConnect(t, AllowSpawn(t) ? ZOXQM_TRUE : ZOXQM_FALSE);
    if (s == ZOXQM_OK) {
      zoxqmMsg none = nullptr;
      if (!t->destroyPending && t->reconnectHooks != nullptr)
        zoxqmTransportHook_RunHooks(t, t->reconnectHooks, &none);
      // A loss reported while this attempt was finishing found it running
      // and left the next try to it.
      if (!t->destroyPending && !net->terminated && net->daemonLink == nullptr &&
          net->daemonReconnectTimer == 0 && ArmReconnect(t, NextDelay(t)) != ZOXQM_OK)
        continue;
      break;
    }
    if (t->destroyPending || net->terminated) break;
    if (ArmReconnect(t, kRetryInterval) == ZOXQM_OK) break;
    _zoxqmObjectId_Unlock(t);
    _zoxqmNetwork_Nap(net, kRetryInterval);
    _zoxqmObjectId_Lock(t);
  }
  _zoxqmMutex_Lock(net->lock);
  net->connectorRunning = ZOXQM_FALSE;
  if (net->connectorDetach) {  // the transport was destroyed from this thread
    _zoxqmThread_Detach(net->connector);
    _zoxqmThread_Destroy(net->connector);
    net->connector = nullptr;
  }
  _zoxqmMutex_Unlock(net->lock);
  _zoxqmObjectId_Unlock(t);
  _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
  return nullptr;
}

// Joins a connector thread that has finished (transport locked).
void ReapConnector(_zoxqmNetwork net) {
  if (net->connector == nullptr || net->connectorRunning) return;
  _zoxqmThread_Join(net->connector);
  _zoxqmThread_Destroy(net->connector);
  net->connector = nullptr;
}

// Parses the daemon specification into the record. 27 or 3.
zoxqm_status ParseDaemon(_zoxqmTransport t, _zoxqmNetwork net, const char* daemon) {
  if (daemon == nullptr || *daemon == '\0') daemon = "7500";
  if (*daemon == '-') return ZOXQM_NOT_PERMITTED;
  net->daemonName = Dup(daemon);
  if (net->daemonName == nullptr) return ZOXQM_NO_MEMORY;
  const char* rest = daemon;
  bool ssl = false;
  if (strncmp(daemon, "ipc:", 4) == 0) {
    net->localOnly = ZOXQM_TRUE;
    rest += 4;
  } else if (strncmp(daemon, "tcp:", 4) == 0 || (ssl = strncmp(daemon, "ssl:", 4) == 0)) {
    net->tcpOnly = ZOXQM_TRUE;
    rest += 4;
  }
  if (*rest == '\0') return ZOXQM_INVALID_ARG;
  const char* colon = strchr(rest, ':');
  if (colon != nullptr && colon != rest) {  // a host part
    const size_t hostLen = static_cast<size_t>(colon - rest);
    if (hostLen > ZOXQM_LINK_MAX_HOST) return ZOXQM_INVALID_ARG;
    t->autoSpawn = ZOXQM_FALSE;
    if (net->localOnly) {
      if (hostLen != 9 || strncmp(rest, "127.0.0.1", 9) != 0) return ZOXQM_INVALID_ARG;
    } else {
      net->tcpOnly = ZOXQM_TRUE;
    }
  }
  if (!_zoxqmLink_MapPort(daemon, &net->daemonAddress, &net->daemonPort)) {
    // A name that is no TCP port can still name a local socket.
    if (net->tcpOnly || !_zoxqmLink_MapLocalPort(daemon)) return ZOXQM_INVALID_ARG;
    net->localOnly = ZOXQM_TRUE;
  }
  if (!net->tcpOnly) {
    const zoxqm_status s =
        _zoxqmTcpSocket_BuildLocalPath(net->pathname, sizeof net->pathname, daemon);
    if (s != ZOXQM_OK) return s;
  }
  net->daemonGuilding = ssl ? ZOXQMTCPSOCKET_GUILD_SSL_D2C : ZOXQMTCPSOCKET_GUILD_NONE;
  const zoxqm_ipaddr32 a = net->daemonAddress;
  if (a == 0 || a == htonl(INADDR_LOOPBACK) || a == net->myAddress)
    net->enableKeepalive = ZOXQM_FALSE;
  return ZOXQM_OK;
}

// The connection order (transport locked): one kind, or for a plain port
// the local socket, TCP, and both again with the daemon started.
zoxqm_status ConnectInOrder(_zoxqmTransport t) {
  _zoxqmNetwork net = t->connection;
  const zoxqm_bool spawn = AllowSpawn(t) ? ZOXQM_TRUE : ZOXQM_FALSE;
  auto step = [&](bool local, zoxqm_bool allow) {
    net->isLocal = local ? ZOXQM_TRUE : ZOXQM_FALSE;
    return _zoxqmLink_TryToConnect(t, allow);
  };
  if (net->inDaemon) {
    _zoxqmObjectId_Unlock(t);
    const zoxqm_status s = _zoxqmLink_ConnectInternal(t);
    _zoxqmObjectId_Lock(t);
    return s;
  }
  if (net->tcpOnly) return step(false, spawn);
  if (net->localOnly) return step(true, spawn);
  zoxqm_status s = step(true, ZOXQM_FALSE);
  if (s == ZOXQM_DAEMON_NOT_CONNECTED) s = step(false, ZOXQM_FALSE);
  if (s != ZOXQM_DAEMON_NOT_CONNECTED) return s;
  if (!spawn) return ZOXQM_DAEMON_NOT_CONNECTED;
  s = step(true, ZOXQM_TRUE);
  if (s == ZOXQM_DAEMON_NOT_CONNECTED) s = step(false, ZOXQM_FALSE);
  return s;
}

void Terminate(_zoxqmTransport t);

zoxqm_status Create(_zoxqmTransport t, const char* service, const char* network, const char* daemon,
                    char* sessionName, zoxqm_u32 sessionNameSize) {
  auto* net = static_cast<_zoxqmNetwork>(calloc(1, sizeof(__zoxqmNetwork)));
  if (net == nullptr) return ZOXQM_NO_MEMORY;
  net->transport = t;
  net->references = 1;
  net->startTime = time(nullptr);
  net->echo = ZOXQM_TRUE;
  net->reliability = -1;
  net->enableKeepalive = ZOXQM_TRUE;
  net->sendingWaitLimit = ZOXQM_IPQ_DEFAULT_WINDOW;
  net->blockOnBacklog = ZOXQM_TRUE;
  net->pid = static_cast<zoxqm_i32>(_zoxqm_GetProcessId());
  if (_zoxqmMutex_Create(&net->lock) != ZOXQM_OK) {
    free(net);
    return ZOXQM_NO_MEMORY;
  }
  // From here the transport's free takes the record back.
  _zoxqmObjectId_Lock(t);
  t->connection = net;
  _zoxqmObjectId_Unlock(t);
  if (_zoxqmCondition_Create(&net->wake) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  const char* user = _zoxqm_GetUserName();
  if (user != nullptr && (net->userName = strdup(user)) == nullptr) return ZOXQM_NO_MEMORY;
  net->serviceName = Dup(service, kServiceMax);
  net->networkName = Dup(network);
  if (net->serviceName == nullptr || net->networkName == nullptr) return ZOXQM_NO_MEMORY;
  net->serviceNameForDaemon = strndup(net->serviceName, strcspn(net->serviceName, ":"));
  if (net->serviceNameForDaemon == nullptr) return ZOXQM_NO_MEMORY;
  net->myAddress = MyAddress();
  net->inDaemon = t->internal ? 1 : 0;
  t->autoSpawn = net->inDaemon ? ZOXQM_FALSE : ZOXQM_TRUE;

  zoxqm_status s = ParseDaemon(t, net, daemon);
  if (s != ZOXQM_OK) return s;

  _zoxqmObjectId_Lock(t);
  s = ConnectInOrder(t);
  if (s == ZOXQM_OK && sessionName != nullptr && sessionNameSize > 0)
    snprintf(sessionName, sessionNameSize, "%s", net->sessionName);
  _zoxqmObjectId_Unlock(t);
  if (s != ZOXQM_OK) Terminate(t);  // a link made before the failure goes
  return s;
}

void Terminate(_zoxqmTransport t) {
  _zoxqmNetwork net = t->connection;
  if (net == nullptr) return;
  _zoxqmObjectId_Lock(t);
  _zoxqmMutex_Lock(net->lock);
  net->terminated = ZOXQM_TRUE;
  const zoxqmEvent timer = net->daemonReconnectTimer;
  net->daemonReconnectTimer = 0;
  _zoxqmIPQ link = net->daemonLink;
  net->daemonLink = nullptr;
  if (net->attempt != nullptr) {
    // Ends a handshake or init read that waits on the daemon.
    const int fd = __zoxqmTcpSocket_GetSocket(net->attempt);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  if (net->wake != nullptr) _zoxqmCondition_Broadcast(net->wake);
  ___zoxqmThread* connector = nullptr;
  if (net->connector != nullptr) {
    if (_zoxqmThread_IsCurrentThread(net->connector)) {
      net->connectorDetach = ZOXQM_TRUE;
    } else {
      connector = net->connector;
      net->connector = nullptr;
    }
  }
  _zoxqmMutex_Unlock(net->lock);
  _zoxqmObjectId_Unlock(t);
  // Data in flight to direct peers gets its graceful close (at most 5 s)
  // while the transport and its listeners are still there.
  zoxqm::transport::CloseDirect(net);
  if (timer != 0) zoxqmEvent_DestroyEx(timer, TimerGone);
  if (connector != nullptr) {
    _zoxqmThread_Join(connector);
    _zoxqmThread_Destroy(connector);
  }
  if (link != nullptr) _zoxqmLink_Destroy(net, link, ZOXQM_TRUE);
  if (net->inDaemon) _zoxqmLink_DestroyInternal(net);
}

void DestroyRecord(struct __zoxqmNetwork* net) {
  if (net == nullptr) return;
  if (net->connector != nullptr) {  // finished: nothing joined it yet
    _zoxqmThread_Join(net->connector);
    _zoxqmThread_Destroy(net->connector);
  }
  free(net->userName);
  free(net->description);
  free(net->httpSpec);
  free(net->serviceName);
  free(net->serviceNameForDaemon);
  free(net->networkName);
  free(net->daemonName);
  free(net->gob);
  zoxqm::transport::FreeDirect(net);
  if (net->initReply != nullptr) _zoxqmMsg_Release(net->initReply);
  if (net->wake != nullptr) _zoxqmCondition_Destroy(net->wake);
  _zoxqmMutex_Destroy(net->lock);
  free(net);
}

// Picks up the link with a reference (NULL: not connected).
_zoxqmIPQ TakeLink(_zoxqmNetwork net) {
  _zoxqmMutex_Lock(net->lock);
  _zoxqmIPQ link = net->daemonLink;
  if (link != nullptr) _zoxqmIPQ_Retain(link);
  _zoxqmMutex_Unlock(net->lock);
  return link;
}

// A queueing failure that means the link is dead ends it.
zoxqm_status AfterQueueing(_zoxqmTransport t, _zoxqmIPQ link, zoxqm_status s) {
  if (s == ZOXQM_INVALID_IO_SOURCE || s == ZOXQM_NO_MEMORY)
    _zoxqmNetwork_PeerGoneEx(link, t, s == ZOXQM_INVALID_IO_SOURCE ? ZOXQM_TRUE : ZOXQM_FALSE);
  _zoxqmIPQ_Release(link);
  return s;
}

// A ".P" inbox of a host the transport may reach directly goes through
// its point-to-point engine; everything else through the daemon.
zoxqm_status SendOp(_zoxqmTransport t, zoxqmMsg msg) {
  zoxqm_status s = ZOXQM_OK;
  if (zoxqm::transport::SendDirect(t, msg, &s)) return s;
  return _zoxqmNetwork_Send(t, msg);
}

// Direct inboxes go out at once, in order; the rest as one batch.
zoxqm_status SendDpaOp(_zoxqmTransport t, _zoxqmDpa msgs) {
  if (t->connection == nullptr || t->connection->direct == nullptr || msgs == nullptr)
    return _zoxqmNetwork_SendDpa(t, msgs);
  _zoxqmDpa rest = _zoxqmDpa_Create(msgs->nU > 0 ? msgs->nU : 1);
  if (rest == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = ZOXQM_OK;
  for (zoxqm_u32 i = 0; i < msgs->nU && s == ZOXQM_OK; ++i) {
    auto m = static_cast<zoxqmMsg>(msgs->a[i]);
    if (!zoxqm::transport::SendDirect(t, m, &s) && !_zoxqmDpa_Add(rest, m)) s = ZOXQM_NO_MEMORY;
  }
  if (s == ZOXQM_OK && rest->nU > 0) s = _zoxqmNetwork_SendDpa(t, rest);
  _zoxqmDpa_Destroy(rest);
  return s;
}

const _zoxqmNetworkOps kOps = {Create, Terminate, DestroyRecord,
                               SendOp, SendDpaOp, _zoxqmNetwork_SendListenStatus};

}  // namespace

extern "C" {

void _zoxqmNetwork_Install(void) { _zoxqmTransport_SetNetworkOps(&kOps); }

zoxqm_status _zoxqmNetwork_Send(_zoxqmTransport t, zoxqmMsg msg) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  if (t == nullptr || t->connection == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  if (t->connection->inDaemon) return _zoxqmLink_SendInternal(t->connection, &msg, 1);
  _zoxqmIPQ link = TakeLink(t->connection);
  if (link == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  return AfterQueueing(t, link, _zoxqmIPQ_Enqueue(link, msg, ZOXQM_FALSE));
}

zoxqm_status _zoxqmNetwork_SendDpa(_zoxqmTransport t, _zoxqmDpa msgs) {
  if (msgs == nullptr || msgs->nU == 0) return ZOXQM_INVALID_MSG;
  if (t == nullptr || t->connection == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  if (t->connection->inDaemon) {
    for (zoxqm_u32 i = 0; i < msgs->nU; ++i) {
      zoxqmMsg m = static_cast<zoxqmMsg>(msgs->a[i]);
      const zoxqm_status s = _zoxqmLink_SendInternal(t->connection, &m, 1);
      if (s != ZOXQM_OK) return s;
    }
    return ZOXQM_OK;
  }
  _zoxqmIPQ link = TakeLink(t->connection);
  if (link == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  return AfterQueueing(t, link, _zoxqmIPQ_EnqueueDpa(link, msgs, ZOXQM_FALSE));
}

zoxqm_status _zoxqmNetwork_SendListenStatus(_zoxqmTransport t, const zoxqm_u8* subject,
                                            const char* mode) {
  if (t == nullptr || t->connection == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddStringEx(m, "mtype", mode, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddSubjectEx(m, "sub", subject, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqmObjectId_Lock(t);
  if (t->listenStartHooks != nullptr && t->listenStartHooks->nU > 0) {
    s = zoxqmTransportHook_RunHooks(t, t->listenStartHooks, &m);
    if (s == ZOXQM_OK && m == nullptr) s = ZOXQM_INVALID_MSG;
  }
  _zoxqmObjectId_Unlock(t);
  if (s == ZOXQM_OK) s = _zoxqmNetwork_Send(t, m);
  if (m != nullptr) _zoxqmMsg_Release(m);
  return s;
}

void _zoxqmNetwork_OnData(_zoxqmIPQ, _zoxqmDpa msgs, void* transport) {
  auto t = static_cast<_zoxqmTransport>(transport);
  // The messages for the listeners are moved to the front, in order, and
  // delivered together; the rest are released at once.
  zoxqm_u32 keep = 0;
  for (zoxqm_u32 i = 0; i < msgs->nU; ++i) {
    auto m = static_cast<zoxqmMsg>(msgs->a[i]);
    if (m == nullptr) continue;
    // Data from other programs ("D") and the daemon's own ("A"); anything
    // else is not for the listeners.
    const char type =
        _zoxqmMsg_ConvertEnvelopeToData(m) == ZOXQM_OK ? _zoxqmMsg_EnvelopeType(m) : '\0';
    if (type == 'D' || type == 'A') {
      zoxqm::transport::NoteFromLink(t->connection, m);
      msgs->a[keep++] = m;
    } else {
      _zoxqmMsg_Release(m);
    }
  }
  (void)_zoxqmTransport_DeliverIncomingRun(t, msgs->a, keep);
  for (zoxqm_u32 i = 0; i < keep; ++i) {
    if (msgs->a[i] != nullptr) _zoxqmMsg_Release(static_cast<zoxqmMsg>(msgs->a[i]));
  }
}

void _zoxqmNetwork_PeerGone(_zoxqmIPQ ipq, void* transport) {
  _zoxqmNetwork_PeerGoneEx(ipq, static_cast<_zoxqmTransport>(transport), ZOXQM_TRUE);
}

void _zoxqmNetwork_PeerGoneEx(_zoxqmIPQ ipq, _zoxqmTransport t, zoxqm_bool advisory) {
  if (t == nullptr || t->connection == nullptr) return;
  _zoxqmNetwork net = t->connection;
  _zoxqmObjectId_Lock(t);
  // Only the current link's loss counts once; a stream already replaced or
  // ended reports nothing.
  if (net->daemonLink != ipq || ipq == nullptr) {
    _zoxqmObjectId_Unlock(t);
    return;
  }
  _zoxqmMutex_Lock(net->lock);
  net->daemonLink = nullptr;
  _zoxqmMutex_Unlock(net->lock);
  _zoxqmLink_Destroy(net, ipq, ZOXQM_FALSE);
  if (t->destroyPending) {
    _zoxqmObjectId_Unlock(t);
    return;
  }
  zoxqmMsg none = nullptr;
  if (t->disconnectHooks != nullptr) zoxqmTransportHook_RunHooks(t, t->disconnectHooks, &none);
  if (t->destroyPending) {
    _zoxqmObjectId_Unlock(t);
    return;
  }
  // A transport that has no id yet (the link went during its creation) has
  // no listeners to tell.
  const zoxqmTransport id = _zoxqmObjectId_GetId(t);
  if (advisory && id != 0) {
    _zoxqmObjectId_Unlock(t);
    const zoxqm_status s =
        zoxqmTransport_SendAdvisory(id, "WARN", "SYSTEM", "QMD.DISCONNECTED", nullptr);
    if (s != ZOXQM_OK)
      _zoxqm_derror("unable to build disconnected message: %s", zoxqmStatus_GetText(s));
    _zoxqmObjectId_Lock(t);
    if (t->destroyPending) {
      _zoxqmObjectId_Unlock(t);
      return;
    }
  }
  if (net->daemonReconnectTimer == 0 && !net->connectorRunning && net->daemonLink == nullptr) {
    const zoxqm_status s = ArmReconnect(t, NextDelay(t));
    if (s != ZOXQM_OK) _zoxqm_derror("unable to set reconnect timer: %s.", zoxqmStatus_GetText(s));
  }
  _zoxqmObjectId_Unlock(t);
}

void _zoxqmNetwork_FastProducer(_zoxqmIPQ, zoxqmIPQLimit, zoxqm_u32, zoxqm_u32, zoxqm_u64, void*) {
  // Registered with a time limit and no dropping, which never reports.
}

void _zoxqmLink_TryToReconnect(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto t = static_cast<_zoxqmTransport>(closure);  // the timer's reference
  _zoxqmObjectId_Lock(t);
  _zoxqmNetwork net = t->connection;
  // The timer serves one attempt: whoever takes it out of the record
  // destroys it (termination may have done so already).
  _zoxqmMutex_Lock(net->lock);
  const bool mine = net->daemonReconnectTimer == event;
  if (mine) net->daemonReconnectTimer = 0;
  _zoxqmMutex_Unlock(net->lock);
  if (!mine) {
    _zoxqmObjectId_Unlock(t);
    return;
  }
  zoxqmEvent_DestroyEx(event, TimerGone);
  if (!t->destroyPending && !net->terminated && !net->connectorRunning &&
      net->daemonLink == nullptr) {
    ReapConnector(net);
    // The attempt runs on the connector thread, not on the timer thread
    // that fired: a connect may block for up to 60 s, and every timer of
    // the process would wait behind it.
    _zoxqmObjectId_Retain(t);
    _zoxqmMutex_Lock(net->lock);
    net->connectorRunning = ZOXQM_TRUE;
    const zoxqm_status s = _zoxqmThread_Create(&net->connector, ConnectorMain, t);
    if (s != ZOXQM_OK) {
      net->connectorRunning = ZOXQM_FALSE;
      net->connector = nullptr;
    }
    _zoxqmMutex_Unlock(net->lock);
    if (s != ZOXQM_OK) {
      _zoxqmObjectId_ReleaseEx(t, ZOXQM_FALSE);
      // No thread and no timer: nothing would ever try again, so say so.
      const zoxqm_status armed = ArmReconnect(t, kRetryInterval);
      if (armed != ZOXQM_OK)
        _zoxqm_derror("unable to set reconnect timer: %s.", zoxqmStatus_GetText(armed));
    }
  }
  _zoxqmObjectId_Unlock(t);
}

zoxqm_status _zoxqmNetwork_Attach(_zoxqmTransport t, _zoxqmIPQ ipq) {
  _zoxqmNetwork net = t->connection;
  _zoxqmObjectId_Retain(t);                  // the stream's completion gives it back
  (void)_zoxqmIPQ_SetCompletionArg(ipq, t);  // fails only for a NULL stream
  zoxqm_status s = _zoxqmIPQ_SetPeerGoneCB(ipq, kIoQueue, _zoxqmNetwork_PeerGone, t);
  if (s == ZOXQM_OK && !net->inDaemon) {
    // Settings of a stream that exists: they fail only for a NULL one.
    (void)_zoxqmIPQ_SetLimits(ipq, ZOXQM_FALSE, 5, 0, _zoxqmNetwork_FastProducer, t);
    // Delivered messages stay views into the read buffers until the
    // dispatching threads let them go: a busy link keeps every read buffer
    // it can for reuse, so that a backlog of a few reads does not send each
    // read into fresh memory.
    (void)_zoxqmIPQ_SetHeldReads(ipq, ZOXQM_IPQ_HELD_READS_MAX);
  }
  if (s == ZOXQM_OK) {
    _zoxqmMutex_Lock(net->lock);
    // The backlog settings go with the link under the record's lock, so a
    // settings call either finds this stream or leaves its value for it.
    if (!net->inDaemon) {
      (void)_zoxqmIPQ_SetBlockingOnExcessiveBacklog(ipq, net->blockOnBacklog);
      _zoxqmMutex_Lock(&ipq->lock);
      ipq->pending.window_size = net->sendingWaitLimit;
      _zoxqmMutex_Unlock(&ipq->lock);
    }
    net->daemonLink = ipq;
    _zoxqmMutex_Unlock(net->lock);
    s = _zoxqmIPQ_SetDataCB(ipq, kIoQueue, _zoxqmNetwork_OnData, t);
    // A program's dispatcher waiting for its listeners' messages may read
    // them itself (not over SSL, and never in the daemon, whose threads
    // keep their own roles).
    if (s == ZOXQM_OK && !net->inDaemon) (void)_zoxqmIPQ_SetDirectRead(ipq);
    if (s != ZOXQM_OK) {
      _zoxqmMutex_Lock(net->lock);
      net->daemonLink = nullptr;
      _zoxqmMutex_Unlock(net->lock);
    }
  }
  if (s != ZOXQM_OK) {
    _zoxqmLink_Destroy(net, ipq, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

void _zoxqmLink_Destroy(_zoxqmNetwork, _zoxqmIPQ ipq, zoxqm_bool graceful) {
  (void)_zoxqmIPQ_DestroyEx(ipq, graceful, LinkComplete);  // the stream logs what a close lost
}

zoxqm_bool _zoxqmNetwork_Nap(_zoxqmNetwork net, zoxqm_f64 seconds) {
  const zoxqm_f64 until = Now() + seconds;
  _zoxqmMutex_Lock(net->lock);
  for (;;) {
    if (net->terminated) break;
    const zoxqm_f64 left = until - Now();
    if (left <= 0) break;
    (void)_zoxqmCondition_TimedWait(net->wake, net->lock, left);  // the loop tests again
  }
  const bool ended = net->terminated != 0;
  _zoxqmMutex_Unlock(net->lock);
  return ended ? ZOXQM_FALSE : ZOXQM_TRUE;
}

}  // extern "C"
