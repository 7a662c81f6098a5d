// ctest-labels: unit
// The order of border paths, best first: priority, list length, guid text,
// then for one peer flags and subject, for two peers the BR name; equal
// content is one entry.
#include "qmd/router/border_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "qmd/router/border_state.h"

namespace {

PathRecPtr rec(zoxqm_u32 prio, std::vector<std::string> list, std::string guid,
               std::string subject = "a.b", zoxqm_u32 flags = 0) {
  PathRec r;
  r.priority = prio;
  r.list = std::move(list);
  r.guid = std::move(guid);
  r.subject = std::move(subject);
  r.flags = flags;
  return makePathRec(std::move(r));
}

TEST(BorderPathOrder, CandidateAgainstListed) {
  BorderPeer p, q, samename;
  p.name = "i:/br:p";
  q.name = "i:/br:q";
  samename.name = "i:/br:p";
  const std::string g1(32, '1'), g2(32, '2');
  struct Case {
    const char* what;
    PathRecPtr a;
    const BorderPeer* ap;
    PathRecPtr b;
    const BorderPeer* bp;
    int want;  // -1 the candidate first
  } cases[] = {
      {"higher priority first", rec(20, {"z", "y"}, g1), &p, rec(10, {"z"}, g2), &q, -1},
      {"lower priority after", rec(5, {"z"}, g2), &q, rec(10, {"z", "y"}, g1), &p, 1},
      {"shorter list first", rec(10, {"z"}, g1), &p, rec(10, {"z", "y"}, g2), &q, -1},
      {"longer list after", rec(10, {"z", "y", "x"}, g2), &q, rec(10, {"z", "y"}, g1), &p, 1},
      {"greater guid first", rec(10, {"z"}, g2), &p, rec(10, {"z"}, g1), &q, -1},
      {"lesser guid after", rec(10, {"z"}, g1), &q, rec(10, {"z"}, g2), &p, 1},
      {"same peer: greater flags first", rec(10, {"z"}, g1, "a.b", 4), &p,
       rec(10, {"z"}, g1, "a.b", 2), &p, -1},
      {"same peer: greater subject first", rec(10, {"z"}, g1, "a.c"), &p, rec(10, {"z"}, g1, "a.b"),
       &p, -1},
      {"same peer: lesser subject after", rec(10, {"z"}, g1, "a.a"), &p, rec(10, {"z"}, g1, "a.b"),
       &p, 1},
      {"other peer: greater BR name first", rec(10, {"z"}, g1), &q, rec(10, {"z"}, g1), &p, -1},
      {"other peer: lesser BR name after", rec(10, {"z"}, g1), &p, rec(10, {"z"}, g1), &q, 1},
      {"other peer of an equal name: candidate first", rec(10, {"z"}, g1), &samename,
       rec(10, {"z"}, g1), &p, -1},
      {"equal content from one peer", rec(10, {"z", "y"}, g1), &p, rec(10, {"z", "y"}, g1), &p, 0},
      {"same length, other zones, one peer", rec(10, {"z", "x"}, g1), &p, rec(10, {"z", "y"}, g1),
       &p, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(comparePaths(*c.a, c.ap, *c.b, c.bp), c.want);
    // The order is one order: swapped, the answer turns round.
    EXPECT_EQ(comparePaths(*c.b, c.bp, *c.a, c.ap),
              c.ap == c.bp || c.ap->name != c.bp->name ? -c.want : -1);
  }
  // Records equal by content have one key; any field makes another.
  EXPECT_EQ(rec(10, {"z"}, g1)->key, rec(10, {"z"}, g1)->key);
  EXPECT_NE(rec(10, {"z"}, g1)->key, rec(10, {"z"}, g1, "a.b", 2)->key);
  EXPECT_NE(rec(10, {"zy"}, g1)->key, rec(10, {"z", "y"}, g1)->key);
}

}  // namespace
