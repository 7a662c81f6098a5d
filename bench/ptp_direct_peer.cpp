// One side of the direct point-to-point benchmark (bench/ptp_direct_bench.sh):
// a client program with one transport and one inbox, driven by commands on
// standard input, one a line, answering on standard output:
//
//   ptp_direct_peer <service> <network> <daemon>   -> "ready <inbox>"
//
//   knows <inbox> <seconds>  -> "knows yes|no": whether this program has
//                               heard the host status of the inbox's host
//                               (the condition for sending to it directly),
//                               waiting at most <seconds>
//   send <inbox> <count> <wire bytes>
//                            -> "sent <count> in <s> s": messages numbered
//                               1, 2, ... whose wire form has that length
//   expect <count> <idle s>  -> "received <k> in <s> s: <rate>/s, order
//                               ok|broken, dataloss <d>": waits until
//                               <count> messages reached the inbox since the
//                               last expect, or none came for <idle s>
//   request <inbox> <count> <wire bytes>
//                            -> "rtt p50 <us> us, p90 <us> us, p99 <us> us":
//                               request/reply at one outstanding request
//                               after 200 unmeasured ones
//   quit
//
// A message on the inbox with a reply subject is answered with itself.
// The one thread dispatches the inbox between commands, so requester and
// replier wake the same way whichever path the messages take.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

constexpr int kWarmUp = 200;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Check(zoxqm_status s, const char* what) {
  if (s == ZOXQM_OK) return;
  fprintf(stderr, "ptp_direct_peer: %s: %s\n", what, zoxqmStatus_GetText(s));
  exit(1);
}

struct State {
  zoxqmTransport t = 0;
  unsigned long received = 0, expected = 1, dataloss = 0, replies = 0;
  bool broken = false;
  double first = 0, last = 0;
  std::set<std::string> hosts;  // 8 hex digits, upper case
};
State g;

void OnInbox(zoxqmEvent, zoxqmMsg m, void*) {
  const char* reply = nullptr;
  if (zoxqmMsg_GetReplySubject(m, &reply) == ZOXQM_OK && reply != nullptr && *reply) {
    // The same fields back, without a reply subject of its own.
    const void* fill = nullptr;
    zoxqm_u32 size = 0;
    zoxqmMsg r = nullptr;
    Check(zoxqmMsg_Create(&r), "reply");
    Check(zoxqmMsg_AddU32Ex(r, "n", 0, 0), "reply");
    if (zoxqmMsg_GetOpaqueEx(m, "f", &fill, &size, 0) == ZOXQM_OK)
      Check(zoxqmMsg_AddOpaqueEx(r, "f", fill, size, 0), "reply");
    Check(zoxqmTransport_SendReply(g.t, r, m), "reply");
    zoxqmMsg_Destroy(r);
    return;
  }
  zoxqm_u32 n = 0;
  if (zoxqmMsg_GetU32Ex(m, "n", &n, 0) == ZOXQM_OK && n == 0) {
    ++g.replies;  // a reply to this program's request
    return;
  }
  g.last = Now();
  if (g.received++ == 0) g.first = g.last;
  if (n != g.expected) g.broken = true;
  g.expected = n + 1;
}

void OnHost(zoxqmEvent, zoxqmMsg m, void*) {
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(m, &subject) != ZOXQM_OK || subject == nullptr) return;
  const char* dot = strrchr(subject, '.');
  if (dot != nullptr && strlen(dot + 1) == 8) g.hosts.insert(dot + 1);
}

void OnError(zoxqmEvent, zoxqmMsg, void*) { ++g.dataloss; }

void Dispatch(double seconds) { (void)zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, seconds); }

// A message for `subject` whose wire form (envelope) is `want` bytes long.
zoxqmMsg Make(const std::string& subject, zoxqm_u32 want) {
  std::vector<char> bytes(want + 1, 'x');
  zoxqm_u32 fill = 0;
  zoxqmMsg m = nullptr;
  for (int round = 0; round < 3; ++round) {
    if (m != nullptr) zoxqmMsg_Destroy(m);
    zoxqmMsg envelope = nullptr;
    zoxqm_u32 size = 0;
    Check(zoxqmMsg_Create(&m), "create");
    Check(zoxqmMsg_SetSendSubject(m, subject.c_str()), "subject");
    Check(zoxqmMsg_AddU32Ex(m, "n", 0, 0), "n");
    Check(zoxqmMsg_AddOpaqueEx(m, "f", bytes.data(), fill, 0), "fill");
    Check(zoxqmMsg_GetEnvelope(m, &envelope), "envelope");
    Check(zoxqmMsg_GetByteSize(envelope, &size), "size");
    zoxqmMsg_Destroy(envelope);
    if (size < want) fill += want - size;
    if (size > want) fill -= std::min(size - want, fill);
  }
  return m;
}

std::string HostOf(const std::string& inbox) {
  // "_INBOX.<8 hex digits>...."
  return inbox.size() >= 15 ? inbox.substr(7, 8) : "";
}

void Send(const std::string& inbox, unsigned long count, zoxqm_u32 bytes) {
  zoxqmMsg m = Make(inbox, bytes);
  const double start = Now();
  for (unsigned long n = 1; n <= count; ++n) {
    Check(zoxqmMsg_UpdateU32Ex(m, "n", static_cast<zoxqm_u32>(n), 0), "number");
    Check(zoxqmTransport_Send(g.t, m), "send");
  }
  zoxqmMsg_Destroy(m);
  printf("sent %lu in %.3f s\n", count, Now() - start);
}

void Expect(unsigned long count, double idle) {
  double quiet = Now();
  while (g.received < count) {
    const unsigned long before = g.received;
    Dispatch(0.2);
    if (g.received != before) quiet = Now();
    if (Now() - quiet > idle) break;
  }
  const double span = g.last - g.first;
  printf("received %lu in %.3f s: %.0f/s, order %s, dataloss %lu\n", g.received, span,
         g.received > 1 && span > 0 ? static_cast<double>(g.received - 1) / span : 0.0,
         g.broken ? "broken" : "ok", g.dataloss);
  g.received = 0;
  g.expected = 1;
  g.broken = false;
}

void Request(const std::string& inbox, const std::string& mine, long count, zoxqm_u32 bytes) {
  zoxqmMsg m = Make(inbox, bytes);
  Check(zoxqmMsg_SetReplySubject(m, mine.c_str()), "reply subject");
  std::vector<double> rtt;
  rtt.reserve(static_cast<std::size_t>(count));
  for (long i = -kWarmUp; i < count; ++i) {
    const unsigned long want = g.replies + 1;
    const double t0 = Now();
    Check(zoxqmTransport_Send(g.t, m), "request");
    const double deadline = t0 + 30;
    while (g.replies < want && Now() < deadline) Dispatch(1.0);
    if (g.replies < want) {
      printf("rtt failed: no reply to request %ld\n", i);
      zoxqmMsg_Destroy(m);
      return;
    }
    if (i >= 0) rtt.push_back(Now() - t0);
  }
  zoxqmMsg_Destroy(m);
  std::sort(rtt.begin(), rtt.end());
  const auto at = [&](double q) {
    return rtt[static_cast<std::size_t>(q * static_cast<double>(rtt.size() - 1))] * 1e6;
  };
  printf("rtt p50 %.0f us, p90 %.0f us, p99 %.0f us\n", at(0.5), at(0.9), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <service> <network> <daemon>\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Check(zoxqm_Open(), "open");
  Check(zoxqmTransport_Create(&g.t, argv[1], argv[2], argv[3]), "transport");
  char inbox[256];
  Check(zoxqmTransport_CreateInbox(g.t, inbox, sizeof inbox), "inbox");
  zoxqmEvent listeners[3] = {};
  Check(zoxqmEvent_CreateListener(&listeners[0], ZOXQM_DEFAULT_QUEUE, OnInbox, g.t, inbox, nullptr),
        "inbox listener");
  Check(zoxqmEvent_CreateListener(&listeners[1], ZOXQM_DEFAULT_QUEUE, OnHost, g.t,
                                  "_QM.INFO.SYSTEM.HOST.>", nullptr),
        "host listener");
  Check(zoxqmEvent_CreateListener(&listeners[2], ZOXQM_DEFAULT_QUEUE, OnError, g.t, "_QM.ERROR.>",
                                  nullptr),
        "error listener");
  printf("ready %s\n", inbox);

  std::string line;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
      Dispatch(0.01);
      continue;
    }
    char buf[1024];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    bool quit = false;
    while ((eol = line.find('\n')) != std::string::npos) {
      std::istringstream in(line.substr(0, eol));
      line.erase(0, eol + 1);
      std::string cmd, target;
      in >> cmd;
      if (cmd == "quit") {
        quit = true;
      } else if (cmd == "knows") {
        double seconds = 0;
        in >> target >> seconds;
        const double end = Now() + seconds;
        while (!g.hosts.count(HostOf(target)) && Now() < end) Dispatch(0.2);
        printf("knows %s\n", g.hosts.count(HostOf(target)) ? "yes" : "no");
      } else if (cmd == "send") {
        unsigned long count = 0;
        zoxqm_u32 bytes = 0;
        in >> target >> count >> bytes;
        Send(target, count, bytes);
      } else if (cmd == "expect") {
        unsigned long count = 0;
        double idle = 0;
        in >> count >> idle;
        Expect(count, idle);
      } else if (cmd == "request") {
        long count = 0;
        zoxqm_u32 bytes = 0;
        in >> target >> count >> bytes;
        Request(target, inbox, count, bytes);
      }
    }
    if (quit) break;
  }
  for (zoxqmEvent e : listeners) zoxqmEvent_Destroy(e);
  zoxqmTransport_Destroy(g.t);
  zoxqm_Close();
  return 0;
}
