// ctest-labels: unit
// Routed inboxes: reply subjects rewritten into and out of the routed form
// as messages are published into a local network, with the "U<port>"
// element of -reuse-port daemons, one- and two-element network names, the
// length limit, and counts that do not hold.
#include "qmd/router/routed_inbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stands in for a local-network table with a single entry: destination is reached through the peer
// at address.
struct Peers {
  std::string destination, address;
};

// Matches the signature of InboxTarget::peerFor. The returned view points into the Peers object,
// which therefore has to outlive the rewrite.
std::string_view peerFor(const void* context, std::string_view destination) {
  const Peers* peers = static_cast<const Peers*>(context);
  // routeReplySubject calls the function even when the context is null, so null has to mean "no
  // peer" here.
  if (peers != nullptr && destination == peers->destination) return peers->address;
  return {};
}

// The result as a text: "=" unchanged, "!" bad, else the new subject.
std::string routeReply(std::string_view name, std::string_view part, std::string_view origin,
                       const std::string& subject, const Peers* peers = nullptr) {
  InboxTarget target;
  target.name = name;
  target.inboxPart = part;
  // Set even for rows without peers, so those rows also cover the fallback from an empty peer
  // address to inboxPart.
  target.peerFor = peerFor;
  target.context = peers;
  // Left uninitialised: its contents may be read only after kRewritten.
  char out[kRoutedSubjectBuffer];
  switch (routeReplySubject(target, origin, subject, out)) {
    case InboxRewrite::kUnchanged:
      return "=";
    case InboxRewrite::kBad:
      return "!";
    case InboxRewrite::kRewritten:
      break;
  }
  // Builds the string up to the NUL that the rewrite wrote, copying it out of the stack buffer
  // before that goes away.
  return out;
}

// Uses the same "=" and "!" notation as routeReply, but goes through the path that has no origin,
// inbox part or peer lookup.
std::string unroute(std::string_view name, const std::string& subject) {
  char out[kRoutedSubjectBuffer];
  switch (unrouteSubject(name, subject, out)) {
    case InboxRewrite::kUnchanged:
      return "=";
    case InboxRewrite::kBad:
      return "!";
    case InboxRewrite::kRewritten:
      break;
  }
  return out;
}

// The rows cover the three rewrites, the untouched subjects and the bad counts. For "count beyond
// the elements" the count 3 uses up "east", "_INBOX" and "1", which leaves no subject and gives
// "!". The eleven digits of "count too large" are already refused by the length check in
// parseCount.
TEST(RoutedInbox, ReplySubjectsPublishedIntoALocalNetwork) {
  // Only the row for far.net uses this. There 0A000105 replaces the old daemon part instead of N's
  // own 0A000301.
  const Peers viaPeer{"far.net", "0A000105"};
  struct Row {
    const char* what;
    const char* name;    // the network published into
    const char* part;    // its inbox part
    const char* origin;  // where the message entered
    const char* subject;
    const char* expected;
    // Null where no destination is reached through a peer.
    const Peers* peers;
  } rows[] = {
      {"unrouted becomes routed", "west.lan", "0A000201", "east", "_INBOX.0A000101.7.3",
       "_INBOX.0A000201.ROUTED.1.east._INBOX.0A000101.7.3", nullptr},
      {"two-element origin counts 2", "east", "0A000101", "west.lan", "_INBOX.0A000201.9",
       "_INBOX.0A000101.ROUTED.2.west.lan._INBOX.0A000201.9", nullptr},
      {"a direct subject is routed too", "west.lan", "0A000201", "east", "_DIRECT.0A000101.5",
       "_INBOX.0A000201.ROUTED.1.east._DIRECT.0A000101.5", nullptr},
      {"under -reuse-port the part holds U<port>", "west.lan", "0A000201.U1F90", "east",
       "_INBOX.0A000101.U1E00.4", "_INBOX.0A000201.U1F90.ROUTED.1.east._INBOX.0A000101.U1E00.4",
       nullptr},
      {"routed toward N is un-routed", "east", "0A000101", "west.lan",
       "_INBOX.0A000201.ROUTED.1.east._INBOX.0A000101.7.3", "_INBOX.0A000101.7.3", nullptr},
      {"routed toward a two-element N", "west.lan", "0A000201", "east",
       "_INBOX.0A000101.ROUTED.2.west.lan._INBOX.0A000201.9", "_INBOX.0A000201.9", nullptr},
      {"routed with U toward N", "east", "0A000101", "west.lan",
       "_INBOX.0A000201.U1F90.ROUTED.1.east._INBOX.0A000101.U1E00.4", "_INBOX.0A000101.U1E00.4",
       nullptr},
      {"a prefix of N's name is another network", "west.lan", "0A000201", "east",
       "_INBOX.0A000101.ROUTED.1.west._INBOX.0A000301.2",
       "_INBOX.0A000201.ROUTED.1.west._INBOX.0A000301.2", nullptr},
      {"routed elsewhere takes N's part", "mid", "0A000301", "west.lan",
       "_INBOX.0A000201.ROUTED.1.east._INBOX.0A000101.7",
       "_INBOX.0A000301.ROUTED.1.east._INBOX.0A000101.7", nullptr},
      {"routed elsewhere with U loses the old U", "mid", "0A000301", "west.lan",
       "_INBOX.0A000201.U1F90.ROUTED.1.east._INBOX.0A000101.7",
       "_INBOX.0A000301.ROUTED.1.east._INBOX.0A000101.7", nullptr},
      {"routed elsewhere through a peer on N", "mid", "0A000301", "west.lan",
       "_INBOX.0A000201.ROUTED.2.far.net._INBOX.0A000101.7",
       "_INBOX.0A000105.ROUTED.2.far.net._INBOX.0A000101.7", &viaPeer},
      {"no inbox stays", "west.lan", "0A000201", "east", "svc.time", "=", nullptr},
      {"an inbox-like word stays", "west.lan", "0A000201", "east", "_INBOXES.x", "=", nullptr},
      {"without an origin nothing is routed", "west.lan", "0A000201", "", "_INBOX.0A000101.7", "=",
       nullptr},
      {"count 0", "east", "0A000101", "west.lan", "_INBOX.0A000201.ROUTED.0.east._INBOX.1", "!",
       nullptr},
      {"count x", "east", "0A000101", "west.lan", "_INBOX.0A000201.ROUTED.x.east._INBOX.1", "!",
       nullptr},
      {"count 1x", "east", "0A000101", "west.lan", "_INBOX.0A000201.ROUTED.1x.east._INBOX.1", "!",
       nullptr},
      {"count too large", "east", "0A000101", "west.lan",
       "_INBOX.0A000201.ROUTED.99999999999.east._INBOX.1", "!", nullptr},
      {"count beyond the elements", "east", "0A000101", "west.lan",
       "_INBOX.0A000201.ROUTED.3.east._INBOX.1", "!", nullptr},
      {"no subject after the name", "east", "0A000101", "west.lan", "_INBOX.0A000201.ROUTED.1.east",
       "!", nullptr},
      {"nothing after ROUTED", "east", "0A000101", "west.lan", "_INBOX.0A000201.ROUTED", "!",
       nullptr},
  };
  for (const Row& r : rows)
    EXPECT_EQ(routeReply(r.name, r.part, r.origin, r.subject, r.peers), r.expected) << r.what;
}

TEST(RoutedInbox, TheRoutedFormMayHold254CharactersAndNoMore) {
  // "_INBOX.0A000201.ROUTED.1.east." is 30 characters.
  const std::string prefix = "_INBOX.0A000201.ROUTED.1.east.";
  // One below the limit, the limit itself and one above it, so that an off-by-one in either
  // direction fails.
  for (size_t length : {253u, 254u, 255u}) {
    // The 16 is the size of "_INBOX.0A000101.", so the routed form comes out at exactly length
    // characters. For 254 that means 254 - 30 - 16 = 208 letters, a reply of 224 characters, and
    // 224 + 30 = 254 once wrapped.
    const std::string reply = "_INBOX.0A000101." + std::string(length - prefix.size() - 16, 'a');
    const std::string routed = routeReply("west.lan", "0A000201", "east", reply);
    if (length <= kMaxRoutedSubject) {
      // An ASSERT, so a wrong size stops the test before the long strings are compared.
      ASSERT_EQ(routed.size(), length);
      EXPECT_EQ(routed, prefix + reply);
      // And back again, on the origin network.
      EXPECT_EQ(routeReply("east", "0A000101", "west.lan", routed), reply);
    } else {
      // At 255 compose refuses, which shows up as an unchanged subject and not as a bad one.
      EXPECT_EQ(routed, "=") << "a routed form beyond the limit is not made";
    }
  }
}

// The third row is where this differs from reply fields: a subject routed to "east" but published
// into "west.lan" stays as it is, whereas routeReplySubject would replace its daemon part. A bad
// count is still reported, even though nothing would be rewritten.
TEST(RoutedInbox, SubjectFieldsAreOnlyUnrouted) {
  struct Row {
    const char* name;
    const char* subject;
    const char* expected;
  } rows[] = {
      {"east", "_INBOX.0A000201.ROUTED.1.east._INBOX.0A000101.7", "_INBOX.0A000101.7"},
      {"west.lan", "_INBOX.0A000101.U1E00.ROUTED.2.west.lan._INBOX.9", "_INBOX.9"},
      {"west.lan", "_INBOX.0A000101.ROUTED.1.east._INBOX.0A000101.7", "="},
      {"east", "_INBOX.0A000101.7", "="},
      {"east", "east.prices.x", "="},
      {"east", "_INBOX.0A000201.ROUTED.x.east._INBOX.1", "!"},
  };
  for (const Row& r : rows) EXPECT_EQ(unroute(r.name, r.subject), r.expected) << r.subject;
}

// One table drives three functions, so each text shows how they differ. "12.a" is no count as a
// whole, gives 12 before the dot, and has 2 elements. ".5" has an empty text before its dot, hence
// -1, yet the empty element still counts, which makes 2. 2147483647 is the largest count accepted,
// and one more gives -1.
TEST(RoutedInbox, CountsAndElements) {
  struct Row {
    const char* text;
    // The expected results of parseCount and parseCountBeforeDot, in that order; -1 stands for a
    // refusal.
    long long count, beforeDot;
    size_t elements;
  } rows[] = {
      {"1", 1, -1, 1},           {"12.a", -1, 12, 2},          {"0", 0, -1, 1},
      {"", -1, -1, 0},           {"x.y.z", -1, -1, 3},         {"2147483647", 2147483647, -1, 1},
      {"2147483648", -1, -1, 1}, {"99999999999.x", -1, -1, 2}, {".5", -1, -1, 2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parseCount(r.text), r.count) << r.text;
    EXPECT_EQ(parseCountBeforeDot(r.text), r.beforeDot) << r.text;
    EXPECT_EQ(countElements(r.text), r.elements) << r.text;
  }
}

}  // namespace
