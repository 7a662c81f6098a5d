// ctest-labels: integration
// ctest-timeout: 600
// Neighbour links between qmrd programs from the build on loopback: who
// connects to whom, binding an accepted link by the name in its hello,
// accept-any, refusals, and the links going down when a router stops.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "built_path.hpp"
#include "child_process.hpp"
#include "libqm/store/dr.h"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "router_certificates.hpp"
#include "router_peer.hpp"

namespace {

using qmtest::certificates;
using qmtest::TestCertificates;

// How many records of the type the store file holds.
int storedRecords(const std::string& store, zoxqm_u32 type) {
  struct Count {
    zoxqm_u32 type;
    int n;
  } c{type, 0};
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, store.c_str(), 0) != ZOXQM_OK) return -1;
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr, zoxqm_u64, zoxqm_u32, zoxqm_u32 t, void* arg) -> void* {
        auto* count = static_cast<Count*>(arg);
        if (t == count->type) ++count->n;
        return nullptr;
      },
      &c);
  (void)_zoxqmDr_Close(dr);
  return c.n;
}

std::string port(int p) { return std::to_string(p); }

// How a pair of routers is configured, and what each must log.
struct PairCase {
  const char* what;
  // Lines for ra and rb; PA / PB stand for ra's and rb's listening port.
  std::vector<std::string> ra;
  std::vector<std::string> rb;
  std::vector<std::string> raLogs;
  std::vector<std::string> rbLogs;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.what; }

// Also @C<name> (a certificate file) and @K<name> (with its key).
std::string expand(std::string line, int pa, int pb) {
  const TestCertificates& c = certificates();
  std::vector<std::pair<std::string, std::string>> keys{{"PA", port(pa)}, {"PB", port(pb)}};
  for (const char* name : {"ra", "rb", "rx"}) {
    keys.emplace_back(std::string("@C") + name, c.certificate(name));
    keys.emplace_back(std::string("@K") + name, c.withKey(name));
  }
  for (const auto& [key, value] : keys)
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key))
      line.replace(at, key.size(), value);
  return line;
}

class QmrdPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(QmrdPair, ConnectAndLogWhatTheyDo) {
  const PairCase& c = GetParam();
  ASSERT_TRUE(certificates().made());
  const int pa = qmtest::freeTcpPort();
  const int pb = qmtest::freeTcpPort();
  qmtest::QmrdRouter ra("ra"), rb("rb");
  std::string out;
  std::vector<std::string> la{"router ra", "logging 1"}, lb{"router rb", "logging 1"};
  for (const std::string& l : c.ra) la.push_back(expand(l, pa, pb));
  for (const std::string& l : c.rb) lb.push_back(expand(l, pa, pb));
  ASSERT_TRUE(ra.configure(la, &out)) << out;
  ASSERT_TRUE(rb.configure(lb, &out)) << out;
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(ra.start()) << ra.log();
  for (const std::string& l : c.raLogs) EXPECT_TRUE(ra.waitForLog(l)) << l << "\n" << ra.log();
  for (const std::string& l : c.rbLogs) EXPECT_TRUE(rb.waitForLog(l)) << l << "\n" << rb.log();
  // A router that must refuse never links.
  for (const auto* side : {&c.raLogs, &c.rbLogs}) {
    const qmtest::QmrdRouter& r = side == &c.raLogs ? ra : rb;
    bool links = side->empty();
    for (const std::string& l : *side) links = links || l.rfind("Connected to", 0) == 0;
    if (!links) {
      EXPECT_EQ(r.log().find("Connected to"), std::string::npos) << r.log();
    }
  }
  // Both sides agree on compression: neither warns.
  EXPECT_EQ(ra.log().find("Could not use compression"), std::string::npos) << ra.log();
  EXPECT_EQ(rb.log().find("Could not use compression"), std::string::npos) << rb.log();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, QmrdPair,
    ::testing::Values(
        PairCase{"active to passive",
                 {"neighbor ra rb 127.0.0.1 PB - 0 1 0 0"},
                 {"neighbor rb ra - 0 - PB 1 0 0"},
                 {"Connected to rb."},
                 {"Connected to ra."}},
        PairCase{"compressed",
                 {"neighbor ra rb 127.0.0.1 PB - 0 1 0 1"},
                 {"neighbor rb ra - 0 - PB 1 0 1"},
                 {"Connected to rb."},
                 {"Connected to ra."}},
        PairCase{"passive with accept-any",
                 {"neighbor ra rb 127.0.0.1 PB - 0 1 0 0"},
                 {"acceptany rb - PB 1 0"},
                 {"Connected to rb."},
                 {"Connected to ra."}},
        PairCase{"a neighbour nobody configured",
                 {"neighbor ra rb 127.0.0.1 PB - 0 1 0 0"},
                 {"neighbor rb other - 0 - PB 1 0 0"},
                 {},
                 {"Rejecting connection request from 'ra'. No such neighbor configured."}},
        PairCase{"a neighbour that is not the one expected",
                 {"neighbor ra rc 127.0.0.1 PB - 0 1 0 0"},
                 {"neighbor rb ra - 0 - PB 1 0 0"},
                 {"Connection with unexpected neighbor 'rb' was established and discarded where "
                  "connection with 'rc' was anticipated."},
                 {}},
        PairCase{"ssl with each other's certificate",
                 {"cert @Kra pw", "neighbor ra rb 127.0.0.1 PB - 0 1 1 0 @Crb"},
                 {"cert @Krb pw", "neighbor rb ra - 0 - PB 1 1 0 @Cra"},
                 {"Connected to rb."},
                 {"Connected to ra."}},
        PairCase{"ssl where the connecting side expects another certificate",
                 {"cert @Kra pw", "neighbor ra rb 127.0.0.1 PB - 0 1 1 0 @Crx"},
                 {"cert @Krb pw", "neighbor rb ra - 0 - PB 1 1 0 @Cra"},
                 {"Failed to complete connection to neighbor rb because that neighbor did not "
                  "provide correct certificate."},
                 {}},
        PairCase{"ssl where the accepting side expects another certificate",
                 {"cert @Kra pw", "neighbor ra rb 127.0.0.1 PB - 0 1 1 0 @Crb"},
                 {"cert @Krb pw", "neighbor rb ra - 0 - PB 1 1 0 @Crx"},
                 {},
                 {"Rejecting incoming connection attempt from neighbor who claims to be ra, but "
                  "did not provide correct certificate."}},
        PairCase{"ssl without a configured certificate",
                 {"cert @Kra pw", "neighbor ra rb 127.0.0.1 PB - 0 1 1 0"},
                 {"cert @Krb pw", "neighbor rb ra - 0 - PB 1 1 0 @Cra"},
                 {"Connection 'rb' that requires SSL does not specify a peer certificate."},
                 {}}),
    [](const ::testing::TestParamInfo<PairCase>& param) {
      std::string n;
      for (const char* p = param.param.what; *p != '\0'; ++p)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

// Both sides connect: they settle on links that stay up, and a router
// that is killed is seen going down (its peer closed) and coming back.
TEST(QmrdLinks, BothActiveSettleAndAKilledPeerComesBack) {
  const int pa = qmtest::freeTcpPort();
  const int pb = qmtest::freeTcpPort();
  qmtest::QmrdRouter ra("ra"), rb("rb");
  std::string out;
  ASSERT_TRUE(ra.configure({"router ra", "logging 1",
                            "neighbor ra rb 127.0.0.1 " + port(pb) + " - " + port(pa) + " 1 0 0"},
                           &out))
      << out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1",
                            "neighbor rb ra 127.0.0.1 " + port(pa) + " - " + port(pb) + " 1 0 0"},
                           &out))
      << out;
  ASSERT_TRUE(ra.start()) << ra.log();
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();

  // rb goes away without a word: ra sees its link closed.
  rb.daemon().kill(SIGKILL);
  ASSERT_TRUE(ra.waitForLog("Disconnected from rb (4).")) << ra.log();
  // And it comes back: ra's retries or rb's own connect bring the link up.
  const size_t before = ra.count("Connected to rb.");
  ASSERT_TRUE(rb.start()) << rb.log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return ra.count("Connected to rb.") > before; }, 120))
      << ra.log();
  EXPECT_TRUE(rb.waitForLog("Connected to ra.", 120)) << rb.log();
  EXPECT_EQ(ra.log().find("Not Connected"), std::string::npos);
}

// An accept-any slot lives as long as its link: when the peer goes, its
// slot is freed and no record is written for it.
TEST(QmrdLinks, AcceptAnySlotsGoWithTheirLinksAndAreNotStored) {
  const int pb = qmtest::freeTcpPort();
  qmtest::QmrdRouter ra("ra"), rb("rb");
  std::string out;
  ASSERT_TRUE(ra.configure(
      {"router ra", "logging 1", "neighbor ra rb 127.0.0.1 " + port(pb) + " - 0 1 0 0"}, &out))
      << out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1", "acceptany rb - " + port(pb) + " 1 0"}, &out))
      << out;
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(ra.start()) << ra.log();
  ASSERT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();
  ra.daemon().kill(SIGTERM);
  ASSERT_TRUE(rb.waitForLog("Disconnected from ra (4).")) << rb.log();
  // Stopped, rb's store holds its router record only: the slot was never
  // stored. Started again, nobody is connected and ra is not known.
  ASSERT_EQ(rb.daemon().stop(SIGTERM), 0);
  EXPECT_EQ(storedRecords(rb.store(), 1002), 0);
  EXPECT_EQ(storedRecords(rb.store(), 1000), 1);
}

}  // namespace

namespace {

// The subject line openssl prints for the peer's certificate, or "".
std::string subjectLine(const std::string& output) {
  const size_t at = output.find("subject=");
  return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

}  // namespace

// The router's SSL port as openssl sees it: it shows the certificate the
// holder gives router links, and refuses TLS 1.1.
TEST(QmrdSslLinks, TheListeningPortShowsTheHoldersCertificateAndRefusesTls11) {
  const TestCertificates& c = certificates();
  ASSERT_TRUE(c.made());
  const int pb = qmtest::freeTcpPort();
  qmtest::QmrdRouter rb("rb");
  std::string out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1", "cert " + c.withKey("rb") + " pw",
                            "neighbor rb ra - 0 - " + port(pb) + " 1 1 0 " + c.certificate("ra")},
                           &out))
      << out;
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(rb.waitForLog("Secure connection enabled.")) << rb.log();
  struct Case {
    const char* what;
    std::vector<std::string> more;
    bool handshakes;
  };
  for (const Case& k : {Case{"TLS 1.2 or later", {}, true},
                        Case{"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false}}) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> argv{"openssl",  "s_client",
                                  "-connect", "127.0.0.1:" + port(pb),
                                  "-cert",    c.certificate("ra"),
                                  "-key",     c.withKey("ra"),
                                  "-pass",    "pass:pw"};
    argv.insert(argv.end(), k.more.begin(), k.more.end());
    qmtest::ChildProcess client(argv);
    ASSERT_GT(client.pid(), 0);
    client.closeStdin();
    const int status = client.wait(90);
    const std::string shown = subjectLine(client.restOfOutput());
    if (k.handshakes) {
      EXPECT_EQ(status, 0) << client.restOfOutput() << client.errorOutput();
      EXPECT_NE(shown.find("CN"), std::string::npos) << client.restOfOutput();
      EXPECT_NE(shown.find("rb"), std::string::npos) << client.restOfOutput();
    } else {
      EXPECT_NE(status, 0) << client.restOfOutput();
      EXPECT_EQ(shown, "") << client.restOfOutput();
    }
  }
}

// openssl as the neighbour the router connects to, asking for a client
// certificate: the router shows the holder's one, and with the server's
// certificate the one it expects it goes on to say hello.
TEST(QmrdSslLinks, TheConnectingRouterShowsTheHoldersCertificate) {
  const TestCertificates& c = certificates();
  ASSERT_TRUE(c.made());
  const int pb = qmtest::freeTcpPort();
  qmtest::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + port(pb), "-cert",
                               c.certificate("rb"), "-key", c.withKey("rb"), "-pass", "pass:pw",
                               "-Verify", "1", "-naccept", "1"});
  ASSERT_GT(server.pid(), 0);
  std::string line;
  while (line.find("ACCEPT") == std::string::npos)
    ASSERT_TRUE(server.readLine(&line, 90)) << server.errorOutput();
  qmtest::QmrdRouter ra("ra");
  std::string out;
  ASSERT_TRUE(
      ra.configure({"router ra", "logging 1", "cert " + c.withKey("ra") + " pw",
                    "neighbor ra rb 127.0.0.1 " + port(pb) + " - 0 1 1 0 " + c.certificate("rb")},
                   &out))
      << out;
  ASSERT_TRUE(ra.start()) << ra.log();
  std::string subject;
  while (subject.empty()) {
    ASSERT_TRUE(server.readLine(&line, 90)) << server.errorOutput() << "\n" << ra.log();
    if (line.rfind("subject=", 0) == 0) subject = line;
  }
  EXPECT_NE(subject.find("ra"), std::string::npos) << subject;
  // The router took the server's certificate: no refusal was logged.
  EXPECT_EQ(ra.log().find("did not provide"), std::string::npos) << ra.log();
}

// A scripted neighbour over TLS on the router's SSL port, naming a
// neighbour that is configured with its expected certificate: the link is
// refused at its hello unless the client certificate is that one, and a
// refused link never connects.
TEST(QmrdSslLinks, AnIncomingLinkIsCheckedAtItsHelloAgainstTheExpectedCertificate) {
  const TestCertificates& c = certificates();
  ASSERT_TRUE(c.made());
  const int pb = qmtest::freeTcpPort();
  qmtest::QmrdRouter rb("rb");
  std::string out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1", "cert " + c.withKey("rb") + " pw",
                            "neighbor rb ra - 0 - " + port(pb) + " 1 1 0 " + c.certificate("ra")},
                           &out))
      << out;
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(rb.waitForLog("Secure connection enabled.")) << rb.log();
  const std::string refusal =
      "Rejecting incoming connection attempt from neighbor who claims to be ra, but did not "
      "provide correct certificate.";
  struct Row {
    const char* what;
    std::string cert;  // "" none
    bool connects;
  };
  const Row rows[] = {{"no client certificate", "", false},
                      {"another certificate", "rx", false},
                      {"the expected certificate", "ra", true}};
  size_t refusals = 0;
  uint32_t inst = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qmtest::RouterPeer peer;
    ASSERT_TRUE(row.cert.empty()
                    ? peer.connectTls(pb)
                    : peer.connectTls(pb, c.certificate(row.cert), c.withKey(row.cert), "pw"))
        << "the handshake itself does not need a client certificate";
    qmtest::PeerHello h;
    h.name = "ra";
    h.inst = ++inst;
    ASSERT_TRUE(peer.sendHello(h));
    if (row.connects) {
      zoxqmMsg answer = peer.receiveType("hello", 60);
      ASSERT_NE(answer, nullptr) << rb.log();
      EXPECT_EQ(qmtest::peerString(answer, "name"), "rb");
      zoxqmMsg_Destroy(answer);
      EXPECT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();
    } else {
      ++refusals;
      EXPECT_TRUE(peer.closedByPeer(60)) << rb.log();
      EXPECT_TRUE(qmtest::waitUntil([&] { return rb.count(refusal) == refusals; }, 60)) << rb.log();
      EXPECT_EQ(rb.log().find("Connected to"), std::string::npos) << rb.log();
    }
  }
  EXPECT_EQ(rb.count(refusal), 2u) << rb.log();
}
