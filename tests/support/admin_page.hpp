// The administration's pages fetched with curl as a user would, and the
// cells of the General Information page read by their ids.
#pragma once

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

inline FetchedPage fetchAdminPage(int port, const std::string& path,
                                  const std::vector<std::string>& more = {}) {
  SharedTestDir dir;
  std::vector<std::string> argv = {"curl", "-sS",       "--max-time", "60",
                                   "-D",   dir / "hdr", "-o",         dir / "body"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const ProgramResult r = runProgram(argv, 90);
  FetchedPage f;
  f.ok = r.exitedWith(0);
  f.headers = readWholeFile(dir / "hdr");
  f.body = readWholeFile(dir / "body");
  return f;
}

// The text of the cell `<td id="ID">`, or "<missing>".
inline std::string pageCell(const std::string& page, const std::string& id) {
  const std::string open = "<td id=\"" + id + "\">";
  const size_t at = page.find(open);
  if (at == std::string::npos) return "<missing>";
  const size_t end = page.find("</td>", at);
  return page.substr(at + open.size(), end - at - open.size());
}

}  // namespace qmtest
