// ctest-labels: integration
// ctest-timeout: 300
//
// The cache's administration pages for real: a qmd from the build, a
// qmcache with an HTTP and an HTTPS listener, curl as the browser, and
// qm_probe as a publisher of hostile values.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmcache/cache_process.hpp"
#include "qmd_fixture.hpp"
#include "test_ports.hpp"

namespace {

using cachetest::Cache;
using cachetest::configure;
using qmtest::Probe;
using qmtest::QmdDaemon;

// Holds what one curl run left behind. ok says only that curl itself exited with 0: no option
// makes curl fail on an HTTP error, so a 401 or 404 page still arrives with ok true and has to be
// judged by headers or body.
struct Answer {
  std::string headers;
  std::string body;
  bool ok = false;
};

// Each test starts its own cache through startCache, because the subjects and options differ,
// while SetUp provides the daemon and the two ports. Stopping and starting cache_ again keeps the
// same store, ports and options, which the restart checks rely on.
class CachePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    httpPort_ = qmtest::freeTcpPort();
    httpsPort_ = qmtest::freeTcpPort();
  }
  void TearDown() override {
    // A test that fails before startCache has built the cache leaves cache_ null, and TearDown
    // runs even then.
    if (cache_) cache_->stop(SIGTERM);
  }
  std::string path(const std::string& name) const { return qmd_.dir() / name; }
  std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(qmd_.port()); }

  // A cache on a store holding `lines` (and the connection), with both
  // listeners on loopback.
  void startCache(const std::string& lines, std::vector<std::string> more = {}) {
    const std::string store = path("pages.store");
    // The params line is appended directly, so a non-empty lines argument has to end with a
    // newline. An empty one gives a store with the connection alone and no subject.
    std::string all = lines;
    all += "params service=7600 network=127.0.0.1 daemon=" + daemon();
    ASSERT_NE(configure(store, all).find("0 "), std::string::npos);
    std::vector<std::string> args = {"-http", "127.0.0.1:" + std::to_string(httpPort_), "-https",
                                     "127.0.0.1:" + std::to_string(httpsPort_)};
    // Extra options such as -idle follow the listener options and are kept by the Cache object for
    // later starts too.
    args.insert(args.end(), more.begin(), more.end());
    cache_ = std::make_unique<Cache>(store, path("pages.log"), args);
    cache_->start();
    // This assertion only leaves the helper, not the test, which is why callers wrap startCache in
    // ASSERT_NO_FATAL_FAILURE. It waits for the HTTP listener alone; a test that needs the cache
    // in its running state waits for "qmcache running" itself.
    ASSERT_TRUE(cache_->waitForLog("Http interface - ")) << cache_->log();
  }

  // curl of `page` over HTTPS (`secure`) or HTTP with `more` options.
  Answer fetch(bool secure, const std::string& page, std::vector<std::string> more = {}) {
    qmtest::SharedTestDir dir;
    // The -k option skips the certificate check, so the test needs no trusted issuer for the
    // cache's certificate. The --path-as-is option keeps curl from tidying dot segments in the
    // path. Headers and body go to separate files, so a search in one can't match text of the
    // other.
    std::vector<std::string> argv = {"curl", "-sS",       "-k", "--max-time", "60", "--path-as-is",
                                     "-D",   dir / "hdr", "-o", dir / "body"};
    // The options decide the method: with a data option curl sends a POST, without one a GET.
    // Several cases fetch the same page both ways and expect different answers.
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(std::string(secure ? "https" : "http") +
                   "://127.0.0.1:" + std::to_string(secure ? httpsPort_ : httpPort_) + "/" + page);
    // Curl's own limit of 60 seconds is below the 90 given here, so a hanging request normally
    // ends as a curl error and shows up as ok being false.
    const auto r = qmtest::runProgram(argv, 90);
    Answer a;
    a.ok = r.exitedWith(0);
    a.headers = qmtest::readWholeFile(dir / "hdr");
    a.body = qmtest::readWholeFile(dir / "body");
    return a;
  }
  Answer post(const std::string& page, const std::string& data,
              std::vector<std::string> more = {}) {
    // The vector is a copy, so the caller's options (login_, for example) stay as they were.
    // --data-raw sends the text as it stands, without reading a leading @ as a file name; the
    // caller has to percent-encode the values.
    more.push_back("--data-raw");
    more.push_back(data);
    return fetch(true, page, more);
  }
  // Reads the status page over HTTP, which needs no log-in, so it also works once an administrator
  // is stored. "?" stands for neither state, which makes a comparison with "running" or "idle"
  // fail instead of matching by accident.
  std::string mainPageState() {
    const Answer a = fetch(false, "index.html");
    if (a.body.find("<b>State</b></td><td>running") != std::string::npos) return "running";
    if (a.body.find(">idle<br>") != std::string::npos) return "idle";
    return "?";
  }
  std::string redirectTo(bool secure, const std::string& page) const {
    return "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" +
           std::string(secure ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(secure ? httpsPort_ : httpPort_) + "/" + page +
           "\"></HEAD></HTML>";
  }
  // Posts without a credential, so it works only while no administrator is stored. After it,
  // requests to the configuration and action pages need "admin:s3cret".
  void setAdministrator() {
    const Answer a = post("security-configure", "user=admin&pass1=s3cret&pass2=s3cret&type=Add");
    ASSERT_NE(a.body.find("Security Information Updated!"), std::string::npos) << a.body;
  }

  // Declared before cache_, so it is destroyed after it: the daemon outlives the cache that
  // connects to it.
  QmdDaemon qmd_;
  int httpPort_ = 0, httpsPort_ = 0;
  std::unique_ptr<Cache> cache_;
};

// Searched for in the raw response headers, so spelling, quotes and realm all have to match
// exactly.
constexpr char kDemand[] = "WWW-Authenticate: Basic realm=\"Current Value Cache Administration\"";

// Where each page is served, what a wrong scheme or a foreign origin gets,
// and that nothing changes on the way.
TEST_F(CachePagesTest, RedirectsAndAccessWithoutAnAdministrator) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n"));
  // The table and the checks after it expect the state "running", so the test must not begin while
  // the cache is still starting.
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  // One of the two expectations applies to each row. bodyHas may be nullptr only where exactBody
  // is set, because the loop hands it to find() otherwise.
  struct Case {
    const char* what;
    bool secure;
    const char* page;
    std::vector<std::string> curl;
    std::string exactBody;  // when not empty
    const char* bodyHas;    // when exactBody is empty
  };
  // The method matters as much as the scheme. "services" over HTTP is redirected for a GET, but
  // the same page with posted data gets "Not Found". "change_state" by GET over HTTPS shows the
  // state without switching it. The two foreign-site rows differ in the header that gives the
  // origin away: Origin in one, Referer in the other.
  const Case cases[] = {
      {"status page on HTTP", false, "index.html", {}, "", "<b>Mode</b></td><td>store"},
      {"status page over HTTPS goes to HTTP",
       true,
       "index.html",
       {},
       redirectTo(false, "index.html"),
       nullptr},
      {"configuration page over HTTP goes to HTTPS",
       false,
       "services",
       {},
       redirectTo(true, "services"),
       nullptr},
      {"its session arguments follow",
       false,
       "sendmsg?prices.x",
       {},
       redirectTo(true, "sendmsg?prices.x"),
       nullptr},
      {"a form posted over HTTP",
       false,
       "services",
       {"--data-raw", "Service=1"},
       "",
       "Error 404: File Not Found"},
      {"an action over HTTP",
       false,
       "change_state",
       {"--data-raw", "request_type=x"},
       "",
       "Error 404: File Not Found"},
      {"an action asked for by GET shows the state",
       true,
       "change_state",
       {},
       "",
       "The cache is <b>running</b>"},
      {"a post from another site",
       true,
       "change_state",
       {"--data-raw", "request_type=x", "-H", "Origin: http://evil.example"},
       "",
       "Request refused: it came from another site."},
      {"a post whose referer is another site",
       true,
       "change_services",
       {"--data-raw", "Service=9", "-H", "Referer: http://evil.example/x"},
       "",
       "Request refused: it came from another site."},
      {"an unknown page", false, "nothing-here", {}, "", "Error 404: File Not Found"},
  };
  for (const Case& c : cases) {
    const Answer a = fetch(c.secure, c.page, c.curl);
    ASSERT_TRUE(a.ok) << c.what;
    // Redirects are compared as a whole body, so extra page content next to the redirect would
    // fail; other pages are only searched for a typical piece of text.
    if (!c.exactBody.empty())
      EXPECT_EQ(a.body, c.exactBody) << c.what;
    else
      EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << c.what << "\n" << a.body;
  }
  // None of them changed the state or the service.
  EXPECT_EQ(mainPageState(), "running");
  // The state alone could hide a change to idle and back; the log would still show it.
  EXPECT_EQ(cache_->log().find("qmcache idle"), std::string::npos) << cache_->log();
  EXPECT_NE(fetch(true, "services").body.find("name=Service size=40 value=\"7600\""),
            std::string::npos);
}

// Once an administrator is stored, every configuration and action page
// asks for the Basic log-in, and only the stored credential passes.
TEST_F(CachePagesTest, BasicLogInOnceAnAdministratorIsStored) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n"));
  ASSERT_NO_FATAL_FAILURE(setAdministrator());
  const std::string good = "Authorization: Basic YWRtaW46czNjcmV0";  // admin:s3cret
  struct Case {
    const char* what;
    std::vector<std::string> curl;
    bool passes;
  };
  // One credential is sent both as a raw header and by -u, to show that the refusals come from the
  // credential and not from the way it is sent. Curl splits -u at the first colon, so
  // "admin:s3:cret" is user admin with password "s3:cret". The 7000 letters A are well-formed
  // Base64: 1750 groups of four decode to 5250 zero bytes, with no colon to split a user from a
  // password.
  const Case cases[] = {
      {"no credential", {}, false},
      {"the right one", {"-H", good}, true},
      {"the right one by -u", {"-u", "admin:s3cret"}, true},
      {"a wrong password", {"-u", "admin:s3cre"}, false},
      {"another user", {"-u", "root:s3cret"}, false},
      {"the name carrying the password's start", {"-u", "admin:s3:cret"}, false},
      {"no blank after the scheme", {"-H", "Authorization: BasicYWRtaW46czNjcmV0"}, false},
      {"another scheme", {"-H", "Authorization: Bearer YWRtaW46czNjcmV0"}, false},
      {"invalid Base64", {"-H", "Authorization: Basic !!!!"}, false},
      {"a stored hash sent back", {"-H", "Authorization: Basic $6$abc"}, false},
      {"8 KiB of credential", {"-H", "Authorization: Basic " + std::string(7000, 'A')}, false},
  };
  // Every row is tried on four pages, one of them with arguments, so a page that forgot the check,
  // or lost it through its query string, would show.
  for (const char* page : {"services", "security", "state", "sendmsg?prices.x"}) {
    for (const Case& c : cases) {
      const Answer a = fetch(true, page, c.curl);
      ASSERT_TRUE(a.ok) << page << ": " << c.what;
      if (c.passes) {
        EXPECT_NE(a.headers.find("200 OK"), std::string::npos) << page << ": " << c.what;
      } else {
        EXPECT_NE(a.headers.find("401"), std::string::npos) << page << ": " << c.what;
        // The 401 has to carry the demand as well: a browser opens its log-in dialog on that
        // header.
        EXPECT_NE(a.headers.find(kDemand), std::string::npos) << page << ": " << c.what;
      }
    }
  }
  // An action without the credential changes nothing; with it, it does.
  EXPECT_NE(post("change_state", "request_type=x").headers.find("401"), std::string::npos);
  // Read between the two posts. The action switches the state, so checking only at the end could
  // not tell which of them had worked.
  EXPECT_EQ(mainPageState(), "running");
  // The same form as the refused one, now with the credential: running becomes idle, and the
  // answer leads back to the state page over HTTPS.
  const Answer changed = post("change_state", "request_type=x", {"-u", "admin:s3cret"});
  EXPECT_EQ(changed.body, redirectTo(true, "state"));
  EXPECT_EQ(mainPageState(), "idle");
  // Status pages stay open; the credential never reaches the log.
  EXPECT_NE(fetch(false, "index.html").headers.find("200 OK"), std::string::npos);
  EXPECT_EQ(cache_->log().find("s3cret"), std::string::npos);
  // The Base64 form is searched for as well, since it gives the password away just as the plain
  // text does.
  EXPECT_EQ(cache_->log().find("YWRtaW46czNjcmV0"), std::string::npos);
}

// The faulty forms have to come first, while no administrator is stored: they are posted without a
// credential, and once a user exists they would be answered with the log-in demand instead of the
// text being tested.
TEST_F(CachePagesTest, SecurityForm) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n"));
  const std::string invalid = "Invalid argument";
  struct Case {
    std::string form;
    std::string text;
  };
  // The overlong names and passwords have 17 characters, one over the limit of 16. %3A is a colon,
  // which Basic log-in uses to separate user and password, so it can't be part of a name. The
  // expected text holds &#39; because the page escapes the quotes of its own messages. The last
  // row leaves pass2 out altogether, which is reported differently from an empty field.
  const Case cases[] = {
      {"user=&pass1=a&pass2=a&type=Add", "User field cannot be empty - "},
      {"user=abcdefghijklmnopq&pass1=a&pass2=a&type=Add",
       "User field cannot be longer than 16 characters - "},
      {"user=a%3Ab&pass1=c&pass2=c&type=Add",
       "User field can only contain letters, digits, &#39;.&#39;, &#39;-&#39;, &#39;_&#39; or "
       "spaces."},
      {"user=a%3Cb&pass1=c&pass2=c&type=Add", "User field can only contain letters"},
      {"user=ann&pass1=&pass2=&type=Add", "Password field cannot be empty - "},
      {"user=ann&pass1=abcdefghijklmnopq&pass2=abcdefghijklmnopq&type=Add",
       "Password cannot be longer than 16 characters - "},
      {"user=ann&pass1=abc&pass2=abd&type=Add", "Passwords do not match - "},
      {"user=ann&pass1=abc&type=Add", "Unable to get security information - "},
  };
  for (const Case& c : cases) {
    const Answer a = post("security-configure", c.form);
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.form << "\n" << a.body;
    EXPECT_EQ(a.body.find("Security Information Updated!"), std::string::npos) << c.form;
  }
  // None stored anything: the pages are still open without a log-in.
  EXPECT_NE(fetch(true, "security").body.find("value=\"Add\""), std::string::npos);
  // A user with blanks and the allowed marks, then Delete User.
  const Answer set = post("security-configure", "user=a+b.c-d_e&pass1=p&pass2=p&type=Add");
  // The plus signs decode to blanks, so the stored name is "a b.c-d_e", and that is how the -u
  // option has to spell it from here on.
  EXPECT_NE(set.body.find("Security Information Updated!"), std::string::npos) << set.body;
  const Answer form = fetch(true, "security", {"-u", "a b.c-d_e:p"});
  // The form writes the blank inside the attribute as &#32;, so a search for the plain name would
  // find nothing.
  EXPECT_NE(form.body.find("value=\"a&#32;b.c-d_e\""), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("value=\"Delete User\""), std::string::npos);
  const Answer gone =
      post("security-configure", "user=&pass1=&pass2=&type=Delete+User", {"-u", "a b.c-d_e:p"});
  // Deleting works with user and password fields left empty, so the checks of the Add form don't
  // apply to it. The credential of the user being deleted is still needed for the request.
  EXPECT_NE(gone.body.find("Security Information Updated!"), std::string::npos) << gone.body;
  EXPECT_NE(fetch(true, "security").body.find("value=\"Add\""), std::string::npos);
}

// Starts with no subject and with -idle, so the first post can show that a switch to running is
// refused and leaves the cache idle.
TEST_F(CachePagesTest, ServicesFormAndStateChanges) {
  const std::string kAccepted = "Configuration&nbsp;Information&nbsp;Accepted";
  ASSERT_NO_FATAL_FAILURE(startCache("", {"-idle"}));
  // No subject: the cache cannot run.
  const Answer refused = post("change_state", "request_type=x");
  EXPECT_NE(refused.body.find("Subjects must be configured before running qmcache"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(mainPageState(), "idle");
  struct Case {
    std::string form;
    std::string text;          // in the answer
    std::string serviceField;  // the services page's Service value afterwards
  };
  // Rows build on each other: the two refused ones at the end expect 7600, left by the row before
  // them. "NULL" and a lone blank (the plus sign) both store an empty service. The service of 200
  // characters breaks the limit of 127.
  const Case cases[] = {
      {"Service=7611&Network=127.0.0.1&Daemon=" + daemon(), kAccepted, "7611"},
      {"Service=NULL&Network=127.0.0.1&Daemon=" + daemon(), kAccepted, ""},
      {"Service=+&Network=127.0.0.1&Daemon=" + daemon(), kAccepted, ""},
      {"Service=7600&Network=&Daemon=" + daemon(), kAccepted, "7600"},
      {"Service=" + std::string(200, '7') + "&Network=&Daemon=", "longer than 127 characters",
       "7600"},
      {"", "No data passed for changing services", "7600"},
  };
  for (const Case& c : cases) {
    const Answer a = post("change_services", c.form);
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.form << "\n" << a.body;
    EXPECT_NE(
        fetch(true, "services").body.find("name=Service size=40 value=\"" + c.serviceField + "\""),
        std::string::npos)
        << c.form;
  }
}

// A publisher's values and subjects reach the pages escaped.
TEST_F(CachePagesTest, StoredValuesAreEscaped) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n"));
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  Probe publisher(QM_PROBE, daemon());
  ASSERT_TRUE(publisher.started());
  // Holds each character that matters in HTML text or in a quoted attribute: both angle brackets,
  // both kinds of quotes and the ampersand.
  const std::string hostile = "<script>alert(1)</script>\"'&";
  Answer a;
  // Publishes again on every round, because a message sent before the cache listens to the subject
  // would not reach it. If 600 rounds are not enough, the last page has no stored value and the
  // search for the escaped text below fails.
  for (int i = 0; i < 600; ++i) {
    publisher.command("publish prices.x note=" + hostile);
    ASSERT_EQ(publisher.waitFor("published "), "published 0");
    a = fetch(true, "sendmsg?prices.x");
    if (a.body.find("no data available") == std::string::npos) break;
  }
  EXPECT_EQ(a.body.find("<script>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("<td>note</td><td>0</td><td>String</td>"), std::string::npos) << a.body;
  // Unknown and invalid subjects, and arguments that do not decode.
  for (const char* page : {"sendmsg?prices.none", "sendmsg?a..b", "sendmsg?%ZZ", "sendmsg"}) {
    // Four ways to have no usable subject: one the cache doesn't hold, one with an empty element,
    // an escape that isn't hexadecimal, and no argument at all. All end in the same message.
    const Answer bad = fetch(true, page);
    EXPECT_NE(bad.body.find("Unable to determine subject- "), std::string::npos) << page;
  }
  const Answer tooLong = fetch(true, "sendmsg?prices." + std::string(300, 'x'));
  EXPECT_NE(tooLong.body.find("Unable to determine subject- "), std::string::npos);
}

TEST_F(CachePagesTest, FaultToleranceForm) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n", {"-idle"}));
  // Sending the "Enable Fault Tolerance" field at all is what switches it on here; the form that
  // switches it off at the end of the test leaves the field out.
  const std::string base = "Enable+Fault+Tolerance=on&Service=7504&Network=&Group=G1";
  struct Case {
    std::string form;
    std::string text;    // in the answer
    std::string weight;  // the page's values afterwards
    std::string heart;
    std::string activate;
  };
  // The first three rows show the defaults of 10 for the weight, 3.0 for the heartbeat and 10.0
  // for the activation. Weights 0, 70000 and "x" all become 10; NaN and 1e309, which is too large
  // for a double, fall back as well. In the fifth row heartbeat and activation are both 5, and
  // equal is not shorter, so it is refused. The last three rows are refused and keep 7, 0.5 and
  // 2.0 from the fourth.
  const Case cases[] = {
      {base + "&Weight=0&Heartbeat=1&Activation=4", "Fault&nbsp;Tolerance&nbsp;Enabled", "10",
       "1.0", "4.0"},
      {base + "&Weight=70000&Heartbeat=NULL&Activation=12", "Fault&nbsp;Tolerance&nbsp;Enabled",
       "10", "3.0", "12.0"},
      {base + "&Weight=x&Heartbeat=NaN&Activation=1e309", "Fault&nbsp;Tolerance&nbsp;Enabled", "10",
       "3.0", "10.0"},
      {base + "&Weight=7&Heartbeat=0.5&Activation=2", "Fault&nbsp;Tolerance&nbsp;Enabled", "7",
       "0.5", "2.0"},
      // Refused by the member's rule: the values before stay.
      {base + "&Weight=9&Heartbeat=5&Activation=5",
       "The heartbeat interval must be shorter than the activation interval.", "7", "0.5", "2.0"},
      {base + "&Weight=9&Heartbeat=20", "Unable to get fault tolerance message- ", "7", "0.5",
       "2.0"},
      {"", "No data passed for changing fault tolerance", "7", "0.5", "2.0"},
  };
  // Returns what stands between the quotes of a named input. For Weight it looks for name=Weight
  // size=30 value=" and reads up to the next quote, giving "7" after the fourth row. A field that
  // isn't there gives a text no row expects, so it can't pass for an empty value.
  auto value = [](const std::string& page, const std::string& name) {
    const std::string open = "name=" + name + " size=30 value=\"";
    const size_t at = page.find(open);
    if (at == std::string::npos) return std::string("<missing>");
    const size_t from = at + open.size();
    return page.substr(from, page.find('"', from) - from);
  };
  for (const Case& c : cases) {
    const Answer a = post("change_fault_tolerance", c.form);
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.form << "\n" << a.body;
    // Fetched anew instead of read from the answer, so the checks see what the cache holds and not
    // an echo of the form.
    const std::string page = fetch(true, "fault_tolerance").body;
    EXPECT_EQ(value(page, "Weight"), c.weight) << c.form;
    EXPECT_EQ(value(page, "Heartbeat"), c.heart) << c.form;
    EXPECT_EQ(value(page, "Activation"), c.activate) << c.form;
    EXPECT_EQ(value(page, "Group"), "G1") << c.form;
  }
  EXPECT_NE(fetch(false, "index.html").body.find("<td>enabled</td>"), std::string::npos);
  // Stored: a restart runs with them (and a refused value would stop it).
  cache_->stop(SIGTERM);
  cache_->start();
  ASSERT_TRUE(cache_->waitForLog("Http interface - ")) << cache_->log();
  // 0.5 differs from the default of 3.0, so after the restart it can only have come from the
  // store.
  EXPECT_EQ(value(fetch(true, "fault_tolerance").body, "Heartbeat"), "0.5");
  // Off again.
  const Answer off =
      post("change_fault_tolerance", "Service=&Network=&Group=&Weight=&Heartbeat=&Activation=");
  EXPECT_NE(off.body.find("Fault&nbsp;Tolerance&nbsp;Not&nbsp;Enabled"), std::string::npos)
      << off.body;
  EXPECT_NE(fetch(false, "index.html").body.find("<td>not enabled</td>"), std::string::npos);
}

TEST_F(CachePagesTest, SubjectsAddedExpandedAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n"));
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  struct Case {
    std::string form;
    std::string answer;  // a text of the answer
  };
  // The order matters: the third row is a duplicate only because the second added quotes.ibm. %3E
  // is the wildcard character for the rest of a subject. The accepted rows answer with a redirect
  // to the list, the refused ones with their reason.
  const Case adds[] = {
      {"Subject=rates.%3E&merge=Add+for+Merge", redirectTo(true, "subjects")},
      {"Subject=quotes.ibm&replace=Add+for+Replace", redirectTo(true, "subjects")},
      {"Subject=quotes.ibm&replace=x", "Subject already in list"},
      {"Subject=_INBOX.x&replace=x", "_INBOX"},
      {"Subject=a..b&replace=x", "Invalid subject"},
      {"Subject=&replace=x", "No subject entry"},
      {"Subject=" + std::string(226, 'a') + "&replace=x", "subject string too long"},
      {"replace=x", "Unable to get subject string - "},
  };
  for (const Case& c : adds) {
    const Answer a = post("add_subject", c.form);
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << c.form << "\n" << a.body;
  }
  std::string page = fetch(true, "subjects").body;
  // The same character needs two encodings in one row: percent-encoded in the link's query, where
  // it has to survive as an argument, and as an HTML entity in the visible text.
  EXPECT_NE(page.find("<a href=\"sendmsg?rates.%3E\">rates.&gt;</a></td><td>merge"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(">quotes.ibm</a></td><td>replace"), std::string::npos) << page;
  // Learned subjects, one with markup in it, shown under a plus row.
  Probe publisher(QM_PROBE, daemon());
  ASSERT_TRUE(publisher.started());
  // prices.b is published before prices.a on purpose: the later check that a stands before b then
  // shows that the page sorts the rows and doesn't list them by arrival.
  for (const char* subject : {"prices.b", "prices.a", "prices.<i>"}) {
    publisher.command(std::string("publish ") + subject + " px=1");
    ASSERT_EQ(publisher.waitFor("published "), "published 0");
  }
  // Messages reach the cache some time after the daemon has taken them, so the page is fetched
  // until all three are listed. The lambda stores into page, so the checks below look at the last
  // fetch. %2A is the asterisk of prices.*.
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        page = fetch(true, "subjects?prices.%2A").body;
        return page.find("prices.&lt;i&gt;") != std::string::npos &&
               page.find(">prices.a<") != std::string::npos &&
               page.find(">prices.b<") != std::string::npos;
      },
      60))
      << page;
  EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
  EXPECT_NE(page.find("minus_img"), std::string::npos);
  EXPECT_LT(page.find(">prices.a<"), page.find(">prices.b<"));
  const std::string closed = fetch(true, "subjects").body;
  // Without an argument the row is closed: its link carries the subject that would open it, and
  // the learned subjects are not listed.
  EXPECT_NE(closed.find("<a href=\"subjects?prices.%2A\"><img border=0 src=/images/plus_img>"),
            std::string::npos)
      << closed;
  EXPECT_EQ(closed.find(">prices.a<"), std::string::npos);
  EXPECT_NE(closed.find("blank_img"), std::string::npos);  // quotes.ibm: nothing under it
  // Removing marked items: unknown and invalid ones report the last
  // failure; the known one goes.
  const Answer removed = post("remove_subject", "Remove=quotes.ibm&request_type=Remove");
  EXPECT_EQ(removed.body, redirectTo(true, "subjects"));
  const Answer unknown = post("remove_subject", "Remove=no.such&Remove=a..b&request_type=x");
  // A redirect would contain META, so its absence shows that the failure gets an error page
  // instead of leading quietly back to the list.
  EXPECT_EQ(unknown.body.find("META"), std::string::npos) << unknown.body;
  EXPECT_NE(unknown.body.find("User Error"), std::string::npos) << unknown.body;
  EXPECT_TRUE(qmtest::waitUntil(
      [&] { return fetch(true, "subjects").body.find("quotes.ibm") == std::string::npos; }, 60));
}

// An expanded wildcard lists at most 1,000 learned subjects: the 1,000th
// still shows, one more gives the "too many" row alone. Forms of 1 MiB
// (a subject, a removal) are refused with nothing changed.
TEST_F(CachePagesTest, LearnedRowsStopAtTheirCapAndHugeFormsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(startCache("add big.* merge\n"));
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  Probe publisher(QM_PROBE, daemon());
  ASSERT_TRUE(publisher.started());
  // Returns a bool so that the loop can stop at the first failed publish. The four-digit padding
  // makes text order equal number order: big.0999 comes last among the first thousand, and
  // big.1000 after it.
  auto publish = [&](int i) {
    char subject[32];
    snprintf(subject, sizeof subject, "big.%04d", i);
    publisher.command(std::string("publish ") + subject + " px=1");
    return publisher.waitFor("published ") == "published 0";
  };
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(publish(i));
  // Each learned row carries one arrow image, so counting the images counts the rows.
  const std::string arrow = "<img border=0 src=/images/arrow_img>";
  std::string page;
  // big.0999 is published last, so once it is on the page the other 999 are expected there too,
  // and the exact count below makes sure of it.
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        page = fetch(true, "subjects?big.%2A").body;
        return page.find(">big.0999<") != std::string::npos;
      },
      60))
      << page.substr(0, 2000);
  EXPECT_EQ(qmtest::countOf(page, arrow), 1000u);
  EXPECT_EQ(page.find("Too many subjects for display"), std::string::npos);
  // Number 1000 is the 1001st subject, the first one over the cap.
  ASSERT_TRUE(publish(1000));
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        page = fetch(true, "subjects?big.%2A").body;
        return page.find("Too many subjects for display (max. 1000)") != std::string::npos;
      },
      60));
  EXPECT_EQ(qmtest::countOf(page, arrow), 0u);

  // 1 MiB in one field, posted from a file as a browser would.
  const std::string huge = path("huge.form");
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before curl reads it. A file is needed because Linux limits a single program argument to 128
  // KiB, while this field alone has 1,048,576 characters.
  std::ofstream(huge) << "Subject=" << std::string(1 << 20, 'a') << "&replace=x";
  Answer a = fetch(true, "add_subject", {"--data-binary", "@" + huge});
  EXPECT_NE(a.body.find("subject string too long"), std::string::npos) << a.body.substr(0, 500);
  std::ofstream(huge, std::ios::trunc)
      << "Remove=" << std::string(1 << 20, 'b') << "&request_type=x";
  a = fetch(true, "remove_subject", {"--data-binary", "@" + huge});
  EXPECT_NE(a.body.find("User Error"), std::string::npos) << a.body.substr(0, 500);
  page = fetch(true, "subjects").body;
  EXPECT_NE(page.find(">big.*</a></td><td>merge"), std::string::npos) << page.substr(0, 2000);
  // No run of the huge subject may show up in the list, not even a shortened one.
  EXPECT_EQ(page.find("aaaa"), std::string::npos);
}

// The certificate holder's pages on the cache's server: its slots and the
// HTTPS use, no key shown, and files only from the store's directory.
TEST_F(CachePagesTest, CertificatePages) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\n"));
  const Answer page = fetch(true, "certificates");
  EXPECT_NE(page.body.find("Certificates Configuration"), std::string::npos) << page.body;
  // Blanks in these texts are written as &#32;, so the searches have to use that form.
  EXPECT_NE(page.body.find("Web&#32;browser)"), std::string::npos);
  EXPECT_NE(page.body.find("BEGIN&#32;CERTIFICATE"), std::string::npos);
  EXPECT_EQ(page.body.find("PRIVATE"), std::string::npos);
  // Over HTTP: to HTTPS; a post over HTTP: not found.
  EXPECT_EQ(fetch(false, "certificates").body, redirectTo(true, "certificates"));
  EXPECT_NE(fetch(false, "certificate_from_file", {"--data-raw", "certificate_index=1"})
                .body.find("Error 404"),
            std::string::npos);
  // The path decodes to /etc/passwd, a file that exists on any usual Unix system, so a missing
  // file is not what makes the request fail.
  const Answer outside = post("certificate_from_file",
                              "certificate_index=1&certificate_pathname=%2Fetc%2Fpasswd&"
                              "certificate_passphrase=x");
  EXPECT_NE(outside.body.find("could not be opened"), std::string::npos) << outside.body;
}

// The document of the xmlconfig page, unescaped from its text area.
std::string documentOf(const std::string& page) {
  // Both marks have to be there, else the result is empty. The 9 added below is the length of
  // "cols=100>", so the text begins right after the opening of the text area.
  const size_t open = page.find("cols=100>");
  const size_t close = page.find("</textarea>");
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string text = page.substr(open + 9, close - open - 9);
  // The ampersand has to come last. A document that itself contains &lt; is shown as &amp;lt; and
  // must turn back into &lt;. If &amp; were replaced first, the next step would make a bare angle
  // bracket of it and the document would be damaged.
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                          {"&quot;", "\""}, {"&#39;", "'"},
                                                          {"&#36;", "$"},   {"&amp;", "&"}};
  // The dollar sign is special in a replacement text only together with what follows it, so
  // standing alone it is inserted as it is.
  for (const auto& [from, to] : entities) text = std::regex_replace(text, std::regex(from), to);
  return text;
}

// Adds a round trip to the base fixture: document() reads the XML from the page and apply() posts
// one back. Both send login_, so a test has to set it after storing an administrator and clear it
// after removing one, or they run into the log-in demand.
class CacheXmlTest : public CachePagesTest {
 protected:
  std::string document() { return documentOf(fetch(true, "xmlconfig", login_).body); }
  Answer apply(const std::string& doc) {
    const std::string file = path("posted.xml");
    std::ofstream(file) << doc;
    std::vector<std::string> more = login_;
    more.push_back("--data-urlencode");
    // In this form --data-urlencode reads the file, percent-encodes its content and sends it as
    // the field xml_config, so ampersands and plus signs in the document survive the form.
    more.push_back("xml_config@" + file);
    return fetch(true, "xmlconfig_set", more);
  }
  std::string storeBytes() { return qmtest::readWholeFile(path("pages.store")); }
  std::vector<std::string> login_;
};

TEST_F(CacheXmlTest, WrittenDocumentValidatesAndPostedBackChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* merge\nadd a.b replace\n"));
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  ASSERT_NO_FATAL_FAILURE(setAdministrator());
  login_ = {"-u", "admin:s3cret"};
  ASSERT_NE(post("change_fault_tolerance",
                 "Enable+Fault+Tolerance=on&Service=7504&Network=&Group=G&Weight=3&Heartbeat=0.5&"
                 "Activation=2",
                 login_)
                .body.find("Fault&nbsp;Tolerance&nbsp;Enabled"),
            std::string::npos);
  // Alone in its group, the cache becomes the active member: nothing is
  // logged after this but what the post would cause.
  ASSERT_TRUE(cache_->waitForLog("Fault Tolerance Active")) << cache_->log();
  // Taken only after the cache has become active, so that a late log line can't be mistaken for an
  // effect of the post.
  const std::string doc = document();
  ASSERT_NE(doc.find("<qmcache-parameters in-state=\"running\" out-state=\"running\">"),
            std::string::npos)
      << doc;
  // The password is written empty although one is stored. Posting the document back with that
  // empty value must leave the stored one alone, which the comparison of the store's bytes
  // confirms.
  EXPECT_NE(doc.find("<administrator username=\"admin\" password=\"\"/>"), std::string::npos);
  EXPECT_NE(doc.find("<last-value-cache subject=\"prices.*\" mode=\"merge\"/>"), std::string::npos);
  EXPECT_NE(doc.find("heartbeat=\"0.5\" activation=\"2.0\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("PRIVATE"), std::string::npos);
  // xmllint agrees with the document type the cache validates against.
  const std::string file = path("written.xml");
  std::ofstream(file) << doc;
  // --dtdvalid checks against the given file instead of a type named in the document, and --nonet
  // keeps xmllint off the network.
  const auto lint =
      qmtest::runProgram({"xmllint", "--nonet", "--noout", "--dtdvalid", XML_CONFIG_DTD, file});
  EXPECT_TRUE(lint.exitedWith(0)) << lint.err;
  // Posted back: the XML page again, no record touched, nothing logged.
  const std::string before = storeBytes();
  // The log's length serves as an offset: the text from there on is what the post added.
  const size_t logged = cache_->log().size();
  const Answer a = apply(doc);
  EXPECT_NE(a.body.find("<textarea"), std::string::npos) << a.body;
  EXPECT_EQ(storeBytes(), before);
  EXPECT_EQ(cache_->log().substr(logged), "");
  EXPECT_EQ(document(), doc);
}

TEST_F(CacheXmlTest, DocumentsChangeTheCache) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* replace\n"));
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  Probe publisher(QM_PROBE, daemon());
  ASSERT_TRUE(publisher.started());
  publisher.command("publish prices.ibm px=101 name=ibm");
  ASSERT_EQ(publisher.waitFor("published "), "published 0");
  ASSERT_TRUE(qmtest::waitUntil(
      [&] { return fetch(true, "sendmsg?prices.ibm").body.find(">101<") != std::string::npos; },
      60));
  const std::string doc = document();
  // Each edit starts from a copy of the document fetched at the beginning, not from the result of
  // the edit before. ASSERT can't be used in a lambda that returns a value, so the position is
  // tested again before replace(), which would throw on npos.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    const size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) d.replace(at, from.size(), to);
    return d;
  };
  // The mode changes in place while running: the value and the learned
  // subject stay, and merging works from then on.
  Answer a = apply(edited("mode=\"replace\"", "mode=\"merge\""));
  EXPECT_NE(a.body.find("<textarea"), std::string::npos) << a.body;
  EXPECT_NE(fetch(true, "subjects").body.find(">prices.*</a></td><td>merge"), std::string::npos);
  std::string page = fetch(true, "sendmsg?prices.ibm").body;
  EXPECT_NE(page.find(">101<"), std::string::npos) << page;
  publisher.command("publish prices.ibm px=102");
  ASSERT_EQ(publisher.waitFor("published "), "published 0");
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        page = fetch(true, "sendmsg?prices.ibm").body;
        return page.find(">102<") != std::string::npos;
      },
      60));
  // The second message carried px alone. The name from the first one can still be there only if
  // the two were merged.
  EXPECT_NE(page.find(">ibm<"), std::string::npos) << "merged, not replaced\n" << page;
  // Stop for the change and start again; a new subject added.
  const size_t logged = cache_->log().size();
  // The cache goes idle for the changes and runs again afterwards. As the text comes from the
  // first document, it also names prices.* with mode replace again, undoing the merge set above.
  std::string stopStart = edited("in-state=\"running\"", "in-state=\"idle\"");
  stopStart.insert(stopStart.find("</qmcache-parameters>"),
                   "<last-value-cache subject=\"rates.x\" mode=\"replace\"/>");
  a = apply(stopStart);
  EXPECT_NE(a.body.find("<textarea"), std::string::npos) << a.body;
  const std::string log = cache_->log().substr(logged);
  // Without an idle line, find() gives npos, the largest value, and the comparison fails. That the
  // cache ended up running is confirmed by the state check that follows.
  EXPECT_LT(log.find("qmcache idle"), log.rfind("qmcache running")) << log;
  EXPECT_EQ(mainPageState(), "running");
  EXPECT_NE(fetch(true, "subjects").body.find(">rates.x<"), std::string::npos);
  // The learned subject survived a document that does not name it.
  EXPECT_NE(fetch(true, "sendmsg?prices.ibm").body.find(">102<"), std::string::npos);
}

TEST_F(CacheXmlTest, FailuresAndFaultTolerance) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* replace\n"));
  ASSERT_TRUE(cache_->waitForLog("qmcache running")) << cache_->log();
  // Fetched while fault tolerance is off, so it has no such element. That makes it the document
  // that switches fault tolerance off again further down.
  const std::string base = document();
  const std::string ft =
      "<fault-tolerance service=\"7504\" network=\"\" group=\"G\" weight=\"3\" heartbeat=\"0.5\" "
      "activation=\"2.0\"/>";
  // Works on a copy, so base stays as it is for the later steps.
  auto withBlock = [&](const std::string& inner) {
    std::string d = base;
    const size_t at = d.find("<connection-parameters");
    d.insert(at, inner);
    return d;
  };
  Answer a = apply(withBlock(ft));
  EXPECT_NE(a.body.find("<textarea"), std::string::npos) << a.body;
  EXPECT_NE(fetch(false, "index.html").body.find("<td>enabled/"), std::string::npos);
  // Without heartbeat: not found, fault tolerance as it was.
  std::string noHeart = ft;
  // 16 is the length of heartbeat="0.5" with its trailing blank: 9 + 1 + 5 + 1. The other
  // attributes stay in place.
  noHeart.erase(noHeart.find("heartbeat=\"0.5\" "), 16);
  a = apply(withBlock(noHeart));
  EXPECT_NE(a.body.find("Item not found"), std::string::npos) << a.body;
  EXPECT_NE(document().find("heartbeat=\"0.5\""), std::string::npos);
  // A failure in the middle still applies out-state.
  std::string stop = withBlock(noHeart);
  // 19 is the length of out-state="running": 9 + 1 + 9. Only the state after the changes is
  // altered; in-state remains "running".
  stop.replace(stop.find("out-state=\"running\""), 19, "out-state=\"idle\"");
  a = apply(stop);
  EXPECT_NE(a.body.find("User Error"), std::string::npos) << a.body;
  EXPECT_EQ(mainPageState(), "idle");
  // Without fault-tolerance: off, also after a restart.
  a = apply(base);
  EXPECT_NE(a.body.find("<textarea"), std::string::npos) << a.body;
  // base also asks for out-state "running", which brings the cache back from the idle state the
  // failed document left it in.
  EXPECT_NE(fetch(false, "index.html").body.find("<td>not enabled</td>"), std::string::npos);
  cache_->stop(SIGTERM);
  cache_->start();
  ASSERT_TRUE(cache_->waitForLog("Fault tolerance not enabled.")) << cache_->log();
  // Hostile documents: nothing applied, nothing fetched.
  const std::string hostile[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE velmoranza [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<velmoranza><configuration><qmcache-parameters in-state=\"idle\" out-state=\"idle\">"
      "<last-value-cache subject=\"&x;\" mode=\"merge\"/></qmcache-parameters></configuration>"
      "</velmoranza>",
      base.substr(0, base.size() / 2),
      std::regex_replace(base, std::regex("prices\\.\\*"), "\xff\xfe"),
      std::string(200, '<') + base,
  };
  // The documents are an external entity pointing at a local file, one cut off in the middle, one
  // whose subject is not valid UTF-8, and one with 200 opening brackets in front. The first also
  // asks for idle in both states, so the state check after the loop would notice if it had been
  // applied.
  for (const std::string& doc : hostile) {
    a = apply(doc);
    EXPECT_NE(a.body.find("User Error"), std::string::npos) << doc.substr(0, 80) << a.body;
  }
  EXPECT_EQ(mainPageState(), "running");
  EXPECT_NE(fetch(true, "subjects").body.find(">prices.*</a></td><td>replace"), std::string::npos);
}

TEST_F(CacheXmlTest, DroppingTheAdministratorRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(startCache("add prices.* replace\n"));
  ASSERT_NO_FATAL_FAILURE(setAdministrator());
  login_ = {"-u", "admin:s3cret"};
  const std::string doc = document();
  std::string dropped = std::regex_replace(doc, std::regex("<administrator[^>]*/>\\s*"), "");
  // Makes sure that the expression matched something. Otherwise the unchanged document would be
  // posted and the test would prove nothing about removal.
  ASSERT_NE(dropped, doc);
  const Answer a = apply(dropped);
  // A change of administrator is answered with the security page's message, not with the XML page
  // as other changes are.
  EXPECT_NE(a.body.find("Security Information Updated!"), std::string::npos) << a.body;
  // No administrator: open again (loopback).
  login_.clear();
  EXPECT_NE(fetch(true, "security").body.find("value=\"Add\""), std::string::npos);
  // A document that names one with a password stores it; the stored hash
  // is never in the document.
  std::string withUser = dropped;
  // 21 is the length of the opening security-parameters tag, so the element lands directly inside
  // it.
  withUser.insert(withUser.find("<security-parameters>") + 21,
                  "<administrator username=\"ops\" password=\"pw1\"/>");
  EXPECT_NE(apply(withUser).body.find("Security Information Updated!"), std::string::npos);
  // Asked without a credential on purpose: the page was open a moment ago, so the 401 shows that
  // the document stored an administrator.
  EXPECT_NE(fetch(true, "security").headers.find("401"), std::string::npos);
  login_ = {"-u", "ops:pw1"};
  // Reading the document with ops and pw1 shows that the stored password is the one the document
  // gave.
  const std::string now = document();
  EXPECT_NE(now.find("<administrator username=\"ops\" password=\"\"/>"), std::string::npos) << now;
  // $6$ is the usual prefix of a SHA-512 crypt hash.
  EXPECT_EQ(now.find("$6$"), std::string::npos);
  EXPECT_EQ(cache_->log().find("pw1"), std::string::npos);
}

}  // namespace
