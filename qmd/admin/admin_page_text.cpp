/*
 * Turns request text and daemon values into the HTML of the status pages and sends the result. The
 * port, client id and address parsers write their output only on success, so a caller's earlier
 * value survives a refusal. Of the string builders only the escaping pair makes outside text fit
 * for HTML; rows, links and topics insert what they get as it stands. adminSendStatusPage ends the
 * path: it fills the general page, patches it and sends it, and that page is reached through
 * adminGeneralPage() rather than passed along, so the three steps must keep their order.
 */
#include "qmd/admin/admin_page_text.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include "libqm/platform/derror.h"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/http_encoding.h"
#include "zoxqm/msg.h"

std::string adminEscape(std::string_view text, bool nbsp, bool noneWhenEmpty) {
  std::string out;
  adminAppendEscaped(&out, std::string(text), nbsp, noneWhenEmpty);
  return out;
}

void adminAppendEscaped(std::string* out, const std::string& text, bool nbsp, bool noneWhenEmpty) {
  if (text.empty()) {
    if (noneWhenEmpty) out->append("<i>none</i>");
    return;
  }
  // The escaper reads up to a NUL: a text with one inside ends there.
  const int blanks = nbsp ? kHtmlBlankNbsp : kHtmlBlankEntity;
  // An offset and not a pointer, because the resize may move the buffer.
  const size_t at = out->size();
  // Measuring and writing must get the same `blanks` and flag, or the room made here would not
  // match what is written into it.
  out->resize(at + httpHtmlEscapedLength(text.c_str(), blanks, true));
  (void)httpHtmlEscapeInto(out->data() + at, text.c_str(), blanks, true);
}

bool isWebAddress(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://")
    rest = url.substr(7);
  else if (url.substr(0, 8) == "https://")
    rest = url.substr(8);
  else
    return false;
  size_t at = 0;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
  while (at < rest.size() &&
         (isalnum(static_cast<unsigned char>(rest[at])) || rest[at] == '.' || rest[at] == '-'))
    ++at;
  // `at` is the length of the host here, before any port is counted.
  if (at == 0 || at > 63) return false;
  if (at < rest.size() && rest[at] == ':') {
    const size_t from = ++at;
    while (at < rest.size() && isdigit(static_cast<unsigned char>(rest[at]))) ++at;
    zoxqm_u16 port = 0;
    if (!adminParsePort(rest.substr(from, at - from), &port)) return false;
  }
  if (at == rest.size()) return true;
  if (rest[at] != '/') return false;
  for (; at < rest.size(); ++at) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters by the `<= ' '`
    // test.
    const unsigned char c = static_cast<unsigned char>(rest[at]);
    if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
        c == '\\')
      return false;
  }
  return true;
}

namespace {

// The digit limit is what keeps `v` from overflowing, so it must stay below 20 digits. Leading
// zeros count towards it: "000080" is too long for a port.
bool parseDigits(std::string_view text, size_t maxDigits, zoxqm_u64* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  zoxqm_u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<zoxqm_u64>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool adminParsePort(std::string_view text, zoxqm_u16* port) {
  zoxqm_u64 v = 0;
  // Five digits reach 99999, hence the range check after the parse.
  if (!parseDigits(text, 5, &v) || v == 0 || v > 65535) return false;
  *port = static_cast<zoxqm_u16>(v);
  return true;
}

bool adminParseClientId(std::string_view text, zoxqm_u32* id) {
  zoxqm_u64 v = 0;
  // Ten digits reach 9999999999, beyond 32 bits; 4294967295 is the last id taken, and 0 is
  // allowed.
  if (!parseDigits(text, 10, &v) || v > 0xFFFFFFFFull) return false;
  *id = static_cast<zoxqm_u32>(v);
  return true;
}

bool adminParseAddress(std::string_view text, zoxqm_ipaddr32* address) {
  if (text.empty() || text.size() > 15) return false;
  const std::string copy(text);
  struct in_addr a {};
  // inet_pton stops at a NUL, so without the search a valid address followed by a NUL and more
  // text would pass.
  if (copy.find('\0') != std::string::npos || inet_pton(AF_INET, copy.c_str(), &a) != 1)
    return false;
  *address = a.s_addr;
  return true;
}

// "a:b:c" gives "a" and "b:c". The result tells "a:" (true, empty tail) from "a" (false). Both
// views point into the storage of `text` and live no longer than it.
bool adminSplitArgument(std::string_view text, std::string_view* head, std::string_view* tail) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *head = text;
    *tail = std::string_view();
    return false;
  }
  *head = text.substr(0, colon);
  *tail = text.substr(colon + 1);
  return true;
}

std::string adminSessionArgs(zoxqmMsg request) {
  const char* args = nullptr;
  if (zoxqmMsg_GetStringEx(request, "session-args", &args, 0) != ZOXQM_OK || args == nullptr)
    return std::string();
  return args;
}

const char* adminPostField(zoxqmMsg request, const char* name) {
  zoxqmMsg form = nullptr;
  const char* value = nullptr;
  if (zoxqmMsg_GetMsgEx(request, "post-data", &form, 0) != ZOXQM_OK || form == nullptr)
    return nullptr;
  return zoxqmMsg_GetStringEx(form, name, &value, 0) == ZOXQM_OK ? value : nullptr;
}

std::string adminLocalTime(zoxqm_i64 seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01".
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string adminDotted(zoxqm_ipaddr32 address) {
  // Preset so that the text is a valid string even if inet_ntop writes nothing.
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string adminRate(zoxqm_f64 rate) {
  char text[64];
  snprintf(text, sizeof text, "%.01f", rate);
  return text;
}

// `columns` has to be the column count of the table around it for the text to span the whole row.
std::string adminEmptyRow(int columns) {
  return "<tr><td colspan=\"" + std::to_string(columns) +
         "\" align=\"center\">No information available</td></tr>\n";
}

std::string adminLink(const std::string& url, const std::string& text) {
  return "<a href=\"" + url + "\">" + text + "</a>";
}

const AdminStatusReads& adminReads() {
  // Static, because a reference to it is returned; callers can test each reader for NULL without
  // first testing for the set.
  static const AdminStatusReads kNone{};
  const AdminStatusReads* reads = adminDaemonInfo().statusReads;
  return reads != nullptr ? *reads : kNone;
}

void adminSendStatusPage(zoxqmMsg request, const std::string& subtitle, const std::string& body,
                         bool refresh, const char* failure, int refreshSeconds) {
  zoxqm_status s = fillGeneralPage(subtitle.c_str(), body.c_str());
  // The head comes before the body, so the first $_REFRESH_$ is the head's
  // (and escaped outside text holds no '$').
  if (s == ZOXQM_OK && refresh)
    s = httpPageSubstitute(
        adminGeneralPage(), "$_REFRESH_$",
        (" content=\"" + std::to_string(refreshSeconds) + "\" http-equiv=\"refresh\"").c_str());
  if (s != ZOXQM_OK) {
    // Logged through "%s", so a '%' in `failure` is not read as a format.
    if (failure != nullptr) _zoxqm_derror("%s", failure);
    sendAdminNotFound(request);
    return;
  }
  sendAdminPage(request, adminGeneralPage());
}

std::string adminTopic(const std::string& topic, const std::string& detail) {
  return "<h3 id=\"topic\">" + topic + "</h3>\n" + detail;
}
