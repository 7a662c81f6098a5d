// ctest-labels: unit concurrency
// The guard's decisions as tables (redirects, the peer rule, "host"
// headers, the origin rule), the log-in state on a test clock against the
// real administrator table, the user-name check, the error description's
// format and the page table per build.
#include "qmd/admin/admin_access.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_security_pages.h"
#include "qmd/admin/admin_user_error.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/process/options.h"
#include "zoxqm/library.h"

namespace {

zoxqm_ipaddr32 ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return a.s_addr;
}

using K = AdminPageKind;
using R = AdminRedirect;

TEST(AdminGuard, RedirectTable) {
  struct Case {
    bool admins, httpOnly, httpsOnly;
    K kind;
    bool ssl, post;
    R want;
  } cases[] = {
      // Builds with administrators, both listeners.
      {true, false, false, K::kStatus, false, false, R::kNone},
      {true, false, false, K::kStatus, true, false, R::kToHttp},
      {true, false, false, K::kStatus, true, true, R::kToHttp},
      {true, false, false, K::kConfiguration, false, false, R::kToHttps},
      {true, false, false, K::kConfiguration, false, true, R::kServerError},
      {true, false, false, K::kConfiguration, true, false, R::kNone},
      {true, false, false, K::kConfiguration, true, true, R::kNone},
      // Status pages behind the log-in go to HTTPS like configuration pages.
      {true, false, false, K::kStatusLogin, false, false, R::kToHttps},
      {true, false, false, K::kStatusLogin, true, false, R::kNone},
      {true, false, false, K::kStatusLogin, false, true, R::kServerError},
      // -http-only: nothing is redirected.
      {true, true, false, K::kConfiguration, false, false, R::kNone},
      {true, true, false, K::kConfiguration, false, true, R::kNone},
      {true, true, false, K::kStatusLogin, false, false, R::kNone},
      {true, true, false, K::kStatus, false, false, R::kNone},
      // -https-only: status pages stay on HTTPS.
      {true, false, true, K::kStatus, true, false, R::kNone},
      {true, false, true, K::kConfiguration, true, true, R::kNone},
      // Builds without administrators have no HTTPS.
      {false, true, false, K::kConfiguration, false, false, R::kNone},
      {false, true, false, K::kConfiguration, false, true, R::kNone},
      {false, true, false, K::kStatus, false, false, R::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "admins " << c.admins << " http-only " << c.httpOnly << " https-only "
                 << c.httpsOnly << " kind " << static_cast<int>(c.kind) << " ssl " << c.ssl
                 << " post " << c.post);
    AdminGuardRules rules;
    rules.administratorsInBuild = c.admins;
    rules.httpOnly = c.httpOnly;
    rules.httpsOnly = c.httpsOnly;
    EXPECT_EQ(adminRedirectFor(rules, c.kind, c.ssl, c.post), c.want);
  }
}

TEST(AdminGuard, PeerRuleTable) {
  const char* kNoAdmin =
      "No administrator is set: configuration is accepted from this host only until one is "
      "added.";
  struct Case {
    bool inBuild, exist, httpOnly;
    const char* peer;
    bool hostOk;
    const char* want;  // the start of the refusal, NULL: through
  } cases[] = {
      // No administrator set: this host only, and it must be named.
      {true, false, false, "127.0.0.1", true, nullptr},
      {true, false, false, "127.8.9.10", true, nullptr},
      {true, false, false, "10.0.0.2", true, kNoAdmin},
      {true, false, false, "128.0.0.1", true, kNoAdmin},
      {true, false, false, "127.0.0.1", false, "The request does not name this host"},
      // Administrators and HTTPS: anyone may try the log-in.
      {true, true, false, "10.0.0.2", false, nullptr},
      {true, true, false, "127.0.0.1", false, nullptr},
      // Administrators without HTTPS: this host only, the log-in asked.
      {true, true, true, "10.0.0.2", true, "Without HTTPS"},
      {true, true, true, "127.0.0.1", false, nullptr},
      // Builds without administrators: this host, named, only.
      {false, false, true, "127.0.0.1", true, nullptr},
      {false, false, true, "10.0.0.2", true, "This daemon has no administrators"},
      {false, false, true, "127.0.0.1", false, "The request does not name this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "build " << c.inBuild << " exist " << c.exist << " http-only " << c.httpOnly
                 << " peer " << c.peer << " host ok " << c.hostOk);
    AdminGuardRules rules;
    rules.administratorsInBuild = c.inBuild;
    rules.httpOnly = c.httpOnly;
    const char* got = adminPeerRefusal(rules, c.exist, ip(c.peer), c.hostOk);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got).rfind(c.want, 0), 0u) << got;
    }
  }
}

TEST(AdminGuard, HostHeaders) {
  const char* announced[] = {"daemonhost.example", ""};
  struct Case {
    const char* host;
    bool ours;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:7580", true},
      {"127.1.2.3:80", true},
      {"localhost", true},
      {"LocalHost:7580", true},
      {"[::1]:7580", true},
      {"daemonhost.example", true},
      {"DaemonHost.example:443", true},
      {"attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"10.0.0.1:7580", false},
      {"", false},
      {"[::1", false},
      {"localhost.attacker.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(adminHostIsThisHost(c.host, announced, 2), c.ours);
  }
  EXPECT_FALSE(adminHostIsThisHost(nullptr, announced, 2));

  // What the redirect puts into its URL.
  for (const char* ok : {"a", "127.0.0.1:7580", "[::1]:80", "host-1.example"})
    EXPECT_TRUE(adminHostHeaderUsable(ok)) << ok;
  const std::string longest(63, 'h'), tooLong(64, 'h');
  EXPECT_TRUE(adminHostHeaderUsable(longest.c_str()));
  for (const char* bad : {"", "a\"b", "<script>", "a b", "host/x", "a'b", tooLong.c_str()})
    EXPECT_FALSE(adminHostHeaderUsable(bad)) << bad;
  EXPECT_FALSE(adminHostHeaderUsable(nullptr));
}

// The redirect and the document name the daemon as the client did: the
// host of its header with the port of the wanted scheme.
TEST(AdminGuard, BaseUrlFromTheHostHeader) {
  struct Case {
    const char* host;
    bool requestHttps, wantHttps;
    const char* want;
  } cases[] = {
      {"10.222.7.1:7580", false, true, "https://10.222.7.1:40001/"},
      {"10.222.7.1", false, true, "https://10.222.7.1:40001/"},
      {"daemonhost:7580", false, true, "https://daemonhost:40001/"},
      {"[fe80::1]:7580", false, true, "https://[fe80::1]:40001/"},
      {"10.222.7.1:40001", true, true, "https://10.222.7.1:40001/"},
      {"10.222.7.1:40001", true, false, "http://10.222.7.1:7580/"},
      {"a b", false, true, ""},
      {"<x>", true, true, ""},
      {"[fe80::1", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(adminBaseUrl(c.host, c.requestHttps, c.wantHttps, 7580, 40001), c.want);
  }
  EXPECT_EQ(adminBaseUrl(nullptr, false, true, 7580, 40001), "");
  // No HTTPS port: nowhere to send a request that came by HTTP.
  EXPECT_EQ(adminBaseUrl("10.222.7.1:7580", false, true, 7580, 0), "");
}

TEST(AdminGuard, OriginTable) {
  const char* urls[] = {"http://daemonhost:7580/", "https://daemonhost:40001/"};
  struct Case {
    const char* origin;
    const char* referer;
    const char* scheme;
    bool allowed;
  } cases[] = {
      {nullptr, nullptr, "https", true},  // curl, scripts
      {"https://127.0.0.1:40001", nullptr, "https", true},
      {"https://daemonhost:40001", nullptr, "http", true},  // an announced URL
      {"http://daemonhost:7580", nullptr, "https", true},
      {nullptr, "https://127.0.0.1:40001/daemon_parameters", "https", true},
      {nullptr, "https://127.0.0.1:40001", "https", true},
      {"https://attacker.example", nullptr, "https", false},
      {"null", nullptr, "https", false},
      {"https://127.0.0.1:40002", nullptr, "https", false},  // same host, other port
      {"http://127.0.0.1:40001", nullptr, "https", false},   // http against https
      {nullptr, "https://attacker.example/x?https://127.0.0.1:40001", "https", false},
      {nullptr, "https://127.0.0.1:40001.attacker.example/", "https", false},
      {nullptr, "not a url", "https", false},
      // "origin" wins over "referer".
      {"https://attacker.example", "https://127.0.0.1:40001/", "https", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.origin ? c.origin : "-") << " "
                                      << (c.referer ? c.referer : "-") << " " << c.scheme);
    EXPECT_EQ(adminOriginAllowed(c.origin, c.referer, c.scheme, "127.0.0.1:40001", urls, 2),
              c.allowed);
  }
}

TEST(AdminUserName, CheckTexts) {
  const char* kChars = "User field can only contain letters, digits, '.', '-', '_' or spaces.";
  struct Case {
    const char* user;
    const char* want;
  } cases[] = {
      {"ops", nullptr},
      {"Ops team-1.a_b", nullptr},
      {"sixteen-chars-ok", nullptr},
      {"", "User field can not be empty."},
      {"seventeen-chars-x", "User field can not be longer than 16 characters."},
      {"ops!", kChars},
      {"a:b", kChars},
      {"<script>", kChars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const char* got = adminUserNameProblem(c.user);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
}

TEST(AdminErrorDescription, SentenceBreakBoldNamesAndCut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"One. Two. Three", "One.<br> Two. Three"},
      {"User 'ops' is here", "User '<b>ops'</b> is here"},
      {"User &#39;ops&#39; is here. Again", "User &#39;<b>ops&#39;</b> is here.<br> Again"},
      {"no stop", "no stop"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[kAdminErrorDescriptionSize];
    formatErrorDescription(c.in, out);
    EXPECT_STREQ(out, c.out);
  }
  // A long text stops with fewer than 7 bytes left; apostrophes near the
  // end never leave a tag cut in half.
  for (const char fill : {'x', '\''}) {
    const std::string longText(2000, fill);
    char out[kAdminErrorDescriptionSize];
    formatErrorDescription(longText.c_str(), out);
    const size_t n = strlen(out);
    EXPECT_LT(n, kAdminErrorDescriptionSize);
    EXPECT_GE(n, kAdminErrorDescriptionSize - 12);
    if (fill == '\'') {
      const std::string s(out);
      EXPECT_EQ(s.back(), '>');
    }
  }
}

// A long message escaped for the page, with blanks, ampersands, '<' and
// '$' at every offset near the cut: every '&' left starts a whole entity.
TEST(AdminErrorDescription, CutNeverBreaksAnEntity) {
  for (const char* unit : {"a b", "a  &", "<$ x"}) {
    for (size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(std::string(unit) + " shift " + std::to_string(shift));
      std::string raw(shift, 'x');
      while (raw.size() < 1200) raw += unit;
      char* escaped = httpHtmlEscapeForPage(raw.c_str(), kHtmlBlankNbsp);
      ASSERT_NE(escaped, nullptr);
      char out[kAdminErrorDescriptionSize];
      formatErrorDescription(escaped, out);
      free(escaped);
      const std::string s(out);
      EXPECT_GE(s.size(), kAdminErrorDescriptionSize - 12);
      for (size_t at = s.find('&'); at != std::string::npos; at = s.find('&', at + 1)) {
        const size_t end = s.find(';', at);
        ASSERT_NE(end, std::string::npos) << s.substr(at);
        const std::string entity = s.substr(at, end - at + 1);
        EXPECT_TRUE(entity == "&nbsp;" || entity == "&amp;" || entity == "&lt;" ||
                    entity == "&#36;")
            << entity;
      }
    }
  }
}

TEST(AdminPageTable, PagesPerBuild) {
  AdminDaemonInfo qmd;
  AdminDaemonInfo qmrd;
  qmrd.routing = qmrd.administrators = qmrd.ssl = true;
  AdminDaemonInfo qmsd;
  qmsd.secure = qmsd.administrators = qmsd.ssl = true;
  AdminDaemonInfo qmsrd = qmsd;
  qmsrd.routing = true;
  std::vector<std::string> fixed = {"images.zoxqm_img", "stylesheet.css", "_error.404",
                                    "index.html"};
  // The status pages are in every build.
  for (const char* p :
       {"services", "service_detail", "group_detail", "hosts", "clients", "client_detail", "subs",
        "subjectmaps", "portmap", "subjectmap_detail", "current_log", "copyright"})
    fixed.push_back(p);
  std::vector<std::string> withLogin = fixed;
  for (const char* p : {"daemon_parameters", "security-configure", "logout"})
    withLogin.push_back(p);
  // The maintenance pages in every build, the logging form in the routing
  // builds.
  const std::vector<std::string> maintenance = {"dump_pools", "profiling", "set_profiling"};
  auto with = [](std::vector<std::string> pages, const std::vector<std::string>& more) {
    pages.insert(pages.end(), more.begin(), more.end());
    return pages;
  };
  EXPECT_EQ(adminPageNames(qmd), with(fixed, maintenance));
  EXPECT_EQ(adminPageNames(qmrd), with(with(withLogin, maintenance), {"set_logging"}));
  EXPECT_EQ(adminPageNames(qmsd), with(withLogin, maintenance));
  EXPECT_EQ(adminPageNames(qmsrd), with(with(withLogin, maintenance), {"set_logging"}));
}

// The log-in state against the real administrator table (no store).
class AdminLoginTest : public ::testing::Test {
 protected:
  static time_t clock() { return sNow; }
  void SetUp() override {
    ASSERT_QM_OK(zoxqm_Open());
    resetDaemonOptions();
    resetAdminUsers();
    adminForgetLogin();
    sNow = 1000000;
    setAdminLoginClock(clock);
  }
  void TearDown() override {
    setAdminLoginClock(nullptr);
    adminForgetLogin();
    resetAdminUsers();
    zoxqm_Close();
  }
  static void add(const char* user, const char* password) {
    const std::string clear = std::string(user) + ":" + password;
    char token[128];
    ASSERT_QM_OK(httpBase64Encode(clear.c_str(), token, sizeof token));
    char err[256];
    ASSERT_QM_OK(addAdminUser(user, token, err, sizeof err));
  }
  static std::string basic(const std::string& clear) {
    char token[256];
    EXPECT_QM_OK(httpBase64Encode(clear.c_str(), token, sizeof token));
    return std::string("Basic ") + token;
  }
  static AdminLoginResult login(const std::string& header, std::string* other = nullptr) {
    char who[64] = {};
    const AdminLoginResult r = adminLogin(header.c_str(), ip("10.1.2.3"), who, sizeof who);
    if (other != nullptr) *other = who;
    return r;
  }
  static time_t sNow;
};
time_t AdminLoginTest::sNow = 0;

TEST_F(AdminLoginTest, OneAdministratorAtATime) {
  add("alice", "pw-a");
  add("bob", "pw-b");
  LogCapture log;
  EXPECT_EQ(login(basic("alice:pw-a")), AdminLoginResult::kAccepted);
  EXPECT_STREQ(adminLoggedIn(), "alice");
  sNow += 300;
  EXPECT_EQ(login(basic("alice:pw-a")), AdminLoginResult::kAccepted);  // refreshes
  sNow += 600;
  std::string other;
  EXPECT_EQ(login(basic("bob:pw-b"), &other), AdminLoginResult::kOtherLoggedIn);
  EXPECT_EQ(other, "alice");
  sNow += 1;
  EXPECT_EQ(login(basic("bob:pw-b")), AdminLoginResult::kAccepted);
  EXPECT_STREQ(adminLoggedIn(), "bob");
  const std::string text = log.text();
  const size_t out = text.find("User [alice] logged out.");
  const size_t in = text.find("User [bob] logged in.");
  ASSERT_NE(out, std::string::npos) << text;
  ASSERT_NE(in, std::string::npos) << text;
  EXPECT_LT(out, in);
  adminLogout();
  EXPECT_EQ(adminLoggedIn(), nullptr);
  EXPECT_TRUE(log.contains("User [bob] logged out."));
  // Nobody logged in: alice at once.
  EXPECT_EQ(login(basic("alice:pw-a")), AdminLoginResult::kAccepted);
}

TEST_F(AdminLoginTest, BadHeadersAskAgainAndLeaveNoSecretInTheLog) {
  add("alice", "pw-a");
  LogCapture log;
  const std::string good = basic("alice:pw-a");
  const std::string token = good.substr(6);
  const std::string cases[] = {
      "Basic",                           // no blank
      "Bearer " + token,                 // another scheme
      "Basic !!!!",                      // not Base64
      "Basic " + token.substr(1),        // length not a multiple of 4
      basic("alicepw-a"),                // no ':'
      basic("alice:wrong"),              // wrong password
      basic("mallory:pw-a"),             // unknown name
      basic("alice:pw-a\n"),             // not the same text
      "Basic YWxpY2UAOnB3LWE=",          // a NUL inside
      "Basic " + std::string(600, 'A'),  // longer than any credential
  };
  for (const std::string& h : cases) {
    SCOPED_TRACE(h);
    EXPECT_EQ(login(h), AdminLoginResult::kAskAgain);
  }
  EXPECT_EQ(adminLoggedIn(), nullptr);
  // No header: asked without counting as a failure.
  EXPECT_EQ(adminLogin(nullptr, ip("10.1.2.3"), nullptr, 0), AdminLoginResult::kAskAgain);
  const std::string text = log.text();
  EXPECT_NE(text.find("Failed administrator log-in from 10.1.2.3."), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-a"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // At most one line a minute per address.
  EXPECT_EQ(log.count("Failed administrator log-in"), 1u) << text;
  EXPECT_EQ(login(good), AdminLoginResult::kAccepted);
  // The scheme's name in any case.
  adminForgetLogin();
  EXPECT_EQ(login("basic " + token), AdminLoginResult::kAccepted);
}

TEST_F(AdminLoginTest, StoredNameWithColonStillLogsIn) {
  // Names with ':' may come from older stores; a name that is a prefix of
  // another up to its ':' must not shadow it.
  add("a:b", "c");
  add("a", "x");
  EXPECT_EQ(login(basic("a:b:c")), AdminLoginResult::kAccepted);
  EXPECT_STREQ(adminLoggedIn(), "a:b");
  adminForgetLogin();
  EXPECT_EQ(login(basic("a:x")), AdminLoginResult::kAccepted);
  EXPECT_STREQ(adminLoggedIn(), "a");
}

TEST_F(AdminLoginTest, UnknownNameAndWrongPasswordCostTheSame) {
  add("alice", "pw-a");
  // Texts of one length (the hash's cost grows with the text), and of a
  // length where the cost of the hash steps up with the salt's length: a
  // refusal of an unknown name must hash exactly as a real check does.
  const std::string unknown = basic("mallory:pw1");
  const std::string wrong = basic("alice:wrong");
  // The work a try costs is the CPU time of this thread: time spent
  // waiting for a core on a loaded machine does not count.
  auto cpuMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  auto time = [&](const std::string& h) {
    const double start = cpuMs();
    EXPECT_EQ(login(h), AdminLoginResult::kAskAgain);
    return cpuMs() - start;
  };
  // Tries in turn; the medians compared loosely: a path that hashed less
  // (or not at all) is far outside, noise is not.
  constexpr int kTries = 41;
  std::vector<double> u, w;
  for (int i = 0; i < kTries; ++i) {
    if (i % 2 == 0) {
      u.push_back(time(unknown));
      w.push_back(time(wrong));
    } else {
      w.push_back(time(wrong));
      u.push_back(time(unknown));
    }
  }
  std::sort(u.begin(), u.end());
  std::sort(w.begin(), w.end());
  const double ratio = u[kTries / 2] / w[kTries / 2];
  RecordProperty("unknown_ms", std::to_string(u[kTries / 2]));
  RecordProperty("wrong_ms", std::to_string(w[kTries / 2]));
  printf("log-in check, median CPU time: unknown name %.3f ms, wrong password %.3f ms (%.2f)\n",
         u[kTries / 2], w[kTries / 2], ratio);
  EXPECT_GT(ratio, 0.75);
  EXPECT_LT(ratio, 1.33);
}

// Accepted credentials are remembered for a while by their keyed digest:
// the slow hash runs once (the hook counts the hashes that ran), until the
// time is over or anything about the administrators changes.
class VerifiedLoginTest : public AdminLoginTest {
 protected:
  static double verifiedClock() { return sSeconds; }
  static void countHash() {
    ++sHashes;
    if (sDuringHash != nullptr) {
      void (*once)() = sDuringHash;
      sDuringHash = nullptr;
      once();
    }
  }
  void SetUp() override {
    AdminLoginTest::SetUp();
    sSeconds = 5000, sHashes = 0, sDuringHash = nullptr;
    setVerifiedLoginClock(verifiedClock);
    setAdminLoginHashHook(countHash);
  }
  void TearDown() override {
    setAdminLoginHashHook(nullptr);
    setVerifiedLoginClock(nullptr);
    AdminLoginTest::TearDown();
  }
  static double sSeconds;
  static int sHashes;
  static void (*sDuringHash)();
};
double VerifiedLoginTest::sSeconds = 0;
int VerifiedLoginTest::sHashes = 0;
void (*VerifiedLoginTest::sDuringHash)() = nullptr;

TEST_F(VerifiedLoginTest, HashedOnceUntilTheTimeIsOver) {
  add("alice", "pw-a");
  const std::string good = basic("alice:pw-a");
  EXPECT_EQ(login(good), AdminLoginResult::kAccepted);
  EXPECT_EQ(sHashes, 1);
  EXPECT_EQ(verifiedAdminLogins(), 1u);
  sSeconds += kVerifiedLoginSeconds - 1;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(good), AdminLoginResult::kAccepted);
  EXPECT_EQ(sHashes, 1) << "taken from the remembered check";
  EXPECT_STREQ(adminLoggedIn(), "alice");
  // Other texts of the same administrator are checked in full, and a
  // refused one is never remembered.
  for (const char* text : {"alice:pw-b", "alice:pw-a ", "alice:pw-", "alice:pw-aa"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(login(basic(text)), AdminLoginResult::kAskAgain);
  }
  EXPECT_EQ(sHashes, 5);
  EXPECT_EQ(verifiedAdminLogins(), 1u);
  // The time counts from the check, not from the last use.
  sSeconds += 1;
  EXPECT_EQ(verifiedAdminLogins(), 0u);
  EXPECT_EQ(login(good), AdminLoginResult::kAccepted);
  EXPECT_EQ(sHashes, 6);
}

// Each change forgets what was verified: the next request of the same
// administrator is hashed again, and one whose password changed is refused
// at once.
TEST_F(VerifiedLoginTest, ForgottenOnEveryChange) {
  struct Case {
    const char* what;
    void (*change)();
    AdminLoginResult after;
  } cases[] = {
      {"password changed",
       [] {
         char err[256];
         const std::string token = basic("alice:pw-new").substr(6);
         ASSERT_QM_OK(setAdminPassword("alice", token.c_str(), err, sizeof err));
       },
       AdminLoginResult::kAskAgain},
      {"another administrator added", [] { add("carol", "pw-c"); }, AdminLoginResult::kAccepted},
      {"another administrator deleted",
       [] {
         char err[256];
         ASSERT_QM_OK(deleteAdminUser("bob", err, sizeof err));
       },
       AdminLoginResult::kAccepted},
      {"log-out", [] { adminLogout(); }, AdminLoginResult::kAccepted},
      {"log-in forgotten", [] { adminForgetLogin(); }, AdminLoginResult::kAccepted},
      {"table emptied", [] { resetAdminUsers(); }, AdminLoginResult::kAskAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetAdminUsers();
    adminForgetLogin();
    add("alice", "pw-a");
    add("bob", "pw-b");
    const std::string good = basic("alice:pw-a");
    ASSERT_EQ(login(good), AdminLoginResult::kAccepted);
    ASSERT_EQ(verifiedAdminLogins(), 1u);
    c.change();
    EXPECT_EQ(verifiedAdminLogins(), 0u);
    const int before = sHashes;
    EXPECT_EQ(login(good), c.after);
    EXPECT_EQ(sHashes, before + 1);
  }
}

// A password changed while a check's slow hash runs: that check answers
// for the table it read, but is not remembered, so the old password is
// refused from then on.
TEST_F(VerifiedLoginTest, ChangeDuringTheHashIsNotUndone) {
  add("alice", "pw-a");
  sDuringHash = [] {
    char err[256];
    const std::string token = basic("alice:pw-new").substr(6);
    ASSERT_QM_OK(setAdminPassword("alice", token.c_str(), err, sizeof err));
  };
  char user[64] = {};
  EXPECT_QM_OK(findAdminLogin(user, sizeof user, "alice:pw-a"));
  EXPECT_EQ(verifiedAdminLogins(), 0u);
  EXPECT_EQ(findAdminLogin(user, sizeof user, "alice:pw-a"), ZOXQM_NOT_PERMITTED);
  EXPECT_QM_OK(findAdminLogin(user, sizeof user, "alice:pw-new"));
  EXPECT_STREQ(user, "alice");
}

// The table of remembered checks is bounded; the one that expires first
// makes room, and every remembered one gives its own administrator.
TEST_F(VerifiedLoginTest, BoundedTable) {
  constexpr int kAdmins = static_cast<int>(kVerifiedLogins) + 3;
  static_assert(kAdmins <= static_cast<int>(kMaxAdminUsers));
  for (int i = 0; i < kAdmins; ++i) {
    const std::string name = "admin" + std::to_string(i);
    add(name.c_str(), ("pw-" + name).c_str());
  }
  char user[64];
  for (int i = 0; i < kAdmins; ++i) {
    sSeconds += 1;
    const std::string name = "admin" + std::to_string(i);
    ASSERT_QM_OK(findAdminLogin(user, sizeof user, (name + ":pw-" + name).c_str()));
  }
  EXPECT_EQ(verifiedAdminLogins(), kVerifiedLogins);
  const int before = sHashes;
  for (int i = kAdmins - static_cast<int>(kVerifiedLogins); i < kAdmins; ++i) {
    const std::string name = "admin" + std::to_string(i);
    ASSERT_QM_OK(findAdminLogin(user, sizeof user, (name + ":pw-" + name).c_str()));
    EXPECT_EQ(std::string(user), name);
  }
  EXPECT_EQ(sHashes, before) << "the newest checks are the ones kept";
  ASSERT_QM_OK(findAdminLogin(user, sizeof user, "admin0:pw-admin0"));
  EXPECT_EQ(sHashes, before + 1);
}

}  // namespace
