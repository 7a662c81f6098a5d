// Fuzz target of the compression filter's receiving half, both forms. The
// first bytes choose the form, whether the rest is taken as it is or as a
// recipe for a well-formed link, the size of the pieces the source hands
// out and the size of the caller's buffer.
//
// Any bytes: no read produces more than the caller's buffer, and a failed
// reader stays failed. A well-formed link (frames, in the daemons' form
// some plain frames and the marker first, then zlib streams made here at
// several levels): the reads give exactly the framed bytes, whatever the
// piece and buffer sizes, as one whole read does.

#include <stdio.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqm/net/ipq_frame.hpp"
#include "libqm/net/zcompr_read.hpp"
#include "libqm/platform/derror.h"

namespace {

using zoxqm::zcompr::Reader;
using zoxqm::zcompr::ReadResult;

struct Source {
  const std::string* bytes;
  std::size_t at;
  std::size_t piece;
};

long pull(void* ctx, unsigned char* to, zoxqm_u32 cap) {
  auto* s = static_cast<Source*>(ctx);
  if (s->at == s->bytes->size()) return 0;  // the peer closed
  std::size_t n = s->bytes->size() - s->at;
  if (n > s->piece) n = s->piece;
  if (n > cap) n = cap;
  memcpy(to, s->bytes->data() + s->at, n);
  s->at += n;
  return static_cast<long>(n);
}

// Reads everything; false when the reader failed.
bool readAll(bool markerForm, const std::string& wire, std::size_t piece, std::size_t outSize,
             std::string* out) {
  Reader r(markerForm);
  Source src{&wire, 0, piece};
  std::string buf(outSize, '\0');
  for (int guard = 0; guard < 1 << 22; guard++) {
    zoxqm_u32 got = 0;
    const ReadResult res = r.read(reinterpret_cast<unsigned char*>(buf.data()),
                                  static_cast<zoxqm_u32>(outSize), 0, pull, &src, &got);
    if (got > outSize) abort();
    if (res == ReadResult::kData) {
      if (got == 0) abort();
      out->append(buf.data(), got);
      continue;
    }
    if (res == ReadResult::kNothing) continue;
    if (res == ReadResult::kFailed) {
      zoxqm_u32 again = 0;
      if (r.read(reinterpret_cast<unsigned char*>(buf.data()), static_cast<zoxqm_u32>(outSize), 0,
                 pull, &src, &again) != ReadResult::kFailed)
        abort();
      return false;
    }
    return true;  // closed
  }
  abort();  // no progress
}

// One zlib stream of `plain` at `level`, as the filter's peer makes it.
std::string deflateStream(const std::string& plain, int level) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                level) != Z_OK)
    abort();
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FILE* quiet = [] {
    FILE* f = fopen("/dev/null", "w");
    if (f != nullptr) _zoxqm_SetDerrorOut(f);
    return f;
  }();
  (void)quiet;
  if (size < 3) return 0;
  const bool markerForm = (data[0] & 1) != 0;
  const bool wellFormed = (data[0] & 2) != 0;
  const std::size_t piece = 1 + (data[1] % 64) * (data[0] >> 2 & 3 ? 37 : 1);
  const std::size_t outSize = 1 + data[2] % 200 * ((data[0] & 0x10) ? 97 : 1);
  const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  if (!wellFormed) {
    std::string out;
    readAll(markerForm, rest, piece, outSize, &out);
    return 0;
  }
  // The recipe: frames whose bodies are slices of the rest (each slice's
  // first byte gives its length), the first `plainFrames` of them plain
  // in the daemons' form, the others in streams of `perStream` frames.
  const std::size_t plainFrames = markerForm ? (data[0] >> 5) : 0;
  const std::size_t perStream = 1 + (data[1] >> 6);
  std::string framed, wire, streamPlain;
  std::size_t frames = 0, inStream = 0, at = 0;
  while (at < rest.size()) {
    const std::size_t len =
        std::min<std::size_t>(static_cast<std::uint8_t>(rest[at]), rest.size() - at);
    std::string frame(zoxqm::ipq::kHeaderSize, '\0');
    zoxqm::ipq::writeHeader(reinterpret_cast<std::uint8_t*>(frame.data()),
                            static_cast<std::uint32_t>(zoxqm::ipq::kHeaderSize + len));
    frame += rest.substr(at, len);
    at += len == 0 ? 1 : len;
    framed += frame;
    if (frames++ < plainFrames) {
      wire += frame;
      continue;
    }
    if (markerForm && frames == plainFrames + 1) wire += static_cast<char>(zoxqm::zcompr::kMarker);
    streamPlain += frame;
    if (++inStream == perStream) {
      wire += deflateStream(streamPlain, static_cast<int>(frames % 10));
      streamPlain.clear();
      inStream = 0;
    }
  }
  if (!streamPlain.empty()) wire += deflateStream(streamPlain, 6);
  std::string chunked, whole;
  if (!readAll(markerForm, wire, piece, outSize, &chunked)) abort();
  if (!readAll(markerForm, wire, wire.size() + 1, framed.size() + 1, &whole)) abort();
  if (chunked != framed || whole != framed) abort();
  return 0;
}
