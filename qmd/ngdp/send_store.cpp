// The broadcast sender's store of kept payloads: a reused staging buffer
// and an anonymous in-memory file.
#include "qmd/ngdp/send_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/packet.h"

namespace {

constexpr zoxqm_u32 kStagingBytes = 64 * 1024;  // 45 full payloads a write
constexpr zoxqm_u64 kReleaseStep = 1 << 20;      // file space given back at once

void retain(_zoxqmBuffer b) { _zoxqm_AtomicIncrement(&b->refs, &b->lock); }

}  // namespace

NgdpSendStore::~NgdpSendStore() {
  _zoxqmBuffer_Release(staging_);
  if (fd_ >= 0) close(fd_);
}

void NgdpSendStore::fail(const char* what, int err) {
  _zoxqm_derror("ngdp: %s for kept packets failed: %d (%s); they stay in memory.", what, err,
                strerror(err));
  failed_ = true;
}

bool NgdpSendStore::open() {
  if (fd_ >= 0) return true;
  fd_ = memfd_create("qmd-ngdp-kept", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create", errno);
  return fd_ >= 0;
}

void NgdpSendStore::keep(NgdpPacketRing* ring, NgdpPacket* packet) {
  packet->storeOffset = written_ + used_;
  if (failed_ || packet->buffer == nullptr || packet->header == nullptr) return;
  const zoxqm_u32 length = ngdpGetFragmentLength(packet->header);
  if (staging_ != nullptr && used_ + length > staging_->size) {
    flush(ring);
    packet->storeOffset = written_ + used_;
    if (failed_) return;
  }
  if (staging_ == nullptr) {
    if (!open()) return;
    staging_ = _zoxqmBuffer_Create(kStagingBytes);
    if (staging_ == nullptr) return;  // kept in its own buffer this time
  }
  std::memcpy(staging_->data + used_, packet->buffer->data + packet->payloadOffset, length);
  retain(staging_);
  _zoxqmBuffer_Release(packet->buffer);
  packet->buffer = staging_;
  packet->payloadOffset = used_;
  if (used_ == 0) firstStaged_ = packet->sequence;
  used_ += length;
}

// Writes the staged bytes to the file; their packets let go of the staging
// buffer, which serves again.
void NgdpSendStore::flush(NgdpPacketRing* ring) {
  if (used_ == 0 || staging_ == nullptr) return;
  zoxqm_u32 done = 0;
  while (done < used_) {
    const ssize_t n = pwrite(fd_, staging_->data + done, used_ - done,
                             static_cast<off_t>(written_ + done));
    if (n > 0) {
      done += static_cast<zoxqm_u32>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The staged packets keep the staging buffer (their bytes are there);
    // the store stops taking packets.
    fail("writing", n < 0 ? errno : EIO);
    _zoxqmBuffer_Release(staging_);
    staging_ = nullptr;
    used_ = 0;
    return;
  }
  const zoxqm_u64 end = written_ + used_;
  if (ngdpRingCount(ring) != 0) {
    const NgdpPacket* front = ngdpRingFront(ring);
    // Staged packets already trimmed are gone from the ring: start at the
    // first one still there.
    zoxqm_u32 n = firstStaged_;
    if (static_cast<zoxqm_i32>(front->sequence - n) > 0) n = front->sequence;
    for (NgdpPacket* p = ngdpRingLookup(ring, n); p != nullptr && p->storeOffset < end;
         p = ngdpRingLookup(ring, ++n)) {
      if (p->buffer != staging_) continue;
      _zoxqmBuffer_Release(p->buffer);
      p->buffer = nullptr;
    }
  }
  written_ = end;
  used_ = 0;
  // Only the store holds it now, unless a packet slipped past the walk
  // (never expected): then that packet keeps it and a new one is made.
  if (__atomic_load_n(&staging_->refs, __ATOMIC_ACQUIRE) != 1) {
    _zoxqmBuffer_Release(staging_);
    staging_ = nullptr;
  }
}

const zoxqm_u8* NgdpSendStore::payload(const NgdpPacket* packet, zoxqm_u8* scratch) {
  if (packet->buffer != nullptr) return packet->buffer->data + packet->payloadOffset;
  const zoxqm_u32 length = ngdpGetFragmentLength(packet->header);
  zoxqm_u32 done = 0;
  while (fd_ >= 0 && done < length) {
    const ssize_t n = pread(fd_, scratch + done, length - done,
                            static_cast<off_t>(packet->storeOffset + done));
    if (n > 0) {
      done += static_cast<zoxqm_u32>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == length) return scratch;
  _zoxqm_derror("ngdp: kept packet %u could not be read back: %s.", packet->sequence,
                strerror(errno));
  return nullptr;
}

void NgdpSendStore::trimmed(const NgdpPacket* front) {
  if (fd_ < 0) return;
  // Never past what the file holds; a front that is still staged (or was
  // kept in memory) leaves the file wholly behind it.
  zoxqm_u64 below = front != nullptr ? front->storeOffset : written_ + used_;
  if (below > written_) below = written_;
  const zoxqm_u64 to = below - below % kReleaseStep;
  if (to <= punched_) return;
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                static_cast<off_t>(to - punched_)) != 0) {
    const int err = errno;
    _zoxqm_derror("ngdp: giving back kept packets' space failed: %d (%s).", err, strerror(err));
  }
  punched_ = to;  // tried once: a failure is not repeated for every trim
}
