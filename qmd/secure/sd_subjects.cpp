// Subjects that clients of the secure daemon may publish and subscribe
// to (record 2004), and the covering checks of every publish and listen.
#include "libqm/platform/derror.h"
#include "qmd/log/daemon_log.h"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store.h"
#include "qmd/secure/sd_store_state.hpp"

using namespace sd;

namespace {

// Keeps two subject lists, each as a tree for look-ups and an entries vector that owns the objects
// the tree points to. Publish and listen checks ask the tree for a covering subject, while adding
// and removing look for the literal one. Changes are made in memory first and then written if
// asked, and a failed write undoes them, so tree and vector must change together under the lock.
SdSubjectList* listOf(SdStore& store, int kind) {
  if (kind == kSdPublishable) return &store.publishable;
  if (kind == kSdSubscribable) return &store.subscribable;
  return nullptr;
}

// Anything but publishable reads as subscribable, so callers use it only after listOf has accepted
// the kind.
const char* kindName(int kind) { return kind == kSdPublishable ? "publishable" : "subscribable"; }

// A covering authorized subject exists; store lock held (the look-up
// refills the tree's result array).
bool covered(SdSubjectList& list, const zoxqm_u8* subject) {
  // An empty list authorizes nothing: with a count of 0 every subject is refused.
  if (subject == nullptr || _zoxqmSublist_Count(list.tree) == 0) return false;
  return _zoxqmSublist_GetNarrow(list.tree, subject) != nullptr;
}

}  // namespace

bool sdMayPublish(const zoxqm_u8* subject) {
  if (gSdStore == nullptr) return false;
  std::lock_guard<std::mutex> hold(gSdStore->lock);
  return covered(gSdStore->publishable, subject);
}

bool sdMaySubscribe(const zoxqm_u8* subject) {
  if (gSdStore == nullptr) return false;
  std::lock_guard<std::mutex> hold(gSdStore->lock);
  return covered(gSdStore->subscribable, subject);
}

zoxqm_status sdAddSubject(int kind, const char* subject, int persist, char* errBuf, size_t size) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (subject == nullptr || _zoxqmSubject_InitFromString(wire, sizeof wire, subject) < 0) {
    formatErrorText(errBuf, size, "%s", zoxqmStatus_GetText(ZOXQM_INVALID_SUBJECT));
    return ZOXQM_INVALID_SUBJECT;
  }
  // An absent store and an unknown kind both end as a null list, so one test below answers both.
  SdSubjectList* list = gSdStore != nullptr ? listOf(*gSdStore, kind) : nullptr;
  if (list == nullptr) {
    formatErrorText(errBuf, size, "Cannot add subject to list.");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  // A literal duplicate counts as success, with no second entry, no write and no log line.
  if (_zoxqmSublist_GetLiteral(list->tree, wire) != nullptr) return ZOXQM_OK;
  if (addSubject(*list, subject) != ZOXQM_OK) {
    formatErrorText(errBuf, size, "Cannot add subject to list.");
    return ZOXQM_INVALID_ARG;
  }
  if (persist != 0) {
    const zoxqm_status w = writeSubjects(store);
    if (w != ZOXQM_OK) {
      // The new entry is taken to be the last one. It must leave the tree before pop_back destroys
      // it, or the tree would keep a dangling pointer.
      SdSubject* added = list->entries.back().get();
      (void)_zoxqmSublist_Remove(list->tree, wire, added);
      list->entries.pop_back();
      formatErrorText(errBuf, size, "Cannot update subject list into store file.");
      return ZOXQM_IO_FAILED;
    }
  }
  logConfigChange("Authorized %s subject [%s].", kindName(kind), subject);
  return ZOXQM_OK;
}

zoxqm_status sdRemoveSubject(int kind, const char* subject, int persist, char* errBuf,
                             size_t size) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (subject == nullptr || _zoxqmSubject_InitFromString(wire, sizeof wire, subject) < 0) {
    formatErrorText(errBuf, size, "%s", zoxqmStatus_GetText(ZOXQM_INVALID_SUBJECT));
    return ZOXQM_INVALID_SUBJECT;
  }
  SdSubjectList* list = gSdStore != nullptr ? listOf(*gSdStore, kind) : nullptr;
  if (list == nullptr) {
    formatErrorText(errBuf, size, "Subject not in the list");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  // Only the literal subject counts here; a broader one that merely covers it is not removed.
  _zoxqmDpa items = _zoxqmSublist_GetLiteral(list->tree, wire);
  if (items == nullptr) {
    formatErrorText(errBuf, size, "Subject not in the list");
    return ZOXQM_INVALID_ARG;
  }
  size_t at = 0;
  while (at < list->entries.size() && list->entries[at]->text != subject) ++at;
  // The tree entry goes first, by the address of the object the vector still owns.
  if (at == list->entries.size() ||
      _zoxqmSublist_Remove(list->tree, wire, list->entries[at].get()) != 1) {
    formatErrorText(errBuf, size, "Cannot remove subject from list");
    return ZOXQM_INVALID_ARG;
  }
  // Ownership moves out before the erase so the object survives for a possible undo.
  std::unique_ptr<SdSubject> removed = std::move(list->entries[at]);
  list->entries.erase(list->entries.begin() + static_cast<std::ptrdiff_t>(at));
  if (persist != 0) {
    const zoxqm_status w = writeSubjects(store);
    if (w != ZOXQM_OK) {
      // Puts the entry back at its old index: removing "b" from a, b, c gives at 1, and inserting
      // at 1 restores the order. The vector takes it back only if the tree did.
      if (_zoxqmSublist_Insert(list->tree, wire, removed.get()))
        list->entries.insert(list->entries.begin() + static_cast<std::ptrdiff_t>(at),
                             std::move(removed));
      formatErrorText(errBuf, size, "Cannot update subject lists into store file.");
      return ZOXQM_IO_FAILED;
    }
  }
  logConfigChange("Unauthorized %s subject [%s].", kindName(kind), subject);
  return ZOXQM_OK;
}
