// The other party of a virtual circuit in tests between two processes: one
// network transport, at most one circuit on it, commands on standard input
// and answers on standard output, one a line (driven by probe_client.hpp):
//
//   vc_peer <service> <network> <daemon> [<monitor tick s>]
//
//   accept                      -> "subject <connect subject>"
//   connect <subject>           -> "connecting <status>"
//   wait <seconds>              -> "waited <status>" (WaitForVcConnection)
//   send <stream> <from> <count> <pad bytes, -1 mixed>
//                               -> "sent <sent> <status>" (vc_side.hpp's
//                                  numbered stream messages)
//   count                       -> "count <received> <bad> <first bad>"
//   serve                       -> "serving": requests on "svc.echo" get a
//                                  reply with their "n"
//   request <n> <timeout s>     -> "replied <n of the reply> <status>"
//   inbox                       -> "inbox <name>" (the circuit's)
//   destroy                     -> "destroyed <status>"
//   quit
//
// Events: "ready" once the transport is made, "adv <subject> <desc>" for
// each of the circuit's advisories. The tick is the library's internal
// test seam, so that heartbeats and time-outs come in seconds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "libqm/transport/vtport.hpp"
#include "vc_side.hpp"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

std::mutex gOut;

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(gOut);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

zoxqmTransport gCircuit = 0;
// Holds the accept back until the connecting side listens for the
// circuit's advisories, so that none is raised before.
std::atomic<bool> gListening{true};

zoxqm_status holdAccept(zoxqmTransport, zoxqmMsg* m, void*) {
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetEnvelope(*m, &env) != ZOXQM_OK) return ZOXQM_OK;
  const char* kind = nullptr;
  const bool accept = zoxqmMsg_GetStringEx(env, "vct", &kind, 0) == ZOXQM_OK && kind != nullptr &&
                      strcmp(kind, "vcta") == 0;
  zoxqmMsg_Destroy(env);
  for (int i = 0; accept && !gListening && i < 60000; ++i) usleep(1000);
  return ZOXQM_OK;
}

void onRequest(zoxqmEvent, zoxqmMsg request, void*) {
  zoxqm_i64 n = -1;
  (void)zoxqmMsg_GetI64Ex(request, "n", &n, 0);
  zoxqmMsg reply = nullptr;
  if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
  zoxqm_status st = zoxqmMsg_AddI64Ex(reply, "n", n, 0);
  if (st == ZOXQM_OK) st = zoxqmTransport_SendReply(gCircuit, reply, request);
  if (st != ZOXQM_OK) say("reply-failed " + std::to_string(st));
  zoxqmMsg_Destroy(reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: %s <service> <network> <daemon> [<tick>]\n", argv[0]);
    return 2;
  }
  if (argc == 5) zoxqm::transport::SetVcMonitorTick(atof(argv[4]));
  zoxqm_status st = zoxqm_Open();
  zoxqmTransport t = 0;
  if (st == ZOXQM_OK) st = zoxqmTransport_Create(&t, argv[1], argv[2], argv[3]);
  if (st != ZOXQM_OK) {
    fprintf(stderr, "start: %s\n", zoxqmStatus_GetText(st));
    return 1;
  }
  zoxqmTransportHook hold = nullptr;
  if (zoxqmTransportHook_CreateDeliveryHook(&hold, t, holdAccept, nullptr, nullptr) != ZOXQM_OK) {
    fprintf(stderr, "start: no delivery hook\n");
    return 1;
  }
  say("ready");
  std::unique_ptr<qmtest::VcSide> side;
  zoxqmEvent serving = 0;
  auto attach = [&] {
    side = std::make_unique<qmtest::VcSide>(
        gCircuit, [](const qmtest::Advisory& a) { say("adv " + a.subject + " " + a.desc); });
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "accept") {
      const char* subject = nullptr;
      st = zoxqmTransport_CreateAcceptVc(&gCircuit, &subject, t);
      if (st == ZOXQM_OK) attach();
      say(st == ZOXQM_OK ? std::string("subject ") + subject
                         : "accept-failed " + std::to_string(st));
    } else if (cmd == "connect") {
      std::string subject;
      in >> subject;
      gListening = false;
      st = zoxqmTransport_CreateConnectVc(&gCircuit, subject.c_str(), t);
      if (st == ZOXQM_OK) attach();
      gListening = true;
      say("connecting " + std::to_string(st));
    } else if (cmd == "wait") {
      double seconds = 0;
      in >> seconds;
      say("waited " + std::to_string(zoxqmTransport_WaitForVcConnection(gCircuit, seconds)));
    } else if (cmd == "send") {
      int stream = 0;
      long from = 0, count = 0, pad = 0, sent = 0;
      in >> stream >> from >> count >> pad;
      st = qmtest::SendStream(gCircuit, stream, from, count, pad, &sent);
      say("sent " + std::to_string(sent) + " " + std::to_string(st));
    } else if (cmd == "count") {
      say("count " + std::to_string(side ? side->Received() : -1) + " " +
          std::to_string(side ? side->Bad() : -1) + " " + (side ? side->FirstBad() : ""));
    } else if (cmd == "serve") {
      st = zoxqmEvent_CreateListener(&serving, side->queue(), onRequest, gCircuit, "svc.echo",
                                     nullptr);
      say(st == ZOXQM_OK ? "serving" : "serve-failed " + std::to_string(st));
    } else if (cmd == "request") {
      long n = 0;
      double timeout = 10;
      in >> n >> timeout;
      zoxqmMsg m = nullptr, reply = nullptr;
      st = zoxqmMsg_Create(&m);
      if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, "svc.echo");
      if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(m, "n", n, 0);
      if (st == ZOXQM_OK) st = zoxqmTransport_SendRequest(gCircuit, m, &reply, timeout);
      zoxqm_i64 got = -1;
      if (st == ZOXQM_OK) (void)zoxqmMsg_GetI64Ex(reply, "n", &got, 0);
      if (reply != nullptr) zoxqmMsg_Destroy(reply);
      if (m != nullptr) zoxqmMsg_Destroy(m);
      say("replied " + std::to_string(got) + " " + std::to_string(st));
    } else if (cmd == "inbox") {
      char name[256];
      st = zoxqmTransport_CreateInbox(gCircuit, name, sizeof name);
      say(st == ZOXQM_OK ? std::string("inbox ") + name : "inbox-failed " + std::to_string(st));
    } else if (cmd == "destroy") {
      say("destroyed " + std::to_string(zoxqmTransport_Destroy(gCircuit)));
    } else if (!cmd.empty()) {
      say("unknown " + cmd);
    }
  }
  if (serving != 0) (void)zoxqmEvent_Destroy(serving);
  side.reset();
  if (gCircuit != 0) (void)zoxqmTransport_Destroy(gCircuit);
  zoxqmTransportHook_Destroy(hold);
  (void)zoxqmTransport_Destroy(t);
  zoxqm_Close();
  return 0;
}
