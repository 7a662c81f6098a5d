// The distributed-queue scheduler's assignment engine in one process,
// without transport: the member's side is a stand-in whose send only
// counts and whose workers complete at once (the slot comes back before
// the next message), so the figures are the engine's own work per message:
//
// - BM_AssignToWorkers/<workers>: a prepared reliable message assigned,
//   the worker's slot given back; with 3 workers and with 1,000 workers of
//   random weights (seed logged) in the ready list.
// - BM_RefuseAtLimit: the wait queue at a limit of 10,000 messages and no
//   worker: each message measured, refused with OVERFLOW (the advisory
//   built and dropped), 70 to the caller.
// - BM_PlainCopy: a reference row, the same message's envelope copied once
//   (what any hand-on of a message costs at least).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "libqm/msg/msg.h"
#include "libqmcm/dq/dq_scheduler.hpp"
#include "tests/support/cm_wire.hpp"
#include "zoxqm/library.h"

namespace {

struct CountingIo : _zoxqmcmqSchedulerIo {
  long sent = 0, refused = 0;
  zoxqm_status sendTask(zoxqmMsg) override {
    ++sent;
    return ZOXQM_OK;
  }
  zoxqm_u64 ackedSeqno(const zoxqm_u8*, const char*) override { return 0; }
  void overflow(const _zoxqmcmqTaskNames& t) override {
    zoxqmMsg m = nullptr;
    if (_zoxqmcmq_BuildAdvisory(&m, dqaOverflow, "bench.q", &t) == ZOXQM_OK) zoxqmMsg_Destroy(m);
    ++refused;
  }
  void unblocked() override {}
  void watch(const char*) override {}
  void unwatch(const char*) override {}
  bool destroying() override { return false; }
};

zoxqmMsg task(int payload) {
  qmtest::CmData d;
  d.withSeql = d.withName = d.withReturn = false;
  d.payloadBytes = static_cast<zoxqm_u32>(payload);
  zoxqmMsg m = qmtest::cmwire::BuildData("pub", "_INBOX.pub.1", "bench.work", "bench.work", 1, d);
  (void)_zoxqmcmq_PrepareTask(m);
  return m;
}

_zoxqmcmqMember addWorker(__zoxqmcmqScheduler& s, const std::string& name, zoxqm_u32 weight) {
  zoxqmMsg subs = nullptr;
  zoxqmMsg_Create(&subs);
  (void)_zoxqmcmq_SetSub(subs, "bench.work", ZOXQMCMQ_SUB_CREATED);
  _zoxqmcmqWorkerStatus st{};
  st.key = name.c_str();
  st.max = 1;
  st.weight = weight;
  st.subs = subs;
  _zoxqmcmqMember m = _zoxqmcmqScheduler_Status(&s, st);
  zoxqmMsg_Destroy(subs);
  return m;
}

void BM_AssignToWorkers(benchmark::State& state) {
  zoxqm_Open();
  CountingIo io;
  {
    __zoxqmcmqScheduler s;
    s.io = &io;
    const unsigned seed = 20261216;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<zoxqm_u32> weights(1, 100);
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) addWorker(s, "w" + std::to_string(i), n > 3 ? weights(rng) : 5);
    zoxqmMsg m = task(128);
    for (auto _ : state) {
      // Every worker takes the subject: the heaviest ready one gets it.
      _zoxqmcmqMember w = s.readyQ.back();
      if (_zoxqmcmqScheduler_AssignMsg(&s, m, false) != ZOXQM_OK) state.SkipWithError("assign");
      // The worker completes at once: its slot comes back.
      _zoxqmcmqScheduler_UpdateMember(w, 1, w->weight);
    }
    zoxqmMsg_Destroy(m);
    state.counters["seed"] = seed;
  }
  state.SetItemsProcessed(state.iterations());
  zoxqm_Close();
}
BENCHMARK(BM_AssignToWorkers)->Arg(3)->Arg(1000);

void BM_RefuseAtLimit(benchmark::State& state) {
  zoxqm_Open();
  CountingIo io;
  {
    __zoxqmcmqScheduler s;
    s.io = &io;
    (void)_zoxqmcmqScheduler_SetMessageLimit(&s, 10000);
    zoxqmMsg m = task(128);
    for (int i = 0; i < 10000; ++i) (void)_zoxqmcmqScheduler_AssignMsg(&s, m, false);
    for (auto _ : state) {
      if (_zoxqmcmqScheduler_AssignMsg(&s, m, false) != ZOXQM_INSUFFICIENT_BUFFER)
        state.SkipWithError("not refused");
    }
    zoxqmMsg_Destroy(m);
  }
  state.SetItemsProcessed(state.iterations());
  zoxqm_Close();
}
BENCHMARK(BM_RefuseAtLimit);

void BM_PlainCopy(benchmark::State& state) {
  zoxqm_Open();
  zoxqmMsg m = task(128);
  for (auto _ : state) {
    zoxqmMsg copy = nullptr;
    if (zoxqmMsg_CreateCopy(m, &copy) != ZOXQM_OK) state.SkipWithError("copy");
    zoxqmMsg_Destroy(copy);
  }
  zoxqmMsg_Destroy(m);
  state.SetItemsProcessed(state.iterations());
  zoxqm_Close();
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
