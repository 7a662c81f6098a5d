/*
 * CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) used by the record
 * file for its header and data checksums.
 *
 * The register starts at 0xFFFFFFFF and is complemented when finished. A
 * finished checksum of 0 is replaced by 0xFFFFFFFF, so no finished checksum
 * is ever 0: record files use 0 for "not checksummed" (the file header's and
 * the end record's data checksum). All calls are pure and thread-safe.
 */
#ifndef ZOXQM_LIBQM_CRC_H
#define ZOXQM_LIBQM_CRC_H

#include <stddef.h>

#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The standard 256-entry table of the reflected polynomial. */
extern const zoxqm_u32 crctable[256];

/* The finished checksum of buf[0..len). An empty buffer gives 0xFFFFFFFF. */
zoxqm_u32 _dr_ComputeCRC32(const void* buf, size_t len);

/* The running register after buf, starting from 0xFFFFFFFF; not finished. */
zoxqm_u32 _dr_StartComputingCRC32(const void* buf, size_t len);

/* Continues a running register over buf; not finished. */
zoxqm_u32 _dr_KeepComputingCRC32(zoxqm_u32 crc, const void* buf, size_t len);

/* Continues a running register over buf and returns the finished checksum. */
zoxqm_u32 _dr_FinishComputingCRC32(zoxqm_u32 crc, const void* buf, size_t len);

/* Continues a running register over 32 bytes given as four words, each
 * the eight bytes as they lie in memory read little-endian (first byte
 * lowest); not finished. For bytes built in registers just before: a walk
 * over them in memory would wait for the stores that laid them out. */
zoxqm_u32 _dr_KeepComputingCRC32Of4Words(zoxqm_u32 crc, zoxqm_u64 w0, zoxqm_u64 w1, zoxqm_u64 w2,
                                         zoxqm_u64 w3);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_CRC_H */
