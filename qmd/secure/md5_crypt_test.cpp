// ctest-labels: unit
// MD5-crypt against two other implementations of the scheme: the openssl
// command's "passwd -1" and the system crypt library's crypt_r. Then the
// salts that makeSalt makes, checking a password through its stored hash,
// and the buffer and argument errors.
#include "qmd/secure/md5_crypt.h"

#include <crypt.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qm_test.hpp"

namespace {

// What the scheme takes as the salt: "$1$" skipped, cut at '$' or after 8.
std::string effectiveSalt(std::string salt) {
  if (salt.rfind("$1$", 0) == 0) salt.erase(0, 3);
  salt = salt.substr(0, salt.find('$'));
  return salt.substr(0, 8);
}

std::string ours(const std::string& password, const std::string& salt) {
  char out[kMd5CryptMaxSize];
  const char* hash = md5Crypt(password.c_str(), salt.c_str(), out, sizeof out);
  return hash != nullptr ? hash : "(null)";
}

// openssl takes the salt as it is given (no "$1$", no cut at '$'), so it is
// handed the salt the scheme takes. It cuts passwords at 256 bytes.
std::string openssl(const std::string& password, const std::string& salt) {
  const auto r = qmtest::runProgram({"openssl", "passwd", "-1", "-salt", salt, password});
  if (!r.exitedWith(0)) return "openssl failed: " + r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// crypt_r takes a whole setting (or stored hash). It refuses salt characters
// outside the alphabet and passwords over 512 bytes.
std::string cryptR(const std::string& password, const std::string& setting) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* out = crypt_r(password.c_str(), setting.c_str(), &data);
  return out != nullptr ? out : "(null)";
}

bool inAlphabet(const std::string& text) {
  return text.find_first_not_of(kMd5CryptAlphabet) == std::string::npos;
}

std::string repeat(const std::string& piece, size_t length) {
  std::string s;
  while (s.size() < length) s += piece;
  return s.substr(0, length);
}

// Every password with every salt: the lengths around the 16-byte pieces of
// the alternate digest, long ones, UTF-8 and blanks; salts of 0 to 8
// characters, longer ones, with "$1$", whole stored hashes, a '$' inside and
// characters outside the alphabet. (A password past 256 bytes with a salt
// outside the alphabet is beyond both oracles.)
TEST(Md5Crypt, MatchesOpensslAndCryptR) {
  const std::vector<std::string> passwords = {
      "",
      "p",
      repeat("abcdefghij", 15),
      repeat("abcdefghij", 16),
      repeat("abcdefghij", 17),
      repeat("Zq9", 100),
      repeat("long passphrase ", 300),  // past openssl's 256
      repeat("0123456789", 511),        // crypt_r's limit is 512
      "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93",
      "  two words  ",
  };
  const std::vector<std::string> salts = {
      "",
      "s",
      "ab",
      "abcdefg",
      "./09AZaz",
      "saltsaltTAIL",
      "$1$",
      "$1$XyZ",
      "$1$abcdefghij",
      "$1$abcdefgh$G//4keteveJp0qb8z2DxG/",
      "ab$cd",
      "a:b! \xc3\xa4",
  };
  for (const auto& password : passwords) {
    for (const auto& salt : salts) {
      SCOPED_TRACE("password of " + std::to_string(password.size()) + " bytes, salt '" + salt +
                   "'");
      const std::string hash = ours(password, salt);
      const std::string cut = effectiveSalt(salt);
      EXPECT_EQ(hash.substr(0, 3 + cut.size() + 1), "$1$" + cut + "$");
      EXPECT_EQ(hash.size(), 3 + cut.size() + 1 + 22);
      if (password.size() <= 256) {
        EXPECT_EQ(hash, openssl(password, cut));
      }
      if (inAlphabet(cut) && password.size() <= 512) {
        EXPECT_EQ(hash, cryptR(password, "$1$" + cut));
        // crypt_r, too, takes a stored hash as its salt.
        if (salt.rfind("$1$", 0) == 0) {
          EXPECT_EQ(hash, cryptR(password, salt));
        }
      }
    }
  }
}

// Past both oracles' limits: the whole password counts, to its last byte.
TEST(Md5Crypt, LongPasswordCountsWhole) {
  const std::string big = repeat("x\xc3\xa9 ", 64 * 1024);
  std::string lastChanged = big;
  lastChanged.back() = 'y';
  const std::string hash = ours(big, "abcdefgh");
  EXPECT_EQ(hash.size(), 34u);
  EXPECT_TRUE(inAlphabet(hash.substr(12)));
  EXPECT_EQ(hash, ours(big, "abcdefgh"));
  EXPECT_NE(hash, ours(lastChanged, "abcdefgh"));
  EXPECT_NE(hash, ours(big.substr(0, big.size() - 1), "abcdefgh"));
}

TEST(Md5Crypt, FreshSaltsDifferAndUseTheAlphabet) {
  std::set<std::string> hashes;
  std::set<char> saltChars;
  for (int i = 0; i < 100; ++i) {
    char out[kMd5CryptMaxSize];
    ASSERT_QM_OK(makeSalt(i % 2 == 0 ? nullptr : "", "same password", out, sizeof out));
    const std::string hash = out;
    ASSERT_EQ(hash.size(), 34u) << hash;
    ASSERT_EQ(hash.substr(0, 3), "$1$");
    ASSERT_EQ(hash[11], '$');
    ASSERT_TRUE(inAlphabet(hash.substr(3, 8) + hash.substr(12))) << hash;
    // Each fresh hash is what the scheme makes with the salt it shows.
    if (i < 3) {
      EXPECT_EQ(hash, openssl("same password", hash.substr(3, 8)));
    }
    hashes.insert(hash);
    saltChars.insert(hash.begin() + 3, hash.begin() + 11);
  }
  EXPECT_EQ(hashes.size(), 100u);
  // 800 characters drawn from 64: a salt that used only a few bits would
  // show far fewer.
  EXPECT_GE(saltChars.size(), 60u);
}

TEST(Md5Crypt, PasswordIsCheckedThroughItsStoredHash) {
  char stored[kMd5CryptMaxSize];
  ASSERT_QM_OK(makeSalt(nullptr, "correct horse", stored, sizeof stored));
  char again[kMd5CryptMaxSize];
  ASSERT_QM_OK(makeSalt(stored, "correct horse", again, sizeof again));
  EXPECT_STREQ(again, stored);

  EXPECT_TRUE(md5CryptMatches("correct horse", stored));
  const std::string s = stored;
  const struct {
    const char* what;
    std::string password, stored;
  } refused[] = {
      {"other password", "correct horsf", s},
      {"prefix of it", "correct hors", s},
      {"empty password", "", s},
      {"stored hash cut", "correct horse", s.substr(0, 33)},
      {"stored hash extended", "correct horse", s + "x"},
      {"salt only", "correct horse", s.substr(0, 12)},
      {"empty stored hash", "correct horse", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(md5CryptMatches(r.password.c_str(), r.stored.c_str()));
  }
  EXPECT_FALSE(md5CryptMatches(nullptr, stored));
  EXPECT_FALSE(md5CryptMatches("correct horse", nullptr));
  // An empty password has a hash of its own and is checked like any other.
  ASSERT_QM_OK(makeSalt(nullptr, "", stored, sizeof stored));
  EXPECT_TRUE(md5CryptMatches("", stored));
  EXPECT_FALSE(md5CryptMatches(" ", stored));
}

TEST(Md5Crypt, BufferAndArgumentErrors) {
  // A hash with an 8-character salt needs 35 bytes, with "ab" 29.
  char out[64];
  memset(out, '#', sizeof out);
  EXPECT_EQ(makeSalt(nullptr, "pw", out, 34), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(makeSalt("$1$ab$whatever", "pw", out, 28), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(md5Crypt("pw", "abcdefgh", out, 34), nullptr);
  EXPECT_EQ(md5Crypt("pw", "ab", out, 28), nullptr);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#')) << "out was written";

  ASSERT_QM_OK(makeSalt(nullptr, "pw", out, 35));
  EXPECT_EQ(strlen(out), 34u);
  ASSERT_QM_OK(makeSalt("$1$ab$whatever", "pw", out, 29));
  EXPECT_STREQ(out, openssl("pw", "ab").c_str());
  EXPECT_EQ(md5Crypt("pw", "ab", out, 29), out);

  EXPECT_EQ(makeSalt(nullptr, nullptr, out, sizeof out), ZOXQM_INVALID_ARG);
  EXPECT_EQ(makeSalt(nullptr, "pw", nullptr, sizeof out), ZOXQM_INVALID_ARG);
  EXPECT_EQ(md5Crypt(nullptr, "ab", out, sizeof out), nullptr);
  EXPECT_EQ(md5Crypt("pw", nullptr, out, sizeof out), nullptr);
  EXPECT_EQ(md5Crypt("pw", "ab", nullptr, sizeof out), nullptr);
}

}  // namespace
