// ctest-labels: integration concurrency
// ctest-timeout: 300
// Data a local network hands to a router instance on the daemon core of
// this process, in router time the test advances: nothing goes on before
// a designated router stands for the network, what the daemon made itself
// never goes, a message back at its own network stops, and what goes on
// carries the network's node as its source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "libqm/msg/msg.h"
#include "qmd/router/data_paths.h"

namespace {

std::vector<std::pair<zoxqm_u32, std::string>>& forwarded() {
  static std::vector<std::pair<zoxqm_u32, std::string>> f;
  return f;
}
void watch(RouterInstance*, zoxqm_u32 slot, zoxqmMsg m) {
  const char* src = nullptr;
  (void)zoxqmMsg_GetStringEx(m, "src", &src, 0);
  forwarded().emplace_back(slot, src != nullptr ? src : "-");
}
// A neighbour slot wants everything.
zoxqm_u32 gWanting = 0;
void wanting(RouterInstance*, std::string_view, std::string_view, std::vector<zoxqm_u32>* out) {
  out->push_back(gWanting);
}

class DataFromLanTest : public LanFixture {
 protected:
  void SetUp() override {
    LanFixture::SetUp();
    forwarded().clear();
    setDataSend(watch);
    setDataInterest(wanting);
  }
  void TearDown() override {
    setDataSend(nullptr);
    setDataInterest(nullptr);
    LanFixture::TearDown();
  }
  static zoxqmMsg data(const char* src, int hop, bool daemonMade) {
    zoxqmMsg m = nullptr;
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m, "east.prices.x"));
    if (src != nullptr) EXPECT_QM_OK(zoxqmMsg_AddStringEx(m, "src", src, 0));
    if (hop >= 0) EXPECT_QM_OK(zoxqmMsg_AddU8Ex(m, "hop", static_cast<zoxqm_u8>(hop), 0));
    if (daemonMade) _zoxqmMsg_SetDaemonMade(m);
    return m;
  }
  void hand(zoxqmMsg m) {
    inEntry([m](RouterInstance* instance, zoxqm_u32 slot, LocalNetwork*) {
      localNetworkData(instance, slot, m);
    });
    zoxqmMsg_Destroy(m);
  }
};

TEST_F(DataFromLanTest, OnlyStampedDataFromAnElectedNetworkGoesOn) {
  addEast();
  // A neighbour that is up.
  inEntry([](RouterInstance* instance, zoxqm_u32, LocalNetwork*) {
    gWanting = allocateSlot(instance, false);
    nameNeighborSlot(instance, gWanting, "rb");
    instance->slots[gWanting].configured = true;
    instance->slots[gWanting].state = kSlotConnected;
  });
  hand(data(nullptr, -1, false));
  EXPECT_TRUE(forwarded().empty()) << "no designated router yet";
  VirtualTimers::advance(3.1);
  const std::string node = designated();
  ASSERT_FALSE(node.empty());
  std::string networkNode;
  inEntry([&](RouterInstance*, zoxqm_u32, LocalNetwork* lan) { networkNode = lan->networkNode; });
  ASSERT_FALSE(networkNode.empty());

  const struct {
    const char* what;
    bool ownSource;
    int hop;
    bool daemonMade;
    bool goes;
  } rows[] = {
      {"a client's message", false, -1, false, true},
      {"made by the daemon", false, -1, true, false},
      {"back at its own network", true, 2, false, false},
      {"at the hop limit", true, 64, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    forwarded().clear();
    hand(data(r.ownSource ? networkNode.c_str() : nullptr, r.hop, r.daemonMade));
    if (!r.goes) {
      EXPECT_TRUE(forwarded().empty());
      continue;
    }
    ASSERT_EQ(forwarded().size(), 1u);
    EXPECT_EQ(forwarded()[0].first, gWanting);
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
  const std::string longReply = "_INBOX.0A000002." + std::string(170, 'r');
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
      {"a reply whose routed form is too long stays", "east.prices.x", longReply,
       "_QM.QMRD.D.east.prices.x", longReply, true},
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
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "src", "0A000001/west.lan", 0));
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(m, "hop", 2, 0));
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
