// ctest-labels: unit concurrency
// Administrator users: the table's change rules, record 1003 in a real store
// file (both forms), legacy clear values, the hashes against openssl's, and
// the credential check. The library is open (its threads run).
#include "qmd/admin/admin_users.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

// Each test gets its own directory under /tmp and an empty administrator table, but no open store:
// a test that needs the file opens it through a helper. The table and gDaemon.store belong to the
// process, not to the fixture, so without the resets one test's users would show up in the next.
class AdminUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(zoxqm_Open());
    resetDaemonOptions();
    char dirTemplate[] = "/tmp/admin_users_test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    path_ = dir_ + "/store";
    resetAdminUsers();
  }
  // Runs also after a failed SetUp, so closeStore accepts a store that was never opened. The store
  // goes before its file, the file before the directory (rmdir takes only an empty one), and the
  // library last.
  void TearDown() override {
    closeStore();
    resetAdminUsers();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    zoxqm_Close();
  }
  void openStore() { ASSERT_QM_OK(_zoxqmDr_Open(&gDaemon.store, path_.c_str(), ZOXQM_DR_CREATE)); }
  void closeStore() {
    if (gDaemon.store != nullptr) EXPECT_QM_OK(_zoxqmDr_Close(gDaemon.store));
    gDaemon.store = nullptr;
  }
  // An empty store file and a new message for its record 1003.
  zoxqmMsg freshStoreAndRecord() {
    // Unlinking between close and open makes the store start from a new file, so the second case
    // of a looping test does not meet the first case's record.
    closeStore();
    unlink(path_.c_str());
    openStore();
    zoxqmMsg m = nullptr;
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one. Callers check for nullptr and destroy the message.
    EXPECT_QM_OK(zoxqmMsg_Create(&m));
    return m;
  }
  // The table as start-up reads it from the file.
  void reload() {
    closeStore();
    // The table is emptied before the scan, so whatever users() shows afterwards came from the
    // file, not from memory.
    resetAdminUsers();
    openStore();
    ASSERT_QM_OK(_zoxqmDr_Scan(gDaemon.store, onStoreRecord, nullptr));
  }
  std::vector<std::string> users() {
    std::vector<std::string> out;
    char name[128];
    for (zoxqm_u32 i = 0; adminUserAt(i, name, sizeof name); ++i) out.push_back(name);
    return out;
  }
  // Every record 1003 of the file: (id, message).
  std::vector<std::pair<zoxqm_u64, zoxqmMsg>> records() {
    struct Scan {
      std::vector<std::pair<zoxqm_u64, zoxqmMsg>> found;
    } scan;
    EXPECT_QM_OK(_zoxqmDr_Scan(
        gDaemon.store,
        [](_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
          if (type != kAdminRecordType) return nullptr;
          std::string bytes(size, '\0');
          // A record that cannot be read or parsed is left out without a failure here; the callers
          // notice by asserting the number of records found.
          if (_zoxqmDr_Get(dr, id, bytes.data(), size) != ZOXQM_OK) return nullptr;
          zoxqmMsg m = nullptr;
          if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) == ZOXQM_OK)
            static_cast<Scan*>(c)->found.push_back({id, m});
          return nullptr;
        },
        &scan));
    return scan.found;
  }
  void freeRecords(std::vector<std::pair<zoxqm_u64, zoxqmMsg>>& all) {
    for (auto& r : all) zoxqmMsg_Destroy(r.second);
    all.clear();
  }
  // A record written as an older daemon or another tool left it.
  zoxqm_u64 appendRecord(zoxqmMsg m) {
    zoxqm_u32 size = 0;
    const void* bytes = nullptr;
    EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
    EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &bytes));
    zoxqm_u64 id = 0;
    EXPECT_QM_OK(_zoxqmDr_Append(gDaemon.store, &id, bytes, size, kAdminRecordType));
    return id;
  }
  std::string dir_, path_;
};

// The expected hash from a separate program; -6 selects SHA-512 crypt. Both values sit in single
// quotes for the shell, so "pa ss" stays one argument and neither may contain a single quote. An
// empty result marks a failed run and cannot equal a stored hash.
std::string openssl(const std::string& salt, const std::string& text) {
  const std::string cmd = "openssl passwd -6 -salt '" + salt + "' '" + text + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = "";
  if (fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
  pclose(p);
  std::string out = line;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The steps build on each other: each starts with the table the one before left. Status, error
// text and the whole table are checked every time, so a refused change is also shown to leave the
// users alone.
TEST_F(AdminUsersTest, ChangeRules) {
  enum Op { Add, Change, Delete };
  struct Step {
    Op op;
    const char* user;
    const char* credentials;
    zoxqm_status want;
    const char* error;  // errBuf after the call
    std::vector<std::string> table;
  };
  // Deleting cid from ann, bob, cid, dan, eve moves the last user, eve, into index 2 and gives
  // ann, bob, eve, dan. Deleting dan, by then the last, moves nobody. Deleting ann, at index 0,
  // empties the table.
  const std::vector<Step> steps = {
      {Add, "ann", "a1", ZOXQM_OK, "", {"ann"}},
      {Add, "bob", "b1", ZOXQM_OK, "", {"ann", "bob"}},
      {Add,
       "ann",
       "zz",
       ZOXQM_ALREADY_EXISTS,
       "User 'ann' already exists, you may use Modify button to change password",
       {"ann", "bob"}},
      {Add, nullptr, "zz", ZOXQM_INVALID_ARG, "", {"ann", "bob"}},
      {Add, "cid", nullptr, ZOXQM_INVALID_ARG, "", {"ann", "bob"}},
      {Change, "dan", "d1", ZOXQM_NOT_FOUND, "user 'dan' not found in record", {"ann", "bob"}},
      {Change, "bob", "b2", ZOXQM_OK, "", {"ann", "bob"}},
      {Delete, "dan", nullptr, ZOXQM_NOT_FOUND, "user 'dan' not found in record", {"ann", "bob"}},
      {Add, "cid", "c1", ZOXQM_OK, "", {"ann", "bob", "cid"}},
      {Add, "dan", "d1", ZOXQM_OK, "", {"ann", "bob", "cid", "dan"}},
      {Add, "eve", "e1", ZOXQM_OK, "", {"ann", "bob", "cid", "dan", "eve"}},
      // Another user's place goes to the last user.
      {Delete, "cid", nullptr, ZOXQM_OK, "", {"ann", "bob", "eve", "dan"}},
      {Delete, "dan", nullptr, ZOXQM_OK, "", {"ann", "bob", "eve"}},
      // The first user takes everyone with it.
      {Delete, "ann", nullptr, ZOXQM_OK, "", {}},
  };
  openStore();
  LogCapture log;
  char err[256];
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.user ? s.user : "(none)") + " op " + std::to_string(s.op));
    // Text left here would fail the comparison with "", so the rows without an error text also
    // prove that the call empties the buffer.
    strcpy(err, "stale");
    zoxqm_status got;
    switch (s.op) {
      case Add:
        got = addAdminUser(s.user, s.credentials, err, sizeof err);
        break;
      case Change:
        got = setAdminPassword(s.user, s.credentials, err, sizeof err);
        break;
      default:
        got = deleteAdminUser(s.user, err, sizeof err);
        break;
    }
    EXPECT_EQ(got, s.want);
    EXPECT_STREQ(err, s.error);
    EXPECT_EQ(users(), s.table);
  }
  EXPECT_TRUE(log.contains("Added user [ann]."));
  EXPECT_TRUE(log.contains("Changed password for user [bob]."));
  EXPECT_TRUE(log.contains("Deleted user [cid]."));
  // No credential, clear or hashed, reached the log.
  EXPECT_FALSE(log.contains("b2"));
  EXPECT_FALSE(log.contains("$6$"));
  // The file says what the table says.
  reload();
  EXPECT_TRUE(users().empty());
}

// No store is open, so this tests the table's limit by itself: u0 to u16 fit, and u17, the
// eighteenth, is refused without changing the count.
TEST_F(AdminUsersTest, SeventeenUsersAtMost) {
  char err[256];
  for (int i = 0; i < 17; ++i)
    ASSERT_QM_OK(addAdminUser(("u" + std::to_string(i)).c_str(), "x", err, sizeof err));
  EXPECT_EQ(addAdminUser("u17", "x", err, sizeof err), ZOXQM_INVALID_ARG);
  EXPECT_STREQ(err, "Could not add user 'u17', number of users has reached the limit.");
  EXPECT_EQ(adminUserCount(), 17u);
}

// A save that the file refuses leaves the table as it was.
TEST_F(AdminUsersTest, FailedSaveRollsBack) {
  openStore();
  char err[256];
  ASSERT_QM_OK(addAdminUser("ann", "a1", err, sizeof err));
  ASSERT_QM_OK(addAdminUser("bob", "b1", err, sizeof err));
  ASSERT_QM_OK(addAdminUser("cid", "c1", err, sizeof err));
  // The file may not grow: every further write fails.
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process; when it is ignored,
  // the write fails with EFBIG and the store can report it.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit drops. The hard limit stays, so the process may raise the soft one again
  // without privileges.
  small.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // While the limit holds, the calls just keep their results; the checks wait until it is lifted,
  // as a failing check may have to write its own output to a file. addError is a copy because the
  // next calls reuse err.
  const zoxqm_status add = addAdminUser("dan", "d1", err, sizeof err);
  const std::string addError = err;
  const zoxqm_status change = setAdminPassword("bob", "b2", err, sizeof err);
  const zoxqm_status remove = deleteAdminUser("ann", err, sizeof err);
  const zoxqm_status removeOther = deleteAdminUser("bob", err, sizeof err);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
  EXPECT_NE(add, ZOXQM_OK);
  EXPECT_EQ(addError.rfind("Could not record new router info: ", 0), 0u) << addError;
  EXPECT_NE(change, ZOXQM_OK);
  EXPECT_NE(remove, ZOXQM_OK);
  EXPECT_NE(removeOther, ZOXQM_OK);
  EXPECT_EQ(users(), (std::vector<std::string>{"ann", "bob", "cid"}));
  char who[64];
  // The credential from before the refused change still finds bob, so his old hash was put back as
  // well.
  EXPECT_QM_OK(findAdminPassword(who, sizeof who, "b1"));
  EXPECT_STREQ(who, "bob");
}

// The lookup takes no user name: it finds the user by the credential and writes the name to who.
// The match is exact, so a prefix, an extra blank or other letter case is refused, and so are an
// empty text and a null pointer.
TEST_F(AdminUsersTest, FindAdminPassword) {
  char err[256];
  ASSERT_QM_OK(addAdminUser("ann", "secret one", err, sizeof err));
  ASSERT_QM_OK(addAdminUser("bob", "secret two", err, sizeof err));
  char who[64] = "";
  EXPECT_QM_OK(findAdminPassword(who, sizeof who, "secret two"));
  EXPECT_STREQ(who, "bob");
  EXPECT_QM_OK(findAdminPassword(who, sizeof who, "secret one"));
  EXPECT_STREQ(who, "ann");
  for (const char* wrong : {"secret", "secret one ", "", "SECRET ONE"})
    EXPECT_EQ(findAdminPassword(who, sizeof who, wrong), ZOXQM_NOT_PERMITTED) << wrong;
  EXPECT_EQ(findAdminPassword(who, sizeof who, nullptr), ZOXQM_NOT_PERMITTED);
}

// The record goes through the file and comes back; what is stored is the
// hash openssl makes from the same salt, never the clear text.
TEST_F(AdminUsersTest, RecordRoundTripStoresOpensslHashes) {
  openStore();
  char err[256];
  ASSERT_QM_OK(addAdminUser("ann", "pa ss", err, sizeof err));
  ASSERT_QM_OK(addAdminUser("bob", "word", err, sizeof err));
  auto all = records();
  ASSERT_EQ(all.size(), 1u);
  zoxqmMsg m = all[0].second;
  zoxqm_u32 n = 0;
  ASSERT_QM_OK(zoxqmMsg_GetU32Ex(m, "usernum", &n, 0));
  EXPECT_EQ(n, 2u);
  const char* clear[] = {"pa ss", "word"};
  // Field instances count from 1, the array from 0: instance 2 is bob's and goes with clear[1].
  for (zoxqm_u32 i = 1; i <= 2; ++i) {
    zoxqmMsgField f;
    ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(m, "userpass", &f, i));
    ASSERT_EQ(f.type, ZOXQMMSG_TYPE_STRING);
    const std::string stored = f.data.str;
    ASSERT_EQ(stored.rfind("$6$", 0), 0u);
    const std::string salt = stored.substr(3, 16);
    // "$6$" fills indexes 0 to 2 and the 16 salt characters 3 to 18, so the separator must be at
    // 19.
    EXPECT_EQ(stored[19], '$');
    EXPECT_EQ(stored, openssl(salt, clear[i - 1]));
  }
  freeRecords(all);
  // The salts differ between users and between saves of the same text.
  ASSERT_QM_OK(setAdminPassword("bob", "pa ss", err, sizeof err));
  all = records();
  ASSERT_EQ(all.size(), 1u);  // rewritten in place
  zoxqmMsgField a, b;
  ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(all[0].second, "userpass", &a, 1));
  ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(all[0].second, "userpass", &b, 2));
  // Both users now have "pa ss", so only different salts can make the stored texts differ.
  EXPECT_STRNE(a.data.str, b.data.str);
  freeRecords(all);

  reload();
  EXPECT_EQ(users(), (std::vector<std::string>{"ann", "bob"}));
  char who[64];
  EXPECT_QM_OK(findAdminPassword(who, sizeof who, "pa ss"));
  EXPECT_STREQ(who, "ann");
  EXPECT_EQ(findAdminPassword(who, sizeof who, "word"), ZOXQM_NOT_PERMITTED);
}

// Clear values of older files, in both record forms: hashed at load, the
// record rewritten with its own fields and types, no clear text left.
TEST_F(AdminUsersTest, LegacyClearValuesAreHashedAndRewritten) {
  struct Case {
    const char* name;
    bool numbered;
  } cases[] = {{"usernum form", true}, {"single-user form", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsg m = freshStoreAndRecord();
    ASSERT_NE(m, nullptr);
    if (c.numbered) ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "usernum", 2, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "user", "ann", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "userpass", "clear-a", 0));
    if (c.numbered) {
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "user", "bob", 0));
      ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "userpass", "clear-b", 0));
    }
    // 5 is binary 101: the values 1 and 4 are set and 2 is not, which the log line expected below
    // shows as On, Off, On.
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "log", 5, 0));
    const zoxqm_u64 id = appendRecord(m);
    zoxqmMsg_Destroy(m);

    LogCapture log;
    reload();
    EXPECT_TRUE(log.contains(
        "Logging: [Connections - On], [Subject Interest - Off], [Subject Data - On]."));
    EXPECT_FALSE(log.contains("clear-"));
    EXPECT_EQ(adminLoggingFlags(), 5u);
    EXPECT_EQ(users().size(), c.numbered ? 2u : 1u);
    char who[64];
    EXPECT_QM_OK(findAdminPassword(who, sizeof who, "clear-a"));
    EXPECT_STREQ(who, "ann");

    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, id);
    zoxqm_u32 fields = 0;
    ASSERT_QM_OK(zoxqmMsg_GetNumFields(all[0].second, &fields));
    // "usernum", two pairs of "user" and "userpass", and "log" make 1 + 4 + 1 = 6; without
    // "usernum", one pair and "log" make 3. A field added or lost by the rewrite would show here.
    EXPECT_EQ(fields, c.numbered ? 6u : 3u);
    zoxqmMsgField f;
    EXPECT_EQ(zoxqmMsg_GetFieldEx(all[0].second, "usernum", &f, 0) == ZOXQM_OK, c.numbered);
    ASSERT_QM_OK(zoxqmMsg_GetFieldInstance(all[0].second, "userpass", &f, 1));
    EXPECT_EQ(f.type, ZOXQMMSG_TYPE_STRING);
    const std::string stored = f.data.str;
    EXPECT_EQ(stored, openssl(stored.substr(3, 16), "clear-a"));
    zoxqm_u32 flags = 0;
    EXPECT_QM_OK(zoxqmMsg_GetU32Ex(all[0].second, "log", &flags, 0));
    EXPECT_EQ(flags, 5u);
    freeRecords(all);
    resetAdminUsers();
  }
}

// A bad second "userpass" stops the load with 72: the first user stays
// loaded, the clear first value is not written back, the scan goes on.
TEST_F(AdminUsersTest, BadSecondCredentialStopsLoadWithoutRewrite) {
  struct Case {
    const char* name;
    // Adds the second user's credential in a form the load cannot use, or not at all, although
    // "usernum" promises two.
    void (*addSecond)(zoxqmMsg);
  } cases[] = {
      {"U32", [](zoxqmMsg m) { ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "userpass", 7, 0)); }},
      {"opaque without NUL",
       [](zoxqmMsg m) { ASSERT_QM_OK(zoxqmMsg_AddOpaqueEx(m, "userpass", "abc", 3, 0)); }},
      {"missing", [](zoxqmMsg) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqmMsg m = freshStoreAndRecord();
    ASSERT_NE(m, nullptr);
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "usernum", 2, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "user", "ann", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "userpass", "clear-a", 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "user", "bob", 0));
    c.addSecond(m);
    appendRecord(m);
    zoxqm_u32 size = 0;
    ASSERT_QM_OK(zoxqmMsg_GetByteSize(m, &size));
    zoxqmMsg_Destroy(m);

    LogCapture log;
    reload();
    EXPECT_TRUE(log.contains("Failure processing general record: "));
    EXPECT_EQ(users(), (std::vector<std::string>{"ann"}));
    auto all = records();
    ASSERT_EQ(all.size(), 1u);
    const char* first = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetStringEx(all[0].second, "userpass", &first, 0));
    EXPECT_STREQ(first, "clear-a");  // nothing rewritten
    freeRecords(all);
    resetAdminUsers();
  }
}

}  // namespace
