// The configuration document of a running daemon, as a script handles it
// with curl over HTTPS: the "xml_config" page fetched, the document taken
// out of its text area, checked with xmllint against the source tree's
// document type, and posted back to "xml_config_set".
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace qmtest {

struct XmlPage {
  std::string headers;
  std::string body;
  bool ok = false;
  std::string status() const { return headers.substr(0, headers.find("\r\n")); }
};

// The port of the last "Https interface - https://<host>:<port>/" line
// written after the log's first `from` bytes.
inline int httpsPortOf(const QmdDaemon& qmd, size_t from = 0) {
  static const std::string kLine = "Https interface - https://";
  const auto after = [&] {
    const std::string text = qmd.log();
    return text.size() < from ? text : text.substr(from);
  };
  int port = -1;
  waitUntil([&] { return (port = loggedUrl(after(), kLine).port) > 0; }, 60);
  return port;
}

// Starts a secure daemon with its store in its directory (made the
// daemon's own: it drops to another user), the configuration log
// `configLog` when given, HTTPS on a port the system chooses and its
// clients on "ssl:"; the HTTPS port, -1 when it did not start.
inline int startSecureDaemon(QmdDaemon& daemon, const std::string& configLog = "") {
  (void)chmod(daemon.dir().path.c_str(), 0777);
  daemon.addArgs({"-store", daemon.dir() / "store", "-https", "127.0.0.1:0", "-listen",
                  "ssl:127.0.0.1:" + std::to_string(daemon.port())});
  if (!configLog.empty()) daemon.addArgs({"-log-config", configLog});
  return daemon.start() ? httpsPortOf(daemon) : -1;
}

// The first certificate (PEM) of a document: the daemon's own, which its
// clients pin. "" without one.
inline std::string daemonCertificateOf(const std::string& doc) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const size_t at = doc.find(begin);
  const size_t stop = at == std::string::npos ? at : doc.find(end, at);
  if (stop == std::string::npos) return "";
  return doc.substr(at, stop + end.size() - at) + "\n";
}

// curl over HTTPS to the loopback port (the daemon's certificate is its
// own, so it is not checked here); `more` before the URL.
inline XmlPage httpsFetch(int port, const std::string& path, std::vector<std::string> more = {}) {
  SharedTestDir dir;
  std::vector<std::string> argv = {"curl", "-sS",       "-k", "--max-time", "60",
                                   "-D",   dir / "hdr", "-o", dir / "body"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  const ProgramResult r = runProgram(argv, 90);
  XmlPage f;
  f.ok = r.exitedWith(0);
  f.headers = readWholeFile(dir / "hdr");
  f.body = readWholeFile(dir / "body");
  return f;
}

// HTML text back to characters: the named entities the pages write and
// numeric references.
inline std::string htmlUnescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    if (semi == std::string::npos || semi - i > 8) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(i + 1, semi - i - 1);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name == "nbsp")
      out += ' ';
    else if (!name.empty() && name[0] == '#')
      out += static_cast<char>(name.size() > 1 && name[1] == 'x'
                                   ? strtol(name.c_str() + 2, nullptr, 16)
                                   : atoi(name.c_str() + 1));
    else {
      out += text.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// The document of an "xml_config" page ("" when it has no text area).
inline std::string documentOf(const XmlPage& page) {
  const size_t open = page.body.find("<textarea name=\"xml_config\"");
  if (open == std::string::npos) return "";
  const size_t start = page.body.find('>', open) + 1;
  const size_t end = page.body.find("</textarea>", start);
  return htmlUnescape(page.body.substr(start, end - start));
}

// xmllint's exit code for the text against the source tree's document
// type (0 valid, 3 invalid), with its messages.
inline int xmllintValidate(const std::string& text, const std::string& dtd, std::string* messages) {
  SharedTestDir dir;
  { std::ofstream(dir / "doc.xml", std::ios::binary) << text; }
  const ProgramResult r =
      runProgram({"xmllint", "--nonet", "--noout", "--dtdvalid", dtd, dir / "doc.xml"}, 60);
  if (messages != nullptr) *messages = r.err;
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Posts a document as the form does (field "xml_config").
inline XmlPage postDocument(int port, const std::string& text, const std::string& login = "") {
  SharedTestDir dir;
  { std::ofstream(dir / "doc.xml", std::ios::binary) << text; }
  std::vector<std::string> more = {"--data-urlencode", "xml_config@" + dir / "doc.xml"};
  if (!login.empty()) more.insert(more.end(), {"-u", login});
  return httpsFetch(port, "/xml_config_set", more);
}

// Blanks of error texts come as "&nbsp;" or "&#32;": compared as blanks.
inline bool pageSays(const XmlPage& page, const std::string& part) {
  return htmlUnescape(page.body).find(part) != std::string::npos;
}

}  // namespace qmtest
