// ctest-labels: unit
// The recovery timeline: with ZOXQM_NGDP_TRACE naming a file before the
// first trace point, an exchange between the broadcast sender and receiver
// that loses two packets writes the steps bench/ngdp_bcast/timeline.py
// reads, in its line format.
#include "qmd/ngdp/ngdp_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"

namespace {

// Checks the trace file end to end: one test points the trace variable at a temporary file, runs a
// lossy exchange in stepped time, then parses what was written and looks for the expected steps.
// Each parsed line becomes a kind and its numbers; the time must be positive but is otherwise
// dropped. The variable has to be set before anything traces, because the choice of file is made
// once per process.
struct Line {
  std::string kind;
  std::string numbers;  // after the time, space-separated
};

TEST(NgdpTrace, ALossyExchangeWritesItsRecoverySteps) {
  char path[] = "/tmp/ngdp_trace_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(setenv("ZOXQM_NGDP_TRACE", path, 1), 0);
  ASSERT_NE(ngdpTraceFile(), nullptr) << "decided at the first trace point";
  {
    BcastFixture f(60);
    std::vector<zoxqmMsg> batch;
    for (zoxqm_u32 i = 0; i < 10; ++i) batch.push_back(f.message(1432, i));
    ASSERT_QM_OK(f.publish(batch));
    std::set<zoxqm_u32> lost;
    // The insert succeeds only the first time a number is seen, so 1003 and 1006 are each lost
    // once and their resent copies get through.
    f.pump([&](const std::string& bytes) {
      const NgdpHeader h = BcastFixture::headerOf(bytes);
      return h.type == NGDP_DATA && (h.sequence == 1003 || h.sequence == 1006) &&
             lost.insert(h.sequence).second;
    });
    for (int i = 0; i < 20; ++i) {
      f.core.time.advance(0.01);
      f.pump(nullptr);
    }
    ASSERT_EQ(f.delivered().size(), 10u);
  }
  // Trace lines are flushed only when over 0.25 seconds have passed since the last flush, and
  // these steps advance 0.2 in all, so the tail may still be in the buffer.
  ASSERT_EQ(fflush(ngdpTraceFile()), 0);
  std::ifstream in(path);
  std::vector<Line> lines;
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    Line l;
    double time = 0;
    ASSERT_TRUE(fields >> l.kind >> time) << text;
    EXPECT_GT(time, 0) << text;
    // Read as signed, so that a negative field shows up as one.
    for (long long n = 0; fields >> n;) {
      EXPECT_GE(n, 0) << text;
      l.numbers += (l.numbers.empty() ? "" : " ") + std::to_string(n);
    }
    EXPECT_TRUE(fields.eof()) << "only numbers after the time: " << text;
    lines.push_back(l);
  }
  unlink(path);
  // Matches the whole list exactly but at any position, so the order of the steps is not checked.
  auto has = [&](const std::string& kind, const std::string& numbers) {
    for (const Line& l : lines)
      if (l.kind == kind && l.numbers == numbers) return true;
    return false;
  };
  EXPECT_TRUE(has("sd", "1001")) << "the sender's progress";
  EXPECT_TRUE(has("rg", "1003 1003 1")) << "a gap that opens a cycle";
  EXPECT_TRUE(has("rg", "1006 1006 0")) << "a gap inside the cycle";
  EXPECT_TRUE(has("rq", "1003 1006")) << "the request's numbers";
  EXPECT_TRUE(has("sq", "2 1003")) << "the request at the sender";
  EXPECT_TRUE(has("sr", "1003"));
  EXPECT_TRUE(has("sr", "1006"));
  EXPECT_TRUE(has("rf", "1003"));
  EXPECT_TRUE(has("rf", "1006"));
  EXPECT_TRUE(has("re", "1007 1006 1006")) << "the cycle's end";
  bool pass = false;
  for (const Line& l : lines) pass = pass || (l.kind == "rp" && l.numbers == "0 1 1003 1006 2");
  EXPECT_TRUE(pass) << "the first pass: not repeated, exponent 1, 1003..1006, 2 numbers";
}

}  // namespace
