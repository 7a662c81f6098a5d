// ctest-labels: integration concurrency
// ctest-timeout: 300
// The engine on real loopback sockets with the library's event manager:
// two engines exchanging many messages, a peer driven by hand on a plain
// UDP socket, and the send-queue limit on the event manager's timer thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "libqm/msg/wire.hpp"
#include "libqm/ptp/zoxqmtcp.hpp"
#include "libqm/ptp/zoxqmtcp_testkit.hpp"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/rt_testing.hpp"
#include "zoxqm/event.h"

namespace {

using namespace zoxqm::ptp;
using namespace zoxqm::ptp::testing;
constexpr std::uint32_t kLoopback = 0x7F000001;

zoxqm_status SendOne(Engine& e, const HostAddr& to, const Bytes& m) {
  const std::span<const std::uint8_t> one[1] = {m};
  return e.Send(to, one);
}

class PtpEngine : public zoxqm::rt::testing::OpenLibrary {};

TEST_F(PtpEngine, ManyMessagesBetweenTwoEnginesArriveOnceInOrder) {
  Inbox in_a, in_b;
  std::unique_ptr<Engine> a, b;
  ASSERT_QM_OK(Engine::Open(&a, kLoopback, 0, in_a.Recv(), in_a.Error()));
  ASSERT_QM_OK(Engine::Open(&b, kLoopback, 0, in_b.Recv(), in_b.Error()));
  ASSERT_NE(a->Port(), 0);
  // A port already taken is refused, never replaced.
  std::unique_ptr<Engine> c;
  EXPECT_EQ(Engine::Open(&c, kLoopback, b->Port(), nullptr, nullptr), ZOXQM_PORT_BUSY);

  const HostAddr to_b{kLoopback, b->Port()};
  constexpr int kTotal = 100000;
  ASSERT_QM_OK(SendStream(*a, to_b, 0, kTotal));
  ASSERT_TRUE(WaitFor([&] { return in_b.count.load() >= kTotal; }, 120.0))
      << "received " << in_b.count.load();
  EXPECT_EQ(FirstStreamMismatch(in_b, kTotal), -1);
  {
    std::lock_guard<std::mutex> g(in_b.lock);
    EXPECT_EQ(in_b.last_peer, htonl(kLoopback));
    EXPECT_TRUE(in_a.losses.empty());
    EXPECT_TRUE(in_b.losses.empty());
  }
  a->Close(true);
  b->Close(true);
  EXPECT_EQ(SendOne(*a, to_b, Msg(100, 1)), ZOXQM_INVALID_TRANSPORT);
}

// A plain UDP socket on loopback that plays a peer byte by byte.
struct RawPeer {
  int fd = -1;
  std::uint16_t port = 0;
  RawPeer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawPeer() { close(fd); }
  void SendTo(std::uint16_t to, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    sa.sin_port = htons(to);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram, or empty after `ms` milliseconds without one.
  Bytes Recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    Bytes b(2048);
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  // The next datagram with these flags, skipping others (a slow machine
  // may see retransmissions first); empty when none comes.
  Bytes RecvFlags(std::uint8_t mask, std::uint8_t want) {
    for (;;) {
      Bytes b = Recv(10000);
      if (b.size() < 32 || (b[24] & mask) == want) return b;
    }
  }
};

// The checksum from the rule: bytes 0-15 summed, carries folded, inverted.
std::uint16_t RuleSum(const Bytes& b) {
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i) sum += b[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

Bytes RawPacket(std::uint32_t src, std::uint32_t dst, std::uint64_t seq, std::uint64_t ack,
                std::uint8_t flag, const Bytes& data = {}) {
  Bytes b(32 + data.size(), 0);
  zoxqm::wire::store_be<std::uint32_t>(b.data(), src);
  zoxqm::wire::store_be<std::uint32_t>(b.data() + 4, dst);
  zoxqm::wire::store_be<std::uint64_t>(b.data() + 8, seq);
  zoxqm::wire::store_be<std::uint64_t>(b.data() + 16, ack);
  b[24] = flag;
  b[26] = 0x20;  // window 8192
  zoxqm::wire::store_be<std::uint16_t>(b.data() + 30, RuleSum(b));
  for (std::size_t i = 0; i < data.size(); ++i) b[32 + i] = data[i];
  return b;
}

TEST_F(PtpEngine, HandDrivenPeerOverUdp) {
  Inbox in;
  std::unique_ptr<Engine> e;
  ASSERT_QM_OK(Engine::Open(&e, kLoopback, 0, in.Recv(), in.Error()));
  RawPeer peer;
  const std::uint32_t me = 0x00ABC000;
  // Garbage first: short and badly summed datagrams get no answer.
  peer.SendTo(e->Port(), Bytes(20, 1));
  Bytes bad = RawPacket(me, 0, 1, 0, 2);
  bad[31] ^= 1;
  peer.SendTo(e->Port(), bad);
  peer.SendTo(e->Port(), RawPacket(me, 0, 1, 0, 2));  // SYN
  Bytes reply = peer.Recv(10000);
  ASSERT_EQ(reply.size(), 32u);  // the garbage was not answered
  using zoxqm::wire::load_be;
  EXPECT_EQ(reply[24], 2);  // SYN
  EXPECT_EQ(load_be<std::uint32_t>(reply.data() + 4), me);
  EXPECT_EQ(load_be<std::uint64_t>(reply.data() + 8), 1u);
  EXPECT_EQ(load_be<std::uint64_t>(reply.data() + 16), 2u);
  EXPECT_EQ(load_be<std::uint16_t>(reply.data() + 30), RuleSum(reply));
  const std::uint32_t them = load_be<std::uint32_t>(reply.data());
  peer.SendTo(e->Port(), RawPacket(me, them, 1, 2, 0));  // acknowledgement
  peer.SendTo(e->Port(), RawPacket(me, them, 2, 2, 0, Msg(40, 9)));
  ASSERT_TRUE(WaitFor([&] { return in.count.load() == 1; }));
  Bytes ack;
  do ack = peer.RecvFlags(0x07, 0);
  while (ack.size() == 32 && load_be<std::uint64_t>(ack.data() + 16) != 3u);
  ASSERT_EQ(ack.size(), 32u);
  EXPECT_EQ(load_be<std::uint64_t>(ack.data() + 16), 3u);
  // A different instance id gets a reset.
  peer.SendTo(e->Port(), RawPacket(me + 8, them, 3, 2, 0, Msg(40, 10)));
  Bytes rst = peer.RecvFlags(0x04, 0x04);
  ASSERT_EQ(rst.size(), 32u);
  EXPECT_EQ(rst[24] & 4, 4);
  EXPECT_EQ(load_be<std::uint32_t>(rst.data() + 4), me + 8);
  e->Close(false);
  // The close resets the established connection.
  Bytes last = peer.RecvFlags(0x04, 0x04);
  ASSERT_EQ(last.size(), 32u);
  EXPECT_EQ(last[24] & 4, 4);
  std::lock_guard<std::mutex> g(in.lock);
  EXPECT_EQ(in.msgs.size(), 1u);
}

struct LimitRun {
  Engine* engine;
  HostAddr to;
  std::atomic<int> result{-1};
  std::atomic<int> sent{0};
};

TEST_F(PtpEngine, TimerThreadSendOverTheLimitGetsQueueLimit) {
  std::unique_ptr<Engine> e;
  ASSERT_QM_OK(Engine::Open(&e, kLoopback, 0, nullptr, nullptr));
  RawPeer silent;  // never answers, so everything stays queued
  LimitRun run{e.get(), HostAddr{kLoopback, silent.port}};
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(
      &timer, ZOXQM_EVM_TIMER_QUEUE,
      [](zoxqmEvent ev, zoxqmMsg, void* closure) {
        auto* r = static_cast<LimitRun*>(closure);
        const Bytes m = Msg(1432, 1);
        for (int i = 0; i < 4000; ++i) {
          const zoxqm_status s = SendOne(*r->engine, r->to, m);
          if (s != ZOXQM_OK) {
            r->result = s;
            break;
          }
          ++r->sent;
        }
        if (r->result < 0) r->result = ZOXQM_OK;
        zoxqmEvent_Destroy(ev);
      },
      0.01, &run));
  ASSERT_TRUE(WaitFor([&] { return run.result.load() >= 0; }, 30.0));
  EXPECT_EQ(run.result.load(), ZOXQM_QUEUE_LIMIT);
  EXPECT_EQ(run.sent.load(), static_cast<int>((kSendQueueLimit + kPacketMax - 1) / kPacketMax));
  e->Close(false);
}

}  // namespace
