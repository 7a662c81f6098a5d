/*
 * The queue calls from a C program that links libzoxqmcmq64,
 * libzoxqmcm64, libzoxqmft64 and libzoxqm64, as an application does: a
 * lone member with a scheduler weight on the process transport is elected
 * (its ACTIVE advisory arrives), its settings answer, and its orderly
 * destroy completes. Exits 0 when every check held.
 */
#include <stdio.h>
#include <string.h>

#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static int failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static int active = 0;
static int completed = 0; /* set on the control thread: read atomically */

static void onAdvisory(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  const char* name = NULL;
  (void)event;
  (void)closure;
  if (zoxqmMsg_GetStringEx(msg, "name", &name, 0) == ZOXQM_OK && name != NULL &&
      strcmp(name, "calls.q") == 0)
    active = 1;
}

static void onComplete(zoxqmcmTransport cm, void* closure) {
  (void)cm;
  (void)closure;
  __atomic_store_n(&completed, 1, __ATOMIC_RELEASE);
}

int main(void) {
  zoxqmcmTransport cm = 0;
  zoxqmEvent advisories = 0;
  zoxqm_u32 value = 0;
  int rounds = 0;
  CHECK(zoxqm_Open() == ZOXQM_OK);
  CHECK(zoxqmEvent_CreateListener(
            &advisories, ZOXQM_DEFAULT_QUEUE, onAdvisory, ZOXQM_PROCESS_TRANSPORT,
            "_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.calls.q", NULL) == ZOXQM_OK);
  CHECK(zoxqmcmTransport_CreateDistributedQueueEx(&cm, ZOXQM_PROCESS_TRANSPORT, "calls.q", 3, 2, 10,
                                                  0.05, 0.3) == ZOXQM_OK);
  CHECK(zoxqmcmTransport_GetWorkerWeight(cm, &value) == ZOXQM_OK && value == 3);
  CHECK(zoxqmcmTransport_GetWorkerTasks(cm, &value) == ZOXQM_OK && value == 2);
  CHECK(zoxqmcmTransport_SetTaskBacklogLimit(cm, 0, 100) == ZOXQM_OK);
  /* Up to a minute of dispatching for the election. */
  while (!active && rounds++ < 600) (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.1);
  CHECK(active);
  CHECK(zoxqmcmTransport_SetTaskBacklogLimit(cm, 1, 100) == ZOXQM_NOT_PERMITTED);
  CHECK(zoxqmcmTransport_GetUnassignedMessageCount(cm, &value) == ZOXQM_OK && value == 0);
  CHECK(zoxqmcmTransport_DestroyEx(cm, onComplete, NULL) == ZOXQM_OK);
  rounds = 0;
  while (!__atomic_load_n(&completed, __ATOMIC_ACQUIRE) && rounds++ < 600)
    (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0.1);
  CHECK(__atomic_load_n(&completed, __ATOMIC_ACQUIRE));
  CHECK(zoxqmEvent_Destroy(advisories) == ZOXQM_OK);
  CHECK(zoxqm_Close() == ZOXQM_OK);
  return failures == 0 ? 0 : 1;
}
