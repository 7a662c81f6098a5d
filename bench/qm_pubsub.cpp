// publish -> qmd -> subscribe, measured end to end between processes, in
// the shape of the NATS reference client so the two can stand side by side
// (bench/nats_compare.sh runs both alternately):
//
//   qm_pubsub pubsub N SIZE DAEMON        one publisher, one subscriber
//   qm_pubsub fanout N SIZE DAEMON [K]    one publisher, K subscribers (10)
//   qm_pubsub reqrep N SIZE DAEMON        request/reply round trips
//   qm_pubsub vc N SIZE DAEMON            one publisher, one subscriber:
//                                         N plain sends on the network
//                                         transport, then N sends on a
//                                         virtual circuit over it between
//                                         the same two processes, and the
//                                         ratio of the two rates
//
//   qm_pubsub subscribe N PREFIX DAEMON   N listeners PREFIX.0 ... PREFIX.<N-1>;
//                                         prints "subscribed <s>" once the
//                                         daemon has them all, then holds
//                                         them until its input ends
//   qm_pubsub clients N PREFIX DAEMON     N transports described PREFIX.0 ...;
//                                         prints "connected <s>" once the
//                                         daemon has them all, then holds
//                                         them until its input ends
//
// DAEMON is the client's daemon text ("tcp:127.0.0.1:7500", "ipc:7500",
// "ssl:127.0.0.1:7500"). Between hosts (network namespaces), the subscriber
// or replier process joins the namespace QM_PUBSUB_PEER_NETNS and its
// daemon QM_PUBSUB_PEER_DAEMON; QM_PUBSUB_NETWORK replaces the network
// "127.0.0.1", QM_PUBSUB_SUBJECT the subject "bench.x" and
// QM_PUBSUB_REQUEST_SUBJECT the request subject "bench.req" (routers
// carry only the subjects they export and import). For the secure daemon each client presents the
// user QM_PUBSUB_USER with the password in the file QM_PUBSUB_PASSWORD_FILE
// and pins the PEM certificate in the file QM_PUBSUB_PIN for every daemon.
// QM_PUBSUB_NO_REPLIER set: reqrep starts no replier of its own (another
// program answers the request subject).
// QM_PUBSUB_WATCH_SNAPSHOT set: pubsub also asks "_SNAP.<subject>" once
// the publisher has sent everything, until the answer is the N-th message,
// and prints the rate at which a last-value cache stored the stream
// ("cache_msgs_per_s") beside the subscriber's.
// QM_PUBSUB_SERVICE replaces the service "7600": "7600:" gives every
// client a point-to-point engine, so request/reply's replies go direct.
// Messages carry one opaque field of SIZE bytes (at least 16): the
// publisher's start time and the message's sequence number. Rates are
// N / (arrival of the N-th message - the publisher's start); every
// subscriber checks that all N came, in order, and a run that loses or
// reorders one fails (exit status 1) instead of printing a figure.
// Only the public C API is used: this is what an application sees.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proc_io.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/secure.h"
#include "zoxqm/transport.h"

namespace {

const char* service() {
  const char* s = getenv("QM_PUBSUB_SERVICE");
  return s != nullptr && *s != '\0' ? s : "7600";
}
// An environment text, or `otherwise` when it is unset or empty.
const char* setting(const char* name, const char* otherwise) {
  const char* s = getenv(name);
  return s != nullptr && *s != '\0' ? s : otherwise;
}
const char* network() { return setting("QM_PUBSUB_NETWORK", "127.0.0.1"); }
const char* dataSubject() { return setting("QM_PUBSUB_SUBJECT", "bench.x"); }
const char* requestSubject() { return setting("QM_PUBSUB_REQUEST_SUBJECT", "bench.req"); }

// In a forked process before it opens the library: the peer's namespace
// and daemon when given (else `daemon`).
const char* peerSide(const char* daemon) {
  const char* ns = getenv("QM_PUBSUB_PEER_NETNS");
  if (ns != nullptr && *ns != '\0') {
    const std::string path = std::string("/var/run/netns/") + ns;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      perror(path.c_str());
      _exit(1);
    }
    close(fd);
  }
  return setting("QM_PUBSUB_PEER_DAEMON", daemon);
}
constexpr const char* kField = "d";
constexpr int kWarmUp = 1000;

using zoxqm::bench::nowNs;
using zoxqm::bench::readAll;

[[noreturn]] void fail(const char* what, zoxqm_status s) {
  fprintf(stderr, "qm_pubsub: %s failed: %s\n", what, zoxqmStatus_GetText(s));
  exit(1);
}

void check(zoxqm_status s, const char* what) {
  if (s != ZOXQM_OK) fail(what, s);
}

void writeAll(int fd, const void* p, size_t n) {
  if (write(fd, p, n) != static_cast<ssize_t>(n)) {
    perror("qm_pubsub: pipe");
    exit(1);
  }
}

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The credential and pin of the environment (see the top), when given.
void setCredential() {
  const char* user = getenv("QM_PUBSUB_USER");
  const char* passwordFile = getenv("QM_PUBSUB_PASSWORD_FILE");
  const char* pin = getenv("QM_PUBSUB_PIN");
  if (pin != nullptr && *pin != '\0')
    check(zoxqmSecureDaemon_SetDaemonCert(nullptr, fileText(pin).c_str()), "pin");
  if (user != nullptr && *user != '\0') {
    const std::string password = passwordFile != nullptr ? fileText(passwordFile) : "";
    check(zoxqmSecureDaemon_SetUserNameWithPassword(user, password.c_str()), "credential");
  }
}

zoxqmTransport connect(const char* daemon) {
  zoxqmTransport t = 0;
  check(zoxqm_Open(), "open");
  setCredential();
  check(zoxqmTransport_Create(&t, service(), network(), daemon), "transport");
  return t;
}

// A listener on a fresh inbox of the transport (written to inbox) that sets
// *flag for every message.
zoxqmEvent listenOnInbox(zoxqmTransport t, char (&inbox)[256], bool* flag) {
  check(zoxqmTransport_CreateInbox(t, inbox, sizeof inbox), "inbox");
  zoxqmEvent e = 0;
  check(zoxqmEvent_CreateListener(
            &e, ZOXQM_DEFAULT_QUEUE,
            [](zoxqmEvent, zoxqmMsg, void* c) { *static_cast<bool*>(c) = true; }, t, inbox, flag),
        "inbox listener");
  return e;
}

// Sends one message to the transport's own inbox and dispatches until it
// comes back: the daemon takes a client's messages in order, so every
// subscription made before is in place.
void syncThroughDaemon(zoxqmTransport t) {
  char inbox[256];
  bool back = false;
  const zoxqmEvent e = listenOnInbox(t, inbox, &back);
  zoxqmMsg m = nullptr;
  check(zoxqmMsg_Create(&m), "message");
  check(zoxqmMsg_SetSendSubject(m, inbox), "subject");
  check(zoxqmTransport_Send(t, m), "send");
  zoxqmMsg_Destroy(m);
  while (!back) check(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 10.0), "sync dispatch");
  zoxqmEvent_Destroy(e);
}

// One subscriber: counts, checks order, notes when the N-th came.
struct Subscriber {
  uint64_t expected = 0;
  uint64_t n = 0;
  uint64_t start = 0;  // the publisher's start, from the payload
  uint64_t last = 0;   // arrival of the N-th
  bool bad = false;
  // What broke the order: the number that came instead of `expected`
  // (kNoField: a message without the field).
  uint64_t stray = 0;
  static constexpr uint64_t kNoField = UINT64_MAX;

  // Messages come in runs through a vector listener, as an application
  // taking a high rate would take them; its callback has no closure.
  static inline Subscriber* current = nullptr;
  static void onMessages(zoxqmMsg messages[], zoxqm_u32 count) {
    for (zoxqm_u32 i = 0; i < count; ++i) take(current, messages[i]);
  }

  static void take(Subscriber* s, zoxqmMsg m) {
    const void* p = nullptr;
    zoxqm_u32 size = 0;
    uint64_t head[2];
    if (s->bad) return;  // the first fault is the one reported
    if (zoxqmMsg_GetOpaqueEx(m, kField, &p, &size, 0) != ZOXQM_OK || size < sizeof head) {
      s->bad = true;
      s->stray = kNoField;
      return;
    }
    memcpy(head, p, sizeof head);
    if (head[1] != s->expected) {
      s->bad = true;
      s->stray = head[1];
      return;
    }
    s->start = head[0];
    if (++s->expected == s->n) s->last = nowNs();
  }
};

struct SubResult {
  uint64_t received;
  uint64_t start;
  uint64_t last;
  int ok;
  int outOfOrder;  // else a short run ended by a minute of silence
  uint64_t stray;
};

SubResult resultOf(const Subscriber& s) {
  return SubResult{s.expected,    s.start, s.last, !s.bad && s.expected == s.n ? 1 : 0,
                   s.bad ? 1 : 0, s.stray};
}

// How a run that fell short ended, after "got K of N messages in order".
std::string shortfall(const SubResult& r) {
  if (r.ok) return "";
  if (!r.outOfOrder) return ", then nothing for 60 s";
  if (r.stray == Subscriber::kNoField) return ", then a message without its field";
  return ", then message " + std::to_string(r.stray) + " (the numbers start at 0)";
}

// A subscriber process: subscribes, says ready, receives n, reports.
[[noreturn]] void runSubscriber(const char* daemon, uint64_t n, int ready, int report) {
  zoxqmTransport t = connect(peerSide(daemon));
  Subscriber s;
  s.n = n;
  Subscriber::current = &s;
  zoxqmEvent e = 0;
  check(zoxqmEvent_CreateVectorListener(&e, ZOXQM_DEFAULT_QUEUE, Subscriber::onMessages, t,
                                        dataSubject(), nullptr),
        "listener");
  syncThroughDaemon(t);
  writeAll(ready, "R", 1);
  // A publisher that stops short leaves this waiting: 60 s without a
  // message ends the run as failed.
  while (s.expected < n && !s.bad) {
    const zoxqm_status st = zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0);
    if (st != ZOXQM_OK) break;
  }
  const SubResult r = resultOf(s);
  writeAll(report, &r, sizeof r);
  zoxqmEvent_Destroy(e);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  _exit(0);
}

// The sequence number of the message a snapshot request on the data
// subject answers with (asked again every second without an answer), once
// it is the last of n: the time it came. 0 when the cache answers nothing
// within a minute or answers with a message of another shape.
uint64_t watchSnapshot(zoxqmTransport t, uint64_t n) {
  char inbox[256];
  struct Seen {
    bool got = false;
    uint64_t seq = UINT64_MAX;
  } seen;
  check(zoxqmTransport_CreateInbox(t, inbox, sizeof inbox), "inbox");
  zoxqmEvent e = 0;
  check(zoxqmEvent_CreateListener(
            &e, ZOXQM_DEFAULT_QUEUE,
            [](zoxqmEvent, zoxqmMsg m, void* c) {
              auto* me = static_cast<Seen*>(c);
              const void* p = nullptr;
              zoxqm_u32 size = 0;
              uint64_t head[2] = {0, UINT64_MAX};
              if (zoxqmMsg_GetOpaqueEx(m, kField, &p, &size, 0) == ZOXQM_OK && size >= sizeof head)
                memcpy(head, p, sizeof head);
              me->seq = head[1];
              me->got = true;
            },
            t, inbox, &seen),
        "snapshot listener");
  const std::string subject = std::string("_SNAP.") + dataSubject();
  zoxqmMsg request = nullptr;
  check(zoxqmMsg_Create(&request), "message");
  check(zoxqmMsg_SetSendSubject(request, subject.c_str()), "subject");
  check(zoxqmMsg_SetReplySubject(request, inbox), "reply subject");
  uint64_t done = 0;
  const uint64_t giveUp = nowNs() + 60'000'000'000ull;
  while (done == 0 && nowNs() < giveUp) {
    seen.got = false;
    check(zoxqmTransport_Send(t, request), "snapshot request");
    const uint64_t wait = nowNs() + 1'000'000'000ull;
    while (!seen.got && nowNs() < wait) {
      const zoxqm_status st = zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.1);
      if (st != ZOXQM_OK && st != ZOXQM_TIMEOUT) fail("snapshot wait", st);
    }
    if (seen.got && seen.seq == n - 1) done = nowNs();
  }
  zoxqmMsg_Destroy(request);
  zoxqmEvent_Destroy(e);
  return done;
}

// The publisher (this process): waits for every subscriber, then sends n
// messages in a plain loop, one Send each, no explicit batches.
void publish(const char* daemon, uint64_t n, zoxqm_u32 size, int ready, int subscribers) {
  zoxqmTransport t = connect(daemon);
  for (int i = 0; i < subscribers; ++i) {
    char c;
    if (!readAll(ready, &c, 1)) {
      fprintf(stderr, "qm_pubsub: a subscriber did not start\n");
      exit(1);
    }
  }
  std::vector<char> payload(size, 'x');
  zoxqmMsg m = nullptr;
  check(zoxqmMsg_Create(&m), "message");
  check(zoxqmMsg_SetSendSubject(m, dataSubject()), "subject");
  const uint64_t start = nowNs();
  uint64_t head[2] = {start, 0};
  memcpy(payload.data(), head, sizeof head);
  check(zoxqmMsg_AddOpaqueEx(m, kField, payload.data(), size, 0), "field");
  for (uint64_t i = 0; i < n; ++i) {
    head[1] = i;
    memcpy(payload.data(), head, sizeof head);
    check(zoxqmMsg_UpdateOpaqueEx(m, kField, payload.data(), size, 0), "update");
    check(zoxqmTransport_Send(t, m), "send");
  }
  zoxqmMsg_Destroy(m);
  if (getenv("QM_PUBSUB_WATCH_SNAPSHOT") != nullptr) {
    const uint64_t done = watchSnapshot(t, n);
    if (done == 0) {
      fprintf(stderr, "qm_pubsub: the cache never answered with the last message\n");
      exit(1);
    }
    printf("cache n=%llu cache_msgs_per_s=%.0f\n", static_cast<unsigned long long>(n),
           static_cast<double>(n) / (static_cast<double>(done - start) / 1e9));
  }
  // A graceful destroy hands everything queued to the daemon first.
  check(zoxqmTransport_Destroy(t), "destroy");
  zoxqm_Close();
}

int runPubSub(const char* tag, uint64_t n, zoxqm_u32 size, const char* daemon, int subscribers) {
  int ready[2], report[2];
  if (pipe(ready) != 0 || pipe(report) != 0) {
    perror("qm_pubsub: pipe");
    return 1;
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < subscribers; ++i) {
    const pid_t pid = fork();
    if (pid == 0) runSubscriber(daemon, n, ready[1], report[1]);
    kids.push_back(pid);
  }
  close(report[1]);
  publish(daemon, n, size, ready[0], subscribers);
  bool ok = true;
  uint64_t start = 0, last = 0, delivered = 0;
  for (int i = 0; i < subscribers; ++i) {
    SubResult r{};
    if (!readAll(report[0], &r, sizeof r)) {
      fprintf(stderr, "qm_pubsub: a subscriber ended without a report\n");
      ok = false;
      break;
    }
    if (!r.ok) {
      fprintf(stderr, "qm_pubsub: a subscriber got %llu of %llu messages in order%s\n",
              static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(n),
              shortfall(r).c_str());
      ok = false;
    }
    delivered += r.received;
    start = r.start;
    last = std::max(last, r.last);
  }
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  if (!ok || last <= start) return 1;
  const double s = static_cast<double>(last - start) / 1e9;
  if (subscribers == 1)
    printf("%s size=%u n=%llu e2e_msgs_per_s=%.0f e2e_MB_per_s=%.1f\n", tag, size,
           static_cast<unsigned long long>(n), static_cast<double>(n) / s,
           static_cast<double>(n) * size / s / 1e6);
  else
    printf("%s size=%u n=%llu subscribers=%d deliveries_per_s=%.0f\n", tag, size,
           static_cast<unsigned long long>(n), subscribers, static_cast<double>(delivered) / s);
  fflush(stdout);
  return 0;
}

// The replier process: answers every request with a message of the same
// size.
[[noreturn]] void runReplier(const char* daemon, zoxqm_u32 size, int ready) {
  zoxqmTransport t = connect(peerSide(daemon));
  struct Replier {
    zoxqmTransport t;
    zoxqmMsg reply;
  } r{t, nullptr};
  std::vector<char> payload(size, 'y');
  check(zoxqmMsg_Create(&r.reply), "message");
  check(zoxqmMsg_AddOpaqueEx(r.reply, kField, payload.data(), size, 0), "field");
  zoxqmEvent e = 0;
  check(zoxqmEvent_CreateListener(
            &e, ZOXQM_DEFAULT_QUEUE,
            [](zoxqmEvent, zoxqmMsg request, void* c) {
              auto* me = static_cast<Replier*>(c);
              check(zoxqmTransport_SendReply(me->t, me->reply, request), "reply");
            },
            t, requestSubject(), &r),
        "listener");
  syncThroughDaemon(t);
  writeAll(ready, "R", 1);
  for (;;) {
    const zoxqm_status st = zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0);
    if (st != ZOXQM_OK && st != ZOXQM_TIMEOUT) break;
  }
  _exit(0);
}

int runReqRep(uint64_t n, zoxqm_u32 size, const char* daemon) {
  int ready[2];
  if (pipe(ready) != 0) {
    perror("qm_pubsub: pipe");
    return 1;
  }
  // QM_PUBSUB_NO_REPLIER: another program answers (the cache's snapshots).
  const bool ownReplier = getenv("QM_PUBSUB_NO_REPLIER") == nullptr;
  const pid_t replier = ownReplier ? fork() : -1;
  if (replier == 0) runReplier(daemon, size, ready[1]);
  char c;
  if (ownReplier && !readAll(ready[0], &c, 1)) {
    fprintf(stderr, "qm_pubsub: the replier did not start\n");
    return 1;
  }
  zoxqmTransport t = connect(daemon);
  char inbox[256];
  bool got = false;
  const zoxqmEvent e = listenOnInbox(t, inbox, &got);
  std::vector<char> payload(size, 'x');
  zoxqmMsg m = nullptr;
  check(zoxqmMsg_Create(&m), "message");
  check(zoxqmMsg_SetSendSubject(m, requestSubject()), "subject");
  check(zoxqmMsg_SetReplySubject(m, inbox), "reply subject");
  check(zoxqmMsg_AddOpaqueEx(m, kField, payload.data(), size, 0), "field");
  std::vector<uint64_t> rtt(n);
  uint64_t begin = 0;
  for (int64_t i = -kWarmUp; i < static_cast<int64_t>(n); ++i) {
    if (i == 0) begin = nowNs();
    const uint64_t t0 = nowNs();
    got = false;
    check(zoxqmTransport_Send(t, m), "request");
    while (!got) check(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 10.0), "reply wait");
    if (i >= 0) rtt[static_cast<size_t>(i)] = nowNs() - t0;
  }
  const double elapsed = static_cast<double>(nowNs() - begin) / 1e9;
  std::sort(rtt.begin(), rtt.end());
  printf("qm-reqrep size=%u n=%llu rtt_us_p50=%.1f p90=%.1f p99=%.1f max=%.1f rt_per_s=%.0f\n",
         size, static_cast<unsigned long long>(n), rtt[n / 2] / 1e3,
         rtt[static_cast<size_t>(n * 0.9)] / 1e3, rtt[static_cast<size_t>(n * 0.99)] / 1e3,
         rtt[n - 1] / 1e3, static_cast<double>(n) / elapsed);
  fflush(stdout);
  zoxqmMsg_Destroy(m);
  zoxqmEvent_Destroy(e);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  if (ownReplier) {
    kill(replier, SIGTERM);
    waitpid(replier, nullptr, 0);
  }
  return 0;
}

// The circuit case. The subscriber process accepts a circuit on its
// network transport and hands the connect subject over a pipe; the
// publisher connects. Both phases go between the same two processes and
// the same daemon link: plain sends first, then the same on the circuit,
// each received by a vector listener that checks the order.
[[noreturn]] void runVcSubscriber(const char* daemon, uint64_t n, int subject, int ready,
                                  int report) {
  zoxqmTransport t = connect(daemon);
  Subscriber plain, onCircuit;
  plain.n = onCircuit.n = n;
  zoxqmTransport circuit = 0;
  const char* connectSubject = nullptr;
  check(zoxqmTransport_CreateAcceptVc(&circuit, &connectSubject, t), "accepting circuit");
  zoxqmEvent plainEvent = 0, circuitEvent = 0;
  check(zoxqmEvent_CreateVectorListener(&plainEvent, ZOXQM_DEFAULT_QUEUE, Subscriber::onMessages, t,
                                        dataSubject(), nullptr),
        "listener");
  check(zoxqmEvent_CreateVectorListener(&circuitEvent, ZOXQM_DEFAULT_QUEUE, Subscriber::onMessages,
                                        circuit, dataSubject(), nullptr),
        "circuit listener");
  syncThroughDaemon(t);
  const uint32_t len = static_cast<uint32_t>(strlen(connectSubject));
  writeAll(subject, &len, sizeof len);
  writeAll(subject, connectSubject, len);
  check(zoxqmTransport_WaitForVcConnection(circuit, 60.0), "circuit connection");
  writeAll(ready, "R", 1);
  for (Subscriber* s : {&plain, &onCircuit}) {
    Subscriber::current = s;
    while (s->expected < n && !s->bad) {
      const zoxqm_status st = zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0);
      if (st != ZOXQM_OK) break;
    }
    const SubResult r = resultOf(*s);
    writeAll(report, &r, sizeof r);
    if (!r.ok) break;
  }
  zoxqmEvent_Destroy(circuitEvent);
  zoxqmEvent_Destroy(plainEvent);
  zoxqmTransport_Destroy(circuit);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  _exit(0);
}

// n messages of `size` bytes on t, as publish() sends them.
void sendRun(zoxqmTransport t, uint64_t n, zoxqm_u32 size) {
  std::vector<char> payload(size, 'x');
  zoxqmMsg m = nullptr;
  check(zoxqmMsg_Create(&m), "message");
  check(zoxqmMsg_SetSendSubject(m, dataSubject()), "subject");
  uint64_t head[2] = {nowNs(), 0};
  memcpy(payload.data(), head, sizeof head);
  check(zoxqmMsg_AddOpaqueEx(m, kField, payload.data(), size, 0), "field");
  for (uint64_t i = 0; i < n; ++i) {
    head[1] = i;
    memcpy(payload.data(), head, sizeof head);
    check(zoxqmMsg_UpdateOpaqueEx(m, kField, payload.data(), size, 0), "update");
    check(zoxqmTransport_Send(t, m), "send");
  }
  zoxqmMsg_Destroy(m);
}

// A phase's report: its rate, or 0 when the subscriber did not get all n
// in order.
double phaseRate(int report, uint64_t n, const char* phase) {
  SubResult r{};
  if (!readAll(report, &r, sizeof r)) {
    fprintf(stderr, "qm_pubsub: the subscriber ended without a report (%s)\n", phase);
    return 0;
  }
  if (!r.ok || r.last <= r.start) {
    fprintf(stderr, "qm_pubsub: %s: the subscriber got %llu of %llu messages in order%s\n", phase,
            static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(n),
            shortfall(r).c_str());
    return 0;
  }
  return static_cast<double>(n) / (static_cast<double>(r.last - r.start) / 1e9);
}

int runVc(uint64_t n, zoxqm_u32 size, const char* daemon) {
  int subject[2], ready[2], report[2];
  if (pipe(subject) != 0 || pipe(ready) != 0 || pipe(report) != 0) {
    perror("qm_pubsub: pipe");
    return 1;
  }
  const pid_t kid = fork();
  if (kid == 0) runVcSubscriber(daemon, n, subject[1], ready[1], report[1]);
  close(report[1]);
  zoxqmTransport t = connect(daemon);
  uint32_t len = 0;
  std::vector<char> text;
  if (readAll(subject[0], &len, sizeof len) && len < 4096) {
    text.resize(len + 1, '\0');
    if (!readAll(subject[0], text.data(), len)) text.clear();
  }
  char c;
  if (text.empty()) {
    fprintf(stderr, "qm_pubsub: the subscriber did not start\n");
    return 1;
  }
  zoxqmTransport circuit = 0;
  check(zoxqmTransport_CreateConnectVc(&circuit, text.data(), t), "connecting circuit");
  check(zoxqmTransport_WaitForVcConnection(circuit, 60.0), "circuit connection");
  if (!readAll(ready[0], &c, 1)) {
    fprintf(stderr, "qm_pubsub: the subscriber did not start\n");
    return 1;
  }
  sendRun(t, n, size);
  const double plain = phaseRate(report[0], n, "plain");
  const double vc = plain > 0 ? (sendRun(circuit, n, size), phaseRate(report[0], n, "circuit")) : 0;
  check(zoxqmTransport_Destroy(circuit), "circuit destroy");
  check(zoxqmTransport_Destroy(t), "destroy");
  zoxqm_Close();
  waitpid(kid, nullptr, 0);
  if (plain <= 0 || vc <= 0) return 1;
  printf("qm-vc size=%u n=%llu plain_msgs_per_s=%.0f vc_msgs_per_s=%.0f vc_to_plain=%.2f\n", size,
         static_cast<unsigned long long>(n), plain, vc, vc / plain);
  fflush(stdout);
  return 0;
}

// N listeners (no callback work) on PREFIX.<i>, held until standard input
// ends.
int runSubscribe(uint64_t n, const char* prefix, const char* daemon) {
  zoxqmTransport t = connect(daemon);
  std::vector<zoxqmEvent> events(n);
  const uint64_t start = nowNs();
  for (uint64_t i = 0; i < n; ++i) {
    const std::string subject = std::string(prefix) + "." + std::to_string(i);
    check(zoxqmEvent_CreateListener(
              &events[i], ZOXQM_DEFAULT_QUEUE, [](zoxqmEvent, zoxqmMsg, void*) {}, t,
              subject.c_str(), nullptr),
          "listener");
  }
  syncThroughDaemon(t);
  printf("subscribed %.3f\n", static_cast<double>(nowNs() - start) / 1e9);
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (zoxqmEvent e : events) zoxqmEvent_Destroy(e);
  zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}

int runClients(uint64_t n, const char* prefix, const char* daemon) {
  std::vector<zoxqmTransport> transports(n);
  const uint64_t start = nowNs();
  for (uint64_t i = 0; i < n; ++i) {
    transports[i] = connect(daemon);
    const std::string description = std::string(prefix) + "." + std::to_string(i);
    check(zoxqmTransport_SetDescription(transports[i], description.c_str()), "description");
  }
  for (zoxqmTransport t : transports) syncThroughDaemon(t);
  printf("connected %.3f\n", static_cast<double>(nowNs() - start) / 1e9);
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (zoxqmTransport t : transports) zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: %s pubsub|fanout|reqrep|vc N SIZE DAEMON [SUBSCRIBERS]\n"
            "       %s subscribe|clients N PREFIX DAEMON\n",
            argv[0], argv[0]);
    return 2;
  }
  const uint64_t n = strtoull(argv[2], nullptr, 10);
  if (strcmp(argv[1], "subscribe") == 0) {
    if (n == 0 || n > 10000000) {
      fprintf(stderr, "qm_pubsub: 1 to 10,000,000 listeners\n");
      return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return runSubscribe(n, argv[3], argv[4]);
  }
  if (strcmp(argv[1], "clients") == 0) {
    if (n == 0 || n > 100000) {
      fprintf(stderr, "qm_pubsub: 1 to 100,000 clients\n");
      return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return runClients(n, argv[3], argv[4]);
  }
  const long size = strtol(argv[3], nullptr, 10);
  const char* daemon = argv[4];
  if (n == 0 || size < 16 || size > (1 << 24)) {
    fprintf(stderr, "qm_pubsub: N must be positive and SIZE between 16 and 16 MiB\n");
    return 2;
  }
  const auto bytes = static_cast<zoxqm_u32>(size);
  signal(SIGPIPE, SIG_IGN);
  if (strcmp(argv[1], "pubsub") == 0) return runPubSub("qm-pubsub", n, bytes, daemon, 1);
  if (strcmp(argv[1], "fanout") == 0) {
    const int k = argc > 5 ? atoi(argv[5]) : 10;
    if (k < 1 || k > 64) {
      fprintf(stderr, "qm_pubsub: 1 to 64 subscribers\n");
      return 2;
    }
    return runPubSub("qm-fanout", n, bytes, daemon, k);
  }
  if (strcmp(argv[1], "reqrep") == 0) return runReqRep(n, bytes, daemon);
  if (strcmp(argv[1], "vc") == 0) return runVc(n, bytes, daemon);
  fprintf(stderr, "qm_pubsub: unknown case %s\n", argv[1]);
  return 2;
}
