// A distributed-queue member for multi-process tests, on the public API
// only, linking libzoxqmcmq64, libzoxqmcm64, libzoxqmft64 and libzoxqm64
// as an application does. It holds one transport and at most one member,
// takes commands on standard input, one a line, and answers on standard
// output, one a line:
//
//   dq_probe <service> <network> <daemon>
//
//   create <name> <workerWeight> <workerTasks> <schedulerWeight>
//          <heartbeat> <activation>
//                             -> "created <name> <status>"
//   limit <type> <value>      -> "limit <status>" (0: messages, 1: bytes)
//   complete-time <seconds>   -> "complete-time <status>"
//   worker <weight> <tasks>   -> "worker <status>" (weight, then capacity)
//   unassigned                -> "unassigned <status> <count>"
//   listen <subject>          -> "listening <subject> <status>": a certified
//                                listener on the member
//   destroy                   -> "destroyed <status>"
//   destroy-ex                -> "completion" from the completion, then
//                                "destroyed-ex <status>"
//   quit
//
// Every queue advisory on the transport is printed as "advisory <subject>
// <name> <reason>" ("-" for a missing field).
#include <stdio.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

std::mutex gOut;

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(gOut);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string text(zoxqmMsg m, const char* field) {
  const char* s = nullptr;
  return zoxqmMsg_GetStringEx(m, field, &s, 0) == ZOXQM_OK && s != nullptr ? s : "-";
}

void onAdvisory(zoxqmEvent, zoxqmMsg m, void*) {
  const char* s = nullptr;
  const std::string subject = zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr ? s : "-";
  say("advisory " + subject + " " + text(m, "name") + " " + text(m, "reason"));
}

void onTask(zoxqmcmEvent, zoxqmMsg, void*) {}

void onDestroyed(zoxqmcmTransport, void*) { say("completion"); }

std::string status(zoxqm_status st) { return std::to_string(static_cast<int>(st)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <service> <network> <daemon>\n", argv[0]);
    return 2;
  }
  zoxqm_status st = zoxqm_Open();
  zoxqmTransport t = 0;
  if (st == ZOXQM_OK) st = zoxqmTransport_Create(&t, argv[1], argv[2], argv[3]);
  zoxqmEvent advisories = 0;
  zoxqmDispatcher dispatcher = 0;
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&advisories, ZOXQM_DEFAULT_QUEUE, onAdvisory, t,
                                   "_QM.*.QMCM.QUEUE.>", nullptr);
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE);
  if (st != ZOXQM_OK) {
    fprintf(stderr, "start: %s\n", zoxqmStatus_GetText(st));
    say("start-failed " + status(st));
    return 1;
  }
  say("ready");
  zoxqmcmTransport cm = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "create") {
      std::string name;
      unsigned workerWeight = 0, workerTasks = 0, schedulerWeight = 0;
      double heartbeat = 0, activation = 0;
      in >> name >> workerWeight >> workerTasks >> schedulerWeight >> heartbeat >> activation;
      st = zoxqmcmTransport_CreateDistributedQueueEx(
          &cm, t, name.c_str(), workerWeight, workerTasks, static_cast<zoxqm_u16>(schedulerWeight),
          heartbeat, activation);
      say("created " + name + " " + status(st));
    } else if (cmd == "limit") {
      unsigned type = 0, value = 0;
      in >> type >> value;
      say("limit " + status(zoxqmcmTransport_SetTaskBacklogLimit(cm, type, value)));
    } else if (cmd == "complete-time") {
      double seconds = 0;
      in >> seconds;
      say("complete-time " + status(zoxqmcmTransport_SetCompleteTime(cm, seconds)));
    } else if (cmd == "worker") {
      unsigned weight = 0, tasks = 0;
      in >> weight >> tasks;
      st = zoxqmcmTransport_SetWorkerWeight(cm, weight);
      if (st == ZOXQM_OK) st = zoxqmcmTransport_SetWorkerTasks(cm, tasks);
      say("worker " + status(st));
    } else if (cmd == "unassigned") {
      zoxqm_u32 n = 0;
      st = zoxqmcmTransport_GetUnassignedMessageCount(cm, &n);
      say("unassigned " + status(st) + " " + std::to_string(n));
    } else if (cmd == "listen") {
      std::string subject;
      in >> subject;
      zoxqmcmEvent listener = 0;
      st = zoxqmcmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, onTask, cm, subject.c_str(),
                                       nullptr);
      say("listening " + subject + " " + status(st));
    } else if (cmd == "destroy") {
      st = zoxqmcmTransport_Destroy(cm);
      cm = 0;
      say("destroyed " + status(st));
    } else if (cmd == "destroy-ex") {
      st = zoxqmcmTransport_DestroyEx(cm, onDestroyed, nullptr);
      cm = 0;
      say("destroyed-ex " + status(st));
    } else {
      say("unknown " + cmd);
    }
  }
  if (cm != 0) (void)zoxqmcmTransport_Destroy(cm);
  (void)zoxqmEvent_Destroy(advisories);
  (void)zoxqmDispatcher_Destroy(dispatcher);
  (void)zoxqmTransport_Destroy(t);
  (void)zoxqm_Close();
  return 0;
}
