// Fuzz target of the inbox decoder, which reads reply subjects from other
// programs: the first two bytes are the host and session buffer sizes, the
// rest the name. Whatever is accepted must be what the decoder promises:
// an eight-digit hexadecimal host, a session of whole sound tokens that
// begins with the host, both within their buffers, and a reuse port only
// from a "U" token.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zoxqm/inbox.h"

namespace {

bool SoundTokens(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string token =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (token.empty() || token == "*" || token == ">") return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const zoxqm_u32 hostLimit = data[0] % 40, sessionLimit = data[1];
  const std::string name(reinterpret_cast<const char*>(data + 2), size - 2);
  if (name.find('\0') != std::string::npos) return 0;
  // Buffers exactly as large as promised, so a sanitizer sees any overrun.
  std::vector<char> host(hostLimit), session(sessionLimit);
  zoxqm_ipport16 port = 0xFFFF;
  const zoxqm_status s =
      zoxqmInbox_Decode(name.c_str(), hostLimit ? host.data() : nullptr, hostLimit,
                        sessionLimit ? session.data() : nullptr, sessionLimit, &port);
  if (s != ZOXQM_OK) {
    if (s != ZOXQM_INVALID_SUBJECT && s != ZOXQM_NO_MEMORY) abort();
    return 0;
  }
  if (name.compare(0, 7, "_INBOX.") != 0 || !SoundTokens(name)) abort();
  const std::string rest = name.substr(7);
  const std::string wantHost = rest.substr(0, rest.find('.'));
  if (wantHost.size() != 8) abort();
  for (char c : wantHost)
    if (!isxdigit(static_cast<unsigned char>(c))) abort();
  if (hostLimit != 0 && wantHost != host.data()) abort();
  if (sessionLimit != 0) {
    const std::string got = session.data();
    if (got.compare(0, 9, wantHost + ".") != 0 || got.size() <= 9) abort();
    if (rest.compare(0, got.size() + 1, got + ".") != 0) abort();
    if (rest.find('.', got.size() + 1) != std::string::npos) abort();  // one last token
  }
  const size_t tokenStart = wantHost.size() + 1;
  const bool reuse = rest[tokenStart] == 'U';
  if (!reuse && port != 0) abort();
  return 0;
}
