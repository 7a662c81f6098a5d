// Wire-form subjects: the bytes the parser writes, the limits, token editing,
// order, containment, intersection and the validator against hostile forms.

#include "libqm/subject/subject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<zoxqm_u8>;

// Parses text into a 256-byte buffer; empty on failure.
Bytes Parse(const char* text) {
  // The 0xEE fill makes a byte the parser fails to write stand out, where a zero-filled buffer
  // could pass for a NUL or a high length byte.
  Bytes b(256, 0xEE);
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(b.data(), 256, text);
  if (n < 0) return {};
  // Trimming to the returned length lets one vector comparison check both the return value and the
  // bytes.
  b.resize(static_cast<size_t>(n));
  return b;
}

// The buffer always suffices for a valid form, since ToString asks for the wire length and that
// stops at 255. The marker string keeps a refusal distinct from an empty subject, which prints as
// "".
std::string Text(const zoxqm_u8* s) {
  char out[256];
  const char* r = _zoxqmSubject_ToString(out, sizeof out, s);
  return r == nullptr ? std::string("<null>") : std::string(r);
}

// Builds text whose wire length is easy to work out: 3 header bytes plus tokens * (charsEach + 2),
// as each entry adds a length byte and a NUL. Dotted(62, 2) gives 3 + 62 * 4 = 251.
std::string Dotted(int tokens, int charsEach, char c = 'x') {
  std::string s;
  for (int i = 0; i < tokens; ++i) {
    if (i > 0) s += '.';
    s += std::string(static_cast<size_t>(charsEach), c);
  }
  return s;
}

// Expected bytes are a big-endian total length, a token count, then one entry per token whose
// length byte counts itself, the characters and the NUL. For "A.BC" that is 3 + 3 + 4 = 10, hence
// 0x0A, with entry lengths 3 and 4.
TEST(SubjectParse, WritesTheWireForm) {
  struct Case {
    const char* text;
    Bytes want;
  } cases[] = {
      {"A.BC", {0x00, 0x0A, 0x02, 0x03, 'A', 0x00, 0x04, 'B', 'C', 0x00}},
      {"A.B", {0x00, 0x09, 0x02, 0x03, 'A', 0x00, 0x03, 'B', 0x00}},
      {">", {0x00, 0x06, 0x01, 0x03, '>', 0x00}},
      {"A.*.B", {0x00, 0x0C, 0x03, 0x03, 'A', 0x00, 0x03, '*', 0x00, 0x03, 'B', 0x00}},
      {"A.>", {0x00, 0x09, 0x02, 0x03, 'A', 0x00, 0x03, '>', 0x00}},
      // Tokens that merely contain wildcard characters are literals.
      {"a>.>>.b*",
       {0x00, 0x0F, 0x03, 0x04, 'a', '>', 0x00, 0x04, '>', '>', 0x00, 0x04, 'b', '*', 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes got = Parse(c.text);
    EXPECT_EQ(got, c.want);
    // Parse returns an empty vector on failure, so the form is only read when there is one; the
    // comparison above has already reported the failure.
    if (!got.empty()) {
      EXPECT_TRUE(_zoxqmSubject_IsValidSubject(got.data()));
      EXPECT_EQ(Text(got.data()), c.text);
    }
  }
  // Each temporary from Parse lives until the end of the full expression, so data() stays valid
  // during the call but must not be kept beyond it.
  EXPECT_FALSE(_zoxqmSubject_HasWildCards(Parse("a>.>>.b*").data()));
  EXPECT_TRUE(_zoxqmSubject_HasWildCards(Parse("a.*.b").data()));
  EXPECT_TRUE(_zoxqmSubject_HasWildCards(Parse("a.>").data()));
}

TEST(SubjectParse, RefusesBadText) {
  const std::string tok127(127, 't');
  const std::string tok128(128, 't');
  // Both long forms stay well below 255 bytes (3 + 3 + 129 = 135 and 3 + 3 + 130 + 3 = 139), so
  // only the 127-character token limit can tell them apart. The strings must outlive the table,
  // which stores their c_str() pointers.
  const std::string ok127 = "a." + tok127;
  const std::string bad128 = "a." + tok128 + ".b";
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"leading dot", ".A", false},
      {"trailing dot", "A.", false},
      {"double dot", "A..B", false},
      {"lone dot", ".", false},
      {"after >", "A.>.B", false},
      {"> first then more", ">.a", false},
      {"127-char token", ok127.c_str(), true},
      {"128-char token", bad128.c_str(), false},
      {"star inside", "A.*.B", true},
      {"> alone", ">", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zoxqm_u8 buf[256];
    const zoxqm_i32 n = _zoxqmSubject_InitFromString(buf, sizeof buf, c.text);
    EXPECT_EQ(n > 0, c.ok) << n;
  }
  zoxqm_u8 buf[16];
  EXPECT_EQ(_zoxqmSubject_InitFromString(buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(_zoxqmSubject_InitFromString(buf, -1, "a"), -1);
  EXPECT_EQ(_zoxqmSubject_InitFromString(nullptr, 16, "a"), -1);
}

TEST(SubjectLimits, OverallLengthAndBufferSize) {
  // 84 three-byte entries (2 chars each is 4 bytes): build exactly 255 bytes
  // from 63 entries of 4 bytes = 252 + 3.
  const std::string at255 = Dotted(63, 2);
  const std::string over = Dotted(63, 2) + ".x";  // 258 bytes
  zoxqm_u8 big[1024];
  // Parsing accepts a buffer of exactly the wire length, unlike AddToken and AppendToken, which
  // want one byte more.
  EXPECT_EQ(_zoxqmSubject_InitFromString(big, 255, at255.c_str()), 255);
  EXPECT_EQ(_zoxqmSubject_InitFromString(big, 254, at255.c_str()), -1);
  EXPECT_EQ(_zoxqmSubject_InitFromString(big, sizeof big, over.c_str()), -1)
      << "a wire form over 255 bytes must fail whatever the buffer";
  // One longer entry: 256 bytes.
  const std::string at256 = Dotted(62, 2) + ".xyz";
  // 62 entries of 4 bytes, one of 5 and the header make 248 + 5 + 3 = 256, the smallest length
  // over the limit.
  EXPECT_EQ(_zoxqmSubject_InitFromString(big, sizeof big, at256.c_str()), -1);

  // AddToken needs room strictly above the new length and stops at 255.
  const std::string at251 = Dotted(62, 2);  // 3 + 62*4 = 251
  ASSERT_EQ(_zoxqmSubject_InitFromString(big, sizeof big, at251.c_str()), 251);
  // "xy" adds 4 bytes, giving 255, and a size of 255 is not above that. The refusal must leave the
  // form at 251 bytes, or the next call could not return 255.
  EXPECT_EQ(_zoxqmSubject_AddToken(big, 255, "xy"), -1);
  EXPECT_EQ(_zoxqmSubject_AddToken(big, 256, "xy"), 255);
  EXPECT_EQ(_zoxqmSubject_AddToken(big, sizeof big, ""), -1);
  EXPECT_TRUE(_zoxqmSubject_IsValidSubject(big));

  // With a huge buffer the writer still stops at 255 bytes.
  ASSERT_EQ(_zoxqmSubject_InitFromString(big, sizeof big, at251.c_str()), 251);
  // "abc" would add 5 bytes and reach 256. After this refusal and the one for a negative length,
  // the form must still hold 251 bytes, so that "a" brings it to 254.
  EXPECT_EQ(_zoxqmSubject_AppendToken(big, sizeof big, "abc", 3), -1);
  EXPECT_EQ(_zoxqmSubject_AppendToken(big, sizeof big, "abc", -1), -1);
  EXPECT_EQ(_zoxqmSubject_AppendToken(big, sizeof big, "a", 1), 254);
}

// An empty token is the smallest entry, a length byte of 2 and a NUL, so at most (255 - 3) / 2 =
// 126 fit in a form. AppendToken accepts such tokens although the text parser refuses them, and
// the 1024-byte buffer is never what stops the loop.
TEST(SubjectLimits, TokenCountIsCappedByEmptyTokens) {
  zoxqm_u8 buf[1024];
  ASSERT_EQ(_zoxqmSubject_Create(buf, sizeof buf), 3);
  for (int i = 0; i < ZOXQM_SUBJECT_MAX_TOKENS; ++i) {
    ASSERT_GT(_zoxqmSubject_AppendToken(buf, sizeof buf, "", 0), 0) << i;
  }
  EXPECT_EQ(buf[2], ZOXQM_SUBJECT_MAX_TOKENS);
  EXPECT_EQ(_zoxqmSubject_AppendToken(buf, sizeof buf, "", 0), -1);
  EXPECT_TRUE(_zoxqmSubject_IsValidSubject(buf));
  // The empty tokens print as dots between nothing.
  char out[256];
  ASSERT_NE(_zoxqmSubject_ToString(out, sizeof out, buf), nullptr);
  // Empty tokens add no characters, so n of them print as n - 1 separators.
  EXPECT_EQ(std::strlen(out), static_cast<size_t>(ZOXQM_SUBJECT_MAX_TOKENS - 1));
}

TEST(SubjectText, ToStringNeedsTheWireLength) {
  const Bytes s = Parse("AB.C");
  ASSERT_EQ(s.size(), 10u);
  char out[32];
  EXPECT_EQ(_zoxqmSubject_ToString(out, 9, s.data()), nullptr)
      << "size below the wire length fails even though the text fits";
  EXPECT_STREQ(_zoxqmSubject_ToString(out, 10, s.data()), "AB.C");
  zoxqm_u8 empty[3];
  // The header alone takes 3 bytes, so a size of 2 cannot hold even an empty subject.
  ASSERT_EQ(_zoxqmSubject_Create(empty, 2), -1);
  ASSERT_EQ(_zoxqmSubject_Create(empty, 3), 3);
  EXPECT_STREQ(_zoxqmSubject_ToString(out, 3, empty), "");

  // The expected values are the text length plus one per dot plus one for the NUL: "ab.cd.e" gives
  // 7 + 2 + 1 = 10. This is not the wire length, which for "a.b" is 9 and not 5.
  struct LenCase {
    const char* text;
    zoxqm_i32 want;
  } lens[] = {{"", 1}, {"a", 2}, {"a.b", 5}, {"ab.cd.e", 10}, {nullptr, -1}};
  for (const auto& c : lens) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    EXPECT_EQ(_zoxqmSubjectString_Len(c.text), c.want);
  }
}

TEST(SubjectTokens, FindRemoveCopy) {
  // Token positions count from 1; zero, negative positions and those past the count give a null
  // pointer.
  Bytes s = Parse("a.bb.ccc");
  EXPECT_STREQ(_zoxqmSubject_FindToken(s.data(), 1), "a");
  EXPECT_STREQ(_zoxqmSubject_FindToken(s.data(), 3), "ccc");
  EXPECT_EQ(_zoxqmSubject_FindToken(s.data(), 4), nullptr);
  EXPECT_EQ(_zoxqmSubject_FindToken(s.data(), 0), nullptr);
  EXPECT_EQ(_zoxqmSubject_FindToken(s.data(), -3), nullptr);

  zoxqm_u8 out[64];
  // A successful copy returns the new total length, and a range that selects nothing returns 0,
  // not the unchanged length 3. A copy that runs out of room returns -1 but keeps the tokens
  // already appended: with size 11, "a" and "bb" reach 10 bytes, then "ccc" would need 15.
  struct CopyCase {
    const char* name;
    zoxqm_i32 first, last, size, want;
    const char* text;
  } copies[] = {
      {"middle", 2, 3, 64, 3 + 4 + 5, "bb.ccc"},
      {"past the end stops", 2, 9, 64, 3 + 4 + 5, "bb.ccc"},
      {"first beyond count", 4, 5, 64, 0, ""},
      {"first after last", 3, 2, 64, 0, ""},
      {"first below 1", 0, 2, 64, -1, ""},
      {"third append fails", 1, 3, 11, -1, "a.bb"},
      {"room must exceed the new length", 1, 2, 10, -1, "a"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    // CopyTokens appends to what the destination holds, so each case has to start from a fresh
    // empty subject.
    ASSERT_EQ(_zoxqmSubject_Create(out, sizeof out), 3);
    EXPECT_EQ(_zoxqmSubject_CopyTokens(out, c.size, s.data(), c.first, c.last), c.want);
    EXPECT_EQ(Text(out), c.text);
  }
  // Copying a subject's tokens onto itself doubles it.
  Bytes self = Parse("x.y");
  // Parse trimmed the vector to 9 bytes; growing it keeps the form and makes room for two more
  // 3-byte entries, 15 in all.
  self.resize(64);
  EXPECT_EQ(_zoxqmSubject_CopyTokens(self.data(), 64, self.data(), 1, 2), 15);
  EXPECT_EQ(Text(self.data()), "x.y.x.y");

  // The copies above only read s, so it still has 15 bytes. Removing "ccc", "bb" and "a" takes off
  // 5, 4 and 3 bytes; at the bare header a further call returns -1 and must leave a valid empty
  // subject.
  EXPECT_EQ(_zoxqmSubject_RemoveLastToken(s.data()), 3 + 3 + 4);
  EXPECT_EQ(Text(s.data()), "a.bb");
  EXPECT_EQ(_zoxqmSubject_RemoveLastToken(s.data()), 6);
  EXPECT_EQ(_zoxqmSubject_RemoveLastToken(s.data()), 3);
  EXPECT_EQ(_zoxqmSubject_RemoveLastToken(s.data()), -1);
  EXPECT_TRUE(_zoxqmSubject_IsValidSubject(s.data()));
}

TEST(SubjectTokens, AddAndStripPrefix) {
  const Bytes subj = Parse("c.d");
  const Bytes prefix = Parse("a.b");
  zoxqm_u8 out[64];
  // Two 9-byte forms share one header in the result, so it needs 9 + 9 - 3 = 15 bytes, and a
  // buffer of exactly that size is enough.
  EXPECT_FALSE(_zoxqmSubject_AddPrefix(out, 14, subj.data(), prefix.data()));
  ASSERT_TRUE(_zoxqmSubject_AddPrefix(out, 15, subj.data(), prefix.data()));
  EXPECT_EQ(Text(out), "a.b.c.d");
  EXPECT_EQ(out[1], 15);
  EXPECT_EQ(out[2], 4);

  // In place, with newSubj the subject and with newSubj the prefix.
  Bytes inplace = subj;
  inplace.resize(64);
  // Here the output overlaps the subject: its 6 bytes of entries must move up behind the prefix
  // before the prefix entries are written over them.
  ASSERT_TRUE(_zoxqmSubject_AddPrefix(inplace.data(), 64, inplace.data(), prefix.data()));
  EXPECT_EQ(Text(inplace.data()), "a.b.c.d");
  Bytes pre = prefix;
  pre.resize(64);
  // In this direction the prefix entries are already in place, and the subject's entries go behind
  // them.
  ASSERT_TRUE(_zoxqmSubject_AddPrefix(pre.data(), 64, subj.data(), pre.data()));
  EXPECT_EQ(Text(pre.data()), "a.b.c.d");

  // Too long a result is refused whatever the buffer.
  const std::string half = Dotted(32, 2);  // 3 + 128 = 131 bytes
  const Bytes h = Parse(half.c_str());
  zoxqm_u8 big[1024];
  // The joined form would take 131 + 131 - 3 = 259 bytes, so the length limit refuses it and not
  // the 1024-byte buffer.
  EXPECT_FALSE(_zoxqmSubject_AddPrefix(big, sizeof big, h.data(), h.data()));

  // Stripping "a.b" from the 15-byte "a.b.c.d" takes away 6 bytes of entries and leaves 9, which
  // is why size 8 fails and 9 works. The prefix must match whole tokens and leave at least one
  // behind.
  struct StripCase {
    const char* subj;
    const char* prefix;
    zoxqm_i32 size;
    const char* want;  // nullptr: refused
  } strips[] = {
      {"a.b.c.d", "a.b", 64, "c.d"},  {"a.b.c.d", "a.b", 8, nullptr},
      {"a.b.c.d", "a.b", 9, "c.d"},   {"a.b", "a.b", 64, nullptr},  // not strictly shorter
      {"a.bc.d", "a.b", 64, nullptr},                               // token bytes differ
      {"a.b.c", "x", 64, nullptr},    {"a.b", "a.b.c", 64, nullptr},
  };
  for (const auto& c : strips) {
    SCOPED_TRACE(std::string(c.subj) + " - " + c.prefix);
    const Bytes s = Parse(c.subj);
    const Bytes p = Parse(c.prefix);
    const bool ok = _zoxqmSubject_StripPrefix(out, c.size, s.data(), p.data());
    EXPECT_EQ(ok, c.want != nullptr);
    // Checking want as well keeps a wrongly accepted strip from being compared with a null string;
    // the expectation above reports it.
    if (ok && c.want != nullptr) {
      EXPECT_EQ(Text(out), c.want);
      EXPECT_TRUE(_zoxqmSubject_IsValidSubject(out));
    }
  }
  Bytes strip = Parse("a.b.c");
  // The remaining entries move down within the same buffer, so source and destination overlap.
  ASSERT_TRUE(_zoxqmSubject_StripPrefix(strip.data(), 64, strip.data(), Parse("a").data()));
  EXPECT_EQ(Text(strip.data()), "b.c");
}

// Total wire length decides before content, so this is not alphabetical order: "Z" takes 6 bytes
// and sorts before "AA" with 7.
TEST(SubjectOrder, CompareByLengthThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Z", "AA", -1},      {"AA", "Z", 1},    {"a.b", "a.b", 0},
      {"a.b", "a.c", -1},   {"b.a", "a.b", 1}, {"a.b", "ab", 1},  // 9 vs 7 bytes
      {"a.bc", "ab.c", -1},  // same length: entry length bytes decide first
      {"x.y", "xy", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const zoxqm_i32 r = _zoxqmSubject_Compare(Parse(c.a).data(), Parse(c.b).data());
    // Only the sign of the result is compared, so its magnitude may change freely.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

// s1 is contained when s2 matches every subject that s1 matches. A ">" stands for one or more
// tokens, so "a" is not in "a.>", and ">" is not in "*" because it also reaches deeper subjects.
TEST(SubjectMatch, IsContainedBy) {
  struct Case {
    const char* s1;
    const char* s2;
    int want;
  } cases[] = {
      {"a.b", "a.*", 1},   {"a.*", "a.b", 0}, {"a.>", ">", 1},   {"a", "a.>", 0},
      {"a.b.c", "a.>", 1}, {">", "*", 0},     {"a.b", "a.b", 1}, {"a.b", "a.c", 0},
      {"a.b.c", "a.*", 0}, {"a.*", "a.*", 1}, {"a.*", "a.>", 1}, {"a.>", "a.*", 0},
      {"*", ">", 1},       {"a.b", "*.b", 1}, {"a.b", "b.*", 0}, {"a.>", "a.>", 1},
      {"a.b", "a.b.c", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s1) + " in " + c.s2);
    EXPECT_EQ(_zoxqmSubject_IsContainedBy(Parse(c.s1).data(), Parse(c.s2).data()), c.want);
  }
  // A subject without tokens is contained in nothing, not even in ">", and contains nothing.
  zoxqm_u8 empty[3];
  _zoxqmSubject_Create(empty, 3);
  EXPECT_EQ(_zoxqmSubject_IsContainedBy(empty, Parse(">").data()), 0);
  EXPECT_EQ(_zoxqmSubject_IsContainedBy(Parse("a").data(), empty), 0);
}

// Position by position the narrower token wins, and a ">" on one side takes over the rest of the
// other. For "a.b.>" and "a.*.c.d", "b" beats "*" and ">" yields "c.d", giving "a.b.c.d" with 4
// tokens.
TEST(SubjectMatch, Intersection) {
  struct Case {
    const char* s0;
    const char* s1;
    const char* want;  // nullptr: no common subject
    int count;
  } cases[] = {
      {">", "a.b", "a.b", 2},
      {"a.b", ">", "a.b", 2},
      {"a.b", "a.c", nullptr, 0},
      {"a.*", "a.*", "a.*", 2},
      {"a.*", "*.b", "a.b", 2},
      {"a.>", "*.b.c", "a.b.c", 3},
      {"a.>", "a", nullptr, 0},
      {"a", "a.b", nullptr, 0},
      {">", ">", ">", 1},
      {"*", ">", "*", 1},
      {"a.>", "*.>", "a.>", 2},
      {"*.>", "a.>", "a.>", 2},
      {"a.b.>", "a.*.c.d", "a.b.c.d", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s0) + " ^ " + c.s1);
    zoxqm_u8 buf[256];
    const zoxqm_i32 r =
        _zoxqmSubject_Intersection(Parse(c.s0).data(), Parse(c.s1).data(), buf, sizeof buf);
    EXPECT_EQ(r, c.want != nullptr ? 1 : 0);
    // The buffer starts uninitialised, so it is only read after a reported intersection.
    if (r == 1 && c.want != nullptr) {
      EXPECT_EQ(Text(buf), c.want);
      EXPECT_EQ(buf[2], c.count);
      EXPECT_TRUE(_zoxqmSubject_IsValidSubject(buf));
    }
  }
  zoxqm_u8 buf[256];
  // a.b needs 9 bytes.
  EXPECT_EQ(_zoxqmSubject_Intersection(Parse("a.*").data(), Parse("*.b").data(), buf, 8), 0);
  EXPECT_EQ(_zoxqmSubject_Intersection(Parse("a.*").data(), Parse("*.b").data(), buf, 9), 1);
  // Literals taken from both sides would make a 257-byte form.
  const std::string longTok(125, 'L');
  // Each input is valid by itself at 3 + 127 + 3 = 133 bytes; only the result, 3 + 127 + 127, goes
  // over 255.
  const Bytes left = Parse((longTok + ".*").c_str());
  const Bytes right = Parse(("*." + longTok).c_str());
  zoxqm_u8 big[1024];
  EXPECT_EQ(_zoxqmSubject_Intersection(left.data(), right.data(), big, sizeof big), 0);
}

// Each refused form breaks a rule the readers depend on: the total lies between 3 and 255, an
// entry takes at least 2 bytes and ends in a NUL, and the entries fill the total exactly and agree
// with the count. An empty token is valid here although the text parser refuses it.
TEST(SubjectValidate, HostileForms) {
  struct Case {
    const char* name;
    Bytes form;
    bool valid;
  } cases[] = {
      {"empty subject", {0, 3, 0}, true},
      {"one empty token", {0, 5, 1, 2, 0}, true},
      {"a.b", {0, 9, 2, 3, 'a', 0, 3, 'b', 0}, true},
      {"length below 3", {0, 2, 0}, false},
      {"length 0", {0, 0, 0}, false},
      {"length over 255", {1, 0, 0}, false},
      {"entry length 0", {0, 5, 1, 0, 0}, false},
      {"entry length 1", {0, 4, 1, 1}, false},
      {"entry overruns length", {0, 6, 1, 4, 'a', 0}, false},
      {"no NUL at entry end", {0, 6, 1, 3, 'a', 'b'}, false},
      {"bytes left over", {0, 7, 1, 3, 'a', 0, 0}, false},
      {"count too high", {0, 6, 2, 3, 'a', 0}, false},
      {"count too low", {0, 9, 1, 3, 'a', 0, 3, 'b', 0}, false},
      {"count without entries", {0, 3, 1}, false},
      {"entry length 255 inside short form", {0, 6, 1, 255, 'a', 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact-size heap copies: under ASan any read past the form fails.
    Bytes exact = c.form;
    EXPECT_EQ(static_cast<bool>(_zoxqmSubject_IsValidSubject(exact.data())), c.valid);
    // A field is the same form behind one marker byte, so both validators must give the same
    // verdict for each case.
    Bytes field{ZOXQM_SUBJECT_FIELD_MARKER};
    field.insert(field.end(), c.form.begin(), c.form.end());
    EXPECT_EQ(static_cast<bool>(_zoxqmSubject_IsValidSubjectField(field.data())), c.valid);
  }
  EXPECT_FALSE(_zoxqmSubject_IsValidSubject(nullptr));
  EXPECT_FALSE(_zoxqmSubject_IsValidSubjectField(nullptr));
  // The bytes after the marker are a valid empty subject, so only the marker can cause the
  // refusal.
  const zoxqm_u8 wrongMarker[] = {120, 0, 3, 0};
  EXPECT_FALSE(_zoxqmSubject_IsValidSubjectField(wrongMarker));
}

}  // namespace
