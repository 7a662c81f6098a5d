// ctest-labels: unit concurrency
// Messages shared between threads: the reference count under ref_lock once
// a message is detached, records taken from and given back to the message
// pool by many threads, byte areas made on one thread and freed on another,
// and the caches of threads that end without giving them back themselves.
// Runs under ThreadSanitizer too.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/containers/buffer.h"
#include "libqm/containers/pool.h"
#include "libqm/msg/msg.h"
#include "qm_test.hpp"

namespace {

constexpr int kThreads = 8;

TEST(MsgConcurrency, DetachedMessageIsRetainedAndReleasedFromManyThreads) {
  zoxqmMsg m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  _zoxqmMsg_DisableDestroy(m);       // as delivered to a callback
  ASSERT_QM_OK(zoxqmMsg_Detach(m));  // makes ref_lock; the application's reference
  _zoxqmMsg_Release(m);              // the delivery's reference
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

// The pools as the library makes them at open, for one test.
class PooledMessages : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(_zoxqmPool_CreateCC(ZOXQM_TRUE));
    ASSERT_QM_OK(_zoxqmBuffer_CreatePool());
    ASSERT_QM_OK(_zoxqmMsg_CreatePool());
  }
  void TearDown() override {
    _zoxqmMsg_DestroyPool();
    EXPECT_QM_OK(_zoxqmBuffer_DestroyPool());
    _zoxqmPool_DestroyCC();
  }

  // Every record, buffer record and byte area is back in its pool (none is
  // left in a thread's cache either).
  static void ExpectAllBack() {
    zoxqm_u32 allocated = 0, available = 0;
    _zoxqmMsg_PoolMemory(&allocated, &available);
    EXPECT_GT(allocated, 0u);
    EXPECT_EQ(available, allocated) << "message records";
    _zoxqmBuffer_PoolMemory(&allocated, &available);
    EXPECT_EQ(available, allocated) << "buffer records";
    _zoxqmBuffer_AreaPoolMemory(&allocated, &available);
    EXPECT_GT(allocated, 0u);
    EXPECT_EQ(available, allocated) << "byte areas";
  }
};

// The text of message i: lengths from a few bytes to several KiB, so that
// areas of most sizes are made and grown.
std::string TextFor(int i) {
  return std::string(static_cast<std::size_t>(1 + (i * 37) % 5000),
                     static_cast<char>('a' + i % 26));
}

// A message made on one thread and destroyed on another, as the IO thread
// and a dispatcher do: neither thread registers itself, both get their
// caches on first use and give them back when they end.
TEST_F(PooledMessages, AreasMadeOnOneThreadAreFreedOnAnother) {
  constexpr int kMessages = 20000;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<zoxqmMsg> queue;
  std::atomic<int> failures{0};
  std::thread maker([&] {
    for (int i = 0; i < kMessages; ++i) {
      zoxqmMsg m;
      if (zoxqmMsg_CreateEx(&m, static_cast<zoxqm_u32>(32 + i % 600)) != ZOXQM_OK ||
          zoxqmMsg_AddI32Ex(m, "n", i, 0) != ZOXQM_OK ||
          zoxqmMsg_AddStringEx(m, "text", TextFor(i).c_str(), 0) != ZOXQM_OK) {
        ++failures;
        continue;
      }
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return queue.size() < 256; });  // bounded
      queue.push_back(m);
      changed.notify_all();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      zoxqmMsg m;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !queue.empty(); });
        m = queue.front();
        queue.pop_front();
        changed.notify_all();
      }
      zoxqm_i32 n = -1;
      const char* text = nullptr;
      if (zoxqmMsg_GetI32Ex(m, "n", &n, 0) != ZOXQM_OK || n != i ||
          zoxqmMsg_GetStringEx(m, "text", &text, 0) != ZOXQM_OK || TextFor(i) != text)
        ++failures;
      if (zoxqmMsg_Destroy(m) != ZOXQM_OK) ++failures;
    }
  });
  maker.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectAllBack();
}

// A record goes back to the pool blank, whatever the message held: the
// next message made in it, on the thread that freed it or (through the
// pool's depot) on another, starts empty, with no index and
// nothing left of the last one's index, lock, marks, values or flags.
TEST_F(PooledMessages, RecordsComeBackBlankWhateverTheirMessagesHeld) {
  constexpr int kMessages = 600;  // more than a flush of the freeing thread
  auto heavy = [](int i) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return m;
    bool ok = true;
    for (int f = 0; f < 40 && ok; ++f)  // an index beyond the record's own
      ok = zoxqmMsg_AddI32Ex(m, ("f" + std::to_string(f)).c_str(), i + f,
                             static_cast<zoxqm_u16>(f + 1)) == ZOXQM_OK;
    zoxqm_i32 v = 0;
    const char* text = nullptr;
    ok = ok && zoxqmMsg_AddStringEx(m, "text", TextFor(i).c_str(), 0) == ZOXQM_OK &&
         zoxqmMsg_GetI32Ex(m, nullptr, &v, 7) == ZOXQM_OK &&  // the id map
         zoxqmMsg_MarkReferences(m) == ZOXQM_OK &&
         zoxqmMsg_GetStringEx(m, "text", &text, 0) == ZOXQM_OK &&
         _zoxqmMsg_CreateLock(m) == ZOXQM_OK;
    _zoxqmMsg_SetLimitExceeded(m);
    _zoxqmMsg_SetDaemonMade(m);
    m->closure = &v;
    m->eventId = 9;
    if (!ok) {
      (void)zoxqmMsg_Destroy(m);
      return static_cast<zoxqmMsg>(nullptr);
    }
    return m;
  };
  auto blank = [](zoxqmMsg m) {
    zoxqm_u32 n = 1;
    zoxqm_i32 v = 0;
    return m->fields == nullptr && m->fields_alloc == 0 && m->fields_used == 0 &&
           m->id_map == nullptr && m->ref_marks == nullptr && m->mem_refs == nullptr &&
           m->buffer_refs == nullptr && m->submsg_refs == nullptr && m->ref_lock_inuse == 0 &&
           m->ref_lock == nullptr && m->wire_refs == 0 && m->closure == nullptr &&
           m->eventId == 0 && !_zoxqmMsg_LimitExceeded(m) && !_zoxqmMsg_DaemonMade(m) &&
           zoxqmMsg_GetNumFields(m, &n) == ZOXQM_OK && n == 0 &&
           zoxqmMsg_GetI32Ex(m, nullptr, &v, 7) == ZOXQM_NOT_FOUND;
  };
  // Freed on the thread that made it: the next record is the same one.
  zoxqmMsg first = heavy(1);
  ASSERT_NE(first, nullptr);
  const void* record = first;
  ASSERT_QM_OK(zoxqmMsg_Destroy(first));
  zoxqmMsg again = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&again));
  EXPECT_EQ(static_cast<const void*>(again), record);
  EXPECT_TRUE(blank(again));
  ASSERT_QM_OK(zoxqmMsg_Destroy(again));

  // Made here, freed on another thread, made here again.
  std::vector<zoxqmMsg> made;
  for (int i = 0; i < kMessages; ++i) {
    made.push_back(heavy(i));
    ASSERT_NE(made.back(), nullptr);
  }
  std::atomic<int> failures{0};
  std::thread freer([&] {
    for (zoxqmMsg m : made)
      if (zoxqmMsg_Destroy(m) != ZOXQM_OK) ++failures;
  });
  freer.join();
  EXPECT_EQ(failures.load(), 0);
  int notBlank = 0;
  made.clear();
  for (int i = 0; i < kMessages; ++i) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    if (!blank(m)) ++notBlank;
    made.push_back(m);
  }
  EXPECT_EQ(notBlank, 0);
  for (zoxqmMsg m : made) ASSERT_QM_OK(zoxqmMsg_Destroy(m));
}

// Threads that end holding chunks in their caches (handed-out ones and
// returned ones) give them back at their end; ASan sees the caches freed.
TEST_F(PooledMessages, ThreadsThatEndGiveTheirCachesBack) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<zoxqmMsg> kept;
      zoxqmMsg nested;
      if (zoxqmMsg_Create(&nested) != ZOXQM_OK ||
          zoxqmMsg_AddI32Ex(nested, "t", t, 0) != ZOXQM_OK) {
        ++failures;
        return;
      }
      for (int i = 0; i < 300 + 50 * t; ++i) {
        zoxqmMsg m;
        if (zoxqmMsg_Create(&m) != ZOXQM_OK ||
            zoxqmMsg_AddStringEx(m, "text", TextFor(i).c_str(), 0) != ZOXQM_OK) {
          ++failures;
          continue;
        }
        zoxqmMsg sub;
        if (zoxqmMsg_AddMsgEx(m, "nested", nested, 0) != ZOXQM_OK ||
            zoxqmMsg_GetMsgEx(m, "nested", &sub, 0) != ZOXQM_OK)  // kept by m
          ++failures;
        kept.push_back(m);
        if (kept.size() > 40) {  // fewer than the 256 returns of a flush
          (void)zoxqmMsg_Destroy(kept.front());
          kept.erase(kept.begin());
        }
      }
      for (zoxqmMsg m : kept) (void)zoxqmMsg_Destroy(m);
      (void)zoxqmMsg_Destroy(nested);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectAllBack();
}

}  // namespace
