// The record store.
//
// A store is an in-memory index (id -> where the current copy lies) over a
// record file that is only ever written in place, without a journal: a new
// or rewritten record goes into free space under a higher update counter, a
// delete leaves a one-block delete record, and nothing old is erased. A
// crash at any point therefore leaves every acknowledged record on disk in
// some copy, and opening the file resolves the copies (newest counter wins,
// the first of equals wins, a delete record wins over every data copy).
//
// The moving parts:
// - open (dr_open.cpp): one scan over the file, read in large chunks,
//   rebuilds the index and hands every block that holds nothing live to the
//   free-space manager; when several data copies of an id exist, the newest
//   whose data checksum verifies wins, so a torn rewrite never hides the
//   intact copy;
// - the single-record calls (here);
// - the free-space manager (dr_freelist.cpp): best-fit placement, growth of
//   the file, kept delete records and their release, truncation;
// - batches (dr_batch.cpp): many changes written with one write;
// - the live copy (dr_copy.cpp): a compacted copy into a second file while
//   the store keeps changing.
// No locks: the owner of the store serialises every call.

#include "libqm/store/dr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libqm/store/dr_internal.hpp"

using namespace zoxqm::dr;

namespace zoxqm::dr {

namespace {

// The positioned write of WriteBytes, kept out of line: a store writing
// through its mapping takes it only for growth and the marks' first
// header, and its stack buffer stays out of the mapped path's frame.
[[gnu::noinline]] zoxqm_status WritePositioned(_zoxqmDr dr, zoxqm_u64 at, const unsigned char* p,
                                               size_t len, const DrRecordPieces* rec) {
  // One write per change; only a change of more than 1 GB (beyond what one
  // write call takes) goes out in pieces.
  constexpr size_t kMaxWrite = size_t{1} << 30;
  // A positioned write takes the record laid out in one buffer.
  unsigned char laidOut[DrRecordPieces::kFlatOnStack];
  if (rec != nullptr) {
    p = rec->flat;
    if (p == nullptr) {
      rec->CopyOut(laidOut, 0, len);
      p = laidOut;
    }
  }
  do {
    const size_t n = len < kMaxWrite ? len : kMaxWrite;
    const zoxqm_status s = _zoxqmFile_Write(dr->fh, at, p, static_cast<zoxqm_u32>(n));
    if (s != ZOXQM_OK) return s;
    p += n;
    at += n;
    len -= n;
    MapWritten(dr, at);
  } while (len > 0);
  return ZOXQM_OK;
}

// fresh: every block after the write's first one was never written (see
// unwrittenFrom). rec, when set, gives the bytes instead of buf.
ZOXQM_SEND_PATH zoxqm_status WriteBytes(_zoxqmDr dr, zoxqm_u32 block, const void* buf, size_t len,
                                        bool fresh, const DrRecordPieces* rec = nullptr) {
  if (dr->writeStopped) return ZOXQM_IO_FAILED;
  const zoxqm_u64 blockEnd = block + (len + kBlockSize - 1) / kBlockSize;
  // A copy through the mapping may be stopped by a kill between any two of
  // its stores, so the header of its first block may be left half old and
  // half new (a positioned write lands whole pages). A scan that meets such
  // a header tries the blocks behind it one by one, so the mapping takes
  // only the writes where those blocks hold nothing old: never-written
  // blocks, or the free-space headers written ahead for a record that goes
  // alone in front of them (from the first mark, or a one-block record
  // right before it). A first block whose header is left whole but old
  // frames the blocks it framed before.
  const bool mappable =
      fresh || (block == dr->markFrom && blockEnd < dr->markTo) ||
      (blockEnd == block + 1 && blockEnd == dr->markFrom && blockEnd < dr->markTo);
  // Counted before the write: a write that fails may have changed them.
  if (len > 0 && block < dr->markEnd && blockEnd > zoxqm_u64{dr->markFrom})
    dr->markFrom = dr->markTo = dr->markEnd = 0;
  const auto* p = static_cast<const unsigned char*>(buf);
  const zoxqm_u64 at = BlockOffset(block);
  if (mappable && (rec != nullptr ? MapWriteRecord(dr, at, *rec) : MapWrite(dr, at, p, len)))
    return ZOXQM_OK;
  return WritePositioned(dr, at, p, len, rec);
}

}  // namespace

namespace {

// The encoded record of a single-record call: on the stack up to a few
// blocks (the common small record costs no allocation), else on the heap.
struct RecordBuffer {
  unsigned char onStack[4 * kBlockSize];
  unsigned char* bytes;
  explicit RecordBuffer(size_t len)
      : bytes(len <= sizeof onStack ? onStack : static_cast<unsigned char*>(std::malloc(len))) {}
  ~RecordBuffer() {
    if (bytes != onStack) std::free(bytes);
  }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
};

}  // namespace

namespace {

// Whether the blocks after `block` were never written, with the blocks of
// a write of len bytes there counted as written from now on (before the
// write: a write that fails may still have landed).
bool TakeFresh(_zoxqmDr dr, zoxqm_u32 block, size_t len) {
  const zoxqm_u64 end = block + (len + kBlockSize - 1) / kBlockSize;
  const bool fresh = zoxqm_u64{block} + 1 >= dr->unwrittenFrom;
  if (end > dr->unwrittenFrom)
    dr->unwrittenFrom = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<zoxqm_u32>(end);
  return fresh;
}

}  // namespace

ZOXQM_SEND_PATH zoxqm_status WriteAt(_zoxqmDr dr, zoxqm_u32 block, const void* buf, size_t len) {
  const bool fresh = TakeFresh(dr, block, len);
  return WriteBytes(dr, block, buf, len, fresh);
}

ZOXQM_SEND_PATH zoxqm_status WriteRecordAt(_zoxqmDr dr, zoxqm_u32 block,
                                           const DrRecordPieces& rec) {
  const size_t len = rec.Len();
  const bool fresh = TakeFresh(dr, block, len);
  return WriteBytes(dr, block, nullptr, len, fresh, &rec);
}

zoxqm_status WriteEndRecordAt(_zoxqmDr dr, zoxqm_u32 block) {
  unsigned char end[kHeaderSize];
  EncodeEndRecord(end);
  return WriteBytes(dr, block, end, sizeof end, zoxqm_u64{block} + 1 >= dr->unwrittenFrom);
}

zoxqm_status NewStore(_zoxqmDr* out) {
  auto* dr = static_cast<_zoxqmDr>(std::calloc(1, sizeof(__zoxqmDrRec)));
  if (!dr) return ZOXQM_NO_MEMORY;
  dr->nextId = kFirstId;
  dr->mapFd = -1;
  dr->idList = _zoxqmU64Hash_Create(4);
  dr->overWrittenIds = _zoxqmDpa_Create(64);
  dr->scannedDelRecs = _zoxqmDpa_Create(64);
  zoxqm_status s = ZOXQM_NO_MEMORY;
  if (dr->idList && dr->overWrittenIds && dr->scannedDelRecs) {
    s = _zoxqmDrFreeList_Create(1u << 20, &dr->freeList);
  }
  if (s != ZOXQM_OK) {
    FreeStore(dr, false);
    return s;
  }
  *out = dr;
  return ZOXQM_OK;
}

zoxqm_status FreeStore(_zoxqmDr dr, bool truncate) {
  // Cutting the free tail only saves space: the file is whole without it.
  if (truncate && dr->fh) (void)_zoxqmDr_Truncate(dr);
  MapClose(dr);
  if (dr->idList) {
    _zoxqmU64HashIterator it;
    _zoxqmU64Hash_IteratorInit(dr->idList, &it);
    void* v;
    while (_zoxqmU64Hash_Next(&it, nullptr, &v)) std::free(v);
    _zoxqmU64Hash_Destroy(dr->idList);
  }
  while (dr->spareCount > 0) std::free(dr->spareInfos[--dr->spareCount]);
  std::free(dr->spareInfos);
  _zoxqmDrFreeList_Destroy(dr->freeList);
  _zoxqmDpa_Destroy(dr->overWrittenIds);
  _zoxqmDpa_Destroy(dr->scannedDelRecs);
  std::free(dr->batch.buffer);
  std::free(dr->batch.actions);
  zoxqm_status s = ZOXQM_OK;
  if (dr->fh) s = _zoxqmFile_Close(dr->fh);
  std::free(dr);
  return s;
}

}  // namespace zoxqm::dr

namespace {

// PlaceNew for a record laid out in one buffer first: kept out of line, so
// that its stack buffer and encoding stay off the mapped store's path.
[[gnu::noinline]] zoxqm_status PlaceLaidOut(_zoxqmDr dr, _zoxqmDrFreeBlk area, zoxqm_u32 n,
                                            zoxqm_u64 id, zoxqm_u64 update, zoxqm_u32 closure,
                                            const void* buf, zoxqm_u32 dataSize,
                                            zoxqm_u32* address) {
  const size_t len = WrittenBytes(dataSize, 0);
  RecordBuffer laidOut(len);
  if (!laidOut.bytes) return ZOXQM_NO_MEMORY;
  EncodeRecord(id, update, closure, buf, dataSize, laidOut.bytes);
  const DrRecordPieces rec{laidOut.bytes, laidOut.bytes + kHeaderSize, dataSize, laidOut.bytes};
  return PlaceRecord(dr, area, n, rec, address);
}

// Encodes a record of a single-record call and places it into area. A
// store writing through its mapping takes small records as their pieces
// (see DrRecordPieces); the others are laid out here first, so that no
// allocation can fail once the record's blocks are chosen.
ZOXQM_SEND_PATH zoxqm_status PlaceNew(_zoxqmDr dr, _zoxqmDrFreeBlk area, zoxqm_u32 n, zoxqm_u64 id,
                                      zoxqm_u64 update, zoxqm_u32 closure, const void* buf,
                                      zoxqm_u32 dataSize, zoxqm_u32* address) {
  if (dr->map != nullptr && WrittenBytes(dataSize, 0) <= DrRecordPieces::kFlatOnStack) {
    unsigned char hdr[kHeaderSize];
    EncodeRecordHeader(id, update, closure, buf, dataSize, hdr);
    const DrRecordPieces rec{hdr, static_cast<const unsigned char*>(buf), dataSize, nullptr};
    return PlaceRecord(dr, area, n, rec, address);
  }
  return PlaceLaidOut(dr, area, n, id, update, closure, buf, dataSize, address);
}

zoxqm_status CheckRecord(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 dataSize, const void* buf) {
  if (!dr || !buf || dataSize == 0) return ZOXQM_INVALID_ARG;
  (void)id;
  return ZOXQM_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface.

zoxqm_status _zoxqmDr_Open(_zoxqmDr* drLoc, const char* fileName, zoxqm_u32 flags) {
  if (!drLoc || !fileName) return ZOXQM_INVALID_ARG;
  return OpenStore(drLoc, fileName, flags, false);
}

zoxqm_status _zoxqmDr_Close(_zoxqmDr dr) {
  if (!dr) return ZOXQM_INVALID_ARG;
  // A batch that cannot be written is the caller's news even at close.
  const zoxqm_status batch = dr->inBatch ? _zoxqmDr_EndBatch(dr) : ZOXQM_OK;
  if (dr->copyFlag) StopLiveCopy(dr, "the store was closed");
  const zoxqm_status s = FreeStore(dr, true);
  return batch != ZOXQM_OK ? batch : s;
}

zoxqm_status _zoxqmDr_Synchronize(_zoxqmDr dr) {
  if (!dr) return ZOXQM_INVALID_ARG;
  return _zoxqmFile_Sync(dr->fh);
}

ZOXQM_SEND_PATH zoxqm_status _zoxqmDr_AppendEx(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u64 update,
                                               const void* buf, zoxqm_u32 dataSize,
                                               zoxqm_u32 diskClosure) {
  zoxqm_status s = CheckRecord(dr, id, dataSize, buf);
  if (s != ZOXQM_OK) return s;
  // Ids 0 and 2 mean "no record" and "end of file"; counters 0 and 1 mark
  // delete records and pending lazy deletes. An id already known would
  // leave its current copy unaccounted for.
  if (id == 0 || id == kEndId || update < 2 || InfoFor(dr, id)) return ZOXQM_INVALID_ARG;
  if (dataSize > 0xFFFFFFFFu - 4096) return ZOXQM_INVALID_ARG;
  const zoxqm_u32 n = Blocks(dataSize, 0);
  _zoxqmDrFreeBlk area = nullptr;
  if (!dr->inBatch) {
    s = GetSpace(dr, n, &area);
    if (s != ZOXQM_OK) return s;
  }
  _zoxqmDrRecordInfo info = NewInfo(dr);
  if (!info) return ZOXQM_NO_MEMORY;
  info->id = id;
  info->update = update;
  info->size = dataSize;
  info->closure = diskClosure;
  if (_zoxqmU64Hash_Set(dr->idList, id, info) != ZOXQM_OK) {
    std::free(info);
    return ZOXQM_NO_MEMORY;
  }
  if (dr->inBatch) {
    s = BatchPlace(dr, info, DrActionKind::kAppend, nullptr, buf, dataSize);
  } else {
    s = PlaceNew(dr, area, n, id, update, diskClosure, buf, dataSize, &info->address);
  }
  if (s != ZOXQM_OK) {
    ForgetInfo(dr, info);
    return s;
  }
  // Later Appends must never meet an id taken here.
  if (id >= dr->nextId) dr->nextId = id + 1;
  MirrorAppend(dr, info, buf);
  return ZOXQM_OK;
}

ZOXQM_SEND_PATH zoxqm_status _zoxqmDr_Append(_zoxqmDr dr, zoxqm_u64* id, const void* buf,
                                             zoxqm_u32 dataSize, zoxqm_u32 diskClosure) {
  if (!id) return ZOXQM_INVALID_ARG;
  zoxqm_status s = CheckRecord(dr, 0, dataSize, buf);
  if (s != ZOXQM_OK) return s;
  const zoxqm_u64 newId = dr->nextId;
  s = _zoxqmDr_AppendEx(dr, newId, kNewUpdate, buf, dataSize, diskClosure);
  if (s == ZOXQM_IO_FAILED) {
    // A failed write may have left a whole record under this id on disk;
    // reusing the id would give two different records the same id and
    // counter, and the next open could pick the wrong one.
    dr->nextId = newId + 1;
  }
  if (s != ZOXQM_OK) return s;
  *id = newId;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_Update(_zoxqmDr dr, zoxqm_u64 id, const void* buf, zoxqm_u32 dataSize) {
  zoxqm_status s = CheckRecord(dr, id, dataSize, buf);
  if (s != ZOXQM_OK) return s;
  _zoxqmDrRecordInfo info = InfoFor(dr, id);
  if (!Live(info) || dataSize > 0xFFFFFFFFu - 4096) return ZOXQM_INVALID_ARG;
  const zoxqm_u32 n = Blocks(dataSize, 0);
  const __zoxqmDrRecordInfoRec old = *info;
  if (dr->inBatch) {
    info->update = old.update + 1;
    info->size = dataSize;
    info->dataOffset = 0;
    s = BatchPlace(dr, info, DrActionKind::kUpdate, &old, buf, dataSize);
    if (s != ZOXQM_OK) {
      *info = old;
      return s;
    }
  } else {
    _zoxqmDrFreeBlk area;
    s = GetSpace(dr, n, &area);
    if (s != ZOXQM_OK) return s;
    zoxqm_u32 address;
    s = PlaceNew(dr, area, n, id, old.update + 1, old.closure, buf, dataSize, &address);
    if (s != ZOXQM_OK) {
      // The failed write may still have put a whole copy with the new
      // counter on disk; the next rewrite must use a higher one.
      if (s != ZOXQM_NO_MEMORY) info->update = old.update + 1;
      return s;
    }
    info->update = old.update + 1;
    info->size = dataSize;
    info->dataOffset = 0;
    info->address = address;
    if (_zoxqmDrFreeList_ReturnSpace(dr->freeList, id, old.address,
                                     Blocks(old.size, old.dataOffset), false,
                                     nullptr) == ZOXQM_OK) {
      ++info->refCount;
    }
  }
  MirrorUpdate(dr, old, info, buf);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_Delete(_zoxqmDr dr, zoxqm_u64 id) {
  if (!dr) return ZOXQM_INVALID_ARG;
  zoxqm_status s;
  if (!dr->inBatch) {
    _zoxqmDrFreeBlk area;
    s = GetSpace(dr, 1, &area);
    if (s != ZOXQM_OK) return s;
  }
  _zoxqmDrRecordInfo info = InfoFor(dr, id);
  if (!Live(info)) return ZOXQM_INVALID_ARG;
  const __zoxqmDrRecordInfoRec old = *info;
  if (dr->inBatch) {
    info->update = 0;
    s = BatchPlace(dr, info, DrActionKind::kDelete, &old, nullptr, 0);
    if (s != ZOXQM_OK) {
      *info = old;
      return s;
    }
  } else {
    s = PlaceDelete(dr, info);
    if (s != ZOXQM_OK) return s;
    info->update = 0;
    info->size = 0;
    info->closure = 0;
    info->dataOffset = 0;
    if (_zoxqmDrFreeList_ReturnSpace(dr->freeList, id, old.address,
                                     Blocks(old.size, old.dataOffset), false,
                                     nullptr) == ZOXQM_OK) {
      ++info->refCount;
    }
    // The delete record may have overwritten the last old copy of another id.
    ReleaseCollected(dr);
  }
  MirrorDelete(dr, info, old, false);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_LazyDelete(_zoxqmDr dr, zoxqm_u64 id) {
  if (!dr) return ZOXQM_INVALID_ARG;
  _zoxqmDrRecordInfo info = InfoFor(dr, id);
  if (!Live(info)) return ZOXQM_INVALID_ARG;
  const __zoxqmDrRecordInfoRec old = *info;
  if (dr->inBatch) {
    const zoxqm_status s = BatchLazyDelete(dr, info);
    if (s != ZOXQM_OK) return s;
    MirrorDelete(dr, info, old, true);
    return ZOXQM_OK;
  }
  // Nothing here can fail, so the copy may be told first.
  MirrorDelete(dr, info, old, true);
  _zoxqmDrFreeList_ReturnSpace(dr->freeList, 0, info->address, Blocks(info->size, info->dataOffset),
                               false, nullptr);
  ForgetInfo(dr, info);
  return ZOXQM_OK;
}

namespace {

// The checks both reads start with. A record still in the open batch is
// copied from there, and *info comes back NULL: nothing is left to read.
zoxqm_status ReadPrelude(_zoxqmDr dr, zoxqm_u64 id, void* buf, zoxqm_u32 bufSize,
                         _zoxqmDrRecordInfo* info) {
  if (!dr || !buf) return ZOXQM_INVALID_ARG;
  *info = InfoFor(dr, id);
  if (!Live(*info)) return ZOXQM_NOT_FOUND;
  if (bufSize < (*info)->size) return ZOXQM_INSUFFICIENT_BUFFER;
  if ((*info)->inBatch) {
    std::memcpy(buf, BatchData(dr, *info), (*info)->size);
    *info = nullptr;
  }
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status _zoxqmDr_Get(_zoxqmDr dr, zoxqm_u64 id, void* buf, zoxqm_u32 bufSize) {
  _zoxqmDrRecordInfo info = nullptr;
  const zoxqm_status pre = ReadPrelude(dr, id, buf, bufSize, &info);
  if (pre != ZOXQM_OK || info == nullptr) return pre;
  unsigned char hdr[kHeaderSize + 4 * 255];
  const zoxqm_u32 hlen = kHeaderSize + 4u * info->dataOffset;
  if (_zoxqmFile_Read(dr->fh, BlockOffset(info->address), hdr, hlen) != ZOXQM_OK) {
    return ZOXQM_IO_FAILED;
  }
  __zoxqmDrRecordHeaderRec h;
  DecodeHeader(hdr, &h);
  if (!HeaderValid(hdr, hdr + kHeaderSize) || h.id != id || h.size != info->size ||
      h.dataOffset != info->dataOffset) {
    return ZOXQM_IO_FAILED;
  }
  if (_zoxqmFile_Read(dr->fh, BlockOffset(info->address) + hlen, buf, info->size) != ZOXQM_OK) {
    return ZOXQM_IO_FAILED;
  }
  if (_dr_ComputeCRC32(buf, info->size) != h.dataCrc) return ZOXQM_IO_FAILED;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_GetNoCrc(_zoxqmDr dr, zoxqm_u64 id, void* buf, zoxqm_u32 bufSize) {
  _zoxqmDrRecordInfo info = nullptr;
  const zoxqm_status pre = ReadPrelude(dr, id, buf, bufSize, &info);
  if (pre != ZOXQM_OK || info == nullptr) return pre;
  return _zoxqmFile_Read(dr->fh, BlockOffset(info->address) + kHeaderSize + 4u * info->dataOffset,
                         buf, info->size);
}

zoxqm_status _zoxqmDr_DescribeId(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32* dataSize,
                                 zoxqm_u32* diskClosure) {
  if (!dr) return ZOXQM_INVALID_ARG;
  _zoxqmDrRecordInfo info = InfoFor(dr, id);
  if (!Live(info)) return ZOXQM_INVALID_ARG;
  if (dataSize) *dataSize = info->size;
  if (diskClosure) *diskClosure = info->closure;
  return ZOXQM_OK;
}

namespace {

// The ids of the live records in index order (malloc'd, *n of them); NULL
// when out of memory.
zoxqm_u64* LiveIds(_zoxqmDr dr, zoxqm_u32* n) {
  const zoxqm_u32 count = dr->idList->nU;
  auto* ids = static_cast<zoxqm_u64*>(std::malloc(count * sizeof(zoxqm_u64) + 1));
  if (!ids) return nullptr;
  *n = 0;
  _zoxqmU64HashIterator it;
  _zoxqmU64Hash_IteratorInit(dr->idList, &it);
  zoxqm_u64 key;
  void* v;
  while (_zoxqmU64Hash_Next(&it, &key, &v) && *n < count) {
    if (Live(static_cast<_zoxqmDrRecordInfo>(v))) ids[(*n)++] = key;
  }
  return ids;
}

}  // namespace

zoxqm_status _zoxqmDr_TruncateCompact(_zoxqmDr dr, zoxqm_u32 maxMoves) {
  if (!dr) return ZOXQM_INVALID_ARG;
  if (dr->inBatch || dr->writeStopped || maxMoves == 0 || dr->idList->nU == 0)
    return _zoxqmDr_Truncate(dr);
  // The live records, highest first.
  zoxqm_u32 n = 0;
  zoxqm_u64* ids = LiveIds(dr, &n);
  if (!ids) return ZOXQM_NO_MEMORY;
  struct Placed {
    zoxqm_u32 address;
    zoxqm_u64 id;
  };
  auto* byAddress = static_cast<Placed*>(std::malloc(n * sizeof(Placed) + 1));
  if (!byAddress) {
    std::free(ids);
    return ZOXQM_NO_MEMORY;
  }
  zoxqm_u32 placed = 0;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (_zoxqmDrRecordInfo info = InfoFor(dr, ids[i]))
      byAddress[placed++] = Placed{info->address, ids[i]};
  std::free(ids);
  std::sort(byAddress, byAddress + placed,
            [](const Placed& a, const Placed& b) { return a.address > b.address; });
  const bool low = dr->placeLow;
  dr->placeLow = true;
  unsigned char* buf = nullptr;
  zoxqm_u32 moved = 0;
  for (zoxqm_u32 i = 0; i < placed && moved < maxMoves; ++i) {
    _zoxqmDrRecordInfo info = InfoFor(dr, byAddress[i].id);
    if (!Live(info) || info->address != byAddress[i].address) break;
    // Only a hole below helps; the first record that has none bounds the
    // cut anyway.
    _zoxqmDrFreeBlk area;
    if (FindLowSpace(dr->freeList, Blocks(info->size, 0), &area) != ZOXQM_OK ||
        area->address >= info->address)
      break;
    auto* grown = static_cast<unsigned char*>(std::realloc(buf, info->size));
    if (!grown) break;
    buf = grown;
    if (_zoxqmDr_Get(dr, info->id, buf, info->size) != ZOXQM_OK ||
        _zoxqmDr_Update(dr, info->id, buf, info->size) != ZOXQM_OK)
      break;
    ++moved;
  }
  std::free(buf);
  std::free(byAddress);
  dr->placeLow = low;
  return _zoxqmDr_Truncate(dr);
}

zoxqm_status _zoxqmDr_Scan(_zoxqmDr dr, _zoxqmDrCallback proc, void* scanClosure) {
  if (!dr || !proc) return ZOXQM_INVALID_ARG;
  if (dr->idList->nU == 0) return ZOXQM_OK;
  zoxqm_u32 n = 0;
  zoxqm_u64* ids = LiveIds(dr, &n);
  if (!ids) return ZOXQM_NO_MEMORY;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    _zoxqmDrRecordInfo info = InfoFor(dr, ids[i]);
    if (!Live(info)) continue;
    if (proc(dr, info->id, info->size, info->closure, scanClosure)) break;
  }
  std::free(ids);
  return ZOXQM_OK;
}
