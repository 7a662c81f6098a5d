// Queue hot paths: handle lookup, one listener post, a batch post, and
// taking messages off a poll queue.
#include <benchmark/benchmark.h>

#include <vector>

#include "libqm/runtime/events.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/library.h"

namespace {

struct Library {
  Library() { zoxqm_Open(); }
  ~Library() { zoxqm_Close(); }
};

zoxqmEvent Listener(zoxqmQueue q) {
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_LISTEN_EVENT, q, nullptr, nullptr);
  zoxqmId id = 0;
  _zoxqmObjectId_Set(ev, &id);
  return id;
}

void BM_LookupQueue(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  zoxqmQueue_Create(&q);
  for (auto _ : state) {
    void* p = nullptr;
    _zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_TRUE, 0);
    _zoxqmObjectId_ReleaseEx(p, ZOXQM_TRUE);
  }
  zoxqmQueue_Destroy(q);
}
BENCHMARK(BM_LookupQueue);

// Post one listener message, take it again in batches of 64.
void BM_PostAndTake(benchmark::State& state) {
  Library lib;
  zoxqmQueue q = 0;
  _zoxqmPollQueue_Create(&q);
  const zoxqmEvent id = Listener(q);
  void* p = nullptr;
  _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0);
  auto* ev = static_cast<_zoxqmEvent>(p);
  zoxqmMsg out[64];
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      zoxqmMsg m = nullptr;
      _zoxqmQueueItem_Create(&m);
      _zoxqmObjectId_Lock(ev);
      _zoxqmDpq_Push(ev->spec.listener.msgQ, m);
      _zoxqmObjectId_Unlock(ev);
      _zoxqmEvent_Post(ev);
    }
    zoxqm_u32 n = 0;
    _zoxqmPollQueue_GetNMessages(q, out, 64, &n, 0);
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
  _zoxqmPollQueue_Create(&q);
  const zoxqmEvent id = Listener(q);
  std::vector<_zoxqmQueuePostRec> posts(64);
  zoxqmMsg out[64];
  for (auto _ : state) {
    for (auto& post : posts) {
      post.event = id;
      _zoxqmQueueItem_Create(&post.msg);
    }
    _zoxqmQueue_PostMultiple(q, posts.data(), 64);
    zoxqm_u32 n = 0;
    _zoxqmPollQueue_GetNMessages(q, out, 64, &n, 0);
    for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmQueueItem_Release(out[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  zoxqmEvent_Destroy(id);
  _zoxqmPollQueue_Destroy(q);
}
BENCHMARK(BM_BatchPostAndTake);

}  // namespace

BENCHMARK_MAIN();
