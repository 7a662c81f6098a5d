// Routed inboxes: how a reply subject names the local network it must go
// back to once a message has crossed routers.
//
// A reply subject "_INBOX.<daemon>.<rest>" (or "_DIRECT....") of a message
// published into local network N becomes
//   "_INBOX.<N's inbox part>.ROUTED.<n>.<origin network name>.<subject>"
// where <n> counts the elements of the origin's name. The inbox part is
// the hexadecimal daemon address, under -reuse-port followed by a
// "U<port>" element, so "ROUTED" stands third or fourth. Routers take
// such a subject back to the origin by its name and un-route it there.
//
// Everything here works on texts and writes into a caller's buffer of
// kRoutedSubjectBuffer bytes: nothing is allocated per message.
#pragma once

#include <stddef.h>

#include <string_view>

// The longest subject a rewrite may make; a longer one is left as it was.
constexpr size_t kMaxRoutedSubject = 254;
constexpr size_t kRoutedSubjectBuffer = kMaxRoutedSubject + 1;

// The decimal number that makes up the whole text, else -1 (empty, a
// character that is no digit, or above 2^31-1).
long long parseCount(std::string_view text);
// The decimal number at the start of the text that is followed by ".",
// else -1.
long long parseCountBeforeDot(std::string_view text);
// The number of "."-separated elements of a name (0 for an empty one).
size_t countElements(std::string_view name);

// A routed inbox taken apart (views into the subject).
struct RoutedInbox {
  std::string_view head;         // "_INBOX.<daemon>[.U<port>]", before ".ROUTED."
  std::string_view tail;         // "ROUTED.<n>.<name>.<subject>"
  std::string_view destination;  // the <n> elements of the name
  std::string_view subject;      // the unrouted subject that follows
};

enum class RoutedForm {
  kNotRouted,  // no "ROUTED" element in third (or, after "U...", fourth) place
  kRouted,
  kBad,  // routed, but the count is no number, 0, or names more elements than there are
};

RoutedForm parseRoutedInbox(std::string_view subject, RoutedInbox* out);

// What a rewrite did; with kRewritten the new subject is in the buffer
// (NUL-terminated).
enum class InboxRewrite { kUnchanged, kRewritten, kBad };

// The local network a message is published into.
struct InboxTarget {
  std::string_view name;       // N's local network name
  std::string_view inboxPart;  // N's inbox daemon part ("<hex>" or "<hex>.U<port>")
  // The daemon address (hexadecimal) of the peer router on N through which
  // the local-network table reaches a destination, or empty when the way
  // is not through a peer on N. May be NULL.
  std::string_view (*peerFor)(const void* context, std::string_view destination) = nullptr;
  const void* context = nullptr;
};

// A reply field ("return", "cmret", "cmlsub") of a message published into
// N, whose origin local network is `origin` (the part of src after "/"):
// routed toward N -> the unrouted subject; routed elsewhere -> the daemon
// part replaced by N's (or the peer's); unrouted "_INBOX."/"_DIRECT." ->
// the routed form when it fits in kMaxRoutedSubject characters; anything
// else unchanged. kBad for a routed subject with a bad count.
InboxRewrite routeReplySubject(const InboxTarget& target, std::string_view origin,
                               std::string_view subject, char* out);

// A subject field ("sub", "cmssub") of a message published into N: a
// routed inbox toward N becomes the unrouted subject; anything else stays.
InboxRewrite unrouteSubject(std::string_view networkName, std::string_view subject, char* out);
