// Diagnostics of the routing engine for the profiling page: the table
// dumps chosen by a command text, written to the log under the lock.
#pragma once

#include <string>

#include "zoxqm/types.h"

// What a dump command asks for.
struct DumpRequest {
  bool routing = false;        // routing tables
  bool border = false;         // the border router's tables
  bool subscriptions = false;  // subscription states of `pattern`
  bool links = false;          // link-state databases
  bool sources = false;        // potential sources
  bool namePaths = false;      // border name paths
  bool guidPaths = false;      // border guid paths
  std::string pattern;         // subject pattern of the subscription dump
  // Whose subscription states: the routing engine's, the border router's.
  bool subscriptionRouting = true, subscriptionBorder = true;
};

// "rt:<d>", "sub:<d>:<pattern>" or "sub::<pattern>", "link:", "psrc:",
// "npth:", "gpth:", "all:<d>": <d> 1 the border dumps only, 0 the routing
// ones only, anything else both. A pattern that is empty or starts with
// '%' is ">", and a final "%3E" is ">". false for another command.
bool parseDumpCommand(const char* command, DumpRequest* out);

// Dumps what the command asks for, for every instance.
void routerDumpTables(const char* command);

// The connect count of a slot back to 1 when connected, else 0.
void resetConnectCount(const char* router, zoxqm_u32 slot);
