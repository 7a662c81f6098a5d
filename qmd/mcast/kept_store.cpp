// A multicast sender's kept packets: compact records in reused chunks,
// datagrams written from the buffers they came in to an anonymous
// in-memory file.
#include "qmd/mcast/kept_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"

namespace {

// Lays sent datagrams end to end in a byte stream whose offsets only grow, and finds them again by
// sequence number. keep() adds a record and parks the datagram in wait_; flush() moves the parked
// batch to the file or, once that has failed, to heap segments. read() picks the place from the
// record's offset: the wait list from waitingStart_ up, segments from written_ up, the file below
// that. popFront() drops records only, so giveBack() has to follow before segments and extents
// behind the front are freed.
constexpr zoxqm_u32 kWriteBytes = 64 * 1024;  // waiting bytes written at once

}  // namespace

// The header length is clamped because each wait slot has a fixed kMaxHeader array. Only the
// pointer `name` is stored, so the string must outlive the store.
McastKeptStore::McastKeptStore(const char* name, zoxqm_u32 headerLength, zoxqm_u32 maxPayload)
    : name_(name),
      headerLength_(headerLength < kMaxHeader ? headerLength : kMaxHeader),
      maxPayload_(maxPayload) {}

// Waiting datagrams are dropped unwritten, but their buffer references still have to be released.
McastKeptStore::~McastKeptStore() {
  releaseWaiting();
  for (McastKeptPacket* chunk : chunks_) std::free(chunk);
  std::free(spare_);
  for (const Segment& segment : kept_) std::free(segment.bytes);
  if (fd_ >= 0) close(fd_);
}

void McastKeptStore::fail(const char* what, int err) {
  _zoxqm_derror("%s: %s for kept packets failed: %d (%s); they stay in memory.", name_, what, err,
                strerror(err));
  // Never cleared, so no later flush tries the file again. The descriptor stays open because
  // datagrams already written are still read from it.
  failed_ = true;
}

// Called from flush(), so the file is created only when a first batch has to be written.
bool McastKeptStore::open() {
  if (fd_ >= 0) return true;
  char file[40];
  snprintf(file, sizeof file, "qmd-%s-kept", name_);
  fd_ = memfd_create(file, MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create", errno);
  return fd_ >= 0;
}

McastKeptPacket* McastKeptStore::pushRecord() {
  const zoxqm_u32 i = head_ + count_;
  // True when the next index lies just past the last chunk: head_ 4000 and count_ 96 give 4096,
  // and 4096 / 4096 equals a size of 1.
  if (i / kChunkRecords == chunks_.size()) {
    McastKeptPacket* chunk = spare_;
    spare_ = nullptr;
    if (chunk == nullptr)
      chunk = static_cast<McastKeptPacket*>(std::malloc(kChunkRecords * sizeof(McastKeptPacket)));
    if (chunk == nullptr) return nullptr;
    chunks_.push_back(chunk);
  }
  // Counted only once its chunk exists, so a failed allocation leaves the store unchanged.
  ++count_;
  return slot(count_ - 1);
}

McastKeptPacket* McastKeptStore::keep(zoxqm_u32 sequence, const zoxqm_u8* header,
                                      _zoxqmBuffer buffer, zoxqm_u32 payloadOffset,
                                      zoxqm_u32 payloadLength) {
  if (payloadLength > maxPayload_ || (payloadLength != 0 && buffer == nullptr) ||
      (count_ != 0 && sequence != frontSequence_ + count_)) {
    return nullptr;
  }
  const zoxqm_u32 length = headerLength_ + payloadLength;
  const zoxqm_u64 end = waitingStart_ + waitingBytes_;
  // With `end` at 1,048,000, a datagram of 1,000 bytes would reach 1,048,999 in block 1. It starts
  // at 1,048,576 instead and 576 stream bytes stay unused, so a written batch needs just one
  // extent.
  const bool crosses = end / kBlockBytes != (end + length - 1) / kBlockBytes;
  if (crosses || waiting_ == kMaxWaiting || waitingBytes_ + length > kWriteBytes) flush();
  if (waiting_ == kMaxWaiting) return nullptr;  // neither written nor copied: no memory
  // A datagram that would cross into the next block starts it instead.
  if (crosses && waiting_ == 0) waitingStart_ = (end / kBlockBytes + 1) * kBlockBytes;
  // An empty store accepts any sequence number and counts on from it.
  if (count_ == 0) frontSequence_ = sequence;
  McastKeptPacket* r = pushRecord();
  // Checked before the datagram enters the wait list, so there is no buffer reference to undo.
  if (r == nullptr) return nullptr;
  *r = McastKeptPacket{waitingStart_ + waitingBytes_, 0, static_cast<zoxqm_u16>(length), 0, 0};
  Waiting& w = wait_[waiting_++];
  if (headerLength_ != 0) std::memcpy(w.header, header, headerLength_);
  w.buffer = payloadLength != 0 ? buffer : nullptr;
  // This reference keeps the payload alive until releaseWaiting() drops it.
  if (w.buffer != nullptr) _zoxqm_AtomicIncrement(&w.buffer->refs, &w.buffer->lock);
  w.offset = payloadOffset;
  w.length = payloadLength;
  waitingBytes_ += length;
  bytesHeld_ += payloadLength;
  return r;
}

McastKeptPacket* McastKeptStore::lookup(zoxqm_u32 sequence) const {
  // Unsigned subtraction covers both ends: front 0xFFFFFFFE and sequence 1 give distance 3, while
  // a sequence below the front gives a huge distance that fails the test.
  const zoxqm_u32 distance = sequence - frontSequence_;
  return distance < count_ ? slot(distance) : nullptr;
}

void McastKeptStore::popFront() {
  bytesHeld_ -= slot(0)->length - headerLength_;
  ++frontSequence_;
  --count_;
  // head_ moves within the first chunk; after its 4096th record is dropped the chunk leaves the
  // deque and indexing restarts at 0.
  if (++head_ < kChunkRecords) return;
  McastKeptPacket* chunk = chunks_.front();
  chunks_.pop_front();
  head_ = 0;
  if (spare_ == nullptr) {
    spare_ = chunk;
  } else {
    std::free(chunk);
  }
}

void McastKeptStore::releaseWaiting() {
  for (zoxqm_u32 i = 0; i < waiting_; ++i)
    if (wait_[i].buffer != nullptr) _zoxqmBuffer_Release(wait_[i].buffer);
  // The next datagram's offset follows directly on this batch, whether it was written, copied or
  // dropped.
  waitingStart_ += waitingBytes_;
  waiting_ = 0;
  waitingBytes_ = 0;
}

zoxqm_u64 McastKeptStore::takeExtent() {
  // Spare extents come first because their pages are still allocated, then punched ones; the file
  // grows only when both lists are empty.
  for (std::vector<zoxqm_u64>* list : {&spareExtents_, &emptyExtents_}) {
    if (list->empty()) continue;
    const zoxqm_u64 extent = list->back();
    list->pop_back();
    return extent;
  }
  fileEnd_ += kBlockBytes;
  return fileEnd_ - kBlockBytes;
}

void McastKeptStore::releaseExtent(zoxqm_u64 extent) {
  if (spareExtents_.size() < kSpareExtents) {
    spareExtents_.push_back(extent);
    return;
  }
  // KEEP_SIZE leaves the file's length alone, so the extent's offset stays usable.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(extent),
                static_cast<off_t>(kBlockBytes)) == 0) {
    punched_ += kBlockBytes;
  } else if (!punchFailed_) {
    const int err = errno;
    _zoxqm_derror("%s: giving back kept packets' space failed: %d (%s).", name_, err,
                  strerror(err));
    punchFailed_ = true;  // logged once: it would fail for every trim
  }
  // Listed even when punching failed, since the range can be overwritten either way.
  emptyExtents_.push_back(extent);
}

// One pwritev of every waiting datagram (header and payload each), resumed
// after a short write, into the extent of their block (they share one).
// False when the file refused.
bool McastKeptStore::writeWaiting() {
  const zoxqm_u64 block = waitingStart_ / kBlockBytes;
  if (extents_.empty()) firstBlock_ = block;
  if (block < firstBlock_) {  // its block is trimmed already: nothing in it is kept
    written_ = waitingStart_ + waitingBytes_;
    return true;
  }
  while (block - firstBlock_ >= extents_.size()) extents_.push_back(takeExtent());
  iovec iov[2 * kMaxWaiting];
  int count = 0;
  for (zoxqm_u32 i = 0; i < waiting_; ++i) {
    if (headerLength_ != 0) iov[count++] = {wait_[i].header, headerLength_};
    if (wait_[i].length != 0)
      iov[count++] = {wait_[i].buffer->data + wait_[i].offset, wait_[i].length};
  }
  iovec* next = iov;
  // May wrap below zero, which the next addition undoes: block 3 in the extent at 0 gives minus 3
  // MiB, and stream offset 3 MiB + 100 lands at file offset 100.
  const zoxqm_u64 base = extents_[block - firstBlock_] - block * kBlockBytes;
  zoxqm_u64 at = base + waitingStart_;
  while (count > 0) {
    const ssize_t n = pwritev(fd_, next, count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as EIO, as retrying it could loop forever.
    if (n <= 0) {
      fail("writing", n < 0 ? errno : EIO);
      return false;
    }
    at += static_cast<zoxqm_u64>(n);
    size_t left = static_cast<size_t>(n);
    // Skips entries written in full and trims the next one: 100 bytes written over entries of 48
    // and 1,400 leave the second starting 52 bytes in, with 1,348 to go.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<zoxqm_u8*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  // Set only after the whole batch is out, so after a failure partway read() looks for all of it
  // in memory.
  written_ = at - base;
  return true;
}

// Copies the waiting datagrams into a segment of the store's memory.
bool McastKeptStore::keepWaitingInMemory() {
  auto* bytes = static_cast<zoxqm_u8*>(std::malloc(waitingBytes_));
  if (bytes == nullptr) return false;
  zoxqm_u8* at = bytes;
  for (zoxqm_u32 i = 0; i < waiting_; ++i) {
    std::memcpy(at, wait_[i].header, headerLength_);
    at += headerLength_;
    if (wait_[i].length != 0)
      std::memcpy(at, wait_[i].buffer->data + wait_[i].offset, wait_[i].length);
    at += wait_[i].length;
  }
  // Batches arrive in stream order, so kept_ stays sorted by start, which the binary search in
  // read() and the trimming in giveBack() rely on.
  kept_.push_back(Segment{waitingStart_, bytes, waitingBytes_});
  return true;
}

void McastKeptStore::flush() {
  if (waiting_ == 0) return;
  const bool toFile = !failed_ && open() && writeWaiting();
  // Without the file the datagrams wait on in their buffers until memory
  // of the store's is found for them.
  if (!toFile && !keepWaitingInMemory()) return;
  releaseWaiting();
}

bool McastKeptStore::read(zoxqm_u32 sequence, zoxqm_u8* out) {
  const McastKeptPacket* p = lookup(sequence);
  if (p == nullptr) return false;
  const zoxqm_u64 at = p->offset;
  if (at >= waitingStart_) {
    zoxqm_u64 start = waitingStart_;
    for (zoxqm_u32 i = 0; i < waiting_; ++i) {
      const Waiting& w = wait_[i];
      // Waiting datagrams lie without gaps, so adding up lengths from waitingStart_ reaches each
      // one's offset.
      if (start == at) {
        std::memcpy(out, w.header, headerLength_);
        if (w.length != 0) std::memcpy(out + headerLength_, w.buffer->data + w.offset, w.length);
        return true;
      }
      start += headerLength_ + w.length;
    }
  } else if (at >= written_) {
    // In a segment: the last one starting at or below `at`.
    auto it = std::upper_bound(kept_.begin(), kept_.end(), at,
                               [](zoxqm_u64 v, const Segment& s) { return v < s.start; });
    if (it != kept_.begin()) {
      --it;
      std::memcpy(out, it->bytes + (at - it->start), p->length);
      return true;
    }
  }
  const zoxqm_u64 block = at / kBlockBytes;
  const bool inFile =
      fd_ >= 0 && at < written_ && block >= firstBlock_ && block - firstBlock_ < extents_.size();
  // The block selects the extent and the remainder the place in it: with firstBlock_ 3 and
  // extents_[1] at 2 MiB, stream offset 4 MiB + 500 is read at 2 MiB + 500.
  const zoxqm_u64 from = inFile ? extents_[block - firstBlock_] + at % kBlockBytes : 0;
  zoxqm_u32 done = 0;
  // Reported when pread() hits the end of the file or the datagram has no place in it, as neither
  // sets errno.
  int err = EIO;
  while (inFile && done < p->length) {
    const ssize_t n = pread(fd_, out + done, p->length - done, static_cast<off_t>(from + done));
    if (n > 0) {
      done += static_cast<zoxqm_u32>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) err = errno;
      break;
    }
  }
  if (done == p->length) return true;
  _zoxqm_derror("%s: kept packet %u could not be read back: %s.", name_, sequence, strerror(err));
  return false;
}

void McastKeptStore::giveBack() {
  // Everything below the front's datagram is gone.
  const zoxqm_u64 below = count_ != 0 ? slot(0)->offset : waitingStart_ + waitingBytes_;
  // A segment goes only when its last datagram is dropped: start 100 with 50 used is freed once
  // `below` reaches 150.
  while (!kept_.empty() && kept_.front().start + kept_.front().used <= below) {
    std::free(kept_.front().bytes);
    kept_.pop_front();
  }
  // The extents of blocks wholly below it serve again.
  while (!extents_.empty() && firstBlock_ < below / kBlockBytes) {
    releaseExtent(extents_.front());
    extents_.pop_front();
    // Moves together with the pop, since extents_[0] must always belong to firstBlock_. With
    // `below` at 2.5 MiB, blocks 0 and 1 go and block 2 stays.
    ++firstBlock_;
  }
}
