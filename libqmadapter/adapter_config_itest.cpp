// ctest-labels: integration concurrency
// ctest-timeout: 300
// The bridge's configuration loader in this process, against a stand-in
// realm server started by the fixture: one table of files with the status
// of the load, the lines it must log and what it must have entered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "libqmadapter/adapter_config.h"
#include "log_capture.hpp"
#include "vtq_realm_fixture.hpp"

namespace {

using Check = std::function<bool(AdapterConfig*)>;

// One row of a test table. Rows are aggregates filled by position, so a field added in the middle
// shifts the later values of each row; new fields belong at the end, with a default.
struct Case {
  const char* name;
  std::string file;  // "@dir" for a directory, "@big" for 20 MiB
  zoxqm_status status;
  // Substrings searched for anywhere in the captured log; neither their order nor how often they
  // occur is checked.
  std::vector<std::string> logged;
  // Runs only when the expected status is ZOXQM_OK. A row that needs notLogged but no check passes
  // nullptr here to reach the next field.
  Check entered = nullptr;
  std::vector<std::string> notLogged = {};
};

// A test builds its table from fixture() texts and hands each row to run(), which writes the file,
// loads it, compares status and log, and lets the row's check look into the records. The realm
// server is started once for the suite, while googletest makes a new fixture object, and so a new
// dir_, for each test.
class AdapterConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    realm_ = new qmtest::VtqRealm;
    ASSERT_TRUE(realm_->start());
  }
  // Runs after the last test of the suite, so no load can still need the realm's URL.
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }

  // A file whose "realm" holds the connection keys and `more`.
  static std::string withRealm(const std::string& more,
                               const std::string& password = "\"s3cret pass\"") {
    // The password goes in as raw JSON, so the caller supplies the quotes. The closing "}}" ends
    // "realm" and the document, so `more` can only add keys inside "realm"; an empty `more` also
    // drops the comma, which would otherwise leave invalid JSON.
    return R"({"realm": {"url": ")" + realm_->url() +
           R"(", "applicationName": "test", "username": "bridge", "password": )" + password +
           (more.empty() ? "" : ", " + more) + "}}";
  }
  // A case's file from testdata/config, with the fixture's realm URL for
  // "@REALM_URL@" and its directory for "@DIR@". Files that are not meant
  // to be JSON end in .txt; the others are checked by json.tool in CTest.
  std::string fixture(const std::string& name) const {
    std::ifstream in(std::string(ADAPTER_TESTDATA) + "/config/" + name + ".json");
    // Tried only when there is no .json file of that name, so a .json file hides a .txt file of
    // the same name.
    if (!in) in.open(std::string(ADAPTER_TESTDATA) + "/config/" + name + ".txt");
    // Does not end the test: with neither file present the text is empty, and the case goes on
    // with an empty configuration.
    EXPECT_TRUE(in.is_open()) << name;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::pair<std::string, std::string> fills[] = {{"@REALM_URL@", realm_->url()},
                                                         {"@DIR@", dir_.path.string()}};
    // Each search starts again at the beginning of the text, which replaces every occurrence but
    // would never end if a replacement contained its own marker.
    for (const auto& [from, to] : fills)
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
  }

  // Runs one row from file to cleanup. Its expectations are non-fatal and the trace names the row,
  // so a failing row is reported and the following ones still run.
  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "bridge.json";
    // The two markers are compared with the whole text, so they cannot clash with a configuration
    // that merely contains them.
    if (c.file == "@dir") {
      path = dir_ / "adir";
      // The result is not looked at: a second "@dir" row in the same test would find the directory
      // already there, which serves as well.
      mkdir(path.c_str(), 0755);
    } else if (c.file == "@big") {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      // 20 * 1024 * 1024 = 20971520 bytes, above kAdapterConfigMaxBytes (16777216). The expected
      // log line about the size tells this refusal from the one for text that is not JSON, which
      // has the same status.
      out << std::string(20u * 1024 * 1024, ' ');
    } else {
      // The stream is a temporary, closed at the end of this statement, so the whole text is in
      // the file before the load opens it.
      std::ofstream(path, std::ios::trunc) << c.file;
    }
    // Owner-only access keeps the warning about a password readable by others out of these logs;
    // that warning has a test of its own below.
    chmod(path.c_str(), 0600);
    LogCapture log;
    AdapterConfig* config = nullptr;
    EXPECT_EQ(_zoxqmAC_Load(path.c_str(), &config), c.status);
    // Taken before the configuration is destroyed, so the expectations cover the lines of the load
    // alone.
    const std::string text = log.text();
    for (const std::string& line : c.logged)
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const std::string& line : c.notLogged)
      EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    // A password never reaches the log, plain or scrambled.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("KWk5KD8ueio7KSk"), std::string::npos);
    if (c.status != ZOXQM_OK) {
      // Together with the status this checks the loader's promise that a failed load hands out no
      // configuration.
      EXPECT_EQ(config, nullptr);
    } else if (c.entered != nullptr) {
      EXPECT_TRUE(c.entered(config)) << text;
    }
    // Reached by failed rows too, where config is null, and by a load that succeeded against
    // expectation, whose records and realm connection are then still released.
    _zoxqmAC_Destroy(config);
  }

  // The services map is keyed by ports in network order, so a plain 7600 (0x1DB0) would miss its
  // entry on a little-endian machine, where the key reads 0xB01D.
  static zoxqm_ipport16 port(int p) { return htons(static_cast<zoxqm_u16>(p)); }
  // Uses find() because operator[] would enter a null record for an absent port and change the
  // very map under test. Null means the service was not entered.
  static const serviceRec* serviceOf(AdapterConfig* c, int p) {
    auto it = c->services.find(port(p));
    return it == c->services.end() ? nullptr : it->second;
  }
  // The names in the order their records were entered, so comparisons check order as well as
  // content. An absent service gives an empty list.
  static std::vector<std::string> subjectsOf(AdapterConfig* c, int p) {
    std::vector<std::string> out;
    if (const serviceRec* s = serviceOf(c, p))
      for (const SubjectRec* r : s->subjectRecs) out.push_back(r->subjectName);
    return out;
  }

  static qmtest::VtqRealm* realm_;
  qmtest::SharedTestDir dir_;
};

qmtest::VtqRealm* AdapterConfigTest::realm_ = nullptr;

// Rows go from failures to read the file, through missing realm keys, to a refused connection. The
// "unknown realm" row also checks that "joe:pw" stays out of the log while the rest of the URL is
// printed.
TEST_F(AdapterConfigTest, FailedLoadsReturnTheirStatusAndLeaveNothing) {
  const Case cases[] = {
      {"not JSON", fixture("not_json"), ZOXQM_INVALID_FILE, {"is not JSON."}},
      {"empty", fixture("empty"), ZOXQM_INVALID_FILE, {"is not JSON."}},
      {"20 MiB", "@big", ZOXQM_INVALID_FILE, {"is not a readable file of at most 16777216 bytes"}},
      {"a directory", "@dir", ZOXQM_INVALID_FILE, {"is not a readable file"}},
      {"keys at the top level",
       fixture("keys_at_the_top_level"),
       ZOXQM_NOT_FOUND,
       {"Invalid adapter configuration file: [realm] not defined."}},
      {"url of another type",
       fixture("url_of_another_type"),
       ZOXQM_NOT_FOUND,
       {"VTQ realm [url] not specified."}},
      {"no applicationName",
       fixture("no_applicationname"),
       ZOXQM_NOT_FOUND,
       {"VTQ realm [applicationName] not specified."}},
      {"unknown realm",
       fixture("unknown_realm"),
       ZOXQM_NOT_INITIALIZED,
       {"Optional VTQ [secondaryURL] not specified.",
        "Realm URL: vtq+unix://" + (dir_ / "none.sock"),
        "Realm server not found at vtq+unix://" + (dir_ / "none.sock") + ".",
        "Realm server not found"},
       nullptr,
       {"joe:pw"}},
      {"wrong user",
       fixture("wrong_user"),
       ZOXQM_NOT_INITIALIZED,
       {"Realm server not found at", "Authentication failed for user 'bridge'"}},
      // The scrambled text without its prefix is a password of its own.
      {"scramble text used literally",
       fixture("scramble_text_used_literally"),
       ZOXQM_NOT_INITIALIZED,
       {"Authentication failed"}},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(AdapterConfigTest, RealmAndServicesAreReadEntryByEntry) {
  // Whether the name resolves depends on the machine's services database, so the expected line is
  // chosen at run time. Only emptiness matters: an empty string selects the "Missing or invalid"
  // line, any port number the "Adding" line.
  const std::string velmoranzaPort = [] {
    servent* s = getservbyname("velmoranza", "udp");
    return s != nullptr ? std::to_string(ntohs(static_cast<uint16_t>(s->s_port))) : "";
  }();
  // Each row expects ZOXQM_OK: faults below the realm keys are logged and limit what is entered,
  // but do not fail the load.
  const Case cases[] = {
      {"scrambled password",
       fixture("scrambled_password"),
       ZOXQM_OK,
       {"Realm URL: " + realm_->url(), "Application Name: test",
        "Realm connection established to " + realm_->url() + ".",
        "Adding [fromQM] endpoint 'q1' for service '7600'",
        "No subjects defined for service '7600'.", "No [fromVTQ] entries found."},
       [](AdapterConfig* c) { return c->services.size() == 1; }},
      {"services absent",
       fixture("services_absent"),
       ZOXQM_OK,
       {"No [services] defined for adapter."},
       [](AdapterConfig* c) { return c->services.empty(); }},
      {"services empty",
       fixture("services_empty"),
       ZOXQM_OK,
       {"No [services] defined for adapter."}},
      {"service not an object",
       fixture("service_not_an_object"),
       ZOXQM_OK,
       {"Missing or invalid service [port] specification.",
        "Services after '(no port)' were not read."},
       [](AdapterConfig* c) { return c->services.empty(); }},
      {"ports 0, 65536 and abc stop the services",
       fixture("ports_0_65536_and_abc_stop_the_services"),
       ZOXQM_OK,
       {"Missing or invalid service [port] specification.", "Services after '0' were not read."},
       [](AdapterConfig* c) { return c->services.size() == 1 && serviceOf(c, 7600) != nullptr; }},
      {"port 65536",
       fixture("port_65536"),
       ZOXQM_OK,
       {"Missing or invalid service [port] specification."},
       nullptr,
       {"were not read"}},
      {"port abc",
       fixture("port_abc"),
       ZOXQM_OK,
       {"Missing or invalid service [port] specification."}},
      {"port by services-database name",
       fixture("port_by_services_database_name"),
       ZOXQM_OK,
       {velmoranzaPort.empty() ? "Missing or invalid service [port] specification."
                               : "Adding [fromQM] endpoint 'q1' for service 'velmoranza'"}},
      {"duplicate port",
       fixture("duplicate_port"),
       ZOXQM_OK,
       {"Ignoring duplicate [port] '7600' specification."},
       [](AdapterConfig* c) {
         // The count alone would not show which entry holds port 7600; the name of its first
         // endpoint does.
         return c->services.size() == 2 && serviceOf(c, 7600)->endpoints[0]->endpointName == "q1";
       }},
      {"endpoints empty",
       fixture("endpoints_empty"),
       ZOXQM_OK,
       {"[endpoints] missing from service definition."}},
      {"endpoints with a number and a duplicate",
       fixture("endpoints_with_a_number_and_a_duplicate"),
       ZOXQM_OK,
       {"Ignoring an endpoint for service '7600': missing or invalid [endpointName].",
        "Ignoring endpoint 'q1' for service '7600': duplicate [endpointName]."},
       [](AdapterConfig* c) { return serviceOf(c, 7600)->endpoints.size() == 2; }},
      {"unknown endpoint stops the services, formats are still read",
       fixture("unknown_endpoint_stops_the_services_formats_are_still_read"),
       ZOXQM_OK,
       {"Ignoring [endpointName] 'nope' for service '7600': not defined on realm server.",
        "Services after '7600' were not read.", "Adding [fromVTQ] for [formatName] 'Trade'"},
       [](AdapterConfig* c) {
         // Checks both sides of the stop: service 7600 keeps its one known endpoint, and the
         // [fromVTQ] entry is read all the same.
         return c->services.size() == 1 && serviceOf(c, 7600)->endpoints.size() == 1 &&
                c->fromVTQ.size() == 1;
       }},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(AdapterConfigTest, SubjectEntriesAreCheckedOneByOne) {
  // The fixture's last two subjects are 256 and 255 bytes in wire form
  // (3 bytes of header and per token its characters and 2): only the
  // second fits.
  const std::string s255 = std::string(124, 'x') + "." + std::string(124, 'y');
  const Case cases[] = {
      {"bad, duplicate and oversized subjects",
       fixture("bad_duplicate_and_oversized_subjects"),
       ZOXQM_OK,
       {"Ignoring subject for '7600': missing or invalid [subjectName].",
        "Ignoring duplicate [subjectName] 'A.B' for service '7600'.",
        "Adding [fromQM] subject entry 'A.B' for service '7600'."},
       [=](AdapterConfig* c) {
         // s255 just fits the 256-byte wireSubject: 3 + 2 * (124 + 2) = 255. 'A.B' appears once
         // although the file repeats it.
         return subjectsOf(c, 7600) == std::vector<std::string>{"A.B", s255};
       }},
      {"A.* after A.> is ambiguous; A.B beside A.* is kept",
       fixture("a_after_a_is_ambiguous_a_b_beside_a_is_kept"),
       ZOXQM_OK,
       {"Ignoring ambiguous [subjectName] 'A.*' for service 7600."},
       [](AdapterConfig* c) {
         // Two overlapping wildcard subjects are refused, but a literal one such as A.B may stand
         // beside a wildcard that also matches it.
         return subjectsOf(c, 7600) == std::vector<std::string>{"A.>", "A.B", "B.*", "B.C"};
       }},
      {"formats and decoders",
       fixture("formats_and_decoders"),
       ZOXQM_OK,
       {"Ignoring subject 'F.a' for service '7600': [formatName] missing.",
        "Ignoring subject 'F.b' for service '7600': [formatName] 'Nope' invalid.",
        "No [parseSubject] defined for subjectStr 'F.c'.",
        "No [parseSubject] defined for subjectStr 'F.d'.",
        "Ignoring subject 'F.e': [parseSubject] decoder invalid.",
        "Ignoring subject 'F.f': [parseSubject] decoder invalid.",
        "Ignoring subject 'F.g': [parseSubject] decoder invalid. Field 'zz' not found in format "
        "'Quote'",
        // The token is written as a string: a double field cannot take it.
        "Ignoring subject 'F.h': [parseSubject] decoder invalid. Field 'px' not found in format "
        "'Quote'",
        "Ignoring subject 'F.i' for service '7600': invalid [replyFieldName] 'px'."},
       [](AdapterConfig* c) {
         const serviceRec* s = serviceOf(c, 7600);
         // This comparison comes first because it guards the rest: if s is null the list is empty
         // and the && stops here, and a match proves that records 0 and 1 exist. Position 2 counts
         // from 1, so it means the second token, the "k" of "F.k".
         return subjectsOf(c, 7600) == std::vector<std::string>{"F.j", "F.k"} &&
                s->subjectRecs[0]->discardMessages == 0 &&
                s->subjectRecs[0]->replyFieldName == "r" &&
                s->subjectRecs[1]->discardMessages == 1 &&
                s->subjectRecs[1]->parseSubject[0].position == 2;
       }},
  };
  for (const Case& c : cases) run(c);
}

// Unlike a bad service, a bad format entry does not stop the reading: each one is logged and the
// good entry is still entered.
TEST_F(AdapterConfigTest, FormatsFromVtqAreCheckedOneByOne) {
  const Case cases[] = {
      {"256 names are kept, 257 are too many",
       fixture("256_names_are_kept_257_are_too_many"),
       ZOXQM_OK,
       {"Ignoring [formatName] 'Quote': [assembleSubject] invalid. Too many elements.",
        "Adding [fromVTQ] for [formatName] 'Trade'"},
       [](AdapterConfig* c) {
         // The size is tested first because operator[] on an empty map would enter a null record,
         // which the arrow would then follow. Exactly 256 names is the largest list accepted.
         return c->fromVTQ.size() == 1 && c->fromVTQ["Trade"]->assembleSubject.size() == 256;
       }},
      {"bad entries",
       fixture("bad_entries"),
       ZOXQM_OK,
       {"Ignoring format: missing or invalid [formatName].",
        "Ignoring [formatName] 'Nope': not defined.",
        "Ignoring [formatName] 'Quote': [assembleSubject] invalid.",
        "Ignoring [formatName] 'Quote': [assembleSubject] invalid fieldname 'px'",
        "No [assembleSubject] defined.", "Ignoring format 'Req': [replyFieldName] 'px' invalid.",
        "Ignoring [expectReplyFormatName] 'Nope': not defined.",
        "Ignoring [formatName] 'Trade': duplicate."},
       [](AdapterConfig* c) {
         return c->fromVTQ.size() == 1 && c->fromVTQ["Trade"]->replyFieldName == "r" &&
                c->fromVTQ["Trade"]->expectReplyFormatName == "Quote";
       }},
  };
  for (const Case& c : cases) run(c);
}

// Does not use run(), which would set the file to owner-only access and so suppress the warning.
TEST_F(AdapterConfigTest, APasswordFileReadableByOthersIsReadWithAWarning) {
  const std::string path = dir_ / "open.json";
  std::ofstream(path) << withRealm("");
  // Set explicitly because the process's umask may have removed the read bits for group and others
  // when the file was created.
  chmod(path.c_str(), 0644);
  LogCapture log;
  AdapterConfig* config = nullptr;
  // Fatal, unlike the expectations in run(): without a configuration the rest of the test has
  // nothing to work on.
  ASSERT_EQ(_zoxqmAC_Load(path.c_str(), &config), ZOXQM_OK);
  _zoxqmAC_Destroy(config);
  EXPECT_NE(log.text().find("Adapter configuration file " + path +
                            " holding a password is readable by others."),
            std::string::npos);
}

}  // namespace
