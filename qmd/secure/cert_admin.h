// The certificate holder's part in the administration of the SSL builds:
// certificate use 1 "HTTPS (between daemon and Web browser)", whose
// callback registers the HTTPS role, and the certificate pages. Start-up
// installs it with setAdminSslParts (qmd/admin/http_admin.h).
#pragma once

#include "qmd/admin/http_admin.h"

const AdminSslParts* certAdminParts();
