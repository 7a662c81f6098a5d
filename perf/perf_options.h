// Command-line options of qmperfsend and qmperflisten. Parsing is a plain
// function of the arguments so that every bad option is tested without
// starting a program; the programs print the texts and exit.
#pragma once

#include <cstdio>
#include <string>

#include "zoxqm/types.h"

namespace perf {

enum class ParseResult {
  kOk,
  kUsage,            // unknown option, missing or bad value
  kWildcard,         // -subject with '*' or '>'
  kLedgerNeedsName,  // -cm-ledger without -cm-name
  kSyncNeedsLedger,  // -cm-sync without -cm-ledger
};

// What both programs share.
struct CommonOptions {
  std::string service = "7599";
  std::string network = ";225.9.9.9";
  const char* daemon = nullptr;  // none
  std::string subject = "_perf";
  bool cm = false;
  const char* cmName = nullptr;
  const char* cmLedger = nullptr;
  bool cmSync = false;
  bool nonVectored = false;
};

struct SendOptions : CommonOptions {
  zoxqm_u32 messages = 10000;
  zoxqm_u32 size = 256;
  double interval = 0;
  zoxqm_u32 batch = 128;
  bool inbox = false;
  bool autoMode = false;
  bool terse = false;
  bool mrecreate = false;
  bool timerBatch = false;
  bool noSlaves = false;
  bool flushWait = false;
};

struct ListenOptions : CommonOptions {
  bool polledQueue = false;
};

// Without -auto the batch is cut down to the message count.
ParseResult parseSendOptions(int argc, char** argv, SendOptions* options);
// Every certified option also turns vector listeners off.
ParseResult parseListenOptions(int argc, char** argv, ListenOptions* options);

// The usage texts (to `out`).
void printSendUsage(std::FILE* out, const char* program);
void printListenUsage(std::FILE* out, const char* program);

// Prints what a result other than kOk asks for to standard error; the
// program then exits with status 1.
void reportParseError(ParseResult result, const char* program,
                      void (*usage)(std::FILE*, const char*));

// The banner both programs print first.
void printBanner();

}  // namespace perf
