/*
 * Holds one process-wide description, replaced whole and read by reference without a lock.
 */
#include "qmd/admin/admin_daemon_info.h"

namespace {
AdminDaemonInfo gInfo;
}  // namespace

void setAdminDaemonInfo(const AdminDaemonInfo& info) { gInfo = info; }
const AdminDaemonInfo& adminDaemonInfo() { return gInfo; }
