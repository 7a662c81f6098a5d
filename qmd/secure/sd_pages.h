// The secure daemon's store pages: the authorized network/service pairs,
// the subjects clients may publish and subscribe to, and the users with
// their passwords and certificates, plus the default pair on
// "daemon_parameters". Every page is a configuration page (HTTPS and the
// log-in, through the administration's guard) and changes the store only
// through its operations (sd_store.h), which check, write the store file
// and log each change; a refusal shows the operation's status and text.
//
// No page shows a password, a pass phrase or key material; password
// fields are never filled back, and the posted secrets are wiped from the
// form once used. A certificate file must lie in the store file's
// directory (store_directory.h).
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/admin_daemon_info.h"

// The table of the pages, for AdminDaemonInfo::morePages.
const AdminPage* sdPages(size_t* count);

// For AdminDaemonInfo::moreParameters: the default-pair form with the
// store's default service and network.
bool sdDefaultPairForm(std::string* body);
