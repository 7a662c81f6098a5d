// Fuzz target of the stream's frame reader: the input is a byte stream as a
// peer would send it. It is walked once whole and once in chunks of the
// sizes a reader would get from recv() (taken from the input itself), with
// a partial frame carried over between chunks as the stream does; both
// walks must see the same frames, and no frame may reach past the bytes
// present or past the inbound limit.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqm/net/ipq_frame.hpp"

namespace {

using zoxqm::ipq::Frame;
using zoxqm::ipq::FrameKind;

constexpr std::uint32_t kLimit = 1 << 16;

struct Seen {
  FrameKind kind;
  std::uint32_t length;
  std::uint32_t sum;  // of the frame's bytes, to compare contents cheaply
};

std::uint32_t sum(const std::uint8_t* p, std::uint32_t n) {
  std::uint32_t s = 0;
  for (std::uint32_t i = 0; i < n; i++) s = s * 31 + p[i];
  return s;
}

// Walks whole frames; returns the bytes used and whether the stream ended.
std::size_t walk(const std::uint8_t* p, std::size_t n, std::vector<Seen>& out, bool& ended) {
  std::size_t pos = 0;
  while (!ended) {
    const Frame f = zoxqm::ipq::scanFrame(p + pos, n - pos, kLimit);
    if (f.kind == FrameKind::kIncomplete) {
      if (f.length != 0 && (f.length <= n - pos || f.length > kLimit)) abort();
      break;
    }
    if (f.kind == FrameKind::kMessage || f.kind == FrameKind::kPing) {
      if (f.length < zoxqm::ipq::kHeaderSize || f.length > n - pos || f.length > kLimit) abort();
      out.push_back({f.kind, f.length, sum(p + pos, f.length)});
      pos += f.length;
      continue;
    }
    out.push_back({f.kind, 0, 0});
    ended = true;
  }
  return pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 97;
  const std::uint8_t* stream = data + 1;
  const std::size_t n = size - 1;

  std::vector<Seen> whole;
  bool endedWhole = false;
  walk(stream, n, whole, endedWhole);

  std::vector<Seen> chunked;
  bool ended = false;
  std::vector<std::uint8_t> buf;  // the partial frame carried over
  for (std::size_t off = 0; off < n && !ended; off += chunk) {
    const std::size_t take = n - off < chunk ? n - off : chunk;
    buf.insert(buf.end(), stream + off, stream + off + take);
    const std::size_t used = walk(buf.data(), buf.size(), chunked, ended);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
  }
  if (ended != endedWhole || chunked.size() != whole.size()) abort();
  for (std::size_t i = 0; i < whole.size(); i++) {
    if (whole[i].kind != chunked[i].kind || whole[i].length != chunked[i].length ||
        whole[i].sum != chunked[i].sum)
      abort();
  }
  return 0;
}
