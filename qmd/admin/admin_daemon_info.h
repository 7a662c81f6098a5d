// What the administration pages show of the daemon build and of the parts
// of the daemon that qmd/admin does not reach itself. The program's start
// fills it before the administration starts, so qmd/admin is compiled once
// for every build.
#pragma once

#include <stddef.h>

#include <string>

#include "qmd/admin/admin_status_reads.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// A page that a piece above the administration serves (the router's
// configuration pages): registered and guarded like the administration's
// own, on the same page thread.
struct AdminPage {
  const char* name;
  void (*handler)(zoxqmEvent event, zoxqmMsg request, void* closure);
};

struct AdminDaemonInfo {
  const char* kindName = "Communications Daemon";  // the layout's coloured bar
  const char* titlePrefix = "qmd";                 // "[<prefix>-<host>]"
  // More rows of index.html in this build; "$_STOREFILE_$" and
  // "$_NUMROUTENAMES_$" in them are filled per request.
  const char* indexRows = "";
  bool secure = false;                 // the secure-daemon store's pages
  bool routing = false;                // the router's pages
  bool administrators = false;         // administrators and their log-in (secure or routing)
  bool ssl = false;                    // the build serves HTTPS once a certificate holder exists
  bool httpsReady = false;             // a certificate holder registered the HTTPS filter
  size_t (*serviceCount)() = nullptr;  // takes the daemon mutex
  const char* (*localSocketPath)() = nullptr;  // NULL: no local listener
  size_t (*routerCount)() = nullptr;           // takes the router lock
  // With -qmdm: what the manager told of itself (empty when it did not) and
  // the control channel as "port:service;network" (empty: no service).
  // Takes the manager's state lock only.
  void (*managerDetails)(std::string* name, std::string* url, std::string* control) = nullptr;
  // What the status pages read of the core, the sessions and the manager.
  const AdminStatusReads* statusReads = nullptr;
  // Diagnostics (every build): the profiling flags word, and a reset of
  // every thread's profile table.
  zoxqm_u32 (*profilingFlags)() = nullptr;
  void (*setProfilingFlags)(zoxqm_u32 flags) = nullptr;
  void (*resetProfiles)() = nullptr;
  // Routing builds: the routing tables written to the log by a dump
  // command, and new logging flags (stored and logged; the status with
  // the reason in errBuf).
  void (*dumpRouterTables)(const char* command) = nullptr;
  zoxqm_status (*setLoggingFlags)(zoxqm_u32 flags, char* errBuf, size_t size) = nullptr;
  // Secure builds: appends the default-pair form of "daemon_parameters",
  // filled from the store; false when it could not be made.
  bool (*moreParameters)(std::string* body) = nullptr;
  // The pages of the pieces above the administration in this build.
  const AdminPage* morePages = nullptr;
  size_t morePageCount = 0;
};

// Set on the start-up thread before startHttpAdmin; read by the pages.
void setAdminDaemonInfo(const AdminDaemonInfo& info);
const AdminDaemonInfo& adminDaemonInfo();
