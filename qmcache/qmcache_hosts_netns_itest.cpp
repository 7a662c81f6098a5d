// ctest-labels: integration netns
// ctest-timeout: 300
//
// Two caches in one fault-tolerance group on two hosts, each host with its
// qmd: both store what a publisher sends, only the active one answers a
// snapshot, and when it is killed the other answers with the value it
// stored, within the activation interval and a heartbeat. The other
// host's curl is a remote peer of the survivor's pages: refused before an
// administrator is stored, let in with the log-in after.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qmcache/cache_process.hpp"
#include "qmd_hosts.hpp"

namespace {

using cachetest::Cache;
using qmtest::Probe;

constexpr double kHb = 0.5;
constexpr double kAct = 2.0;

class CacheAcrossHosts : public qmtest::QmdOnHosts {
 protected:
  std::string network(int host) const { return address(host) + ";239.66.0.1"; }
  std::vector<std::string> inHost(int host) const { return {"ip", "netns", "exec", hosts_[host]}; }

  std::unique_ptr<Cache> cache(int host, const qmtest::QmdDaemon& qmd, int weight,
                               std::vector<std::string> args = {"-no-http"}) {
    const std::string store = qmd.dir() / "cache.store";
    const std::string params = "params service=7665 network=" + network(host) +
                               " daemon=ipc:" + std::to_string(qmd.port()) +
                               " ft=1 ftservice=7666 hb=" + std::to_string(kHb) +
                               " act=" + std::to_string(kAct) + " weight=" + std::to_string(weight);
    EXPECT_EQ(cachetest::configure(store, "add prices.* replace\n" + params), "0 \n0 \n");
    auto c = std::make_unique<Cache>(store, qmd.dir() / "cache.log", std::move(args), inHost(host),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()});
    c->start();
    EXPECT_TRUE(c->waitForLog("qmcache running")) << c->log();
    return c;
  }
  std::unique_ptr<Probe> probe(int host, const qmtest::QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(QM_PROBE, "ipc:" + std::to_string(qmd.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
                                     inHost(host), "7665", network(host));
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }

  struct Answer {
    std::string headers, body;
    bool ok = false;
  };
  // curl run on `host` to `url`, with `more` options before it.
  Answer curlOn(int host, const std::string& url, std::vector<std::string> more = {}) {
    qmtest::SharedTestDir dir;
    std::vector<std::string> argv = inHost(host);
    for (const char* word : {"curl", "-sS", "-k", "--max-time", "60", "-D"}) argv.push_back(word);
    argv.insert(argv.end(), {dir / "hdr", "-o", dir / "body"});
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(url);
    const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
    return Answer{qmtest::readWholeFile(dir / "hdr"), qmtest::readWholeFile(dir / "body"),
                  r.exitedWith(0)};
  }
};

constexpr char kDemand[] = "WWW-Authenticate: Basic realm=\"Current Value Cache Administration\"";

TEST_F(CacheAcrossHosts, ActiveCacheAnswersAndTheOtherTakesOver) {
  makeHosts(66);
  auto qmd0 = startQmd(hosts_[0], {});
  auto qmd1 = startQmd(hosts_[1], {});
  // The heavier cache on host 0 is the one to become active.
  auto heavy = cache(0, *qmd0, 30);
  auto light = cache(1, *qmd1, 20, {"-http", "7581", "-https", "7443"});
  ASSERT_TRUE(heavy->waitForLog("Fault Tolerance Active")) << heavy->log();

  // Publisher and requester on host 1, beside the standby.
  auto publisher = probe(1, *qmd1);
  auto requester = probe(1, *qmd1);
  publisher->command("publish prices.ibm px=101");
  ASSERT_EQ(publisher->waitFor("published "), "published 0");
  EXPECT_NE(cachetest::snapshotUntil(*requester, "prices.ibm", 1).find(R"(px="101")"),
            std::string::npos);
  EXPECT_EQ(cachetest::snapshotCount(*requester, "prices.ibm", 2), 1) << "the standby answered";

  const auto killed = std::chrono::steady_clock::now();
  heavy->stop(SIGKILL);
  ASSERT_TRUE(light->waitForLog("Fault Tolerance Active")) << light->log();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(took, kAct + kHb + 10) << "with room for a loaded machine";
  EXPECT_NE(cachetest::snapshotUntil(*requester, "prices.ibm", 1).find(R"(px="101")"),
            std::string::npos);

  // Host 0 is a remote peer of the survivor's pages. Before an
  // administrator is stored only its status pages are open to it; the
  // first administrator is set from the cache's own host.
  const std::string http = "http://" + address(1) + ":7581/";
  const std::string https = "https://" + address(1) + ":7443/";
  const std::vector<std::string> login = {"-u", "admin:s3cret"};
  const auto form = [](const std::string& data) {
    return std::vector<std::string>{"--data-raw", data};
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string setAdmin = "user=admin&pass1=s3cret&pass2=s3cret&type=Add";
  const std::string addSubject = "Subject=remote.x&replace=Add+for+Replace";
  enum Want { kPage, kDemanded, kNotFound, kToSubjects };
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> curl;
    Want want;
    const char* bodyHas;  // for kPage
  };
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    const Answer a = curlOn(0, c.url, c.curl);
    ASSERT_TRUE(a.ok) << a.headers;
    switch (c.want) {
      case kPage:
        EXPECT_NE(a.headers.find(" 200 "), std::string::npos) << a.headers;
        EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        break;
      case kDemanded:
        EXPECT_NE(a.headers.find(" 401 "), std::string::npos) << a.headers;
        EXPECT_NE(a.headers.find(kDemand), std::string::npos) << a.headers;
        break;
      case kNotFound:
        EXPECT_NE(a.body.find("Error 404: File Not Found"), std::string::npos) << a.body;
        break;
      case kToSubjects:
        EXPECT_NE(a.body.find("URL=" + https + "subjects\""), std::string::npos) << a.body;
        break;
    }
  };
  const Case before[] = {
      {"the status page", http + "index.html", {}, kPage, "<b>Mode</b>"},
      {"a configuration page", https + "services", {}, kDemanded, nullptr},
      {"an action", https + "add_subject", form(addSubject), kDemanded, nullptr},
      {"setting the first administrator", https + "security-configure", form(setAdmin), kDemanded,
       nullptr},
      {"with a made-up log-in", https + "services", login, kDemanded, nullptr},
  };
  for (const Case& c : before) check(c);
  const Answer set = curlOn(1, "https://127.0.0.1:7443/security-configure", form(setAdmin));
  ASSERT_NE(set.body.find("Security Information Updated!"), std::string::npos) << set.body;
  const Case after[] = {
      {"no log-in", https + "services", {}, kDemanded, nullptr},
      {"a wrong password", https + "services", {"-u", "admin:s3cre"}, kDemanded, nullptr},
      {"the log-in", https + "services", login, kPage, "name=Service size=40 value=\"7665\""},
      {"an action over plain HTTP", http + "add_subject", with(login, form(addSubject)), kNotFound,
       nullptr},
      {"an action with the log-in", https + "add_subject", with(login, form(addSubject)),
       kToSubjects, nullptr},
      {"and its result", https + "subjects", login, kPage, ">remote.x</a></td><td>replace"},
  };
  for (const Case& c : after) check(c);
  EXPECT_EQ(light->log().find("s3cret"), std::string::npos);
  EXPECT_TRUE(cachetest::exitedWith(light->stop(SIGTERM), 0)) << light->log();
}

}  // namespace
