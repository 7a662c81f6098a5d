// Where the routing engine meets the border router: each call is a no-op
// while border routing is off.
#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "qmd/router/border_data.h"
#include "qmd/router/border_state.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/link_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/subscriptions.h"
#include "zoxqm/msg.h"

namespace {

// The element count of a subject text and its first and last elements.
struct Elements {
  std::string_view first, last;
  size_t count = 0;
};

Elements elementsOf(std::string_view subject) {
  Elements e;
  size_t start = 0;
  for (;;) {
    const size_t dot = subject.find('.', start);
    const std::string_view element =
        subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (e.count == 0) e.first = element;
    e.last = element;
    ++e.count;
    if (dot == std::string_view::npos) return e;
    start = dot + 1;
  }
}

bool isBdSubject(std::string_view subject) {
  if (subject.substr(0, 9) != "_QMRD.BD.") return false;
  const std::string_view rest = subject.substr(9);
  const size_t dot = rest.find('.');
  return rest.substr(0, dot) == "1" && dot != std::string_view::npos;
}

// Data that travelled inside a zone under a BD subject carries its true
// subject in "sub0": it becomes the subject again, on a copy (the message
// may be shared with the zone's other slots). The queue's reference is
// handed over; NULL when the copy could not be made (logged).
zoxqmMsg withTrueSubject(zoxqmMsg message) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(message, "sub0", &f) != ZOXQM_OK) return message;
  char subject[kRouterTextBuffer];
  const bool readable = f.type == ZOXQMMSG_TYPE_SUBJECT && f.data.buf != nullptr &&
                        _zoxqmSubject_ToString(subject, sizeof subject,
                                               static_cast<const zoxqm_u8*>(f.data.buf)) != nullptr;
  zoxqmMsg copy = wireCopy(message);
  _zoxqmMsg_Release(message);
  zoxqm_status s = copy == nullptr ? ZOXQM_NO_MEMORY : ZOXQM_OK;
  // A copy made from wire bytes shows its envelope fields only in the data
  // view, as the queued message did: without it "sub0" is not found and
  // every message that came on a BD subject is lost.
  if (s == ZOXQM_OK) s = _zoxqmMsg_ConvertEnvelopeToData(copy);
  if (s == ZOXQM_OK) s = _zoxqmMsg_RemoveEnvelopeField(copy, "sub0");
  if (s == ZOXQM_OK && readable) s = zoxqmMsg_SetSendSubject(copy, subject);
  if (s == ZOXQM_OK && !readable) s = ZOXQM_INVALID_SUBJECT;
  if (s == ZOXQM_OK) return copy;
  routerInputLog("border true subject", "%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  if (copy != nullptr) _zoxqmMsg_Release(copy);
  return nullptr;
}

// "lsub"/"lcan" that instance `from` said on its internal interface: in
// each other instance of the zone, the local peer that stands for `from`'s
// internal interface asks for (or withdraws) each subject on behalf of
// each source, as if it had said so on that internal interface.
void relayLocalInterest(BorderZone* zone, RouterInstance* from, bool subscribe, zoxqmMsg message) {
  std::vector<std::string> sources, subjects;
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetNumFields(message, &count) != ZOXQM_OK) return;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldByIndex(message, &f, i) != ZOXQM_OK || f.name == nullptr) continue;
    if (strcmp(f.name, "src") == 0 && f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr) {
      sources.emplace_back(f.data.str);
    } else if (strcmp(f.name, "sub") == 0 && f.type == ZOXQMMSG_TYPE_SUBJECT &&
               f.data.buf != nullptr) {
      char text[kRouterTextBuffer];
      if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)) !=
          nullptr)
        subjects.emplace_back(text);
    }
  }
  BorderInterface* said = borderInterfaceOf(from);
  if (said == nullptr || sources.empty() || subjects.empty()) return;
  inZoneInstances(zone, from, [&](RouterInstance* other) {
    for (const std::string& subject : subjects)
      for (const std::string& source : sources) {
        // Looked up again each time: a recomputation may end the join.
        LocalPeer* peer = brInternalPeer(other, said);
        if (peer == nullptr || peer->peerId == 0) return;
        const int node = findNode(other, source);
        if (node >= 0) (void)setLocalInterest(other, subject, subscribe, 1, node, peer->peerId);
      }
  });
}

// A listen advisory of the engine on the internal interface: the zone's
// routers start or stop wanting "sub" from this router.
void localListen(RouterInstance* from, const char* event, zoxqmMsg message) {
  const bool start = strncmp(event, "START", 5) == 0 && (event[5] == '\0' || event[5] == '.');
  const bool stop = strncmp(event, "STOP", 4) == 0 && (event[4] == '\0' || event[4] == '.');
  const char* subject = nullptr;
  if ((!start && !stop) || zoxqmMsg_GetStringEx(message, "sub", &subject, 0) != ZOXQM_OK) return;
  brLocalListen(from, start, subject);
}

// Data, with or without the router data prefix; other subjects of "_QM"
// and "_QMRD" are router business.
bool isZoneData(const char* subject) {
  if (strncmp(subject, "_QM.QMRD.D.", 11) == 0 || strncmp(subject, "_QMRD.D.", 8) == 0) return true;
  return strncmp(subject, "_QMRD.", 6) != 0 && strncmp(subject, "_QM.", 4) != 0;
}

}  // namespace

bool brHasInterface(const char* iface) {
  BorderState* b = borderState();
  return b != nullptr && iface != nullptr && b->interfaces.count(iface) != 0;
}

bool brIsLocalInterface(const char* iface) {
  BorderState* b = borderState();
  if (b == nullptr || iface == nullptr) return false;
  auto it = b->interfaces.find(iface);
  if (it == b->interfaces.end()) return false;
  RouterInstance* instance = it->second->instance;
  return instance->localBits.size() > 2 && instance->localBits[2];
}

std::vector<std::pair<RouterInstance*, zoxqm_u32>> brLocalNetworkSlots(RouterInstance* instance) {
  std::vector<std::pair<RouterInstance*, zoxqm_u32>> out;
  BorderState* b = borderState();
  if (b == nullptr || instance != b->borderInstance) return out;
  for (auto& e : b->interfaces)
    if (brIsLocalInterface(e.first.c_str())) out.emplace_back(e.second->instance, 2);
  return out;
}

RouterInstance* brLocalNetworkInstance(RouterInstance* instance, const char* lan) {
  BorderState* b = borderState();
  if (b == nullptr || instance != b->borderInstance || !brIsLocalInterface(lan)) return nullptr;
  return b->interfaces.find(lan)->second->instance;
}

bool brIsInterfaceInstance(RouterInstance* instance) {
  return borderInterfaceOf(instance) != nullptr;
}

bool brEnqueue(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  BorderState* b = borderState();
  if (b == nullptr || slot != 1 || borderInterfaceOf(instance) == nullptr) return false;
  // A copy of its own: the sender destroys its message when the send
  // returns, which would end a mere reference as well.
  zoxqmMsg queued = wireCopy(message);
  if (queued == nullptr) {
    routerInputLog("border inbound copies", "%s:%d: %s.", __FILE__, __LINE__,
                   zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
    return true;
  }
  (void)_zoxqmMsg_ConvertEnvelopeToData(queued);
  b->inbound.push_back(queued);
  b->inboundFrom.push_back(instance);
  ++instance->retainCount;
  return true;
}

bool brFlush() {
  BorderState* b = borderState();
  if (b == nullptr || b->flushing) return false;
  if (b->pendingRemovals.empty() && b->inbound.empty()) return false;
  // Not again from the entries the steps below make.
  b->flushing = true;
  brRemovePendingInterfaces();
  RouterManager* m = routerManager();
  while (!b->inbound.empty()) {
    zoxqmMsg message = b->inbound.front();
    RouterInstance* from = b->inboundFrom.front();
    b->inbound.pop_front();
    b->inboundFrom.pop_front();
    RouterInstance* saved = m->current;
    m->current = from;
    if (routerDebug(kRouterDebugMessages)) {
      const char* text = nullptr;
      if (zoxqmMsg_ConvertToString(message, &text) != ZOXQM_OK || text == nullptr) text = "";
      routerLog("received from %s: %s.",
                from->slots.size() > 1 && !from->slots[1].lanName.empty()
                    ? from->slots[1].lanName.c_str()
                    : "no_name",
                text);
    }
    message = withTrueSubject(message);
    const char* subject = nullptr;
    if (from->valid && message != nullptr &&
        zoxqmMsg_GetSendSubject(message, &subject) == ZOXQM_OK && subject != nullptr) {
      if (strncmp(subject, "_INBOX.", 7) == 0)
        brDispatch(from, subject, message);
      else if (strcmp(subject, "_QM.QMRD.P") == 0 || strcmp(subject, "_QMRD.P") == 0)
        brRelayRouterProtocol(from, message);
      else if (strncmp(subject, "_QM.INFO.SYSTEM.LISTEN.", 23) == 0)
        localListen(from, subject + 23, message);
      else if (isZoneData(subject))
        brData(from, subject, message);
    }
    if (message != nullptr) _zoxqmMsg_Release(message);
    releaseInstanceRef(__FILE__, __LINE__);
    m->current = saved == from && from->retainCount <= 0 ? nullptr : saved;
  }
  b->flushing = false;
  return true;
}

bool brIsBorderSubject(RouterInstance* instance, const char* subject, int flag, zoxqm_u32 slot) {
  if (borderState() == nullptr || subject == nullptr) return false;
  const Elements e = elementsOf(subject);
  if (e.first == "_INBOX" && e.last == "BPROTO") return true;
  if (slot == 1 && borderInterfaceOf(instance) != nullptr) return true;
  return flag == 0 && e.count > 2 && isBdSubject(subject);
}

bool brIsOwnBproto(RouterInstance* instance, std::string_view destination) {
  if (borderState() == nullptr) return false;
  BorderInterface* iface = borderInterfaceOf(instance);
  return iface != nullptr && iface->internalName == destination;
}

bool brIsInternalInterfaceNode(RouterInstance* instance, const std::string& node, int kind,
                               const char* subject) {
  BorderInterface* iface = borderInterfaceOf(instance);
  if (iface == nullptr || node.find("/br:") == std::string::npos) return true;
  if (subject != nullptr && isBdSubject(subject)) return node != iface->zone->self->name;
  return kind == 2;
}

zoxqm_status brAddGuid(RouterInstance* instance, zoxqmMsg message) {
  BorderZone* zone = borderZoneOf(instance);
  if (zone == nullptr) return ZOXQM_OK;
  const zoxqm_u64 guid[2] = {zone->self->guid.high, zone->self->guid.low};
  return zoxqmMsg_AddU64ArrayEx(message, "guid", guid, 2, 0);
}

bool brIsOwnGuid(zoxqmMsg message) {
  BorderState* b = borderState();
  if (b == nullptr) return false;
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(message, "guid", &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U64ARRAY ||
      f.count != 2 || f.data.array == nullptr)
    return false;
  const zoxqm_u64* halves = static_cast<const zoxqm_u64*>(f.data.array);
  BorderGuid guid;
  guid.high = halves[0];
  guid.low = halves[1];
  return b->ownGuids.count(guidText(guid)) != 0;
}

void brRelayRouterProtocol(RouterInstance* from, zoxqmMsg message) {
  BorderZone* zone = borderZoneOf(from);
  const char* rtype = nullptr;
  if (zone == nullptr || zone->down ||
      zoxqmMsg_GetStringEx(message, "rtype", &rtype, 0) != ZOXQM_OK || rtype == nullptr)
    return;
  // Hellos stay on the internal interface.
  if (strcmp(rtype, "lsub") == 0 || strcmp(rtype, "lcan") == 0) {
    relayLocalInterest(zone, from, strcmp(rtype, "lsub") == 0, message);
    return;
  }
  const bool relayed = strcmp(rtype, "links") == 0 || strcmp(rtype, "psrc") == 0 ||
                       strcmp(rtype, "tlst") == 0 || strcmp(rtype, "sreq") == 0 ||
                       strncmp(rtype, "f_", 2) == 0;
  if (!relayed) return;
  inZoneInstances(zone, from, [&](RouterInstance* other) {
    zoxqmMsg copy = nullptr;
    if (zoxqmMsg_CreateCopy(message, &copy) != ZOXQM_OK) {
      routerInputLog("border relay copies", "Cannot copy router protocol for %s: dropped.",
                     zone->name.c_str());
      return;
    }
    routerDispatch(other, 1, rtype, copy);
    zoxqmMsg_Destroy(copy);
  });
}
