// ctest-labels: integration concurrency
// ctest-timeout: 300
// Data a local network hands to a router instance on the daemon core of
// this process, in router time the test advances: nothing goes on before
// a designated router stands for the network, what the daemon made itself
// never goes, a message back at its own network stops, a subject the
// network does not export stays there, and what goes on carries the
// network's node as its source.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqm/transport/transport.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/envelope_kit.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// A function-local static, because `watch` is installed as a plain function pointer and has no
// closure to carry a result list. The list outlives each test, so `SetUp` clears it, and the row
// loop clears it again before each message to keep the counts per row.
std::vector<std::pair<zoxqm_u32, std::string>>& forwarded() {
  static std::vector<std::pair<zoxqm_u32, std::string>> f;
  return f;
}
void watch(RouterInstance*, zoxqm_u32 slot, zoxqmMsg m) {
  forwarded().emplace_back(slot, envelopeTextOf(m, "src"));
}
// A neighbour slot wants everything.
zoxqm_u32 gWanting = 0;
// Ignores subject and source, so whatever reaches the interest question is answered with
// `gWanting`. A message that does not show up in `forwarded()` was therefore stopped by the data
// path's own checks and not by a lack of subscribers.
void wanting(RouterInstance*, std::string_view, std::string_view, std::vector<zoxqm_u32>* out) {
  out->push_back(gWanting);
}

// Takes the two ends of the data path out of play: interest is answered by `wanting` and sends end
// in `watch`. What lies between them, from `localNetworkData` to the send, runs as it is on the
// instance that `LanFixture` provides.
class DataFromLanTest : public LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    forwarded().clear();
    setDataSend(watch);
    setDataInterest(wanting);
  }
  // The hooks are process-wide, so they go back to NULL, which means the subscription state and
  // the real links, before the fixture is torn down. Left in place, they would still answer for
  // the next test in this process.
  void TearDown() override {
    setDataSend(nullptr);
    setDataInterest(nullptr);
    LanFixture::TearDown();
  }
  // A null `src` or a negative `hop` leaves that envelope field out altogether, which is how a
  // client's own message looks; hop 0 would still write a field. The caller owns the result, and
  // `hand` is what normally destroys it.
  static zoxqmMsg data(const char* src, int hop, bool daemonMade,
                       const char* subject = "east.prices.x") {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, subject));
    if (src != nullptr) putEnvelopeString(m, "src", src);
    if (hop >= 0) putEnvelopeHop(m, static_cast<zoxqm_u32>(hop));
    if (daemonMade) _zoxqmMsg_SetDaemonMade(m);
    return m;
  }
  // Uses the message up: `localNetworkData` leaves it with its caller, so it is destroyed here
  // once the entry has ended. The pointer must not be used after this call.
  void hand(zoxqmMsg m) {
    inEntry([m](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      localNetworkData(instance, slot, m);
    });
    zoxqmMsg_Destroy(m);
  }
};

TEST_F(DataFromLanTest, OnlyStampedDataFromAnElectedNetworkGoesOn) {
  addEast();
  char err[512] = "";
  ASSERT_EQ(addExportSubject("ra", "east", "east.>", err, sizeof err), ZOXQM_OK) << err;
  // A neighbour that is up.
  inEntry([](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
    // The slot is set up by hand, with a name, `configured` and `kSlotConnected`, so it counts as
    // a neighbour that is up without any link behind it. Its number goes into `gWanting`, which
    // `wanting` hands out from then on.
    gWanting = allocateSlot(instance, false);
    nameNeighborSlot(instance, gWanting, "rb");
    instance->slots[gWanting].configured = true;
    instance->slots[gWanting].state = kSlotConnected;
  });
  hand(data(nullptr, -1, false));
  EXPECT_TRUE(forwarded().empty()) << "no designated router yet";
  // Router time moves only here. The same kind of message that was held back just above can go on
  // after these 3.1 seconds, when `designated()` has a name to give.
  VirtualTimers::advance(3.1);
  const std::string node = designated();
  ASSERT_FALSE(node.empty());
  std::string networkNode;
  inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) { networkNode = lan->networkNode; });
  ASSERT_FALSE(networkNode.empty());

  // `ownSource` and `hop` together decide the case. The network's own src with hop 2 stops as a
  // message that came back, with no export drop counted. The same src with hop 1 on
  // "west.prices.x" does get as far as the export check and is counted there, since only "east.>"
  // is exported.
  const struct {
    const char* what;
    bool ownSource;
    int hop;
    bool daemonMade;
    const char* subject;
    bool goes;
    bool notExported;  // dropped and counted as such
  } rows[] = {
      {"a client's message", false, -1, false, "east.prices.x", true, false},
      {"made by the daemon", false, -1, true, "east.prices.x", false, false},
      {"back at its own network", true, 2, false, "east.prices.x", false, false},
      {"at the hop limit", true, 64, false, "east.prices.x", false, false},
      {"a subject the network does not export", false, -1, false, "west.prices.x", false, true},
      {"the same behind a router prefix", false, -1, false, "_QM.QMRD.D.west.prices.x", false,
       true},
      {"the same with the network's own src", true, 1, false, "west.prices.x", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    forwarded().clear();
    zoxqm_u64 before = 0, after = 0;
    // `notExported` keeps growing over the life of the instance, so each row compares the
    // difference around its own message. The third "west" row still expects 1, although two drops
    // were counted before it.
    inEntry([&](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
      before = instance->dataDrops.notExported;
    });
    hand(data(r.ownSource ? networkNode.c_str() : nullptr, r.hop, r.daemonMade, r.subject));
    inEntry([&](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
      after = instance->dataDrops.notExported;
    });
    EXPECT_EQ(after - before, r.notExported ? 1u : 0u);
    if (!r.goes) {
      EXPECT_TRUE(forwarded().empty());
      continue;
    }
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].first, gWanting);
    // The client's message was handed in with no src at all, so finding the network's node here
    // shows that the data path stamped it before sending.
    EXPECT_EQ(forwarded()[0].second, networkNode);
  }
}

struct Published {
  std::string subject, reply;
};
std::vector<Published>& published() {
  static std::vector<Published> p;
  return p;
}
// Copies the texts at once, because the pointers belong to the message and the rewritten copy does
// not outlive the send. A missing subject or reply is recorded as "-", which is what the routed
// inbox row expects for its reply.
void onPublish(RouterInstance*, zoxqm_u32, zoxqmMsg m) {
  const char* subject = nullptr;
  const char* reply = nullptr;
  (void)zoxqmMsg_GetSendSubject(m, &subject);
  (void)zoxqmMsg_GetReplySubject(m, &reply);
  published().push_back({subject != nullptr ? subject : "-", reply != nullptr ? reply : "-"});
}

TEST_F(DataFromLanTest, RepliesAndSubjectsAreRewrittenOnTheWayIn) {
  addEast();
  VirtualTimers::advance(3.1);
  std::string inbox;
  inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) { inbox = lan->inboxPart; });
  ASSERT_FALSE(inbox.empty());
  setLocalSendObserver(onPublish);
  // The head has 16 characters, so this reply has 186. The routed prefix adds 26 and the length of
  // the inbox part, which takes the whole past 200.
  const std::string longReply = "_INBOX.0A000002." + std::string(170, 'r');
  // The number after ROUTED says how many elements the network name has: 2 for "west.lan", 1 for
  // "east". Un-routing "ROUTED.1.east._INBOX.0A000003.1" skips that one element and leaves
  // "_INBOX.0A000003.1". A count of 0 names no network, so nothing is published.
  const struct {
    const char* what;
    std::string subject, reply;
    std::string outSubject, outReply;
    bool goes;
  } rows[] = {
      {"an unrouted reply becomes routed; nobody imports the subject", "east.prices.x",
       "_INBOX.0A000002.5.6", "_QM.QMRD.D.east.prices.x",
       "_INBOX." + inbox + ".ROUTED.2.west.lan._INBOX.0A000002.5.6", true},
      {"a reply routed toward this network is un-routed", "east.prices.x",
       "_INBOX.0A000009.ROUTED.1.east._INBOX.0A000003.1", "_QM.QMRD.D.east.prices.x",
       "_INBOX.0A000003.1", true},
      {"a routed inbox toward this network is delivered un-routed",
       "_INBOX." + inbox + ".ROUTED.1.east._INBOX.0A000003.7", "", "_INBOX.0A000003.7", "-", true},
      {"a reply whose routed form passes 200 characters is routed", "east.prices.x", longReply,
       "_QM.QMRD.D.east.prices.x", "_INBOX." + inbox + ".ROUTED.2.west.lan." + longReply, true},
      {"a bad count is not published", "_INBOX." + inbox + ".ROUTED.0.east._INBOX.1", "", "", "",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    published().clear();
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, r.subject.c_str()));
    if (!r.reply.empty()) ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, r.reply.c_str()));
    // The part after the slash is the network that a routed reply names, so this src is where
    // "2.west.lan" in the expected replies comes from.
    putEnvelopeString(m, "src", "0A000001/west.lan");
    putEnvelopeHop(m, 2);
    inEntry([m](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      sendDataOnLocalNetwork(instance, slot, m);
    });
    // The caller's message is left as it was.
    const char* subject = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetSendSubject(m, &subject));
    EXPECT_EQ(std::string(subject), r.subject);
    zoxqmMsg_Destroy(m);
    if (!r.goes) {
      EXPECT_TRUE(published().empty());
      continue;
    }
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].subject, r.outSubject);
    EXPECT_EQ(published()[0].reply, r.outReply);
  }
}

}  // namespace

namespace {

// A client of the local network's daemon: what it receives, envelope
// fields included, as "string:<text>", "subject:<text>" or "u8:<n>".
struct Heard {
  std::string subject;
  std::map<std::string, std::string> envelope;
  zoxqm_u32 dataFields = 0;
};

// The type goes in front of the text so that a field which kept its characters but changed from
// SUBJECT to STRING, or the other way, fails the comparison. "-" stands for a field that is
// absent.
std::string envelopeField(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(m, name, &f) != ZOXQM_OK) return "-";
  char text[256];
  switch (f.type) {
    case ZOXQMMSG_TYPE_STRING:
      return std::string("string:") + f.data.str;
    case ZOXQMMSG_TYPE_SUBJECT:
      return _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf))
                 ? std::string("subject:") + text
                 : "subject:?";
    case ZOXQMMSG_TYPE_U8:
      return "u8:" + std::to_string(f.data.u8);
    default:
      return "type:" + std::to_string(f.type);
  }
}

class LanClient {
 public:
  // A failed assertion only returns from this function, leaving the later handles at 0, and the
  // destructor skips those. The second sync comes after the listener is created, since data
  // published before the daemon knows the subscription would not reach it.
  void open(const char* service, const char* subject) {
    ASSERT_QM_OK(_zoxqmTransport_CreateInternal(&transport_, service, "127.0.0.1", nullptr));
    ASSERT_QM_OK(syncTransport(transport_));
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
    ASSERT_QM_OK(
        zoxqmEvent_CreateListener(&listener_, queue_, onMessage, transport_, subject, this));
    ASSERT_QM_OK(syncTransport(transport_));
  }
  // The listener goes first because its closure is this object; the queue and transport it uses
  // follow.
  ~LanClient() {
    if (listener_ != 0) (void)zoxqmEvent_Destroy(listener_);
    if (queue_ != 0) (void)zoxqmQueue_Destroy(queue_);
    if (transport_ != 0) (void)zoxqmTransport_Destroy(transport_);
  }
  // All heard once there are at least n (fewer when they do not come).
  std::vector<Heard> waitFor(size_t n) {
    (void)WaitFor(
        [&] {
          // Dispatching runs `onMessage` on this thread, and that takes `mu_`. The queue is
          // therefore drained before the lock below is taken; holding it around the loop would
          // deadlock.
          while (zoxqmQueue_TimedDispatch(queue_, 0.0) == ZOXQM_OK) {
          }
          std::lock_guard<std::mutex> hold(mu_);
          return heard_.size() >= n;
        },
        60);
    std::lock_guard<std::mutex> hold(mu_);
    return heard_;
  }

 private:
  static void onMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<LanClient*>(closure);
    Heard h;
    const char* subject = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &subject) == ZOXQM_OK) h.subject = subject;
    for (const char* name : {"return", "src", "osrc", "hop", "cmret", "cmlsub", "cmssub"})
      h.envelope[name] = envelopeField(m, name);
    (void)zoxqmMsg_GetNumFields(m, &h.dataFields);
    std::lock_guard<std::mutex> hold(self->mu_);
    self->heard_.push_back(h);
  }

  zoxqmTransport transport_ = 0;
  zoxqmQueue queue_ = 0;
  zoxqmEvent listener_ = 0;
  std::mutex mu_;
  std::vector<Heard> heard_;
};

class PublishedIntoLanTest : public LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    addEast();
    VirtualTimers::advance(3.1);
    inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) { inbox_ = lan->inboxPart; });
    ASSERT_FALSE(inbox_.empty());
    // Nobody on "east" imports the subjects below: they go under the
    // router data prefix, for the routers there.
    client_.open(kService, "_QM.QMRD.D.east.>");
  }

  // Data from "west.lan" (two hops so far) published into "east".
  static zoxqmMsg routed() {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m, "n", 7, 0));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, "east.prices.x"));
    putEnvelopeString(m, "src", "0A000001/west.lan");
    putEnvelopeHop(m, 2);
    return m;
  }
  // Destroys the message after the send, so each row needs a fresh one from `routed()`.
  void publish(zoxqmMsg m) {
    inEntry([m](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      sendDataOnLocalNetwork(instance, slot, m);
    });
    zoxqmMsg_Destroy(m);
  }
  // The routed form of a reply from "west.lan" published into "east".
  std::string routedReply(const std::string& reply) const {
    // "2.west.lan" must match the src set in `routed()`. With an empty reply this yields the bare
    // prefix, whose length the tests below use to build replies of an exact size.
    return "_INBOX." + inbox_ + ".ROUTED.2.west.lan." + reply;
  }

  std::string inbox_;
  LanClient client_;
};

TEST_F(PublishedIntoLanTest, TheRouterFieldsArriveWithTheData) {
  zoxqmMsg m = routed();
  putEnvelopeString(m, "osrc", "0A000009/far");
  ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m, "_INBOX.0A000002.5.6"));
  publish(m);
  const std::vector<Heard> heard = client_.waitFor(1);
  ASSERT_EQ(heard.size(), 1u);
  const Heard& h = heard[0];
  EXPECT_EQ(h.subject, "_QM.QMRD.D.east.prices.x");
  EXPECT_EQ(h.envelope.at("src"), "string:0A000001/west.lan");
  EXPECT_EQ(h.envelope.at("osrc"), "string:0A000009/far");
  // Going into a local network does not count a hop: the 2 set in `routed()` arrives as 2, while
  // the reply has been rewritten.
  EXPECT_EQ(h.envelope.at("hop"), "u8:2");
  EXPECT_EQ(h.envelope.at("return"), "string:" + routedReply("_INBOX.0A000002.5.6"));
  EXPECT_EQ(h.dataFields, 1u) << "the application's message as it was sent";
}

// A routed reply subject may take the envelope's 254 characters: beyond
// them the reply stays unrouted and the data is delivered all the same.
TEST_F(PublishedIntoLanTest, RoutedRepliesUpTo254Characters) {
  const std::string prefix = routedReply("");
  const std::string head = "_INBOX.0A000002.";
  struct Row {
    size_t routedLength;
    bool routed;
  } rows[] = {{253, true}, {254, true}, {255, false}};
  for (const Row& r : rows) {
    // The inbox part varies in length, so the filler is worked out from the total: for 254 it is
    // 254 less the prefix and the 16 characters of the head. The subtraction is unsigned, so
    // prefix and head together must stay below the smallest row, 253.
    const std::string reply = head + std::string(r.routedLength - prefix.size() - head.size(), 'r');
    ASSERT_EQ((prefix + reply).size(), r.routedLength);
    zoxqmMsg m = routed();
    // As a neighbour's envelope may carry it: longer than an application
    // may set.
    ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeReply(m, reply.c_str()));
    publish(m);
  }
  const std::vector<Heard> heard = client_.waitFor(3);
  ASSERT_EQ(heard.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].routedLength);
    const std::string reply =
        head + std::string(rows[i].routedLength - prefix.size() - head.size(), 'r');
    // At 255 the reply comes out exactly as it went in, and the message still counts among the
    // three heard. Rows are matched by index, which relies on arrival in publishing order.
    EXPECT_EQ(heard[i].envelope.at("return"),
              "string:" + (rows[i].routed ? routedReply(reply) : reply));
    EXPECT_EQ(heard[i].subject, "_QM.QMRD.D.east.prices.x");
  }
}

// The certified-messaging subjects keep the type they came with: the reply
// ones are routed like "return", the subject one only un-routed.
TEST_F(PublishedIntoLanTest, CertifiedSubjectsAreRewrittenInTheirOwnTypes) {
  // Routed, it holds 250 characters in a dozen elements: as text it fits,
  // as a subject (a byte more per element, and 4) it passes 255 bytes.
  std::string longReply = "_INBOX.0A000002.";
  // Puts a dot at every position divisible by 40, which breaks the filler into several elements.
  // One long run of letters would have the same text length but fewer elements, and so a shorter
  // wire form.
  for (size_t i = longReply.size(); i < 250 - routedReply("").size(); ++i)
    longReply += i % 40 == 0 ? '.' : 'r';
  ASSERT_EQ(routedReply(longReply).size(), 250u);
  struct Row {
    const char* what;
    const char* field;
    bool asSubject;
    std::string value, expected;
  } rows[] = {
      {"a reply subject is routed", "cmret", true, "_INBOX.0A000002.7",
       "subject:" + routedReply("_INBOX.0A000002.7")},
      {"a reply text is routed", "cmlsub", false, "_INBOX.0A000002.8",
       "string:" + routedReply("_INBOX.0A000002.8")},
      {"routed toward this network, un-routed", "cmret", true,
       "_INBOX.0A000009.ROUTED.1.east._INBOX.0A000003.1", "subject:_INBOX.0A000003.1"},
      {"a listener subject is routed", "cmlsub", true, "_DIRECT.0A000002.9",
       "subject:" + routedReply("_DIRECT.0A000002.9")},
      {"too long for a subject, left unrouted", "cmret", true, longReply, "subject:" + longReply},
      {"as text it fits", "cmret", false, longReply, "string:" + routedReply(longReply)},
      {"the published subject un-routed", "cmssub", true,
       "_INBOX.0A000009.ROUTED.1.east.orders.new", "subject:orders.new"},
      {"the published subject as text un-routed", "cmssub", false,
       "_INBOX.0A000009.ROUTED.1.east.orders.new", "string:orders.new"},
      {"the published subject is never routed", "cmssub", true, "_INBOX.0A000002.4",
       "subject:_INBOX.0A000002.4"},
      {"a plain subject stays", "cmret", true, "orders.new", "subject:orders.new"},
  };
  for (const Row& r : rows) {
    zoxqmMsg m = routed();
    // `setEnvelopeSubjectField` can return false with the status still OK, when the text has no
    // wire form that fits. That is why the failure message prints the value as well as the status.
    zoxqm_status s = ZOXQM_OK;
    if (r.asSubject)
      EXPECT_TRUE(setEnvelopeSubjectField(m, r.field, r.value.c_str(), &s))
          << r.value << ": " << zoxqmStatus_GetText(s);
    else
      putEnvelopeString(m, r.field, r.value.c_str());
    publish(m);
  }
  // Every row must be delivered, including the reply too long to route as a subject: not fitting
  // costs it the routed form, not the message.
  const size_t n = sizeof rows / sizeof rows[0];
  const std::vector<Heard> heard = client_.waitFor(n);
  ASSERT_EQ(heard.size(), n);
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(heard[i].envelope.at(rows[i].field), rows[i].expected) << rows[i].what;
}

}  // namespace
