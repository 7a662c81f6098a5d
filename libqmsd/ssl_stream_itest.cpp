// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The framed stream between two processes over filter kind 3 on both ends:
// the accepting side with a server flavor, as the daemon-to-clients role
// registers it, and a client that pins the daemon's certificate and sends
// its token after the pin check. Every message arrives once, in order and
// whole, from small ones that share a TLS record to ones that span many.

#include <string>

#include "libqmsd/ssl_testkit.hpp"
#include "libqmsd/ssl_twoproc.hpp"
#include "qm_test.hpp"

namespace {

using zoxqm::ipq::twoproc::Mode;
using zoxqm::ssl::testing::certs;

TEST(SslStream, FramedMessagesBetweenProcessesOverKindThree) {
  ASSERT_TRUE(certs().ok()) << "could not make the test certificates";
  const std::string cert = certs().text("daemon.crt");
  const std::string key = certs().text("daemon.key");
  struct Case {
    Mode mode;
    zoxqm_u64 count;
    zoxqm_u32 payload;
    zoxqm_u32 batch;  // 0: a plain loop, one write per enqueue
  } cases[] = {
      {Mode::kFramed, 20000, 16, 256},        // many messages per record
      {Mode::kFramed, 5000, 1024, 0},         // written as they come
      {Mode::kFramedBuild, 600, 16385, 256},  // one byte over a record
      // many records per message (19 each)
      {Mode::kFramed, kThreadSanitized ? 60u : 300u, 300000, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " bytes");
    const auto r = zoxqm::ssl::twoproc::Run(cert, key, c.mode, c.count, c.payload, 120, c.batch);
    ASSERT_TRUE(r.ok) << r.error << " (sender's exit " << r.childStatus << ")";
    EXPECT_EQ(r.messages, c.count);
    EXPECT_EQ(r.bytes, c.count * c.payload);
  }
}

// A sender whose pin does not match never gets a link: the accepting side
// sees the handshake end without a token, and no message is moved.
TEST(SslStream, SenderWithAnotherPinnedCertificateMovesNothing) {
  ASSERT_TRUE(certs().ok());
  // The receiver shows "other" while the sender pins "daemon".
  zoxqm::ssl::twoproc::detail::daemonCert() = certs().text("daemon.crt");
  const auto r = zoxqm::ssl::twoproc::runForked([&] {
    zoxqm::ipq::twoproc::Options o = zoxqm::ssl::twoproc::sslOptions();
    o.serverSetup = [] {
      const std::string pem = certs().text("other.crt") + certs().text("other.key");
      return __zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_D2C,
                                 zoxqm::ssl::twoproc::detail::serverFlavor, pem.c_str(), 0, nullptr,
                                 ZOXQMSSL_ID_CERT, 0) == ZOXQMSSL_OK;
    };
    return zoxqm::ipq::twoproc::Run(false, Mode::kFramed, 100, 64, 60, 256, o);
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.messages, 0u);
  EXPECT_EQ(r.error, "handshake") << "sender's exit " << r.childStatus;
  EXPECT_EQ(r.childStatus, 14) << r.error;  // the sender's validation refused
}

}  // namespace
