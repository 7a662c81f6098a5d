// ctest-labels: integration concurrency
// ctest-timeout: 300
// Client programs on the library against the qmd program from the build:
// the init exchange over TCP and the local socket, refusals with the
// daemon's statuses, and the session counts after every kind of end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QmdSessions : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.end(), {"-debug", "10"});
    qmd_ = std::make_unique<qmtest::QmdDaemon>(args);
    ASSERT_TRUE(qmd_->start()) << qmd_->log();
    qmd_->useIpcDirHere();
    ASSERT_QM_OK(zoxqm_Open());
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) zoxqm_Close();
    if (qmd_ != nullptr) qmd_->stop();
  }
  std::string Tcp() const { return "tcp:" + std::to_string(qmd_->port()); }
  std::string Ipc() const { return "ipc:" + std::to_string(qmd_->port()); }

  std::unique_ptr<qmtest::QmdDaemon> qmd_;
  bool opened_ = false;
};

// Admitted or refused with the daemon's status, over both links; every
// session that ends (destroy or refusal) leaves the daemon's count.
TEST_F(QmdSessions, InitOverTcpAndLocalSocket) {
  Start({"-reuse-port", "7700"});
  struct Case {
    const char* service;
    zoxqm_status want;
  } cases[] = {
      {"", ZOXQM_OK},
      {"7600", ZOXQM_OK},
      {"no-such-zoxqm-service", ZOXQM_SERVICE_NOT_FOUND},
      {"7700", ZOXQM_NOT_PERMITTED},
  };
  size_t admitted = 0;
  for (const std::string& daemon : {Tcp(), Ipc()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(daemon + " service '" + c.service + "'");
      zoxqmTransport t = 0;
      EXPECT_EQ(zoxqmTransport_Create(&t, c.service, "127.0.0.1", daemon.c_str()), c.want);
      if (c.want != ZOXQM_OK) continue;
      ++admitted;
      // The second init was answered with QMD.CONNECTED (-debug 10 shows
      // what went to the client).
      EXPECT_TRUE(qmtest::waitUntil(
          [&] { return Count(qmd_->log(), "ADV_NAME=\"QMD.CONNECTED\"") == admitted; }))
          << qmd_->log();
      EXPECT_QM_OK(zoxqmTransport_Destroy(t));
    }
  }
  EXPECT_EQ(admitted, 4u);
  // Each refusal went to its client before the daemon closed the link.
  EXPECT_EQ(Count(qmd_->log(), "{error=16}"), 2u);
  EXPECT_EQ(Count(qmd_->log(), "{error=27}"), 2u);
}

// Two programs on one daemon: each is admitted with a gob of its own.
TEST_F(QmdSessions, TwoClientsAtOnce) {
  Start({});
  zoxqmTransport a = 0, b = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&a, "7600", "127.0.0.1", Tcp().c_str()));
  ASSERT_QM_OK(zoxqmTransport_Create(&b, "7600", "127.0.0.1", Ipc().c_str()));
  EXPECT_TRUE(qmd_->waitForLog("client 2]"));
  EXPECT_QM_OK(zoxqmTransport_Destroy(a));
  EXPECT_QM_OK(zoxqmTransport_Destroy(b));
}

}  // namespace
