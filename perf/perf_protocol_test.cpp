// ctest-labels: unit
// The throughput programs' pure parts: the automatic batch search as a
// table of steps, the byte formatting at each unit's boundary, the option
// parsing of both programs as a table, and the control messages' readers,
// which take a field only of its own type.
#include "perf/perf_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "perf/perf_auto.h"
#include "perf/perf_options.h"
#include "zoxqm/library.h"

namespace {

using perf::AutoOutcome;
using perf::AutoState;
using perf::ParseResult;

constexpr AutoOutcome kGood = AutoOutcome::kGood;
constexpr AutoOutcome kFail = AutoOutcome::kFailed;

// One search: the outcomes are fed in turn from `from`, each step starting at the state the last
// one returned. The four numbers of a state are batch, low, high and interval, so the first row
// goes 128, 256, 512, 1024 and ends with low at 512, the last batch that was good.
struct AutoCase {
  const char* name;
  AutoState from;
  std::int64_t messages;
  std::vector<AutoOutcome> outcomes;  // applied in turn
  AutoState want;                     // after the last
  bool exit;
  double delay;  // of the last step (when not exit)
};

TEST(PerfAutoAdjust, Steps) {
  // The converging row needs all nine of its good outcomes: halving the distance to 1024 moves 768
  // to 896, 960, 992, 1008, 1016, 1020, 1022 and 1023, and the ninth, at 1023, ends the search.
  const AutoCase cases[] = {
      {"good runs double from 128",
       {128, 0, 0, 0},
       10000,
       {kGood, kGood, kGood},
       {1024, 512, 0, 0},
       false,
       3},
      {"1024 failed with low 512 steps to 768",
       {1024, 512, 0, 0},
       10000,
       {kFail},
       {768, 512, 1024, 0},
       false,
       10},
      {"failure close to low steps down by one",
       {515, 512, 1024, 0},
       10000,
       {kFail},
       {514, 512, 515, 0},
       false,
       10},
      {"failure below low takes low along",
       {512, 512, 600, 0},
       10000,
       {kFail},
       {511, 511, 512, 0},
       false,
       10},
      {"batch 2 fails twice: 1, then a paced restart at 1",
       {2, 0, 0, 0},
       10000,
       {kFail, kFail},
       {1, 0, 0, 0.000001},
       false,
       10},
      {"a paced restart doubles the pause",
       {1, 0, 0, 0.25},
       10000,
       {kFail},
       {1, 0, 0, 0.5},
       false,
       10},
      {"good between low and high moves halfway up",
       {768, 512, 1024, 0},
       10000,
       {kGood},
       {896, 768, 1024, 0},
       false,
       3},
      {"good next to high ends the search",
       {1023, 1000, 1024, 0},
       10000,
       {kGood},
       {1024, 1023, 1024, 0},
       true,
       0},
      {"converges on high and ends",
       {768, 512, 1024, 0},
       10000,
       {kGood, kGood, kGood, kGood, kGood, kGood, kGood, kGood, kGood},
       {1024, 1023, 1024, 0},
       true,
       0},
      {"doubling is held at the message count",
       {768, 0, 0, 0},
       1000,
       {kGood},
       {1000, 768, 0, 0},
       false,
       3},
      {"good at the message count ends the search",
       {1000, 768, 0, 0},
       1000,
       {kGood},
       {1000, 1000, 0, 0},
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoState s = c.from;
    perf::AutoStep step;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      step = perf::perfAutoAdjust(s, c.messages, c.outcomes[i]);
      // An exit before the last outcome would leave outcomes applied to a finished search, so it
      // stops the test.
      ASSERT_TRUE(!step.exit || i + 1 == c.outcomes.size()) << "ended early at step " << i;
      EXPECT_GE(step.next.batch, 1);
      EXPECT_LE(step.next.batch, c.messages);
      s = step.next;
    }
    EXPECT_EQ(step.exit, c.exit);
    // Rows that end the search are checked for the exit and the range alone; their final state and
    // delay are not compared.
    if (c.exit) continue;
    EXPECT_EQ(s.batch, c.want.batch);
    EXPECT_EQ(s.low, c.want.low);
    EXPECT_EQ(s.high, c.want.high);
    EXPECT_DOUBLE_EQ(s.interval, c.want.interval);
    EXPECT_EQ(step.delay, c.delay);
  }
}

// A search from any start ends within a bounded number of runs, whatever
// the receivers follow, and never leaves [1, messages].
TEST(PerfAutoAdjust, EndsForEveryCapacity) {
  // 1 to 3 sit at the bottom of the range, and 50000 lies above the 10000 messages, so there the
  // message count is what stops the search.
  for (std::int64_t capacity : {1, 2, 3, 100, 777, 4096, 50000}) {
    SCOPED_TRACE(capacity);
    AutoState s{128, 0, 0, 0};
    int runs = 0;
    for (;; ++runs) {
      // The bound turns a search that never settles into a failure instead of a hang.
      ASSERT_LT(runs, 200);
      // The pretended receivers keep up with a batch up to `capacity` and fail above it.
      const auto step = perf::perfAutoAdjust(s, 10000, s.batch <= capacity ? kGood : kFail);
      // Leaving before the new state is taken over keeps in s the batch that was just judged,
      // which is the one compared with the capacity below.
      if (step.exit) break;
      ASSERT_GE(step.next.batch, 1);
      ASSERT_LE(step.next.batch, 10000);
      s = step.next;
    }
    EXPECT_EQ(s.batch, std::min<std::int64_t>(capacity, 10000));
    // In the table above a pause comes from a failure at batch 1, which cannot happen here with
    // every capacity at least 1.
    EXPECT_EQ(s.interval, 0);
  }
}

// Each exact power of 1024 stays in the unit below, and past PiB the number just grows, as no
// larger unit is left. 1025 / 1024 is about 1.001, printed as 1.0.
TEST(PerfFormatBytes, UnitBoundaries) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.0 KiB"},
      {1048576, "1024.0 KiB"},
      {1048576.0 * 1.5, "1.5 MiB"},
      {1073741824.0, "1024.0 MiB"},
      {1073741824.0 * 3, "3.0 GiB"},
      {1099511627776.0, "1024.0 GiB"},
      {1099511627776.0 * 2, "2.0 TiB"},
      {1125899906842624.0, "1024.0 TiB"},
      {1125899906842624.0 * 4, "4.0 PiB"},
      {1125899906842624.0 * 1e6, "1000000.0 PiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    char buffer[64];
    EXPECT_STREQ(perf::perfFormatBytes("%.0f %s", buffer, sizeof buffer, c.x), c.want);
  }
  // The caller's format is used below 1 KiB only; the text stays in 64.
  char small[64];
  EXPECT_STREQ(perf::perfFormatBytes("%.3f%s", small, sizeof small, 10), "10.000B");
  char big[64];
  // 1e300 bytes are about 8.9e284 PiB, a number of 285 digits, so the text has to be cut to 63
  // characters and the NUL.
  EXPECT_LT(std::string(perf::perfFormatBytes("%.0f %s", big, sizeof big, 1e300)).size(), 64u);
}

// Runs the parser on a made-up command line with the program name in front. The strings belong to
// args and are gone on return, so a pointer into argv that the options might keep must not be
// followed afterwards.
ParseResult parseSend(std::vector<std::string> args, perf::SendOptions* o) {
  args.insert(args.begin(), "qmperfsend");
  std::vector<char*> argv;
  // Pointers are taken after the insert above, which moves the strings. No null closes the array
  // as in main, so the parser has to go by argc.
  for (auto& a : args) argv.push_back(a.data());
  return perf::parseSendOptions(static_cast<int>(argv.size()), argv.data(), o);
}

// The listener's counterpart of parseSend, with the same lifetime of the strings.
ParseResult parseListen(std::vector<std::string> args, perf::ListenOptions* o) {
  args.insert(args.begin(), "qmperflisten");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return perf::parseListenOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(PerfOptions, SenderRefusals) {
  // 67108864 is 4096 above kMaxPayload, and 4294967296 is one more than 32 bits hold. -cm alone
  // does not give the ledger its name, and the rows at the end lack a value or name an option the
  // sender does not take.
  const struct {
    std::vector<std::string> args;
    ParseResult want;
  } cases[] = {
      {{"-subject", "*"}, ParseResult::kWildcard},
      {{"-subject", "a.>"}, ParseResult::kWildcard},
      {{"-subject", "a.b*.c"}, ParseResult::kWildcard},
      {{"-cm-ledger", "x.ledger"}, ParseResult::kLedgerNeedsName},
      {{"-cm", "-cm-ledger", "x.ledger"}, ParseResult::kLedgerNeedsName},
      {{"-cm-name", "S", "-cm-sync"}, ParseResult::kSyncNeedsLedger},
      {{"-batch", "0"}, ParseResult::kUsage},
      {{"-size", "0"}, ParseResult::kUsage},
      {{"-size", "67108864"}, ParseResult::kUsage},
      {{"-messages", "x"}, ParseResult::kUsage},
      {{"-messages", "-5"}, ParseResult::kUsage},
      {{"-messages", "4294967296"}, ParseResult::kUsage},
      {{"-messages", "12a"}, ParseResult::kUsage},
      {{"-interval", "-1"}, ParseResult::kUsage},
      {{"-interval", "inf"}, ParseResult::kUsage},
      {{"-interval", "nan"}, ParseResult::kUsage},
      {{"-interval", ""}, ParseResult::kUsage},
      {{"-messages"}, ParseResult::kUsage},
      {{"-service"}, ParseResult::kUsage},
      {{"-polled-queue"}, ParseResult::kUsage},
      {{"-bogus"}, ParseResult::kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    perf::SendOptions o;
    EXPECT_EQ(parseSend(c.args, &o), c.want);
  }
}

TEST(PerfOptions, SenderValues) {
  perf::SendOptions o;
  ASSERT_EQ(parseSend({}, &o), ParseResult::kOk);
  EXPECT_EQ(o.service, "7599");
  EXPECT_EQ(o.network, ";225.9.9.9");
  EXPECT_EQ(o.daemon, nullptr);
  EXPECT_EQ(o.subject, "_perf");
  EXPECT_EQ(o.messages, 10000u);
  EXPECT_EQ(o.size, 256u);
  EXPECT_EQ(o.batch, 128u);
  EXPECT_EQ(o.interval, 0);

  // Without -auto the batch is the message count at most; -cm-name
  // implies -cm; the unlisted options are taken.
  perf::SendOptions s;
  ASSERT_EQ(
      parseSend({"-messages", "100", "-cm-name", "S", "-cm-ledger", "l", "-cm-sync", "-timer-batch",
                 "-no-slaves", "-flush-wait", "-interval", "0.5", "-size", "67104768"},
                &s),
      ParseResult::kOk);
  // 100 messages pull the default batch of 128 down to 100.
  EXPECT_EQ(s.batch, 100u);
  EXPECT_TRUE(s.cm && s.cmSync && s.timerBatch && s.noSlaves && s.flushWait);
  EXPECT_EQ(s.interval, 0.5);
  EXPECT_EQ(s.size, perf::kMaxPayload);
  perf::SendOptions a;
  ASSERT_EQ(parseSend({"-messages", "100", "-auto"}, &a), ParseResult::kOk);
  // With -auto the 128 stays, although only 100 messages are asked for.
  EXPECT_EQ(a.batch, 128u);
}

TEST(PerfOptions, Listener) {
  const struct {
    std::vector<std::string> args;
    ParseResult want;
  } refused[] = {
      {{"-subject", "x.*"}, ParseResult::kWildcard},
      {{"-cm-ledger", "l"}, ParseResult::kLedgerNeedsName},
      {{"-cm-name", "L", "-cm-sync"}, ParseResult::kSyncNeedsLedger},
      {{"-daemon"}, ParseResult::kUsage},
      {{"-messages", "10"}, ParseResult::kUsage},
      {{"-auto"}, ParseResult::kUsage},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    perf::ListenOptions o;
    EXPECT_EQ(parseListen(c.args, &o), c.want);
  }
  // Every certified option turns vector listeners off.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-cm"}, {"-cm-name", "L"}, {"-cm-name", "L", "-cm-ledger", "l", "-cm-sync"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    perf::ListenOptions o;
    ASSERT_EQ(parseListen(args, &o), ParseResult::kOk);
    EXPECT_TRUE(o.cm);
    EXPECT_TRUE(o.nonVectored);
  }
  perf::ListenOptions p;
  ASSERT_EQ(parseListen({"-polled-queue"}, &p), ParseResult::kOk);
  EXPECT_TRUE(p.polledQueue);
  // Polling does not by itself turn vector listeners off, unlike the certified options above.
  EXPECT_FALSE(p.nonVectored);
}

// The message functions belong to the library, so each test runs between an open and a close, and
// both must succeed.
class PerfMessages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zoxqm_Open(), ZOXQM_OK); }
  void TearDown() override { ASSERT_EQ(zoxqm_Close(), ZOXQM_OK); }
};

TEST_F(PerfMessages, BuildersAndCheckedReaders) {
  zoxqmMsg data = nullptr;
  ASSERT_EQ(perf::buildData(300, "_perf", &data), ZOXQM_OK);
  // Starts at a value that is no Kind: kData is 0, so a start at 0 would hide a reader that
  // returns true without writing.
  zoxqm_u8 kind = 9;
  EXPECT_TRUE(perf::readKind(data, &kind));
  EXPECT_EQ(kind, perf::kData);
  EXPECT_FALSE(perf::hasField(data, perf::kFieldInstance));
  zoxqmMsgField payload;
  ASSERT_EQ(zoxqmMsg_GetFieldEx(data, nullptr, &payload, 0), ZOXQM_OK);
  ASSERT_EQ(payload.type, ZOXQMMSG_TYPE_OPAQUE);
  ASSERT_EQ(payload.size, 300u);
  const auto* bytes = static_cast<const zoxqm_u8*>(payload.data.buf);
  EXPECT_EQ(std::count(bytes, bytes + 300, perf::kPayloadByte), 300);
  zoxqmMsg_Destroy(data);

  zoxqmMsg report = nullptr;
  ASSERT_EQ(perf::buildControl(perf::kReport, &report), ZOXQM_OK);
  // 7 for the same reason: the builder's instance is 0.
  zoxqm_u32 instance = 7;
  EXPECT_TRUE(perf::readU32(report, perf::kFieldInstance, &instance));
  EXPECT_EQ(instance, 0u);
  EXPECT_EQ(perf::replySubject(report), nullptr);
  // A count of another type, or missing, is not read.
  ASSERT_EQ(zoxqmMsg_AddStringEx(report, perf::kFieldReceived, "10000", 0), ZOXQM_OK);
  // This value and the next would fit the wanted type, yet a U64 is not read as a U32, nor a U32
  // as an F64.
  ASSERT_EQ(zoxqmMsg_AddU64Ex(report, perf::kFieldDataLoss, 1, 0), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_AddU32Ex(report, perf::kFieldElapsed, 1, 0), ZOXQM_OK);
  zoxqm_u32 n = 0;
  double elapsed = 0;
  EXPECT_FALSE(perf::readU32(report, perf::kFieldReceived, &n));
  EXPECT_FALSE(perf::readU32(report, perf::kFieldDataLoss, &n));
  EXPECT_FALSE(perf::readU32(report, perf::kFieldSlowConsumer, &n));
  EXPECT_FALSE(perf::readF64(report, perf::kFieldElapsed, &elapsed));
  zoxqmMsg_Destroy(report);

  zoxqmMsg odd = nullptr;
  ASSERT_EQ(zoxqmMsg_Create(&odd), ZOXQM_OK);
  // 6 is the number of kReport, but as a U32 it does not count as a kind: the field is there, and
  // readKind refuses it.
  ASSERT_EQ(zoxqmMsg_AddU32Ex(odd, perf::kFieldType, 6, 0), ZOXQM_OK);
  EXPECT_TRUE(perf::hasField(odd, perf::kFieldType));
  EXPECT_FALSE(perf::readKind(odd, &kind));
  ASSERT_EQ(zoxqmMsg_SetReplySubject(odd, "_INBOX.x"), ZOXQM_OK);
  EXPECT_STREQ(perf::replySubject(odd), "_INBOX.x");
  zoxqmMsg_Destroy(odd);
}

}  // namespace
