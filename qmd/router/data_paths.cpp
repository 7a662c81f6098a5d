#include "qmd/router/data_paths.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "qmd/log/log_limit.h"
#include "qmd/router/border_state.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/link_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/routed_inbox.h"
#include "qmd/router/router_config.h"
#include "qmd/router/subscriptions.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

std::atomic<DataInterest> gInterest{nullptr};
std::atomic<DataSend> gSend{nullptr};

// Subjects and node names fit here (longer ones are not valid).
constexpr size_t kTextBuffer = kRouterTextBuffer;

// The send subject as text, read straight from its wire form.
bool sendSubjectOf(zoxqmMsg message, char* out) {
  const zoxqm_u8* wire = nullptr;
  return _zoxqmMsg_SendSubject(message, &wire) == ZOXQM_OK && wire != nullptr &&
         _zoxqmSubject_ToString(out, kTextBuffer, wire) != nullptr;
}

bool envelopeText(zoxqmMsg message, const char* name, char* out) {
  return envelopeString(message, name, out, kTextBuffer);
}

bool isProtocolSubject(std::string_view subject) {
  return subject == kProtocolSubject || subject == kShortProtocolSubject;
}

bool isInbox(std::string_view subject) { return subject.compare(0, 7, "_INBOX.") == 0; }

// The first hop toward a node (-1 when unknown or unreachable).
int firstHopToward(RouterInstance* instance, const char* node) {
  const int n = findNode(instance, node);
  if (n < 0) return -1;
  const LinkStateDb& ls = linkState(instance);
  if (static_cast<size_t>(n) >= ls.routes.size()) return -1;
  const RouteResult& r = ls.routes[static_cast<size_t>(n)];
  return r.slot > 0 && r.cost < kCostDown ? r.slot : -1;
}

// A slot data may leave by: a joined local network or a connected
// neighbour.
bool slotTakesData(RouterInstance* instance, zoxqm_u32 slot) {
  if (slot == 0 || slot >= instance->slots.size()) return false;
  if (slot < instance->localBits.size() && instance->localBits[slot])
    return localNetworkOf(instance, slot) != nullptr;
  const PeerSlot& s = instance->slots[slot];
  return s.inUse && !s.pendingRemoval && s.state == kSlotConnected;
}

bool isLocalSlot(RouterInstance* instance, zoxqm_u32 slot) {
  return slot < instance->localBits.size() && instance->localBits[slot];
}

void logData(RouterInstance* instance, const char* subject, bool received, zoxqm_u32 slot) {
  if (!routerLogs(kLogData) || brIsBorderSubject(instance, subject, 0, slot)) return;
  const PeerSlot& s = instance->slots[slot];
  const bool local = isLocalSlot(instance, slot);
  routerLog(received ? "Received data on [%s] from %s %s." : "Sending data on [%s] to %s %s.",
            subject, local ? "local network" : "neighbor",
            local ? s.lanName.c_str() : s.name.c_str());
}

void defaultSend(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  if (isLocalSlot(instance, slot))
    sendDataOnLocalNetwork(instance, slot, message);
  else
    sendSharedToSlot(instance, slot, message);
}

// A copy the data path owns (given back with _zoxqmMsg_Release, since the
// links may hold references to it).
zoxqmMsg ownCopy(zoxqmMsg message) {
  zoxqmMsg copy = wireCopy(message);
  if (copy == nullptr) {
    routerLog("%s:%d: %s.", __FILE__, __LINE__, "out of memory copying data");
    return nullptr;
  }
  (void)_zoxqmMsg_ConvertEnvelopeToData(copy);
  return copy;
}

// The slots of one message: kept between messages so that forwarding does
// not allocate; a nested use gets a fresh one.
thread_local std::vector<zoxqm_u32> tScratch;

// The peer router's daemon address (hexadecimal) through which the
// local-network table reaches `destination` from the local network at
// `slot`; empty when the way is not through a peer there.
struct PeerLookup {
  RouterInstance* instance;
  zoxqm_u32 slot;
  char hex[16];
};

std::string_view peerForDestination(const void* context, std::string_view destination) {
  auto* look = static_cast<PeerLookup*>(const_cast<void*>(context));
  LinkStateDb& ls = linkState(look->instance);
  auto it = ls.lanIndex.find(destination);
  if (it == ls.lanIndex.end() || static_cast<size_t>(it->second) >= ls.lanRoutes.size()) return {};
  const LanRoute& route = ls.lanRoutes[static_cast<size_t>(it->second)];
  if (route.slot != static_cast<int>(look->slot) || route.peer == 0xFFFFFFFFu || route.peer == 0)
    return {};
  snprintf(look->hex, sizeof look->hex, "%08lX", static_cast<unsigned long>(ntohl(route.peer)));
  return look->hex;
}

// Lines about data lost while a subscription moves: the first of a
// subscription at once, then at most one a minute with the count.
LogLimiter& changeLines() {
  static LogLimiter limiter;
  return limiter;
}

// Data that no slot takes. Counted; when this router knows a subscription
// for it from its source (`other`: a second source, or NULL), it was lost
// in the window of a change, which the log tells.
void unwanted(RouterInstance* instance, std::string_view subject, const char* source,
              const char* other) {
  ++instance->dataDrops.unwanted;
  std::string pattern;
  zoxqm_u64 lost = 0;
  const char* from = source;
  if (!lostInChange(instance, subject, source, &pattern, &lost)) {
    if (other == nullptr || !lostInChange(instance, subject, other, &pattern, &lost)) return;
    from = other;
  }
  ++instance->dataDrops.inChange;
  const std::string key = "router " + instance->name + " [" + pattern + "]";
  (void)changeLines().log(
      key,
      "[%s]: Data on [%.*s] from %s dropped: no path wants it while the subscription [%s] "
      "changes (%llu so far).",
      instance->name.c_str(), static_cast<int>(subject.size()), subject.data(), from,
      pattern.c_str(), static_cast<unsigned long long>(lost));
}

// Rewrites one reply field; false when the message must not go (a bad
// routed inbox, or a change that failed).
bool rewriteReplyField(zoxqmMsg message, const char* field, const InboxTarget& target,
                       std::string_view origin) {
  char current[kTextBuffer];
  const SubjectFieldType type = envelopeSubject(message, field, current);
  if (type == SubjectFieldType::kNone || current[0] == '\0') return true;
  char out[kRoutedSubjectBuffer];
  switch (routeReplySubject(target, origin, current, out)) {
    case InboxRewrite::kUnchanged:
      return true;
    case InboxRewrite::kBad:
      return false;
    case InboxRewrite::kRewritten:
      break;
  }
  zoxqm_status s = ZOXQM_OK;
  if (setEnvelopeSubject(message, field, type, out, &s) || s == ZOXQM_OK) return true;
  routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  return false;
}

// How data that names a second subject ("sub2") leaves: the copy for a
// slot interested through the second subject travels under it, with the
// true subject in "sub0"; every other interested slot gets a copy without
// "sub2". Both are copies, since the message itself may be shared.
struct SecondSubject {
  std::string_view plain;  // the true subject (the router prefix stripped)
  const char* second = nullptr;
  bool stripped = false;            // the send subject loses the router prefix
  const char* newSource = nullptr;  // the source the copies name instead
  bool dropOther = false;           // "osrc" goes
};

zoxqm_status adjustCopy(zoxqmMsg copy, const SecondSubject& how) {
  zoxqm_status s = ZOXQM_OK;
  if (how.stripped) s = zoxqmMsg_SetSendSubject(copy, how.plain.data());
  if (s == ZOXQM_OK && how.newSource != nullptr) s = setEnvelopeString(copy, "src", how.newSource);
  if (s == ZOXQM_OK && how.dropOther) s = _zoxqmMsg_RemoveEnvelopeField(copy, "osrc");
  if (s == ZOXQM_OK) s = _zoxqmMsg_RemoveEnvelopeField(copy, "sub2");
  return s;
}

void forwardUnderSecondSubject(RouterInstance* instance, zoxqmMsg message, const SecondSubject& how,
                               const std::vector<zoxqm_u32>& slots,
                               const std::vector<zoxqm_u32>& bySecond) {
  zoxqmMsg plainCopy = ownCopy(message);
  if (plainCopy == nullptr) return;
  zoxqmMsg secondCopy = nullptr;
  zoxqm_status s = adjustCopy(plainCopy, how);
  if (s == ZOXQM_OK && !bySecond.empty()) {
    if ((secondCopy = ownCopy(plainCopy)) == nullptr) s = ZOXQM_NO_MEMORY;
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(secondCopy, how.second);
    if (s == ZOXQM_OK && !setEnvelopeSubjectField(secondCopy, "sub0", how.plain.data(), &s) &&
        s == ZOXQM_OK)
      s = ZOXQM_INVALID_SUBJECT;
  }
  if (s != ZOXQM_OK) {
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  } else {
    for (zoxqm_u32 k : bySecond) sendData(instance, k, secondCopy);
    for (zoxqm_u32 k : slots)
      if (!std::binary_search(bySecond.begin(), bySecond.end(), k))
        sendData(instance, k, plainCopy);
  }
  if (secondCopy != nullptr) _zoxqmMsg_Release(secondCopy);
  _zoxqmMsg_Release(plainCopy);
}

}  // namespace

SubjectFieldType envelopeSubject(zoxqmMsg message, const char* name, char* out) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(message, name, &f) != ZOXQM_OK) return SubjectFieldType::kNone;
  if (f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr) {
    const size_t n = strlen(f.data.str);
    if (n >= kTextBuffer) return SubjectFieldType::kNone;
    memcpy(out, f.data.str, n + 1);
    return SubjectFieldType::kString;
  }
  if (f.type == ZOXQMMSG_TYPE_SUBJECT && f.data.buf != nullptr &&
      _zoxqmSubject_ToString(out, kTextBuffer, static_cast<const zoxqm_u8*>(f.data.buf)) != nullptr)
    return SubjectFieldType::kSubject;
  return SubjectFieldType::kNone;
}

bool setEnvelopeSubject(zoxqmMsg message, const char* name, SubjectFieldType type, const char* text,
                        zoxqm_status* status) {
  *status = ZOXQM_OK;
  if (strcmp(name, "return") == 0) {
    *status = _zoxqmMsg_SetEnvelopeReply(message, text);
    return *status == ZOXQM_OK;
  }
  if (type == SubjectFieldType::kString) {
    *status = setEnvelopeString(message, name, text);
    return *status == ZOXQM_OK;
  }
  return setEnvelopeSubjectField(message, name, text, status);
}

bool setEnvelopeSubjectField(zoxqmMsg message, const char* name, const char* text,
                             zoxqm_status* status) {
  *status = ZOXQM_OK;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH];
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, text) < 0) return false;
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_SUBJECT;
  f.count = 1;
  f.size = (static_cast<zoxqm_u32>(wire[0]) << 8) | wire[1];
  f.data.buf = wire;
  *status = _zoxqmMsg_SetEnvelopeField(message, &f);
  return *status == ZOXQM_OK;
}

void setDataInterest(DataInterest interest) { gInterest.store(interest); }
void setDataSend(DataSend send) { gSend.store(send); }

void sendData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  if (routerLogs(kLogData)) {
    // Data that travels under a second subject is logged by its own.
    char subject[kTextBuffer];
    if (envelopeSubject(message, "sub0", subject) != SubjectFieldType::kNone ||
        sendSubjectOf(message, subject))
      logData(instance, subject, false, slot);
  }
  const DataSend send = gSend.load();
  (send != nullptr ? send : defaultSend)(instance, slot, message);
}

void forwardData(RouterInstance* instance, zoxqm_u32 arrival, zoxqmMsg message,
                 const DataSources* sources) {
  char subject[kTextBuffer];
  if (!sendSubjectOf(message, subject)) return;
  DataSources read;
  if (sources == nullptr) {
    if (!readDataSources(message, &read)) return;
    sources = &read;
  }
  const char* source = sources->source;
  const char* other = sources->other;
  const bool hasOther = sources->hasOther;
  bool stripped = false;
  const std::string_view plain = stripRouterDataPrefix(subject, &stripped);
  // What is local to a host never leaves it, whoever hands it over (plain
  // ends where the subject does).
  if (isLocalOnlySubject(plain.data())) return;
  // Data entering here from its own network leaves only under a subject
  // that network exports.
  if (isLocalSlot(instance, arrival)) {
    const LocalNetwork* lan = localNetworkOf(instance, arrival);
    if (lan != nullptr && lan->networkNode == source && !subjectExported(*lan, plain)) {
      ++instance->dataDrops.notExported;
      return;
    }
  }
  const SourceChoice choice =
      chooseSources(static_cast<int>(arrival), firstHopToward(instance, source), hasOther,
                    hasOther ? firstHopToward(instance, other) : -1);
  if (choice == SourceChoice::kDrop) {
    ++instance->dataDrops.reversePath;
    return;
  }
  std::vector<zoxqm_u32> slots;
  slots.swap(tScratch);
  slots.clear();
  const DataInterest interest = gInterest.load();
  const DataInterest ask = interest != nullptr ? interest : subscribedSlots;
  const auto interested = [&](std::string_view subjectOf, std::vector<zoxqm_u32>* out) {
    ask(instance, subjectOf, choice == SourceChoice::kOther ? other : source, out);
    if (choice == SourceChoice::kBoth) ask(instance, subjectOf, other, out);
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    out->erase(
        std::remove_if(out->begin(), out->end(),
                       [&](zoxqm_u32 k) { return k == arrival || !slotTakesData(instance, k); }),
        out->end());
  };
  interested(plain, &slots);
  // A border router's copy may also name a second subject (a zone's
  // border routers): slots interested through it take that copy instead.
  char second[kTextBuffer];
  std::vector<zoxqm_u32> bySecond;
  if (envelopeSubject(message, "sub2", second) != SubjectFieldType::kNone && second[0] != '\0') {
    interested(second, &bySecond);
    if (!bySecond.empty() || !slots.empty()) {
      if (isLocalSlot(instance, arrival)) logData(instance, plain.data(), true, arrival);
      SecondSubject how;
      how.plain = plain;
      how.second = second;
      how.stripped = stripped;
      how.newSource = choice == SourceChoice::kOther ? other : nullptr;
      how.dropOther = hasOther && choice != SourceChoice::kBoth;
      forwardUnderSecondSubject(instance, message, how, slots, bySecond);
      slots.swap(tScratch);
      return;
    }
  }
  if (slots.empty()) {
    unwanted(instance, plain, choice == SourceChoice::kOther ? other : source,
             choice == SourceChoice::kBoth ? other : nullptr);
  } else {
    if (isLocalSlot(instance, arrival)) logData(instance, plain.data(), true, arrival);
    // Changed only when something in it changes; else the message itself
    // goes on with a reference per link.
    zoxqmMsg out = message;
    bool own = false;
    const bool dropOther = hasOther && choice == SourceChoice::kSource;
    if (stripped || choice == SourceChoice::kOther || dropOther) {
      if ((out = ownCopy(message)) == nullptr) {
        slots.swap(tScratch);
        return;
      }
      own = true;
      zoxqm_status s = ZOXQM_OK;
      // plain is the tail of `subject`, so it ends where the subject does.
      if (stripped) s = zoxqmMsg_SetSendSubject(out, plain.data());
      if (s == ZOXQM_OK && choice == SourceChoice::kOther) s = setEnvelopeString(out, "src", other);
      if (s == ZOXQM_OK && hasOther && choice != SourceChoice::kBoth)
        s = _zoxqmMsg_RemoveEnvelopeField(out, "osrc");
      if (s != ZOXQM_OK) {
        routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
        _zoxqmMsg_Release(out);
        slots.swap(tScratch);
        return;
      }
    }
    // Routers older than 7.3 do not read osrc: each source goes as its
    // own message.
    zoxqmMsg bySource = nullptr, byOther = nullptr;
    for (zoxqm_u32 k : slots) {
      const bool split = choice == SourceChoice::kBoth && !isLocalSlot(instance, k) &&
                         instance->slots[k].olderThan73;
      if (!split) {
        sendData(instance, k, out);
        continue;
      }
      if (bySource == nullptr && (bySource = ownCopy(out)) != nullptr &&
          _zoxqmMsg_RemoveEnvelopeField(bySource, "osrc") == ZOXQM_OK &&
          (byOther = ownCopy(bySource)) != nullptr &&
          setEnvelopeString(byOther, "src", other) != ZOXQM_OK) {
        _zoxqmMsg_Release(byOther);
        byOther = nullptr;
      }
      if (bySource != nullptr) sendData(instance, k, bySource);
      if (byOther != nullptr) sendData(instance, k, byOther);
    }
    if (bySource != nullptr) _zoxqmMsg_Release(bySource);
    if (byOther != nullptr) _zoxqmMsg_Release(byOther);
    if (own) _zoxqmMsg_Release(out);
  }
  slots.swap(tScratch);
}

void forwardRoutedInbox(RouterInstance* instance, zoxqm_u32 arrival, std::string_view destination,
                        zoxqmMsg message, bool fromLocalNetwork) {
  // A border router's own internal interface.
  if (arrival != 1 && brIsOwnBproto(instance, destination)) {
    if (slotTakesData(instance, 1)) sendData(instance, 1, message);
    return;
  }
  // One of this instance's own local networks.
  for (zoxqm_u32 k = 1; k < instance->slots.size(); ++k) {
    if (k == arrival || !isLocalSlot(instance, k) || instance->slots[k].lanName != destination)
      continue;
    if (slotTakesData(instance, k)) sendData(instance, k, message);
    return;
  }
  LinkStateDb& ls = linkState(instance);
  auto it = ls.lanIndex.find(destination);
  if (it == ls.lanIndex.end() || static_cast<size_t>(it->second) >= ls.lanRoutes.size()) {
    ++instance->dataDrops.noRoute;
    return;
  }
  const LanRoute route = ls.lanRoutes[static_cast<size_t>(it->second)];
  if (route.slot <= 0 || route.cost >= kCostDown) {
    ++instance->dataDrops.noRoute;
    return;
  }
  const auto k = static_cast<zoxqm_u32>(route.slot);
  if ((k == arrival && !fromLocalNetwork) || !slotTakesData(instance, k)) return;
  if (!isLocalSlot(instance, k)) {
    sendData(instance, k, message);
    return;
  }
  // Through a peer router on that local network: its daemon delivers the
  // inbox to that router.
  if (route.peer == 0 || route.peer == 0xFFFFFFFFu) return;
  char subject[kTextBuffer];
  if (!sendSubjectOf(message, subject)) return;
  const char* rest = strchr(subject + 7, '.');
  if (rest == nullptr) return;
  char peered[kTextBuffer + 16];
  snprintf(peered, sizeof peered, "_INBOX.%08lX%s", static_cast<unsigned long>(ntohl(route.peer)),
           rest);
  zoxqmMsg copy = ownCopy(message);
  if (copy == nullptr) return;
  const zoxqm_status s = zoxqmMsg_SetSendSubject(copy, peered);
  if (s == ZOXQM_OK)
    sendData(instance, k, copy);
  else
    routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  _zoxqmMsg_Release(copy);
}

void localNetworkData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  char subject[kTextBuffer];
  if (!sendSubjectOf(message, subject) || isProtocolSubject(subject)) return;
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  RoutedInbox routed;
  if (isInbox(subject) && parseRoutedInbox(subject, &routed) != RoutedForm::kRouted) {
    ++instance->dataDrops.badInbox;
    return;
  }
  DataSources sources;
  if (!stampSource(message, lan->networkNode.c_str(), &sources)) {
    ++instance->dataDrops.unstamped;
    return;
  }
  if (!isInbox(subject)) {
    forwardData(instance, slot, message, &sources);
    return;
  }
  logData(instance, subject, true, slot);
  forwardRoutedInbox(instance, slot, routed.destination, message, true);
}

void neighborData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  DataSources sources;
  if (!countNeighborHop(message, &sources)) {
    ++instance->dataDrops.hopLimit;
    return;
  }
  char subject[kTextBuffer];
  if (!sendSubjectOf(message, subject)) return;
  logData(instance, subject, true, slot);
  if (!isInbox(subject)) {
    forwardData(instance, slot, message, &sources);
    return;
  }
  RoutedInbox routed;
  if (parseRoutedInbox(subject, &routed) != RoutedForm::kRouted) {
    ++instance->dataDrops.badInbox;
    return;
  }
  forwardRoutedInbox(instance, slot, routed.destination, message, false);
}

namespace {

// The envelope's reply and certified-messaging fields, rewritten in one
// edit of the envelope; `ok` false when the message must not go.
struct ReplyEdit {
  const InboxTarget* target;
  bool ok = true;
};

zoxqm_status rewriteRepliesInEnvelope(zoxqmMsg message, void* closure) {
  auto* e = static_cast<ReplyEdit*>(closure);
  const InboxTarget& target = *e->target;
  char source[kTextBuffer];
  std::string_view origin;
  if (envelopeText(message, "src", source)) {
    const char* slash = strchr(source, '/');
    if (slash != nullptr) origin = slash + 1;
  }
  if (!origin.empty())
    for (const char* field : {"return", "cmret", "cmlsub"})
      if (!rewriteReplyField(message, field, target, origin)) {
        e->ok = false;
        return ZOXQM_OK;
      }
  char out[kRoutedSubjectBuffer];
  char current[kTextBuffer];
  const SubjectFieldType cmssub = envelopeSubject(message, "cmssub", current);
  if (cmssub != SubjectFieldType::kNone) {
    const InboxRewrite r = unrouteSubject(target.name, current, out);
    // Un-routed is shorter: it always fits its type.
    zoxqm_status s = ZOXQM_OK;
    if (r == InboxRewrite::kBad ||
        (r == InboxRewrite::kRewritten && !setEnvelopeSubject(message, "cmssub", cmssub, out, &s)))
      e->ok = false;
  }
  return ZOXQM_OK;
}

}  // namespace

bool rewriteForLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return false;
  const std::string& name = instance->slots[slot].lanName;
  PeerLookup look{instance, slot, {}};
  InboxTarget target;
  target.name = name;
  target.inboxPart = lan->routedInboxPart;
  target.peerFor = peerForDestination;
  target.context = &look;
  ReplyEdit edit{&target};
  if (_zoxqmMsg_EditEnvelope(message, rewriteRepliesInEnvelope, &edit) != ZOXQM_OK || !edit.ok)
    return false;
  char out[kRoutedSubjectBuffer];
  char current[kTextBuffer];
  if (!sendSubjectOf(message, current)) return false;
  switch (unrouteSubject(name, current, out)) {
    case InboxRewrite::kBad:
      return false;
    case InboxRewrite::kRewritten:
      if (zoxqmMsg_SetSendSubject(message, out) != ZOXQM_OK) return false;
      memcpy(current, out, strlen(out) + 1);
      break;
    case InboxRewrite::kUnchanged:
      break;
  }
  char prefixed[kTextBuffer];
  switch (publishSubject(*lan, current, prefixed, sizeof prefixed)) {
    case PublishAs::kPlain:
      return true;
    case PublishAs::kPrefixed:
      return zoxqmMsg_SetSendSubject(message, prefixed) == ZOXQM_OK;
    case PublishAs::kTooLong:
      return false;
  }
  return false;
}

void sendDataOnLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  if (localNetworkOf(instance, slot) == nullptr) return;
  zoxqmMsg copy = ownCopy(message);
  if (copy == nullptr) return;
  if (rewriteForLocalNetwork(instance, slot, copy)) {
    const LocalSendObserver observer = localSendObserver();
    if (observer != nullptr) observer(instance, slot, copy);
    const zoxqmTransport transport = instance->slots[slot].dataTransport;
    if (brEnqueue(instance, slot, copy)) {
      // The border router's internal interface: handled at the entry's end.
    } else if (transport != 0) {
      // The router's own: the daemon does not hand it back to this
      // router's hidden transports. Its envelope goes as it is, router
      // fields included (a send would otherwise keep only the subjects).
      copy->marked = 1;
      _zoxqmMsg_ClearEnvelopeCheck(copy);
      (void)zoxqmTransport_Send(transport, copy);
    }
  }
  _zoxqmMsg_Release(copy);
}
