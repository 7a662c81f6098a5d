// ctest-labels: integration concurrency
// ctest-timeout: 180
//
// The accepting side of filter kind 3, as the daemon-to-clients role uses
// it: a server flavor registered in this test process (one flavor per kind
// and process), a listener of that kind, and `openssl s_client` as the
// client. A client with a certificate sends no token and none is read;
// without one the token is read and handed out.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "libqm/net/sd_tcp.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "libqmsd/ssl_testkit.hpp"
#include "qm_test.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::ChildProcess;
using zoxqm::ssl::testing::certs;

constexpr zoxqmQueue kIoQueue = 2;

zoxqmSSL_status serverFlavor() {
  return __zoxqmSSL_RegisterOnce(ZOXQMTCPSOCKET_GUILD_SSL_D2C, TLS_server_method(), SSL_VERIFY_PEER,
                                 ZOXQM_TRUE);
}

class SslServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs().ok());
    ASSERT_QM_OK(zoxqm_Open());
    const std::string pem = certs().text("daemon.crt") + certs().text("daemon.key");
    ASSERT_EQ(__zoxqmSSL_Register(ZOXQMTCPSOCKET_GUILD_SSL_D2C, serverFlavor, pem.c_str(), 0,
                                  nullptr, ZOXQMSSL_ID_CERT, 0),
              ZOXQMSSL_OK);
    ASSERT_EQ(_zoxqmTcpSocket_CreateListen(&listener_, ZOXQMTCPSOCKET_GUILD_SSL_D2C, kIoQueue,
                                           ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_BindInet(listener_, htonl(INADDR_LOOPBACK), 0, ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    ASSERT_EQ(_zoxqmTcpSocket_Listen(listener_), ZOXQMTCPSOCKET_OK);
  }
  void TearDown() override {
    if (s_ != nullptr) _zoxqmTcpSocket_Destroy(s_);
    _zoxqmTcpSocket_Destroy(listener_);
    EXPECT_QM_OK(zoxqm_Close());
  }
  std::string port() const { return std::to_string(ntohs(listener_->boundPort)); }
  // Accepts the next connection (its handshake then runs on the IO thread).
  bool accept() {
    struct pollfd p = {__zoxqmTcpSocket_GetSocket(listener_), POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    if (_zoxqmTcpSocket_Accept(listener_, &s_, kIoQueue) == ZOXQMTCPSOCKET_OK) return true;
    s_ = nullptr;
    return false;
  }
  _zoxqmTcpSocket listener_ = nullptr;
  _zoxqmTcpSocket s_ = nullptr;
};

TEST_F(SslServer, TokenIsReadFromAClientWithoutCertificate) {
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port()});
  ASSERT_TRUE(accept());
  const char* user = "x";
  const char* password = "x";
  // Still in the handshake (the token has not been typed yet).
  EXPECT_EQ(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password), ZOXQM_NOT_FOUND);
  EXPECT_EQ(user, nullptr);
  // L = 11: "abc", NUL, "secret", NUL.
  ASSERT_TRUE(
      client.writeLine(std::string("\x0b"
                                   "abc\0secret\0",
                                   12)));
  ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(s_, 30));
  ASSERT_QM_OK(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password));
  EXPECT_STREQ(user, "abc");
  EXPECT_STREQ(password, "secret");
  // The line's end after the token is the link's first byte.
  char b[4] = {};
  zoxqm_u32 n = 0;
  ASSERT_TRUE(WaitFor([&] { return _zoxqmTcpSocket_Recv(s_, b, 1, &n) == ZOXQMTCPSOCKET_OK; }));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(b[0], '\n');
  X509* cert = nullptr;
  ASSERT_QM_OK(_zoxqmSSL_GetCert(s_, &cert));
  EXPECT_EQ(cert, nullptr);
}

// A client that writes its token and its first link bytes in one TLS record:
// the bytes after the token are already inside TLS when the handshake ends,
// where no socket readiness announces them. The owner's read callback must
// still run for them, and they must come out whole and in order.
TEST_F(SslServer, BytesInTheTokensRecordReachTheReader) {
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port()});
  ASSERT_TRUE(accept());
  const std::string token(
      "\x0b"
      "abc\0secret\0",
      12);
  const std::string first = "first link bytes";
  ASSERT_TRUE(client.writeLine(token + first));  // one write: one record
  ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(s_, 30));
  struct Reader {
    std::mutex mu;
    std::string got;
    bool failed = false;
    static void OnRead(_zoxqmTcpSocket s, void* arg) {
      auto* r = static_cast<Reader*>(arg);
      char b[7];  // smaller than what waits: the reader comes back for more
      zoxqm_u32 n = 0;
      const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Recv(s, b, sizeof b, &n);
      std::lock_guard<std::mutex> g(r->mu);
      if (e == ZOXQMTCPSOCKET_OK)
        r->got.append(b, n);
      else if (e != ZOXQMTCPSOCKET_WOULDBLOCK)
        r->failed = true;
    }
  } reader;
  ASSERT_QM_OK(_zoxqmTcpSocket_SetReadAvailable(s_, Reader::OnRead, &reader));
  // s_client sends nothing more: only the bytes inside TLS can wake the reader.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(reader.mu);
        return reader.got.size() >= first.size() + 1;
      },
      30));
  {
    std::lock_guard<std::mutex> g(reader.mu);
    EXPECT_EQ(reader.got, first + "\n");
    EXPECT_FALSE(reader.failed);
  }
  const char* user = nullptr;
  const char* password = nullptr;
  ASSERT_QM_OK(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password));
  EXPECT_STREQ(user, "abc");
  EXPECT_STREQ(password, "secret");
  EXPECT_QM_OK(_zoxqmTcpSocket_ClearReadAvailableEx(s_, nullptr));
}

// A blocking socket's credential queries wait for the handshake, but not
// beyond the connect limit: a client that connected and went silent holds
// the caller only that long (the limit shortened here through its seam).
TEST_F(SslServer, BlockingQueriesEndAtTheWaitLimit) {
  const double limit = _zoxqmSSLSeam_SetHandshakeWait(0.5);
  EXPECT_EQ(limit, 60.0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = listener_->boundPort;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // no ClientHello
  ASSERT_TRUE(accept());
  ASSERT_EQ(_zoxqmTcpSocket_SetBlockingMode(s_, ZOXQMTCPSOCKET_BLOCKING), ZOXQMTCPSOCKET_OK);
  const char* user = "x";
  const char* password = "x";
  X509* cert = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password), ZOXQM_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  EXPECT_EQ(_zoxqmSSL_GetCert(s_, &cert), ZOXQM_TIMEOUT);
  EXPECT_EQ(cert, nullptr);
  _zoxqmSSLSeam_SetHandshakeWait(limit);
  ::close(fd);
}

// Once the daemon has authenticated the peer it wipes the token: the
// user name and password are gone from the socket's state.
TEST_F(SslServer, AWipedTokenIsGone) {
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port()});
  ASSERT_TRUE(accept());
  ASSERT_TRUE(
      client.writeLine(std::string("\x0b"
                                   "abc\0secret\0",
                                   12)));
  ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(s_, 30));
  const char* user = nullptr;
  const char* password = nullptr;
  ASSERT_QM_OK(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password));
  EXPECT_STREQ(user, "abc");
  _zoxqmSSL_WipeToken(s_);
  ASSERT_QM_OK(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  _zoxqmSSL_WipeToken(s_);  // twice is harmless
}

TEST_F(SslServer, ClientCertificateReplacesTheToken) {
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port(), "-cert",
                       certs().path("client.crt"), "-key", certs().path("client.key")});
  ASSERT_TRUE(accept());
  ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(s_, 30));
  X509* cert = nullptr;
  ASSERT_QM_OK(_zoxqmSSL_GetCert(s_, &cert));
  ASSERT_NE(cert, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "client");
  X509_free(cert);
  const char* user = "x";
  const char* password = "x";
  ASSERT_QM_OK(_zoxqmSSL_GetUserNameWithPassword(s_, &user, &password));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  // What the client types is data, not a token.
  ASSERT_TRUE(
      client.writeLine(std::string("\x07"
                                   "abc",
                                   4)));
  char b[8] = {};
  zoxqm_u32 n = 0;
  ASSERT_TRUE(WaitFor([&] { return _zoxqmTcpSocket_Recv(s_, b, 5, &n) == ZOXQMTCPSOCKET_OK; }));
  EXPECT_EQ(std::string(b, n), std::string("\x07"
                                           "abc\n",
                                           5)
                                   .substr(0, n));
}

TEST_F(SslServer, OldProtocolsAndOtherKindsAreRefused) {
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + port(),
                       "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  // Refused in the accept hook itself, or when the handshake goes on.
  if (accept()) {
    EXPECT_NE(_zoxqmTcpSocket_WaitForConnectionComplete(s_, 30), ZOXQM_OK);
  }

  _zoxqmTcpSocket plain = nullptr;
  ASSERT_EQ(_zoxqmTcpSocket_CreateConnect(&plain, ZOXQMTCPSOCKET_GUILD_NONE, kIoQueue, ZOXQM_FALSE),
            ZOXQMTCPSOCKET_OK);
  X509* cert = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  EXPECT_EQ(_zoxqmSSL_GetCert(plain, &cert), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmSSL_GetUserNameWithPassword(plain, &user, &password), ZOXQM_INVALID_ARG);
  _zoxqmTcpSocket_Destroy(plain);
}

}  // namespace
