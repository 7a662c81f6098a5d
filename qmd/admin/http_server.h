// The daemon's web server: a small HTTP/1.0 server that turns each request
// into a message on the process transport and each reply message back into
// an HTTP answer. A page is nothing but a listener on the subject
// "_HTTP.<port>.<page>"; the server knows nothing about the pages.
//
// One request per connection, answered with "Connection: close". The
// listeners, the connections, their timers and the reply listeners all live
// on one queue (named "HTTP" when the server makes it), drained by the
// server's one dispatcher thread, so a connection is never touched by two
// threads and needs no lock. That thread also watches the sockets itself
// whenever it waits (beside the event manager's IO thread, which in a
// router is busy reading the links), so a readiness is served without
// waiting for the IO thread. The
// request reaches a page by a send on the process transport; the page
// answers with zoxqmTransport_SendReply on whatever queue it listens on.
//
// Limits: the header section fits in 8192 bytes, a body in 8 MiB; at most
// `maxConnections` are open: a new one takes the place of the one that has
// been reading its request (or waiting for its log-in turn) longest, or is
// closed at accept when all are
// with their pages (counted on one log line a minute); a request must be
// whole `requestSeconds` after accept,
// and the page's answer written `replySeconds` after the hand-off, or the
// connection is closed. No request text, header, form value or body is
// ever logged.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

class LoginThrottle;

// With `logins`, a request that carries credentials ("authorization") from
// an address whose log-ins failed lately is handed to its page only at
// the turn the throttle gives it, on a timer of the server's queue; one
// whose turn is too far ahead is closed unanswered. The pages report the
// failures and successes to the same throttle.
//
// With `queue`, the server's events go on that queue (the caller's, which
// must outlive the server) instead of one of its own; its dispatcher thread
// then runs whatever else is put there too. Pages that listen on the same
// queue run on the server's thread: a request reaches its page, and the
// answer the server, as the next event of the one thread, with no other
// thread woken and waited for twice a request.
struct HttpServerLimits {
  zoxqm_f64 requestSeconds = 20;
  zoxqm_f64 replySeconds = 120;
  zoxqm_u32 maxConnections = 128;
  LoginThrottle* logins = nullptr;
  zoxqmQueue queue = 0;
};

struct HttpServer;

// Listen specifications are "[address:]port" (a port name is looked up as a
// "tcp" service); an empty one, or an empty port, is port 0 (a port the
// system chooses). At least one of the two must be given. With `ephemeral`
// a taken port falls back to one the system chooses. The HTTPS listener is
// a socket of filter kind 1, which its filter must have registered.
// ZOXQM_INVALID_ARG (no out pointer, no specification, one that does not
// decode), ZOXQM_NO_MEMORY, ZOXQM_SOCKET_LIMIT (socket not made),
// ZOXQM_PORT_BUSY (the address is in use), ZOXQM_NOT_PERMITTED (bind failed otherwise),
// ZOXQM_OS_ERROR (listen failed), or the status of arming the listener. A failure frees what was
// built.
ZOXQM_NODISCARD zoxqm_status httpServerCreate(HttpServer** server, const char* httpSpec,
                                              const char* httpsSpec, bool ephemeral,
                                              const HttpServerLimits* limits = nullptr);
// Starts the dispatcher thread. ZOXQM_ALREADY_EXISTS when one runs,
// ZOXQM_INVALID_ARG for NULL.
ZOXQM_NODISCARD zoxqm_status httpServerStart(HttpServer* server);
// Stops the dispatcher first (nothing on its queue runs after this), then
// closes the listeners and every open connection; a queue the caller gave
// stays. Called on the owner's thread. ZOXQM_INVALID_ARG for NULL.
zoxqm_status httpServerDestroy(HttpServer* server);

// The port (host order) that every page subject of this server carries:
// the HTTP port, or the HTTPS port without an HTTP listener.
zoxqm_u16 httpServerPagePort(const HttpServer* server);
// "_HTTP.<page port>.<page>" into 255 bytes; ZOXQM_INSUFFICIENT_BUFFER when
// it would not fit, ZOXQM_INVALID_ARG for NULL.
ZOXQM_NODISCARD zoxqm_status httpBuildPageSubject(const HttpServer* server, const char* page,
                                                  char subject[255]);

// "http://<host>:<port>/" (size at least the host's length + 15) and
// "https://..." (+ 16); the host names (length + 1); the announced
// addresses and bound ports (network order). ZOXQM_NOT_FOUND when that
// listener does not exist, ZOXQM_INSUFFICIENT_BUFFER, ZOXQM_INVALID_ARG.
ZOXQM_NODISCARD zoxqm_status httpServerGetUrl(const HttpServer* server, char* buffer, size_t size);
ZOXQM_NODISCARD zoxqm_status httpServerGetSecureUrl(const HttpServer* server, char* buffer,
                                                    size_t size);
ZOXQM_NODISCARD zoxqm_status httpServerGetHost(const HttpServer* server, char* buffer, size_t size);
ZOXQM_NODISCARD zoxqm_status httpServerGetSecureHost(const HttpServer* server, char* buffer,
                                                     size_t size);
ZOXQM_NODISCARD zoxqm_status httpServerGetAddress(const HttpServer* server,
                                                  zoxqm_ipaddr32* address);
ZOXQM_NODISCARD zoxqm_status httpServerGetSecureAddress(const HttpServer* server,
                                                        zoxqm_ipaddr32* address);
ZOXQM_NODISCARD zoxqm_status httpServerGetPort(const HttpServer* server, zoxqm_ipport16* port);
ZOXQM_NODISCARD zoxqm_status httpServerGetSecurePort(const HttpServer* server,
                                                     zoxqm_ipport16* port);
// Open connections (any thread; a snapshot).
zoxqm_u32 httpServerConnectionCount(const HttpServer* server);

// Registers a page: a listener on the process transport for
// "_HTTP.<serverPort>.<page>" (serverPort: httpServerPagePort) on `queue`.
// ZOXQM_INVALID_ARG without a page name; ZOXQM_INSUFFICIENT_BUFFER when the
// subject would reach 256 characters; the listener's status.
ZOXQM_NODISCARD zoxqm_status httpRegisterPage(zoxqm_u16 serverPort, zoxqmEvent* event,
                                              zoxqmQueue queue,
                                              void (*handler)(zoxqmEvent, zoxqmMsg, void*),
                                              const char* pageName, void* closure);
// True once a page of that name was registered with any server of this
// process (the menu links only those). Any thread.
bool httpPageRegistered(const char* pageName);

// The host names the two listen specifications announce, without opening
// sockets: the address (0: this host's, 127.0.0.1 when its name does not
// resolve) by reverse lookup, else dotted. Either may be NULL;
// ZOXQM_INVALID_ARG when both are or one does not decode.
ZOXQM_NODISCARD zoxqm_status httpResolveHostNames(const char* httpSpec, char* httpName,
                                                  size_t httpSize, const char* httpsSpec,
                                                  char* httpsName, size_t httpsSize);

// The answer headers, as the server writes them (tests compare bytes).
// Returns the length, or 0 when it does not fit or a value holds a line end.
size_t httpFormatOkHeader(char* buffer, size_t size, size_t bodyLength, const char* contentType);
size_t httpFormatAuthHeader(char* buffer, size_t size, const char* authType, const char* realm);

// A page's answer that demands a Basic log-in for `realm` (the engine
// writes it as a 401); failures are not reported, as with any reply.
void httpReplyLoginDemand(zoxqmMsg request, const char* realm);
