// The secure-daemon store's records in the daemon's store file.
#include "qmd/secure/sd_records.h"

#include "qmd/process/daemon_state.h"

namespace {

class DaemonStoreRecords final : public SdRecords {
 public:
  zoxqm_status scan(const Visit& visit) override {
    if (gDaemon.store == nullptr) return ZOXQM_NOT_INITIALIZED;
    return _zoxqmDr_Scan(gDaemon.store, onRecord, const_cast<Visit*>(&visit));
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
  static void* onRecord(_zoxqmDr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure) {
    (*static_cast<const Visit*>(closure))(id, size, type);
    return nullptr;
  }
};

}  // namespace

SdRecords& daemonStoreRecords() {
  static DaemonStoreRecords records;
  return records;
}
