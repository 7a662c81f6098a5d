/*
 * A member of a distributed queue: the queue's elected scheduler gives
 * each message sent to the queue's name to one worker.
 *
 *   qm_dq_worker <service> <network> <daemon> <queue> <subject> <capacity>
 *       <scheduler weight> <label>
 *
 * <queue> is the queue's certified name (a sender registers it as its
 * listener: qm_cm_sender's last argument). The member works on up to
 * <capacity> messages of <subject> at once (0: none) and may be elected
 * scheduler when <scheduler weight> is above 0. It prints "<label> ready"
 * once listening, "<label> processed n=<n>" per message after working on
 * it for 0.2 s, "<label> scheduler active" when elected, and "<label>
 * reassigned seqno=<s>: <reason>" when, as scheduler, it takes a task back
 * from a worker given up. It runs until SIGINT or SIGTERM, then leaves the
 * queue (the schedulers are told) and ends.
 *
 * Each message is confirmed once processed, not when it arrived: a worker
 * that dies holding messages has them given to another. Delivery is at
 * least once: a worker given up may have processed some of its messages
 * already, so processing must be idempotent.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_check.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static volatile sig_atomic_t stopping;
static volatile int left;
static const char* label;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static void on_task(zoxqmcmEvent listener, zoxqmMsg msg, void* closure) {
  const struct timespec work = {0, 200 * 1000 * 1000};
  zoxqm_u32 n = 0;
  (void)closure;
  (void)zoxqmMsg_GetU32Ex(msg, "n", &n, 0);
  nanosleep(&work, NULL);
  printf("%s processed n=%u\n", label, n);
  fflush(stdout);
  /* Only now is the scheduler told, and the sender's message confirmed. */
  (void)zoxqmcmEvent_ConfirmMsg(listener, msg);
}

static void on_advisory(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  const char* subject = "";
  const char* reason = "?";
  zoxqm_u64 seqno = 0;
  (void)event;
  (void)closure;
  (void)zoxqmMsg_GetSendSubject(msg, &subject);
  if (strstr(subject, ".SCHEDULER.ACTIVE.") != NULL) {
    printf("%s scheduler active\n", label);
  } else {
    (void)zoxqmMsg_GetStringEx(msg, "reason", &reason, 0);
    (void)zoxqmMsg_GetU64Ex(msg, "seqno", &seqno, 0);
    printf("%s reassigned seqno=%llu: %s\n", label, (unsigned long long)seqno, reason);
  }
  fflush(stdout);
}

static void on_left(zoxqmcmTransport cm, void* closure) {
  (void)cm;
  (void)closure;
  left = 1;
}

int main(int argc, char** argv) {
  zoxqmTransport transport = 0;
  zoxqmcmTransport cm = 0;
  zoxqmcmEvent listener = 0;
  zoxqmEvent active = 0, reassign = 0;
  char pattern[300];
  int i;
  if (argc != 9) {
    fprintf(stderr,
            "usage: %s <service> <network> <daemon> <queue> <subject> <capacity>"
            " <scheduler weight> <label>\n",
            argv[0]);
    return 2;
  }
  label = argv[8];
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  CHECK(zoxqm_Open());
  CHECK(zoxqmTransport_Create(&transport, argv[1], argv[2], argv[3]));
  snprintf(pattern, sizeof pattern, "_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.%s", argv[4]);
  CHECK(zoxqmEvent_CreateListener(&active, ZOXQM_DEFAULT_QUEUE, on_advisory, transport, pattern,
                                  NULL));
  snprintf(pattern, sizeof pattern, "_QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.%s", argv[4]);
  CHECK(zoxqmEvent_CreateListener(&reassign, ZOXQM_DEFAULT_QUEUE, on_advisory, transport, pattern,
                                  NULL));
  /* Worker weight 1; the election's heartbeat every 1 s, a silent
   * scheduler replaced after 3 s. */
  CHECK(zoxqmcmTransport_CreateDistributedQueueEx(&cm, transport, argv[4], 1,
                                                  (zoxqm_u32)strtoul(argv[6], NULL, 10),
                                                  (zoxqm_u16)strtoul(argv[7], NULL, 10), 1.0, 3.0));
  CHECK(zoxqmcmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, on_task, cm, argv[5], NULL));
  CHECK(zoxqmcmEvent_SetExplicitConfirm(listener));
  printf("%s ready\n", label);
  fflush(stdout);
  /* The callbacks run on this thread. */
  while (!stopping) (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.5);
  /* Leaving: the schedulers acknowledge, or after a few notices it ends
   * anyway. */
  CHECK(zoxqmcmTransport_DestroyEx(cm, on_left, NULL));
  for (i = 0; !left && i < 600; ++i) (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.5);
  zoxqmEvent_Destroy(active);
  zoxqmEvent_Destroy(reassign);
  zoxqmTransport_Destroy(transport);
  zoxqm_Close();
  return 0;
}
