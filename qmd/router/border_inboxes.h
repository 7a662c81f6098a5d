// Reply inboxes across zone borders. Inside a zone a reply subject is
// routed ("_INBOX.<x>.ROUTED.<n>.<local network>.<inbox>", routed_inbox.h);
// when data crosses into another zone the border router wraps it in the
// border-routed form
//   "_INBOX.1.BROUTED.<n>.<zone>.<rest of the first inbox from its third
//   element>"
// which names the zone the reply must go back to. In the zone the copy
// enters it may be prefixed by the routed form of the border router that
// takes that zone's inboxes there ("_INBOX.1.ROUTED.<k>.<its internal
// interface>."), and on the way back into its own zone the form is removed.
//
// Texts only: the results are written into a caller's buffer of
// kRoutedSubjectBuffer bytes, and nothing here allocates.
#pragma once

#include <string_view>

#include "qmd/router/routed_inbox.h"

enum class BorderInboxRewrite {
  kUnchanged,  // nothing to do (the text is already what it should be)
  kRewritten,  // the new text is in the buffer
  kInvalid,    // neither routed nor border-routed: left as it is, with a line
  kTooLong,    // the result would pass kMaxRoutedSubject: left as it is, with a line
};

// A reply field ("return", "cmret", "cmlsub") of data that leaves zone
// `source` for zone `destination`. `unicastVia` is the internal interface
// name of the BR of `destination` through which local unicasts to `source`
// leave, or empty when this router takes them itself.
BorderInboxRewrite borderRewriteInbox(std::string_view field, std::string_view destination,
                                      std::string_view source, std::string_view unicastVia,
                                      char* out);

// A subject field ("sub", "cmssub") of data entering `zone`: a
// border-routed inbox of that zone loses the form ("_INBOX.1." and what
// follows the zone name); anything else stays (false).
bool stripOwnBorderForm(std::string_view subject, std::string_view zone, char* out);

// The zone a border-routed inbox names (empty when `subject` is not one,
// or its count is not a number from 1 that leaves at least one element
// after the name).
std::string_view borderInboxZone(std::string_view subject);
