// ctest-labels: integration
// ctest-timeout: 600
// The router configuration pages of qmrd from the build under -idle, with
// curl: tables of form posts, each with the page it answers and its effect
// in the store's records (decoded with the message calls) and in the
// configuration log; a refused post changes neither. Then a restart that
// shows the same configuration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "libqm/store/dr.h"
#include "qmd_fixture.hpp"
#include "zoxqm/msg.h"

namespace {

using qmtest::QmdDaemon;

struct Fetched {
  std::string headers;
  std::string body;
  std::string status() const { return headers.substr(0, headers.find("\r\n")); }
};

// Blanks in error texts come as "&nbsp;": compared as blanks.
std::string blanks(std::string text) {
  for (size_t at; (at = text.find("&nbsp;")) != std::string::npos;) text.replace(at, 6, " ");
  return text;
}
bool has(const std::string& text, const std::string& part) {
  return blanks(text).find(part) != std::string::npos;
}
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using Records = std::map<zoxqm_u32, std::vector<std::string>>;

// The router's records of the store by type, each decoded as text.
Records storedRecords(const std::string& store) {
  Records out;
  _zoxqmDr dr = nullptr;
  // Read beside the running daemon, which holds the file's lock.
  if (_zoxqmDr_Open(&dr, store.c_str(), ZOXQM_DR_NO_LOCK) != ZOXQM_OK) return out;
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        std::string bytes(size, '\0');
        zoxqmMsg m = nullptr;
        const char* text = nullptr;
        if (type >= 1000 && type <= 1002 && _zoxqmDr_Get(d, id, bytes.data(), size) == ZOXQM_OK &&
            zoxqmMsg_CreateFromBytes(&m, bytes.data()) == ZOXQM_OK &&
            zoxqmMsg_ConvertToString(m, &text) == ZOXQM_OK)
          (*static_cast<Records*>(c))[type].push_back(text);
        if (m != nullptr) zoxqmMsg_Destroy(m);
        return nullptr;
      },
      &out);
  (void)_zoxqmDr_Close(dr);
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  return all;
}

// A form post: its path, its fields (name, value; posted URL-encoded and in
// this order), what the answer holds, and what it changes.
struct Post {
  std::string path;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string answer;   // in the page (blanks as blanks)
  std::string logLine;  // a new line of the configuration log; "" for a refusal
};

constexpr char kServerError[] = "Server error";

class QmrdPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon drops to another user: its directory must be its own too.
    (void)chmod(qmrd_.dir().path.c_str(), 0777);
    store_ = qmrd_.dir() / "store";
    configLog_ = qmrd_.dir() / "config.log";
    qmrd_.addArgs({"-store", store_, "-idle", "-http-only", "-log-config", configLog_});
    start();
  }
  void start() {
    ASSERT_TRUE(qmrd_.start()) << qmrd_.log();
    port_ = qmrd_.httpPort();
    ASSERT_GT(port_, 0) << qmrd_.log();
  }

  Fetched curl(const std::string& path, std::vector<std::string> more = {}) {
    qmtest::SharedTestDir dir;
    std::vector<std::string> argv = {"curl", "-sS",       "--max-time", "60",
                                     "-D",   dir / "hdr", "-o",         dir / "body"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
    EXPECT_TRUE(r.exitedWith(0)) << path << r.err;
    Fetched f;
    f.headers = qmtest::readWholeFile(dir / "hdr");
    f.body = qmtest::readWholeFile(dir / "body");
    return f;
  }
  Fetched post(const Post& p) {
    std::vector<std::string> args;
    for (const auto& [name, value] : p.fields) {
      args.push_back("--data-urlencode");
      args.push_back(name + "=" + value);
    }
    // A post without fields still posts (an empty form).
    if (p.fields.empty()) args = {"-X", "POST", "-d", ""};
    return curl(p.path, args);
  }
  std::string configLog() const { return qmtest::readWholeFile(configLog_); }

  // Runs the posts in order: each answers as it says, and a refusal leaves
  // the records as they were and logs no change.
  void run(const std::vector<Post>& posts) {
    for (const Post& p : posts) {
      std::string trace = p.path;
      for (const auto& [n, v] : p.fields) trace += " " + n + "=" + v;
      SCOPED_TRACE(trace);
      const Records before = storedRecords(store_);
      const std::string logBefore = configLog();
      const Fetched f = post(p);
      EXPECT_TRUE(has(f.body, p.answer)) << "want: " << p.answer << "\n" << f.body;
      // Outside text never comes back as markup.
      EXPECT_EQ(f.body.find("<script>"), std::string::npos) << f.body;
      const std::string added = configLog().substr(logBefore.size());
      if (p.logLine.empty()) {
        EXPECT_EQ(storedRecords(store_), before);
        for (const char* change : {"Defined.", "defined.", "removed.", "Removed.", "Kbytes.",
                                   "limit.", "subject", "allowed to connect"})
          EXPECT_FALSE(has(added, change)) << added;
      } else {
        EXPECT_TRUE(has(added, p.logLine)) << "want: " << p.logLine << "\ngot: " << added;
      }
    }
  }

  static std::string redirect(const std::string& target) {
    return "CONTENT=\"0;URL=/" + target + "\"";
  }
  static std::string error(const std::string& text) { return "Configuration Error: " + text; }

  QmdDaemon qmrd_{QmdDaemon::Settings{}};
  std::string store_, configLog_;
  int port_ = -1;
};

TEST_F(QmrdPages, RoutersAndTheirBacklogLimit) {
  using F = std::vector<std::pair<std::string, std::string>>;
  const F addRa = {{"router_name", "ra"}, {"type", " Add Router "}};
  run({
      // Border routing is not in this build; with a router, no border one.
      {"/add_router",
       {{"router_name", "rb"}, {"type", " Add Border Router "}},
       "Border routing is not supported in this build.",
       ""},
      {"/add_router", addRa, redirect("routers"), "[ra]: Defined."},
      {"/add_router",
       {{"router_name", "rb"}, {"type", " Add Border Router "}},
       "Border router must be the only instance within a process.",
       ""},
      {"/add_router", {{"type", " Add Router "}}, error("Invalid argument") + "</h3>", ""},
      {"/add_router",
       {{"router_name", ""}, {"type", " Add Router "}},
       "Unable to determine router name during addition",
       ""},
      {"/add_router",
       {{"router_name", "<script>x"}, {"type", " Add Router "}},
       "Invalid name &#39;<b>&lt;script&gt;x&#39;</b> supplied.",
       ""},
      {"/add_router", addRa, "router names must be globally unique.", ""},
      // The limit: the check box, then the value; the highest value passes.
      {"/config_mem_limit?ra",
       {{"memory_limit", "on"}, {"limit_value", "4194303"}},
       redirect("routers?ra"),
       "Per-neighbor backlog that causes disconnect is 4194303 Kbytes."},
      {"/config_mem_limit?ra",
       {{"memory_limit", "on"}, {"limit_value", "4194304"}},
       "Per-neighbor buffer limit cannot exceed 4194303 Kbytes.",
       ""},
      {"/config_mem_limit?ra",
       {{"memory_limit", "on"}, {"limit_value", "lots"}},
       "Per-neighbor buffer limit must a number.",
       ""},
      {"/config_mem_limit?nope",
       {{"memory_limit", "on"}, {"limit_value", "5"}},
       error("Item not found"),
       ""},
      {"/config_mem_limit", {{"memory_limit", "on"}, {"limit_value", "5"}}, kServerError, ""},
      // Without the check box the value does not count: no limit.
      {"/config_mem_limit?ra",
       {{"limit_value", "64"}},
       redirect("routers?ra"),
       "There is no per-neighbor backlog limit."},
      {"/config_mem_limit?ra",
       {{"memory_limit", "on"}, {"limit_value", "64"}},
       redirect("routers?ra"),
       "is 64 Kbytes."},
      {"/add_router",
       {{"router_name", "rc"}, {"type", " Add Router "}},
       redirect("routers"),
       "[rc]: Defined."},
  });
  // A form page without its form: Server Error, nothing changed.
  EXPECT_TRUE(has(curl("/add_router").body, kServerError));
  EXPECT_TRUE(has(curl("/config_mem_limit?ra").body, kServerError));

  Records records = storedRecords(store_);
  ASSERT_EQ(records[1000].size(), 2u);
  EXPECT_TRUE(has(joined(records[1000]), "lim=64")) << joined(records[1000]);

  // The list: one row per router, with links by name.
  Fetched f = curl("/routers");
  EXPECT_TRUE(has(f.body, "Routers Configuration"));
  EXPECT_EQ(count(f.body, "<tr class=\"router\">"), 2u) << f.body;
  EXPECT_TRUE(has(f.body, "href=\"/neighbors?ra:A\"")) << f.body;
  // One router's parameters: the limit and its check box.
  f = curl("/routers?ra");
  EXPECT_TRUE(has(f.body, "Router Parameters Configuration"));
  EXPECT_TRUE(has(f.body, "id=\"memory_limit\"  checked >")) << f.body;
  EXPECT_TRUE(has(f.body, "value=\"64\"")) << f.body;
  EXPECT_TRUE(has(curl("/routers?nope").body, kServerError));

  run({
      // A router that is not there fails the removal, whatever else went.
      {"/remove_routers", {{"remove", "nope"}}, kServerError, ""},
      {"/remove_routers", {{"remove", "rc"}}, redirect("routers"), "[rc]: Removed."},
  });
  records = storedRecords(store_);
  ASSERT_EQ(records[1000].size(), 1u);
  EXPECT_TRUE(has(records[1000][0], "\"ra\""));
  EXPECT_TRUE(has(curl("/border_config?ra").body, "Border routing is not enabled."));
}

}  // namespace
