// Opening a record store: one scan over the file rebuilds the index and
// hands every block that holds nothing live to the free-space manager.
//
// The file is read in 1 MB chunks. Copies of an id are resolved as they are
// met: the higher counter wins, the first of equal counters wins, a delete
// record wins over every data copy. When two data copies meet, the one that
// would win has its data checksum checked; a copy whose data fails (a torn
// rewrite) loses to one that verifies, so the newest intact copy survives.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libqm/store/dr_internal.hpp"

using namespace zoxqm::dr;

namespace zoxqm::dr {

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

// Checks the data of the copy whose header h lies at block: OK with *ok
// set, or the status of a read that failed for another reason than the
// file's end (a copy cut off by the end of the file does not verify).
zoxqm_status CopyVerifies(ChunkReader& rd, const __zoxqmDrRecordHeaderRec& h, zoxqm_u32 block,
                          bool* ok) {
  *ok = false;
  constexpr zoxqm_u32 kPiece = 1u << 20;
  zoxqm_u64 at = BlockOffset(block) + kHeaderSize + 4u * h.dataOffset;
  zoxqm_u32 left = h.size;
  zoxqm_u32 crc = 0;
  bool started = false;
  while (left > 0) {
    const zoxqm_u32 n = left < kPiece ? left : kPiece;
    const unsigned char* p;
    const zoxqm_status s = rd.Get(at, n, &p);
    if (s == ZOXQM_EOF) return ZOXQM_OK;
    if (s != ZOXQM_OK) return s;
    left -= n;
    at += n;
    if (left == 0) {
      crc = started ? _dr_FinishComputingCRC32(crc, p, n) : _dr_ComputeCRC32(p, n);
    } else {
      crc = started ? _dr_KeepComputingCRC32(crc, p, n) : _dr_StartComputingCRC32(p, n);
      started = true;
    }
  }
  *ok = crc == h.dataCrc;
  return ZOXQM_OK;
}

void TakeHeader(_zoxqmDrRecordInfo info, const __zoxqmDrRecordHeaderRec& h, zoxqm_u32 block) {
  info->update = h.update;
  info->address = block;
  info->size = h.size;
  info->closure = h.closure;
  info->dataOffset = h.dataOffset;
}

// One valid header of a record (not the end record) met at block; nb is
// the number of blocks it claims.
zoxqm_status Resolve(_zoxqmDr dr, ChunkReader& rd, const __zoxqmDrRecordHeaderRec& h,
                     zoxqm_u32 block, zoxqm_u32 nb) {
  const bool isDel = h.update == 0;
  // Free-space headers, and data copies whose data fails its checksum (an
  // append or rewrite torn after its header), hold nothing: their blocks are
  // free space. Only intact copies take part in the resolution below, so
  // every record the index lists can be read.
  bool intact = h.id != kFreeId;
  if (intact && !isDel) {
    const zoxqm_status s = CopyVerifies(rd, h, block, &intact);
    if (s != ZOXQM_OK) return s;
  }
  if (!intact) return _zoxqmDrFreeList_ReturnSpace(dr->freeList, 0, block, nb, false, nullptr);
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
  // A delete record beats every copy; between data copies the higher
  // counter wins and the first of equals wins.
  const bool newWins = isDel || (info->update != 0 && h.update > info->update);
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
    // A record whose bytes run past the end of the file was cut off by it
    // (an append torn at the end): the file ends where it starts.
    if (fileSize >= 0 && BlockOffset(block) + kHeaderSize + 4u * h.dataOffset + h.size >
                             static_cast<zoxqm_u64>(fileSize)) {
      break;
    }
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
  // Nothing after the end record belongs to the file, but growing the file
  // would make it part of the free space the next open scans: bytes left
  // there (a process killed inside truncation, a torn tail) are cut off.
  const zoxqm_u64 endOfFile = BlockOffset(dr->blks) + kHeaderSize;
  if (fileSize < 0 || static_cast<zoxqm_u64>(fileSize) > endOfFile) {
    const zoxqm_status s = _zoxqmFile_Truncate(dr->fh, endOfFile);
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
  // The scan cut off whatever followed the end record.
  dr->unwrittenFrom = dr->blks;
  if ((flags & ZOXQM_DR_MAPPED) && !(flags & ZOXQM_DR_SYNC)) MapOpen(dr);
  *drLoc = dr;
  return ZOXQM_OK;
}

}  // namespace zoxqm::dr
