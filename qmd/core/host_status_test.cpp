// ctest-labels: unit concurrency
// Host status: HOST.START/STATUS/STOP as a service gains and loses clients,
// the STATUS field table, the host table kept from other daemons'
// advisories (and the bad ones ignored), "slct" answers, expiry and the
// host-name look-ups. The library's timer thread runs.
#include "qmd/core/host_status.h"

#include <arpa/inet.h>
#include <time.h>

#include <map>
#include <string>

#include "libqm/msg/msg.h"
#include "qmd/core/core_fixture.hpp"
#include "qmd/mcast/statistics.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// Network byte order, as the table and its look-ups take addresses. As host order hex digits it is
// 0A010209, the last element of the subjects sent in its name below.
const zoxqm_ipaddr32 kOther = inet_addr("10.1.2.9");

class HostStatusTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    service_ = open("7500", "10.1.2.3;239.1.1.1");
    ASSERT_NE(service_, nullptr);
    // Drops anything recorded while the service was opened, so a test counts only the traffic it
    // causes itself.
    module_.clear();
  }
  // Messages of the operation with the subject, as the module saw them.
  std::vector<McastSentMessage> sent(McastOp op, const std::string& prefix) {
    // rfind(prefix, 0) == 0 is a starts-with test. An empty prefix therefore matches every message
    // of the operation, which later tests use to show that nothing at all was broadcast.
    std::vector<McastSentMessage> out;
    for (const McastRecord& r : module_.records()) {
      if (r.op != op) continue;
      for (const McastSentMessage& m : r.messages)
        if (subjectOf(m).rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Rebuilds the message from its recorded bytes to read the subject. Bytes that do not parse, or
  // a message without a send subject, give an empty string, which no HOST prefix matches.
  static std::string subjectOf(const McastSentMessage& s) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_CreateFromBytes(&m, s.bytes.data()) != ZOXQM_OK) return "";
    char subject[256] = "";
    const zoxqm_u8* wire = nullptr;
    if (_zoxqmTransport_SendSubject(m, &wire) == ZOXQM_OK && wire != nullptr)
      _zoxqmSubject_ToString(subject, sizeof subject, wire);
    std::string out = subject;
    zoxqmMsg_Destroy(m);
    return out;
  }
  // The record behind this is shared and grows until it is cleared, so a test that counts
  // deliveries after a certain step clears it before that step.
  std::vector<Delivered> delivered(const std::string& prefix) {
    std::vector<Delivered> out;
    for (const Delivered& d : Deliveries::get().all())
      if (d.subject.rfind(prefix, 0) == 0) out.push_back(d);
    return out;
  }
  // An advisory of another daemon as it arrives.
  zoxqmMsg advisory(const std::string& subject) {
    // The caller owns the message and destroys it. The checks are EXPECT and not ASSERT because
    // ASSERT returns without a value, which a function with a result cannot do.
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject.c_str()));
    return m;
  }
  // Gives a copy held in info_, not the live entry. The next call overwrites it, and later table
  // changes show only after another call. The cid is in network order, 0 for a host that sent
  // none.
  HostInfo* entry(zoxqm_ipaddr32 address, zoxqm_u16 cid = 0) {
    return findHostEntry(service_, address, cid, &info_) ? &info_ : nullptr;
  }
  DaemonService* service_ = nullptr;
  HostInfo info_;
};

TEST_F(HostStatusTest, FirstClientStartsLastClientStops) {
  ASSERT_QM_OK(addServiceClient(service_, 1, -1));
  ASSERT_QM_OK(addServiceClient(service_, 2, -1));  // no second START
  // Both clients are in by now, so a size of exactly one proves that the second client caused no
  // broadcast.
  const auto starts = sent(McastOp::SendBroadcast, "_QM.INFO.SYSTEM.HOST.START.");
  ASSERT_EQ(starts.size(), 1u);
  // Each address byte becomes two upper-case hex digits: 10, 1, 2, 3 gives 0A 01 02 03.
  EXPECT_EQ(subjectOf(starts[0]), "_QM.INFO.SYSTEM.HOST.START.0A010203");
  EXPECT_EQ(starts[0].source, ip("10.1.2.3"));
  EXPECT_EQ(starts[0].destination, ip("239.1.1.1"));
  EXPECT_FALSE(starts[0].localOnly);
  EXPECT_EQ(delivered("_QM.INFO.SYSTEM.HOST.START.0A010203").size(), 1u);
  {
    // The library's timer thread is running and the timer id is service state, so it is read with
    // the service locked.
    std::lock_guard<std::recursive_mutex> hold(service_->mutex);
    EXPECT_NE(service_->hostStatusTimer, 0u);
  }
  Deliveries::get().clear();
  // The result tells whether the service has lost its last client: false while client 1 remains,
  // true when that one goes. Only the second removal may send a STOP.
  EXPECT_FALSE(removeServiceClient(service_, 2));
  EXPECT_TRUE(sent(McastOp::SendBroadcast, "_QM.INFO.SYSTEM.HOST.STOP.").empty());
  EXPECT_TRUE(removeServiceClient(service_, 1));
  // module_ still holds the START from above; the STOP prefix is what keeps it out of this count.
  const auto stops = sent(McastOp::SendBroadcast, "_QM.INFO.SYSTEM.HOST.STOP.");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(subjectOf(stops[0]), "_QM.INFO.SYSTEM.HOST.STOP.0A010203");
  EXPECT_TRUE(delivered("_QM.INFO.SYSTEM.HOST.STOP.").empty());  // network only
  std::lock_guard<std::recursive_mutex> hold(service_->mutex);
  // The status timer ends with the last client, so a service without clients sends no further
  // HOST.STATUS.
  EXPECT_EQ(service_->hostStatusTimer, 0u);
}

// The administration's address goes after "ver" and before "time", in
// START and STATUS alike, only where another host can reach it.
TEST_F(HostStatusTest, AdminAddressesOnlyWhereOthersCanReachThem) {
  // Walks the fields by index until the read fails, which marks the end. Names that begin with
  // ADV_ are left out, and each name is followed by a space so that the order can be compared as
  // one string.
  const auto names = [](zoxqmMsg m) {
    std::string out;
    zoxqmMsgField f;
    for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(m, &f, i) == ZOXQM_OK; ++i)
      if (f.name != nullptr && std::string(f.name).find("ADV_") != 0)
        out += std::string(f.name) + " ";
    return out;
  };
  struct Case {
    const char* http;
    zoxqm_u16 httpPort;
    const char* https;
    zoxqm_u16 httpsPort;
    const char* fields;  // from "ver" to "time"
  } cases[] = {
      {"10.1.2.3", 7580, "10.1.2.3", 7443, "ver httpaddr httpport hsaddr hsport time "},
      {"10.1.2.3", 7580, "0.0.0.0", 0, "ver httpaddr httpport time "},
      {"127.0.0.1", 7580, "10.1.2.3", 7443, "ver hsaddr hsport time "},
      {"127.0.1.1", 7580, "0.0.0.0", 0, "ver time "},
      {"10.1.2.3", 0, "0.0.0.0", 0, "ver time "},
  };
  // buildHostStatus needs the service locked; holding it over the whole loop also keeps the status
  // timer from building a message from half-changed addresses.
  std::lock_guard<std::recursive_mutex> hold(service_->mutex);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.http) + " " + c.https);
    gDaemon.httpAddress = inet_addr(c.http);
    gDaemon.httpPort = htons(c.httpPort);
    gDaemon.httpsAddress = inet_addr(c.https);
    gDaemon.httpsPort = htons(c.httpsPort);
    for (bool start : {true, false}) {
      zoxqmMsg m = buildHostStatus(service_, start);
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(_zoxqmMsg_DaemonMade(m)) << "routers must never forward it as data";
      const std::string all = names(m);
      // Cuts out the part from "ver " through "time ", whose own length is the 5 added below. For
      // "ver time " the distance is 4, so 4 + 5 = 9 characters are compared, and a field in the
      // wrong place makes the strings differ.
      const size_t from = all.find("ver "), to = all.find("time ");
      ASSERT_NE(to, std::string::npos) << all;
      EXPECT_EQ(all.substr(from, to + 5 - from), c.fields) << all;
      if (c.httpPort != 0 && std::string(c.fields).find("httpport") != std::string::npos) {
        zoxqm_ipport16 port = 0;
        EXPECT_QM_OK(zoxqmMsg_GetIPPort16Ex(m, "httpport", &port, 0));
        EXPECT_EQ(ntohs(port), c.httpPort);
      }
      zoxqmMsg_Destroy(m);
    }
  }
  // gDaemon is shared by the whole process. The next test expects a HOST.STATUS without
  // "httpport", so the addresses and ports go back to 0.
  gDaemon.httpAddress = gDaemon.httpsAddress = 0;
  gDaemon.httpPort = gDaemon.httpsPort = 0;
}

TEST_F(HostStatusTest, StatusCarriesTheFieldTable) {
  // One client brings 30 s and the other -1, so that the "rli" check below can show that neither
  // changes the service's 60.
  ASSERT_QM_OK(addServiceClient(service_, 1, 30));
  ASSERT_QM_OK(addServiceClient(service_, 2, -1));
  gDaemon.clientListenerPort = htons(7501);
  // Counter i holds 100 + i.
  for (int i = 0; i < STAT_COUNT; ++i) service_->statistics[i] = 100 + static_cast<zoxqm_u64>(i);
  std::lock_guard<std::recursive_mutex> hold(service_->mutex);
  // With two clients and one of them counted as internal, "cc" must be 2 - 1 = 1. The count is put
  // back right after the build, still under the lock, so nothing else sees the made-up value.
  service_->internalClients = 1;
  zoxqmMsg m = buildHostStatus(service_, false);
  service_->internalClients = 0;
  ASSERT_NE(m, nullptr);
  const char* subject = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetSendSubject(m, &subject));
  EXPECT_STREQ(subject, "_QM.INFO.SYSTEM.HOST.STATUS.0A010203");
  // A field fed by one counter shows its index as the value less 100: "ms" at 120 reads counter
  // 20. The two sums are 533 for "idl" and 541 for "odl". Counter 9 is in both "orrs" and "odl",
  // and reading a neighbouring counter would change the value.
  const struct {
    const char* name;
    zoxqm_u64 value;
  } counters[] = {
      {"ms", 120},
      {"bs", 122},
      {"mr", 119},
      {"br", 121},
      {"ps", 118},
      {"pr", 117},
      {"rx", 106},
      {"pm", 107},
      {"irrs", 110},
      {"orrs", 109},
      {"idl", 102 + 103 + 105 + 111 + 112},
      {"odl", 109 + 101 + 104 + 113 + 114},
  };
  for (const auto& c : counters) {
    // Starts at 0 for each field, so a missing one cannot pass with the value of the field before
    // it.
    zoxqm_u64 v = 0;
    EXPECT_EQ(zoxqmMsg_GetU64Ex(m, c.name, &v, 0), ZOXQM_OK) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  zoxqm_ipaddr32 hostaddr = 0;
  EXPECT_QM_OK(zoxqmMsg_GetIPAddr32Ex(m, "hostaddr", &hostaddr, 0));
  EXPECT_EQ(hostaddr, ip("10.1.2.3"));
  zoxqm_u8 os = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU8Ex(m, "os", &os, 0));
  EXPECT_EQ(os, 129);
  const char* text = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetStringEx(m, "ver", &text, 0));
  EXPECT_STREQ(text, "8.4.5");
  EXPECT_QM_OK(zoxqmMsg_GetStringEx(m, "service", &text, 0));
  EXPECT_STREQ(text, "7500");
  EXPECT_QM_OK(zoxqmMsg_GetStringEx(m, "network", &text, 0));
  EXPECT_STREQ(text, "10.1.2.3;239.1.1.1");
  // "up" starts at 99, outside the range accepted below, so a read that stores nothing cannot pass
  // as a short running time.
  zoxqm_u32 cc = 0, up = 99;
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "cc", &cc, 0));
  EXPECT_EQ(cc, 1u);  // the in-process client is not counted
  EXPECT_QM_OK(zoxqmMsg_GetU32Ex(m, "up", &up, 0));
  EXPECT_LT(up, 60u);
  zoxqm_f64 rli = 0;
  EXPECT_QM_OK(zoxqmMsg_GetF64Ex(m, "rli", &rli, 0));
  EXPECT_EQ(rli, 60);  // a client's 30 s does not lower the default
  zoxqm_ipport16 port = 0;
  EXPECT_QM_OK(zoxqmMsg_GetIPPort16Ex(m, "ipport", &port, 0));
  EXPECT_EQ(ntohs(port), 7501);
  zoxqmMsgField f;
  // Only its presence is checked, since the value depends on when the test runs.
  EXPECT_QM_OK(zoxqmMsg_GetFieldEx(m, "time", &f, 0));
  EXPECT_NE(zoxqmMsg_GetFieldEx(m, "cid", &f, 0), ZOXQM_OK);  // no -reuse-port
  EXPECT_NE(zoxqmMsg_GetFieldEx(m, "na", &f, 0), ZOXQM_OK);   // not per address
  EXPECT_NE(zoxqmMsg_GetFieldEx(m, "httpport", &f, 0), ZOXQM_OK);
  zoxqmMsg_Destroy(m);
  // START has no counters.
  m = buildHostStatus(service_, true);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(zoxqmMsg_GetFieldEx(m, "ms", &f, 0), ZOXQM_OK);
  // "rli" is there in START too, which shows that the missing "ms" is not just the sign of an
  // empty message.
  EXPECT_QM_OK(zoxqmMsg_GetFieldEx(m, "rli", &f, 0));
  zoxqmMsg_Destroy(m);
  // Put back because the port belongs to the process-wide daemon state, not to this test's
  // service.
  gDaemon.clientListenerPort = 0;
}

// With -reuse-port the advisories carry cid (the reuse port) and scid (the
// send socket's port) in host order.
TEST_F(HostStatusTest, ReusePortFields) {
  // The option is held in network order, while the advisory carries 7600 in host order; the
  // builder converts on the way out and the handler on the way in.
  gDaemonOptions.reusePort = htons(7600);
  {
    // The block ends before the first handleHostMessage, which must be called without the service
    // lock.
    std::lock_guard<std::recursive_mutex> hold(service_->mutex);
    service_->sourcePort = htons(41000);
    zoxqmMsg m = buildHostMessage(service_, "STOP", ip("10.1.2.3"), gDaemonOptions.reusePort);
    ASSERT_NE(m, nullptr);
    zoxqm_u16 cid = 0, scid = 0;
    EXPECT_QM_OK(zoxqmMsg_GetU16Ex(m, "cid", &cid, 0));
    EXPECT_QM_OK(zoxqmMsg_GetU16Ex(m, "scid", &scid, 0));
    EXPECT_EQ(cid, 7600);
    EXPECT_EQ(scid, 41000);
    // The builder also addresses the message, to the service's port and group, both in network
    // order.
    EXPECT_EQ(m->port, htons(7500));
    EXPECT_EQ(m->destination, ip("239.1.1.1"));
    zoxqmMsg_Destroy(m);
  }
  // Its own advisory, also with another cid of the same address: only the
  // one with its own cid is its own.
  zoxqmMsg own = advisory("_QM.INFO.SYSTEM.HOST.START.0A010203");
  ASSERT_QM_OK(zoxqmMsg_AddU16Ex(own, "cid", 7600, 0));
  handleHostMessage(service_, own, false);
  // An advisory is this daemon's own when both address and cid match. The cid was added in host
  // order but the table is asked in network order, hence htons.
  EXPECT_EQ(entry(ip("10.1.2.3"), htons(7600)), nullptr);
  zoxqmMsg twin = advisory("_QM.INFO.SYSTEM.HOST.START.0A010203");
  ASSERT_QM_OK(zoxqmMsg_AddU16Ex(twin, "cid", 7601, 0));
  handleHostMessage(service_, twin, false);
  // hostKey puts the address in the upper 32 bits and the cid in the low 16, so two daemons on one
  // address get separate entries.
  EXPECT_NE(entry(ip("10.1.2.3"), htons(7601)), nullptr);
  zoxqmMsg_Destroy(own);
  zoxqmMsg_Destroy(twin);
  // Left set, the option would put a cid into the advisories of later tests and change which ones
  // count as this daemon's own.
  gDaemonOptions.reusePort = 0;
}

TEST_F(HostStatusTest, TableFollowsOtherDaemons) {
  struct Case {
    const char* name;
    const char* ver;  // NULL: no "ver"
    const char* want;
  } cases[] = {
      {"plain", "9.1.0", "9.1.0"},
      {"first word", "9.1.0 build 7", "9.1.0"},
      {"beta", "9.1.0 Beta 2", "9.1.0 Beta"},
      {"old daemon", nullptr, "pre 4.0.0"},
  };
  // Gives each case its own address, so that four entries stand side by side and no case is judged
  // on another's entry.
  zoxqm_u32 last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum is made in host order so that it moves the last byte: 0A010209 + 1 is 0A01020A,
    // 10.1.2.10. In network order on a little-endian machine it would change the first byte.
    const zoxqm_ipaddr32 address = htonl(ntohl(kOther) + last++);
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", ntohl(address));
    zoxqmMsg m = advisory(std::string("_QM.INFO.SYSTEM.HOST.START.") + hex);
    if (c.ver != nullptr) ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "ver", c.ver, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "up", 100, 0));
    handleHostMessage(service_, m, false);
    zoxqmMsg_Destroy(m);
    HostInfo* e = entry(address);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->version, c.want);
    // Read after the message was handled, so it is no earlier than the time the handler used: the
    // start time is at most now - 100. The lower bound allows 60 s for a slow run.
    const zoxqm_i32 now = static_cast<zoxqm_i32>(time(nullptr));
    EXPECT_LE(e->startTime, now - 100);
    EXPECT_GE(e->startTime, now - 160);
  }
  // STATUS keeps the entry; routed advisories and this daemon's own leave
  // the table alone; STOP drops it.
  zoxqmMsg status = advisory("_QM.INFO.SYSTEM.HOST.STATUS.0A010209");
  // This STATUS has neither "ver" nor "up"; leaving them out is no error and does not cost the
  // host its entry.
  handleHostMessage(service_, status, false);
  EXPECT_NE(entry(kOther), nullptr);
  zoxqmMsg routed = advisory("_QM.INFO.SYSTEM.HOST.START.0A010299");
  // "ro" marks the advisory as routed. Its address ends in hex 99, decimal 153, which no case
  // above used, so an entry there could only come from this message.
  ASSERT_QM_OK(zoxqmMsg_AddU8Ex(routed, "ro", 1, 0));
  handleHostMessage(service_, routed, false);
  EXPECT_EQ(entry(ip("10.1.2.153")), nullptr);
  zoxqmMsg own = advisory("_QM.INFO.SYSTEM.HOST.START.0A010203");
  handleHostMessage(service_, own, false);
  EXPECT_EQ(entry(ip("10.1.2.3")), nullptr);
  zoxqmMsg stop = advisory("_QM.INFO.SYSTEM.HOST.STOP.0A010209");
  handleHostMessage(service_, stop, false);
  EXPECT_EQ(entry(kOther), nullptr);
  EXPECT_NE(entry(ip("10.1.2.10")), nullptr);
  // handleHostMessage leaves the message with its caller, so the test destroys all four.
  for (zoxqmMsg m : {status, routed, own, stop}) zoxqmMsg_Destroy(m);
}

// Advisories come from other hosts: a bad one changes nothing and says why.
TEST_F(HostStatusTest, BadAdvisoriesAreIgnored) {
  // logged separates two kinds of refusal. A subject with too few elements or an unknown kind is
  // passed over silently, while a malformed address or a field of the wrong type is reported.
  // "7600" as a string is refused even though its text is a number: the type counts, not the
  // content.
  struct Case {
    const char* name;
    const char* subject;
    void (*fields)(zoxqmMsg);
    bool logged;
  } cases[] = {
      {"five elements", "_QM.INFO.SYSTEM.HOST.START", [](zoxqmMsg) {}, false},
      {"non-hex address", "_QM.INFO.SYSTEM.HOST.START.0A01020G", [](zoxqmMsg) {}, true},
      {"short address", "_QM.INFO.SYSTEM.HOST.START.A010209", [](zoxqmMsg) {}, true},
      {"cid not U16", "_QM.INFO.SYSTEM.HOST.START.0A010209",
       [](zoxqmMsg m) { ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "cid", "7600", 0)); }, true},
      {"up not U32", "_QM.INFO.SYSTEM.HOST.START.0A010209",
       [](zoxqmMsg m) { ASSERT_QM_OK(zoxqmMsg_AddI64Ex(m, "up", 5, 0)); }, true},
      {"ver not STRING", "_QM.INFO.SYSTEM.HOST.STATUS.0A010209",
       [](zoxqmMsg m) { ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "ver", 5, 0)); }, true},
      {"httpport not IPPORT16", "_QM.INFO.SYSTEM.HOST.STATUS.0A010209",
       [](zoxqmMsg m) { ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "httpport", 80, 0)); }, true},
      {"unknown kind", "_QM.INFO.SYSTEM.HOST.PAUSE.0A010209", [](zoxqmMsg) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsg m = advisory(c.subject);
    c.fields(m);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy this check.
    LogCapture log;
    handleHostMessage(service_, m, false);
    zoxqmMsg_Destroy(m);
    EXPECT_EQ(log.contains("failure processing host message: "), c.logged) << log.text();
    std::lock_guard<std::recursive_mutex> hold(service_->mutex);
    // The whole table has to be empty, not just the address named, so an entry made under a
    // wrongly parsed address would show as well.
    EXPECT_TRUE(service_->hosts.empty());
  }
  // A long "ver" is kept bounded.
  zoxqmMsg m = advisory("_QM.INFO.SYSTEM.HOST.START.0A010209");
  // Far longer than the 80 bytes of HostInfo::version. The first word is cut to 64 characters and
  // " Beta" adds 5, so 69 characters and the terminator fit, and the suffix is still found behind
  // a word that was cut.
  const std::string longVersion(5000, '7');
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "ver", (longVersion + " Beta").c_str(), 0));
  handleHostMessage(service_, m, false);
  zoxqmMsg_Destroy(m);
  HostInfo* e = entry(kOther);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->version), std::string(64, '7') + " Beta");
}

// "slct" asks every daemon with clients for its HOST.STATUS, point-to-point.
TEST_F(HostStatusTest, SelectIsAnsweredOnlyWithClients) {
  // The order matters: no client is removed between the cases, so the one without clients has to
  // come first.
  struct Case {
    const char* name;
    bool clients;
    int cid;  // -1: none
    zoxqm_u16 wantPort;
  } cases[] = {
      {"no clients", false, -1, 0},
      {"to the service port", true, -1, 7500},
      {"to its cid", true, 7650, 7650},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clients) ASSERT_QM_OK(addServiceClient(service_, 1, -1));
    // Comes after addServiceClient because the first client broadcasts a HOST.START, which would
    // break the check below that nothing was broadcast.
    module_.clear();
    zoxqmMsg m = advisory("_QM.INFO.SYSTEM.HOST.STATUS.0A010209");
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(m, "slct", 1, 0));
    if (c.cid >= 0) ASSERT_QM_OK(zoxqmMsg_AddU16Ex(m, "cid", static_cast<zoxqm_u16>(c.cid), 0));
    handleHostMessage(service_, m, false);
    zoxqmMsg_Destroy(m);
    const auto answers = sent(McastOp::SendPointToPoint, "_QM.INFO.SYSTEM.HOST.STATUS.0A010203");
    if (!c.clients) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    // The answer goes to the port the asker named as its cid, 7650, or without one to the
    // service's port, 7500. The address is the one in the asker's subject.
    EXPECT_EQ(ntohs(answers[0].dstPort), c.wantPort);
    EXPECT_EQ(answers[0].destination, kOther);
    EXPECT_TRUE(sent(McastOp::SendBroadcast, "").empty());
  }
}

// 300 s of silence: a local-only HOST.STOP for the host, which removes the
// entry when delivery hands it back.
TEST_F(HostStatusTest, ExpiryPublishesLocalStop) {
  zoxqmMsg m = advisory("_QM.INFO.SYSTEM.HOST.START.0A010209");
  handleHostMessage(service_, m, false);
  zoxqmMsg_Destroy(m);
  // The entry and its timer are taken out under the lock so that the expiry can be run by hand,
  // without waiting 300 s.
  HostEntry* e = nullptr;
  zoxqmEvent timer = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(service_->mutex);
    ASSERT_EQ(service_->hosts.size(), 1u);
    e = service_->hosts.begin()->second;
    timer = e->expiryTimer;
    ASSERT_NE(timer, 0u);
    zoxqm_f64 interval = 0;
    EXPECT_QM_OK(zoxqmEvent_GetTimerInterval(timer, &interval));
    EXPECT_EQ(interval, 300);
  }
  Deliveries::get().clear();
  module_.clear();
  // Stands in for the timer: it passes the entry as the closure, no message, and does not hold the
  // service lock. The entry may be freed during the call, so e is not used afterwards and the
  // table is asked by address.
  onHostExpired(timer, nullptr, e);
  const auto stops = delivered("_QM.INFO.SYSTEM.HOST.STOP.0A010209");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_TRUE(sent(McastOp::SendBroadcast, "").empty());  // not to the network
  // The local distribution hands it back to host status: the entry goes.
  EXPECT_EQ(entry(kOther), nullptr);
}

// A host that runs with -reuse-port, heard by a daemon without it: the STOP
// made for it at expiry names its cid, so it finds the entry again.
TEST_F(HostStatusTest, ExpiredStopCarriesTheHostsCid) {
  // A STATUS is enough to create an entry; a daemon that starts late has missed the others' START.
  zoxqmMsg m = advisory("_QM.INFO.SYSTEM.HOST.STATUS.0A010209");
  ASSERT_QM_OK(zoxqmMsg_AddU16Ex(m, "cid", 7650, 0));
  handleHostMessage(service_, m, false);
  zoxqmMsg_Destroy(m);
  ASSERT_NE(entry(kOther, htons(7650)), nullptr);
  zoxqmMsg stop = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(service_->mutex);
    stop = buildHostMessage(service_, "STOP", kOther, htons(7650));
  }
  ASSERT_NE(stop, nullptr);
  zoxqm_u16 cid = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU16Ex(stop, "cid", &cid, 0));
  EXPECT_EQ(cid, 7650);
  zoxqmMsgField f;
  // "scid" tells of this daemon's own send socket and depends on its own -reuse-port, so it stays
  // out although a cid is given.
  EXPECT_NE(zoxqmMsg_GetFieldEx(stop, "scid", &f, 0), ZOXQM_OK);
  // Plays the part of local delivery, which hands the STOP back to host status after a real
  // expiry.
  handleHostMessage(service_, stop, false);
  zoxqmMsg_Destroy(stop);
  EXPECT_EQ(entry(kOther, htons(7650)), nullptr);
}

// The host look-up listener: names resolve to "ipaddr" on
// QMD.HOST.RESPONSE with the other fields kept; addresses fill the entry's
// name.
TEST_F(HostStatusTest, HostLookups) {
  zoxqmQueue queue = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&queue));
  zoxqmEvent listener = 0;
  // The callback gets this as its closure, and the lock guards the answers between it and the
  // test.
  struct Seen {
    std::mutex lock;
    std::vector<std::pair<zoxqm_ipaddr32, std::string>> answers;
  } seen;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(
      &listener, queue,
      [](zoxqmEvent, zoxqmMsg msg, void* c) {
        Seen* s = static_cast<Seen*>(c);
        // Both values start empty and the reads may fail, so a missing field is recorded as 0 or
        // "" and fails the comparison below.
        zoxqm_ipaddr32 a = 0;
        const char* neighbor = "";
        (void)zoxqmMsg_GetIPAddr32Ex(msg, "ipaddr", &a, 0);
        (void)zoxqmMsg_GetStringEx(msg, "neighbor", &neighbor, 0);
        std::lock_guard<std::mutex> hold(s->lock);
        s->answers.push_back({a, neighbor});
      },
      ZOXQM_PROCESS_TRANSPORT, "QMD.HOST.RESPONSE", &seen));
  zoxqmMsg ask = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&ask));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(ask, "QMD.HOST.LOOKUP"));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(ask, "host", "localhost", 0));
  // A field the look-up does not need itself; it must come back unchanged so that the asker can
  // match the answer to its question.
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(ask, "neighbor", "n1", 0));
  // Called directly on this thread, so the look-up is done when it returns and the answer only
  // waits to be dispatched.
  onHostLookup(0, ask, nullptr);
  zoxqmMsg_Destroy(ask);
  ASSERT_QM_OK(zoxqmQueue_TimedDispatch(queue, 60));
  {
    std::lock_guard<std::mutex> hold(seen.lock);
    ASSERT_EQ(seen.answers.size(), 1u);
    EXPECT_EQ(seen.answers[0].first, ip("127.0.0.1"));
    EXPECT_EQ(seen.answers[0].second, "n1");
  }
  // An unknown name gets no answer.
  ASSERT_QM_OK(zoxqmMsg_Create(&ask));
  // The .invalid domain is reserved and never resolves, so this does not depend on the name
  // servers of the machine.
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(ask, "host", "no-such-host.invalid", 0));
  onHostLookup(0, ask, nullptr);
  zoxqmMsg_Destroy(ask);
  // Reverse: the entry of (127.0.0.1, cid) learns its name.
  zoxqmMsg start = advisory("_QM.INFO.SYSTEM.HOST.START.7F000001");
  ASSERT_QM_OK(zoxqmMsg_AddU16Ex(start, "cid", 7700, 0));
  handleHostMessage(service_, start, false);
  zoxqmMsg_Destroy(start);
  ASSERT_NE(entry(ip("127.0.0.1"), htons(7700)), nullptr);
  ASSERT_QM_OK(zoxqmMsg_Create(&ask));
  // The service port, the address and the cid together lead to one entry. The port field is given
  // in network order, the cid in host order as in the advisories.
  ASSERT_QM_OK(zoxqmMsg_AddIPAddr32Ex(ask, "ipaddr", ip("127.0.0.1"), 0));
  ASSERT_QM_OK(zoxqmMsg_AddIPPort16Ex(ask, "port", htons(7500), 0));
  ASSERT_QM_OK(zoxqmMsg_AddU16Ex(ask, "cid", 7700, 0));
  onHostLookup(0, ask, nullptr);
  zoxqmMsg_Destroy(ask);
  // Fetched again because the table hands out copies: one taken before the look-up would still
  // have the empty name.
  HostInfo* e = entry(ip("127.0.0.1"), htons(7700));
  ASSERT_NE(e, nullptr);
  // The name depends on the machine's host configuration, so the test asks only that there is one.
  EXPECT_STRNE(e->name, "");
  // The listener goes first, as it uses both the queue and seen.
  zoxqmEvent_Destroy(listener);
  zoxqmQueue_Destroy(queue);
  std::lock_guard<std::mutex> hold(seen.lock);
  EXPECT_EQ(seen.answers.size(), 1u);
}

}  // namespace

namespace {

// A per-address service reports each network address's counters in "na":
// the address itself when it is a group, else the service's interface.
TEST_F(HostStatusTest, PerAddressCountersInNa) {
  ServiceParameters p = {
      htons(7510), ip("10.1.2.3"), ip("239.2.2.2"), "7510", "10.1.2.3;239.2.2.2", 60, 0, nullptr,
      true};
  DaemonService* managed = nullptr;
  // The service comes back locked. The counting and the build below rely on that lock, and
  // unlockService ends it.
  ASSERT_QM_OK(createService(&managed, p));
  countStatistic(managed, ip("239.2.2.2"), STAT_MESSAGES_SENT, 5);
  countStatistic(managed, ip("239.2.2.2"), 2, 1);
  countStatistic(managed, ip("10.1.2.77"), STAT_MESSAGES_SENT, 7);
  zoxqmMsg m = buildHostStatus(managed, false);
  unlockService(managed);
  ASSERT_NE(m, nullptr);
  const zoxqmMsg* parts = nullptr;
  zoxqm_u32 n = 0;
  ASSERT_QM_OK(zoxqmMsg_GetMsgArrayEx(m, "na", &parts, &n, 0));
  ASSERT_EQ(n, 2u);
  // Keyed by address so that the test does not depend on the order of the parts in "na".
  std::map<zoxqm_ipaddr32, std::pair<zoxqm_u64, zoxqm_u64>> seen;  // addr -> (ms, idl)
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqm_ipaddr32 addr = 0;
    zoxqm_u64 ms = 0, idl = 0;
    EXPECT_QM_OK(zoxqmMsg_GetIPAddr32Ex(parts[i], "addr", &addr, 0));
    EXPECT_QM_OK(zoxqmMsg_GetU64Ex(parts[i], "ms", &ms, 0));
    EXPECT_QM_OK(zoxqmMsg_GetU64Ex(parts[i], "idl", &idl, 0));
    seen[addr] = {ms, idl};
  }
  EXPECT_EQ(seen[ip("239.2.2.2")], std::make_pair(zoxqm_u64(5), zoxqm_u64(1)));
  EXPECT_EQ(seen[ip("10.1.2.3")], std::make_pair(zoxqm_u64(7), zoxqm_u64(0)));
  zoxqm_u64 total = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU64Ex(m, "ms", &total, 0));
  // The top-level counter still covers the whole service: 5 + 7 = 12.
  EXPECT_EQ(total, 12u);
  zoxqmMsg_Destroy(m);
}

}  // namespace
