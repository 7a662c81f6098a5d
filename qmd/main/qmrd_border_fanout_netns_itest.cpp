// ctest-labels: integration netns
// ctest-timeout: 900
// Data that two other border routers of a zone want goes into the zone
// once, on the zone's BD send subject with both their slots set, and not
// once per border router. Four zones, as qmrd programs on hosts made of
// network namespaces:
//   zone A: a1 (qmd; publisher) and ra (qmrd; "east", exporting east.>)
//   zone B: rb (qmrd; "west.lan"), the zone the data passes through
//   zone C: c1 (qmd; subscriber) and rc (qmrd; "north", importing east.>)
//   zone D: d1 (qmd; subscriber) and rd (qmrd; "south", importing east.>)
//   br1 (ra-rb, east.> A to B), br2 (rb-rc, east.> B to C) and br3 (rb-rd,
//   east.> B to D): three border routers of zone B.
// br1's link to rb is captured while numbered messages go from a1 to c1
// and d1: each message crosses it once.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qmrd_zone_hosts.hpp"

namespace {

using qmtest::countOf;
using qmtest::ListenerCount;
using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::QmrdRouter;
using qmtest::RoutingHosts;
using qmtest::waitUntil;

class FanOutHosts : public RoutingHosts {
 public:
  static constexpr int kA = 161, kB = 162, kC = 163, kD = 164, kBr1 = 165, kBr2 = 166, kBr3 = 167;
  static constexpr int kRaBr1 = 151, kRbBr1 = 152, kRbBr2 = 153, kRcBr2 = 154, kRbBr3 = 155,
                       kRdBr3 = 156;

  bool buildZones(std::string* why) {
    const std::vector<std::string> a = h_.addSwitchedHosts(2, kA);
    const std::vector<std::string> b = h_.addSwitchedHosts(1, kB);
    const std::vector<std::string> c = h_.addSwitchedHosts(2, kC);
    const std::vector<std::string> d = h_.addSwitchedHosts(2, kD);
    const std::vector<std::string> x = h_.addSwitchedHosts(1, kBr1);
    const std::vector<std::string> y = h_.addSwitchedHosts(1, kBr2);
    const std::vector<std::string> z = h_.addSwitchedHosts(1, kBr3);
    if (a.size() != 2 || b.size() != 1 || c.size() != 2 || d.size() != 2 || x.size() != 1 ||
        y.size() != 1 || z.size() != 1)
      return fail(why, "switches");
    a1_ = a[0], ra_ = a[1], rb_ = b[0], c1_ = c[0], rc_ = c[1], d1_ = d[0], rd_ = d[1];
    br1_ = x[0], br2_ = y[0], br3_ = z[0];
    if (!wan(br1_, ra_, kRaBr1, "wra", "wbr1") || !wan(br1_, rb_, kRbBr1, "wrb", "wbr1") ||
        !wan(br2_, rb_, kRbBr2, "wrb", "wbr2") || !wan(br2_, rc_, kRcBr2, "wrc", "wbr2") ||
        !wan(br3_, rb_, kRbBr3, "wrb", "wbr3") || !wan(br3_, rd_, kRdBr3, "wrd", "wbr3"))
      return fail(why, "WAN links");
    ra = std::make_unique<QmrdRouter>("ra", ra_, true);
    rb = std::make_unique<QmrdRouter>("rb", rb_, true);
    rc = std::make_unique<QmrdRouter>("rc", rc_, true);
    rd = std::make_unique<QmrdRouter>("rd", rd_, true);
    br1 = std::make_unique<QmrdRouter>("br1", br1_, true);
    br2 = std::make_unique<QmrdRouter>("br2", br2_, true);
    br3 = std::make_unique<QmrdRouter>("br3", br3_, true);
    const std::string lan = std::string(" 7600 ") + kNetwork + " 1";
    // The ordinary routers listen; the border routers connect.
    const auto listens = qmtest::listenLine;
    const auto connects = qmtest::connectLine;
    const std::vector<std::pair<QmrdRouter*, std::vector<std::string>>> config = {
        {ra.get(),
         {"router ra", "logging 3", "lan ra east" + lan, "export ra east east.>",
          listens("ra", "br1", 7511)}},
        {rb.get(),
         {"router rb", "logging 3", "lan rb west.lan" + lan, listens("rb", "br1", 7521),
          listens("rb", "br2", 7522), listens("rb", "br3", 7523)}},
        {rc.get(),
         {"router rc", "logging 3", "lan rc north" + lan, "import rc north east.> 1",
          listens("rc", "br2", 7531)}},
        {rd.get(),
         {"router rd", "logging 3", "lan rd south" + lan, "import rd south east.> 1",
          listens("rd", "br3", 7541)}},
        {br1.get(),
         {"border br1", "logging 7", connects("br1", "ra", kRaBr1, 7511),
          connects("br1", "rb", kRbBr1, 7521), "policy br1 ra rb east.>"}},
        {br2.get(),
         {"border br2", "logging 7", connects("br2", "rb", kRbBr2, 7522),
          connects("br2", "rc", kRcBr2, 7531), "policy br2 rb rc east.>"}},
        {br3.get(),
         {"border br3", "logging 7", connects("br3", "rb", kRbBr3, 7523),
          connects("br3", "rd", kRdBr3, 7541), "policy br3 rb rd east.>"}},
    };
    for (const auto& [router, lines] : config) {
      std::string out;
      if (!router->configure(lines, &out))
        return fail(why, "configuring " + router->name() + ": " + out);
    }
    a1 = startQmd(a1_);
    c1 = startQmd(c1_);
    d1 = startQmd(d1_);
    if (a1 == nullptr || c1 == nullptr || d1 == nullptr) return fail(why, "starting qmd");
    for (QmrdRouter* r : {ra.get(), rb.get(), rc.get(), rd.get()})
      if (!r->start()) return fail(why, r->name() + ": " + r->log());
    for (QmrdRouter* r : {br1.get(), br2.get(), br3.get()})
      if (!r->start({"-descriptive", "-debug", "8"})) return fail(why, r->name() + ": " + r->log());
    return true;
  }

  std::unique_ptr<Probe> clientOf(const std::string& host) {
    const std::pair<const std::string*, QmdDaemon*> hosts[] = {
        {&a1_, a1.get()}, {&c1_, c1.get()}, {&d1_, d1.get()}};
    for (const auto& [ns, qmd] : hosts)
      if (*ns == host) return probe(*ns, *qmd);
    return nullptr;
  }
  const std::string& a1Host() const { return a1_; }
  const std::string& c1Host() const { return c1_; }
  const std::string& d1Host() const { return d1_; }

  // A capture of br1's end of its link to rb (rb's router port) into
  // `pcap`, running once this returns; null without tcpdump.
  std::unique_ptr<qmtest::ChildProcess> captureBr1ToRb(const std::string& pcap) {
    auto c = std::make_unique<qmtest::ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", br1_, "sh", "-c",
        "exec tcpdump -i wrb --immediate-mode -U -w '" + pcap + "' tcp port 7521 2>&1"});
    std::string line;
    while (line.find("listening on") == std::string::npos)
      if (!c->readLine(&line, 90)) return nullptr;
    return c;
  }

  std::unique_ptr<QmdDaemon> c1, d1;
  std::unique_ptr<QmrdRouter> rd, br1, br2, br3;

 private:
  std::string c1_, d1_, rd_, br1_, br2_, br3_;
};

// The bytes br1 sent to rb's port in a capture, in stream order (TCP
// segments put back together by sequence number, repeats once), so that a
// message split over two segments is still found whole.
std::string streamToRb(const std::string& pcap) {
  const char* script = R"PY(
import struct, sys
data = open(sys.argv[1], "rb").read()
little = data[:4] == b"\xd4\xc3\xb2\xa1"
e = "<" if little else ">"
off, segs = 24, {}
while off + 16 <= len(data):
    incl = struct.unpack(e + "I", data[off + 8:off + 12])[0]
    frame = data[off + 16:off + 16 + incl]
    off += 16 + incl
    if len(frame) < 14 or frame[12:14] != b"\x08\x00":
        continue
    ip = frame[14:]
    ihl = (ip[0] & 15) * 4
    if ip[9] != 6:
        continue
    tcp = ip[ihl:]
    dport = struct.unpack(">H", tcp[2:4])[0]
    seq = struct.unpack(">I", tcp[4:8])[0]
    payload = tcp[(tcp[12] >> 4) * 4:]
    if dport == 7521 and payload:
        segs.setdefault(seq, payload)
sys.stdout.buffer.write(b"".join(segs[s] for s in sorted(segs)))
)PY";
  const qmtest::ProgramResult r = qmtest::runProgram({"python3", "-c", script, pcap}, 120);
  return r.exitedWith(0) ? r.out : std::string();
}

// Non-overlapping occurrences of `pattern` in `bytes`.
size_t occurrences(const std::string& bytes, const std::regex& pattern) {
  return static_cast<size_t>(std::distance(
      std::sregex_iterator(bytes.begin(), bytes.end(), pattern), std::sregex_iterator()));
}

TEST(BorderFanOutOnHosts, DataTwoBordersWantCrossesTheirZoneOnce) {
  QMTEST_SKIP_WITHOUT_NETNS();
  if (!qmtest::runProgram({"tcpdump", "--version"}, 60).exitedWith(0))
    GTEST_SKIP() << "needs tcpdump";
  FanOutHosts h;
  std::string why;
  ASSERT_TRUE(h.buildZones(&why)) << why;
  std::unique_ptr<Probe> a1 = h.clientOf(h.a1Host());
  std::unique_ptr<Probe> c1 = h.clientOf(h.c1Host());
  std::unique_ptr<Probe> d1 = h.clientOf(h.d1Host());
  ASSERT_TRUE(a1 && c1 && d1 && a1->started() && c1->started() && d1->started());
  const auto logs = [&] {
    std::string all;
    for (QmrdRouter* r : {h.br1.get(), h.br2.get(), h.br3.get(), h.rb.get()})
      all += r->name() + ":\n" +
             r->log().substr(r->log().size() > 15000 ? r->log().size() - 15000 : 0) + "\n";
    return all;
  };
  const char* kPattern = "east.prices.>";
  ASSERT_TRUE(c1->listen(kPattern, false));
  ASSERT_TRUE(d1->listen(kPattern, false));
  long next = 0;
  const auto send = [&](const std::string& subject, long count) {
    a1->command("send " + subject + " " + std::to_string(next) + " " + std::to_string(count) +
                " 0");
    next += count;
    return a1->waitFor("sent ", 60) == "sent " + std::to_string(count) + " 0";
  };
  const auto both = [&](long last) {
    return countOf(*c1, kPattern).last == last && countOf(*d1, kPattern).last == last;
  };
  // Single messages until both zones have one; then rounds of 20 until
  // one reaches both zones whole, as the DR and path checks may still move
  // interest (what is on the way then is lost) before the counts start.
  ASSERT_TRUE(waitUntil(
      [&] { return send("east.prices.warm", 1) && waitUntil([&] { return both(next - 1); }, 1); },
      300))
      << logs();
  ASSERT_TRUE(waitUntil(
      [&] {
        const long gaps = countOf(*c1, kPattern).gaps + countOf(*d1, kPattern).gaps;
        for (int i = 0; i < 20; ++i) {
          if (!send("east.prices.settle", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return waitUntil([&] { return both(next - 1); }, 10) &&
               countOf(*c1, kPattern).gaps + countOf(*d1, kPattern).gaps == gaps;
      },
      300))
      << logs();
  // br1 sends into zone B once both br2 and br3 asked it (bsub), which the
  // capture below is about.
  for (QmrdRouter* br : {h.br2.get(), h.br3.get()})
    ASSERT_GT(h.br1->count("Received subscription for [east.prices.>] from border router " +
                           qmtest::brName(br->name(), "rb")),
              0u)
        << logs();

  const std::string pcap = h.br1->daemon().dir() / "br1-rb.pcap";
  auto capture = h.captureBr1ToRb(pcap);
  ASSERT_NE(capture, nullptr);
  const ListenerCount c0 = countOf(*c1, kPattern), d0 = countOf(*d1, kPattern);
  constexpr long kMessages = 300;
  ASSERT_TRUE(send("east.prices.fan", kMessages));
  ASSERT_TRUE(waitUntil([&] { return both(next - 1); }, 120)) << logs();
  // The capture is written as it goes (-U): stopped once the last has arrived.
  capture.reset();
  for (const auto& [where, before, now] : {std::tuple{"c1", c0, countOf(*c1, kPattern)},
                                           std::tuple{"d1", d0, countOf(*d1, kPattern)}}) {
    SCOPED_TRACE(where);
    EXPECT_EQ(now.messages - before.messages, kMessages);
    EXPECT_EQ(now.gaps, before.gaps);
    EXPECT_EQ(now.backwards, before.backwards);
  }
  const std::string stream = streamToRb(pcap);
  ASSERT_FALSE(stream.empty()) << "nothing captured from br1 to rb";
  // A subject on the wire is its elements, each after its length and
  // ending in a zero: "fan" follows "prices" with two bytes between. Each
  // message crosses once, as the zone's BD send subject, "_QMRD.BD.1"
  // and one element per border router of the zone: "1" for br2 and br3,
  // which asked, and "0" for br1 itself.
  const size_t copies = occurrences(stream, std::regex("prices\\x00[\\s\\S]fan\\x00"));
  const std::regex bdSubject(
      "_QMRD\\x00[\\s\\S]BD\\x00[\\s\\S]1\\x00[\\s\\S]([01])\\x00[\\s\\S]([01])\\x00[\\s\\S]([01])"
      "\\x00");
  size_t toBoth = 0, other = 0;
  for (auto m = std::sregex_iterator(stream.begin(), stream.end(), bdSubject);
       m != std::sregex_iterator(); ++m) {
    const std::string slots = (*m)[1].str() + (*m)[2].str() + (*m)[3].str();
    (std::count(slots.begin(), slots.end(), '1') == 2 ? toBoth : other) += 1;
  }
  EXPECT_EQ(copies, static_cast<size_t>(kMessages)) << logs();
  EXPECT_EQ(toBoth, static_cast<size_t>(kMessages)) << logs();
  EXPECT_EQ(other, 0u);
}

}  // namespace
