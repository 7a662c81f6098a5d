/*
 * Serves HTTP by turning a request into a message on the process transport and writing the page's
 * reply back to the client. A connection carries one request: onAccept starts it, readRequest
 * collects the bytes, handOff picks the page subject and opens a reply inbox, and onReply and
 * writeAnswer send the answer before the socket is closed. A request with credentials may first
 * wait for its turn in the login throttle. The callbacks share the server's queue and its unlocked
 * connection list, so they must run on one thread. httpServerCreate opens the sockets,
 * httpServerStart adds the dispatching thread, and httpServerDestroy stops that thread before
 * freeing anything.
 */
#include "qmd/admin/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "libqm/net/sd_sockvec.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/runtime/queue.h"
#include "libqm/transport/link.h"
#include "qmd/admin/http_request.h"
#include "qmd/process/login_throttle.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr char kServerVersion[] = "8.4.5";
constexpr char kNotFoundPage[] = "_error.404";
constexpr zoxqm_f64 kRefusalLogSeconds = 60;

// A null socket means this listener was not asked for; the getters answer ZOXQM_NOT_FOUND on it.
// The address and host are what is reported to others and can differ from the bind address, which
// may be 0.
struct Listener {
  _zoxqmTcpSocket socket = nullptr;
  char host[64] = {};
  zoxqm_ipaddr32 address = 0;
  // Network byte order, unlike HttpServer::pagePort.
  zoxqm_ipport16 port = 0;
};

}  // namespace

struct HttpConnection;

struct HttpServer {
  Listener http;
  Listener https;
  // Stays 0 until httpServerStart, and a non-zero value makes a second start fail.
  zoxqmDispatcher dispatcher = 0;
  zoxqmQueue queue = 0;
  bool ownsQueue = false;  // made here, not the caller's
  // A copy of the caller's limits, or the defaults. The throttle it points to stays the caller's.
  HttpServerLimits limits;
  zoxqm_u16 pagePort = 0;                    // host order
  std::vector<HttpConnection*> connections;  // on the server's thread
  std::atomic<zoxqm_u32> openCount{0};       // its size, for other threads
  zoxqmEvent sweep = 0;                      // closes connections past their deadline
  zoxqm_u32 refused = 0;                     // since the last refusal line
  // Negative until a line has been logged, so the first refusal is logged at once.
  zoxqm_f64 lastRefusalLog = -1;
};

// Owned by the server's connection list and released through freeConnection alone, which copes
// with a connection at any stage of its life.
struct HttpConnection {
  HttpServer* server = nullptr;
  _zoxqmTcpSocket socket = nullptr;
  zoxqm_f64 deadline = 0;  // monotonic: the request's, then the answer's
  // Listens on an inbox made for this one request; 0 before the hand-off and again once the reply
  // has come.
  zoxqmEvent replyListener = 0;
  bool ssl = false;
  bool writeArmed = false;
  bool readArmed = false;
  bool handedOff = false;  // the request went to its page
  zoxqm_f64 acceptedAt = 0;
  zoxqm_ipaddr32 peerAddress = 0;
  zoxqm_ipport16 peerPort = 0;
  // Its buffer is used twice: for the request, then for the header of the answer, so it must stay
  // alive until the last byte is written.
  HttpRequestReader reader;
  zoxqmMsg reply = nullptr;  // detached: holds the body while it is written
  _zoxqmSocketVector vector = nullptr;
  zoxqmMsg held = nullptr;    // a request with credentials waiting for its turn
  zoxqmEvent loginTimer = 0;  // ... and the timer of that turn
  bool loginCounted = false;  // the throttle is owed its `done`
};

namespace {

// Monotonic, so that setting the wall clock neither expires connections nor keeps them open.
zoxqm_f64 monotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<zoxqm_f64>(ts.tv_sec) + static_cast<zoxqm_f64>(ts.tv_nsec) / 1e9;
}

// Safe to call at any stage, since it releases just what has been set so far. The caller must not
// touch the connection afterwards. The last entry fills the gap in the list, which makes removal
// cheap but means the list is not in order of arrival.
void freeConnection(HttpConnection* c) {
  HttpServer* server = c->server;
  auto it = std::find(server->connections.begin(), server->connections.end(), c);
  if (it != server->connections.end()) {
    *it = server->connections.back();
    server->connections.pop_back();
    server->openCount = static_cast<zoxqm_u32>(server->connections.size());
  }
  if (c->socket != nullptr) _zoxqmTcpSocket_Destroy(c->socket);
  if (c->replyListener != 0) (void)zoxqmEvent_Destroy(c->replyListener);
  if (c->reply != nullptr) (void)zoxqmMsg_Destroy(c->reply);
  if (c->loginTimer != 0) (void)zoxqmEvent_Destroy(c->loginTimer);
  if (c->held != nullptr) (void)zoxqmMsg_Destroy(c->held);
  // Pairs with the admit in holdForLoginTurn. The throttle pointer cannot be null here, because
  // loginCounted is set only after that check.
  if (c->loginCounted) server->limits.logins->done(c->peerAddress);
  _zoxqmSocketVector_Destroy(c->vector);
  delete c;
}

// Logs "<text> from <address>:<port>" and frees the connection.
void failConnection(HttpConnection* c, const char* text) {
  char dotted[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &c->peerAddress, dotted, sizeof dotted);
  _zoxqm_derror("%s from %s:%u", text, dotted, static_cast<unsigned>(ntohs(c->peerPort)));
  freeConnection(c);
}

// One timer per server closes every connection past its deadline: no
// timer is made per connection.
void onSweep(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* server = static_cast<HttpServer*>(closure);
  const zoxqm_f64 now = monotonicSeconds();
  // Goes from the end because freeConnection moves the last entry into the freed slot. With three
  // entries, freeing index 1 moves entry 2 there, which has already been checked, and the walk
  // goes on at index 0.
  for (size_t i = server->connections.size(); i-- > 0;) {
    if (i >= server->connections.size()) continue;
    HttpConnection* c = server->connections[i];
    if (c->deadline <= now) freeConnection(c);
  }
}

void writeAnswer(HttpConnection* c);

// The socket takes bytes again: writeAnswer goes on from what is left in the vector.
void onWritable(_zoxqmTcpSocket, void* closure) {
  writeAnswer(static_cast<HttpConnection*>(closure));
}

// Sends until the socket would block or nothing is left. With a 200-byte header and a 5000-byte
// body, a first send of 3000 leaves 2200 in the vector for the next round. The connection may be
// freed on return.
void writeAnswer(HttpConnection* c) {
  for (;;) {
    zoxqm_u32 sent = 0;
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Sendv(c->socket, c->vector, &sent);
    if (e == ZOXQMTCPSOCKET_WOULDBLOCK) {
      // The watch is set once and stays; a later would-block simply returns and waits for
      // onWritable.
      if (!c->writeArmed) {
        if (_zoxqmTcpSocket_SetWriteAvailable(c->socket, onWritable, c) != ZOXQM_OK) {
          freeConnection(c);
          return;
        }
        c->writeArmed = true;
      }
      return;
    }
    if (e != ZOXQMTCPSOCKET_OK) {
      freeConnection(c);
      return;
    }
    _zoxqmSocketVector_RemoveBytes(c->vector, sent);
    if (c->vector->nB == 0) {
      // All written: closing the socket ends the answer.
      freeConnection(c);
      return;
    }
  }
}

// A line end inside a value would finish its header line early and turn the rest into further
// header lines.
bool hasLineEnd(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// A reply with "data" and "content-type" becomes a 200 answer. One that lacks either but has
// "auth-type" and "realm" becomes a 401. Anything else leaves headerLength at 0, and the
// connection is closed without an answer.
void onReply(zoxqmEvent, zoxqmMsg message, void* closure) {
  auto* c = static_cast<HttpConnection*>(closure);
  (void)zoxqmEvent_Destroy(c->replyListener);
  // Cleared so that freeConnection does not destroy the listener a second time.
  c->replyListener = 0;
  const void* data = nullptr;
  zoxqm_u32 size = 0;
  const char* contentType = nullptr;
  const char* authType = nullptr;
  const char* realm = nullptr;
  // The request has been taken out of the reader by now, so its buffer is free for the answer's
  // header.
  char* header = c->reader.buffer();
  const size_t room = c->reader.capacity();
  size_t headerLength = 0;
  const zoxqm_status sd = zoxqmMsg_GetOpaqueEx(message, "data", &data, &size, 0);
  const zoxqm_status st = zoxqmMsg_GetStringEx(message, "content-type", &contentType, 0);
  if (sd == ZOXQM_OK && st == ZOXQM_OK) {
    headerLength =
        httpFormatOkHeader(header, room, size, contentType != nullptr ? contentType : "");
  } else if ((sd == ZOXQM_NOT_FOUND || st == ZOXQM_NOT_FOUND) &&
             zoxqmMsg_GetStringEx(message, "auth-type", &authType, 0) == ZOXQM_OK &&
             zoxqmMsg_GetStringEx(message, "realm", &realm, 0) == ZOXQM_OK) {
    headerLength = httpFormatAuthHeader(header, room, authType != nullptr ? authType : "",
                                        realm != nullptr ? realm : "");
    // The 401 goes out without a body. The reply may still have had data without a content type,
    // and its size must not reach the vector below.
    size = 0;
  }
  // Detaching keeps the message, and the body that data points to, alive after this callback
  // returns. Only after it succeeds is the message stored in c->reply, where freeConnection will
  // destroy it.
  if (headerLength == 0 || zoxqmMsg_Detach(message) != ZOXQM_OK) {
    freeConnection(c);
    return;
  }
  c->reply = message;
  // Two parts, the header and the body; an empty body is left out.
  c->vector = _zoxqmSocketVector_Create(2);
  if (c->vector == nullptr ||
      !_zoxqmSocketVector_Add(c->vector, header, static_cast<zoxqm_u32>(headerLength)) ||
      (size != 0 && !_zoxqmSocketVector_Add(c->vector, data, size))) {
    freeConnection(c);
    return;
  }
  writeAnswer(c);
}

// Sends the request to its page; the message stays the caller's.
void sendToPage(HttpConnection* c, zoxqmMsg request) {
  // Replaces the request's deadline, so a slowly sent request takes no time away from its page. On
  // a failed send the connection is freed, so callers may touch only the request after this
  // function.
  c->deadline = monotonicSeconds() + c->server->limits.replySeconds;
  if (zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, request) != ZOXQM_OK) freeConnection(c);
}

// The turn of a held request has come.
void onLoginTurn(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* c = static_cast<HttpConnection*>(closure);
  (void)zoxqmEvent_Destroy(c->loginTimer);  // fires once
  c->loginTimer = 0;
  // Taken out of the connection before sending, because sendToPage may free the connection, and
  // freeConnection would destroy a request still held there. It is destroyed once, below.
  zoxqmMsg request = c->held;
  c->held = nullptr;
  sendToPage(c, request);
  (void)zoxqmMsg_Destroy(request);
}

// True when the request was held for its log-in turn or refused (freed).
bool holdForLoginTurn(HttpConnection* c, zoxqmMsg request) {
  // On true the request no longer belongs to the caller: it is held by the connection or already
  // destroyed. On false it is still the caller's to send and destroy.
  LoginThrottle* logins = c->server->limits.logins;
  const char* authorization = nullptr;
  // Without a throttle, or without an authorization field in the request, there is no turn to wait
  // for.
  if (logins == nullptr ||
      zoxqmMsg_GetStringEx(request, "authorization", &authorization, 0) != ZOXQM_OK)
    return false;
  const auto now = LoginThrottle::Clock::now();
  const LoginThrottle::Admission a = logins->admit(c->peerAddress, now);
  if (a.refused) {
    (void)zoxqmMsg_Destroy(request);
    freeConnection(c);
    return true;
  }
  // Recorded right after admission, so that whichever way the connection ends, freeConnection
  // gives the count back. A refused request returns above and owes nothing.
  c->loginCounted = a.counted;
  const zoxqm_f64 wait = std::chrono::duration<zoxqm_f64>(a.checkAt - now).count();
  if (wait <= 0 ||
      zoxqmEvent_CreateTimer(&c->loginTimer, c->server->queue, onLoginTurn, wait, c) != ZOXQM_OK) {
    c->loginTimer = 0;
    return false;  // no timer: its turn is now
  }
  c->held = request;
  // The wait is added so that the sweep does not close the connection before its turn. With a wait
  // of 2 seconds and replySeconds of 30, the deadline is 32 seconds away; sendToPage then sets a
  // fresh 30.
  c->deadline = monotonicSeconds() + wait + c->server->limits.replySeconds;
  return true;
}

// The request is whole: hand it to its page.
void handOff(HttpConnection* c) {
  // Chooses the subject, takes the request out of the reader, prepares the reply path and then
  // sends or holds the request. The connection may be gone when this returns.
  HttpServer* server = c->server;
  char subject[255];
  // A name too long for a subject is treated like a page nobody listens for: both go to the
  // not-found page. If that page has no listener either, the connection is closed without an
  // answer.
  if (httpBuildPageSubject(server, c->reader.pageName(), subject) != ZOXQM_OK ||
      !zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT, subject)) {
    if (httpBuildPageSubject(server, kNotFoundPage, subject) != ZOXQM_OK ||
        !zoxqmTransport_HasInterest(ZOXQM_PROCESS_TRANSPORT, subject)) {
      freeConnection(c);
      return;
    }
  }
  // From here oldestReading passes this connection over, unless its request is held for a log-in
  // turn.
  c->handedOff = true;
  zoxqmMsg request = c->reader.takeMessage(c->ssl, c->peerAddress);
  if (request == nullptr) {
    failConnection(c, "Insufficient memory at server");
    return;
  }
  char inbox[255];
  // The inbox must have its listener before the request is sent, or a quick reply would find
  // nobody listening.
  zoxqm_status s = zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, sizeof inbox);
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateListener(&c->replyListener, server->queue, onReply,
                                  ZOXQM_PROCESS_TRANSPORT, inbox, c);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(request, subject);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(request, inbox);
  // A listener that was already created is destroyed with the connection; the request is not yet
  // stored there and has to be destroyed here.
  if (s != ZOXQM_OK) {
    (void)zoxqmMsg_Destroy(request);
    failConnection(c, "Unable to process http request");
    return;
  }
  if (holdForLoginTurn(c, request)) return;
  sendToPage(c, request);
  (void)zoxqmMsg_Destroy(request);
}

void refuseBody(HttpConnection* c) {
  // Sent straight from here, without a page. It is tried once and a partial send is not continued,
  // since the connection is closed right after. The size leaves out the string's terminator.
  static const char kAnswer[] =
      "HTTP/1.0 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  zoxqm_u32 sent = 0;
  (void)_zoxqmTcpSocket_Send(c->socket, kAnswer, sizeof kAnswer - 1, &sent);  // best effort
  failConnection(c, "Unable to complete read of http post request");
}

// Reads what is there. False when the connection waits for more bytes;
// true when it is done with reading (handed to its page, or freed: the
// caller must not touch it then).
bool readRequest(HttpConnection* c) {
  // Keeps reading until the socket has nothing more or the reader reaches a verdict, so one
  // wake-up can take in a whole request.
  for (;;) {
    size_t room = 0;
    char* at = c->reader.room(&room);
    if (at == nullptr) {
      failConnection(c, "Unable to complete read of http request.");
      return true;
    }
    if (room == 0) return false;
    zoxqm_u32 got = 0;
    // One receive takes 65536 bytes at most; with room for 100000, the rest is left to the next
    // round of the loop.
    const zoxqm_u32 ask = room > 65536 ? 65536u : static_cast<zoxqm_u32>(room);
    const _zoxqmTcpSocketError e = _zoxqmTcpSocket_RecvNoWait(c->socket, at, ask, &got);
    if (e == ZOXQMTCPSOCKET_WOULDBLOCK) return false;
    // Zero bytes means the client closed its side before the request was whole. That is not worth
    // a log line.
    if (e != ZOXQMTCPSOCKET_OK || got == 0) {
      freeConnection(c);
      return true;
    }
    switch (c->reader.commit(got)) {
      case HttpReadOutcome::kMore:
        continue;
      case HttpReadOutcome::kComplete:
        // Stop watching before the hand-off: later bytes would be read into the buffer that is to
        // hold the answer's header, and handOff may free the connection. A request read whole
        // inside onAccept was never watched.
        if (c->readArmed) (void)_zoxqmTcpSocket_ClearReadAvailableEx(c->socket, nullptr);
        c->readArmed = false;
        handOff(c);
        return true;
      case HttpReadOutcome::kDrop:
        freeConnection(c);
        return true;
      case HttpReadOutcome::kHeaderTooBig:
        failConnection(c, "Unable to complete read of http request.");
        return true;
      case HttpReadOutcome::kBodyRefused:
        refuseBody(c);
        return true;
      case HttpReadOutcome::kNoMemory:
        failConnection(c, "Insufficient memory at server");
        return true;
    }
  }
}

void onReadable(_zoxqmTcpSocket, void* closure) {
  (void)readRequest(static_cast<HttpConnection*>(closure));
}

// Counted on one log line a minute at most.
void countRefusal(HttpServer* server, const char* what) {
  // Refusals between two lines are added up. One at second 0 is logged as 1; 40 more within the
  // minute are silent, and the next at second 60 is logged as 41.
  ++server->refused;
  const zoxqm_f64 now = monotonicSeconds();
  if (server->lastRefusalLog >= 0 && now - server->lastRefusalLog < kRefusalLogSeconds) return;
  _zoxqm_derror("%s %u http connections: %u are open.", what, server->refused,
                static_cast<unsigned>(server->connections.size()));
  server->refused = 0;
  server->lastRefusalLog = now;
}

// The connection that has been reading its request (or waiting for its
// log-in turn) longest, or NULL when every open one is with its page: the
// one to give up for a new one, so that clients that trickle their
// requests, or keep failing to log in, cannot keep others out.
HttpConnection* oldestReading(HttpServer* server) {
  // Compares accept times because the list is not in order of arrival. A held request has been
  // handed off but not yet sent to its page, so it still counts as waiting.
  HttpConnection* oldest = nullptr;
  for (HttpConnection* c : server->connections)
    if ((!c->handedOff || c->held != nullptr) &&
        (oldest == nullptr || c->acceptedAt < oldest->acceptedAt))
      oldest = c;
  return oldest;
}

// Takes one connection from either listener. It closes an unfinished connection if the server is
// full, and tries to read the request at once.
void onAccept(_zoxqmTcpSocket listener, void* closure) {
  auto* server = static_cast<HttpServer*>(closure);
  _zoxqmTcpSocket s = nullptr;
  if (_zoxqmTcpSocket_Accept(listener, &s, server->queue) != ZOXQMTCPSOCKET_OK || s == nullptr)
    return;
  // At the limit a newcomer replaces the oldest unfinished connection, and the total stays the
  // same. If all are with their pages, or the limit is 0, the newcomer itself is closed.
  if (server->connections.size() >= server->limits.maxConnections) {
    HttpConnection* oldest = oldestReading(server);
    if (oldest == nullptr) {
      _zoxqmTcpSocket_Destroy(s);
      countRefusal(server, "Refused");
      return;
    }
    freeConnection(oldest);
    countRefusal(server, "Closed unfinished");
  }
  auto* c = new (std::nothrow) HttpConnection;
  if (c == nullptr) {
    _zoxqm_derror("Out of memory accepting http connection");
    _zoxqmTcpSocket_Destroy(s);
    return;
  }
  c->server = server;
  c->socket = s;
  // Both listeners share this callback, so the listening socket tells whether the connection is
  // secure.
  c->ssl = listener == server->https.socket;
  c->acceptedAt = monotonicSeconds();
  c->deadline = c->acceptedAt + server->limits.requestSeconds;
  // Stays zero if the peer cannot be read; the connection is served all the same. Address and port
  // are kept in network order.
  struct sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  if (getpeername(__zoxqmTcpSocket_GetSocket(s), reinterpret_cast<struct sockaddr*>(&peer),
                  &length) == 0) {
    c->peerAddress = peer.sin_addr.s_addr;
    c->peerPort = peer.sin_port;
  }
  // Listed before the first read, since readRequest may already free the connection and
  // freeConnection takes it off the list.
  server->connections.push_back(c);
  server->openCount = static_cast<zoxqm_u32>(server->connections.size());
  // A client writes its request as soon as it is connected: it is often
  // here already, and reading it now saves watching the socket at all.
  if (readRequest(c)) return;
  // The connection is known to be alive here, because readRequest returned false.
  if (_zoxqmTcpSocket_SetReadAvailable(s, onReadable, c) != ZOXQM_OK) {
    failConnection(c, "Unable to complete read of http request");
    return;
  }
  c->readArmed = true;
}

// "[address:]port"; empty, or an empty port, is port 0.
bool decodeListenSpec(const char* spec, zoxqm_ipaddr32* address, zoxqm_ipport16* port) {
  *address = 0;
  *port = 0;
  // Address 0 binds to any address; callers replace it with this host's address when they report
  // it.
  if (*spec == '\0') return true;
  const size_t length = strlen(spec);
  if (spec[length - 1] == ':') {
    if (length == 1) return true;
    const std::string host(spec, length - 1);
    if (_zoxqm_DecodeIpAddr(host.c_str(), address)) return true;
    return _zoxqm_GetHostByName(host.c_str(), address) != ZOXQM_FALSE;
  }
  return _zoxqm_DecodePortSpec(spec, address, port, "tcp") != ZOXQM_FALSE;
}

zoxqm_ipaddr32 thisHostAddress() {
  // Falls back to loopback when the host has no name or the name does not resolve, so the result
  // is never 0.
  char name[64];
  zoxqm_ipaddr32 address = 0;
  if (!_zoxqm_GetHostName(name, sizeof name) || !_zoxqm_GetHostByName(name, &address) ||
      address == 0)
    address = htonl(INADDR_LOOPBACK);
  return address;
}

void nameOf(zoxqm_ipaddr32 address, char* name, size_t size) {
  // Without a name for the address, its dotted form is used, cut to fit the buffer.
  if (_zoxqm_GetHostByAddr(address, name, size)) return;
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  snprintf(name, size, "%s", dotted);
}

// After a failure past the first step the socket stays in the listener; httpServerCreate then
// closes it through httpServerDestroy.
zoxqm_status openListener(HttpServer* server, Listener* l, _zoxqmTcpSocketGuildingType kind,
                          zoxqm_ipaddr32 bindAddress, zoxqm_ipport16 port, bool ephemeral) {
  if (_zoxqmTcpSocket_CreateListen(&l->socket, kind, server->queue, ZOXQM_FALSE) !=
      ZOXQMTCPSOCKET_OK) {
    l->socket = nullptr;
    return ZOXQM_SOCKET_LIMIT;
  }
  if (_zoxqmTcpSocket_BindInet(l->socket, bindAddress, port,
                               ephemeral ? ZOXQM_TRUE : ZOXQM_FALSE) != ZOXQMTCPSOCKET_OK)
    return l->socket->lastOsError == EADDRINUSE ? ZOXQM_PORT_BUSY : ZOXQM_NOT_PERMITTED;
  if (_zoxqmTcpSocket_Listen(l->socket) != ZOXQMTCPSOCKET_OK) return ZOXQM_OS_ERROR;
  // The port really bound, which is the one to report when port 0 or an ephemeral port was asked
  // for.
  l->port = l->socket->boundPort;
  return _zoxqmTcpSocket_SetReadAvailable(l->socket, onAccept, server);
}

void closeListener(Listener* l) {
  if (l->socket != nullptr) _zoxqmTcpSocket_Destroy(l->socket);
  // Makes a second call harmless.
  l->socket = nullptr;
}

}  // namespace

zoxqm_status httpServerCreate(HttpServer** out, const char* httpSpec, const char* httpsSpec,
                              bool ephemeral, const HttpServerLimits* limits) {
  if (out == nullptr || (httpSpec == nullptr && httpsSpec == nullptr)) return ZOXQM_INVALID_ARG;
  *out = nullptr;
  zoxqm_ipaddr32 httpAddress = 0, httpsAddress = 0;
  zoxqm_ipport16 httpPort = 0, httpsPort = 0;
  if (httpSpec != nullptr && !decodeListenSpec(httpSpec, &httpAddress, &httpPort))
    return ZOXQM_INVALID_ARG;
  if (httpsSpec != nullptr && !decodeListenSpec(httpsSpec, &httpsAddress, &httpsPort))
    return ZOXQM_INVALID_ARG;
  if (httpsAddress == 0 && httpSpec != nullptr) httpsAddress = httpAddress;

  auto* server = new (std::nothrow) HttpServer;
  if (server == nullptr) return ZOXQM_NO_MEMORY;
  if (limits != nullptr) server->limits = *limits;
  zoxqm_status s = ZOXQM_OK;
  // A queue given by the caller is used but never destroyed here, as ownsQueue stays false.
  if (server->limits.queue != 0) {
    server->queue = server->limits.queue;
  } else {
    s = zoxqmQueue_Create(&server->queue);
    server->ownsQueue = s == ZOXQM_OK;
    if (s == ZOXQM_OK) (void)zoxqmQueue_SetName(server->queue, "HTTP");
  }
  // The server's thread watches its own sockets while it waits: the event
  // manager's IO thread also reads a router's links and routes what they
  // carry, and a request would otherwise wait for it at every step of a
  // connection (accept, each TLS flight, the request).
  if (s == ZOXQM_OK) s = _zoxqmQueue_WatchOwnIO(server->queue);
  if (s == ZOXQM_OK) {
    // Deadlines are kept to a fifth of the shorter one.
    const zoxqm_f64 shorter = std::min(server->limits.requestSeconds, server->limits.replySeconds);
    // Capped at one second: a shorter limit of 2 seconds is swept every 0.4 seconds, and one of 30
    // every second rather than every 6.
    s = zoxqmEvent_CreateTimer(&server->sweep, server->queue, onSweep, std::min(1.0, shorter / 5),
                               server);
  }
  if (s == ZOXQM_OK && httpSpec != nullptr) {
    s = openListener(server, &server->http, ZOXQMTCPSOCKET_GUILD_NONE, httpAddress, httpPort,
                     ephemeral);
    // The socket may be bound to address 0, but others need an address they can connect to.
    server->http.address = httpAddress != 0 ? httpAddress : thisHostAddress();
    nameOf(server->http.address, server->http.host, sizeof server->http.host);
  }
  if (s == ZOXQM_OK && httpsSpec != nullptr) {
    s = openListener(server, &server->https, ZOXQMTCPSOCKET_GUILD_SSL_WEB, httpsAddress, httpsPort,
                     ephemeral);
    server->https.address = httpsAddress != 0 ? httpsAddress : thisHostAddress();
    // The same address has the same name, so a second lookup is spared.
    if (httpSpec != nullptr && server->https.address == server->http.address)
      memcpy(server->https.host, server->http.host, sizeof server->https.host);
    else
      nameOf(server->https.address, server->https.host, sizeof server->https.host);
  }
  // httpServerDestroy accepts a half-built server, so a failed https listener also closes the http
  // one. The caller's pointer stays null.
  if (s != ZOXQM_OK) {
    (void)httpServerDestroy(server);
    return s;
  }
  // Both listeners use this one port in their page subjects, the http port if there is one. With
  // http on 7580 and https on 7543, a page listens on "_HTTP.7580." plus its name and serves both.
  server->pagePort = ntohs(httpSpec != nullptr ? server->http.port : server->https.port);
  *out = server;
  return ZOXQM_OK;
}

// Separate from creation, so that pages can be registered under the server's port before requests
// are dispatched.
zoxqm_status httpServerStart(HttpServer* server) {
  if (server == nullptr) return ZOXQM_INVALID_ARG;
  if (server->dispatcher != 0) return ZOXQM_ALREADY_EXISTS;
  return zoxqmDispatcher_CreateEx(&server->dispatcher, server->queue, -1.0);
}

zoxqm_status httpServerDestroy(HttpServer* server) {
  if (server == nullptr) return ZOXQM_INVALID_ARG;
  // The thread first: nothing runs a callback of the server after this.
  if (server->dispatcher != 0) (void)zoxqmDispatcher_Destroy(server->dispatcher);
  if (server->sweep != 0) (void)zoxqmEvent_Destroy(server->sweep);
  // Listeners go before connections, and the queue they were made on goes last. Freeing a
  // connection may still call the login throttle, so the throttle must outlive the server.
  closeListener(&server->http);
  closeListener(&server->https);
  while (!server->connections.empty()) freeConnection(server->connections.back());
  if (server->ownsQueue) (void)zoxqmQueue_Destroy(server->queue);
  delete server;
  return ZOXQM_OK;
}

zoxqm_u16 httpServerPagePort(const HttpServer* server) {
  return server != nullptr ? server->pagePort : 0;
}

// handOff looks for listeners under this subject, so the format must match the one in
// httpRegisterPage. At most 254 characters fit, plus the terminator; a longer name is an error,
// never a cut subject.
zoxqm_status httpBuildPageSubject(const HttpServer* server, const char* page, char subject[255]) {
  if (server == nullptr || page == nullptr || subject == nullptr) return ZOXQM_INVALID_ARG;
  const int n = snprintf(subject, 255, "_HTTP.%u.%s", server->pagePort, page);
  if (n < 0 || n >= 255) return ZOXQM_INSUFFICIENT_BUFFER;
  return ZOXQM_OK;
}

namespace {

zoxqm_status urlOf(const Listener& l, const char* scheme, char* buffer, size_t size) {
  if (buffer == nullptr) return ZOXQM_INVALID_ARG;
  if (l.socket == nullptr) return ZOXQM_NOT_FOUND;
  const int n = snprintf(buffer, size, "%s://%s:%u/", scheme, l.host, ntohs(l.port));
  if (n < 0 || static_cast<size_t>(n) >= size) return ZOXQM_INSUFFICIENT_BUFFER;
  return ZOXQM_OK;
}

zoxqm_status hostOf(const Listener& l, char* buffer, size_t size) {
  if (buffer == nullptr) return ZOXQM_INVALID_ARG;
  if (l.socket == nullptr) return ZOXQM_NOT_FOUND;
  // The terminator needs room too: a 10-character host takes a buffer of 11.
  if (strlen(l.host) + 1 > size) return ZOXQM_INSUFFICIENT_BUFFER;
  memcpy(buffer, l.host, strlen(l.host) + 1);
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status httpServerGetUrl(const HttpServer* server, char* buffer, size_t size) {
  if (server == nullptr) return ZOXQM_INVALID_ARG;
  return urlOf(server->http, "http", buffer, size);
}
zoxqm_status httpServerGetSecureUrl(const HttpServer* server, char* buffer, size_t size) {
  if (server == nullptr) return ZOXQM_INVALID_ARG;
  return urlOf(server->https, "https", buffer, size);
}
zoxqm_status httpServerGetHost(const HttpServer* server, char* buffer, size_t size) {
  if (server == nullptr) return ZOXQM_INVALID_ARG;
  return hostOf(server->http, buffer, size);
}
zoxqm_status httpServerGetSecureHost(const HttpServer* server, char* buffer, size_t size) {
  if (server == nullptr) return ZOXQM_INVALID_ARG;
  return hostOf(server->https, buffer, size);
}
zoxqm_status httpServerGetAddress(const HttpServer* server, zoxqm_ipaddr32* address) {
  if (server == nullptr || address == nullptr) return ZOXQM_INVALID_ARG;
  if (server->http.socket == nullptr) return ZOXQM_NOT_FOUND;
  *address = server->http.address;
  return ZOXQM_OK;
}
zoxqm_status httpServerGetSecureAddress(const HttpServer* server, zoxqm_ipaddr32* address) {
  if (server == nullptr || address == nullptr) return ZOXQM_INVALID_ARG;
  if (server->https.socket == nullptr) return ZOXQM_NOT_FOUND;
  *address = server->https.address;
  return ZOXQM_OK;
}
// The port is given in network order, whereas httpServerPagePort gives host order.
zoxqm_status httpServerGetPort(const HttpServer* server, zoxqm_ipport16* port) {
  if (server == nullptr || port == nullptr) return ZOXQM_INVALID_ARG;
  if (server->http.socket == nullptr) return ZOXQM_NOT_FOUND;
  *port = server->http.port;
  return ZOXQM_OK;
}
zoxqm_status httpServerGetSecurePort(const HttpServer* server, zoxqm_ipport16* port) {
  if (server == nullptr || port == nullptr) return ZOXQM_INVALID_ARG;
  if (server->https.socket == nullptr) return ZOXQM_NOT_FOUND;
  *port = server->https.port;
  return ZOXQM_OK;
}
// Reads the atomic copy of the size, as the list itself may be changing on the server's thread.
zoxqm_u32 httpServerConnectionCount(const HttpServer* server) {
  return server != nullptr ? server->openCount.load() : 0;
}

namespace {
// The names of the pages registered so far; a few dozen at most.
std::mutex gRegisteredLock;
// Names are stored without their port, so a page registered for one server counts as registered
// for the whole process. Names are not removed again.
std::set<std::string> gRegistered;  // under gRegisteredLock
}  // namespace

// Listening on the subject is what makes a page reachable, as handOff checks for interest in it.
// The port must be the one from httpServerPagePort, in host order.
zoxqm_status httpRegisterPage(zoxqm_u16 serverPort, zoxqmEvent* event, zoxqmQueue queue,
                              void (*handler)(zoxqmEvent, zoxqmMsg, void*), const char* pageName,
                              void* closure) {
  if (pageName == nullptr || *pageName == '\0') return ZOXQM_INVALID_ARG;
  char subject[256];
  const int n = snprintf(subject, sizeof subject, "_HTTP.%u.%s", serverPort, pageName);
  // The same limit as in httpBuildPageSubject, so a page cannot register under a name that
  // requests could not reach.
  if (n < 0 || static_cast<size_t>(n) >= 255) return ZOXQM_INSUFFICIENT_BUFFER;
  const zoxqm_status s =
      zoxqmEvent_CreateListener(event, queue, handler, ZOXQM_PROCESS_TRANSPORT, subject, closure);
  // Recorded only once the listener exists, so a failed registration leaves no trace.
  if (s == ZOXQM_OK) {
    std::lock_guard<std::mutex> hold(gRegisteredLock);
    gRegistered.insert(pageName);
  }
  return s;
}

bool httpPageRegistered(const char* pageName) {
  if (pageName == nullptr) return false;
  std::lock_guard<std::mutex> hold(gRegisteredLock);
  return gRegistered.count(pageName) != 0;
}

// Finds the names a server created from these specs would report, without opening a socket. Both
// specs are decoded before either buffer is written, so an invalid one leaves both untouched. The
// ports are ignored.
zoxqm_status httpResolveHostNames(const char* httpSpec, char* httpName, size_t httpSize,
                                  const char* httpsSpec, char* httpsName, size_t httpsSize) {
  if (httpSpec == nullptr && httpsSpec == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_ipaddr32 httpAddress = 0, httpsAddress = 0;
  zoxqm_ipport16 port = 0;
  if (httpSpec != nullptr && !decodeListenSpec(httpSpec, &httpAddress, &port))
    return ZOXQM_INVALID_ARG;
  if (httpsSpec != nullptr && !decodeListenSpec(httpsSpec, &httpsAddress, &port))
    return ZOXQM_INVALID_ARG;
  if (httpsAddress == 0 && httpSpec != nullptr) httpsAddress = httpAddress;
  if (httpSpec != nullptr && httpName != nullptr && httpSize != 0)
    nameOf(httpAddress != 0 ? httpAddress : thisHostAddress(), httpName, httpSize);
  if (httpsSpec != nullptr && httpsName != nullptr && httpsSize != 0)
    nameOf(httpsAddress != 0 ? httpsAddress : thisHostAddress(), httpsName, httpsSize);
  return ZOXQM_OK;
}

size_t httpFormatOkHeader(char* buffer, size_t size, size_t bodyLength, const char* contentType) {
  if (hasLineEnd(contentType)) return 0;
  // Images and other resources that never change may be cached.
  const char* modified = strstr(contentType, "text") == nullptr
                             ? "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n"
                             : "";
  const int n = snprintf(buffer, size,
                         "HTTP/1.0 200 OK\r\nServer: ZOX/Velmoranza HTTP Server %s\r\n%s"
                         "Content-Length: %zu\r\nContent-Type: %s\r\nConnection: close\r\n"
                         "X-Frame-Options: deny\r\n\r\n",
                         kServerVersion, modified, bodyLength, contentType);
  // snprintf returns the length it needed, so a value equal to the size already means a cut
  // header. The 0 makes onReply close the connection.
  return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// Sends the kind of reply that onReply turns into a 401: auth type and realm, but no data. If a
// step fails, no reply goes out and the waiting connection ends at its reply deadline.
void httpReplyLoginDemand(zoxqmMsg request, const char* realm) {
  zoxqmMsg reply = nullptr;
  if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
  zoxqm_status s = zoxqmMsg_AddStringEx(reply, "auth-type", "Basic", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(reply, "realm", realm, 0);
  if (s == ZOXQM_OK) (void)zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, reply, request);
  (void)zoxqmMsg_Destroy(reply);
}

size_t httpFormatAuthHeader(char* buffer, size_t size, const char* authType, const char* realm) {
  // The realm is written between quotes, so a quote inside it would end the value early.
  if (hasLineEnd(authType) || hasLineEnd(realm) || strchr(realm, '"') != nullptr) return 0;
  const int n = snprintf(buffer, size,
                         "HTTP/1.0 401 Authorization Required\r\nServer: ZOX/Velmoranza HTTP "
                         "Server %s\r\nWWW-Authenticate: %s realm=\"%s\"\r\nContent-Type: "
                         "text/html\r\nConnection: close\r\nX-Frame-Options: deny\r\n\r\n",
                         kServerVersion, authType, realm);
  return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}
