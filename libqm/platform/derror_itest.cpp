// ctest-labels: unit concurrency
// Tests of the diagnostics log: line prefixes, the log file with rotation
// through numbered copies, the rename-failure case, the ring, and lines
// written from several threads while the file rotates.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/derror.h"
#include "qm_test.hpp"

namespace fs = std::filesystem;

namespace {

const char kStamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each test leaves the process-wide log as it found it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zoxqm-derror-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    _zoxqm_SetDerrorProcess("proc");
  }
  void TearDown() override {
    _zoxqmDerror_Destroy();
    _zoxqm_SetDerrorOut(nullptr);
    _zoxqm_SetDerrorProcess(nullptr);
    _zoxqm_ChangeDebugBits(0, ZOXQM_DEBUG_EXACT_TIME);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogTest, LinesCarryTheirPrefixes) {
  struct Case {
    const char* name;
    bool exact;
    const char* context;
    std::string wantPattern;  // after the time stamp
  };
  const std::string exactStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{9})?Z)";
  const Case cases[] = {
      {"plain", false, nullptr, std::string(kStamp) + R"( proc: hello 5\n)"},
      {"with a trace module", false, "EVENTS",
       std::string(kStamp) + R"( proc: \[EVENTS\]\[\d+\]: hello 5\n)"},
      {"exact time in UTC", true, nullptr, exactStamp + R"( proc: hello 5\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exact) _zoxqm_LogExactTime();
    ::testing::internal::CaptureStderr();
    if (c.context == nullptr) {
      _zoxqm_derror("hello %d", 5);
    } else {
      struct Ctx {
        static void line(const char* ctx, const char* fmt, ...) {
          va_list ap;
          va_start(ap, fmt);
          _zoxqm_vderror(ctx, fmt, ap);
          va_end(ap);
        }
      };
      Ctx::line(c.context, "hello %d", 5);
    }
    const std::string got = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(got, std::regex(c.wantPattern))) << got;
  }
  EXPECT_EQ(_zoxqm_GetDerrorOut(), stderr);

  char buf[64];
  const int n = _zoxqm_LogTime(nullptr, buf, sizeof buf);
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  EXPECT_EQ(buf[n - 1], ' ');
}

TEST_F(LogTest, AStreamSetByTheCallerGetsTheLinesAndStaysOpen) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  _zoxqm_SetDerrorOut(f);
  _zoxqm_dinfo("to the stream");
  _zoxqmDerror_Destroy();  // not ours: must stay open
  _zoxqm_derror("second");
  _zoxqm_SetDerrorOut(nullptr);
  rewind(f);
  char text[256] = {};
  EXPECT_GT(fread(text, 1, sizeof text - 1, f), 0u);
  EXPECT_NE(strstr(text, "proc: to the stream\n"), nullptr);
  EXPECT_NE(strstr(text, "proc: second\n"), nullptr);
  fclose(f);
}

// Writes line n as "line <n> " padded with dots to 100 bytes in all.
void writeNumbered(int n) {
  _zoxqm_derror("line %04d %.*s", n, 100 - 30 - 10, std::string(60, '.').c_str());
}

int lineNumber(const std::string& l) {
  const auto at = l.find("line ");
  return at == std::string::npos ? -1 : atoi(l.c_str() + at + 5);
}

TEST_F(LogTest, RotatesThroughNumberedCopiesWithTheBannerOnTop) {
  const fs::path log = dir_ / "x.log";
  ASSERT_EQ(_zoxqmDerror_Create(log.c_str(), 1000, 2, "BANNER\n"), 0);
  EXPECT_NE(_zoxqm_GetDerrorOut(), stderr);
  // Every line is 100 bytes; the banner line is about 34. The line that
  // brings the file to 1000 bytes or more is the last of that file.
  std::vector<std::string> current = lines(log);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(std::regex_match(current[0], std::regex(std::string(kStamp) + " proc: BANNER")))
      << current[0];
  const size_t bannerBytes = current[0].size() + 1;
  const int perFile = static_cast<int>((1000 - bannerBytes + 99) / 100);

  int n = 0;
  for (; n < perFile; ++n) writeNumbered(n);
  ASSERT_TRUE(fs::exists(dir_ / "x.log1"));
  EXPECT_EQ(lines(log).size(), 1u);  // only the new banner
  writeNumbered(n++);
  current = lines(log);
  ASSERT_EQ(current.size(), 2u);
  EXPECT_NE(current[0].find("proc: BANNER"), std::string::npos);
  EXPECT_EQ(lineNumber(current[1]), perFile);  // first line after the banner

  // Two more files' worth: x.log2, then x.log1 is reused.
  for (; n < 3 * perFile; ++n) writeNumbered(n);
  const auto copy1 = lines(dir_ / "x.log1");
  const auto copy2 = lines(dir_ / "x.log2");
  ASSERT_FALSE(copy1.empty());
  ASSERT_FALSE(copy2.empty());
  EXPECT_NE(copy1[0].find("proc: BANNER"), std::string::npos);
  EXPECT_NE(copy2[0].find("proc: BANNER"), std::string::npos);
  EXPECT_EQ(lineNumber(copy2[1]), perFile);
  EXPECT_EQ(lineNumber(copy1[1]), 2 * perFile);
  EXPECT_EQ(lineNumber(copy1.back()), 3 * perFile - 1);
  EXPECT_FALSE(fs::exists(dir_ / "x.log3"));
}

TEST_F(LogTest, AFileAlreadyOverTheLimitRotatesAfterTheNextLine) {
  const fs::path log = dir_ / "big.log";
  std::ofstream(log) << std::string(1500, 'o') << "\n";
  ASSERT_EQ(_zoxqmDerror_Create(log.c_str(), 1000, 3, "B"), 0);
  _zoxqm_derror("after");
  const std::string copy = slurp(dir_ / "big.log1");
  EXPECT_EQ(copy.substr(0, 1500), std::string(1500, 'o'));
  EXPECT_NE(copy.find("proc: B\n"), std::string::npos);
  EXPECT_NE(copy.find("proc: after\n"), std::string::npos);
  const auto fresh = lines(log);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("proc: B"), std::string::npos);
}

TEST_F(LogTest, WithoutRotationsTheFileIsTruncated) {
  const fs::path log = dir_ / "t.log";
  ASSERT_EQ(_zoxqmDerror_Create(log.c_str(), 300, 0, "B"), 0);
  for (int n = 0; n < 3; ++n) writeNumbered(n);
  EXPECT_FALSE(fs::exists(dir_ / "t.log1"));
  const auto now = lines(log);
  ASSERT_EQ(now.size(), 1u);  // the third line reached 300 bytes
  EXPECT_NE(now[0].find("proc: B"), std::string::npos);
  writeNumbered(3);
  EXPECT_EQ(lineNumber(lines(log).back()), 3);
}

TEST_F(LogTest, AFailedRenameKeepsTheLinesAndRetriesTheSameCopy) {
  const fs::path log = dir_ / "r.log";
  // A non-empty directory where the copy should go: unlink and rename fail.
  fs::create_directory(dir_ / "r.log1");
  std::ofstream(dir_ / "r.log1" / "keep") << "x";
  ASSERT_EQ(_zoxqmDerror_Create(log.c_str(), 300, 2, "B"), 0);
  ::testing::internal::CaptureStderr();
  for (int n = 0; n < 5; ++n) writeNumbered(n);
  const std::string complaints = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(complaints.find("failed to rename '"), std::string::npos) << complaints;
  EXPECT_NE(complaints.find("r.log1' during log rotation."), std::string::npos) << complaints;
  // Nothing was lost: the banner and all five lines are still in the file.
  auto kept = lines(log);
  ASSERT_EQ(kept.size(), 6u);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(lineNumber(kept[n + 1]), n);

  // Once the copy can be made, the retry goes to copy 1, not copy 2.
  fs::remove_all(dir_ / "r.log1");
  writeNumbered(5);
  ASSERT_TRUE(fs::exists(dir_ / "r.log1"));
  EXPECT_FALSE(fs::exists(dir_ / "r.log2"));
  EXPECT_EQ(lineNumber(lines(dir_ / "r.log1").back()), 5);
  EXPECT_EQ(lines(log).size(), 1u);
}

TEST_F(LogTest, CreateFailsForAMissingDirectoryAndLinesStayOnStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(_zoxqmDerror_Create((dir_ / "no" / "such.log").c_str(), 1000, 1, "B"),
            ZOXQM_INIT_FAILURE);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to open log file '"), std::string::npos) << err;
  EXPECT_EQ(_zoxqm_GetDerrorOut(), stderr);
}

TEST_F(LogTest, TheRingKeepsTheLast4096Bytes) {
  char ring[ZOXQM_LOG_RING_SIZE];
  zoxqm_u32 head = 0;
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  // Fill up to exactly the end of the ring: head reaches 4096.
  const std::string fill(ZOXQM_LOG_RING_SIZE - head, 'f');
  _zoxqm_appendToLogBuffer(fill.data(), fill.size());
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  EXPECT_EQ(head, ZOXQM_LOG_RING_SIZE);
  // The next text starts at the beginning.
  _zoxqm_appendToLogBuffer("abc", 3);
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  EXPECT_EQ(head, 3u);
  EXPECT_EQ(std::string(ring, 3), "abc");
  // A text that wraps: its tail lands at the start.
  const std::string wrap = std::string(ZOXQM_LOG_RING_SIZE - 3 - 2, 'w') + "XYZW";
  _zoxqm_appendToLogBuffer(wrap.data(), wrap.size());
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  EXPECT_EQ(head, 2u);
  EXPECT_EQ(std::string(ring, 2), "ZW");
  EXPECT_EQ(std::string(ring + ZOXQM_LOG_RING_SIZE - 2, 2), "XY");
  // A text longer than the ring leaves only its last 4096 bytes.
  std::string huge(ZOXQM_LOG_RING_SIZE + 100, 'h');
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('a' + i % 26);
  _zoxqm_appendToLogBuffer(huge.data(), huge.size());
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  const std::string ordered =
      std::string(ring + head, ZOXQM_LOG_RING_SIZE - head) + std::string(ring, head);
  EXPECT_EQ(ordered, huge.substr(100));
  // The banner of a log set-up goes into the ring.
  ASSERT_EQ(_zoxqmDerror_Create(nullptr, 0, 0, "RING-BANNER"), 0);
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  EXPECT_EQ(std::string(ring + head - 11, 11), "RING-BANNER");
}

TEST_F(LogTest, LinesFromSeveralThreadsSurviveRotation) {
  const fs::path log = dir_ / "c.log";
  ASSERT_EQ(_zoxqmDerror_Create(log.c_str(), 4000, 1000, "B"), 0);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) _zoxqm_derror("writer %d line %d", t, i);
    });
  // Meanwhile another thread keeps asking for rotation and reading state.
  std::thread checker([] {
    for (int i = 0; i < 2000; ++i) {
      _zoxqm_derror_rotate();
      (void)_zoxqm_GetDerrorOut();
    }
  });
  for (auto& w : writers) w.join();
  checker.join();
  _zoxqmDerror_Destroy();

  std::map<std::string, int> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++files;
    const auto ls = lines(entry.path());
    ASSERT_FALSE(ls.empty());
    EXPECT_NE(ls[0].find("proc: B"), std::string::npos) << entry.path();
    for (const auto& l : ls) {
      const auto at = l.find("writer ");
      if (at != std::string::npos) seen[l.substr(at)]++;
    }
  }
  EXPECT_GT(files, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
}

}  // namespace
