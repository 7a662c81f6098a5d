// ctest-labels: integration
// ctest-timeout: 300
// The administration of qmd from the build, over HTTP with curl: the
// General Information page and the resources it loads, the not-found page,
// forms of both types, and the start-up options that choose the listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "admin_page.hpp"
#include "child_process.hpp"
#include "http_client.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::QmdDaemon;

struct Fetched {
  std::string headers;
  std::string body;
  bool ok = false;
};

// curl as a user would run it: headers and body apart.
Fetched curl(int port, const std::string& path, std::vector<std::string> more = {}) {
  qmtest::SharedTestDir dir;
  std::vector<std::string> argv = {"curl", "-sS",       "--max-time", "60",
                                   "-D",   dir / "hdr", "-o",         dir / "body"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
  Fetched f;
  f.ok = r.exitedWith(0);
  f.headers = qmtest::readWholeFile(dir / "hdr");
  f.body = qmtest::readWholeFile(dir / "body");
  return f;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string cell(const std::string& page, const std::string& id) {
  const std::string open = "<td id=\"" + id + "\">";
  const size_t at = page.find(open);
  if (at == std::string::npos) return "<missing>";
  const size_t end = page.find("</td>", at);
  return page.substr(at + open.size(), end - at - open.size());
}

TEST(QmdHttp, GeneralInformationPage) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const int port = qmd.httpPort();
  ASSERT_GT(port, 0) << qmd.log();
  EXPECT_TRUE(has(qmd.log(), "Http interface - http://localhost:" + std::to_string(port) + "/"))
      << qmd.log();
  const Fetched index = curl(port, "/");
  ASSERT_TRUE(index.ok);
  EXPECT_EQ(index.headers.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << index.headers;
  EXPECT_TRUE(has(index.headers, "Content-Type: text/html\r\n"));
  EXPECT_FALSE(has(index.headers, "Last-Modified"));
  char host[64] = {};
  gethostname(host, sizeof host);
  EXPECT_TRUE(
      has(index.body, "<title>ZOX/QM [qmd-" + std::string(host) + "] General Information</title>"));
  EXPECT_TRUE(has(index.body, "Communications Daemon 8.4.5"));
  EXPECT_EQ(cell(index.body, "host"), host);
  EXPECT_EQ(cell(index.body, "port"), std::to_string(qmd.port()));
  EXPECT_EQ(cell(index.body, "ipc"), qmd.ipcPath());
  EXPECT_EQ(cell(index.body, "services"), "0");
  EXPECT_EQ(cell(index.body, "commid"), "0");
  EXPECT_EQ(cell(index.body, "pid"), std::to_string(qmd.pid()));
  EXPECT_EQ(cell(index.body, "managed"), "<!-- managed -->no<!-- /managed -->");
  EXPECT_EQ(cell(index.body, "control"), "disabled");
  EXPECT_NE(cell(index.body, "user"), "");
  // qmd has neither a store nor routers.
  EXPECT_EQ(cell(index.body, "store"), "<missing>");
  EXPECT_EQ(cell(index.body, "routers"), "<missing>");
  // "/index.html" is the same page.
  EXPECT_TRUE(has(curl(port, "/index.html").body, "General Information"));
  // The menu links only pages this daemon has.
  EXPECT_EQ(qmtest::menuLinks(index.body), std::vector<std::string>{"index.html"});
  qmtest::expectMenuLinksExist(port, index.body);

  const Fetched css = curl(port, "/stylesheet.css");
  EXPECT_TRUE(has(css.headers, "Content-Type: text/css\r\n"));
  EXPECT_TRUE(has(css.body, "td.title_background"));
  const Fetched logo = curl(port, "/images/zoxqm_img");
  EXPECT_TRUE(has(logo.headers, "Content-Type: image/jpeg\r\n"));
  EXPECT_TRUE(has(logo.headers, "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n"));
  ASSERT_GT(logo.body.size(), 4u);
  EXPECT_EQ(logo.body.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(logo.body.substr(logo.body.size() - 2), "\xff\xd9");
}

// Every name that is no page of this daemon gets the Not Found page, also
// a path that tries to leave the tree.
TEST(QmdHttp, OtherNamesGetTheNotFoundPage) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const int port = qmd.httpPort();
  ASSERT_GT(port, 0);
  // The pages of the builds with administrators are none of qmd's.
  for (const char* path : {"/routers", "/security-configure", "/daemon_parameters", "/logout",
                           "/../../etc/passwd", "/%2e%2e/x", "/a>", "/*", "/a..b"}) {
    SCOPED_TRACE(path);
    const Fetched f = curl(port, path, {"--path-as-is"});
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(has(f.body, "Error 404: File Not Found"));
    EXPECT_TRUE(has(f.body, "The information you requested was not found on this server."));
    EXPECT_FALSE(has(f.body, "root:"));
  }
}

TEST(QmdHttp, FormsOfBothTypesAreAnswered) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const int port = qmd.httpPort();
  ASSERT_GT(port, 0);
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain"}) {
    SCOPED_TRACE(type);
    const Fetched f =
        curl(port, "/index.html",
             {"-H", std::string("Content-Type: ") + type, "--data-binary", "a=1&b=2"});
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(has(f.body, "General Information"));
  }
  // A charset after the type is no form this engine reads: closed unanswered.
  const Fetched f = curl(port, "/index.html",
                         {"-H", "Content-Type: text/plain; charset=utf-8", "--data-binary", "a=1"});
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.body, "");
  // A body over the cap is refused before it is read.
  const auto big = qmtest::httpExchange(
      port, "POST / HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 9999999\r\n\r\n");
  EXPECT_EQ(big.bytes.rfind("HTTP/1.0 413 Request Entity Too Large\r\n", 0), 0u);
  EXPECT_TRUE(qmd.waitForLog("Unable to complete read of http post request from 127.0.0.1:"));
}

long residentKb(pid_t pid) {
  const std::string status = qmtest::readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// 200 clients that send their requests a byte a second are all closed
// (at the 20 s deadline, or earlier to make room), a whole request is
// answered meanwhile, and the daemon's memory is back near where it was.
TEST(QmdHttp, TricklingClientsAreClosedAndOthersServed) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const int port = qmd.httpPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(has(curl(port, "/").body, "General Information"));
  const long before = residentKb(qmd.pid());
  std::vector<struct pollfd> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = qmtest::connectHttp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qmtest::sendAll(fd, "GET / HTTP/1.0\r\nX-Slow: "));
    slow.push_back({fd, POLLIN, 0});
  }
  bool answered = false;
  size_t open = slow.size();
  const auto start = std::chrono::steady_clock::now();
  while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(180)) {
    // A byte a second on every connection still open; a close ends one.
    if (poll(slow.data(), slow.size(), 1000) > 0) {
      for (auto& p : slow) {
        if (p.fd < 0 || p.revents == 0) continue;
        char b;
        if (recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0) {
          close(p.fd);
          p.fd = -1;
          --open;
        }
      }
    }
    for (auto& p : slow)
      if (p.fd >= 0) (void)send(p.fd, "a", 1, MSG_NOSIGNAL);
    if (!answered)
      answered = qmtest::httpBody(qmtest::httpExchange(port, "GET / HTTP/1.0\r\n\r\n").bytes)
                     .find("General Information") != std::string::npos;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(open, 0u);
  for (auto& p : slow)
    if (p.fd >= 0) close(p.fd);
  const long after = residentKb(qmd.pid());
  EXPECT_LT(after, before + 8192) << before << " kB before, " << after << " kB after";
}

// Listening sockets of the process: ss's view, one line each.
int listeners(pid_t pid) {
  const qmtest::ProgramResult r = qmtest::runProgram({"ss", "-ltnpH"});
  int n = 0;
  const std::string needle = "pid=" + std::to_string(pid) + ",";
  for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1))
    ++n;
  return n;
}

TEST(QmdHttp, ListenerOptions) {
  {
    // -no-http: the client listener alone.
    QmdDaemon qmd({"-no-http"});
    ASSERT_TRUE(qmd.start()) << qmd.log();
    EXPECT_EQ(listeners(qmd.pid()), 1);
    EXPECT_FALSE(has(qmd.log(), "Http interface"));
  }
  {
    QmdDaemon qmd;
    ASSERT_TRUE(qmd.start()) << qmd.log();
    EXPECT_GT(qmd.httpPort(), 0);
    EXPECT_EQ(listeners(qmd.pid()), 2);
  }
  {
    // An explicit port that is taken fails the start.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length), 0);
    QmdDaemon qmd({"-http", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    EXPECT_FALSE(qmd.start());
    EXPECT_TRUE(qmd.waitForLog("Unable to create http/https admin interface: address in use"))
        << qmd.log();
    close(fd);
  }
  {
    QmdDaemon qmd({"-http-only", "-https-only"});
    EXPECT_FALSE(qmd.start());
    EXPECT_TRUE(qmd.waitForLog("Conflict: -http-only and -https-only are mutually exclusive."));
  }
  {
    // This build has no HTTPS: -https-only still serves HTTP, and says so.
    QmdDaemon qmd({"-https-only"});
    ASSERT_TRUE(qmd.start()) << qmd.log();
    EXPECT_GT(qmd.httpPort(), 0);
    EXPECT_TRUE(has(qmd.log(), "HTTPS administration is unavailable: serving HTTP only."));
    EXPECT_FALSE(has(qmd.log(), "Https interface"));
  }
}

}  // namespace
