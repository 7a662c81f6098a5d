// The parts of an administration page as the web server sent it: the
// subtitle of its title, the body of a general page, and the text of a
// "User Error" page with the page's markup taken out.
#pragma once

#include <string.h>

#include <string>
#include <utility>

namespace qmtest {

// The raw request a browser sends for a page of the administration: a GET
// without form, else a POST of the form (already URL-encoded).
inline std::string adminRequest(const std::string& page, const std::string& form,
                                const std::string& host = "127.0.0.1",
                                const std::string& moreHeaders = "") {
  if (form.empty())
    return "GET /" + page + " HTTP/1.0\r\nHost: " + host + "\r\n" + moreHeaders + "\r\n";
  return "POST /" + page + " HTTP/1.0\r\nHost: " + host + "\r\n" + moreHeaders +
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// What lies between `open` and the next `close` after it, or "<missing>".
inline std::string between(const std::string& text, const std::string& open,
                           const std::string& close, size_t from = 0) {
  const size_t at = text.find(open, from);
  if (at == std::string::npos) return "<missing>";
  const size_t end = text.find(close, at + open.size());
  if (end == std::string::npos) return "<missing>";
  return text.substr(at + open.size(), end - at - open.size());
}

// The subtitle: what follows the bracketed host in the page's title.
inline std::string adminPageSubtitle(const std::string& page) {
  const std::string title = between(page, "<title>", "</title>");
  const size_t at = title.find("] ");
  return at == std::string::npos ? "<missing>" : title.substr(at + 2);
}

// The body of a general page: what the page put under its heading.
inline std::string adminPageBody(const std::string& page) {
  const std::string open = "</span></h2>\n";
  const std::string close = "\n</td>\n</tr>\n</table>\n</body>";
  const size_t at = page.find(open);
  const size_t end = page.rfind(close);
  if (at == std::string::npos || end == std::string::npos || end < at) return "<missing>";
  return page.substr(at + open.size(), end - at - open.size());
}

// An escaped page text as plain text: blanks, entities, the line break and
// the bold of the error description undone.
inline std::string adminPlainText(std::string s) {
  const std::pair<const char*, const char*> kUndo[] = {
      {"<br>", ""},   {"<b>", ""},    {"</b>", ""},     {"&nbsp;", " "},
      {"&#32;", " "}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"},
      {"&gt;", ">"},  {"&#36;", "$"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kUndo) {
    const std::string f = from;
    for (size_t at = 0; (at = s.find(f, at)) != std::string::npos; at += strlen(to))
      s.replace(at, f.size(), to);
  }
  return s;
}

// A "User Error" page as "<status text>: <description>" in plain text.
inline std::string adminUserErrorText(const std::string& page) {
  return adminPlainText(between(page, "Configuration Error: ", "</h3>")) + ": " +
         adminPlainText(between(page, "<p id=\"description\">", "</p></td>"));
}

}  // namespace qmtest
