// ctest-labels: unit
// The multicast module contract: the null module a daemon runs on without a
// real one, and the tests' recorder that keeps what the core hands it and
// hands payloads, restart notices and error reports to the core.
#include "qmd/mcast/mcast_module.h"

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "mcast_recorder.hpp"
#include "qm_test.hpp"
#include "zoxqm/msg.h"

namespace {

// Exercises the contract in both directions. The first test runs the default module and expects
// harmless answers, the second drives a recorder through McastModule and compares the records with
// the calls, and the third lets the recorder call into a fake core. Module and core are
// process-wide, so each test installs what it needs, and what was installed is cleared again
// before the objects behind it go away.
TEST(McastNullModuleTest, WithoutAModuleEverythingSucceedsAndNothingLeaves) {
  installMcastModule(nullptr);
  McastModule& m = mcastModule();
  // A made-up address, not a real network record: the test works only while the module never reads
  // through it.
  auto* network = reinterpret_cast<DaemonNetwork*>(0x1000);
  EXPECT_QM_OK(m.ngdpInit());
  _zoxqmDpa batch = _zoxqmDpa_Create(1);
  EXPECT_QM_OK(m.ngdpSendBroadcast(network, batch));
  // The same empty batch is sent twice, which works because a send only borrows it; the test
  // destroys it at the end.
  EXPECT_QM_OK(m.ngdpSendPointToPoint(network, batch));
  // Addresses are in network byte order: on a little-endian host 0x010000E0 lies in memory as E0
  // 00 00 01, which is 224.0.0.1.
  EXPECT_QM_OK(m.ngdpOpenListenNetwork(network, 0x010000E0));
  EXPECT_QM_OK(m.ngdpOpenPointToPoint(network, 7500, 0));
  EXPECT_TRUE(m.ngdpSendWindowEmpty(7500, 0));
  EXPECT_FALSE(m.ngdpHasSource(7500, 0, 1, 2, true));
  // Starts at 99 so that the check for 0 below proves the call wrote the slot.
  zoxqm_u32 group = 99;
  zoxqm_ipaddr32 sender = 1;
  const zoxqm_u8 bytes[32] = {};
  EXPECT_TRUE(m.ngdpCheckPacket(bytes, 7500, &sender, &group, sizeof bytes, 0));
  EXPECT_EQ(group, 0u);
  EXPECT_EQ(m.ngdpCountSendPackets(), 0u);
  EXPECT_EQ(m.ngdpCountReceiveBytes(), 0u);
  EXPECT_EQ(m.ngdpCountUnicastBytes(), 0u);
  const McastPoolStats pool = m.ngdpPoolStats();
  for (zoxqm_u64 f : pool.figures) EXPECT_EQ(f, 0u);
  _zoxqmDpa_Destroy(batch);
}

// A message with the routing values the core sets before sending.
zoxqmMsg routedMessage(const char* text, zoxqm_ipport16 port, zoxqm_ipaddr32 destination,
                       bool localOnly) {
  // The caller owns the returned message and must destroy it.
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "text", text, 0));
  m->port = port;
  m->source = 0x0100000A;
  m->destination = destination;
  m->localOnly = localOnly;
  m->dstPort = 7;
  return m;
}

TEST(McastRecorderTest, RecordsEveryOperationWithItsArguments) {
  McastRecorder standIn;
  installMcastModule(&standIn);
  McastModule& m = mcastModule();
  auto* network = reinterpret_cast<DaemonNetwork*>(0x2000);

  zoxqmMsg a = routedMessage("first", 7500, 0x010000E0, false);
  // Differs from the first message in text and localOnly. A recorder keeps local-only messages
  // too, with their flag, so a test can see all that the core handed over.
  zoxqmMsg b = routedMessage("second", 7500, 0x010000E0, true);
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  _zoxqmDpa_Add(batch, a);
  _zoxqmDpa_Add(batch, b);
  EXPECT_QM_OK(m.ngdpSendBroadcast(network, batch));
  EXPECT_QM_OK(m.ngdpOpenListenNetwork(network, 0x020000E0));
  m.ngdpSetSendReliability(7500, 30.5);
  m.ngdpStopNetwork(network, true);
  // Another port than the 7500 used above, so the record must hold this call's own argument.
  m.ngdpStopPointToPoint(7600);

  _zoxqmBuffer buf = _zoxqmBuffer_Create(1464);
  ASSERT_NE(buf, nullptr);
  memcpy(buf->data, "NGDP", 4);
  m.ngdpDispatchPacket({buf, 4000, 7500, 0x0300000A, 0x010000E0, 0x010000E0, 4});
  _zoxqmBuffer_Release(buf);  // the caller's reference: the module kept none

  // A separate copy, so the checks below do not depend on what the recorder does later.
  const std::vector<McastRecord> r = standIn.records();
  // Stops the test on a mismatch, because the lines below index r[0] to r[5] in call order.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].op, McastOp::SendBroadcast);
  EXPECT_EQ(r[0].network, network);
  ASSERT_EQ(r[0].messages.size(), 2u);
  EXPECT_FALSE(r[0].messages[0].localOnly);
  EXPECT_TRUE(r[0].messages[1].localOnly);
  EXPECT_EQ(r[0].messages[1].port, 7500);
  EXPECT_EQ(r[0].messages[1].source, 0x0100000Au);
  EXPECT_EQ(r[0].messages[1].destination, 0x010000E0u);
  EXPECT_EQ(r[0].messages[1].dstPort, 7);
  // The recorded bytes are the message's wire form.
  zoxqmMsg copy = nullptr;
  // Parsing the recorded bytes back into a message shows that they are complete, which comparing
  // routing values alone would not.
  ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&copy, r[0].messages[1].bytes.data()));
  const char* text = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetStringEx(copy, "text", &text, 0));
  EXPECT_STREQ(text, "second");
  zoxqmMsg_Destroy(copy);

  EXPECT_EQ(r[1].op, McastOp::OpenListenNetwork);
  EXPECT_EQ(r[1].address, 0x020000E0u);
  EXPECT_EQ(r[2].op, McastOp::SetSendReliability);
  EXPECT_EQ(r[2].seconds, 30.5);
  EXPECT_EQ(r[3].op, McastOp::StopNetwork);
  EXPECT_TRUE(r[3].isSend);
  EXPECT_EQ(r[4].op, McastOp::StopPointToPoint);
  EXPECT_EQ(r[4].port, 7600);
  EXPECT_EQ(r[5].op, McastOp::DispatchPacket);
  EXPECT_EQ(r[5].datagram.sender, 0x0300000Au);
  EXPECT_EQ(r[5].datagram.sourcePort, 4000);
  EXPECT_EQ(std::string(r[5].datagramBytes.begin(), r[5].datagramBytes.end()), "NGDP");

  standIn.clear();
  EXPECT_TRUE(standIn.records().empty());
  // Must come before standIn leaves scope, or mcastModule() would go on returning a destroyed
  // object.
  installMcastModule(nullptr);
  // Destroying the batch does not destroy its messages, so both are destroyed separately.
  _zoxqmDpa_Destroy(batch);
  zoxqmMsg_Destroy(a);
  zoxqmMsg_Destroy(b);
}

// A core that keeps what the module hands it.
struct Handed {
  DaemonNetwork* network;
  zoxqm_ipport16 port;
  // The source of a payload or restart notice, or the reported host of an error.
  zoxqm_ipaddr32 source;
  zoxqm_u32 length;
  bool restarted;
  // Stays 0 for payloads and notices. Since 0 is also a valid error index, the position in gHanded
  // tells the entries apart.
  zoxqm_u32 errorIndex;
  zoxqm_u32 count;
};
// The core's calls are plain function pointers with no context argument, so the fakes hand their
// results to the test through a global.
std::vector<Handed> gHanded;

void fakeEnqueue(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                 zoxqm_ipaddr32 source, zoxqm_ipaddr32, zoxqm_u32 length, zoxqm_u32, bool,
                 bool restarted, zoxqm_ipport16) {
  gHanded.push_back({network, port, source, length, restarted, 0, 0});
  _zoxqmBuffer_Release(buffer);  // the reference handed over
}

void fakeReport(DaemonNetwork* network, zoxqm_u32 index, zoxqm_ipaddr32 host, zoxqm_ipport16 port,
                zoxqm_u32 count) {
  gHanded.push_back({network, port, host, 0, false, index, count});
}

TEST(McastRecorderTest, HandsPayloadsRestartsAndErrorsToTheCore) {
  McastRecorder standIn;
  auto* network = reinterpret_cast<DaemonNetwork*>(0x3000);
  _zoxqmBuffer buf = _zoxqmBuffer_Create(64);
  // No core calls yet: refused, and the handed reference is not lost.
  EXPECT_QM_STATUS(standIn.injectPayload(network, buf, 7500, 9, 0, 64, 0, true, 1),
                   ZOXQM_NOT_INITIALIZED);
  EXPECT_QM_STATUS(standIn.injectError(network, 8, 9, 7500, 1), ZOXQM_NOT_INITIALIZED);

  McastCore core = {};
  core.enqueueInbound = fakeEnqueue;
  core.reportNgdpError = fakeReport;
  // The struct is copied, so its fields must be set before this call; later changes to `core`
  // would have no effect.
  installMcastCore(&core);
  EXPECT_QM_OK(standIn.injectPayload(network, _zoxqmBuffer_Create(64), 7500, 9, 0, 64, 0, true, 1));
  // Length 40 in a 64-byte buffer shows that the given length is passed on, not the buffer's size.
  EXPECT_QM_OK(
      standIn.injectRestartNotice(network, _zoxqmBuffer_Create(64), 7500, 9, 40, 0, true, 1));
  EXPECT_QM_OK(standIn.injectError(network, 11, 0x0500000A, 7500, 3));
  // Cleared before the checks, so a failing ASSERT cannot leave the fakes installed for later
  // tests.
  installMcastCore(nullptr);

  ASSERT_EQ(gHanded.size(), 3u);
  EXPECT_EQ(gHanded[0].network, network);
  EXPECT_FALSE(gHanded[0].restarted);
  EXPECT_EQ(gHanded[0].length, 64u);
  EXPECT_TRUE(gHanded[1].restarted);
  EXPECT_EQ(gHanded[1].length, 40u);
  EXPECT_EQ(gHanded[2].errorIndex, 11u);
  EXPECT_EQ(gHanded[2].source, 0x0500000Au);
  EXPECT_EQ(gHanded[2].count, 3u);
  EXPECT_EQ(mcastCore().enqueueInbound, nullptr);
}

}  // namespace
