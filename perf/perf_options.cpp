/*
 * Turns the argument vectors of the sending and listening programs into option structs and prints
 * their usage texts, parse errors and banner. Each program's parser walks the arguments once,
 * offering the current one to a shared parser first and trying its own names only when that one
 * declines. Rules that tie options together wait until the walk is over, so the order on the
 * command line does not matter to them. The first failure ends parsing, and its result code can go
 * to the error reporter with the matching usage printer. Parsing writes straight into the caller's
 * struct, so after a failure it may be partly filled.
 */
#include "perf/perf_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "perf/perf_protocol.h"

namespace perf {

namespace {

// A decimal u32 of at least 1 and at most `max`, digits only.
bool parseCount(const char* text, zoxqm_u32 max, zoxqm_u32* value) {
  // strtoull would accept leading blanks and a sign, and would wrap "-1" to a huge value, so
  // anything but digits is refused first.
  if (text[0] == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  // The range is checked while the number is still wide: 4294967296 is refused here, where the
  // narrowing cast below would turn it into 0. errno catches numbers too large even for strtoull.
  if (errno != 0 || v < 1 || v > max) return false;
  *value = static_cast<zoxqm_u32>(v);
  return true;
}

// A finite, non-negative number of seconds; zero and fractions such as "0.01" are accepted.
bool parseSeconds(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // For an empty text strtod leaves end at the terminator, as after a full parse, hence the
  // separate test. "1s" fails because end stops at the s, and "inf" and "nan" parse but are not
  // finite.
  if (text[0] == '\0' || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) return false;
  *value = v;
  return true;
}

// Takes one option of those both programs know. `i` is moved past a
// value. kOk when taken, kUsage when not an option of these or its value
// is missing; `taken` says which.
ParseResult parseCommon(int argc, char** argv, int* i, CommonOptions* o, bool* taken) {
  *taken = true;
  const char* opt = argv[*i];
  const bool hasValue = *i + 1 < argc;
  // Steps the caller's index onto the value, so the caller's own ++i then goes on to the next
  // option. Call it once per option, and only after hasValue was checked. The value is taken as it
  // is, even with a leading dash: "-service -cm" sets the service to "-cm".
  auto value = [&]() { return argv[++*i]; };
  if (std::strcmp(opt, "-service") == 0 || std::strcmp(opt, "-network") == 0 ||
      std::strcmp(opt, "-daemon") == 0 || std::strcmp(opt, "-subject") == 0 ||
      std::strcmp(opt, "-cm-name") == 0 || std::strcmp(opt, "-cm-ledger") == 0) {
    if (!hasValue) return ParseResult::kUsage;
    const char* v = value();
    if (std::strcmp(opt, "-service") == 0) {
      o->service = v;
    } else if (std::strcmp(opt, "-network") == 0) {
      o->network = v;
    } else if (std::strcmp(opt, "-daemon") == 0) {
      // Only the pointer is kept, as for the certified name and the ledger, so argv must outlive
      // the options. Service, network and subject are copied into strings.
      o->daemon = v;
    } else if (std::strcmp(opt, "-subject") == 0) {
      if (std::strpbrk(v, "*>") != nullptr) return ParseResult::kWildcard;
      o->subject = v;
    } else if (std::strcmp(opt, "-cm-name") == 0) {
      o->cmName = v;
      o->cm = true;
    } else {
      o->cmLedger = v;
    }
  } else if (std::strcmp(opt, "-cm") == 0) {
    o->cm = true;
  } else if (std::strcmp(opt, "-cm-sync") == 0) {
    o->cmSync = true;
  } else if (std::strcmp(opt, "-non-vectored") == 0) {
    o->nonVectored = true;
  } else {
    *taken = false;
  }
  // An unknown option also ends here, with kOk, taken false and the index unmoved, so callers must
  // look at both results.
  return ParseResult::kOk;
}

// Runs after all arguments are read, so "-cm-ledger f -cm-name n" passes in either order. The
// ledger test comes first: "-cm-sync -cm-ledger f" reports the missing name, "-cm-sync" alone the
// missing ledger.
ParseResult checkCertified(const CommonOptions& o) {
  if (o.cmLedger != nullptr && o.cmName == nullptr) return ParseResult::kLedgerNeedsName;
  if (o.cmSync && o.cmLedger == nullptr) return ParseResult::kSyncNeedsLedger;
  return ParseResult::kOk;
}

}  // namespace

// Starts at 1 to skip the program name. A repeated option overwrites the earlier value, so the
// last one wins.
ParseResult parseSendOptions(int argc, char** argv, SendOptions* o) {
  for (int i = 1; i < argc; ++i) {
    bool taken = false;
    const ParseResult r = parseCommon(argc, argv, &i, o, &taken);
    if (r != ParseResult::kOk) return r;
    if (taken) continue;
    const char* opt = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(opt, "-messages") == 0) {
      // The hasValue test must stay first: it keeps ++i from reaching the null pointer at
      // argv[argc], which parseCount would read.
      if (!hasValue || !parseCount(argv[++i], 0xFFFFFFFFu, &o->messages))
        return ParseResult::kUsage;
    } else if (std::strcmp(opt, "-size") == 0) {
      if (!hasValue || !parseCount(argv[++i], kMaxPayload, &o->size)) return ParseResult::kUsage;
    } else if (std::strcmp(opt, "-batch") == 0) {
      if (!hasValue || !parseCount(argv[++i], 0xFFFFFFFFu, &o->batch)) return ParseResult::kUsage;
    } else if (std::strcmp(opt, "-interval") == 0) {
      if (!hasValue || !parseSeconds(argv[++i], &o->interval)) return ParseResult::kUsage;
    } else if (std::strcmp(opt, "-inbox") == 0) {
      o->inbox = true;
    } else if (std::strcmp(opt, "-auto") == 0) {
      o->autoMode = true;
    } else if (std::strcmp(opt, "-terse") == 0) {
      o->terse = true;
    } else if (std::strcmp(opt, "-mrecreate") == 0) {
      o->mrecreate = true;
    } else if (std::strcmp(opt, "-timer-batch") == 0) {
      o->timerBatch = true;
    } else if (std::strcmp(opt, "-no-slaves") == 0) {
      o->noSlaves = true;
    } else if (std::strcmp(opt, "-flush-wait") == 0) {
      o->flushWait = true;
    } else {
      return ParseResult::kUsage;
    }
  }
  const ParseResult r = checkCertified(*o);
  if (r != ParseResult::kOk) return r;
  // Done after the loop because -messages, -batch and -auto may come in any order. With "-messages
  // 100" and the default batch of 128, the batch becomes 100.
  if (!o->autoMode && o->batch > o->messages) o->batch = o->messages;
  return ParseResult::kOk;
}

ParseResult parseListenOptions(int argc, char** argv, ListenOptions* o) {
  for (int i = 1; i < argc; ++i) {
    bool taken = false;
    const ParseResult r = parseCommon(argc, argv, &i, o, &taken);
    if (r != ParseResult::kOk) return r;
    if (taken) continue;
    if (std::strcmp(argv[i], "-polled-queue") == 0) {
      o->polledQueue = true;
    } else {
      return ParseResult::kUsage;
    }
  }
  const ParseResult r = checkCertified(*o);
  if (r != ParseResult::kOk) return r;
  // Plain "-cm" is enough to switch vectored listening off here; the sender's parser leaves
  // nonVectored as the user set it.
  if (o->cm || o->cmName != nullptr || o->cmLedger != nullptr || o->cmSync) {
    o->cm = true;
    o->nonVectored = true;
  }
  return ParseResult::kOk;
}

void printSendUsage(std::FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [options ...]\n\n", program);
  std::fputs(
      " Available options are:\n"
      "  -service      service      Service for zoxqmTransport_Create\n"
      "  -network      network      Network for zoxqmTransport_Create\n"
      "  -daemon       daemon       Daemon for zoxqmTransport_Create\n"
      "  -subject      subject      Subject to send to (no wild cards)\n"
      "  -messages     count        Number of messages to send per run\n"
      "  -size         bytes        Number of payload bytes per message\n"
      "  -interval     seconds      Pause between batches\n"
      "  -batch        count        Number of messages per batch\n"
      "  -cm                        Use certified messaging\n"
      "  -cm-name      name         Certified transport name (implies -cm)\n"
      "  -cm-ledger    file         Ledger file (requires -cm-name)\n"
      "  -cm-sync                   Synchronous ledger (requires -cm-ledger)\n"
      "  -inbox                     Send to the first receiver's inbox only\n"
      "  -auto                      Search the largest batch the receivers follow\n"
      "  -non-vectored              One send call per message\n"
      "  -terse                     One CSV line per report, no progress output\n"
      "  -mrecreate                 Data Message is being recreated every time is sent\n",
      out);
}

void printListenUsage(std::FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [options ...]\n\n", program);
  std::fputs(
      " Available options are:\n"
      "  -service      service   Service for zoxqmTransport_Create\n"
      "  -network      network   Network for zoxqmTransport_Create\n"
      "  -daemon       daemon    Daemon for zoxqmTransport_Create\n"
      "  -subject      subject   Subject to listen to (no wild cards)\n"
      "  -cm                     Use certified listeners\n"
      "  -cm-name      name      Certified transport name (implies -cm)\n"
      "  -cm-ledger    file      Ledger file (requires -cm-name)\n"
      "  -cm-sync                Synchronous ledger (requires -cm-ledger)\n"
      "  -non-vectored           Do not use vectored event listener\n\n",
      out);
}

// The caller passes the usage printer of its own program. Wildcard and usage errors print that
// whole text, while the two certified errors print just the rule that was broken.
void reportParseError(ParseResult result, const char* program,
                      void (*usage)(std::FILE*, const char*)) {
  switch (result) {
    case ParseResult::kOk:
      return;
    case ParseResult::kWildcard:
      std::fputs("\n\nWild card subjects are not allowed\n\n", stderr);
      usage(stderr, program);
      return;
    case ParseResult::kUsage:
      usage(stderr, program);
      return;
    case ParseResult::kLedgerNeedsName:
      std::fputs("-cm-ledger requires -cm-name\n", stderr);
      return;
    case ParseResult::kSyncNeedsLedger:
      std::fputs("-cm-sync requires -cm-ledger\n", stderr);
      return;
  }
}

void printBanner() {
  std::fputs("ZOX/Velmoranza performance analysis program\nVersion 8.4.5 V6 2/6/2016\n", stdout);
  // Standard output is usually buffered in full when it is a pipe or file; flushing lets a reader
  // there see the banner at once.
  std::fflush(stdout);
}

}  // namespace perf
