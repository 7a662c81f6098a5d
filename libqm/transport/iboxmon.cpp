// Inbox subjects: splitting an inbox name into its host, session and the
// reuse port of its daemon. Inbox names mostly come from outside (reply
// subjects of requests), so the host must be the eight hexadecimal digits
// this library writes and no token may be empty or a wildcard: a decoded
// session is later used to listen for that owner's advisories.

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "zoxqm/inbox.h"

namespace {

constexpr std::string_view kInboxToken = "_INBOX";
constexpr size_t kHostDigits = 8;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every token present and none of them a wildcard.
bool TokensSound(std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view token =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (token.empty() || token == "*" || token == ">") return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "U<hex port>" with a port of one to four digits; false otherwise.
bool ParseReusePort(std::string_view token, zoxqm_u16* port) {
  if (token.size() < 2 || token.size() > 5) return false;
  unsigned v = 0;
  for (char c : token.substr(1)) {
    if (!IsHex(c)) return false;
    v = v * 16 + static_cast<unsigned>(HexValue(c));
  }
  *port = static_cast<zoxqm_u16>(v);
  return true;
}

bool CopyOut(std::string_view text, char* buf, zoxqm_u32 limit) {
  if (buf == nullptr) return true;
  if (limit < text.size() + 1) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

extern "C" zoxqm_status zoxqmInbox_Decode(const char* inboxName, char* hostName,
                                          zoxqm_u32 hostNameLimit, char* sessionName,
                                          zoxqm_u32 sessionNameLimit,
                                          zoxqm_ipport16* reusePort) {
  if (inboxName == nullptr) return ZOXQM_INVALID_ARG;
  if (reusePort != nullptr) *reusePort = 0;
  const std::string_view name(inboxName);
  if (name.substr(0, kInboxToken.size() + 1) != "_INBOX." || !TokensSound(name))
    return ZOXQM_INVALID_SUBJECT;
  const std::string_view rest = name.substr(kInboxToken.size() + 1);
  const size_t hostEnd = rest.find('.');
  if (hostEnd != kHostDigits) return ZOXQM_INVALID_SUBJECT;
  const std::string_view host = rest.substr(0, hostEnd);
  for (char c : host)
    if (!IsHex(c)) return ZOXQM_INVALID_SUBJECT;
  const size_t lastDot = rest.rfind('.');
  if (lastDot == hostEnd) return ZOXQM_INVALID_SUBJECT;  // no session token
  const std::string_view session = rest.substr(0, lastDot);

  if (!CopyOut(host, hostName, hostNameLimit) ||
      !CopyOut(session, sessionName, sessionNameLimit))
    return ZOXQM_NO_MEMORY;
  if (reusePort == nullptr) return ZOXQM_OK;
  // The first session token; a session token always follows the host, and
  // the last token comes after it.
  const std::string_view afterHost =
      rest.substr(hostEnd + 1, rest.find('.', hostEnd + 1) - hostEnd - 1);
  zoxqm_u16 port = 0;
  if (afterHost.front() == 'U' && !ParseReusePort(afterHost, &port))
    return ZOXQM_INVALID_SUBJECT;
  *reusePort = htons(port);
  return ZOXQM_OK;
}
