// ctest-labels: unit
// The SSL library check of the SSL daemons: the version text is the
// library's own (what the openssl command reports as its library), a
// library of the same major version passes, another ends the process
// with status 1 and the two lines on standard error.
#include "qmd/secure/ssl_libraries.h"

#include <openssl/opensslv.h>

#include "child_process.hpp"
#include "qm_test.hpp"

namespace {

TEST(SslLibraries, VersionTextIsTheLibrarysOwn) {
  const auto r = qmtest::runProgram({"openssl", "version"}, 60);
  ASSERT_TRUE(r.exitedWith(0));
  // "OpenSSL 3.0.x <date>" or, when the command and library differ,
  // "... (Library: OpenSSL 3.0.y <date>)".
  std::string library = r.out.substr(0, r.out.find('\n'));
  const size_t at = library.find("(Library: ");
  if (at != std::string::npos) library = library.substr(at + 10, library.rfind(')') - at - 10);
  EXPECT_EQ(std::string(sslLibraryVersionText()), library);
}

TEST(SslLibraries, SameMajorVersionPasses) {
  const unsigned long major = static_cast<unsigned long>(OPENSSL_VERSION_MAJOR) << 28;
  for (unsigned long minor : {0x00000000ul, 0x00500000ul, 0x0ff000f0ul}) {
    setSslRuntimeVersionForTest(major | minor);
    loadSslLibraries(nullptr);  // returns
  }
  setSslRuntimeVersionForTest(0);
  loadSslLibraries(nullptr);
}

TEST(SslLibrariesDeathTest, AnotherMajorVersionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned long major = static_cast<unsigned long>(OPENSSL_VERSION_MAJOR);
  for (unsigned long other : {major - 1, major + 1}) {
    EXPECT_EXIT(
        {
          setSslRuntimeVersionForTest(other << 28);
          loadSslLibraries(nullptr);
        },
        ::testing::ExitedWithCode(1),
        "^Wrong SSL version\n\nError loading shared libraries; exiting\n$");
  }
}

}  // namespace
