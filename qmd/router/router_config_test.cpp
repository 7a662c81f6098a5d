// ctest-labels: unit
// The configuration operations under -idle with a store: every status and
// error text as the administration pages show them, the records written
// field by field, and a failing store that must leave the running state
// as it was.
#include "qmd/router/router_config.h"

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>

#include "libqm/subject/subject.h"
#include "log_capture.hpp"
#include "qmd/router/border_state.h"
#include "qmd/secure/self_signed_cert.h"
#include "router_fixture.hpp"
#include "zoxqm/status.h"

namespace {

using Op = std::function<zoxqm_status(char* buf, size_t size)>;

// One row of a table: `op` gets an error buffer, and both the status and the whole buffer content
// are compared, so a `text` of "" demands that the buffer stay empty.
struct Case {
  const char* what;
  Op op;
  zoxqm_status status;
  std::string text;  // the error buffer afterwards
};

// Builds the refusal for a taken local network name or service: "Failure adding local 'east' to
// instance 'rb.x-1': " plus the library's text for the status and a period. Taking that middle
// part from zoxqmStatus_GetText() keeps these tests independent of its wording.
std::string exists(const char* lan, const char* router) {
  return std::string("Failure adding local '") + lan + "' to instance '" + router +
         "': " + zoxqmStatus_GetText(ZOXQM_ALREADY_EXISTS) + ".";
}

// The two sides of the name length limit: 63 characters are accepted, 64 refused.
const std::string k63(63, 'a');
const std::string k64(64, 'a');
// The costs 0 and 101 lie just outside the accepted range on either side; neighbours, accept-any
// and local networks share the wording.
const std::string kCost0 = "Invalid link cost of 0 specified. Link cost must be in 1 to 100 range.";
const std::string kCost101 =
    "Invalid link cost of 101 specified. Link cost must be in 1 to 100 range.";
// The two spaces after "type of" belong to the expected text, because the comparison is exact.
const std::string kKind =
    "The local port you specified is already specialized to handle a different type of  "
    "connections. Please select another local port.";
// A real certificate (made once): an expected neighbour certificate must
// parse.
const char* certificatePem() {
  // Made on the first call and kept for the whole process, so the returned pointer stays valid and
  // a later call yields the same certificate. The check of the stored "peer" field depends on
  // that.
  static std::string pem = [] {
    std::string made, passPhrase;
    return createSelfSignedCert("nd", &made, &passPhrase) == ZOXQM_OK ? made : std::string();
  }();
  return pem.c_str();
}

class RouterConfigTest : public RouterFixture {};

// One table over the operations, run in order on one manager: later rows
// rely on what earlier rows made.
TEST_F(RouterConfigTest, StatusesAndTextsOfEveryOperation) {
  // Refused rows mostly stand before the row that succeeds with the same name or port, which also
  // shows that a refusal reserves nothing. The ports in use afterwards are 7000 for nb, 7100 for
  // nd, 7200 for accept-any and 7500 for the service of west.
  const Case cases[] = {
      {"no router name", [](char* b, size_t n) { return addRouter(nullptr, 0, b, n); },
       ZOXQM_INVALID_ARG, "Must supply a name for operation."},
      {"64 characters", [](char* b, size_t n) { return addRouter(k64.c_str(), 0, b, n); },
       ZOXQM_INVALID_ARG, "Invalid name supplied. Name must not exceed 63 characters."},
      {"underscore", [](char* b, size_t n) { return addRouter("r_a", 0, b, n); }, ZOXQM_INVALID_ARG,
       "Invalid name 'r_a' supplied. Name must be non-empty and contain only alphanumeric "
       "characters, dashes, or dots."},
      {"empty name", [](char* b, size_t n) { return addRouter("", 0, b, n); }, ZOXQM_INVALID_ARG,
       "Invalid name '' supplied. Name must be non-empty and contain only alphanumeric "
       "characters, dashes, or dots."},
      {"63 characters", [](char* b, size_t n) { return addRouter(k63.c_str(), 0, b, n); }, ZOXQM_OK,
       ""},
      {"router ra", [](char* b, size_t n) { return addRouter("ra", 0, b, n); }, ZOXQM_OK, ""},
      {"router rb.x-1", [](char* b, size_t n) { return addRouter("rb.x-1", 0, b, n); }, ZOXQM_OK,
       ""},
      {"same router", [](char* b, size_t n) { return addRouter("ra", 0, b, n); },
       ZOXQM_ALREADY_EXISTS,
       "Router name 'ra' could not be added because router names must be globally unique."},
      {"border beside others", [](char* b, size_t n) { return addRouter("rz", 1, b, n); },
       ZOXQM_ALREADY_EXISTS, "Border router must be the only instance within a process."},
      // Neighbours.
      {"cost 0",
       [](char* b, size_t n) {
         // Name and port are those of the "neighbour nb" row further down, which must still
         // succeed after this refusal.
         return addNeighbor("ra", "nb", "10.0.0.2", 7001, nullptr, 7000, 0, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_INVALID_ARG, kCost0},
      {"cost 101",
       [](char* b, size_t n) {
         return addNeighbor("ra", "nb", "10.0.0.2", 7001, nullptr, 7000, 101, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_INVALID_ARG, kCost101},
      {"bad host",
       [](char* b, size_t n) {
         // A host is checked by the same character rule as a name, so the underscore is refused
         // and the text speaks of a "name".
         return addNeighbor("ra", "nb", "host_x", 7001, nullptr, 7000, 1, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_INVALID_ARG,
       "Invalid name 'host_x' supplied. Name must be non-empty and contain only alphanumeric "
       "characters, dashes, or dots."},
      {"unknown router",
       [](char* b, size_t n) {
         // An unknown router gives the status alone here and leaves the buffer empty;
         // addLocalNetwork() writes a text for the same case.
         return addNeighbor("nosuch", "nb", "10.0.0.2", 7001, nullptr, 7000, 1, false, nullptr,
                            false, true, b, n);
       },
       ZOXQM_NOT_FOUND, ""},
      {"neighbour nb",
       [](char* b, size_t n) {
         // Takes port 7000 as a plain port, without ssl or compression and with no interface
         // named. The port conflicts below are measured against this.
         return addNeighbor("ra", "nb", "10.0.0.2", 7001, nullptr, 7000, 5, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_OK, ""},
      {"same neighbour",
       [](char* b, size_t n) {
         // Host and local port differ from the first nb, so the name is the one thing that
         // collides.
         return addNeighbor("ra", "nb", "10.0.0.3", 7001, nullptr, 7002, 5, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_ALREADY_EXISTS, "Neighbor 'nb' already exists in instance 'ra'."},
      {"port of another kind",
       [](char* b, size_t n) {
         // Port 7000 is plain because of nb, and this neighbour wants ssl on it. The certificate
         // is a valid one, so the refusal can't come from the certificate check.
         return addNeighbor("ra", "nc", nullptr, 0, nullptr, 7000, 1, true, certificatePem(), false,
                            true, b, n);
       },
       ZOXQM_ARG_CONFLICT, kKind},
      {"port on another interface",
       [](char* b, size_t n) {
         // Without ssl or compression the kind matches nb, which leaves the interface as the
         // difference: nb named none, this one names 10.0.0.9.
         return addNeighbor("ra", "nc", nullptr, 0, "10.0.0.9", 7000, 1, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_ARG_CONFLICT,
       "The local port you specified is already bound to a different interface."},
      {"bad certificate",
       [](char* b, size_t n) {
         // Port 7100 and the name nd are unused so far, so nothing but the PEM text can cause the
         // refusal.
         return addNeighbor("ra", "nd", nullptr, 0, nullptr, 7100, 1, true, "not a certificate",
                            false, true, b, n);
       },
       ZOXQM_INVALID_ARG,
       "Could not add neighbor 'nd' to instance 'ra': Neighbor's PEM data is not valid."},
      {"certificate armour around no certificate",
       [](char* b, size_t n) {
         // The BEGIN and END lines alone must not satisfy the check; what stands between them has
         // to parse as a certificate too.
         return addNeighbor("ra", "nd", nullptr, 0, nullptr, 7100, 1, true,
                            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false,
                            true, b, n);
       },
       ZOXQM_INVALID_ARG,
       "Could not add neighbor 'nd' to instance 'ra': Neighbor's PEM data is not valid."},
      {"passive ssl neighbour",
       [](char* b, size_t n) {
         // Succeeds with the name and port of the two refused rows before it. With no host and
         // remote port 0 there is no address to connect to, and the stored record leaves out both
         // fields.
         return addNeighbor("ra", "nd", nullptr, 0, nullptr, 7100, 1, true, certificatePem(), false,
                            true, b, n);
       },
       ZOXQM_OK, ""},
      {"seek-any without host",
       [](char* b, size_t n) {
         // A neighbour without a name is identified by its host and port, so a missing host is
         // refused, here without a text.
         return addNeighbor("ra", nullptr, nullptr, 7001, nullptr, 0, 1, false, nullptr, false,
                            true, b, n);
       },
       ZOXQM_INVALID_ARG, ""},
      {"seek-any",
       [](char* b, size_t n) {
         return addNeighbor("ra", nullptr, "10.0.0.7", 7001, nullptr, 0, 2, false, nullptr, true,
                            true, b, n);
       },
       ZOXQM_OK, ""},
      // Accept-any.
      {"accept-any cost 0",
       [](char* b, size_t n) { return enableAcceptAny("ra", nullptr, 7200, 0, false, b, n); },
       ZOXQM_INVALID_ARG, kCost0},
      {"accept-any port 0",
       [](char* b, size_t n) { return enableAcceptAny("ra", nullptr, 0, 1, false, b, n); },
       ZOXQM_INVALID_ARG, "Invalid local port 0 specified. "},
      {"accept-any unknown router",
       [](char* b, size_t n) { return enableAcceptAny("nosuch", nullptr, 7200, 1, false, b, n); },
       ZOXQM_NOT_FOUND, ""},
      {"accept-any on a port of another kind",
       [](char* b, size_t n) { return enableAcceptAny("ra", nullptr, 7000, 1, true, b, n); },
       ZOXQM_ARG_CONFLICT, kKind},
      {"accept-any",
       [](char* b, size_t n) { return enableAcceptAny("ra", nullptr, 7200, 3, true, b, n); },
       ZOXQM_OK, ""},
      // The backlog limit.
      {"limit at the top",
       [](char* b, size_t n) { return setNeighborBufferLimit("ra", "4194303", b, n); }, ZOXQM_OK,
       ""},
      {"limit above",
       [](char* b, size_t n) { return setNeighborBufferLimit("ra", "4194304", b, n); },
       ZOXQM_INVALID_ARG, "Per-neighbor buffer limit cannot exceed 4194303 Kbytes."},
      {"limit not a number",
       [](char* b, size_t n) { return setNeighborBufferLimit("ra", "abc", b, n); },
       ZOXQM_INVALID_ARG, "Per-neighbor buffer limit must a number."},
      {"limit unknown router",
       [](char* b, size_t n) { return setNeighborBufferLimit("nosuch", "10", b, n); },
       ZOXQM_NOT_FOUND, ""},
      {"limit 64", [](char* b, size_t n) { return setNeighborBufferLimit("ra", "64", b, n); },
       ZOXQM_OK, ""},
      // Local networks.
      {"local network cost 101",
       [](char* b, size_t n) {
         // Uses the name and service that west takes a few rows later, so this refusal must not
         // leave either of them occupied.
         return addLocalNetwork("ra", "west", "7500", nullptr, false, 101, true, b, n);
       },
       ZOXQM_INVALID_ARG, kCost101},
      {"local network bad name",
       [](char* b, size_t n) {
         return addLocalNetwork("ra", "we st", "7500", nullptr, false, 1, true, b, n);
       },
       ZOXQM_INVALID_ARG,
       "Invalid name 'we st' supplied. Name must be non-empty and contain only alphanumeric "
       "characters, dashes, or dots."},
      {"local network west",
       [](char* b, size_t n) {
         // The one local network this table creates; the subject rows below work on it, and its
         // record is read back field by field at the end.
         return addLocalNetwork("ra", "west", "7500", ";239.1.1.1", false, 4, true, b, n);
       },
       ZOXQM_OK, ""},
      {"same local network",
       [](char* b, size_t n) {
         // Service 7501 is unused, so the clash is the name west within the same router.
         return addLocalNetwork("ra", "west", "7501", nullptr, false, 1, true, b, n);
       },
       ZOXQM_ALREADY_EXISTS, exists("west", "ra")},
      {"same service port, same instance",
       [](char* b, size_t n) {
         // Now the name is new and the service is the clash: 7500 already belongs to west.
         return addLocalNetwork("ra", "east", "7500", nullptr, false, 1, true, b, n);
       },
       ZOXQM_ALREADY_EXISTS, exists("east", "ra")},
      {"same service port, another instance",
       [](char* b, size_t n) {
         // A service can't be shared between routers of the process either. The text names the
         // refused network and its router, not the one that holds the service.
         return addLocalNetwork("rb.x-1", "east", "7500", nullptr, false, 1, true, b, n);
       },
       ZOXQM_ALREADY_EXISTS, exists("east", "rb.x-1")},
      {"local network unknown router",
       [](char* b, size_t n) {
         // Both the name and service 7600 are free, so the unknown router is the reason, and this
         // operation does report it in the buffer.
         return addLocalNetwork("nosuch", "east", "7600", nullptr, false, 1, true, b, n);
       },
       ZOXQM_NOT_FOUND,
       std::string("Failure adding local 'east' to instance 'nosuch': ") +
           zoxqmStatus_GetText(ZOXQM_NOT_FOUND) + "."},
      // Subjects.
      {"import weight 0",
       [](char* b, size_t n) { return addImportSubject("ra", "west", "east.>", 0, b, n); },
       ZOXQM_INVALID_ARG, "Subject import weight must be greater than 0."},
      {"subject that does not parse",
       [](char* b, size_t n) { return addImportSubject("ra", "west", "a..b", 1, b, n); },
       ZOXQM_INVALID_SUBJECT, ""},
      {"unknown local network",
       [](char* b, size_t n) { return addImportSubject("ra", "nowhere", "a.b", 1, b, n); },
       ZOXQM_NOT_FOUND, ""},
      {"import",
       [](char* b, size_t n) { return addImportSubject("ra", "west", "east.>", 7, b, n); },
       ZOXQM_OK, ""},
      {"same import",
       [](char* b, size_t n) { return addImportSubject("ra", "west", "east.>", 9, b, n); },
       ZOXQM_ALREADY_EXISTS, "Subject [east.>] is already imported for local network west."},
      {"second import",
       [](char* b, size_t n) { return addImportSubject("ra", "west", "north.*", 2, b, n); },
       ZOXQM_OK, ""},
      {"export", [](char* b, size_t n) { return addExportSubject("ra", "west", "west.>", b, n); },
       ZOXQM_OK, ""},
      {"same export",
       [](char* b, size_t n) { return addExportSubject("ra", "west", "west.>", b, n); },
       ZOXQM_ALREADY_EXISTS, "Subject [west.>] is already exported for local network west."},
      {"removing what is not there",
       [](char*, size_t) { return removeExportSubject("ra", "west", "other.>"); }, ZOXQM_OK, ""},
      // Border policies do not exist in this build.
      {"policy to itself",
       [](char* b, size_t n) {
         // Equal ends are refused as an invalid argument even though the next row shows policies
         // to be unsupported, so the argument check has to run before the support check.
         return setBorderPolicy("ra", "west", "west", "_INBOX.>", true, false, 0, b, n);
       },
       ZOXQM_INVALID_ARG, "'From' and 'To' must be different."},
      {"policy",
       [](char* b, size_t n) {
         return setBorderPolicy("ra", "west", "nb", "_INBOX.>", true, false, 0, b, n);
       },
       ZOXQM_NOT_PERMITTED, "Border routing is not supported in this build."},
  };
  // The checks don't stop the loop, so one broken row can make later rows fail as well; read the
  // first failure first.
  for (const Case& c : cases) {
    char buf[512];
    // Clearing the buffer lets an operation that writes nothing compare equal to "", including the
    // rows whose operation takes no buffer at all.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(c.op(buf, sizeof buf), c.status) << c.what;
    EXPECT_EQ(std::string(buf), c.text) << c.what;
  }

  // What the file holds now, field by field.
  auto routers = records(kRouterRecordType);
  // The 63-character router, ra and rb.x-1; the refused names left no record behind.
  ASSERT_EQ(routers.size(), 3u);
  zoxqmMsg ra = nullptr;
  // Looked up by name, so the test doesn't depend on the order of the records in the file.
  for (const StoredRecord& r : routers)
    if (textField(r.msg, "inst") == "ra") ra = r.msg;
  ASSERT_NE(ra, nullptr);
  EXPECT_FALSE(hasField(ra, "blvl"));  // a rewrite without border routing
  // No interface was given to enableAcceptAny(), and the field is left out rather than stored
  // empty.
  EXPECT_FALSE(hasField(ra, "ladr"));
  // Port, cost and compression come from the accept-any row that succeeded, and the limit from a
  // later call. All of them sit in one record, so each rewrite has to carry over what the earlier
  // ones set.
  EXPECT_EQ(portField(ra, "lprt"), 7200);
  EXPECT_EQ(u32Field(ra, "cost"), 3u);
  EXPECT_EQ(u32Field(ra, "compr"), 1u);
  // The last accepted limit counts: 64 replaced 4194303, and the refused values in between left no
  // trace.
  EXPECT_EQ(u32Field(ra, "lim"), 64u);

  auto neighbours = records(kNeighborRecordType);
  // nb, nd and the seek-any neighbour; nc and the second nb were refused and must not be stored.
  ASSERT_EQ(neighbours.size(), 3u);
  std::map<std::string, zoxqmMsg> byName;
  // Indexing a name that isn't in the map yields a null message, which the ASSERT_NE before each
  // group of checks catches.
  for (const StoredRecord& r : neighbours) byName[textField(r.msg, "nnam")] = r.msg;
  zoxqmMsg nb = byName["nb"];
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(textField(nb, "inst"), "ra");
  EXPECT_EQ(textField(nb, "nadr"), "10.0.0.2");
  EXPECT_EQ(portField(nb, "rprt"), 7001);
  EXPECT_EQ(portField(nb, "lprt"), 7000);
  EXPECT_EQ(u32Field(nb, "cost"), 5u);
  // Fields that don't apply are absent, not zero: "anyn" marks a seek-any neighbour and "peer"
  // needs an expected certificate.
  EXPECT_FALSE(hasField(nb, "anyn"));
  EXPECT_FALSE(hasField(nb, "peer"));
  zoxqmMsg any = byName["Any-name at 10.0.0.7"];
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(u32Field(any, "anyn"), 1u);
  EXPECT_EQ(portField(any, "lprt"), 0);
  EXPECT_TRUE(hasField(any, "lprt"));  // always present
  EXPECT_EQ(u32Field(any, "compr"), 1u);
  zoxqmMsg nd = byName["nd"];
  ASSERT_NE(nd, nullptr);
  // The certificate is stored as the PEM text it was given as, unchanged.
  EXPECT_EQ(textField(nd, "peer"), std::string(certificatePem()));
  EXPECT_FALSE(hasField(nd, "nadr"));
  EXPECT_FALSE(hasField(nd, "rprt"));

  auto lans = records(kLocalNetworkRecordType);
  // Just west: the attempts to add east failed under both routers.
  ASSERT_EQ(lans.size(), 1u);
  zoxqmMsg west = lans[0].msg;
  EXPECT_EQ(textField(west, "inst"), "ra");
  EXPECT_EQ(textField(west, "lan"), "west");
  EXPECT_EQ(textField(west, "serv"), "7500");
  EXPECT_EQ(textField(west, "net"), ";239.1.1.1");
  EXPECT_EQ(u32Field(west, "cost"), 4u);
  // The imports with the weight right after each, then the exports.
  std::vector<std::string> fields;
  zoxqm_u32 count = 0;
  ASSERT_QM_OK(zoxqmMsg_GetNumFields(west, &count));
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField f;
    ASSERT_QM_OK(zoxqmMsg_GetFieldByIndex(west, &f, i));
    // An item starts as the bare field name. Subjects and weights get their value appended; the
    // remaining fields stay names because their values were checked above.
    std::string item = f.name;
    if (f.type == ZOXQMMSG_TYPE_SUBJECT) {
      char text[256];
      // Subject fields hold the library's binary form, so they are turned back into text before
      // the comparison.
      item += "=" + std::string(_zoxqmSubject_ToString(text, sizeof text,
                                                       static_cast<const zoxqm_u8*>(f.data.buf)));
    } else if (f.name == std::string("iw8")) {
      item += "=" + std::to_string(f.data.u32);
    }
    fields.push_back(item);
  }
  // The order matters, since a weight belongs to the import right before it: east.> has 7 and
  // north.* has 2. The refused second import of east.> with weight 9 must not show up here.
  const std::vector<std::string> wanted = {"isubj=east.>", "iw8=7", "isubj=north.*", "iw8=2",
                                           "esubj=west.>", "inst",  "lan",           "serv",
                                           "net",          "cost"};
  EXPECT_EQ(fields, wanted);
}

// A border router: the only instance, never removed, without accept-any;
// its local networks stand in interface instances of their own and are
// stored under the border router's name, so that a restart replays them
// and starts the border router after the replay.
TEST_F(RouterConfigTest, BorderRouterIsTheOnlyInstanceAndItsInterfacesReplay) {
  // This option is global to the process, so the test sets it to false again on its last line.
  gDaemonOptions.configLogEnabled = true;
  LogCapture log;
  // The earlier table refuses a border router beside ordinary ones; this one covers the other
  // direction, where no router of either kind can join an existing border router.
  const Case cases[] = {
      {"level 2", [](char* b, size_t n) { return addRouter("br", 2, b, n); }, ZOXQM_NOT_PERMITTED,
       "Only one level of border routing is currently supported."},
      {"border router", [](char* b, size_t n) { return addRouter("br", 1, b, n); }, ZOXQM_OK, ""},
      {"second router", [](char* b, size_t n) { return addRouter("ra", 0, b, n); },
       ZOXQM_ALREADY_EXISTS, "Border router must be the only instance within a process."},
      {"second border router", [](char* b, size_t n) { return addRouter("bz", 1, b, n); },
       ZOXQM_ALREADY_EXISTS, "Border router must be the only instance within a process."},
      {"removal", [](char*, size_t) { return removeRouter("br"); }, ZOXQM_INVALID_ARG, ""},
      {"accept-any",
       [](char* b, size_t n) { return enableAcceptAny("br", nullptr, 7300, 1, false, b, n); },
       ZOXQM_INVALID_ARG, "Border routing does not support 'Accept Any' neighbors."},
      {"local network east",
       [](char* b, size_t n) {
         // Weight aside, this is an ordinary addLocalNetwork() call; the border router turns it
         // into an instance of its own, which the checks below find as "f:east:br".
         return addLocalNetwork("br", "east", "7500", nullptr, false, 2, false, b, n);
       },
       ZOXQM_OK, ""},
      {"east again",
       [](char* b, size_t n) {
         // Service 7501 is free, so the refusal is for the name. It must be found although east
         // lives in a separate instance.
         return addLocalNetwork("br", "east", "7501", nullptr, false, 2, false, b, n);
       },
       ZOXQM_ALREADY_EXISTS, exists("east", "br")},
      {"export on east",
       [](char* b, size_t n) { return addExportSubject("br", "east", "east.>", b, n); }, ZOXQM_OK,
       ""},
      {"local network west",
       [](char* b, size_t n) {
         // A second network on its own service, so that there are two zones and removing one can
         // be told apart from removing both.
         return addLocalNetwork("br", "west", "7502", nullptr, false, 1, false, b, n);
       },
       ZOXQM_OK, ""},
  };
  for (const Case& c : cases) {
    char buf[512];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(c.op(buf, sizeof buf), c.status) << c.what;
    EXPECT_EQ(std::string(buf), c.text) << c.what;
  }
  // Exactly one announcement, although two local networks were added after the router.
  EXPECT_EQ(log.count("Border Routing Enabled."), 1u) << log.text();
  // The same checks run twice, with restart() between them, so the state rebuilt from the store
  // must match the state built by the calls.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as made" : "replayed");
    // Fetched again in each round instead of being kept across restart().
    RouterManager* m = routerManager();
    {
      // The border state is read under the manager's lock; the inner block releases it before the
      // other helpers run.
      std::lock_guard<std::recursive_mutex> hold(m->lock);
      ASSERT_NE(m->border, nullptr);
      EXPECT_TRUE(m->border->active) << "started after the replay";
      // One zone for each local network, east and west.
      EXPECT_EQ(m->border->zones.size(), 2u);
    }
    RouterInstance east;
    // The manager's table key joins the local network and the router name, while the instance's
    // own name is plain "br".
    ASSERT_TRUE(instance("f:east:br", &east));
    EXPECT_EQ(east.name, "br") << "presents itself under the router's name";
    // Compared with a fixed string in both rounds, so this name must not change from one start to
    // the next.
    EXPECT_EQ(east.slots[1].name, "i:/br:9DBD1553C9366473E8DFCDFE299A0E03");
    // Slot 1 is taken by the entry checked above, so the local network comes second. An index of 0
    // would mean that it wasn't found.
    EXPECT_EQ(findLocalSlot(&east, "east"), 2u);
    // The export was added through the name br and must reach the interface instance, also after
    // the replay.
    EXPECT_EQ(east.slots[2].exports, std::vector<std::string>{"east.>"});
    auto lans = records(kLocalNetworkRecordType);
    ASSERT_EQ(lans.size(), 2u);
    for (const StoredRecord& r : lans) EXPECT_EQ(textField(r.msg, "inst"), "br");
    auto routers = records(kRouterRecordType);
    // The interface instances have no router record of their own; the file knows just br, with its
    // border level.
    ASSERT_EQ(routers.size(), 1u);
    EXPECT_EQ(u32Field(routers[0].msg, "blvl"), 1u);
    // Drops the messages read in this round before the store is restarted; `lans` and `routers`
    // must not be used past this point.
    freeRecords();
    // Restarts after the first round alone, which gives one pass before the replay and one after
    // it.
    if (round == 0) restart();
  }
  // Runs on the replayed state, so a network that came from the store must be removable like a
  // fresh one. Its instance and record go, and those of west stay.
  ASSERT_QM_OK(removeLocalNetwork("br", "east"));
  RouterInstance gone;
  EXPECT_FALSE(instance("f:east:br", &gone));
  EXPECT_TRUE(instance("f:west:br", &gone));
  auto lans = records(kLocalNetworkRecordType);
  ASSERT_EQ(lans.size(), 1u);
  EXPECT_EQ(textField(lans[0].msg, "lan"), "west");
  gDaemonOptions.configLogEnabled = false;
}

TEST_F(RouterConfigTest, RewritesOfTheRouterRecordKeepItsIdAndRemovalsDelete) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  // at() throws when there is no record, so a missing one fails the test instead of reading past
  // the end.
  const zoxqm_u64 id = records(kRouterRecordType).at(0).id;
  // Two calls add optional fields and the next two take them away again, which makes four rewrites
  // of the same record.
  ASSERT_QM_OK(enableAcceptAny("ra", nullptr, 7200, 1, false, nullptr, 0));
  ASSERT_QM_OK(setNeighborBufferLimit("ra", "10", nullptr, 0));
  ASSERT_QM_OK(disableAcceptAny("ra"));
  ASSERT_QM_OK(setNeighborBufferLimit("ra", nullptr, nullptr, 0));
  auto routers = records(kRouterRecordType);
  ASSERT_EQ(routers.size(), 1u);
  // The same id shows that the record was updated in place, not deleted and appended anew.
  EXPECT_EQ(routers[0].id, id);
  // Switching a setting off removes its fields, so a replay of this record sees a router without
  // accept-any and without a limit.
  for (const char* field : {"lprt", "cost", "compr", "lim", "ladr"})
    EXPECT_FALSE(hasField(routers[0].msg, field)) << field;

  ASSERT_QM_OK(addNeighbor("ra", "nb", nullptr, 0, nullptr, 7000, 1, false, nullptr, false, false,
                           nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
  ASSERT_QM_OK(removeNeighbor("ra", "nb"));
  ASSERT_QM_OK(removeLocalNetwork("ra", "west"));
  EXPECT_TRUE(records(kNeighborRecordType).empty());
  EXPECT_TRUE(records(kLocalNetworkRecordType).empty());
  // Removing what is gone is no error; an unknown router is.
  EXPECT_EQ(removeNeighbor("ra", "nb"), ZOXQM_OK);
  EXPECT_EQ(removeLocalNetwork("ra", "west"), ZOXQM_OK);
  EXPECT_EQ(removeNeighbor("nosuch", "nb"), ZOXQM_NOT_FOUND);

  ASSERT_QM_OK(removeRouter("ra"));
  EXPECT_TRUE(records(kRouterRecordType).empty());
  // Unlike neighbours and local networks, a router that is already gone is reported on a second
  // removal.
  EXPECT_EQ(removeRouter("ra"), ZOXQM_NOT_FOUND);
  // Entries by its name find nothing: configuration calls say 35.
  EXPECT_EQ(setNeighborBufferLimit("ra", "1", nullptr, 0), ZOXQM_NOT_FOUND);
}

// The store refuses every write: each operation reports it, and nothing
// of the running state moves.
zoxqm_status failAppend(_zoxqmDr, zoxqm_u64*, const void*, zoxqm_u32, zoxqm_u32) {
  // Returns before touching the id argument, so a caller gets no record id from a failed append.
  return ZOXQM_IO_FAILED;
}
zoxqm_status failUpdate(_zoxqmDr, zoxqm_u64, const void*, zoxqm_u32) { return ZOXQM_IO_FAILED; }
// Deletion still goes to the real store. The failures below therefore come from appending or
// updating; even removing a subject fails, since it rewrites the network's record.
zoxqm_status passDelete(_zoxqmDr dr, zoxqm_u64 id) { return _zoxqmDr_Delete(dr, id); }

TEST_F(RouterConfigTest, AFailingStoreLeavesTheRunningStateAsItWas) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
  // Three imports, so that the removal attempted below concerns the first of several; a half-done
  // removal would show in the positions of the other two.
  ASSERT_QM_OK(addImportSubject("ra", "west", "east.>", 3, nullptr, 0));
  ASSERT_QM_OK(addImportSubject("ra", "west", "north.>", 4, nullptr, 0));
  ASSERT_QM_OK(addImportSubject("ra", "west", "south.>", 5, nullptr, 0));
  // The table is passed by address, so it has to live until the real operations are back in place.
  const RouterStoreOps failing = {failAppend, failUpdate, passDelete};
  setRouterStoreOps(&failing);
  const std::string io = zoxqmStatus_GetText(ZOXQM_IO_FAILED);
  // Carries no status, because each row expects ZOXQM_IO_FAILED.
  struct Row {
    const char* what;
    Op op;
    std::string text;
  } rows[] = {
      {"router", [](char* b, size_t n) { return addRouter("rb", 0, b, n); },
       "Could not add instance 'rb': " + io + "."},
      {"neighbour",
       [](char* b, size_t n) {
         // The text for neighbours ends without a period, unlike the others in this table.
         return addNeighbor("ra", "nb", nullptr, 0, nullptr, 7000, 1, false, nullptr, false, false,
                            b, n);
       },
       "Could not add neighbor 'nb' to instance 'ra': " + io},
      {"accept-any",
       [](char* b, size_t n) { return enableAcceptAny("ra", nullptr, 7200, 1, false, b, n); },
       "Could not enable any neighbor: " + io + "."},
      {"limit", [](char* b, size_t n) { return setNeighborBufferLimit("ra", "5", b, n); },
       "Could not set per-neighbor buffer limit: " + io + "."},
      {"local network",
       [](char* b, size_t n) {
         return addLocalNetwork("ra", "east", "7600", nullptr, false, 1, false, b, n);
       },
       "Could not add local network 'east' to instance 'ra': " + io + "."},
      {"import", [](char* b, size_t n) { return addImportSubject("ra", "west", "x.>", 3, b, n); },
       "Could not add lan subject '" + io + "'."},
      {"remove import",
       [](char* b, size_t n) {
         // Called directly because removeImportSubject() takes no error buffer. Weight 0 gets as
         // far as the store here, although adding an import with weight 0 is refused.
         return setLocalSubject("ra", "west", "east.>", true, true, 0, b, n);
       },
       "Could not remove lan subject '" + io + "'."},
  };
  for (const Row& r : rows) {
    char buf[256] = "";
    EXPECT_EQ(r.op(buf, sizeof buf), ZOXQM_IO_FAILED) << r.what;
    EXPECT_EQ(std::string(buf), r.text) << r.what;
  }
  // Null brings back the real store operations, which the successful import near the end needs.
  setRouterStoreOps(nullptr);
  RouterInstance ra;
  ASSERT_TRUE(instance("ra", &ra));
  // The refused accept-any must leave neither the setting nor an open listening socket, or peers
  // could still connect to port 7200.
  EXPECT_FALSE(ra.acceptAny.enabled);
  EXPECT_TRUE(ra.listenSockets.empty());
  EXPECT_EQ(ra.neighborBufferLimit, 0u);
  // Index 0 means "no such slot" for both lookups.
  EXPECT_EQ(findNeighborSlot(&ra, "nb"), 0u);
  EXPECT_EQ(findLocalSlot(&ra, "east"), 0u);
  const zoxqm_u32 west = findLocalSlot(&ra, "west");
  ASSERT_NE(west, 0u);
  // Same subjects in the same order: x.> was not added, and east.> is still first despite the
  // attempted removal.
  EXPECT_EQ(ra.slots[west].imports, (std::vector<std::string>{"east.>", "north.>", "south.>"}));
  EXPECT_EQ(ra.slots[west].importWeights.at("east.>"), 3u);
  // `importAt` maps a subject to its position in `imports`, here east.> to 0, north.> to 1 and
  // south.> to 2. Both must change together, or a later removal would work on the wrong entry.
  for (size_t i = 0; i < ra.slots[west].imports.size(); ++i)
    EXPECT_EQ(ra.slots[west].importAt.at(ra.slots[west].imports[i]), i);
  EXPECT_FALSE(instance("rb", &ra));
  // The writes work again, and the file has only what succeeded.
  EXPECT_QM_OK(addImportSubject("ra", "west", "x.>", 3, nullptr, 0));
  EXPECT_EQ(records(kRouterRecordType).size(), 1u);
  // Still one record, because a subject change rewrites the record of west instead of adding
  // another.
  EXPECT_EQ(records(kLocalNetworkRecordType).size(), 1u);
  EXPECT_TRUE(records(kNeighborRecordType).empty());
}

TEST_F(RouterConfigTest, ChangesAreAnnouncedInTheConfigurationLog) {
  LogCapture log;
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  // Has a host and compression, which produces the longer announcement; rc below has no host and
  // is announced as "Passive connect."
  ASSERT_QM_OK(addNeighbor("ra", "rb", "10.0.0.2", 7001, nullptr, 7000, 5, false, nullptr, true,
                           false, nullptr, 0));
  ASSERT_QM_OK(addNeighbor("ra", "rc", nullptr, 0, nullptr, 7100, 2, false, nullptr, false, false,
                           nullptr, 0));
  ASSERT_QM_OK(addLocalNetwork("ra", "west", "7500", nullptr, false, 1, false, nullptr, 0));
  ASSERT_QM_OK(addImportSubject("ra", "west", "east.>", 10, nullptr, 0));
  ASSERT_QM_OK(addExportSubject("ra", "west", "west.>", nullptr, 0));
  ASSERT_QM_OK(removeImportSubject("ra", "west", "east.>"));
  ASSERT_QM_OK(enableAcceptAny("ra", nullptr, 7200, 3, false, nullptr, 0));
  ASSERT_QM_OK(setNeighborBufferLimit("ra", "0", nullptr, 0));
  ASSERT_QM_OK(setNeighborBufferLimit("ra", "12", nullptr, 0));
  ASSERT_QM_OK(disableAcceptAny("ra"));
  // Each text is searched for in the whole log, so this checks that the lines are there, not their
  // order.
  for (const char* line :
       {"Defined.",
        "Neighbor rb defined. Neighbor host name: 10.0.0.2. Neighbor port: 7001. Local port: "
        "7000. Link cost: 5. Data compression enabled.",
        "Neighbor rc defined. Local port: 7100. Link cost: 2. Passive connect.",
        "Local network west defined.",
        "Import subject [east.>] with weight 10 for local network west.",
        "Export subject [west.>] from local network west.",
        "Stop importing subject [east.>] for local network west.",
        "Any neighbor is allowed to connect to local port 7200. Link cost: 3.",
        "Per-neighbor backlog that causes disconnect is 12 Kbytes.",
        "Only defined neighbors are allowed to connect."})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
}

}  // namespace

namespace {

// The descriptor of the open store file, found by its path.
int storeDescriptor(const std::string& path) {
  // Starts after the three standard streams and tries a fixed range of numbers; those not in use
  // make readlink() fail and are skipped.
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink() doesn't terminate its result, so the string is built from the returned length.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    // An exact comparison with the resolved path, which is why the caller passes a canonical one.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

class RouterLoggingTest : public RouterFixture {};

TEST_F(RouterLoggingTest, FlagsAreKeptWithTheAdministratorsAndAFailedWriteKeepsTheOldOnes) {
  LogCapture log;
  char buf[256] = "";
  // 5 is 1 + 4: connections and subject data on, subject interest (2) off, as the log line below
  // spells out.
  ASSERT_QM_OK(setLoggingFlags(5, buf, sizeof buf));
  EXPECT_EQ(routerLoggingFlags(), 5u);
  EXPECT_EQ(
      log.count("Logging: [Connections - On], [Subject Interest - Off], [Subject Data - On]."), 1u)
      << log.text();
  auto admin = records(kAdminRecordType);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(u32Field(admin[0].msg, "log"), 5u);
  // The same flags again: nothing to write or say.
  ASSERT_QM_OK(setLoggingFlags(5, buf, sizeof buf));
  EXPECT_EQ(log.count("Logging: "), 1u);

  // The store can no longer be written: the change fails and the flags
  // stay as they were.
  const int fd = storeDescriptor(std::filesystem::canonical(path_).string());
  // Stops here if the file wasn't found, since dup2() would have no valid target.
  ASSERT_GE(fd, 0);
  // Writing to a descriptor opened read-only fails, which is all this one is needed for.
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  // Puts the read-only descriptor under the store's own number, so the store goes on using that
  // number but its next write fails.
  ASSERT_EQ(dup2(readOnly, fd), fd);
  // Closes the spare number; the duplicate at `fd` stays open.
  close(readOnly);
  // Any failure status will do, and the text is checked just up to the colon, as the rest depends
  // on how the store reports the error.
  EXPECT_NE(setLoggingFlags(2, buf, sizeof buf), ZOXQM_OK);
  EXPECT_EQ(std::string(buf).rfind("Could not record new router info: ", 0), 0u) << buf;
  // Still 5 and not 2, so the flags may change only after the write has succeeded.
  EXPECT_EQ(routerLoggingFlags(), 5u);
  // A change that failed is not announced.
  EXPECT_EQ(log.count("Logging: "), 1u);
  // The broken store is not closed cleanly; the manager goes without it.
  RouterManager* m = routerManager();
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    // Detached under the lock before the shutdown, so that the manager no longer reaches the
    // broken store through this pointer.
    m->store = nullptr;
  }
  rmanShutdown();
  rmanFree();
  (void)_zoxqmDr_Close(gDaemon.store);
  // Cleared after the close so that later code doesn't use the closed handle.
  gDaemon.store = nullptr;
}

}  // namespace
