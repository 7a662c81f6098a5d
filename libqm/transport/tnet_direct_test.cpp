// ctest-labels: unit
// Which inbox subjects name a peer's point-to-point engine, and which
// services ask for one: both come from outside (a reply subject, a
// program's service text), so only the exact forms count.
#include "libqm/transport/tnet_direct.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "libqm/subject/subject.h"

namespace {

using zoxqm::transport::DirectInboxTarget;
using zoxqm::transport::PeeringPort;

TEST(DirectInboxTarget, OnlyTheExactFormNamesAnEngine) {
  struct Case {
    const char* subject;
    bool direct;
    zoxqm_u32 host;  // host order
    std::uint16_t port;
  };
  const Case cases[] = {
      {"_INBOX.7F000001.P1F40.GOB.1", true, 0x7F000001, 0x1F40},
      {"_INBOX.0a4e0002.p1.x", false, 0, 0},          // lower-case P is no port
      {"_INBOX.0a4e0002.P1.x", true, 0x0A4E0002, 1},  // hex digits in any case
      {"_INBOX.7F000001.PFFFE", true, 0x7F000001, 0xFFFE},
      {"_INBOX.7F000001.PFFFF.x", false, 0, 0},   // reserved port
      {"_INBOX.7F000001.P0000.x", false, 0, 0},   // port 0
      {"_INBOX.7F000001.P.x", false, 0, 0},       // no digits
      {"_INBOX.7F000001.P12345.x", false, 0, 0},  // five digits
      {"_INBOX.7F000001.P12G4.x", false, 0, 0},
      {"_INBOX.FFFFFFFF.P1F40.x", false, 0, 0},  // all ones
      {"_INBOX.7F00001.P1F40.x", false, 0, 0},   // seven digits
      {"_INBOX.7F0000010.P1F40.x", false, 0, 0},
      {"_INBOX.7F000001.U1F40.x", false, 0, 0},  // a daemon's reuse port
      {"_INBOX.7F000001.DAEMON", false, 0, 0},
      {"_INBOX.7F000001", false, 0, 0},
      {"_DIRECT.7F000001.P1F40.x", false, 0, 0},
      {"a.7F000001.P1F40.x", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH];
    ASSERT_GE(_zoxqmSubject_InitFromString(wire, sizeof wire, c.subject), 0);
    zoxqm_ipaddr32 host = 0;
    std::uint16_t port = 0;
    EXPECT_EQ(DirectInboxTarget(wire, &host, &port), c.direct);
    if (!c.direct) continue;
    EXPECT_EQ(host, htonl(c.host));
    EXPECT_EQ(port, c.port);
  }
}

TEST(PeeringPort, TheServiceNamesTheEnginePort) {
  struct Case {
    const char* service;
    bool names;
    zoxqm_status status;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"7500", false, ZOXQM_OK, 0},
      {"7500:", true, ZOXQM_OK, 0},
      {":", true, ZOXQM_OK, 0},
      {"7500:7600", true, ZOXQM_OK, 7600},
      {"7500:7600:extra", true, ZOXQM_OK, 7600},
      {"7500:7500", true, ZOXQM_NOT_PERMITTED, 0},
      {":7500", true, ZOXQM_OK, 7500},  // an empty daemon part is no clash
      {"7500:no-such-udp-service-zz", true, ZOXQM_SERVICE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    zoxqm_status st = ZOXQM_INIT_FAILURE;
    std::uint16_t port = 1;
    EXPECT_EQ(PeeringPort(c.service, &st, &port), c.names);
    EXPECT_EQ(st, c.status);
    if (c.status == ZOXQM_OK) {
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
