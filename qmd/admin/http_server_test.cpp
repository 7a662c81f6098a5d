// ctest-labels: unit concurrency
// The web server in-process, over real loopback sockets, with test pages
// on a queue of their own: what reaches a page, the answers byte for byte,
// and what is closed without one.
#include "qmd/admin/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "libqm/runtime/evm.h"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using qmtest::httpExchange;

// How a test page answers.
enum class Answer { kHtml, kImage, kAuth, kEmpty, kNone };

struct Page {
  std::string name;
  Answer answer;
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::string lastRequest;  // text form, under mutex
  std::string lastSubject;
};

void onPage(zoxqmEvent, zoxqmMsg request, void* closure) {
  auto* page = static_cast<Page*>(closure);
  {
    std::lock_guard<std::mutex> lock(page->mutex);
    const char* text = nullptr;
    if (zoxqmMsg_ConvertToString(request, &text) == ZOXQM_OK) page->lastRequest = text;
    const char* subject = nullptr;
    if (zoxqmMsg_GetSendSubject(request, &subject) == ZOXQM_OK && subject != nullptr)
      page->lastSubject = subject;
  }
  ++page->calls;
  if (page->answer == Answer::kNone) return;
  zoxqmMsg reply = nullptr;
  if (zoxqmMsg_Create(&reply) != ZOXQM_OK) return;
  const std::string body = "<p>" + page->name + "</p>";
  switch (page->answer) {
    case Answer::kHtml:
      (void)zoxqmMsg_AddOpaqueEx(reply, "data", body.data(), static_cast<zoxqm_u32>(body.size()),
                                 0);
      (void)zoxqmMsg_AddStringEx(reply, "content-type", "text/html", 0);
      break;
    case Answer::kImage:
      (void)zoxqmMsg_AddOpaqueEx(reply, "data", "\xff\xd8\xff", 3, 0);
      (void)zoxqmMsg_AddStringEx(reply, "content-type", "image/jpeg", 0);
      break;
    case Answer::kAuth:
      (void)zoxqmMsg_AddStringEx(reply, "auth-type", "Basic", 0);
      (void)zoxqmMsg_AddStringEx(reply, "realm", "qmd", 0);
      break;
    default:
      break;
  }
  (void)zoxqmTransport_SendReply(ZOXQM_PROCESS_TRANSPORT, reply, request);
  zoxqmMsg_Destroy(reply);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(zoxqm_Open());
    ASSERT_QM_OK(zoxqmQueue_Create(&pageQueue_));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&pageDispatcher_, pageQueue_));
  }
  void TearDown() override {
    if (server_ != nullptr) EXPECT_QM_OK(httpServerDestroy(server_));
    for (zoxqmEvent e : events_) (void)zoxqmEvent_Destroy(e);
    EXPECT_QM_OK(zoxqmDispatcher_Destroy(pageDispatcher_));
    EXPECT_QM_OK(zoxqmQueue_Destroy(pageQueue_));
    EXPECT_QM_OK(zoxqm_Close());
  }

  void start(HttpServerLimits limits = {}, const char* spec = "127.0.0.1:0") {
    ASSERT_QM_OK(httpServerCreate(&server_, spec, nullptr, false, &limits));
    zoxqm_ipport16 port = 0;
    ASSERT_QM_OK(httpServerGetPort(server_, &port));
    port_ = ntohs(port);
    ASSERT_QM_OK(httpServerStart(server_));
    EXPECT_EQ(httpServerStart(server_), ZOXQM_ALREADY_EXISTS);
  }
  Page& page(const std::string& name, Answer answer = Answer::kHtml) {
    auto& p = pages_[name];
    p.name = name;
    p.answer = answer;
    zoxqmEvent e = 0;
    EXPECT_QM_OK(
        httpRegisterPage(httpServerPagePort(server_), &e, pageQueue_, onPage, name.c_str(), &p));
    events_.push_back(e);
    return p;
  }
  int totalCalls() {
    int n = 0;
    for (auto& [name, p] : pages_) n += p.calls;
    return n;
  }

  HttpServer* server_ = nullptr;
  int port_ = 0;
  zoxqmQueue pageQueue_ = 0;
  zoxqmDispatcher pageDispatcher_ = 0;
  std::map<std::string, Page> pages_;
  std::vector<zoxqmEvent> events_;
};

TEST_F(HttpServerTest, RequestReachesItsPageWithTheEnginesFields) {
  start();
  Page& clients = page("clients");
  const auto a = httpExchange(
      port_, "GET /clients?5 HTTP/1.1\r\nHost: x\r\nQM-Meta: forged\r\nX-A:  v\r\n\r\n");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(qmtest::httpBody(a.bytes), "<p>clients</p>");
  ASSERT_EQ(clients.calls, 1);
  std::lock_guard<std::mutex> lock(clients.mutex);
  EXPECT_EQ(clients.lastRequest,
            "{method=\"GET\" session-args=\"5\" version=\"HTTP/1.1\" host=\"x\" x-a=\"v\" "
            "qm-meta={ssl=false peer=127.0.0.1}}");
  EXPECT_EQ(clients.lastSubject, "_HTTP." + std::to_string(port_) + ".clients");
}

TEST_F(HttpServerTest, AnswersByteForByte) {
  start();
  page("index.html", Answer::kHtml);
  page("images.logo", Answer::kImage);
  page("auth", Answer::kAuth);
  page("empty", Answer::kEmpty);
  const std::string server = "Server: ZOX/Velmoranza HTTP Server 8.4.5\r\n";
  const std::string tail = "Connection: close\r\nX-Frame-Options: deny\r\n\r\n";
  struct Case {
    const char* request;
    std::string want;  // "" : closed without an answer
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + server +
                                     "Content-Length: 17\r\nContent-Type: text/html\r\n" + tail +
                                     "<p>index.html</p>"},
      {"GET /images/logo HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + server +
           "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\nContent-Length: 3\r\n"
           "Content-Type: image/jpeg\r\n" +
           tail + "\xff\xd8\xff"},
      {"GET /auth HTTP/1.0\r\n\r\n",
       "HTTP/1.0 401 Authorization Required\r\n" + server +
           "WWW-Authenticate: Basic realm=\"qmd\"\r\nContent-Type: text/html\r\n" + tail},
      {"GET /empty HTTP/1.0\r\n\r\n", ""},
      // No page and no not-found page: closed.
      {"GET /nobody HTTP/1.0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto a = httpExchange(port_, c.request);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.bytes, c.want);
  }
}

TEST_F(HttpServerTest, UnknownAndBadNamesGoToTheNotFoundPage) {
  start();
  Page& notFound = page("_error.404");
  page("index.html");
  page("a.b");
  const char* const paths[] = {"/>",      "/*",   "/a..b", "/../../etc/passwd",
                               "/%2e%2e", "/a:b", "/a//b", "/nobody"};
  int expected = 0;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const auto a = httpExchange(port_, std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(qmtest::httpBody(a.bytes), "<p>_error.404</p>");
    EXPECT_EQ(notFound.calls, ++expected);
  }
  const auto a = httpExchange(port_, "GET /" + std::string(300, 'p') + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(qmtest::httpBody(a.bytes), "<p>_error.404</p>");
  // No other page saw any of these.
  EXPECT_EQ(totalCalls(), notFound.calls);
}

TEST_F(HttpServerTest, FormsReachThePage) {
  start();
  Page& form = page("form");
  const std::string body = "a=1&b=%41+c&a=2";
  const auto a = httpExchange(
      port_, {"POST /form HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\na=1&",
              "b=%41+c", "&a=2"});
  EXPECT_EQ(qmtest::httpBody(a.bytes), "<p>form</p>");
  std::lock_guard<std::mutex> lock(form.mutex);
  EXPECT_NE(form.lastRequest.find("post-data={a=\"1\" b=\"A c\" a=\"2\"}"), std::string::npos)
      << form.lastRequest;
}

// Each bad request ends as the engine says, no page runs, and the log
// names the peer but never the request's text.
TEST_F(HttpServerTest, BadInputEndsWithoutAPage) {
  start();
  page("index.html");
  page("_error.404");
  LogCapture log;
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string refused = "HTTP/1.0 413 Request Entity Too Large\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answerStart;  // "" : closed without an answer
    const char* logLine;
  } cases[] = {
      {"PUT", "PUT / HTTP/1.0\r\n\r\n", "", nullptr},
      {"short", "GE\r\n\r\n", "", nullptr},
      {"no version", "GET /\r\n\r\n", "", nullptr},
      {"NUL", std::string("GET /\0 HTTP/1.0\r\n\r\n", 19), "", nullptr},
      {"header without colon", "GET / HTTP/1.0\r\nsecret-header\r\n\r\n", "", nullptr},
      {"header over 8192", "GET / HTTP/1.0\r\nX: " + std::string(9000, 's') + "\r\n\r\n", "",
       "Unable to complete read of http request. from 127.0.0.1:"},
      {"charset", "POST / HTTP/1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", "",
       nullptr},
      {"huge length", "POST / HTTP/1.0\r\n" + form + "Content-Length: 99999999999\r\n\r\n", refused,
       "Unable to complete read of http post request from 127.0.0.1:"},
      {"4294967295", "POST / HTTP/1.0\r\n" + form + "Content-Length: 4294967295\r\n\r\n", refused,
       nullptr},
      {"negative", "POST / HTTP/1.0\r\n" + form + "Content-Length: -4\r\n\r\n", refused, nullptr},
      {"two lengths",
       "POST / HTTP/1.0\r\n" + form + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", refused,
       nullptr},
      {"name without '='", "POST / HTTP/1.0\r\n" + form + "Content-Length: 10\r\n\r\nsecret=1&b",
       "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = httpExchange(port_, c.request);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.bytes.substr(0, c.answerStart.size()), c.answerStart);
    if (c.answerStart.empty()) {
      EXPECT_EQ(a.bytes, "");
    }
    if (c.logLine != nullptr) {
      EXPECT_TRUE(qmtest::waitUntil([&] { return log.contains(c.logLine); }));
    }
  }
  EXPECT_EQ(totalCalls(), 0);
  EXPECT_FALSE(log.contains("secret"));
  EXPECT_FALSE(log.contains("sss"));
}

// A client that never completes its request, and a page that never
// answers, are both closed at their (shortened) deadlines.
TEST_F(HttpServerTest, DeadlinesCloseStalledConnections) {
  HttpServerLimits limits;
  limits.requestSeconds = 0.5;
  limits.replySeconds = 0.5;
  start(limits);
  Page& silent = page("silent", Answer::kNone);
  page("index.html");
  const int idle = qmtest::connectHttp(port_);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(qmtest::sendAll(idle, "GET / HTTP/1.0\r\n"));  // never finished
  const auto stalled = qmtest::readUntilClosed(idle);
  close(idle);
  EXPECT_TRUE(stalled.closed);
  EXPECT_EQ(stalled.bytes, "");
  const auto a = httpExchange(port_, "GET /silent HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.bytes, "");
  EXPECT_EQ(silent.calls, 1);
  // A short body is never waited for beyond the deadline either.
  const auto body = httpExchange(
      port_, "POST / HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\na=1");
  EXPECT_TRUE(body.closed);
  EXPECT_EQ(body.bytes, "");
}

// At most maxConnections are open. Clients that trickle their requests
// cannot keep others out: a new connection takes the place of the one
// that has been reading longest. Connections with their pages are never
// given up: with all of them there, a new one is closed at accept.
TEST_F(HttpServerTest, ConnectionsAreBounded) {
  HttpServerLimits limits;
  limits.maxConnections = 4;
  start(limits);
  page("index.html");
  Page& silent = page("silent", Answer::kNone);
  LogCapture log;
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(qmtest::connectHttp(port_));
    ASSERT_GE(slow.back(), 0);
    ASSERT_TRUE(qmtest::sendAll(slow.back(), "G"));
  }
  // A whole request is answered meanwhile, and the count stays bounded.
  EXPECT_EQ(qmtest::httpBody(httpExchange(port_, "GET / HTTP/1.0\r\n\r\n").bytes),
            "<p>index.html</p>");
  EXPECT_LE(httpServerConnectionCount(server_), 4u);
  EXPECT_TRUE(qmtest::waitUntil([&] { return log.contains("Closed unfinished "); }));
  // The oldest trickling ones were closed.
  EXPECT_TRUE(qmtest::readUntilClosed(slow.front()).closed);
  for (int fd : slow) close(fd);

  // Four requests with a page that never answers fill the server.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(qmtest::connectHttp(port_));
    ASSERT_TRUE(qmtest::sendAll(waiting.back(), "GET /silent HTTP/1.0\r\n\r\n"));
    const int want = i + 1;
    ASSERT_TRUE(qmtest::waitUntil([&] { return silent.calls == want; }));
  }
  const auto refused = httpExchange(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  for (int fd : waiting) close(fd);
}

// Pages on the queue the server was given run on the server's own thread
// (that queue has no other dispatcher here), whole answers long and short
// alike; the queue stays the caller's when the server goes.
TEST_F(HttpServerTest, PagesOnTheServersQueueRunOnItsThread) {
  zoxqmQueue shared = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&shared));
  HttpServerLimits limits;
  limits.queue = shared;
  start(limits);
  Page& small = pages_["small"];
  small.name = "small";
  small.answer = Answer::kHtml;
  Page& auth = pages_["auth"];
  auth.name = "auth";
  auth.answer = Answer::kAuth;
  std::vector<zoxqmEvent> onShared(2, 0);
  ASSERT_QM_OK(httpRegisterPage(port_, &onShared[0], shared, onPage, "small", &small));
  ASSERT_QM_OK(httpRegisterPage(port_, &onShared[1], shared, onPage, "auth", &auth));
  for (int i = 0; i < 20; ++i) {
    const auto a = httpExchange(port_, "GET /small HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(qmtest::httpBody(a.bytes), "<p>small</p>");
  }
  EXPECT_EQ(httpExchange(port_, "GET /auth HTTP/1.0\r\n\r\n").bytes.rfind("HTTP/1.0 401 ", 0), 0u);
  EXPECT_EQ(small.calls, 20);
  EXPECT_QM_OK(httpServerDestroy(server_));
  server_ = nullptr;
  // Still the caller's, with its events.
  for (zoxqmEvent e : onShared) EXPECT_QM_OK(zoxqmEvent_Destroy(e));
  EXPECT_QM_OK(zoxqmQueue_Destroy(shared));
}

// Holds the event manager's IO thread in a callback from construction (once
// it is inside) until destruction, as a router's routing of its links'
// traffic keeps it busy.
class IoThreadHold {
 public:
  IoThreadHold() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    EXPECT_QM_OK(
        zoxqmEvent_CreateIO(&event_, ZOXQM_EVM_IO_QUEUE, held, fds_[0], ZOXQM_IO_READ, this));
    EXPECT_EQ(send(fds_[1], "h", 1, 0), 1);
    EXPECT_TRUE(qmtest::waitUntil([&] { return inside_.load(); }));
  }
  ~IoThreadHold() {
    release_ = true;
    EXPECT_TRUE(qmtest::waitUntil([&] { return left_.load(); }));
    EXPECT_QM_OK(zoxqmEvent_Destroy(event_));
    close(fds_[0]);
    close(fds_[1]);
  }
  IoThreadHold(const IoThreadHold&) = delete;
  IoThreadHold& operator=(const IoThreadHold&) = delete;

 private:
  static void held(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* h = static_cast<IoThreadHold*>(closure);
    char c;
    (void)recv(h->fds_[0], &c, 1, MSG_DONTWAIT);
    h->inside_ = true;
    while (!h->release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->left_ = true;
  }
  int fds_[2] = {-1, -1};
  zoxqmEvent event_ = 0;
  std::atomic<bool> inside_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> left_{false};
};

// The server's own thread watches its sockets: with the IO thread busy
// elsewhere for as long as it takes, connections are still accepted, read
// and answered, one after the other.
TEST_F(HttpServerTest, PagesAreServedWhileTheIoThreadIsBusy) {
  start();
  page("index.html");
  const IoThreadHold hold;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto a = httpExchange(port_, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(qmtest::httpBody(a.bytes), "<p>index.html</p>");
  }
}

TEST_F(HttpServerTest, CreateChecksItsSpecifications) {
  HttpServer* s = nullptr;
  EXPECT_EQ(httpServerCreate(nullptr, "0", nullptr, false), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpServerCreate(&s, nullptr, nullptr, false), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpServerCreate(&s, "1.2.3.4.5:x", nullptr, false), ZOXQM_INVALID_ARG);
  start();
  // The port is taken: without the ephemeral flag the bind fails as busy
  // (any other failed bind, an address of no interface here, is refused),
  // with it the server takes another port.
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(httpServerCreate(&s, taken.c_str(), nullptr, false), ZOXQM_PORT_BUSY);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(httpServerCreate(&s, "192.0.2.1:0", nullptr, false), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(s, nullptr);
  ASSERT_QM_OK(httpServerCreate(&s, taken.c_str(), nullptr, true));
  zoxqm_ipport16 other = 0;
  ASSERT_QM_OK(httpServerGetPort(s, &other));
  EXPECT_NE(ntohs(other), port_);
  EXPECT_EQ(httpServerGetSecurePort(s, &other), ZOXQM_NOT_FOUND);
  char url[64];
  ASSERT_QM_OK(httpServerGetUrl(s, url, sizeof url));
  EXPECT_NE(std::string(url).find(":" + std::to_string(httpServerPagePort(s)) + "/"),
            std::string::npos);
  EXPECT_EQ(httpServerGetUrl(s, url, 8), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_QM_OK(httpServerDestroy(s));
  // An empty specification, or an empty port, is a port the system chooses.
  for (const char* spec : {"", "127.0.0.1:"}) {
    SCOPED_TRACE(spec);
    ASSERT_QM_OK(httpServerCreate(&s, spec, nullptr, false));
    EXPECT_NE(httpServerPagePort(s), 0);
    EXPECT_QM_OK(httpServerDestroy(s));
  }
}

}  // namespace
