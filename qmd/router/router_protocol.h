// The router protocol between neighbours: the dispatcher of protocol
// messages by their "rtype", the hello exchange that brings a neighbour up
// (versions, compression, incarnations), the heartbeat that takes a silent
// neighbour down, and the taking down itself.
//
// Everything here runs inside an entry of the router manager.
#pragma once

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// The version this router speaks in its hellos.
constexpr zoxqm_u32 kRouterVersionMajor = 8;
constexpr zoxqm_u32 kRouterVersionMinor = 4;
constexpr zoxqm_u32 kRouterVersionUpdate = 5;
// Heartbeat: a check every 5 s; the 14th check without input takes the
// neighbour down.
constexpr zoxqm_f64 kHeartbeatSeconds = 5;
constexpr zoxqm_u32 kMaxIdleChecks = 13;

// One protocol message from a slot (a bound neighbour link or a local
// network).
void routerDispatch(RouterInstance* instance, zoxqm_u32 slot, const char* rtype, zoxqmMsg message);

// A new protocol message of that kind with the protocol subject; NULL when
// it cannot be made (logged). The caller destroys it.
zoxqmMsg newProtocolMessage(const char* rtype);
// Logs a failed field addition ("%s:%d: %s.") and says whether it failed.
bool protocolFieldFailed(zoxqm_status status, const char* file, int line);

void sendHello(RouterInstance* instance, zoxqm_u32 slot);
void neighborConnected(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 incarnation,
                       zoxqm_u32 major, zoxqm_u32 minor, zoxqm_u32 update);
// Takes the neighbour down with the reason; frees an unconfigured slot.
void neighborDown(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 reason);
