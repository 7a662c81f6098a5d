#include "qmd/router/border_inboxes.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

constexpr std::string_view kInbox = "_INBOX.";
constexpr std::string_view kOneInbox = "_INBOX.1.";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The text after its first `n` elements, or false when it has no more
// than `n` (the rest would be empty).
bool skipElements(std::string_view text, size_t n, std::string_view* rest) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) return false;
    at = dot + 1;
  }
  if (at >= text.size()) return false;
  *rest = text.substr(at);
  return true;
}

// "<n>.<n elements>.<rest>" after a form's keyword: the name and the rest.
// n must be a number of at least `least`.
bool countedName(std::string_view text, long long least, std::string_view* name,
                 std::string_view* rest) {
  const long long n = parseCountBeforeDot(text);
  if (n < least) return false;
  std::string_view after;
  if (!skipElements(text, 1, &after)) return false;
  if (n == 0) {
    *name = {};
    *rest = after;
    return true;
  }
  if (!skipElements(after, static_cast<size_t>(n), rest)) return false;
  *name = after.substr(0, after.size() - rest->size() - 1);
  return true;
}

// The text from the third element of an inbox on, the session element
// ("U<port>") of a routed form counted with the host part.
bool formOf(std::string_view inbox, std::string_view* r) {
  if (!startsWith(inbox, kInbox) || !skipElements(inbox, 2, r)) return false;
  std::string_view after;
  if (!r->empty() && (*r)[0] == 'U' && skipElements(*r, 1, &after) && startsWith(after, "ROUTED."))
    *r = after;
  return true;
}

BorderInboxRewrite compose(char* out, std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total > kMaxRoutedSubject) return BorderInboxRewrite::kTooLong;
  char* at = out;
  for (std::string_view p : pieces) {
    memcpy(at, p.data(), p.size());
    at += p.size();
  }
  *at = '\0';
  return BorderInboxRewrite::kRewritten;
}

}  // namespace

std::string_view borderInboxZone(std::string_view subject) {
  std::string_view r, zone, rest;
  if (!formOf(subject, &r) || !startsWith(r, "BROUTED.")) return {};
  if (!countedName(r.substr(8), 1, &zone, &rest)) return {};
  return zone;
}

BorderInboxRewrite borderRewriteInbox(std::string_view field, std::string_view destination,
                                      std::string_view source, std::string_view unicastVia,
                                      char* out) {
  std::string_view r, name, rest;
  if (!formOf(field, &r)) return BorderInboxRewrite::kInvalid;
  if (startsWith(r, "BROUTED.")) {
    if (!countedName(r.substr(8), 1, &name, &rest)) return BorderInboxRewrite::kInvalid;
    // Back in its own zone the form goes; elsewhere it stays.
    return name == destination ? compose(out, {kOneInbox, rest}) : compose(out, {kOneInbox, r});
  }
  if (!startsWith(r, "ROUTED.") || !countedName(r.substr(7), 0, &name, &rest))
    return BorderInboxRewrite::kInvalid;
  char viaCount[24] = "", sourceCount[24];
  int viaDigits = 0;
  if (!unicastVia.empty())
    viaDigits = snprintf(viaCount, sizeof viaCount, "%zu", countElements(unicastVia));
  const std::string_view prefixHead = unicastVia.empty() ? "" : "_INBOX.1.ROUTED.";
  const std::string_view viaDot = unicastVia.empty() ? "" : ".";
  const std::string_view count(viaCount, static_cast<size_t>(viaDigits));
  // The inner inbox is border-routed already: it keeps its own zone.
  std::string_view inner;
  if (formOf(rest, &inner) && startsWith(inner, "BROUTED."))
    return compose(out, {prefixHead, count, viaDot, unicastVia, viaDot, kOneInbox, inner});
  const int sourceDigits = snprintf(sourceCount, sizeof sourceCount, "%zu", countElements(source));
  return compose(
      out, {prefixHead, count, viaDot, unicastVia, viaDot, kOneInbox, "BROUTED.",
            std::string_view(sourceCount, static_cast<size_t>(sourceDigits)), ".", source, ".", r});
}

bool stripOwnBorderForm(std::string_view subject, std::string_view zone, char* out) {
  std::string_view r, name, rest;
  if (!formOf(subject, &r) || !startsWith(r, "BROUTED.") ||
      !countedName(r.substr(8), 1, &name, &rest) || name != zone)
    return false;
  return compose(out, {kOneInbox, rest}) == BorderInboxRewrite::kRewritten;
}
