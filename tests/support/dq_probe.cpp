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
//   listen <subject> [explicit] [quiet]
//                             -> "listening <subject> <status>": a certified
//                                listener on the member; then "task
//                                <subject> <n>|- <seql>|- <dqsn>|-" per task
//                                its callback runs (not when quiet). With
//                                explicit, the callback confirms each task
//                                itself (zoxqmcmEvent_ConfirmMsg)
//   loud                      -> "loud": every listener prints its tasks
//                                from now on
//   slow <ms>                 -> "slow <ms>": each callback takes that long,
//                                and first prints "running <n>|-" (not
//                                when quiet)
//   tally [<from>]            -> "tally <tasks> <sum of n> <sum of n*n>
//                                <peak>", of the numbers from <from> on
//                                when given: peak is the most tasks the worker
//                                was seen holding at once (the one whose
//                                callback runs and those waiting behind it
//                                on the listeners' queue)
//   ran [<from>]              -> "ran <count> <n> <n> ...": every n the
//                                worker ran (from <from> on when given), in
//                                the order it ran them, repeats included
//   registrations             -> "registrations <status>"; then every
//                                certified registration advisory as
//                                "registration <subject> <sender>|-"
//   destroy                   -> "destroyed <status>"
//   destroy-ex                -> "completion" from the completion, then
//                                "destroyed-ex <status>"
//   quit
//
// Every queue advisory on the transport is printed as "advisory <subject>
// <name> <reason>" ("-" for a missing field), and with " <count>" when it
// has one (DISCARD); a REASSIGN is followed by "reassigned <subject>
// <seqno>", the task it took back.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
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
#include "zoxqm/queue.h"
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
  zoxqm_u32 count = 0;
  const bool counted = zoxqmMsg_GetU32Ex(m, "count", &count, 0) == ZOXQM_OK;
  say("advisory " + subject + " " + text(m, "name") + " " + text(m, "reason") +
      (counted ? " " + std::to_string(count) : ""));
  zoxqm_u64 seqno = 0;
  if (subject.find(".REASSIGN.") != std::string::npos &&
      zoxqmMsg_GetU64Ex(m, "seqno", &seqno, 0) == ZOXQM_OK)
    say("reassigned " + text(m, "subject") + " " + std::to_string(seqno));
}

void onRegistration(zoxqmEvent, zoxqmMsg m, void*) {
  const char* s = nullptr;
  const std::string subject = zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr ? s : "-";
  say("registration " + subject + " " + text(m, "sender"));
}

struct Tally {
  std::mutex mu;
  unsigned long long tasks = 0, sum = 0, squares = 0;
  zoxqm_u32 peak = 0;
  std::vector<unsigned long long> numbers;  // every n processed, in order
};
Tally gTally;
// The listeners' own queue: what waits on it is tasks only, so its count
// tells how many tasks the worker holds besides the running one.
zoxqmQueue gTaskQueue = 0;
std::atomic<int> gSlowMs{0};

// What a listener does with each task.
struct ListenerMode {
  bool confirm = false;
  std::atomic<bool> quiet{false};
};
std::vector<ListenerMode*> gModes;

std::string envelopeField(zoxqmMsg m, const char* field) {
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetEnvelope(m, &env) != ZOXQM_OK || env == nullptr) return "-";
  std::string out = "-";
  zoxqm_u32 u32 = 0;
  zoxqm_u64 u64 = 0;
  if (zoxqmMsg_GetU32Ex(env, field, &u32, 0) == ZOXQM_OK)
    out = std::to_string(u32);
  else if (zoxqmMsg_GetU64Ex(env, field, &u64, 0) == ZOXQM_OK)
    out = std::to_string(u64);
  zoxqmMsg_Destroy(env);
  return out;
}

void onTask(zoxqmcmEvent listener, zoxqmMsg m, void* closure) {
  const auto* mode = static_cast<const ListenerMode*>(closure);
  zoxqm_u32 waiting = 0;
  (void)zoxqmQueue_GetCount(gTaskQueue, &waiting);
  zoxqm_i64 n = 0;
  const bool hasN = zoxqmMsg_GetI64Ex(m, "n", &n, 0) == ZOXQM_OK;
  const int slow = gSlowMs.load();
  if (slow > 0) {
    if (!mode->quiet.load()) say("running " + (hasN ? std::to_string(n) : "-"));
    std::this_thread::sleep_for(std::chrono::milliseconds(slow));
  }
  if (hasN) {
    std::lock_guard<std::mutex> g(gTally.mu);
    gTally.peak = std::max(gTally.peak, waiting + 1);
    ++gTally.tasks;
    gTally.sum += static_cast<unsigned long long>(n);
    gTally.squares += static_cast<unsigned long long>(n) * static_cast<unsigned long long>(n);
    gTally.numbers.push_back(static_cast<unsigned long long>(n));
  }
  if (!mode->quiet.load()) {
    const char* s = nullptr;
    const std::string subject =
        zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr ? s : "-";
    say("task " + subject + " " + (hasN ? std::to_string(n) : "-") + " " +
        envelopeField(m, "seql") + " " + envelopeField(m, "dqsn"));
  }
  if (mode->confirm) (void)zoxqmcmEvent_ConfirmMsg(listener, m);
}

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
  zoxqmDispatcher dispatcher = 0, taskDispatcher = 0;
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&advisories, ZOXQM_DEFAULT_QUEUE, onAdvisory, t,
                                   "_QM.*.QMCM.QUEUE.>", nullptr);
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&dispatcher, ZOXQM_DEFAULT_QUEUE);
  if (st == ZOXQM_OK) st = zoxqmQueue_Create(&gTaskQueue);
  if (st == ZOXQM_OK) st = zoxqmDispatcher_Create(&taskDispatcher, gTaskQueue);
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
      std::string subject, word;
      in >> subject;
      auto* mode = new ListenerMode();  // lives as long as the process
      gModes.push_back(mode);
      while (in >> word) {
        if (word == "explicit") mode->confirm = true;
        if (word == "quiet") mode->quiet = true;
      }
      zoxqmcmEvent listener = 0;
      st = zoxqmcmEvent_CreateListener(&listener, gTaskQueue, onTask, cm, subject.c_str(), mode);
      if (st == ZOXQM_OK && mode->confirm) st = zoxqmcmEvent_SetExplicitConfirm(listener);
      say("listening " + subject + " " + status(st));
    } else if (cmd == "loud") {
      for (ListenerMode* m : gModes) m->quiet = false;
      say("loud");
    } else if (cmd == "slow") {
      int ms = 0;
      in >> ms;
      gSlowMs = ms;
      say("slow " + std::to_string(ms));
    } else if (cmd == "tally") {
      unsigned long long from = 0;
      in >> from;
      std::lock_guard<std::mutex> g(gTally.mu);
      unsigned long long tasks = gTally.tasks, sum = gTally.sum, squares = gTally.squares;
      if (from > 0) {
        tasks = sum = squares = 0;
        for (unsigned long long n : gTally.numbers)
          if (n >= from) {
            ++tasks;
            sum += n;
            squares += n * n;
          }
      }
      say("tally " + std::to_string(tasks) + " " + std::to_string(sum) + " " +
          std::to_string(squares) + " " + std::to_string(gTally.peak));
    } else if (cmd == "ran") {
      unsigned long long from = 0;
      in >> from;
      std::string numbers;
      size_t count = 0;
      std::lock_guard<std::mutex> g(gTally.mu);
      for (unsigned long long n : gTally.numbers)
        if (n >= from) {
          numbers += " " + std::to_string(n);
          ++count;
        }
      say("ran " + std::to_string(count) + numbers);
    } else if (cmd == "registrations") {
      zoxqmEvent ev = 0;  // lives as long as the process
      st = zoxqmEvent_CreateListener(&ev, ZOXQM_DEFAULT_QUEUE, onRegistration, t,
                                     "_QM.*.QMCM.REGISTRATION.>", nullptr);
      say("registrations " + status(st));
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
  (void)zoxqmDispatcher_Destroy(taskDispatcher);
  (void)zoxqmQueue_Destroy(gTaskQueue);
  (void)zoxqmTransport_Destroy(t);
  (void)zoxqm_Close();
  return 0;
}
