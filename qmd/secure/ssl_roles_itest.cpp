// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The SSL roles registered through the certificate holder's use callbacks,
// each on a listening socket of its kind with `openssl s_client` as the
// peer: the client is shown the certificate of the slot the use is bound
// to, client certificates are asked for by kinds 2 and 3 only, a replaced
// certificate is what the next connection sees, and TLS 1.1 is refused.
#include <arpa/inet.h>
#include <poll.h>

#include <memory>

#include "libqm/net/sd_tcp.h"
#include "libqmsd/sd_tcp_ssl.h"
#include "qmd/secure/cert_testkit.hpp"
#include "qmd/secure/ssl_roles.h"

namespace {

using certtest::HolderFixture;
using certtest::writeFile;
using qmtest::ChildProcess;

constexpr zoxqmQueue kIoQueue = 2;

void httpsUse(const void* pem, zoxqm_u32 length, const char* pass, void*) {
  EXPECT_EQ(registerSslRoleHttps(pem, length, pass), 0);
}
void routersUse(const void* pem, zoxqm_u32 length, const char* pass, void*) {
  EXPECT_EQ(registerSslRoleRouters(pem, length, pass, 768), 0);
}
void clientsUse(const void* pem, zoxqm_u32 length, const char* pass, void*) {
  EXPECT_EQ(registerSslRoleDaemonToClients(pem, length, pass, 768), 0);
}

// A listening socket of one SSL kind on loopback.
class Listener {
 public:
  explicit Listener(_zoxqmTcpSocketGuildingType kind) {
    EXPECT_EQ(_zoxqmTcpSocket_CreateListen(&listener_, kind, kIoQueue, ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    EXPECT_EQ(_zoxqmTcpSocket_BindInet(listener_, htonl(INADDR_LOOPBACK), 0, ZOXQM_FALSE),
              ZOXQMTCPSOCKET_OK);
    EXPECT_EQ(_zoxqmTcpSocket_Listen(listener_), ZOXQMTCPSOCKET_OK);
  }
  ~Listener() {
    if (accepted_ != nullptr) _zoxqmTcpSocket_Destroy(accepted_);
    _zoxqmTcpSocket_Destroy(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(ntohs(listener_->boundPort)); }
  // The next connection (its handshake then runs on the IO thread).
  _zoxqmTcpSocket accept() {
    if (accepted_ != nullptr) _zoxqmTcpSocket_Destroy(accepted_);
    accepted_ = nullptr;
    struct pollfd p = {__zoxqmTcpSocket_GetSocket(listener_), POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return nullptr;
    if (_zoxqmTcpSocket_Accept(listener_, &accepted_, kIoQueue) != ZOXQMTCPSOCKET_OK)
      accepted_ = nullptr;
    return accepted_;
  }

 private:
  _zoxqmTcpSocket listener_ = nullptr;
  _zoxqmTcpSocket accepted_ = nullptr;
};

// `openssl s_client` against a listener; what it printed once it is done.
class Client {
 public:
  Client(const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_client",    "-connect",
                                     address,   "-servername", "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<ChildProcess>(argv);
  }
  // Waits until the output holds `needle`.
  bool saw(const std::string& needle) {
    std::string line;
    while (out_.find(needle) == std::string::npos) {
      if (!child_->readLine(&line, 60)) return false;
      out_ += line + "\n";
    }
    return true;
  }
  // The certificate the server presented.
  std::string serverCertificate() {
    if (!saw("-----END CERTIFICATE-----")) return "";
    const size_t at = out_.find("-----BEGIN CERTIFICATE-----");
    const std::string end = "-----END CERTIFICATE-----\n";
    return out_.substr(at, out_.find(end, at) + end.size() - at);
  }
  int finish() {
    child_->closeStdin();
    const int status = child_->wait(60);
    out_ += child_->restOfOutput();
    return status;
  }
  const std::string& output() const { return out_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string out_;
};

class SslRoles : public HolderFixture {
 protected:
  void SetUp() override {
    HolderFixture::SetUp();
    ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
  }
  std::string slotCertificate(zoxqm_u32 slot) { return slots()[slot].certificatePem; }
  // A client certificate and its key (unencrypted) for s_client.
  std::vector<std::string> clientCertificate() {
    makeCertificate("client", "client-pass");
    return {"-cert", path("client.crt"), "-key", path("client.key"), "-pass", "pass:client-pass"};
  }
};

TEST_F(SslRoles, EachKindPresentsTheCertificateOfItsUsesSlot) {
  char err[256] = {};
  const std::string second = makeCertificate("routers-cert", "r-pass");
  ASSERT_QM_OK(certHolderSetFromText(1, second.c_str(), "r-pass", err, sizeof err));
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", httpsUse, nullptr));
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseRouters, "routers", routersUse, nullptr));
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseDaemonToClients, "clients", clientsUse, nullptr));
  ASSERT_QM_OK(certHolderAssignUse(kCertUseRouters, 1, err, sizeof err));
  const auto withCert = clientCertificate();

  struct Case {
    const char* what;
    _zoxqmTcpSocketGuildingType kind;
    zoxqm_u32 slot;
    bool clientCert;
    bool certAskedFor;
  } cases[] = {
      {"https", ZOXQMTCPSOCKET_GUILD_SSL_WEB, 0, false, false},
      {"routers", ZOXQMTCPSOCKET_GUILD_SSL_D2D, 1, true, true},
      {"clients with a certificate", ZOXQMTCPSOCKET_GUILD_SSL_D2C, 0, true, true},
      {"clients without", ZOXQMTCPSOCKET_GUILD_SSL_D2C, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(c.kind);
    Client client(listener.address(), c.clientCert ? withCert : std::vector<std::string>{});
    _zoxqmTcpSocket s = listener.accept();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.serverCertificate(), slotCertificate(c.slot));
    ASSERT_TRUE(client.saw("Verify return code"));
    // A certificate request names the signature algorithms it takes.
    EXPECT_EQ(client.output().find("Requested Signature Algorithms") != std::string::npos,
              c.certAskedFor)
        << client.output();
    if (c.clientCert) {
      // The server has the client's certificate once its handshake is done.
      ASSERT_QM_OK(_zoxqmTcpSocket_WaitForConnectionComplete(s, 60));
      X509* peer = nullptr;
      ASSERT_QM_OK(_zoxqmSSL_GetCert(s, &peer));
      ASSERT_NE(peer, nullptr);
      char cn[64] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      EXPECT_STREQ(cn, "client");
      X509_free(peer);
    }
    client.finish();
  }
}

TEST_F(SslRoles, AReplacedCertificateIsWhatTheNextConnectionSees) {
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseDaemonToClients, "clients", clientsUse, nullptr));
  Listener listener(ZOXQMTCPSOCKET_GUILD_SSL_D2C);
  const std::string first = slotCertificate(0);
  {
    Client client(listener.address());
    ASSERT_NE(listener.accept(), nullptr);
    EXPECT_EQ(client.serverCertificate(), first);
    client.finish();
  }
  writeFile(path("new.pem"), makeCertificate("replacement", "new-pass"));
  char err[256] = {};
  ASSERT_QM_OK(certHolderSetFromFile(0, path("new.pem").c_str(), "new-pass", err, sizeof err));
  const std::string second = slotCertificate(0);
  ASSERT_NE(second, first);
  Client client(listener.address());
  ASSERT_NE(listener.accept(), nullptr);
  EXPECT_EQ(client.serverCertificate(), second);
  EXPECT_TRUE(client.saw("CN = replacement"));
  client.finish();
}

TEST_F(SslRoles, OldProtocolVersionsAreRefused) {
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", httpsUse, nullptr));
  Listener listener(ZOXQMTCPSOCKET_GUILD_SSL_WEB);
  Client client(listener.address(), {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  // Refused in the accept hook itself, or when the handshake goes on.
  _zoxqmTcpSocket s = listener.accept();
  if (s != nullptr) {
    EXPECT_NE(_zoxqmTcpSocket_WaitForConnectionComplete(s, 60), ZOXQM_OK);
  }
  const int status = client.finish();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
  EXPECT_EQ(client.output().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
