// The broadcast sender's kept packets: compact records in reused chunks,
// datagrams in a reused staging buffer and an anonymous in-memory file.
#include "qmd/ngdp/send_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/packet.h"

namespace {

// Appends datagrams to one logical byte stream and finds them again by sequence number through
// fixed-size records. A record's offset in that stream stays valid wherever the bytes are: in the
// staging buffer from stagingStart_ up, in the file below written_, or in memory segments between
// the two once the file has failed. keep() stages and flushes when the buffer is full, and read()
// picks the place by comparing the offset with those two marks. popFront() drops records alone;
// giveBack() must follow to free the space behind them.
constexpr zoxqm_u32 kStagingBytes = 64 * 1024;  // 44 full datagrams a write
constexpr zoxqm_u64 kReleaseStep = 1 << 20;      // file space given back at once

}  // namespace

NgdpSendStore::~NgdpSendStore() {
  for (NgdpKeptPacket* chunk : chunks_) std::free(chunk);
  std::free(spare_);
  for (const Segment& segment : kept_) std::free(segment.bytes);
  std::free(staging_);
  if (fd_ >= 0) close(fd_);
}

void NgdpSendStore::fail(const char* what, int err) {
  _zoxqm_derror("ngdp: %s for kept packets failed: %d (%s); they stay in memory.", what, err,
                strerror(err));
  // Nothing clears this flag, and flush() tests it before using the file, so one failure ends
  // writing for good and is logged once. Datagrams already written are still read from the file.
  failed_ = true;
}

bool NgdpSendStore::open() {
  if (fd_ >= 0) return true;
  fd_ = memfd_create("qmd-ngdp-kept", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create", errno);
  return fd_ >= 0;
}

NgdpKeptPacket* NgdpSendStore::pushRecord() {
  // Records are numbered from the start of the front chunk, including the head_ slots already
  // popped. A new chunk is needed when that number falls just past the last one; the record
  // returned is uninitialised, so the caller must fill it.
  const zoxqm_u32 i = head_ + count_;
  if (i / kChunkRecords == chunks_.size()) {
    NgdpKeptPacket* chunk = spare_;
    spare_ = nullptr;
    if (chunk == nullptr)
      chunk = static_cast<NgdpKeptPacket*>(std::malloc(kChunkRecords * sizeof(NgdpKeptPacket)));
    if (chunk == nullptr) return nullptr;
    chunks_.push_back(chunk);
  }
  ++count_;
  return slot(count_ - 1);
}

// Makes room for `length` more staged bytes: a full staging buffer goes to
// the file (or stays in memory) first.
bool NgdpSendStore::stage(zoxqm_u32 length) {
  // Flushing before the datagram is added keeps each one whole inside one buffer, so a single copy
  // reads it back.
  if (staging_ != nullptr && used_ + length > kStagingBytes) flush();
  if (staging_ == nullptr) staging_ = static_cast<zoxqm_u8*>(std::malloc(kStagingBytes));
  return staging_ != nullptr;
}

NgdpKeptPacket* NgdpSendStore::keep(zoxqm_u32 sequence, const zoxqm_u8* header,
                                    const zoxqm_u8* payload, zoxqm_u32 payloadLength) {
  if (payloadLength > kNgdpMaxFragment || (count_ != 0 && sequence != frontSequence_ + count_))
    return nullptr;
  const zoxqm_u32 length = kNgdpLongHeader + payloadLength;
  // Staging comes before the record is made because a flush moves stagingStart_ and used_, from
  // which the record's offset is formed.
  if (!stage(length)) return nullptr;
  if (count_ == 0) frontSequence_ = sequence;
  NgdpKeptPacket* r = pushRecord();
  if (r == nullptr) return nullptr;
  *r = NgdpKeptPacket{stagingStart_ + used_, 0, static_cast<zoxqm_u16>(length), 0, 0};
  std::memcpy(staging_ + used_, header, kNgdpLongHeader);
  if (payloadLength != 0) std::memcpy(staging_ + used_ + kNgdpLongHeader, payload, payloadLength);
  used_ += length;
  bytesHeld_ += payloadLength;
  return r;
}

NgdpKeptPacket* NgdpSendStore::lookup(zoxqm_u32 sequence) const {
  // Unsigned subtraction covers the rollover: with front 0xFFFFFFFE and four records, sequence 1
  // gives distance 3, while 0xFFFFFFFD gives 0xFFFFFFFF and is rejected.
  const zoxqm_u32 distance = sequence - frontSequence_;
  return distance < count_ ? slot(distance) : nullptr;
}

// The store must not be empty: nothing here checks count_.
void NgdpSendStore::popFront() {
  bytesHeld_ -= slot(0)->length - kNgdpLongHeader;
  ++frontSequence_;
  --count_;
  if (++head_ < kChunkRecords) return;
  NgdpKeptPacket* chunk = chunks_.front();
  chunks_.pop_front();
  head_ = 0;
  // One emptied chunk is held back for pushRecord(), so a steady keep-and-trim load need not
  // allocate each time.
  if (spare_ == nullptr) {
    spare_ = chunk;
  } else {
    std::free(chunk);
  }
}

// Writes the staged bytes to the file; without it the staging buffer is
// kept in memory and a new one serves next.
void NgdpSendStore::flush() {
  if (used_ == 0) return;
  if (!failed_ && open()) {
    zoxqm_u32 done = 0;
    while (done < used_) {
      const ssize_t n = pwrite(fd_, staging_ + done, used_ - done,
                               static_cast<off_t>(written_ + done));
      if (n > 0) {
        done += static_cast<zoxqm_u32>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        fail("writing", n < 0 ? errno : EIO);
        break;
      }
    }
    // written_ advances only for a complete buffer. After a partial write the whole buffer is kept
    // in memory and the bytes that reached the file are ignored.
    if (done == used_) {
      written_ += used_;
      stagingStart_ = written_;
      used_ = 0;
      return;
    }
  }
  // The segment takes over the buffer, so staging_ is cleared and stage() allocates another.
  // stagingStart_ still moves on, keeping offsets continuous while written_ stands still.
  kept_.push_back(Segment{stagingStart_, staging_, used_});
  staging_ = nullptr;
  stagingStart_ += used_;
  used_ = 0;
}

bool NgdpSendStore::read(zoxqm_u32 sequence, zoxqm_u8* out) {
  const NgdpKeptPacket* p = lookup(sequence);
  if (p == nullptr) return false;
  const zoxqm_u64 at = p->offset;
  if (staging_ != nullptr && at >= stagingStart_) {
    std::memcpy(out, staging_ + (at - stagingStart_), p->length);
    return true;
  }
  if (at >= written_) {
    // In a segment: the last one starting at or below `at`.
    auto it = std::upper_bound(kept_.begin(), kept_.end(), at,
                               [](zoxqm_u64 v, const Segment& s) { return v < s.start; });
    // With segments starting at 64416 and 128832, offset 130296 finds the end, steps back to the
    // second and copies from byte 1464.
    if (it != kept_.begin()) {
      --it;
      std::memcpy(out, it->bytes + (at - it->start), p->length);
      return true;
    }
  }
  zoxqm_u32 done = 0;
  int err = EIO;
  while (fd_ >= 0 && at < written_ && done < p->length) {
    const ssize_t n = pread(fd_, out + done, p->length - done, static_cast<off_t>(at + done));
    if (n > 0) {
      done += static_cast<zoxqm_u32>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of 0 means the file ended early; errno is not set then, so the EIO from above is
      // reported.
      if (n < 0) err = errno;
      break;
    }
  }
  if (done == p->length) return true;
  _zoxqm_derror("ngdp: kept packet %u could not be read back: %s.", sequence, strerror(err));
  return false;
}

void NgdpSendStore::giveBack() {
  // Everything below the front's datagram is gone.
  const zoxqm_u64 below = count_ != 0 ? slot(0)->offset : stagingStart_ + used_;
  while (!kept_.empty() && kept_.front().start + kept_.front().used <= below) {
    std::free(kept_.front().bytes);
    kept_.pop_front();
  }
  if (fd_ < 0) return;
  const zoxqm_u64 inFile = std::min(below, written_);
  // Rounds down to a whole step so that the front's datagram is not touched: an offset of 2500000
  // releases up to 2097152, and nothing more until the front passes 3145728.
  const zoxqm_u64 to = inFile - inFile % kReleaseStep;
  if (to <= punched_) return;
  // KEEP_SIZE leaves the file length and all later offsets as they were; just the pages in the
  // range are freed.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                static_cast<off_t>(to - punched_)) != 0) {
    const int err = errno;
    _zoxqm_derror("ngdp: giving back kept packets' space failed: %d (%s).", err, strerror(err));
  }
  punched_ = to;  // tried once: a failure is not repeated for every trim
}
