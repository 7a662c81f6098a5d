// ctest-labels: unit
// The interface lookups over a known table: which entry each kind of text
// finds, the order in which lookupInterface tries them, and the codes of
// the failures. The table itself is read from real interfaces in
// interfaces_itest.
#include "qmd/udp/interfaces.h"

#include <arpa/inet.h>

#include <string>

#include "qm_test.hpp"

namespace {

zoxqm_ipaddr32 ip(const char* dotted) { return inet_addr(dotted); }

InterfaceEntry entry(const char* name, const char* address, const char* netmask,
                     const char* broadcast) {
  InterfaceEntry e = {};
  snprintf(e.name, sizeof e.name, "%s", name);
  e.address = ip(address);
  e.netmask = ip(netmask);
  e.broadcast = ip(broadcast);
  e.network = e.address & e.netmask;
  return e;
}

class InterfaceLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const InterfaceEntry table[] = {
        entry("zqa0", "10.1.2.3", "255.0.0.0", "10.255.255.255"),
        entry("zqb0", "192.168.5.7", "255.255.255.0", "192.168.5.255"),
        entry("zqc0", "172.16.9.1", "255.255.0.0", "172.16.255.255"),
        // An interface named like a host: the host name must win.
        entry("localhost", "10.9.9.9", "255.255.255.255", "10.9.9.9"),
        entry("lo", "127.0.0.1", "255.255.255.255", "127.0.0.1"),
    };
    ASSERT_EQ(setInterfaceTable(table, sizeof table / sizeof table[0]), ZOXQM_OK);
  }
  void TearDown() override { freeInterfaces(); }
};

TEST_F(InterfaceLookupTest, LookupInterfaceFindsTheEntryEachTextNames) {
  const struct {
    const char* text;
    zoxqm_status want;
    const char* address;  // of the entry found
  } cases[] = {
      {"10.1.2.3", ZOXQM_OK, "10.1.2.3"},  // exact address
      {"192.168.5.7", ZOXQM_OK, "192.168.5.7"},
      {"10", ZOXQM_OK, "10.1.2.3"},              // network number 10 -> 10.0.0.0
      {"172.16", ZOXQM_OK, "172.16.9.1"},        // two parts -> 172.16.0.0
      {"192.168.5", ZOXQM_OK, "192.168.5.7"},    // three parts -> 192.168.5.0
      {"192.168.5.0", ZOXQM_OK, "192.168.5.7"},  // not an address here: a network
      {"11", ZOXQM_NOT_FOUND, nullptr},
      {"10.1.2.4", ZOXQM_OK, "10.1.2.3"},  // no such address: its network
      {"172.17.0.1", ZOXQM_NOT_FOUND, nullptr},
      {"zqc0", ZOXQM_OK, "172.16.9.1"},      // interface name
      {"localhost", ZOXQM_OK, "127.0.0.1"},  // host name before interface name
      {"zq-no-such-thing", ZOXQM_NOT_FOUND, nullptr},
      {"", ZOXQM_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    zoxqm_ipaddr32 address = 0;
    EXPECT_EQ(lookupInterface(c.text, {&address, nullptr, nullptr}), c.want);
    if (c.address != nullptr) {
      EXPECT_EQ(address, ip(c.address));
    }
  }
}

TEST_F(InterfaceLookupTest, EachLookupAnswersWithTheEntrysFields) {
  zoxqm_ipaddr32 address = 0, broadcast = 0, netmask = 0;
  const InterfaceFound all = {&address, &broadcast, &netmask};
  ASSERT_EQ(findInterfaceExact(ip("192.168.5.7"), all), ZOXQM_OK);
  EXPECT_EQ(broadcast, ip("192.168.5.255"));
  EXPECT_EQ(netmask, ip("255.255.255.0"));

  EXPECT_EQ(findInterfaceByName("zqa0", all), ZOXQM_OK);
  EXPECT_EQ(address, ip("10.1.2.3"));
  EXPECT_EQ(findInterfaceByName("zqa", all), ZOXQM_NOT_FOUND);  // no prefix matches
  EXPECT_EQ(findInterfaceByName("", all), ZOXQM_NOT_FOUND);
  // A name longer than any entry's is compared within the entry only.
  EXPECT_EQ(findInterfaceByName(std::string(300, 'z').c_str(), all), ZOXQM_NOT_FOUND);

  // Mask 0: the entry whose network holds the address.
  EXPECT_EQ(findInterfaceByAddress(ip("192.168.5.200"), 0, all), ZOXQM_OK);
  EXPECT_EQ(address, ip("192.168.5.7"));
  // With a mask: the entry whose address equals it under the mask.
  EXPECT_EQ(findInterfaceByAddress(ip("10.1.2.99"), ip("255.255.255.0"), all), ZOXQM_OK);
  EXPECT_EQ(address, ip("10.1.2.3"));
  EXPECT_EQ(findInterfaceByAddress(ip("10.1.3.99"), ip("255.255.255.0"), all), ZOXQM_NOT_FOUND);

  EXPECT_EQ(findInterfaceByNetwork(0xAC10, all), ZOXQM_OK);  // 172.16
  EXPECT_EQ(address, ip("172.16.9.1"));
  EXPECT_EQ(findInterfaceMasked(0xC0A805, ip("255.255.255.0"), all), ZOXQM_OK);  // 192.168.5
  EXPECT_EQ(address, ip("192.168.5.7"));
  EXPECT_EQ(findInterfaceByNetworkNumber(0, all), ZOXQM_NOT_FOUND);
  EXPECT_EQ(findInterfaceByNetwork(0, all), ZOXQM_NOT_FOUND);

  // Every output may be left out.
  EXPECT_EQ(findInterfaceExact(ip("10.1.2.3"), {nullptr, nullptr, nullptr}), ZOXQM_OK);
}

TEST_F(InterfaceLookupTest, NamesThatCannotBeResolvedGiveTheirCodes) {
  const std::string tooLong(256, 'h');
  const std::string longest(255, 'h');
  const InterfaceFound none = {nullptr, nullptr, nullptr};
  EXPECT_EQ(findInterfaceByHostName(tooLong.c_str(), none), ZOXQM_INVALID_NAME);
  EXPECT_EQ(lookupInterface(tooLong.c_str(), none), ZOXQM_INVALID_NAME);
  EXPECT_EQ(findInterfaceByHostName(longest.c_str(), none),
            ZOXQM_INVALID_NAME);  // resolved, not found
  EXPECT_EQ(findInterfaceByHostName("zq-no-such-host.invalid", none), ZOXQM_INVALID_NAME);
  EXPECT_EQ(findInterfaceByHostName("localhost", none), ZOXQM_OK);
  EXPECT_EQ(findInterfaceByNetworkName("zq-no-such-network", none), ZOXQM_NETWORK_NOT_FOUND);
  EXPECT_EQ(findInterfaceByNetworkName(tooLong.c_str(), none), ZOXQM_NETWORK_NOT_FOUND);
}

TEST(InterfaceTableTest, TableIsThereOnlyWhileLoaded) {
  freeInterfaces();
  const InterfaceEntry* table = nullptr;
  size_t n = 0;
  EXPECT_EQ(getInterfaceTable(&table, &n), ZOXQM_NOT_INITIALIZED);
  InterfaceEntry* loaded = nullptr;
  ASSERT_EQ(loadInterfaces(&loaded, &n), ZOXQM_OK);
  ASSERT_GE(n, 1u);  // at least the loopback entry
  EXPECT_EQ(getInterfaceTable(&table, &n), ZOXQM_OK);
  EXPECT_EQ(table, loaded);
  zoxqm_ipaddr32 address = 0;
  EXPECT_EQ(findInterfaceExact(inet_addr("127.0.0.1"), {&address, nullptr, nullptr}), ZOXQM_OK);
  freeInterfaces();
  EXPECT_EQ(getInterfaceTable(&table, &n), ZOXQM_NOT_INITIALIZED);
}

}  // namespace
