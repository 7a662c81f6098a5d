// The send side of the UDP port layer: send sockets per (interface, service
// port), and under -reuse-port the socket of the shared port.
//
// Locks. The send-socket table has a lock of its own, taken last: sends
// share it, replacing a socket takes it alone, so a descriptor is never
// closed under a send or a read that still uses it.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "qmd/mcast/mcast_module.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// --- Send side ----------------------------------------------------------------

// The send socket of (interface, port) exists afterwards, for one more send
// network: ZOXQM_OK; ZOXQM_NO_MEMORY out of memory, ZOXQM_OS_ERROR when the
// socket (or, under -reuse-port, the reader of its answers) cannot be made. Under -reuse-port the
// first network of the pair starts a reader of the socket ("qmd-retreq", through the priority
// listener) for the retransmission requests and acknowledgements that come back to its port; later
// ones share it.
ZOXQM_NODISCARD zoxqm_status addSendDestination(zoxqm_ipaddr32 interfaceAddress,
                                                zoxqm_ipport16 port);
// Sends header and payload (NULL: none) as one datagram to
// destination:destinationPort through the send socket of (interface,
// service port), or under -reuse-port with !useSendSocket through the
// shared port's socket. The socket is found by the service port, never by
// the destination's: a peer that shares its port answers on one of its own.
// A failure other than an unreachable host or network is retried up to 100
// times 0.1 ms apart, then logged; a socket that went bad (network down,
// bad descriptor) is closed and made again 0.25 s later on the timer queue.
// A send that finds no socket is counted (sendsWithoutSocket) and logged
// the first time. No result: the module counts the packet as sent whatever
// happens.
void sendDatagram(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
                  zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                  zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort, bool useSendSocket);
// Sends the datagrams in order through the send socket of (interface,
// port), as many per sendmmsg as the socket takes; one the socket refuses
// goes through sendDatagram (its retries, log lines and socket renewal), and
// the rest follow. The count of send retries (every pause of sendDatagram)
// is sendDatagramRetries().
void sendDatagrams(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port,
                   const McastOutDatagram* datagrams, zoxqm_u32 count);
// Send attempts repeated after a refusal since the daemon started.
zoxqm_u64 sendDatagramRetries();
// Datagrams dropped because no socket was there to send them, since the
// daemon started.
zoxqm_u64 sendsWithoutSocket();
// A send network of the pair lets go of it (with no lock held). The socket
// stays until closeAllSendSockets; under -reuse-port the last network's
// release stops the reader of its answers.
void releaseSendDestination(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
// Closes every send socket (daemon release), after stopping their readers.
void closeAllSendSockets();
// The local port of the send socket of (interface, port); 0 when none.
zoxqm_ipport16 sendSocketPort(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);

// --- -reuse-port -----------------------------------------------------------------

// The socket bound to the shared port (point-to-point traffic both ways)
// and its reader thread, started through the priority listener: ZOXQM_OK,
// or ZOXQM_OS_ERROR when the socket cannot be made. Stopping joins the reader (no lock held)
// and closes the socket.
ZOXQM_NODISCARD zoxqm_status openUnicastListener();
void stopUnicastListener();

// --- Tests ----------------------------------------------------------------------

// Closes the send socket of (interface, port) behind the sender's back;
// false when there is none.
bool closeSendSocketForTesting(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
// Whether the send socket of (interface, port) has a reader of its answers.
bool hasSendSocketReader(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
