// Tracing switched on from the environment at open: module lists, subject
// filters, standard output as the destination.
#include <cstdlib>
#include <string>

#include "runtime_fixture.hpp"

namespace {

// Opens with the given tracing settings, runs body, closes, and returns
// what went to standard output.
template <typename Body>
std::string TraceRun(const char* modules, Body body) {
  setenv("_QM_TRACING_MODULES", modules, 1);
  setenv("_QM_TRACING_FILE", "stdout", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_QM_OK(zoxqm_Open());
  body();
  EXPECT_QM_OK(zoxqm_Close());
  fflush(stdout);
  unsetenv("_QM_TRACING_MODULES");
  unsetenv("_QM_TRACING_FILE");
  return ::testing::internal::GetCapturedStdout();
}

void PublishAndDispatch() {
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &ev, ZOXQM_DEFAULT_QUEUE, [](zoxqmEvent, zoxqmMsg, void*) {}, ZOXQM_PROCESS_TRANSPORT,
      ">", nullptr));
  ASSERT_QM_OK(Publish("FOO.match", 1));
  ASSERT_QM_OK(Publish("BAR.other", 2));
  for (int i = 0; i < 2; ++i) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(ZOXQM_DEFAULT_QUEUE, 1));
}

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

TEST(TraceTest, UnknownModuleTracesNothing) {
  const std::string out = TraceRun("BOGUS", PublishAndDispatch);
  EXPECT_EQ(out.find("zoxqmTransport_Send"), std::string::npos) << out;
  EXPECT_EQ(out.find("[RECV]"), std::string::npos) << out;
}

}  // namespace
