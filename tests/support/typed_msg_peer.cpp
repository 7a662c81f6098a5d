// The C party of tests between a C program and another binding: sends or
// receives the message of every field type (all_types_fixture.hpp), each
// numbered in "n" from 1, through a daemon transport.
//
//   typed_msg_peer <service> <network> <daemon> send <subject> <count>
//       -> "sent <sent> <status>"
//   typed_msg_peer <service> <network> <daemon> recv <subject> <count>
//       -> "ready" once the daemon has the subscription, then
//          "received <messages> <differing> <out of order>"
//   typed_msg_peer <service> <network> <daemon> source <subject> <count> <size>
//       -> "sent <sent> <status>": messages of one opaque field "d" of
//          <size> bytes, as fast as the transport takes them
//   typed_msg_peer <service> <network> <daemon> sink <subject> <count>
//       -> "ready", then "sink n=<count> msgs_per_s=<rate>" from the first
//          message to the last (any messages; for the benchmarks)
//
// A parameter "-" is NULL (the library's default). recv gives up after
// 60 s without a message. The exit status is 0 only when every message was
// sent, or received intact and in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

// Listens to `subject` with `callback`, and returns once the daemon has
// the subscription (printing "ready"): the daemon takes a client's messages
// in order, so a message to our own inbox coming back means the
// subscription before it is in force. The listener's id, 0 on failure.
zoxqmEvent listenReady(zoxqmTransport t, const char* subject, zoxqmEventCallback callback,
                       void* closure) {
  bool ready = false;
  zoxqmEvent listener = 0, sync = 0;
  char inbox[255];
  zoxqmMsg m = nullptr;
  auto onSync = [](zoxqmEvent, zoxqmMsg, void* flag) { *static_cast<bool*>(flag) = true; };
  if (zoxqmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, callback, t, subject, closure) !=
          ZOXQM_OK ||
      zoxqmTransport_CreateInbox(t, inbox, sizeof inbox) != ZOXQM_OK ||
      zoxqmEvent_CreateListener(&sync, ZOXQM_DEFAULT_QUEUE, onSync, t, inbox, &ready) != ZOXQM_OK ||
      zoxqmMsg_Create(&m) != ZOXQM_OK || zoxqmMsg_SetSendSubject(m, inbox) != ZOXQM_OK ||
      zoxqmTransport_Send(t, m) != ZOXQM_OK) {
    fprintf(stderr, "cannot listen on %s\n", subject);
    return 0;
  }
  (void)zoxqmMsg_Destroy(m);
  while (!ready)
    if (zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0) != ZOXQM_OK) return 0;
  (void)zoxqmEvent_Destroy(sync);
  printf("ready\n");
  fflush(stdout);
  return listener;
}

int receive(zoxqmTransport t, const char* subject, unsigned long count) {
  Counts c;
  const zoxqmEvent listener = listenReady(t, subject, onMessage, &c);
  if (listener == 0) return 1;
  while (c.received < count)
    if (zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0) != ZOXQM_OK) break;
  printf("received %lu %lu %lu\n", c.received, c.bad, c.outOfOrder);
  (void)zoxqmEvent_Destroy(listener);
  return c.received == count && c.bad == 0 && c.outOfOrder == 0 ? 0 : 1;
}

int source(zoxqmTransport t, const char* subject, unsigned long count, unsigned long size) {
  std::string pad(size, 'x');
  zoxqm_status s = ZOXQM_OK;
  unsigned long sent = 0;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return 1;
  for (; sent < count && s == ZOXQM_OK; ++sent) {
    s = zoxqmMsg_Reset(m);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddOpaqueEx(m, "d", pad.data(), static_cast<zoxqm_u32>(size), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, subject);
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(t, m);
  }
  (void)zoxqmMsg_Destroy(m);
  printf("sent %lu %d\n", s == ZOXQM_OK ? sent : sent - 1, static_cast<int>(s));
  return s == ZOXQM_OK ? 0 : 1;
}

struct Sink {
  unsigned long received = 0;
  timespec first{}, last{};
};

void onSink(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* k = static_cast<Sink*>(closure);
  clock_gettime(CLOCK_MONOTONIC, k->received++ == 0 ? &k->first : &k->last);
}

int sink(zoxqmTransport t, const char* subject, unsigned long count) {
  Sink k;
  const zoxqmEvent listener = listenReady(t, subject, onSink, &k);
  if (listener == 0) return 1;
  while (k.received < count)
    if (zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 60.0) != ZOXQM_OK) break;
  const double seconds = static_cast<double>(k.last.tv_sec - k.first.tv_sec) +
                         static_cast<double>(k.last.tv_nsec - k.first.tv_nsec) / 1e9;
  printf("sink n=%lu msgs_per_s=%.0f\n", k.received,
         seconds > 0 ? static_cast<double>(k.received - 1) / seconds : 0.0);
  (void)zoxqmEvent_Destroy(listener);
  return k.received == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool sized = argc == 8 && strcmp(argv[4], "source") == 0;
  const bool counted = argc == 7 && (strcmp(argv[4], "send") == 0 || strcmp(argv[4], "recv") == 0 ||
                                     strcmp(argv[4], "sink") == 0);
  if (!sized && !counted) {
    fprintf(stderr,
            "usage: %s <service> <network> <daemon> send|recv|sink <subject> <count>\n"
            "       %s <service> <network> <daemon> source <subject> <count> <size>\n",
            argv[0], argv[0]);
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
  int rc = 0;
  if (sized)
    rc = source(t, argv[5], count, strtoul(argv[7], nullptr, 10));
  else if (strcmp(argv[4], "sink") == 0)
    rc = sink(t, argv[5], count);
  else
    rc = strcmp(argv[4], "send") == 0 ? send(t, argv[5], count) : receive(t, argv[5], count);
  (void)zoxqmTransport_Destroy(t);
  (void)zoxqm_Close();
  return rc;
}
