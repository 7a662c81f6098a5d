// ctest-labels: integration
// ctest-timeout: 300
// qmsrd from the build: the routing daemon with the secure daemon's store
// in the same file. It replays the routing configuration beside the
// secure records and keeps both at shutdown.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "built_path.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"

namespace {

// The configuration tool on `store`; its exit status.
int configure(const qmtest::SharedTestDir& dir, const std::string& store,
              const std::vector<std::string>& lines) {
  const std::string input = dir / "commands";
  {
    std::ofstream out(input);
    for (const std::string& l : lines) out << l << "\n";
  }
  const std::string command = std::string(QMRD_CONFIG) + " '" + store + "' < '" + input + "' >>'" +
                              (dir / "config.out") + "' 2>&1";
  const int raw = system(command.c_str());
  if (geteuid() == 0) (void)chown(store.c_str(), 65534, 65534);
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(Qmsrd, RefusesToStartWithoutAStore) {
  qmtest::QmdDaemon qmsrd(qmtest::QmdDaemon::Settings{{}, {}, true, false});
  EXPECT_FALSE(qmsrd.start());
  qmsrd.stop();
  EXPECT_NE(qmsrd.log().find("Valid -store option must be specified."), std::string::npos)
      << qmsrd.log();
}

TEST(Qmsrd, ReplaysTheRoutingConfigurationBesideTheSecureStore) {
  qmtest::QmdDaemon qmsrd(qmtest::QmdDaemon::Settings{{}, {}, true, false});
  const std::string store = qmsrd.dir() / "store";
  ASSERT_EQ(
      configure(qmsrd.dir(), store, {"router ra", "lan ra west 7500 - 2", "export ra west west.>"}),
      0);
  qmsrd.addArgs({"-store", store, "-idle"});
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(qmsrd.start()) << qmsrd.log();
    EXPECT_TRUE(qmsrd.waitForLog("Export subject [west.>] from local network west."))
        << qmsrd.log();
    const int status = qmsrd.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << qmsrd.log();
  }
  EXPECT_EQ(qmsrd.log().find("Failure processing"), std::string::npos) << qmsrd.log();
  // Still there after two runs: adding it again is refused.
  EXPECT_EQ(configure(qmsrd.dir(), store, {"router ra"}), 1);
}

}  // namespace
