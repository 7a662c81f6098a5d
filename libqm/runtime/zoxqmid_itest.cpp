// ctest-labels: unit concurrency
// Object-id registry under contention: lookups on several threads racing a
// destroy. Every record must be freed exactly once, after its last holder
// let go, and no lookup may see a freed record. Run under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "libqm/runtime/rt_testing.hpp"
#include "libqm/runtime/zoxqmid.h"

namespace {

using zoxqm::rt::testing::OpenLibrary;

struct Obj {
  _zoxqmObjectIdRec obj;
  std::atomic<int>* freed;
  int payload;  // written under the record lock by every holder
};

void FreeObj(void* p) {
  auto* o = static_cast<Obj*>(p);
  o->freed->fetch_add(1);
  free(o);
}

// n records of `type` registered; each counts its free in *freed.
void Register(int n, zoxqm_u32 type, std::atomic<int>* freed, std::vector<zoxqmId>* ids) {
  ids->assign(static_cast<size_t>(n), 0);
  for (zoxqmId& id : *ids) {
    auto* o = static_cast<Obj*>(malloc(sizeof(Obj)));
    ASSERT_QM_OK(_zoxqmObjectId_CreateInBuffer(o, sizeof(Obj), type, FreeObj));
    o->freed = freed;
    o->payload = 0;
    ASSERT_QM_OK(_zoxqmObjectId_Set(o, &id));
  }
}

using ObjectIdRaceTest = OpenLibrary;

TEST_F(ObjectIdRaceTest, LookupsRacingDestroyFreeExactlyOnce) {
  constexpr int kRecords = 200;
  constexpr int kReaders = 6;
  std::atomic<int> freed{0};
  std::vector<zoxqmId> ids;
  ASSERT_NO_FATAL_FAILURE(Register(kRecords, ZOXQM_OBJ_FT_MEMBER, &freed, &ids));
  std::atomic<bool> go{false};
  std::atomic<int> destroyWins{0};
  auto reader = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
      for (zoxqmId id : ids) {
        void* p = nullptr;
        const zoxqm_status s = _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_TRUE, 0);
        if (s == ZOXQM_OK) {
          static_cast<Obj*>(p)->payload++;
          _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
        } else {
          EXPECT_EQ(s, ZOXQM_NOT_FOUND);
        }
      }
    }
  };
  auto destroyer = [&] {
    while (!go.load()) std::this_thread::yield();
    for (zoxqmId id : ids) {
      void* p = nullptr;
      if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_FT_MEMBER, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE) ==
          ZOXQM_OK) {
        destroyWins.fetch_add(1);
        _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader);
  threads.emplace_back(destroyer);
  threads.emplace_back(destroyer);  // two destroyers: one wins each record
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyWins.load(), kRecords);
  EXPECT_EQ(freed.load(), kRecords);
}

// Each reader looks one record up again and again, so that every lookup
// but its first takes the record it remembers, while the destroyer takes
// the id out. Once the destroy is over every lookup must be refused, and a
// record must never be touched after its free (AddressSanitizer and
// ThreadSanitizer watch the payload and the count).
TEST_F(ObjectIdRaceTest, RememberedLookupsRacingDestroyAreRefusedAfterIt) {
  constexpr int kRecords = 60;
  constexpr int kReaders = 4;
  std::atomic<int> freed{0};
  std::vector<zoxqmId> ids;
  ASSERT_NO_FATAL_FAILURE(Register(kRecords, ZOXQM_OBJ_CM_TRANSPORT, &freed, &ids));
  // destroyed[i]: set once the destroy of record i returned.
  std::vector<std::atomic<bool>> destroyed(kRecords);
  std::vector<std::atomic<int>> hits(kRecords);
  std::atomic<int> lateSuccesses{0};
  auto reader = [&] {
    for (int i = 0; i < kRecords; ++i) {
      for (;;) {
        const bool gone = destroyed[i].load();
        void* p = nullptr;
        const zoxqm_status s =
            _zoxqmObjectId_GetLockedRemembered(ids[i], ZOXQM_OBJ_CM_TRANSPORT, &p);
        if (s != ZOXQM_OK) {
          EXPECT_EQ(s, ZOXQM_NOT_FOUND);
          break;
        }
        if (gone) lateSuccesses.fetch_add(1);
        static_cast<Obj*>(p)->payload++;
        hits[i].fetch_add(1);
        _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
      }
    }
  };
  auto destroyer = [&] {
    for (int i = 0; i < kRecords; ++i) {
      // Every reader has had its first lookup: the rest come from memory.
      while (hits[i].load() < 4 * kReaders) std::this_thread::yield();
      void* p = nullptr;
      ASSERT_QM_OK(
          _zoxqmObjectId_GetEx(ids[i], ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_TRUE, ZOXQM_OBJID_REMOVE));
      _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
      destroyed[i].store(true);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader);
  threads.emplace_back(destroyer);
  for (auto& t : threads) t.join();
  EXPECT_EQ(lateSuccesses.load(), 0);
  EXPECT_EQ(freed.load(), kRecords);
}

TEST_F(ObjectIdRaceTest, ConcurrentCreationGivesDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::vector<zoxqmQueue>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        zoxqmQueue q = 0;
        if (zoxqmQueue_Create(&q) == ZOXQM_OK) made[t].push_back(q);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<zoxqmQueue> all;
  for (auto& v : made) all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (zoxqmQueue q : all) EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

}  // namespace
