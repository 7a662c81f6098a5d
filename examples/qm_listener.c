/*
 * Listens through qmd and prints the messages it receives, numbered:
 *
 *   qm_listener <service> <network> <daemon> <subject> <count>
 *       [<user> <password file> <daemon certificate file>]
 *
 * The last three are for a secure daemon ("ssl:host:port"): its user,
 * a file holding the password, and the daemon's certificate (PEM) to pin.
 *
 * e.g. qm_listener 7600 127.0.0.1 tcp:7500 demo.> 10. After its
 * subscription it sends itself one message through the daemon's inbox
 * path and prints "ready" when that comes back: the daemon takes a
 * client's messages in order, so the subscription is in place from then on.
 * It exits after <count> messages (0: never) with status 0, or with 1 and a
 * line on standard error when it loses its daemon.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_check.h"
#include "example_secure.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

static unsigned long received;
static int ready;
static int lost;

static void on_message(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  const char* subject = NULL;
  const char* text = NULL;
  (void)event;
  (void)closure;
  zoxqmMsg_GetSendSubject(msg, &subject);
  zoxqmMsg_ConvertToString(msg, &text);
  printf("%lu %s %s\n", ++received, subject ? subject : "?", text ? text : "");
  fflush(stdout);
}

static void on_sync(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  (void)event;
  (void)msg;
  (void)closure;
  ready = 1;
}

static void on_disconnect(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  (void)event;
  (void)msg;
  (void)closure;
  lost = 1;
}

int main(int argc, char** argv) {
  zoxqmTransport transport = 0;
  zoxqmEvent listener = 0, sync = 0, gone = 0;
  zoxqmMsg m = NULL;
  char inbox[256];
  unsigned long count;
  if (argc != 6 && argc != 9) {
    fprintf(stderr,
            "usage: %s <service> <network> <daemon> <subject> <count>"
            " [<user> <password file> <daemon certificate file>]\n",
            argv[0]);
    return 2;
  }
  if (!example_secure_credentials(argv[3], argc - 6, argv + 6)) return 2;
  count = strtoul(argv[5], NULL, 10);
  CHECK(zoxqm_Open());
  CHECK(zoxqmTransport_Create(&transport, argv[1], argv[2], argv[3]));
  CHECK(zoxqmEvent_CreateListener(&gone, ZOXQM_DEFAULT_QUEUE, on_disconnect, transport,
                                  "_QM.WARN.SYSTEM.QMD.DISCONNECTED", NULL));
  CHECK(zoxqmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, on_message, transport, argv[4],
                                  NULL));
  CHECK(zoxqmTransport_CreateInbox(transport, inbox, sizeof inbox));
  CHECK(zoxqmEvent_CreateListener(&sync, ZOXQM_DEFAULT_QUEUE, on_sync, transport, inbox, NULL));
  CHECK(zoxqmMsg_Create(&m));
  CHECK(zoxqmMsg_SetSendSubject(m, inbox));
  CHECK(zoxqmTransport_Send(transport, m));
  zoxqmMsg_Destroy(m);
  while (!ready && !lost) CHECK(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, -1.0));
  if (!lost) {
    printf("ready\n");
    fflush(stdout);
  }
  while (!lost && (count == 0 || received < count))
    CHECK(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, -1.0));
  zoxqmEvent_Destroy(listener);
  zoxqmEvent_Destroy(sync);
  zoxqmEvent_Destroy(gone);
  zoxqmTransport_Destroy(transport);
  zoxqm_Close();
  if (lost)
    fprintf(stderr, "%s: lost the daemon at %s after %lu messages; exiting.\n", argv[0], argv[3],
            received);
  return lost ? 1 : 0;
}
