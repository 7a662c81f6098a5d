// Data across zone borders. The routing engine of an interface instance
// hands the border router data on its internal interface (slot 1) because
// the zone's routers send it the subjects it asked for or exports; border
// data inboxes come by the border streams' routed inboxes. brData decides
// which zones take a copy: those of the BRs that asked for the subject for
// the data's source zone ("bsrc:1", where it entered the border system),
// and those for which this router is the best importer, each only while
// the zone holds a name path of the subject from the sending BR. Copies
// for a zone's other BRs travel once on the zone's BD send subject with
// the slot elements of the BRs that want it set to "1"; a copy that also
// stays in the zone names that subject as "sub2".
//
// "bhop:1" counts the borders crossed (data at 64 is dropped), "hop"
// starts again at 1 in every zone, and "src" names the BR that sent the
// copy into the zone. Reply inboxes are rewritten into and out of the
// border-routed form (border_inboxes.h) on the way into a zone.
//
// Everything here runs under the router-manager lock.
#pragma once

#include <vector>

#include "qmd/router/border_state.h"
#include "zoxqm/msg.h"

// Borders a message may cross: data whose "bhop:1" is this or more is
// dropped (and counted), since each crossing starts "hop" again.
constexpr zoxqm_u32 kBorderHopLimit = 64;

// Data handed to an internal interface of `from` (the message stays the
// caller's), or the inner border-routed inbox `subject` of a routed inbox
// addressed to this router.
void brData(RouterInstance* from, const char* subject, zoxqmMsg message);

// Hands `message` (the caller's; changed in place) into `zone`: with
// `rewrite`, its reply fields from `sourceZone` and the zone's own
// border-routed form taken off "sub" and "cmssub"; then, for an inbox that
// is border data (`dispatch`), on by routed-inbox forwarding, else into
// each instance of the zone but `skip` as if it came by slot 1. `subject`
// is what the data line shows.
void brSendToZone(BorderZone* zone, const char* subject, zoxqmMsg message, RouterInstance* skip,
                  bool rewrite, const std::string& sourceZone, bool dispatch);

// Runs f(instance) in each valid instance of the zone but `skip`, that
// instance current (over a copy of the list: a step may change the zone).
template <typename F>
void inZoneInstances(BorderZone* zone, RouterInstance* skip, F f) {
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  const std::vector<RouterInstance*> members = zone->instances;
  for (RouterInstance* other : members) {
    if (other == skip || !other->valid || borderZoneOf(other) != zone) continue;
    m->current = other;
    f(other);
  }
  m->current = saved;
}

// Tests: where brSendToZone hands each copy instead of the engine (NULL:
// the engine's forwarding). The message stays brSendToZone's.
typedef void (*BorderDataSend)(BorderZone* zone, RouterInstance* instance, zoxqmMsg message);
void setBorderDataSend(BorderDataSend send);
