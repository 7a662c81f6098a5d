// ctest-labels: unit
// The secure-daemon store in-process over records in memory: loading and
// its repairs, the operations of the administration with their texts and
// statuses, what each writes, failed writes that leave memory as it was,
// the pair choice and the subject permissions.
#include "qmd/secure/sd_store.h"

#include <openssl/err.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/secure/sd_memory_records.hpp"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store_state.hpp"
#include "qmd/secure/sd_testkit.hpp"
#include "zoxqm/library.h"

namespace {

using sdtest::certificateRecord;
using sdtest::makeCertificate;
using sdtest::stringRecord;
using sdtest::userRecord;

// A wire-form subject of dotted text.
struct Wire {
  // The result goes into ok because gtest's fatal assertions return from the enclosing function
  // and so cannot stand in a constructor. A test whose outcome depends on the subject being well
  // formed has to check ok itself.
  explicit Wire(const char* text) { ok = _zoxqmSubject_InitFromString(b, sizeof b, text) > 0; }
  zoxqm_u8 b[256];
  bool ok;
};

// Each test gets its own records in memory and its own open library. records_ is a member, so it
// is destroyed only after TearDown has closed the store, which keeps the rule that the records
// outlive the store opened over them.
class SdStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  // Undoes the set-up in reverse order: the store goes while the library is still open. It also
  // runs after tests that never opened a store, which sdStoreClose allows.
  void TearDown() override {
    sdStoreClose();
    zoxqm_Close();
  }
  // Kept out of SetUp so that a test can fill records_ before loading (LoadingRepairsAndRewrites),
  // open once per table row (PairChoice, SubjectPermissionsCover), or run without a store
  // (StatusTexts).
  void open() { ASSERT_QM_OK(sdStoreOpenOn(records_)); }
  // The live records of a type, in id order.
  std::vector<std::string> recordsOf(zoxqm_u32 type) const {
    std::vector<std::string> out;
    for (const auto& [id, r] : records_.records())
      if (r.type == type) out.push_back(r.bytes);
    return out;
  }
  std::string err() const { return err_; }
  SdMemoryRecords records_;
  // One buffer serves all calls of a test. Table loops that compare the text blank it before each
  // call, so a text left by the row before cannot pass for the new one.
  char err_[256] = {};
};

// 1999 and 1003 lie inside the span of the known codes, 1000 to 2001, yet must give "Unknown
// error": the lookup goes by exact code and not by range.
TEST_F(SdStoreTest, StatusTexts) {
  const struct {
    int status;
    const char* text;
  } cases[] = {{1000, "Initialization failed!"},
               {1031, "Entity already exists!"},
               {1073, "Invalid certificate data!"},
               {1075, "Certificate has expired!"},
               {1091, "Plaintext data!"},
               {2000, "A SSL error occurred!"},
               {2001, "An algorithm error occurred!"},
               {1999, "Unknown error"},
               {1003, "Unknown error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(sdStatusText(static_cast<zoxqm_status>(c.status)), c.text);
  }
  // A status of the library itself has to come back with the library's own text, so a caller can
  // use sdAnyStatusText without knowing which set a status belongs to.
  EXPECT_STREQ(sdAnyStatusText(ZOXQM_NOT_PERMITTED), zoxqmStatus_GetText(ZOXQM_NOT_PERMITTED));
}

TEST_F(SdStoreTest, UserAddedWithAHashedPasswordAndChecked) {
  open();
  LogCapture log;
  ASSERT_QM_OK(sdAddUser("alice", "s3cret pass", err_, sizeof err_));
  EXPECT_TRUE(log.contains("Authorized user [alice]."));
  const auto users = recordsOf(kSdUserRecord);
  ASSERT_EQ(users.size(), 1u);
  const std::vector<std::string> pw = sdtest::strings(users[0], "pw");
  ASSERT_EQ(pw.size(), 1u);
  // rfind with start position 0 can match only at index 0, so this is a test of the prefix: the
  // record must hold a hash and not the password as given.
  EXPECT_EQ(pw[0].rfind("$1$", 0), 0u);
  zoxqmMsg m = sdtest::parse(users[0]);
  // Starts at 9, which is neither flag value, so that a read that leaves the variable alone cannot
  // look like a stored 0 or 1.
  zoxqm_u32 pwt = 9;
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "pwt", &pwt, 0));
  zoxqmMsg_Destroy(m);
  EXPECT_EQ(pwt, 1u);
  std::string proven;
  EXPECT_TRUE(sdAuthenticate("alice", "s3cret pass", nullptr, &proven));
  EXPECT_EQ(proven, "alice");
  // "s3cret" is a true prefix of the stored password. The comparison must take the whole text, and
  // an empty password must not match either.
  EXPECT_FALSE(sdAuthenticate("alice", "s3cret", nullptr, nullptr));
  EXPECT_FALSE(sdAuthenticate("alice", "", nullptr, nullptr));
  EXPECT_FALSE(sdAuthenticate("bob", "s3cret pass", nullptr, nullptr));
  EXPECT_TRUE(log.contains("User [alice] Cert [NULL] authentication=failed"));
  EXPECT_TRUE(log.contains("User [alice] Cert [NULL] authentication=succeeded"));
  // "s3cret" is part of both the right password and the wrong one tried above, so this one search
  // covers the lines of adding, failing and succeeding.
  EXPECT_FALSE(log.contains("s3cret"));

  // A user without a password never logs in with one.
  ASSERT_QM_OK(sdAddUserWithoutPassword("nopass", err_, sizeof err_));
  // The stored password is empty here, so a plain comparison would find the empty candidate equal.
  // An empty stored password has to mean that no password fits.
  EXPECT_FALSE(sdAuthenticate("nopass", "", nullptr, nullptr));
  EXPECT_FALSE(sdAuthenticate("nopass", "x", nullptr, nullptr));

  // A new password replaces the old one, hashed.
  ASSERT_QM_OK(sdSetUserPassword("alice", "other", err_, sizeof err_));
  EXPECT_TRUE(log.contains("Set password for authorized user [alice]."));
  EXPECT_TRUE(sdAuthenticate("alice", "other", nullptr, nullptr));
  EXPECT_FALSE(sdAuthenticate("alice", "s3cret pass", nullptr, nullptr));

  ASSERT_QM_OK(sdRemoveUser("alice", err_, sizeof err_));
  EXPECT_TRUE(log.contains("Unauthorized user [alice]."));
  EXPECT_EQ(recordsOf(kSdUserRecord).size(), 1u);  // nopass's
  EXPECT_FALSE(sdAuthenticate("alice", "other", nullptr, nullptr));
}

// A name that is taken and a name that is malformed give the same status, ZOXQM_INVALID_ARG; only
// the text tells them apart. Blanks at either end, two blanks in a row, a line break and an empty
// name all count as malformed.
TEST_F(SdStoreTest, UserRefusals) {
  open();
  ASSERT_QM_OK(sdAddUser("alice", "pw", err_, sizeof err_));
  const struct {
    const char* name;
    zoxqm_status want;
    const char* text;
  } cases[] = {
      {"alice", ZOXQM_INVALID_ARG, "Entity already exists!"},
      {"", ZOXQM_INVALID_ARG, "This user could not be created. Check the username you specified."},
      {" lead", ZOXQM_INVALID_ARG,
       "This user could not be created. Check the username you specified."},
      {"trail ", ZOXQM_INVALID_ARG,
       "This user could not be created. Check the username you specified."},
      {"two  blanks", ZOXQM_INVALID_ARG,
       "This user could not be created. Check the username you specified."},
      {"line\nbreak", ZOXQM_INVALID_ARG,
       "This user could not be created. Check the username you specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_[0] = '\0';
    EXPECT_QM_STATUS(sdAddUser(c.name, "pw", err_, sizeof err_), c.want);
    EXPECT_STREQ(err_, c.text);
  }
  // 128 characters is the longest name accepted, and 129 is the first length refused.
  EXPECT_QM_OK(sdAddUser(std::string(128, 'n').c_str(), "pw", err_, sizeof err_));
  EXPECT_QM_STATUS(sdAddUser(std::string(129, 'n').c_str(), "pw", err_, sizeof err_),
                   ZOXQM_INVALID_ARG);
  // A NULL password does not create a user that has none; sdAddUserWithoutPassword is the call for
  // that.
  EXPECT_QM_STATUS(sdAddUser("one blank", nullptr, err_, sizeof err_), ZOXQM_INVALID_ARG);
  // The unary plus turns each lambda into a plain function pointer. Without it the two have
  // different closure types and the braced list has no single element type to loop over.
  for (auto op : {+[](char*e, size_t n) { return sdRemoveUser("ghost", e, n); },
                  +[](char*e, size_t n) { return sdSetUserPassword("ghost", "x", e, n); }}) {
    EXPECT_QM_STATUS(op(err_, sizeof err_), ZOXQM_INVALID_ARG);
    EXPECT_STREQ(err_, "This user does not exist.");
  }
}

// Sets up one of everything while writing works, then makes the records read-only and tries each
// kind of change. The rows run one after another on the same store without reopening it, so a
// trace left by one row also shows up in the checks of the rows after it.
TEST_F(SdStoreTest, FailedWritesLeaveMemoryAsItWas) {
  open();
  ASSERT_QM_OK(sdAddUser("alice", "old", err_, sizeof err_));
  ASSERT_QM_OK(sdAuthorizePair("N1", "S1", 1, err_, sizeof err_));
  ASSERT_QM_OK(sdAddSubject(kSdPublishable, "A.>", 1, err_, sizeof err_));
  ASSERT_QM_OK(sdSetDefaultPair("DN", "DS", err_, sizeof err_));
  const sdtest::Made cert = makeCertificate("alice-cert");
  ASSERT_QM_OK(
      sdAddCertificateFromText("alice", nullptr, cert.pem.c_str(), nullptr, 0, err_, sizeof err_));
  std::vector<zoxqm_u64> ids;
  ASSERT_QM_OK(sdGetUserCertificates(&ids, "alice", err_, sizeof err_));
  ASSERT_EQ(ids.size(), 1u);
  // Must come after the whole set-up, since the calls above have to write their records. From here
  // on each persisted change fails at its write.
  records_.readOnly = true;
  const Wire ab("A.B"), cd("C.D");

  // The text belongs to the operation and not to the cause, so one and the same write failure
  // reads differently in each row. The default pair also differs in status: it reports
  // ZOXQM_NOT_PERMITTED where the others report ZOXQM_IO_FAILED.
  const struct {
    const char* name;
    std::function<zoxqm_status()> change;
    zoxqm_status want;
    const char* text;
  } cases[] = {
      {"add user", [&] { return sdAddUser("bob", "pw", err_, sizeof err_); }, ZOXQM_IO_FAILED,
       "This user could not be added to the store file."},
      {"set password", [&] { return sdSetUserPassword("alice", "new", err_, sizeof err_); },
       ZOXQM_IO_FAILED, "This user could not be updated in the store file."},
      {"remove user", [&] { return sdRemoveUser("alice", err_, sizeof err_); }, ZOXQM_IO_FAILED,
       "A user could not be removed from the store file."},
      {"authorize pair", [&] { return sdAuthorizePair("N2", "S2", 1, err_, sizeof err_); },
       ZOXQM_IO_FAILED, "Cannot update networks and services list into store file."},
      {"unauthorize pair", [&] { return sdUnauthorizePair("N1/S1", 1, err_, sizeof err_); },
       ZOXQM_IO_FAILED, "Cannot update networks and services list into store file."},
      {"default pair", [&] { return sdSetDefaultPair("X", "Y", err_, sizeof err_); },
       ZOXQM_NOT_PERMITTED, "Cannot update new parameters into store file."},
      {"add subject", [&] { return sdAddSubject(kSdPublishable, "C.D", 1, err_, sizeof err_); },
       ZOXQM_IO_FAILED, "Cannot update subject list into store file."},
      {"remove subject",
       [&] { return sdRemoveSubject(kSdPublishable, "A.>", 1, err_, sizeof err_); },
       ZOXQM_IO_FAILED, "Cannot update subject lists into store file."},
      {"add certificate",
       [&] {
         const sdtest::Made other = makeCertificate("other");
         // Made carries a raw X509 that the test has to free. This row needs only the PEM text, so
         // it is released before the call.
         X509_free(other.x509);
         return sdAddCertificateFromText("alice", nullptr, other.pem.c_str(), nullptr, 0, err_,
                                         sizeof err_);
       },
       ZOXQM_IO_FAILED, "This new certificate could not be stored."},
      {"remove certificate", [&] { return sdRemoveCertificate(ids[0], err_, sizeof err_); },
       ZOXQM_IO_FAILED, "Error while destroying user certificate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_[0] = '\0';
    EXPECT_QM_STATUS(c.change(), c.want);
    EXPECT_STREQ(err_, c.text);
    // Memory as before every change.
    EXPECT_TRUE(sdAuthenticate("alice", "old", nullptr, nullptr));
    // Goes through the certificate alone, without user or password, so it fails if a refused
    // removal of the user or the certificate has already taken the entry out of memory.
    EXPECT_TRUE(sdAuthenticate(nullptr, nullptr, cert.x509, nullptr));
    EXPECT_FALSE(sdAuthenticate("bob", "pw", nullptr, nullptr));
    EXPECT_TRUE(sdIsPairAuthorized("N1", "S1"));
    EXPECT_FALSE(sdIsPairAuthorized("N2", "S2"));
    EXPECT_TRUE(sdMayPublish(ab.b));
    EXPECT_FALSE(sdMayPublish(cd.b));
    // Both texts start empty, which asks for the default pair. Had the refused change to X and Y
    // reached memory, the answer would be "X/Y" instead of "DN/DS".
    std::string n, s;
    EXPECT_QM_OK(sdChoosePair(&n, &s));
    EXPECT_EQ(n + "/" + s, "DN/DS");
    std::vector<zoxqm_u64> now;
    EXPECT_QM_OK(sdGetUserCertificates(&now, "alice", err_, sizeof err_));
    // Comparing the whole list catches both a certificate entered by the failed addition and one
    // dropped or renumbered by the failed removal.
    EXPECT_EQ(now, ids);
  }
  // Freed only after the loop, because every row authenticates with this certificate.
  X509_free(cert.x509);
}

TEST_F(SdStoreTest, CertificatesAddedMovedDescribedAndRemoved) {
  open();
  ASSERT_QM_OK(sdAddUser("alice", "pw", err_, sizeof err_));
  ASSERT_QM_OK(sdAddUser("bob", "pw", err_, sizeof err_));
  LogCapture log;
  // The 2048 gives c1 an RSA key; the other two have keys for which the description knows no type
  // text. The three X509 objects stay with the test to the end, where they play the peer's
  // certificate in the checks.
  sdtest::Made made[3] = {makeCertificate("c1", 2048), makeCertificate("c2"),
                          makeCertificate("c3")};
  // PEM text, PKCS#12 bytes with their pass phrase, and a file.
  ASSERT_QM_OK(sdAddCertificateFromText("alice", nullptr, made[0].pem.c_str(), nullptr, 0, err_,
                                        sizeof err_));
  EXPECT_TRUE(log.contains("Added certificate from text input for authorized user [alice]."));
  ASSERT_QM_OK(sdAddCertificateFromText("alice", nullptr, made[1].p12.data(),
                                        sdtest::p12PassPhrase(), made[1].p12.size(), err_,
                                        sizeof err_));
  const std::string file = ::testing::TempDir() + "sd_store_test_c3.pem";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store reads it.
  std::ofstream(file) << made[2].pem;
  ASSERT_QM_OK(sdAddCertificateFromFile("alice", file.c_str(), nullptr, err_, sizeof err_));
  EXPECT_TRUE(
      log.contains("Added certificate from file [" + file + "] for authorized user [alice]."));
  // Ids come in the order of adding, so ids[0], ids[1] and ids[2] stand for c1, c2 and c3 in the
  // rest of the test.
  std::vector<zoxqm_u64> ids;
  ASSERT_QM_OK(sdGetUserCertificates(&ids, "alice", err_, sizeof err_));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(recordsOf(kSdCertificateRecord).size(), 3u);

  // The handshake's certificate authenticates whatever user is named, as
  // its owner.
  std::string proven;
  EXPECT_TRUE(sdAuthenticate("bob", "wrong", made[1].x509, &proven));
  EXPECT_EQ(proven, "alice");
  // The log line names the user that was asked for, bob, although the proven user is alice.
  // Whoever needs the real identity has to take it from provenUser.
  EXPECT_TRUE(log.contains("User [bob] Cert [/CN=c2] authentication=succeeded"));

  SdCertificateDescription d;
  ASSERT_QM_OK(sdDescribeCertificate(&d, ids[0], err_, sizeof err_));
  EXPECT_EQ(d.position, 1u);
  EXPECT_EQ(d.keyType, "RSA-2048");
  EXPECT_EQ(d.subject, "/CN=c1");
  EXPECT_EQ(d.issuer, "/CN=c1");
  // The serial must be decimal; the same number in hexadecimal would read 1092.
  EXPECT_EQ(d.serial, "4242");
  // X.509 encodes version 3 as the number 2, so the description has to give the encoded value plus
  // one.
  EXPECT_EQ(d.version, 3);
  EXPECT_NE(d.notBefore, "?");
  EXPECT_EQ(d.path, "");
  ASSERT_QM_OK(sdDescribeCertificate(&d, ids[2], err_, sizeof err_));
  EXPECT_EQ(d.path, file);
  EXPECT_EQ(d.keyType, "");  // an EC key has no type text

  // The first of three changes places with the last.
  ASSERT_QM_OK(sdMoveCertificateUp(ids[0], err_, sizeof err_));
  std::vector<zoxqm_u64> moved;
  ASSERT_QM_OK(sdGetUserCertificates(&moved, "alice", err_, sizeof err_));
  // With the certificates called 1, 2, 3, moving the first one up turns 1,2,3 into 3,2,1. It is a
  // swap of the two ends; a rotation would have given 2,3,1.
  EXPECT_EQ(moved, (std::vector<zoxqm_u64>{ids[2], ids[1], ids[0]}));
  // Any other with the one before it.
  ASSERT_QM_OK(sdMoveCertificateUp(ids[1], err_, sizeof err_));
  ASSERT_QM_OK(sdGetUserCertificates(&moved, "alice", err_, sizeof err_));
  // Certificate 2 stands second in 3,2,1 and changes places with 3, which leaves 2,3,1.
  EXPECT_EQ(moved, (std::vector<zoxqm_u64>{ids[1], ids[2], ids[0]}));

  // The same certificate for another user, and refusals.
  EXPECT_QM_STATUS(
      sdAddCertificateFromText("bob", nullptr, made[0].pem.c_str(), nullptr, 0, err_, sizeof err_),
      ZOXQM_ALREADY_EXISTS);
  EXPECT_STREQ(
      err_, "This certificate is already assigned to another user. Provide another certificate.");
  // This PEM is already registered to alice, yet the refusal is about the user: an unknown user is
  // reported ahead of a duplicate certificate.
  EXPECT_QM_STATUS(sdAddCertificateFromText("ghost", nullptr, made[0].pem.c_str(), nullptr, 0, err_,
                                            sizeof err_),
                   ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err_, "The username associated with this request is invalid.");
  // Length 0 makes the call take the text up to its NUL. The PKCS#12 call below must pass its
  // length, since binary data may contain NUL bytes.
  EXPECT_QM_STATUS(
      sdAddCertificateFromText("bob", nullptr, "not a certificate", nullptr, 0, err_, sizeof err_),
      ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err_,
               "The text you specified does not represent a valid certificate in PEM format. "
               "Check your text input.");
  EXPECT_QM_STATUS(sdAddCertificateFromText("bob", nullptr, made[1].p12.data(), "wrong phrase",
                                            made[1].p12.size(), err_, sizeof err_),
                   ZOXQM_INVALID_ARG);
  // A path that does not exist and a path that is a directory get the same answer, so the text
  // does not tell the caller which of the two it was.
  for (const std::string& path : {std::string("/nonexistent/x.pem"), ::testing::TempDir()}) {
    SCOPED_TRACE(path);
    EXPECT_QM_STATUS(sdAddCertificateFromFile("bob", path.c_str(), nullptr, err_, sizeof err_),
                     ZOXQM_INVALID_ARG);
    EXPECT_STREQ(err_,
                 "The certificate file you specified could not be opened: File not found, not "
                 "accessible or invalid certificate.");
  }
  // Larger than 1 MiB: not read, even when it starts as a certificate.
  const std::string big = ::testing::TempDir() + "sd_store_test_big.pem";
  // The PEM is followed by 1048577 newlines, which puts the file over the limit of 1048576 bytes.
  // Its certificate belongs to alice, so if the file were read and parsed the status would be
  // ZOXQM_ALREADY_EXISTS; ZOXQM_INVALID_ARG shows that the size decided.
  std::ofstream(big) << made[0].pem << std::string((1 << 20) + 1, '\n');
  EXPECT_QM_STATUS(sdAddCertificateFromFile("bob", big.c_str(), nullptr, err_, sizeof err_),
                   ZOXQM_INVALID_ARG);
  // 0 is never given out, as the id counter starts at 1, and 999999 is simply unknown. Moving and
  // removing agree on the status but each has its own text.
  for (zoxqm_u64 bad : {zoxqm_u64{0}, zoxqm_u64{999999}}) {
    EXPECT_QM_STATUS(sdMoveCertificateUp(bad, err_, sizeof err_), ZOXQM_INVALID_ARG);
    EXPECT_STREQ(err_, "This request contained an invalid certificate id.");
    EXPECT_QM_STATUS(sdRemoveCertificate(bad, err_, sizeof err_), ZOXQM_INVALID_ARG);
    EXPECT_STREQ(err_, "A user certificate could not be located.");
  }

  ASSERT_QM_OK(sdRemoveCertificate(ids[1], err_, sizeof err_));
  EXPECT_TRUE(log.contains("Removed certificate [" + std::to_string(ids[1]) + "]."));
  // The removed certificate must also be gone from the table that maps DER forms to certificates,
  // which this lookup depends on, and not just from its owner's list.
  EXPECT_FALSE(sdAuthenticate(nullptr, nullptr, made[1].x509, nullptr));
  EXPECT_EQ(recordsOf(kSdCertificateRecord).size(), 2u);
  // A removed user takes its certificates and their records along.
  ASSERT_QM_OK(sdRemoveUser("alice", err_, sizeof err_));
  EXPECT_EQ(recordsOf(kSdCertificateRecord).size(), 0u);
  EXPECT_FALSE(sdAuthenticate(nullptr, nullptr, made[0].x509, nullptr));
  // The loop goes by reference over the array. The store parsed its own copies from the PEM,
  // PKCS#12 and file input, so these objects are the test's to free.
  for (auto& m : made) X509_free(m.x509);
  unlink(file.c_str());
  unlink(big.c_str());
}

// Needs no open store: mapSslErrors works only on OpenSSL's error queue. Each row raises a single
// error and asks with ZOXQM_IO_FAILED as fallback, so that value in the result means that the
// error did not map.
TEST_F(SdStoreTest, SslErrorsMapByLibraryAndReason) {
  const struct {
    int lib, reason;
    zoxqm_status want;
  } cases[] = {
      {ERR_LIB_PEM, PEM_R_NO_START_LINE, sdstatus::kInvalidCertificateData},
      {ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM, sdstatus::kAlgorithmError},
      {ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, sdstatus::kNotPermitted},
      {ERR_LIB_X509, X509_R_UNKNOWN_KEY_TYPE, sdstatus::kInvalidCertificate},
      {ERR_LIB_X509V3, 100, sdstatus::kInvalidCertificate},
      {ERR_LIB_SSL, 100, sdstatus::kSslError},
      {ERR_LIB_RAND, 100, sdstatus::kSslError},
      {ERR_LIB_BIO, 100, ZOXQM_IO_FAILED},   // the caller's default
      {ERR_LIB_ASN1, 100, ZOXQM_IO_FAILED},  // other libraries are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    // The queue belongs to the thread and lives on between rows and tests. An error left over from
    // before would be read first and decide the result.
    ERR_clear_error();
    ERR_raise(c.lib, c.reason);
    EXPECT_EQ(sd::mapSslErrors(ZOXQM_IO_FAILED), c.want);
    EXPECT_EQ(ERR_peek_error(), 0u);  // emptied
  }
  // A skipped library's error does not hide the next one.
  ERR_raise(ERR_LIB_ASN1, 100);
  // The queue gives its oldest error first: the ASN1 one is passed over, then the PEM one maps.
  // Stopping at the first error would return the fallback.
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  EXPECT_EQ(sd::mapSslErrors(ZOXQM_IO_FAILED), sdstatus::kInvalidCertificateData);
  // Parsing garbage raises a PEM error.
  zoxqm_status s = ZOXQM_OK;
  // s starts as ZOXQM_OK, so the check below fails if a NULL certificate comes back without a
  // status. Which error it is stays open there.
  EXPECT_EQ(sd::parseCertificate("garbage", 7, nullptr, ZOXQM_IO_FAILED, &s), nullptr);
  EXPECT_NE(s, ZOXQM_OK);
}

TEST_F(SdStoreTest, PairsAndTheDefault) {
  open();
  LogCapture log;
  ASSERT_QM_OK(sdAuthorizePair("N1", "S1", 1, err_, sizeof err_));
  EXPECT_TRUE(log.contains("Authorized network service pair [N1:S1]."));
  // Adding a pair twice is refused, unlike adding a subject twice, which succeeds and changes
  // nothing.
  EXPECT_QM_STATUS(sdAuthorizePair("N1", "S1", 1, err_, sizeof err_), ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err_, "Cannot add network and service");
  ASSERT_QM_OK(sdAuthorizePair("", "7500", 1, err_, sizeof err_));
  // The record holds "network/service" whole; a longer pair is refused.
  EXPECT_QM_STATUS(sdAuthorizePair(std::string(1000, 'n').c_str(), std::string(23, 's').c_str(), 1,
                                   err_, sizeof err_),
                   ZOXQM_INVALID_ARG);
  // The record entry may have 1023 characters, counting the slash: 1000 + 1 + 22 = 1023 just fits,
  // while the 23 characters above make 1024. With persist 0 the pair stays in memory, which is why
  // the record read next does not list it.
  ASSERT_QM_OK(sdAuthorizePair(std::string(1000, 'n').c_str(), std::string(22, 's').c_str(), 0,
                               err_, sizeof err_));
  auto pairs = recordsOf(kSdPairsRecord);
  ASSERT_EQ(pairs.size(), 1u);
  // Pairs come out in the order of their keys and not in the order of adding. The key of "/7500"
  // starts with the NUL after its empty network, so it sorts ahead of "N1/S1", which was added
  // first.
  EXPECT_EQ(sdtest::strings(pairs[0], "network_service"),
            (std::vector<std::string>{"/7500", "N1/S1"}));
  ASSERT_QM_OK(sdUnauthorizePair("N1/S1", 1, err_, sizeof err_));
  // The caller passes the pair with a slash, but the log prints it with a colon, so a search of
  // the log has to use the second form.
  EXPECT_TRUE(log.contains("Unauthorized network service pair [N1:S1]."));
  EXPECT_FALSE(sdIsPairAuthorized("N1", "S1"));
  EXPECT_QM_STATUS(sdUnauthorizePair("N1/S1", 1, err_, sizeof err_), ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err_, "Cannot remove network and service");

  ASSERT_QM_OK(sdSetDefaultPair("DN", "", err_, sizeof err_));
  EXPECT_TRUE(log.contains("Set default network service pair [DN:]."));
  auto defaults = recordsOf(kSdDefaultPairRecord);
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(sdtest::strings(defaults[0], "network"), std::vector<std::string>{"DN"});
  // An empty half of the default pair is left out of the record altogether, not stored as an empty
  // string.
  EXPECT_TRUE(sdtest::strings(defaults[0], "service").empty());
}

// The pair a link session gets: (default network, default service,
// authorized pairs, requested network, requested service) -> chosen pair
// or refusal.
TEST_F(SdStoreTest, PairChoice) {
  // A half missing from the request is filled from the default pair, but the default alone permits
  // nothing unless the result is exactly the whole default pair. For example, default service DS
  // and no pairs refuse N1, while adding the pair "N1/" makes the same request give N1/DS.
  const struct {
    const char *dn, *ds;
    // An empty half in an authorized pair stands for whatever the default supplies. Without a
    // default for that half there is nothing to fill in, and the request is refused even though
    // the pair is listed.
    std::vector<std::pair<std::string, std::string>> pairs;
    const char *n, *s;
    // "/" is a success with both texts empty and differs from a refusal. It comes from the
    // authorized empty pair when the default has only one half: with DN and no service the choice
    // is "/", not "DN/".
    const char* want;  // "network/service", or nullptr for 27
  } cases[] = {
      // Both requested: an authorized pair, or exactly the default pair.
      {"", "", {{"N1", "S1"}}, "N1", "S1", "N1/S1"},
      {"", "", {{"N1", "S1"}}, "N1", "S2", nullptr},
      {"DN", "DS", {}, "DN", "DS", "DN/DS"},
      {"DN", "", {}, "DN", "DS", nullptr},
      // Network only: the default service completes it.
      {"", "DS", {}, "N1", "", nullptr},
      {"", "", {{"N1", ""}}, "N1", "", nullptr},
      {"", "DS", {{"N1", ""}}, "N1", "", "N1/DS"},
      {"", "DS", {{"N1", "DS"}}, "N1", "", "N1/DS"},
      {"N1", "DS", {}, "N1", "", "N1/DS"},
      // Service only: the default network completes it.
      {"DN", "", {}, "", "S1", nullptr},
      {"DN", "", {{"DN", "S1"}}, "", "S1", "DN/S1"},
      {"DN", "", {{"", "S1"}}, "", "S1", "DN/S1"},
      {"", "S1", {{"", "S1"}}, "", "S1", nullptr},
      // Neither: the default pair, or the empty pair when authorized.
      {"DN", "DS", {}, "", "", "DN/DS"},
      {"", "", {{"", ""}}, "", "", nullptr},
      {"DN", "", {}, "", "", nullptr},
      {"DN", "", {{"", ""}}, "", "", "/"},
      {"", "DS", {{"", ""}}, "", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dn) + "|" + c.ds + " asked " + c.n + "/" + c.s);
    // Assigning replaces the contents but keeps the object, so the store still open from the row
    // before goes on pointing at a live records_. The row relies on open() starting a new store,
    // free of earlier pairs and defaults.
    records_ = SdMemoryRecords();
    open();
    ASSERT_QM_OK(sdSetDefaultPair(c.dn, c.ds, err_, sizeof err_));
    for (const auto& [n, s] : c.pairs)
      ASSERT_QM_OK(sdAuthorizePair(n.c_str(), s.c_str(), 1, err_, sizeof err_));
    // The choice reads the request from these strings and writes its answer into them, so each row
    // works on copies.
    std::string n = c.n, s = c.s;
    const zoxqm_status st = sdChoosePair(&n, &s);
    if (c.want == nullptr) {
      EXPECT_QM_STATUS(st, ZOXQM_NOT_PERMITTED);
    } else {
      EXPECT_QM_OK(st);
      EXPECT_EQ(n + "/" + s, c.want);
    }
  }
}

TEST_F(SdStoreTest, SubjectPermissionsCover) {
  open();
  // A subject is allowed only when one authorized subject matches everything it can match. "A.*"
  // matches exactly two elements and so cannot cover "A.>", which also matches A.B.C; the reverse
  // holds.
  struct Case {
    std::vector<const char*> authorized;
    const char* subject;
    bool allowed;
  };
  const Case publish[] = {
      {{"A.*"}, "A.B", true},
      {{"A.*"}, "A.B.C", false},
      {{"A.>"}, "A.B.C", true},
      {{"A.B"}, "A.*", false},  // a wildcard publish is covered only by a wildcard
      {{"A.*"}, "A.*", true},
      {{">"}, "_DIRECT.0A000001.x", true},
      {{"A.>"}, "_DIRECT.0A000001.x", false},
      {{"A.>"}, "_LOCAL.A", false},
      {{}, "A", false},
  };
  const Case subscribe[] = {
      {{"A.*"}, "A.B", true}, {{"A.*"}, "A.*", true}, {{"A.*"}, "A.>", false},
      {{"A.>"}, "A.*", true}, {{"A.>"}, "A.>", true}, {{"A.B"}, "A.*", false},
      {{"A.>"}, ">", false},  {{">"}, ">", true},     {{"*"}, ">", false},
      {{}, "A.B", false},
  };
  // The two tables are arrays of different lengths and so of different types. Copying them into
  // vectors gives both pairs the same type, which the braced list needs.
  for (const auto& [kind, table] :
       {std::pair{kSdPublishable, std::vector<Case>(std::begin(publish), std::end(publish))},
        std::pair{kSdSubscribable,
                  std::vector<Case>(std::begin(subscribe), std::end(subscribe))}}) {
    for (const Case& c : table) {
      SCOPED_TRACE(std::string(kind == kSdPublishable ? "publish " : "subscribe ") + c.subject);
      records_ = SdMemoryRecords();
      open();
      for (const char* a : c.authorized) ASSERT_QM_OK(sdAddSubject(kind, a, 1, err_, sizeof err_));
      const Wire w(c.subject);
      // Fatal on purpose: a subject that failed to convert might be refused for that reason alone,
      // and the rows that expect a refusal would then pass without testing anything.
      ASSERT_TRUE(w.ok);
      EXPECT_EQ(kind == kSdPublishable ? sdMayPublish(w.b) : sdMaySubscribe(w.b), c.allowed);
      // The other kind's list is not consulted.
      EXPECT_FALSE(kind == kSdPublishable ? sdMaySubscribe(w.b) : sdMayPublish(w.b));
    }
  }
}

TEST_F(SdStoreTest, SubjectsAddedAndRemoved) {
  open();
  LogCapture log;
  ASSERT_QM_OK(sdAddSubject(kSdPublishable, "A.>", 1, err_, sizeof err_));
  ASSERT_QM_OK(sdAddSubject(kSdSubscribable, "B.*", 1, err_, sizeof err_));
  ASSERT_QM_OK(sdAddSubject(kSdPublishable, "C", 1, err_, sizeof err_));
  ASSERT_QM_OK(sdAddSubject(kSdPublishable, "A.>", 1, err_, sizeof err_));  // present: kept once
  EXPECT_TRUE(log.contains("Authorized publishable subject [A.>]."));
  EXPECT_TRUE(log.contains("Authorized subscribable subject [B.*]."));
  auto subjects = recordsOf(kSdSubjectsRecord);
  ASSERT_EQ(subjects.size(), 1u);
  // Subjects keep the order in which they were added, unlike pairs. The repeated "A.>" neither
  // appears twice nor moves behind "C".
  EXPECT_EQ(sdtest::strings(subjects[0], "pub_subject"), (std::vector<std::string>{"A.>", "C"}));
  EXPECT_EQ(sdtest::strings(subjects[0], "sub_subject"), std::vector<std::string>{"B.*"});
  // The empty text, an empty element, and a '>' that is not the last element are all malformed.
  // Removal checks the form as well, so it answers ZOXQM_INVALID_SUBJECT here and not that the
  // subject is missing from the list.
  for (const char* bad : {"", "A..B", "A.>.C"}) {
    SCOPED_TRACE(bad);
    EXPECT_QM_STATUS(sdAddSubject(kSdPublishable, bad, 1, err_, sizeof err_),
                     ZOXQM_INVALID_SUBJECT);
    EXPECT_QM_STATUS(sdRemoveSubject(kSdPublishable, bad, 1, err_, sizeof err_),
                     ZOXQM_INVALID_SUBJECT);
  }
  // "A.>" is authorized for publishing only. The two lists are separate, so removing it from the
  // subscribable one must fail and leave the other alone.
  EXPECT_QM_STATUS(sdRemoveSubject(kSdSubscribable, "A.>", 1, err_, sizeof err_),
                   ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err_, "Subject not in the list");
  ASSERT_QM_OK(sdRemoveSubject(kSdPublishable, "A.>", 1, err_, sizeof err_));
  EXPECT_TRUE(log.contains("Unauthorized publishable subject [A.>]."));
  const Wire ab("A.B");
  EXPECT_FALSE(sdMayPublish(ab.b));
  subjects = recordsOf(kSdSubjectsRecord);
  EXPECT_EQ(sdtest::strings(subjects[0], "pub_subject"), std::vector<std::string>{"C"});
}

// What start-up makes of records as the administration wrote them, and of
// records it cannot use.
TEST_F(SdStoreTest, LoadingRepairsAndRewrites) {
  const sdtest::Made c1 = makeCertificate("c1"), c2 = makeCertificate("c2"),
                     c3 = makeCertificate("c3");
  records_.put(kSdUserRecord, userRecord("plain", "clear text", 0));
  // Record ids grow with each put and the container is ordered by id, so the last key is the
  // record just written. It is remembered to show later that the repair stays under the same id.
  const zoxqm_u64 plainId = records_.records().rbegin()->first;
  records_.put(kSdUserRecord, userRecord("hashed", "$1$abcdefgh$X8b5O.1tzWw0EY0A0XAoD/", 1));
  records_.put(kSdUserRecord, userRecord("plain", "again", 0));  // a second user of the name
  // This record is a readable message but names no user. It is deleted at loading, unlike the
  // bytes further down that are no message at all and are kept.
  records_.put(kSdUserRecord, stringRecord({{"pw", "no name"}}));
  // Certificates out of their order, one of an unknown user, one without
  // its PEM, one whose PEM does not parse.
  records_.put(kSdCertificateRecord, certificateRecord("hashed", 7, 2, c2.pem));
  // Stored after the certificate with id 7 but with position 1, so neither record order nor order
  // of arrival gives the right list; the loader has to go by the position.
  records_.put(kSdCertificateRecord, certificateRecord("hashed", 5, 1, c1.pem));
  records_.put(kSdCertificateRecord, certificateRecord("nobody", 9, 1, c3.pem));
  records_.put(kSdCertificateRecord, stringRecord({{"un", "hashed"}}));
  records_.put(kSdCertificateRecord, certificateRecord("hashed", 11, 3, "not pem"));
  // "no slash" cannot be split into network and service and is dropped, while "/S2" is a valid
  // pair with an empty network. One bad entry must not cost the record its good ones.
  records_.put(kSdPairsRecord, stringRecord({{"network_service", "N1/S1"},
                                             {"network_service", "no slash"},
                                             {"network_service", "/S2"}}));
  records_.put(kSdSubjectsRecord, stringRecord({{"pub_subject", "A.>"},
                                                {"pub_subject", "bad..subject"},
                                                {"sub_subject", "B.*"}}));
  records_.put(kSdDefaultPairRecord, stringRecord({{"network", "DN"}, {"service", "DS"}}));
  const zoxqm_u64 unreadable = records_.put(kSdUserRecord, "not a message at all");
  // A type outside 2000-2004 belongs to others, and the loader must neither read nor delete it.
  records_.put(4001, "another component's record");

  // The capture has to exist before open(), because the messages checked next are written while
  // the records load.
  LogCapture log;
  open();
  EXPECT_TRUE(log.contains("Warning: Discarding certificate record for unknown user: nobody."));
  EXPECT_TRUE(log.contains("Error: User plain could not be created."));
  EXPECT_TRUE(log.contains("Error: User record could not be read."));
  EXPECT_TRUE(log.contains("Error: Certificate record could not be read."));
  EXPECT_TRUE(log.contains("Error: Certificate could not be created from store file information."));
  EXPECT_TRUE(log.contains("Failure adding network and service."));
  EXPECT_TRUE(log.contains("Error: Corrupted configuration file."));
  EXPECT_FALSE(log.contains("clear text"));

  // The plain password was hashed and its record rewritten in place.
  const auto& all = records_.records();
  // The id is still there, so the hashed form was written over the old record. An appended copy
  // would leave the clear password in the store file.
  ASSERT_EQ(all.count(plainId), 1u);
  EXPECT_EQ(sdtest::strings(all.at(plainId).bytes, "pw").at(0).rfind("$1$", 0), 0u);
  zoxqmMsg m = sdtest::parse(all.at(plainId).bytes);
  zoxqm_u32 pwt = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "pwt", &pwt, 0));
  zoxqmMsg_Destroy(m);
  EXPECT_EQ(pwt, 1u);
  EXPECT_TRUE(sdAuthenticate("plain", "clear text", nullptr, nullptr));
  // Of two records with the same name the first one loaded wins; the second is deleted and its
  // password is not taken over.
  EXPECT_FALSE(sdAuthenticate("plain", "again", nullptr, nullptr));
  // Unappliable records are gone, the unreadable one and others' stay.
  EXPECT_EQ(recordsOf(kSdUserRecord).size(), 3u);  // plain, hashed, unreadable
  EXPECT_EQ(all.count(unreadable), 1u);
  // Two of the five survive, ids 7 and 5. The one of the unknown user, the one without PEM and the
  // one that does not parse are deleted.
  EXPECT_EQ(recordsOf(kSdCertificateRecord).size(), 2u);
  EXPECT_EQ(recordsOf(4001).size(), 1u);
  // Bad entries were dropped from their records, good ones kept.
  EXPECT_EQ(sdtest::strings(recordsOf(kSdPairsRecord).at(0), "network_service"),
            (std::vector<std::string>{"/S2", "N1/S1"}));
  EXPECT_EQ(sdtest::strings(recordsOf(kSdSubjectsRecord).at(0), "pub_subject"),
            std::vector<std::string>{"A.>"});
  // Certificates in their stored order, the id counter past the largest.
  std::vector<zoxqm_u64> ids;
  ASSERT_QM_OK(sdGetUserCertificates(&ids, "hashed", err_, sizeof err_));
  EXPECT_EQ(ids, (std::vector<zoxqm_u64>{5, 7}));
  EXPECT_TRUE(sdAuthenticate(nullptr, nullptr, c1.x509, nullptr));
  // c3 came only with the discarded record of "nobody", so it is not registered, and adding it to
  // another user next is no duplicate.
  EXPECT_FALSE(sdAuthenticate(nullptr, nullptr, c3.x509, nullptr));
  ASSERT_QM_OK(
      sdAddCertificateFromText("hashed", nullptr, c3.pem.c_str(), nullptr, 0, err_, sizeof err_));
  ASSERT_QM_OK(sdGetUserCertificates(&ids, "hashed", err_, sizeof err_));
  // The largest id that was accepted is 7, so the next is 8. The ids 9 and 11 of the discarded
  // records do not move the counter.
  EXPECT_EQ(ids.back(), 8u);
  std::string n, s;
  EXPECT_QM_OK(sdChoosePair(&n, &s));
  EXPECT_EQ(n + "/" + s, "DN/DS");

  // A second start finds nothing more to repair.
  sdStoreClose();
  const auto before = records_.records().size();
  // A second capture, so that the warnings of the first start do not count against the second.
  LogCapture again;
  open();
  EXPECT_EQ(records_.records().size(), before);
  // Looks for warnings only, because the unreadable user record is still in place and is not
  // something that loading repairs.
  EXPECT_FALSE(again.contains("Warning"));
  EXPECT_TRUE(sdAuthenticate("plain", "clear text", nullptr, nullptr));
  for (X509* x : {c1.x509, c2.x509, c3.x509}) X509_free(x);
}

}  // namespace
