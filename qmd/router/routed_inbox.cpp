/*
 * Rewrites inbox subjects using views into the caller's text and a single bounded write into the
 * caller's buffer. parseRoutedInbox walks the dot-separated elements once, and both rewrites act
 * on its verdict. routeReplySubject can unwrap, swap the daemon part or wrap, while unrouteSubject
 * can only unwrap. A malformed routed subject comes back as kBad, but a result that would be too
 * long counts as kUnchanged. The output buffer must not overlap the subject, because the pieces
 * are joined with memcpy.
 */
#include "qmd/router/routed_inbox.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

constexpr std::string_view kInbox = "_INBOX.";
constexpr std::string_view kDirect = "_DIRECT.";
constexpr std::string_view kRouted = "ROUTED";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The element that starts at `at` (up to the next "." or the end), and
// where the one after it starts (npos after the last).
std::string_view elementAt(std::string_view text, size_t at, size_t* next) {
  const size_t dot = text.find('.', at);
  if (dot == std::string_view::npos) {
    *next = std::string_view::npos;
    return text.substr(at);
  }
  *next = dot + 1;
  return text.substr(at, dot - at);
}

// Writes the pieces into out when they fit in kMaxRoutedSubject.
bool compose(char* out, std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Checked before the first write, so a refusal leaves out untouched; the limit keeps one byte
  // free for the NUL.
  if (total > kMaxRoutedSubject) return false;
  char* at = out;
  for (std::string_view p : pieces) {
    memcpy(at, p.data(), p.size());
    at += p.size();
  }
  *at = '\0';
  return true;
}

}  // namespace

long long parseCount(std::string_view text) {
  // Ten digits at most keep the sum far inside long long, so the range check can wait until the
  // end.
  if (text.empty() || text.size() > 10) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value > 0x7FFFFFFFLL ? -1 : value;
}

long long parseCountBeforeDot(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return -1;
  return parseCount(text.substr(0, dot));
}

size_t countElements(std::string_view name) {
  if (name.empty()) return 0;
  size_t n = 1;
  for (char c : name)
    if (c == '.') ++n;
  return n;
}

RoutedForm parseRoutedInbox(std::string_view subject, RoutedInbox* out) {
  if (!startsWith(subject, kInbox)) return RoutedForm::kNotRouted;
  size_t next = kInbox.size();
  elementAt(subject, next, &next);  // the daemon part
  if (next == std::string_view::npos) return RoutedForm::kNotRouted;
  size_t routedAt = next;
  std::string_view third = elementAt(subject, routedAt, &next);
  if (third != kRouted) {
    // Only the leading "U" is tested; the rest of that element is not checked.
    if (third.empty() || third[0] != 'U' || next == std::string_view::npos)
      return RoutedForm::kNotRouted;
    routedAt = next;
    if (elementAt(subject, routedAt, &next) != kRouted) return RoutedForm::kNotRouted;
  }
  // "ROUTED" has been found in its place, so from here a defect means kBad, not kNotRouted.
  if (next == std::string_view::npos) return RoutedForm::kBad;
  const size_t countAt = next;
  const long long count = parseCount(elementAt(subject, countAt, &next));
  if (count < 1 || next == std::string_view::npos) return RoutedForm::kBad;
  // The name's elements, then at least one element of the subject.
  const size_t nameAt = next;
  // Each turn steps over one name element, and running out of text ends the loop early, however
  // large the count. With "ROUTED.1.east" next is npos after "east", so the check below the loop
  // reports kBad.
  for (long long i = 0; i < count; ++i) {
    if (next == std::string_view::npos) return RoutedForm::kBad;
    elementAt(subject, next, &next);
  }
  if (next == std::string_view::npos) return RoutedForm::kBad;
  // In "_INBOX.0A000201.ROUTED.1.east._INBOX.1" routedAt is 16, nameAt 25 and next 30: head is the
  // first 15 characters, destination is 30 - 1 - 25 = 4 characters ("east"), and subject is
  // "_INBOX.1".
  out->head = subject.substr(0, routedAt - 1);
  out->tail = subject.substr(routedAt);
  out->destination = subject.substr(nameAt, next - 1 - nameAt);
  out->subject = subject.substr(next);
  return RoutedForm::kRouted;
}

InboxRewrite routeReplySubject(const InboxTarget& target, std::string_view origin,
                               std::string_view subject, char* out) {
  RoutedInbox routed;
  switch (parseRoutedInbox(subject, &routed)) {
    case RoutedForm::kBad:
      return InboxRewrite::kBad;
    case RoutedForm::kRouted: {
      // The whole name is compared, so "west" does not match "west.lan".
      if (routed.destination == target.name)
        return compose(out, {routed.subject}) ? InboxRewrite::kRewritten : InboxRewrite::kUnchanged;
      std::string_view part = target.inboxPart;
      if (target.peerFor != nullptr) {
        const std::string_view peer = target.peerFor(target.context, routed.destination);
        if (!peer.empty()) part = peer;
      }
      // Building from tail drops the old head, including any "U" element, and keeps the
      // destination and inner subject intact.
      return compose(out, {kInbox, part, ".", routed.tail}) ? InboxRewrite::kRewritten
                                                            : InboxRewrite::kUnchanged;
    }
    case RoutedForm::kNotRouted:
      break;
  }
  if (!startsWith(subject, kInbox) && !startsWith(subject, kDirect))
    return InboxRewrite::kUnchanged;
  // Without an origin name there would be nothing to route the reply back to.
  if (origin.empty()) return InboxRewrite::kUnchanged;
  char count[24];
  const int n = snprintf(count, sizeof count, "%zu", countElements(origin));
  return compose(out, {kInbox, target.inboxPart, ".ROUTED.", std::string_view(count, n), ".",
                       origin, ".", subject})
             ? InboxRewrite::kRewritten
             : InboxRewrite::kUnchanged;
}

InboxRewrite unrouteSubject(std::string_view networkName, std::string_view subject, char* out) {
  RoutedInbox routed;
  switch (parseRoutedInbox(subject, &routed)) {
    case RoutedForm::kBad:
      return InboxRewrite::kBad;
    case RoutedForm::kNotRouted:
      return InboxRewrite::kUnchanged;
    case RoutedForm::kRouted:
      break;
  }
  if (routed.destination != networkName) return InboxRewrite::kUnchanged;
  return compose(out, {routed.subject}) ? InboxRewrite::kRewritten : InboxRewrite::kUnchanged;
}
