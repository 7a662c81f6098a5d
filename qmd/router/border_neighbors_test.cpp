// ctest-labels: unit concurrency
// ctest-timeout: 300
// A border router's neighbour on a real loopback link with a scripted
// peer, while router time runs by hand: the link that says hello moves to
// an interface instance of its own, which answers under the router's
// name; when the link goes, so do the interface and its zone, and the
// next connection makes them again.
#include <string>

#include "log_capture.hpp"
#include "qmd/process/options.h"
#include "qmd/router/border_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_fixture.hpp"
#include "qmd/router/router_virtual_time.hpp"
#include "router_peer.hpp"
#include "test_ports.hpp"

namespace {

using qmtest::PeerHello;
using qmtest::RouterPeer;

class BorderNeighbors : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    installVirtualTime(1.8e9);
    gDaemonOptions.idle = false;
    ASSERT_QM_OK(setLoggingFlags(1, nullptr, 0));
    ASSERT_QM_OK(addRouter("br", 1, nullptr, 0));
  }
  void TearDown() override {
    RouterFixture::TearDown();
    uninstallVirtualTime();
  }
  bool hasInterface(const char* name) {
    std::lock_guard<std::recursive_mutex> hold(routerManager()->lock);
    return brHasInterface(name);
  }
};

TEST_F(BorderNeighbors, ALinkThatSaysHelloMovesToAnInterfaceInstance) {
  const zoxqm_u16 port = static_cast<zoxqm_u16>(qmtest::freeTcpPort());
  ASSERT_QM_OK(addNeighbor("br", "nb", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connection" : "again");
    LogCapture log;
    RouterPeer nb;
    ASSERT_TRUE(nb.connect(port));
    PeerHello h;
    h.name = "nb";
    h.inst = 10 + static_cast<uint32_t>(round);
    ASSERT_TRUE(nb.sendHello(h));
    zoxqmMsg answer = nb.receiveType("hello", 60);
    ASSERT_NE(answer, nullptr) << log.text();
    const char* name = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetStringEx(answer, "name", &name, 0));
    EXPECT_STREQ(name, "br") << "the interface instance answers under the router's name";
    zoxqmMsg_Destroy(answer);
    EXPECT_TRUE(hasInterface("nb"));
    EXPECT_TRUE(log.contains("Zone up: ")) << log.text();
    {
      std::lock_guard<std::recursive_mutex> hold(routerManager()->lock);
      RouterInstance* border = routerManager()->border->borderInstance;
      const zoxqm_u32 slot = findNeighborSlot(border, "nb");
      ASSERT_NE(slot, 0u) << "the configured neighbour stays";
      EXPECT_TRUE(border->slots[slot].borderMoved);
      EXPECT_EQ(border->slots[slot].ipq, nullptr);
    }
    nb.close();
    ASSERT_TRUE(WaitFor([&] { return !hasInterface("nb"); }, 60)) << log.text();
    EXPECT_TRUE(log.contains("Zone down: ")) << log.text();
  }
}

}  // namespace
