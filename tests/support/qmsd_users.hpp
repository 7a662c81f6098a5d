// A qmsd from the build with two users, for clients that log in from
// another language's binding: "alice" with the password "pw-alice" and
// "carol" with a certificate. The store is written as the administration
// writes it; a first run loads it and makes the daemon's certificate, which
// the clients pin (daemon.pem in the daemon's directory); the second run
// serves. carol.pem (certificate and key) and carol.p12 (pass phrase
// sdtest::p12PassPhrase()) lie beside it.
#pragma once

#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libqm/store/dr.h"
#include "qmd/secure/sd_testkit.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/msg.h"

namespace qmtest {

class QmsdUsers {
 public:
  explicit QmsdUsers(const std::string& program)
      : daemon_(QmdDaemon::Settings{{}, {}, true, false}, program) {}

  // False when the store could not be made or the daemon did not serve.
  bool start() {
    sdtest::Made carol = sdtest::makeCertificate("carol");
    write("carol.pem", carol.pem + carol.key);
    write("carol.p12", carol.p12);
    X509_free(carol.x509);
    _zoxqmDr dr = nullptr;
    if (_zoxqmDr_Open(&dr, file("store").c_str(), ZOXQM_DR_CREATE) != ZOXQM_OK) return false;
    const std::vector<std::pair<zoxqm_u32, std::string>> records = {
        {2000, sdtest::stringRecord({{"network", "127.0.0.1"}, {"service", "7600"}})},
        {2001, sdtest::userRecord("alice", "pw-alice", 0)},
        {2001, sdtest::userRecord("carol", "", 0)},
        {2002, sdtest::certificateRecord("carol", 1, 1, carol.pem)},
        {2003, sdtest::stringRecord({{"network_service", "127.0.0.1/7600"}})},
        {2004, sdtest::stringRecord({{"pub_subject", ">"}, {"sub_subject", ">"}})},
    };
    bool ok = true;
    for (const auto& [type, bytes] : records) {
      zoxqm_u64 id = 0;
      ok = ok && _zoxqmDr_Append(dr, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()),
                                 type) == ZOXQM_OK;
    }
    if (_zoxqmDr_Close(dr) != ZOXQM_OK || !ok) return false;
    // The daemon drops to 65534 when started as root.
    if (geteuid() == 0 && chown(file("store").c_str(), 65534, 65534) != 0) return false;
    daemon_.addArgs({"-store", file("store")});
    if (!daemon_.start() || daemon_.stop() != 0) return false;
    const std::string pem = daemonCertificate();
    if (pem.empty()) return false;
    write("daemon.pem", pem);
    return daemon_.start();
  }

  int port() const { return daemon_.port(); }
  std::string file(const std::string& name) const { return daemon_.dir() / name; }
  bool waitForLog(const std::string& text) const { return daemon_.waitForLog(text); }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

  // The first certificate of the daemon's own record (type 4001, "pdo").
  std::string daemonCertificate() const {
    struct Scan {
      _zoxqmDr dr;
      std::string pem;
    } scan{nullptr, ""};
    if (_zoxqmDr_Open(&scan.dr, file("store").c_str(), 0) != ZOXQM_OK) return "";
    (void)_zoxqmDr_Scan(
        scan.dr,
        [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
          auto* s = static_cast<Scan*>(c);
          if (type != 4001 || !s->pem.empty()) return nullptr;
          std::string bytes(size, '\0');
          if (_zoxqmDr_Get(d, id, bytes.data(), size) != ZOXQM_OK) return nullptr;
          zoxqmMsg m = sdtest::parse(bytes);
          const void* data = nullptr;
          zoxqm_u32 n = 0;
          if (m != nullptr && zoxqmMsg_GetOpaqueEx(m, "pdo", &data, &n, 0) == ZOXQM_OK) {
            const std::string text(static_cast<const char*>(data), n);
            const std::string end = "-----END CERTIFICATE-----";
            const size_t b = text.find("-----BEGIN CERTIFICATE-----");
            const size_t e = text.find(end, b);
            if (b != std::string::npos && e != std::string::npos)
              s->pem = text.substr(b, e + end.size() - b);
          }
          if (m != nullptr) (void)zoxqmMsg_Destroy(m);
          return nullptr;
        },
        &scan);
    (void)_zoxqmDr_Close(scan.dr);
    return scan.pem;
  }

  QmdDaemon daemon_;
};

}  // namespace qmtest
