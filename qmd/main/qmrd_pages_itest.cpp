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

// Holds one HTTP answer as curl saves it: the header dump and the page body in separate strings.
// The tests judge an answer by text in the body.
struct Fetched {
  std::string headers;
  std::string body;
  std::string status() const { return headers.substr(0, headers.find("\r\n")); }
};

// Blanks in error texts come as "&nbsp;": compared as blanks.
std::string blanks(std::string text) {
  // Each search starts from the beginning again. The loop still ends, because every pass removes
  // one "&nbsp;" and the blank put in its place cannot form part of a new one.
  for (size_t at; (at = text.find("&nbsp;")) != std::string::npos;) text.replace(at, 6, " ");
  return text;
}
// Only the page text is normalised, so the wanted part must be written with plain blanks; a part
// containing "&nbsp;" would never match. An empty part is found in any text, which posts with an
// empty answer rely on.
bool has(const std::string& text, const std::string& part) {
  return blanks(text).find(part) != std::string::npos;
}
// The search moves on by one character after a hit, so overlapping matches would count too. The
// callers pass a whole row tag or a plain word, which cannot overlap itself.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using Records = std::map<zoxqm_u32, std::vector<std::string>>;

// The router's records of the store by type, each decoded as text.
Records storedRecords(const std::string& store) {
  // Stays empty when the store cannot be opened. The tests therefore assert the number of records
  // of a type before they index into it.
  Records out;
  _zoxqmDr dr = nullptr;
  // Read beside the running daemon, which holds the file's lock.
  if (_zoxqmDr_Open(&dr, store.c_str(), ZOXQM_DR_NO_LOCK) != ZOXQM_OK) return out;
  (void)_zoxqmDr_Scan(
      dr,
      [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) -> void* {
        // The scan hands over only the id, size and type, so the bytes are fetched separately into
        // a buffer of exactly the reported size.
        std::string bytes(size, '\0');
        zoxqmMsg m = nullptr;
        const char* text = nullptr;
        // The steps are chained: a record of another type, or one that fails to load or decode, is
        // left out. As the tests below show, 1000 holds a router with its limit and accept-any
        // settings, 1001 a local network with its subjects, and 1002 a neighbor.
        if (type >= 1000 && type <= 1002 && _zoxqmDr_Get(d, id, bytes.data(), size) == ZOXQM_OK &&
            zoxqmMsg_CreateFromBytes(&m, bytes.data()) == ZOXQM_OK &&
            zoxqmMsg_ConvertToString(m, &text) == ZOXQM_OK)
          (*static_cast<Records*>(c))[type].push_back(text);
        // By now the text has been copied into the map, so the message can go. It is also released
        // when it was created but could not be turned into text; it is null when an earlier step
        // failed.
        if (m != nullptr) zoxqmMsg_Destroy(m);
        // Null lets the scan go on to the next record; the tests count on finding several records
        // of one type.
        return nullptr;
      },
      &out);
  (void)_zoxqmDr_Close(dr);
  return out;
}

// Puts the records of one type into a single string, so that a test can look for text without
// knowing which record holds it or in what order the scan met them.
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  return all;
}

// A form post: its path, its fields (name, value; posted URL-encoded and in
// this order), what the answer holds, and what it changes.
struct Post {
  // The part after "?" selects what the form acts on: "ra" a router, "ra:east" a local network of
  // that router.
  std::string path;
  // A list of pairs and not a map, because order and repeated names matter: the removal forms send
  // the router as the name each time, as in ra=(Any) followed by ra=rb.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string answer;   // in the page (blanks as blanks)
  std::string logLine;  // a new line of the configuration log; "" for a refusal
};

// Looked for in the page body, as the HTTP status is not compared. It stands for requests the
// pages turn down without a configuration error text, such as a form page fetched without its
// form.
constexpr char kServerError[] = "Server error";

// Gives each test its own daemon, store and configuration log. SetUp starts the daemon, run()
// posts forms and compares the store and log around each post, and curl() fetches single pages for
// checks on their rows.
class QmrdPages : public ::testing::Test {
 protected:
  // The directory mode and the arguments have to be in place before start(), since the daemon
  // opens its store and log there. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    // The daemon drops to another user: its directory must be its own too.
    (void)chmod(qmrd_.dir().path.c_str(), 0777);
    store_ = qmrd_.dir() / "store";
    configLog_ = qmrd_.dir() / "config.log";
    // The configuration log goes to a file of its own, apart from the daemon's general log, so
    // run() can tell exactly what one post added to it.
    qmrd_.addArgs({"-store", store_, "-idle", "-http-only", "-log-config", configLog_});
    start();
  }
  // Also used after a stop() in the middle of a test. The port is read again each time, because
  // the restarted daemon need not listen on the same one and curl() builds its address from port_.
  void start() {
    ASSERT_TRUE(qmrd_.start()) << qmrd_.log();
    port_ = qmrd_.httpPort();
    ASSERT_GT(port_, 0) << qmrd_.log();
  }

  // Fetches a page, or posts when the extra arguments carry form data. HTTP error pages still
  // count as a successful run, since curl is not told to fail on them, so refusals can be read
  // from the body. The path must begin with a slash, as it is joined directly to the port.
  Fetched curl(const std::string& path, std::vector<std::string> more = {}) {
    qmtest::SharedTestDir dir;
    // A new directory for each call, so headers or a body left by an earlier request cannot be
    // mistaken for this answer.
    std::vector<std::string> argv = {"curl", "-sS",       "--max-time", "60",
                                     "-D",   dir / "hdr", "-o",         dir / "body"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    // The limit here is 90 seconds against curl's own 60, so a hanging page makes curl give up
    // first and report the reason on its error output.
    const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
    EXPECT_TRUE(r.exitedWith(0)) << path << r.err;
    Fetched f;
    f.headers = qmtest::readWholeFile(dir / "hdr");
    f.body = qmtest::readWholeFile(dir / "body");
    return f;
  }
  Fetched post(const Post& p) {
    std::vector<std::string> args;
    // curl encodes only what follows the "=", so field names are sent as written and must need no
    // encoding. Several such arguments are joined into one form in the order given.
    for (const auto& [name, value] : p.fields) {
      args.push_back("--data-urlencode");
      args.push_back(name + "=" + value);
    }
    // A post without fields still posts (an empty form).
    if (p.fields.empty()) args = {"-X", "POST", "-d", ""};
    return curl(p.path, args);
  }
  // Reads the file anew on each call, which lets run() compare its content before and after a
  // post.
  std::string configLog() const { return qmtest::readWholeFile(configLog_); }

  // Runs the posts in order: each answers as it says, and a refusal leaves
  // the records as they were and logs no change.
  void run(const std::vector<Post>& posts) {
    // The posts share one daemon and build on each other: a router must be defined by an earlier
    // entry before a later one can configure it, and a duplicate is refused only after the first
    // has gone through.
    for (const Post& p : posts) {
      std::string trace = p.path;
      for (const auto& [n, v] : p.fields) trace += " " + n + "=" + v;
      SCOPED_TRACE(trace);
      const Records before = storedRecords(store_);
      // The length of the log at this point marks where the lines of this post begin. That works
      // because the log is only appended to.
      const std::string logBefore = configLog();
      const Fetched f = post(p);
      EXPECT_TRUE(has(f.body, p.answer)) << "want: " << p.answer << "\n" << f.body;
      // Outside text never comes back as markup.
      EXPECT_EQ(f.body.find("<script>"), std::string::npos) << f.body;
      // Read straight after the answer with no waiting, so a change has to be in the log before
      // its page is sent.
      const std::string added = configLog().substr(logBefore.size());
      // An empty line also covers posts that are answered normally but change nothing, such as a
      // neighbor form without a submit field, which just leads back to the list.
      if (p.logLine.empty()) {
        EXPECT_EQ(storedRecords(store_), before);
        // Other log lines are tolerated after a refusal; only the wording of a change counts.
        // "Kbytes." and "limit." belong to the backlog limit, "allowed to connect" to accept-any.
        for (const char* change : {"Defined.", "defined.", "removed.", "Removed.", "Kbytes.",
                                   "limit.", "subject", "allowed to connect"})
          EXPECT_FALSE(has(added, change)) << added;
      } else {
        // Only one line is checked per post; where a post makes two changes, the test looks for
        // the second in the whole log afterwards. A refused post can have a line too: accept-any
        // with cost 101 logs the old port 7006 and cost 3 as they are put back.
        EXPECT_TRUE(has(added, p.logLine)) << "want: " << p.logLine << "\ngot: " << added;
      }
    }
  }

  // A successful form answers with a page whose refresh tag names the next page. curl does not
  // follow that, so the target can be checked in the body. The target is given without its leading
  // slash.
  static std::string redirect(const std::string& target) {
    return "CONTENT=\"0;URL=/" + target + "\"";
  }
  // The heading of a refused operation. Callers may append "</h3>" and the description that
  // follows, to pin the whole message.
  static std::string error(const std::string& text) { return "Configuration Error: " + text; }

  QmdDaemon qmrd_{QmdDaemon::Settings{}};
  std::string store_, configLog_;
  int port_ = -1;
};

TEST_F(QmrdPages, RoutersAndTheirBacklogLimit) {
  using F = std::vector<std::pair<std::string, std::string>>;
  // Posted twice: the first defines ra, the second must be refused because the name is taken.
  const F addRa = {{"router_name", "ra"}, {"type", " Add Router "}};
  // The limit posts leave their mark for the checks further down: 4194303 is accepted, 4194304
  // refused, then the limit is dropped, and the last one sets 64, which is what the record and the
  // router page must show.
  run({
      // With a router, no border one.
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
  // Two of the posted routers exist, ra and rc. The border router rb and the bad names must have
  // left no record.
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
  // The two blanks before "checked" are part of the page's markup; the text has to match character
  // for character.
  EXPECT_TRUE(has(f.body, "id=\"memory_limit\"  checked >")) << f.body;
  EXPECT_TRUE(has(f.body, "value=\"64\"")) << f.body;
  EXPECT_TRUE(has(curl("/routers?nope").body, kServerError));

  run({
      // A router that is not there fails the removal, whatever else went.
      {"/remove_routers", {{"remove", "nope"}}, kServerError, ""},
      {"/remove_routers", {{"remove", "rc"}}, redirect("routers"), "[rc]: Removed."},
  });
  // The map is a snapshot, so it is read again after the removal. Only ra is left, and its quoted
  // name identifies the record.
  records = storedRecords(store_);
  ASSERT_EQ(records[1000].size(), 1u);
  EXPECT_TRUE(has(records[1000][0], "\"ra\""));
  EXPECT_TRUE(has(curl("/border_config?ra").body, "Border routing is not enabled."));
}

// A self-signed certificate from the openssl command line, as PEM text.
std::string makeCertificate(const qmtest::SharedTestDir& dir) {
  // With -nodes the key is written unencrypted, so openssl does not stop to ask for a passphrase.
  // The key stays in the directory as peer.key, where the neighbor test picks it up.
  const qmtest::ProgramResult r = qmtest::runProgram(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "peer.key",
       "-out", dir / "peer.pem", "-subj", "/CN=rc", "-days", "2"},
      120);
  EXPECT_TRUE(r.exitedWith(0)) << r.err;
  return qmtest::readWholeFile(dir / "peer.pem");
}

// Refused forms come first, each with one thing wrong, so that no neighbor exists yet when they
// are checked. The accepted forms then fill the slots in order: rb, rc and the seek-any-name one,
// with accept-any kept apart from them.
TEST_F(QmrdPages, NeighborsOfEveryKindAndTheirChecks) {
  using F = std::vector<std::pair<std::string, std::string>>;
  // Without the type field the form still defines an ordinary router.
  run({{"/add_router", {{"router_name", "ra"}}, redirect("routers"), "[ra]: Defined."}});
  const std::string pem = makeCertificate(qmrd_.dir());
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
  // Pasted with its key, the certificate alone is kept.
  const std::string key = qmtest::readWholeFile(qmrd_.dir() / "peer.key");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  // An active neighbour's form with one field changed.
  auto active = [](const std::string& name, const std::string& value) {
    // A complete valid form for rb. Passing a field with the value it already has, such as cost 5,
    // leaves it unchanged and gives the post that goes through.
    F f = {{"neighbor_name", "rb"},
           {"host_name", "127.0.0.1"},
           {"remote_port", "7001"},
           {"local_host_name", "<local_host>"},
           {"local_port", "7002"},
           {"cost", "5"},
           {"conn_type", "COMPR"},
           {"peer_certificate", ""},
           {"active", " Add Active Neighbor "}};
    for (auto& field : f)
      if (field.first == name) field.second = value;
    // "-" matches no field above, so the form is otherwise valid. The submit field has to stay
    // last in the list, as it is the one dropped here.
    if (name == "-") f.pop_back();  // no submit field
    return f;
  };
  auto passive = [](const std::string& name, const std::string& value) {
    // The submit field's name, not its value, selects the kind: a later post sends passive=p and
    // is still taken as a passive neighbor.
    F f = {{"neighbor_name", "rc"},
           {"local_port", "7004"},
           {"cost", "1"},
           {"conn_type", "NORM"},
           {"passive", " Add Passive Neighbor "}};
    for (auto& field : f)
      if (field.first == name) field.second = value;
    return f;
  };
  auto seekAny = [](const std::string& name, const std::string& value) {
    F f = {{"host_name", "10.0.0.7"},
           {"remote_port", "7005"},
           {"cost", "2"},
           {"conn_type", "NORM"},
           {"any", " Add Seek-Any-Name Neighbor "}};
    for (auto& field : f)
      if (field.first == name) field.second = value;
    return f;
  };
  // One text answers every unusable port: abc, 0, 70000 and -1 all end here, so values that do not
  // convert or lie out of range are treated like a missing port.
  const std::string activePort = "Adding an active neighbor requires a non-zero local port.";
  // Tested with an empty field and with 65536, one more than the highest port number.
  const std::string activeRemote = "Adding an active neighbor requires a non-zero remote port.";
  const std::string anyPort = "Enabling any neighbor to connect requires a non-zero local port.";
  // The submit field is last on purpose: the test also posts this list without its final entry and
  // expects "Item not found".
  F acceptAny = {{"local_host_name", "<local_host>"},
                 {"any_port", "7006"},
                 {"cost", "3"},
                 {"conn_type", "COMPR"},
                 {"any_neighbor", " Accept Any Neighbor "}};
  run({
      // The checks of each submit field, in their order.
      {"/add_neighbor?ra", active("neighbor_name", ""),
       "Adding an active neighbor requires neighbor name.", ""},
      {"/add_neighbor?ra", active("host_name", ""),
       "Adding an active neighbor requires host name or IP address.", ""},
      {"/add_neighbor?ra", active("local_port", "abc"), activePort, ""},
      {"/add_neighbor?ra", active("local_port", "0"), activePort, ""},
      {"/add_neighbor?ra", active("local_port", "70000"), activePort, ""},
      {"/add_neighbor?ra", active("local_port", "-1"), activePort, ""},
      {"/add_neighbor?ra", active("remote_port", ""), activeRemote, ""},
      {"/add_neighbor?ra", active("remote_port", "65536"), activeRemote, ""},
      // Costs that do not convert count as 0; the operation's range text.
      {"/add_neighbor?ra", active("cost", "0"), "Invalid link cost of 0 specified.", ""},
      {"/add_neighbor?ra", active("cost", "101"), "Invalid link cost of 101 specified.", ""},
      {"/add_neighbor?ra", active("cost", "x"), "Invalid link cost of 0 specified.", ""},
      {"/add_neighbor?ra", active("neighbor_name", "r<b>"), "Invalid name &#39;<b>r&lt;b&gt;", ""},
      // The SSL pair.
      {"/add_neighbor?ra", active("conn_type", "SSL"),
       "To enable SSL, a valid peer certificate in PEM format must be supplied.", ""},
      {"/add_neighbor?ra", active("peer_certificate", pem),
       "To enable SSL, you must check the SSL checkbox.", ""},
      // An empty form: no submit field, the list again.
      {"/add_neighbor?ra", F{}, redirect("neighbors?ra:A"), ""},
      {"/add_neighbor?ra", passive("neighbor_name", ""),
       "Adding a passive neighbor requires neighbor name.", ""},
      {"/add_neighbor?ra", passive("local_port", "0"),
       "Adding a passive neighbor requires a non-zero local port.", ""},
      {"/add_neighbor?ra", seekAny("host_name", ""),
       "Adding a seek-any-name neighbor requires host name or IP address.", ""},
      {"/add_neighbor?ra", seekAny("remote_port", "x"),
       "Adding a seek-any-name neighbor requires a non-zero remote port.", ""},
      // No submit field: the list again, nothing added.
      {"/add_neighbor?ra", active("-", ""), redirect("neighbors?ra:A"), ""},
      {"/add_neighbor", active("cost", "5"), "Adding a neighbor requires a router name.", ""},
      {"/add_neighbor?nope", active("cost", "5"), error("Item not found"), ""},
      // Accept-any: its submit field, its port.
      {"/config_any_neighbor?ra", F(acceptAny.begin(), acceptAny.end() - 1),
       error("Item not found"), ""},
      {"/config_any_neighbor?ra",
       F{{"any_port", "0"}, {"cost", "3"}, {"any_neighbor", " Accept Any Neighbor "}}, anyPort, ""},
      {"/config_any_neighbor?ra",
       F{{"any_port", "7006"}, {"cost", "x"}, {"any_neighbor", " Accept Any Neighbor "}},
       "Invalid link cost of 0 specified.", ""},
      // What goes through.
      {"/add_neighbor?ra", active("cost", "5"), redirect("neighbors?ra:A"),
       "Neighbor rb defined. Neighbor host name: 127.0.0.1. Neighbor port: 7001. Local port: "
       "7002. Link cost: 5. Data compression enabled."},
      // The refusal names what exists.
      {"/add_neighbor?ra", active("cost", "5"),
       error("Already exists") +
           "</h3>\n<p id=\"description\">Neighbor &#39;<b>rb&#39;</b> already exists in "
           "instance &#39;<b>ra&#39;</b>.<br>",
       ""},
      {"/add_neighbor?ra",
       F{{"neighbor_name", "rc"},
         {"local_host_name", ""},
         {"local_port", "7004"},
         {"conn_type", "SSL"},
         {"peer_certificate", "-----BEGIN CERTIFICATE-----\nnot\n"},
         {"passive", "p"}},
       "PEM data is not valid.", ""},
      {"/add_neighbor?ra",
       F{{"neighbor_name", "rc"},
         {"local_port", "7004"},
         {"conn_type", "SSL"},
         {"peer_certificate", key + pem},
         {"passive", "p"}},
       redirect("neighbors?ra:A"),
       "Neighbor rc defined. Local port: 7004. Link cost: 1. Passive connect. Secure connection "
       "enabled."},
      {"/add_neighbor?ra", seekAny("cost", "2"), redirect("neighbors?ra:A"),
       "Neighbor Any-name at 10.0.0.7 defined. Neighbor host name: 10.0.0.7. Neighbor port: "
       "7005. Link cost: 2."},
      {"/config_any_neighbor?ra", acceptAny, redirect("neighbors?ra:A"),
       "Any neighbor is allowed to connect to local port 7006. Link cost: 3."},
  });
  Records records = storedRecords(store_);
  // Three records for rb, rc and the seek-any-name neighbor. Accept-any is no neighbor record; its
  // port 7006 is looked for in the router's record below.
  ASSERT_EQ(records[1002].size(), 3u) << joined(records[1002]);
  EXPECT_TRUE(has(joined(records[1002]), "BEGIN CERTIFICATE")) << joined(records[1002]);
  EXPECT_FALSE(has(joined(records[1002]), "PRIVATE KEY"));
  // The raw file is searched as well as the decoded records, since the key could otherwise lie in
  // bytes that the decoding does not reach.
  EXPECT_EQ(qmtest::readWholeFile(store_).find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(has(records[1000][0], "7006")) << records[1000][0];

  // The rows: accept-any first, then the slots; "Any" where a part is
  // open, the local interface's placeholder, the compression and SSL marks.
  Fetched f = curl("/neighbors?ra:A");
  // Blanks are normalised once here, so the long rows can be compared with a plain find. The
  // numeric "&#32;" in a value is not touched and must appear as such.
  const std::string page = blanks(f.body);
  // Four rows from three neighbor records: accept-any takes the extra one, numbered #0.
  EXPECT_EQ(count(page, "<tr class=\"neighbor\">"), 4u) << page;
  for (const char* row :
       {"value=\"(Any)\"></td><td class=\"name\">Any <small>(#0)</small></td><td "
        "class=\"local\">&lt;local_host&gt; : 7006</td><td class=\"remote\">Any : Any</td><td "
        "class=\"link\">Cost = 3<br>Compression = yes</td>",
        "value=\"rb\"></td><td class=\"name\">rb <small>(#1)</small></td><td "
        "class=\"local\">&lt;local_host&gt; : 7002</td><td class=\"remote\">127.0.0.1 : "
        "7001</td><td class=\"link\">Cost = 5<br>Compression = yes</td>",
        "value=\"rc\"></td><td class=\"name\">rc <small>(#2)</small></td><td "
        "class=\"local\">&lt;local_host&gt; : 7004</td><td class=\"remote\">Any : Any</td><td "
        "class=\"link\">Cost = 1<br>SSL = yes</td>",
        "value=\"Any-name&#32;at&#32;10.0.0.7\"></td><td class=\"name\">Any "
        "<small>(#3)</small></td><td "
        "class=\"local\">&lt;local_host&gt; : Any</td><td class=\"remote\">10.0.0.7 : "
        "7005</td><td class=\"link\">Cost = 2</td>"})
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
  // The forms of the four kinds; accept-any on shows its label.
  for (const auto& [kind, submit] :
       std::vector<std::pair<std::string, std::string>>{{"A", "name=\"active\""},
                                                        {"P", "name=\"passive\""},
                                                        {"SA", "name=\"any\""},
                                                        {"AA", "name=\"any_neighbor\""}}) {
    f = curl("/neighbors?ra:" + kind);
    EXPECT_TRUE(has(f.body, submit)) << kind;
    // The label is expected on all four forms, because accept-any is switched on at this point
    // whichever kind is being added.
    EXPECT_TRUE(has(f.body, "<b>Accept Any</b>")) << kind;
  }
  EXPECT_TRUE(has(curl("/add_neighbor?ra").body, kServerError));  // no form
  // A missing kind after the router name and an unknown one are answered differently: "Not Found"
  // here, a server error for "ra:X".
  EXPECT_TRUE(has(curl("/neighbors?ra").body, "Not Found")) << curl("/neighbors?ra").body;
  EXPECT_TRUE(has(curl("/neighbors?ra:X").body, kServerError));
  EXPECT_TRUE(has(curl("/neighbors?nope:A").body, kServerError));

  // Accept-any with other settings is switched off and on again; refused
  // settings leave the old ones in place.
  run({
      {"/config_any_neighbor?ra",
       F{{"any_port", "7006"}, {"cost", "101"}, {"any_neighbor", " Accept Any Neighbor "}},
       "Invalid link cost of 101 specified.",
       "Any neighbor is allowed to connect to local port "
       "7006. Link cost: 3."},
      {"/config_any_neighbor?ra",
       F{{"any_port", "7007"},
         {"cost", "3"},
         {"conn_type", "COMPR"},
         {"any_neighbor", " Accept Any Neighbor "}},
       redirect("neighbors?ra:A"), "Any neighbor is allowed to connect to local port 7007."},
  });
  // The refused cost of 101 left port 7006 in force; the following valid post moved accept-any to
  // 7007, and the list must show the new port.
  EXPECT_TRUE(has(curl("/neighbors?ra:A").body, "&lt;local_host&gt; : 7007"));
  // Each field is a router name with the neighbor to remove. As nope=rc fails first, ra=rc after
  // it must not be carried out, which the two remaining records confirm later. "(Any)" is the
  // value of the accept-any row and switches it off.
  run({
      // The first removal that fails stops the rest.
      {"/remove_neighbors?ra", {{"nope", "rc"}, {"ra", "rc"}}, error("Item not found"), ""},
      {"/remove_neighbors?ra",
       {{"ra", "(Any)"}, {"ra", "rb"}},
       redirect("neighbors?ra:A"),
       "Only defined neighbors are allowed to connect."},
  });
  // The post above removed two things but run() checked only the accept-any line, so the removal
  // of rb is checked here.
  EXPECT_TRUE(has(configLog(), "Neighbor rb removed."));
  records = storedRecords(store_);
  // Of the three neighbors only rb has gone; rc and the seek-any-name one remain, and with
  // accept-any off the page shows the same two rows.
  EXPECT_EQ(records[1002].size(), 2u);
  EXPECT_FALSE(has(records[1000][0], "7007")) << records[1000][0];
  f = curl("/neighbors?ra:A");
  EXPECT_EQ(count(f.body, "<tr class=\"neighbor\">"), 2u);
  // Accept-any off: the link to its form again.
  EXPECT_TRUE(has(f.body, "href=\"/neighbors?ra:AA\" id=\"kind-aa\"")) << f.body;
}

// Builds two networks, fills the subject lists of east, removes part of them, and finally compares
// the pages across a restart. The expected counts follow from the posts before them, so a new post
// in a list can shift them.
TEST_F(QmrdPages, LocalNetworksAndTheirSubjects) {
  using F = std::vector<std::pair<std::string, std::string>>;
  // An empty weight or type leaves the field out instead of sending it empty. A missing weight is
  // logged as 10. Router and network are sent as fields beside the path, and the fields decide:
  // network nope under the path ra:east is not found.
  auto subject = [](const std::string& text, const std::string& type, const std::string& weight) {
    F f = {{"subject", text}, {"router", "ra"}, {"network", "east"}};
    if (!weight.empty()) f.push_back({"weight", weight});
    if (!type.empty()) f.push_back({"type", type});
    return f;
  };
  run({
      {"/add_router", {{"router_name", "ra"}}, redirect("routers"), "[ra]: Defined."},
      {"/add_local_network?ra", {{"service", "7522"}}, kServerError, ""},
      {"/add_local_network", {{"network_name", "east"}}, kServerError, ""},
      {"/add_local_network?ra",
       {{"network_name", "east"}, {"cost", "x"}},
       "Invalid link cost of 0 specified.",
       ""},
      {"/add_local_network?nope",
       {{"network_name", "east"}},
       "Failure adding local &#39;<b>east&#39;</b> to instance &#39;<b>nope&#39;</b>",
       ""},
      {"/add_local_network?ra",
       {{"network_name", "east"}, {"service", "7522"}, {"cost", "3"}},
       redirect("local_networks?ra"),
       "Local network east defined. Interface: "},
      {"/add_local_network?ra",
       {{"network_name", "west"}, {"service", "7523"}},
       redirect("local_networks?ra"),
       "Local network west defined."},
      // Both lists, the import with its weight.
      {"/add_subject?ra:east", subject("east.prices.>", " Import and Export ", "7"),
       "<td class=\"weight\">7</td>",
       "Import subject [east.prices.>] with weight 7 for local network east."},
      // A failing import leaves the export untried.
      {"/add_subject?ra:east", subject("east.news", " Import and Export ", "0"),
       "Subject import weight must be greater than 0.", ""},
      {"/add_subject?ra:east", subject("east.prices.>", " Import and Export ", "7"),
       error("Already exists") +
           "</h3>\n<p id=\"description\">Subject [east.<br>prices.&gt;] is already imported",
       ""},
      {"/add_subject?ra:east", subject("east.quotes", " Export ", ""),
       "<td class=\"subject\">east.quotes</td>",
       "Export subject [east.quotes] from local network east."},
      {"/add_subject?ra:east", subject("east.<b>", "Add for Import", ""), "east.&lt;b&gt;",
       "Import subject [east.<b>] with weight 10 for local network east."},
      {"/add_subject?ra:east", subject("east.x", " Delete ", ""), kServerError, ""},
      {"/add_subject?ra:east", F{{"subject", "east.x"}, {"network", "east"}}, kServerError, ""},
      {"/add_subject?ra:east", F{{"subject", "east.x"}, {"router", "ra"}, {"network", "nope"}},
       error("Item not found"), ""},
  });
  Fetched f = curl("/subjects_exchange?ra:east");
  // Imports are east.prices.> and east.<b>, exports are east.prices.> and east.quotes. The
  // refused, repeated and incomplete posts must not add a row to either list.
  EXPECT_EQ(count(f.body, "<tr class=\"import\">"), 2u) << f.body;
  EXPECT_EQ(count(f.body, "<tr class=\"export\">"), 2u) << f.body;
  // The import with weight 0 was refused, and the export of the same post must not have been made
  // in its place.
  EXPECT_FALSE(has(f.body, "east.news")) << f.body;
  // Escaped as text, and as a value whose blanks survive the browser.
  EXPECT_TRUE(has(f.body, "value=\"east.&lt;b&gt;\"")) << f.body;
  EXPECT_TRUE(has(curl("/subjects_exchange?ra").body, "Not Found"));
  EXPECT_TRUE(has(curl("/subjects_exchange?ra:nope").body, kServerError));
  EXPECT_TRUE(has(curl("/subjects_exchange?nope:east").body, kServerError));
  Records records = storedRecords(store_);
  ASSERT_EQ(records[1001].size(), 2u);
  // The order of the two records is not assumed: the one with the quoted name "east" is picked,
  // otherwise it has to be the other.
  const std::string east = has(records[1001][0], "\"east\"") ? records[1001][0] : records[1001][1];
  EXPECT_TRUE(has(east, "east.prices.>")) << east;
  EXPECT_TRUE(has(east, "east.quotes")) << east;

  f = curl("/local_networks?ra");
  EXPECT_EQ(count(f.body, "<tr class=\"lan\">"), 2u) << f.body;
  EXPECT_TRUE(has(f.body, "href=\"/subjects_exchange?ra:east\"")) << f.body;
  EXPECT_TRUE(has(f.body, "2 imported, 2 exported")) << f.body;
  EXPECT_TRUE(has(curl("/local_networks?nope").body, kServerError));
  EXPECT_TRUE(has(curl("/local_networks").body, kServerError));

  run({
      {"/remove_subjects?ra:east",
       {{"import", "east.prices.>"}, {"export", "east.quotes"}},
       "Subject Configuration",
       "Stop importing subject [east.prices.>] for local network east."},
      {"/remove_subjects?ra:nope", {{"import", "east.prices.>"}}, error("Item not found"), ""},
      {"/remove_subjects?ra", {{"import", "east.prices.>"}}, "Not Found", ""},
      // The first removal that fails stops the rest.
      {"/remove_local_networks?ra",
       {{"nope", "east"}, {"ra", "east"}},
       "Could not remove local network",
       ""},
      {"/remove_local_networks?ra",
       {{"ra", "west"}},
       redirect("local_networks?ra"),
       "Local network west removed."},
  });
  // Import and export were removed by one post, and run() looked only for the import line.
  EXPECT_TRUE(has(configLog(), "Stop exporting subject [east.quotes] from local network east."));
  records = storedRecords(store_);
  // west was removed. east stays, because the post that named it began with the unknown router
  // nope and stopped there.
  ASSERT_EQ(records[1001].size(), 1u);
  EXPECT_FALSE(has(records[1001][0], "east.quotes")) << records[1001][0];

  // A restart replays the store: the pages show the same configuration.
  const std::string lans = curl("/local_networks?ra").body;
  const std::string subjects = curl("/subjects_exchange?ra:east").body;
  // Cuts out the table rows, from the first row tag to the last closing table tag, so that other
  // parts of the page may differ between runs. The page must hold at least one row, as substr
  // throws when the start is not found.
  auto rows = [](const std::string& page) {
    const size_t from = page.find("<tr class=");
    return page.substr(from, page.rfind("</table>") - from);
  };
  qmrd_.stop();
  // Uses start() again so that port_ follows the new process. The store path is unchanged, so the
  // daemon finds the records it wrote before.
  start();
  EXPECT_EQ(rows(curl("/local_networks?ra").body), rows(lans));
  EXPECT_EQ(rows(curl("/subjects_exchange?ra:east").body), rows(subjects));
}

// The border router from the pages: the policy page asks for two
// interfaces, interfaces added here get the default inbox policies both
// ways, and the page shows, adds and removes the subjects allowed from one
// interface to another.
TEST_F(QmrdPages, BorderSelection) {
  // The order matters: the policy page is asked for while no interface exists and refuses. Adding
  // east alone creates no pair; with west the default policies appear, and their log line is what
  // the last post waits for.
  run({{"/add_router",
        {{"router_name", "br"}, {"type", " Add Border Router "}},
        redirect("routers"),
        "Border Routing Enabled."},
       {"/border_config?br",
        {{"show", " Show "}},
        "Border Routing configuration requires at least two neighbors/local networks.",
        ""},
       {"/add_local_network?br",
        {{"network_name", "east"}, {"service", "7522"}},
        redirect("local_networks?br"),
        "Local network east defined."},
       {"/add_local_network?br",
        {{"network_name", "west"}, {"service", "7524"}},
        redirect("local_networks?br"),
        "Allow forwarding of data on subject '_INBOX.>' from 'east' to 'west'."}});
  // The first two interfaces, the default policy listed.
  Fetched f = curl("/border_config?br");
  EXPECT_TRUE(has(f.body, "Border Selection")) << f.body;
  EXPECT_TRUE(has(f.body, "<option selected value=\"east\">east</option>")) << f.body;
  EXPECT_TRUE(has(f.body, "<option selected value=\"west\">west</option>")) << f.body;
  // One row, although the inbox policy exists both ways: the page lists only the direction
  // currently selected, here from east to west.
  EXPECT_EQ(count(f.body, "<tr class=\"policy\">"), 1u) << f.body;
  EXPECT_TRUE(has(f.body, "value=\"_INBOX.&gt;\"")) << f.body;
  EXPECT_TRUE(has(curl("/routers").body, "href=\"/border_config?br\"")) << curl("/routers").body;
  const std::vector<std::pair<std::string, std::string>> eastToWest = {{"exporter", "east"},
                                                                       {"importer", "west"}};
  // Puts the chosen direction in front of the fields of one post. The list is taken by value, so
  // each call starts from the same two entries.
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.insert(more.begin(), eastToWest.begin(), eastToWest.end());
    return more;
  };
  // The posts with no subject and with "a..b" give an empty answer text, which any page satisfies;
  // what they check is that neither the records nor the log change.
  run({{"/border_config?br",
        with({{"add_subject", "east.>"}, {"local_only", "on"}, {"add", " Add Allowed Subject "}}),
        "east.&gt;",
        "Allow forwarding of data on subject 'east.>' from 'east' to 'west', if it has not "
        "crossed a border yet."},
       {"/border_config?br", with({{"add", " Add Allowed Subject "}}), "", ""},
       {"/border_config?br", with({{"add_subject", "a..b"}, {"add", " Add Allowed Subject "}}), "",
        ""},
       {"/border_config?br",
        with({{"remove_subject", "east.>"}, {"remove", " Remove Allowed Subject "}}),
        "Border Selection",
        "No longer allow forwarding of data on subject 'east.>' from 'east' to 'west'."}});
  f = curl("/border_config?br");
  // Back to the default inbox policy alone: east.> was added and removed again, and the refused
  // subjects never got in.
  EXPECT_EQ(count(f.body, "<tr class=\"policy\">"), 1u) << f.body;
  // The local_only mark was set only for east.>, so no checked box may remain once that subject is
  // gone.
  EXPECT_EQ(count(f.body, "checked"), 0u) << f.body;
}

}  // namespace
