// ctest-labels: unit concurrency
// Messages shared between threads: the reference count under ref_lock once
// a message is detached, and records taken from and given back to the
// message pool by many threads. Runs under ThreadSanitizer too.

#include <atomic>
#include <thread>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "libqm/containers/pool.h"
#include "qm_test.hpp"

namespace {

constexpr int kThreads = 8;

TEST(MsgConcurrency, DetachedMessageIsRetainedAndReleasedFromManyThreads) {
  zoxqmMsg m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  _zoxqmMsg_DisableDestroy(m);   // as delivered to a callback
  ASSERT_QM_OK(zoxqmMsg_Detach(m));  // makes ref_lock; the application's reference
  _zoxqmMsg_Release(m);          // the delivery's reference
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([m] {
      for (int i = 0; i < 5000; ++i) {
        _zoxqmMsg_Retain(m);
        _zoxqmMsg_Release(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->refs, 1u);
  ASSERT_QM_OK(zoxqmMsg_Destroy(m));  // the last reference frees it
}

// The framed stream sends from a message's buffer on its own thread and lets
// go of it there, while the application goes on changing the message.
TEST(MsgConcurrency, SharedBufferReleasedWhileTheOwnerChangesTheMessage) {
  for (int round = 0; round < 200; ++round) {
    zoxqmMsg m;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    _zoxqmBuffer buf = _zoxqmMsg_Buffer(m);
    _zoxqm_AtomicIncrement(&buf->refs, &buf->lock);  // the stream's reference
    std::thread sender([buf] { _zoxqmBuffer_Release(buf); });
    // Either still shared (moves to a copy) or not any more (grows in place).
    ASSERT_QM_OK(zoxqmMsg_Expand(m, 32));
    sender.join();
    zoxqm_u32 size = 0;
    ASSERT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
    EXPECT_EQ(size, 8u);
    ASSERT_QM_OK(zoxqmMsg_Destroy(m));
  }
}

TEST(MsgConcurrency, PooledRecordsMoveBetweenThreads) {
  ASSERT_QM_OK(_zoxqmPool_CreateCC(ZOXQM_TRUE));
  ASSERT_QM_OK(_zoxqmMsg_CreatePool());
  // Messages made on one thread and destroyed on another.
  constexpr int kPerThread = 2000;
  std::vector<std::vector<zoxqmMsg>> made(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      _zoxqmPool_RegisterThread();
      for (int i = 0; i < kPerThread; ++i) {
        zoxqmMsg m;
        if (zoxqmMsg_Create(&m) != ZOXQM_OK) {
          ++failures;
          continue;
        }
        made[t].push_back(m);
      }
      _zoxqmPool_UnregisterThread();
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      _zoxqmPool_RegisterThread();
      for (zoxqmMsg m : made[(t + 1) % kThreads]) {
        zoxqm_u32 size = 0;
        if (zoxqmMsg_GetByteSize(m, &size) != ZOXQM_OK || size != 8) ++failures;
        if (zoxqmMsg_Destroy(m) != ZOXQM_OK) ++failures;
      }
      _zoxqmPool_UnregisterThread();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  zoxqm_u32 allocated = 0, free_chunks = 0;
  _zoxqmMsg_PoolMemory(&allocated, &free_chunks);
  EXPECT_GE(allocated, 1000u);
  EXPECT_EQ(free_chunks, allocated);  // every record came back
  _zoxqmMsg_DestroyPool();
  _zoxqmPool_DestroyCC();
}

}  // namespace
