// ctest-labels: unit
// ctest-timeout: 120
// Border policies over a real store file, as qmrd keeps them under -idle:
// the statuses and texts of allowing and disallowing, record 1004 field by
// field and its replay, a store that refuses the write, the policies of an
// interface that goes, and the default inbox policies between interfaces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qmd/router/border_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_records.h"
#include "router_fixture.hpp"

namespace {

using Op = std::function<zoxqm_status(char*, size_t)>;

// Each test starts from router "br" with two local networks that have interfaces and one neighbour
// that is only configured, so a policy can name a live interface, a configured one, or, with "zz",
// none.
class BorderPolicies : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    // The 1 is the border level that turns border routing on. The networks and the neighbour need
    // the router to exist first, and table() reads the border state without a null check.
    ASSERT_QM_OK(addRouter("br", 1, nullptr, 0));
    ASSERT_QM_OK(addLocalNetwork("br", "east", "7500", nullptr, false, 1, false, nullptr, 0));
    ASSERT_QM_OK(addLocalNetwork("br", "west", "7502", nullptr, false, 1, false, nullptr, 0));
    // A configured neighbour whose link is not up: no interface yet.
    ASSERT_QM_OK(addNeighbor("br", "nb", "127.0.0.1", 7001, nullptr, 0, 1, false, nullptr, false,
                             false, nullptr, 0));
  }

  static zoxqm_status allow(const char* from, const char* to, const char* subject,
                            bool beforeBorder = false, char* buf = nullptr, size_t size = 0) {
    return setBorderPolicy("br", from, to, subject, true, beforeBorder, 0, buf, size);
  }
  static zoxqm_status disallow(const char* from, const char* to, const char* subject,
                               char* buf = nullptr, size_t size = 0) {
    // No mark is passed when disallowing: the target is found by name, so a target allowed only
    // before a border is removed by the same call as an unmarked one.
    return setBorderPolicy("br", from, to, subject, false, false, 0, buf, size);
  }

  // "from subject -> target[*]..." for every policy, "*" marking a target
  // allowed only before a border.
  std::vector<std::string> table() {
    std::vector<std::string> out;
    RouterManager* m = routerManager();
    // Border state has no lock of its own and is covered by the router manager's, so the walk
    // holds that one throughout.
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    // Both maps iterate in key order, which fixes the order of the lines: source interface first,
    // then subject. Targets within a line keep their position in the vector.
    for (const auto& [from, bySubject] : m->border->policies)
      for (const auto& [subject, policy] : bySubject) {
        std::string line = from + " " + subject + " ->";
        // The marks are positions, not names: targets {west, nb} with beforeBorder {1} print as
        // "west nb*".
        for (size_t i = 0; i < policy.targets.size(); ++i)
          line += " " + policy.targets[i] + (policy.beforeBorder.count(i) != 0 ? "*" : "");
        out.push_back(line);
      }
    return out;
  }

  // A record 1004 as "inst esubj nnam: target[*]...".
  static std::string recordText(zoxqmMsg r) {
    std::string line =
        textField(r, "inst") + " " + textField(r, "esubj") + " " + textField(r, "nnam") + ":";
    zoxqmMsgField f;
    for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(r, &f, i) == ZOXQM_OK; ++i) {
      // Targets are the nameless message fields. Named fields such as "inst" were read above and
      // are passed over here.
      if (f.name != nullptr || f.type != ZOXQMMSG_TYPE_MSG) continue;
      zoxqmMsgField target;
      // A target whose first field is not a nameless string prints as "?", so a malformed record
      // fails the comparison instead of silently losing a target.
      if (zoxqmMsg_GetFieldByIndex(f.data.msg, &target, 0) != ZOXQM_OK ||
          target.type != ZOXQMMSG_TYPE_STRING || target.name != nullptr) {
        line += " ?";
        continue;
      }
      zoxqm_u32 local = 0;
      // The presence of "locl" makes the mark, and its value is printed too: 1 gives "nb*1", while
      // a stored 0 would give "nb*0" and not pass for an unmarked target.
      const bool marked = zoxqmMsg_GetU32Ex(f.data.msg, "locl", &local, 0) == ZOXQM_OK;
      line += std::string(" ") + target.data.str + (marked ? "*" + std::to_string(local) : "");
    }
    return line;
  }
  std::vector<std::string> policyRecords() {
    std::vector<std::string> out;
    // The texts are built as strings of their own before freeRecords ends the use of the record
    // messages.
    for (const StoredRecord& r : records(kBorderPolicyRecordType)) out.push_back(recordText(r.msg));
    freeRecords();
    return out;
  }
};

TEST_F(BorderPolicies, AllowingAndDisallowingGiveTheirStatusesAndTexts) {
  gDaemonOptions.configLogEnabled = true;
  LogCapture log;
  struct Case {
    const char* what;
    Op op;
    zoxqm_status status;
    std::string text;
  };
  // The cases run in order on one router and build on each other: "twice" needs the policy that
  // "allowed" made, and the failing disallows run while "east.>" exists, so they show that a near
  // miss removes nothing.
  const Case cases[] = {
      {"from is to", [](char* b, size_t n) { return allow("east", "east", "a.>", false, b, n); },
       ZOXQM_INVALID_ARG, "'From' and 'To' must be different."},
      {"unknown router",
       [](char* b, size_t n) {
         // Called directly because allow() is tied to "br".
         return setBorderPolicy("zz", "east", "west", "a.>", true, false, 0, b, n);
       },
       ZOXQM_NOT_FOUND, ""},
      {"unknown interface",
       [](char* b, size_t n) { return allow("east", "zz", "a.>", false, b, n); }, ZOXQM_INVALID_ARG,
       "Attempting to configure policy for unknown interface 'zz'."},
      {"invalid subject",
       [](char* b, size_t n) { return allow("east", "west", "a..b", false, b, n); },
       ZOXQM_INVALID_SUBJECT, ""},
      {"allowed", [](char* b, size_t n) { return allow("east", "west", "east.>", false, b, n); },
       ZOXQM_OK, ""},
      {"twice", [](char* b, size_t n) { return allow("east", "west", "east.>", false, b, n); },
       ZOXQM_ALREADY_EXISTS, ""},
      {"to a neighbour not up yet",
       [](char* b, size_t n) { return allow("east", "nb", "east.>", true, b, n); }, ZOXQM_OK, ""},
      {"disallow an unknown target",
       [](char* b, size_t n) { return disallow("east", "zz", "east.>", b, n); }, ZOXQM_NOT_FOUND,
       ""},
      {"disallow an unknown subject",
       [](char* b, size_t n) { return disallow("east", "west", "other.>", b, n); }, ZOXQM_NOT_FOUND,
       ""},
      {"disallow from an unknown interface",
       [](char* b, size_t n) { return disallow("zz", "west", "east.>", b, n); }, ZOXQM_NOT_FOUND,
       ""},
      {"disallow an invalid subject",
       [](char* b, size_t n) { return disallow("east", "west", "a..b", b, n); },
       ZOXQM_INVALID_SUBJECT, ""},
  };
  for (const Case& c : cases) {
    char buf[512] = "";
    EXPECT_EQ(c.op(buf, sizeof buf), c.status) << c.what;
    EXPECT_EQ(std::string(buf), c.text) << c.what;
  }
  // Of all the cases only two succeeded, both for east and "east.>", so they share one line; the
  // refused calls left no trace.
  EXPECT_EQ(table(), std::vector<std::string>{"east east.> -> west nb*"});
  EXPECT_TRUE(log.contains("Allow forwarding of data on subject 'east.>' from 'east' to 'west'."))
      << log.text();
  EXPECT_TRUE(
      log.contains("Allow forwarding of data on subject 'east.>' from 'east' to 'nb', if "
                   "it has not crossed a border yet."))
      << log.text();
  ASSERT_QM_OK(disallow("east", "west", "east.>"));
  EXPECT_TRUE(
      log.contains("No longer allow forwarding of data on subject 'east.>' from 'east' to 'west'."))
      << log.text();
  // The flag is global to the process and would otherwise stay on for later tests.
  gDaemonOptions.configLogEnabled = false;
}

// One record per source interface and subject; the last target moves into
// a removed one's place with its mark, and the record goes with the last
// target.
TEST_F(BorderPolicies, RecordsHoldTheTargetsAndReplayThem) {
  ASSERT_QM_OK(allow("east", "west", "east.>"));
  ASSERT_QM_OK(allow("east", "nb", "east.>", true));
  ASSERT_QM_OK(allow("west", "east", "_INBOX.>"));
  // Three allows make two records: the second adds nb to the record of east and "east.>" instead
  // of starting another.
  const std::vector<std::string> want = {"br east.> east: west nb*1", "br _INBOX.> west: east"};
  EXPECT_EQ(policyRecords(), want);
  restart();
  EXPECT_EQ(table(),
            (std::vector<std::string>{"east east.> -> west nb*", "west _INBOX.> -> east"}));
  EXPECT_EQ(policyRecords(), want) << "replay writes nothing";
  // Before this the targets are {west, nb} with position 1 marked. nb moves to position 0 and the
  // mark must follow, or the record would read "nb" without "*1".
  ASSERT_QM_OK(disallow("east", "west", "east.>"));
  EXPECT_EQ(policyRecords(),
            (std::vector<std::string>{"br east.> east: nb*1", "br _INBOX.> west: east"}));
  ASSERT_QM_OK(disallow("east", "nb", "east.>"));
  EXPECT_EQ(policyRecords(), std::vector<std::string>{"br _INBOX.> west: east"});
  restart();
  EXPECT_EQ(table(), std::vector<std::string>{"west _INBOX.> -> east"});
}

// Replacements for the store's write operations: each reports an I/O failure and stores nothing,
// and this one leaves the caller's record id untouched.
zoxqm_status failAppend(_zoxqmDr, zoxqm_u64*, const void*, zoxqm_u32, zoxqm_u32) {
  return ZOXQM_IO_FAILED;
}
zoxqm_status failUpdate(_zoxqmDr, zoxqm_u64, const void*, zoxqm_u32) { return ZOXQM_IO_FAILED; }
zoxqm_status failDelete(_zoxqmDr, zoxqm_u64) { return ZOXQM_IO_FAILED; }

// Allowing writes first: a refused write allows nothing, and a restart
// finds what ran. Disallowing puts the target back when its write fails.
TEST_F(BorderPolicies, AStoreThatRefusesTheWriteChangesNothing) {
  ASSERT_QM_OK(allow("east", "west", "east.>"));
  ASSERT_QM_OK(allow("east", "nb", "east.>", true));
  const RouterStoreOps failing = {failAppend, failUpdate, failDelete};
  // Switched in only after two policies are stored, so there is something for the failing disallow
  // to restore.
  setRouterStoreOps(&failing);
  const std::string io = zoxqmStatus_GetText(ZOXQM_IO_FAILED);
  char buf[512] = "";
  EXPECT_EQ(allow("west", "east", "west.>", false, buf, sizeof buf), ZOXQM_IO_FAILED);
  EXPECT_EQ(std::string(buf), "Failure adding allowed subject 'west.>': " + io);
  // Subject "east.>" already has a policy, but from east. Policies are kept per source interface,
  // so this would be a new one for west.
  EXPECT_EQ(allow("west", "nb", "east.>", false, buf, sizeof buf), ZOXQM_IO_FAILED);
  EXPECT_EQ(disallow("east", "west", "east.>", buf, sizeof buf), ZOXQM_IO_FAILED);
  EXPECT_EQ(std::string(buf), "Failure removing allowed subject 'east.>': " + io);
  setRouterStoreOps(nullptr);
  // Order and mark count as well: west must be back at position 0 and nb at position 1, still
  // marked.
  EXPECT_EQ(table(), std::vector<std::string>{"east east.> -> west nb*"});
  // Not left half allowed: the same policy goes in afresh.
  EXPECT_QM_OK(allow("west", "east", "west.>"));
  restart();
  EXPECT_EQ(table(), (std::vector<std::string>{"east east.> -> west nb*", "west west.> -> east"}));
}

TEST_F(BorderPolicies, AnInterfaceThatGoesTakesItsPoliciesBothWays) {
  ASSERT_QM_OK(allow("east", "west", "east.>"));
  ASSERT_QM_OK(allow("west", "east", "_INBOX.>"));
  ASSERT_QM_OK(allow("east", "nb", "east.>"));
  ASSERT_QM_OK(allow("nb", "east", "x.>"));
  // west is the source of one policy, which goes whole, and a target in another, which loses only
  // that target and keeps nb.
  ASSERT_QM_OK(removeLocalNetwork("br", "west"));
  EXPECT_EQ(table(), (std::vector<std::string>{"east east.> -> nb", "nb x.> -> east"}));
  // nb never came up, yet its policies go as well. "east.>" loses its last target and "x.>" its
  // source, so nothing remains in the table or in the records, from which a restart would restore
  // them.
  ASSERT_QM_OK(removeNeighbor("br", "nb"));
  EXPECT_TRUE(table().empty());
  EXPECT_TRUE(policyRecords().empty());
}

TEST_F(BorderPolicies, DefaultInboxPoliciesJoinANewInterfaceToEveryOther) {
  ASSERT_QM_OK(allow("west", "east", "_INBOX.>"));
  // A policy already there counts as done.
  ASSERT_QM_OK(addDefaultInboxPolicies("br", "west", nullptr, 0));
  // east and nb gain no policy between each other, since only pairs that include west are made.
  EXPECT_EQ(table(), (std::vector<std::string>{"east _INBOX.> -> west", "nb _INBOX.> -> west",
                                               "west _INBOX.> -> east nb"}));
}

}  // namespace
