// Tests of host and service names, against this machine's own tables only
// (no name server is needed).

#include "libqm/platform/sd_ndb.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qm_test.hpp"

namespace {

// Checks the name look-ups with the loopback address, the local host name and names that should
// not exist. Outputs start with a marker value, so a failed call that wrote to them would show.
TEST(Names, HostNameAndLoopbackLookUps) {
  char name[256] = {};
  ASSERT_TRUE(_zoxqm_GetHostName(name, sizeof name));
  EXPECT_GT(strlen(name), 0u);
  char cut[4];
  // Four bytes leave room for three characters and the terminator, so a longer host name is cut.
  ASSERT_TRUE(_zoxqm_GetHostName(cut, sizeof cut));
  EXPECT_LE(strlen(cut), 3u);

  struct Case {
    const char* name;
    zoxqm_bool want;
    zoxqm_ipaddr32 addr;
  };
  const Case cases[] = {
      {"127.0.0.1", ZOXQM_TRUE, htonl(0x7f000001)},
      {"localhost", ZOXQM_TRUE, htonl(0x7f000001)},
      {nullptr, ZOXQM_FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "NULL");
    zoxqm_ipaddr32 got = 0xdeadbeef;
    EXPECT_EQ(_zoxqm_GetHostByName(c.name, &got), c.want);
    EXPECT_EQ(got, c.want ? c.addr : 0xdeadbeef);
  }

  char back[256] = {};
  ASSERT_TRUE(_zoxqm_GetHostByAddr(htonl(0x7f000001), back, sizeof back));
  // The text depends on the machine: its name for the address, or the numeric form.
  EXPECT_GT(strlen(back), 0u);
}

TEST(Names, Services) {
  // 513 characters, one over the limit, so no look-up takes place.
  std::string longName(ZOXQM_SERVICE_NAME_MAX + 1, 's');
  zoxqm_ipport16 port = 1;
  EXPECT_FALSE(_zoxqm_GetServiceByName(longName.c_str(), "tcp", &port));
  EXPECT_FALSE(_zoxqm_GetServiceByName("zoxqm-no-such-service", "udp", &port));
  // Still the initial value after both failures.
  EXPECT_EQ(port, 1);
  if (!std::filesystem::exists("/etc/services")) GTEST_SKIP() << "no /etc/services";
  ASSERT_TRUE(_zoxqm_GetServiceByName("ssh", "tcp", &port));
  EXPECT_EQ(port, htons(22));
}

TEST(Names, UnknownNetwork) {
  zoxqm_ipaddr32 net = 7;
  EXPECT_FALSE(_zoxqm_GetNetByName("zoxqm-no-such-network", &net));
  EXPECT_FALSE(_zoxqm_GetNetByName(nullptr, &net));
  EXPECT_EQ(net, 7u);
}

}  // namespace
