// Subscription tree: match order of the lookups, removal and pruning,
// enumeration with removal, and a randomized comparison against the subject
// functions' own notion of matching.

#include "libqm/subject/sublist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"

namespace {

using Bytes = std::vector<zoxqm_u8>;

// The vector is cut to the length the conversion returns, so size() is the exact wire length;
// RebuildsTheNodeSubject depends on that. Text that cannot be converted records a failure and
// yields an empty vector instead of ending the test.
Bytes Subj(const std::string& text) {
  Bytes b(256);
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(b.data(), 256, text.c_str());
  EXPECT_GT(n, 0) << text;
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

// Returning a std::string copies the characters before the local buffer goes out of scope.
std::string Text(const zoxqm_u8* s) {
  char out[256];
  return _zoxqmSubject_ToString(out, sizeof out, s);
}

// A tree whose items are labels: the item stored for a subscription points
// at the label string kept here.
class Tree {
 public:
  explicit Tree(bool pooled = false)
      : t_(pooled ? _zoxqmSublist_CreatePooled() : _zoxqmSublist_Create()) {}
  // The tree never frees its items, and labels_ is destroyed only after this body has run, so
  // every stored pointer is still valid while the tree comes down.
  ~Tree() { _zoxqmSublist_Destroy(t_); }
  // A copy would hold the same t_ and destroy it a second time.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  _zoxqmSublist get() const { return t_; }

  // One label gives one pointer for the life of the Tree, which is what lets a later removal name
  // the item that Add stored. An unknown label is created on the spot, so asking for "absent"
  // yields a valid non-NULL item that no subscription holds.
  void* Item(const std::string& label) {
    auto it = labels_.find(label);
    if (it == labels_.end()) it = labels_.emplace(label, new std::string(label)).first;
    return it->second.get();
  }
  // Subscribes the item labelled `label` (default: the subject) under subject.
  void Add(const std::string& subject, std::string label = "") {
    if (label.empty()) label = subject;
    // ASSERT_TRUE leaves only Add, not the calling test. The temporary from Subj lasts until the
    // end of this statement, so the tree must keep its own copy of the tokens.
    ASSERT_TRUE(_zoxqmSublist_Insert(t_, Subj(subject).data(), Item(label))) << subject;
  }
  // Copies the strings out, so the returned vector survives the next lookup even though that
  // lookup refills the array behind d. NULL becomes an empty vector, which lets tests compare "no
  // match" with {}.
  static std::vector<std::string> Labels(_zoxqmDpa d) {
    std::vector<std::string> out;
    if (d == nullptr) return out;
    for (zoxqm_u32 i = 0; i < d->nU; ++i) out.push_back(*static_cast<std::string*>(d->a[i]));
    return out;
  }
  std::vector<std::string> Get(const std::string& q) {
    return Labels(_zoxqmSublist_Get(t_, Subj(q).data()));
  }
  // Visit's lists flattened, stopping after `limit` lists.
  std::vector<std::string> Visit(const std::string& q, size_t limit = SIZE_MAX,
                                 bool* completed = nullptr) {
    // The callback is a plain function pointer and its lambda can capture nothing, so the
    // collected labels, the count and the limit all travel through the closure pointer.
    struct State {
      std::vector<std::string> labels;
      size_t lists = 0, limit;
    } st{{}, 0, limit};
    const zoxqm_bool done = _zoxqmSublist_Visit(
        t_, Subj(q).data(),
        [](_zoxqmDpa items, void* c) -> zoxqm_bool {
          auto* s = static_cast<State*>(c);
          for (const std::string& l : Labels(items)) s->labels.push_back(l);
          // Counts item lists, not items, and counts before comparing: with limit 2 the first list
          // gives 1 < 2 and goes on, the second gives 2 < 2 and stops, so two lists are collected.
          // A limit of 0 would still collect one.
          return ++s->lists < s->limit ? ZOXQM_TRUE : ZOXQM_FALSE;
        },
        &st);
    if (completed != nullptr) *completed = done != 0;
    return st.labels;
  }
  std::vector<std::string> Narrow(const std::string& q) {
    return Labels(_zoxqmSublist_GetNarrow(t_, Subj(q).data()));
  }

 private:
  _zoxqmSublist t_;
  // Owns the items; the tree holds bare pointers to these strings, so no entry may be erased while
  // the tree lives.
  std::map<std::string, std::unique_ptr<std::string>> labels_;
};

// Works on its own copy and keeps duplicates, so comparing two sorted vectors also catches an item
// returned once too often.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Checks `got` against an exact prefix followed by a set in any order (the
// part that depends on a level's hash order).
void ExpectOrder(const std::vector<std::string>& got, const std::vector<std::string>& ordered,
                 const std::vector<std::string>& anyOrder = {}) {
  // Must stay ahead of the slicing below: with fewer results than ordered entries, got.begin() +
  // ordered.size() would run past the end.
  ASSERT_EQ(got.size(), ordered.size() + anyOrder.size()) << ::testing::PrintToString(got);
  const std::vector<std::string> head(got.begin(), got.begin() + ordered.size());
  EXPECT_EQ(head, ordered);
  EXPECT_EQ(Sorted({got.begin() + ordered.size(), got.end()}), Sorted(anyOrder));
}

// Get "a.b" takes ">" at the root, descends through "*" to "*.b", and only then follows "a", where
// the last level gives "a.>", "a.b", "a.*". GetNarrow walks the same way but takes "*" before the
// literal at the last token, so its final two are swapped.
TEST(SublistMatch, OrderOfGetAndGetNarrow) {
  Tree t;
  for (const char* s : {"a.b", "a.*", "a.>", "*.b", ">"}) t.Add(s);
  // anyOrder holds what a wildcard query token collects by iterating over a level. For Get "a.*"
  // the root still gives ">" and then "*.b" in fixed order, while the three children below "a"
  // come in hash order.
  struct Case {
    const char* query;
    bool narrow;
    std::vector<std::string> ordered;
    std::vector<std::string> anyOrder;
  } cases[] = {
      {"a.b", false, {">", "*.b", "a.>", "a.b", "a.*"}, {}},
      {"a", false, {">"}, {}},
      {"a.b.c", false, {">", "a.>"}, {}},
      {"a.*", false, {">", "*.b"}, {"a.b", "a.*", "a.>"}},
      {"*", false, {">"}, {}},
      {">", false, {}, {"a.b", "a.*", "a.>", "*.b", ">"}},
      {"x.y", false, {">"}, {}},
      {"x.b", false, {">", "*.b"}, {}},
      {"a.b", true, {">", "*.b", "a.>", "a.*", "a.b"}, {}},
      {"a.*", true, {">", "a.>", "a.*"}, {}},
      {"a.>", true, {">", "a.>"}, {}},
      {"*.b", true, {">", "*.b"}, {}},
      {"*", true, {">"}, {}},
      {">", true, {">"}, {}},
      {"a.b.c", true, {">", "a.>"}, {}},
  };
  for (const auto& c : cases) {
    // ExpectOrder reports failures at its own lines, so the trace is what tells which query and
    // which lookup went wrong.
    SCOPED_TRACE(std::string(c.narrow ? "GetNarrow " : "Get ") + c.query);
    ExpectOrder(c.narrow ? t.Narrow(c.query) : t.Get(c.query), c.ordered, c.anyOrder);
  }
}

// Visit reads the tree without its result array: a Get's result survives
// it, and returning false stops the walk.
TEST(SublistMatch, VisitLeavesTheResultArrayAndStops) {
  Tree t;
  for (const char* s : {"a.b", "a.*", "a.>", ">"}) t.Add(s);
  // Only ">" matches "a": node "a" exists as a path to the longer subjects but holds no items, and
  // "a.>" needs at least one token after "a".
  _zoxqmDpa r = _zoxqmSublist_Get(t.get(), Subj("a").data());
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(Tree::Labels(r), std::vector<std::string>{">"});
  bool completed = false;
  EXPECT_EQ(t.Visit("a.b", SIZE_MAX, &completed),
            (std::vector<std::string>{">", "a.>", "a.b", "a.*"}));
  EXPECT_TRUE(completed);
  EXPECT_EQ(Tree::Labels(r), std::vector<std::string>{">"}) << "the array is untouched";
  // Two lists are delivered, the second call returns false, and "a.b" and "a.*" are never passed
  // to the callback, although the walk itself had not ended.
  EXPECT_EQ(t.Visit("a.b", 2, &completed), (std::vector<std::string>{">", "a.>"}));
  EXPECT_FALSE(completed);
  EXPECT_EQ(t.Visit("q.r.s"), std::vector<std::string>{">"});
}

TEST(SublistMatch, DeepMixedWildcards) {
  Tree t;
  for (const char* s : {"a.*.c", "a.b.>", "*.*.c", "a.b.c", ">", "*.>", "a.b", "*.b.*"}) {
    t.Add(s);
  }
  // Per level: ">" first, then the whole "*" branch, then the literal path.
  ExpectOrder(t.Get("a.b.c"), {">", "*.>", "*.*.c", "*.b.*", "a.*.c", "a.b.>", "a.b.c"});
  ExpectOrder(t.Get("a.b"), {">", "*.>", "a.b"});
  // No literal "q" exists, so the walk continues in the "*" level without recursion; everything
  // below "a" stays out.
  ExpectOrder(t.Get("q.b.c"), {">", "*.>", "*.*.c", "*.b.*"});
  ExpectOrder(t.Narrow("a.b.c"), {">", "*.>", "*.*.c", "*.b.*", "a.*.c", "a.b.>", "a.b.c"});
  // A "*" in the query is covered only by "*" or ">" at that position, so "a.b.c", "a.*.c" and
  // "*.*.c" drop out although each of them shares a subject with the query.
  ExpectOrder(t.Narrow("a.b.*"), {">", "*.>", "*.b.*", "a.b.>"});
}

TEST(SublistMatch, LiteralLookupAndEmptyTree) {
  Tree t;
  // A new tree already has its root level, so these lookups walk an empty level and return NULL
  // because the result array stays empty.
  EXPECT_EQ(_zoxqmSublist_Get(t.get(), Subj("a").data()), nullptr);
  EXPECT_EQ(_zoxqmSublist_GetNarrow(t.get(), Subj("a").data()), nullptr);
  EXPECT_EQ(_zoxqmSublist_All(t.get()), nullptr);
  for (const char* s : {"a.b", "a.*", "a.>", "a"}) t.Add(s);
  EXPECT_EQ(Tree::Labels(_zoxqmSublist_GetLiteral(t.get(), Subj("a.*").data())),
            std::vector<std::string>{"a.*"});
  EXPECT_EQ(Tree::Labels(_zoxqmSublist_GetLiteral(t.get(), Subj("a.>").data())),
            std::vector<std::string>{"a.>"});
  EXPECT_EQ(Tree::Labels(_zoxqmSublist_GetLiteral(t.get(), Subj("a").data())),
            std::vector<std::string>{"a"});
  EXPECT_EQ(_zoxqmSublist_GetLiteral(t.get(), Subj("a.c").data()), nullptr);
  // "a.b" exists but has no following level, so the third token ends the lookup with NULL. "a.c"
  // above fails earlier, at a missing node, and is not answered by "a.*", since wildcards are
  // compared as text here.
  EXPECT_EQ(_zoxqmSublist_GetLiteral(t.get(), Subj("a.b.c").data()), nullptr);
  EXPECT_EQ(_zoxqmSublist_GetLiteral(t.get(), Subj("*").data()), nullptr);
  EXPECT_EQ(Sorted(Tree::Labels(_zoxqmSublist_All(t.get()))), Sorted({"a.b", "a.*", "a.>", "a"}));
}

TEST(SublistMatch, ResultArrayIsSharedAndReused) {
  Tree t;
  t.Add("a.b");
  t.Add("c");
  _zoxqmDpa first = _zoxqmSublist_Get(t.get(), Subj("a.b").data());
  ASSERT_NE(first, nullptr);
  _zoxqmDpa second = _zoxqmSublist_Get(t.get(), Subj("c").data());
  EXPECT_EQ(first, second) << "every lookup hands back the tree's one array";
  EXPECT_EQ(Tree::Labels(first), std::vector<std::string>{"c"});
  // The array is emptied before the walk starts, so even a lookup that returns NULL wipes what an
  // earlier caller still points at; the next check sees that through first.
  EXPECT_EQ(_zoxqmSublist_Get(t.get(), Subj("zz").data()), nullptr);
  EXPECT_EQ(first->nU, 0u) << "a lookup without matches still empties it";
}

TEST(SublistInsert, RefusesBadArguments) {
  Tree t;
  int item = 0;
  // A subject without tokens is well formed and takes three bytes, yet insert, remove and lookup
  // all have to turn it down.
  zoxqm_u8 empty[3];
  ASSERT_EQ(_zoxqmSubject_Create(empty, 3), 3);
  const Bytes ab = Subj("a.b");
  EXPECT_FALSE(_zoxqmSublist_Insert(nullptr, ab.data(), &item));
  EXPECT_FALSE(_zoxqmSublist_Insert(t.get(), nullptr, &item));
  EXPECT_FALSE(_zoxqmSublist_Insert(t.get(), empty, &item));
  EXPECT_FALSE(_zoxqmSublist_Insert(t.get(), ab.data(), nullptr));
  EXPECT_EQ(_zoxqmSublist_Count(t.get()), 0u);
  EXPECT_EQ(t.get()->root->nodes->nU, 0u) << "a refused insert leaves no nodes";
  EXPECT_EQ(_zoxqmSublist_Remove(nullptr, ab.data(), &item), 0);
  EXPECT_EQ(_zoxqmSublist_Remove(t.get(), empty, &item), 0);
  EXPECT_EQ(_zoxqmSublist_Get(nullptr, ab.data()), nullptr);
  EXPECT_EQ(_zoxqmSublist_Get(t.get(), empty), nullptr);
  EXPECT_EQ(_zoxqmSublist_Destroy(nullptr), nullptr);
  EXPECT_EQ(_zoxqmSublist_Count(nullptr), 0u);
}

TEST(SublistRemove, DuplicatesCountsAndRemaining) {
  Tree t;
  const Bytes ab = Subj("a.b");
  void* x = t.Item("X");
  void* y = t.Item("Y");
  __zoxqmSublistNode* node = nullptr;
  ASSERT_TRUE(_zoxqmSublist_InsertEx(t.get(), ab.data(), x, &node));
  ASSERT_TRUE(_zoxqmSublist_InsertEx(t.get(), ab.data(), x, nullptr));
  ASSERT_TRUE(_zoxqmSublist_Insert(t.get(), ab.data(), y));
  EXPECT_EQ(_zoxqmSublist_Count(t.get()), 3u);
  EXPECT_EQ(_zoxqmSublist_SameSubjectCount(node), 3u);

  // A starting value that no call here can produce shows that sameRemaining is really written.
  zoxqm_u32 left = 99;
  EXPECT_EQ(_zoxqmSublist_RemoveEx(t.get(), ab.data(), x, &left), 1);
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(Sorted(t.Get("a.b")), Sorted({"X", "Y"}));
  EXPECT_EQ(_zoxqmSublist_RemoveEx(t.get(), ab.data(), t.Item("absent"), &left), 0);
  EXPECT_EQ(left, 2u) << "an absent item reports what is left";
  // Nothing is registered under "a.*", so left must drop from 2 to 0, although "a.*" would match
  // "a.b" in a lookup.
  EXPECT_EQ(_zoxqmSublist_RemoveEx(t.get(), Subj("a.*").data(), x, &left), 0)
      << "removal is by exact subject, not by match";
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(_zoxqmSublist_RemoveEx(t.get(), Subj("a").data(), x, &left), 0)
      << "a node on the path holds no items";
  EXPECT_EQ(_zoxqmSublist_Count(t.get()), 2u);

  ASSERT_TRUE(_zoxqmSublist_Insert(t.get(), Subj("a.c").data(), x));
  // A NULL item clears the whole subject: the remaining X and Y give 2. X under "a.c" is the same
  // pointer but another subject, so it stays and the count is 1.
  EXPECT_EQ(_zoxqmSublist_RemoveEx(t.get(), ab.data(), nullptr, &left), 2);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(_zoxqmSublist_Count(t.get()), 1u);
  EXPECT_EQ(t.Get("a.b"), std::vector<std::string>{});
  EXPECT_EQ(t.Get("a.c"), std::vector<std::string>{"X"});
}

TEST(SublistRemove, PrunesEmptiedNodesAndLevels) {
  Tree t;
  _zoxqmSublist tree = t.get();
  t.Add("a.b.c");
  t.Add("a.x");
  t.Add("*.q");
  t.Add("*");
  t.Add("a.>");
  ASSERT_EQ(tree->root->nodes->nU, 2u);  // a and *

  EXPECT_EQ(_zoxqmSublist_Remove(tree, Subj("a.b.c").data(), t.Item("a.b.c")), 1);
  // Hash keys include the terminating NUL, so the one-character token "a" has key length 2.
  const __zoxqmSublistNode* a =
      static_cast<__zoxqmSublistNode*>(_zoxqmHash_Get(tree->root->nodes, "a", 2, 0));
  ASSERT_NE(a, nullptr) << "a stays while a.x exists";
  ASSERT_NE(a->next_level, nullptr);
  EXPECT_EQ(a->next_level->nodes->nU, 2u) << "b went with c; x and > stay";
  EXPECT_EQ(_zoxqmHash_Get(a->next_level->nodes, "b", 2, 0), nullptr);

  EXPECT_EQ(_zoxqmSublist_Remove(tree, Subj("a.>").data(), t.Item("a.>")), 1);
  // Reading through a is still valid because "a.x" keeps that node in the tree; after "a.x" is
  // removed below, a must not be used.
  EXPECT_EQ(a->next_level->fwc_node, nullptr) << "the > pointer goes with its node";

  // "*" keeps its items after *.q goes: the node stays, its level goes.
  EXPECT_EQ(_zoxqmSublist_Remove(tree, Subj("*.q").data(), t.Item("*.q")), 1);
  ASSERT_NE(tree->root->pwc_node, nullptr);
  EXPECT_EQ(tree->root->pwc_node->next_level, nullptr);
  EXPECT_EQ(_zoxqmSublist_Remove(tree, Subj("*").data(), t.Item("*")), 1);
  EXPECT_EQ(tree->root->pwc_node, nullptr);

  // The last subject takes both "x" and "a" with it. The root level has to remain, since lookups
  // start from it without a NULL check.
  EXPECT_EQ(_zoxqmSublist_Remove(tree, Subj("a.x").data(), t.Item("a.x")), 1);
  EXPECT_EQ(tree->root->nodes->nU, 0u) << "the root level is empty but kept";
  EXPECT_EQ(_zoxqmSublist_Count(tree), 0u);
  // The tree works as before after being emptied.
  t.Add("a.b.c");
  EXPECT_EQ(t.Get("a.b.c"), std::vector<std::string>{"a.b.c"});
}

TEST(SublistSubject, RebuildsTheNodeSubject) {
  Tree t;
  __zoxqmSublistNode* node = nullptr;
  const Bytes s = Subj("alpha.*.gamma.>");
  ASSERT_TRUE(_zoxqmSublist_InsertEx(t.get(), s.data(), t.Item("x"), &node));
  zoxqm_u8 buf[64];
  ASSERT_EQ(_zoxqmSublist_Subject(node, buf, sizeof buf), 1u);
  // Compares the wire bytes and not just the text, so the header and the token layout must be
  // rebuilt exactly too.
  EXPECT_EQ(Bytes(buf, buf + s.size()), s);
  EXPECT_EQ(Text(buf), "alpha.*.gamma.>");
  // AddToken needs room strictly above the length.
  EXPECT_EQ(_zoxqmSublist_Subject(node, buf, static_cast<zoxqm_i32>(s.size())), 0u);
  EXPECT_EQ(_zoxqmSublist_Subject(node, buf, static_cast<zoxqm_i32>(s.size()) + 1), 1u);
}

struct Visit {
  std::map<std::string, std::vector<std::string>> seen;
  std::map<std::string, std::string> drop;  // subject -> label to remove
  Tree* tree;
};

void* Visitor(const zoxqm_u8* subject, _zoxqmDpa items, void* closure) {
  auto* v = static_cast<Visit*>(closure);
  const std::string s = Text(subject);
  // The seen map doubles as the check that enumeration reports each subject once, even while items
  // are being removed on the way.
  EXPECT_EQ(v->seen.count(s), 0u) << "visited twice: " << s;
  v->seen[s] = Sorted(Tree::Labels(items));
  auto it = v->drop.find(s);
  // Item touches only the label map, never the tree, which keeps to the rule that an enumeration
  // callback must not call the tree.
  return it == v->drop.end() ? nullptr : v->tree->Item(it->second);
}

TEST(SublistEnumerate, VisitsEverySubjectAndRemovesReturnedItems) {
  Tree t;
  for (const char* s : {"a", "a.b", "a.b.c", "a.*", "x.y.z", ">", "x.>"}) t.Add(s);
  t.Add("a.b", "second");
  // Covers three outcomes: one of two items goes and "a.b" stays, the only item goes and "x.y.z"
  // is pruned, and an item the subject does not hold changes nothing. Eight items less two leaves
  // six.
  Visit v{{}, {{"a.b", "second"}, {"x.y.z", "x.y.z"}, {">", "not-there"}}, &t};
  _zoxqmSublist_Enumerate(t.get(), Visitor, &v);
  const std::map<std::string, std::vector<std::string>> want = {
      {"a", {"a"}},     {"a.b", {"a.b", "second"}}, {"a.b.c", {"a.b.c"}},
      {"a.*", {"a.*"}}, {"x.y.z", {"x.y.z"}},       {">", {">"}},
      {"x.>", {"x.>"}},
  };
  EXPECT_EQ(v.seen, want);
  EXPECT_EQ(_zoxqmSublist_Count(t.get()), 6u);
  EXPECT_EQ(t.Get("a.b"), (std::vector<std::string>{">", "a.b", "a.*"}));
  EXPECT_EQ(_zoxqmSublist_GetLiteral(t.get(), Subj("x.y.z").data()), nullptr);
  // x.y.z's nodes y and z are pruned; x stays for x.>.
  const auto* x = static_cast<__zoxqmSublistNode*>(_zoxqmHash_Get(t.get()->root->nodes, "x", 2, 0));
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x->next_level, nullptr);
  EXPECT_EQ(x->next_level->nodes->nU, 1u);

  // Removing the last item of a whole branch takes its levels away.
  Visit gone{{}, {{"x.>", "x.>"}}, &t};
  _zoxqmSublist_Enumerate(t.get(), Visitor, &gone);
  EXPECT_EQ(_zoxqmHash_Get(t.get()->root->nodes, "x", 2, 0), nullptr);
  EXPECT_EQ(_zoxqmSublist_Count(t.get()), 5u);
  _zoxqmSublist_Enumerate(nullptr, Visitor, &gone);
  // gone.seen is already filled, so a stray visit in either of these calls would also be reported
  // as a repeat.
  _zoxqmSublist_Enumerate(t.get(), nullptr, &gone);
}

// Pooled trees: a shared pool list serves two trees; tokens up to 23
// characters come from the token pool, longer ones from the heap, and both
// must go back where they came from (ASan checks the frees).
TEST(SublistPools, SharedPoolListAndTokenSizes) {
  _zoxqmPool* pools = _zoxqmSublist_CreatePools();
  ASSERT_NE(pools, nullptr);
  _zoxqmSublist a = _zoxqmSublist_CreatePooledEx(pools);
  _zoxqmSublist b = _zoxqmSublist_CreatePooledEx(pools);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->ownPools, 0);
  EXPECT_EQ(a->nodePool, b->nodePool);
  int items[8] = {};
  // The lengths sit on both sides of the 23-character limit, so pooled and heap tokens live in one
  // tree at the same time.
  const size_t lengths[] = {1, 22, 23, 24, 25, 127};
  std::vector<Bytes> subjects;
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    const std::string tok(len, 't');
    subjects.push_back(Subj("p." + tok + ".*"));
    subjects.push_back(Subj(tok));
    for (const Bytes& s : {subjects[subjects.size() - 2], subjects.back()}) {
      ASSERT_TRUE(_zoxqmSublist_Insert(a, s.data(), &items[0]));
      ASSERT_TRUE(_zoxqmSublist_Insert(b, s.data(), &items[1]));
    }
    // Only the "*" child matches the final "x". A single result also shows that trees sharing
    // pools do not share contents, since b holds another item under the same subject.
    _zoxqmDpa r = _zoxqmSublist_Get(a, Subj("p." + tok + ".x").data());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nU, 1u);
  }
  // One subject goes by enumeration, the rest by removal; b by Destroy.
  struct Drop {
    static void* Cb(const zoxqm_u8* subject, _zoxqmDpa items, void*) {
      // Picks the bare 24-character subject, whose token is too long for the token pool, so the
      // pruning inside enumeration has to free a heap token.
      return Text(subject) == std::string(24, 't') ? items->a[0] : nullptr;
    }
  };
  _zoxqmSublist_Enumerate(a, Drop::Cb, nullptr);
  EXPECT_EQ(_zoxqmSublist_Count(a), subjects.size() - 1);
  // The list still includes the subject that enumeration already dropped; removing it again
  // returns 0 and does no harm, so the results are not checked.
  for (const Bytes& s : subjects) _zoxqmSublist_Remove(a, s.data(), &items[0]);
  EXPECT_EQ(_zoxqmSublist_Count(a), 0u);
  EXPECT_EQ(a->root->nodes->nU, 0u);
  EXPECT_EQ(_zoxqmSublist_Destroy(a), nullptr);
  // b still holds all its items, so this covers destroying a filled tree. Both trees must go
  // before the shared pools that their parts came from.
  EXPECT_EQ(_zoxqmSublist_Destroy(b), nullptr);
  _zoxqmSublist_DestroyPools(pools);
  _zoxqmSublist_DestroyPools(nullptr);

  _zoxqmSublist own = _zoxqmSublist_CreatePooled();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ownPools, 1);
  EXPECT_NE(own->tokenPool, nullptr);
  ASSERT_TRUE(_zoxqmSublist_Insert(own, Subj("left.over").data(), &items[2]));
  _zoxqmSublist_Destroy(own);  // frees its parts and then its own pools
}

// Random subscriptions and queries over a small alphabet, so that wildcards
// overlap a lot; the tree's answers must equal what the subject functions
// say: Get(q) holds exactly the subscriptions that share a subject with q,
// GetNarrow(q) those that contain q.
TEST(SublistMatch, AgreesWithSubjectFunctions) {
  // The seed differs on each run; the trace prints it with a failure so that the same sequence can
  // be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* tokens[] = {"a", "b", "c", "*", ">"};
  auto randomSubject = [&](bool wildcards) {
    const int n = 1 + static_cast<int>(rng() % 4);
    std::string s;
    for (int i = 0; i < n; ++i) {
      const int pick = static_cast<int>(rng() % (wildcards ? 5 : 3));
      if (i > 0) s += '.';
      s += tokens[pick];
      if (pick == 4) break;  // ">" only last
    }
    return s;
  };
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "heap");
    Tree t(pooled);
    ASSERT_NE(t.get(), nullptr);
    std::vector<std::string> subs;
    for (int i = 0; i < 300; ++i) {
      subs.push_back(randomSubject(true));
      // The same subject can be drawn more than once, so items are labelled by index; each is then
      // a distinct pointer that is registered exactly once.
      t.Add(subs.back(), std::to_string(i));
    }
    // live marks the subscriptions still in the tree, so one check serves both before and after
    // the removals. Its assertions leave only the lambda, not the test.
    auto check = [&](const std::vector<bool>& live) {
      for (int q = 0; q < 200; ++q) {
        const std::string query = randomSubject(q % 2 == 0);
        const Bytes qb = Subj(query);
        std::vector<std::string> wantGet, wantNarrow;
        for (size_t i = 0; i < subs.size(); ++i) {
          if (!live[i]) continue;
          const Bytes sb = Subj(subs[i]);
          zoxqm_u8 buf[256];
          if (_zoxqmSubject_Intersection(qb.data(), sb.data(), buf, sizeof buf) == 1) {
            wantGet.push_back(std::to_string(i));
          }
          // The argument order matters: the query is the contained side and the subscription the
          // containing one. Intersection above has no such direction.
          if (_zoxqmSubject_IsContainedBy(qb.data(), sb.data()) == 1) {
            wantNarrow.push_back(std::to_string(i));
          }
        }
        ASSERT_EQ(Sorted(t.Get(query)), Sorted(wantGet)) << "Get " << query;
        // Compared without sorting: both run the same walk over an unchanged tree, so even the
        // parts in hash order must agree.
        ASSERT_EQ(t.Visit(query), t.Get(query)) << "Visit " << query;
        ASSERT_EQ(Sorted(t.Narrow(query)), Sorted(wantNarrow)) << "GetNarrow " << query;
      }
    };
    std::vector<bool> live(subs.size(), true);
    check(live);
    // Removing every second subscription leaves neighbours on shared paths, so the second check
    // would notice pruning that took away a node still in use.
    for (size_t i = 0; i < subs.size(); i += 2) {
      ASSERT_EQ(_zoxqmSublist_Remove(t.get(), Subj(subs[i]).data(), t.Item(std::to_string(i))), 1);
      live[i] = false;
    }
    EXPECT_EQ(_zoxqmSublist_Count(t.get()), subs.size() / 2);
    check(live);
    for (size_t i = 1; i < subs.size(); i += 2) {
      ASSERT_EQ(_zoxqmSublist_Remove(t.get(), Subj(subs[i]).data(), t.Item(std::to_string(i))), 1);
    }
    EXPECT_EQ(_zoxqmSublist_Count(t.get()), 0u);
    EXPECT_EQ(t.get()->root->nodes->nU, 0u) << "every branch pruned";
  }
}

}  // namespace
