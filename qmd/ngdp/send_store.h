// Where a broadcast send session keeps the payloads of the packets it holds
// for its reliability.
//
// A kept packet would otherwise hold on to the buffer its payload came in:
// a client stream's read buffer, shared by the messages of one read. Held
// for the reliability (a minute by default), every read buffer stays
// pinned, so the stream reads each time into memory never touched before,
// and the first touch of a page costs far more than the copy of its bytes
// (page faults; on virtual machines that shadow the page tables, several
// exits to the hypervisor per page). The store copies each payload into a
// staging buffer that is reused, and writes the staging buffer, once full,
// to an anonymous in-memory file (memfd): its pages belong to the kernel and
// are never mapped into this process, so no page of this process is ever
// new. The packet then lets go of every buffer; a resend reads its payload
// back (pread). Space of trimmed packets is given back (hole punching) a
// megabyte at a time.
//
// Without the file (memfd_create or a write failed) packets keep their
// payload in memory as before: nothing is lost, it only costs more.
//
// Not locked: the send session that owns it serialises every call under its
// own lock.
#pragma once

#include "libqm/containers/buffer.h"
#include "qmd/ngdp/ring.h"
#include "zoxqm/types.h"

class NgdpSendStore {
 public:
  NgdpSendStore() = default;
  ~NgdpSendStore();
  NgdpSendStore(const NgdpSendStore&) = delete;
  NgdpSendStore& operator=(const NgdpSendStore&) = delete;

  // Takes over the payload of `packet`, the packet just appended to the back
  // of `ring`: the bytes are copied into the staging buffer and the packet
  // refers to them there (its former buffer is released), until the staging
  // buffer goes to the file and the packet refers to no buffer at all.
  void keep(NgdpPacketRing* ring, NgdpPacket* packet);

  // The payload of a kept packet: in its buffer when it has one, else read
  // back from the file into `scratch` (kNgdpMaxFragment bytes). NULL (and a
  // log line) when it cannot be read back.
  const zoxqm_u8* payload(const NgdpPacket* packet, zoxqm_u8* scratch);

  // The packets before `front` (the ring's first entry, NULL when the ring is
  // empty) are gone: their file space is given back once a megabyte of it
  // has come together.
  void trimmed(const NgdpPacket* front);

  // Bytes written to the file / given back (for the tests).
  zoxqm_u64 written() const { return written_; }
  zoxqm_u64 released() const { return punched_; }
  bool usingFile() const { return fd_ >= 0 && !failed_; }

 private:
  bool open();
  void flush(NgdpPacketRing* ring);
  void fail(const char* what, int err);

  int fd_ = -1;
  bool failed_ = false;
  zoxqm_u64 written_ = 0;     // file bytes written; the staged bytes follow
  zoxqm_u64 punched_ = 0;     // file bytes below this are given back
  _zoxqmBuffer staging_ = nullptr;
  zoxqm_u32 used_ = 0;        // staged bytes
  zoxqm_u32 firstStaged_ = 0;  // sequence of the first staged packet
};
