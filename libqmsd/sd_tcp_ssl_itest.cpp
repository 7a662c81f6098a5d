// ctest-labels: integration concurrency
// ctest-timeout: 180
//
// The SSL filter and the credential and pinning calls against `openssl
// s_server`, with certificates made for each test program in a scratch
// directory. s_server shows the plaintext it receives, so a test sees
// exactly which credential bytes went out.

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "libqm/net/sd_sockvec.h"
#include "libqm/net/sd_tcp.h"
#include "libqmsd/sd.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "libqmsd/ssl_testkit.hpp"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "zoxqm/library.h"
#include "zoxqm/secure.h"

namespace {

using zoxqm::ssl::testing::certs;
using zoxqm::ssl::testing::Certs;
using zoxqm::ssl::testing::TlsServer;

constexpr zoxqmQueue kIoQueue = 2;  // dispatched by the library's IO thread

class SecureLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs().ok()) << "could not make the test certificates";
    ASSERT_QM_OK(zoxqm_Open());
  }
  void TearDown() override {
    if (s_ != nullptr) _zoxqmTcpSocket_Destroy(s_);
    EXPECT_QM_OK(zoxqm_Close());
  }
  // Connects a kind-3 socket; true once its TLS handshake is through.
  bool connect(int port) {
    if (_zoxqmTcpSocket_CreateConnect(&s_, ZOXQMTCPSOCKET_GUILD_SSL_D2C, kIoQueue, ZOXQM_FALSE) !=
        ZOXQMTCPSOCKET_OK)
      return false;
    _zoxqmTcpSocketError e =
        _zoxqmTcpSocket_ConnectInet(s_, htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(port)));
    if (e == ZOXQMTCPSOCKET_WOULDBLOCK)
      return _zoxqmTcpSocket_WaitForConnectionComplete(s_, 30) == ZOXQM_OK;
    return e == ZOXQMTCPSOCKET_OK;
  }
  // Closes the link so that s_server ends and shows what it received.
  void close() {
    _zoxqmTcpSocket_Destroy(s_);
    s_ = nullptr;
  }
  _zoxqmTcpSocket s_ = nullptr;
};

const std::string kToken(
    "\x07"
    "abc\0pw\0",
    8);

TEST_F(SecureLink, CredentialCallsCheckTheirArguments) {
  const std::string user200(200, 'u');
  struct Case {
    const char* user;
    std::string password;
    zoxqm_status want;
  } cases[] = {
      {user200.c_str(), std::string(52, 'p'), ZOXQM_OK},  // L = 254
      {user200.c_str(), std::string(53, 'p'), ZOXQM_INVALID_ARG},
      {"", "pw", ZOXQM_INVALID_ARG},
      {nullptr, "pw", ZOXQM_INVALID_ARG},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zoxqmSecureDaemon_SetUserNameWithPassword(c.user, c.password.c_str()), c.want)
        << (c.user ? strlen(c.user) : 0) << "+" << c.password.size();
  EXPECT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", nullptr));

  const std::string full = certs().text("client_full.pem");
  const std::string p12 = certs().text("client.p12");
  const std::string wrongKey = certs().text("client.crt") + certs().text("other.key");
  EXPECT_QM_OK(zoxqmSecureDaemon_SetUserCertWithKey(full.c_str(), Certs::passPhrase().c_str()));
  EXPECT_EQ(zoxqmSecureDaemon_SetUserCertWithKey(full.c_str(), "wrong"), ZOXQM_INVALID_FILE);
  EXPECT_QM_OK(zoxqmSecureDaemon_SetUserCertWithKeyBin(
      p12.data(), static_cast<zoxqm_u32>(p12.size()), Certs::passPhrase().c_str()));
  EXPECT_EQ(zoxqmSecureDaemon_SetUserCertWithKeyBin(p12.data(), static_cast<zoxqm_u32>(p12.size()),
                                                    "wrong"),
            ZOXQM_INVALID_FILE);
  EXPECT_EQ(zoxqmSecureDaemon_SetUserCertWithKey(wrongKey.c_str(), nullptr), ZOXQM_ARG_CONFLICT);
  EXPECT_EQ(zoxqmSecureDaemon_SetUserCertWithKeyBin("\x30\x82garbage", 9, nullptr),
            ZOXQM_INVALID_FILE);
  EXPECT_EQ(zoxqmSecureDaemon_SetUserCertWithKey(nullptr, nullptr), ZOXQM_INVALID_ARG);

  const std::string daemonCrt = certs().text("daemon.crt");
  EXPECT_EQ(zoxqmSecureDaemon_SetDaemonCert("tcp:127.0.0.1:7500", nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmSecureDaemon_SetDaemonCert("SSL:127.0.0.1:7500", nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmSecureDaemon_SetDaemonCert("ssl:127.0.0.1:7500", "not a certificate"),
            ZOXQM_INVALID_FILE);
  EXPECT_QM_OK(zoxqmSecureDaemon_SetDaemonCert("ssl:127.0.0.1:7500", daemonCrt.c_str()));
}

// The pin decides whether the token goes out: on the exact specification's
// entry, else the any-daemon entry; without an entry, or with another
// certificate pinned, s_server receives not one byte.
TEST_F(SecureLink, TokenGoesOutOnlyAfterThePinCheck) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  const std::string daemonCrt = certs().text("daemon.crt");
  const std::string otherCrt = certs().text("other.crt");
  struct Case {
    const char* what;
    bool pinOwn;        // an entry for "ssl:127.0.0.1:P"
    bool ownIsDaemon;   // ... pinning the daemon's certificate
    bool useLocalhost;  // link made as "ssl:localhost:P"
    zoxqm_status want;
  } cases[] = {
      {"pinned and equal", true, true, false, ZOXQM_OK},
      {"pinned and different", true, false, false, ZOXQM_NOT_PERMITTED},
      {"no entry for this exact name", true, true, true, ZOXQM_NOT_PERMITTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server("daemon");
    ASSERT_GT(server.port(), 0);
    if (c.pinOwn)
      ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(
          server.spec().c_str(), c.ownIsDaemon ? daemonCrt.c_str() : otherCrt.c_str()));
    ASSERT_TRUE(connect(server.port()));
    const std::string spec =
        c.useLocalhost ? "ssl:localhost:" + std::to_string(server.port()) : server.spec();
    EXPECT_EQ(__zoxqmSecureDaemon_Validate(s_, spec.c_str()), c.want);
    if (c.want == ZOXQM_OK) {
      EXPECT_TRUE(server.saw(kToken));
    } else {  // nothing passes a refused socket
      zoxqm_u32 n = 0;
      EXPECT_NE(_zoxqmTcpSocket_Send(s_, "data", 4, &n), ZOXQMTCPSOCKET_OK);
    }
    close();
    const std::string out = server.outputBesidesSession();
    if (c.want == ZOXQM_OK) {
      EXPECT_NE(out.find(kToken), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("abc"), std::string::npos) << out;
      EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    }
  }
}

TEST_F(SecureLink, AcceptAnyIsExplicitWarnedOnceAndBeatenByOwnEntry) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  {
    TlsServer server("daemon");
    ASSERT_TRUE(connect(server.port()));
    EXPECT_EQ(__zoxqmSecureDaemon_Validate(s_, server.spec().c_str()), ZOXQM_NOT_PERMITTED);
    close();
    EXPECT_EQ(server.outputBesidesSession().find("abc"), std::string::npos);
  }
  LogCapture log;
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, nullptr));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, nullptr));
  EXPECT_EQ(log.count("not checked"), 1u) << log.text();
  {
    TlsServer server("daemon");
    ASSERT_TRUE(connect(server.port()));
    EXPECT_QM_OK(__zoxqmSecureDaemon_Validate(s_, server.spec().c_str()));
    EXPECT_TRUE(server.saw(kToken));
    close();
  }
  {
    // Its own entry, pinning another certificate, beats accept-any; a
    // replaced entry counts from the next connection.
    TlsServer server("daemon");
    const std::string otherCrt = certs().text("other.crt");
    ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(server.spec().c_str(), otherCrt.c_str()));
    ASSERT_TRUE(connect(server.port()));
    EXPECT_EQ(__zoxqmSecureDaemon_Validate(s_, server.spec().c_str()), ZOXQM_NOT_PERMITTED);
    close();
    EXPECT_EQ(server.outputBesidesSession().find("abc"), std::string::npos);
  }
  EXPECT_EQ(log.text().find("pw"), std::string::npos) << "a password reached the log";
}

// A certificate credential is shown in the handshake; no token is sent.
TEST_F(SecureLink, CertificateCredentialSendsNoToken) {
  const std::string full = certs().text("client_full.pem");
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserCertWithKey(full.c_str(), Certs::passPhrase().c_str()));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, certs().text("daemon.crt").c_str()));
  TlsServer server("daemon", {"-Verify", "1"});
  ASSERT_TRUE(connect(server.port()));
  EXPECT_QM_OK(__zoxqmSecureDaemon_Validate(s_, server.spec().c_str()));
  zoxqm_u32 n = 0;
  EXPECT_EQ(_zoxqmTcpSocket_Send(s_, "hello\n", 6, &n), ZOXQMTCPSOCKET_OK);
  EXPECT_TRUE(server.saw("hello"));
  close();
  const std::string out = server.output();
  EXPECT_NE(out.find("CN = client"), std::string::npos) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
}

// Verification stays real: a changed signature, a certificate out of its
// validity, an old protocol, a static-RSA CBC suite or a small
// Diffie-Hellman group fail the handshake, accept-any or not.
TEST_F(SecureLink, WeakOrForgedDaemonsFailTheHandshake) {
  // An RSA daemon (Diffie-Hellman suites sign with RSA) and a 1024-bit group.
  const auto run = [](std::vector<std::string> argv) {
    return qmtest::runProgram(argv, 120).exitedWith(0);
  };
  ASSERT_TRUE(
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=rsa", "-days",
           "2", "-keyout", certs().path("rsa.key"), "-out", certs().path("rsa.crt")}));
  ASSERT_TRUE(run({"openssl", "dhparam", "-out", certs().path("dh1024.pem"), "1024"}));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, nullptr));
  struct Case {
    const char* what;
    const char* cert;
    std::vector<std::string> extra;
  } cases[] = {
      {"signature byte changed", "flipped", {}},
      {"expired", "expired", {}},
      {"not yet valid", "future", {}},
      {"only a 1024-bit Diffie-Hellman group",
       "rsa",
       {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-dhparam",
        certs().path("dh1024.pem")}},
      {"TLS 1.1 only", "daemon", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}},
      {"static RSA CBC only", "daemon", {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(c.cert, c.extra);
    ASSERT_GT(server.port(), 0);
    EXPECT_FALSE(connect(server.port()));
    close();
    EXPECT_EQ(server.outputBesidesSession().find("abc"), std::string::npos);
  }
}

// A peer that is no TLS daemon: the handshake fails and the socket with it,
// without waiting for the connect limit.
TEST_F(SecureLink, PeersThatSpeakNoTlsFailTheHandshake) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, nullptr));
  struct Case {
    const char* what;
    std::string reply;  // written after the ClientHello arrived, then closed
  } cases[] = {
      {"plaintext instead of a ServerHello", "220 plain text service ready\r\n"},
      {"closes mid-handshake", ""},
      {"an alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread peer([&] {
      const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const timeval limit = {60, 0};  // a sender that gave up ends the peer
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char hello[512];
      (void)recv(fd, hello, sizeof hello, 0);  // the ClientHello
      if (!c.reply.empty()) (void)send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect(ntohs(a.sin_port)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    peer.join();
    close();
    ::close(lfd);
  }
}

// What a daemon may do in the middle of a link: renegotiate (TLS 1.2) or
// update its keys (TLS 1.3), after which data flows both ways as before;
// write plaintext on the connection, which fails the socket; or die
// without a TLS close, which reads as a peer gone, not as a failure.
TEST_F(SecureLink, MidLinkRenegotiationKeyUpdatesAndBrokenPeers) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, certs().text("daemon.crt").c_str()));
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    const char* command;  // typed on s_server; NULL: it is killed
    _zoxqmTcpSocketError want;
  } cases[] = {
      {"renegotiation", {"-tls1_2"}, "r", ZOXQMTCPSOCKET_OK},
      {"renegotiation asking for a certificate", {"-tls1_2"}, "R", ZOXQMTCPSOCKET_OK},
      {"key update", {}, "k", ZOXQMTCPSOCKET_OK},
      {"key update asking for ours", {}, "K", ZOXQMTCPSOCKET_OK},
      {"plaintext on the connection", {}, "P", ZOXQMTCPSOCKET_FAIL},
      {"killed", {}, nullptr, ZOXQMTCPSOCKET_NOTCONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server("daemon", c.extra);
    ASSERT_GT(server.port(), 0);
    ASSERT_TRUE(connect(server.port()));
    ASSERT_QM_OK(__zoxqmSecureDaemon_Validate(s_, server.spec().c_str()));
    zoxqm_u32 n = 0;
    ASSERT_EQ(_zoxqmTcpSocket_Send(s_, "before\n", 7, &n), ZOXQMTCPSOCKET_OK);
    ASSERT_TRUE(server.saw("before"));
    std::string got;
    _zoxqmTcpSocketError e = ZOXQMTCPSOCKET_WOULDBLOCK;
    auto pump = [&] {
      char b[256];
      zoxqm_u32 r = 0;
      e = _zoxqmTcpSocket_Recv(s_, b, sizeof b, &r);
      if (e == ZOXQMTCPSOCKET_OK) got.append(b, r);
      return e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK;  // ended
    };
    if (c.command != nullptr) {
      ASSERT_TRUE(server.type(c.command));
      if (c.want == ZOXQMTCPSOCKET_OK) {
        // The daemon's handshake goes on as we read; the text only once
        // the command is done (s_server drops what shares a read with a
        // command).
        ASSERT_TRUE(WaitFor([&] { return pump() || server.saw("SSL_do_handshake", 0.01); }, 30));
        ASSERT_TRUE(server.type("from the daemon"));
      }
    } else {
      server.kill();
    }
    // Read until the daemon's line is in, or the socket ends.
    EXPECT_TRUE(WaitFor(
        [&] {
          return pump() || (c.want == ZOXQMTCPSOCKET_OK &&
                            got.find("from the daemon\n") != std::string::npos);
        },
        30));
    if (c.want == ZOXQMTCPSOCKET_OK) {
      EXPECT_EQ(e, ZOXQMTCPSOCKET_OK);
      EXPECT_EQ(got, "from the daemon\n");
      // And the other way once more.
      EXPECT_TRUE(WaitFor([&] {
        return _zoxqmTcpSocket_Send(s_, "after\n", 6, &n) == ZOXQMTCPSOCKET_OK && n == 6;
      }));
      EXPECT_TRUE(server.saw("after"));
    } else {
      EXPECT_EQ(e, c.want);
      EXPECT_EQ(got, "");
    }
    close();
  }
}

// A daemon that accepts and then says nothing: a blocking socket's query
// of its certificate ends at the wait limit (shortened through its seam).
TEST_F(SecureLink, SilentDaemonEndsABlockingQueryAtTheLimit) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  const double limit = _zoxqmSSLSeam_SetHandshakeWait(0.5);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&s_, ZOXQMTCPSOCKET_GUILD_SSL_D2C, kIoQueue, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_OK);
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_ConnectInet(s_, a.sin_addr.s_addr, a.sin_port);
  ASSERT_TRUE(e == ZOXQMTCPSOCKET_OK || e == ZOXQMTCPSOCKET_WOULDBLOCK) << e;
  ASSERT_EQ(_zoxqmTcpSocket_SetBlockingMode(s_, ZOXQMTCPSOCKET_BLOCKING), ZOXQMTCPSOCKET_OK);
  X509* cert = nullptr;
  EXPECT_EQ(_zoxqmSSL_GetCert(s_, &cert), ZOXQM_TIMEOUT);
  EXPECT_EQ(cert, nullptr);
  // The link's validation refuses such a daemon, as a pin mismatch.
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, certs().text("daemon.crt").c_str()));
  EXPECT_EQ(__zoxqmSecureDaemon_Validate(s_, "ssl:127.0.0.1:1"), ZOXQM_NOT_PERMITTED);
  _zoxqmSSLSeam_SetHandshakeWait(limit);
  close();
  ::close(lfd);
}

}  // namespace

// A peer that reads only while the sender is stuck: large sends, vectored
// and plain, meet a full socket again and again (partial writes, records
// left waiting in the filter) and every byte still arrives, once and in
// order, with no send of ours repeated by hand beyond what was reported
// unsent.
TEST_F(SecureLink, LargeSendsToASlowReaderArriveWholeAndInOrder) {
  ASSERT_QM_OK(zoxqmSecureDaemon_SetUserNameWithPassword("abc", "pw"));
  ASSERT_QM_OK(zoxqmSecureDaemon_SetDaemonCert(nullptr, certs().text("daemon.crt").c_str()));
  constexpr size_t kTotal = 6u << 20;
  std::string data(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>((i * 131u + (i >> 11)) & 0xff);
  // Pieces of a vector: small and large, so that records gather several
  // pieces and a piece spans several records.
  const size_t kPieces[] = {1, 100, 1024, 70000, 3, 16384, 16385, 900, 40000};
  for (const bool vectored : {true, false}) {
    SCOPED_TRACE(vectored ? "vectored" : "plain");
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    const int small = 8192;  // the kernel doubles it: the socket fills at once
    ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al), 0);

    std::atomic<int> stuck{0};  // times the sender found the socket full
    std::atomic<bool> done{false};
    std::string got;
    std::string token;
    std::thread peer([&] {
      const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const timeval limit = {60, 0};  // a sender that gave up ends the peer
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL* ssl = nullptr;
      if (ctx != nullptr &&
          SSL_CTX_use_certificate_file(ctx, certs().path("daemon.crt").c_str(), SSL_FILETYPE_PEM) ==
              1 &&
          SSL_CTX_use_PrivateKey_file(ctx, certs().path("daemon.key").c_str(), SSL_FILETYPE_PEM) ==
              1 &&
          (ssl = SSL_new(ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        char b[4096];
        while (token.size() < kToken.size()) {
          const int r = SSL_read(ssl, b, static_cast<int>(kToken.size() - token.size()));
          if (r <= 0) break;
          token.append(b, static_cast<size_t>(r));
        }
        int seen = 0;
        while (got.size() < kTotal) {
          // Between bursts, wait until the sender is stuck again.
          if (!done.load() && !WaitFor([&] { return done.load() || stuck.load() > seen; }, 60))
            break;
          seen = stuck.load();
          size_t burst = 0;
          while (burst < 48 * 1024 && got.size() < kTotal) {
            const int r =
                SSL_read(ssl, b, static_cast<int>(std::min(sizeof b, kTotal - got.size())));
            if (r <= 0) break;
            got.append(b, static_cast<size_t>(r));
            burst += static_cast<size_t>(r);
          }
          if (burst == 0) break;
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    });

    // Failures below end the link (and so the peer) before the join.
    bool ok = connect(ntohs(a.sin_port));
    EXPECT_TRUE(ok);
    const std::string spec = "ssl:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ok = ok && __zoxqmSecureDaemon_Validate(s_, spec.c_str()) == ZOXQM_OK;
    ok = ok && _zoxqmTcpSocket_SetBlockingMode(s_, ZOXQMTCPSOCKET_NONBLOCKING) == ZOXQMTCPSOCKET_OK;
    const int sfd = ok ? __zoxqmTcpSocket_GetSocket(s_) : -1;
    ok = ok && setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    EXPECT_TRUE(ok);

    size_t at = 0;
    int partial = 0;
    _zoxqmSocketVector sv = _zoxqmSocketVector_Create(8);
    while (ok && sv != nullptr && at < kTotal) {
      zoxqm_u32 n = 0;
      size_t asked = 0;
      _zoxqmTcpSocketError e;
      if (vectored) {
        _zoxqmSocketVector_Remove(sv, sv->nU);
        for (size_t k = 0, p = at; p < kTotal && asked < 128 * 1024; ++k) {
          const size_t len = std::min(
              {kPieces[(at / 7 + k) % std::size(kPieces)], kTotal - p, 128 * 1024 - asked});
          if (!_zoxqmSocketVector_Add(sv, data.data() + p, static_cast<zoxqm_u32>(len))) break;
          p += len;
          asked += len;
        }
        e = _zoxqmTcpSocket_Sendv(s_, sv, &n);
      } else {
        asked = std::min<size_t>(kTotal - at, 100000);
        e = _zoxqmTcpSocket_Send(s_, data.data() + at, static_cast<zoxqm_u32>(asked), &n);
      }
      if (e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) {
        ADD_FAILURE() << "send failed: " << e;
        break;
      }
      EXPECT_LE(n, asked);
      at += n;
      if (e == ZOXQMTCPSOCKET_OK && n == asked) continue;
      if (n > 0) ++partial;
      // Stuck: let the peer read a burst, then wait for the socket.
      stuck.fetch_add(1);
      pollfd p = {sfd, POLLOUT, 0};
      (void)poll(&p, 1, 60000);
    }
    _zoxqmSocketVector_Destroy(sv);
    done.store(true);
    if (at < kTotal) close();
    peer.join();
    ::close(lfd);
    EXPECT_GT(partial, 0) << "the socket never took only part of a send";
    EXPECT_EQ(token, kToken);
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
    if (s_ != nullptr) close();
  }
}
