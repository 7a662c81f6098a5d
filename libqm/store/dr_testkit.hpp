// Test helpers for the record store: an independent reader of record files
// (checksums computed with zlib's crc32 as the reference) and a builder of
// hand-made files. Test-only; nothing in the library includes this.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "qm_test.hpp"

namespace drtest {

inline uint32_t RefCrc(const void* p, size_t n) {
  uint32_t c = static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
  return c == 0 ? 0xFFFFFFFFu : c;
}

inline uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t Be64(const unsigned char* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }
inline void PutBe32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}
inline void PutBe64(unsigned char* p, uint64_t v) {
  PutBe32(p, v >> 32);
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

inline std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
inline void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A header as found on disk.
struct Rec {
  uint32_t block;
  uint64_t id;
  uint64_t update;
  uint32_t size;
  uint32_t closure;
  bool dataOk;  // data checksum verifies (delete records: dataCrc FF..FF)
  std::string data;
};

// True when the 36-byte header at p carries a valid checksum (no extension).
inline bool HeaderOk(const unsigned char* p) {
  unsigned char tmp[36];
  std::memcpy(tmp, p, 36);
  PutBe32(tmp, 0);
  return p[32] == 0 && Be32(p) == RefCrc(tmp, 36);
}

// Walks a record file as a reader independent of the store would: file
// header in block 0, then records back to back from block 1, skipping
// invalid blocks one at a time and stepping over the blocks claimed by
// free-space headers (id 0), until the end record (its block goes to
// *blks; -1 when none is found).
struct Walk {
  bool headerOk = false;
  long blks = -1;
  std::vector<Rec> recs;
  std::vector<uint32_t> skipped;
  std::vector<Rec> free;  // free-space headers
};

inline Walk WalkFile(const std::vector<unsigned char>& f) {
  Walk w;
  if (f.size() < 36) return w;
  w.headerOk = HeaderOk(f.data()) && Be32(f.data() + 8) == 1;
  for (size_t b = 1;;) {
    const size_t off = b * 512;
    if (off + 36 > f.size()) break;
    const unsigned char* p = f.data() + off;
    if (!HeaderOk(p)) {
      w.skipped.push_back(static_cast<uint32_t>(b));
      ++b;
      continue;
    }
    Rec r{
        static_cast<uint32_t>(b), Be64(p + 8), Be64(p + 16), Be32(p + 24), Be32(p + 28), false, {}};
    if (r.id == 2) {
      w.blks = static_cast<long>(b);
      break;
    }
    if (r.id == 0) {
      w.free.push_back(r);
      b += (r.size + 547) / 512;
      continue;
    }
    if (r.update == 0) {
      r.dataOk = Be32(p + 4) == 0xFFFFFFFFu;
    } else if (off + 36 + r.size <= f.size()) {
      r.data.assign(reinterpret_cast<const char*>(p + 36), r.size);
      r.dataOk = RefCrc(p + 36, r.size) == Be32(p + 4);
    }
    w.recs.push_back(r);
    b += (r.size + 547) / 512;
  }
  return w;
}

// Builds record files by hand.
class FileBuilder {
 public:
  FileBuilder() : bytes_(36, 0) {
    PutBe32(bytes_.data() + 8, 1);
    Seal(0);
  }
  // A data record at the next block; returns its block.
  uint32_t Data(uint64_t id, uint64_t update, const std::string& data, uint32_t closure = 7) {
    const uint32_t b = next_;
    unsigned char* p = Header(b, id, update, static_cast<uint32_t>(data.size()), closure,
                              RefCrc(data.data(), data.size()));
    std::memcpy(p + 36, data.data(), data.size());
    next_ += static_cast<uint32_t>((data.size() + 547) / 512);
    return b;
  }
  // A data record with `words` 4-byte words of header extension.
  uint32_t DataWithExtension(uint64_t id, uint64_t update, const std::string& data, uint8_t words) {
    const uint32_t b = next_;
    const size_t ext = 4u * words;
    Reserve(b * 512 + 36 + ext + ((data.size() + 3) & ~size_t{3}));
    unsigned char* p = bytes_.data() + b * 512;
    std::memset(p, 0, 36);
    PutBe32(p + 4, RefCrc(data.data(), data.size()));
    PutBe64(p + 8, id);
    PutBe64(p + 16, update);
    PutBe32(p + 24, static_cast<uint32_t>(data.size()));
    p[32] = words;
    for (size_t i = 0; i < ext; ++i) p[36 + i] = static_cast<unsigned char>(0x40 + i);
    std::memcpy(p + 36 + ext, data.data(), data.size());
    uint32_t c = static_cast<uint32_t>(crc32(0L, p, 36));
    c = static_cast<uint32_t>(crc32(c, p + 36, static_cast<uInt>(ext)));
    PutBe32(p, c == 0 ? 0xFFFFFFFFu : c);
    next_ += static_cast<uint32_t>((data.size() + ext + 547) / 512);
    return b;
  }
  uint32_t Delete(uint64_t id) {
    const uint32_t b = next_;
    Header(b, id, 0, 0, 0, 0xFFFFFFFFu);
    Reserve(b * 512 + 512);
    ++next_;
    return b;
  }
  // A free-space header (id 0) claiming `blocks` blocks from the next
  // block; what is laid after it lies inside its claim, where a scan that
  // starts before it never looks.
  uint32_t FreeHeader(uint32_t blocks) {
    const uint32_t b = next_;
    Header(b, 0, 256, blocks * 512 - 36, 0, 0);
    ++next_;
    return b;
  }
  // Blocks of garbage that hold no valid header.
  void Garbage(uint32_t blocks) {
    Reserve((next_ + blocks) * 512);
    for (uint32_t i = 0; i < blocks * 512; ++i)
      bytes_[next_ * 512 + i] = static_cast<unsigned char>(0xA5 ^ i);
    next_ += blocks;
  }
  void End() { Header(next_, 2, 0, 0, 0, 0); }
  // Flips one byte of the data of the record at block b.
  void CorruptData(uint32_t b) { bytes_[b * 512 + 36] ^= 0xFF; }
  uint32_t next() const { return next_; }
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  void Reserve(size_t n) {
    if (bytes_.size() < n) bytes_.resize(n, 0);
  }
  void Seal(uint32_t b) {
    unsigned char* p = bytes_.data() + b * 512;
    PutBe32(p, 0);
    PutBe32(p, RefCrc(p, 36));
  }
  unsigned char* Header(uint32_t b, uint64_t id, uint64_t update, uint32_t size, uint32_t closure,
                        uint32_t dataCrc) {
    Reserve(b * 512 + 36 + ((size + 3) & ~3u));
    unsigned char* p = bytes_.data() + b * 512;
    std::memset(p, 0, 36);
    PutBe32(p + 4, dataCrc);
    PutBe64(p + 8, id);
    PutBe64(p + 16, update);
    PutBe32(p + 24, size);
    PutBe32(p + 28, closure);
    Seal(b);
    return p;
  }
  std::vector<unsigned char> bytes_;
  uint32_t next_ = 1;
};

// A private temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zoxqm-dr-XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A store on a file of a private directory, closed at the end of the test.
class StoreTest : public testing::Test {
 protected:
  void TearDown() override {
    if (dr_) EXPECT_QM_OK(_zoxqmDr_Close(dr_));
  }
  void Open(zoxqm_u32 flags = ZOXQM_DR_CREATE) {
    ASSERT_QM_OK(_zoxqmDr_Open(&dr_, path_.c_str(), flags));
  }
  void Close() {
    ASSERT_QM_OK(_zoxqmDr_Close(dr_));
    dr_ = nullptr;
  }
  void Reopen() {
    Close();
    Open();
  }
  zoxqm_u64 Append(const std::string& data, zoxqm_u32 closure = 7) {
    zoxqm_u64 id = 0;
    EXPECT_QM_OK(
        _zoxqmDr_Append(dr_, &id, data.data(), static_cast<zoxqm_u32>(data.size()), closure));
    return id;
  }
  // The data of a listed record, "<none>" when it is not listed, or
  // "<status N>" for a listed record that cannot be read.
  std::string Get(zoxqm_u64 id) {
    zoxqm_u32 size = 0;
    if (_zoxqmDr_DescribeId(dr_, id, &size, nullptr) != ZOXQM_OK) return "<none>";
    std::string buf(size, '\0');
    const zoxqm_status s = _zoxqmDr_Get(dr_, id, buf.data(), size);
    if (s != ZOXQM_OK) return "<status " + std::to_string(s) + ">";
    return buf;
  }

  TempDir dir_;
  std::string path_ = dir_.File("store.dr");
  _zoxqmDr dr_ = nullptr;
};

}  // namespace drtest
