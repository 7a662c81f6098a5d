// ctest-labels: integration concurrency
// ctest-timeout: 600
// ctest-one-test: QmrdStatePages
// ctest-one-test: QmrdStatePages.Links *.Neighbors*:*.ConnectionStatistics*:*.BadArguments*
// ctest-one-test: QmrdStatePages.Solo *.Logging*:*.Announced*:*.OtherRouters*
// ctest-one-test: QmrdStatePages.Browser *.ResetInTheBrowser
// (The cases took over six minutes in one process on a loaded machine: in
// four groups, each with routers of its own, they run side by side. A
// group keeps the order its cases depend on: the link's traffic before the
// bad arguments, solo's restart before the scripted neighbour.)
// The routers' state pages and the maintenance pages of qmrd from the
// build, with curl: three routers on loopback ("ra" links "rb" compressed
// and "rc" over SSL, and names "rd", which never answers), a fourth alone
// ("solo"). rc's local network "north" meets scripted routers of several
// versions. The connected neighbours and the local networks, one link's
// statistics after traffic and their reset over HTTPS behind the log-in,
// the subjects of a local network 37 at a time while they change, the
// logging and profiling switches, the pool and routing-table dumps, and
// tables of bad arguments and cross-site posts that change nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_page.hpp"
#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "recording_client.hpp"
#include "router_certificates.hpp"
#include "router_peer.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::certificates;
using qmtest::pageCell;

struct Fetched {
  std::string headers;
  std::string body;
  bool ok = false;
  std::string status() const { return headers.substr(0, headers.find("\r\n")); }
};

using qmtest::count;
using qmtest::has;
using qmtest::number;

Fetched curl(const std::string& url, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"-k"};
  args.insert(args.end(), more.begin(), more.end());
  const qmtest::FetchedPage p = qmtest::fetchUrl(url, args);
  return Fetched{p.headers, p.body, p.ok};
}

// A client of a router's daemon, on one of its services.
struct Client : qmtest::RecordingClient {
  bool open(int service, const qmtest::QmdDaemon& daemon) {
    return openTcp(service, daemon.port());
  }
};

constexpr char kLogin[] = "ops:pw-ops.1";

// One router of the suite: its daemon, its HTTP and HTTPS ports.
struct Router {
  explicit Router(const char* name) : r(name) {}
  qmtest::QmrdRouter r;
  bool started = false;
  int http = -1, https = -1;
  std::string page(const std::string& path) const {
    const Fetched f = curl("http://127.0.0.1:" + std::to_string(http) + path);
    EXPECT_TRUE(f.ok) << path;
    return f.body;
  }
  // Over HTTPS with the administrator's log-in.
  Fetched secure(const std::string& path, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"-u", kLogin};
    args.insert(args.end(), more.begin(), more.end());
    return curl("https://127.0.0.1:" + std::to_string(https) + path, args);
  }
  Fetched post(const std::string& path, const std::vector<std::string>& fields,
               const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = more;
    for (const std::string& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    if (fields.empty()) args.insert(args.end(), {"-X", "POST", "-d", ""});
    return secure(path, args);
  }
};

class QmrdStatePages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(certificates().made());
    ra_ = new Router("ra");
    rb_ = new Router("rb");
    rc_ = new Router("rc");
    solo_ = new Router("solo");
    // A group of the cases in a process of its own starts only the routers
    // they read: each qmrd costs seconds of processor time to start, serve
    // and stop, most of all under a sanitizer. A router left out keeps its
    // ports at -1, so a case that reads it anyway fails on its first page.
    const std::set<std::string> needed = routersOfRunningCases();
    const auto wanted = [&](const Router* r) { return needed.count(r->r.name()) != 0; };
    const std::string pb = std::to_string(qmtest::freeTcpPort());
    const std::string pc = std::to_string(qmtest::freeTcpPort());
    const std::string pd = std::to_string(qmtest::freeTcpPort());
    east_ = qmtest::freeUdpPort();
    west_ = qmtest::freeUdpPort();
    const std::string e = std::to_string(east_), w = std::to_string(west_);
    const auto& c = certificates();
    std::string out;
    ASSERT_TRUE(
        ra_->r.configure({"router ra", "logging 1", "cert " + c.withKey("ra") + " pw",
                          "lan ra east " + e + " 127.0.0.1 1", "export ra east east.>",
                          "neighbor ra rb 127.0.0.1 " + pb + " - 0 1 0 1",
                          "neighbor ra rc 127.0.0.1 " + pc + " - 0 1 1 0 " + c.certificate("rx"),
                          "neighbor ra rd 127.0.0.1 " + pd + " - 0 1 0 0"},
                         &out))
        << out;
    ASSERT_TRUE(rb_->r.configure(
        {"router rb", "logging 1", "limit rb 2048", "lan rb west " + w + " 127.0.0.1 1",
         "import rb west east.> 10", "neighbor rb ra - 0 - " + pb + " 1 0 1"},
        &out))
        << out;
    north_ = qmtest::freeUdpPort();
    ASSERT_TRUE(rc_->r.configure({"router rc", "logging 1", "cert " + c.withKey("rx") + " pw",
                                  "lan rc north " + std::to_string(north_) + " 127.0.0.1 1",
                                  "neighbor rc ra - 0 - " + pc + " 1 1 0 " + c.certificate("ra")},
                                 &out))
        << out;
    // solo takes any neighbour on its port: the scripted peer of the last
    // test.
    soloPort_ = qmtest::freeTcpPort();
    ASSERT_TRUE(solo_->r.configure(
        {"router solo", "logging 1", "acceptany solo - " + std::to_string(soloPort_) + " 1 0"},
        &out))
        << out;
    // The accepting sides first: ra then finds them listening, with no
    // wait for its next attempt.
    for (Router* r : {rb_, rc_, solo_, ra_}) {
      if (!wanted(r)) continue;
      // The daemon drops to another user: its directory must be its own too.
      (void)chmod(r->r.daemon().dir().path.c_str(), 0777);
      ASSERT_TRUE(
          r->r.start({"-https", "127.0.0.1:0", "-log-config", r->r.daemon().dir() / "changes.log"}))
          << r->r.log();
      r->started = true;
      r->http = r->r.daemon().httpPort();
      r->https = r->r.daemon().httpsPort();
      ASSERT_GT(r->http, 0) << r->r.log();
      ASSERT_GT(r->https, 0) << r->r.log();
    }
    for (Router* r : {rb_, rc_}) {
      if (ra_->started && r->started) {
        ASSERT_TRUE(ra_->r.waitForLog("Connected to " + r->r.name() + ".")) << ra_->r.log();
      }
    }
    // The administrator of ra and solo, added from this host.
    for (Router* r : {ra_, solo_}) {
      if (!r->started) continue;
      const Fetched f =
          curl("https://127.0.0.1:" + std::to_string(r->https) + "/security-configure",
               {"--data-urlencode", "type=Add/Update", "--data-urlencode", "user=ops",
                "--data-urlencode", "pass1=pw-ops.1", "--data-urlencode", "pass2=pw-ops.1"});
      ASSERT_TRUE(has(f.body, "Security Information Updated!")) << f.body;
    }
    ASSERT_QM_OK(zoxqm_Open());
    opened_ = true;
  }
  static void TearDownTestSuite() {
    if (opened_) EXPECT_QM_OK(zoxqm_Close());
    for (Router* r : {ra_, rb_, rc_, solo_}) {
      if (r == nullptr) continue;
      if (r->started) {
        EXPECT_EQ(r->r.daemon().stop(), 0) << r->r.log();
      }
      EXPECT_FALSE(has(r->r.daemon().errorOutput(), "Sanitizer")) << r->r.daemon().errorOutput();
      delete r;
    }
  }

  // The routers each case reads (by name; a case not listed reads all
  // four), and their union over the cases this process runs.
  static std::set<std::string> routersOfRunningCases() {
    static const std::map<std::string, std::set<std::string>> reads = {
        {"NeighborsAndLocalNetworks", {"ra", "rb", "rc", "solo"}},
        {"ConnectionStatisticsAndTheirReset", {"ra", "rb", "rc"}},
        {"BadArgumentsChangeNothing", {"ra", "rb"}},
        {"LocalSubscriptionsPage", {"ra"}},
        {"LoggingProfilingAndDumps", {"solo"}},
        {"ResetInTheBrowser", {"ra", "rb"}},
        {"StatisticsFetchedWhileTrafficAndResetsRun", {"ra", "rb"}},
        {"AnnouncedNeighborTextsStayText", {"solo"}},
        {"OtherRoutersOnALocalNetwork", {"rc"}},
    };
    std::set<std::string> needed;
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    for (int i = 0; suite != nullptr && i < suite->total_test_count(); ++i) {
      const ::testing::TestInfo* t = suite->GetTestInfo(i);
      if (!t->should_run()) continue;
      const auto it = reads.find(t->name());
      if (it == reads.end()) return {"ra", "rb", "rc", "solo"};
      needed.insert(it->second.begin(), it->second.end());
    }
    return needed;
  }

  // A router's slot of a neighbour, from its link on neighbors_state.
  static std::string slotOf(const std::string& neighbor, const Router* router = ra_) {
    const std::string name = router->r.name();
    const std::string page = router->page("/neighbors_state");
    const std::string link = "/router_connection_state?" + name + ":";
    const size_t at = page.find(">" + neighbor + "</a></td><td><a href=\"" + link);
    if (at == std::string::npos) return "";
    const size_t from = page.find(link, at) + link.size();
    return page.substr(from, page.find('"', from) - from);
  }

  static Router* ra_;
  static Router* rb_;
  static Router* rc_;
  static Router* solo_;
  static int east_, west_, north_, soloPort_;
  static bool opened_;
};

Router* QmrdStatePages::ra_ = nullptr;
Router* QmrdStatePages::rb_ = nullptr;
Router* QmrdStatePages::rc_ = nullptr;
Router* QmrdStatePages::solo_ = nullptr;
int QmrdStatePages::east_ = 0;
int QmrdStatePages::west_ = 0;
int QmrdStatePages::north_ = 0;
int QmrdStatePages::soloPort_ = 0;
bool QmrdStatePages::opened_ = false;

// Connected neighbours only, grouped under their router with their
// announced administration linked; a router without any says so.
TEST_F(QmrdStatePages, NeighborsAndLocalNetworks) {
  const std::string page = ra_->page("/neighbors_state");
  EXPECT_TRUE(has(page, "<td rowspan=\"2\">ra</td>")) << page;
  EXPECT_EQ(count(page, "<tr class=\"neighbor\">"), 2u) << page;
  EXPECT_TRUE(has(page, "<a href=\"http://127.0.0.1:" + std::to_string(rb_->http) + "/\">rb</a>"))
      << page;
  EXPECT_TRUE(has(page, "<a href=\"http://127.0.0.1:" + std::to_string(rc_->http) + "/\">rc</a>"))
      << page;
  EXPECT_FALSE(has(page, ">rd<")) << "defined, never connected";
  EXPECT_NE(slotOf("rb"), "");
  EXPECT_TRUE(has(page, "Bytes</a>")) << page;
  EXPECT_TRUE(has(solo_->page("/neighbors_state"), "No connected neighbor"));

  const std::string lans = ra_->page("/local_networks_state");
  const std::string e = std::to_string(east_);
  // One router on the network: the group spans 8 rows.
  EXPECT_TRUE(has(lans,
                  "<td rowspan=\"8\">ra</td><td><b>Local network:</b></td>"
                  "<td colspan=\"2\">east</td>"))
      << lans;
  EXPECT_TRUE(has(lans, "<a href=\"/local_subs?ra:" + e + "\">" + e + "</a>")) << lans;
  EXPECT_EQ(count(lans, "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>"), 1u);
  EXPECT_TRUE(has(solo_->page("/local_networks_state"), "No local network"));
  // The menu links both.
  for (const char* link : {"href=\"neighbors_state\"", "href=\"local_networks_state\""})
    EXPECT_TRUE(has(page, link)) << link;
}

// 1,000 messages from east to west move ra's counters of the compressed
// link to rb; rc's SSL link shows no compression figures; the reset goes
// back to zero and a cross-site one changes nothing. Over HTTP the page
// sends the browser to HTTPS, where it asks for the log-in.
TEST_F(QmrdStatePages, ConnectionStatisticsAndTheirReset) {
  const std::string rb = slotOf("rb"), rc = slotOf("rc");
  ASSERT_NE(rb, "");
  ASSERT_NE(rc, "");
  const std::string path = "/router_connection_state?ra:" + rb;
  Fetched f = curl("http://127.0.0.1:" + std::to_string(ra_->http) + path);
  EXPECT_TRUE(has(f.body, "https://127.0.0.1:" + std::to_string(ra_->https) + path)) << f.body;
  f = curl("https://127.0.0.1:" + std::to_string(ra_->https) + path);
  EXPECT_EQ(f.status(), "HTTP/1.0 401 Authorization Required");

  Client subscriber, publisher;
  ASSERT_TRUE(subscriber.open(west_, rb_->r.daemon()));
  ASSERT_TRUE(publisher.open(east_, ra_->r.daemon()));
  ASSERT_NE(subscriber.addListener("east.stats"), 0u);
  // The interest crosses to ra before the count starts.
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        publisher.publish("east.stats", 0);
        (void)zoxqmQueue_TimedDispatch(subscriber.queue, 0.05);
        return subscriber.count("east.stats 0") != 0;
      },
      120))
      << ra_->r.log();
  const std::string before = ra_->secure(path).body;
  constexpr int kCount = 1000;
  for (int n = 1; n <= kCount; ++n) publisher.publish("east.stats", n);
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        (void)zoxqmQueue_TimedDispatch(subscriber.queue, 0.05);
        return subscriber.count("east.stats " + std::to_string(kCount)) != 0;
      },
      120));
  std::string after = ra_->secure(path).body;
  EXPECT_EQ(pageCell(after, "neighbor"), "rb");
  EXPECT_GE(number(pageCell(after, "outmsg")), number(pageCell(before, "outmsg")) + kCount)
      << after;
  EXPECT_GE(number(pageCell(after, "outbytes")), number(pageCell(before, "outbytes")) + kCount)
      << after;
  EXPECT_EQ(pageCell(after, "compression"), "YES");
  EXPECT_EQ(pageCell(after, "sslconn"), "");
  EXPECT_TRUE(has(pageCell(after, "outcomprratio"), ".")) << after;
  EXPECT_NE(pageCell(after, "outcomprratio"), "N/A");
  EXPECT_EQ(pageCell(after, "bllimit"), "Disabled");
  EXPECT_EQ(pageCell(after, "reconnect"), "0");
  EXPECT_TRUE(has(after, "content=\"20\" http-equiv=\"refresh\"")) << after;
  EXPECT_TRUE(has(after, "action=\"/reset_router_connection_state?ra:" + rb + "\"")) << after;
  // The other side of the link counted what came in; its limit is set.
  const std::string seen = rb_->secure("/router_connection_state?rb:" + slotOf("ra", rb_)).body;
  EXPECT_GE(number(pageCell(seen, "inmsg")), static_cast<unsigned long long>(kCount)) << seen;
  EXPECT_EQ(pageCell(seen, "bllimit"), "2048 K") << seen;

  const std::string ssl = ra_->secure("/router_connection_state?ra:" + rc).body;
  EXPECT_EQ(pageCell(ssl, "sslconn"), "YES") << ssl;
  for (const char* id : {"incompr", "outcompr", "incomprratio", "outcomprratio"})
    EXPECT_EQ(pageCell(ssl, id), "N/A") << id;

  // A cross-site reset is refused and resets nothing.
  f = ra_->post("/reset_router_connection_state?ra:" + rb, {},
                {"-H", "Origin: http://evil.example"});
  EXPECT_FALSE(has(f.body, "router_connection_state?ra:" + rb)) << f.body;
  EXPECT_GE(number(pageCell(ra_->secure(path).body, "outmsg")),
            static_cast<unsigned long long>(kCount));
  // The reset: back to the statistics, counted from zero.
  f = ra_->post("/reset_router_connection_state?ra:" + rb, {});
  EXPECT_TRUE(has(f.body, "URL=/router_connection_state?ra:" + rb)) << f.body;
  after = ra_->secure(path).body;
  EXPECT_LT(number(pageCell(after, "outmsg")), 10u) << after;
  EXPECT_LT(number(pageCell(after, "inmsg")), 10u) << after;
  EXPECT_EQ(pageCell(after, "reconnect"), "0");
}

// Bad arguments over the five pages: Not Found or Server Error, and no
// reset.
TEST_F(QmrdStatePages, BadArgumentsChangeNothing) {
  const std::string rb = slotOf("rb");
  ASSERT_NE(rb, "");
  struct Case {
    std::string path;
    const char* answer;  // "404" Not Found, "500" Server Error
  };
  const std::string e = std::to_string(east_), w = std::to_string(west_);
  const std::string digits(300, '7');
  const Case cases[] = {
      {"/router_connection_state", "404"},
      {"/router_connection_state?ra", "404"},
      {"/router_connection_state?nobody:1", "404"},
      {"/router_connection_state?ra:-1", "500"},
      {"/router_connection_state?ra:99", "500"},
      {"/router_connection_state?ra:1x", "404"},
      {"/router_connection_state?ra:" + digits, "404"},
      {"/router_connection_state?r%2Fa:1", "404"},
      {"/router_connection_state?%3Cb%3Era:1", "404"},
      {"/reset_router_connection_state", "404"},
      {"/reset_router_connection_state?ra", "404"},
      {"/reset_router_connection_state?nobody:1", "500"},
      {"/reset_router_connection_state?ra:-1", "404"},
      {"/reset_router_connection_state?ra:99", "404"},
      {"/reset_router_connection_state?ra:1x", "404"},
      {"/reset_router_connection_state?ra:" + digits, "404"},
      {"/local_subs", "404"},
      {"/local_subs?ra", "404"},
      {"/local_subs?ra:" + w, "404"},  // rb's port, not ra's
      {"/local_subs?rb:" + e, "404"},  // ra's port under another name
      {"/local_subs?ra:-1", "404"},
      {"/local_subs?ra:" + digits, "404"},
      {"/local_subs?%3Cb%3E:" + e, "404"},
  };
  // Traffic first, so that a reset would show.
  const std::string path = "/router_connection_state?ra:" + rb;
  const unsigned long long before = number(pageCell(ra_->secure(path).body, "outmsg"));
  // The pages over HTTP, the resets posted over HTTPS with the log-in; all
  // by one curl process.
  std::vector<qmtest::UrlRequest> requests;
  for (const Case& c : cases) {
    if (c.path.find("local_subs") != std::string::npos)
      requests.push_back({"http://127.0.0.1:" + std::to_string(ra_->http) + c.path, {"-k"}});
    else
      requests.push_back({"https://127.0.0.1:" + std::to_string(ra_->https) + c.path,
                          {"-k", "-u", kLogin, "-X", "POST", "-d", ""}});
  }
  const std::vector<qmtest::FetchedPage> answers = qmtest::fetchUrls(requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const qmtest::FetchedPage& f = answers[i];
    if (std::string(c.answer) == "404")
      EXPECT_TRUE(has(f.body, "404")) << f.headers << f.body;
    else
      EXPECT_TRUE(has(f.body, "Server error") || has(f.body, "Server Error")) << f.body;
    EXPECT_FALSE(has(f.body, "<b>ra")) << "markup came back";
  }
  EXPECT_GE(number(pageCell(ra_->secure(path).body, "outmsg")), before);
  EXPECT_EQ(pageCell(ra_->secure(path).body, "reconnect"), "0");
}

// 100 subjects on east page as 37, 37 and 26, numbered on; subjects that
// go between two "Next" posts move the position on; anything but exactly
// "Next" starts over.
TEST_F(QmrdStatePages, LocalSubscriptionsPage) {
  Client listener;
  ASSERT_TRUE(listener.open(east_, ra_->r.daemon()));
  std::vector<zoxqmEvent> ids;
  for (int i = 0; i < 100; ++i)
    ids.push_back(listener.addListener(("subs." + std::to_string(i)).c_str()));
  const std::string e = std::to_string(east_);
  const std::string url = "http://127.0.0.1:" + std::to_string(ra_->http) + "/local_subs?ra:" + e;
  // The monitor learns the listens from the daemon's advisories.
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        return has(ra_->page("/local_networks_state"), "<td colspan=\"2\" class=\"count\">100<");
      },
      120))
      << ra_->page("/local_networks_state");
  // The lines of the listing alone.
  const auto lines = [](const std::string& page) {
    const size_t from = page.find("<div id=\"subs\">"), to = page.find("</div>", from);
    return from == std::string::npos ? 0 : count(page.substr(from, to - from), "<br>\n");
  };
  const auto next = [&] { return curl(url, {"--data-urlencode", "type=Next"}).body; };
  std::string first = curl(url).body;
  EXPECT_TRUE(has(first, "Local Subscription List [router ra, service " + e + "]")) << first;
  EXPECT_EQ(lines(first), 37u) << first;
  EXPECT_TRUE(has(first, "1.&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;subs.99<br>")) << first;
  EXPECT_EQ(lines(next()), 37u);
  std::string third = next();
  EXPECT_EQ(lines(third), 26u) << third;
  EXPECT_TRUE(has(third, "100.&nbsp;subs.0<br>")) << third;
  EXPECT_TRUE(has(next(), "No subscriptions.")) << "past the end";
  for (const char* restart : {"next", "Next ", "NEXT"}) {
    SCOPED_TRACE(restart);
    EXPECT_TRUE(
        has(curl(url, {"--data-urlencode", std::string("type=") + restart}).body, "subs.99<br>"));
  }
  // From the head; then subs.62 and subs.61 (where the walk stands) and
  // subs.10 go before "Next".
  first = curl(url).body;
  ASSERT_TRUE(has(first, "subs.63<br>")) << first;
  for (int gone : {62, 61, 10}) listener.removeListener(ids[static_cast<size_t>(gone)]);
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        return has(ra_->page("/local_networks_state"), "<td colspan=\"2\" class=\"count\">97<");
      },
      120));
  const std::string after = next();
  EXPECT_TRUE(has(after, "38.&nbsp;&nbsp;&nbsp;subs.60<br>")) << after;
  EXPECT_FALSE(has(after, "subs.62<") || has(after, "subs.61<")) << after;
  EXPECT_FALSE(has(after, "subs.10<")) << after;
}

// The logging switches on daemon_parameters round-trip through
// set_logging, the configuration log and a restart; the profiling
// switches follow the flags word; the dumps show in the log.
TEST_F(QmrdStatePages, LoggingProfilingAndDumps) {
  // Over HTTP the maintenance pages go to HTTPS.
  Fetched f = curl("http://127.0.0.1:" + std::to_string(solo_->http) + "/dump_pools");
  EXPECT_TRUE(has(f.body, "https://127.0.0.1:" + std::to_string(solo_->https) + "/dump_pools"))
      << f.body;
  EXPECT_EQ(curl("https://127.0.0.1:" + std::to_string(solo_->https) + "/profiling").status(),
            "HTTP/1.0 401 Authorization Required");

  f = solo_->post("/set_logging", {"conns=on", "data=on", "data=on", "other=1"});
  EXPECT_TRUE(has(f.body, "Daemon Parameters Configuration")) << f.body;
  EXPECT_TRUE(has(f.body, "name=\"conns\" id=\"conns\" checked>")) << f.body;
  EXPECT_TRUE(has(f.body, "name=\"subs\" id=\"subs\" >")) << f.body;
  EXPECT_TRUE(has(f.body, "name=\"data\" id=\"data\" checked>")) << f.body;
  const std::string configLog = solo_->r.daemon().dir() / "changes.log";
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        return has(qmtest::readWholeFile(configLog),
                   "Logging: [Connections - On], [Subject Interest - Off], [Subject Data - On].");
      },
      30))
      << qmtest::readWholeFile(configLog);
  // A GET has no form: Server Error, nothing changed.
  f = solo_->secure("/set_logging");
  EXPECT_TRUE(has(f.body, "Server error") || has(f.body, "Server Error")) << f.body;
  // A cross-site post is refused.
  f = solo_->post("/set_logging", {"subs=on"}, {"-H", "Origin: http://evil.example"});
  EXPECT_FALSE(has(f.body, "Daemon Parameters Configuration")) << f.body;
  ASSERT_TRUE(solo_->r.daemon().restart()) << solo_->r.log();
  solo_->http = solo_->r.daemon().httpPort();
  solo_->https = solo_->r.daemon().httpsPort();
  f = solo_->secure("/daemon_parameters");
  EXPECT_TRUE(has(f.body, "name=\"conns\" id=\"conns\" checked>")) << f.body;
  EXPECT_TRUE(has(f.body, "name=\"subs\" id=\"subs\" >")) << f.body;
  EXPECT_TRUE(has(f.body, "name=\"data\" id=\"data\" checked>")) << f.body;

  // Profiling: the boxes follow the flags.
  f = solo_->post("/set_profiling", {"funcs=on"});
  EXPECT_TRUE(has(f.body, "Profiling Configuration")) << f.body;
  EXPECT_TRUE(has(f.body, "id=\"funcs\" checked>")) << f.body;
  EXPECT_TRUE(has(f.body, "id=\"mem\" >")) << f.body;
  f = solo_->secure("/profiling");
  EXPECT_TRUE(has(f.body, "id=\"funcs\" checked>")) << f.body;
  f = solo_->post("/set_profiling", {"mem=on"});
  EXPECT_TRUE(has(f.body, "id=\"funcs\" >")) << f.body;
  EXPECT_TRUE(has(f.body, "id=\"mem\" checked>")) << f.body;
  f = solo_->post("/set_profiling", {});
  EXPECT_TRUE(has(f.body, "id=\"funcs\" >") && has(f.body, "id=\"mem\" >")) << f.body;

  // The pool dump shows in the page (its last 4 KiB: the block maps).
  f = solo_->secure("/dump_pools");
  EXPECT_TRUE(has(f.body, "Current Log")) << f.body;
  EXPECT_TRUE(has(f.body, "\t\t\t|f")) << f.body;
  EXPECT_TRUE(has(solo_->r.log(), "\tblockSize:\t"));

  // Routing-table dumps: each known kind writes (or not) and the page is
  // the form; unknown kinds, long and marked-up arguments write nothing
  // (10 KiB do not even make a request the server takes).
  const std::string heading = "0: Routing Table for solo:";
  f = solo_->secure("/profiling?r:all:");
  EXPECT_TRUE(has(f.body, "Profiling Configuration"));
  EXPECT_TRUE(solo_->r.waitForLog(heading)) << solo_->r.log();
  const std::string big(10240, 'a');
  for (const std::string& args : {std::string("r:bogus:"), "r:rt:" + big, std::string("r:rt:<b>"),
                                  std::string("r:sub::a;b")}) {
    SCOPED_TRACE(args.substr(0, 40));
    const size_t tables = solo_->r.count(heading);
    f = solo_->secure("/profiling?" + args);
    if (args.size() < 100) {
      EXPECT_TRUE(has(f.body, "Profiling Configuration")) << f.body;
    }
    EXPECT_EQ(solo_->r.count(heading), tables);
  }
  for (const char* kind : {"rt:", "sub::a.>", "sub::%3E", "link:", "psrc:", "npth:", "gpth:"}) {
    f = solo_->secure(std::string("/profiling?r:") + kind);
    EXPECT_TRUE(has(f.body, "Profiling Configuration")) << kind;
  }
  // A cross-site dump is refused.
  const size_t tables = solo_->r.count(heading);
  f = solo_->secure("/profiling?r:all:", {"-H", "Origin: http://evil.example"});
  EXPECT_FALSE(has(f.body, "Profiling Configuration")) << f.body;
  EXPECT_EQ(solo_->r.count(heading), tables);
}

// The link watched in headless Chromium (qmrd_state_pages_browser.py): the
// log-in, the neighbours, a neighbour's statistics over HTTPS and their
// reset. Screenshots are kept in the build's artifacts.
TEST_F(QmrdStatePages, ResetInTheBrowser) {
  const qmtest::ProgramResult r = qmtest::runProgram(
      {"/usr/bin/python3", QMRD_STATE_BROWSER_SCRIPT,
       "http://127.0.0.1:" + std::to_string(ra_->http) + "/",
       "127.0.0.1:" + std::to_string(ra_->https), "ops", "pw-ops.1", "ra", "browser_artifacts"},
      240);
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
}

// The connection page fetched in a loop while traffic crosses the link and
// resets run: nothing breaks, and the sanitizer builds see no race.
TEST_F(QmrdStatePages, StatisticsFetchedWhileTrafficAndResetsRun) {
  const std::string rb = slotOf("rb");
  ASSERT_NE(rb, "");
  Client subscriber, publisher;
  ASSERT_TRUE(subscriber.open(west_, rb_->r.daemon()));
  ASSERT_TRUE(publisher.open(east_, ra_->r.daemon()));
  ASSERT_NE(subscriber.addListener("east.loop"), 0u);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (zoxqm_u32 n = 0; !done.load(); ++n) {
      publisher.publish("east.loop", n);
      // Traffic that keeps the link busy without starving the pages.
      if (n % 100 == 0) {
        while (zoxqmQueue_TimedDispatch(subscriber.queue, 0) == ZOXQM_OK) {
        }
        subscriber.heard.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  const std::string path = "/router_connection_state?ra:" + rb;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(pageCell(ra_->secure(path).body, "neighbor"), "rb");
    if (i % 2 == 1) (void)ra_->post("/reset_router_connection_state?ra:" + rb, {});
  }
  done.store(true);
  sender.join();
  EXPECT_TRUE(has(ra_->page("/neighbors_state"), ">rb</a>"));
}

// A neighbour whose hello names it with markup is refused; one that
// announces markup and a script as its administration is shown by name
// only, with no link, and headless Chromium opens the page with no alert.
TEST_F(QmrdStatePages, AnnouncedNeighborTextsStayText) {
  qmtest::RouterPeer peer;
  auto hello = [&](const std::string& name) {
    zoxqmMsg m = qmtest::RouterPeer::protocol("hello");
    zoxqmMsg_AddStringEx(m, "name", name.c_str(), 0);
    zoxqmMsg_AddU32Ex(m, "inst", 77, 0);
    zoxqmMsg_AddU32Ex(m, "vmaj", 8, 0);
    zoxqmMsg_AddU32Ex(m, "vmin", 4, 0);
    zoxqmMsg_AddU32Ex(m, "vupd", 5, 0);
    zoxqmMsg_AddStringEx(m, "host", "x\" onmouseover=\"alert(2)", 0);
    zoxqmMsg_AddIPPort16Ex(m, "port", htons(80), 0);
    zoxqmMsg_AddStringEx(m, "hshost", "javascript:alert(3)//", 0);
    zoxqmMsg_AddIPPort16Ex(m, "hsport", htons(443), 0);
    zoxqmMsg_AddF64Ex(m, "up", 1, 0);
    const bool ok = peer.send(m);
    zoxqmMsg_Destroy(m);
    return ok;
  };
  ASSERT_TRUE(peer.connect(soloPort_)) << solo_->r.log();
  ASSERT_TRUE(hello("\"><img src=x onerror=alert(1)>"));
  EXPECT_TRUE(peer.closedByPeer(30));
  EXPECT_TRUE(solo_->r.waitForLog("Invalid name.")) << solo_->r.log();

  ASSERT_TRUE(peer.connect(soloPort_)) << solo_->r.log();
  ASSERT_TRUE(hello("evil"));
  zoxqmMsg answer = peer.receiveType("hello", 30);
  ASSERT_NE(answer, nullptr) << solo_->r.log();
  zoxqmMsg_Destroy(answer);
  std::string page;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        page = solo_->page("/neighbors_state");
        return has(page, "evil");
      },
      60))
      << page << solo_->r.log();
  EXPECT_FALSE(has(page, "onerror")) << page;
  EXPECT_FALSE(has(page, "alert(")) << page;
  EXPECT_FALSE(has(page, "javascript:")) << page;
  // The name is text beside its statistics link, not a link of its own.
  EXPECT_TRUE(has(page, "<td>evil</td><td><a href=\"/router_connection_state?solo:")) << page;

  // The link stays up while the browser looks: a hello every few seconds.
  std::atomic<bool> done{false};
  std::thread keep([&] {
    while (!done.load()) {
      for (int i = 0; i < 20 && !done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done.load()) (void)hello("evil");
    }
  });
  const qmtest::ProgramResult r =
      qmtest::runProgram({"/usr/bin/python3", QMRD_STATE_BROWSER_SCRIPT, "--only",
                          "http://127.0.0.1:" + std::to_string(solo_->http) + "/neighbors_state",
                          "browser_artifacts", "evil"},
                         240);
  done.store(true);
  keep.join();
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
}

// Other routers seen on a local network, each with its version as its
// hellos give it: a major version 6 below minor 7 (or no version at all,
// as the oldest routers send) shows as "pre-6.7", any other as three
// numbers. The group spans 8 rows with one router and the routers' number
// + 6 with more. The routers are scripted clients of rc's daemon on
// "north", publishing hellos as any client can; priority 0 keeps rc the
// designated router.
TEST_F(QmrdStatePages, OtherRoutersOnALocalNetwork) {
  struct Seen {
    const char* name;
    const char* address;       // its daemon's, in "sid"
    int major, minor, update;  // -1: the fields left out
    const char* host;          // its announced administration, or none
    const char* version;       // shown
  };
  const Seen routers[] = {
      {"old65", "127.0.0.21", 6, 5, 3, nullptr, "pre-6.7"},
      {"old60", "127.0.0.22", 6, 0, 0, nullptr, "pre-6.7"},
      {"bare", "127.0.0.23", -1, -1, -1, nullptr, "pre-6.7"},
      {"first67", "127.0.0.24", 6, 7, 0, "127.0.0.24", "6.7.0"},
      {"seven", "127.0.0.25", 7, 0, 2, nullptr, "7.0.2"},
      {"eight", "127.0.0.26", 8, 4, 5, "x\" onmouseover=\"alert(4)", "8.4.5"},
  };
  Client scripted;
  ASSERT_TRUE(scripted.open(north_, rc_->r.daemon()));
  auto hello = [&](const Seen& r) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    char node[64];
    snprintf(node, sizeof node, "%08lX/north",
             static_cast<unsigned long>(ntohl(inet_addr(r.address))));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "_QMRD.P"));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "rtype", "hello", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "name", r.name, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "inst", 5, 0));
    if (r.major >= 0) {
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "vmaj", static_cast<zoxqm_u32>(r.major), 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "vmin", static_cast<zoxqm_u32>(r.minor), 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "vupd", static_cast<zoxqm_u32>(r.update), 0));
    }
    ASSERT_QM_OK(zoxqmMsg_AddF64Ex(m, "up", 1, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "prio", 0, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "lname", node, 0));
    ASSERT_QM_OK(zoxqmMsg_AddIPAddr32Ex(m, "sid", inet_addr(r.address), 0));
    if (r.host != nullptr) {
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "host", r.host, 0));
      ASSERT_QM_OK(zoxqmMsg_AddIPPort16Ex(m, "port", htons(8080), 0));
    }
    EXPECT_QM_OK(zoxqmTransport_Send(scripted.transport, m));
    zoxqmMsg_Destroy(m);
  };
  const std::string lans = "/local_networks_state";
  // One router alone on north so far.
  EXPECT_TRUE(has(rc_->page(lans), "<td rowspan=\"8\">rc</td>")) << rc_->page(lans);
  // Hellos until rc knows them all (a peer is kept 65 s after its last).
  const std::string span = "<td rowspan=\"" + std::to_string(std::size(routers) + 1 + 6) + "\">rc";
  std::string page;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        for (const Seen& r : routers) hello(r);
        page = rc_->page(lans);
        return has(page, span);
      },
      120))
      << page << rc_->r.log();
  EXPECT_EQ(count(page, "<tr class=\"seen\">"), std::size(routers)) << page;
  for (const Seen& r : routers) {
    SCOPED_TRACE(r.name);
    const std::string who =
        r.host != nullptr && std::string(r.host) == r.address
            ? std::string("<a href=\"http://") + r.address + ":8080/\">" + r.name + "</a>"
            : r.name;
    EXPECT_TRUE(has(page, "<tr class=\"seen\"><td>" + who + "</td><td>" + r.address + "</td><td>" +
                              r.version + "</td></tr>"))
        << page;
  }
  EXPECT_FALSE(has(page, "onmouseover")) << page;
  EXPECT_FALSE(has(page, "<tr><td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td></tr>")) << page;
}

}  // namespace
