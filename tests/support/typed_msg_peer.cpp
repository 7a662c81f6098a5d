// The C party of tests between a C program and another binding: sends or
// receives the message of every field type (all_types_fixture.hpp), each
// numbered in "n" from 1, through a daemon transport.
//
//   typed_msg_peer <service> <network> <daemon> send <subject> <count>
//       -> "sent <sent> <status>"
//   typed_msg_peer <service> <network> <daemon> recv <subject> <count>
//       -> "ready" once the daemon has the subscription, then
//          "received <messages> <differing> <out of order>"
//
// A parameter "-" is NULL (the library's default). recv gives up after
// 60 s without a message. The exit status is 0 only when every message was
// sent, or received intact and in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "all_types_fixture.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

struct Counts {
  unsigned long received = 0, bad = 0, outOfOrder = 0;
  bool ready = false;
};

void onMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
  auto* c = static_cast<Counts*>(closure);
  zoxqm_u32 n = 0;
  ++c->received;
  const std::string diff = qmtest::alltypes::checkAllForms(m);
  if (!diff.empty()) {
    if (c->bad++ == 0) fprintf(stderr, "message %lu: %s\n", c->received, diff.c_str());
  }
  if (zoxqmMsg_GetU32Ex(m, "n", &n, 0) != ZOXQM_OK || n != c->received) ++c->outOfOrder;
}

void onSync(zoxqmEvent, zoxqmMsg, void* closure) { static_cast<Counts*>(closure)->ready = true; }

const char* param(const char* arg) { return strcmp(arg, "-") == 0 ? nullptr : arg; }

int send(zoxqmTransport t, const char* subject, unsigned long count) {
  zoxqm_status s = ZOXQM_OK;
  unsigned long sent = 0;
  for (unsigned long n = 1; n <= count && s == ZOXQM_OK; ++n) {
    zoxqmMsg m = nullptr;
    s = zoxqmMsg_Create(&m);
    if (s != ZOXQM_OK) break;
    s = qmtest::alltypes::addAllForms(m);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "n", static_cast<zoxqm_u32>(n), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, subject);
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(t, m);
    if (s == ZOXQM_OK) ++sent;
    (void)zoxqmMsg_Destroy(m);
  }
  printf("sent %lu %d\n", sent, static_cast<int>(s));
  return s == ZOXQM_OK ? 0 : 1;
}

int receive(zoxqmTransport t, const char* subject, unsigned long count) {
  Counts c;
  zoxqmEvent listener = 0, sync = 0;
  char inbox[255];
  zoxqmMsg m = nullptr;
  if (zoxqmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, onMessage, t, subject, &c) !=
          ZOXQM_OK ||
      zoxqmTransport_CreateInbox(t, inbox, sizeof inbox) != ZOXQM_OK ||
      zoxqmEvent_CreateListener(&sync, ZOXQM_DEFAULT_QUEUE, onSync, t, inbox, &c) != ZOXQM_OK ||
      zoxqmMsg_Create(&m) != ZOXQM_OK || zoxqmMsg_SetSendSubject(m, inbox) != ZOXQM_OK ||
      zoxqmTransport_Send(t, m) != ZOXQM_OK) {
    fprintf(stderr, "cannot listen on %s\n", subject);
    return 1;
  }
  (void)zoxqmMsg_Destroy(m);
  // The daemon takes a client's messages in order: the sync's return means
  // the subscription before it is in force.
  while (!c.ready)
    if (zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0) != ZOXQM_OK) return 1;
  printf("ready\n");
  fflush(stdout);
  while (c.received < count)
    if (zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0) != ZOXQM_OK) break;
  printf("received %lu %lu %lu\n", c.received, c.bad, c.outOfOrder);
  (void)zoxqmEvent_Destroy(listener);
  (void)zoxqmEvent_Destroy(sync);
  return c.received == count && c.bad == 0 && c.outOfOrder == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 7 || (strcmp(argv[4], "send") != 0 && strcmp(argv[4], "recv") != 0)) {
    fprintf(stderr, "usage: %s <service> <network> <daemon> send|recv <subject> <count>\n",
            argv[0]);
    return 2;
  }
  zoxqmTransport t = 0;
  zoxqm_status s = zoxqm_Open();
  if (s == ZOXQM_OK) s = zoxqmTransport_Create(&t, param(argv[1]), param(argv[2]), param(argv[3]));
  if (s != ZOXQM_OK) {
    fprintf(stderr, "%s: cannot connect: status %d\n", argv[0], static_cast<int>(s));
    return 1;
  }
  const unsigned long count = strtoul(argv[6], nullptr, 10);
  const int rc =
      strcmp(argv[4], "send") == 0 ? send(t, argv[5], count) : receive(t, argv[5], count);
  (void)zoxqmTransport_Destroy(t);
  (void)zoxqm_Close();
  return rc;
}
