// The packets a multicast send session keeps for its reliability (the
// NGDP broadcast sender's and the PGM source's).
//
// At full rate a session keeps hundreds of thousands of packets. Each one
// costs memory the process touches for the first time, and on this kind of
// machine the first touch of a page (page faults; on virtual machines that
// shadow the page tables, several exits to the hypervisor per page) costs
// far more than writing the bytes. So a kept packet is a compact record of
// 24 bytes (where its datagram lies, when it was first sent, its hold
// state) in chunks that are reused once trimmed, and its datagram (header
// and payload, as it went on the wire) goes to an anonymous in-memory file
// (memfd), whose pages belong to the kernel and are never mapped here. The
// datagrams wait (the header copied, the payload's buffer retained) until
// 64 KiB or 64 of them have come together, or flush() is called, and are
// then written with one call straight from the buffers they came in, which
// are let go. A resend reads the datagram back (pread). A store keeps
// headers of one length, given when it is made (0: payloads alone, for a
// sender that builds its headers again for every resend).
//
// The file is laid out in extents of a megabyte, one per megabyte block of
// the kept datagrams (no datagram crosses a block). Trimming hands the
// extents of wholly trimmed blocks back, and new blocks take them again, so
// a steady stream writes into pages the file already has instead of having
// new ones allocated (and old ones freed) for every megabyte. Up to 16
// spare extents keep their pages; further ones are given back to the system
// (hole punching).
//
// Without the file (memfd_create or a write failed) the waiting datagrams
// are copied into memory of the store's instead: nothing is lost, it only
// costs more.
//
// Records are addressed by sequence number, consecutive from the front,
// modulo 2^32 (a session runs across no rollover, but the arithmetic
// does not care).
//
// Not locked: the send session that owns it serialises every call under its
// own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "libqm/containers/buffer.h"
#include "zoxqm/types.h"

struct McastKeptPacket {
  zoxqm_u64 offset;     // of its datagram in the store's byte stream
  zoxqm_f64 firstSend;  // seconds
  zoxqm_u16 length;     // datagram bytes: header and payload
  zoxqm_u16 flags;      // the sender's own (NGDP: NGDP_PACKET_HELD, ...)
  zoxqm_i8 holdTicks;
};
static_assert(sizeof(McastKeptPacket) == 24);

class McastKeptStore {
 public:
  // Records per chunk (96 KiB).
  static constexpr zoxqm_u32 kChunkRecords = 4096;
  // The longest header a store keeps.
  static constexpr zoxqm_u32 kMaxHeader = 48;

  // Headers of `headerLength` (<= kMaxHeader) bytes, payloads of at most
  // `maxPayload`; `name` starts its log lines and names its file.
  McastKeptStore(const char* name, zoxqm_u32 headerLength, zoxqm_u32 maxPayload);
  ~McastKeptStore();
  McastKeptStore(const McastKeptStore&) = delete;
  McastKeptStore& operator=(const McastKeptStore&) = delete;

  // Keeps packet `sequence` at the back: its datagram is the header's
  // bytes of `header` (copied; NULL for none) and `payloadLength` <=
  // the store's most bytes at `payloadOffset` of `buffer` (retained until
  // written). Returns its record, with firstSend 0 and no hold. On a
  // non-empty store `sequence` must follow the back. NULL when it does not,
  // or memory ran out: nothing was kept.
  McastKeptPacket* keep(zoxqm_u32 sequence, const zoxqm_u8* header, _zoxqmBuffer buffer,
                        zoxqm_u32 payloadOffset, zoxqm_u32 payloadLength);

  // Writes the waiting datagrams now and lets go of their buffers (the
  // sender calls it every second, so a slow stream pins no buffer long).
  void flush();

  // The record of `sequence`, or NULL when it is not kept.
  McastKeptPacket* lookup(zoxqm_u32 sequence) const;
  // The first record, NULL when empty; its sequence.
  McastKeptPacket* front() const { return count_ != 0 ? slot(0) : nullptr; }
  zoxqm_u32 frontSequence() const { return frontSequence_; }
  zoxqm_u32 count() const { return count_; }
  // Payload bytes of the kept packets (their datagrams without headers).
  zoxqm_u64 bytesHeld() const { return bytesHeld_; }

  // Drops the first record (the store must not be empty). Call giveBack()
  // after a run of them.
  void popFront();
  // Gives back what the dropped records held: full megabytes of file space,
  // in-memory staging buffers, chunks beyond a spare.
  void giveBack();

  // Copies the datagram of kept packet `sequence` into `out` (header
  // and most payload bytes; the record's length says how many). False when
  // it is not kept, or (with a log line) cannot be read back.
  bool read(zoxqm_u32 sequence, zoxqm_u8* out);

  // Datagrams waiting to be written (for the tests).
  zoxqm_u32 waiting() const { return waiting_; }
  // Stream bytes written to the file; file bytes given back to the system;
  // the file's size (for the tests).
  zoxqm_u64 written() const { return written_; }
  zoxqm_u64 released() const { return punched_; }
  zoxqm_u64 fileBytes() const { return fileEnd_; }
  bool usingFile() const { return fd_ >= 0 && !failed_; }
  // Record chunks allocated (in use and spare), for the tests.
  size_t chunksAllocated() const { return chunks_.size() + (spare_ != nullptr ? 1 : 0); }

 private:
  // Datagrams kept in memory because the file failed.
  struct Segment {
    zoxqm_u64 start;
    zoxqm_u8* bytes;
    zoxqm_u32 used;
  };
  // A datagram waiting to be written.
  struct Waiting {
    zoxqm_u8 header[kMaxHeader];
    _zoxqmBuffer buffer;
    zoxqm_u32 offset;
    zoxqm_u32 length;
  };
  static constexpr zoxqm_u32 kMaxWaiting = 64;
  static constexpr zoxqm_u64 kBlockBytes = 1 << 20;
  static constexpr size_t kSpareExtents = 16;

  McastKeptPacket* slot(zoxqm_u32 distance) const {
    const zoxqm_u32 i = head_ + distance;
    return &chunks_[i / kChunkRecords][i % kChunkRecords];
  }
  McastKeptPacket* pushRecord();
  bool writeWaiting();
  bool keepWaitingInMemory();
  void releaseWaiting();
  bool open();
  zoxqm_u64 takeExtent();
  void releaseExtent(zoxqm_u64 extent);
  void fail(const char* what, int err);

  const char* name_;
  zoxqm_u32 headerLength_;
  zoxqm_u32 maxPayload_;
  std::deque<McastKeptPacket*> chunks_;
  McastKeptPacket* spare_ = nullptr;  // one chunk kept for reuse
  zoxqm_u32 head_ = 0;                // front's index in chunks_[0]
  zoxqm_u32 count_ = 0;
  zoxqm_u32 frontSequence_ = 0;
  zoxqm_u64 bytesHeld_ = 0;

  int fd_ = -1;
  bool failed_ = false;
  zoxqm_u64 written_ = 0;          // stream bytes in the file: [0, written_)
  std::deque<zoxqm_u64> extents_;  // file offsets of the blocks from firstBlock_ on
  zoxqm_u64 firstBlock_ = 0;
  std::vector<zoxqm_u64> spareExtents_;  // free, their pages kept
  std::vector<zoxqm_u64> emptyExtents_;  // free, their pages given back
  zoxqm_u64 fileEnd_ = 0;
  zoxqm_u64 punched_ = 0;  // bytes given back to the system
  bool punchFailed_ = false;
  std::deque<Segment> kept_;   // then these, in stream order
  Waiting wait_[kMaxWaiting];  // then these
  zoxqm_u32 waiting_ = 0;
  zoxqm_u64 waitingStart_ = 0;  // stream offset of the first waiting datagram
  zoxqm_u32 waitingBytes_ = 0;
};
