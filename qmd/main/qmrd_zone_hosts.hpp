// Three zones and two border routers, as qmrd programs from the build on
// hosts made of network namespaces:
//   zone A: ra (qmrd; local network "east", exporting "east.>" and
//           "gated.>")
//   zone B: b1 (qmd) and rb (qmrd; "west.lan")
//   zone C: rc (qmrd; "north")
//   br1:    border router with neighbours ra, rb and rc (zone C lies
//           behind br1 only)
//   br2:    border router with neighbours ra and rb
// What the local networks export and import and what the border routers'
// policies let cross are the layout's (`ZoneLayout`): the paths layout is
// the one of the name-path tests; the data layout adds a1 (qmd; publisher
// and replier) to zone A and c1 (qmd; subscriber) to zone C, gives both
// border routers "east.>" from zone A to zone B, and lets inboxes cross
// every way. br1 has an HTTPS administration (its pages and dumps).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qmrd_routing_hosts.hpp"

namespace qmtest {

// Neighbour lines of the zone layouts: an ordinary router `r` listens on
// `port` for border router `n`; a border router `r` connects to router `n`
// at its address on WAN subnet `subnet`.
inline std::string listenLine(const std::string& r, const std::string& n, int port) {
  return "neighbor " + r + " " + n + " - 0 - " + std::to_string(port) + " 1 0 0";
}
inline std::string connectLine(const std::string& r, const std::string& n, int subnet, int port) {
  return "neighbor " + r + " " + n + " " + RoutingHosts::wanAddress(subnet, 2) + " " +
         std::to_string(port) + " - 0 1 0 0";
}

enum class ZoneLayout {
  // b1's interest in east and north, paths by policy (before a border
  // included):
  //   ra exports east.> and gated.>; rb exports west.> and south.>,
  //   imports east.> and north.>; rc exports north.>
  //   br1: east.> ra->rb; east.> and west.> ra->rc before a border;
  //        south.> ra->rc; north.> rc->ra
  //   br2: west.> and south.> rb->ra; north.> ra->rb
  kPaths,
  // Data and replies across the zones:
  //   ra exports east.>, gated.> and svc.b.>, imports svc.a.>;
  //   rb imports east.>, svc.b.> and north.>, exports svc.a.>; rc imports
  //   east.> and gated.>, exports north.>
  //   br1 and br2: east.> and svc.b.> ra->rb, svc.a.> rb->ra, _INBOX.>
  //   both ways between each pair of their interfaces
  //   br1: east.> ra->rc before a border (gated.> crosses nowhere);
  //        north.> rc->ra
  //   br2: north.> ra->rb (north reaches zone B across two borders)
  // The border routers log data (logging 7).
  kData,
};

class ThreeZoneHosts : public RoutingHosts {
 public:
  // Switches (one per router) and the WAN subnets between routers.
  static constexpr int kA = 171, kB = 172, kC = 173, kBr1 = 174, kBr2 = 175;
  static constexpr int kRaBr1 = 181, kRaBr2 = 182, kRbBr1 = 183, kRbBr2 = 184, kRcBr1 = 185;

  bool buildZones(std::string* why, ZoneLayout layout = ZoneLayout::kPaths) {
    const bool data = layout == ZoneLayout::kData;
    // With data, zones A and C have a qmd host before their router.
    const std::vector<std::string> a = h_.addSwitchedHosts(data ? 2 : 1, kA);
    const std::vector<std::string> b = h_.addSwitchedHosts(2, kB);
    const std::vector<std::string> c = h_.addSwitchedHosts(data ? 2 : 1, kC);
    const std::vector<std::string> x = h_.addSwitchedHosts(1, kBr1);
    const std::vector<std::string> y = h_.addSwitchedHosts(1, kBr2);
    if (a.size() != (data ? 2u : 1u) || b.size() != 2 || c.size() != a.size() || x.size() != 1 ||
        y.size() != 1)
      return fail(why, "switches");
    ra_ = a.back(), b1_ = b[0], rb_ = b[1], rc_ = c.back(), br1_ = x[0], br2_ = y[0];
    if (data) a1_ = a[0], c1_ = c[0];
    if (!wan(br1_, ra_, kRaBr1, "wra", "wbr1") || !wan(br2_, ra_, kRaBr2, "wra", "wbr2") ||
        !wan(br1_, rb_, kRbBr1, "wrb", "wbr1") || !wan(br2_, rb_, kRbBr2, "wrb", "wbr2") ||
        !wan(br1_, rc_, kRcBr1, "wrc", "wbr1"))
      return fail(why, "WAN links");
    ra = std::make_unique<QmrdRouter>("ra", ra_, true);
    rb = std::make_unique<QmrdRouter>("rb", rb_, true);
    rc = std::make_unique<QmrdRouter>("rc", rc_, true);
    br1 = std::make_unique<QmrdRouter>("br1", br1_, true);
    br2 = std::make_unique<QmrdRouter>("br2", br2_, true);
    const std::string lan = std::string(" 7600 ") + kNetwork + " 1";
    // The ordinary routers listen; the border routers connect.
    const auto listens = listenLine;
    const auto connects = connectLine;
    std::vector<std::string> raLines = {"router ra",
                                        "logging 3",
                                        "lan ra east" + lan,
                                        "export ra east east.>",
                                        "export ra east gated.>",
                                        listens("ra", "br1", 7511),
                                        listens("ra", "br2", 7512)};
    std::vector<std::string> rbLines = {"router rb",
                                        "logging 3",
                                        "lan rb west.lan" + lan,
                                        "import rb west.lan east.> 1",
                                        listens("rb", "br1", 7521),
                                        listens("rb", "br2", 7522)};
    std::vector<std::string> rcLines = {"router rc", "logging 3", "lan rc north" + lan,
                                        listens("rc", "br1", 7531)};
    std::vector<std::string> br1Lines = {"border br1",
                                         data ? "logging 7" : "logging 3",
                                         connects("br1", "ra", kRaBr1, 7511),
                                         connects("br1", "rb", kRbBr1, 7521),
                                         connects("br1", "rc", kRcBr1, 7531),
                                         "policy br1 ra rb east.>",
                                         "policy br1 ra rc east.> beforeborder"};
    std::vector<std::string> br2Lines = {"border br2", data ? "logging 7" : "logging 3",
                                         connects("br2", "ra", kRaBr2, 7512),
                                         connects("br2", "rb", kRbBr2, 7522)};
    const auto add = [](std::vector<std::string>* to, std::vector<std::string> more) {
      to->insert(to->end(), more.begin(), more.end());
    };
    if (data) {
      add(&raLines, {"import ra east svc.a.> 1", "export ra east svc.b.>"});
      add(&rbLines, {"export rb west.lan svc.a.>", "import rb west.lan svc.b.> 1"});
      add(&rcLines,
          {"import rc north east.> 1", "import rc north gated.> 1", "export rc north north.>"});
      add(&rbLines, {"import rb west.lan north.> 1"});
      // north crosses two borders, C to A at br1 and A to B at br2.
      add(&br1Lines, {"policy br1 rc ra north.>"});
      add(&br2Lines, {"policy br2 ra rb north.>"});
      for (auto [lines, br] : {std::pair{&br1Lines, "br1"}, std::pair{&br2Lines, "br2"}}) {
        const std::string p = std::string("policy ") + br + " ";
        if (lines == &br2Lines) add(lines, {p + "ra rb east.>"});
        add(lines,
            {p + "rb ra svc.a.>", p + "ra rb svc.b.>", p + "ra rb _INBOX.>", p + "rb ra _INBOX.>"});
      }
      add(&br1Lines, {"policy br1 ra rc _INBOX.>", "policy br1 rc ra _INBOX.>",
                      "policy br1 rb rc _INBOX.>", "policy br1 rc rb _INBOX.>"});
    } else {
      add(&rbLines, {"export rb west.lan west.>", "export rb west.lan south.>",
                     "import rb west.lan north.> 1"});
      add(&rcLines, {"export rc north north.>"});
      add(&br1Lines, {"policy br1 ra rc west.> beforeborder", "policy br1 ra rc south.>",
                      "policy br1 rc ra north.>"});
      add(&br2Lines,
          {"policy br2 rb ra west.>", "policy br2 rb ra south.>", "policy br2 ra rb north.>"});
    }
    const std::vector<std::pair<QmrdRouter*, std::vector<std::string>>> config = {
        {ra.get(), raLines},   {rb.get(), rbLines},   {rc.get(), rcLines},
        {br1.get(), br1Lines}, {br2.get(), br2Lines},
    };
    for (const auto& [router, lines] : config) {
      std::string out;
      if (!router->configure(lines, &out))
        return fail(why, "configuring " + router->name() + ": " + out);
    }
    b1 = startQmd(b1_);
    if (b1 == nullptr) return fail(why, "starting qmd");
    if (data) {
      a1 = startQmd(a1_);
      c1 = startQmd(c1_);
      if (a1 == nullptr || c1 == nullptr) return fail(why, "starting qmd");
    }
    for (QmrdRouter* r : {ra.get(), rb.get(), rc.get()})
      if (!r->start()) return fail(why, r->name() + ": " + r->log());
    // br1 with its HTTPS administration, for the pages and dumps; the
    // daemon drops to another user, so its folder must be open to it.
    (void)chmod(br1->daemon().dir().path.c_str(), 0777);
    if (!br1->start({"-descriptive", "-debug", "8", "-https", "127.0.0.1:0"}))
      return fail(why, "br1: " + br1->log());
    if (!br2->start({"-descriptive", "-debug", "8"})) return fail(why, "br2: " + br2->log());
    return true;
  }

  std::unique_ptr<Probe> clientOfB1() { return probe(b1_, *b1); }
  // With the data layout only.
  std::unique_ptr<Probe> clientOfC1() { return probe(c1_, *c1); }

  // `path` from br1's HTTPS administration, fetched inside its host as
  // the administrator "ops" (added on the first fetch); with `form`
  // (name, value) it is posted.
  std::string br1Page(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& form = {}) {
    const int port = br1->daemon().httpsPort();
    if (port <= 0) return "no HTTPS administration";
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> curl = {"curl", "-sSk", "--max-time", "60"};
    if (!adminAdded_) {
      std::vector<std::string> add = curl;
      add.insert(add.end(), {base + "/security-configure", "--data-urlencode", "type=Add/Update",
                             "--data-urlencode", "user=ops", "--data-urlencode", "pass1=pw-ops.1",
                             "--data-urlencode", "pass2=pw-ops.1"});
      const ProgramResult r = h_.run(br1_, add);
      adminAdded_ = r.out.find("Security Information Updated!") != std::string::npos;
      if (!adminAdded_) return r.out + r.err;
    }
    std::vector<std::string> get = curl;
    get.insert(get.end(), {"-u", "ops:pw-ops.1", base + path});
    for (const auto& [name, value] : form)
      get.insert(get.end(), {"--data-urlencode", name + "=" + value});
    const ProgramResult r = h_.run(br1_, get);
    return r.out + r.err;
  }

  std::unique_ptr<QmdDaemon> c1;
  std::unique_ptr<QmrdRouter> br1, br2;

 private:
  std::string br1_, br2_, c1_;
  bool adminAdded_ = false;
};

// The BR name of border router `br`'s interface towards `router`, as
// -descriptive makes it.
inline std::string brName(const std::string& br, const std::string& router) {
  return "i:/br:" + router + ":" + br;
}

// The name the zone of `br`'s interface towards `router` has now.
inline std::string zoneOf(const QmrdRouter& br, const std::string& router) {
  return borderZoneName(br.log(), brName(br.name(), router));
}

// Lines of the log holding every one of `parts`.
inline size_t linesWith(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

}  // namespace qmtest
