// The start-up, shutdown and release steps of the client listeners and
// sessions, called by the daemon's start-up (qmd/main/daemon_start.cpp) in
// their places beside the lower layers' steps of qmd/daemon/daemon_steps.h.
//
// Start-up steps run on the opening thread, under the daemon mutex unless
// the comment says otherwise; shutdown and release steps run without it.
#pragma once

#include "libqm/net/sd_tcp.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The TCP client listener of -listen: ZOXQM_OK, or the failure that ends
// start-up. `socketFilter` is the build's socket filter kind for client
// links.
zoxqm_status openTcpClientListener(int socketFilter);
// The IPC client listener: ZOXQM_OK, or the bind's failure status.
zoxqm_status openIpcClientListener(int socketFilter);
void closeClientListeners();
// The secure builds' way to tell a plain "tcp:" client, which waits in
// silence for the daemon's version record, that this port speaks TLS: after
// kTlsSilenceNotice seconds without a byte from the peer, the notice record
// is written in plain (when `send` finds the peer still silent) and the
// connection closes. Set before the listeners open; NULL (the plain builds)
// sends nothing.
using SilentPeerSend = zoxqm_bool (*)(_zoxqmTcpSocket socket, const void* bytes, zoxqm_u32 len);
void setSilentPeerNotice(SilentPeerSend send);
// Connected clients (the idle stop waits for the last).
zoxqm_u32 connectedClientCount();
void releaseClientTable();
void resetClientAdmission();
// Shutdown, after the listeners: every session still connected ends.
void endEveryClientSession();
// Local delivery of the distribution goes to the client sessions from
// start-up on; at the end the subscription records go with it.
void installClientDelivery();
void releaseClientDelivery();

// With -no-permanent, 60 s after start-up or after the last client.
void onIdleTimeout(zoxqmEvent event, zoxqmMsg message, void* closure);
