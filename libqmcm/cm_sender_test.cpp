// ctest-labels: unit concurrency
// ctest-timeout: 240
//
// The publisher side of certified messaging against a scripted listener in
// one process over the process transport: sending and what is stored,
// registration, confirmation, requests to send again and their pacing,
// expiry and the delivery advisories, the listener check, listener
// management and the review of what is held.
#include "libqmcm/cm_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm_peer.hpp"
#include "libqm/containers/buffer.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/wire.hpp"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::AdvisoryLog;
using cmtest::CmTransport;
using cmtest::Locked;
using cmtest::OpenLibrary;
using cmtest::PeriodScale;
using qmtest::CmPeer;

constexpr zoxqm_u64 kTwoTo40 = 1ull << 40;

const char* text(const char* s) { return s != nullptr ? s : "<NULL>"; }

std::string adv(const char* cls, const char* type, const std::string& last) {
  return std::string("_QM.") + cls + ".QMCM.DELIVERY." + type + "." + last;
}

zoxqm_status setEnvelopeU32(zoxqmMsg m, const char* name, zoxqm_u32 v) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U32;
  f.size = 4;
  f.count = 1;
  f.data.u32 = v;
  return _zoxqmMsg_SetEnvelopeField(m, &f);
}

// A sent message's envelope read back from its bytes, its fields by name
// (several of one name kept apart: a field stamped twice shows).
struct SentEnvelope {
  zoxqmMsg env = nullptr;
  std::map<std::string, std::vector<zoxqmMsgField>> byName;
  SentEnvelope() = default;
  SentEnvelope(const SentEnvelope&) = delete;
  SentEnvelope& operator=(const SentEnvelope&) = delete;
  ~SentEnvelope() { zoxqmMsg_Destroy(env); }
};

void readSentEnvelope(zoxqmMsg sent, SentEnvelope* out) {
  const void* bytes = nullptr;
  ASSERT_EQ(zoxqmMsg_GetAsEnvelopeBytes(sent, &bytes), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_CreateFromBytes(&out->env, bytes), ZOXQM_OK);
  zoxqm_u32 n = 0;
  ASSERT_EQ(zoxqmMsg_GetNumFields(out->env, &n), ZOXQM_OK);
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f;
    ASSERT_EQ(zoxqmMsg_GetFieldByIndex(out->env, &f, i), ZOXQM_OK);
    out->byName[f.name != nullptr ? f.name : ""].push_back(f);
  }
}

// Public: the tables' rows reach the fixture through a pointer.
class CmSenderTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(lib_.opened);
    ASSERT_EQ(pub_.create(ZOXQM_PROCESS_TRANSPORT, "pub.one"), ZOXQM_OK);
    {
      Locked cm(pub_.id);
      pubInbox_ = cm->inbox;
    }
    adv_ = std::make_unique<AdvisoryLog>(ZOXQM_PROCESS_TRANSPORT);
    ASSERT_TRUE(adv_->ok());
  }
  void TearDown() override {
    checkInvariants();
    // While the log still listens: what is held fails into it.
    if (pub_.id != 0) {
      EXPECT_EQ(zoxqmcmTransport_Destroy(pub_.id), ZOXQM_OK);
    }
    pub_.id = 0;
  }

  static zoxqmMsg message(const char* subject, const char* text = "payload") {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_SetSendSubject(m, subject);
    zoxqmMsg_AddStringEx(m, "text", text, 0);
    return m;
  }
  zoxqm_status send(const char* subject, int count = 1) {
    zoxqm_status s = ZOXQM_OK;
    for (int i = 0; i < count && s == ZOXQM_OK; ++i) {
      zoxqmMsg m = message(subject);
      s = zoxqmcmTransport_Send(pub_.id, m);
      zoxqmMsg_Destroy(m);
    }
    return s;
  }
  // The numbers held for a subject, in order.
  std::vector<zoxqm_u64> stored(const char* subject) {
    Locked cm(pub_.id);
    std::vector<zoxqm_u64> out;
    _zoxqmcmSendSubject ss = nullptr;
    if (_zoxqmcm_GetSendSubject(cm.get(), subject, ZOXQM_FALSE, &ss) == ZOXQM_OK)
      for (auto& [n, m] : ss->activeSet) out.push_back(n);
    return out;
  }
  // A listener registered for subject: RRQ and its RAC.
  void registerPeer(CmPeer& peer, const char* subject, zoxqm_u32 flags) {
    const size_t before = peer.count("RAC");
    ASSERT_EQ(peer.send(peer.regRequest(pubInbox_, subject, flags)), ZOXQM_OK);
    ASSERT_TRUE(peer.waitForCount("RAC", before + 1));
  }
  // Sends bad, then a registration request, and waits for its answer: the
  // control queue takes them in order, so whatever bad caused is in.
  void sendThenSettle(CmPeer& peer, zoxqmMsg bad, const char* subject) {
    ASSERT_EQ(peer.send(bad), ZOXQM_OK);
    registerPeer(peer, subject, ZOXQMCM_FLAG_REQUEST_OLD);
  }
  // The publisher expects "lis.one" on subject, sends count messages, and
  // the peer registers asking for them.
  void expectedSentAndRegistered(CmPeer& lis, const char* subject, int count) {
    ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", subject), ZOXQM_OK);
    ASSERT_EQ(send(subject, count), ZOXQM_OK);
    registerPeer(lis, subject, ZOXQMCM_FLAG_REQUEST_OLD);
  }

  // What must hold of every send subject whatever happened.
  void checkInvariants() {
    Locked cm(pub_.id);
    if (!cm) return;
    for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm.get())) {
      SCOPED_TRACE(ss->subject);
      if (ss->activeSet.empty()) {
        EXPECT_EQ(ss->firstOutstanding, 0u);
        EXPECT_EQ(ss->lastOutstanding, 0u);
      } else {
        EXPECT_LE(ss->firstOutstanding, ss->lastOutstanding);
        EXPECT_EQ(ss->firstOutstanding, ss->activeSet.begin()->first);
        EXPECT_EQ(ss->lastOutstanding, ss->activeSet.rbegin()->first);
      }
      zoxqm_u64 bytes = 0;
      for (auto& [n, m] : ss->activeSet) {
        bytes += m.msgSize;
        EXPECT_LE(m.acksPending, ss->registeredSet.size()) << n;
        // What is counted is what the stored message holds.
        zoxqm_u32 size = 0;
        if (m.msg != nullptr) {
          EXPECT_EQ(zoxqmMsg_GetByteSize(m.msg, &size), ZOXQM_OK) << n;
          EXPECT_EQ(m.msgSize, size) << n;
        }
      }
      EXPECT_EQ(bytes, ss->activeBytes);
    }
  }

  OpenLibrary lib_;
  CmTransport pub_;
  std::string pubInbox_;
  std::unique_ptr<AdvisoryLog> adv_;
};

// A send subject's spare map nodes: given back and taken again, never more
// than the bound kept (a burst of confirmations returns the rest), and a
// node of another size never kept.
TEST(CmSentNodes, SparesAreReusedAndBounded) {
  constexpr zoxqm_u32 kMax = _zoxqmcmSentNodes::kMax;
  constexpr size_t kNode = 96;
  _zoxqmcmSentNodes nodes;
  std::vector<void*> taken;
  for (zoxqm_u32 i = 0; i < kMax + 10; ++i) taken.push_back(nodes.take(kNode));
  for (void* p : taken) nodes.give(p, kNode);
  EXPECT_EQ(nodes.spare(), kMax);
  nodes.give(nodes.take(kNode / 2), kNode / 2);
  EXPECT_EQ(nodes.spare(), kMax) << "another size is not kept";
  void* again = nodes.take(kNode);
  EXPECT_EQ(again, taken[kMax - 1]) << "the last one kept comes back first";
  EXPECT_EQ(nodes.spare(), kMax - 1);
  nodes.give(again, kNode);
}

// A send subject's stored bytes: copies do not overlap and keep their
// bytes while others come and go; a chunk emptied while it is being filled
// is filled again from its start; emptied chunks are taken again before
// any new one is made, and no more than kSpare of them are kept.
TEST(CmSentBytes, CopiesKeepTheirBytesAndEmptiedChunksAreReusedAndBounded) {
  using Bytes = _zoxqmcmSentBytes;
  Bytes bytes;
  zoxqm_u8* lone = bytes.take(100);
  ASSERT_NE(lone, nullptr);
  bytes.give(lone);
  EXPECT_EQ(bytes.take(300), lone) << "an emptied current chunk starts again at its start";
  bytes.give(lone);

  // Sizes that are not multiples of 8, up to the largest copy.
  const std::vector<zoxqm_u32> sizes{1, 7, 300, 1190, Bytes::kCopyMax};
  constexpr zoxqm_u32 kChunks = Bytes::kSpare + 4;
  std::vector<std::pair<zoxqm_u8*, zoxqm_u32>> copies;
  zoxqm_u64 total = 0;
  for (size_t i = 0; total < zoxqm_u64{kChunks} * Bytes::kChunk; ++i) {
    const zoxqm_u32 size = sizes[i % sizes.size()];
    zoxqm_u8* c = bytes.take(size);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
    memset(c, static_cast<int>(i & 0xFF), size);
    copies.emplace_back(c, size);
    total += size;
  }
  const zoxqm_u32 made = bytes.chunks();
  EXPECT_GE(made, kChunks);
  EXPECT_EQ(bytes.spare(), 0u);
  // Confirmed in order, but every other one checked first: what the others
  // wrote did not reach it.
  for (size_t i = 0; i < copies.size(); ++i) {
    const auto [c, size] = copies[i];
    for (zoxqm_u32 k = 0; k < size; ++k) {
      if (c[k] != static_cast<zoxqm_u8>(i & 0xFF)) {
        ADD_FAILURE() << "copy " << i << " changed at byte " << k;
        break;
      }
    }
    bytes.give(c);
  }
  EXPECT_EQ(bytes.spare(), Bytes::kSpare) << "the rest went back to the allocator";
  EXPECT_EQ(bytes.chunks(), Bytes::kSpare + 1) << "the spares and the one being filled";
  // A second run as large as the spares and the current chunk hold makes
  // no chunk.
  copies.clear();
  for (zoxqm_u32 i = 0; i < Bytes::kSpare * (Bytes::kChunk / (Bytes::kCopyMax + 8)); ++i) {
    copies.emplace_back(bytes.take(Bytes::kCopyMax), Bytes::kCopyMax);
    ASSERT_NE(copies.back().first, nullptr);
  }
  EXPECT_EQ(bytes.chunks(), Bytes::kSpare + 1);
  for (const auto& c : copies) bytes.give(c.first);
}

// Records let go under the lock wait for the gatherer's end, an inner
// gatherer leaves them to the outer one, and once gathering ends nothing
// points at it any more: a later release destroys at once instead of
// writing into a gatherer that is gone. Copied bytes go back to their send
// subject at once, gathering or not.
TEST(CmReleaseLater, GathersUntilItsEndAndLeavesNothingBehind) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  __zoxqmcmTransport cm{};
  __zoxqmcmSendSubject ss;
  std::vector<zoxqmMsg> msgs(600);  // more than the first growth holds
  std::vector<__zoxqmcmSentMsg> sent(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    ASSERT_EQ(zoxqmMsg_Create(&msgs[i]), ZOXQM_OK);
    if (i % 2 == 0) {
      sent[i].msg = msgs[i];
    } else {
      sent[i].ss = &ss;
      sent[i].copy = ss.sentBytes.take(64);
      ASSERT_NE(sent[i].copy, nullptr);
      zoxqmMsg_Destroy(msgs[i]);
      msgs[i] = nullptr;
    }
  }
  const zoxqm_u8* first = sent[1].copy;
  {
    _zoxqmcmReleaseLater outer(&cm);
    {
      _zoxqmcmReleaseLater inner(&cm);
      for (size_t i = 0; i < sent.size() / 2; ++i) _zoxqmcmReleaseLater::release(&cm, &sent[i]);
      inner.stop();
      EXPECT_EQ(cm.releaseLater, &outer) << "the inner one must not end the outer one's gathering";
    }
    for (size_t i = sent.size() / 2; i < sent.size(); ++i)
      _zoxqmcmReleaseLater::release(&cm, &sent[i]);
    for (const __zoxqmcmSentMsg& m : sent) {
      EXPECT_EQ(m.msg, nullptr);
      EXPECT_EQ(m.copy, nullptr);
    }
    // Every copy was given back: the emptied chunk is filled from its start.
    const zoxqm_u8* again = ss.sentBytes.take(64);
    EXPECT_EQ(again, first);
    ss.sentBytes.give(again);
    // Still alive: nothing of them went while the lock would be held.
    for (zoxqmMsg m : msgs) {
      if (m == nullptr) continue;
      zoxqm_u32 n = 99;
      EXPECT_EQ(zoxqmMsg_GetNumFields(m, &n), ZOXQM_OK);
    }
    outer.stop();
    EXPECT_EQ(cm.releaseLater, nullptr);
  }  // all 600 let go here (a leak or a double release shows under ASan)
  {
    _zoxqmcmReleaseLater forgot(&cm);  // never stopped: its end clears it
  }
  EXPECT_EQ(cm.releaseLater, nullptr);
  __zoxqmcmSentMsg late;
  ASSERT_EQ(zoxqmMsg_Create(&late.msg), ZOXQM_OK);
  _zoxqmcmReleaseLater::release(&cm, &late);  // destroyed at once
  EXPECT_EQ(late.msg, nullptr);
}

TEST_F(CmSenderTest, SendingStatusesNumbersAndCompletionWithoutListeners) {
  zoxqmMsg wild = message("orders.*");
  zoxqmMsg none = nullptr;
  zoxqmMsg_Create(&none);
  zoxqmMsg plain = message("orders");
  const struct {
    const char* what;
    zoxqmcmTransport cm;
    zoxqmMsg msg;
    zoxqm_status want;
  } cases[] = {
      {"NULL message", pub_.id, nullptr, ZOXQM_INVALID_MSG},
      {"bad handle", 99999, plain, ZOXQM_INVALID_TRANSPORT},
      {"wildcard subject", pub_.id, wild, ZOXQM_INVALID_SUBJECT},
  };
  for (const auto& c : cases) EXPECT_EQ(zoxqmcmTransport_Send(c.cm, c.msg), c.want) << c.what;
  EXPECT_NE(zoxqmcmTransport_Send(pub_.id, none), ZOXQM_OK) << "no send subject";
  zoxqmMsg_Destroy(wild);
  zoxqmMsg_Destroy(none);

  // Nobody registered: numbered 1 and 2, carrying the certified fields,
  // completed at once and not held.
  for (zoxqm_u64 want = 1; want <= 2; ++want) {
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, plain), ZOXQM_OK);
    zoxqm_u64 seq = 0;
    const char* sender = nullptr;
    ASSERT_EQ(zoxqmMsg_GetCMSequence(plain, &seq), ZOXQM_OK);
    ASSERT_EQ(zoxqmMsg_GetCMSender(plain, &sender), ZOXQM_OK);
    EXPECT_EQ(seq, want);
    EXPECT_STREQ(sender, "pub.one");
  }
  zoxqmMsg_Destroy(plain);
  ASSERT_TRUE(adv_->waitFor(adv("INFO", "COMPLETE", "orders"), 2));
  const auto complete = adv_->on(adv("INFO", "COMPLETE", "orders"));
  EXPECT_EQ(complete[0].seqno, 1u);
  EXPECT_EQ(complete[1].seqno, 2u);
  EXPECT_TRUE(stored("orders").empty());
  EXPECT_EQ(adv_->count(adv("ERROR", "FAILED", "orders")), 0u);
}

// A thread's sends take the transport it sent on last without the id
// table: a destroy must still refuse every later send on every thread,
// also when a new transport's record takes the old one's place.
TEST_F(CmSenderTest, SendsOnADestroyedTransportAreRefusedOnEveryThread) {
  constexpr int kSenders = 3;
  CmTransport doomed;
  ASSERT_EQ(doomed.create(ZOXQM_PROCESS_TRANSPORT, "pub.doomed"), ZOXQM_OK);
  const zoxqmcmTransport id = doomed.id;
  std::atomic<int> sent{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> lateSends{0};
  std::vector<zoxqm_status> last(kSenders, ZOXQM_OK);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      zoxqmMsg m = message("doomed.subject");
      for (;;) {
        const bool gone = destroyed.load();
        const zoxqm_status s = zoxqmcmTransport_Send(id, m);
        if (s != ZOXQM_OK) {
          last[t] = s;
          break;
        }
        if (gone) lateSends.fetch_add(1);
        sent.fetch_add(1);
      }
      zoxqmMsg_Destroy(m);
    });
  // Each sender is past its first send, so the rest take the remembered way.
  while (sent.load() < 50 * kSenders) std::this_thread::yield();
  ASSERT_EQ(zoxqmcmTransport_Destroy(id), ZOXQM_OK);
  destroyed.store(true);
  doomed.id = 0;
  for (auto& t : senders) t.join();
  EXPECT_EQ(lateSends.load(), 0);
  for (zoxqm_status s : last) EXPECT_EQ(s, ZOXQM_INVALID_TRANSPORT);

  // This thread sent on the old one last; a new transport comes between.
  EXPECT_EQ(send("doomed.subject"), ZOXQM_OK);  // remembers the fixture's
  CmTransport next;
  ASSERT_EQ(next.create(ZOXQM_PROCESS_TRANSPORT, "pub.next"), ZOXQM_OK);
  zoxqmMsg m = message("next.subject");
  EXPECT_EQ(zoxqmcmTransport_Send(next.id, m), ZOXQM_OK);
  EXPECT_EQ(zoxqmcmTransport_Send(id, m), ZOXQM_INVALID_TRANSPORT);
  const zoxqmcmTransport nextId = next.id;
  ASSERT_EQ(zoxqmcmTransport_Destroy(nextId), ZOXQM_OK);
  next.id = 0;
  EXPECT_EQ(zoxqmcmTransport_Send(nextId, m), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(zoxqmcmTransport_Send(pub_.id, m), ZOXQM_OK);
  zoxqmMsg_Destroy(m);
}

// Whatever the application's message held, a send leaves one field of each
// certified name with this send's values, takes out a retransmission's
// own, keeps the application's fields and leaves bytes it shares with
// another message alone.
TEST_F(CmSenderTest, EverySendStampsEachCertifiedFieldOnce) {
  zoxqm_u32 creation = 0;
  {
    Locked cm(pub_.id);
    creation = cm->creation;
  }
  zoxqmMsg resent = message("stamp");
  ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, resent), ZOXQM_OK);  // number 1
  zoxqmMsg limited = message("stamp");
  ASSERT_EQ(zoxqmMsg_SetCMTimeLimit(limited, 10), ZOXQM_OK);
  zoxqmMsg copied = message("stamp");
  zoxqmMsgField cmsub{};
  cmsub.name = "cmsub";
  cmsub.type = ZOXQMMSG_TYPE_STRING;
  cmsub.count = 1;
  cmsub.data.str = "stamp";
  cmsub.size = 6;
  ASSERT_EQ(_zoxqmMsg_SetEnvelopeField(copied, &cmsub), ZOXQM_OK);
  zoxqmMsg shared = message("stamp");
  zoxqmMsg shell = nullptr;
  ASSERT_EQ(_zoxqmMsg_CopyShell(&shell, shared), ZOXQM_OK);
  auto wholeBytes = [](zoxqmMsg m) {
    const void* p = nullptr;
    EXPECT_EQ(zoxqmMsg_GetAsEnvelopeBytes(m, &p), ZOXQM_OK);
    const auto* b = static_cast<const zoxqm_u8*>(p);
    if (b == nullptr) return std::vector<zoxqm_u8>{};
    const zoxqm_u32 n = (zoxqm_u32{b[0]} << 24) | (zoxqm_u32{b[1]} << 16) | (zoxqm_u32{b[2]} << 8) |
                        zoxqm_u32{b[3]};
    return std::vector<zoxqm_u8>(b, b + n);
  };
  const std::vector<zoxqm_u8> shellBytes = wholeBytes(shell);
  const struct {
    const char* what;
    zoxqmMsg msg;
    zoxqm_u32 limit;
  } cases[] = {
      {"a new message", message("stamp"), 0},
      {"with its own time limit", limited, 10},
      {"sent before", resent, 0},
      {"with a retransmission's field", copied, 0},
      {"sharing its bytes", shared, 0},
  };
  zoxqm_u64 want = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, c.msg), ZOXQM_OK);
    SentEnvelope sent;
    ASSERT_NO_FATAL_FAILURE(readSentEnvelope(c.msg, &sent));
    auto& byName = sent.byName;
    for (const char* name : {"cmtyp", "cmnam", "cmret", "seql", "cmttl", "crt", "data"})
      EXPECT_EQ(byName[name].size(), 1u) << name;
    EXPECT_EQ(byName.count("cmsub"), 0u);
    if (byName["seql"].size() == 1 && byName["cmttl"].size() == 1 && byName["crt"].size() == 1 &&
        byName["cmtyp"].size() == 1 && byName["cmnam"].size() == 1 && byName["cmret"].size() == 1) {
      EXPECT_STREQ(byName["cmtyp"][0].data.str, "DAT");
      EXPECT_STREQ(byName["cmnam"][0].data.str, "pub.one");
      EXPECT_EQ(byName["cmret"][0].type, ZOXQMMSG_TYPE_SUBJECT);
      EXPECT_EQ(byName["seql"][0].type, ZOXQMMSG_TYPE_U32);
      EXPECT_EQ(byName["seql"][0].data.u32, want);
      EXPECT_EQ(byName["cmttl"][0].data.u32, c.limit);
      EXPECT_EQ(byName["crt"][0].data.u32, creation);
    }
    zoxqm_u64 seq = 0;
    EXPECT_EQ(zoxqmMsg_GetCMSequence(c.msg, &seq), ZOXQM_OK);
    EXPECT_EQ(seq, want);
    const char* payload = nullptr;
    EXPECT_EQ(zoxqmMsg_GetStringEx(c.msg, "text", &payload, 0), ZOXQM_OK);
    EXPECT_STREQ(text(payload), "payload");
    ++want;
  }
  EXPECT_EQ(wholeBytes(shell), shellBytes) << "the shell's bytes changed";
  zoxqmMsg_Destroy(shell);
  for (const auto& c : cases) zoxqmMsg_Destroy(c.msg);
}

// A transport keeps the envelope form of the message it stamped last and
// reads the next of that form by one comparison. Sends in a row, each
// against the one before: the same form, a time limit whose number alone
// changes, and a field of the same length whose name alone changes into a
// certified one. Each must carry one field of each certified name with its
// own values and be held with its own limit, as if its envelope were
// walked.
TEST_F(CmSenderTest, EnvelopesOfTheFormStampedBeforeStampAsTheWalkDoes) {
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", "form"), ZOXQM_OK);
  auto limited = [](zoxqm_u32 limit) {
    zoxqmMsg m = message("form");
    EXPECT_EQ(zoxqmMsg_SetCMTimeLimit(m, limit), ZOXQM_OK);
    return m;
  };
  auto carrying = [](const char* name) {
    zoxqmMsg m = message("form");
    zoxqmMsgField f{};
    f.name = name;
    f.type = ZOXQMMSG_TYPE_STRING;
    f.count = 1;
    f.data.str = "x";
    f.size = 2;
    EXPECT_EQ(_zoxqmMsg_SetEnvelopeField(m, &f), ZOXQM_OK);
    return m;
  };
  const struct {
    const char* what;
    zoxqmMsg msg;
    zoxqm_u32 limit;
    const char* kept;  // an envelope field of the application's that stays
  } rows[] = {
      {"a new message", message("form"), 0, nullptr},
      {"the same form", message("form"), 0, nullptr},
      {"a time limit", limited(10), 10, nullptr},
      {"another limit in the same form", limited(25), 25, nullptr},
      {"a third", limited(7), 7, nullptr},
      {"a field of the application's", carrying("zznam"), 0, "zznam"},
      {"a sender's name in its place", carrying("cmnam"), 0, nullptr},
      {"another field of the application's", carrying("zzsub"), 0, "zzsub"},
      {"a retransmission's field in its place", carrying("cmsub"), 0, nullptr},
      {"the first form again", message("form"), 0, nullptr},
  };
  zoxqm_u64 want = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const zoxqm_f64 before = _zoxqmcm_Now();
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, r.msg), ZOXQM_OK);
    const zoxqm_f64 after = _zoxqmcm_Now();
    SentEnvelope sent;
    ASSERT_NO_FATAL_FAILURE(readSentEnvelope(r.msg, &sent));
    auto& byName = sent.byName;
    for (const char* name : {"cmtyp", "cmnam", "cmret", "seql", "cmttl", "crt"})
      ASSERT_EQ(byName[name].size(), 1u) << name;
    EXPECT_EQ(byName.count("cmsub"), 0u);
    if (r.kept != nullptr) {
      EXPECT_EQ(byName[r.kept].size(), 1u) << r.kept;
    }
    EXPECT_STREQ(byName["cmnam"][0].data.str, "pub.one");
    EXPECT_EQ(byName["seql"][0].data.u32, want);
    EXPECT_EQ(byName["cmttl"][0].data.u32, r.limit);
    {
      Locked cm(pub_.id);
      _zoxqmcmSendSubject ss = nullptr;
      ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), "form", ZOXQM_FALSE, &ss), ZOXQM_OK);
      ASSERT_EQ(ss->activeSet.count(want), 1u);
      const zoxqm_f64 expiration = ss->activeSet.at(want).expiration;
      if (r.limit == 0) {
        EXPECT_EQ(expiration, 0);
      } else {
        EXPECT_GE(expiration, before + r.limit);
        EXPECT_LE(expiration, after + r.limit);
      }
    }
    ++want;
  }
  for (const auto& r : rows) zoxqmMsg_Destroy(r.msg);
}

TEST_F(CmSenderTest, StoredCopyIsTheSentBytesUnlessARouterMarkedTheEnvelope) {
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", "held"), ZOXQM_OK);
  zoxqmMsg plain = message("held");
  zoxqmMsg routed = message("held");
  ASSERT_EQ(setEnvelopeU32(routed, "ro", 7), ZOXQM_OK);
  _zoxqmMsg_SetEnvelopeQmrd(routed);
  // Bytes another record still reads: the stamp writes a private copy.
  zoxqmMsg shared = message("held");
  zoxqmMsg other = nullptr;
  ASSERT_EQ(_zoxqmMsg_CopyShell(&other, shared), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, plain), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, routed), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, shared), ZOXQM_OK);
  {
    Locked cm(pub_.id);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), "held", ZOXQM_FALSE, &ss), ZOXQM_OK);
    ASSERT_EQ(ss->activeSet.size(), 3u);
    for (const auto& [n, app] : {std::pair{1, plain}, std::pair{3, shared}}) {
      SCOPED_TRACE(n);
      const __zoxqmcmSentMsg& sent = ss->activeSet.at(n);
      EXPECT_EQ(sent.msg, nullptr) << "no record for a plain send";
      ASSERT_NE(sent.copy, nullptr) << "its bytes copied";
      const void* sentBytes = nullptr;
      ASSERT_EQ(zoxqmMsg_GetAsEnvelopeBytes(app, &sentBytes), ZOXQM_OK);
      const zoxqm_u32 size = zoxqm::wire::load_u32(sentBytes);
      EXPECT_EQ(zoxqm::wire::load_u32(sent.copy), size);
      EXPECT_EQ(memcmp(sent.copy, sentBytes, size), 0) << "the bytes as sent";
      zoxqm_u32 dataSize = 0;
      ASSERT_EQ(zoxqmMsg_GetByteSize(app, &dataSize), ZOXQM_OK);
      EXPECT_EQ(sent.msgSize, dataSize);
    }
    zoxqmMsgField none;
    EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(other, "seql", &none), ZOXQM_NOT_FOUND)
        << "the other record's bytes are not stamped";
    zoxqmMsg second = ss->activeSet.at(2).msg;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ss->activeSet.at(2).copy, nullptr);
    EXPECT_NE(_zoxqmMsg_Buffer(second), _zoxqmMsg_Buffer(routed)) << "full copy";
    zoxqmMsgField f;
    EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(second, "ro", &f), ZOXQM_OK);
    zoxqm_u64 seq = 0;
    EXPECT_EQ(zoxqmMsg_GetCMSequence(second, &seq), ZOXQM_OK);
    EXPECT_EQ(seq, 2u);
  }
  zoxqmMsg_Destroy(plain);
  zoxqmMsg_Destroy(routed);
  zoxqmMsg_Destroy(shared);
  _zoxqmMsg_Release(other);
}

// The stored bytes are the application's message's until it changes it:
// what is retransmitted is what was sent, whatever the application did to
// its message afterwards, and its FAILED advisory carries the same; alike
// for a message copied into the send subject's bytes and for one too large
// for them, kept as a record over the application's buffer.
TEST_F(CmSenderTest, StoredCopyOutlivesTheApplicationsChanges) {
  const std::string large(_zoxqmcmSentBytes::kCopyMax + 100, 'x');
  struct Row {
    const char* subject;
    std::string sent, edited;
    bool copied;
  };
  const std::vector<Row> rows{{"kept", "as sent", "edited after the send", true},
                              {"kept.large", large + "as sent", large + "edited", false}};
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  size_t dats = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.subject);
    ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", r.subject), ZOXQM_OK);
    zoxqmMsg m = message(r.subject, r.sent.c_str());
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, m), ZOXQM_OK);
    // The application reuses its message: edited in place, sent again.
    ASSERT_EQ(zoxqmMsg_UpdateStringEx(m, "text", r.edited.c_str(), 0), ZOXQM_OK);
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, m), ZOXQM_OK);
    zoxqmMsg_Destroy(m);
    {
      Locked cm(pub_.id);
      _zoxqmcmSendSubject ss = nullptr;
      ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), r.subject, ZOXQM_FALSE, &ss), ZOXQM_OK);
      for (const auto& [n, sent] : ss->activeSet) {
        EXPECT_EQ(sent.copy != nullptr, r.copied) << "#" << n;
        EXPECT_EQ(sent.msg != nullptr, !r.copied) << "#" << n;
      }
    }
    registerPeer(lis, r.subject, ZOXQMCM_FLAG_REQUEST_OLD);
    ASSERT_EQ(lis.send(lis.nak(pubInbox_, r.subject, 1, 2)), ZOXQM_OK);
    ASSERT_TRUE(lis.waitForCount("DAT", dats + 1));
    ASSERT_EQ(lis.send(lis.accept(pubInbox_, r.subject, 100)), ZOXQM_OK);
    ASSERT_TRUE(lis.waitForCount("DAT", dats + 2));
    const auto dat = lis.with("DAT");
    EXPECT_EQ(dat[dats].seql, 1u);
    EXPECT_EQ(dat[dats].text, r.sent);
    EXPECT_EQ(dat[dats].cmsub, r.subject);
    EXPECT_EQ(dat[dats + 1].seql, 2u);
    EXPECT_EQ(dat[dats + 1].text, r.edited);
    dats += 2;
    // Expired unconfirmed, the first one's advisory carries its data.
    ASSERT_EQ(zoxqmcmTransport_ExpireMessages(pub_.id, r.subject, 1), ZOXQM_OK);
    ASSERT_TRUE(adv_->waitFor(adv("ERROR", "FAILED", r.subject), 1));
    const auto failed = adv_->on(adv("ERROR", "FAILED", r.subject));
    EXPECT_EQ(failed[0].seqno, 1u);
    EXPECT_TRUE(failed[0].hasData);
    EXPECT_EQ(failed[0].dataText, r.sent);
  }
}

// Once a transport has sent, a message built afterwards takes the room
// for the certified fields as its bytes grow: their insertion at the send
// moves nothing, and the stored copy holds the same bytes.
TEST_F(CmSenderTest, AMessageBuiltAfterTheFirstSendTakesItsFieldsInPlace) {
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", "room"), ZOXQM_OK);
  ASSERT_EQ(send("room"), ZOXQM_OK);
  for (size_t payload : {16u, 128u, 1000u}) {
    zoxqmMsg m = nullptr;
    ASSERT_EQ(zoxqmMsg_Create(&m), ZOXQM_OK);
    ASSERT_EQ(zoxqmMsg_SetSendSubject(m, "room"), ZOXQM_OK);
    const std::string body(payload, 'x');
    ASSERT_EQ(zoxqmMsg_AddOpaqueEx(m, "p", body.data(), static_cast<zoxqm_u32>(body.size()), 0),
              ZOXQM_OK);
    // The area the bytes lie in (the data view's own start moves with
    // the insertion in front of it).
    const void* before = _zoxqmMsg_Buffer(m)->data;
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, m), ZOXQM_OK);
    const void* after = _zoxqmMsg_Buffer(m)->data;
    if (payload > 16) {
      EXPECT_EQ(after, before) << payload << " B: the bytes moved";
    }
    zoxqm_u64 seq = 0;
    EXPECT_EQ(zoxqmMsg_GetCMSequence(m, &seq), ZOXQM_OK);
    zoxqmMsg_Destroy(m);
  }
  EXPECT_EQ(stored("room").size(), 4u);
}

TEST_F(CmSenderTest, RetransmittedCopyNamesItsSubjectAndTheSecondsLeft) {
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", "timed"), ZOXQM_OK);
  zoxqmMsg m = message("timed");
  ASSERT_EQ(zoxqmMsg_SetCMTimeLimit(m, 10), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, m), ZOXQM_OK);
  zoxqmMsg_Destroy(m);
  double madeAt = 0;
  {
    // As if 3.4 s had passed since the send.
    Locked cm(pub_.id);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), "timed", ZOXQM_FALSE, &ss), ZOXQM_OK);
    madeAt = _zoxqmcm_Now();
    ss->activeSet.at(1).expiration = madeAt + 6.6;
  }
  registerPeer(lis, "timed", ZOXQMCM_FLAG_REQUEST_OLD);
  ASSERT_EQ(lis.send(lis.nak(pubInbox_, "timed", 1, 1)), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("DAT", 1));
  // The copy counts the seconds left when it was made, somewhere between
  // these two readings of the clock: whole seconds, a started one counted.
  const double elapsed = _zoxqmcm_Now() - madeAt;
  const auto secondsLeft = [](double left) {
    return static_cast<zoxqm_i64>(std::max(1.0, std::floor(left) + 1));
  };
  const auto dat = lis.with("DAT")[0];
  EXPECT_EQ(dat.subject, lis.inbox());
  EXPECT_EQ(dat.cmsub, "timed");
  EXPECT_EQ(dat.cmssub, "timed");
  EXPECT_EQ(dat.seql, 1u);
  EXPECT_LE(dat.cmttl, secondsLeft(6.6)) << "not the whole limit of 10";
  EXPECT_GE(dat.cmttl, secondsLeft(6.6 - elapsed)) << elapsed << " s after the expiration was set";
  EXPECT_EQ(dat.name, "pub.one");
}

TEST_F(CmSenderTest, RegistrationIsAnsweredWithTheRangeTheListenerGets) {
  const zoxqm_u32 kOld = ZOXQMCM_FLAG_REQUEST_OLD;
  struct Row {
    const char* what;
    std::function<void(CmSenderTest*, CmPeer&, const char*)> setup;
    zoxqm_u32 flags;
    const char* code;
    zoxqm_u64 seql, seqh;
    zoxqm_i64 flag;  // "resum" of RAC, "cmalwd" of CAN
  };
  // A listener that confirmed 3 of 1..5.
  const auto confirmedThreeOfFive = [](CmSenderTest* t, CmPeer& p, const char* subject) {
    ASSERT_EQ(zoxqmcmTransport_AddListener(t->pub_.id, p.name().c_str(), subject), ZOXQM_OK);
    ASSERT_EQ(t->send(subject, 5), ZOXQM_OK);
    t->registerPeer(p, subject, ZOXQMCM_FLAG_REQUEST_OLD);
    ASSERT_EQ(p.send(p.ack(t->pubInbox_, subject, 3)), ZOXQM_OK);
    ASSERT_TRUE(WaitFor([&] { return t->stored(subject).size() == 2; }));
  };
  const Row rows[] = {
      {"new listener after three sends",
       [](CmSenderTest* t, CmPeer&, const char* s) { ASSERT_EQ(t->send(s, 3), ZOXQM_OK); }, 0,
       "RAC", 4, 3, 0},
      {"new listener asking for old ones",
       [](CmSenderTest* t, CmPeer&, const char* s) { ASSERT_EQ(t->send(s, 3), ZOXQM_OK); }, kOld,
       "RAC", 4, 3, 0},
      {"confirmed 3 of 5, asking for old ones", confirmedThreeOfFive, kOld, "RAC", 4, 5, 1},
      {"confirmed 3 of 5, starting afresh", confirmedThreeOfFive, 0, "RAC", 6, 5, 1},
      {"refused name",
       [](CmSenderTest* t, CmPeer& p, const char* s) {
         ASSERT_EQ(t->send(s), ZOXQM_OK);
         ASSERT_EQ(zoxqmcmTransport_DisallowListener(t->pub_.id, p.name().c_str()), ZOXQM_OK);
       },
       kOld, "CAN", 0, 0, 0},
      {"subject never sent", [](CmSenderTest*, CmPeer&, const char*) {}, kOld, "SUN", 0, 0, -1},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "reg.l" + std::to_string(i);
    const std::string subject = "reg.s" + std::to_string(i++);
    CmPeer p(ZOXQM_PROCESS_TRANSPORT, name);
    ASSERT_TRUE(p.ok());
    r.setup(this, p, subject.c_str());
    p.clear();
    ASSERT_EQ(p.send(p.regRequest(pubInbox_, subject, r.flags)), ZOXQM_OK);
    ASSERT_TRUE(WaitFor([&] { return !p.received().empty(); }));
    const auto got = p.received()[0];
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.subject, p.inbox());
    if (std::string(r.code) == "RAC") {
      EXPECT_EQ(got.seql, r.seql);
      EXPECT_EQ(got.seqh, r.seqh);
      EXPECT_EQ(got.resum, r.flag);
    } else if (std::string(r.code) == "CAN") {
      EXPECT_EQ(got.cmalwd, r.flag);
    }
  }
  // Starting afresh released 4 and 5: they completed, none failed.
  EXPECT_TRUE(adv_->waitFor(adv("INFO", "COMPLETE", "reg.s3"), 5));
  EXPECT_TRUE(stored("reg.s3").empty());
  EXPECT_EQ(adv_->count(adv("ERROR", "FAILED", "reg.s3")), 0u);
  // One REQUEST advisory per registered listener, however often it asks.
  EXPECT_TRUE(adv_->waitFor("_QM.INFO.QMCM.REGISTRATION.REQUEST.reg.s2"));
  EXPECT_EQ(adv_->count("_QM.INFO.QMCM.REGISTRATION.REQUEST.reg.s2"), 1u);
}

TEST_F(CmSenderTest, MalformedRegistrationsAreDropped) {
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  ASSERT_EQ(send("bad.rrq"), ZOXQM_OK);
  zoxqmMsg noFlags = lis.control("RRQ", pubInbox_, "bad.rrq");
  zoxqmMsg wrongLcrt = lis.control("RRQ", pubInbox_, "bad.rrq");
  zoxqmMsg_AddU32Ex(wrongLcrt, "cmflg", 0, 0);
  zoxqmMsg_AddStringEx(wrongLcrt, "lcrt", "soon", 0);
  zoxqmMsg noName = nullptr;
  zoxqmMsg_Create(&noName);
  zoxqmMsg_SetSendSubject(noName, pubInbox_.c_str());
  zoxqmMsg_SetReplySubject(noName, lis.inbox().c_str());
  zoxqmMsg_AddStringEx(noName, "cmtyp", "RRQ", 0);
  zoxqmMsg_AddU32Ex(noName, "cmflg", 0, 0);
  zoxqmMsg emptyName = nullptr;  // an empty text reads back as NULL
  zoxqmMsg_Create(&emptyName);
  zoxqmMsg_SetSendSubject(emptyName, pubInbox_.c_str());
  zoxqmMsg_SetReplySubject(emptyName, lis.inbox().c_str());
  zoxqmMsg_AddStringEx(emptyName, "cmtyp", "NAK", 0);
  zoxqmMsg_AddStringEx(emptyName, "cmnam", "", 0);
  for (zoxqmMsg bad : {noFlags, wrongLcrt, noName, emptyName}) ASSERT_EQ(lis.send(bad), ZOXQM_OK);
  registerPeer(lis, "bad.rrq", 0);
  EXPECT_EQ(lis.received().size(), 1u) << "only the well-formed request is answered";
}

TEST_F(CmSenderTest, NakIsAnsweredFromWhatIsStoredAndPacedByAccepts) {
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  const char* s = "nak";
  // Stored 7..9: 1..6 expired before the listener got them.
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", s), ZOXQM_OK);
  ASSERT_EQ(send(s, 9), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_ExpireMessages(pub_.id, s, 6), ZOXQM_OK);
  ASSERT_EQ(stored(s), (std::vector<zoxqm_u64>{7, 8, 9}));
  ASSERT_TRUE(adv_->waitFor(adv("ERROR", "FAILED", s), 6));
  EXPECT_EQ(adv_->on(adv("ERROR", "FAILED", s))[0].listeners, std::vector<std::string>{"lis.one"});
  registerPeer(lis, s, ZOXQMCM_FLAG_REQUEST_OLD);
  EXPECT_EQ(lis.with("RAC")[0].seql, 7u);
  EXPECT_EQ(lis.with("RAC")[0].seqh, 9u);

  struct Step {
    const char* what;
    std::function<zoxqmMsg()> msg;
    std::vector<std::string> want;  // "DAT 7", "DUN 5-6", in order
  };
  const std::string in = pubInbox_;
  const Step steps[] = {
      {"below the stored range", [&] { return lis.nak(in, s, 5, 9); }, {"DUN 5-6"}},
      {"the stored range: the first at once", [&] { return lis.nak(in, s, 7, 9); }, {"DAT 7"}},
      {"an accept releases two", [&] { return lis.accept(in, s, 100); }, {"DAT 8", "DAT 9"}},
      {"an accept after the end", [&] { return lis.accept(in, s, 100); }, {}},
      {"above the last sent", [&] { return lis.nak(in, s, 10, 12); }, {}},
      {"low above high", [&] { return lis.nak(in, s, 9, 7); }, {}},
      {"far past the end", [&] { return lis.nak(in, s, 8, kTwoTo40); }, {"DAT 8"}},
      {"an accept without size releases one", [&] { return lis.accept(in, s, -1); }, {"DAT 9"}},
      {"an accept with a size of the wrong type",
       [&] {
         zoxqmMsg m = lis.control("ACC", in, s);
         zoxqmMsg_AddStringEx(m, "msgaccsize", "big", 0);
         return m;
       },
       {}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    lis.clear();
    sendThenSettle(lis, st.msg(), s);
    std::vector<std::string> got;
    for (const auto& r : lis.received()) {
      if (r.code == "DAT") got.push_back("DAT " + std::to_string(r.seql));
      if (r.code == "DUN")
        got.push_back("DUN " + std::to_string(r.seql) + "-" + std::to_string(r.seqh));
    }
    EXPECT_EQ(got, st.want);
  }

  // A number gone in the middle of a batch: DUN for it, and the batch ends.
  lis.clear();
  sendThenSettle(lis, lis.nak(in, s, 7, 9), s);
  ASSERT_EQ(zoxqmcmTransport_ExpireMessages(pub_.id, s, 8), ZOXQM_OK);
  sendThenSettle(lis, lis.accept(in, s, 100), s);
  std::vector<std::string> got;
  for (const auto& r : lis.received()) {
    if (r.code == "DAT") got.push_back("DAT " + std::to_string(r.seql));
    if (r.code == "DUN")
      got.push_back("DUN " + std::to_string(r.seql) + "-" + std::to_string(r.seqh));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"DAT 7", "DUN 8-8"}));

  // Nothing stored: the range sent so far is unavailable, no more.
  ASSERT_EQ(zoxqmcmTransport_ExpireMessages(pub_.id, s, 9), ZOXQM_OK);
  lis.clear();
  sendThenSettle(lis, lis.nak(in, s, 3, kTwoTo40), s);
  ASSERT_EQ(lis.with("DUN").size(), 1u);
  EXPECT_EQ(lis.with("DUN")[0].seql, 3u);
  EXPECT_EQ(lis.with("DUN")[0].seqh, 9u);
}

TEST_F(CmSenderTest, AFloodOfNaksRetransmitsLittle) {
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  const char* s = "flood";
  ASSERT_NO_FATAL_FAILURE(expectedSentAndRegistered(lis, s, 10));
  lis.clear();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(lis.send(lis.nak(pubInbox_, s, 1, 10)), ZOXQM_OK);
  registerPeer(lis, s, ZOXQMCM_FLAG_REQUEST_OLD);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One answer a second at most; the accepts would carry the rest.
  EXPECT_LE(static_cast<double>(lis.count("DAT")), 2 + took) << took << " s";
  EXPECT_GE(lis.count("DAT"), 1u);
}

TEST_F(CmSenderTest, ConfirmationsReleaseInOrderAndBadOnesChangeNothing) {
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  const char* s = "ack";
  ASSERT_NO_FATAL_FAILURE(expectedSentAndRegistered(lis, s, 5));
  const std::string in = pubInbox_;

  zoxqmMsg noSeql = lis.control("ACK", in, s);
  sendThenSettle(lis, noSeql, s);
  sendThenSettle(lis, lis.ack(in, s, 6), s);  // above the last sent
  EXPECT_EQ(stored(s).size(), 5u);
  sendThenSettle(lis, lis.ack(in, s, 2), s);
  EXPECT_EQ(stored(s), (std::vector<zoxqm_u64>{3, 4, 5}));
  sendThenSettle(lis, lis.ack(in, s, 1), s);  // below what it confirmed
  EXPECT_EQ(stored(s).size(), 3u);

  // The same name from another inbox: told to register again, and its
  // number is not taken; nor is the real listener's next one, from what
  // is now a new address again: both are told to register.
  CmPeer other(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other.send(other.ack(in, s, 5)), ZOXQM_OK);
  ASSERT_TRUE(other.waitForCount("RUN", 1));
  EXPECT_EQ(stored(s).size(), 3u);
  ASSERT_EQ(lis.send(lis.ack(in, s, 5)), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("RUN", 1));
  EXPECT_EQ(stored(s).size(), 3u);
  EXPECT_TRUE(adv_->waitFor("_QM.INFO.QMCM.REGISTRATION.MOVED.lis.one"));

  // The listener registers again from its own inbox and confirms the rest.
  registerPeer(lis, s, ZOXQMCM_FLAG_REQUEST_OLD);
  EXPECT_EQ(lis.with("RAC").back().seql, 3u);
  sendThenSettle(lis, lis.ack(in, s, 5), s);
  EXPECT_TRUE(stored(s).empty());
  ASSERT_TRUE(adv_->waitFor(adv("INFO", "COMPLETE", s), 5));
  std::vector<zoxqm_u64> order;
  for (const auto& a : adv_->on(adv("INFO", "COMPLETE", s))) order.push_back(a.seqno);
  EXPECT_EQ(order, (std::vector<zoxqm_u64>{1, 2, 3, 4, 5}));
  EXPECT_EQ(adv_->count(adv("INFO", "CONFIRM", s)), 5u);
  EXPECT_EQ(adv_->count(adv("ERROR", "FAILED", s)), 0u);
}

// The application sends on one thread while the listener confirms large
// runs at once on the control thread: every message is released once (the
// release's memory goes after the lock), nothing confirmed stays held, and
// what was not confirmed yet is never released early.
TEST_F(CmSenderTest, ConfirmationsOfManyAtOnceRaceTheSends) {
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  const char* s = "race";
  ASSERT_NO_FATAL_FAILURE(expectedSentAndRegistered(lis, s, 1));
  constexpr zoxqm_u64 kCount = 20000;
  std::atomic<zoxqm_u64> sent{1};
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    for (zoxqm_u64 i = 2; i <= kCount; ++i) {
      if (send(s) != ZOXQM_OK) {
        failed = true;
        return;
      }
      sent.store(i, std::memory_order_release);
    }
  });
  // What the sending thread has sent is confirmed in whatever runs it has
  // grown to, until the last one.
  zoxqm_u64 confirmed = 0;
  while (confirmed < kCount && !failed) {
    const zoxqm_u64 upTo = sent.load(std::memory_order_acquire);
    if (upTo == confirmed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ASSERT_EQ(lis.send(lis.ack(pubInbox_, s, upTo)), ZOXQM_OK);
    confirmed = upTo;
  }
  sender.join();
  ASSERT_FALSE(failed);
  // The control queue takes the ACKs in order: once the last is in,
  // nothing is held.
  ASSERT_TRUE(WaitFor([&] { return stored(s).empty(); }, 60));
  // A run confirmed only in part: the rest stays.
  ASSERT_EQ(send(s, 5), ZOXQM_OK);
  sendThenSettle(lis, lis.ack(pubInbox_, s, kCount + 2), s);
  EXPECT_EQ(stored(s), (std::vector<zoxqm_u64>{kCount + 3, kCount + 4, kCount + 5}));
}

// A listener that goes (RDS) lets go at once of what only it still held,
// in one release of many on the control thread; what the other listener
// has not confirmed stays, and every message completes once, none fails.
TEST_F(CmSenderTest, AListenerThatGoesReleasesWhatOnlyItHeld) {
  CmPeer one(ZOXQM_PROCESS_TRANSPORT, "lis.one"), two(ZOXQM_PROCESS_TRANSPORT, "lis.two");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  const char* s = "gone";
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", s), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.two", s), ZOXQM_OK);
  constexpr zoxqm_u64 kCount = 3000;
  ASSERT_EQ(send(s, static_cast<int>(kCount)), ZOXQM_OK);
  registerPeer(one, s, ZOXQMCM_FLAG_REQUEST_OLD);
  registerPeer(two, s, ZOXQMCM_FLAG_REQUEST_OLD);
  sendThenSettle(two, two.ack(pubInbox_, s, 2000), s);
  sendThenSettle(one, one.ack(pubInbox_, s, 1000), s);
  ASSERT_EQ(stored(s).size(), kCount - 1000);
  // Settled by the other listener's request: the one that went stays gone.
  ASSERT_EQ(one.send(one.control("RDS", pubInbox_, s)), ZOXQM_OK);
  registerPeer(two, s, ZOXQMCM_FLAG_REQUEST_OLD);
  const std::vector<zoxqm_u64> left = stored(s);
  ASSERT_EQ(left.size(), kCount - 2000);
  EXPECT_EQ(left.front(), 2001u);
  sendThenSettle(two, two.ack(pubInbox_, s, kCount), s);
  EXPECT_TRUE(stored(s).empty());
  ASSERT_TRUE(adv_->waitFor(adv("INFO", "COMPLETE", s), kCount));
  zoxqm_u64 expect = 1;
  for (const auto& a : adv_->on(adv("INFO", "COMPLETE", s))) EXPECT_EQ(a.seqno, expect++);
  EXPECT_EQ(expect, kCount + 1);
  EXPECT_EQ(adv_->count(adv("ERROR", "FAILED", s)), 0u);
}

TEST_F(CmSenderTest, NumbersFollowTheSubjectAcrossSwitchesAndRemovals) {
  // Each step sends one message on its subject, or removes the subject's
  // send state first (zero), and names the "seql" the message must carry.
  const struct {
    const char* subject;
    bool removeFirst;
    zoxqm_u64 seql;
  } steps[] = {
      {"num.a", false, 1}, {"num.a", false, 2}, {"num.b", false, 1},
      {"num.a", false, 3}, {"num.a", true, 1},  {"num.a", false, 2},
      {"num.b", false, 2}, {"num.b", true, 1},  {"num.a", false, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.subject) + (step.removeFirst ? " after removal" : ""));
    if (step.removeFirst) {
      ASSERT_EQ(zoxqmcmTransport_RemoveSendState(pub_.id, step.subject), ZOXQM_OK);
    }
    zoxqmMsg m = message(step.subject);
    ASSERT_EQ(zoxqmcmTransport_Send(pub_.id, m), ZOXQM_OK);
    zoxqm_u64 seq = 0;
    EXPECT_EQ(zoxqmMsg_GetCMSequence(m, &seq), ZOXQM_OK);
    EXPECT_EQ(seq, step.seql);
    zoxqmMsg_Destroy(m);
  }
}

TEST_F(CmSenderTest, DeliveryAdvisoriesReachListenersThatCameLater) {
  // Nobody listens at first, so the first confirmations raise nothing; the
  // listeners that come later must get what follows, and a listener that
  // goes must not take the other's with it.
  adv_.reset();
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  const char* s = "late";
  ASSERT_NO_FATAL_FAILURE(expectedSentAndRegistered(lis, s, 4));
  const std::string in = pubInbox_;
  sendThenSettle(lis, lis.ack(in, s, 2), s);
  EXPECT_EQ(stored(s), (std::vector<zoxqm_u64>{3, 4}));

  AdvisoryLog complete(ZOXQM_PROCESS_TRANSPORT, "_QM.INFO.QMCM.DELIVERY.COMPLETE.late");
  auto confirm =
      std::make_unique<AdvisoryLog>(ZOXQM_PROCESS_TRANSPORT, "_QM.INFO.QMCM.DELIVERY.CONFIRM.>");
  ASSERT_TRUE(complete.ok());
  ASSERT_TRUE(confirm->ok());
  sendThenSettle(lis, lis.ack(in, s, 3), s);
  ASSERT_TRUE(complete.waitFor(adv("INFO", "COMPLETE", s)));
  ASSERT_TRUE(confirm->waitFor(adv("INFO", "CONFIRM", s)));
  EXPECT_EQ(confirm->on(adv("INFO", "CONFIRM", s))[0].seqno, 3u);
  EXPECT_EQ(confirm->on(adv("INFO", "CONFIRM", s))[0].listeners,
            std::vector<std::string>{"lis.one"});

  confirm.reset();
  sendThenSettle(lis, lis.ack(in, s, 4), s);
  ASSERT_TRUE(complete.waitFor(adv("INFO", "COMPLETE", s), 2));
  std::vector<zoxqm_u64> order;
  for (const auto& a : complete.on(adv("INFO", "COMPLETE", s))) order.push_back(a.seqno);
  EXPECT_EQ(order, (std::vector<zoxqm_u64>{3, 4}));
  EXPECT_TRUE(stored(s).empty());
}

TEST_F(CmSenderTest, TimeLimitsAndExpiryFailWhatWasNotConfirmed) {
  // A transport's default limit with a listener that never confirms.
  ASSERT_EQ(zoxqmcmTransport_SetDefaultCMTimeLimit(pub_.id, 1), ZOXQM_OK);
  ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.silent", "expiring"), ZOXQM_OK);
  ASSERT_EQ(send("expiring"), ZOXQM_OK);
  ASSERT_TRUE(adv_->waitFor(adv("ERROR", "FAILED", "expiring"), 1, 30));
  const auto failed = adv_->on(adv("ERROR", "FAILED", "expiring"))[0];
  EXPECT_EQ(failed.listeners, std::vector<std::string>{"lis.silent"});
  EXPECT_EQ(failed.seqno, 1u);
  EXPECT_TRUE(failed.hasData) << "someone listens for it";
  EXPECT_TRUE(stored("expiring").empty());
  ASSERT_EQ(zoxqmcmTransport_SetDefaultCMTimeLimit(pub_.id, 0), ZOXQM_OK);

  const struct {
    const char* subject;
    zoxqm_u64 n;
    zoxqm_status want;
  } cases[] = {
      {"expiring", 0, ZOXQM_INVALID_ARG},
      {nullptr, 1, ZOXQM_INVALID_ARG},
      {"never.sent", 1, ZOXQM_INVALID_SUBJECT},
      {"bad..subject", 1, ZOXQM_INVALID_SUBJECT},
      {"expiring", 5, ZOXQM_OK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zoxqmcmTransport_ExpireMessages(pub_.id, c.subject, c.n), c.want)
        << text(c.subject) << " " << c.n;

  // Without any send subject at all, and on a bad handle.
  CmTransport fresh;
  ASSERT_EQ(fresh.create(ZOXQM_PROCESS_TRANSPORT, "pub.fresh"), ZOXQM_OK);
  EXPECT_EQ(zoxqmcmTransport_ExpireMessages(fresh.id, "x", 1), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(zoxqmcmTransport_ExpireMessages(99999, "x", 1), ZOXQM_INVALID_TRANSPORT);

  // A transport destroyed while it holds messages fails each of them.
  ASSERT_EQ(zoxqmcmTransport_AddListener(fresh.id, "lis.silent", "held.at.end"), ZOXQM_OK);
  for (int i = 0; i < 3; ++i) {
    zoxqmMsg m = message("held.at.end");
    ASSERT_EQ(zoxqmcmTransport_Send(fresh.id, m), ZOXQM_OK);
    zoxqmMsg_Destroy(m);
  }
  ASSERT_EQ(zoxqmcmTransport_Destroy(fresh.id), ZOXQM_OK);
  fresh.id = 0;
  ASSERT_TRUE(adv_->waitFor(adv("ERROR", "FAILED", "held.at.end"), 3));
}

TEST_F(CmSenderTest, ListenerThatStopsConfirmingIsAskedWarnedAndDropped) {
  const PeriodScale scale(0.005);  // a check every 0.6 s
  CmTransport quick;
  ASSERT_EQ(quick.create(ZOXQM_PROCESS_TRANSPORT, "pub.quick"), ZOXQM_OK);
  std::string inbox;
  {
    Locked cm(quick.id);
    inbox = cm->inbox;
  }
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.quiet");
  ASSERT_TRUE(lis.ok());
  ASSERT_EQ(zoxqmcmTransport_AddListener(quick.id, "lis.quiet", "checked"), ZOXQM_OK);
  ASSERT_EQ(lis.send(lis.regRequest(inbox, "checked", ZOXQMCM_FLAG_REQUEST_OLD)), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("RAC", 1));
  zoxqmMsg m = message("checked");
  ASSERT_EQ(zoxqmcmTransport_Send(quick.id, m), ZOXQM_OK);
  zoxqmMsg_Destroy(m);

  const auto inboxKnown = [&] {
    Locked cm(quick.id);
    __zoxqmcmPeer* p = _zoxqmcmPeer_FindByName(cm.get(), "lis.quiet");
    return p != nullptr && p->inbox != nullptr;
  };
  ASSERT_TRUE(lis.waitForCount("RAK", 1, "", 30));
  EXPECT_TRUE(adv_->waitFor(adv("WARN", "NO_RESPONSE", "lis.quiet")));
  EXPECT_EQ(lis.with("RAK")[0].seql, 1u);
  ASSERT_TRUE(WaitFor([&] { return !inboxKnown(); }, 60));
  // Asked from the second check to the sixth, then its address went.
  EXPECT_TRUE(lis.waitForCount("RAK", 5));
  EXPECT_EQ(lis.count("RAK"), 5u);
  EXPECT_TRUE(adv_->waitFor(adv("WARN", "NO_RESPONSE", "lis.quiet"), 5));
}

TEST_F(CmSenderTest, ListenerManagementCallsCheckNamesAndTellTheListener) {
  const struct {
    const char* name;
    const char* subject;
    zoxqm_status want;
  } adds[] = {
      {nullptr, "m", ZOXQM_INVALID_ARG},        {"", "m", ZOXQM_INVALID_ARG},
      {"a.*", "m", ZOXQM_INVALID_ARG},          {"_QMX", "m", ZOXQM_INVALID_ARG},
      {"_INBOX.x", "m", ZOXQM_INVALID_ARG},     {"lis.ok", nullptr, ZOXQM_INVALID_ARG},
      {"lis.ok", "m.*", ZOXQM_INVALID_SUBJECT}, {"lis.ok", "m", ZOXQM_OK},
  };
  for (const auto& a : adds)
    EXPECT_EQ(zoxqmcmTransport_AddListener(pub_.id, a.name, a.subject), a.want)
        << text(a.name) << " " << text(a.subject);
  EXPECT_EQ(zoxqmcmTransport_AddListener(99999, "lis.ok", "m"), ZOXQM_INVALID_ARG);
  for (auto call : {zoxqmcmTransport_AllowListener, zoxqmcmTransport_DisallowListener}) {
    EXPECT_EQ(call(pub_.id, ""), ZOXQM_INVALID_ARG);
    EXPECT_EQ(call(pub_.id, "_LOCAL.x"), ZOXQM_INVALID_ARG);
    EXPECT_EQ(call(99999, "lis.ok"), ZOXQM_INVALID_ARG);
  }
  EXPECT_EQ(zoxqmcmTransport_RemoveListener(pub_.id, "lis.nobody", "m"), ZOXQM_INVALID_ARG);

  // Removing a registered listener: CLOSED, and CAN allowing it back.
  CmPeer lis(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(lis.ok());
  ASSERT_EQ(send("m", 2), ZOXQM_OK);
  registerPeer(lis, "m", 0);
  EXPECT_EQ(zoxqmcmTransport_RemoveListener(pub_.id, "lis.one", "m"), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("CAN", 1));
  EXPECT_EQ(lis.with("CAN")[0].cmalwd, 1);
  EXPECT_TRUE(adv_->waitFor("_QM.INFO.QMCM.REGISTRATION.CLOSED.m"));
  EXPECT_EQ(zoxqmcmTransport_RemoveListener(pub_.id, "lis.one", "m"), ZOXQM_INVALID_ARG);

  // Refusing it: CLOSED, CAN 0, and its next request is refused too.
  registerPeer(lis, "m", 0);
  lis.clear();
  EXPECT_EQ(zoxqmcmTransport_DisallowListener(pub_.id, "lis.one"), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("CAN", 1));
  EXPECT_EQ(lis.with("CAN")[0].cmalwd, 0);
  EXPECT_TRUE(adv_->waitFor("_QM.INFO.QMCM.REGISTRATION.CLOSED.m", 2));
  ASSERT_EQ(lis.send(lis.regRequest(pubInbox_, "m", 0)), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("CAN", 2));
  EXPECT_EQ(lis.with("CAN")[1].cmalwd, 0);
  EXPECT_EQ(zoxqmcmTransport_AddListener(pub_.id, "lis.one", "m"), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(zoxqmcmTransport_RemoveListener(pub_.id, "lis.one", "m"), ZOXQM_NOT_PERMITTED);

  // Allowing it again invites it.
  EXPECT_EQ(zoxqmcmTransport_AllowListener(pub_.id, "lis.one"), ZOXQM_OK);
  ASSERT_TRUE(lis.waitForCount("INV", 1));
  EXPECT_EQ(lis.with("INV")[0].name, "pub.one");
  registerPeer(lis, "m", 0);
  EXPECT_EQ(lis.with("RAC").back().seql, 3u);
}

TEST_F(CmSenderTest, ReviewSummarisesEachHeldSubject) {
  for (const char* s : {"rv.a", "rv.b"})
    for (const char* n : {"lis.one", "lis.two"})
      ASSERT_EQ(zoxqmcmTransport_AddListener(pub_.id, n, s), ZOXQM_OK);
  ASSERT_EQ(send("rv.a", 2), ZOXQM_OK);
  ASSERT_EQ(send("rv.b"), ZOXQM_OK);
  CmPeer one(ZOXQM_PROCESS_TRANSPORT, "lis.one");
  ASSERT_TRUE(one.ok());
  registerPeer(one, "rv.a", ZOXQMCM_FLAG_REQUEST_OLD);
  sendThenSettle(one, one.ack(pubInbox_, "rv.a", 1), "rv.a");

  struct Seen {
    std::string subject;
    zoxqm_u32 msgs = 0;
    zoxqm_u64 size = 0, last = 0;
    std::vector<std::pair<std::string, zoxqm_u64>> listeners;
  };
  struct Walk {
    std::vector<Seen> seen;
    bool stop = false;
  };
  const auto cb = [](zoxqmcmTransport, const char* subject, zoxqmMsg m, void* c) -> void* {
    auto* w = static_cast<Walk*>(c);
    Seen s;
    s.subject = subject;
    zoxqmMsg_GetU32Ex(m, "total_msgs", &s.msgs, 0);
    zoxqmMsg_GetU64Ex(m, "total_size", &s.size, 0);
    zoxqmMsg_GetU64Ex(m, "seqno_last_sent", &s.last, 0);
    zoxqm_u32 n = 0;
    zoxqmMsg_GetNumFields(m, &n);
    zoxqmMsgField f;
    for (zoxqm_u32 i = 0; i < n; ++i) {
      if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK || f.name == nullptr ||
          std::string(f.name) != "listener" || f.type != ZOXQMMSG_TYPE_MSG)
        continue;
      const char* name = nullptr;
      zoxqm_u64 confirmed = 0;
      zoxqmMsg_GetStringEx(f.data.msg, "name", &name, 0);
      zoxqmMsg_GetU64Ex(f.data.msg, "last_confirmed", &confirmed, 0);
      s.listeners.emplace_back(name != nullptr ? name : "", confirmed);
    }
    w->seen.push_back(s);
    return w->stop ? w : nullptr;
  };
  Walk all;
  ASSERT_EQ(zoxqmcmTransport_ReviewLedger(pub_.id, cb, "rv.>", &all), ZOXQM_OK);
  ASSERT_EQ(all.seen.size(), 2u);
  zoxqm_u64 bytesA = 0;
  {
    Locked cm(pub_.id);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), "rv.a", ZOXQM_FALSE, &ss), ZOXQM_OK);
    bytesA = ss->activeBytes;
  }
  for (const Seen& s : all.seen) {
    SCOPED_TRACE(s.subject);
    const bool a = s.subject == "rv.a";
    EXPECT_EQ(s.msgs, a ? 2u : 1u);
    EXPECT_EQ(s.last, a ? 2u : 1u);
    if (a) {
      EXPECT_EQ(s.size, bytesA);
    }
    EXPECT_GT(s.size, 0u);
    const std::vector<std::pair<std::string, zoxqm_u64>> want = {{"lis.one", a ? 1 : 0},
                                                                 {"lis.two", 0}};
    EXPECT_EQ(s.listeners, want);
  }
  Walk first;
  first.stop = true;
  ASSERT_EQ(zoxqmcmTransport_ReviewLedger(pub_.id, cb, "rv.>", &first), ZOXQM_OK);
  EXPECT_EQ(first.seen.size(), 1u);

  EXPECT_EQ(zoxqmcmTransport_ReviewLedger(pub_.id, nullptr, "rv.>", &all), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_ReviewLedger(pub_.id, cb, nullptr, &all), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_ReviewLedger(pub_.id, cb, "a..b", &all), ZOXQM_INVALID_SUBJECT);
  EXPECT_EQ(zoxqmcmTransport_ReviewLedger(99999, cb, "rv.>", &all), ZOXQM_INVALID_TRANSPORT);
  {
    Locked cm(pub_.id);
    cm->flags |= ZOXQMCM_FLAG_QUEUE;
  }
  EXPECT_EQ(zoxqmcmTransport_ReviewLedger(pub_.id, cb, "rv.>", &all), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(send("rv.a"), ZOXQM_INVALID_TRANSPORT) << "a queue member does not send";
  {
    Locked cm(pub_.id);
    cm->flags &= ~ZOXQMCM_FLAG_QUEUE;
  }
}

TEST_F(CmSenderTest, ReplyToACertifiedRequestIsHeldForTheRequester) {
  // A request as a certified requester sends it: "cmnam" and "tmpinbox".
  zoxqmMsg request = message("svc");
  zoxqmMsg_SetReplySubject(request, "_INBOX.host1.ROUTED.r1.42");
  zoxqmMsgField f{};
  f.name = "cmnam";
  f.type = ZOXQMMSG_TYPE_STRING;
  f.count = 1;
  f.data.str = "req.one";
  f.size = 8;
  ASSERT_EQ(_zoxqmMsg_SetEnvelopeField(request, &f), ZOXQM_OK);
  ASSERT_EQ(setEnvelopeU32(request, "tmpinbox", 1), ZOXQM_OK);
  zoxqmMsg reply = nullptr;
  zoxqmMsg_Create(&reply);
  EXPECT_EQ(zoxqmcmTransport_SendReply(pub_.id, nullptr, request), ZOXQM_INVALID_MSG);
  EXPECT_EQ(zoxqmcmTransport_SendReply(pub_.id, reply, nullptr), ZOXQM_INVALID_MSG);
  EXPECT_EQ(zoxqmcmTransport_SendReply(99999, reply, request), ZOXQM_INVALID_TRANSPORT);
  ASSERT_EQ(zoxqmcmTransport_SendReply(pub_.id, reply, request), ZOXQM_OK);
  // The same requester reached through another router: one send subject.
  zoxqmMsg_SetReplySubject(request, "_INBOX.host2.ROUTED.r1.42");
  ASSERT_EQ(zoxqmcmTransport_SendReply(pub_.id, reply, request), ZOXQM_OK);
  {
    Locked cm(pub_.id);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_EQ(_zoxqmcm_GetSendSubject(cm.get(), "_INBOX.other.ROUTED.r1.42", ZOXQM_FALSE, &ss),
              ZOXQM_OK);
    EXPECT_TRUE(ss->isRoutedInboxSubject);
    EXPECT_EQ(ss->activeSet.size(), 2u) << "held for req.one";
    ASSERT_EQ(ss->registeredSet.size(), 1u);
    EXPECT_STREQ(ss->registeredSet[0]->peer->name, "req.one");
  }
  zoxqmMsg_Destroy(reply);
  zoxqmMsg_Destroy(request);
  EXPECT_EQ(zoxqmcmTransport_RemoveSendState(pub_.id, "_INBOX.host3.ROUTED.r1.42"), ZOXQM_OK);
  EXPECT_EQ(zoxqmcmTransport_RemoveSendState(pub_.id, "_INBOX.host3.ROUTED.r1.42"),
            ZOXQM_NOT_FOUND);
  EXPECT_EQ(zoxqmcmTransport_RemoveSendState(pub_.id, "a.*"), ZOXQM_INVALID_SUBJECT);
  EXPECT_TRUE(adv_->waitFor(adv("ERROR", "FAILED", "_INBOX.host1.ROUTED.r1.42")));
}

}  // namespace
