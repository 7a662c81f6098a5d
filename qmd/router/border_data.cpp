// Border data: which zones take a copy of data handed to the border
// router, and how each copy goes into its zone.
#include "qmd/router/border_data.h"

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "qmd/log/log_limit.h"
#include "qmd/router/border_inboxes.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/subject_patterns.h"
#include "zoxqm/msg.h"

namespace {

std::atomic<BorderDataSend> gDataSend{nullptr};

bool isInbox(const char* subject) { return strncmp(subject, "_INBOX.", 7) == 0; }

// A copy the border router owns, in the data view.
zoxqmMsg ownCopy(zoxqmMsg message) {
  zoxqmMsg copy = wireCopy(message);
  if (copy == nullptr) {
    routerInputLog("border data copies", "%s:%d: %s.", __FILE__, __LINE__,
                   zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
    return nullptr;
  }
  (void)_zoxqmMsg_ConvertEnvelopeToData(copy);
  return copy;
}

// Removes an envelope field; one that is not there is no failure.
zoxqm_status removeField(zoxqmMsg message, const char* name) {
  const zoxqm_status s = _zoxqmMsg_RemoveEnvelopeField(message, name);
  return s == ZOXQM_NOT_FOUND ? ZOXQM_OK : s;
}

// Lines about reply inboxes that cannot be rewritten: any client whose
// plain inbox reaches the border router would otherwise write one per
// message.
LogLimiter& inboxLines() {
  static LogLimiter limiter;
  return limiter;
}

void invalidInbox(const char* field) {
  (void)inboxLines().log("border inbox rewrite", "invalid inbox for border rewrite: %s.", field);
}

// The internal interface name (the BR name after "/") of the BR of `zone`
// through which local unicasts to `source` leave, or "".
std::string unicastVia(BorderZone* zone, const std::string& source) {
  auto it = zone->localUnicasts.find(source);
  if (it == zone->localUnicasts.end() || it->second->down) return "";
  const size_t slash = it->second->name.find('/');
  return slash == std::string::npos ? it->second->name : it->second->name.substr(slash + 1);
}

struct RewriteEdit {
  BorderZone* zone;
  const std::string* source;
  std::string via;
  zoxqm_status status = ZOXQM_OK;
};

// The reply fields from the source zone, and "cmssub" without the zone's
// own form, in one edit of the envelope.
zoxqm_status rewriteInEnvelope(zoxqmMsg message, void* closure) {
  auto* e = static_cast<RewriteEdit*>(closure);
  char current[kRouterTextBuffer];
  char out[kRoutedSubjectBuffer];
  for (const char* field : {"return", "cmret", "cmlsub"}) {
    const SubjectFieldType type = envelopeSubject(message, field, current);
    if (type == SubjectFieldType::kNone || current[0] == '\0') continue;
    switch (borderRewriteInbox(current, e->zone->name, *e->source, e->via, out)) {
      case BorderInboxRewrite::kUnchanged:
        continue;
      case BorderInboxRewrite::kInvalid:
      case BorderInboxRewrite::kTooLong:
        invalidInbox(current);
        continue;
      case BorderInboxRewrite::kRewritten:
        break;
    }
    zoxqm_status s = ZOXQM_OK;
    // A SUBJECT that cannot hold the text stays as it was.
    if (!setEnvelopeSubject(message, field, type, out, &s) && s != ZOXQM_OK) e->status = s;
  }
  const SubjectFieldType cmssub = envelopeSubject(message, "cmssub", current);
  if (cmssub != SubjectFieldType::kNone && stripOwnBorderForm(current, e->zone->name, out)) {
    zoxqm_status s = ZOXQM_OK;
    if (!setEnvelopeSubject(message, "cmssub", cmssub, out, &s) && s != ZOXQM_OK) e->status = s;
  }
  return ZOXQM_OK;
}

// Whether `zone` takes data of `subject` from `source` sent by `sender`: it
// holds a name path of the subject for that origin learnt from the sender.
// Worked out once per zone and data counter.
bool accepts(BorderZone* zone, zoxqm_u64 counter, const std::string& source,
             const std::string& subject, const BorderPeer& sender) {
  if (zone->acceptedFor == counter) return zone->accepts;
  zone->acceptedFor = counter;
  zone->accepts = false;
  auto origin = zone->namePaths.find(source);
  if (origin == zone->namePaths.end()) return false;
  for (auto& [pattern, entries] : origin->second) {
    if (!subjectPatternMatches(pattern, subject)) continue;
    for (const ZonePath& e : entries)
      if (e.node != nullptr && e.node->peer->name == sender.name) return zone->accepts = true;
  }
  return false;
}

// The zone's BD send subject with "1" in the elements of the slots given.
std::string sendSubjectFor(const BorderZone& zone) {
  std::string s = "_QMRD.BD.1";
  for (zoxqm_u32 slot = 1; slot <= zone.patternSize; ++slot) {
    bool set = false;
    for (zoxqm_u32 t : zone.targetSlots) set = set || t == slot;
    s += set ? ".1" : ".0";
  }
  return s;
}

struct Marked {
  BorderZone* zone;
  bool local = false, toBrs = false;
};

void mark(std::vector<Marked>* marked, BorderZone* zone, bool local) {
  for (Marked& m : *marked)
    if (m.zone == zone) {
      (local ? m.local : m.toBrs) = true;
      return;
    }
  Marked m{zone};
  (local ? m.local : m.toBrs) = true;
  marked->push_back(m);
}

// The copy for one marked zone, sent in.
void sendCopy(const Marked& target, zoxqmMsg message, const char* subject,
              const std::string& source, bool inbox) {
  BorderZone* z = target.zone;
  zoxqmMsg copy = ownCopy(message);
  if (copy == nullptr) return;
  zoxqm_status s = setEnvelopeString(copy, "src", z->self->name.c_str());
  const std::string bd = target.toBrs ? sendSubjectFor(*z) : std::string();
  if (target.local) {
    if (s == ZOXQM_OK && target.toBrs && !setEnvelopeSubjectField(copy, "sub2", bd.c_str(), &s) &&
        s == ZOXQM_OK)
      s = ZOXQM_INVALID_SUBJECT;
    if (s == ZOXQM_OK) brSendToZone(z, subject, copy, nullptr, true, source, inbox);
  } else {
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(copy, bd.c_str());
    if (s == ZOXQM_OK && !setEnvelopeSubjectField(copy, "sub0", subject, &s) && s == ZOXQM_OK)
      s = ZOXQM_INVALID_SUBJECT;
    if (s == ZOXQM_OK) brSendToZone(z, subject, copy, nullptr, false, source, false);
  }
  if (s != ZOXQM_OK)
    routerInputLog("border data copies", "%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  _zoxqmMsg_Release(copy);
}

}  // namespace

void setBorderDataSend(BorderDataSend send) { gDataSend.store(send); }

void brData(RouterInstance* from, const char* subject, zoxqmMsg message) {
  BorderState* b = borderState();
  BorderZone* zone = borderZoneOf(from);
  if (b == nullptr || zone == nullptr || zone->down || subject == nullptr) return;
  DataSources sources;
  if (!countNeighborHop(message, &sources)) {
    ++from->dataDrops.hopLimit;
    return;
  }
  bool stripped = false;
  const std::string plain(stripRouterDataPrefix(subject, &stripped));
  const bool inbox = isInbox(plain.c_str());
  // Data moves between the routing domains of one zone as if each other
  // instance had it from its internal interface.
  if (!inbox && zone->instances.size() > 1)
    inZoneInstances(zone, from,
                    [&](RouterInstance* other) { forwardData(other, 1, message, &sources); });
  if (zone->dr == nullptr) {
    ++zone->dataWithoutDr;
    return;
  }
  std::vector<const BorderSubNode*> nodes;
  for (auto& [pattern, node] : b->subs.nodes)
    if (subjectPatternMatches(pattern, plain)) nodes.push_back(node.get());
  if (routerLogs(kLogData))
    routerLog("Received data on [%s] from zone %s.", plain.c_str(), zone->name.c_str());
  zoxqmMsg m = ownCopy(message);
  if (m == nullptr) return;
  if (stripped || inbox) (void)zoxqmMsg_SetSendSubject(m, plain.c_str());
  // Where the data entered the border system, and which BR sent it here.
  char text[kRouterTextBuffer];
  std::string source;
  std::shared_ptr<BorderPeer> sender;
  zoxqm_u32 bhop = 1;
  zoxqm_status s = ZOXQM_OK;
  if (!envelopeString(m, "bsrc:1", text, sizeof text)) {
    // Data entering here is sent in the DR's name. A DR that went down
    // took the paths learnt from it along, so no zone would accept the
    // data until the next DR check: counted, not lost without a trace.
    if (zone->dr->down) {
      ++zone->dataWithoutDr;
      _zoxqmMsg_Release(m);
      return;
    }
    source = zone->name;
    sender = zone->dr;
    s = setEnvelopeString(m, "bsrc:1", source.c_str());
  } else {
    source = text;
    char src[kRouterTextBuffer];
    if (envelopeString(m, "src", src, sizeof src)) {
      auto it = zone->peersByName.find(src);
      if (it != zone->peersByName.end() && it->second->guidKnown && !it->second->down)
        sender = it->second;
    }
    if (sender == nullptr) {
      ++zone->dataFromUnknownBr;
      _zoxqmMsg_Release(m);
      return;
    }
    zoxqmMsgField f;
    const bool hasHop =
        _zoxqmMsg_GetEnvelopeField(m, "bhop:1", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U8;
    const zoxqm_u32 hops = hasHop ? f.data.u8 : 0;
    if (hops >= kBorderHopLimit) {
      ++zone->dataAtBorderHopLimit;
      _zoxqmMsg_Release(m);
      return;
    }
    bhop = hops + 1;
    // Another type than U8 gives way.
    if (!hasHop) s = removeField(m, "bhop:1");
  }
  if (s == ZOXQM_OK) s = setEnvelopeU8(m, "bhop:1", bhop);
  if (s == ZOXQM_OK) s = setEnvelopeHop(m, 1);
  if (s == ZOXQM_OK) s = removeField(m, "sub2");
  if (s != ZOXQM_OK) {
    routerInputLog("border data copies", "%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
    _zoxqmMsg_Release(m);
    return;
  }
  const zoxqm_u64 counter = ++b->dataCounter;
  std::vector<Marked> marked;
  for (const BorderSubNode* n : nodes) {
    if (auto r = n->received.find(source); r != n->received.end())
      for (auto& [q, level] : r->second) {
        BorderZone* z = q->zone;
        if (q->down || z == nullptr || z == zone || z->down || q == z->self ||
            q->slot == kNoBorderSlot || q->slot == 0 || q->slot > z->patternSize ||
            !accepts(z, counter, source, plain, *sender))
          continue;
        z->targetSlots.push_back(q->slot);
        mark(&marked, z, false);
      }
    if (auto r = n->importer.find(source); r != n->importer.end())
      for (auto& [q, level] : r->second) {
        BorderZone* z = q->zone;
        if (z == nullptr || z == zone || z->down || !accepts(z, counter, source, plain, *sender))
          continue;
        mark(&marked, z, true);
      }
  }
  for (const Marked& target : marked) {
    sendCopy(target, m, plain.c_str(), source, inbox);
    target.zone->targetSlots.clear();
  }
  _zoxqmMsg_Release(m);
}

void brSendToZone(BorderZone* zone, const char* subject, zoxqmMsg message, RouterInstance* skip,
                  bool rewrite, const std::string& sourceZone, bool dispatch) {
  if (zone == nullptr || zone->down || zone->instances.empty()) return;
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  m->current = zone->instances.front();
  char current[kRouterTextBuffer];
  if (rewrite) {
    RewriteEdit edit{zone, &sourceZone, unicastVia(zone, sourceZone)};
    zoxqm_status s = _zoxqmMsg_EditEnvelope(message, rewriteInEnvelope, &edit);
    if (s == ZOXQM_OK) s = edit.status;
    char out[kRoutedSubjectBuffer];
    const zoxqm_u8* wire = nullptr;
    if (s == ZOXQM_OK && _zoxqmMsg_SendSubject(message, &wire) == ZOXQM_OK && wire != nullptr &&
        _zoxqmSubject_ToString(current, sizeof current, wire) != nullptr &&
        stripOwnBorderForm(current, zone->name, out))
      s = zoxqmMsg_SetSendSubject(message, out);
    if (s != ZOXQM_OK) {
      routerInputLog("border data copies", "%s:%d: %s.", __FILE__, __LINE__,
                     zoxqmStatus_GetText(s));
      m->current = saved;
      return;
    }
  }
  if (routerLogs(kLogData))
    routerLog("Sending data on [%s] to zone %s.", subject, zone->name.c_str());
  const BorderDataSend send = gDataSend.load();
  if (dispatch) {
    // A reply: by routed-inbox forwarding toward the network it names. A
    // border-routed form of another zone has no way on from here.
    const zoxqm_u8* wire = nullptr;
    RoutedInbox routed;
    if (_zoxqmMsg_SendSubject(message, &wire) == ZOXQM_OK && wire != nullptr &&
        _zoxqmSubject_ToString(current, sizeof current, wire) != nullptr &&
        parseRoutedInbox(current, &routed) == RoutedForm::kRouted) {
      if (send != nullptr)
        send(zone, zone->instances.front(), message);
      else
        brPassOn(zone, routed.destination, message);
    }
    m->current = saved;
    return;
  }
  DataSources sources;
  if (readDataSources(message, &sources))
    inZoneInstances(zone, skip, [&](RouterInstance* instance) {
      if (send != nullptr)
        send(zone, instance, message);
      else
        forwardData(instance, 1, message, &sources);
    });
  m->current = saved;
}
