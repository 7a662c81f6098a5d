// A certified client for multi-process tests, on the public API only,
// linking libzoxqmcm64 beside libzoxqm64 as an application does. It holds
// one transport and at most one certified transport, takes commands on
// standard input, one a line, and answers on standard output, one a line:
//
//   cm_probe <service> <network> <daemon>
//
//   create <name>|- [-ledger <file>] [-sync] [-request-old]
//                             -> "created <name> <status>" (- : a generated
//                                name; a ledger file, synchronised or not,
//                                and requestOld)
//   destroy                   -> "destroyed <status>"
//   destroy-ex                -> "completion <id>" from the completion,
//                                then "destroyed-ex <status>"
//   watch <subject>           -> "watching <subject>" once a marker sent on
//                                it came back through the daemon (its
//                                "cmtyp" is "MRK"); then "seen <subject>
//                                <cmtyp> <cmnam>" per message on it
//   listen <subject> [explicit]
//                             -> "listening <subject> <status>": a certified
//                                listener; then "data <subject> <sender>
//                                <seqno>|- " per message it delivers (with
//                                explicit, kept until confirmed)
//   confirm <from> <to>       -> "confirmed <to> <status>": confirms the
//                                kept messages numbered from..to
//   send <subject> <from> <count> <pad>
//                             -> "sent <subject> <count> <status>": count
//                                certified messages, field "n" from..,
//                                each with pad bytes (the first failure
//                                stops)
//   limit <seconds>           -> "limit <status>" (default time limit)
//   add|remove <name> <subject>, allow|disallow <name>
//                             -> "<command> <status>" (listener management)
//   quit
//
// Every certified advisory on the transport is printed as "advisory
// <subject> <name> <confl_inbox>" ("-" for a missing field); one with a
// "seqno" also as "delivery <subject> <seqno> <listener>,..." ("-" for
// none).
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string subjectOf(zoxqmMsg m) {
  const char* s = nullptr;
  return zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr ? s : "-";
}

void onAdvisory(zoxqmEvent, zoxqmMsg m, void*) {
  say("advisory " + subjectOf(m) + " " + text(m, "name") + " " + text(m, "confl_inbox"));
  zoxqm_u64 seqno = 0;
  if (zoxqmMsg_GetU64Ex(m, "seqno", &seqno, 0) != ZOXQM_OK) return;
  std::string listeners;
  zoxqm_u32 n = 0;
  (void)zoxqmMsg_GetNumFields(m, &n);
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; i < n; ++i)
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) == ZOXQM_OK && f.name != nullptr &&
        std::string(f.name) == "listener" && f.type == ZOXQMMSG_TYPE_STRING)
      listeners += (listeners.empty() ? "" : ",") + std::string(f.data.str);
  say("delivery " + subjectOf(m) + " " + std::to_string(seqno) + " " +
      (listeners.empty() ? "-" : listeners));
}

// count certified messages on subject, "n" = from.., pad bytes each.
zoxqm_status sendCertified(zoxqmcmTransport cm, const std::string& subject, long from, long count,
                           long pad) {
  const std::vector<char> bytes(static_cast<size_t>(pad > 0 ? pad : 0), 'p');
  for (long i = 0; i < count; ++i) {
    zoxqmMsg m = nullptr;
    zoxqm_status st = zoxqmMsg_Create(&m);
    if (st != ZOXQM_OK) return st;
    st = zoxqmMsg_SetSendSubject(m, subject.c_str());
    if (st == ZOXQM_OK) st = zoxqmMsg_AddI64Ex(m, "n", from + i, 0);
    if (st == ZOXQM_OK && !bytes.empty())
      st = zoxqmMsg_AddOpaqueEx(m, "pad", bytes.data(), static_cast<zoxqm_u32>(bytes.size()), 0);
    if (st == ZOXQM_OK) st = zoxqmcmTransport_Send(cm, m);
    zoxqmMsg_Destroy(m);
    if (st != ZOXQM_OK) return st;
  }
  return ZOXQM_OK;
}

std::atomic<bool> gMarked{false};

void onWatched(zoxqmEvent, zoxqmMsg m, void*) {
  if (text(m, "cmtyp") == "MRK") gMarked = true;
  say("seen " + subjectOf(m) + " " + text(m, "cmtyp") + " " + text(m, "cmnam"));
}

// Sends markers on the subject until one comes back: the daemon then has
// the subscription.
bool markUntilSeen(zoxqmTransport t, const std::string& subject) {
  gMarked = false;
  for (int i = 0; i < 200 && !gMarked; ++i) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return false;
    (void)zoxqmMsg_SetSendSubject(m, subject.c_str());
    (void)zoxqmMsg_AddStringEx(m, "cmtyp", "MRK", 0);
    (void)zoxqmTransport_Send(t, m);
    zoxqmMsg_Destroy(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return gMarked;
}

void onComplete(zoxqmcmTransport cm, void*) { say("completion " + std::to_string(cm)); }

// Messages of an explicit listener, kept until the test confirms them.
std::mutex gKeptMu;
std::map<zoxqm_u64, zoxqmMsg> gKept;

void onCertified(zoxqmcmEvent, zoxqmMsg m, void* closure) {
  const char* sender = nullptr;
  zoxqm_u64 seqno = 0;
  const bool certified =
      zoxqmMsg_GetCMSequence(m, &seqno) == ZOXQM_OK && zoxqmMsg_GetCMSender(m, &sender) == ZOXQM_OK;
  say("data " + subjectOf(m) + " " + (certified ? std::string(sender) : "-") + " " +
      (certified ? std::to_string(seqno) : "-"));
  if (closure != nullptr && certified && zoxqmMsg_Detach(m) == ZOXQM_OK) {
    std::lock_guard<std::mutex> g(gKeptMu);
    gKept[seqno] = m;
  }
}

zoxqm_status confirmKept(zoxqmcmEvent e, zoxqm_u64 from, zoxqm_u64 to) {
  std::lock_guard<std::mutex> g(gKeptMu);
  for (auto it = gKept.lower_bound(from); it != gKept.end() && it->first <= to;) {
    const zoxqm_status st = zoxqmcmEvent_ConfirmMsg(e, it->second);
    if (st != ZOXQM_OK) return st;
    zoxqmMsg_Destroy(it->second);
    it = gKept.erase(it);
  }
  return ZOXQM_OK;
}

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
    st = zoxqmEvent_CreateListener(&advisories, ZOXQM_DEFAULT_QUEUE, onAdvisory, t, "_QM.*.QMCM.>",
                                   nullptr);
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE);
  if (st != ZOXQM_OK) {
    fprintf(stderr, "start: %s\n", zoxqmStatus_GetText(st));
    say("start-failed " + std::to_string(st));
    return 1;
  }
  say("ready");
  zoxqmcmTransport cm = 0;
  zoxqmcmEvent listener = 0;  // the last one made
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") break;
    if (cmd == "create") {
      std::string opt, ledger;
      bool sync = false, old = false;
      while (in >> opt) {
        if (opt == "-ledger") in >> ledger;
        sync = sync || opt == "-sync";
        old = old || opt == "-request-old";
      }
      st = zoxqmcmTransport_Create(
          &cm, t, arg == "-" ? nullptr : arg.c_str(), old ? ZOXQM_TRUE : ZOXQM_FALSE,
          ledger.empty() ? nullptr : ledger.c_str(), sync ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr);
      const char* name = nullptr;
      if (st == ZOXQM_OK) (void)zoxqmcmTransport_GetName(cm, &name);
      say("created " + std::string(name != nullptr ? name : "-") + " " + std::to_string(st));
    } else if (cmd == "destroy") {
      st = zoxqmcmTransport_Destroy(cm);
      say("destroyed " + std::to_string(st));
    } else if (cmd == "destroy-ex") {
      st = zoxqmcmTransport_DestroyEx(cm, onComplete, nullptr);
      say("destroyed-ex " + std::to_string(st));
    } else if (cmd == "watch") {
      zoxqmEvent e = 0;
      st = zoxqmEvent_CreateListener(&e, ZOXQM_DEFAULT_QUEUE, onWatched, t, arg.c_str(), nullptr);
      if (st == ZOXQM_OK && !markUntilSeen(t, arg)) st = ZOXQM_TIMEOUT;
      say(st == ZOXQM_OK ? "watching " + arg : "watch-failed " + std::to_string(st));
    } else if (cmd == "listen") {
      std::string mode;
      in >> mode;
      const bool keep = mode == "explicit";
      st = zoxqmcmEvent_CreateListener(&listener, ZOXQM_DEFAULT_QUEUE, onCertified, cm, arg.c_str(),
                                       keep ? &gKept : nullptr);
      if (st == ZOXQM_OK && keep) st = zoxqmcmEvent_SetExplicitConfirm(listener);
      say("listening " + arg + " " + std::to_string(st));
    } else if (cmd == "confirm") {
      const zoxqm_u64 from = std::stoull(arg.empty() ? "0" : arg);
      zoxqm_u64 to = 0;
      in >> to;
      st = confirmKept(listener, from, to);
      say("confirmed " + std::to_string(to) + " " + std::to_string(st));
    } else if (cmd == "send") {
      long from = 0, count = 0, pad = 0;
      in >> from >> count >> pad;
      st = sendCertified(cm, arg, from, count, pad);
      say("sent " + arg + " " + std::to_string(count) + " " + std::to_string(st));
    } else if (cmd == "limit") {
      st = zoxqmcmTransport_SetDefaultCMTimeLimit(cm, std::stod(arg.empty() ? "0" : arg));
      say("limit " + std::to_string(st));
    } else if (cmd == "add" || cmd == "remove") {
      std::string subject;
      in >> subject;
      st = cmd == "add" ? zoxqmcmTransport_AddListener(cm, arg.c_str(), subject.c_str())
                        : zoxqmcmTransport_RemoveListener(cm, arg.c_str(), subject.c_str());
      say(cmd + " " + std::to_string(st));
    } else if (cmd == "allow" || cmd == "disallow") {
      st = cmd == "allow" ? zoxqmcmTransport_AllowListener(cm, arg.c_str())
                          : zoxqmcmTransport_DisallowListener(cm, arg.c_str());
      say(cmd + " " + std::to_string(st));
    } else {
      say("unknown " + cmd);
    }
  }
  // A certified transport still there ends with its control thread.
  if (cm != 0) (void)zoxqmcmTransport_Destroy(cm);  // 3 when destroyed already
  zoxqmDispatcher_Destroy(dispatcher);
  zoxqm_Close();
  return 0;
}
