// ctest-labels: integration concurrency
// ctest-timeout: 300
// Network transports against a scripted daemon peer over real loopback TCP
// and local sockets: connecting, the handshake and init exchange, session
// names, sends and deliveries, link loss and reconnecting.

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/sd_ndb.h"
#include "libqm/trace.h"
#include "libqm/transport/link.h"
#include "libqm/transport/link_testkit.hpp"
#include "libqm/transport/tnet.h"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using namespace zoxqm::link::testing;

TEST_F(Link, ConnectsAndNamesItsSessionAfterTheReply) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp(), "7500"));
  EXPECT_EQ(InboxPrefix(t), "_INBOX.0A000001.0A00000101A.");
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  auto inits = peer_.FramesOf("I");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[0].text.find("session="), std::string::npos) << inits[0].text;
  EXPECT_NE(inits[1].text.find("session=\"0A000001.0A00000101A\""), std::string::npos)
      << inits[1].text;
  // The daemon gets the service and the library version.
  EXPECT_NE(inits[0].text.find("service=\"7500\""), std::string::npos) << inits[0].text;
  EXPECT_NE(inits[0].text.find("vmaj=8 vmin=4 vupd=5"), std::string::npos) << inits[0].text;
  auto ls = peer_.FramesOf("L");
  EXPECT_NE(ls[0].text.find("sub=[_INBOX.0A000001.0A00000101A.>]"), std::string::npos)
      << ls[0].text;
  // A daemon specification without host: the local flag; the answer to the offer.
  ASSERT_EQ(peer_.ClientFlags().size(), 1u);
  EXPECT_EQ(peer_.ClientFlags()[0], 1u);
  const auto rec = peer_.ClientRecords()[0];
  EXPECT_EQ(rec[3], 3);  // counter-offer
  EXPECT_EQ(std::vector<std::uint8_t>(rec.begin() + 20, rec.begin() + 28),
            (std::vector<std::uint8_t>{4, 0, 0, 0, 4, 0, 0, 0}));
}

TEST_F(Link, HostInTheDaemonSpecificationClearsTheLocalFlag) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, "127.0.0.1:" + std::to_string(peer_.port)));
  EXPECT_EQ(peer_.ClientFlags().at(0), 0u);
}

TEST_F(Link, ReplyRules) {
  char host[256] = {};
  zoxqm_ipaddr32 mine = 0;
  if (_zoxqm_GetHostName(host, sizeof host)) _zoxqm_GetHostByName(host, &mine);
  char mineHex[16];
  _zoxqm_IPAddrToHexString(mine, mineHex, sizeof mineHex);
  auto data = [](const std::function<void(zoxqmMsg)>& fill) {
    zoxqmMsg d = nullptr;
    zoxqmMsg_Create(&d);
    fill(d);
    return d;
  };
  auto base = [](zoxqmMsg d) {
    zoxqmMsg_AddIPAddr32Ex(d, "ipaddr", htonl(0x0A000001), 0);
    zoxqmMsg_AddIPPort16Ex(d, "ipport", htons(7500), 0);
  };
  auto env = [](zoxqmMsg d, const char* mtype = "R") {
    zoxqmMsg e = DaemonPeer::Envelope("QMD.INITRESP", mtype, d);
    if (d != nullptr) zoxqmMsg_Destroy(d);
    return e;
  };
  struct Case {
    const char* name;
    std::function<zoxqmMsg()> reply;
    zoxqm_status status;
    std::string prefix;  // inbox prefix; "*" checks the made-up gob
  };
  const std::string longGob(100, 'G');
  const Case cases[] = {
      {"refusal",
       [&] { return env(data([](zoxqmMsg d) { zoxqmMsg_AddI32Ex(d, "error", 27, 0); })); },
       ZOXQM_NOT_PERMITTED, ""},
      {"refusal with 0",
       [&] {
         return env(data([&](zoxqmMsg d) {
           base(d);
           zoxqmMsg_AddI32Ex(d, "error", 0, 0);
         }));
       },
       ZOXQM_INIT_FAILURE, ""},
      {"not R", [&] { return env(data(base), "D"); }, ZOXQM_INIT_FAILURE, ""},
      {"no mtype", [&] { return env(data(base), nullptr); }, ZOXQM_INIT_FAILURE, ""},
      {"no data", [&] { return env(nullptr); }, ZOXQM_INIT_FAILURE, ""},
      {"no ipaddr",
       [&] { return env(data([](zoxqmMsg d) { zoxqmMsg_AddIPPort16Ex(d, "ipport", 1, 0); })); },
       ZOXQM_NETWORK_NOT_FOUND, ""},
      {"no ipport",
       [&] { return env(data([](zoxqmMsg d) { zoxqmMsg_AddIPAddr32Ex(d, "ipaddr", 1, 0); })); },
       ZOXQM_SERVICE_NOT_FOUND, ""},
      {"cid gives the U form",
       [&] {
         return env(data([&](zoxqmMsg d) {
           base(d);
           zoxqmMsg_AddIPPort16Ex(d, "cid", htons(0x1234), 0);
           zoxqmMsg_AddStringEx(d, "gob", "G1", 0);
         }));
       },
       ZOXQM_OK, "_INBOX.0A000001.U1234.G1."},
      {"gob of data wins over the envelope's",
       [&] {
         zoxqmMsg e = env(data([&](zoxqmMsg d) {
           base(d);
           zoxqmMsg_AddStringEx(d, "gob", "INNER", 0);
         }));
         zoxqmMsg_AddStringEx(e, "gob", "OUTER", 0);
         return e;
       },
       ZOXQM_OK, "_INBOX.0A000001.INNER."},
      {"gob of the envelope",
       [&] {
         zoxqmMsg e = env(data(base));
         zoxqmMsg_AddStringEx(e, "gob", "OUTER", 0);
         return e;
       },
       ZOXQM_OK, "_INBOX.0A000001.OUTER."},
      {"vrx daemon: own address",
       [&] {
         return env(data([&](zoxqmMsg d) {
           base(d);
           zoxqmMsg_AddStringEx(d, "gob", "V", 0);
           zoxqmMsg_AddStringEx(d, "dtyp", "vRx", 0);
         }));
       },
       ZOXQM_OK, std::string("_INBOX.") + mineHex + ".V."},
      {"no gob: made up", [&] { return env(data(base)); }, ZOXQM_OK, "*"},
      {"long gob is cut",
       [&] {
         return env(data([&](zoxqmMsg d) {
           base(d);
           zoxqmMsg_AddStringEx(d, "gob", longGob.c_str(), 0);
         }));
       },
       ZOXQM_OK, "_INBOX.0A000001." + longGob.substr(0, ZOXQM_SESSION_NAME_MAX - 9) + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Configure([&](DaemonPeer::Script& s) { s.reply = [&](int) { return c.reply(); }; });
    zoxqmTransport t = 0;
    const zoxqm_status s = zoxqmTransport_Create(&t, "7500", nullptr, Tcp().c_str());
    EXPECT_EQ(s, c.status);
    if (s != ZOXQM_OK) continue;
    const std::string prefix = InboxPrefix(t);
    if (c.prefix == "*") {
      ASSERT_EQ(prefix.rfind("_INBOX.0A000001.", 0), 0u) << prefix;
      const std::string gob = prefix.substr(16, prefix.size() - 17);
      EXPECT_GE(gob.size(), 3u);
      EXPECT_LE(gob.size(), 24u);
      EXPECT_EQ(gob.find_first_not_of("0123456789ABCDEF"), std::string::npos) << gob;
    } else {
      EXPECT_EQ(prefix, c.prefix);
    }
    EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  }
}

TEST_F(Link, VersionsAndOffers) {
  auto offer = [](std::uint32_t type, std::uint32_t in, std::uint32_t out, std::uint16_t queues) {
    std::vector<std::uint8_t> o(64, 0);
    auto put = [&](size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) o[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(0, type);
    put(4, 2);
    o[15] = static_cast<std::uint8_t>(queues);
    put(20, in);
    put(24, out);
    return o;
  };
  struct Case {
    const char* name;
    std::uint32_t version;
    std::vector<std::uint8_t> offer;
    zoxqm_status status;
    std::uint32_t zero = 0;
    size_t versionLength = 12;
  };
  const Case cases[] = {
      {"first word not 0", 4, offer(2, 0x04000000, 0x04000000, 1), ZOXQM_DAEMON_NOT_CONNECTED, 1},
      {"short version record", 4, offer(2, 0x04000000, 0x04000000, 1), ZOXQM_DAEMON_NOT_CONNECTED,
       0, 7},
      {"version 3 is accepted", 3, offer(2, 0x04000000, 0x04000000, 1), ZOXQM_OK},
      {"version 5", 5, offer(2, 0x04000000, 0x04000000, 1), ZOXQM_VERSION_MISMATCH},
      {"two queues", 4, offer(2, 0x04000000, 0x04000000, 2), ZOXQM_INIT_FAILURE},
      {"a reject", 4, offer(0, 0x04000000, 0x04000000, 1), ZOXQM_INIT_FAILURE},
      {"oversized inbound", 4, offer(2, 0x05000000, 0x04000000, 1), ZOXQM_OK},
      {"an accept no stream could use", 4, offer(3, 0x1000, 0x1000, 1), ZOXQM_INIT_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Configure([&](DaemonPeer::Script& s) {
      s.version = c.version;
      s.versionZero = c.zero;
      s.versionLength = c.versionLength;
      memcpy(s.offer, c.offer.data(), 64);
    });
    const size_t before = peer_.ClientRecords().size();
    zoxqmTransport t = 0;
    EXPECT_EQ(zoxqmTransport_Create(&t, "7500", nullptr, Tcp().c_str()), c.status);
    if (c.status == ZOXQM_OK) EXPECT_QM_OK(zoxqmTransport_Destroy(t));
    const auto recs = peer_.ClientRecords();
    if (c.status == ZOXQM_OK) {
      ASSERT_EQ(recs.size(), before + 1);
      // The client answers 4 whatever the daemon said; sizes capped.
      EXPECT_EQ(std::vector<std::uint8_t>(recs.back().begin() + 20, recs.back().begin() + 28),
                (std::vector<std::uint8_t>{4, 0, 0, 0, 4, 0, 0, 0}));
    } else {
      EXPECT_EQ(recs.size(), before);  // a reject is never written
    }
  }
}

TEST_F(Link, DaemonSpecificationsThatAreRefused) {
  struct Case {
    const char* daemon;
    zoxqm_status status;
  };
  const std::string longHost = std::string(128, 'h') + ":7500";
  const Case cases[] = {
      {"-listen", ZOXQM_NOT_PERMITTED},
      {"tcp:", ZOXQM_INVALID_ARG},
      {"ipc:", ZOXQM_INVALID_ARG},
      {"ipc:10.0.0.1:7500", ZOXQM_INVALID_ARG},
      {"ipc:127.0.0:7500", ZOXQM_INVALID_ARG},
      {"999.1.1.1:7500", ZOXQM_INVALID_ARG},
      {"tcp:no-such-port-name-zz", ZOXQM_INVALID_ARG},
      {longHost.c_str(), ZOXQM_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon);
    zoxqmTransport t = 0;
    EXPECT_EQ(zoxqmTransport_Create(&t, "7500", nullptr, c.daemon), c.status);
  }
  EXPECT_EQ(peer_.Connections(), 0);
}

TEST_F(Link, LocalSocketWithAndWithoutItsPrefix) {
  DaemonPeer local;
  ASSERT_TRUE(local.StartLocal(dir_ + "/ipc.svc1"));
  for (const char* daemon : {"ipc:127.0.0.1:svc1", "ipc:svc1", "svc1"}) {
    SCOPED_TRACE(daemon);
    zoxqmTransport t = 0;
    ASSERT_QM_OK(zoxqmTransport_Create(&t, "7500", nullptr, daemon));
    EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  }
  EXPECT_EQ(local.Connections(), 3);
  local.Stop();
}

// Which socket each form of the daemon argument reaches while a daemon
// listens on both: the local socket unless the argument asks for TCP or
// names another host; a reconnect uses the kind that connected; a plain
// port goes on to TCP when no local socket answers.
TEST_F(Link, ConnectionOrderFollowsTheDaemonSpecification) {
  const std::string port = std::to_string(peer_.port);
  DaemonPeer local;
  ASSERT_TRUE(local.StartLocal(dir_ + "/ipc." + port));
  struct Case {
    std::string daemon;
    bool viaLocal;
  };
  const Case cases[] = {
      {port, true},           {"ipc:" + port, true},        {"ipc:127.0.0.1:" + port, true},
      {"tcp:" + port, false}, {"127.0.0.1:" + port, false}, {"localhost:" + port, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon);
    const int tcpBefore = peer_.Connections(), localBefore = local.Connections();
    zoxqmTransport t = 0;
    ASSERT_QM_OK(zoxqmTransport_Create(&t, "7500", nullptr, c.daemon.c_str()));
    EXPECT_QM_OK(zoxqmTransport_Destroy(t));
    EXPECT_EQ(local.Connections() - localBefore, c.viaLocal ? 1 : 0);
    EXPECT_EQ(peer_.Connections() - tcpBefore, c.viaLocal ? 0 : 1);
  }

  local.ClearFrames();
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, port));
  ASSERT_TRUE(local.WaitFrames("L", 1));
  const int tcpBefore = peer_.Connections(), localBefore = local.Connections();
  local.DropAll();
  ASSERT_TRUE(local.WaitFrames("L", 2));
  EXPECT_EQ(local.Connections(), localBefore + 1);
  EXPECT_EQ(peer_.Connections(), tcpBefore);
  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  made_.clear();

  local.Stop();
  ASSERT_QM_OK(zoxqmTransport_Create(&t, "7500", nullptr, port.c_str()));
  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  EXPECT_EQ(peer_.Connections(), tcpBefore + 1);

  // A local socket path that does not fit is refused, never cut; a TCP-only
  // specification needs no path.
  setenv("ZOXQM_IPC_DIR", (dir_ + "/" + std::string(120, 'd')).c_str(), 1);
  EXPECT_EQ(zoxqmTransport_Create(&t, "7500", nullptr, port.c_str()), ZOXQM_OS_ERROR);
  EXPECT_QM_OK(zoxqmTransport_Create(&t, "7500", nullptr, ("tcp:" + port).c_str()));
  EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  setenv("ZOXQM_IPC_DIR", dir_.c_str(), 1);
}

TEST_F(Link, SendsAndDeliveries) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  Inbox in;
  zoxqmEvent l1 = 0, l2 = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l1, q_, Inbox::Cb, t, "a.*", &in));
  ASSERT_TRUE(peer_.WaitFrames("L", 2));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l2, q_, Inbox::Cb, t, "a.*", &in));
  EXPECT_NE(peer_.FramesOf("L")[1].text.find("sub=[a.*]"), std::string::npos);

  // Delivery: "D" and the daemon's own "A"; other kinds are not delivered.
  for (const char* mtype : {"D", "A", "X"}) {
    zoxqmMsg d = nullptr;
    zoxqmMsg_Create(&d);
    zoxqmMsg_AddU32Ex(d, "n", 1, 0);
    zoxqmMsg e = DaemonPeer::Envelope("a.b", mtype, d);
    ASSERT_TRUE(peer_.Send(e));
    zoxqmMsg_Destroy(e);
    zoxqmMsg_Destroy(d);
  }
  ASSERT_TRUE(DispatchUntil([&] { return in.Count() >= 4; }));
  zoxqmQueue_TimedDispatch(q_, 0.2);
  EXPECT_EQ(in.Count(), 4u);  // two listeners, two messages

  // Sends travel as "D" with their subject.
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "x.y");
  zoxqmMsg_AddU32Ex(m, "n", 7, 0);
  ASSERT_QM_OK(zoxqmTransport_Send(t, m));
  zoxqmMsg ms[3] = {m, m, m};
  ASSERT_QM_OK(zoxqmTransport_Sendv(t, ms, 3));
  zoxqmMsg_Destroy(m);
  ASSERT_TRUE(peer_.WaitFrames("D", 4));
  EXPECT_NE(peer_.FramesOf("D")[0].text.find("sub=[x.y]"), std::string::npos)
      << peer_.FramesOf("D")[0].text;

  // Cancel only when the subject's last listener goes.
  ASSERT_QM_OK(zoxqmEvent_Destroy(l1));
  ASSERT_QM_OK(zoxqmEvent_Destroy(l2));
  ASSERT_TRUE(peer_.WaitFrames("C", 1));
  EXPECT_EQ(peer_.FramesOf("C").size(), 1u);
  EXPECT_NE(peer_.FramesOf("C")[0].text.find("sub=[a.*]"), std::string::npos);

  // Destroy closes the link properly: the peer sees its end.
  ASSERT_QM_OK(zoxqmTransport_Destroy(t));
  made_.clear();
  EXPECT_TRUE(peer_.Wait([&] { return peer_.LiveConnections() == 0; }));
}

// The advisory trace tells the daemon's advisories, which arrive over the
// link, from those the process makes itself.
TEST_F(Link, AdvisoryTraceTellsLinkInputFromOwnAdvisories) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  Inbox in;
  zoxqmEvent fromDaemon = 0, own = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&fromDaemon, q_, Inbox::Cb, t, "_QM.>", &in));
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&own, q_, Inbox::Cb, ZOXQM_PROCESS_TRANSPORT, "_QM.>", &in));
  const std::string file = dir_ + "/trace.out";
  ASSERT_QM_OK(_zoxqmTrace_Init("ADV", file.c_str(), nullptr));

  zoxqmMsg d = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&d));
  zoxqmMsg_AddU32Ex(d, "n", 1, 0);
  zoxqmMsg e = DaemonPeer::Envelope("_QM.INFO.SYSTEM.FROM.DAEMON", "A", d);
  ASSERT_TRUE(peer_.Send(e));
  zoxqmMsg_Destroy(e);
  zoxqmMsg_Destroy(d);
  ASSERT_QM_OK(zoxqmTransport_SendAdvisory(ZOXQM_PROCESS_TRANSPORT, "INFO", "SYSTEM",
                                           "FROM.PROCESS", nullptr));
  ASSERT_TRUE(DispatchUntil([&] { return in.Count() >= 2; }));
  _zoxqmTrace_DisableModules();
  _zoxqmTrace_Stop();

  std::ifstream f(file);
  const std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("Process received advisory from network: (_QM.INFO.SYSTEM.FROM.DAEMON)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Internally generated advisory: (_QM.INFO.SYSTEM.FROM.PROCESS)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Internally generated advisory: (_QM.INFO.SYSTEM.FROM.DAEMON)"),
            std::string::npos)
      << out;
}

// Deliveries that arrive together are handed to the listeners as a run:
// each queue still gets its messages in arrival order, each listener only
// its subjects, and what is not for the listeners ("X", an "mtype" that is
// no text) is left out without disturbing the rest.
TEST_F(Link, DeliveriesReadTogetherKeepEachQueuesOrder) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  zoxqmQueue q2 = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q2));
  struct Seqs {
    std::vector<std::pair<std::string, zoxqm_u32>> got;  // subject, "n"
    static void Cb(zoxqmEvent, zoxqmMsg m, void* c) {
      const char* s = nullptr;
      zoxqm_u32 n = 0;
      zoxqmMsg_GetSendSubject(m, &s);
      zoxqmMsg_GetU32Ex(m, "n", &n, 0);
      static_cast<Seqs*>(c)->got.emplace_back(s != nullptr ? s : "", n);
    }
  } all, onlyB, onlyB2;
  zoxqmEvent l1 = 0, l2 = 0, l3 = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l1, q_, Seqs::Cb, t, "a.*", &all));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l2, q2, Seqs::Cb, t, "a.b", &onlyB));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l3, q_, Seqs::Cb, t, "a.b", &onlyB2));
  ASSERT_TRUE(peer_.WaitFrames("L", 3));

  // Runs of equal subjects of several lengths, with frames for nobody
  // between them.
  std::vector<zoxqmMsg> frames;
  std::vector<std::pair<std::string, zoxqm_u32>> wantAll, wantB;
  zoxqm_u32 n = 0;
  const char* kinds[] = {"D", "A", "X"};
  for (int run = 0; run < 40; ++run) {
    const std::string subject = run % 3 == 0 ? "a.b" : run % 3 == 1 ? "a.c" : "z.z";
    for (int k = 0; k <= run % 5; ++k, ++n) {
      zoxqmMsg d = nullptr;
      zoxqmMsg_Create(&d);
      zoxqmMsg_AddU32Ex(d, "n", n, 0);
      const char* mtype = kinds[n % 3];
      zoxqmMsg e = DaemonPeer::Envelope(subject.c_str(), mtype, d);
      if (n % 7 == 0) {  // the same frame with an "mtype" that is no text
        zoxqmMsg_Destroy(e);
        zoxqmMsg_Create(&e);
        zoxqmMsg_AddStringAsSubjectEx(e, "sub", subject.c_str(), 0);
        zoxqmMsg_AddU32Ex(e, "mtype", 'D', 0);
        zoxqmMsg_AddMsgEx(e, "data", d, 0);
        mtype = "X";
      }
      frames.push_back(e);
      zoxqmMsg_Destroy(d);
      if (mtype[0] == 'X' || subject == "z.z") continue;
      wantAll.emplace_back(subject, n);
      if (subject == "a.b") wantB.emplace_back(subject, n);
    }
  }
  ASSERT_TRUE(peer_.SendTogether(frames));
  for (zoxqmMsg e : frames) zoxqmMsg_Destroy(e);
  const size_t wantQ = wantAll.size() + wantB.size();
  ASSERT_TRUE(DispatchUntil([&] {
    zoxqmQueue_TimedDispatch(q2, 0.0);
    return all.got.size() + onlyB2.got.size() >= wantQ && onlyB.got.size() >= wantB.size();
  }));
  zoxqmQueue_TimedDispatch(q_, 0.1);
  zoxqmQueue_TimedDispatch(q2, 0.1);
  EXPECT_EQ(all.got, wantAll);
  EXPECT_EQ(onlyB.got, wantB);
  EXPECT_EQ(onlyB2.got, wantB);
  EXPECT_QM_OK(zoxqmEvent_Destroy(l1));
  EXPECT_QM_OK(zoxqmEvent_Destroy(l2));
  EXPECT_QM_OK(zoxqmEvent_Destroy(l3));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q2));
}

// A delivered message is the record the stream made over its read buffer
// where nobody else needs it: one that the application keeps past the read
// must keep its bytes while later reads reuse the buffer. Small messages
// and large ones (which share the read buffer rather than copy it), one
// listener and two on the same queue, kept and checked after every batch.
TEST_F(Link, DeliveredMessagesKeptPastTheirReadKeepTheirBytes) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  struct Kept {
    std::vector<zoxqmMsg> msgs;
    static void Cb(zoxqmEvent, zoxqmMsg m, void* c) {
      if (zoxqmMsg_Detach(m) == ZOXQM_OK) static_cast<Kept*>(c)->msgs.push_back(m);
    }
  } one, twoA, twoB;
  zoxqmEvent l1 = 0, l2 = 0, l3 = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l1, q_, Kept::Cb, t, "one", &one));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l2, q_, Kept::Cb, t, "two", &twoA));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&l3, q_, Kept::Cb, t, "two", &twoB));
  ASSERT_TRUE(peer_.WaitFrames("L", 3));
  auto text = [](zoxqm_u32 n) {
    return std::string(n % 3 == 0 ? 600 + n : 10 + n % 50, static_cast<char>('a' + n % 26));
  };
  constexpr zoxqm_u32 kBatches = 30, kPerBatch = 20;
  zoxqm_u32 n = 0;
  for (zoxqm_u32 b = 0; b < kBatches; ++b) {
    std::vector<zoxqmMsg> frames;
    for (zoxqm_u32 k = 0; k < kPerBatch; ++k, ++n) {
      zoxqmMsg d = nullptr;
      ASSERT_QM_OK(zoxqmMsg_Create(&d));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(d, "n", n, 0));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(d, "text", text(n).c_str(), 0));
      frames.push_back(DaemonPeer::Envelope(n % 2 == 0 ? "one" : "two", "D", d));
      zoxqmMsg_Destroy(d);
    }
    ASSERT_TRUE(peer_.SendTogether(frames));
    for (zoxqmMsg e : frames) zoxqmMsg_Destroy(e);
    const size_t want = n / 2;  // "one" and "two" each get half
    ASSERT_TRUE(DispatchUntil([&] {
      return one.msgs.size() >= want && twoA.msgs.size() >= want && twoB.msgs.size() >= want;
    }));
  }
  auto check = [&](const std::vector<zoxqmMsg>& kept, zoxqm_u32 first, const char* subject) {
    ASSERT_EQ(kept.size(), kBatches * kPerBatch / 2);
    for (size_t i = 0; i < kept.size(); ++i) {
      const zoxqm_u32 want = first + 2 * static_cast<zoxqm_u32>(i);
      zoxqm_u32 got = 0;
      const char* s = nullptr;
      const char* body = nullptr;
      EXPECT_QM_OK(zoxqmMsg_GetU32Ex(kept[i], "n", &got, 0));
      EXPECT_QM_OK(zoxqmMsg_GetStringEx(kept[i], "text", &body, 0));
      EXPECT_QM_OK(zoxqmMsg_GetSendSubject(kept[i], &s));
      EXPECT_EQ(got, want);
      EXPECT_EQ(body != nullptr ? std::string(body) : "", text(want));
      EXPECT_STREQ(s, subject);
      // Delivered as a view into its read, a kept message took its own
      // bytes along instead of holding the whole read buffer.
      EXPECT_LT(_zoxqmMsg_Buffer(kept[i])->size, 4096u);
      EXPECT_QM_OK(zoxqmMsg_Destroy(kept[i]));
    }
  };
  check(one.msgs, 0, "one");
  check(twoA.msgs, 1, "two");
  check(twoB.msgs, 1, "two");
  EXPECT_QM_OK(zoxqmEvent_Destroy(l1));
  EXPECT_QM_OK(zoxqmEvent_Destroy(l2));
  EXPECT_QM_OK(zoxqmEvent_Destroy(l3));
}

struct HookCount {
  std::atomic<int> disconnects{0}, reconnects{0};
  static zoxqm_status OnDisconnect(zoxqmTransport, zoxqmMsg*, void* c) {
    static_cast<HookCount*>(c)->disconnects++;
    return ZOXQM_OK;
  }
  static zoxqm_status OnReconnect(zoxqmTransport, zoxqmMsg*, void* c) {
    static_cast<HookCount*>(c)->reconnects++;
    return ZOXQM_OK;
  }
};

TEST_F(Link, LossAdvisoryReconnectAndAnnouncementsAgain) {
  DaemonPeer other;
  ASSERT_TRUE(other.StartTcp());
  zoxqmTransport t = 0, u = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_QM_OK(Create(&u, "tcp:" + std::to_string(other.port)));
  Inbox advT, advU, data;
  zoxqmEvent e1 = 0, e2 = 0, e3 = 0, e4 = 0, e5 = 0, e6 = 0;
  const char* adv = "_QM.WARN.SYSTEM.QMD.DISCONNECTED";
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&e1, q_, Inbox::Cb, t, adv, &advT));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&e2, q_, Inbox::Cb, u, adv, &advU));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&e3, q_, Inbox::Cb, t, "s.t", &data));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&e4, q_, Inbox::Cb, t, "_INBOX.x.DAEMON", &data));
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&e5, q_, Inbox::Cb, t, "_INBOX.x.y.ROUTED", &data));
  const std::string own = InboxPrefix(t) + "77";
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&e6, q_, Inbox::Cb, t, own.c_str(), &data));
  HookCount hooks;
  zoxqmTransportHook h1 = nullptr, h2 = nullptr;
  ASSERT_QM_OK(zoxqmTransportHook_CreateDisconnectHook(&h1, t, HookCount::OnDisconnect, &hooks));
  ASSERT_QM_OK(zoxqmTransportHook_CreateReconnectHook(&h2, t, HookCount::OnReconnect, &hooks));
  ASSERT_QM_OK(zoxqmTransport_SetDescription(t, "my description"));
  ASSERT_QM_OK(zoxqmTransport_SetHttpSpec(t, "http://h:8080/"));
  ASSERT_QM_OK(zoxqmTransport_SetEcho(t, ZOXQM_FALSE));
  ASSERT_QM_OK(zoxqmTransport_SetHidden(t, ZOXQM_TRUE));
  ASSERT_QM_OK(zoxqmTransport_RequestReliability(t, 2.5));
  ASSERT_QM_OK(zoxqmTransport_SetBlockingOnExcessiveBacklog(t, ZOXQM_FALSE));
  const size_t ls = 5;  // inbox tree, the advisory, s.t and two foreign inboxes
  ASSERT_TRUE(peer_.WaitFrames("L", ls));

  peer_.Refuse(true);
  peer_.ClearFrames();
  peer_.DropAll();
  ASSERT_TRUE(DispatchUntil([&] { return advT.Count() == 1; }));
  EXPECT_EQ(hooks.disconnects.load(), 1);
  // While the link is down, sends fail at once and nothing is kept.
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "lost.while.down");
  EXPECT_EQ(zoxqmTransport_Send(t, m), ZOXQM_DAEMON_NOT_CONNECTED);
  // The sending window is the transport's, also without link; blocking on
  // a backlog needs a stream.
  ASSERT_QM_OK(zoxqmTransport_SetSendingWaitLimit(t, 3u << 20));
  zoxqm_u32 window = 0;
  EXPECT_QM_OK(zoxqmTransport_GetSendingWaitLimit(t, &window));
  EXPECT_EQ(window, 3u << 20);
  EXPECT_EQ(zoxqmTransport_SetBlockingOnExcessiveBacklog(t, ZOXQM_TRUE),
            ZOXQM_DAEMON_NOT_CONNECTED);

  peer_.Refuse(false);
  ASSERT_TRUE(peer_.WaitFrames("L", ls));
  ASSERT_TRUE(WaitFor([&] { return hooks.reconnects.load() == 1; }));
  // The reconnect's init, before and after the reply, carries the kept
  // session and settings.
  ASSERT_TRUE(peer_.WaitFrames("I", 2));
  auto inits = peer_.FramesOf("I");
  ASSERT_EQ(inits.size(), 2u);
  for (auto& i : inits)
    EXPECT_NE(i.text.find("session=\"0A000001.0A00000101A\""), std::string::npos) << i.text;
  EXPECT_NE(inits[0].text.find("descr=\"my description\""), std::string::npos) << inits[0].text;
  for (const char* field : {"http=\"http://h:8080/\"", "echo=false", "hide=true", "rli=2.5"})
    EXPECT_NE(inits[0].text.find(field), std::string::npos) << field << " in " << inits[0].text;
  // The new stream has the backlog settings made before and during the loss.
  {
    _zoxqmTransport rec = nullptr;
    ASSERT_QM_OK(_zoxqmTransport_Get(t, ZOXQM_TRUE, &rec));
    _zoxqmIPQ link = rec->connection->daemonLink;
    ASSERT_NE(link, nullptr);
    _zoxqmMutex_Lock(&link->lock);
    EXPECT_EQ(link->pending.window_size, 3u << 20);
    EXPECT_FALSE(link->blockOnExcessiveBacklog);
    _zoxqmMutex_Unlock(&link->lock);
    _zoxqmObjectId_ReleaseEx(rec, ZOXQM_TRUE);
  }
  std::string all;
  for (auto& f : peer_.FramesOf("L")) all += f.text + "\n";
  for (const char* sub : {"[_INBOX.0A000001.0A00000101A.>]", "[s.t]", "[_INBOX.x.DAEMON]",
                          "[_INBOX.x.y.ROUTED]", "[_QM.WARN.SYSTEM.QMD.DISCONNECTED]"})
    EXPECT_NE(all.find(sub), std::string::npos) << sub << " in\n" << all;
  EXPECT_EQ(all.find(own), std::string::npos) << all;
  EXPECT_EQ(peer_.FramesOf("L").size(), ls);

  // Sends work again; what was refused while down never arrives.
  zoxqmMsg_SetSendSubject(m, "after.reconnect");
  ASSERT_QM_OK(zoxqmTransport_Send(t, m));
  zoxqmMsg_Destroy(m);
  ASSERT_TRUE(peer_.WaitFrames("D", 1));
  std::string ds;
  for (auto& f : peer_.FramesOf("D")) ds += f.text;
  EXPECT_EQ(ds.find("lost.while.down"), std::string::npos);

  zoxqmQueue_TimedDispatch(q_, 0.2);
  EXPECT_EQ(advT.Count(), 1u);  // one loss, one advisory
  EXPECT_EQ(advU.Count(), 0u);  // and only on the transport that lost it
  zoxqmTransportHook_Destroy(h1);
  zoxqmTransportHook_Destroy(h2);
  other.Stop();
}

TEST_F(Link, BackOffGrowsWithLossesCloseTogether) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  std::vector<double> gaps;
  for (int i = 0; i < 4; ++i) {
    const int before = peer_.Connections();
    // Connected for good: the inbox tree is announced last.
    ASSERT_TRUE(peer_.WaitFrames("L", static_cast<size_t>(i) + 1, 30));
    const auto t0 = Clock::now();
    peer_.DropAll();
    ASSERT_TRUE(peer_.Wait([&] { return peer_.Connections() > before; }, 30));
    gaps.push_back(Since(t0));
  }
  // About 0, 0, 1, 2 s: the third and fourth wait at least their second.
  EXPECT_LT(gaps[0], 1.0);
  EXPECT_LT(gaps[1], 1.0);
  EXPECT_GE(gaps[2], 1.0);
  EXPECT_GE(gaps[3], 2.0);
}

// A program that keeps publishing while its link comes back must not get
// ahead of the reconnect's second init: the daemon takes nothing from a
// session before it, so a message sent in between would be lost although
// its send returned 0. (The window is short: a run without the order kept
// catches it only now and then.)
TEST_F(Link, AReconnectNamesItsSessionBeforeAnyOtherSendGoesOut) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  std::atomic<bool> stop{false};
  // Tries again at once while the link is down, so that its first send on
  // the new link comes as early as it can.
  std::thread sender([&] {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
    (void)zoxqmMsg_SetSendSubject(m, "busy.sender");
    while (!stop)
      if (zoxqmTransport_Send(t, m) == ZOXQM_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zoxqmMsg_Destroy(m);
  });
  bool dropped = true;
  for (int round = 1; round <= 3 && dropped; ++round) {
    const int before = peer_.Connections();
    peer_.DropAll();
    // Each new link carries the sender's data before the next drop.
    dropped = peer_.Wait([&] { return peer_.Connections() > before; }, 30) &&
              peer_.Wait(
                  [&] {
                    for (const auto& f : peer_.Frames())
                      if (f.conn == round + 1 && f.mtype == "D") return true;
                    return false;
                  },
                  30);
    EXPECT_TRUE(dropped) << "round " << round;
  }
  stop = true;
  sender.join();
  if (!dropped) return;
  for (int conn = 2; conn <= 4; ++conn) {  // the reconnects' links
    std::vector<std::string> types;
    for (const auto& f : peer_.Frames())
      if (f.conn == conn) types.push_back(f.mtype);
    ASSERT_GE(types.size(), 3u) << "connection " << conn;
    EXPECT_EQ(types[0], "I") << "connection " << conn;
    EXPECT_EQ(types[1], "I") << "connection " << conn;
  }
}

TEST_F(Link, DisconnectHookThatDestroysTheTransportStopsEverything) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  Inbox adv;
  zoxqmEvent e = 0;
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&e, q_, Inbox::Cb, t, "_QM.WARN.SYSTEM.QMD.DISCONNECTED", &adv));
  std::atomic<int> ran{0};
  struct Ctx {
    std::atomic<int>* ran;
  } ctx{&ran};
  zoxqmTransportHook h = nullptr;
  ASSERT_QM_OK(zoxqmTransportHook_CreateDisconnectHook(
      &h, t,
      [](zoxqmTransport tr, zoxqmMsg*, void* c) {
        zoxqmTransport_Destroy(tr);
        static_cast<Ctx*>(c)->ran->fetch_add(1);
        return ZOXQM_OK;
      },
      &ctx));
  made_.clear();
  peer_.DropAll();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));
  zoxqmQueue_TimedDispatch(q_, 0.3);
  EXPECT_EQ(adv.Count(), 0u);
  // No reconnect follows.
  EXPECT_FALSE(peer_.Wait([&] { return peer_.Connections() > 1; }, 1.0));
  EXPECT_QM_OK(zoxqmTransportHook_Destroy(h));
}

TEST_F(Link, BatchingCalls) {
  EXPECT_EQ(zoxqmTransport_SetBatchMode(ZOXQM_PROCESS_TRANSPORT, ZOXQM_TRANSPORT_TIMER_BATCH),
            ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(zoxqmTransport_Batch(ZOXQM_PROCESS_TRANSPORT), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(zoxqmTransport_FlushBatch(ZOXQM_PROCESS_TRANSPORT), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(zoxqmTransport_SetBatchMode(99999, 0), ZOXQM_INVALID_TRANSPORT);
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  // An explicit batch holds the writes back until it is closed.
  ASSERT_QM_OK(zoxqmTransport_Batch(t));
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "b.c");
  ASSERT_QM_OK(zoxqmTransport_Send(t, m));
  EXPECT_FALSE(peer_.WaitFrames("D", 1, 0.3));
  ASSERT_QM_OK(zoxqmTransport_FlushBatch(t));
  ASSERT_TRUE(peer_.WaitFrames("D", 1));
  // Timer batching cannot be undone.
  ASSERT_QM_OK(zoxqmTransport_SetBatchMode(t, ZOXQM_TRANSPORT_TIMER_BATCH));
  EXPECT_EQ(zoxqmTransport_SetBatchMode(t, ZOXQM_TRANSPORT_DEFAULT_BATCH), ZOXQM_NOT_PERMITTED);
  ASSERT_QM_OK(zoxqmTransport_Send(t, m));
  ASSERT_TRUE(peer_.WaitFrames("D", 2));
  // Without a link: 21 for the mode; batches are still accepted.
  peer_.Refuse(true);
  peer_.DropAll();
  ASSERT_TRUE(WaitFor([&] {
    return zoxqmTransport_SetBatchMode(t, ZOXQM_TRANSPORT_TIMER_BATCH) ==
           ZOXQM_DAEMON_NOT_CONNECTED;
  }));
  EXPECT_QM_OK(zoxqmTransport_Batch(t));
  EXPECT_QM_OK(zoxqmTransport_FlushBatch(t));
  zoxqmMsg_Destroy(m);
}

}  // namespace

namespace {

using namespace zoxqm::link::testing;

// Which settings reach the daemon depends on the version it reported.
TEST_F(Link, SettingsGoOnlyToDaemonsThatKnowThem) {
  struct Case {
    std::uint32_t vmaj, vmin, vupd;
    bool echoAndHide, reliability;
  };
  const Case cases[] = {{8, 0, 1, false, false},
                        {8, 0, 2, true, false},
                        {8, 1, 0, true, false},
                        {8, 4, 5, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vmaj) + "." + std::to_string(c.vmin) + "." +
                 std::to_string(c.vupd));
    peer_.Configure([&](DaemonPeer::Script& s) {
      s.vmaj = c.vmaj;
      s.vmin = c.vmin;
      s.vupd = c.vupd;
      s.ipaddr = 0x7F000001;  // "svc:" starts an engine on it
    });
    peer_.ClearFrames();
    zoxqmTransport t = 0;
    ASSERT_QM_OK(zoxqmTransport_Create(&t, "svc:", "net1", Tcp().c_str()));
    EXPECT_QM_OK(zoxqmTransport_SetEcho(t, ZOXQM_FALSE));
    EXPECT_QM_OK(zoxqmTransport_SetHidden(t, ZOXQM_TRUE));
    EXPECT_EQ(zoxqmTransport_RequestReliability(t, 0), ZOXQM_INVALID_ARG);
    EXPECT_QM_OK(zoxqmTransport_RequestReliability(t, 2.5));
    EXPECT_QM_OK(zoxqmTransport_SetDescription(t, "d1"));
    EXPECT_QM_OK(zoxqmTransport_SetHttpSpec(t, "http://h:1/"));
    EXPECT_EQ(zoxqmTransport_SetHttpSpec(t, nullptr), ZOXQM_INVALID_ARG);
    ASSERT_TRUE(peer_.WaitFrames("S", 2));  // description and HTTP: every major above 5
    // A marker behind the settings: everything before it has arrived.
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_SetSendSubject(m, "marker");
    ASSERT_QM_OK(zoxqmTransport_Send(t, m));
    zoxqmMsg_Destroy(m);
    ASSERT_TRUE(peer_.WaitFrames("D", 1));
    std::string all;
    for (auto& f : peer_.FramesOf("S")) all += f.text + "\n";
    EXPECT_NE(all.find("control=\"D\" data=\"d1\""), std::string::npos) << all;
    EXPECT_NE(all.find("control=\"H\" data=\"http://h:1/\""), std::string::npos) << all;
    EXPECT_EQ(all.find("control=\"E\" data=false") != std::string::npos, c.echoAndHide) << all;
    EXPECT_EQ(all.find("control=\"C\" data=true") != std::string::npos, c.echoAndHide) << all;
    EXPECT_EQ(all.find("control=\"R\" data=2.5") != std::string::npos, c.reliability) << all;

    const char* text = nullptr;
    EXPECT_QM_OK(zoxqmTransport_GetService(t, &text));
    EXPECT_STREQ(text, "svc:");
    EXPECT_QM_OK(zoxqmTransport_GetNetwork(t, &text));
    EXPECT_STREQ(text, "net1");
    EXPECT_QM_OK(zoxqmTransport_GetDaemon(t, &text));
    EXPECT_STREQ(text, Tcp().c_str());
    EXPECT_QM_OK(zoxqmTransport_GetDescription(t, &text));
    EXPECT_STREQ(text, "d1");
    zoxqm_u32 window = 0;
    EXPECT_QM_OK(zoxqmTransport_SetSendingWaitLimit(t, 1 << 20));
    EXPECT_QM_OK(zoxqmTransport_GetSendingWaitLimit(t, &window));
    EXPECT_EQ(window, 1u << 20);
    EXPECT_QM_OK(zoxqmTransport_SetBlockingOnExcessiveBacklog(t, ZOXQM_FALSE));
    zoxqm_ipaddr32 source = 0;
    EXPECT_QM_OK(_zoxqmTransport_GetSourceId(t, &source));
    EXPECT_EQ(source, htonl(0x7F000001));  // the reply's "ipaddr"
    char* gob = nullptr;
    EXPECT_QM_OK(_zoxqmTransport_GetGob(t, &gob));
    EXPECT_STREQ(gob, "0A00000101A");
    free(gob);
    EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  }
  const char* text = nullptr;
  EXPECT_EQ(zoxqmTransport_GetService(ZOXQM_PROCESS_TRANSPORT, &text), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(zoxqmTransport_SetDescription(ZOXQM_PROCESS_TRANSPORT, "x"), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(zoxqmTransport_SetEcho(ZOXQM_PROCESS_TRANSPORT, ZOXQM_TRUE), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(zoxqmTransport_GetSendingWaitLimit(ZOXQM_PROCESS_TRANSPORT, nullptr),
            ZOXQM_INVALID_ARG);
}

// A free TCP port on loopback (nothing listens on it afterwards).
std::uint16_t FreePort() {
  DaemonPeer p;
  if (!p.StartTcp()) return 0;
  const std::uint16_t port = p.port;
  p.Stop();
  return port;
}

// With nothing answering, a plain port tries the local socket and TCP, then
// starts "qmd" from PATH with exactly {qmd, -listen, <spec>, -no-permanent},
// waits and tries both once more; a host part or "ssl:" never starts it.
TEST_F(Link, StartsTheDaemonProgramOnlyWhenAllowed) {
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string log = dir_ + "/argv.log";
  {
    std::ofstream qmd(bin + "/qmd");
    qmd << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log
        << "'\necho --- >> '" << log << "'\n";
  }
  ASSERT_EQ(chmod((bin + "/qmd").c_str(), 0700), 0);
  const char* oldPath = getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  auto readLog = [&] {
    std::ifstream in(log);
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    return all;
  };
  const std::string port = std::to_string(FreePort());
  zoxqmTransport t = 0;
  for (const std::string& daemon : {"127.0.0.1:" + port, "ssl:" + port}) {
    SCOPED_TRACE(daemon);
    EXPECT_NE(zoxqmTransport_Create(&t, nullptr, nullptr, daemon.c_str()), ZOXQM_OK);
  }
  EXPECT_EQ(readLog(), "");
  const auto t0 = Clock::now();
  EXPECT_EQ(zoxqmTransport_Create(&t, nullptr, nullptr, port.c_str()), ZOXQM_DAEMON_NOT_CONNECTED);
  EXPECT_GE(Since(t0), 3.5);
  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(WaitFor([&] { return readLog().find("---") != std::string::npos; }));
  EXPECT_EQ(readLog(), bin + "/qmd\n-listen\n" + port + "\n-no-permanent\n---\n");
}

struct Ticks {
  std::atomic<int> n{0};
  static void Cb(zoxqmEvent, zoxqmMsg, void* c) { static_cast<Ticks*>(c)->n++; }
};

// While a reconnect attempt waits on a stalled daemon, the process's
// timers keep firing, and destroying the transport ends the attempt.
TEST_F(Link, TimersKeepFiringWhileAReconnectWaits) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q_));
  Ticks ticks;
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q_, Ticks::Cb, 0.025, &ticks));
  peer_.Configure([](DaemonPeer::Script& s) { s.stallBeforeReply = true; });
  peer_.DropAll();
  ASSERT_TRUE(peer_.Wait([&] { return peer_.Connections() == 2; }));
  ASSERT_TRUE(peer_.WaitFrames("I", 3));  // the reconnect's init, unanswered
  const int before = ticks.n.load();
  const auto t0 = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return ticks.n.load() >= before + 40; }, 20));
  EXPECT_LT(Since(t0), 20.0);
  const auto t1 = Clock::now();
  ASSERT_QM_OK(zoxqmTransport_Destroy(t));
  made_.clear();
  EXPECT_LT(Since(t1), 10.0);
  zoxqmEvent_Destroy(timer);
  zoxqmDispatcher_Destroy(d);
}

}  // namespace

namespace {

using namespace zoxqm::link::testing;

// A service that asks for direct inbox traffic from a daemon on this host
// starts the transport's point-to-point engine on the daemon's address:
// the session carries its port ("P" and four hex digits), the daemon gets
// the service up to its ':'.
TEST_F(Link, PeeringPartOfTheServiceStartsTheEngine) {
  peer_.Configure([](DaemonPeer::Script& s) { s.ipaddr = 0x7F000001; });
  struct Case {
    const char* service;
    zoxqm_status status;
    const char* local;  // the inbox prefix's start with a daemon on this host
  };
  const Case cases[] = {{"7500", ZOXQM_OK, "_INBOX.7F000001.0A00000101A."},
                        {"7500:", ZOXQM_OK, "_INBOX.7F000001.P"},
                        {":", ZOXQM_OK, "_INBOX.7F000001.P"},
                        {"7500:7500", ZOXQM_NOT_PERMITTED, ""},
                        {"7500:no-such-udp-service-zz", ZOXQM_SERVICE_NOT_FOUND, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    peer_.ClearFrames();
    zoxqmTransport t = 0;
    EXPECT_EQ(zoxqmTransport_Create(&t, c.service, nullptr, Tcp().c_str()), c.status);
    if (c.status != ZOXQM_OK) continue;
    EXPECT_EQ(InboxPrefix(t).rfind(c.local, 0), 0u) << InboxPrefix(t);
    const auto inits = peer_.FramesOf("I");
    ASSERT_FALSE(inits.empty());
    const std::string service(c.service);
    EXPECT_NE(inits[0].text.find("service=\"" + service.substr(0, service.find(':')) + "\""),
              std::string::npos)
        << inits[0].text;
    EXPECT_QM_OK(zoxqmTransport_Destroy(t));
  }
  // A port taken by another socket is refused, never replaced.
  zoxqmTransport first = 0, second = 0;
  ASSERT_QM_OK(zoxqmTransport_Create(&first, "7500:", nullptr, Tcp().c_str()));
  const std::string prefix = InboxPrefix(first);
  const std::string port = std::to_string(std::stoul(prefix.substr(17, 4), nullptr, 16));
  EXPECT_EQ(zoxqmTransport_Create(&second, ("7500:" + port).c_str(), nullptr, Tcp().c_str()),
            ZOXQM_PORT_BUSY);
  EXPECT_QM_OK(zoxqmTransport_Destroy(first));
}

zoxqm_status Refuse(_zoxqmTcpSocket, const char* daemon) {
  return daemon != nullptr && strncmp(daemon, "tcp:", 4) == 0 ? ZOXQM_NOT_PERMITTED : ZOXQM_OK;
}

// The validation callback runs after connect and before any record moves.
TEST_F(Link, ValidationCallbackRefusesBeforeAnyRecord) {
  _zoxqmLink_SetValidateCallback(Refuse);
  zoxqmTransport t = 0;
  EXPECT_EQ(zoxqmTransport_Create(&t, nullptr, nullptr, Tcp().c_str()), ZOXQM_NOT_PERMITTED);
  _zoxqmLink_SetValidateCallback(nullptr);
  ASSERT_TRUE(peer_.Wait([&] { return peer_.Accepted() == 1; }));
  EXPECT_TRUE(peer_.ClientFlags().empty());
  ASSERT_QM_OK(Create(&t, Tcp()));
}

}  // namespace
