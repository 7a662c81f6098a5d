// Records in memory, for the store's tests and its fuzz target: the same
// calls as the daemon's store file, with writes that can be made to fail
// (a read-only store).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "qmd/secure/sd_records.h"

class SdMemoryRecords final : public SdRecords {
 public:
  struct Record {
    zoxqm_u32 type;
    std::string bytes;
  };
  zoxqm_status scan(const Visit& visit) override {
    const std::map<zoxqm_u64, Record> live = records_;
    for (const auto& [id, r] : live)
      if (records_.count(id) != 0) visit(id, static_cast<zoxqm_u32>(r.bytes.size()), r.type);
    return ZOXQM_OK;
  }
  zoxqm_status read(zoxqm_u64 id, void* buf, zoxqm_u32 size) override {
    auto it = records_.find(id);
    if (it == records_.end()) return ZOXQM_NOT_FOUND;
    if (size < it->second.bytes.size()) return ZOXQM_INSUFFICIENT_BUFFER;
    std::copy(it->second.bytes.begin(), it->second.bytes.end(), static_cast<char*>(buf));
    return ZOXQM_OK;
  }
  zoxqm_status append(zoxqm_u64* id, const void* buf, zoxqm_u32 size, zoxqm_u32 type) override {
    if (readOnly) return ZOXQM_NOT_PERMITTED;
    *id = next_++;
    records_[*id] = Record{type, std::string(static_cast<const char*>(buf), size)};
    return ZOXQM_OK;
  }
  zoxqm_status update(zoxqm_u64 id, const void* buf, zoxqm_u32 size) override {
    if (readOnly) return ZOXQM_NOT_PERMITTED;
    auto it = records_.find(id);
    if (it == records_.end()) return ZOXQM_INVALID_ARG;
    it->second.bytes.assign(static_cast<const char*>(buf), size);
    return ZOXQM_OK;
  }
  zoxqm_status remove(zoxqm_u64 id) override {
    if (readOnly) return ZOXQM_NOT_PERMITTED;
    return records_.erase(id) != 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
  }
  // Test set-up: a record as it would be found in the file.
  zoxqm_u64 put(zoxqm_u32 type, std::string bytes) {
    const zoxqm_u64 id = next_++;
    records_[id] = Record{type, std::move(bytes)};
    return id;
  }
  const std::map<zoxqm_u64, Record>& records() const { return records_; }
  bool readOnly = false;

 private:
  std::map<zoxqm_u64, Record> records_;
  zoxqm_u64 next_ = 256;
};
