// ctest-labels: integration concurrency
// ctest-timeout: 600
// Two processes exchange a million framed messages over loopback TCP and
// over a local socket; every message arrives once and in order, and the
// sender's graceful close ends the receiver's stream through the close
// marker exchange.

#include <gtest/gtest.h>

#include "libqm/net/ipq_twoproc.hpp"
#include "qm_test.hpp"

namespace {

// The sanitizer builds send fewer; the thread sanitizer's build, the
// slowest, still fills both ends' buffers many times over in every case.
constexpr zoxqm_u64 kCount = kThreadSanitized ? 50000 : kInstrumented ? 200000 : 1000000;

using zoxqm::ipq::twoproc::Mode;
using zoxqm::ipq::twoproc::Options;

TEST(IpqTwoProcess, AMillionMessagesArriveInOrder) {
  struct Case {
    const char* name;
    bool local;
    zoxqm_u32 payload;
    zoxqm_u64 count;
    Options opt = {};
  };
  const Case cases[] = {
      {"tcp, 64-byte payloads", false, 64, kCount},
      {"local, 64-byte payloads", true, 64, kCount},
      {"local, 100 KB payloads", true, 100000, kCount / 1000},
      // Both processes compress: back-pressure on the compressed link must
      // lose nothing.
      {"tcp, compressed, text", false, 64, kCount, {true, true}},
      {"local, compressed, 10 KB text", true, 10000, kCount / 100, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        zoxqm::ipq::twoproc::Run(c.local, Mode::kFramed, c.count, c.payload, 60, 256, c.opt);
    EXPECT_TRUE(r.ok) << r.error << " (child exit " << r.childStatus << ")";
    EXPECT_EQ(r.messages, c.count);
    EXPECT_EQ(r.bytes, c.count * c.payload);
  }
}

}  // namespace
