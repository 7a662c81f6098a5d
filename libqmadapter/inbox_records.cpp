// Request/reply across the bridge: the inbox subscribers that carry VTQ
// replies back to daemon reply subjects, and the inbox kits that carry
// daemon replies back to VTQ inboxes.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqmadapter/adapter.h"
#include "libqmadapter/lru_cache.h"
#include "libqmadapter/vtq_receive.h"
#include "qmd/core/distribution.h"
#include "qmd/log/log_limit.h"
#include "zoxqm/msg.h"

// One inbox subscriber of a daemon reply subject on one endpoint.
struct InboxSubscriberRec {
  zoxqm_u64 id = 0;
  zoxqm_ipport16 port = 0;
  std::string replySubject;
  std::string endpointName;
  zoxSubscriber subscriber = nullptr;
};

// What the inbox subscriber cache holds per reply subject: its subscribers
// by endpoint. Changed only on the publishing thread.
struct InboxHolder {
  std::vector<std::shared_ptr<InboxSubscriberRec>> subscribers;
};

struct InboxKit {
  std::string endpointName;
  std::string inboxText;  // the whole text, to tell kits apart
  std::string subject;    // the daemon reply subject it is cached under
  zoxInbox inbox = nullptr;
  const VTQRec* record = nullptr;
  ~InboxKit() {
    if (inbox == nullptr) return;
    zoxEx ex = zoxEx_Create();
    zoxInbox_Destroy(ex, inbox);
    zoxEx_Destroy(ex);
  }
};

namespace {

_zoxLRUCache gSubscribers = nullptr;  // reply subject -> InboxHolder
_zoxLRUCache gKits = nullptr;         // "_INBOX.F.<x>" -> InboxKit
// Keyed inbox text (see textKey) -> its kit: the same inbox keeps its key
// while that kit is cached instead of taking a new one per request.
_zoxLRUCache gKeyedTexts = nullptr;
std::mutex gRegistryLock;
std::unordered_map<zoxqm_u64, std::shared_ptr<InboxSubscriberRec>> gRegistry;
std::atomic<zoxqm_u64> gNextId{1};
std::atomic<zoxqm_u64> gNextKitKey{1};
std::atomic<zoxqm_u64> gLostReplies{0};
LogLimiter gEvictionLog(2, std::chrono::seconds(60));

void closeSubscriber(InboxSubscriberRec* r, zoxEx ex) {
  {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    gRegistry.erase(r->id);
  }
  if (r->subscriber == nullptr) return;
  zoxEx_Clear(ex);
  (void)zoxEventQueue_RemoveSubscriber(ex, _zoxqmAdapter_Events(), r->subscriber);
  zoxEx_Clear(ex);
  zoxSubscriber_Close(ex, r->subscriber);
  r->subscriber = nullptr;
}

void evictHolder(LruValue value, bool logged) {
  InboxHolder* h = static_cast<InboxHolder*>(value.get());
  zoxEx ex = zoxEx_Create();
  for (auto& r : h->subscribers) closeSubscriber(r.get(), ex);
  zoxEx_Destroy(ex);
  if (logged)
    gEvictionLog.log("inbox subscribers", "VTQ inbox subscribers evicted: %zu.",
                     _zoxLRUCache_Evictions(gSubscribers));
}

bool failed(zoxEx ex) { return zoxEx_GetErrorCode(ex) != 0; }

// True for the text of a generated key, "K" and 16 lower-case hex digits:
// an inbox text of that shape must not become a reply subject as it is,
// or it would land on the subject of another inbox's key.
bool looksLikeKey(const char* text, size_t length) {
  if (length != 17 || text[0] != 'K') return false;
  for (size_t i = 1; i < length; ++i)
    if ((text[i] < '0' || text[i] > '9') && (text[i] < 'a' || text[i] > 'f')) return false;
  return true;
}

// The cache key of an inbox text: the text itself while the cache keeps it
// whole, else its head and a hash of the whole (the entry's kit holds the
// whole text, which a look-up compares).
std::string textKey(const char* text, size_t length) {
  if (length <= kLruKeyMax) return std::string(text, length);
  char hash[24];
  snprintf(hash, sizeof hash, "#%016zx", std::hash<std::string_view>{}({text, length}));
  return std::string(text, kLruKeyMax - strlen(hash)) + hash;
}

}  // namespace

bool _zoxqmVTQR_CreateCaches(size_t slots) {
  gSubscribers = _zoxLRUCache_CreateEx(slots, [](LruValue v) { evictHolder(std::move(v), true); });
  gKits = _zoxLRUCache_CreateEx(slots, [](LruValue) {
    gEvictionLog.log("inbox kits", "VTQ inbox kits evicted: %zu.", _zoxLRUCache_Evictions(gKits));
  });
  gKeyedTexts = _zoxLRUCache_CreateEx(slots, [](LruValue) {});
  return gSubscribers != nullptr && gKits != nullptr && gKeyedTexts != nullptr;
}

void _zoxqmVTQR_DestroyCaches(zoxEx) {
  if (gSubscribers != nullptr) {
    _zoxLRUCache_Destroy(gSubscribers, false);
    gSubscribers = nullptr;
  }
  if (gKits != nullptr) _zoxLRUCache_Destroy(gKits, false);
  gKits = nullptr;
  if (gKeyedTexts != nullptr) _zoxLRUCache_Destroy(gKeyedTexts, false);
  gKeyedTexts = nullptr;
  // What was still cached: the subscribers close with the realm
  // connection; their records go now.
  std::lock_guard<std::mutex> hold(gRegistryLock);
  gRegistry.clear();
}

zoxqm_status _zoxqmVTQR_GetInboxSubscriber(zoxqm_ipport16 port, const char* replySubject,
                                           const std::string& endpoint, zoxInbox* inbox, zoxEx ex) {
  *inbox = nullptr;
  std::shared_ptr<InboxHolder> holder =
      std::static_pointer_cast<InboxHolder>(_zoxLRUCache_GetEntry(gSubscribers, replySubject));
  if (holder != nullptr)
    for (auto& r : holder->subscribers)
      if (r->endpointName == endpoint) {
        *inbox = zoxSubscriber_GetInbox(ex, r->subscriber);
        return *inbox != nullptr && !failed(ex) ? ZOXQM_OK : ZOXQM_NOT_FOUND;
      }
  // A subscriber of its own for each endpoint a request of this reply
  // subject goes out on: the reply comes back through the endpoint that
  // carried the request.
  auto r = std::make_shared<InboxSubscriberRec>();
  r->id = gNextId.fetch_add(1);
  r->port = port;
  r->replySubject = replySubject;
  r->endpointName = endpoint;
  zoxEx_Clear(ex);
  r->subscriber =
      zoxSubscriber_CreateOnInbox(ex, _zoxqmAdapter_Config()->realmConnection, endpoint.c_str());
  if (r->subscriber == nullptr || failed(ex)) {
    zoxEx_Clear(ex);
    return ZOXQM_NO_MEMORY;
  }
  {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    gRegistry[r->id] = r;
  }
  void* closure = reinterpret_cast<void*>(static_cast<uintptr_t>(r->id));
  zoxInbox found = nullptr;
  if (zoxEventQueue_AddSubscriber(ex, _zoxqmAdapter_Events(), r->subscriber, _onVtqInboxMessage,
                                  closure) &&
      !failed(ex))
    found = zoxSubscriber_GetInbox(ex, r->subscriber);
  if (found == nullptr || failed(ex)) {
    closeSubscriber(r.get(), ex);
    zoxEx_Clear(ex);
    return ZOXQM_NO_MEMORY;
  }
  if (holder != nullptr) {
    holder->subscribers.push_back(r);
  } else {
    holder = std::make_shared<InboxHolder>();
    holder->subscribers.push_back(r);
    if (!_zoxLRUCache_AddEntry(gSubscribers, replySubject, holder)) {
      closeSubscriber(r.get(), ex);
      return ZOXQM_NO_MEMORY;
    }
  }
  *inbox = found;
  return ZOXQM_OK;
}

std::shared_ptr<InboxKit> _zoxqmVTQR_FindKit(const char* subject) {
  return std::static_pointer_cast<InboxKit>(_zoxLRUCache_GetEntry(gKits, subject));
}
const VTQRec* _zoxqmVTQR_KitRecord(const InboxKit& kit) { return kit.record; }
const std::string& _zoxqmVTQR_KitEndpoint(const InboxKit& kit) { return kit.endpointName; }
zoxInbox _zoxqmVTQR_KitInbox(const InboxKit& kit) { return kit.inbox; }

bool _zoxqmVTQR_SetReplyInbox(AdapterConfig*, const VTQRec* record, zoxMessage vtq,
                              const std::string& endpoint, zoxqmMsg m, zoxEx ex) {
  zoxEx_Clear(ex);
  zoxInbox inbox = zoxMessage_GetInbox(ex, vtq, record->replyFieldName.c_str());
  if (inbox == nullptr || failed(ex)) {
    // Not a request: no inbox to answer.
    zoxEx_Clear(ex);
    return true;
  }
  char text[1024];
  if (!zoxInbox_ToString(ex, inbox, text, sizeof text) || failed(ex)) return false;
  const size_t length = strlen(text);
  // A text cut by the buffer may be the head of several inboxes: it never
  // names a subject or finds a kit, and its request gets a key of its own.
  const bool whole = length + 1 < sizeof text;
  // The inbox text is the reply subject's last token when it can be one
  // and is not shaped like a key; any other (long, holding '.' and the
  // like, or key-shaped) gets a key, "K" and 16 hex digits from a counter,
  // which it keeps while its kit is cached. Two inboxes never share a
  // reply subject.
  std::shared_ptr<InboxKit> kit;
  std::string subject;
  const bool keyed =
      length > 127 || !_zoxqmVTQ_IsSubjectToken(text, length, false) || looksLikeKey(text, length);
  const std::string textCacheKey = keyed && whole ? textKey(text, length) : std::string();
  if (!keyed) {
    subject = "_INBOX.F.";
    subject.append(text, length);
    kit = _zoxqmVTQR_FindKit(subject.c_str());
  } else if (whole) {
    kit = std::static_pointer_cast<InboxKit>(_zoxLRUCache_GetEntry(gKeyedTexts, textCacheKey));
    // Its key only while the kit is still the one cached under it.
    if (kit != nullptr &&
        (kit->inboxText != text || _zoxqmVTQR_FindKit(kit->subject.c_str()) != kit))
      kit = nullptr;
    if (kit != nullptr) subject = kit->subject;
  }
  if (subject.empty()) {
    char key[24];
    snprintf(key, sizeof key, "K%016" PRIx64, gNextKitKey.fetch_add(1));
    subject = std::string("_INBOX.F.") + key;
  }
  if (kit == nullptr || kit->inboxText != text || kit->endpointName != endpoint ||
      kit->record != record) {
    kit = std::make_shared<InboxKit>();
    kit->endpointName = endpoint;
    kit->inboxText = text;
    kit->subject = subject;
    kit->record = record;
    kit->inbox = zoxInbox_Copy(ex, inbox);
    if (kit->inbox == nullptr || failed(ex) || !_zoxLRUCache_AddEntry(gKits, subject, kit) ||
        (!textCacheKey.empty() && !_zoxLRUCache_AddEntry(gKeyedTexts, textCacheKey, kit)))
      return false;
  }
  return zoxqmMsg_SetReplySubject(m, subject.c_str()) == ZOXQM_OK;
}

zoxqm_u64 _zoxqmVTQR_SubscriberEvictions() { return _zoxLRUCache_Evictions(gSubscribers); }
zoxqm_u64 _zoxqmVTQR_KitEvictions() { return _zoxLRUCache_Evictions(gKits); }
zoxqm_u64 _zoxqmVTQR_LostReplies() { return gLostReplies.load(); }

void _onVtqInboxMessage(int32_t count, zoxMessage* messages, void** closures) {
  std::shared_ptr<InboxSubscriberRec> held;  // the record of the message in hand
  _zoxqmVTQ_Dispatch(count, messages, closures, true, [&](void* closure, BridgedTarget* target) {
    const zoxqm_u64 id = reinterpret_cast<uintptr_t>(closure);
    {
      std::lock_guard<std::mutex> hold(gRegistryLock);
      auto it = gRegistry.find(id);
      held = it != gRegistry.end() ? it->second : nullptr;
    }
    if (held == nullptr) {
      // Its subscriber was evicted while the reply was on its way.
      gLostReplies.fetch_add(1);
      return false;
    }
    target->port = held->port;
    target->endpoint = &held->endpointName;
    target->replySubject = &held->replySubject;
    return true;
  });
}
