// Internal records of the record store, shared by its files (dr.cpp: open
// and the single-record operations; dr_freelist.cpp: free space, placement
// and truncation; dr_batch.cpp; dr_copy.cpp). See dr.cpp for the design.
#pragma once

#include <algorithm>
#include <cstring>

#include "libqm/containers/dpa.h"
#include "libqm/containers/u64hash.h"
#include "libqm/platform/sd_fio.h"
#include "libqm/store/dr.h"
#include "libqm/store/dr_format.hpp"
#include "libqm/store/dr_skip.hpp"

struct __zoxqmDrDeletedBlkRec;

// One per id the store knows.
struct __zoxqmDrRecordInfoRec {
  zoxqm_u64 id;
  zoxqm_u64 update;                 // 0: deleted, kept while its delete record is needed;
                                    // 1: pending lazy delete inside a batch
  zoxqm_u32 address;                // block of the current copy (or of the delete record)
  zoxqm_u32 size;                   // data bytes of the current copy
  zoxqm_u32 closure;                // record type
  zoxqm_u32 refCount;               // old copies of this id still lying in free space
  zoxqm_u8 dataOffset;              // header extension words of the current copy
  bool inBatch;                     // written in the open batch, not yet on disk
  bool onDelList;                   // open scan only: on the scanned-delete list
  __zoxqmDrDeletedBlkRec* delLink;  // deleted id: its kept delete record
};
typedef __zoxqmDrRecordInfoRec* _zoxqmDrRecordInfo;

// An old copy whose first block lies in a free area.
struct __zoxqmDrFreedBlkRec {
  DrLink link;
  zoxqm_u64 id;
  zoxqm_u32 address;
};

// A delete record kept (inside a free area) while old copies of its id exist.
struct __zoxqmDrDeletedBlkRec {
  DrLink link;
  zoxqm_u64 id;
  zoxqm_u32 address;
};

// A free area: blocks address .. address + size + countDelRecs - 1, made of
// runs of free blocks with kept delete records between them. The runs are
// the gaps between the delete records, so they are not stored separately.
struct __zoxqmDrFreeBlkRec {
  zoxqm_u32 address;
  zoxqm_u32 size;          // free blocks (delete records not counted)
  zoxqm_u32 countDelRecs;  // kept delete records
  DrList freedRecs;        // __zoxqmDrFreedBlkRec, block order
  DrList deletedRecs;      // __zoxqmDrDeletedBlkRec, block order
  _zoxqmDrSkipNode* addrNode;
  _zoxqmDrSkipNode* szNode;  // NULL when size is 0
  DrLink addrLink;
  DrLink szLink;
  bool dropped;  // left out of the indexes after a failed write
};
typedef __zoxqmDrFreeBlkRec* _zoxqmDrFreeBlk;

struct __zoxqmDrFreeListRec {
  _zoxqmDrSkip freeBlksBySize;  // free blocks -> areas (newest first)
  _zoxqmDrSkip freeBlksByAddr;  // first block -> area
  DrList dropped;               // areas never offered again (via addrLink)
  _zoxqmDrFreeBlk lastFit;      // the area FindSpace gave last, while indexed
};
typedef __zoxqmDrFreeListRec* _zoxqmDrFreeList;

enum class DrActionKind : zoxqm_u8 { kAppend, kUpdate, kDelete, kLazyDelete };

struct __zoxqmDrBatchActionRec {
  _zoxqmDrRecordInfo info;
  __zoxqmDrRecordInfoRec oInfo;  // the info before the action (not for appends)
  DrActionKind kind;
  zoxqm_u32 used;  // blocks taken in the buffer
};

struct __zoxqmDrBatchRec {
  unsigned char* buffer;
  _zoxqmDrFreeBlk area;
  __zoxqmDrBatchActionRec* actions;
  zoxqm_u32 nextAction;  // 1 + actions recorded
  zoxqm_u32 numActions;  // capacity
  zoxqm_u32 baseAddr;    // block where the buffer goes
  zoxqm_u32 size;        // buffer capacity in blocks (after moved deletes)
  zoxqm_u32 used;        // blocks taken by records and delete records
  zoxqm_u32 numRegionsMoved;
  zoxqm_u32 numDelsMoved;
  bool batchRegion;  // one run holds the whole batch
  zoxqm_u32 ioNeeded;
  zoxqm_u32 nonDelBatch;
};

// A run of used blocks in the live copy's snapshot with the live records
// that start in it, in block order.
struct __zoxqmDrUsedBlkRec {
  DrLink link;  // in the snapshot index
  _zoxqmDrSkipNode* node;
  zoxqm_u32 address;
  zoxqm_u32 size;   // blocks
  _zoxqmDpa ids;    // _zoxqmDrRecordInfo, block order
  zoxqm_u32 first;  // ids[0 .. first) already copied
};

struct __zoxqmDrRec {
  _zoxqmFileHandle fh;
  zoxqm_u32 blks;  // block count = block of the end record
  zoxqm_u64 nextId;
  _zoxqmU64Hash idList;
  _zoxqmDrFreeList freeList;
  _zoxqmDpa overWrittenIds;  // deleted infos whose last old copy just went
  _zoxqmDpa scannedDelRecs;  // open scan: infos holding a delete record
  zoxqm_u32 inBatch;
  __zoxqmDrBatchRec batch;
  zoxqm_u64 truncSize;
  // An end record written where it must not stay could not be undone:
  // nothing more is written to the file until it is opened again.
  bool writeStopped;
  // Records go to the lowest free area that fits instead of the best fit.
  bool placeLow;
  // No block from here on has been written since the file was opened or
  // last cut, but for the end record (at `blks`) and, after a growth, the
  // free-space header at the old end: what a scan reads there is zeros or
  // the truth. A record may land together with the free-space header after
  // it in one write only when that header lies here, since a write cut
  // short between the two then leaves the scan nothing old to read.
  zoxqm_u32 unwrittenFrom;
  // Blocks [markFrom, markTo) each hold a free-space header claiming the
  // blocks from it up to markEnd, the end of the free run they lie in, as
  // written ahead of the records that fill the run from its front. A
  // record that starts at markFrom and ends inside the marks lands alone:
  // the header behind it is on disk already, so a write cut short finds
  // it. Any other write touching [markFrom, markEnd) clears the marks.
  zoxqm_u32 markFrom;
  zoxqm_u32 markTo;
  zoxqm_u32 markEnd;
  // Writes through a shared mapping (dr_map.cpp): the descriptor the
  // window is mapped from (a description of its own, -1 when none), the
  // window's address and first byte, the writes that missed it since it
  // last moved, and the end of the part of the file that is allocated and
  // within its length.
  bool mapped;
  int mapFd;
  unsigned char* map;
  zoxqm_u64 mapLen;
  zoxqm_u64 mapStart;
  zoxqm_u32 mapMisses;
  zoxqm_u64 safeEnd;
  // Index entries of forgotten ids kept for the next ids (a ledger
  // forgets a stored message at each confirmation and takes a new entry at
  // each send): up to kSpareInfos, in an array allocated with the first.
  _zoxqmDrRecordInfo* spareInfos;
  zoxqm_u32 spareCount;
  __zoxqmDrRec* copyDr;
  zoxqm_u32 copyFlag;
  _zoxqmDrSkip usedSnapShot;
  _zoxqmDrLiveCopyCallback callback;
  void* closure;
};

namespace zoxqm::dr {

// Index helpers (the id index holds _zoxqmDrRecordInfo values).
inline _zoxqmDrRecordInfo InfoFor(_zoxqmDr dr, zoxqm_u64 id) {
  void* v = nullptr;
  if (_zoxqmU64Hash_Get(dr->idList, id, &v) != ZOXQM_OK) return nullptr;
  return static_cast<_zoxqmDrRecordInfo>(v);
}

inline bool Live(const __zoxqmDrRecordInfoRec* info) { return info && info->update > 1; }

// Prints an internal-consistency message to standard output.
void DebugMessage(const char* what);

// Writes len bytes at block `block` (one positioned write); the blocks it
// touches no longer count as never written.
zoxqm_status WriteAt(_zoxqmDr dr, zoxqm_u32 block, const void* buf, size_t len);
// A record to write as its pieces: the encoded header, the caller's data
// and the zeros that pad it to a multiple of 4 (WrittenBytes in all). A
// store writing through its mapping copies the pieces straight to the
// record's place, with no record laid out in a buffer first (for a 1 KiB
// message that copy was as long as the one into the mapping). flat, when
// set, holds the whole record laid out already; without it the record
// must fit kFlatOnStack bytes, so that a positioned write lays it out on
// the stack and never fails for memory once the blocks are chosen.
struct DrRecordPieces {
  static constexpr size_t kFlatOnStack = 4 * kBlockSize;
  const unsigned char* header;  // kHeaderSize bytes
  const unsigned char* data;
  zoxqm_u32 size;
  const unsigned char* flat;
  size_t Len() const { return WrittenBytes(size, 0); }
  zoxqm_u64 Id() const { return GetU64(header + 8); }
  // Copies bytes [off, off + n) of the record to dst.
  void CopyOut(unsigned char* dst, size_t off, size_t n) const {
    if (flat != nullptr) {
      std::memcpy(dst, flat + off, n);
      return;
    }
    while (n > 0) {
      size_t k;
      if (off < kHeaderSize) {
        k = std::min<size_t>(n, kHeaderSize - off);
        std::memcpy(dst, header + off, k);
      } else if (off < kHeaderSize + size) {
        k = std::min<size_t>(n, kHeaderSize + size - off);
        std::memcpy(dst, data + (off - kHeaderSize), k);
      } else {
        k = n;  // the padding
        std::memset(dst, 0, k);
      }
      dst += k;
      off += k;
      n -= k;
    }
  }
};
// WriteAt for a record given as its pieces.
zoxqm_status WriteRecordAt(_zoxqmDr dr, zoxqm_u32 block, const DrRecordPieces& rec);
// The same for an end record written past the current end of the file,
// which leaves the never-written blocks as they were.
zoxqm_status WriteEndRecordAt(_zoxqmDr dr, zoxqm_u32 block);

// Writes through a shared mapping (dr_map.cpp).
// Bytes of address space a store's mapping covers (a power of two, at least
// a page); it moves in steps of half of it. Tests shrink it to see it move.
inline zoxqm_u64 gMapWindow = zoxqm_u64{32} << 20;
// Maps the file of a store opened with ZOXQM_DR_MAPPED; without a mapping
// every write stays a positioned write.
void MapOpen(_zoxqmDr dr);
void MapClose(_zoxqmDr dr);
// Copies len bytes to byte `at` through the mapping; false when they lie
// outside the safe part (the caller writes them with a positioned write).
bool MapWrite(_zoxqmDr dr, zoxqm_u64 at, const unsigned char* p, size_t len);
// The same for a record given as its pieces.
bool MapWriteRecord(_zoxqmDr dr, zoxqm_u64 at, const DrRecordPieces& rec);
// The address of len bytes at byte `at` in the mapping, moving the window
// there when writes keep missing it; NULL when they lie outside the safe
// part (or the window stays elsewhere).
unsigned char* MapSpan(_zoxqmDr dr, zoxqm_u64 at, size_t len);
// Free-space headers a mapped store lays ahead of its records at once
// (four times as many for records of 16 blocks and more). Tests shrink it
// to see several groups in a small file.
inline zoxqm_u32 gMarksAtOnce = 256;
// Tests only: called after each free-space header stored through the
// mapping ahead of the records, with its block (a kill may come there).
inline void (*gMarkStored)(_zoxqmDr dr, zoxqm_u32 block) = nullptr;
// A positioned write up to byte `end` landed: the blocks up to there are
// allocated and join the safe part.
void MapWritten(_zoxqmDr dr, zoxqm_u64 end);
// The file is about to be cut (or grown with a hole) to len bytes.
void MapCut(_zoxqmDr dr, zoxqm_u64 len);

// Free-space manager (dr_freelist.cpp).
zoxqm_status _zoxqmDrFreeList_Create(zoxqm_u32 estimatedMax, _zoxqmDrFreeList* fl);
void _zoxqmDrFreeList_Destroy(_zoxqmDrFreeList fl);
// Best fit: the area with the smallest size of at least needed blocks
// (the most recently indexed among equals); ZOXQM_NOT_FOUND when none.
zoxqm_status _zoxqmDrFreeList_FindSpace(_zoxqmDrFreeList fl, zoxqm_u32 needed,
                                        _zoxqmDrFreeBlk* area);
// Gives blocks back: plain space (id 0), an old copy of id, or (isDel) a
// kept delete record of id whose entry goes to *position.
zoxqm_status _zoxqmDrFreeList_ReturnSpace(_zoxqmDrFreeList fl, zoxqm_u64 id, zoxqm_u32 address,
                                          zoxqm_u32 size, bool isDel,
                                          __zoxqmDrDeletedBlkRec** position);
// Turns a kept delete record into a free block.
zoxqm_status _zoxqmDrFreeList_ReturnDeleteSpace(_zoxqmDrFreeList fl, zoxqm_u32 address,
                                                __zoxqmDrDeletedBlkRec* position);
// The area containing block, or NULL.
_zoxqmDrFreeBlk AreaContaining(_zoxqmDrFreeList fl, zoxqm_u32 block);
// Start and length of the area's first run of free blocks.
void FirstRun(_zoxqmDrFreeBlk a, zoxqm_u32* start, zoxqm_u32* len);
// Takes an area out of both indexes for good (after a failed write into it).
void DropArea(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a);
// Removes [u0, u1) (free blocks only, no delete records) from area a,
// cutting it into a front and a rest part. spare is a zeroed area that the
// rest may use (set to NULL when used).
void _zoxqmDrFreeList_ConsumeSpace(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a, zoxqm_u32 u0,
                                   zoxqm_u32 u1, _zoxqmDrFreeBlk* spare);
// Re-indexes an area whose size changed.
void Reindex(_zoxqmDrFreeList fl, _zoxqmDrFreeBlk a);

// Store-level placement (dr_freelist.cpp).
// End of the free run of area a that holds block `from`, after skipping the
// first `skip` kept delete records at or after it (those a write moves).
zoxqm_u32 RunEnd(_zoxqmDrFreeBlk a, zoxqm_u32 from, zoxqm_u32 skip);
// Writes free-space headers claiming blocks [from, to) (one per
// kMaxFreeBlocks), so the open scan steps over whatever those blocks held.
zoxqm_status MarkFree(_zoxqmDr dr, zoxqm_u32 from, zoxqm_u32 to);
// One write that lays delete records back to back (moved in front of a
// record or a batch, or gathered by truncation) may be cut short by a kill
// or a failing device after any of its blocks; the next open then reads the
// block after the last one landed, which may still hold what the area hid
// until then (an old copy of a record whose delete record is long gone).
// So before such a write each block of [from, to) gets a free-space header
// claiming one block (the last one up to `end`), written last first so
// that the headers landed always lead from one to the next. A block
// holding a kept delete record of area a is left alone (it must stay until
// its moved copy lands), and no header claims past one.
zoxqm_status MarkBlocks(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u32 from, zoxqm_u32 to,
                        zoxqm_u32 end);
// A write of a copy of id at address failed, perhaps after its bytes
// reached the file: the copy is counted as an old copy of id lying in the
// dropped area a (never overwritten this session), so that a delete record
// of id is kept while it may exist.
void CountFailedCopy(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u64 id, zoxqm_u32 address);
// A write that moved k delete records of the dropped area a (from `first`
// on, in block order) failed: each may now lie at its old block, its new
// one, both, or (its old block overwritten) only at the new one, where the
// store would zero another id's delete record in its name once it is
// released. So none of them is released for the rest of the session: each
// id counts one more old copy, which nothing ever overwrites.
void KeepMovedDeletes(_zoxqmDr dr, _zoxqmDrFreeBlk a, DrLink* first, zoxqm_u32 k);
// True when block holds a valid end record (read back from the file).
bool EndRecordAt(_zoxqmDr dr, zoxqm_u32 block);
// After a failed write of an end record at block: one that landed all the
// same is overwritten, with zeros or (freeTo above block) a free-space
// header claiming [block, freeTo); when even that fails, the store stops
// writing.
void UndoEndRecord(_zoxqmDr dr, zoxqm_u32 block, zoxqm_u32 freeTo);
// The free area of lowest address with at least n free blocks.
zoxqm_status FindLowSpace(_zoxqmDrFreeList fl, zoxqm_u32 n, _zoxqmDrFreeBlk* area);
// Finds an area of at least n free blocks, growing the file when none fits.
zoxqm_status GetSpace(_zoxqmDr dr, zoxqm_u32 n, _zoxqmDrFreeBlk* area);
// Writes rec (n blocks) into area, moving delete records out of
// the way when the first run is too short; *address gets the record's block.
zoxqm_status PlaceRecord(_zoxqmDr dr, _zoxqmDrFreeBlk area, zoxqm_u32 n, const DrRecordPieces& rec,
                         zoxqm_u32* address);
// Writes a delete record of info's id into the first free block of the
// smallest area and makes it a kept delete record there.
zoxqm_status PlaceDelete(_zoxqmDr dr, _zoxqmDrRecordInfo info);
// An old copy in area a is gone (overwritten or cut off): counts it against
// its id and collects a deleted id whose last old copy it was (unless
// excludeId or written in the open batch).
void OverwriteCopy(_zoxqmDr dr, _zoxqmDrFreeBlk a, __zoxqmDrFreedBlkRec* f, zoxqm_u64 excludeId);
// Removes every old copy of a whose first block lies in [lo, hi).
void OverwriteRange(_zoxqmDr dr, _zoxqmDrFreeBlk a, zoxqm_u32 lo, zoxqm_u32 hi,
                    zoxqm_u64 excludeId);
// Releases the collected deleted ids: zeroes their delete records, frees
// the blocks and forgets the ids.
void ReleaseCollected(_zoxqmDr dr);
// Forgets an id: out of the index and freed (or kept for NewInfo).
void ForgetInfo(_zoxqmDr dr, _zoxqmDrRecordInfo info);
// A zeroed index entry, or NULL when memory is short.
_zoxqmDrRecordInfo NewInfo(_zoxqmDr dr);
inline constexpr zoxqm_u32 kSpareInfos = 1024;

// Batches (dr_batch.cpp).
// Places a record or delete block into the open batch's buffer.
zoxqm_status BatchPlace(_zoxqmDr dr, _zoxqmDrRecordInfo info, DrActionKind kind,
                        const __zoxqmDrRecordInfoRec* oInfo, const void* buf, zoxqm_u32 dataSize);
zoxqm_status BatchLazyDelete(_zoxqmDr dr, _zoxqmDrRecordInfo info);
// Data of a record written in the open batch.
const unsigned char* BatchData(_zoxqmDr dr, _zoxqmDrRecordInfo info);

// Live copy (dr_copy.cpp), called after the store's own change succeeded.
void MirrorAppend(_zoxqmDr dr, _zoxqmDrRecordInfo info, const void* buf);
void MirrorUpdate(_zoxqmDr dr, const __zoxqmDrRecordInfoRec& old, _zoxqmDrRecordInfo info,
                  const void* buf);
// info is only compared with the snapshot entries, never read.
void MirrorDelete(_zoxqmDr dr, const void* info, const __zoxqmDrRecordInfoRec& old, bool lazy);
// Stops a running copy (closing it) without calling the callback.
void StopLiveCopy(_zoxqmDr dr, const char* why);

// Shared by open and the live copy: frees a store's memory and file.
zoxqm_status FreeStore(_zoxqmDr dr, bool truncate);
// Opens fileName into a new store (truncateFirst empties it first).
zoxqm_status OpenStore(_zoxqmDr* drLoc, const char* fileName, zoxqm_u32 flags, bool truncateFirst);
// Makes an empty store structure (no file).
zoxqm_status NewStore(_zoxqmDr* out);
// Writes the header and end record of an empty file into dr.
zoxqm_status InitEmptyFile(_zoxqmDr dr);

}  // namespace zoxqm::dr

// Chooses the area and run for a batch of `needed` blocks, starting from the
// area *freeBlk found by best fit: the first area (up the size index) with a
// single run that holds the batch, else the one whose leading runs reach it
// with the fewest delete records to move. *fillRegion gets the block where
// the batch buffer goes, *numDelsMoved the delete records moved in front.
extern "C" zoxqm_status _zoxqmDr_OptimizeForBatch(_zoxqmDr dr, _zoxqmDrFreeBlk* freeBlk,
                                                  zoxqm_u32 needed, zoxqm_u32* fillRegion,
                                                  zoxqm_bool* shiftNeeded, zoxqm_u32* numDelsMoved);
