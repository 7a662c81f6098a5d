// ctest-labels: unit concurrency
// ctest-timeout: 240
//
// The ledger in one process over the process transport: the records each
// operation writes (read back through the record store and decoded), the
// restore of prepared ledgers, a publisher that carries on after a restart
// with what its listener had not confirmed, a listener's recorded
// position, the refusal that survives a restart, the rewrite and
// truncation after a restore, and the close at the underlying transport's
// end.
#include "libqmcm/cm_ledger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cm_peer.hpp"
#include "cm_publisher.hpp"
#include "libqm/msg/msg.h"
#include "libqm/store/dr.h"
#include "libqm/store/dr_testkit.hpp"
#include "libqmcm/cm_ledger_records.hpp"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sender.h"
#include "libqmcm/cm_testkit.hpp"

// Every positioned write of this program goes through here, so that a test
// can make the ledger's next write of a record fail.
namespace {
// The next write whose bytes contain this text fails with ENOSPC, writing
// nothing.
std::string gFailWriteOf;
}  // namespace

// A pwrite defined in the program itself is the one its dynamic calls resolve to, ahead of the C
// library's. The search runs over all n bytes as raw data, zeros included, so a field name is
// found in the middle of a binary record.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  // The emptiness check has to come first: an empty text is found in every buffer, so without it
  // each write of the program would fail.
  if (!gFailWriteOf.empty() &&
      std::string_view(static_cast<const char*>(buf), n).find(gFailWriteOf) !=
          std::string_view::npos) {
    // Disarmed before the return, so exactly one write fails and the next one goes through. A test
    // also reads the emptied string as proof that the write it waited for was attempted.
    gFailWriteOf.clear();
    errno = ENOSPC;
    return -1;
  }
  // The raw system call, since calling pwrite here would only come back to this function. It
  // reports failure the same way, by -1 and errno.
  return syscall(SYS_pwrite64, fd, buf, n, off);
}

namespace {

using cmtest::Locked;
using cmtest::ofType;
using cmtest::OpenLibrary;
using cmtest::PeriodScale;
using cmtest::readLedger;
using cmtest::Stored;
using qmtest::CmPeer;
using qmtest::ScriptedPublisher;

// The first number that does not fit in 32 bits. Cut to 32 bits, kTwoTo32 + 5 would read as 5, so
// any narrowing on the way through a record shows up in the comparison.
constexpr zoxqm_u64 kTwoTo32 = 1ull << 32;

using Dir = drtest::TempDir;

std::string dumpAll(const std::vector<Stored>& all) {
  std::string out;
  for (const Stored& s : all) out += s.dump();
  return out;
}

// Builds a ledger file record by record.
class LedgerFile {
 public:
  // A constructor cannot hold a gtest ASSERT, so the outcome of the open is kept for ok(), which
  // the caller checks before and after adding records.
  explicit LedgerFile(const std::string& path) {
    ok_ = _zoxqmDr_Open(&dr_, path.c_str(), ZOXQM_DR_CREATE) == ZOXQM_OK;
  }
  ~LedgerFile() { close(); }
  LedgerFile(const LedgerFile&) = delete;
  LedgerFile& operator=(const LedgerFile&) = delete;
  bool ok() const { return ok_; }
  // Clears the handle, so that the destructor after an explicit close does nothing. The file has
  // to be closed before a transport is created on it, because a ledger in use is refused; the
  // tests do this by ending the builder's block first.
  void close() {
    if (dr_ != nullptr) (void)_zoxqmDr_Close(dr_);
    dr_ = nullptr;
  }
  // Appends the message (destroyed) as a record of `type`; its id.
  zoxqm_u64 add(zoxqm_u32 type, zoxqmMsg m) {
    const void* b = nullptr;
    zoxqm_u32 n = 0;
    zoxqm_u64 id = 0;
    if (zoxqmMsg_GetAsBytes(m, &b) == ZOXQM_OK && zoxqmMsg_GetByteSize(m, &n) == ZOXQM_OK)
      ok_ = _zoxqmDr_Append(dr_, &id, b, n, type) == ZOXQM_OK && ok_;
    // Destroyed only after the append, which reads the bytes obtained from this message. The
    // builder takes the message over, so a caller can pass a freshly built one straight in and
    // must not use it afterwards.
    zoxqmMsg_Destroy(m);
    return id;
  }
  // Takes bytes as they are, for records that no intact message would give, such as one cut in
  // half.
  zoxqm_u64 addBytes(zoxqm_u32 type, const std::vector<zoxqm_u8>& bytes) {
    zoxqm_u64 id = 0;
    // The append comes first in the expression, so it runs even after an earlier failure, while
    // ok_ once false stays false. One check at the end therefore covers all the records added.
    ok_ = _zoxqmDr_Append(dr_, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()), type) ==
              ZOXQM_OK &&
          ok_;
    return id;
  }

 private:
  _zoxqmDr dr_ = nullptr;
  bool ok_ = false;
};

zoxqmMsg msg() {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  return m;
}
// The restore reads subjects in their wire form, not as text, so the dotted name is converted
// before it goes into the field.
void addSubject(zoxqmMsg m, const char* name, const char* text) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  _zoxqmSubject_InitFromString(wire, sizeof wire, text);
  zoxqmMsg_AddSubjectEx(m, name, wire, 0);
}
// Carries the four fields scanHeader reads. The name decides ownership: one of 300 characters is
// over the restore's limit of 255, so the restored name stays empty, differs from the transport's
// and ends in ZOXQM_NOT_FILE_OWNER. The magic is a parameter so that a case can give a wrong one.
zoxqmMsg header(const std::string& name, zoxqm_u32 creat, zoxqm_u32 incar,
                zoxqm_u32 magic = ZOXQMCM_LEDGER_MAGIC) {
  zoxqmMsg m = msg();
  zoxqmMsg_AddU32Ex(m, "magic", magic, 0);
  zoxqmMsg_AddStringEx(m, "sname", name.c_str(), 0);
  zoxqmMsg_AddU32Ex(m, "creat", creat, 0);
  zoxqmMsg_AddU32Ex(m, "incar", incar, 0);
  return m;
}
zoxqmMsg sendSubject(const char* subject, zoxqm_u64 next, zoxqm_u64 begin) {
  zoxqmMsg m = msg();
  addSubject(m, "subject", subject);
  // A `next` of 0 leaves the field out altogether, which makes a record that restoreSendSubject
  // skips.
  if (next != 0) CmPeer::addSeqno(m, "nextsn", next);
  CmPeer::addSeqno(m, "seqno_begin", begin);
  return m;
}
// `last` is the highest number the listener has confirmed. After the restore each stored message
// above it counts this listener as pending.
zoxqmMsg sendListener(const char* name, const char* subject, zoxqm_u64 last) {
  zoxqmMsg m = msg();
  zoxqmMsg_AddStringEx(m, "subnam", name, 0);
  addSubject(m, "subject", subject);
  CmPeer::addSeqno(m, "lastsn", last);
  return m;
}
// A stored message as a send records it: envelope view with "expir".
zoxqmMsg storedMessage(const char* subject, zoxqm_u64 seqno) {
  // The application's part, nested under "data". Its "n" equals the sequence number, so a restored
  // message can be told by its contents too.
  zoxqmMsg data = msg();
  zoxqmMsg_AddI64Ex(data, "n", static_cast<zoxqm_i64>(seqno), 0);
  zoxqmMsg m = msg();
  addSubject(m, "sub", subject);
  zoxqmMsg_AddMsgEx(m, "data", data, 0);
  zoxqmMsg_Destroy(data);
  zoxqmMsg_AddStringEx(m, "cmtyp", "DAT", 0);
  zoxqmMsg_AddStringEx(m, "cmnam", "led.pub", 0);
  CmPeer::addSeqno(m, "seql", seqno);
  // A zeroed time. The field itself must be present and a DATETIME or restoreStoredMsg skips the
  // record; seconds of 0 become an expiration of 0.
  zoxqmMsgDateTime never{};
  zoxqmMsg_AddDateTimeEx(m, "expir", &never, 0);
  return m;
}
// The creation 4242, incarnation 3 and update time 77 are arbitrary but fixed: the restore cases
// compare the first and the last of them with what arrives in the publisher's state.
zoxqmMsg publisher(const char* name, const char* subject, zoxqm_u64 last,
                   const std::vector<zoxqm_u64>& ackmap = {}) {
  zoxqmMsg m = msg();
  zoxqmMsg_AddStringEx(m, "pubnam", name, 0);
  addSubject(m, "subject", subject);
  CmPeer::addSeqno(m, "lastsn", last);
  zoxqmMsg_AddU32Ex(m, "creat", 4242, 0);
  zoxqmMsg_AddU32Ex(m, "incar", 3, 0);
  zoxqmMsg_AddI32Ex(m, "pubupd", 77, 0);
  // No entries means no field, which readAckMap accepts as nothing confirmed above the position.
  if (!ackmap.empty())
    zoxqmMsg_AddU64ArrayEx(m, "ackmap", ackmap.data(), static_cast<zoxqm_u32>(ackmap.size()), 0);
  return m;
}

// The defaults matter: without requestOld the restored subscriptions are dropped from memory while
// their records stay in the file, and without sync the store is opened with mapped writes. No
// relay agent is named here, so the test that needs one calls zoxqmcmTransport_Create itself.
zoxqm_status create(zoxqmcmTransport* cm, const char* name, const std::string& ledger,
                    bool requestOld = false, bool sync = false,
                    zoxqmTransport t = ZOXQM_PROCESS_TRANSPORT) {
  return zoxqmcmTransport_Create(cm, t, name, requestOld ? ZOXQM_TRUE : ZOXQM_FALSE, ledger.c_str(),
                                 sync ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr);
}

zoxqmMsg dataMessage(const char* subject, int n) {
  zoxqmMsg m = msg();
  zoxqmMsg_SetSendSubject(m, subject);
  zoxqmMsg_AddI32Ex(m, "n", n, 0);
  return m;
}

// The message is destroyed as soon as the send returns, so whatever the transport keeps for later
// delivery or for its ledger has to be independent of it.
zoxqm_status sendOne(zoxqmcmTransport cm, const char* subject, int n) {
  zoxqmMsg m = dataMessage(subject, n);
  const zoxqm_status s = zoxqmcmTransport_Send(cm, m);
  zoxqmMsg_Destroy(m);
  return s;
}

// gtest makes a new fixture for each test, so every test gets its own directory and no ledger file
// carries over to the next one.
class CmLedgerTest : public ::testing::Test {
 protected:
  // Checked here and not in a constructor, because a fatal failure in SetUp keeps gtest from
  // running the test body.
  void SetUp() override { ASSERT_TRUE(lib_.opened); }
  OpenLibrary lib_;
  Dir dir_;
};

// ---------------------------------------------------------------------------
// Restore of prepared ledgers.

TEST_F(CmLedgerTest, RestoreOfPreparedLedgers) {
  // One row of the table: `build` writes the file, `want` is the status the create must give, and
  // `check` looks at the restored transport and, where needed, at the file by its path. Rows whose
  // create is refused have no transport to look at and pass nullptr.
  struct Case {
    const char* what;
    std::function<void(LedgerFile&)> build;
    bool requestOld;
    zoxqm_status want;
    std::function<void(_zoxqmcmTransport, const std::string&)> check;
  };
  // Taken before any transport exists, so a creation made afresh cannot be below it.
  const zoxqm_u32 now = static_cast<zoxqm_u32>(time(nullptr));
  const std::vector<Case> cases = {
      {"empty file: a new creation, incarnation 1", [](LedgerFile&) {}, false, ZOXQM_OK,
       [&](_zoxqmcmTransport cm, const std::string&) {
         // With no record at all the restore skips the header checks, and its final increment
         // still runs, so a new ledger starts at 1.
         EXPECT_EQ(cm->incarnation, 1u);
         EXPECT_GE(cm->creation, now);
       }},
      {"same name: creation kept, incarnation + 1",
       [](LedgerFile& f) { f.add(1, header("led.a", 1234, 7)); }, false, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string&) {
         EXPECT_EQ(cm->creation, 1234u);
         // The header's 7 plus the one increment each successful restore makes.
         EXPECT_EQ(cm->incarnation, 8u);
       }},
      {"another name", [](LedgerFile& f) { f.add(1, header("led.other", 1, 1)); }, false,
       ZOXQM_NOT_FILE_OWNER, nullptr},
      {"sname of 300 characters",
       [](LedgerFile& f) { f.add(1, header(std::string(300, 'a'), 1, 1)); }, false,
       ZOXQM_NOT_FILE_OWNER, nullptr},
      {"another program's store (no header)",
       [](LedgerFile& f) { f.add(77, sendSubject("x.y", 3, 1)); }, false, ZOXQM_VERSION_MISMATCH,
       nullptr},
      {"another magic", [](LedgerFile& f) { f.add(1, header("led.a", 1, 1, 0x12345678)); }, false,
       ZOXQM_VERSION_MISMATCH, nullptr},
      {"bad records are skipped",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         // These are well-formed send subject records under types that none of the restore's
         // passes picks. If the restore went by contents and ignored the type, "skip.t" would
         // appear and the count of one subject below would fail.
         for (zoxqm_u32 t : {4u, 7u, 8u, 1000u}) f.add(t, sendSubject("skip.t", 9, 1));
         f.add(3, sendSubject("no.next", 0, 1));         // without "nextsn"
         f.add(6, sendListener("lst.a", "no.such", 4));  // its send subject is missing
         f.add(5, storedMessage("no.such", 2));          // likewise
         zoxqmMsg big = storedMessage("x.y", 2);         // longer than its record:
         const void* b = nullptr;
         zoxqm_u32 n = 0;
         zoxqmMsg_GetAsBytes(big, &b);
         zoxqmMsg_GetByteSize(big, &n);
         // Half of the message's bytes. Its first four still state the full length n, while the
         // record holds n / 2, so load finds a length above the record's size and gives no
         // message. The copy is made before the message is destroyed.
         std::vector<zoxqm_u8> cut(static_cast<const zoxqm_u8*>(b),
                                   static_cast<const zoxqm_u8*>(b) + n / 2);
         zoxqmMsg_Destroy(big);
         // The subject of the cut message is itself restored. The message is then skipped for its
         // length and not because its send subject is missing.
         f.add(3, sendSubject("x.y", 5, 1));
         f.addBytes(5, cut);
         f.add(9, publisher("", "x.y", 3));       // no name
         // Otherwise valid, so only the wildcard check stands between this record and a
         // subscription.
         f.add(9, publisher("pub.w", "x.*", 3));  // a wildcard subject
       },
       true, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string&) {
         const auto all = _zoxqmcm_AllSendSubjects(cm);
         // "x.y" alone: neither the unknown types, nor the record without "nextsn", nor the
         // records naming "no.such" may bring a send subject into being.
         ASSERT_EQ(all.size(), 1u);
         EXPECT_STREQ(all[0]->subject, "x.y");
         EXPECT_EQ(all[0]->seqno, 5u);
         EXPECT_TRUE(all[0]->activeSet.empty()) << "the cut message is not taken";
         EXPECT_TRUE(all[0]->registeredSet.empty());
         // The case asks for requestOld, so nothing is dropped after the restore: a count of 0
         // shows that restorePublisher turned both records down before it created a subscription.
         EXPECT_EQ(_zoxqmSublist_Count(cm->activeSubList), 0u);
       }},
      {"numbers of 2^32 and above",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         f.add(3, sendSubject("big.s", kTwoTo32 + 5, kTwoTo32 + 1));
         f.add(6, sendListener("lst.big", "big.s", kTwoTo32 + 3));
         f.add(5, storedMessage("big.s", kTwoTo32 + 4));
         f.add(9, publisher("pub.big", "big.p", kTwoTo32 + 2, {kTwoTo32 + 1, kTwoTo32 + 9}));
       },
       true, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string&) {
         const auto all = _zoxqmcm_AllSendSubjects(cm);
         ASSERT_EQ(all.size(), 1u);
         // Not raised by the stored message: its number is 2^32 + 4, and only a next number at or
         // below that would be moved up.
         EXPECT_EQ(all[0]->seqno, kTwoTo32 + 5);
         EXPECT_EQ(all[0]->firstUndelivered, kTwoTo32 + 1);
         ASSERT_EQ(all[0]->registeredSet.size(), 1u);
         EXPECT_EQ(all[0]->registeredSet[0]->seqno, kTwoTo32 + 3);
         ASSERT_EQ(all[0]->activeSet.count(kTwoTo32 + 4), 1u);
         // The listener stands at 2^32 + 3, one below the message, so exactly one confirmation is
         // still due.
         EXPECT_EQ(all[0]->activeSet.at(kTwoTo32 + 4).acksPending, 1u);
         zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
         _zoxqmSubject_InitFromString(wire, sizeof wire, "big.p");
         _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, wire);
         ASSERT_NE(sub, nullptr);
         _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, "pub.big");
         ASSERT_NE(pub, nullptr);
         EXPECT_EQ(pub->ackSeqno, kTwoTo32 + 2);
         // Of the two entries, 2^32 + 1 lies below the position 2^32 + 2 and is left out, while
         // 2^32 + 9 stays.
         EXPECT_EQ(pub->ackMap, (std::set<zoxqm_u64>{kTwoTo32 + 9}));
       }},
      {"two records of one listener: the higher id wins, the other goes",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         f.add(3, sendSubject("dup.s", 20, 1));
         f.add(6, sendListener("lst.d", "dup.s", 9));
         // The later record has the lower position on purpose. Taking the highest "lastsn" would
         // give 9; taking the highest record id gives 5.
         f.add(6, sendListener("lst.d", "dup.s", 5));
       },
       false, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string& path) {
         const auto all = _zoxqmcm_AllSendSubjects(cm);
         ASSERT_EQ(all.size(), 1u);
         ASSERT_EQ(all[0]->registeredSet.size(), 1u);
         EXPECT_EQ(all[0]->registeredSet[0]->seqno, 5u);
         // The losing record is deleted from the file before the create returns, so the file can
         // be read here already.
         const auto records = ofType(readLedger(path), 6);
         ASSERT_EQ(records.size(), 1u) << dumpAll(records);
         EXPECT_EQ(records[0].seqno("lastsn"), 5u) << records[0].dump();
       }},
      {"pending confirmations from the listener positions",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         // "nextsn" is 2 although messages up to 3 follow. Message 2 moves the next number to 3
         // and message 3 moves it to 4, so that a new send cannot reuse a stored number.
         f.add(3, sendSubject("pend.s", 2, 1));
         for (zoxqm_u64 n = 1; n <= 3; ++n) f.add(5, storedMessage("pend.s", n));
         f.add(6, sendListener("lst.1", "pend.s", 1));
         f.add(6, sendListener("lst.2", "pend.s", 2));
       },
       false, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string&) {
         const auto all = _zoxqmcm_AllSendSubjects(cm);
         ASSERT_EQ(all.size(), 1u);
         _zoxqmcmSendSubject ss = all[0];
         EXPECT_EQ(ss->seqno, 4u) << "raised above the stored numbers";
         // The listeners stand at 1 and 2. Message 1 is above neither and is dropped, message 2 is
         // above the first only, and message 3 is above both, which gives the counts 0, 1 and 2.
         EXPECT_EQ(ss->activeSet.count(1), 0u) << "confirmed by both: gone";
         ASSERT_EQ(ss->activeSet.count(2), 1u);
         EXPECT_EQ(ss->activeSet.at(2).acksPending, 1u);
         ASSERT_EQ(ss->activeSet.count(3), 1u);
         EXPECT_EQ(ss->activeSet.at(3).acksPending, 2u);
       }},
      {"without requestOld: subscriptions left in the file only",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         f.add(9, publisher("pub.q", "sub.q", 10, {12, 13}));
       },
       false, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string& path) {
         EXPECT_EQ(_zoxqmSublist_Count(cm->activeSubList), 0u);
         // dropSubscriptions sets each publisher's ledgerId to 0 before it destroys the
         // subscription, so the record stays for a later start that asks for it.
         EXPECT_EQ(ofType(readLedger(path), 9).size(), 1u);
       }},
      {"with requestOld: the position and what was confirmed above it",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         f.add(9, publisher("pub.q", "sub.q", 10, {3, 7, 10, 12, 13}));
       },
       true, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string&) {
         zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
         _zoxqmSubject_InitFromString(wire, sizeof wire, "sub.q");
         _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, wire);
         ASSERT_NE(sub, nullptr);
         // The subscription came from the file and no listener has been created for it yet, which
         // is what this flag marks.
         EXPECT_TRUE(sub->listenPending);
         _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, "pub.q");
         ASSERT_NE(pub, nullptr);
         EXPECT_EQ(pub->ackSeqno, 10u);
         EXPECT_EQ(pub->seqno, 10u);
         EXPECT_EQ(pub->creation, 4242u);
         EXPECT_EQ(pub->updateTime, 77);
         // Only entries strictly above the position 10 are kept: 3, 7 and 10 itself are covered by
         // it.
         EXPECT_EQ(pub->ackMap, (std::set<zoxqm_u64>{12, 13}));
       }},
      {"an ackmap of a million entries at or below its position",
       [](LedgerFile& f) {
         f.add(1, header("led.a", 5, 1));
         // Eight bytes an entry make a record of more than 8,000,000 bytes, so the restore's read
         // buffer, 510 bytes at first, has to grow to the record's size.
         std::vector<zoxqm_u64> old(1000000);
         for (size_t i = 0; i < old.size(); ++i) old[i] = i + 1;
         f.add(9, publisher("pub.m", "sub.m", 2000000, old));
       },
       true, ZOXQM_OK,
       [](_zoxqmcmTransport cm, const std::string&) {
         zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
         _zoxqmSubject_InitFromString(wire, sizeof wire, "sub.m");
         _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, wire);
         ASSERT_NE(sub, nullptr);
         _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, "pub.m");
         ASSERT_NE(pub, nullptr);
         // The position is 2,000,000 and the highest entry 1,000,000. Each entry is compared
         // before it is inserted, so the set stays empty throughout and does not fill up first.
         EXPECT_TRUE(pub->ackMap.empty());
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file for each case, since a restore writes to the ledger it opens and would change what
    // the next case finds.
    const std::string path = dir_.File("restore" + std::to_string(i++) + ".ledger");
    {
      // The block closes the store at its end, before the create below opens the same path.
      LedgerFile f(path);
      ASSERT_TRUE(f.ok());
      c.build(f);
      ASSERT_TRUE(f.ok());
    }
    const auto before = readLedger(path);
    zoxqmcmTransport id = 0;
    ASSERT_EQ(create(&id, "led.a", path, c.requestOld), c.want);
    if (c.want != ZOXQM_OK) {
      // A refused create leaves the caller's handle at 0.
      EXPECT_EQ(id, 0u);
      // The restore writes nothing before its checks and scans have passed, and on a refusal it
      // only closes the store.
      EXPECT_EQ(readLedger(path).size(), before.size()) << "a refused file stays as it was";
      continue;
    }
    {
      // Keeps the transport locked while the check reads its internal state. The block ends before
      // the destroy, so the lock is given back first.
      Locked cm(id);
      ASSERT_TRUE(cm);
      // The restore turns this flag off while it rebuilds the state, so finding it set shows that
      // recording has been switched on again.
      EXPECT_NE(cm->flags & ZOXQMCM_FLAG_LEDGER, 0u);
      if (c.check) c.check(cm.get(), path);
    }
    EXPECT_QM_OK(zoxqmcmTransport_Destroy(id));
  }
}

// The second transport has another name on purpose. If the file could be opened, the owner check
// would answer ZOXQM_NOT_FILE_OWNER; ZOXQM_NOT_PERMITTED shows that the open itself was refused,
// which comes before any record is read.
TEST_F(CmLedgerTest, SecondOpenOfALedgerInUseIsRefused) {
  const std::string path = dir_.File("busy.ledger");
  zoxqmcmTransport a = 0, b = 0;
  ASSERT_QM_OK(create(&a, "led.busy", path));
  EXPECT_EQ(create(&b, "led.busy2", path), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(b, 0u);
  EXPECT_QM_OK(zoxqmcmTransport_Destroy(a));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The ledger may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------------------
// What each operation writes.

class CmLedgerWriteTest : public CmLedgerTest {
 protected:
  void SetUp() override {
    CmLedgerTest::SetUp();
    path_ = dir_.File("pub.ledger");
    ASSERT_QM_OK(create(&pub_, "led.pub", path_));
    Locked cm(pub_);
    // The scripted listeners address their requests and confirmations to this inbox. A restarted
    // transport has a new one, so a test that goes on talking to it after a restart must read it
    // again.
    inbox_ = cm->inbox;
  }
  void TearDown() override {
    // A test that ends the transport itself sets pub_ to 0, which keeps it from being destroyed
    // twice.
    if (pub_ != 0) EXPECT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  }
  // A scripted listener registered on subject (flags of its RRQ).
  void registerListener(CmPeer& l, const char* subject, zoxqm_u32 flags) {
    ASSERT_TRUE(l.ok());
    ASSERT_QM_OK(l.send(l.regRequest(inbox_, subject, flags)));
    // Waits for the first RAC the listener holds, so one that has registered before must be
    // cleared first or the old answer would satisfy the wait. Once it has come, the publisher has
    // the listener and later sends are kept for it.
    ASSERT_TRUE(l.waitForCount("RAC", 1));
  }
  // Reads the file anew at each call, so the result shows what has been written up to that moment.
  std::vector<Stored> records(zoxqm_u32 type) { return ofType(readLedger(path_), type); }

  std::string path_;
  zoxqmcmTransport pub_ = 0;
  std::string inbox_;
};

// One continuous story: the steps build on each other's numbers. "w.one" is sent once before
// anyone registers, so the first listener starts at position 1, the stored messages are 2 and 3,
// and the second listener joins at 2.
TEST_F(CmLedgerWriteTest, RecordsOfEachOperation) {
  // The header at creation.
  auto h = records(1);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].u32("magic"), ZOXQMCM_LEDGER_MAGIC) << h[0].dump();
  EXPECT_EQ(h[0].str("sname"), "led.pub");
  EXPECT_EQ(h[0].u32("incar"), 1u);

  // A send subject made, and a send that stores nothing: "nextsn" follows.
  ASSERT_QM_OK(sendOne(pub_, "w.none", 1));
  ASSERT_QM_OK(sendOne(pub_, "w.none", 2));
  auto ss = records(3);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].subject("subject"), "w.none") << ss[0].dump();
  // Numbers 1 and 2 were used up although nobody was registered, so the next one is 3. With
  // nothing held, the first undelivered number stands there as well.
  EXPECT_EQ(ss[0].seqno("nextsn"), 3u) << ss[0].dump();
  EXPECT_EQ(ss[0].seqno("seqno_begin"), 3u) << ss[0].dump();
  EXPECT_TRUE(records(5).empty()) << "nothing to confirm, nothing stored";

  // A peer made (a listener registers) and its send listener.
  CmPeer plain(ZOXQM_PROCESS_TRANSPORT, "lst.plain");
  ASSERT_QM_OK(sendOne(pub_, "w.one", 1));
  registerListener(plain, "w.one", 0);
  auto peers = records(2);
  ASSERT_EQ(peers.size(), 1u) << dumpAll(peers);
  EXPECT_EQ(peers[0].str("psname"), "lst.plain");
  EXPECT_EQ(peers[0].str("paddr"), plain.inbox());
  EXPECT_EQ(peers[0].flag("pcontact"), 1);
  // -1 means the field is absent. The restore reads an absent "palwd" as allowed, so the ordinary
  // case needs no field.
  EXPECT_EQ(peers[0].flag("palwd"), -1) << "only refusals are written";
  EXPECT_EQ(peers[0].u32("creat"), 1000u);
  auto sl = records(6);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_EQ(sl[0].str("subnam"), "lst.plain");
  EXPECT_EQ(sl[0].subject("subject"), "w.one");
  EXPECT_EQ(sl[0].seqno("lastsn"), 1u);

  // A stored message with "expir".
  ASSERT_QM_OK(zoxqmcmTransport_SetDefaultCMTimeLimit(pub_, 60));
  // Taken before the send. The record holds whole seconds, so a limit of 60 is accepted from t0 +
  // 59 to t0 + 61.
  const zoxqm_i64 t0 = time(nullptr);
  ASSERT_QM_OK(sendOne(pub_, "w.one", 2));
  auto stored = records(5);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].seqno("seql"), 2u) << stored[0].dump();
  EXPECT_EQ(stored[0].subject("sub"), "w.one");
  EXPECT_EQ(stored[0].str("cmnam"), "led.pub");
  zoxqmMsgDateTime expir{};
  ASSERT_QM_OK(zoxqmMsg_GetDateTimeEx(stored[0].msg.get(), "expir", &expir, 0));
  EXPECT_GE(expir.sec, t0 + 59);
  EXPECT_LE(expir.sec, t0 + 61);
  zoxqmMsg data = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetMsgEx(stored[0].msg.get(), "data", &data, 0));
  zoxqm_i32 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetI32Ex(data, "n", &n, 0));
  EXPECT_EQ(n, 2);

  // An ACK of a listener without a ledger is written at once.
  ASSERT_QM_OK(plain.send(plain.ack(inbox_, "w.one", 2)));
  // The confirmation is handled after the send has returned, so the file is polled. The count of
  // one also shows that the listener's record was replaced and not joined by a second.
  ASSERT_TRUE(WaitFor([&] {
    auto r = records(6);
    return r.size() == 1 && r[0].seqno("lastsn") == 2;
  }));

  // One with a ledger of its own waits for the flush.
  CmPeer keeper(ZOXQM_PROCESS_TRANSPORT, "lst.keeper");
  registerListener(keeper, "w.one", ZOXQMCM_FLAG_LEDGER);
  ASSERT_QM_OK(sendOne(pub_, "w.one", 3));
  ASSERT_QM_OK(keeper.send(keeper.ack(inbox_, "w.one", 3)));
  ASSERT_QM_OK(plain.send(plain.ack(inbox_, "w.one", 3)));
  // The wait is on the state in memory: the message goes only when both confirmations have been
  // handled. Only then does an old position in the file prove that keeper's write is being held
  // back and not merely late.
  ASSERT_TRUE(WaitFor([&] {
    Locked cm(pub_);
    _zoxqmcmSendSubject one = nullptr;
    return _zoxqmcm_GetSendSubject(cm.get(), "w.one", ZOXQM_FALSE, &one) == ZOXQM_OK &&
           one->activeSet.empty();
  })) << "confirmed by both: no longer held";
  auto lastsn = [&](const char* who) -> zoxqm_u64 {
    for (const Stored& s : records(6))
      if (s.str("subnam") == who) return s.seqno("lastsn");
    // No such record gives the highest 64-bit number, which cannot be mistaken for any position
    // expected here.
    return ~0ull;
  };
  EXPECT_EQ(lastsn("lst.plain"), 3u);
  // 2 is the position at registration. The confirmation of 3 is known in memory and has not
  // reached the file.
  EXPECT_EQ(lastsn("lst.keeper"), 2u) << "not yet flushed";

  // A refusal is written; the teardown flushes what was due.
  ASSERT_QM_OK(zoxqmcmTransport_DisallowListener(pub_, "lst.refused"));
  bool refused = false;
  for (const Stored& s : records(2))
    if (s.str("psname") == "lst.refused") refused = s.flag("palwd") == 0;
  EXPECT_TRUE(refused) << dumpAll(records(2));
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  pub_ = 0;
  EXPECT_EQ(lastsn("lst.keeper"), 3u) << "flushed at the teardown";
  std::vector<std::string> names;
  for (const Stored& s : records(2)) names.push_back(s.str("psname"));
  std::sort(names.begin(), names.end());
  // All three peers outlast the teardown: two have a send listener, and the third carries a
  // refusal.
  EXPECT_EQ(names, (std::vector<std::string>{"lst.keeper", "lst.plain", "lst.refused"}));
}

// A stored message keeps the sent bytes themselves on a transport with a
// ledger too, and its record is written from them: each record holds the
// message as it was sent, whatever the application did to its message
// afterwards (edited in place and sent again, then destroyed), and the
// restart brings back both as they were sent.
TEST_F(CmLedgerWriteTest, RecordIsTheSentBytesWhateverTheApplicationDoesAfter) {
  // Adds the listener by name with nobody behind it. No confirmation ever comes, so both messages
  // stay held through the restart.
  ASSERT_QM_OK(zoxqmcmTransport_AddListener(pub_, "lst.h", "h.s"));
  zoxqmMsg m = dataMessage("h.s", 1);
  ASSERT_QM_OK(zoxqmcmTransport_Send(pub_, m));
  // Edits the very message that was just sent. If the first stored entry still referred to it, its
  // record or its restored copy would show 2.
  ASSERT_QM_OK(zoxqmMsg_UpdateI32Ex(m, "n", 2, 0));
  ASSERT_QM_OK(zoxqmcmTransport_Send(pub_, m));
  {
    Locked cm(pub_);
    _zoxqmcmSendSubject ss = nullptr;
    ASSERT_QM_OK(_zoxqmcm_GetSendSubject(cm.get(), "h.s", ZOXQM_FALSE, &ss));
    ASSERT_EQ(ss->activeSet.size(), 2u);
    for (const auto& [n, sent] : ss->activeSet) {
      EXPECT_EQ(sent.msg, nullptr) << "#" << n << ": no record kept";
      EXPECT_NE(sent.copy, nullptr) << "#" << n << ": the bytes copied";
      // An id of 0 means that there is no record, so each held message must have one.
      EXPECT_NE(sent.ledgerId, 0u) << "#" << n;
    }
  }
  zoxqmMsg_Destroy(m);
  auto dataN = [](const Stored& r) {
    zoxqmMsg data = nullptr;
    zoxqm_i32 n = 0;
    if (zoxqmMsg_GetMsgEx(r.msg.get(), "data", &data, 0) != ZOXQM_OK ||
        zoxqmMsg_GetI32Ex(data, "n", &n, 0) != ZOXQM_OK)
      return -1;
    return static_cast<int>(n);
  };
  auto stored = records(5);
  ASSERT_EQ(stored.size(), 2u) << dumpAll(stored);
  // Ordered by sequence number, so that the comparison does not depend on the order in which the
  // store returns its records.
  std::sort(stored.begin(), stored.end(),
            [](const Stored& a, const Stored& b) { return a.seqno("seql") < b.seqno("seql"); });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stored[i].seqno("seql"), zoxqm_u64(i + 1)) << stored[i].dump();
    EXPECT_EQ(stored[i].subject("sub"), "h.s") << stored[i].dump();
    EXPECT_EQ(dataN(stored[i]), i + 1) << stored[i].dump();
  }
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  pub_ = 0;
  ASSERT_QM_OK(create(&pub_, "led.pub", path_));
  Locked cm(pub_);
  _zoxqmcmSendSubject ss = nullptr;
  ASSERT_QM_OK(_zoxqmcm_GetSendSubject(cm.get(), "h.s", ZOXQM_FALSE, &ss));
  ASSERT_EQ(ss->activeSet.size(), 2u);
  for (const auto& [n, sent] : ss->activeSet) {
    // After a restore the message itself is set, rebuilt from the record, where a fresh send had
    // kept only bytes. It is already in the data view, so "n" is read from it directly and not
    // through a "data" field.
    ASSERT_NE(sent.msg, nullptr) << "#" << n;
    zoxqm_i32 v = 0;
    EXPECT_QM_OK(zoxqmMsg_GetI32Ex(sent.msg, "n", &v, 0));
    EXPECT_EQ(static_cast<zoxqm_u64>(v), n);
  }
}

// Three peers that differ in one respect each: "lst.idle" has neither a listener nor a refusal,
// "lst.ref" is refused, and "lst.held" has a send listener. Only the first may go at the teardown.
TEST_F(CmLedgerTest, TeardownDeletesIdlePeersButKeepsRefusals) {
  const std::string path = dir_.File("peers.ledger");
  {
    LedgerFile f(path);
    f.add(1, header("led.p", 5, 1));
    for (const char* name : {"lst.idle", "lst.ref", "lst.held"}) {
      zoxqmMsg m = msg();
      zoxqmMsg_AddStringEx(m, "psname", name, 0);
      zoxqmMsg_AddBoolEx(m, "pcontact", ZOXQM_TRUE, 0);
      zoxqmMsg_AddBoolEx(m, "pinvite", ZOXQM_FALSE, 0);
      zoxqmMsg_AddU32Ex(m, "creat", 9, 0);
      zoxqmMsg_AddU32Ex(m, "incar", 2, 0);
      if (std::string(name) == "lst.ref") zoxqmMsg_AddBoolEx(m, "palwd", ZOXQM_FALSE, 0);
      f.add(2, m);
    }
    // A send listener is restored only if its send subject is there, so without this record
    // "lst.held" would be as idle as "lst.idle".
    f.add(3, sendSubject("held.s", 3, 1));
    f.add(6, sendListener("lst.held", "held.s", 2));
    ASSERT_TRUE(f.ok());
  }
  zoxqmcmTransport cm = 0;
  ASSERT_QM_OK(create(&cm, "led.p", path));
  {
    Locked rec(cm);
    _zoxqmcmPeer ref = _zoxqmcmPeer_FindByName(rec.get(), "lst.ref");
    ASSERT_NE(ref, nullptr);
    EXPECT_FALSE(ref->isAllowedToRegister);
    // The file has no "pwill" for this peer and the restore takes an absent one as true. The two
    // permissions are kept apart, and a refusal in one does not touch the other.
    EXPECT_TRUE(ref->willAllowRegistration);
    _zoxqmcmPeer held = _zoxqmcmPeer_FindByName(rec.get(), "lst.held");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->creation, 9u);
    EXPECT_EQ(held->incarnation, 2u);
  }
  // The restored refusal applies to calls of the application as well, not just to requests that
  // arrive from the listener.
  EXPECT_EQ(zoxqmcmTransport_AddListener(cm, "lst.ref", "held.s"), ZOXQM_NOT_PERMITTED);
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(cm));
  std::vector<std::string> names;
  for (const Stored& s : ofType(readLedger(path), 2)) names.push_back(s.str("psname"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lst.held", "lst.ref"}));
}

// Follows one listener across a restart of the publisher. It registers at position 1, is sent 2 to
// 6 and confirms up to 3; the new run must hold 4 to 6, resend them on request, number the next
// message 7 and let go of everything once 7 is confirmed.
TEST_F(CmLedgerWriteTest, PublisherCarriesOnAfterRestart) {
  CmPeer l(ZOXQM_PROCESS_TRANSPORT, "lst.r");
  ASSERT_QM_OK(sendOne(pub_, "r.s", 1));
  registerListener(l, "r.s", 0);
  for (int n = 2; n <= 6; ++n) ASSERT_QM_OK(sendOne(pub_, "r.s", n));
  ASSERT_QM_OK(l.send(l.ack(inbox_, "r.s", 3)));
  ASSERT_TRUE(WaitFor([&] {
    Locked cm(pub_);
    auto all = _zoxqmcm_AllSendSubjects(cm.get());
    // A confirmation covers everything up to its number, so 3 releases 2 and 3 and leaves three
    // messages.
    return all.size() == 1 && all[0]->activeSet.size() == 3;
  }));
  zoxqm_u32 creation = 0;
  {
    Locked cm(pub_);
    creation = cm->creation;
  }
  // The wait above comes before this destroy, so that the confirmed position is part of what the
  // next run restores.
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  pub_ = 0;

  ASSERT_QM_OK(create(&pub_, "led.pub", path_));
  {
    Locked cm(pub_);
    inbox_ = cm->inbox;
    EXPECT_EQ(cm->creation, creation);
    EXPECT_EQ(cm->incarnation, 2u);
    auto all = _zoxqmcm_AllSendSubjects(cm.get());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->seqno, 7u);
    std::vector<zoxqm_u64> held;
    for (auto& [n, m] : all[0]->activeSet) {
      held.push_back(n);
      EXPECT_EQ(m.acksPending, 1u) << n;
    }
    EXPECT_EQ(held, (std::vector<zoxqm_u64>{4, 5, 6}));
  }
  // The listener asks again for what it missed and gets it point to point.
  l.clear();
  ASSERT_QM_OK(l.send(l.regRequest(inbox_, "r.s", ZOXQMCM_FLAG_REQUEST_OLD)));
  ASSERT_TRUE(l.waitForCount("RAC", 1));
  // The answer names the first number the listener still lacks, its confirmed 3 plus one, and the
  // resumption follows from the restored position not being 0.
  EXPECT_EQ(l.with("RAC")[0].seql, 4u);
  EXPECT_EQ(l.with("RAC")[0].resum, 1);
  // The listener reports 4 to 6 as missing, which makes the publisher send them to it again.
  ASSERT_QM_OK(l.send(l.nak(inbox_, "r.s", 4, 6)));
  ASSERT_TRUE(l.waitForCount("DAT", 1));
  EXPECT_EQ(l.with("DAT")[0].seql, 4u);
  EXPECT_EQ(l.with("DAT")[0].cmret, inbox_) << "this run's inbox, not the last one's";
  ASSERT_TRUE(l.record("r.s"));
  ASSERT_QM_OK(sendOne(pub_, "r.s", 7));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : l.with("DAT"))
      if (r.seql == 7) return true;
    return false;
  }));
  // Confirmed at last: nothing is held any more, in memory or in the file.
  ASSERT_QM_OK(l.send(l.ack(inbox_, "r.s", 7)));
  ASSERT_TRUE(WaitFor([&] {
    Locked cm(pub_);
    return _zoxqmcm_AllSendSubjects(cm.get())[0]->activeSet.empty();
  }));
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  pub_ = 0;
  auto ss = records(3);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].seqno("nextsn"), 8u) << ss[0].dump();
}

// The refusal is made before the listener has ever been heard of, so the peer's record is all that
// carries it into the next run.
TEST_F(CmLedgerWriteTest, RefusalSurvivesRestart) {
  ASSERT_QM_OK(zoxqmcmTransport_DisallowListener(pub_, "lst.no"));
  ASSERT_QM_OK(sendOne(pub_, "ref.s", 1));
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  pub_ = 0;
  ASSERT_QM_OK(create(&pub_, "led.pub", path_));
  {
    Locked cm(pub_);
    inbox_ = cm->inbox;
  }
  CmPeer l(ZOXQM_PROCESS_TRANSPORT, "lst.no");
  ASSERT_TRUE(l.ok());
  ASSERT_QM_OK(l.send(l.regRequest(inbox_, "ref.s", 0)));
  ASSERT_TRUE(l.waitForCount("CAN", 1));
  EXPECT_EQ(l.with("CAN")[0].cmalwd, 0);
  // The CAN has arrived by now, so the request was answered, and no acceptance came with it.
  EXPECT_EQ(l.count("RAC"), 0u);
  // Allowed again, and that too is kept.
  ASSERT_QM_OK(zoxqmcmTransport_AllowListener(pub_, "lst.no"));
  for (const Stored& s : records(2)) {
    if (s.str("psname") != "lst.no") continue;
    // Allowing the listener again takes the field away; it is not rewritten as true. A later
    // restore then falls back to its default of allowed.
    EXPECT_EQ(s.flag("palwd"), -1) << s.dump();
  }
}

TEST_F(CmLedgerWriteTest, RewriteAndTruncationAfterRestart) {
  // 200 messages held, then all confirmed: their records are given up in
  // memory only, and the file, copied while the transport runs, is what a
  // crash leaves (a clean close would cut its free tail itself).
  CmPeer l(ZOXQM_PROCESS_TRANSPORT, "lst.t");
  ASSERT_QM_OK(sendOne(pub_, "t.s", 1));
  registerListener(l, "t.s", 0);
  for (int n = 2; n <= 200; ++n) ASSERT_QM_OK(sendOne(pub_, "t.s", n));
  ASSERT_QM_OK(l.send(l.ack(inbox_, "t.s", 200)));
  ASSERT_TRUE(WaitFor([&] {
    Locked cm(pub_);
    return _zoxqmcm_AllSendSubjects(cm.get())[0]->activeSet.empty();
  }));
  const std::string crashed = dir_.File("crashed.ledger");
  {
    Locked hold(pub_);  // no write while the file is copied
    std::filesystem::copy_file(path_, crashed);
  }
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub_));
  pub_ = 0;
  const auto grown = std::filesystem::file_size(crashed);
  // Numbers 2 to 200 were sent with the listener registered, which makes up to 199 stored records.
  // The bound of 150 leaves room for some of their space having been used again.
  EXPECT_GE(ofType(readLedger(crashed), 5).size(), 150u) << "found again after the crash";
  ASSERT_QM_OK(create(&pub_, "led.pub", crashed));
  {
    Locked cm(pub_);
    auto all = _zoxqmcm_AllSendSubjects(cm.get());
    ASSERT_EQ(all.size(), 1u);
    // The restore first takes all of these messages back. The listener's position 200 is below
    // none of them, so each ends with no confirmation due and is dropped before the create
    // returns.
    EXPECT_TRUE(all[0]->activeSet.empty()) << "settled by the listener's position";
    EXPECT_EQ(all[0]->seqno, 201u);
  }
  // The rewrite gathers the four live records (header, peer, send subject,
  // send listener) at the front and the truncation cuts the 200 messages
  // behind them: the file block, the records and the end record remain.
  EXPECT_LE(std::filesystem::file_size(crashed), 6u * 512) << "from " << grown;
  auto sl = ofType(readLedger(crashed), 6);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_EQ(sl[0].seqno("lastsn"), 200u);
}

// The truncation timer cuts the free tail while the transport runs: the
// records of 200 confirmed messages are given up in memory, and nothing
// else truncates until the transport ends. The listener's record, written
// last at the end of the file, is moved down first.
TEST_F(CmLedgerTest, TruncationTimerCutsTheFreeTailWhileTheTransportRuns) {
  // Set before the transport is created and kept until the end of the test. At 0.001 a period of
  // 300 to 400 seconds passes in well under a second.
  const PeriodScale scale(0.001);  // a truncation every 0.3-0.4 s
  const std::string path = dir_.File("timer.ledger");
  zoxqmcmTransport pub = 0;
  ASSERT_QM_OK(create(&pub, "led.tt", path));
  std::string inbox;
  {
    Locked cm(pub);
    inbox = cm->inbox;
  }
  CmPeer l(ZOXQM_PROCESS_TRANSPORT, "lst.tt");
  ASSERT_TRUE(l.ok());
  ASSERT_QM_OK(sendOne(pub, "tt.s", 1));
  ASSERT_QM_OK(l.send(l.regRequest(inbox, "tt.s", 0)));
  ASSERT_TRUE(l.waitForCount("RAC", 1));
  std::uintmax_t grown = 0;
  {
    Locked hold(pub);  // no truncation before the size is taken
    for (int n = 2; n <= 200; ++n) ASSERT_QM_OK(sendOne(pub, "tt.s", n));
    grown = std::filesystem::file_size(path);
  }
  // Makes sure that the file has really grown, to more than 76,800 bytes, before the test looks
  // for it to shrink.
  ASSERT_GT(grown, 150u * 512);
  ASSERT_QM_OK(l.send(l.ack(inbox, "tt.s", 200)));
  // Polled with the transport still alive, so the cut cannot come from the teardown.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::file_size(path) < grown / 2; }))
      << std::filesystem::file_size(path) << " of " << grown;
  // What the cut left is the listener's position, and the next number.
  const auto sl = ofType(readLedger(path), 6);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_EQ(sl[0].seqno("lastsn"), 200u) << sl[0].dump();
  EXPECT_TRUE(ofType(readLedger(path), 5).empty());
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(pub));
}

TEST_F(CmLedgerWriteTest, Accessors) {
  const char* name = nullptr;
  ASSERT_QM_OK(zoxqmcmTransport_GetLedgerName(pub_, &name));
  EXPECT_EQ(std::string(name), path_);
  // Starts as the opposite of the expected answer, so a getter that left it untouched would fail
  // the check.
  zoxqm_bool sync = ZOXQM_TRUE;
  ASSERT_QM_OK(zoxqmcmTransport_GetSyncLedger(pub_, &sync));
  EXPECT_FALSE(sync);
  EXPECT_QM_OK(zoxqmcmTransport_SyncLedger(pub_));
}

// ---------------------------------------------------------------------------
// The listener side.

TEST_F(CmLedgerTest, ListenerRecordsItsPositionAndWhatItConfirmedAboveIt) {
  const std::string path = dir_.File("sub.ledger");
  zoxqmcmTransport cm = 0;
  ASSERT_QM_OK(create(&cm, "led.sub", path, true));
  zoxqmQueue q = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  // Filled on the dispatcher's thread and read on the test's, hence the mutex. The map takes each
  // message by its sequence number, so that the test can confirm chosen ones later.
  struct Got {
    std::mutex mu;
    std::map<zoxqm_u64, zoxqmMsg> msgs;
  } got;
  zoxqmcmEvent ev = 0;
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(
      &ev, q,
      [](zoxqmcmEvent, zoxqmMsg m, void* c) {
        auto* g = static_cast<Got*>(c);
        zoxqm_u64 n = 0;
        // Detaching makes the message the test's own, so it outlives the callback and must be
        // destroyed by the test. One without a sequence number is left undetached.
        if (zoxqmMsg_GetCMSequence(m, &n) != ZOXQM_OK || zoxqmMsg_Detach(m) != ZOXQM_OK) return;
        std::lock_guard<std::mutex> lk(g->mu);
        g->msgs[n] = m;
      },
      cm, "lsn.s", &got));
  // From here a message counts as confirmed only through zoxqmcmEvent_ConfirmMsg. It is set before
  // the dispatcher exists, so no message can be delivered and confirmed on its own beforehand.
  ASSERT_QM_OK(zoxqmcmEvent_SetExplicitConfirm(ev));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  {
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.l");
    for (zoxqm_u64 n = 1; n <= 16; ++n) ASSERT_QM_OK(pub.sendData("lsn.s", n));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lk(got.mu);
      return got.msgs.size() == 16;
    }));
    // No inactivity discard runs: past the second of the registration
    // (which the accept stamped), the record's time heard can come from
    // the confirmations alone.
    const time_t registered = time(nullptr);
    // "pubupd" holds whole seconds. Waiting for the next one separates a time written by the
    // confirmations from the one left by the registration.
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > registered; }));
    const auto confirmedFrom = static_cast<zoxqm_i32>(time(nullptr));
    // 11 and 16 are left out. The position can only advance without a gap, so it stops at 10; 12
    // to 15 are recorded one by one above it, and 16 appears nowhere.
    for (zoxqm_u64 n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15})
      ASSERT_QM_OK(zoxqmcmEvent_ConfirmMsg(ev, got.msgs[n]));
    ASSERT_TRUE(WaitFor([&] {
      auto r = ofType(readLedger(path), 9);
      return r.size() == 1 && r[0].seqno("lastsn") == 10 && r[0].has("ackmap");
    })) << dumpAll(ofType(readLedger(path), 9));
    const auto r = ofType(readLedger(path), 9);
    EXPECT_EQ(r[0].str("pubnam"), "pub.l");
    EXPECT_EQ(r[0].subject("subject"), "lsn.s");
    zoxqm_i32 heard = 0;
    ASSERT_EQ(zoxqmMsg_GetI32Ex(r[0].msg.get(), "pubupd", &heard, 0), ZOXQM_OK) << r[0].dump();
    EXPECT_GE(heard, confirmedFrom) << r[0].dump();
    const zoxqm_u64* acks = nullptr;
    zoxqm_u32 count = 0;
    ASSERT_QM_OK(zoxqmMsg_GetU64ArrayEx(r[0].msg.get(), "ackmap", &acks, &count, 0));
    EXPECT_EQ(std::vector<zoxqm_u64>(acks, acks + count), (std::vector<zoxqm_u64>{12, 13, 14, 15}))
        << r[0].dump();
    // The dispatcher goes first, so that no callback can add to the map while its messages are
    // being destroyed.
    ASSERT_QM_OK(zoxqmDispatcher_Destroy(d));
    for (auto& [n, m] : got.msgs) zoxqmMsg_Destroy(m);
    ASSERT_QM_OK(zoxqmcmTransport_Destroy(cm));
  }
  // Last of all, after the dispatcher that served the queue and the transport whose listener
  // delivered to it.
  ASSERT_QM_OK(zoxqmQueue_Destroy(q));
  // The record stays for the next start, which takes it with requestOld.
  ASSERT_QM_OK(create(&cm, "led.sub", path, true));
  {
    Locked rec(cm);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    _zoxqmSubject_InitFromString(wire, sizeof wire, "lsn.s");
    _zoxqmcmSub sub = _zoxqmcm_FindSubscription(rec.get(), wire);
    ASSERT_NE(sub, nullptr);
    _zoxqmcmPub p = _zoxqmcmSub_FindPublisher(sub, "pub.l");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ackSeqno, 10u);
    // The gap at 11 survives the restart, so the new run still knows which numbers above 10 need
    // no second confirmation.
    EXPECT_EQ(p->ackMap, (std::set<zoxqm_u64>{12, 13, 14, 15}));
  }
  EXPECT_QM_OK(zoxqmcmTransport_Destroy(cm));
}

}  // namespace

namespace {

// A connect to the relay agent writes the raised incarnation to the
// ledger's header first: when that write fails, the connect answers 74 and
// the incarnation stays as it was, so that the agent never hears one the
// ledger does not hold. The next connect goes on from there.
TEST_F(CmLedgerTest, AConnectWhoseHeaderWriteFailsKeepsTheIncarnation) {
  const std::string path = dir_.File("relayed.ledger");
  zoxqmcmTransport cm = 0;
  ASSERT_QM_OK(zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "led.ra", ZOXQM_FALSE,
                                       path.c_str(), ZOXQM_FALSE, "agent.ra"));
  // Locks for the one read only, so the lock is not held during the connects below.
  const auto incarnation = [&] {
    Locked locked(cm);
    return locked->incarnation;
  };
  const auto written = [&] {
    const std::vector<Stored> h = ofType(readLedger(path), 1);
    // Anything but exactly one header gives 0, which no real incarnation here equals, since a
    // restore raises it to at least 1.
    return h.size() == 1 ? h[0].u32("incar") : 0u;
  };
  const zoxqm_u32 before = incarnation();
  EXPECT_EQ(written(), before);
  // Armed just before the connect, so that the creation's own header write is not the one that
  // fails.
  gFailWriteOf = "magic";  // the header's own field
  EXPECT_EQ(zoxqmcmTransport_ConnectToRelayAgent(cm), ZOXQM_IO_FAILED);
  EXPECT_TRUE(gFailWriteOf.empty()) << "the header was not written";
  // Had the connect never tried the write, the text would still be armed and would fail a later
  // one, so it is cleared in any case.
  gFailWriteOf.clear();
  EXPECT_EQ(incarnation(), before);
  // File and memory agree after the failure as they did before it.
  EXPECT_EQ(written(), before);
  EXPECT_QM_OK(zoxqmcmTransport_ConnectToRelayAgent(cm));
  // One above the start and not two: the failed attempt used up no number.
  EXPECT_EQ(incarnation(), before + 1);
  EXPECT_EQ(written(), before + 1);
  EXPECT_QM_OK(zoxqmcmTransport_Destroy(cm));
}

}  // namespace
