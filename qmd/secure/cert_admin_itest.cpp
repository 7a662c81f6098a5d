// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The administration's start in an SSL build: certificate use 1 is
// registered (its callback registers the HTTPS role, none under
// -http-only) and the certificate pages answer on the page queue that
// startHttpAdmin makes; stopHttpAdmin takes them down, and the
// administration starts again afterwards.
#include "libqm/runtime/evm.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "log_capture.hpp"
#include "qmd/process/options.h"
#include "qmd/secure/cert_admin.h"
#include "qmd/secure/cert_pages.h"
#include "qmd/secure/cert_steps.h"
#include "qmd/secure/cert_testkit.hpp"
#include "zoxqm/event.h"
#include "zoxqm/transport.h"

namespace {

using certtest::HolderFixture;

std::mutex gMutex;
std::vector<std::string> gTitles;

void sink(HttpRequest*, const char* title, const char*) {
  std::lock_guard<std::mutex> hold(gMutex);
  gTitles.push_back(title);
}

class CertAdmin : public HolderFixture {
 protected:
  void SetUp() override {
    HolderFixture::SetUp();
    ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
    setAdminAnswerSink(sink);
    setAdminSslParts(certAdminParts());
  }
  void TearDown() override {
    stopHttpAdmin();
    setAdminSslParts(nullptr);
    setAdminAnswerSink(nullptr);
    gDaemonOptions.httpOnly = false;
    HolderFixture::TearDown();
  }
  // The certificates page answers a request sent to its subject.
  bool pageAnswers() {
    {
      std::lock_guard<std::mutex> hold(gMutex);
      gTitles.clear();
    }
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    certtest::addServerMeta(m);
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(
        m, ("_HTTP." + std::to_string(ntohs(httpAdminAddresses().httpPort)) + ".certificates")
               .c_str()));
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    zoxqmMsg_Destroy(m);
    return WaitFor(
        [] {
          std::lock_guard<std::mutex> hold(gMutex);
          return gTitles.size() == 1 && gTitles[0] == "Certificates";
        },
        60);
  }
};

TEST_F(CertAdmin, StartRegistersUseOneWithTheHttpsRoleAndThePages) {
  ASSERT_EQ(__zoxqmSSL_GetContext(ZOXQMTCPSOCKET_GUILD_SSL_WEB), nullptr);
  ASSERT_QM_OK(startHttpAdmin());
  const auto u = uses();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].code, kCertUseHttps);
  EXPECT_EQ(u[0].description, "HTTPS (between daemon and Web browser)");
  EXPECT_NE(__zoxqmSSL_GetContext(ZOXQMTCPSOCKET_GUILD_SSL_WEB), nullptr);
  EXPECT_TRUE(pageAnswers());
  stopHttpAdmin();
  // Again after a stop: nothing of the first start is in the way.
  ASSERT_QM_OK(startHttpAdmin());
  EXPECT_TRUE(pageAnswers());
}

TEST_F(CertAdmin, HttpOnlyRegistersUseOneWithoutCallback) {
  gDaemonOptions.httpOnly = true;
  ASSERT_QM_OK(startHttpAdmin());
  ASSERT_EQ(uses().size(), 1u);
  EXPECT_EQ(__zoxqmSSL_GetContext(ZOXQMTCPSOCKET_GUILD_SSL_WEB), nullptr);
  EXPECT_TRUE(pageAnswers());
}

TEST_F(CertAdmin, AFailedStartLeavesNothingBehind) {
  certHolderClose();  // no holder: the use cannot be registered
  LogCapture lines;
  EXPECT_QM_STATUS(startHttpAdmin(), ZOXQM_NOT_INITIALIZED);
  EXPECT_NE(lines.text().find("Unable to create http/https admin interface: "), std::string::npos);
  ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
  ASSERT_QM_OK(startHttpAdmin());
  EXPECT_TRUE(pageAnswers());
}

void onTick(zoxqmEvent, zoxqmMsg, void* closure) { ++*static_cast<std::atomic<int>*>(closure); }

TEST_F(CertAdmin, TheShutdownStepEndsPagesAndStoreWrites) {
  certHolderClose();
  certHolderSetPoolPeriod(0.02);
  ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
  ASSERT_QM_OK(startHttpAdmin());
  certHolderShutdownStep();
  // The daemon closes its store right after the step: the pool timer,
  // which fired every 20 ms, must not touch it any more (ASan sees a
  // write to the freed store).
  closeStore();
  char err[256] = {};
  const std::string pem = makeCertificate("late", "late-pass");
  EXPECT_QM_STATUS(certHolderSetFromText(1, pem.c_str(), "late-pass", err, sizeof err),
                   ZOXQM_NOT_INITIALIZED);
  EXPECT_STREQ(err, "Certificate could not be stored.");
  // Many periods of the old timer pass on the same timer queue.
  std::atomic<int> ticks{0};
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, ZOXQM_EVM_TIMER_QUEUE, onTick, 0.02, &ticks));
  EXPECT_TRUE(WaitFor([&] { return ticks.load() >= 10; }, 60));
  EXPECT_QM_OK(zoxqmEvent_DestroyEx(timer, nullptr));
  stopHttpAdmin();
  openStore();  // for the fixture's tear-down
}

}  // namespace
