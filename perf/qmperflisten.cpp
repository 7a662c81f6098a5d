// qmperflisten: the receiving side of the throughput test. It listens on
// the base subject and on its own inbox, answers the sender's Reset, counts
// the data messages between Start and Stop, reports a slow consumer or data
// loss at once with one Abort per run, and answers Stop with a Report.
//
// Messages come through vector listeners (the default), ordinary listeners
// (-non-vectored), certified listeners (-cm) on the default queue, or are
// fetched in batches from a poll queue (-polled-queue). Everything runs on
// the main thread, which dispatches or polls.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libqm/runtime/events.h"
#include "libqm/runtime/queue.h"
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

constexpr zoxqm_u32 kPollBatch = 128;

// The advisory and data listeners, by what handles them.
enum Role { kSlowConsumer, kInboundLoss, kOutboundLoss, kNotCertified, kCertified, kRoles };
// Indexed by Role, like the callbacks and closures in perfListenSetup: a new role needs its entry
// at the same place in all of them and a case in handleAdvisory.
constexpr const char* kAdvisories[kRoles] = {
    "_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", "_QM.ERROR.SYSTEM.DATALOSS.INBOUND.>",
    "_QM.ERROR.SYSTEM.DATALOSS.OUTBOUND.>", "_QM.WARN.QMCM.REGISTRATION.NOT_CERTIFIED.>",
    "_QM.INFO.QMCM.REGISTRATION.CERTIFIED.>"};

// The state all handlers share. The three answers are built once at startup and refilled for each
// run rather than created anew.
struct Listener {
  ListenOptions o;
  const char* program = "qmperflisten";
  zoxqmTransport transport = 0;
  zoxqmcmTransport cm = 0;
  zoxqmQueue queue = ZOXQM_DEFAULT_QUEUE;  // or the poll queue
  char inbox[256] = {};
  zoxqmMsg resetAck = nullptr, abort = nullptr, report = nullptr;
  zoxqmEvent advisories[kRoles] = {};
  zoxqmEvent inboxData = 0, baseData = 0;  // poll mode

  // Means something only once instanceKnown is set; 0 is also what a new control message carries,
  // so the number alone would let a Start pass before any Reset.
  zoxqm_u32 instance = 0;
  bool instanceKnown = false;  // a Reset was seen
  bool inRun = false;
  bool abortSent = false;
  // Zeroed by Start, which also drops data messages counted outside a run.
  zoxqm_u32 received = 0, slowConsumer = 0, dataLoss = 0;
  double start = 0;
};

Listener g;

// Seconds on the monotonic clock, so setting the system time during a run does not bend its
// elapsed time. Only differences between two calls mean anything.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Flushes after each text, because output to a pipe is otherwise held back in a buffer and a
// program waiting for a line would not see it. The attribute lets the compiler check the arguments
// against the format.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Ends the whole program with status 1 on a failure, from within a callback too. Standard output
// is flushed first so that earlier lines come out before the error.
void check(zoxqm_status s, const char* call) {
  if (s == ZOXQM_OK) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", call, zoxqmStatus_GetText(s));
  std::exit(1);
}

void sendTo(zoxqmMsg m, const char* subject) {
  check(zoxqmMsg_SetSendSubject(m, subject), "zoxqmMsg_SetSendSubject");
  check(zoxqmTransport_Send(g.transport, m), "zoxqmTransport_Send");
}

void setU32(zoxqmMsg m, const char* name, zoxqm_u32 value) {
  check(zoxqmMsg_UpdateU32Ex(m, name, value, 0), "zoxqmMsg_UpdateU32Ex");
}

// Sends the counts as they stand at the first advisory; later ones in the same run still count but
// send nothing, and show up in the Report. The message already has its subject from perfOnStart,
// which is why callers check that a run is on.
void perfSendAbort() {
  if (g.abortSent) return;
  g.abortSent = true;
  setU32(g.abort, kFieldReceived, g.received);
  setU32(g.abort, kFieldSlowConsumer, g.slowConsumer);
  setU32(g.abort, kFieldDataLoss, g.dataLoss);
  check(zoxqmTransport_Send(g.transport, g.abort), "zoxqmTransport_Send");
}

// The instance of a Start or Stop is the current one.
bool currentInstance(zoxqmMsg msg) {
  zoxqm_u32 instance = 0;
  return g.instanceKnown && readU32(msg, kFieldInstance, &instance) && instance == g.instance;
}

// Both checks come before any change, so a refused Reset leaves a current run alone. An accepted
// one ends such a run without a Report.
void perfOnReset(zoxqmMsg msg) {
  const char* reply = replySubject(msg);
  if (reply == nullptr) {
    say("Ignoring Reset without reply subject\n");
    return;
  }
  zoxqm_u32 instance = 0;
  if (!readU32(msg, kFieldInstance, &instance)) {
    say("Ignoring Reset without instance from %s\n", reply);
    return;
  }
  g.instance = instance;
  g.instanceKnown = true;
  for (zoxqmMsg m : {g.resetAck, g.abort, g.report}) setU32(m, kFieldInstance, instance);
  say("Reset received from %s\n", reply);
  g.inRun = g.abortSent = false;
  sendTo(g.resetAck, reply);
}

void perfOnStart(zoxqmMsg msg) {
  const char* reply = replySubject(msg);
  if (reply == nullptr) {
    say("Ignoring Start without reply subject\n");
    return;
  }
  if (!currentInstance(msg)) {
    say("Ignoring Start from unknown instance\n");
    return;
  }
  // The advisory handlers do not learn who started the run, so the subject for a possible Abort is
  // stored in the message now.
  check(zoxqmMsg_SetSendSubject(g.abort, reply), "zoxqmMsg_SetSendSubject");
  say("Run beginning...\n");
  g.start = now();
  g.inRun = true;
  g.received = g.slowConsumer = g.dataLoss = 0;
}

void perfOnStop(zoxqmMsg msg) {
  const char* reply = replySubject(msg);
  if (reply == nullptr) {
    say("Ignoring Stop without reply subject\n");
    return;
  }
  if (!currentInstance(msg)) {
    say("Ignoring Stop from unknown instance\n");
    return;
  }
  g.inRun = g.abortSent = false;
  const double elapsed = now() - g.start;
  say("Run complete\n");
  say(" Elapsed time:               %.3f\n", elapsed);
  say(" Messages received:          %u\n", g.received);
  // Skips the rate rather than divide by zero; 10000 messages in 2.5 seconds print 4000.000.
  if (elapsed != 0) say(" Messages/second:            %.3f\n", g.received / elapsed);
  if (g.slowConsumer != 0) say(" Slow consumer advisories:   %u\n", g.slowConsumer);
  if (g.dataLoss != 0) say(" DataLoss advisories:        %u\n", g.dataLoss);
  say("\n");
  check(zoxqmMsg_UpdateF64Ex(g.report, kFieldElapsed, elapsed, 0), "zoxqmMsg_UpdateF64Ex");
  setU32(g.report, kFieldReceived, g.received);
  setU32(g.report, kFieldSlowConsumer, g.slowConsumer);
  setU32(g.report, kFieldDataLoss, g.dataLoss);
  sendTo(g.report, reply);
}

// The single way in for messages on the base subject and the inbox: vector, certified and polled
// delivery all end here. The event is not used, so they pass 0.
void perfListenCallback(zoxqmEvent, zoxqmMsg msg, void*) {
  zoxqm_u8 kind = 0;
  // Presence is asked first so that a message without "t" and one whose "t" has another type get
  // different lines.
  if (!hasField(msg, kFieldType)) {
    say("Ignoring message without type\n");
    return;
  }
  // 0xFF is no Kind, so a "t" of the wrong type goes to the default case, as do ResetAck, Abort
  // and Report, which a listener sends but does not expect.
  if (!readKind(msg, &kind)) kind = 0xFF;
  switch (kind) {
    case kData:
      if (!g.inRun) say("Test message received\n");
      ++g.received;
      return;
    case kReset:
      perfOnReset(msg);
      return;
    case kStart:
      perfOnStart(msg);
      return;
    case kStop:
      perfOnStop(msg);
      return;
    default:
      say("Ignoring message with unknown type\n");
      return;
  }
}

// Goes through the array in order, which the Start, data, Stop sequence relies on.
void perfListenVectorCallback(zoxqmMsg messages[], zoxqm_u32 count) {
  for (zoxqm_u32 i = 0; i < count; ++i) perfListenCallback(0, messages[i], nullptr);
}

void perfListenCmCallback(zoxqmcmEvent, zoxqmMsg msg, void*) {
  perfListenCallback(0, msg, nullptr);
}

void onSlowConsumer(zoxqmEvent, zoxqmMsg msg, void*) {
  const char* reason = nullptr;
  if (zoxqmMsg_GetStringEx(msg, "reason", &reason, 0) != ZOXQM_OK || reason == nullptr) reason = "";
  say("Slow consumer: %s\n", reason);
  // Advisories outside a run are printed but neither counted nor answered.
  if (!g.inRun) return;
  ++g.slowConsumer;
  perfSendAbort();
}

void onDataLoss(zoxqmEvent, zoxqmMsg, void* closure) {
  say("%s\n", static_cast<const char*>(closure));
  if (!g.inRun) return;
  ++g.dataLoss;
  perfSendAbort();
}

void onCertified(zoxqmEvent, zoxqmMsg msg, void*) {
  const char* sender = nullptr;
  if (zoxqmMsg_GetStringEx(msg, "sender", &sender, 0) != ZOXQM_OK || sender == nullptr)
    sender = "(unknown)";
  say(" CM registration received from %s\n", sender);
}

void onNothing(zoxqmEvent, zoxqmMsg, void*) {}

const char* const kInboundLossText = "Inbound data loss";
const char* const kOutboundLossText = "Outbound data loss";

// The polled counterpart of the callback and closure tables in perfListenSetup; both must pair a
// role with the same handler. kNotCertified ends in the default case, as it ends in onNothing
// there.
void handleAdvisory(Role role, zoxqmMsg msg) {
  switch (role) {
    case kSlowConsumer:
      onSlowConsumer(0, msg, nullptr);
      return;
    case kInboundLoss:
      onDataLoss(0, msg, const_cast<char*>(kInboundLossText));
      return;
    case kOutboundLoss:
      onDataLoss(0, msg, const_cast<char*>(kOutboundLossText));
      return;
    case kCertified:
      onCertified(0, msg, nullptr);
      return;
    default:
      return;
  }
}

// Creates the listeners for dispatching. The certified transport comes first because the certified
// data listeners are created on it, and the inbox has to exist before the loop can listen on it.
// With -cm set, the certified branch wins over the non-vectored one. The advisories use ordinary
// listeners in each of these modes.
void perfListenSetup() {
  if (g.o.cm)
    check(zoxqmcmTransport_Create(&g.cm, g.transport, g.o.cmName, ZOXQM_FALSE, g.o.cmLedger,
                                  g.o.cmSync ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr),
          "zoxqmcmTransport_Create");
  const zoxqmEventCallback callbacks[kRoles] = {onSlowConsumer, onDataLoss, onDataLoss, onNothing,
                                                onCertified};
  const void* closures[kRoles] = {nullptr, kInboundLossText, kOutboundLossText, nullptr, nullptr};
  for (int r = 0; r < kRoles; ++r)
    check(zoxqmEvent_CreateListener(&g.advisories[r], g.queue, callbacks[r], g.transport,
                                    kAdvisories[r], closures[r]),
          "zoxqmEvent_CreateListener");
  check(zoxqmTransport_CreateInbox(g.transport, g.inbox, sizeof g.inbox),
        "zoxqmTransport_CreateInbox");
  for (const char* subject : {static_cast<const char*>(g.inbox), g.o.subject.c_str()}) {
    if (g.o.cm) {
      zoxqmcmEvent event = 0;
      check(zoxqmcmEvent_CreateListener(&event, g.queue, perfListenCmCallback, g.cm, subject,
                                        nullptr),
            "zoxqmcmEvent_CreateListener");
    } else if (g.o.nonVectored) {
      zoxqmEvent event = 0;
      check(zoxqmEvent_CreateListener(&event, g.queue, perfListenCallback, g.transport, subject,
                                      nullptr),
            "zoxqmEvent_CreateListener");
    } else {
      zoxqmEvent event = 0;
      check(zoxqmEvent_CreateVectorListener(&event, g.queue, perfListenVectorCallback, g.transport,
                                            subject, nullptr),
            "zoxqmEvent_CreateVectorListener");
    }
  }
}

// Polled listeners take no callback, so their event ids are kept in g for handlePolled to compare.
// The poll queue takes the place of the default queue in g.queue before any listener is created on
// it.
void perfListenPollSetup() {
  check(_zoxqmPollQueue_Create(&g.queue), "_zoxqmPollQueue_Create");
  for (int r = 0; r < kRoles; ++r)
    check(_zoxqmPollEvent_CreateListener(&g.advisories[r], g.queue, g.transport, kAdvisories[r]),
          "_zoxqmPollEvent_CreateListener");
  check(zoxqmTransport_CreateInbox(g.transport, g.inbox, sizeof g.inbox),
        "zoxqmTransport_CreateInbox");
  check(_zoxqmPollEvent_CreateListener(&g.inboxData, g.queue, g.transport, g.inbox),
        "_zoxqmPollEvent_CreateListener");
  check(_zoxqmPollEvent_CreateListener(&g.baseData, g.queue, g.transport, g.o.subject.c_str()),
        "_zoxqmPollEvent_CreateListener");
}

// Hands one fetched message to the handler of the listener it came from.
void handlePolled(zoxqmMsg msg) {
  zoxqmId event = 0;
  check(zoxqmMsg_GetEvent(msg, &event), "zoxqmMsg_GetEvent");
  if (event == g.inboxData || event == g.baseData) {
    perfListenCallback(0, msg, nullptr);
    return;
  }
  for (int r = 0; r < kRoles; ++r) {
    if (event == g.advisories[r]) {
      handleAdvisory(static_cast<Role>(r), msg);
      return;
    }
  }
  say("Uknown event ID  %d \n", static_cast<int>(event));
}

void pollLoop() {
  zoxqmMsg msgs[kPollBatch];
  for (;;) {
    zoxqm_u32 count = 0;
    check(_zoxqmPollQueue_GetNMessages(g.queue, msgs, kPollBatch, &count, -1),
          "_zoxqmPollQueue_GetNMessages");
    // Fetched messages are destroyed here right after their handler, which therefore must not keep
    // pointers into them; the callback paths destroy nothing.
    for (zoxqm_u32 i = 0; i < count; ++i) {
      handlePolled(msgs[i]);
      zoxqmMsg_Destroy(msgs[i]);
    }
  }
}

// Call it only after a setup function has filled g.inbox, which goes into the message as its reply
// subject.
zoxqmMsg reply(Kind kind) {
  zoxqmMsg m = nullptr;
  check(buildControl(kind, &m), "zoxqmMsg_Create");
  check(zoxqmMsg_SetReplySubject(m, g.inbox), "zoxqmMsg_SetReplySubject");
  return m;
}

int perfListenMain(int argc, char** argv) {
  if (argc > 0) g.program = argv[0];
  const ParseResult parsed = parseListenOptions(argc, argv, &g.o);
  if (parsed != ParseResult::kOk) {
    reportParseError(parsed, g.program, printListenUsage);
    return 1;
  }
  printBanner();
  check(zoxqm_Open(), "zoxqm_Open");
  check(zoxqmTransport_Create(&g.transport, g.o.service.c_str(), g.o.network.c_str(), g.o.daemon),
        "zoxqmTransport_Create");
  if (g.o.polledQueue)
    perfListenPollSetup();
  else
    perfListenSetup();

  // The listeners already exist, but their handlers run only from the loops below, so none can
  // meet an answer that is not built yet.
  g.resetAck = reply(kResetAck);
  g.abort = reply(kAbort);
  g.report = reply(kReport);
  for (zoxqmMsg m : {g.abort, g.report}) {
    setU32(m, kFieldReceived, 0);
    setU32(m, kFieldSlowConsumer, 0);
    setU32(m, kFieldDataLoss, 0);
  }
  check(zoxqmMsg_AddF64Ex(g.report, kFieldElapsed, 0, 0), "zoxqmMsg_AddF64Ex");
  say("\nConfiguration parameters\n");
  say(" Service:                    %s\n", g.o.service.c_str());
  say(" Network:                    %s\n", g.o.network.c_str());
  say(" Daemon:                     %s\n", g.o.daemon != nullptr ? g.o.daemon : "NULL");
  say(" Subject:                    %s\n\n", g.o.subject.c_str());
  say("My name is %s\n\n", g.inbox);
  // The tests wait for exactly this line, so it comes after the listeners and answers are in
  // place.
  say("Ready...\n");

  if (g.o.polledQueue) pollLoop();
  for (;;) check(zoxqmQueue_Dispatch(ZOXQM_DEFAULT_QUEUE), "zoxqmQueue_Dispatch");
}

}  // namespace

int main(int argc, char** argv) { return perfListenMain(argc, argv); }
