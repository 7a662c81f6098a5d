// Live copy of the record store: a compacted copy written into a second
// record file in caller-paced chunks while the store keeps changing.
//
// At the start the used blocks of the store are snapshotted as runs, each
// with the live records that start in it. Each Continue copies the next
// records of the first run (one read) into the copy under their own ids and
// counters. Changes made meanwhile are mirrored: a record not copied yet is
// taken out of the snapshot (its new version, if any, goes straight to the
// copy), one already copied gets the same operation on the copy. A mirror
// failure stops the copy with a log line; the store's own change stands.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "libqm/platform/derror.h"
#include "libqm/store/dr_internal.hpp"

namespace zoxqm::dr {

namespace {

void FreeSnapshot(_zoxqmDr dr) {
  if (!dr->usedSnapShot) return;
  while (_zoxqmDrSkipNode* n = _zoxqmDrSkip_First(dr->usedSnapShot)) {
    auto* run = DrSkip_FirstValue<__zoxqmDrUsedBlkRec>(n);
    _zoxqmDrSkip_RemoveNode(dr->usedSnapShot, n, &run->link);
    _zoxqmDpa_Destroy(run->ids);
    std::free(run);
  }
  dr->usedSnapShot = _zoxqmDrSkip_Destroy(dr->usedSnapShot);
}

void RemoveRun(_zoxqmDr dr, __zoxqmDrUsedBlkRec* run) {
  _zoxqmDrSkip_RemoveNode(dr->usedSnapShot, run->node, &run->link);
  _zoxqmDpa_Destroy(run->ids);
  std::free(run);
}

// Index of the next record still to copy in run, or nU.
zoxqm_u32 NextPending(__zoxqmDrUsedBlkRec* run) {
  while (run->first < run->ids->nU && !run->ids->a[run->first]) ++run->first;
  return run->first;
}

// Takes info (whose copy starts at block address) out of the snapshot.
// False when it is not there (already copied, or written after the start).
bool TakeOut(_zoxqmDr dr, zoxqm_u32 address, const void* info) {
  _zoxqmDrSkipNode* n = _zoxqmDrSkip_FindLowerOrExact(dr->usedSnapShot, address);
  if (!n) return false;
  auto* run = DrSkip_FirstValue<__zoxqmDrUsedBlkRec>(n);
  for (zoxqm_u32 i = run->first; i < run->ids->nU; ++i) {
    if (run->ids->a[i] == info) {
      run->ids->a[i] = nullptr;
      if (NextPending(run) == run->ids->nU) RemoveRun(dr, run);
      return true;
    }
  }
  return false;
}

int ByAddress(const void* a, const void* b) {
  const zoxqm_u32 x = (*static_cast<_zoxqmDrRecordInfo const*>(a))->address;
  const zoxqm_u32 y = (*static_cast<_zoxqmDrRecordInfo const*>(b))->address;
  return x < y ? -1 : x > y;
}

// Builds the snapshot: runs of blocks outside the free runs of the free
// areas, each with the live records starting in it, in block order.
zoxqm_status TakeSnapshot(_zoxqmDr dr) {
  dr->usedSnapShot = _zoxqmDrSkip_Create(1u << 20);
  if (!dr->usedSnapShot) return ZOXQM_NO_MEMORY;
  const zoxqm_u32 count = dr->idList->nU;
  auto* infos = static_cast<_zoxqmDrRecordInfo*>(std::malloc((count + 1) * sizeof(void*)));
  if (!infos) return ZOXQM_NO_MEMORY;
  zoxqm_u32 n = 0;
  _zoxqmU64HashIterator it;
  _zoxqmU64Hash_IteratorInit(dr->idList, &it);
  void* v;
  while (n < count && _zoxqmU64Hash_Next(&it, nullptr, &v)) {
    if (Live(static_cast<_zoxqmDrRecordInfo>(v))) infos[n++] = static_cast<_zoxqmDrRecordInfo>(v);
  }
  std::qsort(infos, n, sizeof(void*), ByAddress);

  zoxqm_status s = ZOXQM_OK;
  zoxqm_u32 i = 0;
  zoxqm_u32 cursor = 1;  // start of the used run being formed
  _zoxqmDrSkipNode* an = _zoxqmDrSkip_First(dr->freeList->freeBlksByAddr);
  // Walk the free runs in block order; the gaps between them are used runs.
  DrLink* dl = nullptr;
  zoxqm_u32 runStart = 0;
  _zoxqmDrFreeBlk area = nullptr;
  auto nextFreeRun = [&](zoxqm_u32* start, zoxqm_u32* end) -> bool {
    for (;;) {
      if (!area) {
        if (!an) return false;
        area = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(an);
        an = _zoxqmDrSkip_NextNode(an);
        runStart = area->address;
        dl = DrList_First(&area->deletedRecs);
      }
      const zoxqm_u32 areaEnd = area->address + area->size + area->countDelRecs;
      const zoxqm_u32 e = dl ? static_cast<__zoxqmDrDeletedBlkRec*>(dl->pstruct)->address : areaEnd;
      const zoxqm_u32 st = runStart;
      if (dl) {
        runStart = e + 1;
        dl = DrList_Next(&area->deletedRecs, dl);
      } else {
        area = nullptr;
      }
      if (e > st) {
        *start = st;
        *end = e;
        return true;
      }
    }
  };
  for (;;) {
    zoxqm_u32 fs = dr->blks, fe = dr->blks;
    const bool more = nextFreeRun(&fs, &fe);
    if (!more) fs = dr->blks;
    if (fs > cursor && i < n && infos[i]->address < fs) {
      auto* run = static_cast<__zoxqmDrUsedBlkRec*>(std::calloc(1, sizeof(__zoxqmDrUsedBlkRec)));
      if (!run || !(run->ids = _zoxqmDpa_Create(4))) {
        std::free(run);
        s = ZOXQM_NO_MEMORY;
        break;
      }
      run->address = cursor;
      run->size = fs - cursor;
      run->link.pstruct = run;
      while (i < n && infos[i]->address < fs) {
        if (infos[i]->address >= cursor && !_zoxqmDpa_Add(run->ids, infos[i])) s = ZOXQM_NO_MEMORY;
        ++i;
      }
      run->node = _zoxqmDrSkip_Insert(dr->usedSnapShot, run->address, &run->link);
      if (!run->node) {
        _zoxqmDpa_Destroy(run->ids);
        std::free(run);
        s = ZOXQM_NO_MEMORY;
      }
      if (s != ZOXQM_OK) break;
    }
    if (!more) break;
    cursor = fe;
  }
  std::free(infos);
  return s;
}

}  // namespace

void StopLiveCopy(_zoxqmDr dr, const char* why) {
  if (!dr->copyFlag) return;
  _zoxqm_derror("record store: live copy stopped: %s", why);
  dr->copyFlag = 0;
  FreeSnapshot(dr);
  (void)_zoxqmDr_Close(dr->copyDr);  // the copy is given up either way
  dr->copyDr = nullptr;
}

void MirrorAppend(_zoxqmDr dr, _zoxqmDrRecordInfo info, const void* buf) {
  if (!dr->copyFlag) return;
  if (_zoxqmDr_AppendEx(dr->copyDr, info->id, info->update, buf, info->size, info->closure) !=
      ZOXQM_OK) {
    StopLiveCopy(dr, "appending to the copy failed");
  }
}

void MirrorUpdate(_zoxqmDr dr, const __zoxqmDrRecordInfoRec& old, _zoxqmDrRecordInfo info,
                  const void* buf) {
  if (!dr->copyFlag) return;
  zoxqm_status s;
  if (TakeOut(dr, old.address, info)) {
    s = _zoxqmDr_AppendEx(dr->copyDr, info->id, info->update, buf, info->size, info->closure);
  } else {
    s = _zoxqmDr_Update(dr->copyDr, info->id, buf, info->size);
  }
  if (s != ZOXQM_OK) StopLiveCopy(dr, "updating the copy failed");
}

void MirrorDelete(_zoxqmDr dr, const void* info, const __zoxqmDrRecordInfoRec& old, bool lazy) {
  if (!dr->copyFlag) return;
  if (TakeOut(dr, old.address, info)) return;
  const zoxqm_status s =
      lazy ? _zoxqmDr_LazyDelete(dr->copyDr, old.id) : _zoxqmDr_Delete(dr->copyDr, old.id);
  if (s != ZOXQM_OK) StopLiveCopy(dr, "deleting from the copy failed");
}

}  // namespace zoxqm::dr

using namespace zoxqm::dr;

zoxqm_status _zoxqmDr_LiveCopyStart(_zoxqmDr dr, const char* copyFileName,
                                    _zoxqmDrLiveCopyCallback proc, void* closure) {
  if (!dr || !copyFileName || dr->inBatch || dr->copyFlag) return ZOXQM_INVALID_ARG;
  // The copy file is emptied when it is opened: it must not be the store's
  // own file (which the exclusive open does not catch when the store was
  // opened without the lock).
  struct stat own {
  }, other{};
  if (fstat(dr->fh->file, &own) == 0 && stat(copyFileName, &other) == 0 &&
      own.st_dev == other.st_dev && own.st_ino == other.st_ino) {
    return ZOXQM_INVALID_ARG;
  }
  _zoxqmDr copy;
  zoxqm_status s = OpenStore(&copy, copyFileName, ZOXQM_DR_CREATE, true);
  if (s != ZOXQM_OK) return s;
  s = TakeSnapshot(dr);
  if (s != ZOXQM_OK) {
    FreeSnapshot(dr);
    FreeStore(copy, false);
    return s;
  }
  copy->nextId = dr->nextId;
  dr->copyDr = copy;
  dr->copyFlag = 1;
  dr->callback = proc;
  dr->closure = closure;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_LiveCopyContinue(_zoxqmDr dr, zoxqm_u32 copyMaxBytes) {
  if (!dr || !dr->copyFlag) return ZOXQM_INVALID_ARG;
  _zoxqmDrSkipNode* node = _zoxqmDrSkip_First(dr->usedSnapShot);
  if (!node) {
    dr->copyFlag = 0;
    FreeSnapshot(dr);
    if (dr->callback) dr->callback(dr->closure);
    _zoxqmDr copy = dr->copyDr;
    dr->copyDr = nullptr;
    return _zoxqmDr_Close(copy) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_IO_FAILED;
  }
  auto* run = DrSkip_FirstValue<__zoxqmDrUsedBlkRec>(node);
  const zoxqm_u32 first = NextPending(run);
  if (first == run->ids->nU) {
    // Every run starts at a record and goes when its last one is copied or
    // taken out: an empty one is an inconsistency of the snapshot, never to
    // be read past its end. It goes; the copy goes on with the next run.
    DebugMessage("FATAL Error, blk->ids->length = 0");
    RemoveRun(dr, run);
    return ZOXQM_INVALID_ARG;
  }
  // Whole run when it is below the limit, else records from its front until
  // the limit is passed (at least one).
  const bool whole = static_cast<zoxqm_u64>(run->size) * kBlockSize < copyMaxBytes;
  zoxqm_u32 last = first;  // one past the last record taken
  zoxqm_u64 total = 0;
  zoxqm_u32 endBlock = 0;
  for (zoxqm_u32 i = first; i < run->ids->nU; ++i) {
    auto* info = static_cast<_zoxqmDrRecordInfo>(run->ids->a[i]);
    if (!info) continue;
    const zoxqm_u32 nb = Blocks(info->size, info->dataOffset);
    endBlock = info->address + nb;
    total += static_cast<zoxqm_u64>(nb) * kBlockSize;
    last = i + 1;
    if (!whole && total > copyMaxBytes) break;
  }
  const zoxqm_u32 startBlock = static_cast<_zoxqmDrRecordInfo>(run->ids->a[first])->address;
  const zoxqm_u64 len = BlockOffset(endBlock) - BlockOffset(startBlock);
  if (len > 0xFFFFFFFFu) return ZOXQM_NO_MEMORY;
  auto* buf = static_cast<unsigned char*>(std::malloc(len));
  if (!buf) return ZOXQM_NO_MEMORY;
  zoxqm_status s =
      _zoxqmFile_Read(dr->fh, BlockOffset(startBlock), buf, static_cast<zoxqm_u32>(len));
  for (zoxqm_u32 i = first; s == ZOXQM_OK && i < last; ++i) {
    auto* info = static_cast<_zoxqmDrRecordInfo>(run->ids->a[i]);
    if (!info) continue;
    const unsigned char* p = buf + BlockOffset(info->address - startBlock);
    const unsigned char* data = p + kHeaderSize + 4u * info->dataOffset;
    __zoxqmDrRecordHeaderRec h;
    DecodeHeader(p, &h);
    // A record that fails its checks is not laundered into the copy with
    // fresh checksums.
    if (!HeaderValid(p, p + kHeaderSize) || h.id != info->id || h.size != info->size ||
        _dr_ComputeCRC32(data, h.size) != h.dataCrc) {
      s = ZOXQM_IO_FAILED;
      break;
    }
    s = _zoxqmDr_AppendEx(dr->copyDr, info->id, info->update, data, info->size, info->closure);
    if (s != ZOXQM_OK) break;
    run->ids->a[i] = nullptr;
  }
  std::free(buf);
  if (NextPending(run) == run->ids->nU) {
    RemoveRun(dr, run);
  } else if (s == ZOXQM_OK) {
    // The run shrinks from its front.
    _zoxqmDrSkip_RemoveNode(dr->usedSnapShot, run->node, &run->link);
    run->size -= endBlock - run->address;
    run->address = endBlock;
    run->node = _zoxqmDrSkip_Insert(dr->usedSnapShot, run->address, &run->link);
    if (!run->node) {
      _zoxqmDpa_Destroy(run->ids);
      std::free(run);
      StopLiveCopy(dr, "out of memory");
      return ZOXQM_NO_MEMORY;
    }
  }
  return s;
}
