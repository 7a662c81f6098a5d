// Test helpers of the certificate holder: a scratch directory with a store
// file, the holder made over it, reading its records back, and
// certificates made by the openssl command (never committed key material).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "libqm/store/dr.h"
#include "qm_test.hpp"
#include "qmd/secure/cert_holder.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace certtest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the web server adds to every request it hands to a page: a
// request from this host over HTTPS that names this host.
inline void addServerMeta(zoxqmMsg request) {
  zoxqmMsg meta = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&meta));
  EXPECT_QM_OK(zoxqmMsg_AddBoolEx(meta, "ssl", ZOXQM_TRUE, 0));
  EXPECT_QM_OK(zoxqmMsg_AddIPAddr32Ex(meta, "peer", htonl(INADDR_LOOPBACK), 0));
  EXPECT_QM_OK(zoxqmMsg_AddMsgEx(request, "qm-meta", meta, 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(request, "host", "127.0.0.1", 0));
  zoxqmMsg_Destroy(meta);
}

inline void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline qmtest::ProgramResult run(const std::vector<std::string>& argv) {
  return qmtest::runProgram(argv, 120);
}

// A record of the store: its id, type and message (owned).
struct Record {
  zoxqm_u64 id = 0;
  zoxqm_u32 type = 0;
  std::string bytes;
  zoxqmMsg msg() const {
    zoxqmMsg m = nullptr;
    return zoxqmMsg_CreateFromBytes(&m, bytes.data()) == ZOXQM_OK ? m : nullptr;
  }
};

// The scratch directory, the library open, a store file and its lock.
class HolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmd_certs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_QM_OK(zoxqm_Open());
    openStore();
  }
  void TearDown() override {
    certHolderClose();
    certHolderSetPoolPeriod(0);
    closeStore();
    EXPECT_QM_OK(zoxqm_Close());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void openStore() { ASSERT_QM_OK(_zoxqmDr_Open(&store_, storePath().c_str(), ZOXQM_DR_CREATE)); }
  void closeStore() {
    if (store_ != nullptr) EXPECT_QM_OK(_zoxqmDr_Close(store_));
    store_ = nullptr;
  }
  // The holder closed and made again from the store file, as at a restart.
  void restart() {
    certHolderClose();
    closeStore();
    openStore();
    ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
  }
  std::string storePath() const { return (dir_ / "store").string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The records of the holder's types, in store order.
  std::vector<Record> records() {
    std::lock_guard<std::mutex> hold(storeLock_);
    std::vector<Record> out;
    EXPECT_QM_OK(_zoxqmDr_Scan(store_, onRecord, &out));
    return out;
  }
  std::vector<Record> recordsOf(zoxqm_u32 type) {
    std::vector<Record> out;
    for (auto& r : records())
      if (r.type == type) out.push_back(r);
    return out;
  }
  // Appends a record of `type` holding m.
  void addRecord(zoxqm_u32 type, zoxqmMsg m) {
    zoxqm_u32 size = 0;
    const void* bytes = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
    ASSERT_QM_OK(zoxqmMsg_GetAsBytes(m, &bytes));
    zoxqm_u64 id = 0;
    std::lock_guard<std::mutex> hold(storeLock_);
    ASSERT_QM_OK(_zoxqmDr_Append(store_, &id, bytes, size, type));
  }

  // A self-signed EC certificate for commonName with its key encrypted
  // under passPhrase: the PEM text (certificate, then key).
  std::string makeCertificate(const std::string& commonName, const std::string& passPhrase) {
    const std::string key = path(commonName + ".key");
    const std::string crt = path(commonName + ".crt");
    const auto r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-passout", "pass:" + passPhrase, "-subj",
                        "/CN=" + commonName, "-days", "2", "-keyout", key, "-out", crt});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    return readFile(crt) + readFile(key);
  }

  // The text that `openssl <args...> -in <file with text>` prints.
  std::string opensslOn(const std::string& text, std::vector<std::string> args) {
    const std::string in = path("in.pem");
    writeFile(in, text);
    args.insert(args.begin(), "openssl");
    args.push_back("-in");
    args.push_back(in);
    const auto r = run(args);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    return r.out;
  }

  std::array<CertSlotView, kCertSlots> slots() {
    std::array<CertSlotView, kCertSlots> s;
    std::vector<CertUseView> u;
    EXPECT_QM_OK(certHolderView(&s, &u));
    return s;
  }
  std::vector<CertUseView> uses() {
    std::array<CertSlotView, kCertSlots> s;
    std::vector<CertUseView> u;
    EXPECT_QM_OK(certHolderView(&s, &u));
    return u;
  }

  fs::path dir_;
  _zoxqmDr store_ = nullptr;
  std::mutex storeLock_;

 private:
  static void* onRecord(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) {
    if (type < kPoolRecordType || type > kCertUsesRecordType) return nullptr;
    Record r{id, type, std::string(size, '\0')};
    if (_zoxqmDr_Get(dr, id, r.bytes.data(), size) == ZOXQM_OK)
      static_cast<std::vector<Record>*>(c)->push_back(r);
    return nullptr;
  }
};

// What a use's callback was given, call by call.
struct CallbackLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> calls;  // PEM data, pass phrase
  static void record(const void* pem, zoxqm_u32 length, const char* passPhrase, void* closure) {
    auto* self = static_cast<CallbackLog*>(closure);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->calls.emplace_back(std::string(static_cast<const char*>(pem), length), passPhrase);
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls.size();
  }
  std::string lastPem() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls.empty() ? "" : calls.back().first;
  }
};

}  // namespace certtest
