// The distributed-queue scheduler's assignment path on a real member, in
// one process on one qmd from the build, against a plain re-publish of the
// same messages in the same run:
//
// A publisher sends reliable 128-byte messages on "bench.work". Two
// parties receive each one from the daemon: the active scheduler of the
// member "bench.q" (through its certified listener and data path, up to
// the queue's delivery hook) and a plain listener. Both keep the messages
// they were handed instead of acting on them. Then, on the benchmark's
// thread, timed by its CPU clock, alternately:
//
// - assign: each kept message goes through the member's delivery hook as
//   the data path would call it (the transport's lock held): prepared,
//   matched against the ready workers, addressed to the chosen worker's
//   inbox and sent, up to the send's return;
// - re-publish: each kept message of the plain listener is given the
//   subject "bench.plain" and sent with zoxqmTransport_Send to one plain
//   listener on another link.
//
// Workers are scripted on a link of their own: each announces a capacity
// of 128 tasks and completes every task at once (TASK_COMPLETED as it
// arrives). Between batches the benchmark waits until every slot came
// back and the plain listener received every re-publish, so each batch
// finds all workers in the ready list and nothing waiting.
//
// - BM_AssignAgainstRepublish/3: three workers of equal weight (they take
//   turns). /1000: 1,000 workers of random weights (seed in the output).
//   Counters: assign_ns and republish_ns, the thread's CPU time a message,
//   and ratio = assign / republish.
// - BM_RefuseAtLimit: the member "bench.full" with a backlog limit of
//   10,000 messages and no worker, its wait queue filled: each kept message
//   is refused (70, OVERFLOW raised and sent); refuse_ns a message, with
//   the re-publish of the same run beside it.
//
// Instructions, which count the same at any load: the timed loops are the
// functions dqbench_assign, dqbench_republish and dqbench_refuse, so
//   valgrind --tool=callgrind --toggle-collect=dqbench_assign
//     --toggle-collect=dqbench_republish --toggle-collect=dqbench_refuse
//     build/default/bench/dq_assign_bench
//   callgrind_annotate --inclusive=yes callgrind.out.<pid> | grep dqbench_
// gives each loop's instructions; the messages each loop took are printed
// at the end ("loops: ...").
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_transport.h"
#include "libqmcm/dq/dq_member.hpp"
#include "tests/support/qmd_fixture.hpp"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr const char* kWork = "bench.work";
constexpr const char* kFullWork = "bench.full.work";
constexpr const char* kPlain = "bench.plain";
constexpr zoxqm_u32 kBatch = 256;
constexpr zoxqm_u32 kCapacity = 128;  // per worker; 3 of them hold a batch
constexpr zoxqm_u32 kPayload = 128;
constexpr zoxqm_u32 kLimit = 10000;

std::int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Polls until `done` holds: the daemon and the other threads move at the
// machine's pace, so there is no deadline short of a minute.
template <typename F>
bool waitFor(F done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Messages kept from a callback, each with a reference of its own.
struct Kept {
  std::mutex mu;
  std::vector<zoxqmMsg> msgs;
  void keep(zoxqmMsg m) {
    _zoxqmMsg_Retain(m);
    std::lock_guard<std::mutex> g(mu);
    msgs.push_back(m);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return msgs.size();
  }
  std::vector<zoxqmMsg> take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<zoxqmMsg> out;
    out.swap(msgs);
    return out;
  }
  ~Kept() {
    for (zoxqmMsg m : msgs) _zoxqmMsg_Release(m);
  }
};

// The member whose delivery hook keeps what it is handed; every other
// member's hook call goes through.
std::atomic<__zoxqmcmTransport*> gKeepFor{nullptr};
Kept* gKeptByHook = nullptr;
_zoxqmcmQDelivery gDelivery = nullptr;

zoxqm_status keepingDelivery(__zoxqmcmTransport* cm, __zoxqmcmPub* pub, zoxqmMsg msg,
                             const _zoxqmcmQRead* read) {
  if (cm == gKeepFor.load() && pub == nullptr) {
    // Kept with its number waiting on it, as the delivery later takes it.
    if (read != nullptr && read->numbered)
      (void)_zoxqmMsg_DeferEnvelopeU32(msg, "dqsn", read->dqsn);
    gKeptByHook->keep(msg);
    return ZOXQM_OK;
  }
  return gDelivery(cm, pub, msg, read);
}

// The record behind a member's id, locked while this lives.
class Locked {
 public:
  explicit Locked(zoxqmcmTransport id) {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_TRUE, 0) == ZOXQM_OK)
      cm_ = static_cast<__zoxqmcmTransport*>(p);
  }
  ~Locked() {
    if (cm_ != nullptr) _zoxqmObjectId_ReleaseEx(cm_, ZOXQM_TRUE);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  __zoxqmcmTransport* get() const { return cm_; }

 private:
  __zoxqmcmTransport* cm_ = nullptr;
};

// Scripted workers on one plain link, each on an inbox of its own; every
// task is completed as it arrives.
class Workers {
 public:
  Workers(zoxqmTransport t, const std::string& queue, int n, unsigned seed) : t_(t), queue_(queue) {
    if (zoxqmQueue_Create(&q_) != ZOXQM_OK) return;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<zoxqm_u32> weights(1, 100);
    inboxes_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      char buf[128];
      zoxqmEvent ev = 0;
      if (zoxqmTransport_CreateInbox(t_, buf, sizeof buf) != ZOXQM_OK) return;
      inboxes_.push_back(buf);
      if (zoxqmEvent_CreateListener(&ev, q_, onTask, t_, inboxes_.back().c_str(), this) != ZOXQM_OK)
        return;
      events_.push_back(ev);
      weights_.push_back(n > 3 ? weights(rng) : 5);
    }
    ok_ = zoxqmDispatcher_Create(&d_, q_) == ZOXQM_OK;
    for (int i = 0; i < n && ok_; ++i) ok_ = sendStatus(i) == ZOXQM_OK;
  }
  ~Workers() {
    for (zoxqmEvent ev : events_) zoxqmEvent_Destroy(ev);
    if (d_ != 0) zoxqmDispatcher_Destroy(d_);
    if (q_ != 0) zoxqmQueue_Destroy(q_);
  }
  bool ok() const { return ok_; }
  size_t size() const { return inboxes_.size(); }
  long completed() const { return completed_.load(); }

 private:
  zoxqm_status sendStatus(int i) {
    zoxqmMsg m = nullptr, subs = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_Create(&subs);
    zoxqmMsg_AddU8Ex(subs, kWork, 1, 0);
    zoxqmMsg_AddU32Ex(m, "max", kCapacity, 0);
    zoxqmMsg_AddU32Ex(m, "weight", weights_[static_cast<size_t>(i)], 0);
    zoxqmMsg_AddMsgEx(m, "cmsubs", subs, 0);
    zoxqmMsg_AddU32Ex(m, "tasks", kCapacity, 0);
    zoxqmMsg_Destroy(subs);
    return send(m, "_QMCMQ.WORKER_STATUS." + queue_, inboxes_[static_cast<size_t>(i)].c_str());
  }

  zoxqm_status send(zoxqmMsg m, const std::string& to, const char* reply) {
    zoxqm_status s = zoxqmMsg_SetSendSubject(m, to.c_str());
    if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(m, reply);
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(t_, m);
    zoxqmMsg_Destroy(m);
    return s;
  }

  // TASK_COMPLETED with the task's "dqsn" and "cmssub": a reliable task
  // has no certified fields, and its slot comes back.
  static void onTask(zoxqmEvent, zoxqmMsg task, void* closure) {
    auto* self = static_cast<Workers*>(closure);
    const char* inbox = nullptr;
    zoxqmMsgField dqsn{}, cmssub{};
    if (zoxqmMsg_GetSendSubject(task, &inbox) != ZOXQM_OK || inbox == nullptr ||
        _zoxqmMsg_GetEnvelopeField(task, "dqsn", &dqsn) != ZOXQM_OK ||
        _zoxqmMsg_GetEnvelopeField(task, "cmssub", &cmssub) != ZOXQM_OK)
      return;
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
    zoxqmMsg_AddU32Ex(m, "dqsn", dqsn.data.u32, 0);
    zoxqmMsg_AddSubjectEx(m, "cmssub", static_cast<const zoxqm_u8*>(cmssub.data.buf), 0);
    if (self->send(m, "_QMCMQ.TASK_COMPLETED." + self->queue_, inbox) == ZOXQM_OK)
      ++self->completed_;
  }

  zoxqmTransport t_;
  std::string queue_;
  zoxqmQueue q_ = 0;
  zoxqmDispatcher d_ = 0;
  std::vector<std::string> inboxes_;
  std::vector<zoxqmEvent> events_;
  std::vector<zoxqm_u32> weights_;
  std::atomic<long> completed_{0};
  bool ok_ = false;
};

void noop(zoxqmcmEvent, zoxqmMsg, void*) {}

void onKept(zoxqmEvent, zoxqmMsg m, void* closure) { static_cast<Kept*>(closure)->keep(m); }

void onCounted(zoxqmEvent, zoxqmMsg, void* closure) { ++*static_cast<std::atomic<long>*>(closure); }

std::atomic<int> gActive{0};
void onActive(zoxqmEvent, zoxqmMsg, void*) { ++gActive; }

// One daemon, a publisher, a member with an active scheduler, the plain
// listener that keeps what it gets and the one the re-publish reaches.
struct Rig {
  qmtest::QmdDaemon qmd{qmtest::QmdDaemon::Settings{{"-no-http"}, {}}, QMD_PROGRAM};
  zoxqmTransport pubT = 0, memberT = 0, plainT = 0, sinkT = 0, workT = 0;
  zoxqmcmTransport member = 0;
  zoxqmcmEvent memberListener = 0;
  zoxqmQueue plainQ = 0, sinkQ = 0;
  zoxqmDispatcher control = 0, plainD = 0, sinkD = 0;
  zoxqmEvent activeEv = 0, warnEv = 0, plainEv = 0, sinkEv = 0;
  Kept byHook, byPlain;
  std::atomic<long> sunk{0}, warnings{0};
  std::vector<char> payload = std::vector<char>(kPayload, 'x');
  bool ok = false;

  // `limit`: the member's backlog limit in messages (0: none).
  Rig(const char* queue, const char* subject, zoxqm_u32 limit) {
    if (!qmd.start() || zoxqm_Open() != ZOXQM_OK) return;
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
    for (zoxqmTransport* t : {&pubT, &memberT, &plainT, &sinkT, &workT})
      if (zoxqmTransport_Create(t, nullptr, nullptr, daemon.c_str()) != ZOXQM_OK) return;
    const std::string active = std::string("_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.") + queue;
    gActive = 0;
    if (zoxqmDispatcher_Create(&control, ZOXQM_DEFAULT_QUEUE) != ZOXQM_OK ||
        zoxqmEvent_CreateListener(&activeEv, ZOXQM_DEFAULT_QUEUE, onActive, memberT, active.c_str(),
                                  nullptr) != ZOXQM_OK ||
        // The queue's warnings (OVERFLOW) heard, as an application would:
        // unheard, each would be written to the standard error.
        zoxqmEvent_CreateListener(&warnEv, ZOXQM_DEFAULT_QUEUE, onCounted, memberT,
                                  "_QM.WARN.QMCM.QUEUE.>", &warnings) != ZOXQM_OK ||
        zoxqmcmTransport_CreateDistributedQueueEx(&member, memberT, queue, 1, 0, 10, 0.2, 1) !=
            ZOXQM_OK)
      return;
    if (limit > 0 && zoxqmcmTransport_SetTaskBacklogLimit(member, 0, limit) != ZOXQM_OK) return;
    {
      Locked cm(member);
      if (cm.get() == nullptr) return;
      gDelivery = cm.get()->qDelivery;
      cm.get()->qDelivery = keepingDelivery;
    }
    gKeptByHook = &byHook;
    if (zoxqmcmEvent_CreateListener(&memberListener, ZOXQM_DEFAULT_QUEUE, noop, member, subject,
                                    nullptr) != ZOXQM_OK ||
        zoxqmQueue_Create(&plainQ) != ZOXQM_OK || zoxqmQueue_Create(&sinkQ) != ZOXQM_OK ||
        zoxqmEvent_CreateListener(&plainEv, plainQ, onKept, plainT, subject, &byPlain) !=
            ZOXQM_OK ||
        zoxqmEvent_CreateListener(&sinkEv, sinkQ, onCounted, sinkT, kPlain, &sunk) != ZOXQM_OK ||
        zoxqmDispatcher_Create(&plainD, plainQ) != ZOXQM_OK ||
        zoxqmDispatcher_Create(&sinkD, sinkQ) != ZOXQM_OK)
      return;
    ok = waitFor([] { return gActive.load() > 0; }) && flushed(subject);
  }

  ~Rig() {
    gKeepFor = nullptr;
    for (zoxqmEvent ev : {activeEv, warnEv, plainEv, sinkEv})
      if (ev != 0) zoxqmEvent_Destroy(ev);
    if (memberListener != 0) zoxqmcmEvent_DestroyEx(memberListener, ZOXQM_FALSE, nullptr);
    if (member != 0) zoxqmcmTransport_Destroy(member);
    for (zoxqmDispatcher d : {control, plainD, sinkD})
      if (d != 0) zoxqmDispatcher_Destroy(d);
    for (zoxqmQueue q : {plainQ, sinkQ})
      if (q != 0) zoxqmQueue_Destroy(q);
    for (zoxqmTransport t : {pubT, memberT, plainT, sinkT, workT})
      if (t != 0) zoxqmTransport_Destroy(t);
    zoxqm_Close();
    qmd.stop();
  }

  zoxqm_status publish(const char* subject, zoxqm_u32 n) {
    for (zoxqm_u32 i = 0; i < n; ++i) {
      zoxqmMsg m = nullptr;
      zoxqm_status s = zoxqmMsg_Create(&m);
      if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, subject);
      if (s == ZOXQM_OK)
        s = zoxqmMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zoxqm_u32>(payload.size()), 0);
      if (s == ZOXQM_OK) s = zoxqmTransport_Send(pubT, m);
      zoxqmMsg_Destroy(m);
      if (s != ZOXQM_OK) return s;
    }
    return ZOXQM_OK;
  }

  // The listeners reached: a message sent now gets to both parties (the
  // scheduler's listener opens once it is active). What is kept of it is
  // dropped.
  bool flushed(const char* subject) {
    gKeepFor = nullptr;
    const bool reached = waitFor([&] {
      const bool sent = publish(subject, 1) == ZOXQM_OK;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return sent && byPlain.size() > 0 && unassigned() > 0;
    });
    // Through the hook it went to the wait queue (no worker yet): dropped
    // with the scheduler's wait queue.
    {
      Locked cm(member);
      if (cm.get() != nullptr && cm.get()->cmq->schedId != nullptr)
        _zoxqmcmqScheduler_ClearActive(cm.get()->cmq->schedId);
    }
    for (zoxqmMsg m : byPlain.take()) _zoxqmMsg_Release(m);
    return reached;
  }

  zoxqm_u32 unassigned() {
    zoxqm_u32 n = 0;
    (void)zoxqmcmTransport_GetUnassignedMessageCount(member, &n);
    return n;
  }

  // From now on the member's hook keeps what it is handed.
  bool keepAll() {
    Locked cm(member);
    gKeepFor = cm.get();
    return cm.get() != nullptr;
  }
  // A batch of n published messages kept by both parties.
  bool received(const char* subject, zoxqm_u32 n) {
    if (publish(subject, n) != ZOXQM_OK) return false;
    return waitFor([&] { return byHook.size() >= n && byPlain.size() >= n; });
  }
};

}  // namespace

// The timed loops, apart so that callgrind can count each.
extern "C" {

__attribute__((noinline)) zoxqm_u32 dqbench_assign(__zoxqmcmTransport* cm, zoxqmMsg* msgs,
                                                   zoxqm_u32 n) {
  zoxqm_u32 failed = 0;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (gDelivery(cm, nullptr, msgs[i], nullptr) != ZOXQM_OK) ++failed;
  return failed;
}

__attribute__((noinline)) zoxqm_u32 dqbench_refuse(__zoxqmcmTransport* cm, zoxqmMsg* msgs,
                                                   zoxqm_u32 n) {
  zoxqm_u32 refused = 0;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (gDelivery(cm, nullptr, msgs[i], nullptr) == ZOXQM_INSUFFICIENT_BUFFER) ++refused;
  return refused;
}

__attribute__((noinline)) zoxqm_u32 dqbench_republish(zoxqmTransport t, zoxqmMsg* msgs,
                                                      zoxqm_u32 n) {
  zoxqm_u32 failed = 0;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (zoxqmMsg_SetSendSubject(msgs[i], kPlain) != ZOXQM_OK ||
        zoxqmTransport_Send(t, msgs[i]) != ZOXQM_OK)
      ++failed;
  return failed;
}

}  // extern "C"

namespace {

long gLoopMsgs[3] = {};  // assign, republish, refuse

void releaseAll(std::vector<zoxqmMsg>& msgs) {
  for (zoxqmMsg m : msgs) _zoxqmMsg_Release(m);
  msgs.clear();
}

// The re-publish of one kept batch, timed; the sink's count reached
// after.
bool republishBatch(Rig& rig, double* ns, long* count) {
  std::vector<zoxqmMsg> msgs = rig.byPlain.take();
  const long want = rig.sunk.load() + static_cast<long>(msgs.size());
  const std::int64_t t0 = threadCpuNs();
  const zoxqm_u32 failed =
      dqbench_republish(rig.plainT, msgs.data(), static_cast<zoxqm_u32>(msgs.size()));
  *ns += static_cast<double>(threadCpuNs() - t0);
  gLoopMsgs[1] += static_cast<long>(msgs.size());
  *count += static_cast<long>(msgs.size());
  releaseAll(msgs);
  return failed == 0 && waitFor([&] { return rig.sunk.load() >= want; });
}

// Every worker's slots back, nothing waiting.
bool allReady(Rig& rig, size_t workers) {
  return waitFor([&] {
    Locked cm(rig.member);
    if (cm.get() == nullptr || cm.get()->cmq->schedId == nullptr) return false;
    _zoxqmcmqSchedulerRec* s = cm.get()->cmq->schedId;
    if (s->readyQ.size() != workers || !s->wait.empty()) return false;
    for (_zoxqmcmqMember m : s->readyQ)
      if (m->tasks != static_cast<zoxqm_i32>(m->maxTasks)) return false;
    return true;
  });
}

void BM_AssignAgainstRepublish(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const unsigned seed = 20261217;
  Rig rig("bench.q", kWork, 0);
  if (!rig.ok) {
    state.SkipWithError("rig");
    return;
  }
  Workers workers(rig.workT, "bench.q", n, seed);
  if (!workers.ok() || !allReady(rig, workers.size()) || !rig.keepAll()) {
    state.SkipWithError("workers");
    return;
  }
  double assignNs = 0, republishNs = 0;
  long msgs = 0, republished = 0, iteration = 0;
  for (auto _ : state) {
    if (!rig.received(kWork, kBatch)) {
      state.SkipWithError("batch not received");
      break;
    }
    const bool republishFirst = (iteration++ % 2) == 1;
    if (republishFirst && !republishBatch(rig, &republishNs, &republished)) {
      state.SkipWithError("re-publish");
      break;
    }
    std::vector<zoxqmMsg> kept = rig.byHook.take();
    zoxqm_u32 failed = 0;
    {
      Locked cm(rig.member);
      const std::int64_t t0 = threadCpuNs();
      failed = dqbench_assign(cm.get(), kept.data(), static_cast<zoxqm_u32>(kept.size()));
      const double spent = static_cast<double>(threadCpuNs() - t0);
      assignNs += spent;
      state.SetIterationTime(spent / 1e9);
    }
    gLoopMsgs[0] += static_cast<long>(kept.size());
    msgs += static_cast<long>(kept.size());
    releaseAll(kept);
    if (failed != 0) {
      state.SkipWithError("assign");
      break;
    }
    if (!republishFirst && !republishBatch(rig, &republishNs, &republished)) {
      state.SkipWithError("re-publish");
      break;
    }
    if (!allReady(rig, workers.size())) {
      state.SkipWithError("slots did not come back");
      break;
    }
  }
  if (msgs > 0 && republished > 0) {
    state.counters["assign_ns"] = assignNs / static_cast<double>(msgs);
    state.counters["republish_ns"] = republishNs / static_cast<double>(republished);
    state.counters["ratio"] = state.counters["assign_ns"] / state.counters["republish_ns"];
  }
  state.counters["seed"] = seed;
  state.SetItemsProcessed(msgs);
}
BENCHMARK(BM_AssignAgainstRepublish)->Arg(3)->Arg(1000)->Iterations(40)->UseManualTime();

void BM_RefuseAtLimit(benchmark::State& state) {
  Rig rig("bench.full", kFullWork, kLimit);
  if (!rig.ok) {
    state.SkipWithError("rig");
    return;
  }
  // The wait queue filled to its limit through the member's data path.
  if (rig.publish(kFullWork, kLimit) != ZOXQM_OK ||
      !waitFor([&] { return rig.unassigned() >= kLimit && rig.byPlain.size() >= kLimit; })) {
    state.SkipWithError("fill");
    return;
  }
  std::vector<zoxqmMsg> filled = rig.byPlain.take();
  releaseAll(filled);
  if (!rig.keepAll()) {
    state.SkipWithError("member");
    return;
  }
  double refuseNs = 0, republishNs = 0;
  long msgs = 0, republished = 0, iteration = 0;
  for (auto _ : state) {
    if (!rig.received(kFullWork, kBatch)) {
      state.SkipWithError("batch not received");
      break;
    }
    const bool republishFirst = (iteration++ % 2) == 1;
    if (republishFirst && !republishBatch(rig, &republishNs, &republished)) {
      state.SkipWithError("re-publish");
      break;
    }
    std::vector<zoxqmMsg> kept = rig.byHook.take();
    zoxqm_u32 refused = 0;
    {
      Locked cm(rig.member);
      const std::int64_t t0 = threadCpuNs();
      refused = dqbench_refuse(cm.get(), kept.data(), static_cast<zoxqm_u32>(kept.size()));
      const double spent = static_cast<double>(threadCpuNs() - t0);
      refuseNs += spent;
      state.SetIterationTime(spent / 1e9);
    }
    gLoopMsgs[2] += static_cast<long>(kept.size());
    msgs += static_cast<long>(kept.size());
    const bool allRefused = refused == kept.size();
    releaseAll(kept);
    if (!allRefused || rig.unassigned() != kLimit) {
      state.SkipWithError("not refused at the limit");
      break;
    }
    if (!republishFirst && !republishBatch(rig, &republishNs, &republished)) {
      state.SkipWithError("re-publish");
      break;
    }
  }
  if (msgs > 0 && republished > 0) {
    state.counters["refuse_ns"] = refuseNs / static_cast<double>(msgs);
    state.counters["republish_ns"] = republishNs / static_cast<double>(republished);
    state.counters["ratio"] = state.counters["refuse_ns"] / state.counters["republish_ns"];
  }
  state.SetItemsProcessed(msgs);
}
BENCHMARK(BM_RefuseAtLimit)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("loops: dqbench_assign %ld, dqbench_republish %ld, dqbench_refuse %ld messages\n",
              gLoopMsgs[0], gLoopMsgs[1], gLoopMsgs[2]);
  return 0;
}
