// The daemon's maintenance pages: "dump_pools" (the memory pools written
// to the log, shown as "current_log"), "profiling" (the profiling
// switches, and with an "r:" argument a dump of the routing tables to the
// log), "set_profiling", and in the routing builds "set_logging" (the
// logging switches of "daemon_parameters"). All are configuration pages:
// over HTTPS behind the log-in where the build has them, from loopback
// peers only where it has not.
#pragma once

#include <string_view>

#include "zoxqm/id.h"

void onDumpPoolsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onProfilingPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onSetProfilingPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onSetLoggingPage(zoxqmEvent event, zoxqmMsg request, void* closure);

// Whether "profiling" hands the text after "r:" to the routing tables'
// dump: one of the dump kinds ("rt:", "sub:", "link:", "psrc:", "npth:",
// "gpth:", "all:"), then at most 255 bytes of subject and name characters
// (letters, digits and ". _ - > * % :").
bool adminDumpCommandAllowed(std::string_view command);
