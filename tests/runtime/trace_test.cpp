// ctest-labels: unit concurrency
// Tracing switched on from the environment at open: module lists, subject
// filters, standard output as the destination.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "runtime_fixture.hpp"

namespace {

// Opens with the given tracing settings, runs body, closes, and returns
// what went to standard output.
template <typename Body>
std::string TraceRun(const char* modules, Body body) {
  // The settings are read at open, so they must be in place before it.
  setenv("_QM_TRACING_MODULES", modules, 1);
  setenv("_QM_TRACING_FILE", "stdout", 1);
  ::testing::internal::CaptureStdout();
  // Opened and closed inside the capture, so that the trace lines of both calls are caught too. A
  // failure here does not return early, which would leave standard output captured and the
  // variables set.
  EXPECT_QM_OK(zoxqm_Open());
  body();
  EXPECT_QM_OK(zoxqm_Close());
  fflush(stdout);
  // Later tests in this process would otherwise open with tracing on.
  unsetenv("_QM_TRACING_MODULES");
  unsetenv("_QM_TRACING_FILE");
  return ::testing::internal::GetCapturedStdout();
}

// The listener takes every subject, so both messages are queued and a message absent from the
// trace was left out by the filter, not for want of a listener. The listener is left to the close
// in TraceRun.
void PublishAndDispatch() {
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &ev, ZOXQM_DEFAULT_QUEUE, [](zoxqmEvent, zoxqmMsg, void*) {}, ZOXQM_PROCESS_TRANSPORT, ">",
      nullptr));
  ASSERT_QM_OK(Publish("FOO.match", 1));
  ASSERT_QM_OK(Publish("BAR.other", 2));
  // One dispatch for each message published.
  for (int i = 0; i < 2; ++i) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 1));
}

// A filter belongs to the one module it follows: FOO.> narrows RECV and leaves TPORT whole. The
// entry ZOX is enough to get the lines marked [ZOXQM].
TEST(TraceTest, ModulesAndSubjectFilterToStandardOutput) {
  const std::string out = TraceRun("TPORT,RECV=FOO.>,ZOX", PublishAndDispatch);
  EXPECT_NE(out.find("[ZOXQM]"), std::string::npos) << out;
  EXPECT_NE(out.find("zoxqm_Open()"), std::string::npos) << out;
  EXPECT_NE(out.find("zoxqm_Close()"), std::string::npos) << out;
  // TPORT has no filter: both sends are traced.
  EXPECT_NE(out.find("zoxqmTransport_Send(10, "), std::string::npos) << out;
  // RECV carries the message and its filter: only FOO.> is traced.
  EXPECT_NE(out.find("[RECV]"), std::string::npos) << out;
  EXPECT_NE(out.find("(FOO.match) {n=1}"), std::string::npos) << out;
  EXPECT_EQ(out.find("(BAR.other)"), std::string::npos) << out;
  // Exact UTC time stamps.
  EXPECT_NE(out.find("Z "), std::string::npos) << out;
}

// The library must still open and deliver with a module name it does not know.
TEST(TraceTest, UnknownModuleTracesNothing) {
  const std::string out = TraceRun("BOGUS", PublishAndDispatch);
  EXPECT_EQ(out.find("zoxqmTransport_Send"), std::string::npos) << out;
  EXPECT_EQ(out.find("[RECV]"), std::string::npos) << out;
}

// printf into a string, for the expected line.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// A named function, because the EVENTS case needs its address for the expected line.
void Noop(zoxqmEvent, zoxqmMsg, void*) {}

// One call per module; each returns the line its module must write.
struct ModuleCase {
  // Serves both as the tracing setting and as the tag expected in brackets.
  const char* module;
  // Run while the library is open. It builds the text at run time, since handles, ids and inbox
  // names are not known before.
  std::function<std::string()> call;
};

// Some cases leave queues, groups or listeners behind; the close that ends each run disposes of
// them.
const ModuleCase kModuleCases[] = {
    {"MSG",
     [] {
       zoxqmMsg m = nullptr;
       EXPECT_QM_OK(zoxqmMsg_Create(&m));
       zoxqmMsg_Destroy(m);
       return Fmt("zoxqmMsg_Create(%p)", static_cast<void*>(m));
     }},
    {"MSG_DETAIL",
     [] {
       zoxqmMsg m = MakeMsg(nullptr, 7);
       zoxqmMsgField f;
       EXPECT_QM_OK(zoxqmMsg_GetFieldEx(m, "n", &f, 0));
       zoxqmMsg_Destroy(m);
       return Fmt("zoxqmMsg_GetFieldEx(%p, \"n\", %p, 0)", static_cast<void*>(m),
                  static_cast<void*>(&f));
     }},
    {"EVENTS",
     [] {
       zoxqmEvent ev = 0;
       // The 5 second timer is destroyed at once, before it can fire. The trace shows the interval
       // with six decimals and the default queue as 1.
       EXPECT_QM_OK(zoxqmEvent_CreateTimer(&ev, ZOXQM_DEFAULT_QUEUE, Noop, 5.0, nullptr));
       zoxqmEvent_DestroyEx(ev, nullptr);
       return Fmt("zoxqmEvent_CreateTimer(%u, 1, %p, 5.000000, %p)", ev,
                  reinterpret_cast<void*>(Noop), static_cast<void*>(nullptr));
     }},
    {"QUEUE",
     [] {
       zoxqmQueue q = 0;
       EXPECT_QM_OK(zoxqmQueue_Create(&q));
       return Fmt("zoxqmQueue_Create(%u)", q);
     }},
    {"QGROUP",
     [] {
       zoxqmQueueGroup g = 0;
       EXPECT_QM_OK(zoxqmQueueGroup_Create(&g));
       return Fmt("zoxqmQueueGroup_Create(%u)", g);
     }},
    {"DISP",
     [] {
       // Nothing is queued, so the call times out, yet its line must be traced all the same.
       EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 0), ZOXQM_TIMEOUT);
       return std::string("zoxqmQueue_TimedDispatch(1, 0.000000)");
     }},
    {"RECV",
     [] {
       zoxqmEvent ev = 0;
       EXPECT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_DEFAULT_QUEUE, Noop,
                                              ZOXQM_PROCESS_TRANSPORT, "A.>", nullptr));
       EXPECT_QM_OK(Publish("A.b", 3));
       // Written when the message is queued, so no dispatch is needed.
       return std::string(" added to listener queue for subject A.>: (A.b) {n=3}");
     }},
    {"ADV",
     [] {
       zoxqmEvent ev = 0;
       EXPECT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_DEFAULT_QUEUE, Noop,
                                              ZOXQM_PROCESS_TRANSPORT, "_QM.>", nullptr));
       EXPECT_QM_OK(zoxqmTransport_SendAdvisory(ZOXQM_PROCESS_TRANSPORT, "INFO", "SYSTEM",
                                                "TRACE.TEST", nullptr));
       return std::string("Internally generated advisory: (_QM.INFO.SYSTEM.TRACE.TEST)");
     }},
    {"TPORT",
     [] {
       char inbox[64];
       EXPECT_QM_OK(zoxqmTransport_CreateInbox(ZOXQM_PROCESS_TRANSPORT, inbox, sizeof inbox));
       return Fmt("zoxqmTransport_CreateInbox(10, %s, 64)", inbox);
     }},
};

// Each module on its own writes its line, as "[MODULE]" context and the
// exact text; with only another module on, the line is absent.
TEST(TraceTest, EachModuleWritesItsLines) {
  for (const ModuleCase& c : kModuleCases) {
    SCOPED_TRACE(c.module);
    std::string want;
    // The expected text is filled in during the run and searched for afterwards.
    const std::string out = TraceRun(c.module, [&] { want = c.call(); });
    const size_t at = out.find(want);
    ASSERT_NE(at, std::string::npos) << "want: " << want << "\n" << out;
    // Cuts out the whole line around the match, so that the tag is looked for there and not
    // elsewhere in the output. With a newline at 10 and the match at 30, the line starts at 11;
    // without an earlier newline it starts at 0.
    const size_t lineStart = out.rfind('\n', at);
    const std::string line =
        out.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                   out.find('\n', at) - (lineStart == std::string::npos ? 0 : lineStart + 1));
    EXPECT_NE(line.find(std::string("[") + c.module + "]"), std::string::npos) << line;
    std::string other;
    // The call is made afresh and returns its own text, as its handles may differ from those of
    // the first run.
    const std::string quiet = TraceRun("ZOXQM", [&] { other = c.call(); });
    EXPECT_EQ(quiet.find(other), std::string::npos) << quiet;
  }
}

}  // namespace
