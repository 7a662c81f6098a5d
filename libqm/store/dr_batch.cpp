// Write batches of the record store: the records, rewrites and deletes of a
// batch are laid out in one memory buffer placed over one free area and go
// to disk with a single write when the batch ends. Until then the index
// already points at their places in the buffer (Get serves them from
// memory); if the write fails every change of the batch is undone.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/store/dr_internal.hpp"

namespace zoxqm::dr {

namespace {

void ClearBatch(_zoxqmDr dr) {
  std::free(dr->batch.buffer);
  std::free(dr->batch.actions);
  dr->batch = __zoxqmDrBatchRec{};
  dr->inBatch = 0;
}

zoxqm_status AddAction(_zoxqmDr dr, const __zoxqmDrBatchActionRec& action) {
  __zoxqmDrBatchRec& b = dr->batch;
  if (b.nextAction - 1 == b.numActions) {
    const zoxqm_u32 cap = b.numActions < 20 ? 100 : 2 * b.numActions;
    void* na = std::realloc(b.actions, cap * sizeof(__zoxqmDrBatchActionRec));
    if (!na) return ZOXQM_NO_MEMORY;
    b.actions = static_cast<__zoxqmDrBatchActionRec*>(na);
    b.numActions = cap;
  }
  b.actions[b.nextAction - 1] = action;
  ++b.nextAction;
  return ZOXQM_OK;
}

// Number of delete records lying between the leading runs of a that reach
// needed blocks, or -1 when they never do.
long DelsToMove(_zoxqmDrFreeBlk a, zoxqm_u32 needed) {
  zoxqm_u32 s1, r1;
  FirstRun(a, &s1, &r1);
  zoxqm_u32 sum = r1;
  long k = 0;
  DrLink* l = DrList_First(&a->deletedRecs);
  while (l && static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address < s1) {
    l = DrList_Next(&a->deletedRecs, l);
  }
  const zoxqm_u32 end = a->address + a->size + a->countDelRecs;
  while (sum < needed && l) {
    const zoxqm_u32 at = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address;
    ++k;
    l = DrList_Next(&a->deletedRecs, l);
    const zoxqm_u32 runEnd = l ? static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address : end;
    sum += runEnd - (at + 1);
  }
  return sum >= needed ? k : -1;
}

// The first run of a (in block order) of at least needed blocks.
bool RunThatFits(_zoxqmDrFreeBlk a, zoxqm_u32 needed, zoxqm_u32* start) {
  zoxqm_u32 cursor = a->address;
  const zoxqm_u32 end = a->address + a->size + a->countDelRecs;
  for (DrLink* l = DrList_First(&a->deletedRecs);; l = DrList_Next(&a->deletedRecs, l)) {
    const zoxqm_u32 runEnd = l ? static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address : end;
    if (runEnd - cursor >= needed) {
      *start = cursor;
      return true;
    }
    if (!l) return false;
    cursor = runEnd + 1;
  }
}

// The delete records that a batch placed at the area's first run moves.
DrLink* FirstMoved(_zoxqmDrFreeBlk a) {
  zoxqm_u32 s1, r1;
  FirstRun(a, &s1, &r1);
  DrLink* l = DrList_First(&a->deletedRecs);
  while (l && static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address < s1) {
    l = DrList_Next(&a->deletedRecs, l);
  }
  return l;
}

// Writes the batch's buffer, len bytes (with the rest of the run's
// free-space header at its end when there is a rest). A write cut short
// after any block must not lead the open scan into what the run held
// before, so the pieces go in an order that every prefix keeps whole:
// first the moved delete records (each block they land on, and the one
// after, first get a free-space header, as for a single record); then one
// header at the first record claims the rest of the run (over the old
// blocks of the moved delete records, whose copies are now in place) while
// everything after the first record lands; the first record goes last.
zoxqm_status WriteBuffer(_zoxqmDr dr, zoxqm_u32 runEnd, size_t len) {
  const __zoxqmDrBatchRec& b = dr->batch;
  const zoxqm_u32 recBase = b.baseAddr + b.numDelsMoved;
  zoxqm_status s = ZOXQM_OK;
  if (b.numDelsMoved > 0) {
    s = MarkBlocks(dr, b.area, b.baseAddr + 1, recBase + 1, runEnd);
    if (s == ZOXQM_OK) s = WriteAt(dr, b.baseAddr, b.buffer, b.numDelsMoved * size_t{kBlockSize});
    if (s != ZOXQM_OK) return s;
  }
  zoxqm_u32 firstUsed = 0;
  for (zoxqm_u32 i = 0; firstUsed == 0 && i + 1 < b.nextAction; ++i) firstUsed = b.actions[i].used;
  const size_t at0 = b.numDelsMoved * size_t{kBlockSize};
  const size_t at1 = at0 + firstUsed * size_t{kBlockSize};
  // With one record only what follows it is a single header: no claim.
  if (firstUsed < b.used) s = MarkFree(dr, recBase, runEnd);
  if (s == ZOXQM_OK && len > at1) s = WriteAt(dr, recBase + firstUsed, b.buffer + at1, len - at1);
  if (s == ZOXQM_OK) s = WriteAt(dr, recBase, b.buffer + at0, at1 - at0);
  return s;
}

void UndoActions(_zoxqmDr dr) {
  __zoxqmDrBatchRec& b = dr->batch;
  for (zoxqm_u32 i = b.nextAction - 1; i-- > 0;) {
    __zoxqmDrBatchActionRec& act = b.actions[i];
    if (act.kind == DrActionKind::kAppend) {
      ForgetInfo(dr, act.info);
    } else {
      // Keep the old-copy count, which the batch never changed, and the
      // highest counter tried: the failed write may have left a whole copy
      // with that counter on disk, and a later rewrite must beat it.
      const zoxqm_u32 refCount = act.info->refCount;
      const zoxqm_u64 tried = act.info->update;
      *act.info = act.oInfo;
      act.info->refCount = refCount;
      if (tried > act.info->update) act.info->update = tried;
    }
  }
}

}  // namespace

zoxqm_status BatchPlace(_zoxqmDr dr, _zoxqmDrRecordInfo info, DrActionKind kind,
                        const __zoxqmDrRecordInfoRec* oInfo, const void* buf, zoxqm_u32 dataSize) {
  __zoxqmDrBatchRec& b = dr->batch;
  const zoxqm_u32 blocks = kind == DrActionKind::kDelete ? 1 : Blocks(dataSize, 0);
  if (b.used + blocks > b.size) {
    DebugMessage("Insufficient buffer");
    return ZOXQM_INSUFFICIENT_BUFFER;
  }
  __zoxqmDrBatchActionRec act{};
  act.info = info;
  if (oInfo) act.oInfo = *oInfo;
  act.kind = kind;
  act.used = blocks;
  const zoxqm_status s = AddAction(dr, act);
  if (s != ZOXQM_OK) return s;
  const zoxqm_u32 slot = b.numDelsMoved + b.used;
  unsigned char* at = b.buffer + slot * size_t{kBlockSize};
  if (kind == DrActionKind::kDelete) {
    EncodeDeleteBlock(info->id, at);
  } else {
    EncodeRecord(info->id, info->update, info->closure, buf, dataSize, at);
    ++b.nonDelBatch;
  }
  info->address = b.baseAddr + slot;
  info->inBatch = true;
  b.used += blocks;
  ++b.ioNeeded;
  return ZOXQM_OK;
}

zoxqm_status BatchLazyDelete(_zoxqmDr dr, _zoxqmDrRecordInfo info) {
  __zoxqmDrBatchActionRec act{};
  act.info = info;
  act.oInfo = *info;
  act.kind = DrActionKind::kLazyDelete;
  const zoxqm_status s = AddAction(dr, act);
  if (s != ZOXQM_OK) return s;
  info->update = 1;
  return ZOXQM_OK;
}

const unsigned char* BatchData(_zoxqmDr dr, _zoxqmDrRecordInfo info) {
  return dr->batch.buffer + (info->address - dr->batch.baseAddr) * size_t{kBlockSize} + kHeaderSize;
}

}  // namespace zoxqm::dr

using namespace zoxqm::dr;

zoxqm_status _zoxqmDr_OptimizeForBatch(_zoxqmDr dr, _zoxqmDrFreeBlk* freeBlk, zoxqm_u32 needed,
                                       zoxqm_u32* fillRegion, zoxqm_bool* shiftNeeded,
                                       zoxqm_u32* numDelsMoved) {
  if (!dr || !freeBlk || !*freeBlk) return ZOXQM_INVALID_ARG;
  _zoxqmDrFreeBlk best = nullptr;
  long bestK = -1;
  // From the area found, up the size index through equal and larger sizes.
  for (_zoxqmDrSkipNode* n = (*freeBlk)->szNode; n; n = _zoxqmDrSkip_NextNode(n)) {
    DrLink* l = DrList_First(&n->values);
    if (n == (*freeBlk)->szNode) l = &(*freeBlk)->szLink;
    for (; l; l = DrList_Next(&n->values, l)) {
      auto* a = static_cast<_zoxqmDrFreeBlk>(l->pstruct);
      zoxqm_u32 start;
      if (RunThatFits(a, needed, &start)) {
        *freeBlk = a;
        *fillRegion = start;
        *shiftNeeded = ZOXQM_FALSE;
        *numDelsMoved = 0;
        return ZOXQM_OK;
      }
      const long k = DelsToMove(a, needed);
      if (k >= 0 && (bestK < 0 || k < bestK)) {
        best = a;
        bestK = k;
      }
    }
  }
  if (!best) {
    DebugMessage("Fatal Error");
    return ZOXQM_NO_MEMORY;
  }
  zoxqm_u32 s1, r1;
  FirstRun(best, &s1, &r1);
  *freeBlk = best;
  *fillRegion = s1;
  *shiftNeeded = ZOXQM_TRUE;
  *numDelsMoved = static_cast<zoxqm_u32>(bestK);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_BeginBatch(_zoxqmDr dr, zoxqm_u32 numBatchedActions,
                                 zoxqm_u32 batchedDataSize) {
  if (!dr || numBatchedActions == 0) return ZOXQM_INVALID_ARG;
  if (dr->inBatch) {
    const zoxqm_status s = _zoxqmDr_EndBatch(dr);
    if (s != ZOXQM_OK) return s;
  }
  const zoxqm_u64 n = numBatchedActions;
  const zoxqm_u64 hdrs =
      36 * n < 36ull * (batchedDataSize / 475) ? 36 * n : 36ull * (batchedDataSize / 475);
  const zoxqm_u64 bytes = (batchedDataSize + 512 * n + hdrs + 1023) & ~zoxqm_u64{511};
  if (bytes / kBlockSize > 0x7FFFFFFFu) return ZOXQM_NO_MEMORY;
  const auto needed = static_cast<zoxqm_u32>(bytes / kBlockSize);
  _zoxqmDrFreeBlk area;
  zoxqm_status s = GetSpace(dr, needed, &area);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 start, moved;
  zoxqm_bool shift;
  s = _zoxqmDr_OptimizeForBatch(dr, &area, needed, &start, &shift, &moved);
  if (s != ZOXQM_OK) return s;
  __zoxqmDrBatchRec& b = dr->batch;
  b = __zoxqmDrBatchRec{};
  // One block more than the batch can fill: room for the free-space header
  // written after the batch's blocks.
  b.buffer = static_cast<unsigned char*>(std::calloc(size_t{needed} + moved + 1, kBlockSize));
  b.actions = static_cast<__zoxqmDrBatchActionRec*>(
      std::calloc(numBatchedActions, sizeof(__zoxqmDrBatchActionRec)));
  if (!b.buffer || !b.actions) {
    ClearBatch(dr);
    return ZOXQM_NO_MEMORY;
  }
  b.area = area;
  b.numActions = numBatchedActions;
  b.nextAction = 1;
  b.baseAddr = start;
  b.size = needed;
  b.numDelsMoved = moved;
  b.batchRegion = !shift;
  DrLink* l = shift ? FirstMoved(area) : nullptr;
  for (zoxqm_u32 i = 0; i < moved; ++i, l = DrList_Next(&area->deletedRecs, l)) {
    EncodeDeleteBlock(static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->id,
                      b.buffer + i * size_t{kBlockSize});
    ++b.numRegionsMoved;
  }
  dr->inBatch = 1;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_EndBatch(_zoxqmDr dr) {
  if (!dr) return ZOXQM_INVALID_ARG;
  if (!dr->inBatch) return ZOXQM_OK;
  __zoxqmDrBatchRec& b = dr->batch;
  _zoxqmDrFreeBlk a = b.area;
  if (b.used > 0) {
    const zoxqm_u32 written = b.numDelsMoved + b.used;
    // The rest of the run the batch lands in is marked free, so that the
    // open scan never reads what it held before: its header follows the
    // batch's blocks in the buffer (the run's old content, including the
    // old blocks of moved delete records, may lie there).
    const zoxqm_u32 runEnd = RunEnd(a, b.baseAddr, b.numDelsMoved);
    const zoxqm_u32 restAt = b.baseAddr + written;
    const bool rest = restAt < runEnd;
    size_t len = written * size_t{kBlockSize};
    if (rest) {
      const zoxqm_u32 first = runEnd - restAt < kMaxFreeBlocks ? runEnd - restAt : kMaxFreeBlocks;
      EncodeFreeHeader(first, b.buffer + len);
      len += kHeaderSize;
    }
    _zoxqmDrFreeBlk spare =
        static_cast<_zoxqmDrFreeBlk>(std::calloc(1, sizeof(__zoxqmDrFreeBlkRec)));
    zoxqm_status s = spare ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    if (s == ZOXQM_OK) s = WriteBuffer(dr, runEnd, len);
    // Runs longer than one header claims get their further headers now
    // (best effort: only free runs of more than 4 GB need them).
    if (s == ZOXQM_OK && rest && runEnd - restAt > kMaxFreeBlocks) {
      MarkFree(dr, restAt + kMaxFreeBlocks, runEnd);
    }
    if (s != ZOXQM_OK) {
      if (spare) {
        DropArea(dr->freeList, a);
        // Rewrites that may have reached the file count as old copies.
        for (zoxqm_u32 i = 0; i + 1 < b.nextAction; ++i) {
          const __zoxqmDrBatchActionRec& act = b.actions[i];
          if (act.kind == DrActionKind::kUpdate) {
            CountFailedCopy(dr, a, act.info->id, act.info->address);
          }
        }
        if (b.numDelsMoved) KeepMovedDeletes(dr, a, FirstMoved(a), b.numDelsMoved);
      }
      std::free(spare);
      UndoActions(dr);
      ClearBatch(dr);
      if (dr->copyFlag) StopLiveCopy(dr, "a batch of the store failed");
      return s;
    }
    // The moved delete records now sit at the front of the written blocks.
    DrLink* l = b.numDelsMoved ? FirstMoved(a) : nullptr;
    for (zoxqm_u32 i = 0; i < b.numDelsMoved; ++i, l = DrList_Next(&a->deletedRecs, l)) {
      auto* d = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct);
      d->address = b.baseAddr + i;
      if (_zoxqmDrRecordInfo info = InfoFor(dr, d->id)) info->address = d->address;
    }
    OverwriteRange(dr, a, b.baseAddr, rest ? runEnd : restAt, 0);
    const zoxqm_u32 u0 = b.baseAddr + b.numDelsMoved;
    _zoxqmDrFreeList_ConsumeSpace(dr->freeList, a, u0, u0 + b.used, &spare);
    std::free(spare);
    ReleaseCollected(dr);
  }
  for (zoxqm_u32 i = 0; i + 1 < b.nextAction; ++i) {
    __zoxqmDrBatchActionRec& act = b.actions[i];
    _zoxqmDrRecordInfo info = act.info;
    info->inBatch = false;
    switch (act.kind) {
      case DrActionKind::kAppend:
        break;
      case DrActionKind::kUpdate:
      case DrActionKind::kDelete:
        if (_zoxqmDrFreeList_ReturnSpace(dr->freeList, info->id, act.oInfo.address,
                                         Blocks(act.oInfo.size, act.oInfo.dataOffset), false,
                                         nullptr) == ZOXQM_OK) {
          ++info->refCount;
        }
        if (act.kind == DrActionKind::kDelete) {
          info->size = 0;
          info->closure = 0;
          info->dataOffset = 0;
          if (_zoxqmDrFreeList_ReturnSpace(dr->freeList, info->id, info->address, 1, true,
                                           &info->delLink) != ZOXQM_OK) {
            info->delLink = nullptr;
          }
        }
        break;
      case DrActionKind::kLazyDelete:
        _zoxqmDrFreeList_ReturnSpace(dr->freeList, 0, info->address,
                                     Blocks(info->size, info->dataOffset), false, nullptr);
        ForgetInfo(dr, info);
        break;
    }
  }
  ClearBatch(dr);
  return ZOXQM_OK;
}
