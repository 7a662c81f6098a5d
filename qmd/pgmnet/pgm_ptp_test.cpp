// ctest-labels: unit
// How a batch of point-to-point messages goes out: consecutive messages
// for the same peer (address and port) form one group, in the batch's
// order; messages that stay local, empty slots and messages addressed to
// the daemon's own interface are not sent.
#include "qmd/pgmnet/pgm_ptp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqm/containers/dpa.h"
#include "libqm/msg/msg.h"
#include "zoxqm/msg.h"

namespace {

const zoxqm_ipaddr32 kOwn = inet_addr("10.1.0.1");
const zoxqm_ipaddr32 kA = inet_addr("10.1.0.2");
const zoxqm_ipaddr32 kB = inet_addr("10.1.0.3");

struct Batch {
  _zoxqmDpa list = _zoxqmDpa_Create(8);
  std::vector<zoxqmMsg> made;
  ~Batch() {
    for (zoxqmMsg m : made) zoxqmMsg_Destroy(m);
    _zoxqmDpa_Destroy(list);
  }
  zoxqmMsg add(zoxqm_ipaddr32 to, zoxqm_u16 port = 7600, bool localOnly = false) {
    zoxqmMsg m = nullptr;
    EXPECT_EQ(zoxqmMsg_Create(&m), ZOXQM_OK);
    m->destination = to;
    m->dstPort = htons(port);
    m->localOnly = localOnly ? 1 : 0;
    made.push_back(m);
    EXPECT_TRUE(_zoxqmDpa_Add(list, m));
    return m;
  }
};

std::string describe(const std::vector<PgmPtpGroup>& groups) {
  std::string text;
  for (const PgmPtpGroup& g : groups) {
    in_addr a{};
    a.s_addr = g.address;
    text += std::string(inet_ntoa(a)) + ":" + std::to_string(ntohs(g.port)) + "x" +
            std::to_string(g.messages.size()) + " ";
  }
  return text;
}

TEST(PtpGroups, ConsecutiveMessagesForOnePeerGoTogether) {
  Batch b;
  b.add(kA);
  b.add(kA);
  b.add(kB);
  b.add(kA);
  EXPECT_EQ(describe(pgmGroupPtpBatch(b.list, kOwn)),
            "10.1.0.2:7600x2 10.1.0.3:7600x1 10.1.0.2:7600x1 ");
}

TEST(PtpGroups, APortOfItsOwnIsAnotherPeer) {
  Batch b;
  b.add(kA, 7600);
  b.add(kA, 7601);
  b.add(kA, 7601);
  EXPECT_EQ(describe(pgmGroupPtpBatch(b.list, kOwn)), "10.1.0.2:7600x1 10.1.0.2:7601x2 ");
}

TEST(PtpGroups, OwnAddressAndLocalMessagesStayHome) {
  Batch b;
  b.add(kA);
  b.add(kOwn);
  b.add(kA, 7600, true);
  b.add(kA);
  // The messages that stay do not split the group around them.
  EXPECT_EQ(describe(pgmGroupPtpBatch(b.list, kOwn)), "10.1.0.2:7600x2 ");
  Batch onlyOwn;
  onlyOwn.add(kOwn);
  EXPECT_TRUE(pgmGroupPtpBatch(onlyOwn.list, kOwn).empty());
  EXPECT_TRUE(pgmGroupPtpBatch(nullptr, kOwn).empty());
}

struct Reported {
  zoxqm_u32 index;
  zoxqm_ipaddr32 host;
  zoxqm_u32 count;
};
std::vector<Reported> gReported;

TEST(PtpSend, GroupsWithoutAnEngineAreReportedAsOutboundLoss) {
  McastCore core{};
  core.describeNetwork = [](const DaemonNetwork*, McastNetworkInfo* info) {
    info->port = htons(7699);  // no engine was opened for it
    info->interfaceAddress = kOwn;
  };
  core.reportNgdpError = [](DaemonNetwork*, zoxqm_u32 index, zoxqm_ipaddr32 host, zoxqm_ipport16,
                            zoxqm_u32 count) {
    gReported.push_back({index, host, count});
  };
  installMcastCore(&core);
  Batch b;
  b.add(kA);
  b.add(kA);
  b.add(kOwn);
  b.add(kB);
  auto* network = reinterpret_cast<DaemonNetwork*>(&b);  // only described, never read
  EXPECT_EQ(pgmDaemonModule().ngdpSendPointToPoint(network, b.list), ZOXQM_OK);
  installMcastCore(nullptr);
  ASSERT_EQ(gReported.size(), 2u);
  EXPECT_EQ(gReported[0].index, NGDP_ERR_PTP_NOT_ACKNOWLEDGED);
  EXPECT_EQ(gReported[0].host, kA);
  EXPECT_EQ(gReported[0].count, 2u);
  EXPECT_EQ(gReported[1].host, kB);
  EXPECT_EQ(gReported[1].count, 1u);
}

}  // namespace
