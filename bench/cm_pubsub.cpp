// Certified publish -> qmd -> certified listener against the same program's
// plain publish -> qmd -> listener, end to end through one daemon, in the
// shape of bench/qm_pubsub (bench/cm_compare.sh runs the two alternately):
//
//   cm_pubsub certified N SIZE DAEMON   a certified publisher and a
//                                       certified listener (automatic
//                                       confirmation) registered before
//                                       the first message
//   cm_pubsub ledger N SIZE DAEMON      the certified case with the
//                                       publisher's ledger in a file
//                                       (without sync) in $TMPDIR or
//                                       /var/tmp, removed at the end
//   cm_pubsub plain N SIZE DAEMON       zoxqmTransport_Send to a plain
//                                       listener
//   cm_pubsub sink N SIZE DAEMON        only the certified listener, in a
//                                       process of its own: "ready" once
//                                       the daemon has its subscription,
//                                       then the rate of N messages from
//                                       another process's publisher (the
//                                       first one's send time to the N-th's
//                                       arrival, one monotonic clock)
//   cm_pubsub source N SIZE DAEMON      only the certified publisher, for
//                                       the sink: N messages, then it waits
//                                       until the sink confirmed them all
//                                       (these two on the default service,
//                                       as the Java side of
//                                       bench/java_cm_bench.sh)
//   cm_pubsub held N SIZE DAEMON        only the certified publisher,
//                                       holding N messages for a listener
//                                       that never confirms, in a process
//                                       of its own (pools still empty):
//                                       the stored bytes per message (the
//                                       review's total_size / total_msgs)
//                                       and the growth of the resident set
//                                       per message
//   cm_pubsub destroy N SIZE DAEMON     N certified transports made and
//                                       destroyed with a completion, each
//                                       timed from the call to its
//                                       completion: "cm-destroy n=
//                                       us_p50= p99=" (SIZE unused)
//
// The publisher and the listener are two transports of this process, each
// with its own link to the daemon, the listener dispatched by a thread of
// its own. Messages carry one opaque field of SIZE bytes (at least 16): the
// send time and the message's number. The rate is N / (arrival of the N-th
// message - the first send). Latency is then measured apart: 2,000 more
// messages, each sent once the one before arrived, send to callback (p50,
// p99). The listener checks that all N came once and in order; a run that
// loses or reorders one exits 1. What a held message costs is the held
// case's: after a stream the pools keep the chunks the backlog took, and
// messages held then grow the resident set by anything from nothing to a
// fresh chunk's worth.
//
// Prints one line:
//   cm-<case> size=SIZE n=N e2e_msgs_per_s=... send_msgs_per_s=... lat_us_p50=... p99=...
// (send_msgs_per_s: N / the time the sending loop took).
//   cm-held size=SIZE n=N stored_bytes_per_msg=... rss_bytes_per_msg=...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

constexpr const char* kSubject = "bench.cm";
constexpr const char* kHeld = "bench.cm.held";

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Run {
  std::uint64_t n = 0;
  std::uint64_t expected = 1;
  std::atomic<bool> warm{false};
  std::atomic<bool> done{false};
  std::atomic<bool> broken{false};
  std::atomic<std::uint64_t> last{0};
  std::int64_t end = 0;
  std::int64_t firstSent = 0;  // message 1's send time
  std::vector<std::int64_t> latency;

  void take(zoxqmMsg m) {
    const void* bytes = nullptr;
    zoxqm_u32 size = 0;
    if (zoxqmMsg_GetOpaqueEx(m, "p", &bytes, &size, 0) != ZOXQM_OK || size < 16) {
      broken = true;
      return;
    }
    std::int64_t sent = 0;
    std::uint64_t seq = 0;
    memcpy(&sent, bytes, 8);
    memcpy(&seq, static_cast<const char*>(bytes) + 8, 8);
    if (seq == 0) {  // warm-up
      warm = true;
      return;
    }
    const std::int64_t now = nowNs();
    if (seq == 1) firstSent = sent;
    if (seq != expected) broken = true;
    expected = seq + 1;
    latency.push_back(now - sent);
    last.store(seq, std::memory_order_release);
    if (seq == n) {
      end = now;
      done = true;
    }
  }
};

void onCertified(zoxqmcmEvent, zoxqmMsg m, void* c) { static_cast<Run*>(c)->take(m); }
void onPlain(zoxqmEvent, zoxqmMsg m, void* c) { static_cast<Run*>(c)->take(m); }

zoxqmMsg message(const char* subject, std::uint64_t seq, std::vector<char>& payload) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  const std::int64_t sent = nowNs();
  memcpy(payload.data(), &sent, 8);
  memcpy(payload.data() + 8, &seq, 8);
  if (zoxqmMsg_SetSendSubject(m, subject) != ZOXQM_OK ||
      zoxqmMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zoxqm_u32>(payload.size()), 0) !=
          ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

struct Review {
  zoxqm_u32 total = 0;
  zoxqm_u64 bytes = 0;
};

void* onReview(zoxqmcmTransport, const char*, zoxqmMsg summary, void* c) {
  auto* r = static_cast<Review*>(c);
  (void)zoxqmMsg_GetU32Ex(summary, "total_msgs", &r->total, 0);
  (void)zoxqmMsg_GetU64Ex(summary, "total_size", &r->bytes, 0);
  return nullptr;
}

// Waits until nothing of kSubject is held any more, polling every 10 ms
// at most `polls` times.
void waitConfirmed(zoxqmcmTransport pub, int polls) {
  for (int i = 0; i < polls; ++i) {
    Review held;
    (void)zoxqmcmTransport_ReviewLedger(pub, onReview, kSubject, &held);
    if (held.total == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int fail(const char* what, zoxqm_status s) {
  fprintf(stderr, "%s: %s\n", what, zoxqmStatus_GetText(s));
  return 1;
}

}  // namespace

// The sink: a certified listener alone, its rate from the first message's
// send time (stamped by the publisher's process) to the N-th arrival.
int sink(std::uint64_t n, const char* daemon) {
  Run run;
  run.n = n;
  run.latency.reserve(n);
  zoxqmTransport t = 0;
  zoxqmcmTransport sub = 0;
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  zoxqmcmEvent l = 0;
  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK || (s = zoxqmTransport_Create(&t, nullptr, nullptr, daemon)) != ZOXQM_OK ||
      (s = zoxqmQueue_Create(&q)) != ZOXQM_OK ||
      (s = zoxqmcmTransport_Create(&sub, t, "bench.cm.sub", ZOXQM_TRUE, nullptr, ZOXQM_FALSE,
                                   nullptr)) != ZOXQM_OK ||
      (s = zoxqmcmEvent_CreateListener(&l, q, onCertified, sub, kSubject, &run)) != ZOXQM_OK ||
      (s = zoxqmDispatcher_Create(&d, q)) != ZOXQM_OK)
    return fail("sink set-up", s);
  // The daemon takes a client's requests in order: a message to our own
  // inbox coming back means the subscription is in force.
  char inbox[256];
  zoxqmEvent back = 0;
  std::atomic<bool> home{false};
  if ((s = zoxqmTransport_CreateInbox(t, inbox, sizeof inbox)) != ZOXQM_OK ||
      (s = zoxqmEvent_CreateListener(
           &back, q,
           [](zoxqmEvent, zoxqmMsg, void* c) { *static_cast<std::atomic<bool>*>(c) = true; }, t,
           inbox, &home)) != ZOXQM_OK)
    return fail("inbox", s);
  for (int i = 0; i < 3000 && !home; ++i) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) == ZOXQM_OK && zoxqmMsg_SetSendSubject(m, inbox) == ZOXQM_OK)
      (void)zoxqmTransport_Send(t, m);
    if (m != nullptr) zoxqmMsg_Destroy(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!home) return fail("subscription", ZOXQM_TIMEOUT);
  printf("ready\n");
  fflush(stdout);
  for (long i = 0; i < 60000 && !run.done && !run.broken; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!run.done || run.broken) {
    fprintf(stderr, "sink: got %zu of %llu, %s\n", run.latency.size(),
            static_cast<unsigned long long>(n), run.broken ? "out of order" : "too slow");
    return 1;
  }
  // The first message's send time: its latency back from its arrival.
  const double seconds = static_cast<double>(run.end - run.firstSent) / 1e9;
  printf("cm-sink n=%llu e2e_msgs_per_s=%.0f\n", static_cast<unsigned long long>(n),
         static_cast<double>(n) / seconds);
  fflush(stdout);
  zoxqmDispatcher_Destroy(d);
  zoxqmEvent_Destroy(back);
  zoxqmcmEvent_DestroyEx(l, ZOXQM_FALSE, nullptr);
  zoxqmcmTransport_Destroy(sub);
  zoxqmQueue_Destroy(q);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}

// A certified publisher alone in its process, sending N numbered messages
// to one registered listener: the source (for the sink; then it waits
// until the sink confirmed them all) or the held case (for a listener that
// never confirms, in a fresh process: what each held message costs).
int alone(bool forSink, std::uint64_t n, size_t size, const char* daemon) {
  const char* subject = forSink ? kSubject : kHeld;
  const char* listener = forSink ? "bench.cm.sub" : "bench.cm.silent";
  std::vector<char> payload(size, 'x');
  zoxqmTransport t = 0;
  zoxqmcmTransport pub = 0;
  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK || (s = zoxqmTransport_Create(&t, nullptr, nullptr, daemon)) != ZOXQM_OK ||
      (s = zoxqmcmTransport_Create(&pub, t, "bench.cm.pub", ZOXQM_FALSE, nullptr, ZOXQM_FALSE,
                                   nullptr)) != ZOXQM_OK ||
      (s = zoxqmcmTransport_AddListener(pub, listener, subject)) != ZOXQM_OK)
    return fail(forSink ? "source set-up" : "held set-up", s);
  const long before = residentBytes();
  for (std::uint64_t i = 1; i <= n; ++i) {
    zoxqmMsg m = message(subject, i, payload);
    if (m == nullptr) return fail("message", ZOXQM_NO_MEMORY);
    s = zoxqmcmTransport_Send(pub, m);
    zoxqmMsg_Destroy(m);
    if (s != ZOXQM_OK) return fail("send", s);
  }
  const long after = residentBytes();
  if (forSink) {
    waitConfirmed(pub, 12000);
  } else {
    Review r;
    (void)zoxqmcmTransport_ReviewLedger(pub, onReview, kHeld, &r);
    if (r.total != n) return fail("held messages", ZOXQM_INVALID_MSG);
    printf("cm-held size=%zu n=%llu stored_bytes_per_msg=%.0f rss_bytes_per_msg=%.0f\n", size,
           static_cast<unsigned long long>(n), static_cast<double>(r.bytes) / r.total,
           static_cast<double>(after - before) / static_cast<double>(n));
    fflush(stdout);
    // Released without a failure each (nobody listens for completions).
    (void)zoxqmcmTransport_RemoveListener(pub, listener, kHeld);
  }
  zoxqmcmTransport_Destroy(pub);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}

// Each destroy timed from the call until its completion has run.
int destroys(std::uint64_t n, const char* daemon) {
  zoxqmTransport t = 0;
  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK || (s = zoxqmTransport_Create(&t, nullptr, nullptr, daemon)) != ZOXQM_OK)
    return fail("destroy set-up", s);
  std::vector<std::int64_t> took;
  for (std::uint64_t i = 0; i < n; ++i) {
    zoxqmcmTransport cm = 0;
    if ((s = zoxqmcmTransport_Create(&cm, t, nullptr, ZOXQM_FALSE, nullptr, ZOXQM_FALSE,
                                     nullptr)) != ZOXQM_OK)
      return fail("create", s);
    std::atomic<bool> done{false};
    const std::int64_t start = nowNs();
    if ((s = zoxqmcmTransport_DestroyEx(
             cm, [](zoxqmcmTransport, void* c) { static_cast<std::atomic<bool>*>(c)->store(true); },
             &done)) != ZOXQM_OK)
      return fail("destroy", s);
    while (!done) std::this_thread::yield();
    took.push_back(nowNs() - start);
  }
  std::sort(took.begin(), took.end());
  printf("cm-destroy n=%llu us_p50=%.1f p99=%.1f\n", static_cast<unsigned long long>(n),
         static_cast<double>(took[took.size() / 2]) / 1e3,
         static_cast<double>(took[took.size() * 99 / 100]) / 1e3);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "destroy") == 0)
    return destroys(strtoull(argv[2], nullptr, 10), argv[4]);
  if (argc == 5 && strcmp(argv[1], "sink") == 0)
    return sink(strtoull(argv[2], nullptr, 10), argv[4]);
  if (argc == 5 && (strcmp(argv[1], "source") == 0 || strcmp(argv[1], "held") == 0))
    return alone(strcmp(argv[1], "source") == 0, strtoull(argv[2], nullptr, 10),
                 std::max<size_t>(16, strtoul(argv[3], nullptr, 10)), argv[4]);
  if (argc != 5 || (strcmp(argv[1], "certified") != 0 && strcmp(argv[1], "ledger") != 0 &&
                    strcmp(argv[1], "plain") != 0)) {
    fprintf(stderr, "usage: %s certified|ledger|plain|sink|source|held N SIZE DAEMON\n", argv[0]);
    return 2;
  }
  const bool withLedger = strcmp(argv[1], "ledger") == 0;
  const bool certified = withLedger || strcmp(argv[1], "certified") == 0;
  std::string ledgerFile;
  if (withLedger) {
    const char* dir = getenv("TMPDIR");
    ledgerFile = std::string(dir != nullptr && *dir != '\0' ? dir : "/var/tmp") + "/qm_cm_pubsub_" +
                 std::to_string(getpid()) + ".ledger";
    unlink(ledgerFile.c_str());
  }
  Run run;
  run.n = strtoull(argv[2], nullptr, 10);
  const size_t size = std::max<size_t>(16, strtoul(argv[3], nullptr, 10));
  run.latency.reserve(run.n);
  std::vector<char> payload(size, 'x');

  zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) return fail("zoxqm_Open", s);
  zoxqmTransport pubT = 0, subT = 0;
  zoxqmcmTransport pub = 0, sub = 0;
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  zoxqmcmEvent cmListener = 0;
  zoxqmEvent plainListener = 0;
  if ((s = zoxqmTransport_Create(&pubT, "7600", "127.0.0.1", argv[4])) != ZOXQM_OK ||
      (s = zoxqmTransport_Create(&subT, "7600", "127.0.0.1", argv[4])) != ZOXQM_OK ||
      (s = zoxqmQueue_Create(&q)) != ZOXQM_OK)
    return fail("transports", s);
  if (certified) {
    // The listener is registered before the first message: everything is
    // held for it, and it asks for whatever it missed.
    if ((s = zoxqmcmTransport_Create(&pub, pubT, "bench.cm.pub", ZOXQM_FALSE,
                                     withLedger ? ledgerFile.c_str() : nullptr, ZOXQM_FALSE,
                                     nullptr)) != ZOXQM_OK ||
        (s = zoxqmcmTransport_Create(&sub, subT, "bench.cm.sub", ZOXQM_TRUE, nullptr, ZOXQM_FALSE,
                                     nullptr)) != ZOXQM_OK ||
        (s = zoxqmcmTransport_AddListener(pub, "bench.cm.sub", kSubject)) != ZOXQM_OK ||
        (s = zoxqmcmEvent_CreateListener(&cmListener, q, onCertified, sub, kSubject, &run)) !=
            ZOXQM_OK)
      return fail("certified set-up", s);
  } else if ((s = zoxqmEvent_CreateListener(&plainListener, q, onPlain, subT, kSubject, &run)) !=
             ZOXQM_OK) {
    return fail("listener", s);
  }
  if ((s = zoxqmDispatcher_Create(&d, q)) != ZOXQM_OK) return fail("dispatcher", s);

  auto send = [&](const char* subject, std::uint64_t seq) {
    zoxqmMsg m = message(subject, seq, payload);
    if (m == nullptr) return ZOXQM_NO_MEMORY;
    const zoxqm_status st =
        certified ? zoxqmcmTransport_Send(pub, m) : zoxqmTransport_Send(pubT, m);
    zoxqmMsg_Destroy(m);
    return st;
  };
  // Warm-up: until one arrives, the daemon has the listener's subscription.
  for (int i = 0; i < 500 && !run.warm; ++i) {
    if ((s = send(kSubject, 0)) != ZOXQM_OK) return fail("send", s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!run.warm) return fail("warm-up", ZOXQM_TIMEOUT);

  const std::int64_t start = nowNs();
  for (std::uint64_t i = 1; i <= run.n; ++i)
    if ((s = send(kSubject, i)) != ZOXQM_OK) return fail("send", s);
  // Where the stream waits: a send rate near the delivered one means the
  // sending thread sets the pace; one well above it, that the messages
  // queue on their way (the socket's backlog, the daemon, the listener).
  const std::int64_t sendEnd = nowNs();
  for (int i = 0; i < 60000 && !run.done && !run.broken; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!run.done || run.broken) {
    fprintf(stderr, "%s: got %zu of %llu, %s\n", argv[1], run.latency.size(),
            static_cast<unsigned long long>(run.n), run.broken ? "out of order" : "too slow");
    return 1;
  }
  // Latency: one message at a time, each sent once the one before arrived.
  constexpr std::uint64_t kPings = 2000;
  run.latency.clear();
  for (std::uint64_t i = run.n + 1; i <= run.n + kPings && !run.broken; ++i) {
    if ((s = send(kSubject, i)) != ZOXQM_OK) return fail("send", s);
    for (long spin = 0; run.last.load(std::memory_order_acquire) < i; ++spin) {
      if (spin > 200000000) return fail("ping", ZOXQM_TIMEOUT);
      std::this_thread::yield();
    }
  }
  if (run.broken) return fail("ping order", ZOXQM_INVALID_MSG);
  std::vector<std::int64_t> lat = run.latency;
  std::sort(lat.begin(), lat.end());
  const double seconds = static_cast<double>(run.end - start) / 1e9;
  printf("cm-%s size=%zu n=%llu e2e_msgs_per_s=%.0f send_msgs_per_s=%.0f lat_us_p50=%.1f p99=%.1f",
         argv[1], size, static_cast<unsigned long long>(run.n),
         static_cast<double>(run.n) / seconds,
         static_cast<double>(run.n) / (static_cast<double>(sendEnd - start) / 1e9),
         static_cast<double>(lat[lat.size() / 2]) / 1e3,
         static_cast<double>(lat[lat.size() * 99 / 100]) / 1e3);

  // Confirmed to the last before the publisher goes (else what is still
  // held fails).
  if (certified) waitConfirmed(pub, 3000);
  printf("\n");
  fflush(stdout);
  zoxqmDispatcher_Destroy(d);
  if (cmListener != 0) zoxqmcmEvent_DestroyEx(cmListener, ZOXQM_TRUE, nullptr);
  if (plainListener != 0) zoxqmEvent_Destroy(plainListener);
  if (pub != 0) zoxqmcmTransport_Destroy(pub);
  if (sub != 0) zoxqmcmTransport_Destroy(sub);
  zoxqmQueue_Destroy(q);
  zoxqmTransport_Destroy(pubT);
  zoxqmTransport_Destroy(subT);
  zoxqm_Close();
  if (withLedger) unlink(ledgerFile.c_str());
  return 0;
}
