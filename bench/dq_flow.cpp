// Messages through a distributed queue on one qmd, from a publisher to
// three workers whose callbacks do nothing (bench/dq_compare.sh runs it
// beside NATS queue groups and a JetStream work queue):
//
//   dq_flow certified|reliable|relay N SIZE DAEMON [CAPACITY]
//
// One process holds a scheduler member (capacity 0), three workers of
// CAPACITY (default 32) tasks each and the publisher, each on its own link
// to the daemon, every worker dispatched by a thread of its own. certified:
// a certified publisher that registered the queue's name before the first
// message; each message is acknowledged to it only once a worker
// completed it. reliable: zoxqmTransport_Send, the scheduler still giving
// each message to one worker. relay: no queue, the yardstick of the
// scheduler's hop: a plain listener in place of the scheduler re-publishes
// each message to one of three plain listeners in place of the workers,
// in turns (a subject each), with zoxqmTransport_Send; the same links,
// queues and dispatchers. Messages carry one opaque field of SIZE
// bytes (at least 16): the send time and the message's number. After 200
// warm-up messages the rate is N / (the N-th completion - the first send)
// (the queue's depth shows in the send-to-callback time then). Latency is
// measured apart: 2,000 more messages, each sent once the one before ran,
// send to callback (p50, p99). Every message of the rate run must run
// once: a run that loses one or runs one twice exits 1. The scheduler's
// CPU is not apart (one process): the process's CPU per task is printed.
// QM_DQ_FLOW_PACED=0 leaves the paced messages out (their figures print
// 0), so that counters of the whole process see the rate run alone.
//
// With QM_DQ_FLOW_WARM set, N untimed messages go through before the rate
// run: the flood outruns the workers, and the scheduler's backlog of up to
// N messages takes memory the process never touched before (a first touch
// of a page is the dearest step on a virtual machine); warm, the timed
// flood reuses it, as a process that carried such a backlog before would.
//
// Prints one line:
//   dq-<case> size=SIZE n=N msgs_per_s=... lat_us_p50=... p99=...
//     cpu_us_per_task=...
//
// Split in two processes (bench/java_dq_bench.sh puts Java workers beside
// these C ones):
//
//   dq_flow workers N SIZE DAEMON [CAPACITY]
//     the three workers alone: "ready" once they exist, "warm" after the
//     200 warm-up messages, then, when the N tasks ran, each once,
//     "c-dq-work size=SIZE n=N msgs_per_s=..." (N / (the N-th completion -
//     task 1's send time, read from the message)).
//   dq_flow source certified|reliable N SIZE DAEMON GOFILE
//     the scheduler and the publisher: the 200 warm-up messages once the
//     scheduler is active, the N tasks once GOFILE exists, then waits to
//     be killed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

constexpr const char* kQueue = "bench.q";
constexpr const char* kSubject = "bench.q.jobs";
constexpr std::uint64_t kWarm = 200;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  std::uint64_t n = 0;
  std::vector<std::atomic<std::uint8_t>> seen;  // per number: times run
  std::atomic<std::uint64_t> warmDone{0}, done{0};
  std::atomic<std::int64_t> end{0};
  std::atomic<std::int64_t> firstSent{0};  // task 1's send time
  // Latency apart: numbers above n, each sent once the one before ran.
  std::vector<std::int64_t> paced;
  std::atomic<std::uint64_t> pacedDone{0};

  void take(zoxqmMsg m) {
    const void* bytes = nullptr;
    zoxqm_u32 size = 0;
    if (zoxqmMsg_GetOpaqueEx(m, "p", &bytes, &size, 0) != ZOXQM_OK || size < 16) return;
    std::int64_t sent = 0;
    std::uint64_t seq = 0;
    memcpy(&sent, bytes, 8);
    memcpy(&seq, static_cast<const char*>(bytes) + 8, 8);
    if (seq == 0) {
      ++warmDone;
      return;
    }
    const std::int64_t now = nowNs();
    if (seq > n) {
      const std::uint64_t at = seq - n - 1;
      if (at < paced.size()) paced[at] = now - sent;
      ++pacedDone;
      return;
    }
    if (seq == 1) firstSent = sent;
    seen[seq - 1].fetch_add(1);
    if (done.fetch_add(1) + 1 == n) end = now;
  }
};

void onTask(zoxqmcmEvent, zoxqmMsg m, void* c) { static_cast<Run*>(c)->take(m); }
void onSchedulerTask(zoxqmcmEvent, zoxqmMsg, void*) {}
void onRelayed(zoxqmEvent, zoxqmMsg m, void* c) { static_cast<Run*>(c)->take(m); }

const char* const kRelayTo[3] = {"bench.q.w0", "bench.q.w1", "bench.q.w2"};
struct Relay {
  zoxqmTransport t = 0;
  unsigned next = 0;  // the relay's one dispatcher thread alone counts
  std::atomic<zoxqm_u64> failed{0};
};
// The plain re-publish: the message goes on under the next worker's
// subject.
void onRelay(zoxqmEvent, zoxqmMsg m, void* c) {
  auto* r = static_cast<Relay*>(c);
  const char* to = kRelayTo[r->next++ % 3];
  if (zoxqmMsg_SetSendSubject(m, to) != ZOXQM_OK || zoxqmTransport_Send(r->t, m) != ZOXQM_OK)
    ++r->failed;
}

std::atomic<bool> gActive{false};
void onActive(zoxqmEvent, zoxqmMsg, void*) { gActive = true; }

int fail(const char* what, zoxqm_status s) {
  fprintf(stderr, "%s: %s\n", what, zoxqmStatus_GetText(s));
  return 1;
}

bool waitUntil(const std::atomic<bool>& flag, double seconds) {
  const std::int64_t until = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
  while (!flag && nowNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return flag;
}

// The three workers of CAPACITY tasks, each on its own link and thread.
zoxqm_status makeWorkers(const char* daemon, zoxqm_u32 capacity, Run* run) {
  for (int i = 0; i < 3; ++i) {
    zoxqmTransport t = 0;
    zoxqmcmTransport w = 0;
    zoxqmQueue q = 0;
    zoxqmcmEvent l = 0;
    zoxqmDispatcher d = 0;
    zoxqm_status s = ZOXQM_OK;
    if ((s = zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon)) != ZOXQM_OK ||
        (s = zoxqmQueue_Create(&q)) != ZOXQM_OK ||
        (s = zoxqmcmTransport_CreateDistributedQueueEx(&w, t, kQueue, 1, capacity, 0, 0.2, 1)) !=
            ZOXQM_OK ||
        (s = zoxqmcmEvent_CreateListener(&l, q, onTask, w, kSubject, run)) != ZOXQM_OK ||
        (s = zoxqmDispatcher_Create(&d, q)) != ZOXQM_OK)
      return s;
  }
  return ZOXQM_OK;
}

// A scheduler member of capacity 0; returns once it is active.
zoxqm_status makeScheduler(const char* daemon) {
  zoxqmTransport t = 0;
  zoxqmcmTransport sched = 0;
  zoxqmEvent active = 0;
  zoxqmDispatcher control = 0;
  zoxqmcmEvent l = 0;
  const std::string activeSubject = std::string("_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.") + kQueue;
  zoxqm_status s = ZOXQM_OK;
  if ((s = zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon)) != ZOXQM_OK ||
      (s = zoxqmEvent_CreateListener(&active, ZOXQM_DEFAULT_QUEUE, onActive, t,
                                     activeSubject.c_str(), nullptr)) != ZOXQM_OK ||
      (s = zoxqmDispatcher_Create(&control, ZOXQM_DEFAULT_QUEUE)) != ZOXQM_OK ||
      (s = zoxqmcmTransport_CreateDistributedQueueEx(&sched, t, kQueue, 1, 0, 10, 0.2, 1)) !=
          ZOXQM_OK ||
      (s = zoxqmcmEvent_CreateListener(&l, ZOXQM_DEFAULT_QUEUE, onSchedulerTask, sched, kSubject,
                                       nullptr)) != ZOXQM_OK)
    return s;
  return waitUntil(gActive, 60) ? ZOXQM_OK : ZOXQM_TIMEOUT;
}

// One task: an opaque field "p" of the payload's size, its send time and
// number first.
zoxqm_status sendTask(std::vector<char>& payload, std::uint64_t seq, bool certified,
                      zoxqmcmTransport pub, zoxqmTransport pubT) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st != ZOXQM_OK) return st;
  const std::int64_t sent = nowNs();
  memcpy(payload.data(), &sent, 8);
  memcpy(payload.data() + 8, &seq, 8);
  st = zoxqmMsg_SetSendSubject(m, kSubject);
  if (st == ZOXQM_OK)
    st = zoxqmMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zoxqm_u32>(payload.size()), 0);
  if (st == ZOXQM_OK) st = certified ? zoxqmcmTransport_Send(pub, m) : zoxqmTransport_Send(pubT, m);
  zoxqmMsg_Destroy(m);
  return st;
}

int mainWorkers(int argc, char** argv) {
  Run run;
  run.n = strtoull(argv[2], nullptr, 10);
  const size_t size = std::max<size_t>(16, strtoul(argv[3], nullptr, 10));
  const zoxqm_u32 capacity = argc == 6 ? static_cast<zoxqm_u32>(strtoul(argv[5], nullptr, 10)) : 32;
  if (run.n == 0 || capacity == 0) return fail("N and CAPACITY", ZOXQM_INVALID_ARG);
  run.seen = std::vector<std::atomic<std::uint8_t>>(run.n);
  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) return fail("zoxqm_Open", s);
  if ((s = makeWorkers(argv[4], capacity, &run)) != ZOXQM_OK) return fail("workers", s);
  printf("ready\n");
  fflush(stdout);
  while (run.warmDone < kWarm) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  printf("warm\n");
  fflush(stdout);
  const std::int64_t until = nowNs() + 600'000'000'000;
  while (run.done < run.n && nowNs() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (run.done < run.n) return fail("tasks", ZOXQM_TIMEOUT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::uint64_t i = 0; i < run.n; ++i)
    if (run.seen[i] != 1) {
      fprintf(stderr, "message %llu ran %u times\n", static_cast<unsigned long long>(i + 1),
              static_cast<unsigned>(run.seen[i]));
      return 1;
    }
  const double secs = static_cast<double>(run.end - run.firstSent) / 1e9;
  printf("c-dq-work size=%zu n=%llu msgs_per_s=%.0f\n", size,
         static_cast<unsigned long long>(run.n), static_cast<double>(run.n) / secs);
  fflush(stdout);
  _exit(0);
}

int mainSource(char** argv) {
  const bool certified = strcmp(argv[2], "certified") == 0;
  const std::uint64_t n = strtoull(argv[3], nullptr, 10);
  std::vector<char> payload(std::max<size_t>(16, strtoul(argv[4], nullptr, 10)), 'x');
  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) return fail("zoxqm_Open", s);
  zoxqmTransport pubT = 0;
  zoxqmcmTransport pub = 0;
  if ((s = makeScheduler(argv[5])) != ZOXQM_OK) return fail("scheduler", s);
  if ((s = zoxqmTransport_Create(&pubT, "7600", "127.0.0.1", argv[5])) != ZOXQM_OK)
    return fail("publisher", s);
  if (certified && ((s = zoxqmcmTransport_Create(&pub, pubT, "bench.q.pub", ZOXQM_FALSE, nullptr,
                                                 ZOXQM_FALSE, nullptr)) != ZOXQM_OK ||
                    (s = zoxqmcmTransport_AddListener(pub, kQueue, kSubject)) != ZOXQM_OK))
    return fail("publisher", s);
  for (std::uint64_t i = 0; i < kWarm; ++i)
    if ((s = sendTask(payload, 0, certified, pub, pubT)) != ZOXQM_OK) return fail("send", s);
  while (access(argv[6], F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (std::uint64_t seq = 1; seq <= n; ++seq)
    if ((s = sendTask(payload, seq, certified, pub, pubT)) != ZOXQM_OK) return fail("send", s);
  // The scheduler and the certified publisher stay until the workers are done.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && argc <= 6 && strcmp(argv[1], "workers") == 0) return mainWorkers(argc, argv);
  if (argc == 7 && strcmp(argv[1], "source") == 0 &&
      (strcmp(argv[2], "certified") == 0 || strcmp(argv[2], "reliable") == 0))
    return mainSource(argv);
  if ((argc != 5 && argc != 6) ||
      (strcmp(argv[1], "certified") != 0 && strcmp(argv[1], "reliable") != 0 &&
       strcmp(argv[1], "relay") != 0)) {
    fprintf(stderr, "usage: %s certified|reliable|relay N SIZE DAEMON [CAPACITY]\n", argv[0]);
    return 2;
  }
  const bool certified = strcmp(argv[1], "certified") == 0;
  const bool relay = strcmp(argv[1], "relay") == 0;
  Run run;
  run.n = strtoull(argv[2], nullptr, 10);
  const size_t size = std::max<size_t>(16, strtoul(argv[3], nullptr, 10));
  const zoxqm_u32 capacity = argc == 6 ? static_cast<zoxqm_u32>(strtoul(argv[5], nullptr, 10)) : 32;
  if (run.n == 0 || capacity == 0) {
    fprintf(stderr, "N and CAPACITY must be above 0\n");
    return 2;
  }
  run.seen = std::vector<std::atomic<std::uint8_t>>(run.n);
  std::vector<char> payload(size, 'x');

  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) return fail("zoxqm_Open", s);
  zoxqmTransport schedT = 0, pubT = 0, workT[3] = {};
  zoxqmcmTransport sched = 0, pub = 0, work[3] = {};
  zoxqmQueue q[3] = {};
  zoxqmDispatcher d[3] = {}, control = 0;
  zoxqmEvent active = 0, relayListener = 0, plain[3] = {};
  zoxqmcmEvent schedListener = 0, listener[3] = {};
  Relay relayer;
  if ((s = zoxqmTransport_Create(&schedT, "7600", "127.0.0.1", argv[4])) != ZOXQM_OK ||
      (s = zoxqmTransport_Create(&pubT, "7600", "127.0.0.1", argv[4])) != ZOXQM_OK)
    return fail("transports", s);
  if (relay) {
    relayer.t = schedT;
    if ((s = zoxqmDispatcher_Create(&control, ZOXQM_DEFAULT_QUEUE)) != ZOXQM_OK ||
        (s = zoxqmEvent_CreateListener(&relayListener, ZOXQM_DEFAULT_QUEUE, onRelay, schedT,
                                       kSubject, &relayer)) != ZOXQM_OK)
      return fail("relay", s);
    for (int i = 0; i < 3; ++i) {
      if ((s = zoxqmTransport_Create(&workT[i], "7600", "127.0.0.1", argv[4])) != ZOXQM_OK ||
          (s = zoxqmQueue_Create(&q[i])) != ZOXQM_OK ||
          (s = zoxqmEvent_CreateListener(&plain[i], q[i], onRelayed, workT[i], kRelayTo[i],
                                         &run)) != ZOXQM_OK ||
          (s = zoxqmDispatcher_Create(&d[i], q[i])) != ZOXQM_OK)
        return fail("relay listener", s);
    }
  }
  const std::string activeSubject = std::string("_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.") + kQueue;
  if (relay) {
    // no queue
  } else if ((s = zoxqmEvent_CreateListener(&active, ZOXQM_DEFAULT_QUEUE, onActive, schedT,
                                            activeSubject.c_str(), nullptr)) != ZOXQM_OK ||
             (s = zoxqmDispatcher_Create(&control, ZOXQM_DEFAULT_QUEUE)) != ZOXQM_OK ||
             (s = zoxqmcmTransport_CreateDistributedQueueEx(&sched, schedT, kQueue, 1, 0, 10, 0.2,
                                                            1)) != ZOXQM_OK ||
             (s = zoxqmcmEvent_CreateListener(&schedListener, ZOXQM_DEFAULT_QUEUE, onSchedulerTask,
                                              sched, kSubject, nullptr)) != ZOXQM_OK)
    return fail("scheduler", s);
  if (!relay && !waitUntil(gActive, 60)) return fail("election", ZOXQM_TIMEOUT);
  for (int i = 0; i < 3 && !relay; ++i) {
    if ((s = zoxqmTransport_Create(&workT[i], "7600", "127.0.0.1", argv[4])) != ZOXQM_OK ||
        (s = zoxqmQueue_Create(&q[i])) != ZOXQM_OK ||
        (s = zoxqmcmTransport_CreateDistributedQueueEx(&work[i], workT[i], kQueue, 1, capacity, 0,
                                                       0.2, 1)) != ZOXQM_OK ||
        (s = zoxqmcmEvent_CreateListener(&listener[i], q[i], onTask, work[i], kSubject, &run)) !=
            ZOXQM_OK ||
        (s = zoxqmDispatcher_Create(&d[i], q[i])) != ZOXQM_OK)
      return fail("worker", s);
  }
  if (certified) {
    if ((s = zoxqmcmTransport_Create(&pub, pubT, "bench.q.pub", ZOXQM_FALSE, nullptr, ZOXQM_FALSE,
                                     nullptr)) != ZOXQM_OK ||
        (s = zoxqmcmTransport_AddListener(pub, kQueue, kSubject)) != ZOXQM_OK)
      return fail("publisher", s);
  }
  auto send = [&](std::uint64_t seq) {
    zoxqmMsg m = nullptr;
    zoxqm_status st = zoxqmMsg_Create(&m);
    if (st != ZOXQM_OK) return st;
    const std::int64_t sent = nowNs();
    memcpy(payload.data(), &sent, 8);
    memcpy(payload.data() + 8, &seq, 8);
    st = zoxqmMsg_SetSendSubject(m, kSubject);
    if (st == ZOXQM_OK)
      st = zoxqmMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zoxqm_u32>(payload.size()), 0);
    if (st == ZOXQM_OK)
      st = certified ? zoxqmcmTransport_Send(pub, m) : zoxqmTransport_Send(pubT, m);
    zoxqmMsg_Destroy(m);
    return st;
  };
  // Warm-up: the workers known to the scheduler, the publisher registered
  // (the relay's listeners in force at the daemon).
  for (std::uint64_t i = 0; i < kWarm; ++i)
    if ((s = send(0)) != ZOXQM_OK) return fail("send", s);
  for (int i = 0; i < 6000 && run.warmDone < kWarm; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (run.warmDone < kWarm) return fail("warm-up", ZOXQM_TIMEOUT);
  if (getenv("QM_DQ_FLOW_WARM") != nullptr) {
    // A backlog as large as the rate run's, untimed: the memory it takes
    // is the process's already when the timed flood comes.
    for (std::uint64_t i = 0; i < run.n; ++i)
      if ((s = send(0)) != ZOXQM_OK) return fail("send", s);
    for (int i = 0; i < 60000 && run.warmDone < kWarm + run.n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (run.warmDone < kWarm + run.n) return fail("warm flood", ZOXQM_TIMEOUT);
  }

  const double cpu0 = cpuSeconds();
  const std::int64_t start = nowNs();
  for (std::uint64_t seq = 1; seq <= run.n; ++seq)
    if ((s = send(seq)) != ZOXQM_OK) return fail("send", s);
  const std::int64_t until = nowNs() + 600'000'000'000;
  while (run.done < run.n && nowNs() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double cpu = cpuSeconds() - cpu0;
  if (relayer.failed > 0) return fail("relay send", ZOXQM_DELIVERY_FAILED);
  if (run.done < run.n) {
    fprintf(stderr, "only %llu of %llu processed\n", static_cast<unsigned long long>(run.done),
            static_cast<unsigned long long>(run.n));
    return 1;
  }
  // Late duplicates would show after the last completion: a moment more.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (std::uint64_t i = 0; i < run.n; ++i)
    if (run.seen[i] != 1) {
      fprintf(stderr, "message %llu ran %u times\n", static_cast<unsigned long long>(i + 1),
              static_cast<unsigned>(run.seen[i]));
      return 1;
    }
  // QM_DQ_FLOW_PACED=0 leaves the paced run out (p50 and p99 print 0):
  // counters taken over the whole process then see the flood alone.
  const char* pacedEnv = getenv("QM_DQ_FLOW_PACED");
  const std::uint64_t kPaced = pacedEnv != nullptr && strcmp(pacedEnv, "0") == 0 ? 0 : 2000;
  run.paced.assign(kPaced, 0);
  for (std::uint64_t i = 1; i <= kPaced; ++i) {
    if ((s = send(run.n + i)) != ZOXQM_OK) return fail("send", s);
    const std::int64_t limit = nowNs() + 10'000'000'000;
    while (run.pacedDone < i && nowNs() < limit) std::this_thread::yield();
    if (run.pacedDone < i) return fail("paced run", ZOXQM_TIMEOUT);
  }
  std::sort(run.paced.begin(), run.paced.end());
  const double secs = static_cast<double>(run.end - start) / 1e9;
  printf("dq-%s size=%zu n=%llu msgs_per_s=%.0f lat_us_p50=%.1f p99=%.1f cpu_us_per_task=%.1f\n",
         argv[1], size, static_cast<unsigned long long>(run.n), static_cast<double>(run.n) / secs,
         kPaced > 0 ? static_cast<double>(run.paced[kPaced / 2]) / 1e3 : 0.0,
         kPaced > 0 ? static_cast<double>(run.paced[(kPaced * 99) / 100]) / 1e3 : 0.0,
         cpu * 1e6 / static_cast<double>(run.n));
  fflush(stdout);
  // The members' leaving handshakes would only add seconds: the daemon
  // sees the sessions end.
  _exit(0);
}
