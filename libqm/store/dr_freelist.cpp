// Free-space manager of the record store.
//
// Free space is kept as areas: maximal stretches of blocks that hold nothing
// live, except for kept delete records (which must stay on disk while an old
// copy of their id still lies somewhere in the file). Areas are indexed by
// free-block count (best fit, the most recently indexed first among equals)
// and by first block (neighbour lookup for merging). Each area lists the old
// copies whose first block lies in it: writing over such a block destroys the
// copy, and when the last old copy of a deleted id is gone its delete record
// is released.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/store/dr_internal.hpp"

namespace zoxqm::dr {

namespace {

zoxqm_u32 AreaEnd(const __zoxqmDrFreeBlkRec* a) { return a->address + a->size + a->countDelRecs; }

_zoxqmDrFreeBlk NewArea(zoxqm_u32 address) {
  auto* a = static_cast<_zoxqmDrFreeBlk>(std::calloc(1, sizeof(__zoxqmDrFreeBlkRec)));
  if (!a) return nullptr;
  a->address = address;
  DrList_Init(&a->freedRecs);
  DrList_Init(&a->deletedRecs);
  a->addrLink.pstruct = a;
  a->szLink.pstruct = a;
  return a;
}

void FreeAreaLists(_zoxqmDrFreeBlk a) {
  while (DrLink* l = DrList_First(&a->freedRecs)) {
    DrList_Remove(&a->freedRecs, l);
    std::free(l->pstruct);
  }
  while (DrLink* l = DrList_First(&a->deletedRecs)) {
    DrList_Remove(&a->deletedRecs, l);
    std::free(l->pstruct);
  }
}

void Unindex(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a) {
  if (fl->lastFit == a) fl->lastFit = nullptr;
  if (a->szNode) _zoxqmDrSkip_RemoveNode(fl->freeBlksBySize, a->szNode, &a->szLink);
  if (a->addrNode) _zoxqmDrSkip_RemoveNode(fl->freeBlksByAddr, a->addrNode, &a->addrLink);
  a->szNode = nullptr;
  a->addrNode = nullptr;
}

// Puts a new (or moved) area into the address index and, with free blocks,
// the size index. An index that cannot grow leaves the area dropped.
void IndexNew(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a) {
  a->addrNode = _zoxqmDrSkip_Insert(fl->freeBlksByAddr, a->address, &a->addrLink);
  if (!a->addrNode) {
    DebugMessage("Fatal Error");
    a->dropped = true;
    DrList_PushBack(&fl->dropped, &a->addrLink);
    return;
  }
  Reindex(fl, a);
}

void DestroyArea(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a) {
  Unindex(fl, a);
  FreeAreaLists(a);
  std::free(a);
}

// Inserts a link into a block-ordered list (searching from the back, since
// entries mostly arrive in block order).
template <typename T>
void InsertOrdered(DrList* list, T* rec) {
  DrLink* pos = DrList_Last(list);
  while (pos && static_cast<T*>(pos->pstruct)->address > rec->address) pos = DrList_Prev(list, pos);
  DrList_InsertBefore(list, pos ? DrList_Next(list, pos) : DrList_First(list), &rec->link);
}

}  // namespace

void DebugMessage(const char* what) {
  std::printf("\nDEBUG: %s\n", what);
  std::fflush(stdout);
}

zoxqm_status _zoxqmDrFreeList_Create(zoxqm_u32 estimatedMax, _zoxqmDrFreeList* out) {
  auto* fl = static_cast<_zoxqmDrFreeList>(std::calloc(1, sizeof(__zoxqmDrFreeListRec)));
  if (!fl) return ZOXQM_NO_MEMORY;
  DrList_Init(&fl->dropped);
  fl->freeBlksBySize = _zoxqmDrSkip_Create(estimatedMax);
  fl->freeBlksByAddr = _zoxqmDrSkip_Create(estimatedMax);
  if (!fl->freeBlksBySize || !fl->freeBlksByAddr) {
    _zoxqmDrFreeList_Destroy(fl);
    return ZOXQM_NO_MEMORY;
  }
  *out = fl;
  return ZOXQM_OK;
}

void _zoxqmDrFreeList_Destroy(_zoxqmDrFreeList fl) {
  if (!fl) return;
  if (fl->freeBlksByAddr) {
    while (_zoxqmDrSkipNode* n = _zoxqmDrSkip_First(fl->freeBlksByAddr)) {
      DestroyArea(fl, DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(n));
    }
  }
  while (DrLink* l = DrList_First(&fl->dropped)) {
    DrList_Remove(&fl->dropped, l);
    auto* a = static_cast<_zoxqmDrFreeBlk>(l->pstruct);
    FreeAreaLists(a);
    std::free(a);
  }
  _zoxqmDrSkip_Destroy(fl->freeBlksBySize);
  _zoxqmDrSkip_Destroy(fl->freeBlksByAddr);
  std::free(fl);
}

ZOXQM_SEND_PATH void Reindex(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a) {
  if (a->szNode) {
    if (a->szNode->key == a->size) return;
    if (a->size == 0) {
      _zoxqmDrSkip_RemoveNode(fl->freeBlksBySize, a->szNode, &a->szLink);
      a->szNode = nullptr;
      return;
    }
    // Every record placed changes its area's size: most often the node
    // just takes the new size where it stands.
    a->szNode = _zoxqmDrSkip_Rekey(fl->freeBlksBySize, a->szNode, &a->szLink, a->size);
  } else if (a->size != 0) {
    a->szNode = _zoxqmDrSkip_Insert(fl->freeBlksBySize, a->size, &a->szLink);
  } else {
    return;
  }
  if (!a->szNode) {
    // Without its size entry the area is never offered; its blocks are
    // lost to this session only.
    DebugMessage("Fatal Error");
  }
}

void DropArea(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a) {
  if (a->dropped) return;
  Unindex(fl, a);
  a->dropped = true;
  DrList_PushBack(&fl->dropped, &a->addrLink);
}

ZOXQM_SEND_PATH zoxqm_status _zoxqmDrFreeList_FindSpace(_zoxqmDrFreeList fl, zoxqm_u32 needed,
                                                        _zoxqmDrFreeBlk* area) {
  // Records placed one after another mostly land in the area chosen last:
  // its node is the best fit again when it still has room enough and the
  // node before it (the next smaller size) has not. No search then.
  _zoxqmDrSkipNode* n = fl->lastFit != nullptr ? fl->lastFit->szNode : nullptr;
  if (n == nullptr || n->key < needed ||
      (_zoxqmDrSkip_PrevNode(n) != nullptr && _zoxqmDrSkip_PrevNode(n)->key >= needed)) {
    n = _zoxqmDrSkip_FindHigherOrExact(fl->freeBlksBySize, needed);
    if (!n) return ZOXQM_NOT_FOUND;
  }
  *area = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(n);
  fl->lastFit = *area;
  return ZOXQM_OK;
}

_zoxqmDrFreeBlk AreaContaining(_zoxqmDrFreeList fl, zoxqm_u32 block) {
  _zoxqmDrSkipNode* n = _zoxqmDrSkip_FindLowerOrExact(fl->freeBlksByAddr, block);
  _zoxqmDrFreeBlk a = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(n);
  return a && block < AreaEnd(a) ? a : nullptr;
}

void FirstRun(_zoxqmDrFreeBlk a, zoxqm_u32* start, zoxqm_u32* len) {
  zoxqm_u32 cursor = a->address;
  DrLink* l = DrList_First(&a->deletedRecs);
  while (l && static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address == cursor) {
    ++cursor;
    l = DrList_Next(&a->deletedRecs, l);
  }
  *start = cursor;
  const zoxqm_u32 end = l ? static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address : AreaEnd(a);
  *len = end - cursor;
}

zoxqm_status _zoxqmDrFreeList_ReturnSpace(_zoxqmDrFreeList fl, zoxqm_u64 id, zoxqm_u32 address,
                                          zoxqm_u32 size, bool isDel,
                                          __zoxqmDrDeletedBlkRec** position) {
  if (size == 0 || (isDel && size != 1)) return ZOXQM_INVALID_ARG;
  const zoxqm_u32 end = address + size;
  // A range overlapping an area is refused: it would count blocks twice.
  if (AreaContaining(fl, address)) return ZOXQM_ARG_CONFLICT;
  _zoxqmDrSkipNode* hn = _zoxqmDrSkip_FindHigherOrExact(fl->freeBlksByAddr, address);
  _zoxqmDrFreeBlk hi = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(hn);
  if (hi && hi->address < end) return ZOXQM_ARG_CONFLICT;
  if (hi && hi->address != end) hi = nullptr;
  _zoxqmDrSkipNode* ln = _zoxqmDrSkip_FindLower(fl->freeBlksByAddr, address);
  _zoxqmDrFreeBlk lo = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(ln);
  if (lo && AreaEnd(lo) != address) lo = nullptr;

  // Allocate everything first so that a failure changes nothing.
  __zoxqmDrFreedBlkRec* freed = nullptr;
  __zoxqmDrDeletedBlkRec* del = nullptr;
  _zoxqmDrFreeBlk fresh = nullptr;
  if (isDel) {
    del = static_cast<__zoxqmDrDeletedBlkRec*>(std::calloc(1, sizeof(*del)));
    if (!del) return ZOXQM_NO_MEMORY;
    del->id = id;
    del->address = address;
    del->link.pstruct = del;
  } else if (id != 0) {
    freed = static_cast<__zoxqmDrFreedBlkRec*>(std::calloc(1, sizeof(*freed)));
    if (!freed) return ZOXQM_NO_MEMORY;
    freed->id = id;
    freed->address = address;
    freed->link.pstruct = freed;
  }
  if (!lo && !hi) {
    fresh = NewArea(address);
    if (!fresh) {
      std::free(freed);
      std::free(del);
      return ZOXQM_NO_MEMORY;
    }
  }

  _zoxqmDrFreeBlk target;
  if (lo && hi) {
    // lo absorbs the blocks and hi.
    Unindex(fl, hi);
    lo->size += hi->size;
    lo->countDelRecs += hi->countDelRecs;
    DrList_Append(&lo->freedRecs, &hi->freedRecs);
    DrList_Append(&lo->deletedRecs, &hi->deletedRecs);
    std::free(hi);
    target = lo;
  } else if (lo) {
    target = lo;
  } else if (hi) {
    hi->address = address;
    hi->addrNode = _zoxqmDrSkip_Rekey(fl->freeBlksByAddr, hi->addrNode, &hi->addrLink, address);
    if (!hi->addrNode) {
      DebugMessage("Fatal Error");
      DropArea(fl, hi);
    }
    target = hi;
  } else {
    target = fresh;
  }
  if (isDel) {
    ++target->countDelRecs;
    InsertOrdered(&target->deletedRecs, del);
    if (position) *position = del;
  } else {
    target->size += size;
    if (freed) InsertOrdered(&target->freedRecs, freed);
  }
  if (fresh) {
    IndexNew(fl, fresh);
  } else if (!target->dropped) {
    Reindex(fl, target);
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDrFreeList_ReturnDeleteSpace(_zoxqmDrFreeList fl, zoxqm_u32 address,
                                                __zoxqmDrDeletedBlkRec* position) {
  _zoxqmDrFreeBlk a = AreaContaining(fl, address);
  if (!a) return ZOXQM_NOT_FOUND;
  if (!position || position->address != address) {
    position = nullptr;
    for (DrLink* l = DrList_First(&a->deletedRecs); l; l = DrList_Next(&a->deletedRecs, l)) {
      auto* d = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct);
      if (d->address == address) {
        position = d;
        break;
      }
    }
    if (!position) return ZOXQM_NOT_FOUND;
  }
  DrList_Remove(&a->deletedRecs, &position->link);
  std::free(position);
  --a->countDelRecs;
  ++a->size;
  Reindex(fl, a);
  return ZOXQM_OK;
}

ZOXQM_SEND_PATH void _zoxqmDrFreeList_ConsumeSpace(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a,
                                                   zoxqm_u32 u0, zoxqm_u32 u1,
                                                   _zoxqmDrFreeBlk* spare) {
  const zoxqm_u32 end = AreaEnd(a);
  const bool frontEmpty = u0 == a->address;
  const bool restEmpty = u1 == end;
  zoxqm_u32 frontDels = 0;  // none lies before the area's first block
  if (!frontEmpty)
    for (DrLink* l = DrList_First(&a->deletedRecs); l; l = DrList_Next(&a->deletedRecs, l)) {
      if (static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address < u0) ++frontDels;
    }
  const zoxqm_u32 frontSize = (u0 - a->address) - frontDels;
  const zoxqm_u32 restDels = a->countDelRecs - frontDels;
  const zoxqm_u32 restSize = a->size - (u1 - u0) - frontSize;

  if (frontEmpty && restEmpty) {
    DestroyArea(fl, a);
    return;
  }
  if (frontEmpty) {
    // The rest starts later but still before the next area: it keeps its
    // place in the address index, and its node takes the new first block.
    a->address = u1;
    a->size = restSize;
    a->addrNode = _zoxqmDrSkip_Rekey(fl->freeBlksByAddr, a->addrNode, &a->addrLink, u1);
    if (!a->addrNode) {
      DebugMessage("Fatal Error");
      DropArea(fl, a);
      return;
    }
    Reindex(fl, a);
    return;
  }
  // The front keeps the area's record and first block; the rest (if any)
  // becomes an area of its own.
  if (!restEmpty) {
    _zoxqmDrFreeBlk b = *spare;
    *spare = nullptr;
    if (!b) {
      // Callers allocate the rest area before writing; reaching this means
      // they did not.
      DebugMessage("FIXME !!!!!");
      return;
    }
    b->address = u1;
    b->size = restSize;
    b->countDelRecs = restDels;
    DrList_Init(&b->freedRecs);
    DrList_Init(&b->deletedRecs);
    b->addrLink.pstruct = b;
    b->szLink.pstruct = b;
    while (DrLink* l = DrList_Last(&a->deletedRecs)) {
      if (static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address < u1) break;
      DrList_Remove(&a->deletedRecs, l);
      DrList_PushFront(&b->deletedRecs, l);
    }
    while (DrLink* l = DrList_Last(&a->freedRecs)) {
      if (static_cast<__zoxqmDrFreedBlkRec*>(l->pstruct)->address < u1) break;
      DrList_Remove(&a->freedRecs, l);
      DrList_PushFront(&b->freedRecs, l);
    }
    IndexNew(fl, b);
  }
  a->size = frontSize;
  a->countDelRecs = frontDels;
  Reindex(fl, a);
}

// ---------------------------------------------------------------------------
// Store-level placement.

void ForgetInfo(_zoxqmDr dr, _zoxqmDrRecordInfo info) {
  _zoxqmU64Hash_Remove(dr->idList, info->id);
  if (dr->spareInfos == nullptr)
    dr->spareInfos =
        static_cast<_zoxqmDrRecordInfo*>(std::malloc(kSpareInfos * sizeof(_zoxqmDrRecordInfo)));
  if (dr->spareInfos != nullptr && dr->spareCount < kSpareInfos) {
    dr->spareInfos[dr->spareCount++] = info;
    return;
  }
  std::free(info);
}

ZOXQM_SEND_PATH _zoxqmDrRecordInfo NewInfo(_zoxqmDr dr) {
  if (dr->spareCount == 0)
    return static_cast<_zoxqmDrRecordInfo>(std::calloc(1, sizeof(__zoxqmDrRecordInfoRec)));
  _zoxqmDrRecordInfo info = dr->spareInfos[--dr->spareCount];
  *info = __zoxqmDrRecordInfoRec{};
  return info;
}

void OverwriteCopy(_zoxqmDr dr, _zoxqmDrFreeBlk a, __zoxqmDrFreedBlkRec* f, zoxqm_u64 excludeId) {
  DrList_Remove(&a->freedRecs, &f->link);
  _zoxqmDrRecordInfo info = InfoFor(dr, f->id);
  if (info && info->refCount > 0) {
    --info->refCount;
    if (info->update == 0 && info->refCount == 0 && info->id != excludeId && !info->inBatch) {
      // Without room on the list the delete record simply stays kept.
      _zoxqmDpa_Add(dr->overWrittenIds, info);
    }
  }
  std::free(f);
}

void OverwriteRange(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u32 lo, zoxqm_u32 hi,
                    zoxqm_u64 excludeId) {
  DrLink* l = DrList_First(&a->freedRecs);
  while (l) {
    DrLink* next = DrList_Next(&a->freedRecs, l);
    auto* f = static_cast<__zoxqmDrFreedBlkRec*>(l->pstruct);
    if (f->address >= hi) break;
    if (f->address >= lo) OverwriteCopy(dr, a, f, excludeId);
    l = next;
  }
}

void ReleaseCollected(_zoxqmDr dr) {
  _zoxqmDpa list = dr->overWrittenIds;
  for (zoxqm_u32 i = 0; i < list->nU; ++i) {
    auto* info = static_cast<_zoxqmDrRecordInfo>(list->a[i]);
    list->a[i] = nullptr;
    if (!info || info->update != 0 || info->refCount != 0) continue;
    // Zero the header so that the released delete record cannot come back
    // at the next open; if that fails the record stays kept.
    static const unsigned char zeros[kHeaderSize] = {};
    if (WriteAt(dr, info->address, zeros, sizeof zeros) != ZOXQM_OK) continue;
    _zoxqmDrFreeList_ReturnDeleteSpace(dr->freeList, info->address, info->delLink);
    ForgetInfo(dr, info);
  }
  list->nU = 0;
}

zoxqm_u32 RunEnd(_zoxqmDrFreeBlk a, zoxqm_u32 from, zoxqm_u32 skip) {
  for (DrLink* l = DrList_First(&a->deletedRecs); l; l = DrList_Next(&a->deletedRecs, l)) {
    const zoxqm_u32 at = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address;
    if (at < from) continue;
    if (skip == 0) return at;
    --skip;
  }
  return AreaEnd(a);
}

zoxqm_status MarkFree(_zoxqmDr dr, zoxqm_u32 from, zoxqm_u32 to) {
  // Later headers first: the one at `from`, which the scan meets, goes last.
  zoxqm_u32 at = from + (to - from - 1) / kMaxFreeBlocks * kMaxFreeBlocks;
  for (;;) {
    unsigned char hdr[kHeaderSize];
    EncodeFreeHeader(to - at < kMaxFreeBlocks ? to - at : kMaxFreeBlocks, hdr);
    const zoxqm_status s = WriteAt(dr, at, hdr, sizeof hdr);
    if (s != ZOXQM_OK) return s;
    if (at == from) return ZOXQM_OK;
    at -= kMaxFreeBlocks;
  }
}

namespace {

// True when area a keeps a delete record at block; *next gets the first
// kept delete record after block (or `limit` when none lies before it).
bool KeptDeleteAt(_zoxqmDrFreeBlk a, zoxqm_u32 block, zoxqm_u32 limit, zoxqm_u32* next) {
  bool at = false;
  *next = limit;
  for (DrLink* l = DrList_First(&a->deletedRecs); l; l = DrList_Next(&a->deletedRecs, l)) {
    const zoxqm_u32 d = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address;
    if (d == block) at = true;
    if (d > block) {
      if (d < limit) *next = d;
      break;
    }
  }
  return at;
}

}  // namespace

zoxqm_status MarkBlocks(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u32 from, zoxqm_u32 to,
                        zoxqm_u32 end) {
  for (zoxqm_u32 at = to; at-- > from;) {
    zoxqm_u32 next;
    if (KeptDeleteAt(a, at, at + 1 == to ? end : at + 1, &next)) continue;
    const zoxqm_status s = MarkFree(dr, at, next);
    if (s != ZOXQM_OK) return s;
  }
  return ZOXQM_OK;
}

void CountFailedCopy(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u64 id, zoxqm_u32 address) {
  auto* f = static_cast<__zoxqmDrFreedBlkRec*>(std::calloc(1, sizeof(__zoxqmDrFreedBlkRec)));
  if (!f) {
    // Untracked, the copy must not stay readable: overwrite its header.
    static const unsigned char zeros[kHeaderSize] = {};
    WriteAt(dr, address, zeros, sizeof zeros);
    return;
  }
  f->id = id;
  f->address = address;
  f->link.pstruct = f;
  InsertOrdered(&a->freedRecs, f);
  if (_zoxqmDrRecordInfo info = InfoFor(dr, id)) ++info->refCount;
}

void KeepMovedDeletes(_zoxqmDr dr, _zoxqmDrFreeBlk a, DrLink* first, zoxqm_u32 k) {
  // A count that no old-copy entry stands for never falls back to 0.
  for (zoxqm_u32 i = 0; i < k && first; ++i, first = DrList_Next(&a->deletedRecs, first)) {
    const zoxqm_u64 id = static_cast<__zoxqmDrDeletedBlkRec*>(first->pstruct)->id;
    if (_zoxqmDrRecordInfo info = InfoFor(dr, id)) ++info->refCount;
  }
}

bool EndRecordAt(_zoxqmDr dr, zoxqm_u32 block) {
  unsigned char hdr[kHeaderSize];
  if (_zoxqmFile_Read(dr->fh, BlockOffset(block), hdr, sizeof hdr) != ZOXQM_OK) return false;
  return hdr[32] == 0 && HeaderValid(hdr, nullptr) && GetU64(hdr + 8) == kEndId;
}

void UndoEndRecord(_zoxqmDr dr, zoxqm_u32 block, zoxqm_u32 freeTo) {
  if (!EndRecordAt(dr, block)) return;
  static const unsigned char zeros[kHeaderSize] = {};
  const zoxqm_status s =
      freeTo > block ? MarkFree(dr, block, freeTo) : WriteAt(dr, block, zeros, sizeof zeros);
  if (s != ZOXQM_OK && EndRecordAt(dr, block)) dr->writeStopped = true;
}

zoxqm_status FindLowSpace(_zoxqmDrFreeList fl, zoxqm_u32 n, _zoxqmDrFreeBlk* area) {
  for (_zoxqmDrSkipNode* node = _zoxqmDrSkip_First(fl->freeBlksByAddr); node != nullptr;
       node = _zoxqmDrSkip_NextNode(node)) {
    _zoxqmDrFreeBlk a = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(node);
    if (a->size >= n) {
      *area = a;
      return ZOXQM_OK;
    }
  }
  return ZOXQM_NOT_FOUND;
}

namespace {

ZOXQM_SEND_PATH zoxqm_status FindSpace(_zoxqmDr dr, zoxqm_u32 n, _zoxqmDrFreeBlk* area) {
  return dr->placeLow ? FindLowSpace(dr->freeList, n, area)
                      : _zoxqmDrFreeList_FindSpace(dr->freeList, n, area);
}

}  // namespace

namespace {

// Grows the file by enough blocks for n and finds the space then. Once in
// a while only: kept out of line, so that the send path's code stays small.
[[gnu::noinline, gnu::cold]] zoxqm_status GrowFor(_zoxqmDr dr, zoxqm_u32 n, _zoxqmDrFreeBlk* area) {
  const zoxqm_u32 g = n + (n >= 128 ? 2048 : 16 * n);
  const zoxqm_u32 oldBlks = dr->blks;
  if (g > 0xFFFFFFFFu - oldBlks - 1) return ZOXQM_NO_MEMORY;
  const zoxqm_u32 newBlks = oldBlks + g;
  zoxqm_status s = WriteEndRecordAt(dr, newBlks);
  if (s != ZOXQM_OK) {
    // Left in the file, that end record would end the file early once a
    // later growth takes in its block.
    UndoEndRecord(dr, newBlks, 0);
    return s;
  }
  // The old end record now lies inside free space: overwrite it, or the
  // next open would stop there and lose every record written after it. A
  // free-space header over the grown blocks, not zeros, so the scan steps
  // over them at once instead of trying each one (a cut that failed may
  // have left old records there).
  s = MarkFree(dr, oldBlks, newBlks);
  // A failed write that still overwrote the old end record has grown the
  // file all the same.
  if (s != ZOXQM_OK && EndRecordAt(dr, oldBlks)) {
    UndoEndRecord(dr, newBlks, 0);
    return s;
  }
  s = _zoxqmDrFreeList_ReturnSpace(dr->freeList, 0, oldBlks, g, false, nullptr);
  if (s != ZOXQM_OK) {
    unsigned char end[kHeaderSize];
    EncodeEndRecord(end);
    WriteAt(dr, oldBlks, end, sizeof end);
    return s;
  }
  dr->blks = newBlks;
  return FindSpace(dr, n, area);
}

}  // namespace

ZOXQM_SEND_PATH zoxqm_status GetSpace(_zoxqmDr dr, zoxqm_u32 n, _zoxqmDrFreeBlk* area) {
  if (FindSpace(dr, n, area) == ZOXQM_OK) [[likely]]
    return ZOXQM_OK;
  return GrowFor(dr, n, area);
}

namespace {

// Writes the record of n blocks at `at` followed by the header of the
// `blocks` free blocks after it, in one write; the record's last block is
// padded with zeros.
zoxqm_status WriteWithFreeHeader(_zoxqmDr dr, zoxqm_u32 at, const DrRecordPieces& rec, zoxqm_u32 n,
                                 zoxqm_u32 blocks) {
  const size_t recLen = rec.Len();
  const size_t padded = n * size_t{kBlockSize};
  const size_t total = padded + kHeaderSize;
  if (dr->map != nullptr && zoxqm_u64{at} + 1 >= dr->unwrittenFrom &&
      MapSpan(dr, BlockOffset(at), total) != nullptr) {
    // Both go through the mapping as they are, with no buffer laid out:
    // the blocks were never written (they read as zeros, so the padding
    // needs no store), and a kill between the two leaves what a write
    // cut short there would.
    unsigned char hdr[kHeaderSize];
    EncodeFreeHeader(blocks, hdr);
    const zoxqm_status s = WriteRecordAt(dr, at, rec);
    return s != ZOXQM_OK ? s : WriteAt(dr, at + n, hdr, sizeof hdr);
  }
  unsigned char onStack[4 * kBlockSize + kHeaderSize];
  unsigned char* buf =
      total <= sizeof onStack ? onStack : static_cast<unsigned char*>(std::malloc(total));
  if (buf == nullptr) return ZOXQM_NO_MEMORY;
  rec.CopyOut(buf, 0, recLen);
  std::memset(buf + recLen, 0, padded - recLen);
  EncodeFreeHeader(blocks, buf + padded);
  const zoxqm_status s = WriteAt(dr, at, buf, total);
  if (buf != onStack) std::free(buf);
  return s;
}

// Free-space headers at each of the `count` blocks from `from` on, each
// claiming the blocks up to `end`, in one write. Any prefix of them that
// lands is correct on its own, so a write cut short leaves nothing wrong.
//
// A store writing through its mapping stores them there instead, header
// by header, the highest first. A kill may stop those stores anywhere,
// even inside a header, and a scan meeting a torn header tries the blocks
// behind it one by one: each of those then holds a header stored already,
// except behind the highest one. So the highest goes out first as a
// positioned write of its own (which lands whole or not at all), unless
// the block behind it is `end`, where the scan goes on in any case. One
// write call of a header's size, or none, instead of one of every block.
zoxqm_status MarkAhead(_zoxqmDr dr, zoxqm_u32 from, zoxqm_u32 count, zoxqm_u32 end) {
  if (dr->map != nullptr && !dr->writeStopped) {
    if (from + count < end) {
      unsigned char hdr[kHeaderSize];
      EncodeFreeHeader(end - (from + count - 1), hdr);
      const zoxqm_status s = WriteAt(dr, from + count - 1, hdr, sizeof hdr);
      if (s != ZOXQM_OK || --count == 0) return s;
    }
    if (unsigned char* base =
            MapSpan(dr, BlockOffset(from), BlockOffset(count - 1) + kHeaderSize)) {
      // What WriteAt keeps for every write: the marks known so far are
      // overwritten (the caller sets the new ones), and these blocks are
      // written now.
      if (from < dr->markEnd && from + count > dr->markFrom)
        dr->markFrom = dr->markTo = dr->markEnd = 0;
      if (from + count > dr->unwrittenFrom) dr->unwrittenFrom = from + count;
      for (zoxqm_u32 i = count; i-- > 0;) {
        unsigned char hdr[kHeaderSize];
        EncodeFreeHeader(end - (from + i), hdr);
        std::memcpy(base + BlockOffset(i), hdr, kHeaderSize);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (gMarkStored != nullptr) gMarkStored(dr, from + i);
      }
      return ZOXQM_OK;
    }
  }
  constexpr zoxqm_u32 kOnStack = 16;
  unsigned char onStack[kOnStack * kBlockSize];
  const size_t total = count * size_t{kBlockSize};
  unsigned char* buf =
      count <= kOnStack ? onStack : static_cast<unsigned char*>(std::malloc(total));
  if (buf == nullptr) return ZOXQM_NO_MEMORY;
  std::memset(buf, 0, total);
  for (zoxqm_u32 i = 0; i < count; ++i) EncodeFreeHeader(end - (from + i), buf + i * kBlockSize);
  // The last block needs no more than its header.
  const zoxqm_status s = WriteAt(dr, from, buf, total - kBlockSize + kHeaderSize);
  if (buf != onStack) std::free(buf);
  return s;
}

// Blocks marked ahead of a record placed at the front of a free run: about
// a 4 KiB page's worth of the record's own blocks, at least 16 (the next
// sixteen one-block records go out in one write each). Through a mapping
// a mark costs a header's store, not a block's write, so many more go at
// once (the positioned write of the highest is what a group costs), and
// all the rest of the run when that is at most twice as many (no write).
zoxqm_u32 MarkAheadCount(zoxqm_u32 n, zoxqm_u32 available, bool mapped) {
  if (mapped) {
    const zoxqm_u32 want = n >= 16 ? 4 * gMarksAtOnce : gMarksAtOnce;
    return want < available / 2 ? want : available;
  }
  const zoxqm_u32 want = n >= 16 ? 64 : n <= 4 ? 16 : 4 * n;
  return want < available ? want : available;
}

}  // namespace

namespace {

// The delete records lying between the runs a record of n blocks needs,
// when the area's first run (from s1, r1 blocks) is too short: *k of them
// from *firstMoved on, moved to the front; *runEnd gets the end of the free
// run the record then lands in. Rare (a kept delete record inside the
// space a record needs): out of line, away from the usual placement.
[[gnu::noinline, gnu::cold]] zoxqm_status FindMoves(_zoxqmDrFreeBlk a, zoxqm_u32 s1, zoxqm_u32 r1,
                                                    zoxqm_u32 n, zoxqm_u32* k, DrLink** firstMoved,
                                                    zoxqm_u32* runEnd) {
  zoxqm_u32 sum = r1;
  DrLink* l = DrList_First(&a->deletedRecs);
  while (l && static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address < s1) {
    l = DrList_Next(&a->deletedRecs, l);
  }
  *firstMoved = l;
  const zoxqm_u32 end = AreaEnd(a);
  while (sum < n && l) {
    zoxqm_u32 at = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address;
    ++*k;
    l = DrList_Next(&a->deletedRecs, l);
    const zoxqm_u32 next = l ? static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address : end;
    sum += next - (at + 1);
  }
  if (sum < n) {
    DebugMessage("Fatal Error !!");
    return ZOXQM_NO_MEMORY;
  }
  *runEnd = l ? static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->address : end;
  return ZOXQM_OK;
}

// The k delete records from first on encoded back to back, then the
// record: what the write lays from the run's first block. NULL when memory
// is short.
[[gnu::noinline, gnu::cold]] unsigned char* LayMoves(_zoxqmDrFreeBlk a, DrLink* first, zoxqm_u32 k,
                                                     const DrRecordPieces& rec) {
  const size_t recLen = rec.Len();
  auto* owned = static_cast<unsigned char*>(std::malloc(k * size_t{kBlockSize} + recLen));
  if (!owned) return nullptr;
  DrLink* l = first;
  for (zoxqm_u32 i = 0; i < k; ++i, l = DrList_Next(&a->deletedRecs, l)) {
    EncodeDeleteBlock(static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->id,
                      owned + i * size_t{kBlockSize});
  }
  rec.CopyOut(owned + k * size_t{kBlockSize}, 0, recLen);
  return owned;
}

// The moved delete records landed at the run's first k blocks.
[[gnu::noinline, gnu::cold]] void SettleMoves(_zoxqmDr dr, _zoxqmDrFreeBlk a, DrLink* first,
                                              zoxqm_u32 k, zoxqm_u32 s1) {
  DrLink* l = first;
  for (zoxqm_u32 i = 0; i < k; ++i, l = DrList_Next(&a->deletedRecs, l)) {
    auto* d = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct);
    d->address = s1 + i;
    if (_zoxqmDrRecordInfo info = InfoFor(dr, d->id)) info->address = s1 + i;
  }
}

// A record's write into area a failed (see PlaceRecord).
[[gnu::noinline, gnu::cold]] void PlacementFailed(_zoxqmDr dr, _zoxqmDrFreeBlk a, bool marked,
                                                  zoxqm_u64 id, zoxqm_u32 address,
                                                  DrLink* firstMoved, zoxqm_u32 k) {
  if (marked) dr->markFrom = dr->markTo = dr->markEnd = 0;
  DropArea(dr->freeList, a);
  // The write may have reached the file before it failed: that copy is
  // an old copy of its id, so a later delete record outlives it.
  CountFailedCopy(dr, a, id, address);
  KeepMovedDeletes(dr, a, firstMoved, k);
}

// Space freed by earlier records (it holds their old bytes): the header of
// the rest of the run must be on disk before the record. It goes out
// together with the headers of the next blocks, each claiming the rest of
// the run from where it lies, so that the records that follow this one
// into the run need no header write of their own. Once every 16 or more
// records: out of line. *markTo gets the end of the marks written.
//
// A store writing through its mapping marks the record's own blocks too
// when it has more than one, so that it lands on marks like the records
// after it: through the mapping, with no write call of its own. (A
// one-block record right in front of the marks goes through the mapping
// as it is, see WriteBytes.)
[[gnu::noinline]] zoxqm_status MarkAndWrite(_zoxqmDr dr, zoxqm_u32 s1, zoxqm_u32 n,
                                            zoxqm_u32 recEnd, zoxqm_u32 runEnd,
                                            const DrRecordPieces& rec, zoxqm_u32* markTo) {
  const zoxqm_u32 from = dr->map != nullptr && n > 1 ? s1 : recEnd;
  zoxqm_u32 count = MarkAheadCount(n, runEnd - from, dr->map != nullptr);
  if (from + count <= recEnd) count = recEnd + 1 - from;  // a mark after the record
  zoxqm_status s = MarkAhead(dr, from, count, runEnd);
  *markTo = from + count;
  if (s == ZOXQM_OK) {
    // The marks hold from here on: the record's write touches none of
    // those after it.
    dr->markFrom = from;
    dr->markTo = *markTo;
    dr->markEnd = runEnd;
    s = WriteRecordAt(dr, s1, rec);
  }
  return s;
}

// The record with no header written ahead of it: the rest of its run
// marked free first (when any), and with k delete records moved in front
// (laid in owned, followed by the record), each start after the first gets
// a free-space header first, since the write lays k + 1 pieces.
[[gnu::noinline]] zoxqm_status WriteUnheaded(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u32 s1,
                                             zoxqm_u32 k, zoxqm_u32 recEnd, zoxqm_u32 runEnd,
                                             const unsigned char* owned,
                                             const DrRecordPieces& rec) {
  zoxqm_status s = recEnd < runEnd ? MarkFree(dr, recEnd, runEnd) : ZOXQM_OK;
  if (s == ZOXQM_OK && k > 0) s = MarkBlocks(dr, a, s1 + 1, s1 + k + 1, recEnd);
  if (s == ZOXQM_OK)
    s = owned != nullptr ? WriteAt(dr, s1, owned, k * size_t{kBlockSize} + rec.Len())
                         : WriteRecordAt(dr, s1, rec);
  return s;
}

}  // namespace

ZOXQM_SEND_PATH zoxqm_status PlaceRecord(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u32 n,
                                         const DrRecordPieces& rec, zoxqm_u32* address) {
  zoxqm_u32 s1, r1;
  FirstRun(a, &s1, &r1);
  // Delete records lying between the runs needed move to the front.
  zoxqm_u32 k = 0;
  DrLink* firstMoved = nullptr;
  zoxqm_u32 runEnd = s1 + r1;  // end of the free run the record lands in
  if (r1 < n) [[unlikely]] {
    const zoxqm_status s = FindMoves(a, s1, r1, n, &k, &firstMoved, &runEnd);
    if (s != ZOXQM_OK) return s;
  }
  // A record taking blocks from the middle of the area cuts it in two: the
  // second part's record is allocated before anything is written. A record
  // at the area's front or end (an append into grown or freed space, the
  // usual case) needs none.
  _zoxqmDrFreeBlk spare = nullptr;
  if (s1 + k != a->address && s1 + k + n != AreaEnd(a)) {
    spare = NewArea(0);
    if (!spare) return ZOXQM_NO_MEMORY;
  }
  unsigned char* owned = nullptr;
  if (k > 0) [[unlikely]] {
    owned = LayMoves(a, firstMoved, k, rec);
    if (!owned) {
      std::free(spare);
      return ZOXQM_NO_MEMORY;
    }
  }
  // The rest of the run is marked free before the record lands, so that a
  // scan stepping over the record never reads what the run held before
  // (the inside of an older, longer record). Every delete record moved lies
  // before the record's end, so this overwrites none of them.
  const zoxqm_u32 recEnd = s1 + k + n;
  zoxqm_status s;
  const bool headed = k == 0 && recEnd < runEnd && runEnd - recEnd <= kMaxFreeBlocks &&
                      rec.Len() <= n * size_t{kBlockSize};
  zoxqm_u32 markTo = 0;  // marks to keep once the record is written
  if (headed && recEnd >= dr->unwrittenFrom) {
    // The run's rest was never written (an append into the grown end of
    // the file, the usual case): a write cut short before the header finds
    // zeros there and the end record behind them, nothing old. So the
    // record and the header after it go out in one write, as a batch lays
    // them: one system call a record, one device flush on a synchronous
    // store.
    s = WriteWithFreeHeader(dr, s1, rec, n, runEnd - recEnd);
  } else if (headed && s1 == dr->markFrom && recEnd < dr->markTo && runEnd == dr->markEnd) {
    // The header of the run's rest lies at recEnd already, written ahead
    // by an earlier record's placement and untouched since: the record
    // alone, in one write. Cut short, it leaves a record whose checksum
    // fails, and the scan steps over it onto that header.
    markTo = dr->markTo;
    s = WriteRecordAt(dr, s1, rec);
  } else if (headed) {
    s = MarkAndWrite(dr, s1, n, recEnd, runEnd, rec, &markTo);
  } else {
    s = WriteUnheaded(dr, a, s1, k, recEnd, runEnd, owned, rec);
  }
  if (owned != nullptr) [[unlikely]]
    std::free(owned);
  if (s != ZOXQM_OK) [[unlikely]] {
    std::free(spare);
    PlacementFailed(dr, a, markTo != 0, rec.Id(), s1 + k, firstMoved, k);
    return s;
  }
  if (k > 0) [[unlikely]]
    SettleMoves(dr, a, firstMoved, k, s1);
  *address = s1 + k;
  if (markTo != 0) {
    dr->markFrom = recEnd;
    dr->markTo = markTo;
    dr->markEnd = runEnd;
  }
  if (!DrList_Empty(&a->freedRecs)) OverwriteRange(dr, a, s1, runEnd, 0);
  _zoxqmDrFreeList_ConsumeSpace(dr->freeList, a, s1 + k, s1 + k + n, &spare);
  std::free(spare);
  if (dr->overWrittenIds->nU != 0) ReleaseCollected(dr);
  return ZOXQM_OK;
}

zoxqm_status PlaceDelete(_zoxqmDr dr, _zoxqmDrRecordInfo info) {
  _zoxqmDrFreeBlk a;
  zoxqm_status s = _zoxqmDrFreeList_FindSpace(dr->freeList, 1, &a);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 b, len;
  FirstRun(a, &b, &len);
  auto* del = static_cast<__zoxqmDrDeletedBlkRec*>(std::calloc(1, sizeof(__zoxqmDrDeletedBlkRec)));
  if (!del) return ZOXQM_NO_MEMORY;
  unsigned char block[kBlockSize];
  EncodeDeleteBlock(info->id, block);
  s = len > 1 ? MarkFree(dr, b + 1, b + len) : ZOXQM_OK;
  if (s == ZOXQM_OK) s = WriteAt(dr, b, block, sizeof block);
  if (s != ZOXQM_OK) {
    std::free(del);
    DropArea(dr->freeList, a);
    return s;
  }
  OverwriteRange(dr, a, b, b + len, info->id);
  del->id = info->id;
  del->address = b;
  del->link.pstruct = del;
  InsertOrdered(&a->deletedRecs, del);
  --a->size;
  ++a->countDelRecs;
  Reindex(dr->freeList, a);
  info->address = b;
  info->delLink = del;
  return ZOXQM_OK;
}

}  // namespace zoxqm::dr

using namespace zoxqm::dr;

zoxqm_status _zoxqmDr_SetMinTruncSize(_zoxqmDr dr, zoxqm_u64 truncSize) {
  if (!dr) return ZOXQM_INVALID_ARG;
  dr->truncSize = truncSize;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_SetPlaceLow(_zoxqmDr dr, zoxqm_bool low) {
  if (!dr) return ZOXQM_INVALID_ARG;
  dr->placeLow = low != ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDr_Truncate(_zoxqmDr dr) {
  if (!dr) return ZOXQM_INVALID_ARG;
  if (dr->writeStopped) return ZOXQM_IO_FAILED;
  _zoxqmDrFreeList fl = dr->freeList;
  _zoxqmDrFreeBlk a = DrSkip_FirstValue<__zoxqmDrFreeBlkRec>(_zoxqmDrSkip_Last(fl->freeBlksByAddr));
  if (!a || a->address + a->size + a->countDelRecs < dr->blks || a->size == 0 ||
      (dr->inBatch && dr->batch.area == a)) {
    return ZOXQM_OK;
  }
  const zoxqm_u32 count = a->countDelRecs;
  const zoxqm_u32 oldBlks = dr->blks;
  const zoxqm_u32 endAt = a->address + count;
  if (count > 0) {
    // Compact the kept delete records to the front of the tail area. Until
    // the end record follows them, the scan goes on after them: the blocks
    // they land on and the one after them first get free-space headers.
    auto* buf = static_cast<unsigned char*>(std::malloc(count * size_t{kBlockSize}));
    if (!buf) return ZOXQM_NO_MEMORY;
    zoxqm_u32 i = 0;
    for (DrLink* l = DrList_First(&a->deletedRecs); l; l = DrList_Next(&a->deletedRecs, l), ++i) {
      EncodeDeleteBlock(static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct)->id,
                        buf + i * size_t{kBlockSize});
    }
    zoxqm_status s = MarkBlocks(dr, a, a->address + 1, endAt + 1, oldBlks);
    if (s == ZOXQM_OK) s = WriteAt(dr, a->address, buf, count * size_t{kBlockSize});
    std::free(buf);
    if (s != ZOXQM_OK) {
      DropArea(fl, a);
      KeepMovedDeletes(dr, a, DrList_First(&a->deletedRecs), count);
      return s;
    }
    i = 0;
    for (DrLink* l = DrList_First(&a->deletedRecs); l; l = DrList_Next(&a->deletedRecs, l), ++i) {
      auto* d = static_cast<__zoxqmDrDeletedBlkRec*>(l->pstruct);
      d->address = a->address + i;
      if (_zoxqmDrRecordInfo info = InfoFor(dr, d->id)) info->address = d->address;
    }
  }
  dr->blks = endAt;
  zoxqm_status s = WriteEndRecordAt(dr, dr->blks);
  if (s != ZOXQM_OK) {
    // Had this end record landed, anything written past it would be lost
    // at the next open (and delete records there with it). It gives way to
    // a free-space header over the rest of the area, not to zeros: after
    // an invalid header the scan would try every block behind it.
    dr->blks = oldBlks;
    DropArea(fl, a);
    UndoEndRecord(dr, endAt, oldBlks);
    return s;
  }
  // Every old copy in the area is now overwritten or cut off.
  while (DrLink* l = DrList_First(&a->freedRecs)) {
    OverwriteCopy(dr, a, static_cast<__zoxqmDrFreedBlkRec*>(l->pstruct), 0);
  }
  if (count == 0) {
    _zoxqmDrFreeBlk spare = nullptr;
    _zoxqmDrFreeList_ConsumeSpace(fl, a, a->address, a->address + a->size, &spare);
  } else {
    a->size = 0;
    Reindex(fl, a);
  }
  ReleaseCollected(dr);
  // Cut at the end record first: what lay past it must not stay in the
  // file, where growing the file would make it free space that the next
  // open scans. A minimum length is then made up with zeros.
  const zoxqm_u64 len = BlockOffset(dr->blks) + kHeaderSize;
  MapCut(dr, len);
  s = _zoxqmFile_Truncate(dr->fh, len);
  if (s != ZOXQM_OK) {
    // What lay past the end record may still be there.
    dr->unwrittenFrom = 0xFFFFFFFFu;
    return s;
  }
  // Only zeros follow the end record now (a minimum length adds zeros).
  if (dr->unwrittenFrom > dr->blks) dr->unwrittenFrom = dr->blks;
  if (dr->truncSize > len) s = _zoxqmFile_Truncate(dr->fh, dr->truncSize);
  return s;
}
