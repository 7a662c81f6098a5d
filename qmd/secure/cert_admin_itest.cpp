// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The administration's start in an SSL build: certificate use 1 is
// registered (its callback registers the HTTPS role, none under
// -http-only) and the certificate pages answer on the page queue that
// startHttpAdmin makes, read over HTTPS (over HTTP under -http-only);
// stopHttpAdmin takes them down, and the administration starts again
// afterwards.
#include "admin_answer.hpp"
#include "https_client.hpp"
#include "libqm/runtime/evm.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "log_capture.hpp"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/process/options.h"
#include "qmd/secure/cert_admin.h"
#include "qmd/secure/cert_pages.h"
#include "qmd/secure/cert_steps.h"
#include "qmd/secure/cert_testkit.hpp"
#include "zoxqm/event.h"
#include "zoxqm/transport.h"

namespace {

using certtest::HolderFixture;

class CertAdmin : public HolderFixture {
 protected:
  void SetUp() override {
    HolderFixture::SetUp();
    ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
    setAdminSslParts(certAdminParts());
    AdminDaemonInfo info;
    info.administrators = info.ssl = true;
    setAdminDaemonInfo(info);
    gDaemonOptions.httpSpec = "127.0.0.1:0";
    gDaemonOptions.httpsSpec = "127.0.0.1:0";
  }
  void TearDown() override {
    stopHttpAdmin();
    setAdminSslParts(nullptr);
    setAdminDaemonInfo(AdminDaemonInfo{});
    resetDaemonOptions();
    HolderFixture::TearDown();
  }
  // The certificates page answers a browser on this host: over HTTPS,
  // or over HTTP when the administration has no HTTPS listener.
  bool pageAnswers() {
    const HttpAdminAddresses a = httpAdminAddresses();
    const std::string request = qmtest::adminRequest("certificates", "");
    const std::string page = a.httpsPort != 0
                                 ? qmtest::httpsExchange(ntohs(a.httpsPort), request).bytes
                                 : qmtest::httpExchange(ntohs(a.httpPort), request).bytes;
    return qmtest::adminPageSubtitle(page) == "Certificates";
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
  // The HTTPS listener presents the certificate of the slot bound to use 1.
  const HttpAdminAddresses a = httpAdminAddresses();
  ASSERT_NE(a.httpsPort, 0);
  const qmtest::HttpsAnswer https =
      qmtest::httpsExchange(ntohs(a.httpsPort), qmtest::adminRequest("index.html", ""));
  ASSERT_TRUE(https.handshake);
  EXPECT_EQ(opensslOn(https.certificatePem, {"x509", "-noout", "-fingerprint", "-sha256"}),
            opensslOn(slots()[0].certificatePem, {"x509", "-noout", "-fingerprint", "-sha256"}));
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
  EXPECT_EQ(httpAdminAddresses().httpsPort, 0);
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
