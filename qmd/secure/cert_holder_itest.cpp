// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The certificate holder over a real store file: the self-signed
// certificate of a fresh store (checked with the openssl command), the
// records read back after a restart, the pool renewed on its timer,
// replacing certificates and binding uses, failed writes, and records that
// must be ignored.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "log_capture.hpp"
#include "qmd/admin/http_admin.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/cert_testkit.hpp"
#include "qmd/secure/self_signed_cert.h"

namespace {

namespace fs = std::filesystem;
using certtest::CallbackLog;
using certtest::HolderFixture;
using certtest::readFile;
using certtest::Record;
using certtest::writeFile;

constexpr char kSpec[] = "127.0.0.1:7581";

std::string announcedName() {
  char name[65] = {};
  EXPECT_QM_OK(httpResolveHostNames(nullptr, nullptr, 0, kSpec, name, sizeof name));
  return name;
}

// A field's text out of a record's message.
std::string stringOf(const Record& r, const char* field) {
  zoxqmMsg m = r.msg();
  const char* s = nullptr;
  std::string out = m != nullptr && zoxqmMsg_GetStringEx(m, field, &s, 0) == ZOXQM_OK ? s : "";
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return out;
}
std::string opaqueOf(const Record& r, const char* field) {
  zoxqmMsg m = r.msg();
  const void* p = nullptr;
  zoxqm_u32 n = 0;
  std::string out = m != nullptr && zoxqmMsg_GetOpaqueEx(m, field, &p, &n, 0) == ZOXQM_OK
                        ? std::string(static_cast<const char*>(p), n)
                        : "";
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return out;
}
// use code -> slot, from record 4002.
std::map<zoxqm_u32, zoxqm_u32> usesOf(const Record& r) {
  std::map<zoxqm_u32, zoxqm_u32> out;
  zoxqmMsg m = r.msg();
  for (zoxqm_u32 i = 0; m != nullptr; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK) break;
    if (f.name != nullptr && std::string(f.name) == "ccl") out[f.id] = f.data.u32;
  }
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return out;
}

class CertHolder : public HolderFixture {
 protected:
  void init() { ASSERT_QM_OK(certHolderInit(store_, &storeLock_, kSpec)); }
};

TEST_F(CertHolder, FreshStoreGetsATenYearSelfSignedCertificate) {
  init();
  ASSERT_EQ(recordsOf(kPoolRecordType).size(), 1u);
  ASSERT_EQ(recordsOf(kCertUsesRecordType).size(), 1u);
  const auto certs = recordsOf(kCertRecordType);
  ASSERT_EQ(certs.size(), 1u);
  const auto slot = slots();
  ASSERT_TRUE(slot[0].filled);
  for (zoxqm_u32 i = 1; i < kCertSlots; ++i) EXPECT_FALSE(slot[i].filled);

  const std::string text =
      opensslOn(slot[0].certificatePem, {"x509", "-noout", "-text", "-nameopt", "oneline"});
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  const std::string name =
      "C = NA, ST = NA, L = NA, O = Anonymous, OU = Anonymous, CN = " + announcedName();
  EXPECT_NE(text.find("Issuer: " + name + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: " + name + "\n"), std::string::npos);
  for (const char* ext : {"CA:TRUE", "TLS Web Server Authentication", "SSL Server, SSL CA",
                          "Digital Signature, Non Repudiation, Key Encipherment, Key Agreement, "
                          "Certificate Sign",
                          "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"})
    EXPECT_NE(text.find(ext), std::string::npos) << ext;
  // Valid now and for ten years less a day, not for ten years and a day.
  const auto check = [&](long seconds) {
    certtest::writeFile(path("c.pem"), slot[0].certificatePem);
    return certtest::run({"openssl", "x509", "-noout", "-in", path("c.pem"), "-checkend",
                          std::to_string(seconds)})
        .exitedWith(0);
  };
  EXPECT_TRUE(check(kSelfSignedLifetime - 86400));
  EXPECT_FALSE(check(kSelfSignedLifetime + 86400));

  // The stored key is encrypted with AES-256-CBC under the record's own
  // pass phrase, which opens it.
  const std::string pem = opaqueOf(certs[0], "pdo");
  const std::string pass = stringOf(certs[0], "p");
  ASSERT_GE(pass.size(), 32u);
  EXPECT_EQ(pem.back(), '\0');
  const size_t keyAt = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----");
  ASSERT_NE(keyAt, std::string::npos);
  EXPECT_NE(opensslOn(pem.substr(keyAt, pem.size() - 1 - keyAt), {"asn1parse"}).find("aes-256-cbc"),
            std::string::npos);
  writeFile(path("k.pem"), pem.substr(0, pem.size() - 1));
  EXPECT_TRUE(
      certtest::run({"openssl", "pkey", "-noout", "-in", path("k.pem"), "-passin", "pass:" + pass})
          .exitedWith(0));
  EXPECT_FALSE(certtest::run({"openssl", "pkey", "-noout", "-in", path("k.pem"), "-passin",
                              "pass:" + pass + "x"})
                   .exitedWith(0));
}

TEST_F(CertHolder, EachCertificateGetsItsOwnPassPhrase) {
  init();
  const std::string first = stringOf(recordsOf(kCertRecordType)[0], "p");
  certHolderClose();
  closeStore();
  fs::remove(storePath());
  openStore();
  init();
  EXPECT_NE(stringOf(recordsOf(kCertRecordType)[0], "p"), first);
}

TEST_F(CertHolder, SecondStartReadsTheRecordsBackAndMakesNoNewCertificate) {
  init();
  CallbackLog log;
  ASSERT_QM_OK(
      certHolderRegisterUse(kCertUseDaemonToClients, "clients", CallbackLog::record, &log));
  ASSERT_EQ(log.count(), 1u);  // at once, with slot 0's certificate
  const std::string before = slots()[0].certificatePem;
  const std::string pool = opaqueOf(recordsOf(kPoolRecordType)[0], "rdp");
  EXPECT_EQ(pool.size(), kPoolSize);
  EXPECT_EQ(log.lastPem(), opaqueOf(recordsOf(kCertRecordType)[0], "pdo"));

  restart();
  EXPECT_EQ(slots()[0].certificatePem, before);
  EXPECT_EQ(recordsOf(kCertRecordType).size(), 1u);
  EXPECT_EQ(recordsOf(kPoolRecordType).size(), 1u);
  EXPECT_EQ(opaqueOf(recordsOf(kPoolRecordType)[0], "rdp"), pool);
  // The use comes back bound to its slot, its callback with registration.
  CallbackLog again;
  ASSERT_QM_OK(
      certHolderRegisterUse(kCertUseDaemonToClients, "clients", CallbackLog::record, &again));
  EXPECT_EQ(again.lastPem(), log.lastPem());
}

TEST_F(CertHolder, PoolIsRewrittenOnItsTimer) {
  certHolderSetPoolPeriod(0.05);
  init();
  const auto first = recordsOf(kPoolRecordType);
  ASSERT_EQ(first.size(), 1u);
  const std::string pool = opaqueOf(first[0], "rdp");
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto now = recordsOf(kPoolRecordType);
        return now.size() == 1 && opaqueOf(now[0], "rdp") != pool;
      },
      60));
  // Rewritten in place.
  EXPECT_EQ(recordsOf(kPoolRecordType)[0].id, first[0].id);
  EXPECT_EQ(opaqueOf(recordsOf(kPoolRecordType)[0], "rdp").size(), kPoolSize);
}

TEST_F(CertHolder, ReplacingASlotFromAFileCallsTheUsesBoundToIt) {
  init();
  CallbackLog https, clients;
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", CallbackLog::record, &https));
  ASSERT_QM_OK(
      certHolderRegisterUse(kCertUseDaemonToClients, "clients", CallbackLog::record, &clients));
  const zoxqm_u64 recordId = recordsOf(kCertRecordType)[0].id;

  const std::string pem = makeCertificate("replacement", "secret phrase");
  writeFile(path("new.pem"), pem);
  char err[256] = {};
  ASSERT_QM_OK(certHolderSetFromFile(0, path("new.pem").c_str(), "secret phrase", err, sizeof err));
  ASSERT_EQ(https.count(), 2u);
  ASSERT_EQ(clients.count(), 2u);
  EXPECT_EQ(clients.lastPem(), pem);
  EXPECT_EQ(clients.calls.back().second, "secret phrase");
  EXPECT_EQ(slots()[0].sourcePath, path("new.pem"));
  EXPECT_NE(slots()[0].certificatePem.find("BEGIN CERTIFICATE"), std::string::npos);
  // Record 4001 of slot 0 is rewritten in place and read back so.
  const auto certs = recordsOf(kCertRecordType);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].id, recordId);
  EXPECT_EQ(stringOf(certs[0], "op"), path("new.pem"));
  const std::string now = slots()[0].certificatePem;
  restart();
  EXPECT_EQ(slots()[0].certificatePem, now);
  EXPECT_EQ(slots()[0].sourcePath, path("new.pem"));
}

TEST_F(CertHolder, BadFilesAndArgumentsLeaveTheSlotAsItWas) {
  init();
  CallbackLog log;
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", CallbackLog::record, &log));
  const std::string before = slots()[0].certificatePem;
  writeFile(path("good.pem"), makeCertificate("good", "pw"));
  writeFile(path("empty.pem"), "");
  writeFile(path("big.pem"), std::string(kCertFileLimit + 1, 'A'));
  writeFile(path("junk.pem"), "not a certificate\n");
  mkdir(path("dir").c_str(), 0700);
  const std::string notOpened =
      "The certificate file you specified could not be opened: File not found, not accessible "
      "or invalid certificate.";
  const std::string malformed =
      "This request to set the certificate was malformed. Check your pathname and passphrase.";
  struct Case {
    zoxqm_u32 slot;
    std::string file;  // "" for no path
    const char* pass;
    zoxqm_status status;
    std::string text;
  } cases[] = {
      {4, path("good.pem"), "pw", ZOXQM_INVALID_ARG, "Invalid certificate index."},
      {0, "", "pw", ZOXQM_INVALID_ARG, malformed},
      {0, path("good.pem"), nullptr, ZOXQM_INVALID_ARG, malformed},
      {0, path("missing.pem"), "pw", ZOXQM_INVALID_ARG, notOpened},
      {0, path("dir"), "pw", ZOXQM_INVALID_ARG, notOpened},
      {0, "/dev/zero", "pw", ZOXQM_INVALID_ARG, notOpened},
      {0, path("big.pem"), "pw", ZOXQM_INVALID_ARG, notOpened},
      {0, path("empty.pem"), "pw", ZOXQM_IO_FAILED, notOpened},
      {0, path("junk.pem"), "pw", ZOXQM_INVALID_ARG, notOpened},
      {0, path("good.pem"), "wrong", ZOXQM_INVALID_ARG, notOpened},
  };
  for (const Case& c : cases) {
    char err[256] = {};
    SCOPED_TRACE(c.file);
    EXPECT_QM_STATUS(certHolderSetFromFile(c.slot, c.file.empty() ? nullptr : c.file.c_str(),
                                           c.pass, err, sizeof err),
                     c.status);
    EXPECT_EQ(std::string(err), c.text) << c.file;
  }
  EXPECT_EQ(slots()[0].certificatePem, before);
  EXPECT_EQ(log.count(), 1u);  // only the registration's call
  char err[256] = {};
  EXPECT_QM_STATUS(certHolderSetFromText(1, "no certificate here", "pw", err, sizeof err),
                   ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err, "Input data does not constitute a valid certificate.");
  EXPECT_FALSE(slots()[1].filled);
}

TEST_F(CertHolder, AssigningAUseToAnotherSlotRewritesTheUsesRecord) {
  init();
  CallbackLog https;
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", CallbackLog::record, &https));
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseDaemonToClients, "clients", nullptr, nullptr));
  const std::string pem = makeCertificate("second", "pw2");
  char err[256] = {};
  ASSERT_QM_OK(certHolderSetFromText(2, pem.c_str(), "pw2", err, sizeof err));
  EXPECT_EQ(https.count(), 1u);  // slot 2 is no use's yet
  const zoxqm_u64 usesId = recordsOf(kCertUsesRecordType)[0].id;

  ASSERT_QM_OK(certHolderAssignUse(kCertUseHttps, 2, err, sizeof err));
  EXPECT_EQ(https.count(), 2u);
  EXPECT_EQ(https.lastPem(), pem + std::string(1, '\0'));
  const auto rec = recordsOf(kCertUsesRecordType);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].id, usesId);
  EXPECT_EQ(usesOf(rec[0]), (std::map<zoxqm_u32, zoxqm_u32>{{1, 2}, {3, 0}}));

  EXPECT_QM_STATUS(certHolderAssignUse(kCertUseHttps, 3, err, sizeof err), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(certHolderAssignUse(9, 0, err, sizeof err), ZOXQM_NOT_FOUND);
  EXPECT_STREQ(err, "Operation could not be completed.");
  restart();
  for (const auto& u : uses()) EXPECT_EQ(u.slot, 0u) << "no description before registration";
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", nullptr, nullptr));
  ASSERT_EQ(uses().size(), 1u);
  EXPECT_EQ(uses()[0].slot, 2u);
}

// The store's descriptor replaced by a read-only one of the same file.
class ReadOnlyStore {
 public:
  explicit ReadOnlyStore(const std::string& path) {
    char link[64];
    for (int fd = 3; fd < 1024 && fd_ < 0; ++fd) {
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      std::error_code ec;
      if (fs::read_symlink(link, ec) == fs::path(path)) fd_ = fd;
    }
    if (fd_ < 0) return;
    saved_ = dup(fd_);
    const int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    dup2(ro, fd_);
    close(ro);
  }
  ~ReadOnlyStore() {
    if (saved_ >= 0) dup2(saved_, fd_);
    if (saved_ >= 0) close(saved_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

TEST_F(CertHolder, AFailedStoreWriteLeavesTheHolderAsItWas) {
  init();
  CallbackLog https;
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", CallbackLog::record, &https));
  char err[256] = {};
  const std::string second = makeCertificate("second", "pw2");
  ASSERT_QM_OK(certHolderSetFromText(2, second.c_str(), "pw2", err, sizeof err));
  const std::string before = slots()[0].certificatePem;
  const std::string other = makeCertificate("other", "pw3");
  LogCapture logLines;
  {
    ReadOnlyStore readOnly(storePath());
    ASSERT_TRUE(readOnly.ok());
    EXPECT_QM_STATUS(certHolderSetFromText(0, other.c_str(), "pw3", err, sizeof err),
                     ZOXQM_IO_FAILED);
    EXPECT_STREQ(err, "Certificate could not be stored.");
    EXPECT_NE(certHolderAssignUse(kCertUseHttps, 2, err, sizeof err), ZOXQM_OK);
    EXPECT_STREQ(err, "Operation could not be completed.");
  }
  EXPECT_EQ(slots()[0].certificatePem, before);
  EXPECT_EQ(uses()[0].slot, 0u);
  EXPECT_EQ(https.count(), 1u);
  const std::string lines = logLines.text();
  EXPECT_NE(lines.find("Error: Could not record certificate into store file:"), std::string::npos);
  EXPECT_NE(lines.find("Error: Could not record certificate uses into store file:"),
            std::string::npos);
  EXPECT_EQ(lines.find("pw3"), std::string::npos);
  // Writable again, the same changes go through.
  EXPECT_QM_OK(certHolderAssignUse(kCertUseHttps, 2, err, sizeof err));
}

zoxqmMsg message() {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  return m;
}

TEST_F(CertHolder, BadRecordsAreIgnoredAndTheHolderStarts) {
  static constexpr char kPhrase[] = "phrase-4711";
  const std::string good = makeCertificate("stored", kPhrase);
  // An older record: "pd" text with a DES-EDE3-CBC encrypted RSA key.
  ASSERT_TRUE(certtest::run({"openssl", "genrsa", "-traditional", "-des3", "-passout", "pass:old",
                             "-out", path("old.key"), "2048"})
                  .exitedWith(0));
  ASSERT_TRUE(certtest::run({"openssl", "req", "-x509", "-key", path("old.key"), "-passin",
                             "pass:old", "-subj", "/CN=old", "-days", "2", "-out", path("old.crt")})
                  .exitedWith(0));
  const std::string old = readFile(path("old.crt")) + readFile(path("old.key"));
  ASSERT_NE(old.find("DEK-Info: DES-EDE3-CBC"), std::string::npos);

  struct Bad {
    const char* what;
    zoxqm_u32 type;
    std::function<void(zoxqmMsg)> fill;
  } bad[] = {
      {"slot 7", kCertRecordType,
       [&](zoxqmMsg m) {
         zoxqmMsg_AddU32Ex(m, "ci", 7, 0);
         zoxqmMsg_AddOpaqueEx(m, "pdo", good.data(), static_cast<zoxqm_u32>(good.size()), 0);
         zoxqmMsg_AddStringEx(m, "p", kPhrase, 0);
       }},
      {"no pass phrase", kCertRecordType,
       [&](zoxqmMsg m) {
         zoxqmMsg_AddU32Ex(m, "ci", 0, 0);
         zoxqmMsg_AddOpaqueEx(m, "pdo", good.data(), static_cast<zoxqm_u32>(good.size()), 0);
       }},
      {"index as text", kCertRecordType,
       [&](zoxqmMsg m) {
         zoxqmMsg_AddStringEx(m, "ci", "0", 0);
         zoxqmMsg_AddOpaqueEx(m, "pdo", good.data(), static_cast<zoxqm_u32>(good.size()), 0);
         zoxqmMsg_AddStringEx(m, "p", kPhrase, 0);
       }},
      {"undecodable data", kCertRecordType,
       [&](zoxqmMsg m) {
         zoxqmMsg_AddU32Ex(m, "ci", 0, 0);
         zoxqmMsg_AddOpaqueEx(m, "pdo", "\x30\x82garbage", 9, 0);
         zoxqmMsg_AddStringEx(m, "p", kPhrase, 0);
       }},
      {"pool as text", kPoolRecordType,
       [&](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "rdp", "pool", 0); }},
      {"use for slot 9", kCertUsesRecordType,
       [&](zoxqmMsg m) {
         zoxqmMsg_AddU32Ex(m, "ccl", 9, kCertUseRouters);
         zoxqmMsg_AddStringEx(m, "ccl", "1", kCertUseHttps);
       }},
      {"older record", kCertRecordType,
       [&](zoxqmMsg m) {
         zoxqmMsg_AddU32Ex(m, "ci", 1, 0);
         zoxqmMsg_AddStringEx(m, "pd", old.c_str(), 0);
         zoxqmMsg_AddStringEx(m, "p", "old", 0);
       }},
  };
  for (const Bad& b : bad) {
    zoxqmMsg m = message();
    b.fill(m);
    addRecord(b.type, m);
    zoxqmMsg_Destroy(m);
  }
  LogCapture logLines;
  init();
  const auto slot = slots();
  ASSERT_TRUE(slot[0].filled);  // made: every record for slot 0 was bad
  EXPECT_EQ(opensslOn(slot[0].certificatePem, {"x509", "-noout", "-subject"}).find("CN = stored"),
            std::string::npos);
  ASSERT_TRUE(slot[1].filled);
  EXPECT_NE(opensslOn(slot[1].certificatePem, {"x509", "-noout", "-subject"}).find("CN = old"),
            std::string::npos);
  EXPECT_FALSE(slot[2].filled);
  EXPECT_FALSE(slot[3].filled);
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseRouters, "routers", nullptr, nullptr));
  EXPECT_EQ(uses()[0].slot, 0u);
  const std::string lines = logLines.text();
  EXPECT_NE(lines.find("Ignoring a certificate record for index 7."), std::string::npos) << lines;
  EXPECT_NE(lines.find("incomplete"), std::string::npos);
  EXPECT_NE(lines.find("no valid certificate and key"), std::string::npos);
  EXPECT_NE(lines.find("Ignoring a random pool record without its pool."), std::string::npos);
  EXPECT_EQ(lines.find(kPhrase), std::string::npos);
  EXPECT_EQ(lines.find("pass:old"), std::string::npos);
  EXPECT_EQ(lines.find("BEGIN"), std::string::npos);
}

TEST_F(CertHolder, ChangesFromSeveralThreadsBesideThePoolTimer) {
  certHolderSetPoolPeriod(0.01);
  init();
  CallbackLog log;
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", CallbackLog::record, &log));
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseDaemonToClients, "clients", nullptr, nullptr));
  const std::string a = makeCertificate("thread-a", "pa");
  const std::string b = makeCertificate("thread-b", "pb");
  char err0[256];
  ASSERT_QM_OK(certHolderSetFromText(1, b.c_str(), "pb", err0, sizeof err0));
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    char err[256];
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_QM_OK(certHolderSetFromText(1, a.c_str(), "pa", err, sizeof err));
      EXPECT_QM_OK(certHolderSetFromText(2, b.c_str(), "pb", err, sizeof err));
    }
  });
  threads.emplace_back([&] {
    char err[256];
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_QM_OK(
          certHolderAssignUse(kCertUseHttps, static_cast<zoxqm_u32>(i % 2), err, sizeof err));
    }
    EXPECT_QM_OK(certHolderAssignUse(kCertUseHttps, 0, err, sizeof err));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::array<CertSlotView, kCertSlots> v;
      std::vector<CertUseView> u;
      EXPECT_QM_OK(certHolderView(&v, &u));
      EXPECT_TRUE(v[0].filled);
    }
  });
  for (auto& t : threads) t.join();
  // One record per slot and one uses record, each rewritten in place, and
  // what they hold is what a restart reads.
  EXPECT_EQ(recordsOf(kCertRecordType).size(), 3u);
  EXPECT_EQ(usesOf(recordsOf(kCertUsesRecordType).at(0)),
            (std::map<zoxqm_u32, zoxqm_u32>{{1, 0}, {3, 0}}));
  EXPECT_EQ(recordsOf(kPoolRecordType).size(), 1u);
  const auto before = slots();
  restart();
  const auto after = slots();
  for (zoxqm_u32 i = 0; i < kCertSlots; ++i)
    EXPECT_EQ(after[i].certificatePem, before[i].certificatePem) << i;
}

TEST(CertificateBlocks, OnlyCertificateBlocksAreShown) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  for (const char* label : {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY",
                            "ENCRYPTED PRIVATE KEY", "DSA PRIVATE KEY", "DH PARAMETERS"}) {
    const std::string key = std::string("-----BEGIN ") + label +
                            "-----\nProc-Type: 4,ENCRYPTED\nSECRET\n-----END " + label + "-----\n";
    for (const std::string& data :
         {cert + "\n" + key, key + cert + "\n", cert + "\n" + key + cert}) {
      const std::string shown = certificateBlocksOf(data.data(), data.size());
      EXPECT_EQ(shown.find("SECRET"), std::string::npos) << label;
      EXPECT_EQ(shown.find("PRIVATE"), std::string::npos) << label;
      EXPECT_NE(shown.find(cert), std::string::npos) << label;
    }
  }
  // A key block that never ends shows nothing of itself or after it.
  const std::string open = cert + "\n-----BEGIN PRIVATE KEY-----\nSECRET\n";
  EXPECT_EQ(certificateBlocksOf(open.data(), open.size()), cert + "\n");
}

}  // namespace
