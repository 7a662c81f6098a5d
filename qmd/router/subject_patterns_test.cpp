// ctest-labels: unit
// Subject patterns against subjects and against each other: what a
// subscription, an export and an import have in common decides whether a
// router finds an exporter and an importer for a subscription.
#include "qmd/router/subject_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SubjectPatterns, APatternTakesASubject) {
  const struct {
    const char *pattern, *subject;
    bool matches;
  } rows[] = {
      {"east.prices", "east.prices", true},
      {"east.prices", "east.price", false},
      {"east.prices", "east.prices.x", false},
      {"east.*", "east.prices", true},
      {"east.*", "east.prices.x", false},
      {"east.*", "east", false},
      {"east.>", "east.prices.x", true},
      {"east.>", "east", false},
      {">", "a", true},
      {"*", "a.b", false},
      {"*.prices", "east.prices", true},
      // The subject's wildcards are plain elements (import patterns are
      // compared so for their overlapped mark).
      {"east.>", "east.*", true},
      {"east.*", "east.>", true},
      {"east.x", "east.*", false},
      {"*.prices", "east.>", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " / " + r.subject);
    EXPECT_EQ(subjectPatternMatches(r.pattern, r.subject), r.matches);
  }
}

TEST(SubjectPatterns, TwoPatternsShareWhatBothMatch) {
  const struct {
    const char* what;
    const char *a, *b;
    const char* common;  // nullptr: nothing in common
  } rows[] = {
      {"overlap, neither holds the other", "*.prices", "east.>", "east.prices"},
      {"overlap of two stars", "a.*", "*.b", "a.b"},
      {"overlap under a longer tail", "*.b.>", "a.>", "a.b.>"},
      {"containment", "east.>", "east.prices.*", "east.prices.*"},
      {"containment, equal", "east.*", "east.*", "east.*"},
      {"a subject in a pattern", "east.prices", "east.>", "east.prices"},
      {"two subjects", "a.b", "a.b", "a.b"},
      {"disjoint elements", "east.>", "west.>", nullptr},
      {"disjoint subjects", "a.b", "a.c", nullptr},
      {"star is one element, tail is more", "a.*", "a.>", "a.*"},
      {"star against a longer tail", "*.>", "a.*.c", "a.*.c"},
      {"tail wants one more element", "a.>", "a", nullptr},
      {"star wants one element", "a.*", "a", nullptr},
      {"different lengths", "a.*.c", "a.b", nullptr},
      {"different lengths, stars", "*.*", "*.*.*", nullptr},
      {"everything", ">", "a.*.c", "a.*.c"},
      {"everything twice", ">", ">", ">"},
      {"star and everything", "*", ">", "*"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Symmetric: each order gives the same answer.
    for (const bool swapped : {false, true}) {
      const char* a = swapped ? r.b : r.a;
      const char* b = swapped ? r.a : r.b;
      std::string common = "stale";
      EXPECT_EQ(subjectPatternsIntersect(a, b, &common), r.common != nullptr) << a << " / " << b;
      EXPECT_EQ(common, r.common != nullptr ? r.common : "") << a << " / " << b;
      EXPECT_EQ(subjectPatternsIntersect(a, b), r.common != nullptr);
      // What they share is matched by both.
      if (r.common != nullptr && std::string(r.common).find_first_of("*>") == std::string::npos) {
        EXPECT_TRUE(subjectPatternMatches(a, r.common));
        EXPECT_TRUE(subjectPatternMatches(b, r.common));
      }
    }
  }
}

}  // namespace
