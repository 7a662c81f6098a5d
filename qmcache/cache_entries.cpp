// The cache's entries: configured and learned subjects, their listeners,
// updates (replace or merge) and the answers to listen-start and snapshot
// requests.
#include <stdio.h>
#include <string.h>

#include <new>
#include <set>

#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmcache/cache.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

// Listener closures: the configured subject's text, kept for the life of
// the process so that a callback or completion never sees it freed.
std::set<std::string> gClosureNames;

// A set does not move its strings when others are added, so the pointer stays valid, and the same
// subject gives the same pointer again. The set has no lock of its own: call with gCache.mu held.
const char* closureName(const std::string& subject) {
  return gClosureNames.insert(subject).first->c_str();
}

bool isInbox(const std::array<zoxqm_u8, 256>& wire) {
  // The first element must equal the word exactly; one that merely begins with it does not count.
  return wire[2] != 0 && strcmp(reinterpret_cast<const char*>(wire.data() + 4), "_INBOX") == 0;
}

// Every subject that `subject` matches is matched by `pattern`.
bool matches(const std::array<zoxqm_u8, 256>& subject, const std::array<zoxqm_u8, 256>& pattern) {
  // The order of the arguments matters: a.b is contained by a.>, but a.> is not contained by a.b.
  return _zoxqmSubject_IsContainedBy(subject.data(), pattern.data()) == 1;
}

bool belongsTo(const CacheEntry* candidate, const CacheEntry* owner) {
  return candidate == owner || (!candidate->configured && candidate->parent == owner);
}

bool running() { return gCache.transport != 0 && !gCache.idle; }

// The first configured entry whose subject covers the learned subject.
CacheEntry* configuredCover(const CacheEntry* learned) {
  // The map is ordered by text, so the first cover is the first in that order and not the most
  // exact: for a.b, the pattern a.* is found before a.>.
  for (auto& [name, e] : gCache.entries)
    if (e->configured && e.get() != learned && matches(learned->wire, e->wire)) return e.get();
  return nullptr;
}

// A null or zero-sized buffer means the caller wants no text. Longer text is cut off and still
// terminated.
void setError(char* errBuf, size_t size, const char* text, const char* subject) {
  if (errBuf != nullptr && size != 0) snprintf(errBuf, size, "%s%s", text, subject);
}

// Frees the message held in memory, if there is one. The entry itself, its map place and its
// record stay.
void releaseEntry(CacheEntry* entry) {
  if (entry->message != nullptr) zoxqmMsg_Destroy(entry->message);
  entry->message = nullptr;
}

// Listener completions: the slot whose listener is gone.
CacheListener* completedSlot(const char* subject, zoxqmEvent event, CacheEntry** entry) {
  *entry = cacheFindEntry(subject);
  if (*entry == nullptr) return nullptr;
  // Compared by id, as the subject may have been given new listeners since. Id 0 marks a free slot
  // and must not match.
  for (CacheListener& l : (*entry)->listeners)
    if (l.id == event && l.id != 0) return &l;
  return nullptr;
}

// Slots that were never opened have nothing pending, so an entry without listeners counts as done.
bool listenersDone(const CacheEntry* entry) {
  for (const CacheListener& l : entry->listeners)
    if (l.pending != 0) return false;
  return true;
}

// Runs when a listener is finally gone. In a removal, the completion that brings the last slot to
// zero also removes the entry, so entry must not be used after that call.
void onListenerDestroyed(zoxqmEvent event, void* closure) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  CacheEntry* entry = nullptr;
  CacheListener* slot = completedSlot(static_cast<const char*>(closure), event, &entry);
  if (slot == nullptr) return;
  if (slot->pending > 0 && --slot->pending == 0) {
    slot->active = false;
    slot->id = 0;
  }
  // The recursive mutex lets a completion run inside zoxqmEvent_DestroyEx on the same thread. The
  // destroying flag then keeps the entry alive, since cacheDestroyEntryListeners is still walking
  // its slots and removes it itself afterwards.
  if (entry->removing && !entry->destroying && listenersDone(entry)) cacheRemoveEntry(entry);
}

}  // namespace

bool cacheSubjectWire(const char* text, std::array<zoxqm_u8, 256>* wire) {
  // 254 characters and the terminating NUL fill the 255 bytes a subject has in its store record.
  if (text == nullptr || strlen(text) > kSubjectTextLimit) return false;
  return _zoxqmSubject_InitFromString(wire->data(), static_cast<zoxqm_i32>(wire->size()), text) > 0;
}

// Looks for the exact text; wildcards are not matched. It takes no lock: hold gCache.mu for the
// call and for as long as the pointer is used.
CacheEntry* cacheFindEntry(const std::string& subject) {
  auto found = gCache.entries.find(subject);
  return found == gCache.entries.end() ? nullptr : found->second.get();
}

// A learned entry is only given its parent, or keeps the one it has if nothing covers it. A
// configured one gets its three listeners, and its slots must be free at that point, because a new
// id overwrites the old one without destroying it.
void cacheLinkEntry(CacheEntry* entry) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  if (!entry->configured) {
    if (CacheEntry* cover = configuredCover(entry)) entry->parent = cover;
    return;
  }
  // Without a transport there is nothing to listen on; cacheLinkAll can open the listeners later.
  if (gCache.transport == 0) return;
  const char* closure = closureName(entry->subject);
  struct Step {
    CacheSlot slot;
    zoxqmQueue queue;
    std::string subject;
    zoxqmEventCallback callback;
  };
  // For a.b these listen to a.b, _QM.INFO.SYSTEM.LISTEN.START.a.b and _SNAP.a.b. Updates and
  // requests use separate queues, so answering a request does not hold up the update queue.
  const Step steps[] = {
      {kDataSlot, gCache.updateQueue, entry->subject, cacheOnUpdate},
      {kListenStartSlot, gCache.requestQueue, kListenStartPrefix + entry->subject, cacheOnRequest},
      {kSnapshotSlot, gCache.requestQueue, kSnapshotPrefix + entry->subject, cacheOnRequest},
  };
  for (const Step& step : steps) {
    zoxqmEvent id = 0;
    const zoxqm_status s = zoxqmEvent_CreateListener(
        &id, step.queue, step.callback, gCache.transport, step.subject.c_str(), closure);
    // The remaining listeners are not tried, and those already opened stay in their slots.
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Error: %s listening to %s", zoxqmStatus_GetText(s), step.subject.c_str());
      return;
    }
    // One completion is owed for the listener, hence pending 1. A message that arrives before the
    // id is stored does no harm: its callback waits for the mutex held here.
    entry->listeners[step.slot] = CacheListener{id, 1, true};
  }
}

void cacheLinkAll() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  // The order of the entries does not matter, because configuredCover looks at the configured flag
  // and the wire form, not at listeners. The mutex is recursive, so each call may take it again.
  for (auto& [name, e] : gCache.entries) cacheLinkEntry(e.get());
}

// With remove true the entry may be gone on return, so callers must not use it afterwards. With
// remove false it stays, with free slots that cacheLinkEntry can fill again.
void cacheDestroyEntryListeners(CacheEntry* entry, bool remove) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  entry->removing = remove;
  entry->destroying = true;
  for (CacheListener& l : entry->listeners) {
    if (l.id == 0) continue;
    // Set before the listener is destroyed, so messages already queued for it are dropped by the
    // callbacks.
    l.active = false;
    const zoxqmEvent id = l.id;
    if (!remove) {
      // Going idle: the slot is free at once; the completion finds nothing.
      l = CacheListener{};
    }
    (void)zoxqmEvent_DestroyEx(id, onListenerDestroyed);  // a gone id has nothing to wait for
  }
  entry->destroying = false;
  // Covers an entry that had no open listeners and one whose completions all ran inside the loop.
  // Otherwise the last completion removes it.
  if (remove && listenersDone(entry)) cacheRemoveEntry(entry);
}

// Changes stored in place: {a=1, b=2} with the update {b=3, c=4} becomes {a=1, b=3, c=4}. After a
// failure stored may be half merged, so the caller has to throw it away.
zoxqm_status cacheMergeFields(const char* subject, zoxqmMsg update, zoxqmMsg stored) {
  zoxqm_u32 count = 0;
  zoxqm_status s = zoxqmMsg_GetNumFields(update, &count);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to get the number of fields in incoming message for %s (%s).", subject,
                  zoxqmStatus_GetText(s));
    return s;
  }
  for (zoxqm_u32 i = 0; i < count && s == ZOXQM_OK; ++i) {
    zoxqmMsgField field;
    s = zoxqmMsg_GetFieldByIndex(update, &field, i);
    if (s != ZOXQM_OK) break;
    // A field without a name cannot be matched to an old one, so each update adds it again.
    if (field.name == nullptr) {
      s = zoxqmMsg_AddField(stored, &field);
      continue;
    }
    zoxqmMsgField old;
    const zoxqm_status found = zoxqmMsg_GetFieldEx(stored, field.name, &old, 0);
    // With deepMerge, a stored p={x=1, y=2} and an update p={y=5} give p={x=1, y=5}. Without it,
    // or if either side is not a message, the new field replaces the old one whole and x is lost.
    if (field.type == ZOXQMMSG_TYPE_MSG && found == ZOXQM_OK && gCache.deepMerge &&
        old.type == ZOXQMMSG_TYPE_MSG) {
      zoxqmMsg inner = nullptr;
      // The nested message is merged in a copy and written back only if that worked, so a failure
      // inside leaves the old nested value in place.
      s = zoxqmMsg_CreateCopy(old.data.msg, &inner);
      if (s == ZOXQM_OK) s = cacheMergeFields(subject, field.data.msg, inner);
      if (s == ZOXQM_OK) s = zoxqmMsg_UpdateMsgEx(stored, field.name, inner, old.id);
      if (inner != nullptr) zoxqmMsg_Destroy(inner);
      continue;
    }
    // The old field is taken out first, or adding the new one would leave two of the same name.
    if (found == ZOXQM_OK) s = zoxqmMsg_RemoveFieldEx(stored, field.name, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddField(stored, &field);
  }
  if (s != ZOXQM_OK)
    _zoxqm_derror("Failed to merge entry for %s (%s).", subject, zoxqmStatus_GetText(s));
  return s;
}

// Needs no lock from the caller. The subject and size are worked out before the mutex is taken, to
// keep the time under it short.
void cacheApplyUpdate(const std::string& ownerSubject, const char* sendSubject, zoxqmMsg message) {
  std::array<zoxqm_u8, 256> wire{};
  if (!cacheSubjectWire(sendSubject, &wire)) {
    _zoxqm_derror("Failed to convert subject name (%s) to internal format", sendSubject);
    return;
  }
  if (isInbox(wire)) return;
  zoxqm_u32 updateSize = 0;
  if (zoxqmMsg_GetByteSize(message, &updateSize) != ZOXQM_OK) return;

  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  // Looked up again by name, because cacheOnUpdate has released the mutex since its own check.
  CacheEntry* owner = cacheFindEntry(ownerSubject);
  if (owner == nullptr) return;  // removed meanwhile
  CacheEntry* entry = cacheFindEntry(sendSubject);
  if (entry != nullptr) {
    if (!belongsTo(entry, owner)) return;  // a more exact configured subject keeps it
    // Merging needs a stored value with at least one field. A merge entry that is still empty
    // takes its first message whole, by the plain store below.
    if (entry->mode == 1 && entry->byteSize > kEmptyMessageSize) {
      // In merge mode an empty message leaves the value alone, while in replace mode it overwrites
      // the value with an empty one.
      if (updateSize <= kEmptyMessageSize) return;  // nothing to merge in
      zoxqmMsg merged = nullptr;
      // The merge works on a message of its own, so a failed merge leaves the entry as it was.
      if (!cacheReadEntry(entry, &merged, nullptr)) return;
      if (cacheMergeFields(entry->subject.c_str(), message, merged) == ZOXQM_OK)
        (void)cacheStoreEntry(entry, merged,
                              false);  // a failed write is logged and changes nothing
      zoxqmMsg_Destroy(merged);
      return;
    }
    (void)cacheStoreEntry(entry, message, false);  // a failed write is logged and changes nothing
    return;
  }
  auto learned = std::unique_ptr<CacheEntry>(new (std::nothrow) CacheEntry);
  if (!learned) {
    _zoxqm_derror("Unable to allocate space for a new message (%s).",
                  zoxqmStatus_GetText(ZOXQM_NO_MEMORY));
    return;
  }
  // The listener that first brings in a new subject becomes its owner. If a second wildcard
  // listener catches the same message, belongsTo refuses it, so the update is stored once.
  learned->parent = owner;
  learned->mode = owner->mode;
  learned->subject = sendSubject;
  learned->wire = wire;
  // Without its record the value would not outlive a restart: kept only
  // once written (in memory-only mode, once held).
  if (cacheStoreEntry(learned.get(), message, false) != ZOXQM_OK) {
    releaseEntry(learned.get());
    return;
  }
  const std::string key = learned->subject;
  gCache.entries.emplace(key, std::move(learned));
}

// The closure names the configured subject, which may be a pattern such as a.>, while the message
// carries the actual subject, such as a.b. Both are handed on to cacheApplyUpdate.
void cacheOnUpdate(zoxqmEvent event, zoxqmMsg message, void* closure) {
  const std::string owner = static_cast<const char*>(closure);
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    CacheEntry* entry = cacheFindEntry(owner);
    // A message may still be queued for a listener that was closed or replaced; it is accepted
    // only if its event is the one now in the slot.
    if (entry == nullptr || !entry->listeners[kDataSlot].active ||
        entry->listeners[kDataSlot].id != event)
      return;
  }
  const char* sendSubject = nullptr;
  const zoxqm_status s = zoxqmMsg_GetSendSubject(message, &sendSubject);
  if (s != ZOXQM_OK || sendSubject == nullptr) {
    _zoxqm_derror("Failed to get send subject for update(%s).", zoxqmStatus_GetText(s));
    return;
  }
  cacheApplyUpdate(owner, sendSubject, message);
}

std::vector<std::pair<std::string, zoxqmMsg>> cacheCollectReplies(const std::string& ownerSubject,
                                                                  const char* sendSubject,
                                                                  const char* listenerSubject) {
  std::vector<std::pair<std::string, zoxqmMsg>> replies;
  // sizeof counts the terminating NUL, so one is taken off: _SNAP. has 6 characters, and _SNAP.a.b
  // leaves a.b.
  const size_t startLength = sizeof kListenStartPrefix - 1;
  const size_t snapLength = sizeof kSnapshotPrefix - 1;
  std::string wanted;
  bool snapshot = false;
  if (strncmp(sendSubject, kListenStartPrefix, startLength) == 0) {
    wanted = sendSubject + startLength;
  } else if (strncmp(sendSubject, kSnapshotPrefix, snapLength) == 0) {
    wanted = sendSubject + snapLength;
    snapshot = true;
  } else {
    return replies;
  }
  std::array<zoxqm_u8, 256> wire{};
  if (!cacheSubjectWire(wanted.c_str(), &wire)) {
    _zoxqm_derror("Invalid subject: %s", wanted.c_str());
    return replies;
  }
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  CacheEntry* owner = cacheFindEntry(ownerSubject);
  if (owner == nullptr) return replies;
  std::vector<CacheEntry*> candidates;
  // A listen-start is looked up by its exact text even if it has wildcards, so a new listener on
  // a.* does not get a.b and a.c. Only snapshots expand a pattern.
  if (!snapshot || !_zoxqmSubject_HasWildCards(wire.data())) {
    if (CacheEntry* e = cacheFindEntry(wanted)) candidates.push_back(e);
  } else {
    // The pattern actually listened to, without its prefix; the owner's subject stands in if the
    // listener's is absent or has another prefix.
    const char* listened =
        listenerSubject != nullptr && strncmp(listenerSubject, kSnapshotPrefix, snapLength) == 0
            ? listenerSubject + snapLength
            : ownerSubject.c_str();
    std::array<zoxqm_u8, 256> listenedWire{};
    if (cacheSubjectWire(listened, &listenedWire) &&
        _zoxqmSubject_HasWildCards(listenedWire.data())) {
      // With a.> listening and a.b, a.c and b.x stored, a request for _SNAP.a.* picks a.b and a.c.
      // The entry a.> itself is not contained in a.* and stays out.
      for (auto& [name, e] : gCache.entries)
        if (matches(e->wire, wire)) candidates.push_back(e.get());
    } else if (CacheEntry* e = cacheFindEntry(listened)) {
      candidates.push_back(e);
    }
  }
  for (CacheEntry* e : candidates) {
    // Several listeners may catch one request; each answers only with what it owns, so a value is
    // not sent twice.
    if (!belongsTo(e, owner)) continue;
    zoxqmMsg m = nullptr;
    zoxqm_u32 size = 0;
    if (!cacheReadEntry(e, &m, &size)) continue;
    // An empty value tells the requester nothing, so it is freed here and not passed on.
    if (size <= kEmptyMessageSize) {
      zoxqmMsg_Destroy(m);
      continue;
    }
    replies.emplace_back(e->subject, m);
  }
  return replies;
}

// Checks the listener under the mutex, then collects and sends. The transport is copied while the
// mutex is held, as the sending happens outside it.
void cacheOnRequest(zoxqmEvent event, zoxqmMsg message, void* closure) {
  const std::string owner = static_cast<const char*>(closure);
  zoxqmTransport transport = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    transport = gCache.transport;
    CacheEntry* entry = cacheFindEntry(owner);
    if (entry == nullptr || transport == 0) return;
    bool active = false;
    for (const CacheListener& l : entry->listeners)
      if (l.id == event && l.active) active = true;
    if (!active) return;
    // In a fault-tolerant group only the active member answers. Updates are not tested this way,
    // so a standby member keeps its values current.
    if (gCache.params.ftEnabled() && !gCache.ftActive.load()) return;
  }
  const char* sendSubject = nullptr;
  zoxqm_status s = zoxqmMsg_GetSendSubject(message, &sendSubject);
  if (s != ZOXQM_OK || sendSubject == nullptr) {
    _zoxqm_derror("Failed to get send subject in listen callback (%s).", zoxqmStatus_GetText(s));
    return;
  }
  std::array<zoxqm_u8, 256> wire{};
  if (cacheSubjectWire(sendSubject, &wire) && isInbox(wire)) return;
  const char* replySubject = nullptr;
  s = zoxqmMsg_GetReplySubject(message, &replySubject);
  // Without a reply subject there is nowhere to send a value. A missing one is normal and not
  // logged; other errors are.
  if (s != ZOXQM_OK || replySubject == nullptr || replySubject[0] == '\0') {
    if (s != ZOXQM_OK && s != ZOXQM_NOT_FOUND)
      _zoxqm_derror("Failed to get reply subject in listen callback(%s).", zoxqmStatus_GetText(s));
    return;
  }
  const char* listenerSubject = nullptr;
  s = zoxqmEvent_GetListenerSubject(event, &listenerSubject);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Failed to get listener subject for: %s (%s)", owner.c_str(),
                  zoxqmStatus_GetText(s));
    return;
  }
  // Collected under the mutex, sent outside it: a slow daemon link or a
  // large wildcard answer holds no update back.
  auto replies = cacheCollectReplies(owner, sendSubject, listenerSubject);
  for (auto& [subject, reply] : replies) {
    // The reply is destroyed whether or not it could be sent, and a failure does not keep the
    // later ones back.
    s = zoxqmTransport_SendReply(transport, reply, message);
    zoxqmMsg_Destroy(reply);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Failed to send initial value for %s (%s).", subject.c_str(),
                    zoxqmStatus_GetText(s));
      continue;
    }
    ++gCache.initialValues;
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    // Found again by name: the entry may have been removed while the reply was being sent.
    if (CacheEntry* e = cacheFindEntry(subject)) ++e->initialValues;
  }
}

zoxqm_status cacheAddSubject(const char* subject, bool merge, char* errBuf, size_t size) {
  if (errBuf != nullptr && size != 0) errBuf[0] = '\0';
  std::array<zoxqm_u8, 256> wire{};
  // Inbox subjects are refused, as cacheApplyUpdate ignores messages sent to them and the entry
  // would stay empty.
  if (!cacheSubjectWire(subject, &wire) || isInbox(wire)) {
    setError(errBuf, size, "Invalid subject ", subject != nullptr ? subject : "");
    return ZOXQM_INVALID_SUBJECT;
  }
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  CacheEntry* entry = cacheFindEntry(subject);
  const zoxqm_u32 mode = merge ? 1 : 0;
  if (entry != nullptr && entry->configured) {
    setError(errBuf, size, "Subject already in list", "");
    return ZOXQM_INVALID_SUBJECT;
  }
  if (entry != nullptr) {
    // A learned subject becomes configured; its record says so from now.
    zoxqmMsg stored = nullptr;
    // The value learned so far is carried into the new record. If it cannot be read, an empty
    // message takes its place.
    const bool had = cacheReadEntry(entry, &stored, nullptr);
    if (!had) {
      const zoxqm_status s = zoxqmMsg_Create(&stored);
      if (s != ZOXQM_OK) {
        setError(errBuf, size, "Unable to create message for subject storage- ",
                 zoxqmStatus_GetText(s));
        return s;
      }
    }
    // The old state is kept because the entry must change before the write, so that the record
    // shows it as configured; a failed write puts all three back.
    const bool oldConfigured = entry->configured;
    const zoxqm_u32 oldMode = entry->mode;
    CacheEntry* oldParent = entry->parent;
    entry->configured = true;
    entry->mode = mode;
    entry->parent = nullptr;
    const zoxqm_status s = cacheStoreEntry(entry, stored, true);
    zoxqmMsg_Destroy(stored);
    if (s != ZOXQM_OK) {
      entry->configured = oldConfigured;
      entry->mode = oldMode;
      entry->parent = oldParent;
      setError(errBuf, size, "Unable to store subject - ", zoxqmStatus_GetText(s));
      return s;
    }
  } else {
    auto fresh = std::unique_ptr<CacheEntry>(new (std::nothrow) CacheEntry);
    if (!fresh) {
      setError(errBuf, size, "Unable to allocate memory for subscription", "");
      return ZOXQM_NO_MEMORY;
    }
    fresh->configured = true;
    fresh->mode = mode;
    fresh->subject = subject;
    fresh->wire = wire;
    zoxqmMsg empty = nullptr;
    zoxqm_status s = zoxqmMsg_Create(&empty);
    if (s != ZOXQM_OK) {
      setError(errBuf, size, "Unable to create message for subject storage- ",
               zoxqmStatus_GetText(s));
      return s;
    }
    s = cacheStoreEntry(fresh.get(), empty, true);
    zoxqmMsg_Destroy(empty);
    if (s != ZOXQM_OK) {
      // Not kept: a subject without its record would not outlive a restart.
      releaseEntry(fresh.get());
      setError(errBuf, size, "Unable to store subject - ", zoxqmStatus_GetText(s));
      return s;
    }
    // Taken before the pointer moves into the map, where the entry keeps its address.
    entry = fresh.get();
    gCache.entries.emplace(entry->subject, std::move(fresh));
  }
  gCache.subjectsConfigured = true;
  _zoxqm_derror("%s subject added - '%s'", merge ? "Merge" : "Replace", subject);
  // While idle no listeners are opened; cacheLinkAll does that when the cache runs again.
  if (running()) cacheLinkEntry(entry);
  return ZOXQM_OK;
}

// Removing an unknown subject succeeds. While running, ZOXQM_OK means that the removal has begun,
// as the entry may stay until its last listener has completed.
zoxqm_status cacheRemoveSubject(const char* subject, char* errBuf, size_t size) {
  if (errBuf != nullptr && size != 0) errBuf[0] = '\0';
  std::array<zoxqm_u8, 256> wire{};
  if (!cacheSubjectWire(subject, &wire)) {
    setError(errBuf, size, "Invalid subject ", subject != nullptr ? subject : "");
    return ZOXQM_INVALID_SUBJECT;
  }
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  CacheEntry* entry = cacheFindEntry(subject);
  if (entry == nullptr) return ZOXQM_OK;
  if (!running()) {
    cacheRemoveEntry(entry);
    return ZOXQM_OK;
  }
  // Running: the entry goes once its three listeners have completed.
  if (entry->configured) cacheDestroyEntryListeners(entry, true);
  return ZOXQM_OK;
}

void cacheRemoveEntry(CacheEntry* entry) {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  auto found = gCache.entries.find(entry->subject);
  // Makes a repeated call harmless and protects another entry that now has the same subject.
  if (found == gCache.entries.end() || found->second.get() != entry) return;
  // Taken out of the map but kept alive to the end of the function: its subject, wire form and
  // address are needed below, and configuredCover can no longer find it.
  std::unique_ptr<CacheEntry> removed = std::move(found->second);
  gCache.entries.erase(found);
  // An id of 0 means no record was written, so there is nothing to delete from the store.
  if (removed->recordId != 0) {
    const zoxqm_status s = _zoxqmDr_Delete(gCache.store, removed->recordId);
    if (s != ZOXQM_OK)
      _zoxqm_derror("Error updating store: %s.", zoxqmStatus_GetText(s));
    else if (gCache.syncInterval > 0)
      gCache.dirty = true;
  }
  _zoxqm_derror("%s subject removed - '%s'", removed->mode == 1 ? "Merge" : "Replace",
                removed->subject.c_str());
  releaseEntry(removed.get());

  // Its learned entries go with it unless another configured subject
  // still covers them.
  std::vector<std::string> gathered;
  for (auto& [name, e] : gCache.entries) {
    if (e->configured) continue;
    // Takes the entries that name this one as parent and also those its pattern covers, whatever
    // their parent.
    if (e->parent != removed.get() && !matches(e->wire, removed->wire)) continue;
    // With a.> and a.b.* configured, removing a.b.* hands a.b.c over to a.> with its value and
    // mode; removing a.> as well then deletes it.
    if (CacheEntry* cover = configuredCover(e.get())) {
      e->parent = cover;
      continue;
    }
    e->parent = nullptr;
    if (e->recordId != 0) {
      const zoxqm_status s = _zoxqmDr_Delete(gCache.store, e->recordId);
      if (s != ZOXQM_OK) _zoxqm_derror("Error updating store: %s.", zoxqmStatus_GetText(s));
    }
    // Only noted here, because erasing inside the loop would invalidate its iterator.
    gathered.push_back(name);
  }
  for (const std::string& name : gathered) {
    auto it = gCache.entries.find(name);
    releaseEntry(it->second.get());
    gCache.entries.erase(it);
  }
  if (gCache.entries.empty()) gCache.subjectsConfigured = false;
}

// Frees memory only: the store records stay for the next scan, and listeners are not closed here.
void cacheClearEntries() {
  std::lock_guard<std::recursive_mutex> hold(gCache.mu);
  for (auto& [name, e] : gCache.entries) releaseEntry(e.get());
  gCache.entries.clear();
  gCache.subjectsConfigured = false;
}
