// The receiving half of the compression filter (see zcompr_read.hpp).

#include "libqm/net/zcompr_read.hpp"

#include <stdlib.h>
#include <string.h>

#include "libqm/net/ipq_frame.hpp"
#include "libqm/platform/derror.h"

namespace zoxqm::zcompr {

namespace {

// zlib leaves msg null when it has no detail for an error; zError() then supplies the general text
// for the code.
const char* zText(const z_stream& z, int rc) { return z.msg != nullptr ? z.msg : zError(rc); }

}  // namespace

// inflateEnd() may run only after a successful inflateInit2(), which init_ records; in_ can still
// be null here, and free() accepts that.
Reader::~Reader() {
  if (init_) inflateEnd(&z_);
  free(in_);
}

// Makes the failure permanent, since read() tests failed_ before anything else. Source failures
// don't come through here, so a later read may try the source again.
ReadResult Reader::fail() {
  failed_ = true;
  outPending_ = false;
  return ReadResult::kFailed;
}

// Sets up the buffer and zlib on first need, so a link that stays plain allocates neither.
// Repeated calls are cheap and keep the state of a running stream.
bool Reader::ensureInflate() {
  if (in_ == nullptr) {
    in_ = static_cast<unsigned char*>(malloc(kBufferSize));
    if (in_ == nullptr) {
      _zoxqm_derror("Inflate initialization failed: %s", "out of memory");
      return false;
    }
  }
  if (init_) return true;
  // inflateInit2() reads zalloc, zfree, opaque and next_in, so they must be zeroed first.
  z_ = z_stream{};
  // 15 window bits accept every window size up to 32 KB and expect the zlib wrapper.
  const int rc = inflateInit2(&z_, 15);
  if (rc != Z_OK) {
    _zoxqm_derror("Inflate initialization failed: %s", zText(z_, rc));
    return false;
  }
  init_ = true;
  return true;
}

// Overwrites in_ from its start, so call it only when avail_in is 0 and after ensureInflate().
ReadResult Reader::fill(Pull pull, void* ctx) {
  const long n = pull(ctx, in_, kBufferSize);
  if (n == kPullNothing) return ReadResult::kNothing;
  if (n == kPullFailed) return ReadResult::kSourceFailed;
  if (n == 0) {
    if (!open_) return ReadResult::kClosed;
    // The peer went away in the middle of a stream.
    _zoxqm_derror("Inflate stream error: %s", "stream truncated");
    return fail();
  }
  z_.next_in = in_;
  z_.avail_in = static_cast<uInt>(n);
  return ReadResult::kData;
}

bool Reader::inflateInto(unsigned char* out, zoxqm_u32 len, zoxqm_u32* produced) {
  z_.next_out = out;
  z_.avail_out = len;
  outPending_ = false;
  while (z_.avail_out > 0) {
    if (!open_) {
      if (z_.avail_in == 0) break;
      // The next stream starts with the next byte.
      if (inflateReset(&z_) != Z_OK) {
        _zoxqm_derror("InflateEnd error: %s", zText(z_, Z_STREAM_ERROR));
        return false;
      }
      // Set only once a byte of the next stream is at hand. Until then open_ stays false, and an
      // end of input counts as a normal close.
      open_ = true;
    }
    const uInt before = z_.avail_in;
    const int rc = inflate(&z_, Z_SYNC_FLUSH);
    // Counted before rc is examined, so input used by a finishing or failing call is included.
    consumed_ += before - z_.avail_in;
    if (rc == Z_STREAM_END) {
      open_ = false;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible: needs input
    if (rc != Z_OK) {
      _zoxqm_derror("Inflate stream error: %s", zText(z_, rc));
      return false;
    }
    if (z_.avail_in == 0 && z_.avail_out > 0) break;
  }
  *produced = len - z_.avail_out;
  // A full buffer may leave output inside zlib with no input left.
  outPending_ = z_.avail_out == 0 && open_;
  // Drops the pointer to the caller's buffer, which need not outlive this call.
  z_.next_out = nullptr;
  z_.avail_out = 0;
  return true;
}

// Position survives between calls: with a frame of length 20 and a read of 15 bytes, 8 go to the
// header, 7 are skipped and toBoundary_ keeps 5.
long Reader::walk(const unsigned char* b, zoxqm_u32 n) {
  zoxqm_u32 pos = 0;
  while (pos < n && !walkEnded_) {
    if (toBoundary_ > 0) {
      const zoxqm_u32 skip = n - pos < toBoundary_ ? n - pos : toBoundary_;
      pos += skip;
      toBoundary_ -= skip;
      continue;
    }
    // Tested only at a boundary; the same byte value inside a header or body is ordinary data.
    if (headerHave_ == 0 && b[pos] == kMarker) return static_cast<long>(pos);
    // A header split across reads is completed before its magic is looked
    // at.
    const zoxqm_u32 want = ipq::kHeaderSize - headerHave_;
    const zoxqm_u32 take = n - pos < want ? n - pos : want;
    memcpy(header_ + headerHave_, b + pos, take);
    headerHave_ += take;
    pos += take;
    if (headerHave_ < ipq::kHeaderSize) break;
    headerHave_ = 0;
    const unsigned char* m = header_ + 4;
    if (m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0) {
      walkEnded_ = true;  // the close marker: the stream ends
      break;
    }
    if (memcmp(m, ipq::kMagic, 4) != 0) {
      _zoxqm_derror("bad magic in zcompr_recv.");
      return -2;
    }
    const zoxqm_u32 length = ipq::readLength(header_);
    // Also keeps the unsigned subtraction below from wrapping around.
    if (length < ipq::kHeaderSize) {
      walkEnded_ = true;  // the framed stream refuses it
      break;
    }
    toBoundary_ = length - ipq::kHeaderSize;
  }
  return -1;
}

ReadResult Reader::read(unsigned char* buf, zoxqm_u32 len, zoxqm_u32 flags, Pull pull, void* ctx,
                        zoxqm_u32* got) {
  *got = 0;
  if (failed_) return ReadResult::kFailed;
  if (len == 0) return ReadResult::kNothing;
  if (markerForm_ && !markerSeen_) {
    const bool plain = (flags & kFlagPlainReceive) != 0 || walkEnded_;
    // Before the marker, what follows it must fit the input buffer.
    const zoxqm_u32 cap = plain || len < kBufferSize ? len : kBufferSize;
    const long n = pull(ctx, buf, cap);
    if (n == kPullNothing) return ReadResult::kNothing;
    if (n == kPullFailed) return ReadResult::kSourceFailed;
    if (n == 0) return ReadResult::kClosed;
    const zoxqm_u32 count = static_cast<zoxqm_u32>(n);
    if (plain) {
      *got = count;
      return ReadResult::kData;
    }
    const long at = walk(buf, count);
    if (at == -2) return fail();
    if (at < 0) {
      *got = count;
      return ReadResult::kData;
    }
    markerSeen_ = true;
    const zoxqm_u32 plainBytes = static_cast<zoxqm_u32>(at);
    // The marker itself is dropped: with count 100 and the marker at offset 40, 59 compressed
    // bytes remain.
    const zoxqm_u32 rest = count - plainBytes - 1;
    if (!ensureInflate()) return fail();
    // The copy must come first, because inflate writes its output over these same bytes of buf.
    memcpy(in_, buf + plainBytes + 1, rest);
    z_.next_in = in_;
    z_.avail_in = rest;
    zoxqm_u32 produced = 0;
    if (rest > 0 && !inflateInto(buf + plainBytes, len - plainBytes, &produced)) return fail();
    *got = plainBytes + produced;
    return *got > 0 ? ReadResult::kData : ReadResult::kNothing;
  }
  if (!ensureInflate()) return fail();
  bool pulled = false;
  // Leftover input or output is used up before the source is asked again.
  if (z_.avail_in == 0 && !outPending_) {
    const ReadResult r = fill(pull, ctx);
    if (r != ReadResult::kData) return r;
    pulled = true;
  }
  zoxqm_u32 produced = 0;
  if (!inflateInto(buf, len, &produced)) return fail();
  // `pulled` limits a read to one pull. If that yields no output, as with only part of a stream's
  // header, the result is kNothing.
  if (produced == 0 && !pulled && z_.avail_in == 0) {
    // Output that seemed to wait inside zlib was not there: read the source.
    const ReadResult r = fill(pull, ctx);
    if (r != ReadResult::kData) return r;
    if (!inflateInto(buf, len, &produced)) return fail();
  }
  *got = produced;
  return produced > 0 ? ReadResult::kData : ReadResult::kNothing;
}

}  // namespace zoxqm::zcompr
