/*
 * A first look at the library, inside one process:
 *  - two wildcard listeners ("demo.prices.*" and "demo.>") on the default
 *    queue, fed by a publisher on the process transport;
 *  - a request/reply round trip: a replier listens on "demo.time" on its own
 *    queue, served by a dispatcher thread, while the main thread sends a
 *    request and waits for the answer.
 * Every received message is printed in its text form.
 */
#include <stdio.h>
#include <string.h>

#include "example_check.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

static void on_message(zoxqmEvent event, zoxqmMsg msg, void* closure) {
  const char* subject = NULL;
  const char* text = NULL;
  (void)event;
  zoxqmMsg_GetSendSubject(msg, &subject);
  zoxqmMsg_ConvertToString(msg, &text);
  printf("[%s] %s: %s\n", (const char*)closure, subject ? subject : "?", text ? text : "");
}

/* Runs on the dispatcher thread: answers every request on "demo.time". */
static void on_request(zoxqmEvent event, zoxqmMsg request, void* closure) {
  zoxqmMsg reply = NULL;
  char now[ZOXQMMSG_TIME_STRING_SIZE];
  const char* question = NULL;
  (void)event;
  (void)closure;
  zoxqmMsg_GetStringEx(request, "question", &question, 0);
  zoxqmMsg_GetCurrentTimeString(NULL, now);
  if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
  zoxqmMsg_AddStringEx(reply, "answer", now, 0);
  zoxqmMsg_AddStringEx(reply, "to", question ? question : "", 0);
  zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, reply, request);
  zoxqmMsg_Destroy(reply);
}

int main(void) {
  static const char* const items[] = {"apples", "pears", "plums"};
  zoxqmEvent prices, all, replier;
  zoxqmQueue serviceQueue;
  zoxqmDispatcher service;
  zoxqmMsg msg = NULL, request = NULL, reply = NULL;
  const char* text = NULL;
  size_t i;

  printf("library version %s\n", zoxqm_Version());
  CHECK(zoxqm_Open());

  /* Publish and subscribe with wildcards. */
  CHECK(zoxqmEvent_CreateListener(&prices, ZOXQM_DEFAULT_QUEUE, on_message, ZOXQM_PROCESS_TRANSPORT,
                                  "demo.prices.*", "prices"));
  CHECK(zoxqmEvent_CreateListener(&all, ZOXQM_DEFAULT_QUEUE, on_message, ZOXQM_PROCESS_TRANSPORT,
                                  "demo.>", "everything"));
  for (i = 0; i < sizeof items / sizeof items[0]; ++i) {
    char subject[64];
    snprintf(subject, sizeof subject, "demo.prices.%s", items[i]);
    CHECK(zoxqmMsg_Create(&msg));
    CHECK(zoxqmMsg_SetSendSubject(msg, subject));
    CHECK(zoxqmMsg_AddStringEx(msg, "item", items[i], 0));
    CHECK(zoxqmMsg_AddF64Ex(msg, "price", 1.25 * (double)(i + 1), 0));
    CHECK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, msg));
    CHECK(zoxqmMsg_Destroy(msg)); /* the listeners got their own handles */
  }
  CHECK(zoxqmMsg_Create(&msg));
  CHECK(zoxqmMsg_SetSendSubject(msg, "demo.news"));
  CHECK(zoxqmMsg_AddStringEx(msg, "headline", "markets open", 0));
  CHECK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, msg));
  CHECK(zoxqmMsg_Destroy(msg));
  /* Each price reached both listeners, the news only "demo.>": 7 callbacks. */
  for (i = 0; i < 7; ++i) CHECK(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 1.0));

  /* Request/reply: the replier's queue is served by its own thread. */
  CHECK(zoxqmQueue_Create(&serviceQueue));
  CHECK(zoxqmEvent_CreateListener(&replier, serviceQueue, on_request, ZOXQM_PROCESS_TRANSPORT,
                                  "demo.time", NULL));
  CHECK(zoxqmDispatcher_CreateEx(&service, serviceQueue, -1));
  CHECK(zoxqmMsg_Create(&request));
  CHECK(zoxqmMsg_SetSendSubject(request, "demo.time"));
  CHECK(zoxqmMsg_AddStringEx(request, "question", "what time is it?", 0));
  CHECK(zoxqmTransport_SendRequest(ZOXQM_PROCESS_TRANSPORT, request, &reply, 2.0));
  CHECK(zoxqmMsg_ConvertToString(reply, &text));
  printf("[request] reply: %s\n", text);
  CHECK(zoxqmMsg_Destroy(reply));
  CHECK(zoxqmMsg_Destroy(request));

  /* The last close destroys the listeners, queues and the dispatcher. */
  CHECK(zoxqm_Close());
  return 0;
}
