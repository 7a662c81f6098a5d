// The subscription list, 37 lines a page. Where a listing stopped is kept
// as a copy of the last subject shown and the running count, never as a
// pointer into a subscription list: the client or network may be gone by
// the next request, and the listing then goes on at the next subject in
// list order.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_page_text.h"
#include "qmd/admin/admin_status_pages.h"
#include "qmd/process/options.h"

namespace {

constexpr size_t kLinesPerPage = 37;
// Listings whose position is kept; more start the table again.
constexpr size_t kKeptPositions = 64;

struct Position {
  bool started = false;  // false: from the beginning
  int list = 0;
  std::string subject;
  zoxqm_u32 count = 0;  // numbered lines shown so far
};
// Only the page thread touches it.
std::map<std::string, Position> gPositions;

bool after(const AdminSubscriptionLine& line, const Position& at) {
  return !at.started || line.list > at.list || (line.list == at.list && line.subject > at.subject);
}

// "port", "port:clientid" or "port:clientid:address".
bool parseArguments(const std::string& args, AdminSubscriptionQuery* q) {
  std::string_view head, rest, id, address;
  const bool withClient = adminSplitArgument(args, &head, &rest);
  if (!adminParsePort(head, &q->port)) return false;
  if (!withClient) return true;
  const bool withAddress = adminSplitArgument(rest, &id, &address);
  if (!adminParseClientId(id, &q->clientId)) return false;
  return !withAddress || adminParseAddress(address, &q->address);
}

constexpr char kForm[] =
    "<form action=\"/subs?$ARGS\" method=\"post\" name=\"subs\" id=\"subs-form\">\n"
    "<p id=\"note\">$NOTE</p>\n"
    "<p id=\"selection\">$SELECTION</p>\n"
    "<div id=\"subs\">\n$LINES</div>\n"
    "<input type=\"submit\" name=\"type\" value=\"Next\" id=\"next\">\n"
    "</form>\n";

std::string replaced(std::string text, const char* name, const std::string& value) {
  const size_t at = text.find(name);
  if (at != std::string::npos) text.replace(at, strlen(name), value);
  return text;
}

}  // namespace

std::string adminSubjectLine(const std::string& subject, zoxqm_u32 number, bool bold) {
  std::string line(20, ' ');
  if (number != 0) {
    line += std::to_string(number) + ".";
    const int pad = number < 10 ? 5 : number < 100 ? 3 : 1;
    for (int i = 0; i < pad; ++i) line += "&nbsp;";
  }
  line += adminEscape(subject) + "<br>\n";
  return bold ? "<b>" + line + "</b>" : line;
}

void onSubsPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "subs", AdminPageKind::kStatus) != 0) return;
  const std::string args = adminSessionArgs(request);
  AdminSubscriptionQuery q;
  if (!parseArguments(args, &q)) {
    sendAdminNotFound(request);
    return;
  }
  q.clientOnly = gDaemonOptions.managed && q.clientId != 0;
  // Only exactly "Next" goes on where the last page of this listing ended.
  const char* type = adminPostField(request, "type");
  const bool next = type != nullptr && strcmp(type, "Next") == 0;
  if (gPositions.size() >= kKeptPositions && gPositions.count(args) == 0) gPositions.clear();
  Position& at = gPositions[args];
  if (!next) at = Position{};
  q.after = at.started;
  q.afterList = at.list;
  q.afterSubject = at.subject;
  q.limit = kLinesPerPage;
  AdminSubscriptionListing listing;
  if (adminReads().subscriptions == nullptr || !adminReads().subscriptions(q, &listing)) {
    sendAdminNotFound(request);
    return;
  }
  const std::string p = std::to_string(q.port);
  std::string note, selection;
  const std::string session = adminEscape(listing.clientSession, true, true);
  const std::string described = listing.clientDescription.empty()
                                    ? std::string()
                                    : " (" + adminEscape(listing.clientDescription) + ")";
  if (q.clientOnly) {
    note = "<b>All</b> subcriptions are for client " + session + described + ".";
    selection = "[client " +
                (listing.clientDescription.empty() ? std::string("<i>no description</i>")
                                                   : adminEscape(listing.clientDescription)) +
                "]";
  } else {
    if (listing.clientKnown)
      note = "Subscriptions by client " + session + described + " in <b>bold</b>.";
    selection = listing.perAddress && q.address != 0
                    ? "[service " + p + " MC " + adminDotted(q.address) + "]"
                    : "[service " + p + "]";
  }

  const bool numberOwnOnly = listing.clientKnown && !q.clientOnly;
  std::string lines;
  size_t shown = 0;
  for (const AdminSubscriptionLine& line : listing.lines) {
    if (shown == kLinesPerPage) break;
    if (!after(line, at)) continue;
    zoxqm_u32 number = 0;
    if (!numberOwnOnly || line.own) number = ++at.count;
    lines += adminSubjectLine(line.subject, number, numberOwnOnly && line.own);
    at.started = true;
    at.list = line.list;
    at.subject = line.subject;
    ++shown;
  }
  if (shown == 0) lines = "No subscriptions.\n";  // the position stays past the end
  std::string body = kForm;
  body = replaced(body, "$ARGS", args);  // strictly parsed: digits, ':' and '.'
  body = replaced(body, "$NOTE", note);
  body = replaced(body, "$SELECTION", selection);
  body = replaced(body, "$LINES", lines);
  adminSendStatusPage(request, "Subscription List " + selection, body, false,
                      "out of memory displaying subject.");
}
