// qmperfsend: the sending side of the throughput test. It drives runs:
// resets the listeners and counts their acknowledgements, starts a run,
// publishes the data messages in batches (one vectored send per batch,
// single sends, or certified sends), stops the run and collects one report
// per listener. With -auto it repeats runs, searching the largest batch the
// listeners follow without loss or delay (perf_auto.h).
//
// Everything runs on the main thread: the runs themselves and the waits
// between them dispatch the default queue, whose callbacks (the sender's
// inbox and the advisories) only update the run state below.
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "perf/perf_auto.h"
#include "perf/perf_options.h"
#include "perf/perf_protocol.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

using namespace perf;

constexpr zoxqmQueue kQueue = ZOXQM_DEFAULT_QUEUE;
// Seconds without an event that end the wait for acknowledgements, for
// reports, and the delay of a run after a late Abort.
constexpr double kResetWait = 5;
constexpr double kReportWait = 60;
constexpr double kAbortDelay = 15;

// A message handle left null or a cm left at 0 means it was not made; perfExit and sendData test
// for that before using one.
struct Sender {
  SendOptions o;
  const char* program = "qmperfsend";
  zoxqmTransport transport = 0;
  zoxqmcmTransport cm = 0;
  char inbox[256] = {};
  zoxqmMsg reset = nullptr, start = nullptr, stop = nullptr, data = nullptr;
  std::vector<zoxqmMsg> copies;  // vectored mode: the batch's messages
  std::string sendSubject;       // of data, Start and Stop

  // Number of the current run, written into Reset, Start and Stop. It grows when a run starts and
  // not when one ends, so a message arriving between two runs still belongs to the run just
  // finished.
  zoxqm_u32 instance = 0;
  zoxqm_u32 sent = 0;
  zoxqm_u32 receivers = 0;
  // Reports still awaited. It rises with receivers at each accepted acknowledgement and falls with
  // each report, while receivers keeps the full count.
  zoxqm_u32 outstanding = 0;
  zoxqm_u32 fastProducer = 0;
  zoxqm_u32 dataLoss = 0;
  // Set by perfAbortRun in -auto mode, or when the reports stop coming. It ends the sending and
  // the waiting, and tells perfAutoAdjustRun how the run went.
  bool failed = false;
  double elapsed = 0;  // the sender's, of the last run
  AutoState search;
  bool runPending = false;  // a next run is scheduled
  double nextRunAt = 0;
};

Sender g;

// Monotonic time in seconds, so setting the wall clock neither distorts a measured run nor moves
// nextRunAt. 12 s and 500000000 ns give 12.5.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Progress text: standard output, flushed, none with -terse.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  if (g.o.terse) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Printed even with -terse, and on standard error, so that standard output keeps its result lines
// unmixed.
void warn(const char* text) { std::fputs(text, stderr); }

// A failed library call ends the program with status 1. Standard output is flushed first so that
// the progress text appears before the error.
void check(zoxqm_status s, const char* call) {
  if (s == ZOXQM_OK) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", call, zoxqmStatus_GetText(s));
  std::exit(1);
}

// The normal end of the program, also after failed runs: the status is 0 either way. Messages and
// the certified transport are released while the library is still open; zoxqm_Close comes last.
[[noreturn]] void perfExit() {
  std::fflush(stdout);
  for (zoxqmMsg m : g.copies) zoxqmMsg_Destroy(m);
  for (zoxqmMsg m : {g.reset, g.start, g.stop, g.data})
    if (m != nullptr) zoxqmMsg_Destroy(m);
  if (g.cm != 0) check(zoxqmcmTransport_Destroy(g.cm), "zoxqmcmTransport_Destroy");
  check(zoxqm_Close(), "zoxqm_Close");
  std::exit(0);
}

// Outside -auto mode a complaint is shown but does not stop the run. In -auto mode it fails the
// current run; if that run is already over and the next one is scheduled, the next one starts 15
// seconds from now instead, and each further complaint sets the time anew.
void perfAbortRun() {
  if (!g.o.autoMode) return;
  g.failed = true;
  if (g.runPending) g.nextRunAt = now() + kAbortDelay;
}

// Dispatches until `wait` seconds pass without an event (0: until empty).
void dispatchUntilQuiet(double wait) {
  for (;;) {
    // The wait starts again after each event: with a wait of 5 seconds, acknowledgements at 0, 4
    // and 8 seconds end the loop at 13 seconds.
    const zoxqm_status s = zoxqmQueue_TimedDispatch(kQueue, wait);
    if (s == ZOXQM_TIMEOUT) return;
    check(s, "zoxqmQueue_TimedDispatch");
  }
}

// Redirects the data, its copies, Start and Stop together, so a listener gets all of them on one
// subject. Reset is left out: it stays on the configured subject, where every listener can hear
// it. The text is kept in g.sendSubject for messages built later.
void setSendSubject(const char* subject) {
  g.sendSubject = subject;
  for (zoxqmMsg m : g.copies) check(zoxqmMsg_SetSendSubject(m, subject), "zoxqmMsg_SetSendSubject");
  for (zoxqmMsg m : {g.data, g.start, g.stop})
    check(zoxqmMsg_SetSendSubject(m, subject), "zoxqmMsg_SetSendSubject");
}

void sendData(zoxqmMsg m) {
  if (g.cm != 0)
    check(zoxqmcmTransport_Send(g.cm, m), "zoxqmcmTransport_Send");
  else
    check(zoxqmTransport_Send(g.transport, m), "zoxqmTransport_Send");
}

// Vectored mode keeps one copy of the data message per message of a batch.
void growCopies(zoxqm_u32 batch) {
  // Single and certified sends reuse g.data and need no copies.
  if (g.o.nonVectored || g.cm != 0) return;
  // The list grows and never shrinks. After a batch of 500 a batch of 200 uses the first 200
  // copies, so growCopies must run before sendBatch is given a larger batch.
  while (g.copies.size() < batch) {
    zoxqmMsg copy = nullptr;
    check(zoxqmMsg_CreateCopy(g.data, &copy), "zoxqmMsg_CreateCopy");
    g.copies.push_back(copy);
    // A copy holds the data alone: its subject is set anew.
    check(zoxqmMsg_SetSendSubject(copy, g.sendSubject.c_str()), "zoxqmMsg_SetSendSubject");
  }
}

// n must not exceed g.copies.size() in vectored mode. perfRunTimer keeps to that by sending at
// most g.o.batch messages, for which growCopies has made room.
void sendBatch(zoxqm_u32 n) {
  if (!g.o.nonVectored && g.cm == 0) {
    check(zoxqmTransport_Sendv(g.transport, g.copies.data(), n), "zoxqmTransport_Sendv");
    return;
  }
  for (zoxqm_u32 i = 0; i < n; ++i) {
    // The message is built again for each send, so the cost of creating it is part of the measured
    // time. g.data is nulled in between, so it never holds a destroyed message.
    if (g.o.mrecreate) {
      zoxqmMsg_Destroy(g.data);
      g.data = nullptr;
      check(buildData(g.o.size, g.sendSubject.c_str(), &g.data), "zoxqmMsg_Create");
    }
    sendData(g.data);
  }
}

void onFlushed(zoxqmEvent, zoxqmMsg, void* closure) { *static_cast<bool*>(closure) = true; }

// Waits until a message to a second inbox of the sender has come back: what
// was sent before it has left the process.
void flushWait() {
  char inbox[256];
  check(zoxqmTransport_CreateInbox(g.transport, inbox, sizeof inbox), "zoxqmTransport_CreateInbox");
  // The listener writes to this local through its closure, so it has to be destroyed before the
  // function returns.
  bool arrived = false;
  zoxqmEvent listener = 0;
  check(zoxqmEvent_CreateListener(&listener, kQueue, onFlushed, g.transport, inbox, &arrived),
        "zoxqmEvent_CreateListener");
  zoxqmMsg empty = nullptr;
  check(zoxqmMsg_Create(&empty), "zoxqmMsg_Create");
  check(zoxqmMsg_SetSendSubject(empty, inbox), "zoxqmMsg_SetSendSubject");
  check(zoxqmTransport_Send(g.transport, empty), "zoxqmTransport_Send");
  zoxqmMsg_Destroy(empty);
  // Other callbacks run in this loop too, so an event need not be the awaited message. After 60
  // seconds without any event the wait is given up and the run goes on.
  while (!arrived) {
    const zoxqm_status s = zoxqmQueue_TimedDispatch(kQueue, kReportWait);
    if (s == ZOXQM_TIMEOUT) break;
    check(s, "zoxqmQueue_TimedDispatch");
  }
  check(zoxqmEvent_Destroy(listener), "zoxqmEvent_Destroy");
}

// elapsed must not be zero; both callers test it. 10000 messages of 100 bytes in 2 seconds give
// 5000 messages and 500000 bytes per second.
void printRates(double count, double elapsed) {
  char text[64];
  const double bytes = count * g.o.size / elapsed;
  say("   Messages/second:          %.3f\n", count / elapsed);
  say("   Payload Bytes/second:     %.3f (%s)\n", bytes,
      perfFormatBytes("%.1f %s", text, sizeof text, bytes));
}

void* collectSubject(zoxqmcmTransport, const char* subject, zoxqmMsg, void* closure) {
  static_cast<std::vector<std::string>*>(closure)->push_back(subject);
  return nullptr;
}

// The listeners of earlier runs are forgotten: each run registers afresh.
void removeSendStates() {
  std::vector<std::string> subjects;
  check(zoxqmcmTransport_ReviewLedger(g.cm, collectSubject, ">", &subjects),
        "zoxqmcmTransport_ReviewLedger");
  // The names are copied out first and the states removed afterwards, so the ledger does not
  // change while it is being reviewed.
  for (const auto& subject : subjects) {
    const zoxqm_status s = zoxqmcmTransport_RemoveSendState(g.cm, subject.c_str());
    // A state that is already gone is what was wanted, so it is no error.
    if (s != ZOXQM_NOT_FOUND) check(s, "zoxqmcmTransport_RemoveSendState");
  }
}

void perfAutoAdjustRun() {
  // Without -auto there is one run: the program ends here and does not return to the loop in
  // perfMain.
  if (!g.o.autoMode) perfExit();
  const AutoStep step =
      perfAutoAdjust(g.search, g.o.messages, g.failed ? AutoOutcome::kFailed : AutoOutcome::kGood);
  if (step.exit) perfExit();
  g.search = step.next;
  g.o.batch = static_cast<zoxqm_u32>(g.search.batch);
  g.o.interval = g.search.interval;
  // Has to follow the new batch size, or the next vectored send would reach past the copies.
  growCopies(g.o.batch);
  g.runPending = true;
  // The run is only scheduled. perfMain dispatches until this time, which leaves room for late
  // Aborts to push it back.
  g.nextRunAt = now() + step.delay;
}

// One run; ends in perfAutoAdjustRun.
void perfRunTimer() {
  if (g.cm != 0) removeSendStates();
  // Raised before Reset goes out, so answers still coming from the previous run no longer match
  // and perfInboxCallback drops them.
  ++g.instance;
  for (zoxqmMsg m : {g.reset, g.start, g.stop})
    check(zoxqmMsg_UpdateU32Ex(m, kFieldInstance, g.instance, 0), "zoxqmMsg_UpdateU32Ex");
  say("\n\nRun #%u beginning...\n\n", g.instance);
  say(" Batch interval:             %.06f\n", g.o.interval);
  say(" Batch size:                 %u\n\n", g.o.batch);

  g.receivers = g.outstanding = 0;
  // The last run may have pointed the data at one listener's reply subject. Back to the configured
  // subject until a new acknowledgement redirects it.
  if (g.o.inbox) setSendSubject(g.o.subject.c_str());
  if (!g.o.noSlaves) {
    say(" Resetting receivers\n");
    check(zoxqmTransport_Send(g.transport, g.reset), "zoxqmTransport_Send");
    // onResetAck counts the listeners during this wait. There is no expected number, so only 5
    // quiet seconds end it.
    dispatchUntilQuiet(kResetWait);
  }
  if (g.o.inbox && g.receivers == 0) {
    warn("\nNo receivers found (-inbox requires a receiver)\n");
    perfExit();
  }

  // Cleared after the reset wait, so losses reported while the listeners were resetting do not
  // fail the run about to start.
  g.failed = false;
  g.sent = g.fastProducer = g.dataLoss = 0;
  say("\n Number of receivers %u\n\n", g.receivers);
  say(" Sending data...\n\n");
  const double start = now();
  check(zoxqmTransport_Send(g.transport, g.start), "zoxqmTransport_Send");
  while (g.sent < g.o.messages) {
    // The last batch may be short: 10000 messages in batches of 300 make 33 full batches and one
    // of 100. sent is below the total here, so the subtraction cannot wrap.
    const zoxqm_u32 n = std::min(g.o.batch, g.o.messages - g.sent);
    sendBatch(n);
    g.sent += n;
    // Leaves before the pause, so no interval after the last batch is counted in the elapsed time.
    if (g.sent == g.o.messages) break;
    if (g.o.interval > 0) {
      // Splits the interval for nanosleep, which wants less than a second in its second part: 1.25
      // becomes 1 s and 250000000 ns.
      const double whole = static_cast<double>(static_cast<long>(g.o.interval));
      timespec pause = {static_cast<time_t>(whole),
                        static_cast<long>((g.o.interval - whole) * 1e9)};
      // A signal cuts the sleep short and leaves the rest in pause; the loop sleeps on until the
      // full interval has passed.
      while (nanosleep(&pause, &pause) != 0) {
      }
    }
    // Takes in what is already queued without waiting, so an Abort is noticed between batches and
    // not only at the end.
    dispatchUntilQuiet(0);
    // An aborted run goes straight to the choice of the next one: no Stop is sent and no report
    // awaited.
    if (g.failed) {
      say("\n Aborting run after %u messages\n\n", g.sent);
      perfAutoAdjustRun();
      return;
    }
  }
  if (g.o.flushWait) flushWait();
  // Taken after the flush, so with that option the elapsed time covers the messages leaving the
  // process and not just being handed over.
  const double end = now();
  check(zoxqmTransport_Send(g.transport, g.stop), "zoxqmTransport_Send");
  g.elapsed = end - start;
  say(" Sending complete\n");
  say("   Elapsed time:             %.06f seconds\n", g.elapsed);
  if (g.fastProducer != 0) say("   Fast producer advisories: %u\n", g.fastProducer);
  say("   Number of messages:       %u\n", g.o.messages);
  say("   Size of payload:          %u\n", g.o.size);
  say("   Total payload bytes:      %llu\n",
      static_cast<unsigned long long>(g.o.messages) * g.o.size);
  say("   Batch Interval:           %.06f\n", g.o.interval);
  say("   Batch size:               %u\n\n", g.o.batch);
  if (g.elapsed != 0) printRates(g.o.messages, g.elapsed);

  // Each report lowers outstanding in onReport. With no receivers the loop is skipped; a failure
  // ends it even with reports still due.
  while (!g.failed && g.outstanding > 0) {
    const zoxqm_status s = zoxqmQueue_TimedDispatch(kQueue, kReportWait);
    if (s == ZOXQM_TIMEOUT) {
      say("\n Giving up on %u receivers\n\n", g.outstanding);
      g.failed = true;
      break;
    }
    check(s, "zoxqmQueue_TimedDispatch");
    if (g.failed) say("\n Aborting run after %u messages\n\n", g.sent);
  }
  say("Run complete\n");
  perfAutoAdjustRun();
}

void onResetAck(const char* reply) {
  if (g.o.inbox && g.receivers > 0) return;  // data goes to the first one only
  say(" Reset acknowledgment received from %s\n", reply);
  ++g.receivers;
  ++g.outstanding;
  // Only the first acknowledgement of a run goes on to send a data message.
  if (g.receivers != 1) return;
  // Must come before sendData, so that the message already goes to the chosen listener.
  if (g.o.inbox) setSendSubject(reply);
  // The first data message of a run lets a certified listener register
  // before Start; listeners count only what comes after Start.
  sendData(g.data);
}

void onAbort(zoxqmMsg msg, const char* reply) {
  zoxqm_u32 received = 0, slow = 0, loss = 0;
  // All three fields must be readable. The received count is not used further, but an Abort
  // lacking it is ignored.
  if (!readU32(msg, kFieldReceived, &received) || !readU32(msg, kFieldSlowConsumer, &slow) ||
      !readU32(msg, kFieldDataLoss, &loss)) {
    warn("Ignoring Abort without counts\n");
    return;
  }
  if (slow != 0) say(" Slow consumer reported by %s\n", reply);
  if (loss != 0) say(" Data loss reported by %s\n", reply);
  perfAbortRun();
}

void onReport(zoxqmMsg msg, const char* reply) {
  // The run is already judged as failed, so remaining reports would change nothing.
  if (g.failed) return;
  double elapsed = 0;
  zoxqm_u32 received = 0, slow = 0, loss = 0;
  if (!readF64(msg, kFieldElapsed, &elapsed) || !readU32(msg, kFieldReceived, &received) ||
      !readU32(msg, kFieldSlowConsumer, &slow) || !readU32(msg, kFieldDataLoss, &loss)) {
    warn("Ignoring Report without counts\n");
    return;
  }
  say(" Report from receiver %s\n", reply);
  say("   Elapsed time:             %.06f seconds\n", elapsed);
  say("   Messages received:        %u (%.1f%%)\n", received,
      100.0 * received / static_cast<double>(g.o.messages));
  if (slow != 0) say("   Slow Consumer advisories: %u\n", slow);
  if (loss != 0) say("   DataLoss advisories:      %u\n", loss);
  say("\n");
  if (elapsed != 0) printRates(received, elapsed);
  say("\n");
  if (g.o.terse) {
    // Gives 0 for a time of zero, so the result line keeps all its columns without dividing by
    // zero.
    auto per = [](double x, double seconds) { return seconds > 0 ? x / seconds : 0.0; };
    const double bytes = static_cast<double>(g.o.messages) * g.o.size;
    // Printed directly because say is silent with -terse. One line per listener, ending in its
    // reply subject.
    std::printf("%.6f, %.6f, %.6f, %.6f, %.6f, %6f, %u, %u, %u, %u, %.6f, %u, %s\n",
                per(g.o.messages, g.elapsed), per(received, elapsed), per(bytes, g.elapsed),
                per(static_cast<double>(received) * g.o.size, elapsed), g.elapsed, elapsed, slow,
                loss, g.sent, g.o.size, g.o.interval, g.o.batch, reply);
    std::fflush(stdout);
  }
  // In -auto mode one missing message fails the run, and so does a listener over 10% slower than
  // the sender: with 10 seconds of sending, 10.8 passes and 11.5 fails.
  if (received != g.o.messages || elapsed > 1.1 * g.elapsed) perfAbortRun();
  if (g.outstanding > 0) --g.outstanding;
}

// Filters everything sent to the inbox: type, reply subject and run number must be right before a
// handler changes the run state. What fails a test is reported and dropped.
void perfInboxCallback(zoxqmEvent, zoxqmMsg msg, void*) {
  zoxqm_u8 kind = 0;
  if (!hasField(msg, kFieldType)) {
    warn("Ignoring message without type\n");
    return;
  }
  if (!readKind(msg, &kind) || (kind != kResetAck && kind != kAbort && kind != kReport)) {
    warn("Ignoring message with unknown type\n");
    return;
  }
  // Indexed by the kind's number. The test above lets through only the three kinds that have a
  // name here.
  static constexpr const char* kNames[] = {"", "", "ResetAck", "", "", "Abort", "Report"};
  const char* reply = replySubject(msg);
  if (reply == nullptr) {
    std::fprintf(stderr, "Ignoring %s without reply subject\n", kNames[kind]);
    return;
  }
  zoxqm_u32 instance = 0;
  // A report of run 3 that arrives during run 4 is dropped here and cannot lower run 4's
  // outstanding count.
  if (!readU32(msg, kFieldInstance, &instance) || instance != g.instance) {
    std::fprintf(stderr, "Ignoring %s from unknown instance\n", kNames[kind]);
    return;
  }
  if (kind == kResetAck)
    onResetAck(reply);
  else if (kind == kAbort)
    onAbort(msg, reply);
  else
    onReport(msg, reply);
}

void onFastProducer(zoxqmEvent, zoxqmMsg, void*) { ++g.fastProducer; }

// The closure is the text to print, which tells inbound from outbound loss; both fail the run in
// -auto mode.
void onDataLoss(zoxqmEvent, zoxqmMsg, void* closure) {
  warn(static_cast<const char*>(closure));
  ++g.dataLoss;
  perfAbortRun();
}

void onRegistrationRequest(zoxqmEvent, zoxqmMsg msg, void*) {
  const char* listener = nullptr;
  if (zoxqmMsg_GetStringEx(msg, "listener", &listener, 0) != ZOXQM_OK || listener == nullptr)
    listener = "(unknown)";
  say("CM registration request received from %s\n", listener);
}

// Delivery failures are taken from the queue and ignored: they neither count nor abort a run.
void onNothing(zoxqmEvent, zoxqmMsg, void*) {}

// The event is not kept, so these listeners stay until the library is closed. closure must live as
// long; the callers pass string literals or nothing.
void listen(const char* subject, zoxqmEventCallback callback, const void* closure = nullptr) {
  zoxqmEvent event = 0;
  check(zoxqmEvent_CreateListener(&event, kQueue, callback, g.transport, subject, closure),
        "zoxqmEvent_CreateListener");
}

// Answers go to the reply subject, so g.inbox must have been created before. The caller owns the
// message.
zoxqmMsg control(Kind kind, const char* subject) {
  zoxqmMsg m = nullptr;
  check(buildControl(kind, &m), "zoxqmMsg_Create");
  check(zoxqmMsg_SetSendSubject(m, subject), "zoxqmMsg_SetSendSubject");
  check(zoxqmMsg_SetReplySubject(m, g.inbox), "zoxqmMsg_SetReplySubject");
  return m;
}

int perfMain(int argc, char** argv) {
  if (argc > 0) g.program = argv[0];
  // Options are read before the library is opened, so a usage error returns 1 with nothing to
  // release.
  const ParseResult parsed = parseSendOptions(argc, argv, &g.o);
  if (parsed != ParseResult::kOk) {
    reportParseError(parsed, g.program, printSendUsage);
    return 1;
  }
  if (!g.o.terse) printBanner();
  check(zoxqm_Open(), "zoxqm_Open");
  check(zoxqmTransport_Create(&g.transport, g.o.service.c_str(), g.o.network.c_str(), g.o.daemon),
        "zoxqmTransport_Create");
  if (g.o.timerBatch)
    check(zoxqmTransport_SetBatchMode(g.transport, ZOXQM_TRANSPORT_TIMER_BATCH),
          "zoxqmTransport_SetBatchMode");
  if (g.o.cm)
    check(zoxqmcmTransport_Create(&g.cm, g.transport, g.o.cmName, ZOXQM_FALSE, g.o.cmLedger,
                                  g.o.cmSync ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr),
          "zoxqmcmTransport_Create");

  listen("_QM.WARN.SYSTEM.CLIENT.FASTPRODUCER", onFastProducer);
  listen("_QM.ERROR.SYSTEM.DATALOSS.INBOUND.>", onDataLoss, "Inbound data loss encountered\n");
  listen("_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.>", onDataLoss, "Outbound data loss encountered\n");
  listen("_QM.INFO.QMCM.REGISTRATION.REQUEST.>", onRegistrationRequest);
  listen("_QM.ERROR.QMCM.DELIVERY.FAILED.>", onNothing);
  check(zoxqmTransport_CreateInbox(g.transport, g.inbox, sizeof g.inbox),
        "zoxqmTransport_CreateInbox");
  listen(g.inbox, perfInboxCallback);

  const char* subject = g.o.subject.c_str();
  // growCopies and the rebuilding in sendBatch take the subject from here, so it is set before any
  // data message is made.
  g.sendSubject = subject;
  g.reset = control(kReset, subject);
  g.start = control(kStart, subject);
  g.stop = control(kStop, subject);
  check(buildData(g.o.size, subject, &g.data), "zoxqmMsg_Create");
  growCopies(g.o.batch);
  // The search starts from the batch and interval given on the command line.
  g.search.batch = g.o.batch;
  g.search.interval = g.o.interval;

  char total[64];
  // Widened before multiplying: 5000 bytes times 1000000 messages is 5000000000, more than 32 bits
  // hold.
  const unsigned long long bytes = static_cast<unsigned long long>(g.o.size) * g.o.messages;
  say("\nConfiguration parameters\n");
  say(" Service:                    %s\n", g.o.service.c_str());
  say(" Network:                    %s\n", g.o.network.c_str());
  say(" Daemon:                     %s\n", g.o.daemon != nullptr ? g.o.daemon : "NULL");
  say(" Subject:                    %s\n\n", subject);
  say(" Number of messages:         %u\n", g.o.messages);
  say(" Payload bytes per message:  %u\n", g.o.size);
  say(" Total payload bytes:        %llu (%s)\n", bytes,
      perfFormatBytes("%.0f %s", total, sizeof total, static_cast<double>(bytes)));
  say(" Batch interval:             %.06f\n", g.o.interval);
  say(" Batch size:                 %u\n\n", g.o.batch);

  // Has no exit of its own; perfExit, called from within a run, ends the program.
  for (;;) {
    // A run is now in progress, so an Abort fails it and no longer moves nextRunAt.
    g.runPending = false;
    perfRunTimer();
    // Every event returns early from the dispatch, and a late Abort may have moved nextRunAt, so
    // both times are read again on each turn.
    while (now() < g.nextRunAt) {
      const zoxqm_status s = zoxqmQueue_TimedDispatch(kQueue, g.nextRunAt - now());
      if (s != ZOXQM_TIMEOUT) check(s, "zoxqmQueue_TimedDispatch");
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return perfMain(argc, argv); }
