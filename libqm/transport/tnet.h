/*
 * A network transport's connection to its daemon: the connection record,
 * connecting (link.cpp), sending and delivering over the framed stream, link
 * loss and reconnecting (tnet.cpp), and the settings that travel to the
 * daemon (tnet_settings.cpp).
 *
 * Conventions
 * - Lock order: transport (obj.lock), then the record's `lock`, then the
 *   stream's, then the socket's. `daemonLink` and `daemonReconnectTimer`
 *   change only with both the transport and `lock` held, so a sender holding
 *   either sees a stable value; senders take only `lock`.
 * - A stream attached as `daemonLink` holds a reference to its transport,
 *   which the stream's completion gives back.
 * - Connection attempts block (connect up to 60 s, handshake and init reply
 *   up to 30 s together) and run on the creating thread or on the record's
 *   connector thread, never on the timer thread.
 */
#ifndef LIBQM_TRANSPORT_TNET_H
#define LIBQM_TRANSPORT_TNET_H

#include <time.h>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/transport/transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Daemon kinds an init reply may name ("dtyp"). */
#define DTYP_SOFTWARE 0u
#define DTYP_VRX 1u

/* Library version the init message reports. */
#define ZOXQM_LINK_LIB_MAJOR 8
#define ZOXQM_LINK_LIB_MINOR 4
#define ZOXQM_LINK_LIB_UPDATE 5

typedef struct __zoxqmNetwork {
  _zoxqmTransport transport;
  zoxqm_u32 references;
  zoxqm_ipaddr32 ipAddress;     /* the daemon host's, from the init reply */
  zoxqm_ipport16 ipPort;        /* the service port, from the init reply */
  zoxqm_ipaddr32 daemonAddress; /* from the daemon address text; 0: no host named */
  zoxqm_ipport16 daemonPort;
  zoxqm_u32 daemonVersionMajor;
  zoxqm_u32 daemonVersionMinor;
  zoxqm_u32 daemonVersionUpdate;
  time_t startTime;
  _zoxqmIPQ daemonLink;            /* NULL while disconnected */
  zoxqmEvent daemonReconnectTimer; /* 0: none pending */
  char sessionName[64];
  char* userName;
  char* description;
  char* httpSpec;
  char* serviceName;
  char* serviceNameForDaemon;
  char* networkName;
  char* daemonName;
  _zoxqmTcpSocketGuildingType daemonGuilding;
  zoxqm_i32 pid;
  zoxqm_ipaddr32 myAddress;
  zoxqm_u8 inDaemon; /* an in-process link of the daemon's own transport */
  /* In-process links (under `lock`): the daemon's session behind the link
   * (set by the daemon's connect, cleared when the session ends) and the
   * answer the daemon left for the first init. */
  void* internalSession;
  zoxqmMsg initReply;
  ___zoxqmMutex* lock;
  zoxqm_bool echo;
  zoxqm_bool hidden;
  zoxqm_u16 commId;      /* the reply's "cid", network order */
  zoxqm_f64 reliability; /* -1: none requested */
  zoxqm_u8 dtyp;
  char* gob;
  char pathname[108]; /* local socket path; a path that does not fit fails */
  zoxqm_bool isLocal;
  zoxqm_bool enableKeepalive;
  /* The application's backlog settings, under `lock`: every link stream of
   * the record gets them, so a reconnect keeps them. */
  zoxqm_u32 sendingWaitLimit;
  zoxqm_bool blockOnBacklog;
  /* How the daemon named by the address text may be reached. */
  zoxqm_bool tcpOnly;
  zoxqm_bool localOnly;
  /* Reconnecting, under `lock`. */
  ___zoxqmThread* connector; /* the thread of the running or last attempt */
  zoxqm_bool connectorRunning;
  zoxqm_bool connectorDetach; /* the transport was destroyed from it */
  _zoxqmTcpSocket attempt;    /* socket of an attempt in progress */
  ___zoxqmCondition* wake;    /* ends an attempt's sleeps at termination */
  zoxqm_bool terminated;
  /* Direct inbox traffic (tnet_direct.hpp): made at the first connection
   * when the service names a point-to-point port, freed with the record. */
  void* direct;
} __zoxqmNetwork;
typedef __zoxqmNetwork* _zoxqmNetwork;

/* Installs the network transport operations (library open). */
void _zoxqmNetwork_Install(void);

/* ---- Connecting (link.cpp) -------------------------------------------- */

/* One connection attempt of the kind in `isLocal`; transport locked on
 * entry and on return, unlocked while it works. */
zoxqm_status _zoxqmLink_TryToConnect(_zoxqmTransport t, zoxqm_bool allowSpawn);
/* Sends an init message for the transport's current settings. */
zoxqm_status _zoxqmLink_SendInitMsg(_zoxqmTransport t);
/* The fields of an init reply. */
typedef struct _zoxqmLinkReply {
  zoxqm_ipaddr32 ipAddress;
  zoxqm_ipport16 ipPort;
  zoxqm_ipport16 commId; /* network order; 0 none */
  zoxqm_u32 vmaj, vmin, vupd;
  zoxqm_u8 dtyp;
  char gob[64]; /* "" when the reply had none; cut to fit */
} _zoxqmLinkReply;
/* Reads an init reply: 1 malformed (no or not "R" "mtype", no "data"), the
 * refusal's "error" (1 for an "error" of 0), 17 no "ipaddr", 16 no
 * "ipport", else 0 with *out filled. */
zoxqm_status _zoxqmLink_ReadInitReply(zoxqmMsg reply, _zoxqmLinkReply* out);
/* The session name of a first reply into out (size bytes, cut to fit and
 * to ZOXQM_SESSION_NAME_MAX): "<hex>.P<port>.<gob>" with a point-to-point
 * port (non-zero, network order), "<hex>.U<cid>.<gob>" with a cid, else
 * "<hex>.<gob>". */
void _zoxqmLink_SessionName(char* out, size_t size, zoxqm_ipaddr32 hexAddress,
                            zoxqm_ipport16 peeringPort, zoxqm_ipport16 commId, const char* gob);
/* A gob for a reply without one: "%lX%lX%lX" of a random value, the
 * creation time and the pid, cut to 24 characters. */
void _zoxqmLink_MakeGob(char* out, size_t size, time_t created, zoxqm_i32 pid);

/* ---- The link (tnet.cpp) ---------------------------------------------- */

/* Queues on the daemon link: 42 NULL message; 21 no record or no link; the
 * stream's status. A dead stream (65) or no memory ends the link. */
zoxqm_status _zoxqmNetwork_Send(_zoxqmTransport t, zoxqmMsg msg);
zoxqm_status _zoxqmNetwork_SendDpa(_zoxqmTransport t, _zoxqmDpa msgs);
zoxqm_status _zoxqmNetwork_SendListenStatus(_zoxqmTransport t, const zoxqm_u8* subject,
                                            const char* mode);
/* A stream's data and peer-gone callbacks (argument: the transport). */
void _zoxqmNetwork_OnData(_zoxqmIPQ ipq, _zoxqmDpa msgs, void* transport);
void _zoxqmNetwork_PeerGone(_zoxqmIPQ ipq, void* transport);
void _zoxqmNetwork_PeerGoneEx(_zoxqmIPQ ipq, _zoxqmTransport t, zoxqm_bool advisory);
void _zoxqmNetwork_FastProducer(_zoxqmIPQ ipq, zoxqmIPQLimit which, zoxqm_u32 waiting,
                                zoxqm_u32 dropped, zoxqm_u64 bytesDropped, void* arg);
/* The reconnect timer's callback (closure: the transport id). */
void _zoxqmLink_TryToReconnect(zoxqmEvent event, zoxqmMsg msg, void* closure);
/* Makes a stream the transport's link: callbacks, limits, the transport's
 * reference (transport locked). */
zoxqm_status _zoxqmNetwork_Attach(_zoxqmTransport t, _zoxqmIPQ ipq);
/* Ends a stream that is or was the transport's link; `graceful` flushes
 * and closes it properly. */
void _zoxqmLink_Destroy(_zoxqmNetwork net, _zoxqmIPQ ipq, zoxqm_bool graceful);
/* Waits up to `seconds` unless the record is terminated meanwhile; false
 * when it was. Takes `lock` itself. */
zoxqm_bool _zoxqmNetwork_Nap(_zoxqmNetwork net, zoxqm_f64 seconds);
/* Batching on the link under the record's lock: 21 without record or link. */
zoxqm_status _zoxqmNetwork_SetBatchMode(_zoxqmTransport t, zoxqm_u32 mode);
zoxqm_status _zoxqmNetwork_Batch(_zoxqmTransport t);
zoxqm_status _zoxqmNetwork_FlushBatch(_zoxqmTransport t);

/* ---- In-process links (link.cpp: connecting; link_internal.cpp) ------- */

/* One connection attempt of an in-process link: the daemon's admission and
 * session (first time only), the init handed over and its answer read, the
 * session named, the init again with the session, the listeners announced.
 * Transport unlocked. 21 when the daemon offers no in-process link. */
zoxqm_status _zoxqmLink_ConnectInternal(_zoxqmTransport t);
/* Sends on an in-process link: 21 without session, else the daemon's. */
zoxqm_status _zoxqmLink_SendInternal(_zoxqmNetwork net, zoxqmMsg* msgs, zoxqm_u32 count);
/* Ends an in-process link (the transport's termination). */
void _zoxqmLink_DestroyInternal(_zoxqmNetwork net);
/* The daemon's answer to the first init, kept in the record (the record
 * takes the reference); an earlier one is released. */
void _zoxqmLink_SetInitReply(_zoxqmNetwork net, zoxqmMsg reply);
/* Delivers messages from the daemon to the in-process link's transport, as
 * the link's data callback does with a stream's: the messages are
 * consumed. */
void _zoxqmLink_DeliverInternal(_zoxqmNetwork net, _zoxqmDpa msgs);

/* Daemon version tests for the settings messages. */
zoxqm_bool _zoxqmNetwork_Above5(const __zoxqmNetwork* net);
zoxqm_bool _zoxqmNetwork_AtLeast802(const __zoxqmNetwork* net);
zoxqm_bool _zoxqmNetwork_AtLeast82(const __zoxqmNetwork* net);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_TRANSPORT_TNET_H */
