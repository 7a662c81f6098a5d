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
// - open (here): one scan over the file, read in large chunks, rebuilds the
//   index and hands every block that holds nothing live to the free-space
//   manager; when several data copies of an id exist, the newest whose data
//   checksum verifies wins, so a torn rewrite never hides the intact copy;
// - the free-space manager (dr_freelist.cpp): best-fit placement, growth of
//   the file, kept delete records and their release, truncation;
// - batches (dr_batch.cpp): many changes written with one write;
// - the live copy (dr_copy.cpp): a compacted copy into a second file while
//   the store keeps changing.
// No locks: the owner of the store serialises every call.

#include "libqm/dr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libqm/dr_internal.hpp"

using namespace zoxqm::dr;

namespace zoxqm::dr {

zoxqm_status WriteAt(_zoxqmDr dr, zoxqm_u32 block, const void* buf, size_t len) {
  return _zoxqmFile_Write(dr->fh, BlockOffset(block), const_cast<void*>(buf),
                          static_cast<zoxqm_u32>(len));
}

zoxqm_status NewStore(_zoxqmDr* out) {
  auto* dr = static_cast<_zoxqmDr>(std::calloc(1, sizeof(__zoxqmDrRec)));
  if (!dr) return ZOXQM_NO_MEMORY;
  dr->nextId = kFirstId;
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
  if (truncate && dr->fh) _zoxqmDr_Truncate(dr);
  if (dr->idList) {
    _zoxqmU64HashIterator it;
    _zoxqmU64Hash_IteratorInit(dr->idList, &it);
    void* v;
    while (_zoxqmU64Hash_Next(&it, nullptr, &v)) std::free(v);
    _zoxqmU64Hash_Destroy(dr->idList);
  }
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

zoxqm_status InitEmptyFile(_zoxqmDr dr) {
  unsigned char hdr[kHeaderSize];
  EncodeFileHeader(hdr);
  zoxqm_status s = WriteAt(dr, 0, hdr, sizeof hdr);
  if (s != ZOXQM_OK) return s;
  EncodeEndRecord(hdr);
  s = WriteAt(dr, 1, hdr, sizeof hdr);
  if (s != ZOXQM_OK) return s;
  dr->blks = 1;
  return ZOXQM_OK;
}

}  // namespace zoxqm::dr

namespace {

// Reads the file in large chunks for the open scan. With the file's size
// known, a request past its end is ZOXQM_EOF without touching the file.
class ChunkReader {
 public:
  ChunkReader(_zoxqmFileHandle fh, zoxqm_i64 fileSize) : fh_(fh), size_(fileSize) {}
  ~ChunkReader() { std::free(buf_); }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // *p points at len bytes at byte offset off, valid until the next call.
  zoxqm_status Get(zoxqm_u64 off, size_t len, const unsigned char** p) {
    if (off >= start_ && off + len <= start_ + have_) {
      *p = buf_ + (off - start_);
      return ZOXQM_OK;
    }
    size_t want = len;
    if (size_ >= 0) {
      if (off + len > static_cast<zoxqm_u64>(size_)) return ZOXQM_EOF;
      const zoxqm_u64 rest = static_cast<zoxqm_u64>(size_) - off;
      want = rest < kChunk ? static_cast<size_t>(rest) : kChunk;
      if (want < len) want = len;
    }
    if (want > cap_) {
      void* nb = std::realloc(buf_, want);
      if (!nb) return ZOXQM_NO_MEMORY;
      buf_ = static_cast<unsigned char*>(nb);
      cap_ = want;
    }
    have_ = 0;
    const zoxqm_status s = _zoxqmFile_Read(fh_, off, buf_, static_cast<zoxqm_u32>(want));
    if (s != ZOXQM_OK) return s;
    start_ = off;
    have_ = want;
    *p = buf_;
    return ZOXQM_OK;
  }

 private:
  static constexpr size_t kChunk = 1u << 20;
  _zoxqmFileHandle fh_;
  zoxqm_i64 size_;
  unsigned char* buf_ = nullptr;
  size_t cap_ = 0;
  zoxqm_u64 start_ = 0;
  size_t have_ = 0;
};

// True when the data of the copy at block verifies against its header.
bool CopyVerifies(ChunkReader& rd, zoxqm_u32 block) {
  const unsigned char* p;
  if (rd.Get(BlockOffset(block), kHeaderSize, &p) != ZOXQM_OK) return false;
  __zoxqmDrRecordHeaderRec h;
  DecodeHeader(p, &h);
  const size_t skip = kHeaderSize + 4u * h.dataOffset;
  if (rd.Get(BlockOffset(block) + skip, h.size, &p) != ZOXQM_OK) return false;
  return _dr_ComputeCRC32(p, h.size) == h.dataCrc;
}

bool InfoVerifies(ChunkReader& rd, _zoxqmDrRecordInfo info) {
  if (info->verified == 0) info->verified = CopyVerifies(rd, info->address) ? 1 : 2;
  return info->verified == 1;
}

void TakeHeader(_zoxqmDrRecordInfo info, const __zoxqmDrRecordHeaderRec& h, zoxqm_u32 block) {
  info->update = h.update;
  info->address = block;
  info->size = h.size;
  info->closure = h.closure;
  info->dataOffset = h.dataOffset;
  info->verified = 0;
}

// One valid header of a record (not the end record) met at block.
zoxqm_status Resolve(_zoxqmDr dr, ChunkReader& rd, const __zoxqmDrRecordHeaderRec& h,
                     zoxqm_u32 block, zoxqm_u32 nb) {
  const bool isDel = h.update == 0;
  _zoxqmDrRecordInfo info = InfoFor(dr, h.id);
  if (!info) {
    info = static_cast<_zoxqmDrRecordInfo>(std::calloc(1, sizeof(__zoxqmDrRecordInfoRec)));
    if (!info) return ZOXQM_NO_MEMORY;
    info->id = h.id;
    TakeHeader(info, h, block);
    if (_zoxqmU64Hash_Set(dr->idList, h.id, info) != ZOXQM_OK) {
      std::free(info);
      return ZOXQM_NO_MEMORY;
    }
    if (isDel) {
      if (!_zoxqmDpa_Add(dr->scannedDelRecs, info)) return ZOXQM_NO_MEMORY;
      info->onDelList = true;
    }
    return ZOXQM_OK;
  }
  bool newWins;
  if (isDel) {
    newWins = true;  // a delete record beats every copy
  } else if (info->update == 0) {
    newWins = false;
  } else {
    // Newest counter wins, the first of equals wins; but a copy whose data
    // fails its checksum (a torn rewrite) loses to one that verifies.
    const bool byCounter = h.update > info->update;
    if (byCounter) {
      if (CopyVerifies(rd, block)) {
        newWins = true;
      } else {
        newWins = !InfoVerifies(rd, info);
      }
    } else if (InfoVerifies(rd, info)) {
      newWins = false;
    } else {
      newWins = CopyVerifies(rd, block);
    }
  }
  zoxqm_status s;
  if (newWins) {
    s = _zoxqmDrFreeList_ReturnSpace(dr->freeList, h.id, info->address,
                                     Blocks(info->size, info->dataOffset), false, nullptr);
    if (s != ZOXQM_OK) return s;
    TakeHeader(info, h, block);
    if (isDel && !info->onDelList) {
      if (!_zoxqmDpa_Add(dr->scannedDelRecs, info)) return ZOXQM_NO_MEMORY;
      info->onDelList = true;
    }
  } else {
    s = _zoxqmDrFreeList_ReturnSpace(dr->freeList, h.id, block, nb, false, nullptr);
    if (s != ZOXQM_OK) return s;
  }
  ++info->refCount;
  return ZOXQM_OK;
}

zoxqm_status ScanFile(_zoxqmDr dr, zoxqm_i64 fileSize) {
  ChunkReader rd(dr->fh, fileSize);
  zoxqm_u64 maxId = kFirstId - 1;
  zoxqm_u32 block = 1;
  bool skipping = false;
  zoxqm_u32 skipStart = 0;
  bool ended = false;  // an end record was found
  for (;;) {
    const unsigned char* p;
    zoxqm_status s = rd.Get(BlockOffset(block), kHeaderSize, &p);
    const unsigned char* ext = nullptr;
    if (s == ZOXQM_OK && p[32] != 0) {
      // The extension follows the header; fetch both in one piece.
      s = rd.Get(BlockOffset(block), kHeaderSize + 4u * p[32], &p);
      ext = p + kHeaderSize;
    }
    if (s == ZOXQM_EOF) break;
    if (s != ZOXQM_OK) return s;
    __zoxqmDrRecordHeaderRec h;
    DecodeHeader(p, &h);
    const zoxqm_u32 nb = Blocks(h.size, h.dataOffset);
    if (!HeaderValid(p, ext) || static_cast<zoxqm_u64>(block) + nb >= 0xFFFFFFFFull) {
      if (!skipping) {
        skipping = true;
        skipStart = block;
      }
      ++block;
      continue;
    }
    if (skipping) {
      s = _zoxqmDrFreeList_ReturnSpace(dr->freeList, 0, skipStart, block - skipStart, false,
                                       nullptr);
      if (s != ZOXQM_OK) return s;
      skipping = false;
    }
    if (h.id == kEndId) {
      ended = true;
      break;
    }
    if (h.id > maxId) maxId = h.id;
    s = Resolve(dr, rd, h, block, nb);
    if (s != ZOXQM_OK) return s;
    block += nb;
  }
  dr->blks = skipping ? skipStart : block;
  if (!ended) {
    unsigned char end[kHeaderSize];
    EncodeEndRecord(end);
    const zoxqm_status s = WriteAt(dr, dr->blks, end, sizeof end);
    if (s != ZOXQM_OK) return s;
  }
  dr->nextId = maxId + 1;
  // Delete records are kept only while an old copy of their id remains.
  _zoxqmDpa dels = dr->scannedDelRecs;
  for (zoxqm_u32 i = 0; i < dels->nU; ++i) {
    auto* info = static_cast<_zoxqmDrRecordInfo>(dels->a[i]);
    info->onDelList = false;
    zoxqm_status s;
    if (info->refCount > 0) {
      s = _zoxqmDrFreeList_ReturnSpace(dr->freeList, info->id, info->address, 1, true,
                                       &info->delLink);
    } else {
      s = _zoxqmDrFreeList_ReturnSpace(dr->freeList, 0, info->address, 1, false, nullptr);
      if (s == ZOXQM_OK) ForgetInfo(dr, info);
    }
    if (s != ZOXQM_OK) return s;
  }
  dels->nU = 0;
  return ZOXQM_OK;
}

// Creates a missing store file with owner-only access; an existing file's
// mode is left as it is.
void CreatePrivate(const char* fileName) {
  const int fd = ::open(fileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

zoxqm_status CheckRecord(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 dataSize, const void* buf) {
  if (!dr || !buf || dataSize == 0) return ZOXQM_INVALID_ARG;
  (void)id;
  return ZOXQM_OK;
}

}  // namespace

namespace zoxqm::dr {

// Opens fileName into a new store; shared with the live copy, which opens
// its file emptied (truncateFirst).
zoxqm_status OpenStore(_zoxqmDr* drLoc, const char* fileName, zoxqm_u32 flags, bool truncateFirst) {
  _zoxqmDr dr;
  zoxqm_status s = NewStore(&dr);
  if (s != ZOXQM_OK) return s;
  if (flags & ZOXQM_DR_CREATE) CreatePrivate(fileName);
  zoxqm_u32 mode = flags & (ZOXQM_DR_CREATE | ZOXQM_DR_SYNC);
  if (!(flags & ZOXQM_DR_NO_LOCK)) mode |= ZOXQM_FILE_EXCLUSIVE;
  s = _zoxqmFile_Open(&dr->fh, fileName, mode);
  if (s != ZOXQM_OK) {
    dr->fh = nullptr;
    FreeStore(dr, false);
    return s;
  }
  if (truncateFirst) s = _zoxqmFile_Truncate(dr->fh, 0);
  unsigned char probe[kHeaderSize];
  if (s == ZOXQM_OK) s = _zoxqmFile_Read(dr->fh, 0, probe, 1);
  if (s == ZOXQM_EOF) {
    s = InitEmptyFile(dr);
  } else if (s == ZOXQM_OK) {
    // Only an empty file is initialised; any other read failure is
    // reported rather than written over.
    s = _zoxqmFile_Read(dr->fh, 0, probe, kHeaderSize);
    if (s == ZOXQM_EOF) {
      s = ZOXQM_FILE_NOT_FOUND;
    } else if (s == ZOXQM_OK && !FileHeaderValid(probe)) {
      s = ZOXQM_INVALID_FILE;
    }
    if (s == ZOXQM_OK) s = ScanFile(dr, _zoxqmFile_Size(fileName));
  }
  if (s != ZOXQM_OK) {
    FreeStore(dr, false);
    return s;
  }
  *drLoc = dr;
  return ZOXQM_OK;
}

}  // namespace zoxqm::dr

// ---------------------------------------------------------------------------
// Interface.

zoxqm_status _zoxqmDr_Open(_zoxqmDr* drLoc, const char* fileName, zoxqm_u32 flags) {
  if (!drLoc || !fileName) return ZOXQM_INVALID_ARG;
  return OpenStore(drLoc, fileName, flags, false);
}

zoxqm_status _zoxqmDr_Close(_zoxqmDr dr) {
  if (!dr) return ZOXQM_INVALID_ARG;
  if (dr->inBatch) _zoxqmDr_EndBatch(dr);
  if (dr->copyFlag) StopLiveCopy(dr, "the store was closed");
  return FreeStore(dr, true);
}

zoxqm_status _zoxqmDr_Synchronize(_zoxqmDr dr) {
  if (!dr) return ZOXQM_INVALID_ARG;
  return _zoxqmFile_Sync(dr->fh);
}

zoxqm_status _zoxqmDr_AppendEx(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u64 update, const void* buf,
                               zoxqm_u32 dataSize, zoxqm_u32 diskClosure) {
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
  auto* info = static_cast<_zoxqmDrRecordInfo>(std::calloc(1, sizeof(__zoxqmDrRecordInfoRec)));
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
    const size_t len = WrittenBytes(dataSize, 0);
    auto* rec = static_cast<unsigned char*>(std::malloc(len));
    if (!rec) {
      s = ZOXQM_NO_MEMORY;
    } else {
      EncodeRecord(id, update, diskClosure, buf, dataSize, rec);
      s = PlaceRecord(dr, area, n, rec, len, &info->address);
      std::free(rec);
    }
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

zoxqm_status _zoxqmDr_Append(_zoxqmDr dr, zoxqm_u64* id, const void* buf, zoxqm_u32 dataSize,
                             zoxqm_u32 diskClosure) {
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
    const size_t len = WrittenBytes(dataSize, 0);
    auto* rec = static_cast<unsigned char*>(std::malloc(len));
    if (!rec) return ZOXQM_NO_MEMORY;
    EncodeRecord(id, old.update + 1, old.closure, buf, dataSize, rec);
    zoxqm_u32 address;
    s = PlaceRecord(dr, area, n, rec, len, &address);
    std::free(rec);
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

zoxqm_status _zoxqmDr_Get(_zoxqmDr dr, zoxqm_u64 id, void* buf, zoxqm_u32 bufSize) {
  if (!dr || !buf) return ZOXQM_INVALID_ARG;
  _zoxqmDrRecordInfo info = InfoFor(dr, id);
  if (!Live(info)) return ZOXQM_NOT_FOUND;
  if (bufSize < info->size) return ZOXQM_INSUFFICIENT_BUFFER;
  if (info->inBatch) {
    std::memcpy(buf, BatchData(dr, info), info->size);
    return ZOXQM_OK;
  }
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
  if (!dr || !buf) return ZOXQM_INVALID_ARG;
  _zoxqmDrRecordInfo info = InfoFor(dr, id);
  if (!Live(info)) return ZOXQM_NOT_FOUND;
  if (bufSize < info->size) return ZOXQM_INSUFFICIENT_BUFFER;
  if (info->inBatch) {
    std::memcpy(buf, BatchData(dr, info), info->size);
    return ZOXQM_OK;
  }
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

zoxqm_status _zoxqmDr_Scan(_zoxqmDr dr, _zoxqmDrCallback proc, void* scanClosure) {
  if (!dr || !proc) return ZOXQM_INVALID_ARG;
  const zoxqm_u32 count = dr->idList->nU;
  if (count == 0) return ZOXQM_OK;
  auto* ids = static_cast<zoxqm_u64*>(std::malloc(count * sizeof(zoxqm_u64)));
  if (!ids) return ZOXQM_NO_MEMORY;
  zoxqm_u32 n = 0;
  _zoxqmU64HashIterator it;
  _zoxqmU64Hash_IteratorInit(dr->idList, &it);
  zoxqm_u64 key;
  void* v;
  while (_zoxqmU64Hash_Next(&it, &key, &v) && n < count) {
    if (Live(static_cast<_zoxqmDrRecordInfo>(v))) ids[n++] = key;
  }
  for (zoxqm_u32 i = 0; i < n; ++i) {
    _zoxqmDrRecordInfo info = InfoFor(dr, ids[i]);
    if (!Live(info)) continue;
    if (proc(dr, info->id, info->size, info->closure, scanClosure)) break;
  }
  std::free(ids);
  return ZOXQM_OK;
}
