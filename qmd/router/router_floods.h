// Flooded protocol messages ("f_" kinds): the hop limit, duplicate
// suppression by their random id, the identity flood that finds another
// router using one of this router's names, and the daily expiry of the ids.
//
// Everything here runs inside an entry of the router manager.
#pragma once

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

constexpr zoxqm_u32 kFloodHopLimit = 64;
constexpr zoxqm_f64 kFloodIdSeconds = 86400;

// A flood from the slot: counted and dropped at the hop limit, dropped
// when its id is known, else remembered and sent on to every other slot.
void handleFlood(RouterInstance* instance, zoxqm_u32 slot, const char* rtype, zoxqmMsg message);
// Asks for the identity flood (at most one a second).
void requestIdentityFlood(RouterInstance* instance);
// The identity timer's handler, also called directly.
void sendIdentity(RouterInstance* instance);
// The daily timer: the discards line and the expired ids.
void floodTimer(RouterInstance* instance);
// Whether the id is remembered (tests).
bool floodIdKnown(const RouterInstance* instance, zoxqm_u32 rid);
