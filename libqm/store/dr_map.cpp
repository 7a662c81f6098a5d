// Writes through a shared mapping of the store file (stores opened with
// ZOXQM_DR_MAPPED and without ZOXQM_DR_SYNC).
//
// A store into a MAP_SHARED mapping lands in the page cache at once, where
// a positioned write would put it too: a process killed right after a call
// returned leaves the change in the file exactly as with the write, but
// without a system call a change. What a machine crash keeps is unchanged
// as well: nothing is promised before the next synchronise, which flushes
// the pages dirtied through the mapping like any others.
//
// Two faults a write reports as a status would arrive as SIGBUS through a
// mapping: storing into a page past the end of the file, and storing into a
// hole when the file system has no room for it. So only the safe part of
// the file is written through the mapping: bytes below safeEnd, which is
// never past the file's length (it follows every growth and cut made
// through the store) and whose blocks were allocated with fallocate. A
// write that reaches past safeEnd goes out as a positioned write (and so
// reports a full disk as a status), and once it landed, the blocks up to
// its end are allocated and join the safe part; when that allocation fails
// they stay write-only until a later growth allocates them.
//
// The mapping is a window of gMapWindow bytes of address space, moved to
// where the writes go when they keep missing it, so a large file costs no
// more than the window. The page cache behind it is the kernel's, written
// back and reclaimed as for any write.
//
// The window is mapped from an open file description of its own, never
// from the store's descriptor. The store's exclusive lock belongs to that
// descriptor's description and lasts until the last reference to the
// description goes, and a mapping holds one: a process killed while
// anything else still holds its memory (a reader of its /proc files, a
// debugger) has its mappings torn down only when that holder lets go,
// after the process was reaped, and the lock would outlive the process: a
// program started again at once would be refused its own file. The second
// description is opened through /proc/self/fd, which names the open file
// itself rather than its path, and is checked to be the same file; when it
// cannot be had the store does not map and every write stays a positioned
// write.
//
// A kill may stop a copy between any two of its stores, where a positioned
// write lands whole pages. The bytes go out block by block in file order,
// and the store hands over only the writes where a block left half-copied
// is harmless (see WriteBytes): into blocks never written, or a record laid
// onto the free-space headers written ahead for it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libqm/store/dr_internal.hpp"

namespace zoxqm::dr {

namespace {

// Writes that missed the window (in the safe part) before it moves.
constexpr zoxqm_u32 kMissesBeforeMove = 8;

// A read-write descriptor of a new open file description of the store's
// file, or -1.
int OwnDescription(int file) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
  int fd;
  do {
    fd = open(path, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat mine, theirs;
  if (fstat(file, &mine) != 0 || fstat(fd, &theirs) != 0 || mine.st_dev != theirs.st_dev ||
      mine.st_ino != theirs.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

bool MapAt(_zoxqmDr dr, zoxqm_u64 start) {
  if (dr->map != nullptr) munmap(dr->map, dr->mapLen);
  dr->map = nullptr;
  dr->mapLen = gMapWindow;
  void* p = mmap(nullptr, dr->mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, dr->mapFd,
                 static_cast<off_t>(start));
  if (p == MAP_FAILED) return false;
  // A child process has no use for the store's window.
  (void)madvise(p, dr->mapLen, MADV_DONTFORK);
  dr->map = static_cast<unsigned char*>(p);
  dr->mapStart = start;
  dr->mapMisses = 0;
  return true;
}

// Allocates [from, to) of the file (within its length); true when done.
bool Allocate(_zoxqmDr dr, zoxqm_u64 from, zoxqm_u64 to) {
  if (to <= from) return true;
  int rc;
  do {
    rc = fallocate(dr->fh->file, 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // A file system without fallocate never offers a safe part.
  if (errno == EOPNOTSUPP || errno == ENOSYS) MapClose(dr);
  return false;
}

// Copies one block's piece (bytes [off, off + n) of the source), the
// record header last: a block caught half-copied keeps the header it had,
// which frames the same blocks.
template <class Copy>
void CopyBlock(unsigned char* dst, size_t off, size_t n, const Copy& copy) {
  if (n > kHeaderSize) {
    copy(dst + kHeaderSize, off + kHeaderSize, n - kHeaderSize);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    n = kHeaderSize;
  }
  copy(dst, off, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Block by block in file order, as the block boundaries of the file lie.
template <class Copy>
bool MapCopy(_zoxqmDr dr, zoxqm_u64 at, size_t len, const Copy& copy) {
  unsigned char* dst = MapSpan(dr, at, len);
  if (dst == nullptr) return false;
  size_t off = 0;
  while (off < len) {
    const size_t n = std::min<size_t>(len - off, kBlockSize - at % kBlockSize);
    CopyBlock(dst, off, n, copy);
    dst += n;
    off += n;
    at += n;
  }
  return true;
}

}  // namespace

void MapOpen(_zoxqmDr dr) {
  struct stat st;
  if (fstat(dr->fh->file, &st) != 0 || st.st_size < 0) return;
  dr->mapFd = OwnDescription(dr->fh->file);
  if (dr->mapFd < 0) return;
  dr->mapped = true;
  dr->safeEnd = 0;
  if (!MapAt(dr, 0)) {
    MapClose(dr);
    return;
  }
  if (Allocate(dr, 0, static_cast<zoxqm_u64>(st.st_size)))
    dr->safeEnd = static_cast<zoxqm_u64>(st.st_size);
}

void MapClose(_zoxqmDr dr) {
  if (dr->map != nullptr) munmap(dr->map, dr->mapLen);
  dr->map = nullptr;
  if (dr->mapFd >= 0) close(dr->mapFd);
  dr->mapFd = -1;
  dr->mapped = false;
  dr->safeEnd = 0;
}

ZOXQM_SEND_PATH unsigned char* MapSpan(_zoxqmDr dr, zoxqm_u64 at, size_t len) {
  if (!dr->mapped || len == 0 || at + len > dr->safeEnd) return nullptr;
  if (at < dr->mapStart || at + len > dr->mapStart + dr->mapLen) {
    if (++dr->mapMisses < kMissesBeforeMove) return nullptr;
    const zoxqm_u64 start = at / (dr->mapLen / 2) * (dr->mapLen / 2);
    if (at + len > start + dr->mapLen || !MapAt(dr, start)) {
      if (dr->map == nullptr) MapClose(dr);
      return nullptr;
    }
  }
  return dr->map + (at - dr->mapStart);
}

bool MapWrite(_zoxqmDr dr, zoxqm_u64 at, const unsigned char* p, size_t len) {
  return MapCopy(dr, at, len,
                 [p](unsigned char* dst, size_t off, size_t n) { std::memcpy(dst, p + off, n); });
}

namespace {

// Data bytes [from, from + n) of a record of `size` data bytes, zeros past
// them (the padding), to dst.
void CopyData(unsigned char* dst, const unsigned char* data, size_t size, size_t from, size_t n) {
  const size_t inData = from < size ? std::min(n, size - from) : 0;
  if (inData > 0) std::memcpy(dst, data + from, inData);
  if (n > inData) std::memset(dst + inData, 0, n - inData);
}

}  // namespace

ZOXQM_SEND_PATH bool MapWriteRecord(_zoxqmDr dr, zoxqm_u64 at, const DrRecordPieces& rec) {
  const size_t len = rec.Len();
  if (rec.flat == nullptr && at % kBlockSize == 0) {
    // A record from a block's start, the usual stored message: block by
    // block as CopyBlock lays them, each block's bytes after its first
    // kHeaderSize, then those (the record header in the first block), each
    // piece taken straight from the header or the data without walking
    // the pieces. Record byte b is data byte b - kHeaderSize.
    //
    // Every block but the last is whole data bytes after its first
    // kHeaderSize and before its end (the padding lies at the record's
    // end): one copy of those, then the first kHeaderSize bytes by a copy
    // of that fixed size, with no reckoning of where the data ends.
    unsigned char* dst = MapSpan(dr, at, len);
    if (dst == nullptr) return false;
    // (The size is hidden from the compiler, which would copy the fixed
    // size eight bytes at a time with a string instruction; the library's
    // copy takes wider vectors.)
    size_t piece = kBlockSize - kHeaderSize;
    asm("" : "+r"(piece));
    size_t off = 0;
    for (; len - off > kBlockSize; off += kBlockSize) {
      unsigned char* block = dst + off;
      std::memcpy(block + kHeaderSize, rec.data + off, piece);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      std::memcpy(block, off == 0 ? rec.header : rec.data + (off - kHeaderSize), kHeaderSize);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    {
      // The last block, with the padding.
      const size_t n = len - off;
      unsigned char* block = dst + off;
      if (n > kHeaderSize) CopyData(block + kHeaderSize, rec.data, rec.size, off, n - kHeaderSize);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (off == 0) {
        std::memcpy(block, rec.header, kHeaderSize);
      } else {
        CopyData(block, rec.data, rec.size, off - kHeaderSize, std::min<size_t>(n, kHeaderSize));
      }
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    return true;
  }
  return MapCopy(dr, at, len,
                 [&rec](unsigned char* dst, size_t off, size_t n) { rec.CopyOut(dst, off, n); });
}

void MapWritten(_zoxqmDr dr, zoxqm_u64 end) {
  if (!dr->mapped || end <= dr->safeEnd) return;
  // The write that reached `end` landed, so the file is at least that long.
  if (Allocate(dr, dr->safeEnd, end)) dr->safeEnd = end;
}

void MapCut(_zoxqmDr dr, zoxqm_u64 len) {
  if (len < dr->safeEnd) dr->safeEnd = len;
}

}  // namespace zoxqm::dr
