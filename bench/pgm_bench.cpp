// The PGM engine's costs: the checksum over a full packet against a plain
// 16-bit ones-complement loop; a batch of one 100-byte message through the
// source (numbering, the kept entry, building and sealing the ODATA) into
// a send primitive that only counts, in virtual time (compare
// ngdp_send_bench); and one NAK of 62 numbers against a window of 100,000
// entries (lookups by subtraction, one NCF, the repairs). The receiver:
// in-order ODATA of 1,468 bytes through the first checks and dispatch to a
// counting inbound queue (compare ngdp_receive_bench); the same with one
// packet in twenty held back and repaired by RDATA 10 ms later; and 64 KiB
// messages in 46 pieces reassembled into one buffer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <vector>

#define PGM_KIT_EXPECT(condition) (void)(condition)
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

std::vector<zoxqm_u8> packetBytes(size_t n) {
  std::vector<zoxqm_u8> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<zoxqm_u8>(i * 131 + 7);
  return b;
}

void BM_PgmChecksum(benchmark::State& state) {
  const auto bytes = packetBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(pgmChecksum(bytes.data(), static_cast<zoxqm_u32>(bytes.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PgmChecksum)->Arg(1468)->Arg(1467);

// The plain loop: one 16-bit word at a time, carries folded at the end.
zoxqm_u16 plainChecksum(const zoxqm_u8* p, size_t n) {
  zoxqm_u32 sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += static_cast<zoxqm_u32>(p[i] | (p[i + 1] << 8));
  if (i < n) sum += p[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<zoxqm_u16>(~sum);
}

void BM_PlainChecksumLoop(benchmark::State& state) {
  const auto bytes = packetBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plainChecksum(bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainChecksumLoop)->Arg(1468)->Arg(1467);

zoxqm_u64 gPackets = 0;

void countOnly(zoxqm_ipaddr32, zoxqm_ipaddr32, const zoxqm_u8*, zoxqm_u32, bool) { ++gPackets; }

void countMany(zoxqm_ipaddr32, zoxqm_ipaddr32, const PgmOutPacket*, zoxqm_u32 count, bool) {
  gPackets += count;
}

void installCountingSend() {
  PgmSeams seams = pgmSeams();
  seams.sendPacket = countOnly;
  seams.sendPackets = countMany;
  pgmInstallSeams(&seams);
}

void BM_PgmSendOneMessageBatch(benchmark::State& state) {
  PgmSourceFixture f(static_cast<zoxqm_f64>(state.range(0)));
  f.start();
  installCountingSend();
  zoxqmMsg m = f.message(100, 7);
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  (void)_zoxqmDpa_Add(batch, m);
  gPackets = 0;
  for (auto _ : state) {
    if (pgmModule().ngdpSendBroadcast(f.network, batch) != ZOXQM_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packets"] = static_cast<double>(gPackets);
  _zoxqmDpa_Destroy(batch);
}
BENCHMARK(BM_PgmSendOneMessageBatch)->Arg(0)->Arg(60);

// Sends `entries` messages of 1,444 bytes, one a packet, so that the
// source's window holds that many; false when it does not.
bool fillWindow(PgmSourceFixture& f, zoxqm_u32 entries) {
  zoxqmMsg m = f.message(1444, 1);
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  (void)_zoxqmDpa_Add(batch, m);
  for (zoxqm_u32 i = 0; i < entries; ++i) (void)pgmModule().ngdpSendBroadcast(f.network, batch);
  _zoxqmDpa_Destroy(batch);
  return f.windowSize() == entries;
}

// 64 NAK packets of 62 numbers each, spread over a window of `entries`, a
// different set in each.
std::vector<std::string> spreadNaks(PgmSourceFixture& f, zoxqm_u32 entries) {
  std::vector<std::string> naks;
  for (zoxqm_u32 k = 0; k < 64; ++k) {
    std::vector<zoxqm_u32> numbers;
    for (zoxqm_u32 i = 0; i < 62; ++i) numbers.push_back(1 + (k * 997 + i * 1601) % entries);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    naks.push_back(PgmSourceFixture::ipv4(f.nak(numbers), inet_addr("192.0.2.2"),
                                          PgmSourceFixture::kGroup, true));
  }
  return naks;
}

// Runs a datagram made beforehand (IPv4 header included) through the first
// checks and the dispatch, as the receiving socket's reader does.
void dispatchDatagram(const std::string& d) {
  PgmPacket p;
  p.datagram = reinterpret_cast<const zoxqm_u8*>(d.data());
  p.length = static_cast<zoxqm_u32>(d.size());
  if (pgmAcceptDatagram(p.datagram, p.length, inet_addr("192.0.2.99"), &p.received))
    pgmDispatchPacket(p);
}

void BM_PgmNakAgainstLargeWindow(benchmark::State& state) {
  constexpr zoxqm_u32 kEntries = 100000;
  PgmSourceFixture f(60);
  f.start();
  installCountingSend();
  if (!fillWindow(f, kEntries)) {
    state.SkipWithError("window not filled");
    return;
  }
  const std::vector<std::string> naks = spreadNaks(f, kEntries);
  gPackets = 0;
  size_t next = 0;
  for (auto _ : state) dispatchDatagram(naks[next++ % naks.size()]);
  state.SetItemsProcessed(state.iterations());
  state.counters["packets_a_nak"] =
      benchmark::Counter(static_cast<double>(gPackets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PgmNakAgainstLargeWindow);

// One repair tick (0.05 s of the session's virtual time) of a source whose
// window holds 100,000 entries, 62 of them in their repair hold: a NAK of
// 62 numbers every second keeps the holds going, as steady loss does. The
// tick visits the held entries, not the window.
void BM_PgmRepairTickLargeWindow(benchmark::State& state) {
  constexpr zoxqm_u32 kEntries = 100000;
  PgmSourceFixture f(3600);
  f.start();
  installCountingSend();
  if (!fillWindow(f, kEntries)) {
    state.SkipWithError("window not filled");
    return;
  }
  const std::vector<std::string> naks = spreadNaks(f, kEntries);
  size_t tick = 0;
  for (auto _ : state) {
    if (tick % 20 == 0) {
      state.PauseTiming();
      dispatchDatagram(naks[(tick / 20) % naks.size()]);
      state.ResumeTiming();
    }
    ++tick;
    f.time.advance(0.05);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PgmRepairTickLargeWindow);

// --- The receiver --------------------------------------------------------

zoxqm_u64 gDelivered = 0, gDeliveredBytes = 0;

// A receiver in virtual time whose inbound queue only counts.
struct ReceiveBench {
  ReceiveBench() {
    (void)core.addListenNetwork(0x2000, PgmReceiverFixture::kPort, PgmReceiverFixture::kInterface,
                                PgmReceiverFixture::kGroup);
    McastCore c = mcastCore();
    c.enqueueInbound = [](DaemonNetwork*, _zoxqmBuffer buffer, zoxqm_ipport16, zoxqm_ipaddr32,
                          zoxqm_ipaddr32, zoxqm_u32 length, zoxqm_u32, bool, bool, zoxqm_ipport16) {
      ++gDelivered;
      gDeliveredBytes += length;
      _zoxqmBuffer_Release(buffer);
    };
    installMcastCore(&c);
    gDelivered = gDeliveredBytes = 0;
  }
  ~ReceiveBench() { pgmNetworkStop(core.listens.begin()->second, false); }

  // A datagram in a buffer of its own, as the receive thread hands it.
  _zoxqmBuffer datagram(const std::string& pgm) {
    const std::string d = PgmSourceFixture::ipv4(pgm, remote.address, PgmReceiverFixture::kGroup,
                                                 pgm[4] != PGM_ODATA);
    _zoxqmBuffer b = _zoxqmBuffer_Create(static_cast<zoxqm_u32>(d.size()));
    std::memcpy(b->data, d.data(), d.size());
    length_[b] = static_cast<zoxqm_u32>(d.size());
    return b;
  }
  void receive(_zoxqmBuffer b) {
    PgmPacket p;
    p.buffer = b;
    p.datagram = b->data;
    p.length = length_[b];
    if (pgmAcceptDatagram(p.datagram, p.length, PgmReceiverFixture::kInterface, &p.received))
      pgmDispatchPacket(p);
  }

  PgmVirtualTime time;
  PgmTestCore core;
  PgmRemoteSource remote{PgmReceiverFixture::kSource, PgmReceiverFixture::kPort, 1700000000};
  std::map<_zoxqmBuffer, zoxqm_u32> length_;
};

// Rewrites the 32-bit field at `at` of the PGM packet in the datagram and
// mends its checksum from the change alone (ones-complement update over
// the two 16-bit words), as a source numbering its packets would not need
// to recompute the whole sum.
void rewrite32(_zoxqmBuffer b, zoxqm_u32 at, zoxqm_u32 value) {
  zoxqm_u8* pgm = b->data + (b->data[0] & 0x0F) * 4u;  // behind the IPv4 header
  zoxqm_u16 stored;
  std::memcpy(&stored, pgm + 6, 2);
  zoxqm_u32 sum = static_cast<zoxqm_u16>(~stored);
  for (zoxqm_u32 w = 0; w < 4; w += 2) {
    zoxqm_u16 old;
    std::memcpy(&old, pgm + at + w, 2);
    sum += static_cast<zoxqm_u16>(~old);
  }
  pgmPut32(pgm + at, value);
  for (zoxqm_u32 w = 0; w < 4; w += 2) {
    zoxqm_u16 now;
    std::memcpy(&now, pgm + at + w, 2);
    sum += now;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  zoxqm_u16 folded = static_cast<zoxqm_u16>(~sum);
  if (folded == 0) folded = 0xFFFF;
  std::memcpy(pgm + 6, &folded, 2);
}

bool sealedRight(_zoxqmBuffer b, zoxqm_u32 length) {
  const zoxqm_u32 ihl = (b->data[0] & 0x0F) * 4u;
  return pgmChecksumMatches(b->data + ihl, length - ihl);
}

// In-order ODATA carrying `payload` bytes: 1,444 makes the 1,468-byte
// packet of a full batch.
void BM_PgmReceiveInOrder(benchmark::State& state) {
  ReceiveBench r;
  const auto payload = static_cast<zoxqm_u32>(state.range(0));
  _zoxqmBuffer b = r.datagram(r.remote.data(1, 1, std::string(payload, 'x')));
  r.receive(b);
  const zoxqm_u32 length = r.length_[b];
  for (zoxqm_u32 s = 2; s < 70000; ++s) {
    rewrite32(b, 16, s);
    if (!sealedRight(b, length)) {
      state.SkipWithError("checksum update");
      return;
    }
  }
  zoxqm_u32 sequence = 2;
  gDelivered = 0;
  for (auto _ : state) {
    rewrite32(b, 16, sequence++);
    r.receive(b);
  }
  if (gDelivered != static_cast<zoxqm_u64>(state.iterations()))
    state.SkipWithError("not every packet delivered");
  state.SetItemsProcessed(state.iterations());
  _zoxqmBuffer_Release(b);
}
BENCHMARK(BM_PgmReceiveInOrder)->Arg(100)->Arg(1444);

// The same with one packet in twenty held back and sent again as RDATA
// 10 ms later (the virtual clock moves 10 us a packet); the figure is per
// delivered packet.
void BM_PgmReceiveWithRepairs(benchmark::State& state) {
  ReceiveBench r;
  const std::string payload(1444, 'x');
  _zoxqmBuffer odata = r.datagram(r.remote.data(1, 1, payload));
  _zoxqmBuffer rdata = r.datagram(r.remote.data(1, 1, payload, true));
  r.receive(odata);
  std::deque<std::pair<zoxqm_u32, zoxqm_u64>> held;  // number, due packet count
  zoxqm_u32 sequence = 2;
  zoxqm_u64 packets = 0;
  gDelivered = 0;
  for (auto _ : state) {
    if (sequence % 20 == 0) {
      held.push_back({sequence, packets + 1000});
    } else {
      rewrite32(odata, 16, sequence);
      r.receive(odata);
    }
    ++sequence;
    ++packets;
    while (!held.empty() && held.front().second <= packets) {
      rewrite32(rdata, 16, held.front().first);
      r.receive(rdata);
      held.pop_front();
    }
    if (packets % 64 == 0) r.time.advance(64e-5);
  }
  state.counters["delivered"] = static_cast<double>(gDelivered);
  state.counters["ns_a_delivered"] = benchmark::Counter(
      static_cast<double>(gDelivered), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations());
  _zoxqmBuffer_Release(odata);
  _zoxqmBuffer_Release(rdata);
}
BENCHMARK(BM_PgmReceiveWithRepairs);

// 64 KiB messages in 46 pieces of up to 1,424 bytes, reassembled into one
// accumulator buffer each; one copy per byte.
void BM_PgmReassemble64KiB(benchmark::State& state) {
  constexpr zoxqm_u32 kTotal = 65536, kPiece = 1424;
  const zoxqm_u32 pieces = (kTotal + kPiece - 1) / kPiece;
  ReceiveBench r;
  const std::string message(kTotal, 'm');
  std::vector<_zoxqmBuffer> buffers;
  for (zoxqm_u32 i = 0; i < pieces; ++i) {
    const zoxqm_u32 offset = i * kPiece;
    buffers.push_back(
        r.datagram(r.remote.piece(1 + i, 1, 0xA5A5A5A5u, offset, kTotal,
                                  message.substr(offset, std::min(kPiece, kTotal - offset)))));
  }
  // Where the first number sits in the option.
  zoxqm_u32 firstAt = 0;
  for (zoxqm_u32 at = kPgmDataHeader; at + 4 <= kPgmFragmentHeader; ++at)
    if (pgmGet32(buffers[0]->data + (buffers[0]->data[0] & 0x0F) * 4u + at) == 0xA5A5A5A5u)
      firstAt = at;
  if (firstAt == 0) {
    state.SkipWithError("no first number in the fragment option");
    return;
  }
  zoxqm_u32 first = 1;
  gDelivered = gDeliveredBytes = 0;
  for (auto _ : state) {
    for (zoxqm_u32 i = 0; i < pieces; ++i) {
      rewrite32(buffers[i], 16, first + i);
      rewrite32(buffers[i], firstAt, first);
      r.receive(buffers[i]);
    }
    first += pieces;
  }
  if (gDelivered != static_cast<zoxqm_u64>(state.iterations()) ||
      gDeliveredBytes != gDelivered * kTotal)
    state.SkipWithError("not every message delivered whole");
  std::lock_guard<std::mutex> hold(r.core.lock);
  state.counters["buffers_a_message"] =
      static_cast<double>(r.core.accumulatorSlots.size()) / static_cast<double>(gDelivered);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kTotal);
  for (_zoxqmBuffer b : buffers) _zoxqmBuffer_Release(b);
}
BENCHMARK(BM_PgmReassemble64KiB);

}  // namespace

BENCHMARK_MAIN();
