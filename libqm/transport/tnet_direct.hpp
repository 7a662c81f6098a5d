// Direct inbox traffic of a network transport: a transport whose service
// names a point-to-point port ("7500:" for any free port, "7500:7600")
// runs its own point-to-point engine (libqm/ptp) and names its session
// "<hex host>.P<port hex>.<gob>". Messages for ".P<port>" inboxes then go
// from process to process over UDP instead of through the daemons.
//
// Two rules keep the engine's UDP port from becoming a way around the
// daemons' checks:
// - Own inboxes only: what the engine receives reaches the transport's
//   listeners only when it is a data message whose send subject lies under
//   the transport's own inbox prefix. Anything else (other subjects, other
//   sessions' inboxes, "_QM" advisories) is dropped and counted.
// - Known hosts only: a ".P" inbox goes direct only to this transport's own
//   host, to 127.0.0.1, or to a daemon host it has heard in HOST.START or
//   HOST.STATUS on its link (forgotten again on HOST.STOP). The destination
//   comes from a reply subject, i.e. from whoever sent the request; any
//   other host gets the message through the daemons as before.
//
// Data the engine cannot deliver or receive becomes DATALOSS.OUTBOUND.PTP
// or DATALOSS.INBOUND.PTP on the transport.
//
// Lifetime: the record lives in the connection record (`direct`) from the
// first connection to the record's free; the engine closes gracefully (at
// most 5 s) when the transport is destroyed, before the transport goes, so
// no engine callback outlives it.
#pragma once

#include <cstdint>

#include "libqm/transport/tnet.h"

namespace zoxqm::transport {

// The point-to-point port a service names: false when it names none
// (no ':'); otherwise *status is 0 with *port (host order, 0 for any free
// port), ZOXQM_NOT_PERMITTED when the two parts are the same port, or
// ZOXQM_SERVICE_NOT_FOUND when the second part is no port or UDP service.
bool PeeringPort(const char* service, zoxqm_status* status, std::uint16_t* port);

// A wire subject "_INBOX.<8 hex digits>.P<1-4 hex digits>...": true with
// the host (network order; not all ones) and the port (host order; neither
// 0 nor 0xFFFF).
bool DirectInboxTarget(const zoxqm_u8* subject, zoxqm_ipaddr32* host, std::uint16_t* port);

// Opens the engine on bind (network order) and port (host order) for the
// transport; sets t->ptpEngine and t->peeringPort (network order). Transport
// locked. The engine's status (ZOXQM_PORT_BUSY for a taken port).
zoxqm_status OpenDirect(_zoxqmTransport t, zoxqm_ipaddr32 bind, std::uint16_t port);

// Closes the engine gracefully; nothing of it runs afterwards. Transport
// unlocked; waits at most 5 s for data in flight.
void CloseDirect(_zoxqmNetwork net);
// Frees the record (the connection record's free).
void FreeDirect(_zoxqmNetwork net);

// When the message's send subject is a ".P" inbox of a host this transport
// may reach directly, sends it through the engine and returns true with
// the engine's status in *status; false leaves the message to the daemon
// link. Transport unlocked.
bool SendDirect(_zoxqmTransport t, zoxqmMsg msg, zoxqm_status* status);

// Looks at a message that came over the daemon link (data view): host
// advisories teach the known-host table. Cheap for everything else.
void NoteFromLink(_zoxqmNetwork net, zoxqmMsg msg);

// The subject the transport listens on for host advisories when it has an
// engine (announced on each connection with the other listeners); NULL
// when it has none.
const char* HostStatusSubject(_zoxqmNetwork net);

}  // namespace zoxqm::transport
