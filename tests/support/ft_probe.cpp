// A fault-tolerance member process for multi-process tests and the
// fail-over benchmark, on the public API only, linked as an application
// links it (libzoxqm64 and libzoxqmft64). It holds one network transport
// and takes commands on standard input, one a line; it answers and reports
// events on standard output, one a line, events stamped with the monotonic
// clock in seconds:
//
//   ft_probe <service> <network> <daemon>
//
//   create <group> <weight> <goal> <heartbeat> <preparation> <activation>
//                               -> "created <status>"
//   set-weight <weight>         -> "weight <status>"
//   destroy                     -> "destroyed <status>"
//   monitor <group> <lost interval>
//                               -> "monitoring <status>"
//   quit
//
// Events: "ready" once the transport is made; "action PREPARE_TO_ACTIVATE
// <t>", "action ACTIVATE <t>", "action DEACTIVATE <t>"; "advisory <subject>
// <t>" for every _QM.*.QMFT advisory and for the daemon's SESSION.STOP and
// UNREACHABLE.TRANSPORT (a client's session gone);
// "count <n> <t>" from the monitor; "disconnected <t>" and "connected <t>".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

std::mutex outMu;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(outMu);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

void sayAt(const std::string& what) {
  char stamp[64];
  snprintf(stamp, sizeof stamp, " %.6f", now());
  say(what + stamp);
}

const char* actionName(zoxqmftAction a) {
  switch (a) {
    case ZOXQMFT_PREPARE_TO_ACTIVATE:
      return "PREPARE_TO_ACTIVATE";
    case ZOXQMFT_ACTIVATE:
      return "ACTIVATE";
    case ZOXQMFT_DEACTIVATE:
      return "DEACTIVATE";
    default:
      return "OTHER";
  }
}

void onAction(zoxqmftMember, const char*, zoxqmftAction action, void*) {
  sayAt(std::string("action ") + actionName(action));
}

void onCount(zoxqmftMonitor, const char*, zoxqm_u32 count, void*) {
  sayAt("count " + std::to_string(count));
}

void onAdvisory(zoxqmEvent, zoxqmMsg msg, void*) {
  const char* subject = nullptr;
  (void)zoxqmMsg_GetSendSubject(msg, &subject);
  const std::string s = subject != nullptr ? subject : "";
  if (s.find("QMD.DISCONNECTED") != std::string::npos) {
    sayAt("disconnected");
  } else if (s.find("QMD.CONNECTED") != std::string::npos) {
    sayAt("connected");
  } else {
    sayAt("advisory " + s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: ft_probe <service> <network> <daemon>\n");
    return 2;
  }
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  zoxqmTransport t = 0;
  zoxqm_status s = zoxqmTransport_Create(&t, argv[1], argv[2], argv[3]);
  if (s != ZOXQM_OK) {
    say("start-failed " + std::to_string(s));
    return 1;
  }
  zoxqmDispatcher d = 0;
  zoxqmEvent advisories[5] = {};
  const char* subjects[] = {"_QM.WARN.QMFT.>", "_QM.ERROR.QMFT.>", "_QM.INFO.SYSTEM.SESSION.STOP.>",
                            "_QM.*.SYSTEM.UNREACHABLE.TRANSPORT.>", "_QM.*.SYSTEM.QMD.>"};
  for (int i = 0; i < 5; ++i)
    (void)zoxqmEvent_CreateListener(&advisories[i], ZOXQM_DEFAULT_QUEUE, onAdvisory, t, subjects[i],
                                    nullptr);
  if (zoxqmDispatcher_CreateEx(&d, ZOXQM_DEFAULT_QUEUE, -1) != ZOXQM_OK) return 1;
  say("ready");
  zoxqmftMember member = 0;
  zoxqmftMonitor monitor = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "create") {
      std::string group;
      unsigned weight = 0;
      unsigned goal = 0;
      double hb = 0;
      double prep = 0;
      double act = 0;
      in >> group >> weight >> goal >> hb >> prep >> act;
      s = zoxqmftMember_Create(&member, ZOXQM_DEFAULT_QUEUE, onAction, t, group.c_str(),
                               static_cast<zoxqm_u16>(weight), static_cast<zoxqm_u16>(goal), hb,
                               prep, act, nullptr);
      say("created " + std::to_string(s));
    } else if (cmd == "set-weight") {
      unsigned weight = 0;
      in >> weight;
      say("weight " +
          std::to_string(zoxqmftMember_SetWeight(member, static_cast<zoxqm_u16>(weight))));
    } else if (cmd == "destroy") {
      say("destroyed " + std::to_string(zoxqmftMember_Destroy(member)));
      member = 0;
    } else if (cmd == "monitor") {
      std::string group;
      double lost = 0;
      in >> group >> lost;
      s = zoxqmftMonitor_Create(&monitor, ZOXQM_DEFAULT_QUEUE, onCount, t, group.c_str(), nullptr,
                                lost);
      say("monitoring " + std::to_string(s));
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      say("unknown " + cmd);
    }
  }
  if (member != 0) (void)zoxqmftMember_Destroy(member);
  if (monitor != 0) (void)zoxqmftMonitor_Destroy(monitor);
  (void)zoxqmDispatcher_Destroy(d);
  (void)zoxqm_Close();
  return 0;
}
