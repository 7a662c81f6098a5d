// A router instance "ra" whose neighbour links are real sockets on
// loopback while router time runs by hand: the tests script the
// neighbours, reach into ra under the manager's lock, and see every
// reference the links took given back before the manager goes.
#pragma once

#include <memory>
#include <vector>

#include "qmd/process/options.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_fixture.hpp"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_virtual_time.hpp"
#include "router_peer.hpp"

class RouterLinkFixture : public RouterFixture {
 protected:
  // f under the manager's lock (the instance's callbacks run on the
  // library's threads).
  template <typename F>
  auto under(F f) {
    std::lock_guard<std::recursive_mutex> hold(routerManager()->lock);
    return f();
  }
  void SetUp() override {
    RouterFixture::SetUp();
    installVirtualTime(1.8e9);
    gDaemonOptions.idle = false;
    gDaemonOptions.debugMask |= debugBits_;
    ASSERT_QM_OK(setLoggingFlags(1, nullptr, 0));
    ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
    ASSERT_TRUE(rmanAcquireInstance(&ra_, 0, "ra", __FILE__, __LINE__));
    retainInstance(__FILE__, __LINE__);  // the test's own, checked at the end
    releaseInstance(__FILE__, __LINE__);
  }
  void TearDown() override {
    peers_.clear();
    (void)removeRouter("ra");
    // Every stream, socket callback and timer gives its reference back:
    // only the test's is left.
    EXPECT_TRUE(WaitFor([&] { return under([&] { return ra_->retainCount == 1; }); }, 60))
        << ra_->retainCount;
    releaseInstanceOf(ra_, __FILE__, __LINE__);
    RouterFixture::TearDown();
    uninstallVirtualTime();
  }
  // Inside an entry of ra (sends queued by f go out when it leaves).
  template <typename F>
  void entered(F f) {
    RouterInstance* instance = ra_;
    ASSERT_TRUE(acquireInstance(&instance, 0, nullptr, nullptr, 0, __FILE__, __LINE__));
    f(instance);
    releaseInstance(__FILE__, __LINE__);
  }
  // A scripted neighbour, closed before ra goes.
  qmtest::RouterPeer& newPeer() {
    peers_.push_back(std::make_unique<qmtest::RouterPeer>());
    return *peers_.back();
  }

  // Debug bits of the routing engine (1 << kRouterDebug...) on from the
  // start; set by a test's constructor.
  zoxqm_u64 debugBits_ = 0;
  RouterInstance* ra_ = nullptr;
  std::vector<std::unique_ptr<qmtest::RouterPeer>> peers_;
};
