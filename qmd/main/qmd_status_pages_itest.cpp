// ctest-labels: integration concurrency
// ctest-timeout: 300
// The status pages of qmd from the build, fetched with curl while probe
// clients (TCP and local socket, one hidden) describe themselves with
// hostile texts, publish and subscribe: services, service_detail, clients,
// client_detail, subs with its paging, group_detail, hosts, the manager
// pages of an unmanaged daemon, current_log and copyright, and one table
// of bad arguments over every page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "admin_page.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"
#include "test_ports.hpp"

namespace {

using qmtest::fetchAdminPage;
using qmtest::pageCell;
using qmtest::Probe;
using qmtest::QmdDaemon;

using qmtest::has;

constexpr char kNotFound[] = "Error 404: File Not Found";

// The hostile texts clients announce, and what the pages must show instead.
struct Hostile {
  const char* raw;
  const char* escaped;  // blanks as "&nbsp;"
};
const Hostile kHostile[] = {
    {"<img src=x onerror=alert(1)>", "&lt;img&nbsp;src=x&nbsp;onerror=alert(1)&gt;"},
    {"\" onmouseover=\"alert(1)", "&quot;&nbsp;onmouseover=&quot;alert(1)"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"a name with blanks $_PID_$", "a&nbsp;name&nbsp;with&nbsp;blanks&nbsp;&#36;_PID_&#36;"},
};

// The lines of the subscription list of a "subs" page.
std::vector<std::string> subsLines(const std::string& page) {
  std::vector<std::string> lines;
  const size_t from = page.find("<div id=\"subs\">\n");
  const size_t to = page.find("</div>", from);
  if (from == std::string::npos || to == std::string::npos) return lines;
  const std::string block = page.substr(from + 16, to - from - 16);
  for (size_t at = 0, end; (end = block.find("<br>\n", at)) != std::string::npos; at = end + 5) {
    // A bold line closes after its line end.
    if (block.compare(at, 4, "</b>") == 0) at += 4;
    lines.push_back(block.substr(at, end - at));
  }
  return lines;
}

class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    http_ = qmd_.httpPort();
    ASSERT_GT(http_, 0) << qmd_.log();
    service_ = std::to_string(qmtest::freeUdpPort());
  }
  void TearDown() override {
    qmd_.stop();
    // Under the sanitizer builds the daemon reports what it found here.
    EXPECT_EQ(qmd_.errorOutput().find("Sanitizer"), std::string::npos) << qmd_.errorOutput();
  }
  std::unique_ptr<Probe> probe(bool local = false) {
    auto p =
        local ? std::make_unique<Probe>(QM_PROBE, "ipc:" + std::to_string(qmd_.port()),
                                        std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd_.ipcDir()},
                                        std::vector<std::string>{}, service_)
              : std::make_unique<Probe>(QM_PROBE, "tcp:127.0.0.1:" + std::to_string(qmd_.port()),
                                        std::vector<std::string>{}, std::vector<std::string>{},
                                        service_);
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }
  // Runs a command that answers "<word> 0", then a round trip, so the
  // daemon has what it set.
  static void set(Probe& p, const std::string& line) {
    p.command(line);
    const std::string word = line.substr(0, line.find(' '));
    EXPECT_EQ(p.waitFor(word + " "), word + " 0") << line;
    p.command("sync " + word);
    EXPECT_EQ(p.waitFor("sync "), "sync " + word);
  }
  std::string page(const std::string& path, const std::vector<std::string>& more = {}) {
    const qmtest::FetchedPage f = fetchAdminPage(http_, path, more);
    EXPECT_TRUE(f.ok) << path;
    EXPECT_EQ(f.headers.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << path << "\n" << f.headers;
    return f.body;
  }
  std::string next(const std::string& path) { return page(path, {"--data", "type=Next"}); }
  // The client ids of the clients page, in order.
  std::vector<std::string> clientIds(const std::string& clients) {
    std::vector<std::string> ids;
    const std::regex re("<tr id=\"client-(\\d+)\">");
    for (auto it = std::sregex_iterator(clients.begin(), clients.end(), re);
         it != std::sregex_iterator(); ++it)
      ids.push_back((*it)[1]);
    return ids;
  }

  QmdDaemon qmd_;
  int http_ = -1;
  std::string service_;
};

TEST_F(StatusPages, ServicesDetailAndClientsFollowTheTraffic) {
  auto listener = probe();
  auto sender = probe();
  auto local = probe(true);
  auto hidden = probe();
  set(*listener, "describe listener one");
  set(*local, "describe by the local socket");
  set(*hidden, "hide");
  ASSERT_TRUE(listener->listen("pg.>", false));
  const std::string before = page("/service_detail?" + service_);
  sender->command("send pg.x 0 1000 16");
  ASSERT_EQ(sender->waitFor("sent "), "sent 1000 0");
  std::vector<long> counted;
  ASSERT_TRUE(
      qmtest::waitUntil([&] { return (counted = listener->count("pg.>"))[0] == 1000; }, 120));

  const std::string services = page("/services");
  EXPECT_TRUE(has(services, "<title>ZOX/QM [qmd-")) << services;
  EXPECT_TRUE(has(services, "<a href=\"/service_detail?" + service_ + "\">" + service_ + "</a>"))
      << services;
  // The hidden client is left out of the count.
  EXPECT_EQ(pageCell(services, "clients-" + service_), "3") << services;
  EXPECT_EQ(pageCell(services, "hosts-" + service_), "0");
  EXPECT_NE(pageCell(services, "network-" + service_), "<missing>");

  const std::string detail = page("/service_detail?" + service_);
  EXPECT_TRUE(has(detail, "Service Information [" + service_ + "]"));
  EXPECT_TRUE(has(detail, "<meta content=\"10\" http-equiv=\"refresh\">")) << detail;
  EXPECT_EQ(pageCell(detail, "port"), service_);
  EXPECT_EQ(pageCell(detail, "clients"), "3");
  // The listener's "pg.>" plus every probe's own inbox subscriptions.
  EXPECT_GE(std::stol(pageCell(detail, "subscriptions")), 1);
  const auto moved = [&](const char* id) {
    return std::stoll(pageCell(detail, id)) - std::stoll(pageCell(before, id));
  };
  // Without multicast nothing comes back in from the network.
  EXPECT_GE(moved("out_msgs"), 1000) << detail;
  EXPECT_GE(moved("out_bytes"), 1000 * 16) << detail;
  EXPECT_EQ(moved("in_msgs"), 0) << detail;
  EXPECT_EQ(pageCell(detail, "alerts"), "<missing>");  // a div, not a cell
  EXPECT_TRUE(has(detail, "<div id=\"alerts\"><center>none</center></div>"));
  // Pages without refresh lose the line.
  EXPECT_FALSE(has(services, "refresh"));

  // Clients: every service, this service, and no other.
  const std::string all = page("/clients");
  const std::string mine = page("/clients?" + service_);
  EXPECT_TRUE(has(all, "[All Services]"));
  EXPECT_TRUE(has(mine, "Clients [service " + service_ + "]"));
  const std::vector<std::string> ids = clientIds(mine);
  EXPECT_EQ(ids.size(), 3u) << mine;
  EXPECT_EQ(clientIds(all), ids);
  EXPECT_TRUE(has(mine, "listener&nbsp;one"));
  EXPECT_TRUE(has(mine, "<i>none</i>"));  // the sender's description
  for (const std::string& path :
       std::vector<std::string>{"/clients?0", "/clients?" + std::to_string(qmtest::freeUdpPort())})
    EXPECT_TRUE(has(page(path), kNotFound)) << path;

  // Details: a TCP client and a local-socket one.
  bool sawTcp = false, sawLocal = false;
  for (const std::string& id : ids) {
    const std::string d = page("/client_detail?" + service_ + ":" + id);
    EXPECT_EQ(pageCell(d, "clientid"), id);
    if (has(d, "by&nbsp;the&nbsp;local&nbsp;socket")) {
      sawLocal = true;
      EXPECT_EQ(pageCell(d, "ipaddr"), "127.0.0.1");
      EXPECT_EQ(pageCell(d, "ipport"), "IPC");
      EXPECT_EQ(pageCell(d, "pid"), std::to_string(local->pid()));
    } else if (has(d, "listener&nbsp;one")) {
      sawTcp = true;
      EXPECT_EQ(pageCell(d, "ipaddr"), "127.0.0.1");
      EXPECT_TRUE(std::regex_match(pageCell(d, "ipport"), std::regex("[1-9][0-9]*"))) << d;
      EXPECT_EQ(pageCell(d, "pid"), std::to_string(listener->pid()));
      EXPECT_EQ(pageCell(d, "oport"), service_);
      EXPECT_TRUE(std::regex_match(pageCell(d, "version"), std::regex("\\d+\\.\\d+\\.\\d+")));
    }
  }
  EXPECT_TRUE(sawTcp);
  EXPECT_TRUE(sawLocal);
  // A client id that is no client, and one of another service.
  EXPECT_TRUE(has(page("/client_detail?" + service_ + ":999999"), kNotFound));
  EXPECT_TRUE(has(page("/client_detail?" + std::to_string(qmtest::freeUdpPort()) + ":" + ids[0]),
                  kNotFound));

  // A port without service shows the services page instead.
  const std::string none = page("/service_detail?" + std::to_string(qmtest::freeUdpPort()));
  EXPECT_TRUE(has(none, "<table class=\"list\" id=\"services\""));

  // group_detail of a group this service does not have: all zero.
  const std::string group = page("/group_detail?" + service_ + ":224.1.1.1");
  EXPECT_TRUE(has(group, "Group Information [" + service_ + " MC 224.1.1.1]"));
  EXPECT_EQ(pageCell(group, "subscriptions"), "0");
  EXPECT_EQ(pageCell(group, "in_msgs"), "0");
  // No other daemon on the host: the host list is the empty row.
  const std::string hosts = page("/hosts?" + service_);
  EXPECT_TRUE(has(hosts, "Host List [service " + service_ + "]"));
  EXPECT_TRUE(has(hosts, "No information available"));
}

// Everything a client announces reaches the pages escaped; only a plain
// web address becomes a link, and its attribute is quoted.
TEST_F(StatusPages, AnnouncedTextsAreEscapedEverywhere) {
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Hostile& h : kHostile) {
    probes.push_back(probe());
    set(*probes.back(), std::string("describe ") + h.raw);
    set(*probes.back(), std::string("http ") + h.raw);
    ASSERT_TRUE(probes.back()->listen(std::string("esc.") + std::to_string(probes.size()), false));
  }
  auto linked = probe();
  set(*linked, "describe linked");
  set(*linked, "http http://client.example:8080/status");

  const std::string clients = page("/clients?" + service_);
  std::vector<std::string> pages = {clients};
  for (const std::string& id : clientIds(clients)) {
    pages.push_back(page("/client_detail?" + service_ + ":" + id));
    pages.push_back(page("/subs?" + service_ + ":" + id));
  }
  ASSERT_EQ(pages.size(), 1 + 2 * (std::size(kHostile) + 1));
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.raw);
    EXPECT_TRUE(has(clients, h.escaped)) << clients;
    for (const std::string& p : pages) {
      EXPECT_FALSE(has(p, "<img src=x")) << p;
      EXPECT_FALSE(has(p, "\" onmouseover=\"")) << p;
      EXPECT_FALSE(has(p, "href=\"javascript")) << p;
      EXPECT_FALSE(has(p, "$_PID_$")) << p;
    }
  }
  EXPECT_TRUE(has(clients, "<a href=\"http://client.example:8080/status\">linked</a>")) << clients;
  // Only the one link to a client's own address.
  EXPECT_EQ(std::regex_search(clients, std::regex("href=\"http")), true);
  size_t links = 0;
  for (size_t at = clients.find("href=\"http"); at != std::string::npos;
       at = clients.find("href=\"http", at + 1))
    ++links;
  EXPECT_EQ(links, 1u) << clients;
  // Every attribute the pages write is quoted.
  for (const std::string& p : pages) EXPECT_FALSE(std::regex_search(p, std::regex("href=[^\"]")));
}

// 100 subscriptions of one client: 37, 37, then the rest; a GET starts
// over, and only exactly "Next" goes on. The chosen client's lines are
// bold and numbered.
TEST_F(StatusPages, SubscriptionsPageThirtySevenLinesAtATime) {
  auto quiet = probe();
  auto busy = probe();
  const std::string path = "/subs?" + service_;
  const size_t base = subsLines(page(path)).size();  // the probes' own inboxes
  ASSERT_LT(base, 12u);
  for (int i = 0; i < 100; ++i) {
    char subject[32];
    snprintf(subject, sizeof subject, "many.%03d", i);
    busy->command(std::string("listen ") + subject + " quiet");
  }
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(busy->waitFor("listening many.").empty());
  const size_t total = base + 100;
  const std::string first = page(path);
  EXPECT_TRUE(has(first, "Subscription List [service " + service_ + "]"));
  EXPECT_TRUE(has(first, "<form action=\"/subs?" + service_ + "\" method=\"post\" name=\"subs\""));
  EXPECT_EQ(subsLines(first).size(), 37u);
  EXPECT_TRUE(has(subsLines(first)[0], "1.&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;")) << subsLines(first)[0];
  EXPECT_EQ(subsLines(next(path)).size(), 37u);
  const std::vector<std::string> third = subsLines(next(path));
  EXPECT_EQ(third.size(), total - 74);
  EXPECT_TRUE(has(third.back(), std::to_string(total) + ".")) << third.back();
  EXPECT_TRUE(has(next(path), "No subscriptions."));
  // Anything but exactly "Next" starts over.
  for (const char* type : {"next", "Next%20", "NEXT"}) {
    const std::string again = page(path, {"--data", std::string("type=") + type});
    EXPECT_EQ(subsLines(again), subsLines(first)) << type;
    (void)next(path);
  }
  EXPECT_EQ(subsLines(page(path)), subsLines(first));

  // The busy client chosen: its lines bold and numbered, others not.
  std::string busyId;
  for (const std::string& id : clientIds(page("/clients?" + service_)))
    if (has(page("/client_detail?" + service_ + ":" + id), std::to_string(busy->pid())))
      busyId = id;
  ASSERT_FALSE(busyId.empty());
  const std::string chosen = page("/subs?" + service_ + ":" + busyId);
  EXPECT_TRUE(has(chosen, "Subscriptions by client ")) << chosen;
  size_t bold = 0, plain = 0;
  for (const std::string& line : subsLines(chosen)) {
    if (line.rfind("<b>", 0) == 0) {
      ++bold;
      EXPECT_TRUE(has(line, std::to_string(bold) + ".&nbsp;")) << line;
    } else {
      ++plain;
      EXPECT_FALSE(has(line, "many.")) << line;
      EXPECT_FALSE(std::regex_search(line, std::regex("\\d\\.&nbsp;"))) << line;
    }
  }
  EXPECT_EQ(bold + plain, 37u);
  EXPECT_GT(bold, 0u);

  // The client leaves between two "Next" posts: the listing goes on after
  // the last subject shown, whose holder is gone.
  (void)page(path);
  (void)next(path);
  EXPECT_EQ(busy->quit(), 0);
  busy.reset();
  ASSERT_TRUE(qmtest::waitUntil(
      [&] { return !has(page("/clients?" + service_), "client-" + busyId + "\""); }, 60));
  const std::vector<std::string> rest = subsLines(next(path));
  for (const std::string& line : rest) EXPECT_FALSE(has(line, "many.")) << line;
  EXPECT_TRUE(has(next(path), "No subscriptions."));
}

// The pages keep what they read until something it came from changes:
// every step reads them (twice, so a kept copy would serve the second),
// makes its change and reads them again.
TEST_F(StatusPages, PagesFollowEveryChangeBetweenReads) {
  struct Seen {
    long clients = 0, detailClients = 0, subscriptions = 0;
    std::vector<std::string> subs;
    bool lists(const std::string& subject) const {
      for (const std::string& line : subs)
        if (has(line, subject)) return true;
      return false;
    }
  };
  const auto seen = [&] {
    Seen s;
    s.clients = std::stol(pageCell(page("/services"), "clients-" + service_));
    const std::string detail = page("/service_detail?" + service_);
    s.detailClients = std::stol(pageCell(detail, "clients"));
    s.subscriptions = std::stol(pageCell(detail, "subscriptions"));
    s.subs = subsLines(page("/subs?" + service_));  // fewer than 37 here: one page
    return s;
  };
  const auto readTwice = [&] {
    const Seen s = seen();
    EXPECT_EQ(seen().subs, s.subs);
    return s;
  };
  auto stays = probe();
  ASSERT_TRUE(stays->listen("follow.stays", false));
  Seen before = readTwice();
  EXPECT_TRUE(before.lists("follow.stays"));

  // A client joins.
  auto other = probe();
  other->command("sync joined");
  ASSERT_EQ(other->waitFor("sync "), "sync joined");
  Seen after = seen();
  EXPECT_EQ(after.clients, before.clients + 1);
  EXPECT_EQ(after.detailClients, before.detailClients + 1);
  EXPECT_GE(after.subscriptions, before.subscriptions);

  // It subscribes, and lets go again.
  before = readTwice();
  ASSERT_TRUE(other->listen("follow.new", false));
  after = seen();
  EXPECT_TRUE(after.lists("follow.new"));
  EXPECT_EQ(after.subscriptions, before.subscriptions + 1);
  before = readTwice();
  other->command("unlisten follow.new");
  ASSERT_EQ(other->waitFor("unlisten"), "unlistened follow.new");
  after = seen();
  EXPECT_FALSE(after.lists("follow.new"));
  EXPECT_EQ(after.subscriptions, before.subscriptions - 1);

  // It describes itself anew, then gives a web address: the clients page,
  // read (and kept) before each, shows the text and then the link at once.
  const auto described = [&] { return page("/clients?" + service_); };
  (void)described();
  set(*other, "describe described anew");
  std::string clients = described();
  EXPECT_TRUE(has(clients, ">described&nbsp;anew</td>")) << clients;
  set(*other, "http http://anew.example/");
  clients = described();
  EXPECT_TRUE(has(clients, "<a href=\"http://anew.example/\">described&nbsp;anew</a>")) << clients;

  // It hides: out of the counts, and its subscriptions out of the list.
  ASSERT_TRUE(other->listen("follow.hidden", false));
  before = readTwice();
  EXPECT_TRUE(before.lists("follow.hidden"));
  set(*other, "hide");
  after = seen();
  EXPECT_EQ(after.clients, before.clients - 1);
  EXPECT_EQ(after.detailClients, before.detailClients - 1);
  EXPECT_FALSE(after.lists("follow.hidden"));
  EXPECT_LT(after.subscriptions, before.subscriptions);

  // A client leaves: its session ends after the quit, so the pages are read
  // until they show it (each read a chance for a stale copy to serve).
  before = readTwice();
  EXPECT_EQ(stays->quit(), 0);
  stays.reset();
  ASSERT_TRUE(
      qmtest::waitUntil([&] { return (after = seen()).clients == before.clients - 1; }, 60));
  EXPECT_EQ(after.detailClients, before.detailClients - 1);
  EXPECT_FALSE(after.lists("follow.stays"));
  EXPECT_LT(after.subscriptions, before.subscriptions);
}

// A long reply that the web server is still writing (its reader takes it
// slowly) is not changed by the pages rendered meanwhile: the page thread
// reuses its last reply message only once the server has let go of it.
TEST_F(StatusPages, AReplyBeingWrittenIsNotChangedByTheNextPages) {
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 4; ++i) {
    probes.push_back(probe());
    set(*probes.back(), "describe " + std::string(60000, static_cast<char>('a' + i)));
  }
  const auto clientsTable = [](const std::string& page) {
    const size_t from = page.find("<table class=\"list\" id=\"clients\"");
    const size_t to = page.find("</table>", from);
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : page.substr(from, to - from);
  };
  const std::string reference = clientsTable(page("/clients?" + service_));
  ASSERT_GT(reference.size(), 200000u);

  // A reader with a small window: the server's write of the page stalls.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int window = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(http_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /clients?" + service_ + " HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The answer has begun: the page was rendered and handed to the server.
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 60000), 1);
  // Other pages through the page thread meanwhile, short and long.
  for (const std::string& path : {std::string("/services"), std::string("/copyright"),
                                  "/subs?" + service_, "/clients?" + service_})
    EXPECT_FALSE(page(path).empty()) << path;
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(clientsTable(answer), reference);
  EXPECT_EQ(answer.substr(answer.size() - 8), "</html>\n");
}

// One table of bad arguments over every page with arguments: Not Found,
// or the services page where a port without service asks for it.
TEST_F(StatusPages, BadArgumentsGetNotFound) {
  auto p = probe();
  const std::vector<std::string> bad = {
      "",
      "0",
      "65536",
      "-1",
      "+" + service_,
      service_ + "x",
      service_ + ":abc",
      service_ + ":1:999.1.1.1",
      service_ + ":1:224.1.1.1:extra",
      std::string(300, '7'),
      "%00",
      service_ + ":%00",
      service_ + ":%201",
      service_ + ":12345678901",
  };
  std::vector<std::string> paths;
  for (const char* name : {"service_detail", "group_detail", "hosts", "client_detail", "subs",
                           "clients", "subjectmap_detail"}) {
    for (const std::string& arg : bad) {
      // "clients" without argument is the list of every service's clients.
      if (arg.empty() && std::string(name) == "clients") continue;
      paths.push_back("/" + std::string(name) + "?" + arg);
    }
  }
  const std::vector<qmtest::FetchedPage> pages = qmtest::fetchAdminPages(http_, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_TRUE(pages[i].ok);
    EXPECT_EQ(pages[i].headers.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << pages[i].headers;
    EXPECT_TRUE(has(pages[i].body, kNotFound)) << pages[i].body.substr(0, 2000);
  }
  // Well-formed arguments still work.
  EXPECT_TRUE(has(page("/subs?" + service_), "Subscription List"));
  EXPECT_TRUE(has(page("/subs?" + service_ + ":0"), "Subscription List"));
  EXPECT_TRUE(has(page("/hosts?" + service_ + ":224.1.1.1"), "MC 224.1.1.1"));
}

TEST_F(StatusPages, LogCopyrightManagerPagesAndMenu) {
  const std::string log = page("/current_log");
  EXPECT_TRUE(
      has(log, "<textarea name=\"current_log\" id=\"current_log\" rows=\"36\" cols=\"73\""));
  EXPECT_TRUE(has(log, "ZOX/Velmoranza&nbsp;daemon")) << log;
  EXPECT_TRUE(has(log, "Http&nbsp;interface")) << log;
  EXPECT_TRUE(has(page("/copyright"), "Copyright Information"));
  EXPECT_TRUE(has(page("/copyright"), "Copyright &copy;"));
  for (const char* path : {"/subjectmaps", "/portmap", "/subjectmap_detail?7500"})
    EXPECT_TRUE(has(page(path), "This Daemon Is Not Managed")) << path;
  const std::string index = page("/");
  EXPECT_EQ(qmtest::menuLinks(index), (std::vector<std::string>{"index.html", "clients", "services",
                                                                "current_log", "copyright"}));
  qmtest::expectMenuLinksExist(http_, index);
}

}  // namespace

namespace {

// The maintenance pages of a daemon without administrators, from this
// host: the pool dump through the log, the profiling switches, a dump of
// routing tables that this build has not (the form alone), no logging
// switches, and a cross-site change refused.
TEST_F(StatusPages, MaintenancePagesFromThisHost) {
  const std::string pools = page("/dump_pools");
  EXPECT_TRUE(has(pools, "id=\"current_log\"")) << pools;
  EXPECT_TRUE(has(pools, "\t\t\t|")) << pools;
  EXPECT_TRUE(has(qmd_.log(), "\tblockSize:\t"));
  std::string form = page("/profiling");
  EXPECT_TRUE(has(form, "Profiling Configuration")) << form;
  EXPECT_TRUE(has(form, "id=\"funcs\" >") && has(form, "id=\"mem\" >")) << form;
  form = page("/set_profiling", {"--data", "funcs=on&mem=on"});
  EXPECT_TRUE(has(form, "id=\"funcs\" checked>") && has(form, "id=\"mem\" checked>")) << form;
  form = page("/set_profiling", {"--data", "mem=on", "-H", "Origin: http://evil.example"});
  EXPECT_FALSE(has(form, "Profiling Configuration")) << form;
  EXPECT_TRUE(has(page("/profiling"), "id=\"funcs\" checked>"));
  form = page("/set_profiling", {"-X", "POST", "-d", ""});
  EXPECT_TRUE(has(form, "id=\"funcs\" >") && has(form, "id=\"mem\" >")) << form;
  EXPECT_TRUE(has(page("/profiling?r:all:"), "Profiling Configuration"));
  EXPECT_FALSE(has(qmd_.log(), "Routing Table"));
  EXPECT_TRUE(has(page("/set_logging", {"--data", "conns=on"}), "404"));
}

}  // namespace
