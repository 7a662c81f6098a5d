// ctest-labels: unit concurrency
//
// The cache's store records byte for byte, the start-up scan of good and
// broken files, and a failed write that must keep the last good value.
#include <gtest/gtest.h>
#include <string.h>

#include "qmcache/cache_testkit.hpp"

namespace {

using cachetest::beU32;
using cachetest::hex;
using cachetest::Record;
using cachetest::recordsOfType;

// Adds nothing to its base, whose SetUp opens and scans the test's own store with memory-only off.
// A test that needs another mode or an empty file calls restart or fresh itself.
class CacheStore : public cachetest::CacheFixture {};

// The header of a subject record as the cache writes it.
std::vector<zoxqm_u8> header(zoxqm_u32 length, bool configured, bool merge,
                             const std::string& subject) {
  // The zero fill matters: it supplies the high bytes of the three words and the terminator after
  // the subject text. Lengths are big-endian, so 8 becomes 0, 0, 0, 8; the two low bytes written
  // here cover lengths up to 65535.
  std::vector<zoxqm_u8> h(kSubjectHeaderSize, 0);
  h[3] = static_cast<zoxqm_u8>(length);
  h[2] = static_cast<zoxqm_u8>(length >> 8);
  h[7] = configured ? 1 : 0;
  h[11] = merge ? 1 : 0;
  // Copies the text without a terminator, so the subject must be shorter than the space left after
  // the first 12 bytes.
  memcpy(h.data() + 12, subject.data(), subject.size());
  return h;
}

// Returns a copy, so the result stays usable after the message is destroyed. The checks are
// EXPECT, because ASSERT cannot be used in a function that returns a value.
std::vector<zoxqm_u8> bytesOf(zoxqmMsg m) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  EXPECT_EQ(zoxqmMsg_GetByteSize(m, &size), ZOXQM_OK);
  EXPECT_EQ(zoxqmMsg_GetAsBytes(m, &bytes), ZOXQM_OK);
  const auto* b = static_cast<const zoxqm_u8*>(bytes);
  return std::vector<zoxqm_u8>(b, b + size);
}

// Subject records: configured and learned, both modes, both storage modes.
TEST_F(CacheStore, SubjectRecordsByteForByte) {
  // The longest subject text whose wire form fits its 255 bytes.
  const std::string longSubject = std::string(127, 'a') + "." + std::string(121, 'b');
  // One run on an empty store: `configured` is added with the merge flag, then `published`, if
  // there is one, arrives as an update. The record looked up is that of `expectSubject`, which in
  // the learned cases is the published subject and not the wildcard.
  struct Case {
    const char* name;
    bool memoryOnly;
    std::string configured;
    bool merge;
    std::string published;  // "" for none
    std::string expectSubject;
    bool expectConfigured;
    bool expectMessage;  // the update's bytes follow the header
  };
  const Case cases[] = {
      {"configured replace", false, "A.B", false, "", "A.B", true, false},
      {"configured merge", false, "A.B", true, "", "A.B", true, false},
      {"configured, memory-only", true, "A.B", true, "", "A.B", true, false},
      {"learned replace", false, "A.*", false, "A.C", "A.C", false, true},
      {"learned merge", false, "A.*", true, "A.C", "A.C", false, true},
      {"249 characters", false, longSubject, false, "", longSubject, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a new file each time, otherwise records of earlier cases would upset the count
    // at the end of the loop.
    ASSERT_EQ(fresh(c.memoryOnly), ZOXQM_OK);
    add(c.configured, c.merge);
    zoxqmMsg update = cachetest::message({{"x", "1"}});
    if (!c.published.empty()) publishMessage(c.published, update);
    const auto subjects = recordsOfType(gCache.store, kSubjectRecordType);
    const Record* found = nullptr;
    // Looks the record up by its text at offset 12, since a learned case leaves two records: A.*
    // and A.C. The pointer leads into `subjects`, which must stay unchanged while it is used.
    for (const Record& r : subjects)
      if (strcmp(reinterpret_cast<const char*>(r.bytes.data() + 12), c.expectSubject.c_str()) == 0)
        found = &r;
    ASSERT_NE(found, nullptr);
    // Stays empty for a memory-only store, which makes the expected length word 0 and the record
    // nothing but its header.
    std::vector<zoxqm_u8> message;
    if (c.expectMessage) {
      message = bytesOf(update);
    } else if (!c.memoryOnly) {
      // A configured subject starts with an empty message.
      message = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
    }
    // The length word counts the message bytes alone, not the header: the empty message gives 8. A
    // learned subject is expected to carry the merge flag of the configured subject that caught
    // it, so A.C has it when A.* does.
    std::vector<zoxqm_u8> expected = header(static_cast<zoxqm_u32>(message.size()),
                                            c.expectConfigured, c.merge, c.expectSubject);
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(found->bytes, expected) << "got" << hex(found->bytes) << "\nwanted" << hex(expected);
    zoxqmMsg_Destroy(update);
    // Written once: one record per subject.
    EXPECT_EQ(subjects.size(), c.published.empty() ? 1u : 2u);
  }
}

// Subjects too long for their wire form: refused when configured, ignored
// when published; 254 and 255 characters are both too long.
TEST_F(CacheStore, SubjectsTooLongAreRefused) {
  // This wildcard covers the long subjects below, so their length is what keeps them out, not a
  // failed match.
  add("a.>");
  for (const size_t length : {250u, 254u, 255u}) {
    SCOPED_TRACE(length);
    // The fixed parts take 2 + 125 + 1 = 128 characters and the last element fills up the rest,
    // for example 122 for a length of 250. That is one more than the 249 accepted in the test
    // above.
    const std::string tooLong = "a." + std::string(125, 'b') + "." + std::string(length - 128, 'c');
    ASSERT_EQ(tooLong.size(), length);
    // Has room for the whole message: 16 characters of prefix, up to 255 of subject and the
    // terminator make 272.
    char err[300];
    EXPECT_EQ(cacheAddSubject(tooLong.c_str(), false, err, sizeof err), ZOXQM_INVALID_SUBJECT);
    EXPECT_EQ(std::string(err), "Invalid subject " + tooLong);
    zoxqmMsg m = cachetest::message({{"x", "1"}});
    // Calls the cache directly, because the fixture's publishMessage asserts that the subject has
    // a wire form and would fail the test first.
    cacheApplyUpdate("a.>", tooLong.c_str(), m);
    zoxqmMsg_Destroy(m);
  }
  EXPECT_EQ(recordsOfType(gCache.store, kSubjectRecordType).size(), 1u);
  EXPECT_EQ(gCache.entries.size(), 1u);
}

TEST_F(CacheStore, MemoryOnlyWritesTheHeaderOnceAndRestartsEmpty) {
  // SetUp has already started with memory-only off, so the mode is switched by a restart before
  // any subject is added.
  ASSERT_EQ(restart(true), ZOXQM_OK);
  add("A.*");
  publish("A.B", {{"x", "1"}});
  publish("A.B", {{"x", "2"}});
  const auto subjects = recordsOfType(gCache.store, kSubjectRecordType);
  // The one record belongs to A.*. The learned A.B gets none in this mode, although its latest
  // value is served from memory just below.
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_EQ(subjects[0].bytes.size(), kSubjectHeaderSize);
  EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{R"(A.B {x="2"})"});
  ASSERT_EQ(restart(true), ZOXQM_OK);
  // The restart dropped the entries held in memory, so the value is gone, while A.* comes back
  // from its header record.
  EXPECT_TRUE(request("_SNAP.A.*").empty());
  EXPECT_EQ(configured(), std::vector<std::string>{"A.*"});
}

// The parameter record: 788 bytes, each field where it belongs, updated in
// place.
TEST_F(CacheStore, ParameterRecordFieldByField) {
  ASSERT_EQ(cacheParamsWrite(), ZOXQM_OK);
  auto params = recordsOfType(gCache.store, kParamsRecordType);
  ASSERT_EQ(params.size(), 1u);
  // Refers into `params`, so it must not be used once the loop below assigns that vector anew.
  const std::vector<zoxqm_u8>& d = params[0].bytes;
  // The offsets add up to this size: three texts of 128 bytes end at 384, two 16-bit numbers at
  // 388, three more texts at 772, and two doubles of 8 bytes at 788.
  ASSERT_EQ(d.size(), 788u);
  EXPECT_EQ(d[384] << 8 | d[385], 0);
  EXPECT_EQ(d[386] << 8 | d[387], 10);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + 388), "QMCACHE");
  // 3.0 and 10.0, big-endian IEEE doubles.
  const std::vector<zoxqm_u8> three{0x40, 0x08, 0, 0, 0, 0, 0, 0};
  // 10 is 1.25 times 2 to the power 3: the exponent 1023 + 3 is 0x402 and the fraction 0.25 gives
  // the digit 4, hence 0x40, 0x24.
  const std::vector<zoxqm_u8> ten{0x40, 0x24, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<zoxqm_u8>(d.begin() + 772, d.begin() + 780), three) << hex(d);
  EXPECT_EQ(std::vector<zoxqm_u8>(d.begin() + 780, d.end()), ten) << hex(d);

  // One setter and the bytes it must leave at `offset`. Texts include their terminating zero, so
  // leftovers of a longer value, such as the default group name, cannot pass for part of the new
  // one.
  struct Change {
    const char* name;
    void (*apply)(CacheParams&);
    size_t offset;
    std::vector<zoxqm_u8> bytes;
  };
  // Numbers are spelled out in big-endian order: a weight of 300 is 1 * 256 + 44, so the bytes are
  // 1 and 44.
  const Change changes[] = {
      {"service",
       [](CacheParams& p) { p.setText(CacheParams::kService, "7600"); },
       0,
       {'7', '6', '0', '0', 0}},
      {"network",
       [](CacheParams& p) { p.setText(CacheParams::kNetwork, "lo"); },
       128,
       {'l', 'o', 0}},
      {"daemon",
       [](CacheParams& p) { p.setText(CacheParams::kDaemon, "tcp:7500"); },
       256,
       {'t', 'c', 'p', ':', '7', '5', '0', '0', 0}},
      {"ft on", [](CacheParams& p) { p.setFtEnabled(true); }, 384, {0, 1}},
      {"weight", [](CacheParams& p) { p.setFtWeight(300); }, 386, {1, 44}},
      {"group", [](CacheParams& p) { p.setText(CacheParams::kFtGroup, "G"); }, 388, {'G', 0}},
      {"ftservice",
       [](CacheParams& p) { p.setText(CacheParams::kFtService, "7504"); },
       516,
       {'7', '5', '0', '4', 0}},
      {"ftnetwork", [](CacheParams& p) { p.setText(CacheParams::kFtNetwork, "n"); }, 644, {'n', 0}},
      {"heartbeat",
       [](CacheParams& p) { p.setHeartbeat(0.5); },
       772,
       {0x3f, 0xe0, 0, 0, 0, 0, 0, 0}},
      {"activation",
       [](CacheParams& p) { p.setActivation(2.0); },
       780,
       {0x40, 0, 0, 0, 0, 0, 0, 0}},
  };
  // The changes pile up in the same parameters and the same record, which is why the values can be
  // read back together after the loop.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply(gCache.params);
    ASSERT_EQ(cacheParamsWrite(), ZOXQM_OK);
    params = recordsOfType(gCache.store, kParamsRecordType);
    ASSERT_EQ(params.size(), 1u);
    const auto& b = params[0].bytes;
    EXPECT_EQ(std::vector<zoxqm_u8>(b.begin() + static_cast<long>(c.offset),
                                    b.begin() + static_cast<long>(c.offset + c.bytes.size())),
              c.bytes)
        << hex(b);
  }
  // Read back at the next start.
  ASSERT_EQ(restart(), ZOXQM_OK);
  // The start resets the parameters to their defaults before it scans, so these values can have
  // come only from the store file.
  EXPECT_EQ(gCache.params.text(CacheParams::kService), "7600");
  EXPECT_EQ(gCache.params.ftWeight(), 300);
  EXPECT_DOUBLE_EQ(gCache.params.heartbeat(), 0.5);
}

// The administrator: one record, updated in place, the credential hashed;
// a clear credential of an older store is hashed at load and rewritten.
TEST_F(CacheStore, AdministratorRecordHashedAndUpdatedInPlace) {
  ASSERT_EQ(cacheUserSet("admin", "YWRtaW46Zmlyc3Q="), ZOXQM_OK);
  // Setting the same user again must replace the first record, not add a second; the checks below
  // look for this later credential.
  ASSERT_EQ(cacheUserSet("admin", "YWRtaW46c2Vjb25k"), ZOXQM_OK);
  auto users = recordsOfType(gCache.store, kUserRecordType);
  ASSERT_EQ(users.size(), 1u);
  zoxqmMsg m = nullptr;
  ASSERT_EQ(zoxqmMsg_CreateFromBytes(&m, users[0].bytes.data()), ZOXQM_OK);
  const char* user = nullptr;
  const char* pass = nullptr;
  ASSERT_EQ(zoxqmMsg_GetStringEx(m, "user", &user, 0), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_GetStringEx(m, "userpass", &pass, 0), ZOXQM_OK);
  EXPECT_STREQ(user, "admin");
  // With a start position of 0, rfind matches at the beginning of the string or not at all, so
  // this is a prefix test.
  EXPECT_EQ(std::string(pass).rfind("$6$", 0), 0u) << "stored in clear";
  EXPECT_EQ(std::string(pass).find("c2Vjb25k"), std::string::npos);
  zoxqmMsg_Destroy(m);

  // An older store: the credential in clear.
  ASSERT_EQ(cacheUserRemove(), ZOXQM_OK);
  // The removal has to leave no user record, so that the one appended below is the only one the
  // next scan finds.
  EXPECT_TRUE(recordsOfType(gCache.store, kUserRecordType).empty());
  zoxqmMsg legacy = cachetest::message({{"user", "old"}, {"userpass", "b2xkOnB3"}});
  const auto bytes = bytesOf(legacy);
  zoxqm_u64 id = 0;
  // Appends straight to the store, because cacheUserSet would hash the credential and the clear
  // form would never reach the file.
  ASSERT_EQ(_zoxqmDr_Append(gCache.store, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()),
                            kUserRecordType),
            ZOXQM_OK);
  zoxqmMsg_Destroy(legacy);
  ASSERT_EQ(restart(), ZOXQM_OK);
  users = recordsOfType(gCache.store, kUserRecordType);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].id, id) << "rewritten where it was";
  // Built from the whole byte range, so the searches go on past zero bytes in the record instead
  // of stopping at the first.
  const std::string stored(users[0].bytes.begin(), users[0].bytes.end());
  EXPECT_EQ(stored.find("b2xkOnB3"), std::string::npos) << hex(users[0].bytes);
  EXPECT_NE(stored.find("$6$"), std::string::npos);
  std::string u, c;
  bool present = false;
  cacheUserGet(&u, &c, &present);
  EXPECT_TRUE(present);
  EXPECT_EQ(u, "old");
}

// Records of a file the cache did not write, or wrote long ago.
TEST_F(CacheStore, StartUpScanOfBrokenAndForeignRecords) {
  // One record appended to an otherwise empty store, with the result of the next start. The
  // literal types 1, 2 and 3 stand for subject, parameter and administrator records.
  struct Case {
    const char* name;
    zoxqm_u32 type;
    std::vector<zoxqm_u8> bytes;
    zoxqm_status status;  // of the scan
    const char* text;     // in the scan's error
  };
  std::vector<zoxqm_u8> shortSubject(100, 0);
  // The length word promises 50 message bytes, but the resize leaves 10 after the header.
  std::vector<zoxqm_u8> pastEnd = header(50, true, false, "A.B");
  pastEnd.resize(kSubjectHeaderSize + 10);
  std::vector<zoxqm_u8> badSubject = header(0, true, false, "a..b");
  // The length word and the real size agree at 8, so the scan's size checks have nothing to object
  // to; just the last four bytes differ from those of a real message.
  std::vector<zoxqm_u8> noMagic = header(8, true, false, "A.B");
  noMagic.insert(noMagic.end(), {0, 0, 0, 8, 1, 2, 3, 4});
  zoxqmMsg onlyUser = cachetest::message({{"user", "x"}});
  const std::vector<zoxqm_u8> userWithoutPass = bytesOf(onlyUser);
  zoxqmMsg_Destroy(onlyUser);
  // One byte short of and one byte beyond the 788 of a parameter record. The fill of 1 makes a
  // wrong load visible: the weight would read as 1 * 256 + 1 = 257 and not as the default 10.
  const std::vector<zoxqm_u8> params787(787, 1), params789(789, 1);
  const Case cases[] = {
      {"subject shorter than its header", 1, shortSubject, ZOXQM_INVALID_FILE,
       "Failed to read subjects from disk repository"},
      {"length word past the end", 1, pastEnd, ZOXQM_INVALID_FILE,
       "Failed to read subjects from disk repository"},
      {"invalid subject", 1, badSubject, ZOXQM_INVALID_SUBJECT,
       "Unable to create internal subject"},
      {"administrator without userpass", 3, userWithoutPass, ZOXQM_NOT_FOUND,
       "Failed to get user information from disk repository"},
      {"parameters of 787 bytes", 2, params787, ZOXQM_OK, ""},
      {"parameters of 789 bytes", 2, params789, ZOXQM_OK, ""},
      {"unknown type", 77, {1, 2, 3}, ZOXQM_OK, ""},
      {"message part without the magic", 1, noMagic, ZOXQM_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fresh(), ZOXQM_OK);
    zoxqm_u64 id = 0;
    ASSERT_EQ(_zoxqmDr_Append(gCache.store, &id, c.bytes.data(),
                              static_cast<zoxqm_u32>(c.bytes.size()), c.type),
              ZOXQM_OK);
    // The record was added behind the cache's back, so the store is closed and scanned again for
    // the cache to meet it.
    stop();
    ASSERT_EQ(start(false), c.status) << gCache.scanError;
    EXPECT_NE(gCache.scanError.find(c.text), std::string::npos) << gCache.scanError;
    if (c.status == ZOXQM_OK) {
      // Ignored records leave the defaults; a message part that is none
      // reads back empty and is never sent.
      EXPECT_EQ(gCache.params.ftWeight(), 10);
      // Tells most in the case without the magic, where A.B is configured and the request does
      // reach it; the other accepted cases have no configured subject to answer.
      EXPECT_TRUE(request("_SNAP.A.B").empty());
    }
  }
}

// Lives at namespace scope so that the write hook, a lambda without captures, can count in it.
// Nothing sets it back to 0.
int gFailWrites = 0;

// A failed write keeps the old value served, and the next write works.
TEST_F(CacheStore, FailedWriteKeepsTheLastGoodValue) {
  add("A.B");
  publish("A.B", {{"x", "1"}});
  ASSERT_EQ(request("_SNAP.A.B"), std::vector<std::string>{R"(A.B {x="1"})"});
  // Installed after the first value is stored, so there is a good record to fall back on. The hook
  // makes the write fail with an I/O error.
  cacheSetWriteHookForTesting([](const CacheEntry*) {
    ++gFailWrites;
    return ZOXQM_IO_FAILED;
  });
  // The padding makes this record over 100 bytes longer than the stored one, so the failing update
  // is also one that changes the record's size.
  publish("A.B", {{"x", "2"}, {"pad", std::string(100, 'p')}});
  // Exactly one attempt: the failed write is not retried.
  EXPECT_EQ(gFailWrites, 1);
  cacheSetWriteHookForTesting(nullptr);
  EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{R"(A.B {x="1"})"});
  publish("A.B", {{"x", "3"}});
  EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{R"(A.B {x="3"})"});
  // Until here the replies could have come from memory; after the restart the value must come from
  // the file.
  ASSERT_EQ(restart(), ZOXQM_OK);
  EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{R"(A.B {x="3"})"});
}

// A record larger than the shared buffer grows it once; smaller ones
// reuse it.
TEST_F(CacheStore, LargeRecordGrowsTheSharedBuffer) {
  add("A.B");
  const std::string big(40000, 'b');
  publish("A.B", {{"big", big}});
  const size_t grown = gCache.buffer.size();
  // The buffer must hold more than the 40000 characters of text, since the message adds its own
  // framing to them.
  EXPECT_GT(grown, 40000u);
  publish("A.B", {{"x", "1"}});
  EXPECT_EQ(gCache.buffer.size(), grown);
  // Stores the large value again so that the restart has to read it back, after start has put the
  // buffer back to its initial size.
  publish("A.B", {{"big", big}});
  ASSERT_EQ(restart(), ZOXQM_OK);
  const auto replies = request("_SNAP.A.B");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(big), std::string::npos);
}

}  // namespace
