// The administration's pages fetched with curl as a user would, and the
// cells of the General Information page read by their ids.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace qmtest {

struct FetchedPage {
  std::string headers;
  std::string body;
  bool ok = false;
};

// Any URL, with more curl arguments.
inline FetchedPage fetchUrl(const std::string& url, const std::vector<std::string>& more = {}) {
  SharedTestDir dir;
  std::vector<std::string> argv = {"curl", "-sS",       "--max-time", "60",
                                   "-D",   dir / "hdr", "-o",         dir / "body"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back(url);
  const ProgramResult r = runProgram(argv, 90);
  FetchedPage f;
  f.ok = r.exitedWith(0);
  f.headers = readWholeFile(dir / "hdr");
  f.body = readWholeFile(dir / "body");
  return f;
}

inline FetchedPage fetchAdminPage(int port, const std::string& path,
                                  const std::vector<std::string>& more = {}) {
  return fetchUrl("http://127.0.0.1:" + std::to_string(port) + path, more);
}

// Requests made in order by one curl process, a connection each, every
// URL with curl options of its own (`--next` starts each afresh): a table
// of pages costs one process, not one per row (a curl process takes over
// half a second to start and end on a loaded machine). A page is ok when
// its own transfer ended without error.
struct UrlRequest {
  std::string url;
  std::vector<std::string> options;
};
inline std::vector<FetchedPage> fetchUrls(const std::vector<UrlRequest>& requests) {
  SharedTestDir dir;
  std::vector<std::string> argv = {"curl"};
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) argv.push_back("--next");
    const std::string n = std::to_string(i);
    argv.insert(argv.end(), {"-sS", "--max-time", "60", "-D", dir / ("hdr" + n), "-o",
                             dir / ("body" + n), "-w", "%{exitcode}\n"});
    argv.insert(argv.end(), requests[i].options.begin(), requests[i].options.end());
    argv.push_back(requests[i].url);
  }
  const ProgramResult r = runProgram(argv, 90 + static_cast<double>(requests.size()));
  std::vector<std::string> codes;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    codes.push_back(r.out.substr(at, end - at));
  std::vector<FetchedPage> pages(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string n = std::to_string(i);
    pages[i].ok = i < codes.size() && codes[i] == "0";
    pages[i].headers = readWholeFile(dir / ("hdr" + n));
    pages[i].body = readWholeFile(dir / ("body" + n));
  }
  return pages;
}

// Several pages of one daemon over HTTP, by one curl process (fetchUrls).
inline std::vector<FetchedPage> fetchAdminPages(int port, const std::vector<std::string>& paths) {
  std::vector<UrlRequest> requests;
  for (const std::string& p : paths)
    requests.push_back({"http://127.0.0.1:" + std::to_string(port) + p, {}});
  return fetchUrls(requests);
}

// The text of the cell `<td id="ID">`, or "<missing>".
inline std::string pageCell(const std::string& page, const std::string& id) {
  const std::string open = "<td id=\"" + id + "\">";
  const size_t at = page.find(open);
  if (at == std::string::npos) return "<missing>";
  const size_t end = page.find("</td>", at);
  return page.substr(at + open.size(), end - at - open.size());
}

// The pages the menu column of a general page links, in order.
inline std::vector<std::string> menuLinks(const std::string& page) {
  std::vector<std::string> out;
  const size_t from = page.find("<td class=\"gutter_background\"");
  const size_t to = from == std::string::npos ? from : page.find("</td>", from);
  if (to == std::string::npos) return out;
  static const std::string kHref = "<a href=\"";
  for (size_t at = page.find(kHref, from); at != std::string::npos && at < to;
       at = page.find(kHref, at + 1)) {
    const size_t start = at + kHref.size();
    out.push_back(page.substr(start, page.find('"', start) - start));
  }
  return out;
}

// Every page the menu of `page` links answers with something other than
// Not Found (a page, a redirect or a log-in demand).
inline void expectMenuLinksExist(int port, const std::string& page) {
  const std::vector<std::string> links = menuLinks(page);
  EXPECT_FALSE(links.empty()) << page;
  for (const std::string& link : links) {
    const FetchedPage f = fetchAdminPage(port, "/" + link);
    EXPECT_TRUE(f.ok) << link;
    EXPECT_EQ(f.headers.find(" 404 "), std::string::npos) << link << "\n" << f.headers;
    EXPECT_EQ(f.body.find("Error 404: File Not Found"), std::string::npos) << link;
  }
}

// Whether a page holds `part`; how often it does; the number a cell's
// text starts with.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
inline unsigned long long number(const std::string& text) {
  return strtoull(text.c_str(), nullptr, 10);
}

}  // namespace qmtest
