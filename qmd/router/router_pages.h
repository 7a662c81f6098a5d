// The router configuration pages of the routing builds: routers and their
// backlog limit, neighbours and accept-any, local networks, the subjects a
// local network imports and exports, and the border selection.
//
// Every page is a configuration page (HTTPS and the log-in, through the
// administration's guard). The pages change the routers only through the
// configuration operations (router_config.h), so every change is stored
// and logged as it is from the store's replay; they read a router's state
// inside a router-manager entry and leave it before they answer.
#pragma once

#include <stddef.h>

#include "qmd/admin/admin_daemon_info.h"

// The table of the pages, for AdminDaemonInfo::morePages.
const AdminPage* routerPages(size_t* count);
