// ctest-labels: unit concurrency
// The start of the daemon's logging, the configuration log and the
// address texts.
#include "qmd/log/daemon_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/process/options.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/daemon_log_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Parses the arguments, starts logging with standard error captured, and
// hands back what went there before the log file took over.
std::string startWith(std::vector<const char*> args, zoxqm_status* status) {
  // Clears what an earlier test parsed. The name is set by hand because args holds only what
  // follows the program.
  resetDaemonOptions();
  gDaemonOptions.programName = "qmd";
  FILE* early = tmpfile();
  // Redirected before startLogging, whose rotation line is written ahead of the log's creation and
  // would otherwise miss the capture.
  _zoxqm_SetDerrorOut(early);
  EXPECT_EQ(parseOptions(static_cast<int>(args.size()), const_cast<char* const*>(args.data())),
            ZOXQM_OK);
  *status = startLogging(logSettingsOf(gDaemonOptions));
  std::string text;
  rewind(early);
  char buf[512];
  while (fgets(buf, sizeof buf, early) != nullptr) text += buf;
  return text;
}

// Takes logging down before the options are reset, because the log settings point at texts that
// the options hold.
void stopLogging(FILE* restore = stderr) {
  _zoxqmDerror_Destroy();
  _zoxqm_SetDerrorOut(restore);
  closeConfigLog();
  resetDaemonOptions();
}

TEST(DaemonLog, RotationLineAndSizes) {
  Dir dir;
  const std::string log = dir.path + "/log";
  struct Row {
    std::vector<const char*> args;
    const char* line;  // NULL: no rotation line
  };
  // Sizes are KB times 1024: 100 over ten files is 102400 / 10 = 10240, and 500 is 512000. The
  // third row gives 50 yet expects 102400, which is 100 * 1024; startLogging only multiplies, so
  // the options must already carry 100, and 10 rotations, by then.
  const Row rows[] = {
      {{"-logfile", log.c_str(), "-log-rotate", "100"},
       "log rotates every ~10240 bytes, for 10 rotations."},
      {{"-logfile", log.c_str(), "-log-max-size", "500", "-log-max-rotations", "3"},
       "log rotates every ~512000 bytes, for 3 rotations."},
      {{"-logfile", log.c_str(), "-log-max-size", "50"},
       "log rotates every ~102400 bytes, for 10 rotations."},
      {{"-logfile", log.c_str()}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line ? r.line : "no rotation");
    zoxqm_status s;
    const std::string early = startWith(r.args, &s);
    EXPECT_EQ(s, ZOXQM_OK);
    if (r.line != nullptr) {
      EXPECT_NE(early.find(r.line), std::string::npos) << early;
    } else {
      EXPECT_EQ(early.find("log rotates"), std::string::npos) << early;
    }
    stopLogging();
    const std::string text = readFile(log);
    EXPECT_NE(text.find("ZOX/Velmoranza daemon"), std::string::npos);
    std::string commandLine = "Command line:";
    for (const char* a : r.args) commandLine += std::string(" ") + a;
    EXPECT_NE(text.find(commandLine + "\n"), std::string::npos) << text;
    // Each row needs a fresh file, or an earlier row's banner could satisfy the check.
    unlink(log.c_str());
  }
}

TEST(DaemonLog, ConfigurationLog) {
  Dir dir;
  const std::string config = dir.path + "/config";
  zoxqm_status s;
  startWith({"-log-config", config.c_str()}, &s);
  ASSERT_EQ(s, ZOXQM_OK);
  FILE* diag = tmpfile();
  _zoxqm_SetDerrorOut(diag);
  logConfigChange("Added user [%s].", "ann");
  logComponentChange("ROUTER", "value %d", 7);
  rewind(diag);
  char line[512];
  std::string diagText;
  while (fgets(line, sizeof line, diag) != nullptr) diagText += line;
  // Puts stderr back before diag is closed, so that the log is not left with a closed stream.
  stopLogging();
  fclose(diag);
  EXPECT_NE(diagText.find("Added user [ann]."), std::string::npos);
  const std::string text = readFile(config);
  // rfind with position 0 matches at the very start or not at all.
  EXPECT_EQ(text.rfind("\nZOX/Velmoranza daemon\n", 0), 0u) << text;
  // "YYYY-MM-DD hh:mm:ss qmd: text" and "... qmd [component]: text".
  std::istringstream in(text.substr(text.find("2/6/2016\n") + 9));
  // The 9 skipped above is the length of "2/6/2016" plus its newline, so the stream starts at the
  // first line after the banner.
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // Date, blank and time take 19 characters, so index 4 is the first dash, 13 the first colon, and
  // 19 the blank before the program name.
  ASSERT_GE(first.size(), 20u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[13], ':');
  EXPECT_EQ(first.substr(19), " qmd: Added user [ann].");
  EXPECT_EQ(second.substr(19), " qmd [ROUTER]: value 7");
}

TEST(DaemonLog, UnopenableConfigurationLogFails) {
  zoxqm_status s;
  // The directory does not exist, so fopen fails after the diagnostic log has already started;
  // stopLogging is still needed.
  const std::string early = startWith({"-log-config", "/nonexistent/dir/config"}, &s);
  EXPECT_EQ(s, ZOXQM_INIT_FAILURE);
  stopLogging();
}

TEST(DaemonLog, AddressTextsArePerThread) {
  startAddressTexts();
  const char* mine = formatAddress(htonl(0x0A000001));
  EXPECT_STREQ(mine, "10.0.0.1");
  std::string other;
  const char* otherBuffer = nullptr;
  std::thread([&] {
    otherBuffer = formatAddress(htonl(0xC0A80101));
    // Copied inside the thread, since its buffer is freed when it ends; afterwards only the
    // pointer value is compared.
    other = otherBuffer;
  }).join();
  EXPECT_EQ(other, "192.168.1.1");
  EXPECT_NE(static_cast<const void*>(otherBuffer), static_cast<const void*>(mine));
  EXPECT_STREQ(mine, "10.0.0.1") << "another thread's call leaves this one's text";
  EXPECT_STREQ(formatAddress(0xFFFFFFFFu), "255.255.255.255");
  stopAddressTexts();
  EXPECT_STREQ(formatAddress(0), "unable to allocate memory to display address");
}

TEST(DaemonLog, ClockTicks) {
  onClockTick(0, nullptr, nullptr);
  const time_t t = secondsClock();
  // One second of slack covers a change of second between the two time() calls.
  EXPECT_LE(std::abs(t - time(nullptr)), 1);
}

}  // namespace
