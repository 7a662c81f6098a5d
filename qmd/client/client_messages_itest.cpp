// ctest-labels: integration
// ctest-timeout: 300
// Client processes on one qmd from the build: the listener and the sender
// examples publish and listen through it over TCP and the local socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qmd/client/link_messages.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::ChildProcess;
using qmtest::QmdDaemon;

class QmdMessages : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    qmd_ = std::make_unique<QmdDaemon>(args);
    ASSERT_TRUE(qmd_->start()) << qmd_->log();
  }
  void TearDown() override {
    if (qmd_ != nullptr) qmd_->stop();
  }
  std::string Tcp() const { return "tcp:" + std::to_string(qmd_->port()); }
  std::string Ipc() const { return "ipc:" + std::to_string(qmd_->port()); }
  // A listener process, returned once its subscription is in place.
  std::unique_ptr<ChildProcess> Listener(const std::string& daemon, const std::string& subject,
                                         long count) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{QM_LISTENER, "7600", "127.0.0.1", daemon, subject,
                                 std::to_string(count)},
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd_->ipcDir()});
    std::string line;
    EXPECT_TRUE(p->readLine(&line, 60)) << p->errorOutput();
    EXPECT_EQ(line, "ready");
    return p;
  }
  int Send(const std::string& daemon, const std::string& subject, long count) {
    ChildProcess p({QM_SENDER, "7600", "127.0.0.1", daemon, subject, std::to_string(count)},
                   std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd_->ipcDir()});
    return p.wait(240);
  }

  std::unique_ptr<QmdDaemon> qmd_;
};

// Two listener sessions (one on a wildcard, over the local socket) each get
// every one of 100,000 messages of one publisher once, in order.
TEST_F(QmdMessages, ManyMessagesInOrderToEverySession) {
  Start({});
  constexpr long kCount = 100000;
  auto wide = Listener(Ipc(), "o.>", kCount);
  auto exact = Listener(Tcp(), "o.x", kCount);
  EXPECT_EQ(Send(Tcp(), "o.x", kCount), 0);
  for (ChildProcess* p : {wide.get(), exact.get()}) ExpectNumberedInOrder(*p, "o.x", kCount);
}

// With -no-lead-wc a publish whose first element is a bare wildcard is
// dropped without a word; one beginning with "*x" goes out. Without the
// option both go out.
TEST_F(QmdMessages, LeadingWildcardPublish) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"-no-lead-wc"}, {"1 *x.A", "2 end.A"}},
      {{}, {"1 *.A", "2 *x.A", "3 end.A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
    Start(c.args);
    auto listener = Listener(Tcp(), "*.A", static_cast<long>(c.want.size()));
    // "end.A" closes the count.
    for (const char* subject : {"*.A", "*x.A", "end.A"}) EXPECT_EQ(Send(Tcp(), subject, 1), 0);
    for (const std::string& want : c.want) {
      std::string line;
      ASSERT_TRUE(listener->readLine(&line, 60));
      EXPECT_EQ(line.substr(0, want.size()), want);
    }
    EXPECT_EQ(listener->wait(60), 0);
    EXPECT_EQ(qmtest::countOf(qmd_->log(), "bad subject"), 0u);
    qmd_->stop();
    qmd_.reset();
  }
}

// A listener whose daemon goes away exits with 1 and says why.
TEST_F(QmdMessages, ListenerSaysWhyWhenItsDaemonGoes) {
  Start({});
  auto listener = Listener(Tcp(), "gone.x", 0);
  EXPECT_EQ(Send(Tcp(), "gone.x", 2), 0);
  std::string line;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(listener->readLine(&line, 60));
  qmd_->stop();
  qmd_.reset();
  const int status = listener->wait(120);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(listener->errorOutput().find("lost the daemon at tcp:"), std::string::npos)
      << listener->errorOutput();
  EXPECT_NE(listener->errorOutput().find("after 2 messages; exiting."), std::string::npos)
      << listener->errorOutput();
}

}  // namespace
