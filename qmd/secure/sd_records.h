// Where the secure-daemon store keeps its records: the daemon's record
// store file, or (for tests and fuzzing) any other table of typed records
// with the same calls. The store calls them holding the daemon mutex (as
// every writer of the store file does) and its own lock.
#pragma once

#include <functional>

#include "libqm/platform/qm_attr.h"
#include "libqm/store/dr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Record types of the secure-daemon store.
inline constexpr zoxqm_u32 kSdDefaultPairRecord = 2000;
inline constexpr zoxqm_u32 kSdUserRecord = 2001;
inline constexpr zoxqm_u32 kSdCertificateRecord = 2002;
inline constexpr zoxqm_u32 kSdPairsRecord = 2003;
inline constexpr zoxqm_u32 kSdSubjectsRecord = 2004;

class SdRecords {
 public:
  // One live record: its id, size in bytes and type.
  using Visit = std::function<void(zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type)>;
  virtual ~SdRecords() = default;
  // Calls visit for every record live when the scan starts.
  ZOXQM_NODISCARD virtual zoxqm_status scan(const Visit& visit) = 0;
  // The record's bytes (exactly size of them) into buf.
  ZOXQM_NODISCARD virtual zoxqm_status read(zoxqm_u64 id, void* buf, zoxqm_u32 size) = 0;
  // A new record of type; *id gets its id.
  ZOXQM_NODISCARD virtual zoxqm_status append(zoxqm_u64* id, const void* buf, zoxqm_u32 size,
                                              zoxqm_u32 type) = 0;
  ZOXQM_NODISCARD virtual zoxqm_status update(zoxqm_u64 id, const void* buf, zoxqm_u32 size) = 0;
  ZOXQM_NODISCARD virtual zoxqm_status remove(zoxqm_u64 id) = 0;
};

// The daemon's store file (gDaemon.store, read at each call so that a
// store closed at shutdown is not used): ZOXQM_NOT_INITIALIZED without one.
// Its scan visits the records of types 2000-2004 only.
SdRecords& daemonStoreRecords();
