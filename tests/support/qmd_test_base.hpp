// A test on one qmd from the build (QMD_PROGRAM): the daemon started and
// the library open for each test, and transports connected to the daemon
// over TCP.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace qmtest {

class OnQmd : public ::testing::Test {
 protected:
  // With `ipcDirHere`, the library's clients in this process find the
  // daemon's local socket too.
  explicit OnQmd(bool ipcDirHere = false) : ipcDirHere_(ipcDirHere) {}
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    if (ipcDirHere_) qmd_.useIpcDirHere();
    daemon_ = "tcp:127.0.0.1:" + std::to_string(qmd_.port());
    ASSERT_QM_OK(zoxqm_Open());
    open_ = true;
  }
  void TearDown() override {
    if (open_) EXPECT_QM_OK(zoxqm_Close());
    EXPECT_EQ(qmd_.stop(), 0) << qmd_.log();
  }
  zoxqmTransport connect() {
    zoxqmTransport t = 0;
    EXPECT_QM_OK(zoxqmTransport_Create(&t, nullptr, nullptr, daemon_.c_str()));
    return t;
  }
  QmdDaemon qmd_;
  std::string daemon_;
  bool open_ = false;

 private:
  bool ipcDirHere_;
};

}  // namespace qmtest
