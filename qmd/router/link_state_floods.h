// Flooding of the link-state database: "links" and "psrc" messages to
// neighbours and local networks in paced batches, and their reception.
//
// Each kind has its own sender: entries to send are marked per slot and
// queued for this cycle or, when already sent in it, the next one. A
// cycle sends its queue in messages of about 4000 bytes (plus one
// sub-message) per slot, 1 ms apart, and the next cycle starts 0.5 s
// later, so an entry goes out at most once per cycle. A slot asked for
// the whole table gets it with `stype` 1 (asking for the peer's in turn)
// or 2 (the reply), continued with 3 or 4.
//
// Everything here runs inside an entry of the router manager.
#pragma once

#include "qmd/router/link_state.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

constexpr zoxqm_u32 kBatchBytes = 3999;  // a message is cut after this many
constexpr zoxqm_f64 kBatchGapSeconds = 0.001;
constexpr zoxqm_f64 kCycleSeconds = 0.5;

// Marks entries for sending: mode 0 only entries flagged changed (clearing
// the flag), modes 1 and 2 every entry (and the slot's mode). slot -1:
// every connected slot but `skip`. Sends at once when the sender is idle.
void scheduleLinks(RouterInstance* instance, int slot, int skip, zoxqm_u8 mode);
void schedulePotentialSources(RouterInstance* instance, int slot, int skip, zoxqm_u8 mode);

// The two senders' timers.
void sendLinks(RouterInstance* instance);
void sendPotentialSources(RouterInstance* instance);

// "links" and "psrc" from a slot.
void linksReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
void potentialSourcesReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);

// Whether a local network's designated router needs the whole list of
// potential sources with the next "psrc" from it (a peer of an old
// version), clearing that need; installed by the local networks (NULL:
// never).
void setFullSourcesNeed(bool (*takeNeed)(RouterInstance* instance, zoxqm_u32 slot));

// Whether a slot takes floods: a connected neighbour or a local network.
bool linkStateTarget(const RouterInstance* instance, zoxqm_u32 slot);

// How the senders hand a message to a slot: sendToSlot by default; a test
// installs its own wire (NULL restores the default). The callee copies.
typedef void (*LinkStateSend)(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
void setLinkStateSend(LinkStateSend send);
// Sends through that hook (the subscription sender shares it).
void sendThroughLinkState(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
