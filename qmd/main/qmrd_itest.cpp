// ctest-labels: integration
// ctest-timeout: 300
// qmrd from the build: it needs a store, replays the configuration that
// the configuration tool wrote there, under -idle listens for no
// neighbour, stops on SIGTERM with every record in place, and keeps the
// logging flags with the administrators.
#include <arpa/inet.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "built_path.hpp"
#include "libqm/store/dr.h"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/msg.h"

namespace {

// Runs the configuration tool on `store` with `lines`; its output, and
// its exit status in *status.
std::string configure(const qmtest::SharedTestDir& dir, const std::string& store,
                      const std::vector<std::string>& lines, int* status) {
  const std::string input = dir / "commands";
  {
    std::ofstream out(input);
    for (const std::string& l : lines) out << l << "\n";
  }
  const std::string command = std::string(QMRD_CONFIG) + " '" + store + "' < '" + input + "' 2>>'" +
                              (dir / "config.log") + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string output;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) output += buf;
  const int raw = p != nullptr ? pclose(p) : -1;
  *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // The daemon drops to nobody when started as root: the file must stay
  // its to open.
  if (geteuid() == 0) (void)chown(store.c_str(), 65534, 65534);
  return output;
}

// The records of the file by type: each decoded as text.
std::map<zoxqm_u32, std::vector<std::string>> storedRecords(const std::string& store) {
  std::map<zoxqm_u32, std::vector<std::string>> out;
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, store.c_str(), 0) != ZOXQM_OK) return out;
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        std::string bytes(size, '\0');
        zoxqmMsg m = nullptr;
        const char* text = nullptr;
        if (_zoxqmDr_Get(d, id, bytes.data(), size) == ZOXQM_OK &&
            zoxqmMsg_CreateFromBytes(&m, bytes.data()) == ZOXQM_OK &&
            zoxqmMsg_ConvertToString(m, &text) == ZOXQM_OK)
          (*static_cast<std::map<zoxqm_u32, std::vector<std::string>>*>(c))[type].push_back(text);
        if (m != nullptr) zoxqmMsg_Destroy(m);
        return nullptr;
      },
      &out);
  (void)_zoxqmDr_Close(dr);
  return out;
}

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

TEST(Qmrd, RefusesToStartWithoutAStore) {
  qmtest::QmdDaemon qmrd;
  EXPECT_FALSE(qmrd.start());
  const int status = qmrd.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(qmrd.log().find("Valid -store option must be specified."), std::string::npos)
      << qmrd.log();
}

TEST(Qmrd, ReplaysItsStoreUnderIdleAndKeepsEveryRecordAtShutdown) {
  qmtest::QmdDaemon qmrd;
  const std::string store = qmrd.dir() / "store";
  const int acceptPort = qmtest::freeTcpPort();
  const int neighbourPort = qmtest::freeTcpPort();
  int status = -1;
  const std::string out = configure(
      qmrd.dir(), store,
      {"router ra", "acceptany ra - " + std::to_string(acceptPort) + " 3 0", "limit ra 256",
       "neighbor ra rb 127.0.0.1 7001 - " + std::to_string(neighbourPort) + " 5 0 1",
       "neighbor ra - 10.0.0.7 7002 - 0 2 0 0", "lan ra west 7500 - 4 ha",
       "import ra west east.> 10", "export ra west west.>", "logging 5"},
      &status);
  ASSERT_EQ(status, 0) << out;

  qmrd.addArgs({"-store", store, "-idle"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  // Replayed through the configuration operations.
  for (const char* line :
       {"Defined.", "Neighbor rb defined.", "Neighbor Any-name at 10.0.0.7 defined.",
        "Local network west defined.",
        "Import subject [east.>] with weight 10 for local network west.",
        "Per-neighbor backlog that causes disconnect is 256 Kbytes.",
        "Logging: [Connections - On], [Subject Interest - Off], [Subject Data - On]."})
    EXPECT_TRUE(qmrd.waitForLog(line)) << line << "\n" << qmrd.log();
  EXPECT_EQ(qmrd.log().find("Failure processing"), std::string::npos) << qmrd.log();
  // Under -idle nothing listens for neighbours.
  EXPECT_FALSE(qmtest::tcpAnswers(acceptPort));
  EXPECT_FALSE(qmtest::tcpAnswers(neighbourPort));

  const int stopped = qmrd.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
  EXPECT_NE(qmrd.log().find("Shutting down."), std::string::npos) << qmrd.log();

  auto records = storedRecords(store);
  ASSERT_EQ(records[1000].size(), 1u);
  EXPECT_TRUE(anyContains(records[1000], "lim")) << records[1000][0];
  ASSERT_EQ(records[1002].size(), 2u);
  EXPECT_TRUE(anyContains(records[1002], "Any-name at 10.0.0.7"));
  // The local network made against the outside daemon is stored like any
  // other, and comes back in process.
  ASSERT_EQ(records[1001].size(), 1u);
  EXPECT_TRUE(anyContains(records[1001], "west"));
  ASSERT_EQ(records[1003].size(), 1u);

  // A second run finds it all again: adding any of it again is refused.
  const std::string again =
      configure(qmrd.dir(), store,
                {"router ra", "lan ra west 7500 - 4", "import ra west east.> 10",
                 "neighbor ra rb 127.0.0.1 7001 - " + std::to_string(neighbourPort) + " 5 0 1"},
                &status);
  EXPECT_EQ(again, std::string("91 Router name 'ra' could not be added because router names must "
                               "be globally unique.\n91 Failure adding local 'west' to instance "
                               "'ra': ") +
                       zoxqmStatus_GetText(ZOXQM_ALREADY_EXISTS) +
                       ".\n91 Subject [east.>] is already imported for local network west.\n91 "
                       "Neighbor 'rb' already exists in instance 'ra'.\n");
}

}  // namespace
