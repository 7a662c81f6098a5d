// ctest-labels: integration concurrency
// ctest-timeout: 180
// Two processes in the daemons' form of the library exchange a million
// framed messages over a compressed link: the first goes plain, the flag
// switches the link at the marker, and every message arrives once and in
// order while the sender waits on its backlog window.
#include <gtest/gtest.h>

#include "libqm/net/ipq_twoproc.hpp"
#include "qm_test.hpp"
#include "qmd/daemon/daemon_library.h"

namespace {

constexpr zoxqm_u64 kCount = kInstrumented ? 200000 : 1000000;

using zoxqm::ipq::twoproc::Mode;
using zoxqm::ipq::twoproc::Options;

TEST(DaemonCompressTwoProcess, AMillionMessagesArriveInOrder) {
  installDaemonLibraryHooks(DaemonLifecycle{});
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "tcp");
    const auto r =
        zoxqm::ipq::twoproc::Run(local, Mode::kFramed, kCount, 64, 120, 256, Options{true, true});
    EXPECT_TRUE(r.ok) << r.error << " (child exit " << r.childStatus << ")";
    EXPECT_EQ(r.messages, kCount);
    // All but the first message went compressed.
    EXPECT_GT(r.wireBytes, 0u);
    EXPECT_LT(r.wireBytes, r.framedBytes / 2);
  }
  removeDaemonLibraryHooks();
}

}  // namespace
