// Queue hot paths: handle lookup, one listener post, a batch post, and
// taking messages off a poll queue; posting to and dispatching an event
// queue on one thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_ok.hpp"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/events.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/library.h"

namespace {

using zoxqm::bench::Ok;

struct Library {
  Library() { zoxqm_Open(); }
  ~Library() { zoxqm_Close(); }
};

zoxqmEvent Listener(zoxqmQueue q) {
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_LISTEN_EVENT, q, nullptr, nullptr);
  zoxqmId id = 0;
  // 0 on failure, which the benchmark's first lookup turns into its error.
  if (ev == nullptr || _zoxqmObjectId_Set(ev, &id) != ZOXQM_OK) return 0;
  return id;
}

void BM_LookupQueue(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  zoxqmQueue_Create(&q);
  for (auto _ : state) {
    void* p = nullptr;
    if (!Ok(state, _zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_TRUE, 0), "lookup")) break;
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  }
  zoxqmQueue_Destroy(q);
}
BENCHMARK(BM_LookupQueue);

// Post one listener message, take it again in batches of 64.
void BM_PostAndTake(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  if (!Ok(state, _zoxqmPollQueue_Create(&q), "poll queue")) return;
  const zoxqmEvent id = Listener(q);
  void* p = nullptr;
  if (!Ok(state, _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0), "listener")) {
    (void)_zoxqmPollQueue_Destroy(q);
    return;
  }
  auto* ev = static_cast<_zoxqmEvent>(p);
  zoxqmMsg out[64];
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; ok && i < 64; ++i) {
      zoxqmMsg m = nullptr;
      if (!(ok = Ok(state, _zoxqmQueueItem_Create(&m), "item"))) break;
      _zoxqmObjectId_Lock(ev);
      _zoxqmDpq_Push(ev->spec.listener.msgQ, m);
      _zoxqmObjectId_Unlock(ev);
      ok = Ok(state, _zoxqmEvent_Post(ev), "post");
    }
    zoxqm_u32 n = 0;
    ok = ok && Ok(state, _zoxqmPollQueue_GetNMessages(q, out, 64, &n, 0), "take");
    if (!ok) break;
    for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmQueueItem_Release(out[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  zoxqmEvent_Destroy(id);
  _zoxqmPollQueue_Destroy(q);
}
BENCHMARK(BM_PostAndTake);

// The receive path's batch post of 64 deliveries, then the take.
void BM_BatchPostAndTake(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  if (!Ok(state, _zoxqmPollQueue_Create(&q), "poll queue")) return;
  const zoxqmEvent id = Listener(q);
  std::vector<_zoxqmQueuePostRec> posts(64);
  zoxqmMsg out[64];
  for (auto _ : state) {
    bool ok = true;
    for (auto& post : posts) {
      post.event = id;
      ok = Ok(state, _zoxqmQueueItem_Create(&post.msg), "item") && ok;
    }
    zoxqm_u32 n = 0;
    if (!ok || !Ok(state, _zoxqmQueue_PostMultiple(q, posts.data(), 64), "post") ||
        !Ok(state, _zoxqmPollQueue_GetNMessages(q, out, 64, &n, 0), "take"))
      break;
    for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmQueueItem_Release(out[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  zoxqmEvent_Destroy(id);
  _zoxqmPollQueue_Destroy(q);
}
BENCHMARK(BM_BatchPostAndTake);

// One delivery posted at a time to an event queue (the path a publisher
// takes), then dispatched on the same thread 64 at a time: the handoff's
// own cost with no other core involved. The listener has no transport, so
// dispatch releases each message without a callback.
void BM_PostOneAndDispatch(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  if (!Ok(state, zoxqmQueue_Create(&q), "queue")) return;
  const zoxqmEvent id = Listener(q);
  void* qp = nullptr;
  if (!Ok(state, _zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &qp, ZOXQM_FALSE, 0), "lookup")) return;
  auto* record = static_cast<_zoxqmQueue>(qp);
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; ok && i < 64; ++i) {
      _zoxqmQueuePostRec post = {id, nullptr};
      ok = Ok(state, _zoxqmQueueItem_Create(&post.msg), "item") &&
           Ok(state, _zoxqmQueue_PostMultiple(q, &post, 1), "post");
    }
    for (int i = 0; ok && i < 64; ++i)
      ok = Ok(state, _zoxqmQueue_DispatchEx(record, 0, ZOXQM_TRUE), "dispatch");
    if (!ok) break;
  }
  state.SetItemsProcessed(state.iterations() * 64);
  _zoxqmObjectId_ReleaseEx(qp, ZOXQM_FALSE);
  zoxqmEvent_Destroy(id);
  zoxqmQueue_Destroy(q);
}
BENCHMARK(BM_PostOneAndDispatch);

}  // namespace

BENCHMARK_MAIN();
