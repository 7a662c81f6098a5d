/*
 * The event-driven stream socket: one TCP or local (Unix-domain) stream
 * socket, non-blocking by default, whose readiness is delivered as IO events
 * on a library queue, with a read-ahead buffer, byte statistics and an
 * optional socket filter ("guilding": SSL, compression) through which
 * connect, accept, disconnect, send and receive pass.
 *
 * Conventions
 * - A socket is reference counted: the creator's reference goes with
 *   _zoxqmTcpSocket_Destroy; every pending event destruction and the
 *   statistics timer hold one more. Calls on a NULL socket give INVALID.
 * - The record's recursive lock guards status, callbacks, events, the
 *   read-ahead buffer and statistics. Send, Sendv and Recv take it only to
 *   check the state; one thread may send and one receive at a time.
 * - Owner callbacks (read, write, completions) run on the thread that
 *   dispatches the socket's event queue, with the socket's lock fully
 *   released, so an owner may take its own locks (network record, then
 *   stream, then socket) in their proper order. Preempt callbacks and the
 *   filter's connect, accept and disconnect hooks run with the lock held.
 * - Every descriptor is close-on-exec from the start.
 * - Local sockets: names are single path components; the socket directory
 *   is created sticky (like /tmp) without touching the process umask and is
 *   used only when it is a real directory owned by this user or root; paths
 *   that do not fit a socket address (108 bytes or more) are refused.
 */
#ifndef ZOXQM_LIBQM_SD_TCP_H
#define ZOXQM_LIBQM_SD_TCP_H

#include <stddef.h>

#include "libqm/net/sd_sockvec.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_UNKNOWN = 0,
  ZOXQMTCPSOCKET_CONNECT = 1,
  ZOXQMTCPSOCKET_LISTEN = 2,
  ZOXQMTCPSOCKET_ACCEPT = 3
} _zoxqmTcpSocketType;

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_CLOSED = 0,
  ZOXQMTCPSOCKET_OPEN = 1,
  ZOXQMTCPSOCKET_LISTENING = 2,
  ZOXQMTCPSOCKET_PENDING = 3,
  ZOXQMTCPSOCKET_CONNECTED = 4,
  ZOXQMTCPSOCKET_DISCONNECTED = 5
} _zoxqmTcpSocketStatus;

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_NONBLOCKING = 0,
  ZOXQMTCPSOCKET_BLOCKING = 1,
  ZOXQMTCPSOCKET_SYNCHRONOUS = 2 /* Send and Recv move exactly what was asked */
} _zoxqmTcpSocketBlockingMode;

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_SHUNT_NONE = 0,
  ZOXQMTCPSOCKET_SHUNT_RW = 1, /* read readiness runs the write callback */
  ZOXQMTCPSOCKET_SHUNT_WR = 2  /* write readiness runs the read callback */
} _zoxqmTcpSocketShunt;

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_INBYTES = 0,
  ZOXQMTCPSOCKET_OUTBYTES = 1,
  ZOXQMTCPSOCKET_COMPRIN = 2,
  ZOXQMTCPSOCKET_COMPROUT = 3,
  ZOXQMTCPSOCKET_INRATE = 4,
  ZOXQMTCPSOCKET_OUTRATE = 5
} _zoxqmTcpSocketStats;
#define ZOXQMTCPSOCKET_NUM_STATS 6

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_OK = 0,
  ZOXQMTCPSOCKET_INVALID = 1,
  ZOXQMTCPSOCKET_WOULDBLOCK = 2,
  ZOXQMTCPSOCKET_NOTCONNECTED = 3,
  ZOXQMTCPSOCKET_FAIL = 4,
  ZOXQMTCPSOCKET_NOMEMORY = 5,
  ZOXQMTCPSOCKET_FDLIMIT = 6,
  ZOXQMTCPSOCKET_BADFD = 7,
  ZOXQMTCPSOCKET_CONNREFUSED = 8
} _zoxqmTcpSocketError;

/* Socket filter kinds; a socket copies the registry row of its kind. */
typedef enum ZOXQM_ENUM_BASE {
  ZOXQMTCPSOCKET_GUILD_NONE = 0,
  ZOXQMTCPSOCKET_GUILD_SSL_WEB = 1, /* HTTPS */
  ZOXQMTCPSOCKET_GUILD_SSL_D2D = 2, /* daemon-to-daemon router links */
  ZOXQMTCPSOCKET_GUILD_SSL_D2C = 3, /* daemon-to-client links */
  ZOXQMTCPSOCKET_GUILD_ZCOMPR = 4,  /* zlib compression */
  ZOXQMTCPSOCKET_GUILDLIMIT = 5
} _zoxqmTcpSocketGuildingType;

struct __zoxqmTcpSocket;
typedef struct __zoxqmTcpSocket* _zoxqmTcpSocket;

/* The owner's read and write callbacks and the completions of the clear
 * calls: run without the socket's lock. */
typedef void (*_zoxqmTcpSocketEventCB)(_zoxqmTcpSocket s, void* closure);
/* A filter's preempt callback: runs with the socket's lock held. */
typedef void (*_zoxqmTcpSocketGuildEventCB)(_zoxqmTcpSocket s);

/* A socket filter. Every hook returns a _zoxqmTcpSocketError; a NULL hook
 * means the plain behaviour. connect/accept: OK connected, WOULDBLOCK the
 * filter completes the connection later (__zoxqmTcpSocket_ConnectionComplete),
 * other: failed. send/sendv/recv: OK with the count, WOULDBLOCK, NOTCONNECTED
 * (peer gone). The sendv hook does the whole call; the caller consumes the
 * bytes reported from the list. */
typedef struct __zoxqmTcpSocketGuilding {
  _zoxqmTcpSocketGuildingType type;
  _zoxqmTcpSocketError (*connectHook)(_zoxqmTcpSocket s);
  _zoxqmTcpSocketError (*acceptHook)(_zoxqmTcpSocket s);
  _zoxqmTcpSocketError (*disconnectHook)(_zoxqmTcpSocket s);
  _zoxqmTcpSocketError (*sendHook)(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* sent);
  _zoxqmTcpSocketError (*sendvHook)(_zoxqmTcpSocket s, _zoxqmSocketVector sv, zoxqm_u32* sent);
  _zoxqmTcpSocketError (*recvHook)(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                   zoxqm_u32* received);
} __zoxqmTcpSocketGuilding;

/* The socket record. Fields under `lock` unless noted. */
typedef struct __zoxqmTcpSocket {
  ___zoxqmMutex lock; /* recursive, built in place */
  zoxqm_u32 refCount;
  _zoxqmTcpSocketType type;
  _zoxqmTcpSocketStatus status;
  int socket;
  int lastOsError;
  zoxqm_bool bound;
  zoxqm_ipaddr32 bindAddress;
  zoxqm_ipport16 bindPort;
  zoxqm_ipport16 boundPort;
  zoxqm_bool bindEphemeralOk;
  zoxqm_bool isLocal;
  char* pathname; /* owned: listener's bound path, connector's target */
  zoxqm_ipaddr32 connectAddress;
  zoxqm_ipport16 connectPort;
  zoxqmQueue eventQueue;
  _zoxqmTcpSocketBlockingMode blockingMode;
  char* readAheadBuffer; /* bytes read but not yet handed out */
  zoxqm_u32 readAheadBufferSize;
  zoxqm_u32 readAheadBufferBytes;
  zoxqmEvent readEvent;
  zoxqmEvent exceptionEvent;
  zoxqm_u32 readThreshold;
  _zoxqmTcpSocketEventCB readCallback;
  void* readCallbackArg;
  zoxqm_u32 readCallbackCount; /* invocations running */
  _zoxqmTcpSocketEventCB readComplete;
  zoxqm_u32 readCompleteCount; /* clears waiting for the invocations */
  _zoxqmTcpSocketGuildEventCB readPreemptCallback;
  zoxqmEvent writeEvent;
  _zoxqmTcpSocketEventCB writeCallback;
  void* writeCallbackArg;
  zoxqm_u32 writeCallbackCount;
  _zoxqmTcpSocketEventCB writeComplete;
  zoxqm_u32 writeCompleteCount; /* clears waiting for the invocations */
  _zoxqmTcpSocketGuildEventCB writePreemptCallback;
  _zoxqmTcpSocketShunt shunt;
  ___zoxqmCondition wakeup; /* exists while wakeupRefs > 0 */
  zoxqm_u32 wakeupRefs;
  volatile zoxqm_u32 flag; /* no lock: set by the stream, read by filters */
  zoxqm_u64 socketStats[ZOXQMTCPSOCKET_NUM_STATS];
  zoxqm_u64 snapStats[ZOXQMTCPSOCKET_NUM_STATS];
  zoxqmEvent snapTimer;
  __zoxqmTcpSocketGuilding guilding; /* copy of the filter row */
  void* guildingPrivate;             /* the filter's per-socket state */
  zoxqm_u32 lockDepth;               /* levels of `lock` its holder has taken; holder only */
  zoxqm_bool directRead;             /* read events made direct (SetDirectRead) */
} __zoxqmTcpSocket;

/* ---- Creation and life ------------------------------------------------- */

/* A CONNECT / LISTEN socket with filter kind `guilding` and events on
 * `queue`, opened at once. INVALID for a kind above 4 or one never
 * registered (kind 0 always works); NOMEMORY; or the open's result. */
_zoxqmTcpSocketError _zoxqmTcpSocket_CreateConnect(_zoxqmTcpSocket* s,
                                                   _zoxqmTcpSocketGuildingType guilding,
                                                   zoxqmQueue queue, zoxqm_bool isLocal);
_zoxqmTcpSocketError _zoxqmTcpSocket_CreateListen(_zoxqmTcpSocket* s,
                                                  _zoxqmTcpSocketGuildingType guilding,
                                                  zoxqmQueue queue, zoxqm_bool isLocal);
/* Makes the descriptor (the create calls do it); status must be CLOSED. */
_zoxqmTcpSocketError _zoxqmTcpSocket_Open(_zoxqmTcpSocket s);
/* Binds a TCP socket (status OPEN); with ephemeralOk a port in use falls
 * back to any free port. */
_zoxqmTcpSocketError _zoxqmTcpSocket_BindInet(_zoxqmTcpSocket s, zoxqm_ipaddr32 address,
                                              zoxqm_ipport16 port, zoxqm_bool ephemeralOk);
/* Binds a local socket to `pathname` (status OPEN). The directory of the
 * path is created sticky when missing and must be a real directory owned by
 * this user or root (FAIL otherwise); a path of 108 bytes or more gives
 * INVALID. The socket file is made connectable by every local user. */
_zoxqmTcpSocketError _zoxqmTcpSocket_BindLocal(_zoxqmTcpSocket s, const char* pathname);
/* LISTEN and bound: listen with backlog 511. */
_zoxqmTcpSocketError _zoxqmTcpSocket_Listen(_zoxqmTcpSocket s);
/* Accepts one connection into a new ACCEPT socket with events on `queue`,
 * copying the listener's mode and filter; the filter's accept hook decides
 * CONNECTED or PENDING (another result destroys the new socket). */
_zoxqmTcpSocketError _zoxqmTcpSocket_Accept(_zoxqmTcpSocket listener, _zoxqmTcpSocket* s,
                                            zoxqmQueue queue);
/* Connects a CONNECT socket (status OPEN): OK when connected, WOULDBLOCK
 * while PENDING (the connect test ends it), else the mapped error with the
 * status left OPEN. ConnectLocal refuses paths of 108 bytes or more; a
 * listener whose backlog is full gives WOULDBLOCK with the status OPEN. */
_zoxqmTcpSocketError _zoxqmTcpSocket_ConnectInet(_zoxqmTcpSocket s, zoxqm_ipaddr32 address,
                                                 zoxqm_ipport16 port);
_zoxqmTcpSocketError _zoxqmTcpSocket_ConnectLocal(_zoxqmTcpSocket s, const char* pathname);
/* Waits for a PENDING connect (timeout < 0: without limit): ZOXQM_OK once
 * CONNECTED, ZOXQM_TIMEOUT while still PENDING, ZOXQM_EOF otherwise. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_WaitForConnectionComplete(_zoxqmTcpSocket s,
                                                                       zoxqm_f64 timeout);
/* Closes the descriptor (disconnect hook first), drops callbacks without
 * completions, events and timer; CLOSED. Destroy = Close and Release. */
_zoxqmTcpSocketError _zoxqmTcpSocket_Close(_zoxqmTcpSocket s);
_zoxqmTcpSocketError _zoxqmTcpSocket_Destroy(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_Retain(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_Release(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_Lock(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_Unlock(_zoxqmTcpSocket s);

/* ---- Data ------------------------------------------------------------- */

/* One send of at most 131072 bytes (SYNCHRONOUS: until all is sent). A
 * PENDING socket gives WOULDBLOCK when NONBLOCKING, else waits for the
 * connect; not CONNECTED: NOTCONNECTED. */
_zoxqmTcpSocketError _zoxqmTcpSocket_Send(_zoxqmTcpSocket s, const char* buf, zoxqm_u32 len,
                                          zoxqm_u32* sent);
/* One vectored send of at most 1024 entries and 131072 bytes; the list is
 * left as it was (the caller consumes *sent with RemoveBytes). INVALID in
 * SYNCHRONOUS mode. */
_zoxqmTcpSocketError _zoxqmTcpSocket_Sendv(_zoxqmTcpSocket s, _zoxqmSocketVector sv,
                                           zoxqm_u32* sent);
/* Receives up to len bytes, read-ahead bytes first (SYNCHRONOUS: exactly
 * len). A closed peer gives NOTCONNECTED; nothing there, WOULDBLOCK. */
_zoxqmTcpSocketError _zoxqmTcpSocket_Recv(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                          zoxqm_u32* received);
/* Recv that never waits for bytes, whatever the socket's mode (one read,
 * WOULDBLOCK when nothing is there): for the IO thread, which must never
 * block on a peer. */
_zoxqmTcpSocketError _zoxqmTcpSocket_RecvNoWait(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                                zoxqm_u32* received);
/* Receives up to len bytes into buf and, only once buf is full, up to
 * tailLen more into tail, in one call (*received counts both; bytes past
 * len are in tail). Statuses as Recv. With read-ahead bytes, a receive
 * filter or in SYNCHRONOUS mode it is Recv into buf alone. */
_zoxqmTcpSocketError _zoxqmTcpSocket_RecvSplit(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                               char* tail, zoxqm_u32 tailLen, zoxqm_u32* received);
/* Copies up to len buffered bytes without consuming them, reading what is
 * missing once (SYNCHRONOUS: until len are buffered). */
_zoxqmTcpSocketError _zoxqmTcpSocket_Peek(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len,
                                          zoxqm_u32* received);
/* The read callback runs only once `threshold` bytes are buffered (0: any
 * readiness). ZOXQM_NO_MEMORY when the buffer cannot be made. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_SetReadThreshold(_zoxqmTcpSocket s,
                                                              zoxqm_u32 threshold);

/* ---- Settings and queries --------------------------------------------- */

_zoxqmTcpSocketError _zoxqmTcpSocket_SetBlockingMode(_zoxqmTcpSocket s,
                                                     _zoxqmTcpSocketBlockingMode mode);
_zoxqmTcpSocketBlockingMode _zoxqmTcpSocket_GetBlockingMode(_zoxqmTcpSocket s);
/* Send then receive buffer raised towards 131072 bytes. */
_zoxqmTcpSocketError _zoxqmTcpSocket_SetLargeBuffers(_zoxqmTcpSocket s);
_zoxqmTcpSocketError _zoxqmTcpSocket_SetKeepaliveMode(_zoxqmTcpSocket s, zoxqm_bool enable);
/* Ors bits into `flag`, returns the old word (no lock). */
zoxqm_u32 _zoxqmTcpSocket_SetFlag(_zoxqmTcpSocket s, zoxqm_u32 bits);
zoxqm_bool _zoxqmTcpSocket_IsLocal(_zoxqmTcpSocket s);
int __zoxqmTcpSocket_GetSocket(_zoxqmTcpSocket s);
/* What the kernel still holds of the bytes written: on a TCP socket the
 * bytes the peer has not acknowledged, on a local one the buffer space its
 * unread data takes. It shrinks only as the peer takes data, so a writer
 * whose socket is full can tell a peer that reads from one that stopped.
 * ZOXQM_INVALID_ARG for NULL, ZOXQM_OS_ERROR when the system cannot say
 * (a socket closed or not connected). */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_GetKernelQueued(_zoxqmTcpSocket s, zoxqm_u64* bytes);
/* The bytes written that the peer has not taken yet: on a TCP socket those
 * it has not acknowledged, on a local one those it has not read, a partly
 * read buffer counted to the byte (asked of the kernel's socket
 * diagnostics: two netlink round trips, not for a per-message path).
 * ZOXQM_INVALID_ARG for NULL, ZOXQM_OS_ERROR when the system cannot say (a
 * socket closed or not connected, a peer in another network namespace,
 * diagnostics not built into the kernel). */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_GetPeerUnread(_zoxqmTcpSocket s, zoxqm_u64* bytes);
/* A statistic; the first call starts the 10 s rate timer (queue 3). 0 for
 * NULL. */
zoxqm_u64 _zoxqmTcpSocket_GetStats(_zoxqmTcpSocket s, _zoxqmTcpSocketStats stat);
void _zoxqmTcpSocket_ResetStats(_zoxqmTcpSocket s);
_zoxqmTcpSocketError _zoxqmTcpSocket_MapError(int osError);
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_MapStatus(_zoxqmTcpSocketError result);

/* ---- Local paths ------------------------------------------------------- */

/* "<dir>/ipc.<name>" into `len` bytes, dir = ZOXQM_IPC_DIR or "/tmp/zoxco",
 * name = what follows the last ':' of `name`. ZOXQM_INVALID_ARG for NULL,
 * an empty name or one holding '/' or ".."; ZOXQM_OS_ERROR when the path
 * does not fit. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_BuildLocalPath(char* pathname, size_t len,
                                                            const char* name);
/* True when something answers on the local socket `pathname`. Otherwise a
 * stale socket file there that belongs to this user is removed, and false
 * is returned. True also when the probe cannot be made. */
zoxqm_bool _zoxqmTcpSocket_IsLocalInUse(const char* pathname);
/* The user and process at the other end of a connected local socket, as
 * the kernel recorded them when the connection was made (the peer cannot
 * pretend to be another). ZOXQM_OK; ZOXQM_INVALID_ARG for NULL or a socket
 * that is not local; ZOXQM_OS_ERROR when the kernel does not tell. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_GetLocalPeer(_zoxqmTcpSocket s, zoxqm_u32* uid,
                                                          zoxqm_i32* pid);

/* ---- Events, shunts and filters --------------------------------------- */

/* Registers the read callback (status LISTENING to DISCONNECTED, else
 * ZOXQM_INVALID_IO_SOURCE) and arms the events (nothing while PENDING). */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_SetReadAvailable(_zoxqmTcpSocket s,
                                                              _zoxqmTcpSocketEventCB cb,
                                                              void* closure);
/* Lets a dispatcher about to sleep serve the socket's read event itself
 * (see _zoxqmEvm_WaitDirect), now and for read events made later: only a
 * socket without filter whose events go to queue 2; its read callback must
 * then bear being called from two threads at once. ZOXQM_INVALID_ARG
 * otherwise. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_SetDirectRead(_zoxqmTcpSocket s);
/* Registers the write callback (PENDING to DISCONNECTED). */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_SetWriteAvailable(_zoxqmTcpSocket s,
                                                               _zoxqmTcpSocketEventCB cb,
                                                               void* closure);
/* Removes the callback; ZOXQM_INVALID_EVENT when none is set. `complete`
 * (may be NULL) runs with (s, closure) at once when no invocation runs,
 * else when the last running one returns (read side: once per clear; write
 * side: once). */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_ClearReadAvailableEx(_zoxqmTcpSocket s,
                                                                  _zoxqmTcpSocketEventCB complete);
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_ClearWriteAvailableEx(_zoxqmTcpSocket s,
                                                                   _zoxqmTcpSocketEventCB complete);
/* Moves the read and write events to `queue`. When an event cannot be made
 * there, both callbacks are cleared and the status returned. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTcpSocket_SetEventQueue(_zoxqmTcpSocket s, zoxqmQueue queue);

/* Copies the filter into the registry row of its kind (1-4, else false).
 * Sockets made before keep their copy. Register during set-up only. */
zoxqm_bool __zoxqmTcpSocket_RegisterGuilding(const __zoxqmTcpSocketGuilding* g);
_zoxqmTcpSocketGuildingType __zoxqmTcpSocket_GetGuildingType(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_SetGuildingPrivate(_zoxqmTcpSocket s, void* p);
void* __zoxqmTcpSocket_GetGuildingPrivate(_zoxqmTcpSocket s);
/* Installs / removes a preempt callback and arms / disarms that direction's
 * event. */
zoxqm_status __zoxqmTcpSocket_SetReadEventPreempt(_zoxqmTcpSocket s,
                                                  _zoxqmTcpSocketGuildEventCB cb);
zoxqm_status __zoxqmTcpSocket_SetWriteEventPreempt(_zoxqmTcpSocket s,
                                                   _zoxqmTcpSocketGuildEventCB cb);
void __zoxqmTcpSocket_ClearReadEventPreempt(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_ClearWriteEventPreempt(_zoxqmTcpSocket s);
/* Route one direction's readiness to the other's callback, or stop. */
void __zoxqmTcpSocket_ShuntReadToWrite(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_ShuntWriteToRead(_zoxqmTcpSocket s);
void __zoxqmTcpSocket_RemoveShunt(_zoxqmTcpSocket s);
/* Ends a PENDING connect or filter handshake: CONNECTED or DISCONNECTED,
 * wakes waiters, runs the owner's write (or, on failure with a read
 * callback, read) callback and arms the events. The caller holds the lock;
 * it is fully released while the owner's callback runs. */
void __zoxqmTcpSocket_ConnectionComplete(_zoxqmTcpSocket s, zoxqm_bool success);

/* The IO event handlers, as the event manager runs them (closure: the
 * socket). Exposed for the event manager's tests and tools that drive a
 * socket by hand. */
void __zoxqmTcpSocket_ReadEventHandler(zoxqmEvent event, zoxqmMsg msg, void* closure);
void __zoxqmTcpSocket_WriteEventHandler(zoxqmEvent event, zoxqmMsg msg, void* closure);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SD_TCP_H */
