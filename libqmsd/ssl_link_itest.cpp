// ctest-labels: integration concurrency
// ctest-timeout: 240
//
// "ssl:" daemon links of the client library end to end: a transport made
// with each credential kind to the scripted daemon peer behind a TLS front
// (OpenSSL's own server calls), the pin check before any token byte, and
// the check again on every reconnect.

#include <string>

#include "libqm/transport/link_testkit.hpp"
#include "libqmsd/ssl_testkit.hpp"
#include "tls_front.hpp"
#include "zoxqm/secure.h"

namespace {

using zoxqm::link::testing::Link;
using zoxqm::ssl::testing::certs;
using zoxqm::ssl::testing::Certs;
using zoxqm::testing::DaemonPeer;
using zoxqm::testing::TlsFront;

class SslLink : public Link {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs().ok()) << "could not make the test certificates";
    Link::SetUp();
    front_ = std::make_unique<TlsFront>(certs().path("daemon.crt"), certs().path("daemon.key"),
                                        peer_.port);
    ASSERT_GT(front_->port, 0);
  }
  void TearDown() override {
    Link::TearDown();
    front_.reset();
  }
  std::string Ssl() const { return "ssl:127.0.0.1:" + std::to_string(front_->port); }
  std::unique_ptr<TlsFront> front_;
};

TEST_F(SslLink, EachCredentialKindCarriesTheLinkRecords) {
  const std::string full = certs().text("client_full.pem");
  const std::string p12 = certs().text("client.p12");
  struct Case {
    const char* what;
    std::function<zoxqm_status()> credential;
    bool clientCert;
    std::string token;
  } cases[] = {
      {"password", [] { return zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"); }, false,
       std::string("abc\0pw\0", 7)},
      {"PEM certificate",
       [&] {
         return zoxqmSecureDaemon_SetUserCertWithKey(full.c_str(), Certs::passPhrase().c_str());
       },
       true, ""},
      {"PKCS#12 certificate",
       [&] {
         return zoxqmSecureDaemon_SetUserCertWithKeyBin(
             p12.data(), static_cast<zoxqm_u32>(p12.size()), Certs::passPhrase().c_str());
       },
       true, ""},
  };
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(Ssl().c_str(), certs().text("daemon.crt").c_str()));
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_QM_OK(c.credential());
    peer_.ClearFrames();
    zoxqmTransport t = 0;
    ASSERT_QM_OK(Create(&t, Ssl()));
    ++n;
    // The records went through TLS both ways: the peer's reply named the
    // session, and the client announced its inbox tree.
    EXPECT_EQ(InboxPrefix(t), "_INBOX.0A000001.0A00000101A.");
    ASSERT_TRUE(peer_.WaitFrames("L", 1));
    const auto seen = front_->Connections();
    ASSERT_EQ(seen.size(), n);
    EXPECT_TRUE(seen.back().handshake);
    EXPECT_EQ(seen.back().clientCert, c.clientCert);
    EXPECT_EQ(seen.back().token, c.token);
  }
}

// Messages larger than a TLS record, and many of them, both ways: reads take
// several records at once and no plaintext is left waiting inside TLS.
TEST_F(SslLink, LargeAndManyMessagesBothWays) {
  using zoxqm::link::testing::Inbox;
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, certs().text("daemon.crt").c_str()));
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Ssl()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  Inbox in;
  zoxqmEvent l = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l, q_, Inbox::Cb, t, "big.*", &in));
  ASSERT_TRUE(peer_.WaitFrames("L", 2));
  const std::vector<size_t> sizes = {100, 40000, 300000, 16384, 16385, 5};
  const size_t rounds = 20;
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t size : sizes) {
      zoxqmMsg d = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&d));
      const std::string bytes(size, static_cast<char>('a' + r % 26));
      ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(d, "b", bytes.data(), static_cast<zoxqm_u32>(size), 0));
      zoxqmMsg e = DaemonPeer::Envelope("big.in", "D", d);
      ASSERT_TRUE(peer_.Send(e));
      zoxqmMsg_Destroy(e);
      zoxqmMsg_Destroy(d);
    }
  }
  EXPECT_TRUE(DispatchUntil([&] { return in.Count() == rounds * sizes.size(); }, 60)) << in.Count();
  for (size_t r = 0; r < rounds; ++r) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "big.out"));
    const std::string bytes(100000 + r, 'z');
    ASSERT_QM_OK(
        zoxqmMsg_AddOpaqueEx(m, "b", bytes.data(), static_cast<zoxqm_u32>(bytes.size()), 0));
    ASSERT_QM_OK(zoxqmTransport_Send(t, m));
    zoxqmMsg_Destroy(m);
  }
  EXPECT_TRUE(peer_.WaitFrames("D", rounds, 60));
}

TEST_F(SslLink, RefusedPinSendsNoTokenAndFailsNotPermitted) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  zoxqmTransport t = 0;
  // No entry at all, then another certificate pinned.
  EXPECT_EQ(Create(&t, Ssl()), ZOXQM_NOT_PERMITTED);
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(Ssl().c_str(), certs().text("other.crt").c_str()));
  EXPECT_EQ(Create(&t, Ssl()), ZOXQM_NOT_PERMITTED);
  ASSERT_TRUE(WaitFor([&] { return front_->Connections().size() == 2; }));
  for (const auto& seen : front_->Connections()) EXPECT_EQ(seen.token, "");
  EXPECT_EQ(peer_.Connections(), 0);
}

// A replaced pin counts from the next connection: after the daemon drops
// the link, the reconnect is checked again, refused, and sends no token.
TEST_F(SslLink, ReconnectRunsThePinCheckAgain) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(Ssl().c_str(), certs().text("daemon.crt").c_str()));
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Ssl()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(Ssl().c_str(), certs().text("other.crt").c_str()));
  peer_.DropAll();
  // The reconnect reaches the TLS front, which then sees no token.
  ASSERT_TRUE(WaitFor([&] { return front_->Connections().size() >= 2; }, 60));
  ASSERT_TRUE(WaitFor([&] { return front_->Connections()[1].handshake; }, 30));
  const auto seen = front_->Connections();
  EXPECT_EQ(seen[0].token, std::string("abc\0pw\0", 7));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].token, "") << i;
  EXPECT_EQ(peer_.Connections(), 1);
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "still.down"));
  EXPECT_EQ(zoxqmTransport_Send(t, m), ZOXQM_DAEMON_NOT_CONNECTED);
  zoxqmMsg_Destroy(m);
}

// A daemon that restarts is checked again on the reconnect: back with
// another certificate it gets no token and the transport stays down; back
// with the pinned one the link is made again, token first.
TEST_F(SslLink, RestartedDaemonIsCheckedAgain) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(Ssl().c_str(), certs().text("daemon.crt").c_str()));
  const std::string spec = Ssl();
  const int port = front_->port;
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, spec));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  auto restart = [&](const std::string& cert) {
    front_.reset();
    front_ = std::make_unique<TlsFront>(certs().path(cert + ".crt"), certs().path(cert + ".key"),
                                        peer_.port, port);
    return front_->port == port;
  };
  // Back with another certificate: handshakes, never a token.
  ASSERT_TRUE(restart("other"));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto seen = front_->Connections();
        return !seen.empty() && seen[0].handshake;
      },
      60));
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "after.restart"));
  EXPECT_EQ(zoxqmTransport_Send(t, m), ZOXQM_DAEMON_NOT_CONNECTED);
  for (const auto& seen : front_->Connections()) EXPECT_EQ(seen.token, "");
  EXPECT_EQ(peer_.Connections(), 1);
  // Back with the pinned certificate: the link is made again.
  ASSERT_TRUE(restart("daemon"));
  ASSERT_TRUE(WaitFor([&] { return peer_.Connections() == 2; }, 60));
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto seen = front_->Connections();
        return !seen.empty() && seen.back().token == std::string("abc\0pw\0", 7);
      },
      30));
  ASSERT_TRUE(WaitFor([&] { return zoxqmTransport_Send(t, m) == ZOXQM_OK; }, 30));
  EXPECT_TRUE(peer_.WaitFrames("D", 1, 30));
  zoxqmMsg_Destroy(m);
}

}  // namespace
