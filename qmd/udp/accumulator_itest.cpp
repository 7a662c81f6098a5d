// ctest-labels: unit concurrency
// The packet pool's preparer thread: it keeps a spare of initialised packet
// buffers ahead of the threads that take them, and stops cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "qm_test.hpp"
#include "qmd/udp/accumulator.h"

namespace {

// Waits (bounded generously: the machine may be loaded) until the pool has
// made at least `chunks` buffers.
bool awaitPoolChunks(zoxqm_u32 chunks) {
  for (int i = 0; i < 3000; ++i) {
    zoxqm_u32 allocated = 0, available = 0;
    (void)packetPoolMemory(&allocated, &available);
    if (allocated >= chunks) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PacketPreparer, KeepsTheSpareAheadOfTheTakers) {
  ASSERT_QM_OK(createPacketPools());
  ASSERT_TRUE(startPacketPreparer());
  EXPECT_FALSE(startPacketPreparer()) << "one preparer at a time";
  EXPECT_TRUE(awaitPoolChunks(kPreparedPacketBuffers)) << "the spare before the first packet";
  // A taker on a thread of its own, as a receive thread: the preparer is
  // woken as it goes and makes blocks while buffers are taken.
  std::vector<_zoxqmBuffer> taken;
  std::thread taker([&] {
    for (zoxqm_u32 i = 0; i < 3 * kPacketBuffersPerBlock; ++i) {
      _zoxqmBuffer b = newPacketBuffer();
      if (b == nullptr) break;
      b->data[0] = 1;
      taken.push_back(b);
    }
  });
  taker.join();
  ASSERT_EQ(taken.size(), 3 * kPacketBuffersPerBlock);
  EXPECT_TRUE(awaitPoolChunks(3 * kPacketBuffersPerBlock + kPreparedPacketBuffers))
      << "the spare again behind the taker";
  stopPacketPreparer();
  stopPacketPreparer();  // a second stop changes nothing
  for (_zoxqmBuffer b : taken) _zoxqmBuffer_Release(b);
  destroyPacketPools();
}

}  // namespace
