// ctest-labels: unit concurrency
// The administration as the daemon core uses it while no server exists,
// and the page texts.
#include "qmd/admin/http_admin.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "libqm/platform/derror.h"
#include "qm_test.hpp"
#include "qmd/process/options.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

TEST(HttpAdmin, StartChecksItsOptionsAndRecordsNoListener) {
  resetDaemonOptions();
  gDaemonOptions.httpOnly = gDaemonOptions.httpsOnly = true;
  FILE* capture = tmpfile();
  _zoxqm_SetDerrorOut(capture);
  EXPECT_EQ(startHttpAdmin(), ZOXQM_INIT_FAILURE);
  _zoxqm_SetDerrorOut(stderr);
  rewind(capture);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, capture), nullptr);
  EXPECT_NE(std::string(line).find("Conflict: -http-only and -https-only are mutually exclusive."),
            std::string::npos);
  fclose(capture);
  resetDaemonOptions();
  ASSERT_EQ(startHttpAdmin(), ZOXQM_OK);
  const HttpAdminAddresses a = httpAdminAddresses();
  EXPECT_EQ(a.httpPort, 0);
  EXPECT_EQ(a.httpsPort, 0);
  EXPECT_EQ(checkAdminRedirect(0, nullptr, "certificates", 1), 0);
  EXPECT_EQ(checkAdminAccess(nullptr), 0);
  stopHttpAdmin();
  stopHttpAdmin();  // twice, and without a start, is harmless
}

TEST(HttpAdmin, AnswersGoToTheSeam) {
  static std::string seen;
  setAdminAnswerSink([](HttpRequest*, const char* title, const char* body) {
    seen = std::string(title) + "|" + body;
  });
  EXPECT_EQ(sendAdminCertificatesPage(nullptr, "<p>x</p>"), ZOXQM_OK);
  EXPECT_EQ(seen, "Certificates|<p>x</p>");
  EXPECT_EQ(sendAdminUserError(nullptr, "Bad", "no such user"), ZOXQM_OK);
  EXPECT_EQ(seen, "User Error|Bad: no such user");
  setAdminAnswerSink(nullptr);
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
            ZOXQM_INVALID_ARG);
  EXPECT_QM_OK(zoxqmEvent_Destroy(page));
  EXPECT_QM_OK(zoxqmQueue_Destroy(queue));
  EXPECT_QM_OK(zoxqm_Close());
}

TEST(HttpAdmin, PageTexts) {
  HttpPage page;
  ASSERT_EQ(httpPageFromTemplate(&page, "<b>%NAME%</b> %COUNT% %NAME% %ENC%"), ZOXQM_OK);
  struct Step {
    const char* name;
    zoxqm_status (*apply)(HttpPage*);
    const char* text;
  };
  const Step steps[] = {
      {"first occurrence only",
       [](HttpPage* p) { return httpPageSubstitute(p, "%NAME%", "a long replacement"); },
       "<b>a long replacement</b> %COUNT% %NAME% %ENC%"},
      {"absent placeholder", [](HttpPage* p) { return httpPageSubstitute(p, "%NONE%", "x"); },
       "<b>a long replacement</b> %COUNT% %NAME% %ENC%"},
      {"unsigned", [](HttpPage* p) { return httpPageSubstituteUInt(p, "%COUNT%", 4294967295u); },
       "<b>a long replacement</b> 4294967295 %NAME% %ENC%"},
      {"html with nbsp",
       [](HttpPage* p) { return httpPageSubstituteEncoded(p, "%NAME%", "a <b> & c", 1); },
       "<b>a long replacement</b> 4294967295 a&nbsp;&lt;b&gt;&nbsp;&amp;&nbsp;c %ENC%"},
      {"url", [](HttpPage* p) { return httpPageSubstituteEncoded(p, "%ENC%", "a b/c", 10); },
       "<b>a long replacement</b> 4294967295 a&nbsp;&lt;b&gt;&nbsp;&amp;&nbsp;c a%20b%2Fc"},
      {"append", [](HttpPage* p) { return httpPageAppend(p, "!"); },
       "<b>a long replacement</b> 4294967295 a&nbsp;&lt;b&gt;&nbsp;&amp;&nbsp;c a%20b%2Fc!"},
      {"reset", httpPageReset, "<b>%NAME%</b> %COUNT% %NAME% %ENC%"},
      {"html with #32",
       [](HttpPage* p) { return httpPageSubstituteEncoded(p, "%NAME%", "x y", 3); },
       "<b>x&#32;y</b> %COUNT% %NAME% %ENC%"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(st.apply(&page), ZOXQM_OK);
    EXPECT_EQ(std::string(page.text, page.length), st.text);
    EXPECT_EQ(strlen(page.text), page.length);
  }
  EXPECT_EQ(httpPageSubstituteEncoded(&page, "%COUNT%", "x", 7), ZOXQM_INVALID_ARG);
  httpPageFree(&page);

  HttpPage rows;
  ASSERT_EQ(httpPageFromTemplate(&rows, nullptr), ZOXQM_OK);
  EXPECT_EQ(rows.length, 0u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(httpPageAppend(&rows, "<tr></tr>"), ZOXQM_OK);
  EXPECT_EQ(rows.length, 200u * 9);
  httpPageFree(&rows);
}

TEST(HttpAdmin, HostNamesNeedAListenSpecification) {
  char a[64], b[64];
  EXPECT_EQ(httpResolveHostNames(nullptr, a, sizeof a, nullptr, b, sizeof b), ZOXQM_INVALID_ARG);
  ASSERT_EQ(httpResolveHostNames(nullptr, a, sizeof a, "127.0.0.1:7581", b, sizeof b), ZOXQM_OK);
  EXPECT_GT(strlen(b), 0u);
}

}  // namespace
