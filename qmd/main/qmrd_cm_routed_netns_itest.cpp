// ctest-labels: integration netns
// ctest-timeout: 900
// Certified replies to one requester through two routers, on the routing
// hosts of qmd/main/qmrd_routing_hosts.hpp with rb2 linked to ra and the
// better importer of west.lan: a certified requester on a1 (east) asks with
// one reply inbox of its own, a certified responder on b1 (west.lan)
// answers. The requests enter west.lan through rb2, so their reply subject
// is routed with rb2's address; rb2 stopped, they enter through rb, routed
// with rb's. The routers' daemons have different addresses, so the two
// forms differ in their second element only: the responder keeps one send
// subject for them, numbers the replies on in it, takes the changed
// address for no move, and every reply reaches the requester in order and
// is confirmed.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm_probe_client.hpp"
#include "qmrd_routing_hosts.hpp"

namespace {

using qmtest::Probe;
using qmtest::RoutingHosts;
using qmtest::waitUntil;

// The routing hosts with certified clients.
class CertifiedRoutingHosts : public RoutingHosts {
 public:
  std::unique_ptr<Probe> certifiedOn(bool west, const std::string& name,
                                     const std::string& options = "") {
    const qmtest::QmdDaemon& qmd = west ? *b1 : *a1;
    auto p = std::make_unique<Probe>(
        CM_PROBE, "tcp:" + std::to_string(qmd.port()),
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
        std::vector<std::string>{"ip", "netns", "exec", west ? b1_ : a1_}, kService, kNetwork);
    EXPECT_TRUE(p->started()) << p->errorOutput();
    p->command("create " + name + " " + options);
    EXPECT_EQ(p->waitFor("created"), "created " + name + " 0");
    return p;
  }
  // The daemon address of a router's host on west.lan, as an inbox names
  // it.
  static std::string westInboxPart(int host) {
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", (10u << 24) | (132u << 16) | static_cast<unsigned>(host));
    return hex;
  }
};

TEST(CmRoutedHosts, RepliesThroughTwoRoutersShareOneSendSubject) {
  QMTEST_SKIP_WITHOUT_NETNS();
  CertifiedRoutingHosts h;
  std::string why;
  RoutingHosts::Layout layout;
  layout.rb2Linked = true;
  ASSERT_TRUE(h.build(layout, &why)) << why;
  ASSERT_TRUE(h.ra->waitForLog("Connected to rb2.", 60)) << h.ra->log();
  ASSERT_TRUE(h.rb->waitForLog("Found rb2 in west.lan.", 120)) << h.rb->log();
  ASSERT_TRUE(h.rb->waitForLog("Designated router for west.lan: ", 120)) << h.rb->log();

  auto responder = h.certifiedOn(true, "west.answers");
  auto asker = h.certifiedOn(false, "east.asks");
  responder->command("respond east.svc.cm");
  ASSERT_EQ(responder->waitFor("responding"), "responding east.svc.cm 0");

  // Asks until one is answered (the first go before the routers carry the
  // responder's interest); then `more` asks, each answered with the next
  // number. An answer is awaited by the number it answers: the probe can
  // print it before its "asked" line (its command thread may not run again
  // until the reply came back), and an ask given up after 2 s may still be
  // answered while a later one waits. The requests' reply subjects as they
  // reached west.lan.
  long asked = 0;
  std::vector<std::string> routedVia;
  const auto askOnce = [&](double seconds) {
    const long n = ++asked;
    asker->command("ask east.svc.cm " + std::to_string(n));
    return asker->waitFor("asked ") == "asked 0" &&
           !asker->seenOrWaitFor("answer " + std::to_string(n) + " ", seconds).empty();
  };
  const auto askAnswered = [&](int more) {
    // Any answer new in this phase shows the way there and back open.
    const size_t had = asker->seen("answer ").size();
    if (!waitUntil([&] { return askOnce(2) || asker->seen("answer ").size() > had; }, 240))
      return false;
    for (int i = 0; i < more; ++i)
      if (!askOnce(60)) return false;
    return true;
  };
  // What both probes printed, for a request that went unanswered: whether
  // the request arrived, was answered, and what the asker heard.
  const auto transcripts = [&] {
    std::string out = "asker:\n";
    for (const std::string& line : asker->seen("")) out += "  " + line + "\n";
    out += "responder:\n";
    for (const std::string& line : responder->seen("")) out += "  " + line + "\n";
    return out;
  };
  const auto replySubjects = [&] {
    // Read up to the last answer's.
    (void)qmtest::seenOrWaitFor(*responder, "replied " + std::to_string(asked) + " ");
    std::vector<std::string> out;
    for (const std::string& line : responder->seen("reply-to "))
      out.push_back(line.substr(line.find(' ', 9) + 1));
    return out;
  };

  // Through rb2 (10.132.0.3), the better importer.
  ASSERT_TRUE(askAnswered(4)) << transcripts() << h.rb2->log();
  const std::string viaRb2 =
      "_INBOX." + CertifiedRoutingHosts::westInboxPart(3) + ".ROUTED.1.east.";
  const std::string viaRb = "_INBOX." + CertifiedRoutingHosts::westInboxPart(2) + ".ROUTED.1.east.";
  routedVia = replySubjects();
  ASSERT_FALSE(routedVia.empty());
  EXPECT_EQ(routedVia.back().rfind(viaRb2, 0), 0u) << routedVia.back();
  const std::string tail = routedVia.back().substr(viaRb2.size());

  // rb2 gone: rb imports for west.lan, and the same reply inbox comes
  // routed through it.
  EXPECT_EQ(h.rb2->daemon().stop(), 0) << h.rb2->log();
  const size_t before = routedVia.size();
  ASSERT_TRUE(askAnswered(4)) << transcripts() << h.rb->log();
  routedVia = replySubjects();
  ASSERT_GT(routedVia.size(), before);
  EXPECT_EQ(routedVia.back(), viaRb + tail);

  // Every reply the responder sent (one to each request that reached it,
  // asks given up on included) at the requester once and in order,
  // numbered 1.. on one send subject. Replies that went out before the
  // requester had registered, with nobody to hold them for, arrive as they
  // came, without a number.
  const auto numbersIn = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      const size_t from = line.find(' ') + 1;
      out.push_back(line.substr(from, line.find(' ', from) - from));
    }
    return out;
  };
  const std::vector<std::string> replied = responder->seen("replied ");
  for (const std::string& line : replied) EXPECT_TRUE(line.ends_with(" 0")) << line;
  const std::vector<std::string> answers = asker->seen("answer ");
  ASSERT_EQ(numbersIn(answers), numbersIn(replied)) << transcripts();
  bool unnumbered = true;
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string seqno = answers[i].substr(answers[i].rfind(' ') + 1);
    unnumbered = unnumbered && seqno == "0";
    if (!unnumbered) {
      EXPECT_EQ(seqno, std::to_string(i + 1)) << ::testing::PrintToString(answers);
    }
  }
  std::vector<std::string> subjects;
  const std::string sent = std::to_string(replied.size());
  const std::string settled = sent + " east.asks:" + sent;
  EXPECT_TRUE(waitUntil(
      [&] {
        responder->command("review _INBOX.>");
        subjects.clear();
        for (std::string line = responder->waitFor("review"); line.rfind("review 0 ", 0) == 0;
             line = responder->waitFor("review"))
          subjects.push_back(line);
        return subjects.size() == 1 && subjects[0].ends_with(" 0 " + settled);
      },
      60))
      << ::testing::PrintToString(subjects);
  EXPECT_TRUE(responder->seen("advisory _QM.INFO.QMCM.REGISTRATION.MOVED").empty())
      << "a changed router is no move";
  EXPECT_TRUE(asker->seen("advisory _QM.ERROR.QMCM.DELIVERY").empty());
  for (Probe* p : {asker.get(), responder.get()}) EXPECT_EQ(p->quit(), 0);
}

}  // namespace
