/*
 * Receives certified messages through qmd, every publisher's in order and
 * once, and prints each with its sequence number:
 *
 *   qm_cm_listener [-ledger <file>] <service> <network> <daemon> <name>
 *       <subject> <count>
 *
 * <name> is this listener's certified name: a sender that registered the
 * name beforehand (qm_cm_sender's last argument) holds every message for
 * it, and this listener asks for what was held before it registered. It
 * prints "ready" once listening, then "<subject> n=<n> seql=<seql> from
 * <sender>" per message, and exits after <count> messages. Each message is
 * confirmed when the callback returns. With -ledger the listener keeps in
 * <file> each sender's confirmed position: started again with the same
 * name and file, it resumes there and no confirmed message comes twice.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_check.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static unsigned long received;

static void on_message(zoxqmcmEvent event, zoxqmMsg msg, void* closure) {
  const char* subject = "?";
  const char* sender = "?";
  zoxqm_u64 seql = 0;
  zoxqm_u32 n = 0;
  (void)event;
  (void)closure;
  (void)zoxqmMsg_GetSendSubject(msg, &subject);
  (void)zoxqmMsg_GetU32Ex(msg, "n", &n, 0);
  /* 35 for a message that came uncertified: printed with seql=0. */
  (void)zoxqmMsg_GetCMSequence(msg, &seql);
  (void)zoxqmMsg_GetCMSender(msg, &sender);
  printf("%s n=%u seql=%llu from %s\n", subject, n, (unsigned long long)seql, sender);
  fflush(stdout);
  ++received;
}

int main(int argc, char** argv) {
  zoxqmTransport transport = 0;
  zoxqmcmTransport cm = 0;
  zoxqmcmEvent listener = 0;
  const char* ledger = NULL;
  const char* program = argv[0];
  unsigned long count;
  if (argc > 2 && strcmp(argv[1], "-ledger") == 0) {
    ledger = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 7) {
    fprintf(stderr,
            "usage: %s [-ledger <file>] <service> <network> <daemon> <name> <subject> <count>\n",
            program);
    return 2;
  }
  count = strtoul(argv[6], NULL, 10);
  CHECK(zoxqm_Open());
  CHECK(zoxqmTransport_Create(&transport, argv[1], argv[2], argv[3]));
  /* requestOld: what a sender held for this name before it registered
   * comes too. */
  CHECK(zoxqmcmTransport_Create(&cm, transport, argv[4], ZOXQM_TRUE, ledger, ZOXQM_FALSE, NULL));
  CHECK(zoxqmcmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, on_message, cm, argv[5], NULL));
  printf("ready\n");
  fflush(stdout);
  /* The callback runs on this thread; a minute without a message ends it. */
  while (received < count && zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0) == ZOXQM_OK) {
  }
  /* Keeps the registration: a new listener of this name resumes here. */
  zoxqmcmEvent_DestroyEx(listener, ZOXQM_FALSE, NULL);
  zoxqmcmTransport_Destroy(cm);
  zoxqmTransport_Destroy(transport);
  zoxqm_Close();
  return received == count ? 0 : 1;
}
