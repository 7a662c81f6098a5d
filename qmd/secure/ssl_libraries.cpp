#include "qmd/secure/ssl_libraries.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace {

std::atomic<unsigned long> gVersionForTest{0};

unsigned long runtimeVersion() {
  const unsigned long forced = gVersionForTest.load();
  return forced != 0 ? forced : OpenSSL_version_num();
}

}  // namespace

void loadSslLibraries(char** /*argv*/) {
  // OpenSSL 3 numbers its versions 0xMNN00PP0L: the major version in the
  // top four bits. Minor versions keep the interface.
  if ((runtimeVersion() >> 28) == static_cast<unsigned long>(OPENSSL_VERSION_MAJOR)) return;
  // The log is not open yet: the report goes to standard error.
  fputs("Wrong SSL version\n\nError loading shared libraries; exiting\n", stderr);
  fflush(stderr);
  exit(1);
}

const char* sslLibraryVersionText() { return OpenSSL_version(OPENSSL_VERSION); }

void setSslRuntimeVersionForTest(unsigned long versionNumber) {
  gVersionForTest.store(versionNumber);
}
