// The bridge's VTQ-to-daemon side and its request/reply records.
//
// Inbox subscribers (daemon reply subject -> VTQ inbox) are made on the
// publishing thread and reached from the dispatcher through an id: a
// callback looks its record up under the registry's lock and holds a
// reference while it runs, and an eviction takes the id out before it
// closes the subscriber, so a reply racing the eviction finds nothing
// (counted as lost) instead of freed memory. Inbox kits (a reply subject
// "_INBOX.F.<x>" -> the VTQ inbox) are shared records in their cache.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "libqm/containers/dpa.h"
#include "libqmadapter/adapter_config.h"
#include "zoxqm/types.h"

// Slots of each request/reply cache.
constexpr size_t kInboxCacheSlots = 100000;

// Makes and frees the two caches (at adapter start and stop); false out of
// memory. The stop closes the inbox subscribers still cached.
bool _zoxqmVTQR_CreateCaches(size_t slots = kInboxCacheSlots);
void _zoxqmVTQR_DestroyCaches(zoxEx ex);
// The VTQ inbox answering `replySubject` (a daemon reply subject) on the
// endpoint, its inbox subscriber made on first use: ZOXQM_OK with *inbox
// (the subscriber's, valid while it is cached on this thread), or
// ZOXQM_NO_MEMORY when the subscriber cannot be made.
zoxqm_status _zoxqmVTQR_GetInboxSubscriber(zoxqm_ipport16 port, const char* replySubject,
                                           const std::string& endpoint, zoxInbox* inbox, zoxEx ex);
// The kit of a daemon reply subject "_INBOX.F.<x>" (empty: none): the
// VTQ inbox to answer, the endpoint it came on and its fromVTQ record.
struct InboxKit;
std::shared_ptr<InboxKit> _zoxqmVTQR_FindKit(const char* subject);
const VTQRec* _zoxqmVTQR_KitRecord(const InboxKit& kit);
const std::string& _zoxqmVTQR_KitEndpoint(const InboxKit& kit);
zoxInbox _zoxqmVTQR_KitInbox(const InboxKit& kit);
// The reply subject of a VTQ request: "_INBOX.F.<inbox text>" for a short
// text that is a subject token, else "_INBOX.F.K<16 hex digits>" (a text
// of that key shape itself gets a key too, and an inbox keeps its key
// while its kit is cached); its kit recorded, and set as the message's
// reply subject. False drops the message.
bool _zoxqmVTQR_SetReplyInbox(AdapterConfig* config, const VTQRec* record, zoxMessage vtq,
                              const std::string& endpoint, zoxqmMsg m, zoxEx ex);
// Evictions of each cache, and replies that came for an evicted inbox
// subscriber.
zoxqm_u64 _zoxqmVTQR_SubscriberEvictions();
zoxqm_u64 _zoxqmVTQR_KitEvictions();
zoxqm_u64 _zoxqmVTQR_LostReplies();

// True when text[0, length) may be a literal subject token: not empty, no
// '.', '*', '>' or control byte; a first token may not begin with '_'.
bool _zoxqmVTQ_IsSubjectToken(const char* text, size_t length, bool first);
// The send subject from the record's assembleSubject fields (logged and
// false when it cannot be made).
bool _zoxqmVTQ_AssembleSubject(const VTQRec* record, zoxMessage vtq, std::string* subject,
                               zoxEx ex);
// Every convertible field of the VTQ message into m.
zoxqm_status _zoxqmVTQ_AddFields(const VTQRec* record, zoxMessage vtq, zoxqmMsg m, zoxEx ex);
// The daemon message of a VTQ message, or NULL (dropped, logged).
zoxqmMsg _zoxqmVTQ_ToQm(AdapterConfig* config, zoxMessage vtq, const std::string& endpoint,
                        bool replyMode, zoxEx ex);
// The from-bridge and local-only marks and the service port.
void _zoxqmVTQ_Mark(zoxqmMsg m, zoxqm_ipport16 port);
// Hands the list to the local clients of the service (its point-to-point
// network with `inbox`, else its listen network); releases and empties it.
void deliverBridgedMessages(zoxqm_ipport16 port, _zoxqmDpa list, bool inbox);
// Where the daemon message of one VTQ message goes: the service, the
// endpoint it came on, and for a reply the daemon reply subject to send it
// to (null: its subject is assembled from its fields).
struct BridgedTarget {
  zoxqm_ipport16 port = 0;
  const std::string* endpoint = nullptr;
  const std::string* replySubject = nullptr;
};
// Converts a batch of the dispatcher and delivers each run of one closure
// together; `resolve` gives a closure's target (false drops the message).
// `inbox` marks replies, which go to the service's point-to-point network.
void _zoxqmVTQ_Dispatch(int32_t count, zoxMessage* messages, void** closures, bool inbox,
                        const std::function<bool(void* closure, BridgedTarget* target)>& resolve);
// The dispatcher's callbacks: endpoint subscribers, inbox subscribers.
void _onVtqMessage(int32_t count, zoxMessage* messages, void** closures);
void _onVtqInboxMessage(int32_t count, zoxMessage* messages, void** closures);
