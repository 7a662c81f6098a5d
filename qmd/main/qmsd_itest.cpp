// ctest-labels: integration
// ctest-timeout: 600
// The qmsd program from the build, run for real with a store prepared as
// the administration writes it: users with plain and hashed passwords,
// user certificates (PEM and PKCS#12), the default and authorized pairs,
// and publishable and subscribable subjects. Its clients are the probe
// client with a credential and a daemon pin (libzoxqmsd64); the TLS
// handshake is checked against `openssl s_client`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_page.hpp"
#include "child_process.hpp"
#include "libqm/store/dr.h"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd/secure/sd_testkit.hpp"
#include "qmd_fixture.hpp"
#include "time_scale.hpp"
#include "xml_config_page.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::runProgram;
namespace fs = std::filesystem;

std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

uid_t procOwner(pid_t pid) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 ? st.st_uid
                                                                              : ~uid_t{0};
}

// The first PEM certificate block of a text.
std::string firstCertificate(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const size_t b = text.find(begin), e = text.find(end, b);
  if (b == std::string::npos || e == std::string::npos) return "";
  return text.substr(b, e + end.size() - b);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every record of a store file: (type, bytes).
std::vector<std::pair<zoxqm_u32, std::string>> readStore(const std::string& path) {
  std::vector<std::pair<zoxqm_u32, std::string>> out;
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, path.c_str(), 0) != ZOXQM_OK) return out;
  struct Scan {
    _zoxqmDr dr;
    std::vector<std::pair<zoxqm_u32, std::string>>* out;
  } scan{dr, &out};
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        std::string bytes(size, '\0');
        if (_zoxqmDr_Get(d, id, bytes.data(), size) == ZOXQM_OK)
          static_cast<Scan*>(c)->out->emplace_back(type, bytes);
        return nullptr;
      },
      &scan);
  (void)_zoxqmDr_Close(dr);
  return out;
}

// One qmsd with its store, started twice: the first run loads (and
// repairs) the prepared records and makes its certificate, which the
// clients then pin; the second run serves the tests.
class Qmsd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(zoxqm_Open(), ZOXQM_OK); }
  static void TearDownTestSuite() { zoxqm_Close(); }

  void SetUp() override {
    carol_ = sdtest::makeCertificate("carol");
    dave_ = sdtest::makeCertificate("dave");
    eve_ = sdtest::makeCertificate("eve");
    writeText(file("carol.pem"), carol_.pem + carol_.key);
    writeText(file("dave.p12"), dave_.p12);
    writeText(file("eve.pem"), eve_.pem + eve_.key);
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"alice.pw", "pw-alice"},
                                     {"bob.pw", "pw-bob"},
                                     {"wrong.pw", "wrong-pw"},
                                     {"empty.pw", ""}})
      writeText(file(name), text);
    const qmtest::ProgramResult hash =
        runProgram({"openssl", "passwd", "-1", "-salt", "abcdefgh", "pw-bob"});
    ASSERT_TRUE(hash.exitedWith(0));
    std::string bobHash = hash.out.substr(0, hash.out.find('\n'));

    _zoxqmDr dr = nullptr;
    ASSERT_EQ(_zoxqmDr_Open(&dr, store().c_str(), ZOXQM_DR_CREATE), ZOXQM_OK);
    const std::vector<std::pair<zoxqm_u32, std::string>> records = {
        {2000, sdtest::stringRecord({{"network", "127.0.0.1"}, {"service", "7600"}})},
        {2001, sdtest::userRecord("alice", "pw-alice", 0)},
        {2001, sdtest::userRecord("bob", bobHash, 1)},
        {2001, sdtest::userRecord("carol", "", 0)},
        {2001, sdtest::userRecord("dave", "", 0)},
        {2002, sdtest::certificateRecord("carol", 1, 1, carol_.pem)},
        {2002, sdtest::certificateRecord("dave", 2, 1, dave_.pem)},
        {2002, sdtest::certificateRecord("ghost", 3, 1, eve_.pem)},
        {2003, sdtest::stringRecord(
                   {{"network_service", "127.0.0.1/7600"}, {"network_service", "127.0.0.1/7601"}})},
        {2004, sdtest::stringRecord({{"pub_subject", "A.>"}, {"sub_subject", "A.>"}})},
    };
    for (const auto& [type, bytes] : records) {
      zoxqm_u64 id = 0;
      ASSERT_EQ(_zoxqmDr_Append(dr, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()), type),
                ZOXQM_OK);
    }
    ASSERT_EQ(_zoxqmDr_Close(dr), ZOXQM_OK);
    // The daemon drops to 65534 when started as root.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(store().c_str(), 65534, 65534), 0);
    }

    daemon_.addArgs({"-store", store()});
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    EXPECT_TRUE(
        daemon_.waitForLog("Warning: Discarding certificate record for unknown user: ghost."));
    ASSERT_EQ(daemon_.stop(), 0);
    firstLog_ = daemon_.log();
    for (const auto& [type, bytes] : readStore(store())) {
      if (type == 4001) {
        zoxqmMsg m = sdtest::parse(bytes);
        const void* pem = nullptr;
        zoxqm_u32 size = 0;
        if (m != nullptr && zoxqmMsg_GetOpaqueEx(m, "pdo", &pem, &size, 0) == ZOXQM_OK)
          daemonPem_ = firstCertificate(std::string(static_cast<const char*>(pem), size));
        if (m != nullptr) zoxqmMsg_Destroy(m);
      }
      if (type == 2001) userRecords_.push_back(bytes);
      if (type == 2002) ++certificateRecords_;
    }
    ASSERT_FALSE(daemonPem_.empty());
    writeText(file("daemon.pem"), daemonPem_);
    ASSERT_TRUE(daemon_.start());
  }
  void TearDown() override {
    for (X509* x : {carol_.x509, dave_.x509, eve_.x509}) X509_free(x);
  }

  std::string file(const std::string& name) const { return daemon_.dir() / name; }
  std::string store() const { return daemon_.dir() / "store"; }
  std::string spec() const { return "ssl:127.0.0.1:" + std::to_string(daemon_.port()); }
  // A client with these credential options, pinning the daemon's
  // certificate unless the options name a pin.
  std::unique_ptr<Probe> client(std::vector<std::string> options,
                                const std::string& service = "7600") {
    bool pinned = false;
    for (const auto& o : options) pinned = pinned || o == "-pin";
    if (!pinned) options.insert(options.end(), {"-pin", file("daemon.pem")});
    return std::make_unique<Probe>(QM_PROBE_SECURE, spec(), std::vector<std::string>{},
                                   std::vector<std::string>{}, service, "127.0.0.1", options);
  }
  std::vector<std::string> password(const std::string& user, const std::string& file) const {
    return {"-user", user, "-password-file", this->file(file)};
  }
  // The status a client that could not start printed ("" when it started).
  static std::string refusal(Probe& p) {
    if (p.started()) return "";
    const auto lines = p.seen("start-failed ");
    return lines.empty() ? "no answer" : lines.back().substr(13);
  }

  // Failed log-ins from loopback slow that address's next ones down; these
  // tests make hundreds, so its waits are kept to milliseconds.
  qmtest::ScaledProtocolTime scale_{0.001};
  QmdDaemon daemon_{QmdDaemon::Settings{{}, {}, true, false}, QMD_PROGRAM};
  sdtest::Made carol_, dave_, eve_;
  std::string daemonPem_, firstLog_;
  std::vector<std::string> userRecords_;
  int certificateRecords_ = 0;
};

// The first run hashed the plain password and rewrote its record, and
// deleted the certificate record of an unknown user.
TEST_F(Qmsd, StoreLoadedRepairedAndRewritten) {
  bool aliceSeen = false;
  for (const std::string& r : userRecords_) {
    const auto names = sdtest::strings(r, "un");
    if (names.empty() || names[0] != "alice") continue;
    aliceSeen = true;
    EXPECT_EQ(sdtest::strings(r, "pw").at(0).rfind("$1$", 0), 0u);
    zoxqmMsg m = sdtest::parse(r);
    zoxqm_u32 pwt = 0;
    EXPECT_EQ(zoxqmMsg_GetU32Ex(m, "pwt", &pwt, 0), ZOXQM_OK);
    zoxqmMsg_Destroy(m);
    EXPECT_EQ(pwt, 1u);
  }
  EXPECT_TRUE(aliceSeen);
  EXPECT_EQ(certificateRecords_, 2);
  // ... and alice still logs in with it.
  auto alice = client(password("alice", "alice.pw"));
  EXPECT_TRUE(alice->started()) << refusal(*alice);
}

// Password and certificate logins, then messages both ways.
TEST_F(Qmsd, PasswordAndCertificateClientsExchangeMessages) {
  auto alice = client(password("alice", "alice.pw"));
  ASSERT_TRUE(alice->started()) << refusal(*alice);
  auto bob = client(password("bob", "bob.pw"));
  ASSERT_TRUE(bob->started()) << refusal(*bob);
  auto carol = client({"-cert", file("carol.pem")});
  ASSERT_TRUE(carol->started()) << refusal(*carol);
  auto dave = client({"-cert", file("dave.p12"), "-passphrase", sdtest::p12PassPhrase()});
  ASSERT_TRUE(dave->started()) << refusal(*dave);
  ASSERT_TRUE(alice->listen("A.>", false));
  ASSERT_TRUE(carol->listen("A.>", false));
  bob->command("send A.b 0 5 0");
  EXPECT_EQ(bob->waitFor("sent "), "sent 5 0");
  dave->command("send A.d 0 3 0");
  EXPECT_EQ(dave->waitFor("sent "), "sent 3 0");
  EXPECT_TRUE(qmtest::waitUntil([&] { return alice->count("A.>").at(0) == 8; }));
  EXPECT_TRUE(qmtest::waitUntil([&] { return carol->count("A.>").at(0) == 8; }));
  // The other way.
  ASSERT_TRUE(bob->listen("A.>", false));
  alice->command("send A.a 0 2 0");
  EXPECT_EQ(alice->waitFor("sent "), "sent 2 0");
  EXPECT_TRUE(qmtest::waitUntil([&] { return bob->count("A.>").at(0) == 2; }));
  EXPECT_TRUE(daemon_.waitForLog("User [NULL] Cert [/CN=carol] authentication=succeeded"));
}

// Each wrong credential is refused with 27, logged as failed, and no
// password reaches any log.
TEST_F(Qmsd, WrongCredentialsAreRefused) {
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"wrong password", password("alice", "wrong.pw")},
      {"unknown user", password("nobody", "alice.pw")},
      {"empty password", password("carol", "empty.pw")},
      {"unregistered certificate", {"-cert", file("eve.pem")}},
      // Only a pin: the empty token goes out, so the refusal is prompt
      // rather than both sides waiting for the other to speak.
      {"no credential", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = client(c.options);
    EXPECT_EQ(refusal(*p), "27");
  }
  // A pair that is neither authorized nor the default.
  auto elsewhere = client(password("alice", "alice.pw"), "7602");
  EXPECT_EQ(refusal(*elsewhere), "27");
  // The daemon goes on serving.
  auto alice = client(password("alice", "alice.pw"));
  EXPECT_TRUE(alice->started()) << refusal(*alice);
  const std::string log = daemon_.log() + firstLog_;
  EXPECT_NE(log.find("User [alice] Cert [NULL] authentication=failed"), std::string::npos);
  EXPECT_NE(log.find("User [nobody] Cert [NULL] authentication=failed"), std::string::npos);
  EXPECT_NE(log.find("Cert [/CN=eve] authentication=failed"), std::string::npos);
  for (const char* secret : {"pw-alice", "pw-bob", "wrong-pw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The current log is a page without log-in: after a refused client and a
// refused administrator it shows both refusals and neither password.
TEST_F(Qmsd, CurrentLogShowsRefusalsButNoPassword) {
  auto refused = client(password("alice", "wrong.pw"));
  EXPECT_EQ(refusal(*refused), "27");
  const int https = qmtest::httpsPortOf(daemon_);
  ASSERT_GT(https, 0) << daemon_.log();
  const qmtest::XmlPage added = qmtest::httpsFetch(
      https, "/security-configure",
      {"--data-urlencode", "type=Add/Update", "--data-urlencode", "user=ops", "--data-urlencode",
       "pass1=adm-right-pw", "--data-urlencode", "pass2=adm-right-pw"});
  EXPECT_NE(added.body.find("Security Information Updated!"), std::string::npos) << added.body;
  const qmtest::XmlPage wrong =
      qmtest::httpsFetch(https, "/daemon_parameters", {"-u", "ops:adm-wrong-pw"});
  EXPECT_EQ(wrong.headers.find("HTTP/1.0 401"), 0u) << wrong.headers;
  const qmtest::FetchedPage log = qmtest::fetchAdminPage(daemon_.httpPort(), "/current_log");
  ASSERT_TRUE(log.ok);
  EXPECT_NE(log.body.find("User&nbsp;[alice]&nbsp;Cert&nbsp;[NULL]&nbsp;authentication=failed"),
            std::string::npos)
      << log.body;
  for (const char* secret : {"pw-alice", "wrong-pw", "adm-right-pw", "adm-wrong-pw"})
    EXPECT_EQ(log.body.find(secret), std::string::npos) << secret;
}

// The resident size of a process in KiB (0 when unreadable).
long residentKiB(pid_t pid) { return atol(statusField(pid, "VmRSS").c_str()); }

// Hundreds of refused logins of every kind leave the daemon's memory level,
// and a good client still gets in afterwards. The sanitizer builds hold
// freed memory back, so there the daemon's own leak check at exit judges.
TEST_F(Qmsd, RefusedLoginsDoNotGrowTheDaemon) {
  const std::vector<std::vector<std::string>> kinds = {
      password("alice", "wrong.pw"),
      password("nobody", "alice.pw"),
      {"-cert", file("eve.pem")},
      {},
  };
  // A sanitizer build's leak check at the daemon's exit reports a single
  // login's leak, so a few rounds of each kind do there (a second login of
  // a kind takes the paths of reuse); the resident-size figure needs the
  // hundreds. ZOXQM_QMSD_REFUSED_LOGINS sets the count.
  const char* loginsText = getenv("ZOXQM_QMSD_REFUSED_LOGINS");
  const int logins = loginsText != nullptr && atoi(loginsText) > 0 ? atoi(loginsText)
                     : kInstrumented                               ? 12
                                                                   : 300;
  const int warmUp = 50;
  // A client program logs in several times over (-tries): each try is a
  // connection, handshake and refusal of its own at the daemon, as from as
  // many programs, without starting hundreds of them (most of the test's
  // time when each login was a program).
  constexpr int kTriesPerClient = 10;
  size_t run = 0;
  int done = 0;
  const auto refuse = [&](int count) {
    // Runs of one kind each, the kinds in turn, so that every kind has its
    // share of a count.
    const int share =
        std::max(1, std::min(kTriesPerClient, count / static_cast<int>(kinds.size())));
    for (int next = done; next < done + count; ++run) {
      const int tries = std::min(share, done + count - next);
      std::vector<std::string> options = kinds[run % kinds.size()];
      options.insert(options.end(), {"-tries", std::to_string(tries)});
      auto p = client(options);
      const auto lines = p->seen("start-failed ");
      EXPECT_EQ(lines.size(), static_cast<size_t>(tries)) << "logins from " << next;
      for (const std::string& line : lines) EXPECT_EQ(line, "start-failed 27") << next;
      ASSERT_FALSE(p->started()) << "login " << next;
      next += tries;
    }
    done += count;
  };
  refuse(std::min(warmUp, logins));
  if (HasFatalFailure()) return;
  const long warm = residentKiB(daemon_.pid());
  refuse(logins - done);
  if (HasFatalFailure()) return;
  const long last = residentKiB(daemon_.pid());
  auto alice = client(password("alice", "alice.pw"));
  EXPECT_TRUE(alice->started()) << refusal(*alice);
  if (kInstrumented) {
    EXPECT_EQ(daemon_.stop(), 0) << daemon_.errorOutput();
    EXPECT_EQ(daemon_.errorOutput().find("LeakSanitizer"), std::string::npos)
        << daemon_.errorOutput();
    return;
  }
  ASSERT_GT(warm, 0);
  // A per-login leak of a TLS session or its buffers (tens of KiB each)
  // would add megabytes over the last 250; allocator noise stays well below.
  EXPECT_LT(last - warm, 4096) << "after " << warmUp << ": " << warm << " KiB, after " << logins
                               << ": " << last << " KiB";
}

// A client that pins another certificate never logs in, and a stand-in
// with another certificate where the client expects the daemon reads no
// byte of plaintext from it; with the stand-in's own certificate pinned
// the token does arrive there (so the stand-in would have seen it).
TEST_F(Qmsd, AWrongPinSendsNothing) {
  auto p = client({"-user", "alice", "-password-file", file("alice.pw"), "-pin", file("eve.pem")});
  EXPECT_EQ(refusal(*p), "27");
  EXPECT_EQ(daemon_.log().find("User [alice]"), std::string::npos);

  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "stand-in pinned" : "daemon pinned");
    qmtest::ChildProcess standIn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                  file("eve.pem"), "-key", file("eve.pem"), "-naccept", "1"});
    std::string line;
    int port = 0;
    while (port == 0 && standIn.readLine(&line, 30))
      if (line.rfind("ACCEPT", 0) == 0) port = atoi(line.substr(line.rfind(':') + 1).c_str());
    ASSERT_NE(port, 0);
    // The stand-in ends its connection once the token has come (or the
    // client has given up): a fooled client would otherwise wait out its
    // 30 s for an answer that never comes.
    std::atomic<bool> clientDone{false};
    std::string seen;
    std::thread watcher([&] {
      std::string got;
      while (!clientDone.load() &&
             (seen + standIn.restOfOutput()).find("pw-alice") == std::string::npos) {
        if (standIn.readLine(&got, 0.1))
          seen += got + "\n";
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      standIn.closeStdin();
    });
    Probe fooled(QM_PROBE_SECURE, "ssl:127.0.0.1:" + std::to_string(port), {}, {}, "7600",
                 "127.0.0.1",
                 {"-user", "alice", "-password-file", file("alice.pw"), "-pin",
                  file(pinned ? "eve.pem" : "daemon.pem")});
    clientDone.store(true);
    watcher.join();
    EXPECT_FALSE(fooled.started());
    standIn.wait(30);
    seen += standIn.restOfOutput();
    EXPECT_EQ(seen.find("pw-alice") != std::string::npos, pinned) << seen;
  }
}

// Publishing and subscribing only where the store permits.
TEST_F(Qmsd, SubjectPermissions) {
  auto alice = client(password("alice", "alice.pw"));
  ASSERT_TRUE(alice->started()) << refusal(*alice);
  auto bob = client(password("bob", "bob.pw"));
  ASSERT_TRUE(bob->started()) << refusal(*bob);
  auto carol = client({"-cert", file("carol.pem")});
  ASSERT_TRUE(carol->started()) << refusal(*carol);
  ASSERT_TRUE(alice->listen("A.>", false));
  // Only "A.>" is subscribable: carol's ">" comes back (its marker is an
  // inbox) but nothing is subscribed.
  ASSERT_TRUE(carol->listen(">", true));
  EXPECT_TRUE(
      daemon_.waitForLog("Security: cannot subscribe message with not permitted subject [>]."));
  bob->command("send B.x 0 3 0");
  EXPECT_EQ(bob->waitFor("sent "), "sent 3 0");
  bob->command("send A.x 0 1 0");
  EXPECT_EQ(bob->waitFor("sent "), "sent 1 0");
  EXPECT_TRUE(qmtest::waitUntil([&] { return alice->count("A.>").at(0) == 1; }));
  EXPECT_TRUE(
      daemon_.waitForLog("Security: unable to send message with not permitted subject [B.x]."));
  // A.x was on carol's stream before this round trip's answer, had it
  // been subscribed.
  carol->command("sync after");
  EXPECT_EQ(carol->waitFor("sync"), "sync after");
  // (Its inbox answers match ">" inside the client, so only A and B count.)
  EXPECT_TRUE(carol->seen("msg A.").empty());
  EXPECT_TRUE(carol->seen("msg B.").empty());
  // Request and reply go through inboxes, which are not checked.
  alice->command("serve A.svc");
  ASSERT_FALSE(alice->waitFor("serving A.svc").empty());
  bob->command("request A.svc 3 30");
  EXPECT_EQ(bob->waitFor("replied "), "replied 3 0");
  // Inboxes that routers answer to are, like any other subject.
  for (const std::string inbox :
       {"_INBOX.7F000001.ROUTED.1.br:x._INBOX.1.BPROTO", "_INBOX.7F000001.DAEMON.1.SM.2"}) {
    bob->command("send " + inbox + " 0 1 0");
    EXPECT_EQ(bob->waitFor("sent "), "sent 1 0");
    EXPECT_TRUE(daemon_.waitForLog("Security: unable to send message with not permitted subject [" +
                                   inbox + "]."));
  }
}

// The client port speaks TLS with the holder's certificate, and not TLS 1.1.
TEST_F(Qmsd, HandshakeWithTheHoldersCertificate) {
  const std::string target = "127.0.0.1:" + std::to_string(daemon_.port());
  const qmtest::ProgramResult r =
      runProgram({"openssl", "s_client", "-connect", target, "-showcerts"}, 60);
  EXPECT_EQ(firstCertificate(r.out), daemonPem_) << r.out << r.err;
  const qmtest::ProgramResult old = runProgram(
      {"openssl", "s_client", "-connect", target, "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, 60);
  EXPECT_EQ(firstCertificate(old.out), "");
  EXPECT_FALSE(old.exitedWith(0));
}

// A connected socket to the daemon's client port; -1 on failure.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What the daemon wrote before closing the connection (within `seconds`);
// *closed tells whether it closed.
std::string receivedUntilClosed(int fd, double seconds, bool* closed) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string got;
  char buf[4096];
  *closed = false;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A plain client waits for the daemon's version record while a TLS port
// waits for the client's hello. After seconds of silence the daemon writes
// its plain notice record and closes, and a "tcp:" client gives up at once
// with a line that names "ssl:" (not at its 30 s limit). A peer that sent
// anything never gets plain bytes: garbage ends the connection at once, a
// TLS handshake stalled after its first bytes at the handshake limit. The
// daemon goes on serving.
TEST_F(Qmsd, PlainClientsAreToldAndGarbageAndStalledConnectionsEnd) {
  // The handshake limit shortened from 30 s to 10 (the daemon's own seam,
  // ZOXQM_QMD_INIT_LIMIT), still twice the silence after which a plain
  // client is told: the stalled handshake is not waited out for 30 s.
  setenv("ZOXQM_QMD_INIT_LIMIT", "10", 1);
  const bool restarted = daemon_.restart();
  unsetenv("ZOXQM_QMD_INIT_LIMIT");
  ASSERT_TRUE(restarted) << daemon_.log();
  const std::string notice("\0\0\0\0TLS\0\0\0\0\0", 12);
  const int garbage = connectTo(daemon_.port());
  const int silent = connectTo(daemon_.port());
  const int tlsStarted = connectTo(daemon_.port());
  ASSERT_GE(garbage, 0);
  ASSERT_GE(silent, 0);
  ASSERT_GE(tlsStarted, 0);
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(garbage, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
  ASSERT_EQ(write(tlsStarted, "\x16\x03", 2), 2);  // a TLS record header, cut
  bool closed = false;
  EXPECT_EQ(receivedUntilClosed(garbage, 60, &closed).find(notice), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_EQ(receivedUntilClosed(silent, 60, &closed), notice);
  EXPECT_TRUE(closed);
  const auto before = std::chrono::steady_clock::now();
  Probe plain(QM_PROBE_SECURE, "tcp:127.0.0.1:" + std::to_string(daemon_.port()), {}, {}, "7600",
              "127.0.0.1");
  EXPECT_EQ(refusal(plain), "21");
  // Told, not timed out: the client's own limit is 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(25));
  plain.quit();
  EXPECT_NE(plain.errorOutput().find("is a secure daemon: it expects \"ssl:\" clients."),
            std::string::npos)
      << plain.errorOutput();
  EXPECT_TRUE(daemon_.waitForLog(
      "a client (127.0.0.1) sent no TLS: clients of this daemon connect with \"ssl:\"."));
  EXPECT_EQ(receivedUntilClosed(tlsStarted, 60, &closed).find(notice), std::string::npos);
  EXPECT_TRUE(closed);
  close(garbage);
  close(silent);
  close(tlsStarted);
  auto alice = client(password("alice", "alice.pw"));
  EXPECT_TRUE(alice->started()) << refusal(*alice);
}

TEST_F(Qmsd, StartedAsRootRunsAs65534NotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(statusField(daemon_.pid(), "Uid"), "\t65534\t65534\t65534\t65534");
  const std::string groups = statusField(daemon_.pid(), "Groups");
  EXPECT_EQ(groups.find_first_not_of(" \t"), std::string::npos) << groups;
  EXPECT_EQ(procOwner(daemon_.pid()), 0u);
}

TEST(QmsdStart, WithoutAStoreItStops) {
  qmtest::SharedTestDir dir;
  const qmtest::ProgramResult r =
      runProgram({QMD_PROGRAM, "-foreground", "-no-multicast", "-logfile", dir / "log", "-listen",
                  std::to_string(qmtest::freeTcpPort())},
                 60);
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_NE(
      (qmtest::readWholeFile(dir / "log") + r.err).find("Valid -store option must be specified."),
      std::string::npos);
}

}  // namespace
