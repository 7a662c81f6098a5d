// The bridge build's page "json": the number of the daemon's visible
// client sessions for a monitoring program, as one JSON member.
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/admin_daemon_info.h"

// The bridge's pages, for AdminDaemonInfo::morePages.
const AdminPage* bridgePages(size_t* count);
// The page's answer for a "session-args" value (NULL: none): true with the
// JSON body for "connection_count" in any case, else false.
bool bridgeJsonBody(const char* args, size_t clients, std::string* body);
