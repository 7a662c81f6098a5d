// The option table and its parser.
//
// Options are tried in table order and each compares the whole argument
// with its name, so "-log" never takes "-logfile". Every reason for refusing
// a command line is printed on the diagnostic log (standard error before
// logging starts); the first one ends the scan, and the checks that follow
// the scan still run so that each of their problems is reported too.
#include "qmd/process/options.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "libqm/net/sd_sock.h"
#include "libqm/platform/derror.h"
#include "libqm/transport/link.h"

namespace {

constexpr DaemonOptions defaults() {
  DaemonOptions o{};
  o.reliability = 60;
  // A client that stops reading must not take the daemon's memory: 60 s of
  // backlog at full rate is gigabytes. 0 keeps the time limit alone.
  o.maxConsumerBuffer = kDefaultMaxConsumerBuffer;
  // A fast publisher waits for a consumer that reads, long before that
  // consumer's output would be dropped.
  o.paceConsumerBuffer = kDefaultPaceConsumerBuffer;
  o.multicastEnabled = true;
  o.logMaxRotations = 10;
  o.udpTtl = 16;
  o.ipMulticastAll = true;
  o.listenSpec = "7500";
  o.httpEnabled = true;
  o.configLogEnabled = true;
  o.haInterfaceAddr = "";
  o.stateDescription = "Active";
  return o;
}

}  // namespace

DaemonOptions gDaemonOptions = defaults();

namespace {

enum class Kind { kFlag, kInvert, kString, kInteger, kReal, kDebug, kIgnored };

struct Option {
  const char* name;
  Kind kind;
  size_t offset;  // of the setting in DaemonOptions
};

#define OPT(name, kind, field) \
  { name, Kind::kind, offsetof(DaemonOptions, field) }
// The 47 options in the order they are tried.
constexpr Option kOptions[] = {
    OPT("-reliability", kInteger, reliability),
    OPT("-logfile", kString, logFile),
    OPT("-no-multicast", kFlag, noMulticast),
    OPT("-no-advisory-loopback", kFlag, noAdvisoryLoopback),
    OPT("-rxc-max-loss", kInteger, rxcMaxLoss),
    OPT("-rxc-send-threshold", kInteger, rxcSendThreshold),
    OPT("-rxc-recv-threshold", kInteger, rxcRecvThreshold),
    OPT("-max-consumer-buffer", kInteger, maxConsumerBuffer),
    OPT("-pace-consumer-buffer", kInteger, paceConsumerBuffer),
    OPT("-log-max-size", kInteger, logMaxSize),
    OPT("-log-max-rotations", kInteger, logMaxRotations),
    OPT("-loss", kReal, simulatedLoss),
    OPT("-debug", kDebug, debugMask),
    OPT("-qmdm", kString, managerSpec),
    OPT("-qmdm-reverse-asym", kFlag, managerReverseAsym),
    OPT("-udp-buffer-size", kInteger, udpBufferSize),
    OPT("-udp-ttl", kInteger, udpTtl),
    OPT("-max-nak-backoff", kReal, maxNakBackoff),
    OPT("-lost-seconds", kReal, lostSeconds),
    OPT("-start-blackout", kReal, startBlackout),
    OPT("-no-ip-multicast-all", kInvert, ipMulticastAll),
    OPT("-reuse-port", kString, reusePortText),
    OPT("-no-permanent", kFlag, noPermanent),
    OPT("-no-foreground", kInvert, foreground),
    OPT("-log", kInteger, loggingFlags),
    OPT("-permanent", kInvert, noPermanent),
    OPT("-foreground", kFlag, foreground),
    {"-batch", Kind::kIgnored, 0},  // accepted, sets nothing
    OPT("-listen", kString, listenSpec),
    OPT("-no-http", kInvert, httpEnabled),
    OPT("-http", kString, httpSpec),
    OPT("-http-only", kFlag, httpOnly),
    OPT("-https", kString, httpsSpec),
    OPT("-https-only", kFlag, httpsOnly),
    OPT("-store", kString, storePath),
    OPT("-log-config", kString, configLogPath),
    OPT("-idle", kFlag, idle),
    OPT("-no-lead-wc", kFlag, noLeadWildcard),
    OPT("-lead-wc", kInvert, noLeadWildcard),
    OPT("-log-rotate", kInteger, logRotate),
    OPT("-lazy-join", kFlag, lazyJoin),
    OPT("-descriptive", kFlag, descriptive),
    OPT("-no-log-config", kInvert, configLogEnabled),
    OPT("-compress-level", kInteger, compressLevel),
    OPT("-ha-daemon-spec", kString, haDaemonSpec),
    OPT("-gp-interface-name", kString, gpInterfaceName),
    OPT("-ha-interface-addr", kString, haInterfaceAddr),
    OPT("-state-description", kString, stateDescription),
};
#undef OPT
static_assert(sizeof kOptions / sizeof kOptions[0] == 48);

template <typename T>
T& setting(const Option& o) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(&gDaemonOptions) + o.offset);
}

const char* program() {
  return gDaemonOptions.programName != nullptr ? gDaemonOptions.programName : "qmd";
}

constexpr zoxqm_u32 kMaxLogSizeKb = 2097152;  // ~2 GB
constexpr zoxqm_u32 kMinLogSizeKb = 100;

// Applies the option at arguments[i]; returns how many arguments it took,
// or 0 after printing why it could not.
int apply(const Option& o, int i, int count, char* const* arguments) {
  const char* next = i + 1 < count ? arguments[i + 1] : nullptr;
  switch (o.kind) {
    case Kind::kFlag:
      setting<bool>(o) = true;
      return 1;
    case Kind::kInvert:
      setting<bool>(o) = false;
      return 1;
    case Kind::kIgnored:
      return 1;
    case Kind::kString:
      if (next == nullptr) {
        _zoxqm_derror("%s: '%s' requires a string argument.", program(), o.name);
        return 0;
      }
      setting<const char*>(o) = next;
      return 2;
    case Kind::kInteger:
    case Kind::kReal: {
      // A number that the C library would read as negative (leading blanks
      // then '-') is refused like one that begins with '-'.
      const char* p = next;
      while (p != nullptr && isspace(static_cast<unsigned char>(*p))) ++p;
      if (p == nullptr || *p == '-') {
        _zoxqm_derror("%s: '%s' requires an integer argument.", program(), o.name);
        return 0;
      }
      // Text after a number is ignored, but a value that holds no number
      // at all would start the daemon with 0 unnoticed.
      char* end = nullptr;
      if (o.kind == Kind::kReal) {
        const zoxqm_f64 v = strtod(next, &end);
        if (end != next) setting<zoxqm_f64>(o) = v;
      } else {
        const long long v = strtoll(next, &end, 10);
        if (end != next)
          setting<zoxqm_u32>(o) = v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<zoxqm_u32>(v);
      }
      if (end == next) {
        _zoxqm_derror("%s: '%s' requires %s argument: '%s' is not a number.", program(), o.name,
                      o.kind == Kind::kReal ? "a numeric" : "an integer", next);
        return 0;
      }
      return 2;
    }
    case Kind::kDebug: {
      int used = 1;
      for (int k = i + 1; k < count && arguments[k][0] != '-'; ++k, ++used)
        gDaemonOptions.debugMask |= zoxqm_u64{1} << (strtol(arguments[k], nullptr, 10) & 63);
      return used;
    }
  }
  return 0;
}

// The whole text a base-10 number from 1 to 65535.
bool portNumber(const char* text, zoxqm_u16* port) {
  if (text == nullptr || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<zoxqm_u16>(v);
  return true;
}

char* copyOrNull(const char* text, bool* failed) {
  if (text == nullptr) return nullptr;
  char* c = strdup(text);
  if (c == nullptr) *failed = true;
  return c;
}

}  // namespace

void preScanMulticastOption(int count, char* const* arguments) {
  for (int i = 0; i < count; ++i)
    if (strcmp(arguments[i], "-no-multicast") == 0) gDaemonOptions.noMulticast = true;
}

zoxqm_status parseOptions(int count, char* const* arguments) {
  DaemonOptions& o = gDaemonOptions;
  if (count < 0) count = 0;
  o.savedArguments = static_cast<char**>(calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (o.savedArguments == nullptr) return ZOXQM_NO_MEMORY;
  o.savedArgumentCount = count;
  for (int i = 0; i < count; ++i) {
    o.savedArguments[i] = strdup(arguments[i]);
    if (o.savedArguments[i] == nullptr) return ZOXQM_NO_MEMORY;
  }

  zoxqm_status result = ZOXQM_OK;
  for (int i = 0; i < count && result == ZOXQM_OK;) {
    const Option* match = nullptr;
    for (const Option& opt : kOptions) {
      if (strcmp(arguments[i], opt.name) == 0) {
        match = &opt;
        break;
      }
    }
    if (match == nullptr) {
      _zoxqm_derror("%s: unrecognized option: '%s'.", program(), arguments[i]);
      result = ZOXQM_INVALID_ARG;
      break;
    }
    const int used = apply(*match, i, count, arguments);
    if (used == 0) result = ZOXQM_INVALID_ARG;
    i += used;
  }

  // The argv pointers of these three become copies of their own.
  bool noMemory = false;
  o.logFile = copyOrNull(o.logFile, &noMemory);
  o.managerSpec = copyOrNull(o.managerSpec, &noMemory);
  o.reusePortText = copyOrNull(o.reusePortText, &noMemory);
  if (noMemory) return ZOXQM_NO_MEMORY;

  // A local port name, or a TCP port that maps to something other than 0.
  zoxqm_ipaddr32 listenAddress = 0;
  zoxqm_ipport16 listenPort = 0;
  if (o.listenSpec == nullptr ||
      (!_zoxqmLink_MapLocalPort(o.listenSpec) &&
       (!_zoxqmLink_MapPort(o.listenSpec, &listenAddress, &listenPort) || listenPort == 0))) {
    _zoxqm_derror("invalid daemon connection listen specification: '%s'", o.listenSpec);
    result = ZOXQM_INVALID_ARG;
  }
  if (o.reusePortText != nullptr) {
    zoxqm_u16 port = 0;
    if (portNumber(o.reusePortText, &port)) {
      o.reusePort = htons(port);
    } else {
      _zoxqm_derror("invalid -reuse-port specification: '%s'", o.reusePortText);
      result = ZOXQM_INVALID_ARG;
    }
  }
  if (o.logRotate != 0 && o.logMaxSize != 0) {
    _zoxqm_derror("-log-max-size present, ignoring -log-rotate.");
    o.logRotate = 0;
  }
  if ((o.logRotate != 0 || o.logMaxSize != 0) && o.logFile == nullptr) {
    _zoxqm_derror("-logfile is required for log rotation.");
    result = ZOXQM_INVALID_ARG;
  }
  if (o.logRotate == 0) {
    if (o.logMaxSize >= 1 && o.logMaxSize < kMinLogSizeKb) {
      o.logMaxSize = kMinLogSizeKb;
      _zoxqm_derror("setting log file size to the minimum allowed (%dKB).",
                    static_cast<int>(kMinLogSizeKb));
    } else if (o.logMaxSize > kMaxLogSizeKb) {
      o.logMaxSize = kMaxLogSizeKb;
      _zoxqm_derror("setting log file size to the maximum allowed (~2GB).");
    }
  }
  if (o.rxcMaxLoss > 100) {
    _zoxqm_derror("the loss tolerance must be an integer between %d and %d.", 0, 100);
    result = ZOXQM_INVALID_ARG;
  }
  o.multicastEnabled = !o.noMulticast;
  // Above 100 the tolerance was refused; the derived values stay sane.
  const double loss = o.rxcMaxLoss <= 100 ? o.rxcMaxLoss / 100.0 : 0.0;
  o.lossFraction = loss;
  o.lossRatio = loss < 1.0 ? 1.0 / (1.0 - loss) - 1.0 : 0.0;
  o.managed = o.managerSpec != nullptr;
  if (o.udpBufferSize != 0) {
    const zoxqm_i32 size =
        o.udpBufferSize > 0x7FFFFFFFu ? -1 : static_cast<zoxqm_i32>(o.udpBufferSize);
    if (size < 0 || _zoxqmSocket_SetTargetMaximumBufferSize(size) != ZOXQM_OK) {
      // Our own line: a size the socket layer refuses is said, not ignored.
      _zoxqm_derror("-udp-buffer-size must be an integer between 0 and %d.", 0x7FFFFFFF);
      result = ZOXQM_INVALID_ARG;
    }
  }
  if (o.udpTtl > 255) {
    _zoxqm_derror("-udp-ttl must be an integer between 0 and %d.", 255);
    result = ZOXQM_INVALID_ARG;
  }
  return result;
}

void freeDaemonOptions() {
  DaemonOptions& o = gDaemonOptions;
  free(o.logFile);
  free(o.managerSpec);
  free(o.reusePortText);
  o.logFile = o.managerSpec = o.reusePortText = nullptr;
  if (o.savedArguments != nullptr)
    for (int i = 0; i < o.savedArgumentCount; ++i) free(o.savedArguments[i]);
  free(o.savedArguments);
  o.savedArguments = nullptr;
  o.savedArgumentCount = 0;
}

void resetDaemonOptions() {
  freeDaemonOptions();
  const char* name = gDaemonOptions.programName;
  gDaemonOptions = defaults();
  gDaemonOptions.programName = name;
}

LogSettings logSettingsOf(const DaemonOptions& o) {
  LogSettings settings;
  settings.programName = o.programName;
  settings.logFile = o.logFile;
  settings.logRotate = o.logRotate;
  settings.logMaxSize = o.logMaxSize;
  settings.logMaxRotations = o.logMaxRotations;
  settings.configLogPath = o.configLogPath;
  settings.argumentCount = o.savedArgumentCount;
  settings.arguments = o.savedArguments;
  return settings;
}
