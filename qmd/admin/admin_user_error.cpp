// The "User Error" page.
#include "qmd/admin/admin_user_error.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qmd/admin/admin_layout.h"
#include "qmd/admin/http_encoding.h"

namespace {

// The length of the character entity ("&name;" or "&#digits;") at `p`, or 0.
size_t entityLength(const char* p) {
  if (*p != '&') return 0;
  // Stops at the NUL, so a lone '&' near the end of the text is never read past. The ';' may be at
  // most at p[11], so the longest entity accepted is 12 bytes.
  for (size_t n = 1; n < 12 && p[n] != '\0'; ++n) {
    if (p[n] == ';') return n > 1 ? n + 1 : 0;
    const char c = p[n];
    const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c == '#' && n == 1);
    if (!name) return 0;
  }
  return 0;
}

}  // namespace

void formatErrorDescription(const char* text, char out[kAdminErrorDescriptionSize]) {
  static const char kApos[] = "&#39;";
  // At the top of the loop w stays below the buffer size, which keeps a byte for the NUL.
  size_t w = 0;
  bool sentenceEnded = false;
  bool bold = false;
  auto put = [&](const char* s) {
    const size_t n = strlen(s);
    memcpy(out + w, s, n);
    w += n;
  };
  // For example, "user 'bob' gone. Retry." becomes "user '<b>bob'</b> gone.<br> Retry."; the
  // second '.' is copied plainly.
  for (const char* p = text != nullptr ? text : ""; *p != '\0';) {
    // The longest piece written without its own check is ".<br>", 5 bytes plus the NUL, so 7 free
    // bytes cover it.
    if (kAdminErrorDescriptionSize - w < 7) break;
    // Tested before entityLength, which would also accept "&#39;" and copy it without switching
    // bold.
    const bool escapedApos = strncmp(p, kApos, sizeof kApos - 1) == 0;
    if (*p == '\'' || escapedApos) {
      // The entity and its tag together may not fit where one byte did.
      const size_t need = (escapedApos ? sizeof kApos - 1 : 1) + (bold ? 4 : 3) + 1;
      // "&#39;" with "</b>" needs 5 + 4 + 1 = 10 bytes, more than the loop's check promises.
      if (kAdminErrorDescriptionSize - w < need) break;
      put(escapedApos ? kApos : "'");
      put(bold ? "</b>" : "<b>");
      bold = !bold;
      p += escapedApos ? sizeof kApos - 1 : 1;
    } else if (const size_t entity = entityLength(p); entity != 0) {
      // The text is escaped already: an entity is copied whole or not at
      // all, so the cut never leaves "&nbs" on the page.
      if (kAdminErrorDescriptionSize - w < entity + 1) break;
      memcpy(out + w, p, entity);
      w += entity;
      p += entity;
    } else if (*p == '.' && !sentenceEnded) {
      put(".<br>");
      sentenceEnded = true;
      ++p;
    } else {
      out[w++] = *p++;
    }
  }
  out[w] = '\0';
}

zoxqm_status sendAdminTextError(zoxqmMsg request, const char* statusText, const char* description) {
  char* status = httpHtmlEscapeForPage(statusText != nullptr ? statusText : "", kHtmlBlankNbsp);
  const bool hasText = description != nullptr && strlen(description) > 1;
  char* text = hasText ? httpHtmlEscapeForPage(description, kHtmlBlankNbsp) : nullptr;
  // Stays the result unless a page is sent, so a failed escape or render reports it.
  zoxqm_status s = ZOXQM_NO_MEMORY;
  // A null text is a failure only if there was a description to escape; otherwise
  // formatErrorDescription turns it into an empty string.
  if (status != nullptr && (text != nullptr || !hasText)) {
    char formatted[kAdminErrorDescriptionSize];
    formatErrorDescription(text, formatted);
    const std::string body =
        "<table width=\"100%\" border=\"1\" cellpadding=\"6\"><tr><td bgcolor=\"#ffd0d0\">"
        "<h3 style=\"color:#a00000\">Configuration Error: " +
        std::string(status) + "</h3>\n<p id=\"description\">" + formatted +
        "</p></td></tr></table>";
    HttpPage* page = renderAdminErrorPage("User Error", body.c_str());
    if (page != nullptr) {
      sendAdminPage(request, page);
      s = ZOXQM_OK;
    }
  }
  free(status);
  free(text);
  return s;
}

void sendAdminStatusError(zoxqmMsg request, zoxqm_status status, const char* description) {
  // Each step runs only when the one before it failed; the second passes no description, so only
  // its status text is escaped.
  if (sendAdminTextError(request, zoxqmStatus_GetText(status), description) != ZOXQM_OK &&
      sendAdminTextError(request, zoxqmStatus_GetText(ZOXQM_NO_MEMORY), "") != ZOXQM_OK)
    sendAdminServerError(request);
}
