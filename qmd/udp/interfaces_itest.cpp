// ctest-labels: integration netns
// ctest-timeout: 300
// The interface table read from real interfaces, each set-up in a network
// namespace of its own, and the name lookups against the namespace's own
// host name, hosts and networks files.
#include <string>
#include <vector>

#include "netns.hpp"
#include "qm_test.hpp"

namespace {

using qmtest::NetnsHarness;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// A veth pair with `cidr` on its first end; both ends up unless peerDown.
std::string addAddressedVeth(NetnsHarness& h, const std::string& ns, const std::string& cidr,
                             const std::string& broadcast, bool peerDown) {
  std::string peer;
  const std::string a = h.addVethPair(ns, &peer);
  h.ip(ns, {"addr", "add", cidr, "broadcast", broadcast, "dev", a});
  h.ip(ns, {"link", "set", a, "up"});
  if (!peerDown) h.ip(ns, {"link", "set", peer, "up"});
  return a;
}

TEST(InterfaceTableNetnsTest, TableShowsTheInterfacesThatAreUpAndRunning) {
  QMTEST_SKIP_WITHOUT_NETNS();
  NetnsHarness h;
  struct SetUp {
    const char* name;
    bool loUp;
    bool withRunning;     // an addressed veth whose peer is up
    bool withNotRunning;  // an addressed veth whose peer stays down
  };
  const SetUp setUps[] = {
      {"only lo, down", false, false, false},
      {"lo up", true, false, false},
      {"lo up, one running veth, one without carrier", true, true, true},
      {"lo down, one running veth", false, true, false},
  };
  for (const auto& s : setUps) {
    SCOPED_TRACE(s.name);
    const std::string ns = h.addNamespace();
    if (s.loUp) h.ip(ns, {"link", "set", "lo", "up"});
    std::vector<std::string> want;
    if (s.loUp) want.push_back("lo 127.0.0.1 127.0.0.1 255.255.255.255 127.0.0.1");
    if (s.withRunning) {
      const std::string a = addAddressedVeth(h, ns, "10.20.0.1/16", "10.20.255.255", false);
      want.push_back(a + " 10.20.0.1 10.20.255.255 255.255.0.0 10.20.0.0");
    }
    if (s.withNotRunning) addAddressedVeth(h, ns, "10.30.0.1/16", "10.30.255.255", true);
    if (!s.loUp) want.push_back("loopback 127.0.0.1 127.0.0.1 255.255.255.255 127.0.0.1");
    // A carrier comes up asynchronously: read until the table settles.
    std::vector<std::string> got;
    EXPECT_TRUE(WaitFor(
        [&] {
          const qmtest::ProgramResult r = h.run(ns, {QMD_PLATFORM_CHILD, "interfaces"});
          got = lines(r.out);
          return r.exitedWith(0) && got == want;
        },
        30));
    EXPECT_EQ(got, want);
  }
}

TEST(InterfaceTableNetnsTest, LookupsResolveTheNamespacesNames) {
  QMTEST_SKIP_WITHOUT_NETNS();
  NetnsHarness h;
  const std::string ns = h.addNamespace();
  h.ip(ns, {"link", "set", "lo", "up"});
  const std::string a = addAddressedVeth(h, ns, "10.20.0.1/16", "10.20.255.255", false);
  const std::string b = addAddressedVeth(h, ns, "10.1.2.3/8", "10.255.255.255", false);
  const std::string host = "zqhost" + ns;
  h.writeEtcFile(ns, "hosts", "127.0.0.1 localhost\n10.1.2.3 " + host + "\n10.20.0.1 zqother\n");
  h.writeEtcFile(ns, "networks", "zqnet 10.20\n");
  const std::vector<std::string> texts = {
      "-",          // own host name, set by the harness
      "zqother",    // host name
      "zqnet",      // network name
      a,            // interface name
      "10",         // network number
      "10.20",      // network number of two parts
      "10.20.0.1",  // address
      "zqnothere",  // nothing
  };
  const std::vector<std::string> want = {
      "0 10.1.2.3", "0 10.20.0.1", "0 10.20.0.1", "0 10.20.0.1",
      "0 10.1.2.3", "0 10.20.0.1", "0 10.20.0.1", std::to_string(ZOXQM_NOT_FOUND) + " -",
  };
  std::vector<std::string> argv = {QMD_PLATFORM_CHILD, "lookup"};
  argv.insert(argv.end(), texts.begin(), texts.end());
  std::vector<std::string> got;
  EXPECT_TRUE(WaitFor(
      [&] {
        const qmtest::ProgramResult r = h.run(ns, argv, host);
        got = lines(r.out);
        return r.exitedWith(0) && got == want;
      },
      30));
  EXPECT_EQ(got, want);
  (void)b;
}

}  // namespace
