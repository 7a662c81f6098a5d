// ctest-labels: unit concurrency
//
// The cache's entries: which entry an update lands in, which stored values
// answer a request, merging, and adding and removing configured subjects.
#include <gtest/gtest.h>

#include <algorithm>

#include "qmcache/cache_testkit.hpp"

namespace {

using cachetest::recordsOfType;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds nothing to the shared fixture; it only gives these tests a suite of their own.
class CacheEntries : public cachetest::CacheFixture {};

// Each row runs against a fresh cache: configure, link, publish, then one request whose replies
// are compared whole. A row with an empty reply list therefore asserts that nothing is sent at
// all, not that an empty message is.
TEST_F(CacheEntries, UpdatesAndReplies) {
  struct Publication {
    std::string subject;
    Fields fields;
  };
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    // Published in the order listed, which matters where a subject repeats: x="1" followed by
    // x="2" must answer x="2".
    std::vector<Publication> published;
    std::string request;
    // Must be listed in string order, because the received replies are sorted before the
    // comparison and this list is not.
    std::vector<std::string> replies;  // sorted
  };
  const std::string start = kListenStartPrefix;
  // The narrower wildcard row shows that a request is matched on its own pattern: A.B.C, A.B.D and
  // A.E are all learned under A.>, but _SNAP.A.B.* may bring back only the first two.
  const Case cases[] = {
      {"listen-start for a learned subject",
       {"A.*"},
       {{"A.B", {{"x", "1"}}}},
       start + "A.B",
       {R"(A.B {x="1"})"}},
      {"listen-start for a subject never published",
       {"A.*"},
       {{"A.B", {{"x", "1"}}}},
       start + "A.C",
       {}},
      {"the exact configured subject keeps its update",
       {"A.B", "A.*"},
       {{"A.B", {{"x", "1"}}}},
       "_SNAP.A.B",
       {R"(A.B {x="1"})"}},
      {"wildcard snapshot, three learned subjects",
       {"A.*"},
       {{"A.B", {{"x", "1"}}}, {"A.C", {{"x", "2"}}}, {"A.D", {{"x", "3"}}}},
       "_SNAP.A.*",
       {R"(A.B {x="1"})", R"(A.C {x="2"})", R"(A.D {x="3"})"}},
      {"wildcard snapshot narrower than the configured subject",
       {"A.>"},
       {{"A.B.C", {{"x", "1"}}}, {"A.B.D", {{"x", "2"}}}, {"A.E", {{"x", "3"}}}},
       "_SNAP.A.B.*",
       {R"(A.B.C {x="1"})", R"(A.B.D {x="2"})"}},
      {"never updated", {"A.B"}, {}, "_SNAP.A.B", {}},
      {"the last of several updates",
       {"A.B"},
       {{"A.B", {{"x", "1"}}}, {"A.B", {{"x", "2"}}}},
       "_SNAP.A.B",
       {R"(A.B {x="2"})"}},
      {"empty update replaces in replace mode",
       {"A.B"},
       {{"A.B", {{"x", "1"}}}, {"A.B", {}}},
       "_SNAP.A.B",
       {}},
      {"inbox subjects are never stored",
       {">"},
       {{"_INBOX.h.1", {{"x", "1"}}}},
       "_SNAP._INBOX.h.1",
       {}},
      {"a request on an empty rest", {"A.B"}, {{"A.B", {{"x", "1"}}}}, "_SNAP.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh cache, entries of the row before would answer this one, so a failure here
    // ends the whole test instead of going on to the next row.
    ASSERT_EQ(fresh(), ZOXQM_OK);
    for (const auto& s : c.configured) add(s);
    // Linking comes after the whole configured list is in and before the first publication, so
    // updates meet the complete set of subjects.
    cacheLinkAll();
    for (const auto& p : c.published) publish(p.subject, p.fields);
    auto replies = request(c.request);
    // The order in which a wildcard request is answered is not under test, so it is taken out of
    // the comparison.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, c.replies);
  }
}

// A.B and A.*: the update on A.B lands in A.B only, and no learned entry
// is made beside it.
TEST_F(CacheEntries, MoreExactConfiguredSubjectOwnsTheUpdate) {
  add("A.B");
  add("A.*");
  cacheLinkAll();
  publish("A.B", {{"x", "1"}});
  // Two is just the configured pair. A learned A.B under A.* would make it three, and the stored
  // subject records below would grow in the same way.
  EXPECT_EQ(gCache.entries.size(), 2u);
  EXPECT_EQ(recordsOfType(gCache.store, kSubjectRecordType).size(), 2u);
  // A.B matches the requested pattern, yet nothing comes back: its value belongs to the configured
  // A.B entry and not to A.*.
  EXPECT_EQ(request("_SNAP.A.*"), std::vector<std::string>{});
}

TEST_F(CacheEntries, Merging) {
  // {a, sub {p, q}, z} merged with {sub {q: 2}, a: 2}.
  auto stored = [] {
    // The field order a, sub, z is deliberate: the expected texts show which fields keep their
    // place in a merge and which move to the end.
    zoxqmMsg inner = cachetest::message({{"p", "1"}, {"q", "1"}});
    zoxqmMsg m = cachetest::message({{"a", "1"}});
    EXPECT_EQ(zoxqmMsg_AddMsgEx(m, "sub", inner, 0), ZOXQM_OK);
    EXPECT_EQ(zoxqmMsg_AddStringEx(m, "z", "1", 0), ZOXQM_OK);
    zoxqmMsg_Destroy(inner);
    return m;
  };
  auto update = [] {
    // Carries only q inside sub, so the fate of the stored p tells a deep merge from a shallow
    // one.
    zoxqmMsg inner = cachetest::message({{"q", "2"}});
    zoxqmMsg m = cachetest::message({});
    EXPECT_EQ(zoxqmMsg_AddMsgEx(m, "sub", inner, 0), ZOXQM_OK);
    EXPECT_EQ(zoxqmMsg_AddStringEx(m, "a", "2", 0), ZOXQM_OK);
    zoxqmMsg_Destroy(inner);
    return m;
  };
  struct Case {
    const char* name;
    bool memoryOnly;
    bool deep;
    std::string expected;
  };
  // Shallow: sub and a are taken out and appended in the update's order, leaving z, sub, a, and p
  // is lost with the old sub. Deep: sub stays in front and is merged inside, so p="1" survives
  // beside q="2", while a still moves behind z. Storage must make no difference, hence the equal
  // texts for both kinds.
  const Case cases[] = {
      {"shallow, store", false, false, R"(A.B {z="1" sub={q="2"} a="2"})"},
      {"deep, store", false, true, R"(A.B {sub={p="1" q="2"} z="1" a="2"})"},
      {"shallow, memory-only", true, false, R"(A.B {z="1" sub={q="2"} a="2"})"},
      {"deep, memory-only", true, true, R"(A.B {sub={p="1" q="2"} z="1" a="2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fresh(c.memoryOnly, c.deep), ZOXQM_OK);
    // The second argument selects merging for the subject; without it the second message would
    // simply replace the first.
    add("A.B", true);
    zoxqmMsg first = stored();
    zoxqmMsg second = update();
    publishMessage("A.B", first);
    publishMessage("A.B", second);
    EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{c.expected});
    // An empty update changes nothing.
    publish("A.B", {});
    // This is the opposite of replace mode, where an empty update leaves nothing to answer with.
    EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{c.expected});
    zoxqmMsg_Destroy(first);
    zoxqmMsg_Destroy(second);
  }
}

// A merge that fails part-way stores nothing of it.
TEST_F(CacheEntries, FailedMergeStoresNothing) {
  for (const bool memoryOnly : {false, true}) {
    SCOPED_TRACE(memoryOnly ? "memory-only" : "store");
    ASSERT_EQ(fresh(memoryOnly), ZOXQM_OK);
    add("A.B", true);
    zoxqmMsg first = cachetest::message({});
    // The last argument is the field's identifier, which appears in the printed form as p[5].
    ASSERT_EQ(zoxqmMsg_AddStringEx(first, "p", "1", 5), ZOXQM_OK);
    publishMessage("A.B", first);
    // "x" merges, then "q" takes the identifier that "p" holds.
    zoxqmMsg clash = cachetest::message({{"x", "9"}});
    // The clashing field is added after x so that the merge has already taken x when it fails. A
    // partial result would then show up as x="9" in the reply.
    ASSERT_EQ(zoxqmMsg_AddStringEx(clash, "q", "2", 5), ZOXQM_OK);
    publishMessage("A.B", clash);
    EXPECT_EQ(request("_SNAP.A.B"), std::vector<std::string>{R"(A.B {p[5]="1"})"});
    zoxqmMsg_Destroy(first);
    zoxqmMsg_Destroy(clash);
  }
}

TEST_F(CacheEntries, AddingSubjects) {
  char err[256];
  struct Case {
    const char* subject;
    const char* text;
  };
  // Has to be there first, as the last refused row depends on A.B being a duplicate.
  add("A.B");
  const Case refused[] = {
      {"_INBOX.x.y", "Invalid subject _INBOX.x.y"},
      {"a..b", "Invalid subject a..b"},
      {"A.B", "Subject already in list"},
  };
  for (const Case& c : refused) {
    // The three refusals share one status, so only the text in err tells them apart.
    EXPECT_EQ(cacheAddSubject(c.subject, false, err, sizeof err), ZOXQM_INVALID_SUBJECT);
    EXPECT_STREQ(err, c.text);
  }
  // A learned entry becomes configured, keeping its value; its record says
  // so at the next start.
  add("C.*");
  cacheLinkAll();
  // C.D is learned through C.* here, which gives the next add an existing entry with a value to
  // take over.
  publish("C.D", {{"x", "1"}});
  add("C.D", true);
  // Everything checked from here on has been read back from the store, not left over in memory.
  ASSERT_EQ(restart(), ZOXQM_OK);
  auto names = configured();
  EXPECT_EQ(names, (std::vector<std::string>{"A.B", "C.*", "C.D"}));
  // Mode 1 is what adding with true gives, so the merge setting has survived the restart together
  // with the value.
  EXPECT_EQ(cacheFindEntry("C.D")->mode, 1u);
  EXPECT_EQ(request("_SNAP.C.D"), std::vector<std::string>{R"(C.D {x="1"})"});
}

// Removing A.* while idle: its learned entries go with it, unless A.>
// still covers them.
TEST_F(CacheEntries, RemovingSubjects) {
  char err[256];
  for (const bool coveredToo : {false, true}) {
    SCOPED_TRACE(coveredToo ? "A.> configured" : "A.* alone");
    ASSERT_EQ(fresh(), ZOXQM_OK);
    add("A.*");
    if (coveredToo) add("A.>");
    cacheLinkAll();
    publish("A.B", {{"x", "1"}});
    publish("A.C", {{"x", "2"}});
    // Restarted: learned entries are linked again when going running.
    ASSERT_EQ(restart(), ZOXQM_OK);
    cacheLinkAll();
    ASSERT_EQ(cacheRemoveSubject("A.*", err, sizeof err), ZOXQM_OK) << err;
    EXPECT_EQ(cacheFindEntry("A.*"), nullptr);
    // With A.> there remain A.> itself, A.B and A.C, which makes three; alone, A.* takes both
    // learned entries with it and nothing remains.
    const size_t expectRecords = coveredToo ? 3u : 0u;
    EXPECT_EQ(recordsOfType(gCache.store, kSubjectRecordType).size(), expectRecords);
    auto replies = request("_SNAP.A.>");
    std::sort(replies.begin(), replies.end());
    if (coveredToo) {
      EXPECT_EQ(replies, (std::vector<std::string>{R"(A.B {x="1"})", R"(A.C {x="2"})"}));
      // Surviving is not enough: the learned entry must hang under the remaining wildcard, since
      // its old parent is gone.
      EXPECT_EQ(cacheFindEntry("A.B")->parent, cacheFindEntry("A.>"));
    } else {
      EXPECT_TRUE(replies.empty());
      EXPECT_TRUE(gCache.entries.empty());
      // The flag has to drop with the last configured subject, not only the entry list.
      EXPECT_FALSE(gCache.subjectsConfigured);
    }
    ASSERT_EQ(restart(), ZOXQM_OK);
    // A second restart shows that the removal reached the store: a record left behind would bring
    // its entry back here.
    EXPECT_EQ(gCache.entries.size(), expectRecords);
  }
  // Nothing to remove is success; an invalid subject is not.
  EXPECT_EQ(cacheRemoveSubject("Q.R", err, sizeof err), ZOXQM_OK);
  EXPECT_EQ(cacheRemoveSubject("q..r", err, sizeof err), ZOXQM_INVALID_SUBJECT);
  EXPECT_STREQ(err, "Invalid subject q..r");
}

}  // namespace
