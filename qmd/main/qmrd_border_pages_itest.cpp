// ctest-labels: integration
// ctest-timeout: 300
// A border router's state pages, with qmrd from the build on loopback: the
// border router "br" connects to the ordinary routers "na" and "nb", names
// "nc", which never answers, seeks whatever router listens on a port (a
// seek-any-name neighbour, which turns out to be "nd"), and has the local
// network "east". A border router accepts no neighbour nobody configured,
// so every neighbour it has holds a slot of its own instance. Each
// neighbour and the local network run in an interface instance of their
// own; the pages still name a link by the border router and the slot that
// carries the neighbour's name in the border router's own instance, so
// that the statistics link, its reset and the link to a local network's
// subjects all lead back to the right interface.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "admin_page.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"

namespace {

using qmtest::count;
using qmtest::has;
using qmtest::number;
using qmtest::pageCell;

class QmrdBorderPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string out;
    const std::string pa = std::to_string(qmtest::freeTcpPort());
    const std::string pb = std::to_string(qmtest::freeTcpPort());
    const std::string pc = std::to_string(qmtest::freeTcpPort());
    const std::string pd = std::to_string(qmtest::freeTcpPort());
    east_ = qmtest::freeUdpPort();
    na_ = new qmtest::QmrdRouter("na");
    nb_ = new qmtest::QmrdRouter("nb");
    nd_ = new qmtest::QmrdRouter("nd");
    br_ = new qmtest::QmrdRouter("br");
    ASSERT_TRUE(
        na_->configure({"router na", "logging 1", "neighbor na br - 0 - " + pa + " 1 0 0"}, &out))
        << out;
    ASSERT_TRUE(
        nb_->configure({"router nb", "logging 1", "neighbor nb br - 0 - " + pb + " 1 0 0"}, &out))
        << out;
    ASSERT_TRUE(
        nd_->configure({"router nd", "logging 1", "neighbor nd br - 0 - " + pd + " 1 0 0"}, &out))
        << out;
    ASSERT_TRUE(br_->configure(
        {"border br", "logging 1", "lan br east " + std::to_string(east_) + " 127.0.0.1 1",
         "neighbor br na 127.0.0.1 " + pa + " - 0 1 0 0",
         "neighbor br nc 127.0.0.1 " + pc + " - 0 1 0 0",
         "neighbor br nb 127.0.0.1 " + pb + " - 0 1 0 0",
         "neighbor br - 127.0.0.1 " + pd + " - 0 1 0 0"},
        &out))
        << out;
    ASSERT_TRUE(na_->start()) << na_->log();
    ASSERT_TRUE(nb_->start()) << nb_->log();
    ASSERT_TRUE(nd_->start()) << nd_->log();
    // The daemon drops to another user: its directory must be its own too.
    (void)chmod(br_->daemon().dir().path.c_str(), 0777);
    ASSERT_TRUE(br_->start({"-https", "127.0.0.1:0"})) << br_->log();
    http_ = br_->daemon().httpPort();
    https_ = br_->daemon().httpsPort();
    ASSERT_GT(http_, 0) << br_->log();
    ASSERT_GT(https_, 0) << br_->log();
  }
  static void TearDownTestSuite() {
    for (qmtest::QmrdRouter* r : {br_, na_, nb_, nd_}) {
      if (r == nullptr) continue;
      EXPECT_EQ(r->daemon().stop(), 0) << r->log();
      EXPECT_FALSE(has(r->daemon().errorOutput(), "Sanitizer")) << r->daemon().errorOutput();
      delete r;
    }
  }

  // A page of br: over HTTP, or over HTTPS for the connection pages (no
  // administrator: no log-in).
  static qmtest::FetchedPage fetch(const std::string& path, std::vector<std::string> more = {}) {
    const bool secure = has(path, "connection_state");
    more.insert(more.begin(), "-k");
    return qmtest::fetchUrl(std::string(secure ? "https" : "http") +
                                "://127.0.0.1:" + std::to_string(secure ? https_ : http_) + path,
                            more);
  }
  static std::string page(const std::string& path) { return fetch(path).body; }
  static std::string reset(const std::string& id) {
    return fetch("/reset_router_connection_state?br:" + id, {"-X", "POST", "-d", ""}).body;
  }

  // The interface id of a neighbour's statistics link on neighbors_state,
  // and the row's group (its interface instance, spanning one row).
  static std::string idOf(const std::string& neighbors, const std::string& neighbor) {
    // The name links to the neighbour's announced administration.
    const std::string link = "</a></td><td><a href=\"/router_connection_state?br:";
    const size_t at = neighbors.find("\">" + neighbor + link);
    if (at == std::string::npos) return "";
    const size_t from = at + 2 + neighbor.size() + link.size();
    const std::string id = neighbors.substr(from, neighbors.find('"', from) - from);
    // The link's text names the same slot.
    if (!has(neighbors, "\">br[" + id + "]</a>")) return "?";
    return id;
  }

  static qmtest::QmrdRouter* na_;
  static qmtest::QmrdRouter* nb_;
  static qmtest::QmrdRouter* nd_;
  static qmtest::QmrdRouter* br_;
  static int east_, http_, https_;
};

qmtest::QmrdRouter* QmrdBorderPages::na_ = nullptr;
qmtest::QmrdRouter* QmrdBorderPages::nb_ = nullptr;
qmtest::QmrdRouter* QmrdBorderPages::nd_ = nullptr;
qmtest::QmrdRouter* QmrdBorderPages::br_ = nullptr;
int QmrdBorderPages::east_ = 0;
int QmrdBorderPages::http_ = 0;
int QmrdBorderPages::https_ = 0;

// The connected neighbours show under their interface instances, linked by
// br's own slot for each (the seek-any-name slot under the name its
// neighbour gave); those links show each its own neighbour, and a reset
// through one leaves the other's counters. Ids that name no connected
// neighbour's interface (nc's slot, free slots, -1) are Not Found and
// reset nothing.
TEST_F(QmrdBorderPages, NeighborLinksUseTheBorderRoutersSlots) {
  std::string neighbors;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        neighbors = page("/neighbors_state");
        return count(neighbors, "<tr class=\"neighbor\">") == 3;
      },
      120))
      << neighbors << br_->log();
  EXPECT_TRUE(has(neighbors, "<td rowspan=\"1\">f:na:br</td>")) << neighbors;
  EXPECT_TRUE(has(neighbors, "<td rowspan=\"1\">f:nb:br</td>")) << neighbors;
  EXPECT_TRUE(has(neighbors, "<td rowspan=\"1\">f:nd:br</td>")) << neighbors;
  EXPECT_FALSE(has(neighbors, ">nc<")) << "defined, never connected";
  const std::string ida = idOf(neighbors, "na"), idb = idOf(neighbors, "nb");
  const std::string idd = idOf(neighbors, "nd");
  ASSERT_NE(ida, "") << neighbors;
  ASSERT_NE(ida, "?") << neighbors;
  ASSERT_NE(idb, "") << neighbors;
  ASSERT_NE(idb, "?") << neighbors;
  ASSERT_NE(idd, "") << neighbors;
  ASSERT_NE(idd, "?") << neighbors;
  EXPECT_EQ(std::set<std::string>({ida, idb, idd}).size(), 3u)
      << "each neighbour has its own slot in br's instance";
  EXPECT_EQ(pageCell(page("/router_connection_state?br:" + idd), "neighbor"), "nd");
  // No neighbour without a slot can come: a border router refuses to
  // accept any.
  const qmtest::FetchedPage any =
      qmtest::fetchUrl("https://127.0.0.1:" + std::to_string(https_) + "/config_any_neighbor?br",
                       {"-k", "--data",
                        "any_port=" + std::to_string(qmtest::freeTcpPort()) +
                            "&cost=1&any_neighbor=+Accept+Any+Neighbor+"});
  EXPECT_TRUE(has(any.body, "Border&nbsp;routing&nbsp;does&nbsp;not&nbsp;support"))
      << any.headers << any.body;
  EXPECT_FALSE(has(page("/neighbors?br:A"), "(Any)"));

  const std::string pathA = "/router_connection_state?br:" + ida;
  const std::string pathB = "/router_connection_state?br:" + idb;
  std::string a, b;
  // Hellos and the routing exchange have crossed both links.
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        a = page(pathA);
        b = page(pathB);
        return number(pageCell(a, "inbytes")) >= 200 && number(pageCell(b, "inbytes")) >= 200;
      },
      120))
      << a << b;
  EXPECT_EQ(pageCell(a, "neighbor"), "na") << a;
  EXPECT_EQ(pageCell(b, "neighbor"), "nb") << b;
  EXPECT_EQ(pageCell(a, "router"), "br");
  EXPECT_EQ(pageCell(a, "ifid"), ida);
  EXPECT_TRUE(has(a, "action=\"/reset_router_connection_state?br:" + ida + "\"")) << a;

  // Not Found for every id that names no connected neighbour's interface,
  // on both pages; nothing is reset.
  const std::set<std::string> used = {ida, idb, idd};
  std::vector<std::string> bad = {"-1", "0", "99", "1x"};
  for (int id = 1; id <= 7; ++id)
    if (used.count(std::to_string(id)) == 0) bad.push_back(std::to_string(id));
  const unsigned long long beforeA = number(pageCell(page(pathA), "inbytes"));
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(has(page("/router_connection_state?br:" + id), "404"));
    EXPECT_TRUE(has(reset(id), "404"));
  }
  // An interface instance's own name is no router of these pages.
  EXPECT_TRUE(has(page("/router_connection_state?f%3Ana%3Abr:2"), "404"));
  EXPECT_GE(number(pageCell(page(pathA), "inbytes")), beforeA);

  // The reset through na's id: na's counters start again, nb's go on.
  const unsigned long long beforeB = number(pageCell(page(pathB), "inbytes"));
  const unsigned long long resetA = number(pageCell(page(pathA), "inbytes"));
  EXPECT_TRUE(has(reset(ida), "URL=/router_connection_state?br:" + ida));
  a = page(pathA);
  EXPECT_LT(number(pageCell(a, "inbytes")), resetA) << a;
  EXPECT_EQ(pageCell(a, "reconnect"), "0") << a;
  EXPECT_GE(number(pageCell(page(pathB), "inbytes")), beforeB);
}

// The local network shows once, under its interface instance (never the
// interface instances' internal interfaces), and its links lead to its
// subjects under the border router's name.
TEST_F(QmrdBorderPages, LocalNetworkLinksLeadToItsSubjects) {
  const std::string lans = page("/local_networks_state");
  const std::string e = std::to_string(east_);
  EXPECT_EQ(count(lans, "<tr class=\"lan\">"), 1u) << lans;
  EXPECT_TRUE(has(lans, "<td colspan=\"2\">east</td>")) << lans;
  // Both the router's name and the port link there; the link is followed
  // as a browser would.
  const std::string link = "<a href=\"/local_subs?br:" + e + "\">";
  EXPECT_EQ(count(lans, link), 2u) << lans;
  const size_t at = lans.find("<a href=\"/local_subs?");
  ASSERT_NE(at, std::string::npos) << lans;
  const size_t from = at + strlen("<a href=\"");
  const qmtest::FetchedPage subs = fetch(lans.substr(from, lans.find('"', from) - from));
  EXPECT_TRUE(has(subs.body, "Local Subscription List [router br, service " + e + "]"))
      << subs.headers << subs.body;
}

}  // namespace
