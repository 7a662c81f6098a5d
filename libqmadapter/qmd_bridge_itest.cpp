// ctest-labels: integration concurrency
// ctest-timeout: 300
// qmd-bridge from the build against the stand-in VTQ realm: start-up and
// its failures, daemon messages published to every endpoint of their
// service with their fields converted, VTQ messages delivered to local
// clients under assembled subjects, request/reply across both sides, and
// the stop with a full queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_page.hpp"
#include "bridge_test_kit.hpp"
#include "child_process.hpp"
#include "qmd_fixture.hpp"
#include "vtq_realm_fixture.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using namespace qmtest::bridge;

TEST_F(QmdBridgeTest, StartFailuresStopTheDaemonWithTheirReason) {
  const std::string good = config(R"([{"port": "7600", "endpoints": ["q1"]}])");
  const std::string unreachable = dir_ / "unreachable.json";
  std::ofstream(unreachable) << R"({"realm": {"url": "vtq+unix://)" << (dir_ / "none.sock")
                             << R"(", "applicationName": "x"}})";
  chmod(unreachable.c_str(), 0644);
  const std::string noRealm = dir_ / "norealm.json";
  std::ofstream(noRealm) << R"({"url": ")" << realm_.url() << R"(", "applicationName": "x"})";
  chmod(noRealm.c_str(), 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in the log or on standard error
  } cases[] = {
      {"no -config", {}, {"Valid -config option must be specified.", "startup aborted: "}},
      {"-default-address without an address",
       {"-config", good, "-default-address"},
       {"'-default-address' requires an IP Address argument."}},
      {"-default-address not an address",
       {"-config", good, "-default-address", "host.example"},
       {"'-default-address' requires an IP Address argument."}},
      {"unreachable realm",
       {"-config", unreachable},
       {"Realm server not found at vtq+unix://", "Cannot start VTQ adapter.", "startup aborted: "}},
      {"no realm",
       {"-config", noRealm},
       {"Invalid adapter configuration file: [realm] not defined.", "Cannot start VTQ adapter."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::QmdDaemon daemon(qmtest::QmdDaemon::Settings{c.args, {}});
    EXPECT_FALSE(daemon.start(60));
    const int status = daemon.stop(SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = daemon.log() + daemon.errorOutput();
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(QmdBridgeTest, ConfiguredSubjectsReachEveryEndpointOfTheirService) {
  const int service = qmtest::freeUdpPort();
  const int halfService = qmtest::freeUdpPort();
  const int deafService = qmtest::freeUdpPort();
  const std::string s = std::to_string(service);
  const std::string path = config(
      R"([{"port": ")" + s +
      R"(", "endpoints": ["q1", "q2"], "fromQM": [)"
      R"({"subjectName": "prices.*.*", "formatName": "Quote", "parseSubject": [{"sym": 3}]},)"
      R"({"subjectName": "prices.eu.EXACT", "formatName": "Types", "parseSubject": [{"sym": 3}]},)"
      R"({"subjectName": "types.>", "formatName": "Types", "parseSubject": [{"sym": 2}]},)"
      R"({"subjectName": "strict.>", "formatName": "Types", "parseSubject": [{"sym": 2}],)"
      R"( "discardMessages": true},)"
      R"({"subjectName": "short.*", "formatName": "Types", "parseSubject": [{"sym": 3}],)"
      R"( "discardMessages": true}]},)"
      R"({"port": ")" +
      std::to_string(halfService) +
      R"(", "endpoints": ["q1", "noSend"], "fromQM": [)"
      R"({"subjectName": "half.*", "formatName": "Quote", "parseSubject": [{"sym": 2}]}]},)"
      R"({"port": ")" +
      std::to_string(deafService) + R"(", "endpoints": ["noRecv"]}])");
  qmtest::QmdDaemon daemon({"-config", path, "-default-address", "127.0.0.1"});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  for (const std::string& line :
       {"Realm URL: " + realm_.url(), std::string("Application Name: qmd-bridge test"),
        "Realm connection established to " + realm_.url() + ".",
        "Adding [fromQM] endpoint 'q1' for service '" + s + "'",
        "Adding [fromQM] endpoint 'q2' for service '" + s + "'", std::string("Adapter started."),
        std::string("Using address 127.0.0.1 as the default interface")})
    EXPECT_NE(daemon.log().find(line), std::string::npos) << line;
  EXPECT_EQ(daemon.log().find("s3cret"), std::string::npos);

  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.command("sub q1", "subscribed q1"));
  ASSERT_TRUE(peer.command("sub q2", "subscribed q2"));
  Client client(daemon.port(), service);
  ASSERT_TRUE(client.ok());
  // The peer's two and the bridge's two, taken by the realm.
  ASSERT_TRUE(realmHasSubscribers(4));

  // Not configured: never published, never logged. The next message
  // comes after it on the same thread, so its arrival shows this one
  // was passed over.
  ASSERT_TRUE(client.send("other.eu.ACME", [](zoxqmMsg m) { zoxqmMsg_AddF64Ex(m, "px", 1, 0); }));
  ASSERT_TRUE(client.send("prices.eu.ACME", [](zoxqmMsg m) {
    zoxqmMsg_AddF64Ex(m, "px", 12.5, 0);
    zoxqmMsg_AddI32Ex(m, "qty", 300, 0);
  }));
  // Once on each endpoint of the service.
  const std::string quote = "Quote px=12.5 qty=300 sym=ACME";
  std::vector<std::string> got = {peer.waitFor("msg "), peer.waitFor("msg ")};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"msg q1 " + quote, "msg q2 " + quote}));

  // The field conversions, one row per daemon type set; "odd" (a kind
  // without a daemon counterpart) and fields that cannot be converted
  // stay unset, and a discarding entry sends nothing then.
  struct Row {
    const char* name;
    std::string subject;
    std::function<void(zoxqmMsg)> fill;
    std::string want;  // "" : nothing arrives
  } rows[] = {
      {"exact entry wins over the wildcard", "prices.eu.EXACT",
       [](zoxqmMsg m) { zoxqmMsg_AddI64Ex(m, "l", -5, 0); }, "Types l=-5 sym=EXACT"},
      {"small types widened", "types.A",
       [](zoxqmMsg m) {
         const zoxqm_i16 i16[] = {-1, 2};
         const zoxqm_f32 f32[] = {0.5f, 1.5f};
         const char* strings[] = {"x", "yz"};
         zoxqmMsgDateTime dt = {};
         dt.sec = 1700000000;
         dt.nsec = 42000;  // the wire keeps microseconds
         zoxqmMsg_AddI8Ex(m, "l", -8, 0);
         zoxqmMsg_AddF32Ex(m, "d", 0.25f, 0);
         zoxqmMsg_AddStringEx(m, "s", "text", 0);
         zoxqmMsg_AddOpaqueEx(m, "o", "\x01\xff", 2, 0);
         zoxqmMsg_AddDateTimeEx(m, "t", &dt, 0);
         zoxqmMsg_AddI16ArrayEx(m, "la", i16, 2, 0);
         zoxqmMsg_AddF32ArrayEx(m, "da", f32, 2, 0);
         zoxqmMsg_AddStringArrayEx(m, "sa", strings, 2, 0);
         zoxqmMsg_AddI32Ex(m, "odd", 1, 0);
       },
       "Types l=-8 d=0.25 s=text o=01ff t=1700000000.42000 la=[-1,2] da=[0.5,1.5] sa=[x,yz] sym=A"},
      {"wide types as they are", "types.B",
       [](zoxqmMsg m) {
         const zoxqm_i64 i64[] = {-9000000000LL};
         const zoxqm_f64 f64[] = {2.25};
         const zoxqm_u32 u32[] = {4000000000u};
         zoxqmMsg_AddU32Ex(m, "l", 4000000000u, 0);
         zoxqmMsg_AddF64Ex(m, "d", 1e300, 0);
         zoxqmMsg_AddI64ArrayEx(m, "la", i64, 1, 0);
         zoxqmMsg_AddF64ArrayEx(m, "da", f64, 1, 0);
         (void)u32;
       },
       "Types l=4000000000 d=1e+300 la=[-9000000000] da=[2.25] sym=B"},
      {"U32 array widened", "types.C",
       [](zoxqmMsg m) {
         const zoxqm_u32 u32[] = {4000000000u, 1};
         zoxqmMsg_AddU32ArrayEx(m, "la", u32, 2, 0);
       },
       "Types la=[4000000000,1] sym=C"},
      {"U64, BOOL and a nested message fail their fields", "types.D",
       [](zoxqmMsg m) {
         zoxqmMsg_AddU64Ex(m, "l", 1, 0);
         zoxqmMsg_AddBoolEx(m, "d", ZOXQM_TRUE, 0);
         zoxqmMsg inner = nullptr;
         zoxqmMsg_Create(&inner);
         zoxqmMsg_AddMsgEx(m, "s", inner, 0);
         zoxqmMsg_Destroy(inner);
       },
       "Types sym=D"},
      {"discarding entry with a failed field", "strict.E",
       [](zoxqmMsg m) { zoxqmMsg_AddU64Ex(m, "l", 1, 0); }, ""},
      {"discarding entry, every field fine", "strict.F",
       [](zoxqmMsg m) {
         zoxqmMsg_AddI64Ex(m, "l", 1, 0);
         zoxqmMsg_AddF64Ex(m, "d", 1, 0);
         zoxqmMsg_AddStringEx(m, "s", "s", 0);
         zoxqmMsg_AddOpaqueEx(m, "o", "o", 1, 0);
         zoxqmMsgDateTime dt = {};
         zoxqmMsg_AddDateTimeEx(m, "t", &dt, 0);
         const zoxqm_i64 l[] = {1};
         const zoxqm_f64 d[] = {1};
         const char* texts[] = {"s"};
         zoxqmMsg_AddI64ArrayEx(m, "la", l, 1, 0);
         zoxqmMsg_AddF64ArrayEx(m, "da", d, 1, 0);
         zoxqmMsg_AddStringArrayEx(m, "sa", texts, 1, 0);
         zoxqmMsg_AddOpaqueEx(m, "odd", "z", 1, 0);
       },
       ""},
      {"token position past the subject's end", "short.G",
       [](zoxqmMsg m) { zoxqmMsg_AddI64Ex(m, "l", 1, 0); }, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(client.send(r.subject, r.fill));
  }
  // A marker after the rows: whatever has not arrived before it never will.
  ASSERT_TRUE(client.send("prices.eu.END", [](zoxqmMsg m) { zoxqmMsg_AddF64Ex(m, "px", 1, 0); }));
  std::vector<std::string> q1;
  for (std::string line = peer.waitFor("msg q"); !line.empty(); line = peer.waitFor("msg q")) {
    if (line.rfind("msg q1 ", 0) == 0) q1.push_back(line.substr(7));
    if (line == "msg q2 Quote px=1 sym=END" && !q1.empty() && q1.back() == "Quote px=1 sym=END")
      break;
    if (q1.size() > 20) break;
  }
  std::vector<std::string> want;
  for (const Row& r : rows)
    if (!r.want.empty()) want.push_back(r.want);
  want.push_back("Quote px=1 sym=END");
  EXPECT_EQ(q1, want);
  EXPECT_EQ(qmtest::countOf(daemon.log(), "Failed to publish VTQ message."), 3u) << daemon.log();

  // An endpoint that cannot send: logged, and the others still publish.
  Client half(daemon.port(), halfService);
  ASSERT_TRUE(half.ok());
  ASSERT_TRUE(half.send("half.XY", [](zoxqmMsg m) { zoxqmMsg_AddF64Ex(m, "px", 2, 0); }));
  EXPECT_EQ(peer.waitFor("msg "), "msg q1 Quote px=2 sym=XY");
  EXPECT_TRUE(daemon.waitForLog("Failed to publish VTQ message: No VTQ publisher for service " +
                                std::to_string(halfService) + "."));
  EXPECT_NE(daemon.log().find("Failed to create VTQ publisher/subscriber on endpoint noSend for "
                              "service " +
                              std::to_string(halfService) +
                              ". Please verify that sending is enabled on endpoint."),
            std::string::npos);
  // An endpoint that cannot receive: the service comes without it.
  Client deaf(daemon.port(), deafService);
  ASSERT_TRUE(deaf.ok());
  EXPECT_TRUE(daemon.waitForLog(
      "Failed to create VTQ publisher/subscriber on endpoint 'noRecv' "
      "for service " +
      std::to_string(deafService) + ".Please verify that receiving is enabled on endpoint."));
  // A client's reply to a VTQ request goes to the bridge alone.
  ASSERT_TRUE(client.send("_INBOX.F.1:2", nullptr));
  EXPECT_TRUE(daemon.waitForLog("Failed to publish VTQ reply message."));
}

TEST_F(QmdBridgeTest, AStalledRealmFillsTheQueueAndTheStopStillEndsBothThreads) {
  const int service = qmtest::freeUdpPort();
  const std::string path = config(R"([{"port": ")" + std::to_string(service) +
                                  R"(", "endpoints": ["q1"], "fromQM": [)"
                                  R"({"subjectName": "load.*", "formatName": "Quote",)"
                                  R"( "parseSubject": [{"sym": 2}]}]}])");
  qmtest::QmdDaemon daemon({"-config", path});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.command("sub q1", "subscribed q1"));
  Client client(daemon.port(), service);
  ASSERT_TRUE(client.ok());
  // Stalled: the bridge's writes block, its 1024 records fill up.
  realm_.signal(SIGSTOP);
  const std::string pad(1000, 'p');
  for (int i = 0; i < 20000 && daemon.log().find("VTQ publish queue full: ") == std::string::npos;
       ++i)
    ASSERT_TRUE(
        client.send("load.X", [&](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "pad", pad.c_str(), 0); }));
  EXPECT_TRUE(daemon.waitForLog("VTQ publish queue full: "));
  realm_.signal(SIGCONT);
  // Records come back as the realm takes them: once the queue has drained,
  // a later message is queued and reaches VTQ again.
  bool through = false;
  for (int i = 0; i < 120 && !through; ++i) {
    ASSERT_TRUE(client.send("load.Z"));
    through = !peer.waitFor("msg q1 Quote sym=Z", 1).empty();
  }
  EXPECT_TRUE(through) << daemon.log();
  // A stop with a long queue behind the bridge: both threads end, and the
  // daemon exits in order.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(client.send("load.Y"));
  const int status = daemon.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.log();
  EXPECT_NE(daemon.log().find("VTQ Thread Stopped."), std::string::npos);
  EXPECT_NE(daemon.log().find("Exiting VTQ dispatch thread."), std::string::npos);
}

TEST_F(QmdBridgeTest, VtqMessagesReachLocalClientsUnderAssembledSubjects) {
  const int service = qmtest::freeUdpPort();
  qmtest::QmdDaemon daemon({"-config", config(bothWays(service))});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Probe listener(daemon.port(), service);
  ASSERT_TRUE(listener.ready());
  ASSERT_TRUE(listener.command("listen XETR.> loud", "listening XETR.>"));
  ASSERT_TRUE(listener.command("listen T loud", "listening T"));
  ASSERT_TRUE(listener.command("listen ORD.> loud", "listening ORD.>"));
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.command("sub q1", "subscribed q1"));
  // The bridge's q1 and q2 and the peer's q1, taken by the realm.
  ASSERT_TRUE(realmHasSubscribers(3));

  // The main path: venue and sym make the subject; px comes as F64.
  ASSERT_TRUE(peer.command("pub q1 Trade venue=XETR sym=ACME px=12.5", "published"));
  std::string got = listener.waitFor("msg XETR.");
  EXPECT_EQ(got.rfind("msg XETR.ACME ", 0), 0u) << got;
  EXPECT_NE(got.find("12.5"), std::string::npos) << got;
  EXPECT_NE(got.find("ACME"), std::string::npos) << got;

  // Values that cannot be one literal token of a daemon subject, and a
  // format not bridged: each dropped with its line, none delivered. A
  // marker behind them shows that nothing of them came before it.
  const std::string t127(127, 'k'), t128(128, 'k');
  struct Row {
    std::string words;
    std::string line;  // "" : dropped without a line
  } rows[] = {
      {"venue= sym=A", "VTQ string field 'venue' is not a valid subject token."},
      {"venue=a.b sym=A", "VTQ string field 'venue' is not a valid subject token."},
      {"venue=* sym=A", "VTQ string field 'venue' is not a valid subject token."},
      {"venue=XETR sym=>", "VTQ string field 'sym' is not a valid subject token."},
      {"venue=_QM sym=ERROR", "VTQ string field 'venue' is not a valid subject token."},
      {"venue=_INBOX sym=x", "VTQ string field 'venue' is not a valid subject token."},
      {"venue=a\tb sym=A", "VTQ string field 'venue' is not a valid subject token."},
      {"venue=XETR sym=" + t128, "VTQ string field 'sym' too long to be a subject token."},
      {"venue=XETR", "VTQ string field 'sym' missing."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.words);
    const size_t before = qmtest::countOf(daemon.log(), r.line);
    ASSERT_TRUE(peer.command("pub q1 Trade " + r.words, "published"));
    for (int i = 0; i < 6000 && qmtest::countOf(daemon.log(), r.line) == before; ++i)
      usleep(10000);  // until the line shows
    EXPECT_EQ(qmtest::countOf(daemon.log(), r.line), before + 1) << daemon.log();
  }
  ASSERT_TRUE(peer.command("pub q1 Quote sym=notbridged px=1", "published"));
  ASSERT_TRUE(peer.command("pub q1 Trade venue=XETR sym=" + t127 + " px=2", "published"));
  got = listener.waitFor("msg ");
  EXPECT_EQ(got.rfind("msg XETR." + t127 + " ", 0), 0u) << got;

  // Kinds: each to its daemon type; kind 7 has no counterpart and is
  // skipped (the entry does not discard).
  ASSERT_TRUE(peer.command("pub q1 Types s=T l=-5 d=0.5 o=ab la=1,2 da=1.5 sa=x,y t=17 odd=zz",
                           "published"));
  got = listener.waitFor("msg T ");
  for (const char* part : {"-5", "0.5", "1.5", "x", "17"})
    EXPECT_NE(got.find(part), std::string::npos) << part << " in " << got;
  EXPECT_TRUE(daemon.waitForLog(
      "Unable to convert VTQ field with name 'odd' to QM field. Skipping VTQ field."));
  // Empty arrays have no daemon form: they are left out, and the message
  // with the rest of its fields still comes.
  ASSERT_TRUE(peer.command("pub q1 Types s=T l=44 la= da= sa=", "published"));
  got = listener.waitFor("msg T ");
  EXPECT_NE(got.find("44"), std::string::npos) << got;

  // From the bridge and on a subject of "fromQM": never published back to
  // VTQ. A client's own message on it afterwards is, and is the first the
  // peer sees.
  Client client(daemon.port(), service);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send("XETR.END", [](zoxqmMsg m) { zoxqmMsg_AddF64Ex(m, "px", 3, 0); }));
  EXPECT_EQ(peer.waitFor("msg "), "msg q1 Quote px=3 sym=END");
  // Runs of two endpoints in one batch keep each endpoint's order.
  Peer other(realm_.url());
  ASSERT_TRUE(other.ready());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(other.command("pub q" + std::to_string(1 + i % 2) + " Trade venue=ORD sym=n" +
                                  std::to_string(i) + " px=1",
                              "published"));
  std::vector<std::string> order;
  while (order.size() < 20) {
    got = listener.waitFor("msg ORD.");
    if (got.empty()) break;
    order.push_back(got.substr(8, got.find(' ', 8) - 8));
  }
  ASSERT_EQ(order.size(), 20u);
  for (int e = 0; e < 2; ++e) {
    int last = -1;
    for (const std::string& n : order) {
      const int i = std::stoi(n.substr(1));
      if (i % 2 != e) continue;
      EXPECT_GT(i, last) << "endpoint q" << e + 1;
      last = i;
    }
  }
}

TEST_F(QmdBridgeTest, RequestsAreAnsweredAcrossBothSides) {
  const int service = qmtest::freeUdpPort();
  qmtest::QmdDaemon daemon({"-config", config(bothWays(service))});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Probe server(daemon.port(), service);
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.command("serve XETR.ACME loud", "serving XETR.ACME"));
  // The bridge's q1 and q2 subscribers made with the service, taken by
  // the realm: a request before that would reach nobody.
  ASSERT_TRUE(realmHasSubscribers(2));
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());

  // A VTQ request: the client serving its subject sees the reply subject
  // "_INBOX.F.<inbox>", and its answer comes back to the VTQ inbox in the
  // reply format (its "n" is no Quote field, so it comes without fields).
  // The reply may come before the peer says "requested".
  std::vector<std::string> replies;
  ASSERT_FALSE(peer.exchange("request q1 Trade r venue=XETR sym=ACME px=1", "requested",
                             "msg inbox ", &replies)
                   .empty());
  const std::string request = server.waitFor("request XETR.ACME ");
  EXPECT_EQ(request.rfind("request XETR.ACME _INBOX.F.", 0), 0u) << request;
  if (replies.empty()) replies.push_back(peer.waitFor("msg inbox "));
  EXPECT_EQ(replies, std::vector<std::string>{"msg inbox Quote"});
}

// VTQ inboxes become reply subjects without collisions: a short one that
// is a token is the subject's last token, and any other (longer than 127
// characters, or holding '.') a key of its own, so inboxes that share a
// long prefix still get their own replies. Replies that cannot go to VTQ
// are logged, and a reply between the daemon's own clients is not VTQ's.
TEST_F(QmdBridgeTest, RepliesFindTheirOwnInboxAndFailuresAreLogged) {
  const int service = qmtest::freeUdpPort();
  const std::string path = config(
      R"([{"port": ")" + std::to_string(service) +
      R"(", "endpoints": ["q1"]}], "fromVTQ": [)"
      R"({"formatName": "Trade", "assembleSubject": ["venue", "sym"], "replyFieldName": "r",)"
      R"( "expectReplyFormatName": "Quote"},)"
      R"({"formatName": "Req", "assembleSubject": ["sym"], "replyFieldName": "r",)"
      R"( "expectReplyFormatName": "Req"}])");
  qmtest::QmdDaemon daemon({"-config", path});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Probe server(daemon.port(), service);
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.command("serve XETR.ACME loud", "serving XETR.ACME"));
  ASSERT_TRUE(server.command("serve NOREPLY loud", "serving NOREPLY"));
  ASSERT_TRUE(realmHasSubscribers(1));  // the bridge's q1
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());

  struct Row {
    const char* name;
    std::string prefix;
    size_t length;
    bool keyed;  // a "K<16 hex>" key rather than the inbox text
  } rows[] = {
      {"127 characters: the text itself", "p", 127, false},
      {"200 characters", "p", 200, true},
      {"200 characters sharing 190 with the last", "p", 200, true},
      {"128 characters sharing 123 with the first", "p", 128, true},
      {"holding '.'", "a.b", 40, true},
  };
  std::vector<std::string> inboxes, subjects, got;
  // The peer's answer to `command`; replies that come first (to earlier
  // requests, or to this one before the peer says "requested") are kept.
  auto answer = [&](const std::string& command, const std::string& wanted) {
    return peer.exchange(command, wanted, "msg ", &got);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(answer("prefix " + r.prefix + " " + std::to_string(r.length), "prefixed").empty());
    const std::string requested =
        answer("request q1 Trade r venue=XETR sym=ACME px=1", "requested ");
    ASSERT_FALSE(requested.empty());
    const std::string inbox = requested.substr(10);
    EXPECT_EQ(inbox.size(), r.length);
    const std::string request = server.waitFor("request XETR.ACME ");
    ASSERT_FALSE(request.empty()) << requested << "\n" << daemon.log();
    const std::string subject = request.substr(18);
    if (r.keyed) {
      EXPECT_EQ(subject.size(), std::string("_INBOX.F.K").size() + 16) << subject;
      EXPECT_EQ(subject.rfind("_INBOX.F.K", 0), 0u) << subject;
    } else {
      EXPECT_EQ(subject, "_INBOX.F." + inbox);
    }
    inboxes.push_back(inbox);
    subjects.push_back(subject);
  }
  // Every reply subject is its own, and every inbox gets its reply once.
  EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), subjects.size());
  std::vector<std::string> want;
  for (const std::string& inbox : inboxes) want.push_back("msg inbox:" + inbox + " Quote");
  while (got.size() < inboxes.size()) {
    got.push_back(peer.waitFor("msg "));
    if (got.back().empty()) break;
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // The reply format has an inbox field, but the client's reply has no
  // reply subject to put there: logged, nothing sent.
  got.clear();
  ASSERT_FALSE(answer("prefix", "prefixed").empty());
  const std::string kReplyFailed = "Failed to publish VTQ reply message.";
  const size_t before = qmtest::countOf(daemon.log(), kReplyFailed);
  ASSERT_FALSE(answer("request q1 Req r sym=NOREPLY", "requested").empty());
  EXPECT_EQ(server.waitFor("request NOREPLY ").rfind("request NOREPLY _INBOX.F.", 0), 0u);
  EXPECT_TRUE(
      qmtest::waitUntil([&] { return qmtest::countOf(daemon.log(), kReplyFailed) == before + 1; }));
  // A reply subject of the right form without a kit: logged. A reply
  // between two clients of the daemon (no "_INBOX.F"): not the bridge's,
  // and no line.
  Client client(daemon.port(), service);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send("_INBOX.F.Knone", nullptr));
  EXPECT_TRUE(
      qmtest::waitUntil([&] { return qmtest::countOf(daemon.log(), kReplyFailed) == before + 2; }));
  zoxqmMsg reply = nullptr;
  ASSERT_EQ(client.request("XETR.ACME", 60, &reply), ZOXQM_OK);
  (void)zoxqmMsg_Destroy(reply);
  // The marker: a VTQ request answered after both. Its reply (which may
  // come before the peer says "requested") is the only message the peer
  // sees, and no other line was logged.
  ASSERT_FALSE(answer("request q1 Trade r venue=XETR sym=ACME px=2", "requested").empty());
  if (got.empty()) got.push_back(peer.waitFor("msg "));
  EXPECT_EQ(got, std::vector<std::string>{"msg inbox Quote"});
  EXPECT_EQ(qmtest::countOf(daemon.log(), kReplyFailed), before + 2) << daemon.log();
}

// Each VTQ inbox has one reply subject of its own, whatever its text: an
// ordinary token is the subject's last token; a text with '.', a long one,
// and one that is itself shaped like the key another inbox was given each
// get a key, and the same inbox asking again keeps its key. Replies sent
// once every request is known reach their own inbox and no other: a
// key-shaped text landing on another inbox's key would take its replies.
TEST_F(QmdBridgeTest, EveryVtqInboxKeepsAReplySubjectOfItsOwn) {
  const int service = qmtest::freeUdpPort();
  qmtest::QmdDaemon daemon({"-config", config(bothWays(service))});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Probe server(daemon.port(), service);
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.command("serve XETR.ACME loud", "serving XETR.ACME"));
  // The bridge's q1 and q2 subscribers made with the service, taken by
  // the realm: a request before that would reach nobody.
  ASSERT_TRUE(realmHasSubscribers(2));
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());

  enum Form { kText, kKey };
  struct Row {
    const char* name;
    std::string setup;  // the peer command that shapes the next inbox
    Form form;
  } rows[] = {
      {"ordinary token", "name plain-inbox_1", kText},
      {"holding '.'", "name a.b.c", kKey},
      // Its text is set below to the key the row before it got.
      {"shaped like the key of another inbox", "", kKey},
      {"200 characters", "prefix p 200", kKey},
      {"the same 200-character inbox again", "again", kKey},
      // Texts past the 1023 characters the bridge reads whole: their heads
      // are alike, so each request takes a key of its own.
      {"1100 characters", "prefix p 1100", kKey},
      {"1100 characters, the first 1023 as the row before", "prefix p 1100", kKey},
  };
  std::vector<std::string> got;  // replies that come meanwhile are kept
  auto answer = [&](const std::string& command, const std::string& wanted) {
    return peer.exchange(command, wanted, "msg ", &got);
  };
  const std::string ask = " q1 Trade r venue=XETR sym=ACME px=1";
  std::vector<std::string> inboxes, subjects;
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.setup.empty()) r.setup = "name " + subjects.back().substr(strlen("_INBOX.F."));
    if (r.setup != "again") {
      ASSERT_FALSE(answer(r.setup, r.setup.rfind("name", 0) == 0 ? "named" : "prefixed").empty());
    }
    const std::string requested =
        answer((r.setup == "again" ? "again" : "request") + ask, "requested ");
    ASSERT_FALSE(requested.empty());
    const std::string inbox = requested.substr(strlen("requested "));
    const std::string request = server.waitFor("request XETR.ACME ");
    ASSERT_FALSE(request.empty()) << requested << "\n" << daemon.log();
    const std::string subject = request.substr(strlen("request XETR.ACME "));
    if (r.form == kText) {
      EXPECT_EQ(subject, "_INBOX.F." + inbox);
    } else {
      EXPECT_EQ(subject.size(), strlen("_INBOX.F.K") + 16) << subject;
      EXPECT_EQ(subject.rfind("_INBOX.F.K", 0), 0u) << subject;
    }
    // The same inbox, the same subject; another inbox, another subject.
    for (size_t i = 0; i < inboxes.size(); ++i)
      EXPECT_EQ(inboxes[i] == inbox, subjects[i] == subject)
          << "row " << i << " " << subjects[i].substr(0, 40) << " and " << subject.substr(0, 40);
    inboxes.push_back(inbox);
    subjects.push_back(subject);
  }
  ASSERT_EQ(inboxes[2], subjects[1].substr(strlen("_INBOX.F.")));
  ASSERT_EQ(inboxes[4], inboxes[3]);
  ASSERT_NE(inboxes[5], inboxes[6]);
  ASSERT_EQ(inboxes[5].substr(0, 1023), inboxes[6].substr(0, 1023));

  // Every request was answered at once by the server; now one more reply
  // to each reply subject, marked with its row, from a client of the
  // daemon. Each inbox gets its server's replies and the marked ones of its
  // own subjects.
  Client client(daemon.port(), service);
  ASSERT_TRUE(client.ok());
  std::vector<std::string> want;
  for (size_t i = 0; i < subjects.size(); ++i) {
    const std::string mark = "r" + std::to_string(i);
    ASSERT_TRUE(client.send(subjects[i],
                            [&](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "sym", mark.c_str(), 0); }));
    want.push_back("msg inbox:" + inboxes[i] + " Quote");
    want.push_back("msg inbox:" + inboxes[i] + " Quote sym=" + mark);
  }
  while (got.size() < want.size()) {
    got.push_back(peer.waitFor("msg "));
    if (got.back().empty()) break;
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(daemon.log().find("Failed to publish VTQ reply message."), std::string::npos)
      << daemon.log();
}

// The client's side of it: the VTQ program gets the request with an inbox
// in its reply field, and its answer, converted, is what SendRequest
// returns. The reply never goes to the client's subscribers.
TEST_F(QmdBridgeTest, AClientRequestIsAnsweredFromVtq) {
  const int service = qmtest::freeUdpPort();
  qmtest::QmdDaemon daemon({"-config", config(bothWays(service))});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.command("sub q1", "subscribed q1"));
  Probe listener(daemon.port(), service);
  ASSERT_TRUE(listener.ready());
  ASSERT_TRUE(listener.command("listen > loud", "listening >"));
  ASSERT_TRUE(realmHasSubscribers(3));  // the peer's q1, the bridge's q1 and q2
  Client asker(daemon.port(), service);
  ASSERT_TRUE(asker.ok());
  zoxqmMsg reply = nullptr;
  zoxqm_status status = ZOXQM_OK;
  std::thread ask([&] { status = asker.request("ask.X", 60, &reply); });
  const std::string asked = peer.waitFor("msg q1 Req");
  EXPECT_EQ(asked.rfind("msg q1 Req sym=X r=", 0), 0u) << asked;
  if (!asked.empty()) {
    EXPECT_TRUE(peer.command("reply q1 Quote sym=X px=9", "replied"));
  }
  ask.join();
  ASSERT_EQ(status, ZOXQM_OK) << daemon.log();
  ASSERT_NE(reply, nullptr);
  zoxqm_f64 px = 0;
  const char* sym = nullptr;
  EXPECT_EQ(zoxqmMsg_GetF64Ex(reply, "px", &px, 0), ZOXQM_OK);
  EXPECT_EQ(px, 9);
  EXPECT_EQ(zoxqmMsg_GetStringEx(reply, "sym", &sym, 0), ZOXQM_OK);
  EXPECT_STREQ(sym, "X");
  (void)zoxqmMsg_Destroy(reply);
  // The listener on ">" saw the request on ask.X but not the reply, which
  // came under the same "sym" (its assembled subject would be "X").
  ASSERT_TRUE(asker.send("X.after"));
  const std::string next = listener.waitFor("msg X");
  EXPECT_EQ(next.rfind("msg X.after", 0), 0u) << next;
}

// The page "json": the daemon's visible client sessions as one JSON
// member, for "connection_count" in any case; anything else is the
// administration's Server Error.
TEST_F(QmdBridgeTest, JsonPageCountsTheVisibleClients) {
  const int service = qmtest::freeUdpPort();
  qmtest::QmdDaemon daemon({"-config", config(bothWays(service))});
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const int http = daemon.httpPort();
  ASSERT_GT(http, 0) << daemon.log();
  Probe a(daemon.port(), service), b(daemon.port(), service), c(daemon.port(), service);
  Probe hidden(daemon.port(), service);
  ASSERT_TRUE(a.ready() && b.ready() && c.ready() && hidden.ready());
  ASSERT_TRUE(hidden.command("hide", "hide 0"));
  qmtest::FetchedPage page;
  for (int i = 0; i < 600; ++i) {  // the hidden flag reaches the daemon on its own time
    page = qmtest::fetchAdminPage(http, "/json?connection_count");
    if (page.body == R"({"connection_count":"3"})") break;
    usleep(50000);
  }
  EXPECT_TRUE(page.ok);
  EXPECT_EQ(page.body, R"({"connection_count":"3"})");
  EXPECT_NE(page.headers.find(" 200 "), std::string::npos) << page.headers;
  EXPECT_NE(page.headers.find("application/json"), std::string::npos) << page.headers;
  EXPECT_EQ(qmtest::fetchAdminPage(http, "/json?CONNECTION_count").body,
            R"({"connection_count":"3"})");
  for (const std::string& args :
       {std::string("?connection_count2"), std::string("?"), std::string(""),
        std::string("?connection_count&x"), "?" + std::string(4096, 'c')}) {
    SCOPED_TRACE(args.substr(0, 40));
    const qmtest::FetchedPage f = qmtest::fetchAdminPage(http, "/json" + args);
    EXPECT_EQ(f.body.find("connection_count"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find("Server Error"), std::string::npos) << f.headers << f.body;
  }
  // 10 KiB of argument: past the engine's header limit, so no page at all.
  const qmtest::FetchedPage tooLong =
      qmtest::fetchAdminPage(http, "/json?" + std::string(10240, 'c'));
  EXPECT_EQ(tooLong.body.find("connection_count"), std::string::npos);
  EXPECT_EQ(tooLong.headers.find(" 200 "), std::string::npos) << tooLong.headers;
}

// Requests from eight clients while VTQ answers each three times, with
// request/reply caches of 64 slots, so that evictions on the publishing
// thread meet replies on the dispatcher all the time. Every request gets
// its answer, no reply reaches a listener, and the daemon ends cleanly
// (the sanitizer builds fail the exit on a report or a leak). It runs
// QMD_BRIDGE_SOAK_SECONDS (10 by default).
TEST_F(QmdBridgeTest, RequestsFromEightClientsWhileRepliesFloodBack) {
  const int service = qmtest::freeUdpPort();
  setenv("ZOXQM_TEST_BRIDGE_INBOX_SLOTS", "64", 1);
  qmtest::QmdDaemon daemon({"-config", config(bothWays(service))});
  const bool started = daemon.start();
  unsetenv("ZOXQM_TEST_BRIDGE_INBOX_SLOTS");
  ASSERT_TRUE(started) << daemon.log();
  Peer peer(realm_.url());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.command("sub q1", "subscribed q1"));
  ASSERT_TRUE(peer.command("answer q1 3 Quote sym=X px=9", "answering"));
  Probe listener(daemon.port(), service);
  ASSERT_TRUE(listener.ready());
  ASSERT_TRUE(listener.command("listen X loud", "listening X"));
  ASSERT_TRUE(realmHasSubscribers(3));  // the peer's q1, the bridge's q1 and q2

  const char* soak = getenv("QMD_BRIDGE_SOAK_SECONDS");
  const double seconds = soak != nullptr ? atof(soak) : 10;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(daemon.port(), service));
    ASSERT_TRUE(clients.back()->ok());
  }
  std::atomic<long> answered{0}, wrong{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&, client = c.get()] {
      while (std::chrono::steady_clock::now() < deadline) {
        zoxqmMsg reply = nullptr;
        zoxqm_f64 px = 0;
        if (client->request("ask.X", 60, &reply) == ZOXQM_OK && reply != nullptr &&
            zoxqmMsg_GetF64Ex(reply, "px", &px, 0) == ZOXQM_OK && px == 9)
          answered.fetch_add(1);
        else
          wrong.fetch_add(1);
        if (reply != nullptr) (void)zoxqmMsg_Destroy(reply);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  RecordProperty("answered", std::to_string(answered.load()));
  ASSERT_TRUE(peer.command("answered", "answered "));
  // Nothing of the replies went to the subject they would assemble to.
  ASSERT_TRUE(clients[0]->send("X", nullptr));
  EXPECT_EQ(listener.waitFor("msg "), "msg X {}") << "replies reached a listener";
  EXPECT_GT(qmtest::countOf(daemon.log(), "VTQ inbox subscribers evicted: "), 0u);
  clients.clear();
  const int status = daemon.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << daemon.errorOutput().substr(0, 20000);
}

}  // namespace
