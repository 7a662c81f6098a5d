// The secure-daemon store's records in the daemon's store file.
#include "qmd/secure/sd_records.h"

#include <vector>

#include "qmd/process/daemon_state.h"

namespace {

// Gives the store its record calls on top of the daemon's record file. Each call looks up
// gDaemon.store afresh and passes straight through, so the object holds no state of its own. Just
// the scan does more: it filters by type and collects matches before it visits them.
class DaemonStoreRecords final : public SdRecords {
 public:
  // The records are listed first and visited after the scan, so that the
  // visits may read and write the store.
  zoxqm_status scan(const Visit& visit) override {
    if (gDaemon.store == nullptr) return ZOXQM_NOT_INITIALIZED;
    std::vector<Found> found;
    const zoxqm_status s = _zoxqmDr_Scan(gDaemon.store, onRecord, &found);
    if (s != ZOXQM_OK) return s;
    // Reached after a complete scan, so a failed one makes no visits. A visitor's own trouble is
    // not reported here, because Visit returns nothing.
    for (const Found& f : found) visit(f.id, f.size, f.type);
    return ZOXQM_OK;
  }
  zoxqm_status read(zoxqm_u64 id, void* buf, zoxqm_u32 size) override {
    if (gDaemon.store == nullptr) return ZOXQM_NOT_INITIALIZED;
    return _zoxqmDr_Get(gDaemon.store, id, buf, size);
  }
  zoxqm_status append(zoxqm_u64* id, const void* buf, zoxqm_u32 size, zoxqm_u32 type) override {
    if (gDaemon.store == nullptr) return ZOXQM_NOT_INITIALIZED;
    return _zoxqmDr_Append(gDaemon.store, id, buf, size, type);
  }
  zoxqm_status update(zoxqm_u64 id, const void* buf, zoxqm_u32 size) override {
    if (gDaemon.store == nullptr) return ZOXQM_NOT_INITIALIZED;
    return _zoxqmDr_Update(gDaemon.store, id, buf, size);
  }
  zoxqm_status remove(zoxqm_u64 id) override {
    if (gDaemon.store == nullptr) return ZOXQM_NOT_INITIALIZED;
    return _zoxqmDr_Delete(gDaemon.store, id);
  }

 private:
  struct Found {
    zoxqm_u64 id;
    zoxqm_u32 size, type;
  };
  static void* onRecord(_zoxqmDr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure) {
    // A range test, which relies on the five record types being consecutive numbers. A new type
    // outside 2000-2004 would be skipped until these bounds change.
    if (type >= kSdDefaultPairRecord && type <= kSdSubjectsRecord)
      static_cast<std::vector<Found>*>(closure)->push_back(Found{id, size, type});
    return nullptr;
  }
};

}  // namespace

SdRecords& daemonStoreRecords() {
  // Built at the first call and kept until the process ends, so a store may hold the reference for
  // its whole life.
  static DaemonStoreRecords records;
  return records;
}
