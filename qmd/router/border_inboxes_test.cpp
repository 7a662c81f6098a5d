// ctest-labels: unit
// ctest-timeout: 60
// Reply inboxes into and out of the border-routed form, as texts.
#include "qmd/router/border_inboxes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row is one call of borderRewriteInbox: the same text can gain the form, lose it or keep it,
// depending on how the zone it names compares with the destination. A form naming A loses it on
// the way to A, but keeps it on the way to C. An element count must match its name, so a `via` of
// "br:x.y" is written with count 2.
TEST(BorderInboxes, RewritingTable) {
  const std::string zone120(120, 'z');
  // 37 characters of prefix and 110 of 'b' make 147. The rewrite drops the first 16
  // ("_INBOX.0A000001.") and puts 19 of "_INBOX.1.BROUTED.1.", the 120 of the zone and a dot in
  // front: 271, past the limit of 254.
  const std::string longInner = "_INBOX.0A000001.ROUTED.1.lanB._INBOX." + std::string(110, 'b');
  const struct {
    const char* what;
    std::string field, destination, source, via;
    BorderInboxRewrite result;
    std::string want;  // with kRewritten
  } rows[] = {
      {"routed becomes border-routed", "_INBOX.0A000001.ROUTED.1.lanB._INBOX.b1.7", "A", "B", "",
       BorderInboxRewrite::kRewritten, "_INBOX.1.BROUTED.1.B.ROUTED.1.lanB._INBOX.b1.7"},
      {"behind the BR that takes the source's inboxes", "_INBOX.0A000001.ROUTED.1.lanB._INBOX.b1.7",
       "A", "B", "br:x.y", BorderInboxRewrite::kRewritten,
       "_INBOX.1.ROUTED.2.br:x.y._INBOX.1.BROUTED.1.B.ROUTED.1.lanB._INBOX.b1.7"},
      {"a source zone of two elements", "_INBOX.0A000001.ROUTED.1.lanB._INBOX.b1.7", "A", "zb.x",
       "", BorderInboxRewrite::kRewritten, "_INBOX.1.BROUTED.2.zb.x.ROUTED.1.lanB._INBOX.b1.7"},
      {"a routed form under a session element", "_INBOX.0A000001.U1F90.ROUTED.1.lanB._INBOX.b.1",
       "A", "B", "", BorderInboxRewrite::kRewritten,
       "_INBOX.1.BROUTED.1.B.ROUTED.1.lanB._INBOX.b.1"},
      {"a routed form with count 0", "_INBOX.0A.ROUTED.0._INBOX.b.1", "A", "B", "",
       BorderInboxRewrite::kRewritten, "_INBOX.1.BROUTED.1.B.ROUTED.0._INBOX.b.1"},
      {"back in its own zone the form goes", "_INBOX.1.BROUTED.1.A.ROUTED.1.lanA._INBOX.a.1", "A",
       "B", "", BorderInboxRewrite::kRewritten, "_INBOX.1.ROUTED.1.lanA._INBOX.a.1"},
      {"through a third zone the form stays", "_INBOX.1.BROUTED.1.A.ROUTED.1.lanA._INBOX.a.1", "C",
       "B", "br:q", BorderInboxRewrite::kRewritten,
       "_INBOX.1.BROUTED.1.A.ROUTED.1.lanA._INBOX.a.1"},
      {"a border-routed inbox routed to a BR keeps its zone",
       "_INBOX.0A.ROUTED.1.br:y._INBOX.1.BROUTED.1.A.ROUTED.1.lanA._INBOX.a.1", "C", "B", "br:z",
       BorderInboxRewrite::kRewritten,
       "_INBOX.1.ROUTED.1.br:z._INBOX.1.BROUTED.1.A.ROUTED.1.lanA._INBOX.a.1"},
      {"a plain inbox", "_INBOX.0A000001.7", "A", "B", "", BorderInboxRewrite::kInvalid, ""},
      {"no inbox at all", "_DIRECT.0A000001.7", "A", "B", "", BorderInboxRewrite::kInvalid, ""},
      {"count 0 of a border-routed form", "_INBOX.x.BROUTED.0.A.y", "A", "B", "",
       BorderInboxRewrite::kInvalid, ""},
      {"a count that is no number", "_INBOX.x.BROUTED.x.", "A", "B", "",
       BorderInboxRewrite::kInvalid, ""},
      {"a count past 2^31", "_INBOX.x.BROUTED.99999999999.A.y", "A", "B", "",
       BorderInboxRewrite::kInvalid, ""},
      {"more elements named than there are", "_INBOX.x.BROUTED.3.A.y", "A", "B", "",
       BorderInboxRewrite::kInvalid, ""},
      {"nothing after the zone", "_INBOX.x.BROUTED.1.A", "A", "B", "", BorderInboxRewrite::kInvalid,
       ""},
      {"a routed form naming more elements than there are", "_INBOX.x.ROUTED.4.lan.y", "A", "B", "",
       BorderInboxRewrite::kInvalid, ""},
      {"a zone of 120 characters passes 254", longInner, "A", zone120, "",
       BorderInboxRewrite::kTooLong, ""},
  };
  for (const auto& r : rows) {
    // The checks below are shared by the whole table, so a failure needs the row's text to tell
    // which case it was.
    SCOPED_TRACE(r.what);
    // The function takes no buffer length, so the array must have the full agreed size. It is made
    // anew for each row, so a text left by an earlier row cannot pass for this one's.
    char out[kRoutedSubjectBuffer] = "";
    EXPECT_EQ(borderRewriteInbox(r.field, r.destination, r.source, r.via, out), r.result);
    // With the other results `want` is just a filler, and the buffer's content is not part of what
    // the row checks.
    if (r.result == BorderInboxRewrite::kRewritten) {
      EXPECT_EQ(std::string(out), r.want);
      EXPECT_LE(std::string(out).size(), kMaxRoutedSubject);
    }
  }
  // Just within the limit is made.
  const std::string source(254 - std::string("_INBOX.1.BROUTED.1..ROUTED.1.l._INBOX.b").size(),
                           's');
  // The fixed parts come to 39 characters, the two adjacent dots marking where the zone goes, so
  // the zone gets 215 and the result is exactly 254.
  char out[kRoutedSubjectBuffer];
  // ASSERT, because `out` has no initial value here: after a failed rewrite the size check would
  // read indeterminate bytes.
  ASSERT_EQ(borderRewriteInbox("_INBOX.0A.ROUTED.1.l._INBOX.b", "A", source, "", out),
            BorderInboxRewrite::kRewritten);
  EXPECT_EQ(std::string(out).size(), kMaxRoutedSubject);
}

// Stripping depends on the zone asked about, while borderInboxZone looks at the subject alone.
// With count 2, "a.b" is taken as one zone name and "ROUTED.1.l.x" stays behind "_INBOX.1.".
TEST(BorderInboxes, OwnFormAndZoneOfASubject) {
  const struct {
    const char* what;
    std::string subject, zone;
    bool stripped;
    std::string want, zoneOf;
  } rows[] = {
      {"own zone", "_INBOX.1.BROUTED.1.A.ROUTED.1.lan.x.y", "A", true, "_INBOX.1.ROUTED.1.lan.x.y",
       "A"},
      {"own zone of two elements", "_INBOX.1.BROUTED.2.a.b.ROUTED.1.l.x", "a.b", true,
       "_INBOX.1.ROUTED.1.l.x", "a.b"},
      {"another zone", "_INBOX.1.BROUTED.1.A.ROUTED.1.lan.x.y", "B", false, "", "A"},
      {"nothing after the zone", "_INBOX.1.BROUTED.1.A", "A", false, "", ""},
      {"a routed inbox", "_INBOX.1.ROUTED.1.A.x", "A", false, "", ""},
      {"data", "east.prices.ibm", "A", false, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    char out[kRoutedSubjectBuffer] = "";
    EXPECT_EQ(stripOwnBorderForm(r.subject, r.zone, out), r.stripped);
    if (r.stripped) {
      EXPECT_EQ(std::string(out), r.want);
    }
    // Checked outside the condition, since a subject that is not stripped can still name a zone:
    // the row asking for B yields A. With nothing after the name the answer is empty, although "A"
    // stands there.
    EXPECT_EQ(std::string(borderInboxZone(r.subject)), r.zoneOf);
  }
}

}  // namespace
