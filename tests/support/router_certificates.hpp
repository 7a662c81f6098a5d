// Certificates for router link tests, made at test time with the openssl
// command: for each of "ra", "rb" and "rx" a file with the certificate and
// its encrypted key (pass phrase "pw") and one with the certificate alone.
#pragma once

#include <stdlib.h>

#include <string>

#include "qmd_fixture.hpp"

namespace qmtest {

class TestCertificates {
 public:
  TestCertificates() {
    for (const char* name : {"ra", "rb", "rx"}) {
      const std::string key = dir_ / (std::string(name) + ".key");
      const std::string command =
          "openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=" + std::string(name) +
          " -passout pass:pw -keyout '" + key + "' -out '" + certificate(name) +
          "' 2>/dev/null && cat '" + key + "' '" + certificate(name) + "' > '" + withKey(name) +
          "'";
      made_ = made_ && system(command.c_str()) == 0;
    }
  }
  bool made() const { return made_; }
  std::string certificate(const std::string& name) const { return dir_ / (name + ".crt"); }
  std::string withKey(const std::string& name) const { return dir_ / (name + ".pem"); }

 private:
  qmtest::SharedTestDir dir_;
  bool made_ = true;
};

// Made once per run; the directory goes at exit.
inline const TestCertificates& certificates() {
  static const TestCertificates made;
  return made;
}

}  // namespace qmtest
