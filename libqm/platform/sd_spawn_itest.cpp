// ctest-labels: unit integration
// Tests of starting the daemon: the program gets its arguments exactly as
// given (no shell in between), standard input and output on /dev/null, no
// inherited library descriptors, and leaves no zombie behind.

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/sd_fio.h"
#include "libqm/platform/sd_spawn.h"
#include "log_capture.hpp"
#include "qm_test.hpp"

namespace fs = std::filesystem;

namespace {

// Waits (with a deadline) for the helper's record and returns its lines.
std::vector<std::string> awaitRecord(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> valuesOf(const std::vector<std::string>& lines, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(key + "=", 0) == 0) out.push_back(l.substr(key.size() + 1));
  return out;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zoxqm-spawn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    record_ = dir_ / "record";
    setenv("ZOXQM_SPAWN_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZOXQM_SPAWN_RECORD");
    fs::remove_all(dir_);
  }
  fs::path dir_, record_;
};

TEST_F(SpawnTest, TheSpecificationIsOneArgumentWhateverItHolds) {
  struct Case {
    const char* name;
    std::string spec;
  };
  const Case cases[] = {
      {"plain", "tcp:7500"},
      {"quotes and spaces", "ipc:a b' ; touch /tmp/x; echo 'c \"d\""},
      {"shell characters", "$(id) `id` | > < & *"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    EXPECT_TRUE(_zoxqm_SpawnDaemon(ZOXQM_SPAWN_HELPER, c.spec.c_str()));
    const auto rec = awaitRecord(record_);
    ASSERT_FALSE(rec.empty()) << "the helper did not run";
    EXPECT_EQ(valuesOf(rec, "argc"), std::vector<std::string>{"4"});
    const std::vector<std::string> want = {ZOXQM_SPAWN_HELPER, "-listen", c.spec, "-no-permanent"};
    EXPECT_EQ(valuesOf(rec, "arg"), want);
    EXPECT_EQ(valuesOf(rec, "stdin_null"), std::vector<std::string>{"1"});
    EXPECT_EQ(valuesOf(rec, "stdout_null"), std::vector<std::string>{"1"});
  }
}

TEST_F(SpawnTest, FoundInTheBinaryDirectoryOrOnPath) {
  const fs::path helper = ZOXQM_SPAWN_HELPER;
  const std::string dir = helper.parent_path().string();
  const std::string name = helper.filename().string();

  EXPECT_TRUE(_zoxqm_SpawnDaemonIn(dir.c_str(), name.c_str(), "in-dir"));
  auto rec = awaitRecord(record_);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(valuesOf(rec, "arg")[2], "in-dir");

  fs::remove(record_);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  EXPECT_TRUE(_zoxqm_SpawnDaemonIn("/nonexistent-bin-dir", name.c_str(), "on-path"));
  setenv("PATH", oldPath.c_str(), 1);
  rec = awaitRecord(record_);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(valuesOf(rec, "arg")[0], name);
  EXPECT_EQ(valuesOf(rec, "arg")[2], "on-path");

  // A program that cannot be found still reports true, leaves nothing, and
  // says which program was not found where.
  LogCapture log;
  EXPECT_TRUE(_zoxqm_SpawnDaemon("zoxqm-no-such-daemon-program", "x"));
  EXPECT_TRUE(_zoxqm_SpawnDaemonIn("/nonexistent-bin-dir", "zoxqm-no-such-daemon-program", "x"));
  EXPECT_NE(log.text().find("Unable to start the daemon: zoxqm-no-such-daemon-program was not "
                            "found on PATH."),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("zoxqm-no-such-daemon-program was not found on PATH nor in "
                            "/nonexistent-bin-dir."),
            std::string::npos)
      << log.text();
  // Found, the line does not come.
  fs::remove(record_);
  EXPECT_TRUE(_zoxqm_SpawnDaemon(ZOXQM_SPAWN_HELPER, "tcp:7500"));
  EXPECT_EQ(log.text().find(ZOXQM_SPAWN_HELPER), std::string::npos) << log.text();
  EXPECT_FALSE(awaitRecord(record_).empty());
}

TEST_F(SpawnTest, NoDescriptorLeaksAndNoZombieRemains) {
  // A store-like file held open exclusively while the daemon starts.
  _zoxqmFileHandle f = nullptr;
  ASSERT_QM_OK(
      _zoxqmFile_Open(&f, (dir_ / "store").c_str(), ZOXQM_FILE_CREATE | ZOXQM_FILE_EXCLUSIVE));
  EXPECT_TRUE(_zoxqm_SpawnDaemon(ZOXQM_SPAWN_HELPER, "tcp:7500"));
  const auto rec = awaitRecord(record_);
  ASSERT_FALSE(rec.empty());
  for (const auto& fd : valuesOf(rec, "fd"))
    EXPECT_NE(fd, std::to_string(f->file)) << "the open file leaked into the daemon";
  EXPECT_QM_OK(_zoxqmFile_Close(f));
  // The intermediate child was reaped and the daemon is not our child.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
