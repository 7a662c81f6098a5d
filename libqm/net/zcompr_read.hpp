// The receiving half of the compression filter, free of sockets: bytes come
// from a pull function, so the filter's receive hook and the fuzz target
// run the same code.
//
// Client form: the bytes are a sequence of complete zlib streams (RFC 1950);
// inflate restarts after every stream end. Daemons' form: framed messages
// in plain form until a single marker byte 0xCC standing where the next
// frame would begin; every byte after it is the client form. The plain
// frames are walked from boundary to boundary across reads, keeping only a
// partial header (at most 8 bytes) and the distance to the next boundary.
//
// Inflate never produces more than the caller's buffer per call; compressed
// input left over stays here (holdsMore()), so a tiny input that inflates
// hugely costs bounded memory per read.
#pragma once

#include <zlib.h>

#include "zoxqm/types.h"

namespace zoxqm::zcompr {

inline constexpr zoxqm_u32 kBufferSize = 20480;  // compressed bytes held per direction
inline constexpr unsigned char kMarker = 0xCC;
// Flag bits of the socket's flag word (set by the framed stream).
inline constexpr zoxqm_u32 kFlagCompress = 1;      // compress what is sent from now on
inline constexpr zoxqm_u32 kFlagPlainReceive = 2;  // receive plainly

// Reads up to `cap` bytes into `to`: the count (> 0); 0 when the peer
// closed; kPullNothing when nothing is there now; kPullFailed on a socket
// failure (the source keeps its error).
using Pull = long (*)(void* ctx, unsigned char* to, zoxqm_u32 cap);
inline constexpr long kPullNothing = -1;
inline constexpr long kPullFailed = -2;

enum class ReadResult {
  kData,     // *got bytes for the caller (at least 1)
  kNothing,  // nothing for the caller now
  kClosed,   // the peer closed between streams
  kSourceFailed,
  kFailed,  // a zlib error or a bad frame: logged, and every later read fails
};

class Reader {
 public:
  explicit Reader(bool markerForm) : markerForm_(markerForm) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One read into buf (len > 0). `flags`: the socket's flag word.
  ReadResult read(unsigned char* buf, zoxqm_u32 len, zoxqm_u32 flags, Pull pull, void* ctx,
                  zoxqm_u32* got);
  // Compressed input or inflated output is waiting: reading again makes
  // progress without new bytes from the source.
  bool holdsMore() const { return (init_ && z_.avail_in > 0) || outPending_; }
  bool failed() const { return failed_; }
  // Compressed bytes consumed since the last call.
  zoxqm_u64 takeConsumed() {
    const zoxqm_u64 n = consumed_;
    consumed_ = 0;
    return n;
  }

 private:
  bool ensureInflate();
  ReadResult fill(Pull pull, void* ctx);
  bool inflateInto(unsigned char* out, zoxqm_u32 len, zoxqm_u32* produced);
  // The walk over plain frames: the offset of the marker in b[0..n), or -1
  // (none: all plain), or -2 (a bad magic, logged).
  long walk(const unsigned char* b, zoxqm_u32 n);
  ReadResult fail();

  z_stream z_{};
  unsigned char* in_ = nullptr;  // kBufferSize bytes of compressed input
  bool init_ = false;            // inflateInit done
  bool open_ = false;            // a stream has begun and not ended
  bool outPending_ = false;      // the last inflate filled the caller's buffer
  bool failed_ = false;
  zoxqm_u64 consumed_ = 0;
  // Daemons' form.
  const bool markerForm_;
  bool markerSeen_ = false;
  bool walkEnded_ = false;  // a close marker or a bad size: the rest is plain
  zoxqm_u32 toBoundary_ = 0;
  unsigned char header_[8] = {};
  zoxqm_u32 headerHave_ = 0;
};

}  // namespace zoxqm::zcompr
