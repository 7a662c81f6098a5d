// Decoding inbox subjects, which usually arrive from outside: the host,
// session and reuse port of good names, and a table of names refused.

#include <arpa/inet.h>

#include <string>

#include "qm_test.hpp"
#include "zoxqm/inbox.h"

namespace {

// An accepted name and what decoding it must give. The session is everything between "_INBOX." and
// the last token, so it keeps the host and any U token.
struct Good {
  const char* name;
  const char* host;
  const char* session;
  zoxqm_u16 port;  // host byte order
};

// U1E0A gives port 0x1E0A, which is 7690. Hexadecimal digits may be lower case, and the host comes
// back as spelt, not folded to upper case.
TEST(InboxDecode, SplitsHostSessionAndReusePort) {
  const Good cases[] = {
      {"_INBOX.C0A80001.U1E0A.5F3B2A1C.7", "C0A80001", "C0A80001.U1E0A.5F3B2A1C", 0x1E0A},
      {"_INBOX.C0A80001.5F3B2A1C.7", "C0A80001", "C0A80001.5F3B2A1C", 0},
      {"_INBOX.7f000001.ab.cd.12", "7f000001", "7f000001.ab.cd", 0},
      {"_INBOX.7F000001.Uffff.x.1", "7F000001", "7F000001.Uffff.x", 0xFFFF},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    char host[32], session[64];
    // Starts at 1, so that an expected 0 shows the decoder wrote it for a name without a U token.
    zoxqm_ipport16 port = 1;
    ASSERT_QM_OK(zoxqmInbox_Decode(c.name, host, sizeof host, session, sizeof session, &port));
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(session, c.session);
    // The port is handed over in network byte order.
    EXPECT_EQ(ntohs(port), c.port);
    // Every output may be left out.
    EXPECT_QM_OK(zoxqmInbox_Decode(c.name, nullptr, 0, nullptr, 0, nullptr));
  }
}

TEST(InboxDecode, RefusesBadNamesWithTheirStatus) {
  const struct {
    const char* name;
    zoxqm_status want;
  } cases[] = {
      {nullptr, ZOXQM_INVALID_ARG},
      {"", ZOXQM_INVALID_SUBJECT},
      {"_INBOX", ZOXQM_INVALID_SUBJECT},
      {"_INBOXES.C0A80001.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},
      {"INBOX.C0A80001.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},
      {"_INBOX.C0A80001", ZOXQM_INVALID_SUBJECT},              // nothing after the host
      {"_INBOX.C0A80001.7", ZOXQM_INVALID_SUBJECT},            // no session token
      {"_INBOX..5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},           // empty host
      {"_INBOX.C0A8001.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},    // seven digits
      {"_INBOX.C0A800012.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},  // nine digits
      {"_INBOX.C0A8000G.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},   // not hexadecimal
      {"_INBOX.*.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},
      {"_INBOX.C0A80001.*.7", ZOXQM_INVALID_SUBJECT},
      {"_INBOX.C0A80001.5F3B2A1C.>", ZOXQM_INVALID_SUBJECT},
      {"_INBOX.C0A80001..7", ZOXQM_INVALID_SUBJECT},  // empty token
      {"_INBOX.C0A80001.5F3B2A1C.", ZOXQM_INVALID_SUBJECT},
      {"_INBOX.C0A80001.U.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},       // port without digits
      {"_INBOX.C0A80001.U1E0Z.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},   // not hexadecimal
      {"_INBOX.C0A80001.U10000.5F3B2A1C.7", ZOXQM_INVALID_SUBJECT},  // beyond a port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    char host[32], session[64];
    zoxqm_ipport16 port = 1;
    EXPECT_QM_STATUS(zoxqmInbox_Decode(c.name, host, sizeof host, session, sizeof session, &port),
                     c.want);
    // A refused name still clears the port, from 1 to 0; for the null name nothing is required of
    // it.
    if (c.name != nullptr) {
      EXPECT_EQ(port, 0);
    }
  }
}

// Uxyz passes as an ordinary token because the port pointer is null; U1E0Z in the table above,
// with the port asked for, is refused.
TEST(InboxDecode, BadReusePortsMatterOnlyWhenThePortIsAsked) {
  char session[64];
  EXPECT_QM_OK(zoxqmInbox_Decode("_INBOX.C0A80001.Uxyz.5F3B2A1C.7", nullptr, 0, session,
                                 sizeof session, nullptr));
  EXPECT_STREQ(session, "C0A80001.Uxyz.5F3B2A1C");
}

// The sizes are exact: 8 characters and a NUL make 9; 8 + 1 + 8 characters and a NUL make 18.
TEST(InboxDecode, BuffersMustHoldTheTextAndItsNul) {
  const char* name = "_INBOX.C0A80001.5F3B2A1C.7";
  char host[9], session[18];  // "C0A80001" and "C0A80001.5F3B2A1C" with their NULs
  EXPECT_QM_OK(zoxqmInbox_Decode(name, host, 9, session, 18, nullptr));
  // Each failing call leaves the other output out, so the status can come from the short buffer
  // alone.
  EXPECT_QM_STATUS(zoxqmInbox_Decode(name, host, 8, nullptr, 0, nullptr), ZOXQM_NO_MEMORY);
  EXPECT_QM_STATUS(zoxqmInbox_Decode(name, nullptr, 0, session, 17, nullptr), ZOXQM_NO_MEMORY);
}

}  // namespace
