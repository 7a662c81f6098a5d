// libFuzzer target: any datagram is parsed without reading outside it, and
// the messages walked from its data stay inside the data.
#include <cstdint>
#include <cstring>

#include "libqm/ptp/zoxqmtcp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace zoxqm::ptp;
  Packet p;
  if (ParsePacket(data, size, &p) != ParseResult::kOk) return 0;
  if (p.data < data || p.data + p.data_len > data + size) __builtin_trap();
  for (std::size_t pos = 0;;) {
    const std::uint32_t n = NextMessage(p.data, p.data_len, pos);
    if (n == 0) break;
    pos += n;
    if (pos > p.data_len) __builtin_trap();
  }
  return 0;
}
