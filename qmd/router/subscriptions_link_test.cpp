// ctest-labels: unit concurrency
// ctest-timeout: 300
// The subscription sender over a real TCP link on loopback, with router
// time run by hand: a scripted neighbour of version 7.2 that stands for
// three sources is sent one source a message, no message above 1300
// bytes, and at most the budget of 8192 bytes (and what the last subject
// overdrew) in each 0.02 s of router time.
#include <memory>
#include <string>
#include <vector>

#include "link_state_fixture.hpp"
#include "log_capture.hpp"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_link_fixture.hpp"
#include "qmd/router/subscriptions.h"
#include "qmd_fixture.hpp"
#include "router_peer.hpp"

namespace {

using qmtest::PeerHello;
using qmtest::RouterPeer;

using SubscriptionLinkTest = RouterLinkFixture;

size_t sourceCount(zoxqmMsg m) {
  size_t n = 0;
  zoxqmMsgField f;
  while (zoxqmMsg_GetFieldInstance(m, "src", &f, static_cast<zoxqm_u32>(n + 1)) == ZOXQM_OK) ++n;
  return n;
}

TEST_F(SubscriptionLinkTest, AnOldNeighbourIsSentOneSourceAMessageWithinTheBudget) {
  // "zz" is a passive neighbour on a local port of ra's.
  int port = -1;
  for (int tries = 0; tries < 5; ++tries) {
    port = qmtest::freeTcpPort();
    if (addNeighbor("ra", "zz", nullptr, 0, nullptr, static_cast<zoxqm_u16>(port), 1, false,
                    nullptr, false, false, nullptr, 0) == ZOXQM_OK)
      break;
    port = -1;
  }
  ASSERT_GT(port, 0);
  LogCapture log;
  RouterPeer& peer = newPeer();
  ASSERT_TRUE(peer.connect(port));
  PeerHello h;
  h.name = "zz";
  h.inst = 7;
  h.vmaj = 7;
  h.vmin = 2;
  ASSERT_TRUE(peer.sendHello(h));
  ASSERT_TRUE(WaitFor([&] { return log.contains("Connected to zz."); }, 60)) << log.text();

  // zz stands for three sources exporting east.>.
  const std::vector<std::string> sources = {"src-one", "src-two", "src-three"};
  std::vector<LinkRow> rows{{"zz", "ra", 1, 0, 1}};
  for (const std::string& s : sources) {
    rows.push_back({"zz", s, 1, 0, 1});
    rows.push_back({s, "zz", 1, 0, 1});
  }
  zoxqmMsg links = linksMessage(0, rows);
  ASSERT_TRUE(peer.send(links));
  zoxqmMsg_Destroy(links);
  for (const std::string& s : sources) {
    zoxqmMsg psrc = sourcesMessage(0, s, 1, 0, {"east.>"});
    ASSERT_TRUE(peer.send(psrc));
    zoxqmMsg_Destroy(psrc);
  }
  auto reached = [&] {
    return under([&] {
      const zoxqm_u32 zz = findNeighborSlot(ra_, "zz");
      for (const std::string& s : sources) {
        const int n = findNode(ra_, s);
        if (n < 0 || linkState(ra_).routes[static_cast<size_t>(n)].slot != static_cast<int>(zz))
          return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(WaitFor(reached, 60));

  // A neighbour of ra's (in process) asks for 300 subjects from all three.
  constexpr size_t kSubjects = 300;
  entered([&](RouterInstance* instance) {
    const zoxqm_u32 w = allocateSlot(instance, false);
    nameNeighborSlot(instance, w, "w");
    instance->slots[w].configured = true;
    instance->slots[w].state = kSlotConnected;
    zoxqmMsg ask = newProtocolMessage("rsub");
    (void)zoxqmMsg_AddU8Ex(ask, "hop", 0, 0);
    for (size_t i = 0; i < kSubjects; ++i)
      (void)zoxqmMsg_AddStringAsSubjectEx(ask, "sub", ("east.s" + std::to_string(i)).c_str(), 0);
    for (const std::string& s : sources) (void)zoxqmMsg_AddStringEx(ask, "src", s.c_str(), 0);
    routerDispatch(instance, w, "rsub", ask);
    zoxqmMsg_Destroy(ask);
  });

  // Router time in steps shorter than the refill: at most one budget's
  // worth is due in each. After each, zz reads what ra has sent so far
  // (one message per subject and source).
  std::vector<zoxqm_u64> windows;
  size_t read = 0, largest = 0;
  std::map<std::string, size_t> perSource;
  for (int step = 0; read < kSubjects * sources.size() && step < 2000; ++step) {
    advanceVirtualTime(0.019);
    const size_t queued = under([&] { return subscriptionCounts(ra_).queued; });
    const size_t due = (kSubjects - queued) * sources.size();
    zoxqm_u64 bytes = 0;
    while (read < due) {
      zoxqmMsg m = peer.receiveType("rsub", 60);
      ASSERT_NE(m, nullptr) << read << " of " << due;
      zoxqm_u32 size = 0;
      ASSERT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
      EXPECT_LE(size, kSubscriptionMessageBytes);
      EXPECT_EQ(sourceCount(m), 1u) << "one source a message for a 7.2 peer";
      const char* src = nullptr;
      if (zoxqmMsg_GetStringEx(m, "src", &src, 0) == ZOXQM_OK && src != nullptr) ++perSource[src];
      largest = std::max<size_t>(largest, size);
      bytes += size;
      ++read;
      zoxqmMsg_Destroy(m);
    }
    if (bytes > 0) windows.push_back(bytes);
  }
  ASSERT_EQ(read, kSubjects * sources.size());
  for (const std::string& s : sources) EXPECT_EQ(perSource[s], kSubjects) << s;
  zoxqm_u64 total = 0;
  for (const zoxqm_u64 w : windows) {
    // The budget, and what the last subject of the window overdrew.
    EXPECT_LE(w, kSubscriptionBudget + sources.size() * largest);
    total += w;
  }
  EXPECT_GE(windows.size(), total / (kSubscriptionBudget + sources.size() * largest));
  EXPECT_GT(windows.size(), 3u) << "metered over several windows";
}

}  // namespace
