// ctest-labels: unit
// A receiving daemon slower than the sender, in virtual time: its socket
// holds so many datagrams and it takes them at its own rate, so whatever
// comes faster (new packets and resends alike) is dropped, as a daemon
// starved of processor time drops it. Every message must still arrive, in
// order, and the repairs must not bury it: the sender resends about what
// was dropped, not many times over, and delivery catches up soon after the
// sender stops.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"

namespace {

using B = BcastFixture;

struct Overrun {
  zoxqm_u32 senderRate;       // messages (one packet each) a second
  zoxqm_u32 receiverRate;     // datagrams a second the receiver takes from its socket
  zoxqm_u32 socketRoom;       // datagrams its socket holds
  zoxqm_f64 seconds;          // of sending
  zoxqm_f64 catchUp;          // seconds after the last send by which all must be delivered
  zoxqm_u32 lossPercent = 0;  // of the sender's datagrams lost on the way
};

struct Outcome {
  zoxqm_u64 sent = 0, delivered = 0, outOfOrder = 0;
  zoxqm_u64 holes = 0;  // packets dropped the first time they came
  zoxqm_u64 resent = 0;
  zoxqm_f64 doneAfter = -1;  // seconds after the last send; -1: not within the run
};

// What the receiver hands over, checked against what was published, in
// order (hashes of the messages' wire forms).
struct Expected {
  std::deque<size_t> hashes;
  Outcome* out = nullptr;
};
Expected* gExpected = nullptr;

void takeDelivery(DaemonNetwork*, _zoxqmBuffer buffer, zoxqm_ipport16, zoxqm_ipaddr32,
                  zoxqm_ipaddr32, zoxqm_u32 length, zoxqm_u32 offset, bool, bool, zoxqm_ipport16) {
  const std::string got(reinterpret_cast<const char*>(buffer->data) + offset, length);
  _zoxqmBuffer_Release(buffer);
  Expected& e = *gExpected;
  if (e.hashes.empty() || std::hash<std::string>{}(got) != e.hashes.front()) ++e.out->outOfOrder;
  if (!e.hashes.empty()) e.hashes.pop_front();
  ++e.out->delivered;
}

// Runs the sender for o.seconds and then up to `tail` seconds more, in steps
// of 1 ms: the sender's datagrams go to the receiver's socket (dropped when
// it is full), the receiver's requests straight to the sender.
Outcome runOverrun(B& f, const Overrun& o, zoxqm_f64 tail) {
  Outcome out;
  Expected expected;
  expected.out = &out;
  gExpected = &expected;
  McastCore core = mcastCore();
  core.enqueueInbound = takeDelivery;
  installMcastCore(&core);
  std::deque<std::string> socket;
  std::mt19937 random(7);
  std::vector<bool> seen;  // by sequence number from the first
  zoxqm_u32 firstSequence = 0;
  const zoxqm_f64 dt = 0.001;
  zoxqm_f64 owedSends = 0, owedTakes = 0;
  const auto sendSteps = static_cast<zoxqm_u64>(o.seconds / dt);
  const auto steps = sendSteps + static_cast<zoxqm_u64>(tail / dt);
  for (zoxqm_u64 step = 0; step < steps; ++step) {
    if (step < sendSteps) {
      for (owedSends += o.senderRate * dt; owedSends >= 1; owedSends -= 1) {
        zoxqmMsg m = f.message(1432, static_cast<zoxqm_u32>(out.sent));
        expected.hashes.push_back(std::hash<std::string>{}(B::wireOf(m)));
        EXPECT_QM_OK(f.publish({m}));
        ++out.sent;
      }
      for (zoxqmMsg m : f.messages) _zoxqmMsg_Release(m);
      f.messages.clear();
    }
    for (auto& d : f.core.time.takeSent()) {
      std::string bytes = d.bytes;
      const zoxqm_u16 type = B::typeOf(bytes);
      const zoxqm_ipaddr32 from =
          type == NGDP_RETRANSMISSION_REQUEST ? B::kPeerOfSender : B::kRemote;
      std::memcpy(bytes.data() + 4, &from, 4);
      if (type == NGDP_RETRANSMISSION_REQUEST) {
        f.dispatch(bytes, from, B::kRemotePort);
        continue;
      }
      bool firstTime = false;
      if (type == NGDP_DATA) {
        const zoxqm_u32 n = B::headerOf(bytes).sequence;
        if (firstSequence == 0) firstSequence = n;
        const zoxqm_u32 i = n - firstSequence;
        if (i >= seen.size()) seen.resize(i + 1, false);
        firstTime = !seen[i];
        seen[i] = true;
        if (!firstTime) ++out.resent;
      }
      if ((o.lossPercent != 0 && random() % 100 < o.lossPercent) || socket.size() >= o.socketRoom) {
        if (firstTime) ++out.holes;
        continue;
      }
      socket.push_back(std::move(bytes));
    }
    for (owedTakes += o.receiverRate * dt; owedTakes >= 1 && !socket.empty(); owedTakes -= 1) {
      f.dispatch(socket.front(), B::kRemote, B::kRemotePort);
      socket.pop_front();
    }
    if (socket.empty()) owedTakes = 0;  // an idle receiver saves up no time
    if (step >= sendSteps && out.delivered == out.sent) {
      out.doneAfter = static_cast<zoxqm_f64>(step - sendSteps) * dt;
      break;
    }
    f.core.time.advance(dt);
  }
  gExpected = nullptr;
  return out;
}

// Every message in order, nothing reported lost, at most two resends a hole,
// and delivery caught up within o.catchUp after the sender stopped.
void expectCaughtUp(const Overrun& o) {
  SCOPED_TRACE(testing::Message() << o.senderRate << "/s into " << o.receiverRate << "/s, room "
                                  << o.socketRoom << ", " << o.lossPercent << "% lost");
  B f(60);
  const Outcome out = runOverrun(f, o, 60);
  EXPECT_EQ(out.delivered, out.sent);
  EXPECT_EQ(out.outOfOrder, 0u);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), 0u);
  ASSERT_GT(out.holes, out.sent / 25);
  EXPECT_LE(out.resent, 2 * out.holes) << "resends for " << out.holes << " holes";
  EXPECT_GE(out.doneAfter, 0);
  EXPECT_LE(out.doneAfter, o.catchUp);
}

// A sender 5/3 of the receiver's rate, with sockets that hold from a sixth
// of a second of the receiver's intake down to a twenty-fourth: asked for
// all at once, the holes were resent all at once into the full socket, again
// and again, 5 to 15 resends a hole, and delivery caught up 10 to 30 s after
// the sender stopped.
TEST(BcastOverrun, ASlowReceiverGetsEverythingWithoutARepairStorm) {
  const Overrun cases[] = {
      {10000, 6000, 1000, 3, 6},
      {20000, 12000, 2000, 3, 5},
      {20000, 12000, 500, 2, 15},
  };
  for (const Overrun& o : cases) expectCaughtUp(o);
}

// A receiver that keeps up, on a path that loses 5% of everything at a high
// rate: the window must not slow plain repairs (the next window asked for
// only once the one before was all answered, each waiting out the sender's
// hold for a repair lost again, caught up in 4.1 s here instead of 2.1).
TEST(BcastOverrun, PlainLossAtAHighRateIsRepairedAsFast) {
  expectCaughtUp({50000, 200000, 5000, 4, 2.6, 5});
}

}  // namespace
