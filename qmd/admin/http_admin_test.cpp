// ctest-labels: unit concurrency
// The administration as the daemon core uses it: its start and stop, its
// pages as listeners, and the answers it sends for pages outside it.
#include "qmd/admin/http_admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "admin_answer.hpp"
#include "http_client.hpp"
#include "libqm/platform/derror.h"
#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

TEST(HttpAdmin, StartChecksItsOptions) {
  resetDaemonOptions();
  gDaemonOptions.httpOnly = gDaemonOptions.httpsOnly = true;
  {
    LogCapture log;
    EXPECT_EQ(startHttpAdmin(), ZOXQM_INIT_FAILURE);
    EXPECT_TRUE(log.contains("Conflict: -http-only and -https-only are mutually exclusive."));
  }
  resetDaemonOptions();
  ASSERT_QM_OK(zoxqm_Open());
  gDaemonOptions.httpSpec = "127.0.0.1:0";
  ASSERT_QM_OK(startHttpAdmin());
  const HttpAdminAddresses a = httpAdminAddresses();
  EXPECT_EQ(a.httpAddress, htonl(INADDR_LOOPBACK));
  ASSERT_NE(a.httpPort, 0);
  EXPECT_EQ(a.httpsPort, 0);
  EXPECT_EQ(gDaemon.httpPort.load(), a.httpPort);
  // A request that did not come through the server is answered (Server
  // Error), never let through.
  EXPECT_NE(checkAdminRedirect(0, nullptr, "certificates", 1), 0);
  EXPECT_NE(checkAdminAccess(nullptr), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.httpPort));
  gDaemonOptions.httpSpec = busy.c_str();
  {
    // The second start replaces the first: its own port is free again.
    ASSERT_QM_OK(startHttpAdmin());
  }
  const HttpAdminAddresses b = httpAdminAddresses();
  EXPECT_EQ(b.httpPort, a.httpPort);
  stopHttpAdmin();
  stopHttpAdmin();  // twice, and without a start, is harmless
  EXPECT_EQ(httpAdminAddresses().httpPort, 0);
  EXPECT_EQ(gDaemon.httpPort.load(), 0);
  EXPECT_QM_OK(zoxqm_Close());
  resetDaemonOptions();
}

// The two answers the certificate pages send are real pages of the
// running administration: the "User Error" page escapes the caller's texts
// (a page's texts often quote what a user typed) and the certificates
// page carries the body as given, in the general layout.
TEST(HttpAdmin, CertificatePageAnswersAreRealPages) {
  resetDaemonOptions();
  ASSERT_QM_OK(zoxqm_Open());
  gDaemonOptions.httpSpec = "127.0.0.1:0";
  ASSERT_QM_OK(startHttpAdmin());
  const int port = ntohs(httpAdminAddresses().httpPort);
  auto userError = [](zoxqmEvent, zoxqmMsg request, void*) {
    EXPECT_QM_OK(sendAdminUserError(request, "Bad <status>",
                                    "No user 'a<b>' here. Then \"more\" <script>."));
  };
  auto certificates = [](zoxqmEvent, zoxqmMsg request, void*) {
    EXPECT_QM_OK(sendAdminCertificatesPage(request, "<p id=\"probe\">slots</p>"));
  };
  zoxqmEvent pages[2] = {};
  ASSERT_QM_OK(httpRegisterPage(adminPagePort(), &pages[0], adminPageQueue(), userError,
                                "probe_error", nullptr));
  ASSERT_QM_OK(httpRegisterPage(adminPagePort(), &pages[1], adminPageQueue(), certificates,
                                "probe_certificates", nullptr));

  const std::string error =
      qmtest::httpExchange(port, "GET /probe_error HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n").bytes;
  EXPECT_EQ(qmtest::adminPageSubtitle(error), "User Error");
  EXPECT_EQ(qmtest::between(error, "Configuration Error: ", "</h3>"), "Bad&nbsp;&lt;status&gt;");
  EXPECT_EQ(qmtest::between(error, "<p id=\"description\">", "</p>"),
            "No&nbsp;user&nbsp;&#39;<b>a&lt;b&gt;&#39;</b>&nbsp;here.<br>&nbsp;Then&nbsp;"
            "&quot;more&quot;&nbsp;&lt;script&gt;.");
  EXPECT_EQ(error.find("<script>"), std::string::npos);

  const std::string certs =
      qmtest::httpExchange(port, "GET /probe_certificates HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
          .bytes;
  EXPECT_EQ(qmtest::adminPageSubtitle(certs), "Certificates");
  EXPECT_EQ(qmtest::adminPageBody(certs), "<p id=\"probe\">slots</p>");

  for (zoxqmEvent e : pages) EXPECT_QM_OK(zoxqmEvent_Destroy(e));
  stopHttpAdmin();
  EXPECT_QM_OK(zoxqm_Close());
  resetDaemonOptions();
}

// A page is a listener on the process transport for "_HTTP.<port>.<page>":
// a request for another server's page, or another page, does not reach it.
TEST(HttpAdmin, RegisteredPageGetsTheRequestsOfItsSubject) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue queue = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&queue));
  struct Seen {
    int calls = 0;
    std::string subject;
  } seen;
  auto handler = [](zoxqmEvent, zoxqmMsg msg, void* closure) {
    auto* s = static_cast<Seen*>(closure);
    const char* subject = nullptr;
    if (zoxqmMsg_GetSendSubject(msg, &subject) == ZOXQM_OK && subject != nullptr)
      s->subject = subject;
    ++s->calls;
  };
  zoxqmEvent page = 0;
  ASSERT_QM_OK(httpRegisterPage(7580, &page, queue, handler, "status", &seen));
  for (const char* subject : {"_HTTP.7581.status", "_HTTP.7580.other", "_HTTP.7580.status"}) {
    zoxqmMsg msg = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&msg));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(msg, subject));
    ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, msg));
    ASSERT_QM_OK(zoxqmMsg_Destroy(msg));
  }
  // Process-transport delivery is in order: the page's one request is the last.
  ASSERT_QM_OK(zoxqmQueue_TimedDispatch(queue, 60));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.subject, "_HTTP.7580.status");

  zoxqmEvent unused = 0;
  EXPECT_EQ(httpRegisterPage(7580, &unused, queue, handler, "", &seen), ZOXQM_INVALID_ARG);
  const std::string tooLong(260, 'p');
  EXPECT_EQ(httpRegisterPage(7580, &unused, queue, handler, tooLong.c_str(), &seen),
            ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_QM_OK(zoxqmEvent_Destroy(page));
  EXPECT_QM_OK(zoxqmQueue_Destroy(queue));
  EXPECT_QM_OK(zoxqm_Close());
}

TEST(HttpAdmin, HostNamesNeedAListenSpecification) {
  char a[64], b[64];
  EXPECT_EQ(httpResolveHostNames(nullptr, a, sizeof a, nullptr, b, sizeof b), ZOXQM_INVALID_ARG);
  ASSERT_EQ(httpResolveHostNames(nullptr, a, sizeof a, "127.0.0.1:7581", b, sizeof b), ZOXQM_OK);
  EXPECT_GT(strlen(b), 0u);
}

}  // namespace
