// The daemon side of the link handshake, one ClientHandshake per accepted
// connection: version records, transport records, then the hand-over of the
// socket to a framed stream and a client session.
//
// Every byte read here comes from outside. Reads wait for a whole record
// (the socket's read threshold), so a record that arrives in pieces is read
// once, whole. A record that is wrong closes the connection; a transport
// record type the protocol does not know is never answered, and the 30 s
// timer closes the connection as it does one that stays silent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "libqm/transport/link.h"
#include "qmd/client/client_listener.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/link_client.h"
#include "qmd/log/log_limit.h"
#include "zoxqm/event.h"

namespace {

zoxqm_f64 monotonicNow() {
  zoxqm_f64 t = 0;
  _zoxqm_GetMonotonicTime(&t);
  return t;
}

// The live handshakes. `closed` is set when the daemon shuts its listeners:
// a callback that was already on its way then finds nothing to do.
struct HandshakeTable {
  std::mutex mutex;
  ClientHandshake* head = nullptr;
  size_t count = 0;
  bool closed = false;
};
HandshakeTable gTable;

void link(ClientHandshake* h) {
  h->next = gTable.head;
  if (gTable.head != nullptr) gTable.head->prev = h;
  gTable.head = h;
  ++gTable.count;
}

void unlink(ClientHandshake* h) {
  if (h->prev != nullptr)
    h->prev->next = h->next;
  else
    gTable.head = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  --gTable.count;
}

// Takes the handshake out of the table, destroys its timer and, while it
// still owns it, its socket (which closes the connection).
void freeHandshake(ClientHandshake* h) {
  unlink(h);
  if (h->timer != 0) (void)zoxqmEvent_DestroyEx(h->timer, nullptr);  // only fails when already gone
  if (h->silenceTimer != 0) (void)zoxqmEvent_DestroyEx(h->silenceTimer, nullptr);
  if (h->socket != nullptr) _zoxqmTcpSocket_Destroy(h->socket);
  delete h;
}

// The handshake behind a callback's closure, with the table locked; NULL
// once the listeners have been closed.
ClientHandshake* enter(void* closure, std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock<std::mutex>(gTable.mutex);
  return gTable.closed ? nullptr : static_cast<ClientHandshake*>(closure);
}

void onHandshakeTimeout(zoxqmEvent, zoxqmMsg, void* closure) {
  std::unique_lock<std::mutex> lock;
  ClientHandshake* h = enter(closure, lock);
  if (h != nullptr) freeHandshake(h);
}

std::atomic<SilentPeerSend> gSilentPeerSend{nullptr};
LogLimiter gPlainPeerLog;

// A peer of the TLS port that has said nothing: a plain client waiting
// for our version record. It gets the notice record it understands and
// the connection closes; a peer whose TLS handshake began is left alone.
void onSilentPeer(zoxqmEvent, zoxqmMsg, void* closure) {
  std::unique_lock<std::mutex> lock;
  ClientHandshake* h = enter(closure, lock);
  if (h == nullptr || h->socket == nullptr) return;
  (void)zoxqmEvent_DestroyEx(h->silenceTimer, nullptr);
  h->silenceTimer = 0;
  const SilentPeerSend send = gSilentPeerSend.load();
  const _zoxqmLnkVersionRec notice = {0, ZOXQM_LINK_VERSION_TLS_ONLY, 0};
  zoxqm_u8 bytes[ZOXQM_LINK_VERSION_REC_SIZE];
  _zoxqmLink_EncodeVersion(&notice, bytes);
  if (send == nullptr || !send(h->socket, bytes, sizeof bytes)) return;
  char address[INET_ADDRSTRLEN] = "local";
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(h->socket->socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.sin_family == AF_INET)
    (void)inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  gPlainPeerLog.log(
      address, "a client (%s) sent no TLS: clients of this daemon connect with \"ssl:\".", address);
  freeHandshake(h);
}

void onHandshakeWritable(_zoxqmTcpSocket socket, void* closure) {
  std::unique_lock<std::mutex> lock;
  ClientHandshake* h = enter(closure, lock);
  if (h == nullptr || h->socket != socket) return;
  (void)_zoxqmTcpSocket_ClearWriteAvailableEx(socket, nullptr);  // fails only when none is set
  (void)sendHandshakeRecord(h, h->pending, h->pendingLength, h->pendingOffset, h->pendingFinal,
                            lock);  // a failure has freed the handshake
}

// The handshake of a read callback, with the table locked and read events
// stopped until the handshake asks for the next record; NULL when there is
// nothing to do.
ClientHandshake* enterRead(_zoxqmTcpSocket socket, void* closure,
                           std::unique_lock<std::mutex>& lock) {
  ClientHandshake* h = enter(closure, lock);
  if (h == nullptr || h->socket != socket) return nullptr;
  (void)_zoxqmTcpSocket_ClearReadAvailableEx(socket, nullptr);  // the caller is the callback set
  return h;
}

// Waits for the next transport record (64 bytes).
bool readTransportNext(ClientHandshake* h) {
  return _zoxqmTcpSocket_SetReadThreshold(h->socket, ZOXQM_LINK_TRANSPORT_REC_SIZE) == ZOXQM_OK &&
         _zoxqmTcpSocket_SetReadAvailable(h->socket, onTransportRecord, h) == ZOXQM_OK;
}

// Writes a transport record; an accept is the final record.
bool sendTransport(ClientHandshake* h, const _zoxqmIPQTransportRec& rec, bool final,
                   std::unique_lock<std::mutex>& lock) {
  zoxqm_u8 bytes[ZOXQM_LINK_TRANSPORT_REC_SIZE];
  _zoxqmLink_EncodeTransport(&rec, bytes);
  return sendHandshakeRecord(h, bytes, sizeof bytes, 0, final, lock);
}

// The stream is made from the accept that was written last; it is decoded
// from the pending copy so that a record finished from the write callback
// needs nothing else.
void handOver(_zoxqmTcpSocket socket, const zoxqm_u8* record, zoxqm_f64 acceptedAt,
              std::unique_lock<std::mutex>& lock) {
  _zoxqmIPQTransportRec rec;
  _zoxqmLink_DecodeTransport(record, &rec);
  lock.unlock();
  (void)_zoxqmTcpSocket_ClearReadAvailableEx(socket, nullptr);   // none may be set
  (void)_zoxqmTcpSocket_ClearWriteAvailableEx(socket, nullptr);  // none may be set
  _zoxqmIPQ stream = nullptr;
  // A stream that cannot be made has destroyed the socket itself.
  if (_zoxqmIPQ_Create(&stream, &rec, socket) != ZOXQM_OK) return;
  // The session has what is left of the limit for the init exchange.
  createLinkClient(stream, clientInitLimit() - (monotonicNow() - acceptedAt));
}

}  // namespace

bool sendHandshakeRecord(ClientHandshake* h, const zoxqm_u8* record, zoxqm_u32 length,
                         zoxqm_u32 offset, bool final, std::unique_lock<std::mutex>& lock) {
  zoxqm_u32 sent = 0;
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Send(
      h->socket, reinterpret_cast<const char*>(record) + offset, length - offset, &sent);
  if (e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) {
    freeHandshake(h);
    return false;
  }
  offset += sent;
  if (offset == length) {
    if (!final) return true;
    zoxqm_u8 accepted[ZOXQM_LINK_TRANSPORT_REC_SIZE];
    memcpy(accepted, record, sizeof accepted);
    _zoxqmTcpSocket socket = h->socket;
    const zoxqm_f64 acceptedAt = h->acceptedAt;
    h->socket = nullptr;
    freeHandshake(h);
    handOver(socket, accepted, acceptedAt, lock);
    return true;
  }
  if (record != h->pending) memcpy(h->pending, record, length);
  h->pendingLength = length;
  h->pendingOffset = offset;
  h->pendingFinal = final;
  if (_zoxqmTcpSocket_SetWriteAvailable(h->socket, onHandshakeWritable, h) != ZOXQM_OK) {
    freeHandshake(h);
    return false;
  }
  return true;
}

void onVersionRecord(_zoxqmTcpSocket socket, void* closure) {
  std::unique_lock<std::mutex> lock;
  ClientHandshake* h = enterRead(socket, closure, lock);
  if (h == nullptr) return;
  _zoxqmLnkVersionRec version;
  if (!_zoxqmLink_ReadVersion(socket, &version) || version.version != ZOXQM_LINK_VERSION) {
    freeHandshake(h);
    return;
  }
  _zoxqmIPQTransportRec offer;
  (void)_zoxqmIPQ_DescribeTransport(&offer);  // fails only for NULL
  offer.flags = 0;
  offer.outboundLimit = 0;
  offer.numQueues = 1;
  if (!sendTransport(h, offer, false, lock)) return;
  if (!readTransportNext(h)) freeHandshake(h);
}

void onTransportRecord(_zoxqmTcpSocket socket, void* closure) {
  std::unique_lock<std::mutex> lock;
  ClientHandshake* h = enterRead(socket, closure, lock);
  if (h == nullptr) return;
  _zoxqmIPQTransportRec rec;
  if (!_zoxqmLink_ReadTransport(socket, &rec)) {
    freeHandshake(h);
    return;
  }
  if (rec.msgType == ZOXQM_LINK_OFFER || rec.msgType == ZOXQM_LINK_COUNTER_OFFER) {
    // An accept that no stream could be built from ends the handshake like
    // a reject.
    if (_zoxqmIPQ_CheckTransport(&rec) != ZOXQM_OK) rec.msgType = ZOXQM_LINK_REJECT;
    if (rec.msgType == ZOXQM_LINK_OFFER || rec.msgType == ZOXQM_LINK_COUNTER_OFFER) {
      if (sendTransport(h, rec, false, lock) && !readTransportNext(h)) freeHandshake(h);
      return;
    }
  }
  switch (rec.msgType) {
    case ZOXQM_LINK_ACCEPT:
      if (_zoxqmTcpSocket_SetReadThreshold(socket, 0) != ZOXQM_OK) {
        freeHandshake(h);
        return;
      }
      (void)sendTransport(h, rec, true, lock);  // a failure has freed the handshake
      return;
    case ZOXQM_LINK_REJECT:
      freeHandshake(h);
      return;
    default:
      // Unknown types are not answered: the handshake timer ends it.
      return;
  }
}

zoxqm_status startClientHandshake(_zoxqmTcpSocket socket) {
  std::unique_lock<std::mutex> lock(gTable.mutex);
  auto* h = new (std::nothrow) ClientHandshake;
  if (h == nullptr) {
    _zoxqm_derror("out of memory finalizing incoming client connection.");
    _zoxqmTcpSocket_Destroy(socket);
    return ZOXQM_NO_MEMORY;
  }
  h->socket = socket;
  h->acceptedAt = monotonicNow();
  link(h);
  zoxqm_status s = _zoxqmTcpSocket_SetReadThreshold(socket, ZOXQM_LINK_VERSION_REC_SIZE);
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateTimer(&h->timer, ZOXQM_EVM_IO_QUEUE, onHandshakeTimeout, clientInitLimit(),
                               h);
  if (s == ZOXQM_OK && gSilentPeerSend.load() != nullptr &&
      __zoxqmTcpSocket_GetGuildingType(socket) == ZOXQMTCPSOCKET_GUILD_SSL_D2C &&
      kTlsSilenceNotice < clientInitLimit())
    s = zoxqmEvent_CreateTimer(&h->silenceTimer, ZOXQM_EVM_IO_QUEUE, onSilentPeer,
                               kTlsSilenceNotice, h);
  if (s == ZOXQM_OK) s = _zoxqmTcpSocket_SetReadAvailable(socket, onVersionRecord, h);
  if (s != ZOXQM_OK) {
    freeHandshake(h);
    return s;
  }
  const _zoxqmLnkVersionRec mine = {0, ZOXQM_LINK_VERSION, 0};
  zoxqm_u8 bytes[ZOXQM_LINK_VERSION_REC_SIZE];
  _zoxqmLink_EncodeVersion(&mine, bytes);
  return sendHandshakeRecord(h, bytes, sizeof bytes, 0, false, lock) ? ZOXQM_OK
                                                                     : ZOXQM_INVALID_IO_SOURCE;
}

zoxqm_f64 clientInitLimit() {
  static const zoxqm_f64 limit = [] {
    const char* text = getenv("ZOXQM_QMD_INIT_LIMIT");
    const double asked = text != nullptr ? strtod(text, nullptr) : 0;
    return asked > 0 && asked < kHandshakeTimeout ? asked : kHandshakeTimeout;
  }();
  return limit;
}

void setSilentPeerNotice(SilentPeerSend send) { gSilentPeerSend.store(send); }

void openClientHandshakes() {
  std::lock_guard<std::mutex> lock(gTable.mutex);
  gTable.closed = false;
}

void freeClientHandshakes() {
  std::lock_guard<std::mutex> lock(gTable.mutex);
  gTable.closed = true;
  while (gTable.head != nullptr) freeHandshake(gTable.head);
}

size_t clientHandshakeCount() {
  std::lock_guard<std::mutex> lock(gTable.mutex);
  return gTable.count;
}
