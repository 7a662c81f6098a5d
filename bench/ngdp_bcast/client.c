/*
 * The benchmark's publisher and subscriber on the client library:
 *
 *   client pub <service> <network> <daemon> <subject> <count> <wire bytes> [rate]
 *   client sub <service> <network> <daemon> <subject> <count> <idle seconds>
 *
 * sub's subject "inbox" listens on a fresh inbox of its own; its "ready"
 * line names the subject listened to.
 *
 * pub sends <count> messages whose wire form is <wire bytes> long, each
 * with its number "n", as fast as the link takes them, or at <rate>
 * messages a second. sub counts the
 * messages that arrive in order (n = 1, 2, 3 ...) and any error advisory,
 * and prints "received <k> in <s> s: <rate>/s, order <ok|broken>,
 * dataloss <d>, p50 <us> us, p99 <us> us, cpu <us> us, first <s> s after
 * ready, <s> s on its way" when <count> arrived or nothing came for <idle
 * seconds> (60 s before the first message). Latency is one-way from the
 * "t" field (the hosts share the machine's clock); cpu is the process's CPU time per
 * message (pub prints it too, after "sent <count> in <s> s", and then the
 * seconds from its start to its first message, "open <s> s"). With TIMELINE
 * set in its environment, sub writes every 5000th message's arrival time and
 * latency to stderr (where a run stalls), and it writes the first
 * advisories there whole.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "example_check.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The process's CPU time (user and system, all threads) per message, in
 * microseconds: what the message costs here, whatever the machine's load. */
static double cpuPerMessage(unsigned long messages) {
  struct rusage u;
  if (messages == 0 || getrusage(RUSAGE_SELF, &u) != 0) return 0;
  const double seconds = (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 +
                         (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
  return seconds * 1e6 / (double)messages;
}

static unsigned long received, expected = 1, dataloss;
static int broken;
static double first, last;
static double* latencies;
static unsigned long latencyCount, latencyCap;

static void on_message(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  zoxqm_u32 n = 0;
  zoxqm_f64 t = 0;
  (void)event;
  (void)closure;
  last = now();
  if (received == 0) first = last;
  ++received;
  if (zoxqmMsg_GetU32Ex(msg, "n", &n, 0) != ZOXQM_OK || n != expected) broken = 1;
  expected = n + 1;
  if (zoxqmMsg_GetF64Ex(msg, "t", &t, 0) == ZOXQM_OK && latencyCount < latencyCap)
    latencies[latencyCount++] = last - t;
  if (received % 5000 == 0 && getenv("TIMELINE") != NULL)
    fprintf(stderr, "tl %lu %.3f lat %.3f\n", received, last - first, last - t);
}

static void on_error(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  const char* text = NULL;
  (void)event;
  (void)closure;
  /* The first few advisories go to stderr whole: which loss it was. */
  if (dataloss < 5 && zoxqmMsg_ConvertToString(msg, &text) == ZOXQM_OK)
    fprintf(stderr, "advisory: %s\n", text);
  ++dataloss;
}

static int echoed;

/* Seconds the subscriber waits for the first message. */
static const double kFirstMessageLimit = 60;

static void on_echo(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  (void)event;
  (void)msg;
  (void)closure;
  echoed = 1;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  zoxqmTransport transport = 0;
  unsigned long count, n;
  if (argc != 8 && !(argc == 9 && strcmp(argv[1], "pub") == 0)) {
    fprintf(stderr, "usage: %s pub|sub <service> <network> <daemon> <subject> <count> <arg>\n",
            argv[0]);
    return 2;
  }
  count = strtoul(argv[6], NULL, 10);
  const double began = now();
  CHECK(zoxqm_Open());
  CHECK(zoxqmTransport_Create(&transport, argv[2], argv[3], argv[4]));
  if (strcmp(argv[1], "pub") == 0) {
    const zoxqm_u32 want = (zoxqm_u32)strtoul(argv[7], NULL, 10);
    zoxqm_u32 fill = 0;
    char* bytes = calloc(1, want + 1);
    double start;
    if (bytes == NULL) return 1;
    /* The fill that gives the wanted wire size, measured once. What goes
     * into the daemon's packets is the whole envelope ("sub", "mtype" and
     * the data), not the data part alone. */
    for (int round = 0; round < 2; ++round) {
      zoxqmMsg m = NULL, envelope = NULL;
      zoxqm_u32 size = 0;
      CHECK(zoxqmMsg_Create(&m));
      CHECK(zoxqmMsg_SetSendSubject(m, argv[5]));
      CHECK(zoxqmMsg_AddU32Ex(m, "n", 1, 0));
      CHECK(zoxqmMsg_AddF64Ex(m, "t", 0, 0));
      CHECK(zoxqmMsg_AddOpaqueEx(m, "f", bytes, fill, 0));
      CHECK(zoxqmMsg_GetEnvelope(m, &envelope));
      CHECK(zoxqmMsg_GetByteSize(envelope, &size));
      zoxqmMsg_Destroy(envelope);
      zoxqmMsg_Destroy(m);
      if (size < want) fill += want - size;
      if (size > want) fill -= size - want < fill ? size - want : fill;
    }
    const double rate = argc == 9 ? strtod(argv[8], NULL) : 0;
    start = now();
    for (n = 1; n <= count; ++n) {
      zoxqmMsg m = NULL;
      if (rate > 0) {
        const double due = start + (double)(n - 1) / rate;
        double wait = due - now();
        if (wait > 0) {
          struct timespec pause;
          pause.tv_sec = (time_t)wait;
          pause.tv_nsec = (long)((wait - (double)pause.tv_sec) * 1e9);
          nanosleep(&pause, NULL);
        }
      }
      CHECK(zoxqmMsg_Create(&m));
      CHECK(zoxqmMsg_SetSendSubject(m, argv[5]));
      CHECK(zoxqmMsg_AddU32Ex(m, "n", (zoxqm_u32)n, 0));
      CHECK(zoxqmMsg_AddF64Ex(m, "t", now(), 0));
      CHECK(zoxqmMsg_AddOpaqueEx(m, "f", bytes, fill, 0));
      CHECK(zoxqmTransport_Send(transport, m));
      zoxqmMsg_Destroy(m);
    }
    zoxqmTransport_Destroy(transport);
    printf("sent %lu in %.3f s, cpu %.1f us, open %.3f s\n", count, now() - start,
           cpuPerMessage(count), start - began);
    zoxqm_Close();
    return 0;
  } else {
    zoxqmEvent listener = 0, errors = 0;
    const double idle = strtod(argv[7], NULL);
    char inbox[256];
    const char* subject = argv[5];
    if (strcmp(subject, "inbox") == 0) {
      /* A fresh inbox of this client's, which other hosts reach
       * point-to-point through the daemons. */
      CHECK(zoxqmTransport_CreateInbox(transport, inbox, sizeof inbox));
      subject = inbox;
    }
    latencyCap = count;
    latencies = calloc(count + 1, sizeof *latencies);
    CHECK(zoxqmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, on_message, transport, subject,
                                    NULL));
    CHECK(zoxqmEvent_CreateListener(&errors, ZOXQM_DEFAULT_QUEUE, on_error, transport,
                                    "_QM.ERROR.>", NULL));
    {
      /* The daemon takes a client's requests in order: once a message sent
       * to this client's own inbox has come back through it, the
       * subscriptions made before it are in place there, and the publisher
       * may start (a fixed pause was too short on a loaded machine, and a
       * subscriber that missed message 1 counts nothing in order). */
      char echo[256];
      zoxqmEvent echoListener = 0;
      zoxqmMsg ping = NULL;
      double sent = 0;
      const double limit = now() + 60;
      CHECK(zoxqmTransport_CreateInbox(transport, echo, sizeof echo));
      CHECK(zoxqmEvent_CreateListener(&echoListener, ZOXQM_DEFAULT_QUEUE, on_echo, transport, echo,
                                      NULL));
      CHECK(zoxqmMsg_Create(&ping));
      CHECK(zoxqmMsg_SetSendSubject(ping, echo));
      while (!echoed && now() < limit) {
        if (now() - sent > 1) {
          CHECK(zoxqmTransport_Send(transport, ping));
          sent = now();
        }
        (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.2);
      }
      zoxqmMsg_Destroy(ping);
      zoxqmEvent_Destroy(echoListener);
      if (!echoed) {
        fprintf(stderr, "no answer from the daemon through this client's inbox\n");
        return 1;
      }
    }
    printf("ready %s\n", subject);
    fflush(stdout);
    /* The idle limit runs from the first message on. Before it, the
     * publisher is still starting (a process, a library, a connection and
     * a send network on a loaded machine, and perf attaching in profiled
     * runs): that took more than 5 s under load, and the subscriber left
     * with nothing before the first message was even sent. */
    const double readyAt = now();
    double quiet = readyAt;
    while (received < count) {
      unsigned long before = received;
      (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.5);
      if (received != before) quiet = now();
      if (now() - quiet > (received == 0 ? kFirstMessageLimit : idle)) break;
    }
    const double firstLatency = latencyCount != 0 ? latencies[0] : 0;
    qsort(latencies, latencyCount, sizeof *latencies, cmp);
    printf(
        "received %lu in %.3f s: %.0f/s, order %s, dataloss %lu, p50 %.0f us, p99 %.0f us, "
        "cpu %.1f us, first %.3f s after ready, %.3f s on its way\n",
        received, last - first, received > 1 ? (double)(received - 1) / (last - first) : 0.0,
        broken ? "broken" : "ok", dataloss, latencyCount ? latencies[latencyCount / 2] * 1e6 : 0.0,
        latencyCount ? latencies[latencyCount * 99 / 100] * 1e6 : 0.0, cpuPerMessage(received),
        received != 0 ? first - readyAt : now() - readyAt, firstLatency);
    zoxqmEvent_Destroy(listener);
    zoxqmEvent_Destroy(errors);
    zoxqmTransport_Destroy(transport);
    zoxqm_Close();
    return broken ? 1 : 0;
  }
}
