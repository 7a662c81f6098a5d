// ctest-labels: unit concurrency
// The shared send pairs: which pair serves an interface, when a pair is
// bound again, what a failed binding leaves, and the retries of a refused
// send. Several threads sending for more interfaces than there are pairs
// must never send on a socket bound to another interface than theirs:
// under ThreadSanitizer this also checks that the pairs' lock covers the
// choice, the binding and the send.
#include "qmd/pgmnet/pgm_send_pairs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A fake socket layer: socket numbers 100 + 2i (plain) and 101 + 2i
// (Router Alert); what each is bound to; what was sent where.
struct FakeSockets {
  std::atomic<zoxqm_ipaddr32> boundTo[32] = {};
  std::atomic<int> binds{0};
  std::atomic<int> sends{0};
  std::atomic<int> wrongInterface{0};
  std::atomic<int> refuseBinds{0};  // the next n bindings fail
  std::atomic<int> refuseSends{0};  // the next n sends fail with sendError
  int sendError = EAGAIN;
  zoxqm_ipaddr32 lastSentFrom = 0;
  bool lastRouterAlert = false;
};
FakeSockets* gFake = nullptr;

int fakeBind(int socket, zoxqm_ipaddr32 interfaceAddress) {
  if (gFake->refuseBinds.load() > 0) {
    gFake->refuseBinds.fetch_sub(1);
    return EADDRNOTAVAIL;
  }
  gFake->binds.fetch_add(1);
  gFake->boundTo[socket - 100].store(interfaceAddress);
  return 0;
}

int fakeSend(int socket, const zoxqm_u8* packet, zoxqm_u32 length, zoxqm_ipaddr32) {
  if (gFake->refuseSends.load() > 0) {
    gFake->refuseSends.fetch_sub(1);
    return gFake->sendError;
  }
  // The packet names the interface it is meant to leave from.
  zoxqm_ipaddr32 meant = 0;
  memcpy(&meant, packet, sizeof meant);
  if (length != sizeof meant || gFake->boundTo[socket - 100].load() != meant)
    gFake->wrongInterface.fetch_add(1);
  gFake->lastSentFrom = gFake->boundTo[socket - 100].load();
  gFake->lastRouterAlert = (socket - 100) % 2 == 1;
  gFake->sends.fetch_add(1);
  return 0;
}

void noPause() {}

// A socket that takes at most three packets a call and records each whole.
std::vector<std::string>* gBatchSent = nullptr;
int gBatchCalls = 0;

int fakeSendBatch(int, const PgmOutPacket* packets, zoxqm_u32 count, zoxqm_ipaddr32,
                  zoxqm_u32* sent) {
  ++gBatchCalls;
  if (gFake->refuseSends.load() > 0) {
    gFake->refuseSends.fetch_sub(1);
    return gFake->sendError;
  }
  *sent = count < 3 ? count : 3;
  for (zoxqm_u32 i = 0; i < *sent; ++i)
    gBatchSent->push_back(
        std::string(reinterpret_cast<const char*>(packets[i].header), packets[i].headerLength) +
        std::string(reinterpret_cast<const char*>(packets[i].payload), packets[i].payloadLength));
  return 0;
}

class SendPairs : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake_;
    std::array<PgmSendPairs::Pair, kPgmSendPairs> sockets{};
    for (int i = 0; i < kPgmSendPairs; ++i) {
      sockets[static_cast<size_t>(i)].plain = 100 + 2 * i;
      sockets[static_cast<size_t>(i)].routerAlert = 101 + 2 * i;
    }
    pairs_.install(sockets);
  }
  void TearDown() override { gFake = nullptr; }

  // Seven two-part packets "h<i>" + "payload<i>" sent by pairs with the
  // batch call; what left, in order.
  std::vector<std::string> sendSevenInBatches() {
    std::vector<std::string> sent;
    gBatchSent = &sent;
    gBatchCalls = 0;
    PgmSendPairs batchPairs(PgmPairCalls{fakeBind, fakeSend, noPause, fakeSendBatch});
    batchPairs.install(pairs_.takeAll());
    std::vector<std::string> headers, payloads;
    for (int i = 0; i < 7; ++i) {
      headers.push_back("h" + std::to_string(i));
      payloads.push_back("payload" + std::to_string(i));
    }
    std::vector<PgmOutPacket> packets;
    for (int i = 0; i < 7; ++i)
      packets.push_back({reinterpret_cast<const zoxqm_u8*>(headers[i].data()),
                         static_cast<zoxqm_u32>(headers[i].size()),
                         reinterpret_cast<const zoxqm_u8*>(payloads[i].data()),
                         static_cast<zoxqm_u32>(payloads[i].size())});
    batchPairs.sendMany(iface(1), htonl(0xEF000001u), packets.data(), 7, false);
    gBatchSent = nullptr;
    return sent;
  }

  static zoxqm_ipaddr32 iface(int n) { return htonl(0x0A000000u + static_cast<zoxqm_u32>(n)); }
  void sendFrom(zoxqm_ipaddr32 from, bool routerAlert = false) {
    pairs_.send(from, htonl(0xEF000001u), reinterpret_cast<const zoxqm_u8*>(&from), sizeof from,
                routerAlert);
  }
  int pairOf(zoxqm_ipaddr32 from) {
    const auto b = pairs_.bindings();
    for (int i = 0; i < kPgmSendPairs; ++i)
      if (b[static_cast<size_t>(i)] == from) return i;
    return -1;
  }

  FakeSockets fake_;
  PgmSendPairs pairs_{PgmPairCalls{fakeBind, fakeSend, noPause, nullptr}};
};

TEST_F(SendPairs, TheLeastRecentlyUsedPairIsBoundAgain) {
  for (int n = 1; n <= 5; ++n) sendFrom(iface(n));
  EXPECT_EQ(pairs_.rebinds(), 5u);
  // Sending again for a bound interface binds nothing.
  sendFrom(iface(1));
  sendFrom(iface(3));
  EXPECT_EQ(pairs_.rebinds(), 5u);
  EXPECT_EQ(fake_.binds.load(), 10);  // both sockets of five pairs

  // The sixth takes the pair of the least recently used: interface 2.
  const int pairOfTwo = pairOf(iface(2));
  sendFrom(iface(6));
  EXPECT_EQ(pairs_.rebinds(), 6u);
  EXPECT_EQ(pairOf(iface(6)), pairOfTwo);
  EXPECT_EQ(pairOf(iface(2)), -1);
  // The first again: still bound (used after 2), no binding.
  sendFrom(iface(1));
  EXPECT_EQ(pairs_.rebinds(), 6u);
  // Interface 2 again: it now takes the pair of 4, the oldest.
  const int pairOfFour = pairOf(iface(4));
  sendFrom(iface(2));
  EXPECT_EQ(pairs_.rebinds(), 7u);
  EXPECT_EQ(pairOf(iface(2)), pairOfFour);
  EXPECT_EQ(fake_.wrongInterface.load(), 0);
  EXPECT_EQ(fake_.sends.load(), 10);
}

TEST_F(SendPairs, SixInterfacesInTurnRebindEverySend) {
  for (int round = 0; round < 3; ++round)
    for (int n = 1; n <= 6; ++n) sendFrom(iface(n));
  // With one interface more than pairs, round robin evicts the next one
  // needed each time.
  EXPECT_EQ(pairs_.rebinds(), 18u);
  EXPECT_EQ(fake_.wrongInterface.load(), 0);
}

TEST_F(SendPairs, RouterAlertPacketsTakeTheOtherSocket) {
  sendFrom(iface(1), true);
  EXPECT_TRUE(fake_.lastRouterAlert);
  sendFrom(iface(1), false);
  EXPECT_FALSE(fake_.lastRouterAlert);
}

TEST_F(SendPairs, AFailedBindingSendsNothingAndIsTriedAgain) {
  fake_.refuseBinds = 1;
  sendFrom(iface(1));
  EXPECT_EQ(fake_.sends.load(), 0);
  EXPECT_EQ(pairOf(iface(1)), -1);  // left unbound
  sendFrom(iface(1));
  EXPECT_EQ(fake_.sends.load(), 1);
  EXPECT_NE(pairOf(iface(1)), -1);
}

TEST_F(SendPairs, RefusedSendsAreRetriedUnlessUnreachable) {
  struct Case {
    int error;
    int refusals;
    int attempts;  // sends that went through afterwards
  };
  for (const Case& c : {Case{EAGAIN, 3, 1}, Case{ENOBUFS, 99, 1}, Case{EAGAIN, 100, 0},
                        Case{ENETUNREACH, 1, 0}, Case{EHOSTUNREACH, 1, 0}}) {
    SCOPED_TRACE(c.error);
    fake_.sends = 0;
    fake_.sendError = c.error;
    fake_.refuseSends = c.refusals;
    sendFrom(iface(1));
    EXPECT_EQ(fake_.sends.load(), c.attempts);
    fake_.refuseSends = 0;
  }
}

TEST_F(SendPairs, ABatchLeavesInOrderAndARefusedPacketDoesNotStopTheRest) {
  const std::vector<std::string> all = {"h0payload0", "h1payload1", "h2payload2", "h3payload3",
                                        "h4payload4", "h5payload5", "h6payload6"};
  struct Case {
    int error;
    int refusals;  // of the first call
    std::vector<std::string> expected;
    int calls;
  };
  const std::vector<std::string> withoutFirst(all.begin() + 1, all.end());
  for (const Case& c : {Case{EAGAIN, 0, all, 3},
                        // refused twice, then it and the rest go
                        Case{EAGAIN, 2, all, 5},
                        // unreachable: that packet alone is dropped
                        Case{ENETUNREACH, 1, withoutFirst, 3},
                        // refused at every retry: dropped after 100 tries
                        Case{ENOBUFS, 100, withoutFirst, 102}}) {
    SCOPED_TRACE(c.error);
    SetUp();
    fake_.sendError = c.error;
    fake_.refuseSends = c.refusals;
    EXPECT_EQ(sendSevenInBatches(), c.expected);
    EXPECT_EQ(gBatchCalls, c.calls);
    fake_.refuseSends = 0;
  }
}

TEST_F(SendPairs, WithoutABatchCallEachPacketLeavesWhole) {
  // The plain sendTo gets header and payload in one piece: here a packet
  // of two halves of the interface address, which fakeSend checks.
  const zoxqm_ipaddr32 from = iface(2);
  const auto* bytes = reinterpret_cast<const zoxqm_u8*>(&from);
  const PgmOutPacket halves[2] = {{bytes, 2, bytes + 2, 2}, {bytes, 4, nullptr, 0}};
  pairs_.sendMany(from, htonl(0xEF000001u), halves, 2, false);
  EXPECT_EQ(fake_.sends.load(), 2);
  EXPECT_EQ(fake_.wrongInterface.load(), 0);
}

TEST_F(SendPairs, ThreadsSendingForMoreInterfacesThanPairs) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) sendFrom(iface(1 + (t * 2 + i) % 6), i % 2 == 0);
    });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(fake_.sends.load(), 0);
  EXPECT_EQ(fake_.wrongInterface.load(), 0);
  // Every interface still has at most one pair.
  const auto b = pairs_.bindings();
  for (int i = 0; i < kPgmSendPairs; ++i)
    for (int j = i + 1; j < kPgmSendPairs; ++j)
      if (b[static_cast<size_t>(i)] != PgmSendPairs::kUnbound) {
        EXPECT_NE(b[static_cast<size_t>(i)], b[static_cast<size_t>(j)]);
      }
}

}  // namespace
