// The daemon's client listeners and the daemon side of the link handshake.
//
// The daemon keeps two listeners for its whole life: TCP on the port of
// -listen, and a local (IPC) socket unless -listen names TCP or SSL. Every
// accepted connection gets a ClientHandshake: the daemon writes its version
// record {0, 4, 0}, reads the client's (version 4 only), offers a transport
// record, answers counter-offers with the stream's rule until it holds an
// accept, writes the accept back as the final record, and hands the socket
// to a framed stream and createLinkClient. Whatever goes wrong closes that
// connection only; one that has not finished 30 s after the accept is
// closed by its timer.
//
// A listener that runs out of descriptors stops accepting for 0.25 s steps
// (timer queue) and leaves the backlog waiting; one whose socket goes bad is
// bound again every 0.25 s until it works.
//
// Threads: accepts and every handshake callback run on the IO queue (2),
// the two retry timers on the timer queue (3), open and close on the
// starting and stopping thread. Each listener's mutex guards its record;
// the handshake table's mutex guards every handshake and is held through
// each handshake callback, so the daemon's shutdown can free handshakes
// still in progress. Lock order: listener, then handshake table, then
// socket. createLinkClient is called with neither held.
#pragma once

#include <mutex>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Room for a local socket path: a sockaddr_un's path, NUL included.
constexpr size_t kIpcPathSize = 108;
// How long a connection may take from its accept to the client's second
// init (the handshake, then the init exchange): a connection that holds a
// descriptor must become a named session or go.
constexpr zoxqm_f64 kHandshakeTimeout = 30.0;
// kHandshakeTimeout, or a shorter limit that ZOXQM_QMD_INIT_LIMIT (seconds)
// asks for, so tests need not wait out the whole of it; it is never made
// longer.
zoxqm_f64 clientInitLimit();
// The accept pause after "too many open files" and the rebind period.
constexpr zoxqm_f64 kListenerRetryInterval = 0.25;
// A TLS client speaks first, at once; a peer of the TLS port silent this
// long is a plain client waiting for the daemon to speak.
constexpr zoxqm_f64 kTlsSilenceNotice = 5.0;

struct ClientListener {
  std::recursive_mutex mutex;
  const char* spec = nullptr;  // the -listen text (not owned)
  zoxqm_ipport16 port = 0;     // TCP port, network order
  _zoxqmTcpSocket socket = nullptr;
  zoxqmEvent acceptRetryTimer = 0;  // resumes accepting after descriptor exhaustion
  zoxqmEvent rebindTimer = 0;       // retries a failed bind
  bool startsHttp = false;  // binding starts the HTTP administration, losing the socket stops it
  bool isIpc = false;
  bool open = false;  // between the start-up's open and closeClientListener
  _zoxqmTcpSocketGuildingType socketFilter = ZOXQMTCPSOCKET_GUILD_NONE;
  char ipcPath[kIpcPathSize] = {};
};

// One accepted connection until its handshake ends. Under the handshake
// table's mutex.
struct ClientHandshake {
  _zoxqmTcpSocket socket = nullptr;  // cleared when the framed stream takes it
  zoxqm_u32 pendingLength = 0;       // record being written
  zoxqm_u32 pendingOffset = 0;       // bytes of it written
  bool pendingFinal = false;         // after it the stream is created
  zoxqmEvent timer = 0;              // the 30 s handshake timer
  zoxqmEvent silenceTimer = 0;       // the TLS port's notice to a silent peer
  zoxqm_f64 acceptedAt = 0;          // monotonic time of the accept
  zoxqm_u8 pending[64] = {};         // copy of the record being written
  ClientHandshake* prev = nullptr;   // the table of live handshakes
  ClientHandshake* next = nullptr;
};

// The daemon's two listeners.
ClientListener& tcpClientListener();
ClientListener& ipcClientListener();

// Maps the TCP part of the listener's spec and binds: ZOXQM_OK when
// listening. A spec that does not map: "invalid TCP daemon connection listen
// specification: '%s'." and ZOXQM_INVALID_ARG. With `retry`, a failed bind is
// tried again every 0.25 s.
ZOXQM_NODISCARD zoxqm_status openClientListener(ClientListener* listener, bool retry);
// Makes, binds and arms the listening socket (IPC: ipcPath; TCP: address
// and port): ZOXQM_OK, or the failure with the reason logged and, with
// `retry`, a rebind scheduled.
ZOXQM_NODISCARD zoxqm_status bindClientListener(ClientListener* listener, bool retry,
                                                zoxqm_ipaddr32 address);
// Destroys the retry timers and the socket (and with startsHttp stops the
// administration); later timer firings do nothing.
void closeClientListener(ClientListener* listener);
// The listening socket's read callback (closure: the listener).
void onClientAccept(_zoxqmTcpSocket socket, void* closure);

// Writes `record` from `offset` on the handshake's socket: true while the
// handshake goes on (or after the hand-over of a final record), false when
// it ended (the handshake is then freed). Under the handshake table's mutex,
// held by `lock`, which the hand-over releases.
bool sendHandshakeRecord(ClientHandshake* handshake, const zoxqm_u8* record, zoxqm_u32 length,
                         zoxqm_u32 offset, bool final, std::unique_lock<std::mutex>& lock);
// Read callbacks of the handshake's two phases (closure: the handshake).
void onVersionRecord(_zoxqmTcpSocket socket, void* closure);
void onTransportRecord(_zoxqmTcpSocket socket, void* closure);

// Starts the handshake of a newly accepted socket (taken over): ZOXQM_OK, or
// the failure after which the socket is closed.
ZOXQM_NODISCARD zoxqm_status startClientHandshake(_zoxqmTcpSocket socket);
// Frees every handshake still in progress (daemon shutdown); callbacks that
// fire later find nothing to do.
void freeClientHandshakes();
// Handshakes in progress.
size_t clientHandshakeCount();
