/*
 * Runs the TCP links between router instances and their neighbors, from listening and dialing to
 * teardown. A dialed socket becomes a queue mapped to its slot at once, while an accepted one
 * waits in the instance's `incoming` list until a hello names the slot to bind it to. From then on
 * messages go from the queue's data callback to the protocol dispatch or to the data path.
 * Callbacks acquire the instance before they touch `queueMap`, `incoming` or `slots`, and drop
 * whatever those no longer list. A listener, a pending connect and a stream hold one reference on
 * the instance, given back by their completion callbacks.
 */
#include "qmd/router/neighbor_links.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "libqm/containers/dpa.h"
#include "libqm/msg/msg.h"
#include "libqm/net/sd_sock.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/process/options.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "zoxqm/compress.h"
#include "zoxqm/transport.h"

namespace {

// Address of all one bits. connectNeighbor treats it like 0 and does not dial; a later answer in
// onHostResponse can put a usable address in its place.
constexpr zoxqm_ipaddr32 kUnresolved = 0xFFFFFFFFu;

// The completion closure of an outgoing connect.
struct ConnectClosure {
  // A plain pointer, kept valid by the reference that connectNeighbor takes before it hands the
  // closure over.
  RouterInstance* instance;
  zoxqm_u32 slot;
};

const char* dotted(zoxqm_ipaddr32 address, char* buf, size_t size) {
  in_addr a;
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size)) == nullptr)
    snprintf(buf, size, "?");
  return buf;
}

// SSL wins when both settings are on: such a slot connects with the SSL filter and without
// compression, so registerCompression is not called for it.
int filterKind(bool ssl, bool compression) {
  return ssl ? ZOXQMTCPSOCKET_GUILD_SSL_D2D
             : (compression ? ZOXQMTCPSOCKET_GUILD_ZCOMPR : ZOXQMTCPSOCKET_GUILD_NONE);
}

// The compression filter, registered with the daemon's level before a
// compressed socket is made.
bool registerCompression() {
  zoxqm_i32 level = static_cast<zoxqm_i32>(gDaemonOptions.compressLevel);
  // Anything outside 1 to 10 becomes 6, so an option of 0 or 11 compresses at level 6 instead of
  // making the registration fail.
  if (level < 1 || level > 10) level = 6;
  return zoxqmZC_Register(level) != ZOXQM_FALSE;
}

// A router name as the name rule has it, checked without logging (the
// caller logs the refusal with the peer's text cut short).
bool acceptableName(const char* name) {
  // From 1 to 63 ASCII letters, digits, '-' and '.' pass: "ny-1.core" is accepted, "ny_1" is not
  // because of the underscore. The ranges are compared byte by byte, so the locale has no
  // influence.
  const size_t length = strlen(name);
  if (length == 0 || length > 63) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

// The refusals that the bounds make, in one line at most once a minute.
void countRefusal(RouterInstance* instance, const char* why) {
  // Counted before the time check, so that silent refusals show up in the next line. Refusals at
  // 100, 110 and 161 seconds log "1", nothing, then "2". A `lastRefusalLog` of 0 means nothing was
  // logged yet. The two kinds of refusal share the counter, and the line gives the reason of the
  // latest one.
  ++instance->refusedSinceLog;
  const zoxqm_f64 now = routerNow();
  if (instance->lastRefusalLog != 0 && now - instance->lastRefusalLog < 60) return;
  routerLog("Refused %u neighbor connections: %s.", instance->refusedSinceLog, why);
  instance->refusedSinceLog = 0;
  instance->lastRefusalLog = now;
}

// ---- Giving up on a silent peer ---------------------------------------------

// A neighbour link whose sent data stays unacknowledged this long fails
// as closed, so a link that died without a reset (a cable pulled, a host
// gone) moves its traffic on well before the heartbeat rule would notice.
// The hellos keep data in flight on every link, so even an idle link is
// judged within a hello interval plus this time. ZOXQM_QMRD_USER_TIMEOUT
// (milliseconds, 0 off) overrides it for tests that need the heartbeat
// rule alone.
unsigned userTimeoutMs(const RouterInstance* instance) {
  if (const char* text = getenv("ZOXQM_QMRD_USER_TIMEOUT")) {
    char* end = nullptr;
    const unsigned long ms = strtoul(text, &end, 10);
    // The whole text must be a number up to 600000. An empty value or "5s" falls through to the
    // computed time, while "0" is returned as it is and leaves the kernel's own timeout in force.
    if (end != text && *end == '\0' && ms <= 600000) return static_cast<unsigned>(ms);
  }
  (void)instance;  // the interval is the manager's, shared by every instance
  const RouterManager* m = routerManager();
  // 15 seconds stand in for the hello interval while there is no manager. The margin on top keeps
  // the timeout longer than one interval.
  const zoxqm_u32 hello = m != nullptr ? m->helloInterval : 15;
  return (hello + kUserTimeoutMarginSeconds) * 1000u;
}

void applyUserTimeout(RouterInstance* instance, _zoxqmTcpSocket socket) {
  const unsigned ms = userTimeoutMs(instance);
  const int fd = __zoxqmTcpSocket_GetSocket(socket);
  // A failure is only logged: the link is still used, and a silent peer is then left to the
  // heartbeat rule.
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0) return;
  routerLog("Could not set the user timeout of a neighbor link: %s.", strerror(errno));
}

// Bytes the peer's TCP has not acknowledged. While the connection lives
// the send queue says it; once the kernel has given up on it the queue is
// purged, and what was written but never acknowledged is the difference
// of the connection's counters.
zoxqm_u64 unacknowledgedBytes(_zoxqmTcpSocket socket) {
  const int fd = socket != nullptr ? __zoxqmTcpSocket_GetSocket(socket) : -1;
  if (fd < 0) return 0;
  int queued = 0;
  // SIOCOUTQ counts both unsent and sent but unacknowledged bytes. A result of 0 is ambiguous,
  // since everything may have been acknowledged or the queue may have been purged, so the counters
  // below decide.
  if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) return static_cast<zoxqm_u64>(queued);
  tcp_info info = {};
  socklen_t length = sizeof info;
  // getsockopt writes back how much of the structure the kernel filled. A kernel that does not
  // report `tcpi_bytes_sent` stops short of it, and 0 is returned rather than a figure made from
  // fields that were not filled.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent)
    return 0;
  // `tcpi_bytes_sent` includes repeats: 1500 sent with 500 of them retransmitted are 1000 distinct
  // bytes. The comparison below guards the unsigned subtraction: with all 1000 acknowledged plus
  // one for the SYN, 1000 - 1001 would wrap to a huge number, and 0 is returned instead.
  const zoxqm_u64 out = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
  // The acknowledgement of a connect's SYN counts one byte.
  return out > info.tcpi_bytes_acked + 1 ? out - info.tcpi_bytes_acked : 0;
}

// One line when a link goes with data the neighbour will never get.
void logGivenUp(const PeerSlot& s, _zoxqmIPQ ipq) {
  // Must run before the queue is destroyed, because the figures come from the queue and from its
  // socket. When all three are zero nothing was lost and no line is written.
  zoxqm_u32 buffers = 0;
  zoxqm_u64 queuedBytes = 0;
  (void)_zoxqmIPQ_QueuedMemory(ipq, &buffers, &queuedBytes);
  const zoxqm_u32 messages = _zoxqmIPQ_UnsentMessages(ipq);
  const zoxqm_u64 unacknowledged = unacknowledgedBytes(_zoxqmIPQ_GetSocket(ipq));
  if (messages == 0 && queuedBytes == 0 && unacknowledged == 0) return;
  routerLog(
      "Gave up %u messages (%llu bytes) queued for neighbor %s and %llu bytes sent to it "
      "without acknowledgement.",
      messages, static_cast<unsigned long long>(queuedBytes), s.name.c_str(),
      static_cast<unsigned long long>(unacknowledged));
}

// ---- Streams --------------------------------------------------------------

void onQueueGone(RouterInstance* instance, _zoxqmIPQ ipq, bool limitExceeded);

void onStreamComplete(_zoxqmIPQ, void* arg) {
  // Gives back the reference that createNeighborQueue or moveNeighborQueue took for this stream.
  // The argument has to be the instance that owns the stream at that time, which is why a move
  // also changes the completion argument.
  if (arg != nullptr) releaseInstanceOf(static_cast<RouterInstance*>(arg), __FILE__, __LINE__);
}

// Ends a stream whose entry the caller has already taken out of `queueMap` or `incoming`. The
// instance reference is not dropped here but in onStreamComplete, so callers must not release it
// themselves.
void destroyNeighborQueue(RouterInstance* instance, _zoxqmIPQ ipq, zoxqm_u32 reason) {
  (void)instance;
  if (routerDebug(kRouterDebugConnections))
    routerLog("destroying ipq %p (%u).", static_cast<void*>(ipq), reason);
  (void)_zoxqmIPQ_DestroyEx(ipq, ZOXQM_FALSE, onStreamComplete);
}

void onNeighborData(_zoxqmIPQ ipq, _zoxqmDpa msgs, void* arg) {
  RouterInstance* instance = static_cast<RouterInstance*>(arg);
  const zoxqm_u32 count = msgs->nU;
  if (acquireInstance(&instance, 0, nullptr, nullptr, 0, __FILE__, __LINE__)) {
    for (zoxqm_u32 i = 0; i < count; ++i) {
      // Handling one message can destroy the queue, for example when the first message is refused
      // as a hello. The rest of the batch is then skipped.
      if (!_zoxqmIPQ_IsValid(ipq)) break;
      handleNeighborMessage(instance, ipq, static_cast<zoxqmMsg>(msgs->a[i]));
    }
    releaseInstance(__FILE__, __LINE__);
  }
  // Runs over the whole batch, also when the instance could not be acquired or the loop above
  // stopped early. With three messages and a refused first one, one is handled and all three are
  // destroyed. A handler that wants to keep a message therefore needs its own copy or reference.
  for (zoxqm_u32 i = 0; i < count; ++i) zoxqmMsg_Destroy(static_cast<zoxqmMsg>(msgs->a[i]));
}

void onPeerGone(_zoxqmIPQ ipq, void* arg) {
  onQueueGone(static_cast<RouterInstance*>(arg), ipq, false);
}

// Takes the same path as a lost peer; just the reason differs, backlog here and closed there.
void onLimit(_zoxqmIPQ ipq, zoxqmIPQLimit, zoxqm_u32, zoxqm_u32, zoxqm_u64, void* arg) {
  onQueueGone(static_cast<RouterInstance*>(arg), ipq, true);
}

// Takes the link off the waiting list without closing it. False means it had left the list
// already, and callers use that to avoid closing a stream twice. Erasing in place keeps the list
// oldest first, which armHelloDeadline depends on.
bool removeIncoming(RouterInstance* instance, _zoxqmIPQ ipq, zoxqm_ipaddr32* address) {
  for (size_t i = 0; i < instance->incoming.size(); ++i) {
    if (instance->incoming[i].ipq != ipq) continue;
    if (address != nullptr) *address = instance->incoming[i].address;
    instance->incoming.erase(instance->incoming.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

// A border router's link that an interface instance took over while a
// callback with the old instance was already on its way: the instance
// that has it now (NULL when `instance` has it or nobody does).
RouterInstance* queueOwner(RouterInstance* instance, _zoxqmIPQ ipq) {
  RouterManager* m = routerManager();
  // The search over all instances runs only with a border router set and for a link that
  // `instance` does not have, so ordinary traffic pays for one map lookup.
  if (m->border == nullptr || instance->queueMap.count(ipq) != 0) return nullptr;
  for (auto& e : m->instances)
    if (e.second != instance && e.second->queueMap.count(ipq) != 0) return e.second;
  return nullptr;
}

void onQueueGone(RouterInstance* instance, _zoxqmIPQ ipq, bool limitExceeded) {
  if (!acquireInstance(&instance, 0, nullptr, nullptr, 0, __FILE__, __LINE__)) return;
  if (routerDebug(kRouterDebugConnections))
    routerLog("closing ipq %p; limit exceeded = %u.", static_cast<void*>(ipq),
              limitExceeded ? 1u : 0u);
  auto it = instance->queueMap.find(ipq);
  RouterInstance* owner = queueOwner(instance, ipq);
  if (owner != nullptr) {
    RouterManager* m = routerManager();
    // `current` is switched while the owner's link is handled, so code that reads the manager's
    // current instance sees the owner. It has to be restored before releaseInstance below, which
    // is given no instance. The owner's map is known to hold `ipq`, so the [] inserts nothing.
    m->current = owner;
    neighborDown(owner, owner->queueMap[ipq], limitExceeded ? kReasonBacklog : kReasonClosed);
    m->current = instance;
  } else if (it != instance->queueMap.end()) {
    neighborDown(instance, it->second, limitExceeded ? kReasonBacklog : kReasonClosed);
  } else {
    const bool was = removeIncoming(instance, ipq, nullptr);
    if (routerDebug(kRouterDebugConnections))
      routerLog("ipq %p was %sone of incoming queues.", static_cast<void*>(ipq), was ? "" : "not ");
    // A stream that is neither bound nor incoming has been closed already.
    if (was) destroyNeighborQueue(instance, ipq, kReasonClosed);
  }
  releaseInstance(__FILE__, __LINE__);
}

// A stream on the connected socket, bound to `slot` (outgoing) or entered
// in the incoming list (slot 0). NULL when it cannot be made (the socket
// is gone then).
_zoxqmIPQ createNeighborQueue(RouterInstance* instance, _zoxqmTcpSocket socket, zoxqm_u32 slot,
                              zoxqm_ipaddr32 address) {
  // Neither side sends the version or the transport record: the first
  // message on the link is the hello.
  _zoxqmIPQTransportRec rec;
  memset(&rec, 0, sizeof rec);
  rec.queueType = 2;
  // Done while the socket is still ours to use: after a failed create it is gone, and after a
  // successful one it belongs to the queue.
  applyUserTimeout(instance, socket);
  _zoxqmIPQ ipq = nullptr;
  const zoxqm_status s = _zoxqmIPQ_Create(&ipq, &rec, socket);
  if (s != ZOXQM_OK) {
    routerLog("Could not create queue to neighbor: %s.", zoxqmStatus_GetText(s));
    return nullptr;
  }
  if (routerDebug(kRouterDebugConnections))
    routerLog("Created ipq %p for socket %p.", static_cast<void*>(ipq), static_cast<void*>(socket));
  // The stream is known before it can report anything: its callbacks may
  // run as soon as reading starts.
  if (slot != 0) {
    instance->queueMap[ipq] = slot;
    instance->slots[slot].ipq = ipq;
    instance->slots[slot].peerAddress = address;
  } else {
    instance->incoming.push_back(RouterInstance::Incoming{ipq, address, routerNow()});
  }
  retainInstance(__FILE__, __LINE__);  // the stream's, dropped by its completion
  zoxqm_status st =
      _zoxqmIPQ_SetLimits(ipq, ZOXQM_FALSE, 0, neighborBacklogBytes(instance), onLimit, instance);
  // The data callback is set last, so the backlog limit and the peer-gone handler are in place
  // before messages are delivered. The first failing call skips the ones after it.
  if (st == ZOXQM_OK) st = _zoxqmIPQ_SetPeerGoneCB(ipq, ZOXQM_EVM_IO_QUEUE, onPeerGone, instance);
  if (st == ZOXQM_OK) st = _zoxqmIPQ_SetDataCB(ipq, ZOXQM_EVM_IO_QUEUE, onNeighborData, instance);
  if (st != ZOXQM_OK) {
    routerLog("Could not create queue to neighbor: %s.", zoxqmStatus_GetText(st));
    // Undoes the bookkeeping before the stream is destroyed, so a callback already on its way
    // finds the link in neither list. The completion argument is set explicitly because the failed
    // setup may not have left one; without it onStreamComplete would get no instance and the
    // reference taken above would stay.
    if (slot != 0) {
      instance->queueMap.erase(ipq);
      instance->slots[slot].ipq = nullptr;
    } else {
      removeIncoming(instance, ipq, nullptr);
    }
    (void)_zoxqmIPQ_SetCompletionArg(ipq, instance);
    destroyNeighborQueue(instance, ipq, 0);
    return nullptr;
  }
  return ipq;
}

// ---- Certificates -------------------------------------------------------

bool samePeerCertificate(_zoxqmTcpSocket socket, const std::string& pem, bool* none) {
  *none = true;
  X509* peer = nullptr;
  // `none` stays true on this path, which lets the caller tell a peer without a certificate from
  // one with the wrong certificate.
  if (_zoxqmSSL_GetCert(socket, &peer) != ZOXQM_OK || peer == nullptr) return false;
  *none = false;
  bool same = false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* expected = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  // The whole certificate is compared, not its name or its issuer, so a renewed certificate fails
  // until the configured text is changed too. PEM_read_bio_X509 reads the first certificate in the
  // text; any that follow are ignored. Text that does not parse leaves `same` false.
  if (expected != nullptr) same = X509_cmp(expected, peer) == 0;
  if (expected != nullptr) X509_free(expected);
  if (bio != nullptr) BIO_free(bio);
  X509_free(peer);
  return same;
}

// 1 to accept the link of the slot on that socket.
bool checkPeerCertificate(RouterInstance* instance, zoxqm_u32 slot, _zoxqmTcpSocket socket,
                          bool outgoing) {
  const PeerSlot& s = instance->slots[slot];
  // A slot without SSL accepts any peer. With SSL the link is refused both when the slot has no
  // certificate configured and when the peer shows none, so a missing setting does not turn the
  // check off.
  if (!s.ssl) return true;
  if (s.peerCertificate.empty()) {
    routerLog("Connection '%s' that requires SSL does not specify a peer certificate.",
              s.name.c_str());
    return false;
  }
  bool none = true;
  if (samePeerCertificate(socket, s.peerCertificate, &none)) return true;
  if (outgoing)
    routerLog(
        "Failed to complete connection to neighbor %s because that neighbor did not provide %s "
        "certificate.",
        s.name.c_str(), none ? "any" : "correct");
  else
    routerLog(
        "Rejecting incoming connection attempt from neighbor who claims to be %s, but did not "
        "provide correct certificate.",
        s.name.c_str());
  return false;
}

// ---- Listening and accepting ------------------------------------------------

void onListenDone(_zoxqmTcpSocket, void* closure) {
  // Drops the reference that openNeighborListener took for the read callback.
  releaseInstanceOf(static_cast<RouterInstance*>(closure), __FILE__, __LINE__);
}

zoxqm_ipaddr32 peerAddressOf(_zoxqmTcpSocket socket) {
  // Room for any address family, since the family is only known after the call. The result is in
  // network byte order, and 0 stands for a failed lookup or a peer that is not IPv4; the link is
  // taken on even then.
  sockaddr_storage peer = {};
  socklen_t length = sizeof peer;
  if (getpeername(__zoxqmTcpSocket_GetSocket(socket), reinterpret_cast<sockaddr*>(&peer),
                  &length) != 0 ||
      peer.ss_family != AF_INET)
    return 0;
  return reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
}

// Links accepted on local `port` that wait for their first hello.
size_t waitingOn(const RouterInstance* instance, zoxqm_u16 port) {
  // Counted per port, so a flood of silent connections on one port uses up that port's allowance
  // and leaves the others theirs.
  size_t n = 0;
  for (const auto& in : instance->incoming) n += in.port == port;
  return n;
}

// Connections a listener takes each time it fires. Every firing costs a
// hand-over between the IO thread and the work queue, so a flood of
// connections on one port taken one a firing held the work queue, and
// with it the other ports' neighbours, for most of a minute.
constexpr int kAcceptBatch = 64;

// One connection past the bound of links waiting for a hello, refused at
// once: closed unread, with no socket record and no handshake. False when
// none was waiting.
bool refuseOne(RouterInstance* instance, _zoxqmTcpSocket listener) {
  int fd = -1;
  // The connection has to be accepted even though it is unwanted: left in the listen queue, it
  // would keep the listener readable and take the place of later ones.
  if (!_zoxqm_Accept(__zoxqmTcpSocket_GetSocket(listener), &fd, nullptr)) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      routerLog("System call accept() failed: %d (%s).", errno, strerror(errno));
    return false;
  }
  close(fd);
  countRefusal(instance, "too many connections have not said hello");
  return true;
}

void onNeighborConnect(_zoxqmTcpSocket listener, void* closure) {
  RouterInstance* instance = static_cast<RouterInstance*>(closure);
  if (!acquireInstance(&instance, 0, nullptr, nullptr, 0, __FILE__, __LINE__)) return;
  if (routerDebug(kRouterDebugConnections)) routerLog("onNeighborConnect.");
  // The callback gets just the socket, so the port is looked up from it. A listener that
  // closeNeighborListener has already taken out of the map is not found, and nothing is accepted
  // from it.
  bool known = false;
  zoxqm_u16 port = 0;
  for (const auto& e : instance->listenHandles) {
    if (e.second != listener) continue;
    known = true;
    port = e.first;
  }
  for (int n = 0; known && n < kAcceptBatch; ++n) {
    // Checked again on every pass because accepted links add to the count. With a bound of 10, 8
    // links waiting and 5 new connections, two are accepted and three are refused. Refused ones
    // also use up the batch, so a flood cannot hold the loop beyond 64 passes.
    if (waitingOn(instance, port) >= instance->maxIncomingLinks) {
      if (!refuseOne(instance, listener)) break;
      continue;
    }
    _zoxqmTcpSocket socket = nullptr;
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Accept(listener, &socket, ZOXQM_EVM_IO_QUEUE);
    if (e != ZOXQMTCPSOCKET_OK || socket == nullptr) {
      // WOULDBLOCK just means that the backlog is empty, the normal end of the loop, so it is not
      // logged.
      if (e != ZOXQMTCPSOCKET_WOULDBLOCK) {
        const int err = listener->lastOsError;
        routerLog("System call accept() failed: %d (%s).", err, strerror(err));
      }
      break;
    }
    (void)acceptNeighborLink(instance, socket, port);
  }
  releaseInstance(__FILE__, __LINE__);
}

// ---- Connecting ---------------------------------------------------------------

void onConnectDone(_zoxqmTcpSocket, void* closure) {
  auto* c = static_cast<ConnectClosure*>(closure);
  // Read out before the closure is deleted, since the release below still needs it.
  RouterInstance* instance = c->instance;
  delete c;
  releaseInstanceOf(instance, __FILE__, __LINE__);
}

bool socketConnected(_zoxqmTcpSocket socket) {
  __zoxqmTcpSocket_Lock(socket);
  const bool connected = socket->status == ZOXQMTCPSOCKET_CONNECTED;
  __zoxqmTcpSocket_Unlock(socket);
  return connected;
}

void onNeighborAccept(_zoxqmTcpSocket socket, void* closure) {
  auto* c = static_cast<ConnectClosure*>(closure);
  RouterInstance* instance = c->instance;
  const zoxqm_u32 index = c->slot;
  if (!acquireInstance(&instance, 0, nullptr, nullptr, 0, __FILE__, __LINE__)) return;
  const bool debug = routerDebug(kRouterDebugConnections);
  if (debug) routerLog("onNeighborAccept for socket %p.", static_cast<void*>(socket));
  // abandonConnect clears `connectSocket`, and a later connect puts another socket there, so a
  // mismatch means this attempt was given up. The socket is left alone, because abandonConnect
  // clears its callback and destroys it.
  if (index >= instance->slots.size() || instance->slots[index].connectSocket != socket) {
    if (debug) routerLog("onNeighborAccept: stale connect socket %p.", static_cast<void*>(socket));
    releaseInstance(__FILE__, __LINE__);
    return;
  }
  PeerSlot& s = instance->slots[index];
  if (debug)
    routerLog("onNeighborAccept: clearing write available for socket %p.",
              static_cast<void*>(socket));
  // Cleared first, so that an abandonConnect reached from the calls below does not destroy this
  // socket a second time, and so that the slot is open to a new connect if this one fails.
  s.connectSocket = nullptr;
  s.connectClosure = nullptr;
  // The completion runs once this callback has returned.
  (void)_zoxqmTcpSocket_ClearWriteAvailableEx(socket, onConnectDone);
  // A failed connect makes a socket writable too, so the status has to tell success from failure.
  // Nothing is retried here; the next sends to the slot do that.
  if (!socketConnected(socket)) {
    if (debug) routerLog("Connection to %s failed.", s.name.c_str());
    _zoxqmTcpSocket_Destroy(socket);
    releaseInstance(__FILE__, __LINE__);
    return;
  }
  // Checked before an existing link is replaced, so a peer with the wrong certificate cannot bring
  // down a working one.
  if (!checkPeerCertificate(instance, index, socket, true)) {
    _zoxqmTcpSocket_Destroy(socket);
    releaseInstance(__FILE__, __LINE__);
    return;
  }
  if (s.ipq != nullptr) {
    if (debug)
      routerLog("Replacing already existing ipq %p for %s.", static_cast<void*>(s.ipq),
                s.name.c_str());
    neighborDown(instance, index, kReasonReplaced);
  }
  if (!instance->slots[index].inUse) {  // an unconfigured slot went with its link
    _zoxqmTcpSocket_Destroy(socket);
    releaseInstance(__FILE__, __LINE__);
    return;
  }
  // The dialed address is stored as the peer address. While this link is connected, bindIncoming
  // refuses a hello with the same name from any other address.
  _zoxqmIPQ ipq = createNeighborQueue(instance, socket, index, instance->slots[index].hostAddress);
  if (ipq != nullptr && debug)
    routerLog("Assigned ipq %p to %s.", static_cast<void*>(ipq),
              instance->slots[index].name.c_str());
  releaseInstance(__FILE__, __LINE__);
}

void publishHostLookup(RouterInstance* instance, const PeerSlot& s) {
  zoxqmMsg m = nullptr;
  // Each step runs only if the ones before it succeeded, and a failure ends in one log line. The
  // answer comes back separately through onHostResponse, which finds the slot by the same
  // "instance" and "neighbor" fields.
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "host", s.host.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "instance", instance->name.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddStringEx(m, "neighbor", s.name.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, "QMD.HOST.LOOKUP");
  if (st == ZOXQM_OK && routerDebug(kRouterDebugConnections))
    routerLog("Interpreting %s.", s.host.c_str());
  if (st == ZOXQM_OK) st = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  if (st != ZOXQM_OK) routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(st));
  if (m != nullptr) zoxqmMsg_Destroy(m);
}

}  // namespace

zoxqmMsg wireCopy(zoxqmMsg message) {
  // Goes through the message's envelope bytes, so the result is a separate message that the caller
  // owns. NULL when either step fails.
  const void* bytes = nullptr;
  zoxqmMsg copy = nullptr;
  if (zoxqmMsg_GetAsEnvelopeBytes(message, &bytes) != ZOXQM_OK ||
      zoxqmMsg_CreateFromBytes(&copy, bytes) != ZOXQM_OK)
    return nullptr;
  return copy;
}

// ---- The seams the configuration calls ----------------------------------------

zoxqm_status openNeighborListener(RouterInstance* instance, zoxqm_u16 port, int kind,
                                  zoxqm_ipaddr32 address) {
  // A port that is already open counts as success, and its filter and address stay as they were.
  // To change them the listener must be closed first.
  if (instance->listenHandles.count(port) != 0) return ZOXQM_OK;
  if (kind == ZOXQMTCPSOCKET_GUILD_ZCOMPR && !registerCompression()) {
    routerLog("Unable to register compression guilding.");
    return ZOXQM_INIT_FAILURE;
  }
  _zoxqmTcpSocket socket = nullptr;
  _zoxqmTcpSocketError e = _zoxqmTcpSocket_CreateListen(
      &socket, static_cast<_zoxqmTcpSocketGuildingType>(kind), ZOXQM_WORK_QUEUE, ZOXQM_FALSE);
  if (e != ZOXQMTCPSOCKET_OK) {
    // Without a socket there is no record to hold the error, so errno is the only source.
    const int err = socket != nullptr ? socket->lastOsError : errno;
    routerLog("Unable to start listening for neighbor connection requests on TCP port %u: %d (%s).",
              port, err, strerror(err));
    if (socket != nullptr) _zoxqmTcpSocket_Destroy(socket);
    return ZOXQM_SOCKET_LIMIT;
  }
  // The port is turned to network order here; the address is passed on as it came.
  e = _zoxqmTcpSocket_BindInet(socket, address, htons(port), ZOXQM_FALSE);
  if (e != ZOXQMTCPSOCKET_OK) {
    const int err = socket->lastOsError;
    routerLog(
        "Could not start listening for neighbor connection requests on TCP port %u: bind() failed: "
        "%d (%s).",
        port, err, strerror(err));
    _zoxqmTcpSocket_Destroy(socket);
    return ZOXQM_INIT_FAILURE;
  }
  e = _zoxqmTcpSocket_Listen(socket);
  if (e != ZOXQMTCPSOCKET_OK) {
    const int err = socket->lastOsError;
    routerLog(
        "Could not start listening for neighbor connection requests on TCP port %u: listen() "
        "failed: %d (%s).",
        port, err, strerror(err));
    _zoxqmTcpSocket_Destroy(socket);
    return ZOXQM_INIT_FAILURE;
  }
  // Entered before the callback is set, because onNeighborConnect looks up the port here and
  // accepts nothing from a listener it does not find.
  instance->listenHandles[port] = socket;
  retainInstance(__FILE__, __LINE__);  // the read callback's
  const zoxqm_status s = _zoxqmTcpSocket_SetReadAvailable(socket, onNeighborConnect, instance);
  if (s != ZOXQM_OK) {
    routerLog("Could not listen for neighbor connection requests: %s.", zoxqmStatus_GetText(s));
    // The callback was not installed, so no completion will give the reference back; it is
    // released by hand.
    instance->listenHandles.erase(port);
    releaseInstanceRef(__FILE__, __LINE__);
    _zoxqmTcpSocket_Destroy(socket);
    return s;
  }
  return ZOXQM_OK;
}

void closeNeighborListener(RouterInstance* instance, zoxqm_u16 port) {
  auto it = instance->listenHandles.find(port);
  if (it == instance->listenHandles.end()) return;
  _zoxqmTcpSocket socket = it->second;
  // Removed before the socket is cleared and destroyed, so a callback already on its way accepts
  // nothing more.
  instance->listenHandles.erase(it);
  const bool debug = routerDebug(kRouterDebugConnections);
  if (debug) {
    routerLog("Stopping listen for port %u.", port);
    routerLog("Clearing read available for socket %p.", static_cast<void*>(socket));
  }
  // The reference is dropped exactly once: by onListenDone when the clearing succeeds, here when
  // it fails and no completion will run.
  if (_zoxqmTcpSocket_ClearReadAvailableEx(socket, onListenDone) != ZOXQM_OK)
    releaseInstanceRef(__FILE__, __LINE__);
  if (debug) routerLog("stopListen: Destroying socket %p.", static_cast<void*>(socket));
  _zoxqmTcpSocket_Destroy(socket);
}

void connectNeighbor(RouterInstance* instance, zoxqm_u32 slot) {
  PeerSlot& s = instance->slots[slot];
  // Does nothing without an address and a port, or while a connect is still running. To start
  // afresh the caller must call abandonConnect first, as sendToSlotAs does.
  if (s.hostAddress == kUnresolved || s.hostAddress == 0 || s.remotePort == 0 ||
      s.connectSocket != nullptr)
    return;
  const bool debug = routerDebug(kRouterDebugConnections);
  if (debug) routerLog("Starting connection to %s.", s.name.c_str());
  const int kind = filterKind(s.ssl, s.compression);
  if (kind == ZOXQMTCPSOCKET_GUILD_ZCOMPR && !registerCompression()) {
    routerLog("Unable to register compression guilding.");
    return;
  }
  // Compressed connects complete on the work queue, the others on the IO
  // queue.
  const zoxqmQueue queue =
      kind == ZOXQMTCPSOCKET_GUILD_ZCOMPR ? ZOXQM_WORK_QUEUE : ZOXQM_EVM_IO_QUEUE;
  _zoxqmTcpSocket socket = nullptr;
  _zoxqmTcpSocketError e = _zoxqmTcpSocket_CreateConnect(
      &socket, static_cast<_zoxqmTcpSocketGuildingType>(kind), queue, ZOXQM_FALSE);
  if (e != ZOXQMTCPSOCKET_OK) {
    if (debug) routerLog("Failed to create connection socket: %d.", static_cast<int>(e));
    if (socket != nullptr) _zoxqmTcpSocket_Destroy(socket);
    return;
  }
  if (debug)
    routerLog("Created connection socket %p for neighbor %s.", static_cast<void*>(socket),
              s.name.c_str());
  auto* closure = new (std::nothrow) ConnectClosure{instance, slot};
  if (closure == nullptr) {
    routerLog("Out of memory trying to connect to neighbor.");
    _zoxqmTcpSocket_Destroy(socket);
    return;
  }
  e = _zoxqmTcpSocket_ConnectInet(socket, s.hostAddress, htons(s.remotePort));
  // WOULDBLOCK is the usual result of a nonblocking connect; its outcome is reported later through
  // onNeighborAccept. A refused connection is logged only in debug mode, since the retries would
  // repeat the line for as long as the neighbor is down.
  if (e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) {
    const int err = socket->lastOsError;
    if (e != ZOXQMTCPSOCKET_CONNREFUSED || debug)
      routerLog("System call connect() failed: %d (%s) while attempting to connect to %s.", err,
                strerror(err), s.name.c_str());
    _zoxqmTcpSocket_Destroy(socket);
    delete closure;
    return;
  }
  if (debug)
    routerLog("Setting connection socket %p for write available.", static_cast<void*>(socket));
  retainInstance(__FILE__, __LINE__);  // the closure's, dropped by its completion
  // From a successful call on, the closure belongs to the pending wait and onConnectDone deletes
  // it. On failure no completion runs, so the closure and the reference are given back below.
  const zoxqm_status st = _zoxqmTcpSocket_SetWriteAvailable(socket, onNeighborAccept, closure);
  if (st != ZOXQM_OK) {
    routerLog("Could not wait to complete connecting to neighbor: %s.", zoxqmStatus_GetText(st));
    _zoxqmTcpSocket_Destroy(socket);
    delete closure;
    releaseInstanceRef(__FILE__, __LINE__);
    return;
  }
  // Stored last, so the failures above leave nothing in the slot to undo.
  s.connectSocket = socket;
  s.connectClosure = closure;
}

void abandonConnect(RouterInstance* instance, zoxqm_u32 slot) {
  PeerSlot& s = instance->slots[slot];
  if (s.connectSocket == nullptr) return;
  _zoxqmTcpSocket socket = s.connectSocket;
  auto* closure = static_cast<ConnectClosure*>(s.connectClosure);
  // Cleared before the callback is cancelled, so an onNeighborAccept already on its way sees a
  // different socket and returns.
  s.connectSocket = nullptr;
  s.connectClosure = nullptr;
  const bool debug = routerDebug(kRouterDebugConnections);
  if (debug)
    routerLog("stopConnect: clearing write available for socket %p.", static_cast<void*>(socket));
  // When clearing fails no completion will follow, so it is called directly; otherwise the closure
  // and its instance reference would be left over.
  if (_zoxqmTcpSocket_ClearWriteAvailableEx(socket, onConnectDone) != ZOXQM_OK)
    onConnectDone(socket, closure);
  if (debug) routerLog("stopConnect: Destroying socket %p.", static_cast<void*>(socket));
  _zoxqmTcpSocket_Destroy(socket);
}

void takeNeighborDown(RouterInstance* instance, zoxqm_u32 slot) {
  // The reason comes from the slot, so it has to be stored there before the call.
  neighborDown(instance, slot, instance->slots[slot].disconnectReason);
}

zoxqm_u32 neighborUserTimeoutSeconds(const RouterInstance* instance) {
  // Rounds up, so 1500 ms gives 2 seconds and 1000 ms gives 1; a timeout of 0 stays 0.
  return (userTimeoutMs(instance) + 999) / 1000;
}

zoxqm_u32 neighborBacklogBytes(const RouterInstance* instance) {
  // A limit of 0 selects the default rather than no limit. The setting is in kilobytes: 64 gives
  // 65536 bytes.
  const zoxqm_u32 kb =
      instance->neighborBufferLimit != 0 ? instance->neighborBufferLimit : kDefaultBacklogKb;
  return kb * 1024u;
}

zoxqm_status applyNeighborLimit(RouterInstance* instance, zoxqm_u32 limitKb) {
  const zoxqm_u32 bytes = (limitKb != 0 ? limitKb : kDefaultBacklogKb) * 1024u;
  // Changes the links that exist now, bound and waiting. The new value is not stored in the
  // instance, where createNeighborQueue takes it from for later links, so the caller has to do
  // that. The first failure ends the run, and links already changed keep the new limit.
  for (const auto& e : instance->queueMap) {
    const zoxqm_status s = _zoxqmIPQ_SetLimits(e.first, ZOXQM_FALSE, 0, bytes, onLimit, instance);
    if (s != ZOXQM_OK) return s;
  }
  for (const auto& in : instance->incoming) {
    const zoxqm_status s = _zoxqmIPQ_SetLimits(in.ipq, ZOXQM_FALSE, 0, bytes, onLimit, instance);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

bool enqueueNeighborBatch(RouterInstance* instance, zoxqm_u32 slot,
                          const std::vector<zoxqmMsg>& batch) {
  _zoxqmIPQ ipq = instance->slots[slot].ipq;
  // A slot without a link counts as success: there was nothing to send on, and false is kept for a
  // queue that refused a message.
  if (ipq == nullptr) return true;
  const bool batched = batch.size() > 1 && _zoxqmIPQ_Batch(ipq) == ZOXQM_OK;
  bool ok = true;
  for (zoxqmMsg m : batch)
    if (_zoxqmIPQ_Enqueue(ipq, m, ZOXQM_FALSE) != ZOXQM_OK) {
      // Stops at the first refusal, so no later message is queued past the missing one. Those
      // before it stay queued, and the flush below still runs because the queue was put into batch
      // mode.
      ok = false;
      break;
    }
  if (batched) (void)_zoxqmIPQ_FlushBatch(ipq);
  return ok;
}

void neighborLinkBacklog(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32* buffers,
                         zoxqm_u64* messages, zoxqm_u64* bytes) {
  _zoxqmIPQ ipq = instance->slots[slot].ipq;
  if (ipq == nullptr) return;
  zoxqm_u32 count = 0;
  zoxqm_u64 unsent = 0;
  (void)_zoxqmIPQ_QueuedMemory(ipq, &count, &unsent);
  // Adds to the totals instead of setting them, so a caller can start from zero and sum over
  // several slots. A NULL total is skipped, and a slot without a link changes nothing.
  if (buffers != nullptr) *buffers += count;
  if (messages != nullptr) *messages += count;
  if (bytes != nullptr) *bytes += unsent;
}

// ---- Links --------------------------------------------------------------------

namespace {

void onHelloDeadline(void*) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  // Stopped first because armHelloDeadline, called at the end of expireIncomingLinks, starts no
  // timer while one is still recorded.
  stopTimer(&m->current->helloDeadlineTimer, __FILE__, __LINE__);
  expireIncomingLinks(m->current);
}

// The deadline timer for the oldest link still waiting for its hello.
void armHelloDeadline(RouterInstance* instance) {
  // One timer serves all waiting links. The front is the oldest, as links are appended and
  // removals keep the order. For a link accepted at 100 with a deadline of 10 seconds, the timer
  // set at 104 runs for 6; if the time has already passed, it fires after a millisecond.
  if (instance->helloDeadlineTimer != nullptr || instance->incoming.empty() || routerIdle()) return;
  const zoxqm_f64 left =
      instance->incoming.front().acceptedAt + kHelloDeadlineSeconds - routerNow();
  startTimer(&instance->helloDeadlineTimer, onHelloDeadline, nullptr, __FILE__, __LINE__,
             std::max(left, 0.001));
}

}  // namespace

_zoxqmIPQ acceptNeighborLink(RouterInstance* instance, _zoxqmTcpSocket socket, zoxqm_u16 port) {
  // Takes over the socket on every path: it is destroyed here when the bound is reached, and
  // otherwise handed to createNeighborQueue.
  if (waitingOn(instance, port) >= instance->maxIncomingLinks) {
    _zoxqmTcpSocket_Destroy(socket);
    countRefusal(instance, "too many connections have not said hello");
    return nullptr;
  }
  _zoxqmIPQ ipq = createNeighborQueue(instance, socket, 0, peerAddressOf(socket));
  // createNeighborQueue has just put this link at the back of the list, without a port. The port
  // is what waitingOn counts by.
  if (ipq != nullptr) instance->incoming.back().port = port;
  armHelloDeadline(instance);
  return ipq;
}

void dropSlotQueue(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 reason) {
  PeerSlot& s = instance->slots[slot];
  // Reset even without a link, so the next send to the unconnected slot starts a connect at once
  // instead of somewhere in the retry cycle.
  s.unconnectedSends = 0;
  if (s.ipq == nullptr) return;
  _zoxqmIPQ ipq = s.ipq;
  // The log line needs the live queue, so it comes first. The link is then unmapped before it is
  // destroyed, and a late callback from it finds nothing to close.
  logGivenUp(s, ipq);
  s.ipq = nullptr;
  s.peerAddress = 0;
  instance->queueMap.erase(ipq);
  destroyNeighborQueue(instance, ipq, reason);
}

void moveNeighborQueue(RouterInstance* from, zoxqm_u32 fromSlot, RouterInstance* to,
                       zoxqm_u32 toSlot) {
  PeerSlot& a = from->slots[fromSlot];
  PeerSlot& b = to->slots[toSlot];
  _zoxqmIPQ ipq = a.ipq;
  if (ipq == nullptr) return;
  // The connection itself stays open; only its records and callbacks change hands. Once the maps
  // are switched, a callback still carrying the old instance is led to the new one by queueOwner.
  from->queueMap.erase(ipq);
  a.ipq = nullptr;
  to->queueMap[ipq] = toSlot;
  b.ipq = ipq;
  b.peerAddress = a.peerAddress;
  a.peerAddress = 0;
  a.unconnectedSends = 0;
  // Taken before the old reference is dropped at the end, so the stream is at no time without one.
  // It is counted on `to` directly because retainInstance takes no instance.
  ++to->retainCount;  // the stream's, dropped by its completion
  zoxqm_status st = _zoxqmIPQ_SetCompletionArg(ipq, to);
  if (st == ZOXQM_OK)
    st = _zoxqmIPQ_SetLimits(ipq, ZOXQM_FALSE, 0, neighborBacklogBytes(to), onLimit, to);
  if (st == ZOXQM_OK) st = _zoxqmIPQ_SetPeerGoneCB(ipq, ZOXQM_EVM_IO_QUEUE, onPeerGone, to);
  if (st == ZOXQM_OK) st = _zoxqmIPQ_SetDataCB(ipq, ZOXQM_EVM_IO_QUEUE, onNeighborData, to);
  // A failure is only logged: the link stays with the new instance, and the old reference is still
  // released.
  if (st != ZOXQM_OK) routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(st));
  releaseInstanceOf(from, __FILE__, __LINE__);  // the stream's old one
}

void setQueueCompression(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 flag) {
  _zoxqmIPQ ipq = instance->slots[slot].ipq;
  if (ipq != nullptr) (void)_zoxqmIPQ_SetFlag(ipq, flag);
}

void expireIncomingLinks(RouterInstance* instance) {
  const zoxqm_f64 now = routerNow();
  for (size_t i = 0; i < instance->incoming.size();) {
    // A copy, because the entry is erased before its address and queue are used below. After an
    // erase `i` stays where it is, since the next link has moved into that place: with A and B
    // expired and C fresh, index 0 is visited three times and C remains.
    const RouterInstance::Incoming in = instance->incoming[i];
    if (now - in.acceptedAt < kHelloDeadlineSeconds) {
      ++i;
      continue;
    }
    instance->incoming.erase(instance->incoming.begin() + static_cast<long>(i));
    char address[32];
    dotted(in.address, address, sizeof address);
    routerInputLog((std::string("silent connections from ") + address).c_str(),
                   "Closing connection from %s: no hello within %.0f seconds.", address,
                   kHelloDeadlineSeconds);
    destroyNeighborQueue(instance, in.ipq, kReasonClosed);
  }
  // Sets the timer for whichever link is now the oldest, or none when the list is empty.
  armHelloDeadline(instance);
}

void closeIncomingLinks(RouterInstance* instance) {
  stopTimer(&instance->helloDeadlineTimer, __FILE__, __LINE__);
  std::vector<RouterInstance::Incoming> all;
  // The list is emptied before the first stream is destroyed, so a callback that arrives meanwhile
  // finds its link gone and does not close it again.
  all.swap(instance->incoming);
  for (const auto& in : all) destroyNeighborQueue(instance, in.ipq, kReasonClosed);
}

void releaseSlotLinks(RouterInstance* instance, zoxqm_u32 slot) {
  if (routerIdle()) return;
  abandonConnect(instance, slot);
  dropSlotQueue(instance, slot, kReasonRemoved);
}

namespace {

void sendToSlotAs(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message, bool shared) {
  PeerSlot& s = instance->slots[slot];
  if (instance->localBits[slot]) {
    sendOnLocalNetwork(instance, slot, message);
    return;
  }
  if (s.borderMoved) return;  // its interface instance has the link
  // A slot with removal pending goes this way even without a link, so it is not dialed again while
  // it is on its way out.
  if (!s.inUse || s.ipq != nullptr || s.pendingRemoval) {
    if (!s.inUse) return;
    const char* rtype = nullptr;
    const bool hello = zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) == ZOXQM_OK &&
                       rtype != nullptr &&
                       (strcmp(rtype, "hello") == 0 || strcmp(rtype, "bhello") == 0);
    if (routerDebug(kRouterDebugMessages) || (hello && routerDebug(kRouterDebugHellos)))
      logRouterMessage(false, instance, static_cast<int>(slot), message);
    zoxqmMsg queued = message;
    // queueNeighborSend gets a message of its own either way, and the caller keeps the one it
    // passed. A shared message is retained instead of copied, so several slots can queue the same
    // object and it must not be changed afterwards.
    if (shared) {
      _zoxqmMsg_Retain(message);
    } else if ((queued = wireCopy(message)) == nullptr) {
      routerLog("Out of memory sending to neighbor.");
      return;
    }
    queueNeighborSend(instance, slot, queued);
    return;
  }
  // Unconnected: the send is dropped; it drives the retries instead.
  abandonConnect(instance, slot);
  // Sends 0, 2, 4 and so on start a connect, after any unfinished one was abandoned above; odd
  // sends just give up the running attempt. A connect thus has until the next send to complete.
  if (s.unconnectedSends % 2 == 0) connectNeighbor(instance, slot);
  // Every fourth send also asks for the host again: send 0 connects and asks, 1 does neither, 2
  // connects, 3 does neither, 4 does both. The answer does not affect the connect just started; it
  // serves a later one.
  if (s.unconnectedSends % 4 == 0 && !s.host.empty()) publishHostLookup(instance, s);
  ++s.unconnectedSends;
}

}  // namespace

void sendToSlot(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  sendToSlotAs(instance, slot, message, false);
}

void sendSharedToSlot(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  sendToSlotAs(instance, slot, message, true);
}

void logRouterMessage(bool received, RouterInstance* instance, int slot, zoxqmMsg message) {
  const char* text = nullptr;
  if (zoxqmMsg_ConvertToString(message, &text) != ZOXQM_OK || text == nullptr) text = "";
  // A slot outside the table, such as the -1 of a link that has not said hello, is logged as
  // "unknown".
  const char* name = slot >= 0 && static_cast<size_t>(slot) < instance->slots.size()
                         ? instance->slots[static_cast<size_t>(slot)].name.c_str()
                         : "unknown";
  routerLog("%s %s: %s", received ? "received from" : "sending to", name, text);
}

void onHostResponse(zoxqmMsg message) {
  const char* router = nullptr;
  const char* neighbor = nullptr;
  zoxqm_ipaddr32 address = 0;
  // All three fields are needed; an answer that lacks one is dropped silently.
  if (zoxqmMsg_GetStringEx(message, "instance", &router, 0) != ZOXQM_OK || router == nullptr ||
      zoxqmMsg_GetStringEx(message, "neighbor", &neighbor, 0) != ZOXQM_OK || neighbor == nullptr ||
      zoxqmMsg_GetIPAddr32Ex(message, "ipaddr", &address, 0) != ZOXQM_OK)
    return;
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, router, __FILE__, __LINE__)) return;
  auto it = instance->neighborsByName.find(neighbor);
  // Only the stored address changes. An open link or a running connect stays as it is, and the
  // next connectNeighbor uses the new address.
  if (it != instance->neighborsByName.end() && instance->slots[it->second].inUse)
    instance->slots[it->second].hostAddress = address;
  releaseInstance(__FILE__, __LINE__);
}

// ---- Binding ------------------------------------------------------------------

namespace {

// Binds an accepted stream to the slot.
void bindQueue(RouterInstance* instance, zoxqm_u32 slot, _zoxqmIPQ ipq, zoxqm_ipaddr32 address) {
  // The slot must have no link at this point; bindIncoming has closed any earlier one, and a queue
  // left here would be overwritten without being destroyed.
  PeerSlot& s = instance->slots[slot];
  instance->queueMap[ipq] = slot;
  s.ipq = ipq;
  s.peerAddress = address;
  // A connect of our own in progress is not needed any more.
  abandonConnect(instance, slot);
}

// A slot for a neighbour that nobody configured, under accept-any; 0 when
// the bound is reached.
zoxqm_u32 makeUnconfiguredSlot(RouterInstance* instance, const char* name) {
  // Checked before anything is allocated, so names made up by peers cannot grow the table past the
  // bound. 0 can stand for failure because it does not number a neighbor's slot.
  if (instance->unconfiguredSlots >= instance->maxUnconfiguredSlots) {
    countRefusal(instance, "too many unconfigured neighbors");
    return 0;
  }
  const AcceptAny& any = instance->acceptAny;
  const zoxqm_u32 index = allocateSlot(instance, false);
  nameNeighborSlot(instance, index, name);
  PeerSlot& s = instance->slots[index];
  s.state = kSlotDefined;
  s.configured = false;
  s.acceptedAny = true;
  s.localInterface = any.localInterface;
  s.localAddress = any.address;
  s.localPort = any.port;
  s.cost = any.cost;
  s.compression = any.compression;
  // Cut to whole seconds and raised by one: a time of 1000.7 gives 1001.
  s.incarnation = static_cast<zoxqm_f64>(static_cast<zoxqm_i64>(routerNow())) + 1;
  ++instance->unconfiguredSlots;
  return index;
}

// The first message of an accepted stream: only a hello whose name finds
// (or, with accept-any, makes) a slot binds it.
void bindIncoming(RouterInstance* instance, _zoxqmIPQ ipq, const char* rtype, zoxqmMsg message) {
  zoxqm_ipaddr32 address = 0;
  if (!removeIncoming(instance, ipq, &address)) return;  // closed meanwhile
  char where[32];
  dotted(address, where, sizeof where);
  if (strcmp(rtype, "hello") != 0) {
    routerInputLog((std::string("refused connections from ") + where).c_str(),
                   "Rejecting connection request from %s: its first message is '%.32s', not a "
                   "hello.",
                   where, rtype);
    destroyNeighborQueue(instance, ipq, kReasonClosed);
    return;
  }
  const char* name = nullptr;
  const zoxqm_status st = zoxqmMsg_GetStringEx(message, "name", &name, 0);
  if (st != ZOXQM_OK || name == nullptr) {
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(st));
    destroyNeighborQueue(instance, ipq, kReasonClosed);
    return;
  }
  if (routerDebug(kRouterDebugConnections))
    routerLog("processing hello on ipq %p.", static_cast<void*>(ipq));
  if (!acceptableName(name)) {
    routerInputLog("refused connections with invalid names",
                   "Rejecting connection request from '%.64s'. Invalid name.", name);
    destroyNeighborQueue(instance, ipq, kReasonClosed);
    return;
  }
  zoxqm_u32 slot = 0;
  auto it = instance->neighborsByName.find(name);
  // The entry counts only if its slot is in use and carries exactly this name. Otherwise the hello
  // is treated as coming from an unknown neighbor.
  if (it != instance->neighborsByName.end() && instance->slots[it->second].inUse &&
      instance->slots[it->second].name == name) {
    const zoxqm_u32 found = it->second;
    PeerSlot& s = instance->slots[found];
    _zoxqmTcpSocket socket = _zoxqmIPQ_GetSocket(ipq);
    // Decided before the existing link is looked at, so a peer that fails the certificate check
    // cannot displace it.
    if (s.pendingRemoval || !checkPeerCertificate(instance, found, socket, false)) {
      destroyNeighborQueue(instance, ipq, kReasonClosed);
      return;
    }
    if (s.ipq == nullptr || s.ipq == ipq) {
      slot = found;
    } else if (s.state == kSlotConnected) {
      // A live link is replaced only from the address it comes from (the
      // neighbour restarted); from anywhere else it would let anyone who
      // knows a name take a neighbour down.
      if (s.peerAddress != address) {
        char live[32];
        routerLog(
            "Rejecting connection request from '%s' at %s: neighbor is already connected from "
            "%s.",
            name, where, dotted(s.peerAddress, live, sizeof live));
        destroyNeighborQueue(instance, ipq, kReasonDuplicate);
        return;
      }
      // This may free the slot or mark it for removal, so its state is read again. A configured
      // slot takes the new link. An accept-any slot that went with its link leaves `slot` at 0,
      // and the code below makes a new one if accept-any is still on.
      neighborDown(instance, found, kReasonDuplicate);
      const PeerSlot& after = instance->slots[found];
      if (after.inUse && after.pendingRemoval) {
        destroyNeighborQueue(instance, ipq, kReasonDuplicate);
        return;
      }
      if (after.inUse && after.configured) slot = found;
    } else {
      // The old link had not reached the connected state, so its queue is dropped without taking
      // the neighbor down, and the newer link takes its place.
      dropSlotQueue(instance, found, kReasonDuplicate);
      slot = found;
    }
  }
  if (slot == 0) {
    if (!instance->acceptAny.enabled) {
      routerInputLog("refused connections of unknown neighbors",
                     "Rejecting connection request from '%s'. No such neighbor configured.", name);
      destroyNeighborQueue(instance, ipq, kReasonClosed);
      return;
    }
    slot = makeUnconfiguredSlot(instance, name);
    if (slot == 0) {
      destroyNeighborQueue(instance, ipq, kReasonClosed);
      return;
    }
  }
  // Bound first, because the handler of this same hello works on the slot and expects to find the
  // link there.
  bindQueue(instance, slot, ipq, address);
  routerDispatch(instance, slot, rtype, message);
}

}  // namespace

void handleNeighborMessage(RouterInstance* instance, _zoxqmIPQ ipq, zoxqmMsg message) {
  if (RouterInstance* owner = queueOwner(instance, ipq); owner != nullptr) {
    RouterManager* m = routerManager();
    m->current = owner;
    // Goes one level deep at most: the owner's map holds the link, so queueOwner returns NULL in
    // the inner call. `current` is put back afterwards for the rest of the batch.
    handleNeighborMessage(owner, ipq, message);
    m->current = instance;
    return;
  }
  auto bound = instance->queueMap.find(ipq);
  // -1 marks a link that is not bound yet; such a link can get no further than bindIncoming.
  const int slot = bound != instance->queueMap.end() ? static_cast<int>(bound->second) : -1;
  (void)_zoxqmMsg_ConvertEnvelopeToData(message);
  const char* subject = nullptr;
  const bool protocol =
      zoxqmMsg_GetSendSubject(message, &subject) == ZOXQM_OK && subject != nullptr &&
      (strcmp(subject, kProtocolSubject) == 0 || strcmp(subject, kShortProtocolSubject) == 0);
  const char* rtype = nullptr;
  const bool typed =
      protocol && zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) == ZOXQM_OK && rtype != nullptr;
  if (routerDebug(kRouterDebugMessages) ||
      (typed && strcmp(rtype, "hello") == 0 && routerDebug(kRouterDebugHellos)))
    logRouterMessage(true, instance, slot, message);
  if (slot < 0) {
    // Data, or a protocol message without a type, as the first message ends the link. If the link
    // is no longer waiting it was closed earlier, and the message is ignored.
    if (!typed) {
      zoxqm_ipaddr32 address = 0;
      if (!removeIncoming(instance, ipq, &address)) return;
      char where[32];
      dotted(address, where, sizeof where);
      routerInputLog((std::string("refused connections from ") + where).c_str(),
                     "Rejecting connection request from %s: its first message is not a hello.",
                     where);
      destroyNeighborQueue(instance, ipq, kReasonClosed);
      return;
    }
    bindIncoming(instance, ipq, rtype, message);
    return;
  }
  // Anything on another subject is routed traffic and is accepted only on a bound link, since
  // unbound ones have returned above.
  if (!protocol) {
    neighborData(instance, static_cast<zoxqm_u32>(slot), message);
    return;
  }
  // A protocol message without "rtype" on a bound link is dropped, and the link stays up.
  if (!typed) return;
  routerDispatch(instance, static_cast<zoxqm_u32>(slot), rtype, message);
}
