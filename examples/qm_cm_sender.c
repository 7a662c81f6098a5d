/*
 * Publishes certified messages through qmd and reports what became of
 * each:
 *
 *   qm_cm_sender [-ledger <file>] <service> <network> <daemon> <name>
 *       <subject> <count> [<listener name>]
 *
 * <name> is this sender's certified name. A listener name given is
 * registered before the first send, so that every message is held for it
 * until it confirms (for at most 30 s, the time limit set here). Message n
 * (from 1) carries "n" (u32); the program prints "sent <n> <seql>" for
 * each, then "complete <seql>" or "failed <seql>" as the advisories come,
 * and ends when every message is accounted for.
 *
 * With -ledger the sender keeps in <file> what it sent and what its
 * listeners have not confirmed. Started again after a crash with the same
 * name and file, it prints "resumed after <seql>, holding <k>", holds
 * again the k messages nobody confirmed (their listeners ask for them) and
 * sends the rest of the <count> messages of the stream.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_check.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static unsigned long settled;

/* Where the last run of this sender stopped on the subject. */
struct resume {
  zoxqm_u64 last; /* the last number sent */
  zoxqm_u32 held; /* of those, the ones still awaiting confirmation */
};

static void* on_review(zoxqmcmTransport cm, const char* subject, zoxqmMsg summary, void* closure) {
  struct resume* r = (struct resume*)closure;
  (void)cm;
  (void)subject;
  (void)zoxqmMsg_GetU64Ex(summary, "seqno_last_sent", &r->last, 0);
  (void)zoxqmMsg_GetU32Ex(summary, "total_msgs", &r->held, 0);
  return NULL;
}

static void on_delivery(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  const char* subject = NULL;
  zoxqm_u64 seqno = 0;
  (void)event;
  (void)closure;
  if (zoxqmMsg_GetSendSubject(msg, &subject) != ZOXQM_OK || subject == NULL) return;
  if (zoxqmMsg_GetU64Ex(msg, "seqno", &seqno, 0) != ZOXQM_OK) return;
  /* "_QM.INFO.QMCM.DELIVERY.COMPLETE.<subject>" or "...ERROR...FAILED..." */
  printf("%s %llu\n", subject[4] == 'I' ? "complete" : "failed", (unsigned long long)seqno);
  ++settled;
}

int main(int argc, char** argv) {
  zoxqmTransport transport = 0;
  zoxqmcmTransport cm = 0;
  zoxqmEvent complete = 0, failed = 0;
  struct resume from = {0, 0};
  const char* ledger = NULL;
  const char* program = argv[0];
  unsigned long count, n, expected;
  char pattern[300];
  if (argc > 2 && strcmp(argv[1], "-ledger") == 0) {
    ledger = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 7 && argc != 8) {
    fprintf(stderr,
            "usage: %s [-ledger <file>] <service> <network> <daemon> <name> <subject> <count>"
            " [<listener name>]\n",
            program);
    return 2;
  }
  count = strtoul(argv[6], NULL, 10);
  CHECK(zoxqm_Open());
  CHECK(zoxqmTransport_Create(&transport, argv[1], argv[2], argv[3]));
  CHECK(zoxqmcmTransport_Create(&cm, transport, argv[4], ZOXQM_FALSE, ledger, ZOXQM_FALSE, NULL));
  CHECK(zoxqmcmTransport_SetDefaultCMTimeLimit(cm, 30));
  snprintf(pattern, sizeof pattern, "_QM.INFO.QMCM.DELIVERY.COMPLETE.%s", argv[5]);
  CHECK(zoxqmEvent_CreateListener(&complete, ZOXQM_DEFAULT_QUEUE, on_delivery, transport, pattern,
                                  NULL));
  snprintf(pattern, sizeof pattern, "_QM.ERROR.QMCM.DELIVERY.FAILED.%s", argv[5]);
  CHECK(zoxqmEvent_CreateListener(&failed, ZOXQM_DEFAULT_QUEUE, on_delivery, transport, pattern,
                                  NULL));
  if (argc == 8) CHECK(zoxqmcmTransport_AddListener(cm, argv[7], argv[5]));
  /* Only a ledger brings anything back; a subject never sent gives 20. */
  (void)zoxqmcmTransport_ReviewLedger(cm, on_review, argv[5], &from);
  if (from.last > 0) {
    printf("resumed after %llu, holding %u\n", (unsigned long long)from.last, from.held);
    fflush(stdout);
  }
  expected = from.held;
  for (n = (unsigned long)from.last + 1; n <= count; ++n, ++expected) {
    zoxqmMsg m = NULL;
    zoxqm_u64 seql = 0;
    CHECK(zoxqmMsg_Create(&m));
    CHECK(zoxqmMsg_SetSendSubject(m, argv[5]));
    CHECK(zoxqmMsg_AddU32Ex(m, "n", (zoxqm_u32)n, 0));
    CHECK(zoxqmcmTransport_Send(cm, m));
    CHECK(zoxqmMsg_GetCMSequence(m, &seql));
    printf("sent %lu %llu\n", n, (unsigned long long)seql);
    zoxqmMsg_Destroy(m);
  }
  fflush(stdout);
  /* The advisories come on the default queue; the time limit bounds the
   * wait. */
  while (settled < expected && zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 40.0) == ZOXQM_OK)
    fflush(stdout);
  zoxqmEvent_Destroy(complete);
  zoxqmEvent_Destroy(failed);
  zoxqmcmTransport_Destroy(cm);
  zoxqmTransport_Destroy(transport);
  zoxqm_Close();
  return settled == expected ? 0 : 1;
}
