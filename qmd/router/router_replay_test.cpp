// ctest-labels: unit
// Replay of the store at start: what was configured comes back the same
// (instances, slots, limits, subjects with weights, record ids), records
// of either field order and with defaults are read, and damaged or
// refused records are logged, skipped and left in the file.
#include <functional>
#include <set>
#include <string>

#include "log_capture.hpp"
#include "router_fixture.hpp"

namespace {

// Adds two helpers to the shared fixture. The tests configure through the operations or append
// hand-made records, call restart(), and then look at the rebuilt instances, the captured log and
// the records left in the store.
class RouterReplayTest : public RouterFixture {
 protected:
  // The ids of the instance, neighbour and local network records go into one set, so two snapshots
  // compare equal whatever order the store lists them in. Border policy records are not part of
  // it.
  std::set<zoxqm_u64> ids() {
    std::set<zoxqm_u64> out;
    for (zoxqm_u32 type : {kRouterRecordType, kLocalNetworkRecordType, kNeighborRecordType})
      for (const StoredRecord& r : records(type)) out.insert(r.id);
    return out;
  }
  // A fresh message for a hand-made record. EXPECT is used because the ASSERT macros need a
  // function returning void, so after a failure the caller gets whatever the pointer then holds.
  static zoxqmMsg message() {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    return m;
  }
};

// Two instances are configured through the normal operations, restarted, compared field by field,
// and then changed once more to show that the replayed objects still know their records.
TEST_F(RouterReplayTest, ARestartRebuildsTheSameConfiguration) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addRouter("rb", 0, nullptr, 0));
  ASSERT_QM_OK(enableAcceptAny("ra", "10.0.0.1", 7200, 3, true, nullptr, 0));
  ASSERT_QM_OK(setNeighborBufferLimit("ra", "512", nullptr, 0));
  ASSERT_QM_OK(addNeighbor("ra", "nb", "10.0.0.2", 7001, nullptr, 7000, 5, false, nullptr, true,
                           false, nullptr, 0));
  // With no name given the neighbour becomes a seek-any one, and the lookup after the restart has
  // to use the display name made from its address.
  ASSERT_QM_OK(addNeighbor("ra", nullptr, "10.0.0.7", 7002, nullptr, 0, 2, false, nullptr, false,
                           false, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", ";239.1.1.1", false, 4, false, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("rb", "east", "7600", nullptr, false, 1, false, nullptr, 0));
  ASSERT_QM_OK(addImportSubject("ra", "west", "east.>", 7, nullptr, 0));
  ASSERT_QM_OK(addImportSubject("ra", "west", "north.*", 2, nullptr, 0));
  ASSERT_QM_OK(addExportSubject("ra", "west", "west.>", nullptr, 0));
  // Taken after the last configuration call, so it holds the ids that every rebuilt object must
  // carry again.
  const std::set<zoxqm_u64> before = ids();

  // The capture is set up before restart() so that the lines logged during replay fall into it.
  LogCapture log;
  restart();
  EXPECT_FALSE(log.contains("Failure processing")) << log.text();
  // Replay wrote nothing: the same records, no new ones.
  freeRecords();
  // Equal sets rule out a lost record as well as an added one. Only ids are compared here; the
  // contents are checked through the rebuilt instances below.
  EXPECT_EQ(ids(), before);

  RouterInstance ra;
  ASSERT_TRUE(instance("ra", &ra));
  EXPECT_TRUE(ra.acceptAny.enabled);
  EXPECT_EQ(ra.acceptAny.localInterface, "10.0.0.1");
  EXPECT_EQ(ra.acceptAny.port, 7200);
  EXPECT_EQ(ra.acceptAny.cost, 3u);
  EXPECT_TRUE(ra.acceptAny.compression);
  EXPECT_EQ(ra.neighborBufferLimit, 512u);
  // The instance must carry the id of its old record. With an id of 0 the next change would append
  // a second record instead of updating the first.
  EXPECT_TRUE(before.count(ra.recordId));
  const zoxqm_u32 nb = findNeighborSlot(&ra, "nb");
  // Slot 0 means not found. This is an ASSERT because the result indexes the slots on the next
  // lines.
  ASSERT_NE(nb, 0u);
  EXPECT_EQ(ra.slots[nb].remotePort, 7001);
  EXPECT_EQ(ra.slots[nb].localPort, 7000);
  EXPECT_EQ(ra.slots[nb].cost, 5u);
  EXPECT_TRUE(ra.slots[nb].compression);
  EXPECT_TRUE(ra.slots[nb].configured);
  EXPECT_TRUE(before.count(ra.slots[nb].recordId));
  // The seek-any neighbour under its display name.
  const zoxqm_u32 any = findNeighborSlot(&ra, "Any-name at 10.0.0.7");
  ASSERT_NE(any, 0u);
  EXPECT_TRUE(ra.slots[any].anyName);
  EXPECT_TRUE(before.count(ra.slots[any].recordId));
  const zoxqm_u32 west = findLocalSlot(&ra, "west");
  ASSERT_NE(west, 0u);
  EXPECT_EQ(ra.slots[west].service, "7500");
  EXPECT_EQ(ra.slots[west].network, ";239.1.1.1");
  EXPECT_EQ(ra.slots[west].cost, 4u);
  // The vector comparison also checks order: east.> was added before north.* and must come back
  // first. The weights are held apart, keyed by subject.
  EXPECT_EQ(ra.slots[west].imports, (std::vector<std::string>{"east.>", "north.*"}));
  EXPECT_EQ(ra.slots[west].exports, std::vector<std::string>{"west.>"});
  EXPECT_EQ(ra.slots[west].importWeights.at("east.>"), 7u);
  EXPECT_EQ(ra.slots[west].importWeights.at("north.*"), 2u);
  EXPECT_TRUE(before.count(ra.slots[west].recordId));
  RouterInstance rb;
  ASSERT_TRUE(instance("rb", &rb));
  const zoxqm_u32 east = findLocalSlot(&rb, "east");
  ASSERT_NE(east, 0u);
  // The service was given as the text 7600, while servicePort holds the number in network order,
  // hence htons.
  EXPECT_EQ(rb.slots[east].servicePort, htons(7600));

  // Changes after the restart update the same records.
  ASSERT_QM_OK(removeNeighbor("ra", "nb"));
  ASSERT_QM_OK(removeExportSubject("ra", "west", "west.>"));
  freeRecords();
  EXPECT_EQ(records(kNeighborRecordType).size(), 1u);
  auto lans = records(kLocalNetworkRecordType);
  ASSERT_EQ(lans.size(), 2u);
  for (const StoredRecord& r : lans) EXPECT_TRUE(before.count(r.id));
}

// The records are built by hand and appended directly, which allows a field order and omissions
// that the configuration operations might not produce.
TEST_F(RouterReplayTest, RecordsOfEitherOrderAndWithDefaultsAreRead) {
  // Written as the first form: inst, lan, ... then the subjects; the second
  // import has no weight.
  zoxqmMsg router = message();
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(router, "inst", "ra", 0));
  appendRecord(router, kRouterRecordType);
  zoxqmMsg lan = message();
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(lan, "inst", "ra", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(lan, "lan", "west", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(lan, "isubj", "a.>", 0));
  // A weight belongs to the import just before it, so 4 goes to a.>. The next import has no iw8
  // and must get the default of 10, not the 4 of its predecessor.
  ASSERT_QM_OK(zoxqmMsg_AddU32Ex(lan, "iw8", 4, 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(lan, "isubj", "b.>", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(lan, "esubj", "c.>", 0));
  appendRecord(lan, kLocalNetworkRecordType);
  zoxqmMsg neighbour = message();
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(neighbour, "inst", "ra", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(neighbour, "nnam", "nb", 0));
  // Port fields are stored in network order, and the slot then holds the port in host order.
  ASSERT_QM_OK(zoxqmMsg_AddIPPort16Ex(neighbour, "lprt", htons(7000), 0));
  appendRecord(neighbour, kNeighborRecordType);
  LogCapture log;
  restart();
  EXPECT_FALSE(log.contains("Failure processing")) << log.text();
  RouterInstance ra;
  ASSERT_TRUE(instance("ra", &ra));
  // The router record has only its name, so the border level falls back to 0 and, with no lprt
  // field, accept-any stays off.
  EXPECT_EQ(ra.borderLevel, 0u);
  EXPECT_FALSE(ra.acceptAny.enabled);
  const zoxqm_u32 west = findLocalSlot(&ra, "west");
  ASSERT_NE(west, 0u);
  EXPECT_EQ(ra.slots[west].cost, 1u);
  EXPECT_EQ(ra.slots[west].importWeights.at("a.>"), 4u);
  EXPECT_EQ(ra.slots[west].importWeights.at("b.>"), 10u);
  EXPECT_EQ(ra.slots[west].exports, std::vector<std::string>{"c.>"});
  const zoxqm_u32 nb = findNeighborSlot(&ra, "nb");
  ASSERT_NE(nb, 0u);
  // The record gave only the instance, the name and the local port. Cost falls back to 1, the
  // remote port to 0, and both flags to false.
  EXPECT_EQ(ra.slots[nb].cost, 1u);
  EXPECT_EQ(ra.slots[nb].remotePort, 0);
  EXPECT_FALSE(ra.slots[nb].ssl);
  EXPECT_FALSE(ra.slots[nb].compression);
}

// The second record for west has the same instance and name but service 7501 instead of 7500. It
// must cause the warning, not a second slot or a replay failure.
TEST_F(RouterReplayTest, ADuplicateLocalNetworkIsWarnedAboutAndIgnored) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
  zoxqmMsg lan = message();
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(lan, "inst", "ra", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(lan, "lan", "west", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(lan, "serv", "7501", 0));
  appendRecord(lan, kLocalNetworkRecordType);
  LogCapture log;
  restart();
  EXPECT_TRUE(log.contains(
      "Local network west is already defined. While the presence of duplicate lan records will "
      "not cause errors during daemon operations, it is symptomatic of past problems during "
      "configuration. Please verify the configuration of west. Once the configuration has been "
      "verified this warning message can be safely ignored. If you wish to prevent this warning "
      "message from appearing again, please delete the configuration for west and restart the "
      "daemon."))
      << log.text();
  // The refused duplicate stays in the store beside the first record, so the warning comes back at
  // each start until the configuration is deleted.
  EXPECT_EQ(records(kLocalNetworkRecordType).size(), 2u);
}

// An instance record can succeed in part. The instance is made from it even when its accept-any
// settings are refused, because the neighbours and local networks that name the instance would
// otherwise be refused too.
TEST_F(RouterReplayTest, AnAcceptAnyThatFailsKeepsItsInstanceAndItsNeighbours) {
  // Cost 101 cannot be applied: the instance stays, accept-any stays off.
  zoxqmMsg router = message();
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(router, "inst", "ra", 0));
  ASSERT_QM_OK(zoxqmMsg_AddIPPort16Ex(router, "lprt", htons(7200), 0));
  ASSERT_QM_OK(zoxqmMsg_AddU32Ex(router, "cost", 101, 0));
  // The id is kept to check that the instance still owns this record although part of it was not
  // applied.
  const zoxqm_u64 id = appendRecord(router, kRouterRecordType);
  zoxqmMsg neighbour = message();
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(neighbour, "inst", "ra", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(neighbour, "nnam", "nb", 0));
  ASSERT_QM_OK(zoxqmMsg_AddIPPort16Ex(neighbour, "lprt", htons(7000), 0));
  appendRecord(neighbour, kNeighborRecordType);
  LogCapture log;
  restart();
  RouterInstance ra;
  ASSERT_TRUE(instance("ra", &ra));
  EXPECT_FALSE(ra.acceptAny.enabled);
  EXPECT_EQ(ra.recordId, id);
  EXPECT_NE(findNeighborSlot(&ra, "nb"), 0u);
  EXPECT_TRUE(log.contains("Could not enable any neighbor")) << log.text();
  // The refused accept-any has its own log line and does not count as a record that failed to
  // replay.
  EXPECT_FALSE(log.contains("Failure processing")) << log.text();
  // The record is unchanged for the next start.
  auto routers = records(kRouterRecordType);
  ASSERT_EQ(routers.size(), 1u);
  // Replay must not write the reduced state back: cost 101 and port 7200 are still there, although
  // accept-any is off in memory.
  EXPECT_EQ(u32Field(routers[0].msg, "cost"), 101u);
  EXPECT_EQ(portField(routers[0].msg, "lprt"), 7200);
}

// Damaged, foreign or refused records: each is logged with its line,
// skipped, and kept in the file, and the rest of the file replays.
TEST_F(RouterReplayTest, BadRecordsAreLoggedSkippedAndKept) {
  // One case of the table: a label for the reader, the record type to append under, and a function
  // that fills an empty message with the fields of the case.
  struct Bad {
    const char* what;
    zoxqm_u32 type;
    std::function<void(zoxqmMsg)> fill;
  };
  // 10 * 1024 is 10240 characters. The lambda that uses the name captures it by reference, so it
  // is declared before the table and outlives it.
  const std::string longName(10 * 1024, 'x');
  const Bad bad[] = {
      {"router without inst", kRouterRecordType,
       [](zoxqmMsg m) { (void)zoxqmMsg_AddU32Ex(m, "lim", 5, 0); }},
      {"router name of the wrong type", kRouterRecordType,
       [](zoxqmMsg m) { (void)zoxqmMsg_AddU32Ex(m, "inst", 5, 0); }},
      {"router with an unknown field", kRouterRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "rx", 0);
         (void)zoxqmMsg_AddStringEx(m, "colour", "red", 0);
       }},
      {"router name breaking the rule", kRouterRecordType,
       [](zoxqmMsg m) { (void)zoxqmMsg_AddStringEx(m, "inst", "r_x", 0); }},
      {"10 KB router name", kRouterRecordType,
       [&](zoxqmMsg m) { (void)zoxqmMsg_AddStringEx(m, "inst", longName.c_str(), 0); }},
      {"accept-any port 0", kRouterRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ry", 0);
         (void)zoxqmMsg_AddIPPort16Ex(m, "lprt", 0, 0);
       }},
      {"border level 1", kRouterRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "rz", 0);
         (void)zoxqmMsg_AddU32Ex(m, "blvl", 1, 0);
       }},
      {"neighbour without lprt", kNeighborRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
         (void)zoxqmMsg_AddStringEx(m, "nnam", "n1", 0);
       }},
      {"neighbour cost 0", kNeighborRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
         (void)zoxqmMsg_AddStringEx(m, "nnam", "n2", 0);
         (void)zoxqmMsg_AddIPPort16Ex(m, "lprt", 0, 0);
         (void)zoxqmMsg_AddU32Ex(m, "cost", 0, 0);
       }},
      {"neighbour of an unknown router", kNeighborRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "nosuch", 0);
         (void)zoxqmMsg_AddStringEx(m, "nnam", "n3", 0);
         (void)zoxqmMsg_AddIPPort16Ex(m, "lprt", 0, 0);
       }},
      {"local network cost 101", kLocalNetworkRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
         (void)zoxqmMsg_AddStringEx(m, "lan", "l1", 0);
         (void)zoxqmMsg_AddU32Ex(m, "cost", 101, 0);
       }},
      {"import weight 0", kLocalNetworkRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
         (void)zoxqmMsg_AddStringEx(m, "lan", "l2", 0);
         (void)zoxqmMsg_AddStringAsSubjectEx(m, "isubj", "a.>", 0);
         (void)zoxqmMsg_AddU32Ex(m, "iw8", 0, 0);
       }},
      {"subject as text", kLocalNetworkRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
         (void)zoxqmMsg_AddStringEx(m, "lan", "l3", 0);
         (void)zoxqmMsg_AddStringEx(m, "esubj", "a.>", 0);
       }},
      {"border policy", kBorderPolicyRecordType,
       [](zoxqmMsg m) {
         (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
         (void)zoxqmMsg_AddStringEx(m, "esubj", "_INBOX.>", 0);
         (void)zoxqmMsg_AddStringEx(m, "nnam", "l1", 0);
         zoxqmMsg to = nullptr;
         (void)zoxqmMsg_Create(&to);
         (void)zoxqmMsg_AddStringEx(to, nullptr, "nb", 0);
         (void)zoxqmMsg_AddMsgEx(m, nullptr, to, 0);
         zoxqmMsg_Destroy(to);
       }},
  };
  // A good instance is put in the store first, so the cases that name ra are refused for their own
  // defect and not for an unknown router.
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  size_t written = 0;
  for (const Bad& b : bad) {
    zoxqmMsg m = message();
    b.fill(m);
    appendRecord(m, b.type);
    ++written;
  }
  // A record whose bytes are not a message at all.
  zoxqm_u64 junk = 0;
  // The size 8 is passed explicitly because the bytes begin with zeros, which would end a C string
  // at once. The id is kept to find the record later.
  ASSERT_QM_OK(
      _zoxqmDr_Append(gDaemon.store, &junk, "\x00\x00\x00\x04xxxx", 8, kNeighborRecordType));
  // The second round sees the same counts only if the first left every bad record in the store.
  for (int round = 0; round < 2; ++round) {
    LogCapture log;
    restart();
    // Seven cases are instance records and use this line. The other line is expected eight times:
    // three neighbours, three local networks, the border policy and the junk record.
    EXPECT_EQ(log.count("Failure processing instance configuration record: "), 7u) << log.text();
    EXPECT_EQ(log.count("Failure processing configuration record: "), 8u) << log.text();
    RouterInstance ra;
    ASSERT_TRUE(instance("ra", &ra)) << "the good record still replays";
    for (const char* name : {"rx", "ry", "rz", "r_x"}) EXPECT_FALSE(instance(name, &ra)) << name;
    size_t kept = 0;
    for (zoxqm_u32 type :
         {kRouterRecordType, kNeighborRecordType, kLocalNetworkRecordType, kBorderPolicyRecordType})
      kept += records(type).size();
    // The extra one is the good record of ra. The junk record is not in this count, so the next
    // line looks it up by its id.
    EXPECT_EQ(kept, written + 1) << "every bad record stays for the next start";
    EXPECT_QM_OK(_zoxqmDr_DescribeId(gDaemon.store, junk, nullptr, nullptr));
    freeRecords();
  }
}

}  // namespace
