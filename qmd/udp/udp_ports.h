// The UDP port layer as the networks and the multicast module call it:
// receive sockets per service port with their memberships and threads, send
// sockets per (interface, port), and the priority listener that starts the
// receive threads.
//
// Locks. The port table (receive listeners and their memberships) and the
// send-socket table each have a lock of their own, taken last: callers may
// hold the daemon mutex (createNetwork does), and the layer calls nothing
// that takes another lock while holding one of its own. A receive thread
// is stopped only after every lock has been let go, since it takes the
// service's locks for each packet.
//
// Threads. Receive threads run at the priority the process was raised to
// at start-up (-20): they are made by the priority-listener thread, which
// the opening thread starts before it drops its own priority to normal.
// Without a priority listener (tests that run the layer alone) the caller
// starts the thread itself.
#pragma once

#include "qmd/udp/port_listener.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Takes the receive settings from the daemon options (socket options, TTL,
// simulated loss and blackout, debug trace). Called by the priority
// listener's start, and by tests before they start ports.
void configureUdpPorts();
// The settings in use (tests change the loss source and the clock here
// before starting a port).
ReceiveSettings& udpPortSettings();
PacketLoss& udpPortLoss();
StartBlackout& udpPortBlackout();

// --- Receive side -------------------------------------------------------------

// The port's listener, started or shared by one more network: 0; 1 when the
// port is bound to another interface or its socket cannot be made (logged).
zoxqm_status startPortListener(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress);
// A network of the port lets go of the listener; the last one takes it out
// of the table and stops its thread. With no lock held.
void releasePortListener(zoxqm_ipport16 port);
// One more user of the group on the port's socket (the first joins it): 0,
// 1 when the port has no listener, 68 when the join fails (logged).
zoxqm_status joinGroup(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                       zoxqm_ipaddr32 group);
// One user less (the last leaves the group): 0, 1 or 68.
zoxqm_status dropMembership(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                            zoxqm_ipaddr32 group);

// --- Send side ----------------------------------------------------------------

// The send socket of (interface, port) exists afterwards, for one more send
// network: 0; 19 out of memory, 68 when the socket (or, under -reuse-port,
// the reader of its answers) cannot be made. Under -reuse-port the first
// network of the pair starts a reader of the socket ("qmd-retreq", through
// the priority listener) for the retransmission requests and
// acknowledgements that come back to its port; later ones share it.
zoxqm_status addSendDestination(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
// Sends header and payload (NULL: none) as one datagram to destination:port
// through the send socket of (interface, port). A failure other than an
// unreachable host or network is retried up to 100 times 0.1 ms apart, then
// logged; a socket that went bad (network down, bad descriptor) is closed
// and made again 0.25 s later on the timer queue. No result: the module
// counts the packet as sent whatever happens.
void sendDatagram(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
                  zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                  zoxqm_ipaddr32 destination, bool useSendSocket);
// Sends the datagrams in order through the send socket of (interface,
// port), as many per sendmmsg as the socket takes; one the socket refuses
// goes through sendDatagram (its retries, log lines and socket renewal), and
// the rest follow. The count of send retries (every pause of sendDatagram)
// is sendDatagramRetries().
void sendDatagrams(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port,
                   const McastOutDatagram* datagrams, zoxqm_u32 count);
// Send attempts repeated after a refusal since the daemon started.
zoxqm_u64 sendDatagramRetries();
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
// and its reader thread, started through the priority listener: 0, or 68
// when the socket cannot be made. Stopping joins the reader (no lock held)
// and closes the socket.
zoxqm_status openUnicastListener();
void stopUnicastListener();

// --- Priority listener ----------------------------------------------------------

// Library open: starts the priority-listener thread (with multicast) and
// waits until it runs, then puts the calling thread to normal priority. 0
// or the thread's status.
zoxqm_status startPriorityListener();
// True while it runs.
bool priorityListenerRunning();
// Stops and joins it (shutdown, open failure); requests still pending are
// dropped. With no lock held.
void stopPriorityListener();

// --- Tests ----------------------------------------------------------------------

// Off: the port and send calls succeed without opening a socket, as for a
// core tested on made-up interfaces against the module stand-in. On by
// default.
void setUdpSocketsEnabled(bool enabled);

// The users of `group` on the port's listener (0 when none), and whether
// the port has a listener.
zoxqm_u32 portMembershipCount(zoxqm_ipport16 port, zoxqm_ipaddr32 group);
bool hasPortListener(zoxqm_ipport16 port);
// The bound port of the port's listener (0 when none).
zoxqm_ipport16 boundPort(zoxqm_ipport16 port);
// Closes the port's receive socket behind its thread's back, as a network
// failure would; false when the port has no running thread.
bool closePortSocketForTesting(zoxqm_ipport16 port);
// Closes the send socket of (interface, port) behind the sender's back;
// false when there is none.
bool closeSendSocketForTesting(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
// Whether the send socket of (interface, port) has a reader of its answers.
bool hasSendSocketReader(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
