// The record file's CRC-32 by each of its ways, whichever the processor
// would take: the tests hold every way against the same reference.
#pragma once

#include <cstddef>

#include "zoxqm/types.h"

namespace zoxqm::crc {

enum class Way {
  kTables,  // eight bytes a step through the tables
  kFold,    // 128-bit carry-less multiplication
  kWide,    // 512-bit carry-less multiplication (four lanes at once)
};

// The finished checksum of buf[0..len) by `way` into *out; false when this
// processor cannot take that way.
bool ComputeWith(Way way, const void* buf, size_t len, zoxqm_u32* out);

// _dr_KeepComputingCRC32Of4Words by `way`, finished (no wide way: false).
bool Compute4WordsWith(Way way, zoxqm_u32 crc, const zoxqm_u64 (&w)[4], zoxqm_u32* out);

}  // namespace zoxqm::crc
