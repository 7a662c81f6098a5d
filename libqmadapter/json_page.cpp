/*
 * Answers a monitoring request with the client count. The handler in the page table passes the
 * guard first, then reads the request's argument, and the body builder accepts it or refuses it.
 * An absent or unreadable argument becomes null, which the builder refuses like an unknown word,
 * so both end in the server error reply.
 */
#include "libqmadapter/json_page.h"

#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "qmd/admin/admin_access.h"
#include "qmd/admin/admin_layout.h"
#include "qmd/admin/admin_status_reads.h"
#include "zoxqm/msg.h"

namespace {

// The client sessions that are active and not hidden, counted by the
// client piece under its own locks.
size_t visibleClientCount() {
  // Without a status reader, or with no rows from it, the count is 0, so the page still answers
  // with "0" instead of an error.
  const AdminStatusReads* reads = adminDaemonInfo().statusReads;
  if (reads == nullptr || reads->clients == nullptr) return 0;
  const std::shared_ptr<const std::vector<AdminClientRow>> rows = reads->clients(0);
  return rows != nullptr ? rows->size() : 0;
}

void onJsonPage(zoxqmEvent event, zoxqmMsg request, void*) {
  if (adminGuard(event, request, "json", AdminPageKind::kStatus) != 0) return;
  const char* args = nullptr;
  if (zoxqmMsg_GetStringEx(request, "session-args", &args, 0) != ZOXQM_OK) args = nullptr;
  std::string body;
  if (!bridgeJsonBody(args, visibleClientCount(), &body)) {
    sendAdminServerError(request);
    return;
  }
  sendAdminReply(request, body.data(), body.size(), "application/json");
}

const AdminPage kPages[] = {{"json", onJsonPage}};

}  // namespace

bool bridgeJsonBody(const char* args, size_t clients, std::string* body) {
  if (args == nullptr || strcasecmp(args, "connection_count") != 0) return false;
  *body = "{\"connection_count\":\"" + std::to_string(clients) + "\"}";
  return true;
}

const AdminPage* bridgePages(size_t* count) {
  *count = sizeof kPages / sizeof kPages[0];
  return kPages;
}
