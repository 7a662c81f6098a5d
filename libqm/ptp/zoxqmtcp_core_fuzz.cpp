// libFuzzer target: arbitrary datagrams against an engine holding a few
// connections in different states. Each input is split into datagrams (a
// two-byte length before each; the first byte of each picks the sender
// and whether the clock moves), so sequences of packets reach the state
// machine, the fragment store and the timers. With the first byte's top
// bit set, the datagrams between clock moves are taken as one read (owed
// acknowledgements sent at its end).
#include <cstdint>
#include <vector>

#include "libqm/ptp/zoxqmtcp_core.hpp"

namespace {

using namespace zoxqm::ptp;

struct NullIo : CoreIo {
  std::uint32_t seed = 0x2000;
  void SendDatagram(const HostAddr&, const std::uint8_t*, std::size_t) override {}
  void Deliver(const HostAddr&, std::vector<std::vector<std::uint8_t>>&& msgs) override {
    for (const auto& m : msgs)
      if (m.size() < 8) __builtin_trap();
  }
  void Loss(LossDirection, const HostAddr&, std::uint32_t) override {}
  std::uint32_t InstanceSeed() override { return seed += 0x10; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  NullIo io;
  Core core(&io);
  double now = 0;
  const HostAddr peers[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  // Two connections this side opened (one never answered) before the input.
  const std::uint8_t msg[12] = {0, 0, 0, 12, 0x99, 0x55, 0xEE, 0xAA, 1, 2, 3, 4};
  const std::span<const std::uint8_t> one[1] = {std::span<const std::uint8_t>(msg, 12)};
  core.Send(peers[0], one, now);
  core.Send(peers[1], one, now);
  const bool batches = size > 0 && (data[0] & 0x80) != 0;
  if (batches) core.BeginBatch();
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::size_t len = (std::size_t{data[pos]} << 8 | data[pos + 1]) % (kPacketMax + 1);
    const std::uint8_t ctl = data[pos + 2];
    pos += 3;
    const std::size_t n = len <= size - pos ? len : size - pos;
    core.Receive(peers[ctl & 3], data + pos, n, now);
    pos += n;
    if (ctl & 4) {
      if (batches) core.EndBatch();
      now += (ctl >> 3) * 0.25;
      core.Tick(now);
      if (batches) core.BeginBatch();
    }
  }
  if (batches) core.EndBatch();
  core.BeginClose(now);
  core.Tick(now + 10);
  core.Finish();
  return 0;
}
