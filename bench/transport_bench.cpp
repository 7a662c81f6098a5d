// Process transport: publish to one listener with the callbacks run by a
// dispatcher thread (messages per second, one publishing and one
// dispatching thread), and the round trip of a request/reply inside the
// process, beside two references for the machine: a cross-thread handoff
// under a mutex and a bounded lock-free ring.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "libqm/runtime/disp.h"
#include "libqm/runtime/obj_ref.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

struct Library {
  Library() { zoxqm_Open(); }
  ~Library() { zoxqm_Close(); }
};

void Count(zoxqmEvent, zoxqmMsg, void* closure) {
  static_cast<std::atomic<zoxqm_u64>*>(closure)->fetch_add(1, std::memory_order_relaxed);
}

zoxqmMsg Small(const char* subject) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, subject);
  zoxqmMsg_AddU32Ex(m, "n", 1, 0);
  zoxqmMsg_AddStringEx(m, "s", "small", 0);
  return m;
}

constexpr zoxqm_u64 kMaxBacklog = 4096;

// Voluntary context switches of the whole process so far: a dispatcher
// that goes to sleep and is woken makes one each time, so per message this
// tells whether the handoff sleeps and wakes per message or runs in batches.
double VoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw);
}

void BM_PublishToDispatcher(benchmark::State& state) {
  Library lib;
  std::atomic<zoxqm_u64> received{0};
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  zoxqmEvent ev = 0;
  zoxqmQueue_Create(&q);
  zoxqmEvent_CreateListener(&ev, q, Count, ZOXQM_PROCESS_TRANSPORT, "bench.pub", &received);
  zoxqmDispatcher_Create(&d, q);
  zoxqmMsg m = Small("bench.pub");
  zoxqm_u64 sent = 0, backlogWaits = 0;
  const double switches = VoluntarySwitches();
  for (auto _ : state) {
    zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
    // Keep the backlog bounded so the figure is throughput, not memory.
    if ((++sent & 1023) == 0)
      while (sent - received.load(std::memory_order_relaxed) > kMaxBacklog) {
        ++backlogWaits;
        std::this_thread::yield();
      }
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  // Which way the run went: the dispatcher keeping up takes messages one at
  // a time (no backlog waits), falling behind it takes batches.
  const double n = sent > 0 ? static_cast<double>(sent) : 1.0;
  state.counters["sleeps/msg"] = (VoluntarySwitches() - switches) / n;
  state.counters["backlog_waits/kmsg"] = 1000.0 * static_cast<double>(backlogWaits) / n;
  zoxqmMsg_Destroy(m);
  zoxqmDispatcher_Destroy(d);
}
BENCHMARK(BM_PublishToDispatcher)->UseRealTime();

// What the two stages of the figure above cost with no other core in the
// way: one thread publishes K messages (no dispatcher runs), then drains
// them the way a dispatcher thread does (a looked-up queue record and the
// thread's event cache). send_ns and dispatch_ns are per message; two
// threads, one per stage, can at best run at 1/max of them (bound_Mps),
// which is what BM_PublishToDispatcher is held against beside the ring.
// range(0): K.
void BM_PublishThenDispatch(benchmark::State& state) {
  Library lib;
  const auto k = static_cast<zoxqm_u64>(state.range(0));
  std::atomic<zoxqm_u64> received{0};
  zoxqmQueue q = 0;
  zoxqmEvent ev = 0;
  zoxqmQueue_Create(&q);
  zoxqmEvent_CreateListener(&ev, q, Count, ZOXQM_PROCESS_TRANSPORT, "bench.two", &received);
  zoxqmMsg m = Small("bench.two");
  zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> rec(q, false);
  _zoxqmDispatchCache cache = {nullptr, 0};
  using Clock = std::chrono::steady_clock;
  Clock::duration sendTime{}, dispTime{};
  zoxqm_u64 sent = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (zoxqm_u64 i = 0; i < k; ++i) zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
    const auto t1 = Clock::now();
    sent += k;
    while (received.load(std::memory_order_relaxed) < sent)
      if (_zoxqmQueue_DispatchCached(rec.get(), 0, ZOXQM_TRUE, &cache) != ZOXQM_OK) break;
    const auto t2 = Clock::now();
    sendTime += t1 - t0;
    dispTime += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  _zoxqmDispatchCache_Clear(&cache);
  rec.reset();
  zoxqmMsg_Destroy(m);
  const double n = static_cast<double>(sent);
  const double sendNs = n > 0 ? std::chrono::duration<double, std::nano>(sendTime).count() / n : 0;
  const double dispNs = n > 0 ? std::chrono::duration<double, std::nano>(dispTime).count() / n : 0;
  state.counters["send_ns"] = sendNs;
  state.counters["dispatch_ns"] = dispNs;
  const double slower = sendNs > dispNs ? sendNs : dispNs;
  state.counters["bound_Mps"] = slower > 0 ? 1e3 / slower : 0;
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_PublishThenDispatch)->Arg(64)->Arg(1024)->UseManualTime();

// The machine's own reference for the figure above: the least a cross-thread
// handoff costs here. One thread allocates a record the size of a message
// record, appends it to a vector under a mutex and signals; the other swaps
// the vector out and frees what it took. No library code runs.
void BM_BareHandoff(benchmark::State& state) {
  struct Record {
    zoxqm_u64 n;
    char rest[448];
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Record*> posted;
  bool waiting = false, done = false;
  std::atomic<zoxqm_u64> received{0};
  std::thread consumer([&] {
    std::vector<Record*> mine;
    for (;;) {
      {
        std::unique_lock lock(mu);
        while (posted.empty() && !done) {
          waiting = true;
          cv.wait(lock);
          waiting = false;
        }
        if (posted.empty() && done) return;
        mine.swap(posted);
      }
      for (Record* r : mine) delete r;
      received.fetch_add(mine.size(), std::memory_order_relaxed);
      mine.clear();
    }
  });
  zoxqm_u64 sent = 0;
  for (auto _ : state) {
    auto* r = new Record;
    r->n = sent;
    bool wake;
    {
      std::lock_guard lock(mu);
      posted.push_back(r);
      wake = waiting;
    }
    if (wake) cv.notify_one();
    if ((++sent & 1023) == 0)
      while (sent - received.load(std::memory_order_relaxed) > kMaxBacklog)
        std::this_thread::yield();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_BareHandoff)->UseRealTime();

// The reference the publish figure is held against: a bounded
// single-producer ring moving a pointer to a reused 768-byte record per
// message between the same two threads, both spinning (no sleep, no lock).
// The producer writes the record's first line, the consumer reads it. A
// side that finds nothing to do spins a little and then yields, so the
// figure survives a loaded machine, where either thread may share its vCPU.
void BM_RingHandoff(benchmark::State& state) {
  struct Record {
    zoxqm_u64 n;
    char rest[760];
  };
  constexpr zoxqm_u64 kRing = 1024;  // power of two
  // More records than can be in flight: the backlog bound plus one check
  // interval plus the ring.
  constexpr zoxqm_u64 kRecords = 8192;
  std::vector<Record> records(kRecords);
  std::vector<Record*> ring(kRing);
  alignas(64) std::atomic<zoxqm_u64> tail{0};  // written by the producer
  alignas(64) std::atomic<zoxqm_u64> head{0};  // written by the consumer
  alignas(64) std::atomic<zoxqm_u64> received{0};
  alignas(64) std::atomic<bool> done{false};
  std::thread consumer([&] {
    zoxqm_u64 h = 0, sum = 0;
    for (unsigned idle = 0;;) {
      const zoxqm_u64 t = tail.load(std::memory_order_acquire);
      if (t == h) {
        if (done.load(std::memory_order_acquire) && tail.load() == h) break;
        if (++idle % 64 == 0) std::this_thread::yield();
        continue;
      }
      idle = 0;
      for (; h != t; ++h) sum += ring[h & (kRing - 1)]->n;
      head.store(h, std::memory_order_release);
      received.store(h, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(sum);
  });
  zoxqm_u64 sent = 0, seenHead = 0;
  for (auto _ : state) {
    Record* r = &records[sent & (kRecords - 1)];
    r->n = sent;
    for (unsigned spin = 0; sent - seenHead >= kRing; ++spin) {
      if (spin % 64 == 63) std::this_thread::yield();
      seenHead = head.load(std::memory_order_acquire);
    }
    ring[sent & (kRing - 1)] = r;
    tail.store(++sent, std::memory_order_release);
    if ((sent & 1023) == 0)
      while (sent - received.load(std::memory_order_relaxed) > kMaxBacklog)
        std::this_thread::yield();
  }
  done = true;
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_RingHandoff)->UseRealTime();

// Publishers on application threads (not the one that opened the library),
// each to a listener of its own on a queue of its own with its own
// dispatcher: messages per second over all of them. range(0): publishers.
void BM_PublishFromThreads(benchmark::State& state) {
  Library lib;
  const int n = static_cast<int>(state.range(0));
  constexpr zoxqm_u64 kPerThread = 200000;
  struct Lane {
    std::atomic<zoxqm_u64> received{0};
    zoxqmQueue q = 0;
    zoxqmDispatcher d = 0;
    zoxqmEvent ev = 0;
    char subject[32] = {};
  };
  std::vector<Lane> lanes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Lane& l = lanes[static_cast<size_t>(i)];
    snprintf(l.subject, sizeof l.subject, "bench.lane.%d", i);
    zoxqmQueue_Create(&l.q);
    zoxqmEvent_CreateListener(&l.ev, l.q, Count, ZOXQM_PROCESS_TRANSPORT, l.subject, &l.received);
    zoxqmDispatcher_Create(&l.d, l.q);
  }
  for (auto _ : state) {
    for (Lane& l : lanes) l.received = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pubs;
    for (Lane& l : lanes)
      pubs.emplace_back([&l] {
        zoxqmMsg m = Small(l.subject);
        for (zoxqm_u64 sent = 1; sent <= kPerThread; ++sent) {
          zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
          if ((sent & 1023) == 0)
            while (sent - l.received.load(std::memory_order_relaxed) > kMaxBacklog)
              std::this_thread::yield();
        }
        while (l.received.load() < kPerThread) std::this_thread::yield();
        zoxqmMsg_Destroy(m);
      });
    for (auto& t : pubs) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["msgs/s"] = benchmark::Counter(
      static_cast<double>(kPerThread) * n * state.iterations(), benchmark::Counter::kIsRate);
  for (Lane& l : lanes) zoxqmDispatcher_Destroy(l.d);
}
BENCHMARK(BM_PublishFromThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void Reply(zoxqmEvent, zoxqmMsg request, void*) {
  zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, request, request);
}

void BM_RequestReplyRoundTrip(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  zoxqmEvent ev = 0;
  zoxqmQueue_Create(&q);
  zoxqmEvent_CreateListener(&ev, q, Reply, ZOXQM_PROCESS_TRANSPORT, "bench.rr", nullptr);
  zoxqmDispatcher_Create(&d, q);
  zoxqmMsg m = Small("bench.rr");
  for (auto _ : state) {
    zoxqmMsg reply = nullptr;
    if (zoxqmTransport_SendRequest(ZOXQM_PROCESS_TRANSPORT, m, &reply, 5.0) != ZOXQM_OK) {
      state.SkipWithError("request failed");
      break;
    }
    zoxqmMsg_Destroy(reply);
  }
  zoxqmMsg_Destroy(m);
  zoxqmDispatcher_Destroy(d);
}
BENCHMARK(BM_RequestReplyRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
