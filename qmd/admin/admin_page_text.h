// Pieces the status pages share: strict parsing of their arguments, the
// escaping of outside text, the check that makes an announced address a
// link, and the common rows and time texts.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "qmd/admin/admin_status_reads.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

// Outside text escaped for a page ('"', '\'', '$' included), blanks as
// "&nbsp;" (nbsp) or "&#32;"; an empty text shows "<i>none</i>" when
// `noneWhenEmpty`.
std::string adminEscape(std::string_view text, bool nbsp = true, bool noneWhenEmpty = false);
// The same, appended to `out` in place (long lists build their rows with
// no temporary per value). The text ends at its first NUL.
void adminAppendEscaped(std::string* out, const std::string& text, bool nbsp = true,
                        bool noneWhenEmpty = false);

// An address a client, host or manager announced may become a link only
// when it is "http://" or "https://", a host of [A-Za-z0-9.-]{1,63}, an
// optional ":port" and a path without blanks, quotes, '<' or '>'.
bool isWebAddress(std::string_view url);

// The arguments of the status pages, parsed strictly: decimal digits only,
// no sign, blank or trailing text. Ports 1..65535; client ids at most 10
// digits and below 2^32; addresses as inet_pton takes them (network order).
bool adminParsePort(std::string_view text, zoxqm_u16* port);
bool adminParseClientId(std::string_view text, zoxqm_u32* id);
bool adminParseAddress(std::string_view text, zoxqm_ipaddr32* address);
// Splits at the first ':' (no ':': all in head, tail empty, false).
bool adminSplitArgument(std::string_view text, std::string_view* head, std::string_view* tail);

// The request's "session-args" ("" without).
std::string adminSessionArgs(zoxqmMsg request);
// A field of the request's "post-data", NULL without.
const char* adminPostField(zoxqmMsg request, const char* name);

// Local time "%04d-%02d-%02d %02d:%02d:%02d".
std::string adminLocalTime(zoxqm_i64 seconds);
// Dotted address of a network-order address.
std::string adminDotted(zoxqm_ipaddr32 address);
// "%.01f".
std::string adminRate(zoxqm_f64 rate);
// "<tr><td colspan="N">No information available</td></tr>".
std::string adminEmptyRow(int columns);
// "<a href="URL">TEXT</a>" of a value that already is safe (numbers and
// page names); URL and TEXT are not escaped again.
std::string adminLink(const std::string& url, const std::string& text);

// The build's readers (all NULL when the build installed none).
const AdminStatusReads& adminReads();
// Renders `body` into the general page under `subtitle` and sends it; a
// refreshing page reloads itself every `refreshSeconds`. Without memory:
// `failure` is logged (when given) and Not Found goes back.
void adminSendStatusPage(zoxqmMsg request, const std::string& subtitle, const std::string& body,
                         bool refresh = false, const char* failure = nullptr,
                         int refreshSeconds = 10);
// A topic frame: the heading over the block.
std::string adminTopic(const std::string& topic, const std::string& detail);
