// Record-file layout: 512-byte blocks, a 36-byte big-endian record header at
// the start of every record, the file header in block 0 and an end record
// whose block number is the file's block count. Pure encoding helpers shared
// by the store, its open scan and the tests' block walker; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libqm/platform/crc.h"
#include "zoxqm/types.h"

// The record header as it is held in memory (host byte order). On disk it is
// 36 bytes, big-endian, at the first byte of the record's first block.
struct __zoxqmDrRecordHeaderRec {
  zoxqm_u32 headerCrc;
  zoxqm_u32 dataCrc;  // FF FF FF FF in a delete record; 0 in the end record
  zoxqm_u64 id;
  zoxqm_u64 update;     // 256 for a new record, +1 per rewrite; 0 = delete
  zoxqm_u32 size;       // data bytes
  zoxqm_u32 closure;    // record type chosen by the writing component
  zoxqm_u8 dataOffset;  // 4-byte words of header extension after the header
};

namespace zoxqm::dr {

inline constexpr zoxqm_u32 kBlockSize = 512;
inline constexpr zoxqm_u32 kHeaderSize = 36;
inline constexpr zoxqm_u64 kFileHeaderId = 1;  // u32 1 at offset 8 of block 0
inline constexpr zoxqm_u64 kEndId = 2;
inline constexpr zoxqm_u64 kFirstId = 256;
// Id 0 never names a stored record. A header of id 0 marks free space: the
// open scan steps over the blocks it claims, and its data (never written,
// data checksum 0, which no finished checksum equals) never verifies.
inline constexpr zoxqm_u64 kFreeId = 0;
inline constexpr zoxqm_u64 kNewUpdate = 256;
inline constexpr zoxqm_u32 kDeleteDataCrc = 0xFFFFFFFFu;
// Data bytes that still fit in a one-block record.
inline constexpr zoxqm_u32 kOneBlockData = kBlockSize - kHeaderSize;

// Blocks taken by a record of `size` data bytes and `dataOffset` extension
// words: the header, extension and data rounded up to whole blocks.
constexpr zoxqm_u32 Blocks(zoxqm_u32 size, zoxqm_u32 dataOffset) {
  return static_cast<zoxqm_u32>((static_cast<zoxqm_u64>(size) + 4ull * dataOffset + 547) /
                                kBlockSize);
}

// Bytes actually written for a record: header, extension, data and zero
// padding to a multiple of 4 (the rest of the last block is not written).
constexpr zoxqm_u64 WrittenBytes(zoxqm_u32 size, zoxqm_u32 dataOffset) {
  return kHeaderSize + 4ull * dataOffset + ((static_cast<zoxqm_u64>(size) + 3) & ~3ull);
}

constexpr zoxqm_u64 BlockOffset(zoxqm_u32 block) {
  return static_cast<zoxqm_u64>(block) * kBlockSize;
}

inline void PutU32(unsigned char* p, zoxqm_u32 v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void PutU64(unsigned char* p, zoxqm_u64 v) {
  PutU32(p, static_cast<zoxqm_u32>(v >> 32));
  PutU32(p + 4, static_cast<zoxqm_u32>(v));
}
inline zoxqm_u32 GetU32(const unsigned char* p) {
  return (zoxqm_u32{p[0]} << 24) | (zoxqm_u32{p[1]} << 16) | (zoxqm_u32{p[2]} << 8) |
         zoxqm_u32{p[3]};
}
inline zoxqm_u64 GetU64(const unsigned char* p) {
  return (zoxqm_u64{GetU32(p)} << 32) | GetU32(p + 4);
}

// The running CRC-32 register after four zero bytes: where the header
// checksum stands once past its own field, taken as 0.
constexpr zoxqm_u32 AfterZeroCrcField() {
  zoxqm_u32 crc = 0xFFFFFFFFu;
  for (int byte = 0; byte < 4; ++byte)
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  return crc;
}
inline constexpr zoxqm_u32 kAfterZeroCrcField = AfterZeroCrcField();

// The header checksum: over the 36 bytes with headerCrc taken as 0, then over
// the 4 x dataOffset extension bytes. Every record, delete record and
// free-space header written takes one, so the common header without an
// extension starts from the register after the zeroed field and walks
// the other 32 bytes in four whole steps, with no copy of the header and
// no byte-wise tail.
inline zoxqm_u32 HeaderCrc(const unsigned char* hdr, const unsigned char* ext) {
  const size_t extLen = 4u * hdr[32];
  if (extLen == 0) return _dr_FinishComputingCRC32(kAfterZeroCrcField, hdr + 4, kHeaderSize - 4);
  unsigned char tmp[kHeaderSize];
  std::memcpy(tmp, hdr, kHeaderSize);
  PutU32(tmp, 0);
  return _dr_FinishComputingCRC32(_dr_StartComputingCRC32(tmp, kHeaderSize), ext, extLen);
}

// The register's part from the data checksum's four bytes (offsets 4..7)
// and the zero bytes behind them up to the header's end, walked from a zero
// register. The CRC register is linear in the bytes walked, so a header's
// register is that of the same header with its data checksum taken as 0,
// plus this part: each of the four bytes one table entry.
namespace data_crc_field {

struct Tables {
  zoxqm_u32 t[4][256];
};

// t[i][n]: byte n at offset 4 + i, then the 31 - i zero bytes behind it.
constexpr Tables MakeTables() {
  Tables s{};
  zoxqm_u32 table[256] = {};
  for (zoxqm_u32 n = 0; n < 256; ++n) {
    zoxqm_u32 c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    table[n] = c;
  }
  for (int i = 0; i < 4; ++i)
    for (zoxqm_u32 n = 0; n < 256; ++n) {
      zoxqm_u32 crc = table[n];
      for (int k = 0; k < 31 - i; ++k) crc = (crc >> 8) ^ table[crc & 0xFF];
      s.t[i][n] = crc;
    }
  return s;
}

inline constexpr Tables kByte = MakeTables();

inline zoxqm_u32 Part(zoxqm_u32 dataCrc) {
  const auto& t = kByte.t;
  return t[0][dataCrc >> 24] ^ t[1][(dataCrc >> 16) & 0xFF] ^ t[2][(dataCrc >> 8) & 0xFF] ^
         t[3][dataCrc & 0xFF];
}

}  // namespace data_crc_field

// A running register finished as every checksum is: complemented, and
// never 0.
inline zoxqm_u32 FinishedCrc(zoxqm_u32 crc) {
  crc = ~crc;
  return crc == 0 ? 0xFFFFFFFFu : crc;
}

// Writes h into out[0..36) with its header checksum. The store writes no
// header extension, so dataOffset must be 0 here.
//
// The checksum is taken from the fields as they are, not from the bytes
// just stored: a walk of out would load 16 bytes at a time over several
// smaller stores, which cannot be forwarded to it and wait until they
// reach the cache (in a stored message's send, the header is built right
// after its data checksum and checksummed at once). Bytes 4..35 as four
// words, each eight bytes read little-endian; a field's big-endian bytes
// are its value byte-swapped.
//
// The data checksum enters by its table part (data_crc_field) rather than
// the walk: a stored message's data checksum is the end of a long chain of
// dependent multiplications, and the walk over the header's other bytes,
// which can start before it, would otherwise begin only once it is known,
// with five more multiplications in a row behind it before the header's
// store, which the record's blocks are stored after. Always inlined: a
// stored message's send takes it every time, and its code then lies with
// the caller's in the send's hot text instead of in the library at large.
[[gnu::always_inline]] inline void EncodeHeader(const __zoxqmDrRecordHeaderRec& h,
                                                unsigned char* out) {
  const auto be = [](zoxqm_u64 v) {
    return zoxqm_u64{__builtin_bswap32(static_cast<zoxqm_u32>(v))};
  };
  const zoxqm_u64 w0 = be(h.id >> 32) << 32;
  const zoxqm_u64 w1 = be(h.id) | be(h.update >> 32) << 32;
  const zoxqm_u64 w2 = be(h.update) | be(h.size) << 32;
  const zoxqm_u64 w3 = be(h.closure) | zoxqm_u64{h.dataOffset} << 32;
  const zoxqm_u32 others = _dr_KeepComputingCRC32Of4Words(kAfterZeroCrcField, w0, w1, w2, w3);
  // The words are bytes 4..35 as they lie: stored as they are, not byte
  // by byte from the fields (which the compiler put together again a
  // byte at a time in registers).
  const auto putWord = [](unsigned char* at, zoxqm_u64 w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    std::memcpy(at, &w, sizeof w);
  };
  putWord(out + 4, w0 | be(h.dataCrc));
  putWord(out + 12, w1);
  putWord(out + 20, w2);
  putWord(out + 28, w3);
  PutU32(out, FinishedCrc(others ^ data_crc_field::Part(h.dataCrc)));
}

inline void DecodeHeader(const unsigned char* in, __zoxqmDrRecordHeaderRec* h) {
  h->headerCrc = GetU32(in);
  h->dataCrc = GetU32(in + 4);
  h->id = GetU64(in + 8);
  h->update = GetU64(in + 16);
  h->size = GetU32(in + 24);
  h->closure = GetU32(in + 28);
  h->dataOffset = in[32];
}

// True when the stored header checksum matches; ext holds the 4 x dataOffset
// extension bytes (may be NULL when dataOffset is 0).
inline bool HeaderValid(const unsigned char* hdr, const unsigned char* ext) {
  return GetU32(hdr) == HeaderCrc(hdr, ext);
}

// Block 0: a header whose bytes 8..11 hold the u32 1, everything else zero.
inline void EncodeFileHeader(unsigned char* out) {
  std::memset(out, 0, kHeaderSize);
  PutU32(out + 8, 1);
  PutU32(out, HeaderCrc(out, nullptr));
}

inline bool FileHeaderValid(const unsigned char* in) {
  return GetU32(in + 8) == 1 && in[32] == 0 && HeaderValid(in, nullptr);
}

// The end record: id 2, every other field 0 except the header checksum.
inline void EncodeEndRecord(unsigned char* out) {
  __zoxqmDrRecordHeaderRec h{};
  h.id = kEndId;
  EncodeHeader(h, out);
}

// A whole delete-record block for id (512 bytes, zero after the header).
inline void EncodeDeleteBlock(zoxqm_u64 id, unsigned char* out) {
  std::memset(out, 0, kBlockSize);
  __zoxqmDrRecordHeaderRec h{};
  h.dataCrc = kDeleteDataCrc;
  h.id = id;
  EncodeHeader(h, out);
}

// The longest run of free blocks one free-space header can claim (its size
// field is a u32).
inline constexpr zoxqm_u32 kMaxFreeBlocks = 0xFFFFFFFFu / kBlockSize;

// Free-space headers differ only in their size field, and a store laying
// them ahead of its records writes one a block (three for a 1 KiB record),
// so their checksum is not walked over the header each time. The CRC
// register is linear in the bytes walked: the register over a header of
// size s is the register over the same header with size 0, plus that of
// the four size bytes followed by the eight bytes behind them walked from
// a zero register. Each size byte's part is one table entry.
namespace free_header {

constexpr zoxqm_u32 Step(zoxqm_u32 crc, unsigned char byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  return crc;
}

// Register of a free-space header with size 0, past its zeroed checksum
// field: every byte 0 but the update counter's 256 (byte 22).
constexpr zoxqm_u32 SizeZeroRegister() {
  zoxqm_u32 crc = kAfterZeroCrcField;
  for (size_t at = 4; at < kHeaderSize; ++at) crc = Step(crc, at == 22 ? 1 : 0);
  return crc;
}

// kSizeByte[i][n]: the register from zero after byte n at offset 24 + i
// and the 11 - i bytes behind it (all zero in a free-space header).
struct SizeTables {
  zoxqm_u32 t[4][256];
};
constexpr SizeTables MakeSizeTables() {
  SizeTables s{};
  for (int i = 0; i < 4; ++i)
    for (zoxqm_u32 n = 0; n < 256; ++n) {
      zoxqm_u32 crc = Step(0, static_cast<unsigned char>(n));
      for (int k = 0; k < 11 - i; ++k) crc = Step(crc, 0);
      s.t[i][n] = crc;
    }
  return s;
}

inline constexpr zoxqm_u32 kSizeZero = SizeZeroRegister();
inline constexpr SizeTables kSizeByte = MakeSizeTables();

}  // namespace free_header

// A free-space header claiming `blocks` whole blocks (1 .. kMaxFreeBlocks):
// the bytes EncodeHeader gives for id 0, update 256 and that size.
inline void EncodeFreeHeader(zoxqm_u32 blocks, unsigned char* out) {
  const zoxqm_u32 size = blocks * kBlockSize - kHeaderSize;
  std::memset(out, 0, kHeaderSize);
  out[22] = 1;
  PutU32(out + 24, size);
  const auto& t = free_header::kSizeByte.t;
  zoxqm_u32 crc = free_header::kSizeZero ^ t[0][size >> 24] ^ t[1][(size >> 16) & 0xFF] ^
                  t[2][(size >> 8) & 0xFF] ^ t[3][size & 0xFF];
  PutU32(out, FinishedCrc(crc));
}

// Header, data and zero padding to a multiple of 4 into out, which must hold
// WrittenBytes(size, 0) bytes.
// The header of a record of `size` data bytes, with its data checksum, into
// out[0..36).
inline void EncodeRecordHeader(zoxqm_u64 id, zoxqm_u64 update, zoxqm_u32 closure, const void* data,
                               zoxqm_u32 size, unsigned char* out) {
  __zoxqmDrRecordHeaderRec h{};
  h.dataCrc = _dr_ComputeCRC32(data, size);
  h.id = id;
  h.update = update;
  h.size = size;
  h.closure = closure;
  EncodeHeader(h, out);
}

inline void EncodeRecord(zoxqm_u64 id, zoxqm_u64 update, zoxqm_u32 closure, const void* data,
                         zoxqm_u32 size, unsigned char* out) {
  EncodeRecordHeader(id, update, closure, data, size, out);
  std::memcpy(out + kHeaderSize, data, size);
  const size_t padded = (static_cast<size_t>(size) + 3) & ~size_t{3};
  std::memset(out + kHeaderSize + size, 0, padded - size);
}

}  // namespace zoxqm::dr
