// ctest-labels: integration concurrency
// ctest-timeout: 300
// Border data of a border router with two zones (east with BRs p1 and p3,
// west with p2) on the daemon core of this process, in router time: which
// zones take a copy of data handed to the internal interface, with which
// border fields and subject, how reply inboxes are rewritten on the way,
// and what becomes of bad input. The copies are taken where brSendToZone
// hands them to the zone's routing engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "border_path_fixture.hpp"
#include "log_capture.hpp"
#include "qmd/router/border_data.h"
#include "qmd/router/data_forwarding.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/envelope_kit.hpp"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_dump.h"

namespace {

// A copy brSendToZone handed to a zone's engine.
struct Copy {
  std::string zone, subject;
  zoxqmMsg msg;
};

std::vector<Copy>& copies() {
  static std::vector<Copy> list;
  return list;
}

void onDataSend(BorderZone* zone, RouterInstance*, zoxqmMsg message) {
  zoxqmMsg copy = wireCopy(message);
  ASSERT_NE(copy, nullptr);
  ASSERT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(copy));
  const char* subject = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetSendSubject(copy, &subject));
  copies().push_back({zone->name, subject != nullptr ? subject : "", copy});
}

void forgetCopies() {
  for (Copy& c : copies()) zoxqmMsg_Destroy(c.msg);
  copies().clear();
}

int u8Of(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(m, name, &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U8) return -1;
  return f.data.u8;
}

// A data message as a router of the zone hands it over.
struct Data {
  std::string subject = "east.prices.ibm";
  std::string src = "0A000001/lanE";
  int hop = 2;
  std::function<void(zoxqmMsg)> more;
};

zoxqmMsg dataMessage(const Data& d) {
  zoxqmMsg m = nullptr;
  EXPECT_QM_OK(zoxqmMsg_Create(&m));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", 7, 0));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, d.subject.c_str()));
  if (!d.src.empty()) putEnvelopeString(m, "src", d.src.c_str());
  if (d.hop >= 0) putEnvelopeHop(m, static_cast<zoxqm_u32>(d.hop));
  if (d.more) d.more(m);
  return m;
}

std::function<void(zoxqmMsg)> fields(std::vector<std::pair<const char*, std::string>> strings,
                                     int bhop = -1) {
  return [=](zoxqmMsg m) {
    for (auto& [name, value] : strings) putEnvelopeString(m, name, value.c_str());
    if (bhop >= 0) {
      zoxqmMsgField f{};
      f.name = "bhop:1";
      f.type = ZOXQMMSG_TYPE_U8;
      f.size = 1;
      f.count = 1;
      f.data.u8 = static_cast<zoxqm_u8>(bhop);
      EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
    }
  };
}

void putSubject(zoxqmMsg m, const char* name, const char* value) {
  zoxqm_status s = ZOXQM_OK;
  EXPECT_TRUE(setEnvelopeSubjectField(m, name, value, &s)) << s;
}

Data fromBr(const std::string& src, const std::string& bsrc, int bhop) {
  Data d;
  d.src = src;
  d.more = fields({{"bsrc:1", bsrc}}, bhop);
  return d;
}

// As a BR of the zone sends it to the others: on a BD subject, the true
// subject in "sub0".
Data onBdFromBr(const std::string& src, const std::string& bsrc, int bhop) {
  Data d = fromBr(src, bsrc, bhop);
  d.subject = "_QMRD.BD.1.1.0";
  const auto border = d.more;
  d.more = [border](zoxqmMsg m) {
    border(m);
    putSubject(m, "sub0", "east.prices.ibm");
  };
  return d;
}

Data withSubject(const std::string& subject) {
  Data d;
  d.subject = subject;
  return d;
}

Data withSub2(const std::string& bd) {
  Data d;
  d.more = [bd](zoxqmMsg m) { putSubject(m, "sub2", bd.c_str()); };
  return d;
}

class BorderData : public BorderPathFixture {
 protected:
  void SetUp() override {
    BorderPathFixture::SetUp();
    setBorderDataSend(onDataSend);
  }
  void TearDown() override {
    setBorderDataSend(nullptr);
    forgetCopies();
    BorderPathFixture::TearDown();
  }
  // "east.>" may cross from east to west and inboxes both ways; a router
  // of east exports "east.>"; p1 brings "east.prices.>" from "far"; p2
  // listens in slot 2 of west.
  void zones(bool beforeBorder = false, std::vector<std::string> farList = {"far"}) {
    twoZones();
    policy("east", "west", "east.>", true, beforeBorder);
    policy("east", "west", "_INBOX.>", true);
    policy("west", "east", "_INBOX.>", true);
    from(kP1, "npth", npth({"east.prices.>"}, farList));
    exports("east", "rz", {"east.>"});
    VirtualTimers::advance(kNameAnnounceDelay + 0.5);
    settle();
    inZone("west", [](RouterInstance*, BorderZone* zone) {
      ASSERT_EQ(zone->patternSize, 2u);
      zone->peersByName[kP2]->slot = 2;
    });
  }
  // The engine of east's instance hands data to the internal interface.
  void handOver(const Data& d, const char* lan = "east") {
    zoxqmMsg m = dataMessage(d);
    inZone(lan,
           [&](RouterInstance* instance, BorderZone*) { EXPECT_TRUE(brEnqueue(instance, 1, m)); });
    zoxqmMsg_Destroy(m);
  }
  // The zone's own routers ask west's internal interface for the subject.
  void listenWest(const char* subject, bool start) {
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    const std::string advisory =
        std::string("_QM.INFO.SYSTEM.LISTEN.") + (start ? "START." : "STOP.") + subject;
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, advisory.c_str()));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "sub", subject, 0));
    inZone("west", [&](RouterInstance* instance, BorderZone*) { brEnqueue(instance, 1, m); });
    zoxqmMsg_Destroy(m);
    settle();
  }
  void p2Asks(const std::string& subject, const std::string& zone, bool on) {
    from(kP2, on ? "bsub" : "bcan", [=](zoxqmMsg m) {
      zoxqmMsg srcl = nullptr, subl = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&srcl));
      ASSERT_QM_OK(zoxqmMsg_Create(&subl));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(srcl, nullptr, zone.c_str(), 0));
      ASSERT_QM_OK(zoxqmMsg_AddStringAsSubjectEx(subl, nullptr, subject.c_str(), 0));
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "srcl", srcl, 0));
      ASSERT_QM_OK(zoxqmMsg_AddMsgEx(m, "subl", subl, 0));
      zoxqmMsg_Destroy(srcl);
      zoxqmMsg_Destroy(subl);
    });
    settle();
  }
  // A bhello from `peer` on its stream with these fields.
  void helloFrom(const std::string& peer, std::vector<std::pair<const char*, std::string>> texts,
                 zoxqm_u32 flags = 0) {
    from(peer, "bhello", [=](zoxqmMsg m) {
      for (auto& [name, value] : texts)
        ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, name, value.c_str(), 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "prio", 10, 0));
      if (flags != 0) ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "flgs", flags, 0));
    });
  }
  std::string drOf(const char* lan) {
    std::string name;
    inZone(lan, [&](RouterInstance*, BorderZone* zone) {
      name = zone->dr == nullptr ? "" : zone->dr->name + (zone->dr->down ? " (down)" : "");
    });
    return name;
  }
  zoxqm_u64 dropsWithoutDr(const char* lan = "east") {
    zoxqm_u64 n = 0;
    inZone(lan, [&](RouterInstance*, BorderZone* zone) { n = zone->dataWithoutDr; });
    return n;
  }
  std::pair<zoxqm_u64, zoxqm_u64> drops(const char* lan = "east") {
    std::pair<zoxqm_u64, zoxqm_u64> out;
    inZone(lan, [&](RouterInstance*, BorderZone* zone) {
      out = {zone->dataFromUnknownBr, zone->dataAtBorderHopLimit};
    });
    return out;
  }
};

// Which zones take a copy, under which subject and with which border
// fields; the slot elements and "sub2" never outlive their message.
TEST_F(BorderData, Forwarding) {
  zones();
  // A BR of east known by name only (no guid yet).
  reach("east", "i:/br:p9", true);
  inZone("east", [](RouterInstance*, BorderZone* zone) { brDiscoverPeers(zone); });
  const std::string westBr = ownBr("west");
  const std::string far = "far";
  struct Row {
    const char* what;
    bool local, p2;  // west's own interest; p2's for the row's origin
    std::string origin;
    Data data;
    // Expected copy into west ("" none): subject, sub0, sub2, bsrc:1, bhop:1.
    std::string subject, sub0, sub2, bsrc;
    int bhop;
  };
  const std::string bd = "_QMRD.BD.1.0.1";
  const std::vector<Row> rows = {
      {"entering the border system", true, false, "", {}, "east.prices.ibm", "-", "-", "", 1},
      {"only to west's BRs: on the BD subject",
       false,
       true,
       "",
       {},
       bd,
       "east.prices.ibm",
       "-",
       "",
       1},
      {"to west and its BRs: sub2", true, true, "", {}, "east.prices.ibm", "-", bd, "", 1},
      {"a sub2 from inside the zone goes", true, false, "", withSub2("_QMRD.BD.1.1.1"),
       "east.prices.ibm", "-", "-", "", 1},
      {"from known p1: one more border hop", true, false, far, fromBr(kP1, far, 3),
       "east.prices.ibm", "-", "-", far, 4},
      {"63 border hops: the 64th is made", true, false, far, fromBr(kP1, far, 63),
       "east.prices.ibm", "-", "-", far, 64},
      {"from p1 on a BD subject: sub0 is the subject again", true, false, far,
       onBdFromBr(kP1, far, 3), "east.prices.ibm", "-", "-", far, 4},
      {"the router data prefix is not carried across", true, false, "",
       withSubject("_QM.QMRD.D.east.prices.ibm"), "east.prices.ibm", "-", "-", "", 1},
      {"a subject no path brings", true, false, "", withSubject("west.x"), "", "", "", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string origin = r.origin.empty() ? east_ : r.origin;
    const std::string subject = r.data.subject == "west.x" ? "west.x" : "east.prices.ibm";
    if (r.local) listenWest(subject.c_str(), true);
    if (r.p2) p2Asks(subject, origin, true);
    forgetCopies();
    handOver(r.data);
    if (r.subject.empty()) {
      EXPECT_TRUE(copies().empty());
    } else {
      ASSERT_EQ(copies().size(), 1u);
      const Copy& c = copies()[0];
      EXPECT_EQ(c.zone, west_);
      EXPECT_EQ(c.subject, r.subject);
      EXPECT_EQ(envelopeSubjectOf(c.msg, "sub0"), r.sub0);
      EXPECT_EQ(envelopeSubjectOf(c.msg, "sub2"), r.sub2);
      EXPECT_EQ(envelopeTextOf(c.msg, "bsrc:1"), r.bsrc.empty() ? east_ : r.bsrc);
      EXPECT_EQ(u8Of(c.msg, "bhop:1"), r.bhop);
      EXPECT_EQ(envelopeHopOf(c.msg), 1);
      EXPECT_EQ(envelopeTextOf(c.msg, "src"), westBr);
    }
    if (r.local) listenWest(subject.c_str(), false);
    if (r.p2) p2Asks(subject, origin, false);
  }
  // Dropped, and counted per zone where the data came from.
  struct Drop {
    const char* what;
    Data data;
    std::pair<zoxqm_u64, zoxqm_u64> counted;  // unknown BR, hop limit
  };
  const std::vector<Drop> dropped = {
      {"an unknown BR", fromBr("i:/br:nobody", far, 1), {1, 0}},
      {"a BR without a guid", fromBr("i:/br:p9", far, 1), {1, 0}},
      {"bsrc:1 without src", fromBr("", far, 1), {0, 0}},
      {"64 border hops", fromBr(kP1, far, 64), {0, 1}},
      {"255 border hops", fromBr(kP1, far, 255), {0, 1}},
  };
  listenWest("east.prices.ibm", true);
  for (const Drop& d : dropped) {
    SCOPED_TRACE(d.what);
    forgetCopies();
    const auto before = drops();
    handOver(d.data);
    EXPECT_TRUE(copies().empty());
    const auto after = drops();
    EXPECT_EQ(after.first - before.first, d.counted.first);
    EXPECT_EQ(after.second - before.second, d.counted.second);
  }
  LogCapture log;
  routerDumpTables("rt:1");
  EXPECT_TRUE(log.contains("1: Zone " + east_ +
                           " dropped data: 2 from unknown border routers, 2 at the border hop "
                           "limit, 0 without a designated router."))
      << log.text();
}

// A zone takes data only with a name path of the subject from the BR that
// sent it; a target allowed only before a border takes paths of one zone.
TEST_F(BorderData, Acceptance) {
  struct Row {
    const char* what;
    bool beforeBorder;
    std::vector<std::string> farList;
    Data data;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"the own zone's path", false, {"far"}, {}, true},
      {"p1's path from far", false, {"far"}, fromBr(kP1, "far", 1), true},
      {"p3 has no path from far", false, {"far"}, fromBr(kP3, "far", 1), false},
      {"p1 has no path from another zone", false, {"far"}, fromBr(kP1, "other", 1), false},
      {"before a border: the own zone's path", true, {"far", "mid"}, {}, true},
      {"before a border: a path that crossed one",
       true,
       {"far", "mid"},
       fromBr(kP1, "far", 1),
       false},
      {"without the mark the same path is taken",
       false,
       {"far", "mid"},
       fromBr(kP1, "far", 1),
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    zones(r.beforeBorder, r.farList);
    listenWest("east.prices.ibm", true);
    forgetCopies();
    handOver(r.data);
    EXPECT_EQ(copies().size(), r.taken ? 1u : 0u);
    TearDown();
    SetUp();
  }
}

// Interest broader than the paths that crossed ("east.>" in west, where
// p1 brought only "east.prices.>" from far) takes what lies inside them
// and nothing else; before, it matched no path of far and took nothing.
TEST_F(BorderData, InterestBroaderThanAPathTakesWhatLiesInIt) {
  zones();
  listenWest("east.>", true);
  const auto from = [](const std::string& subject, const std::string& br) {
    Data d = br.empty() ? Data{} : fromBr(br, "far", 1);
    d.subject = subject;
    return d;
  };
  struct Row {
    const char* what;
    Data data;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"from far, inside p1's path", from("east.prices.ibm", kP1), true},
      {"from far, outside it", from("east.news.today", kP1), false},
      {"from the own zone, whose path is east.>", from("east.news.today", ""), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    forgetCopies();
    handOver(r.data);
    EXPECT_EQ(copies().size(), r.taken ? 1u : 0u);
  }
}

// Reply fields into the border-routed form (STRING and SUBJECT kept), the
// BR that takes west's unicasts to east named in front, a plain inbox
// left with one line per limiter period, and a reply coming back into its
// own zone without the form.
TEST_F(BorderData, RepliesCrossAndComeBack) {
  zones();
  listenWest("east.prices.ibm", true);
  ASSERT_QM_OK(setLoggingFlags(kLogConnections | kLogData, nullptr, 0));
  const std::string routed = "_INBOX.0A000001.ROUTED.1.lanE._INBOX.e.7";
  const std::string border = "_INBOX.1.BROUTED.1." + east_ + ".ROUTED.1.lanE._INBOX.e.7";
  const std::string longZoneRouted =
      "_INBOX.0A000001.ROUTED.1.lanE._INBOX." + std::string(200, 'e');
  struct Row {
    const char* what;
    bool p2Unicasts;
    std::string ret, cmret;  // "" none
    std::string wantRet, wantCmret;
  };
  const std::vector<Row> rows = {
      {"routed to border-routed", false, routed, routed, border, border},
      {"through p2, west's way to east's inboxes", true, routed, "",
       "_INBOX.1.ROUTED.1.br:p2." + border, "-"},
      {"a plain inbox stays", false, "_INBOX.0A000001.7", "", "_INBOX.0A000001.7", "-"},
      {"past 254 it stays", false, longZoneRouted, "", longZoneRouted, "-"},
  };
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string inboxSub = "_INBOX.1.BROUTED.1." + east_ + ".>";
    if (r.p2Unicasts) p2Asks(inboxSub, west_, true);
    forgetCopies();
    Data d;
    d.more = [&](zoxqmMsg m) {
      ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeReply(m, r.ret.c_str()));
      if (!r.cmret.empty()) putSubject(m, "cmret", r.cmret.c_str());
      putSubject(m, "cmssub", ("_INBOX.1.BROUTED.1." + west_ + ".ROUTED.1.l.x").c_str());
    };
    handOver(d);
    ASSERT_EQ(copies().size(), 1u);
    const char* ret = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetReplySubject(copies()[0].msg, &ret));
    EXPECT_EQ(std::string(ret != nullptr ? ret : ""), r.wantRet);
    EXPECT_EQ(envelopeSubjectOf(copies()[0].msg, "cmret"), r.wantCmret);
    EXPECT_EQ(envelopeSubjectOf(copies()[0].msg, "cmssub"), "_INBOX.1.ROUTED.1.l.x")
        << "west's own form comes off";
    if (r.p2Unicasts) p2Asks(inboxSub, west_, false);
  }
  // The plain inbox again: its line is held back.
  Data plain;
  plain.more = [](zoxqmMsg m) { ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeReply(m, "_INBOX.0A000001.7")); };
  handOver(plain);
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("invalid inbox for border rewrite: _INBOX.0A000001.7.",
                                      at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_TRUE(log.contains("Received data on [east.prices.ibm] from zone " + east_ + "."));
  EXPECT_TRUE(log.contains("Sending data on [east.prices.ibm] to zone " + west_ + "."));
  // The reply, published in west to the routed inbox of west's internal
  // interface, comes back into east routed toward its network.
  forgetCopies();
  const std::string internal = ownBr("west").substr(3);
  Data reply;
  reply.subject = "_INBOX.0A000002.ROUTED.1." + internal + "." + border;
  reply.src = "0A000002/lanW";
  dispatch("west", dataMessage(reply), reply.subject.c_str());
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0].zone, east_);
  EXPECT_EQ(copies()[0].subject, "_INBOX.1.ROUTED.1.lanE._INBOX.e.7");
  EXPECT_EQ(envelopeTextOf(copies()[0].msg, "bsrc:1"), west_);
}

// Data a client publishes carries no border field into the routed network;
// the same fields from a router stay.
TEST_F(BorderData, ClientsCannotSetBorderFields) {
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client" : "router");
    Data d;
    d.src = fromClient ? "" : "0A000001/lanE";
    d.hop = fromClient ? -1 : 1;
    d.more = [](zoxqmMsg m) {
      putSubject(m, "sub0", "other.subject");
      putSubject(m, "sub2", "_QMRD.BD.1.1");
      putEnvelopeString(m, "bsrc:1", "forged");
      zoxqmMsgField f{};
      f.name = "bhop:1";
      f.type = ZOXQMMSG_TYPE_U8;
      f.size = 1;
      f.count = 1;
      f.data.u8 = 1;
      EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
    };
    zoxqmMsg m = dataMessage(d);
    ASSERT_TRUE(stampSource(m, "0A000009/lanX"));
    for (const char* name : {"sub0", "sub2"})
      EXPECT_EQ(envelopeSubjectOf(m, name) == "-", fromClient) << name;
    EXPECT_EQ(envelopeTextOf(m, "bsrc:1") == "-", fromClient);
    EXPECT_EQ(u8Of(m, "bhop:1") == -1, fromClient);
    zoxqmMsg_Destroy(m);
  }
}

}  // namespace

// Data entering a zone whose DR went down has no BR to be sent in the name
// of until the next DR check: it is dropped, counted and shown by "rt:",
// and flows again once another DR is elected and has announced its paths.
TEST_F(BorderData, DataWhileTheDrIsDownIsCounted) {
  zones();
  listenWest("east.prices.ibm", true);
  forgetCopies();
  handOver({});
  ASSERT_EQ(copies().size(), 1u);
  // p3 claims the role and is elected; then it announces its zone's end.
  helloFrom(kP3, {{"dr", kP3}, {"zone", east_}});
  settle();
  ASSERT_EQ(drOf("east"), kP3);
  helloFrom(kP3, {{"zone", east_}}, 1);
  ASSERT_EQ(drOf("east"), kP3 + " (down)");
  forgetCopies();
  for (int i = 0; i < 3; ++i) handOver({});
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(dropsWithoutDr(), 3u);
  EXPECT_EQ(drops(), (std::pair<zoxqm_u64, zoxqm_u64>{0, 0}));
  {
    LogCapture log;
    routerDumpTables("rt:1");
    EXPECT_TRUE(log.contains("1: Zone " + east_ +
                             " dropped data: 0 from unknown border routers, 0 at the border hop "
                             "limit, 3 without a designated router."))
        << log.text();
  }
  // The DR check elects the own BR again; its paths go out after the
  // announcement delay, and data entering east crosses again.
  settle();
  ASSERT_EQ(drOf("east"), ownBr("east"));
  VirtualTimers::advance(kNameAnnounceDelay + 0.5);
  settle();
  forgetCopies();
  handOver({});
  EXPECT_EQ(copies().size(), 1u);
  EXPECT_EQ(dropsWithoutDr(), 3u);
}

// Reply fields of another type than text or subject cross as they are; a
// reply to the border-routed form of a zone this router does not have (it
// went down, or never was) goes nowhere.
TEST_F(BorderData, OddRepliesCrossUnchangedOrGoNowhere) {
  zones();
  listenWest("east.prices.ibm", true);
  forgetCopies();
  Data d;
  d.more = [](zoxqmMsg m) {
    for (const char* name : {"cmret", "cmlsub"}) {
      zoxqmMsgField f{};
      f.name = name;
      f.type = ZOXQMMSG_TYPE_U32;
      f.size = 4;
      f.count = 1;
      f.data.u32 = 7;
      ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
    }
  };
  handOver(d);
  ASSERT_EQ(copies().size(), 1u);
  for (const char* name : {"cmret", "cmlsub"}) {
    zoxqmMsgField f;
    SCOPED_TRACE(name);
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(copies()[0].msg, name, &f));
    EXPECT_EQ(f.type, ZOXQMMSG_TYPE_U32) << name;
    EXPECT_EQ(f.data.u32, 7u) << name;
  }
  forgetCopies();
  const std::string internal = ownBr("west").substr(3);
  for (const std::string& zone : {std::string("gone"), east_ + "x"}) {
    Data reply;
    reply.subject = "_INBOX.0A000002.ROUTED.1." + internal + "._INBOX.1.BROUTED.1." + zone +
                    ".ROUTED.1.lanE._INBOX.e.7";
    reply.src = "0A000002/lanW";
    dispatch("west", dataMessage(reply), reply.subject.c_str());
  }
  EXPECT_TRUE(copies().empty());
}
