// The daemon's settings and its command-line parser.
//
// The settings are process-wide. The entry point and parseOptions write them
// on the main thread before the library is opened; afterwards every thread
// reads them without a lock. The one exception is lazyJoin, which start-up
// clears once at its end. Strings given on the command line point into argv
// (which outlives the process's use of them), except logFile, managerSpec and
// the -reuse-port text, which are copies freed by freeDaemonOptions.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "qmd/log/daemon_log.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonOptions {
  const char* programName;
  int savedArgumentCount;
  char** savedArguments;  // copies of the arguments after argv[0]
  zoxqm_u32 reliability;  // seconds
  char* logFile;          // copy; none: standard error
  bool noMulticast;
  bool multicastEnabled;  // derived: !noMulticast
  bool noAdvisoryLoopback;
  zoxqm_u32 rxcMaxLoss;    // percent, 0..100
  zoxqm_f64 lossFraction;  // derived: rxcMaxLoss / 100
  zoxqm_f64 lossRatio;     // derived: 1 / (1 - rxcMaxLoss / 100) - 1
  zoxqm_u32 rxcSendThreshold;
  zoxqm_u32 rxcRecvThreshold;
  zoxqm_u32 maxConsumerBuffer;
  zoxqm_u32 paceConsumerBuffer;
  zoxqm_u32 logRotate;   // KB over 10 files
  zoxqm_u32 logMaxSize;  // KB
  zoxqm_u32 logMaxRotations;
  zoxqm_f64 simulatedLoss;  // percent
  zoxqm_u64 debugMask;
  char* managerSpec;  // copy
  bool managed;       // derived: managerSpec given
  bool managerReverseAsym;
  zoxqm_u32 udpBufferSize;
  zoxqm_u32 udpTtl;  // 0..255 after the checks
  zoxqm_f64 maxNakBackoff;
  zoxqm_f64 lostSeconds;
  zoxqm_f64 startBlackout;
  bool ipMulticastAll;
  char* reusePortText;  // copy of the -reuse-port argument
  zoxqm_u16 reusePort;  // network order; 0 = off
  bool noPermanent;
  bool foreground;
  zoxqm_u32 loggingFlags;  // 1 connections, 2 subject interest, 4 subject data
  const char* listenSpec;
  bool httpEnabled;
  const char* httpSpec;
  const char* httpsSpec;
  bool httpOnly;
  bool httpsOnly;
  const char* storePath;
  const char* configLogPath;
  bool idle;
  bool noLeadWildcard;
  bool lazyJoin;
  bool descriptive;
  bool configLogEnabled;
  zoxqm_u32 compressLevel;
  const char* haDaemonSpec;
  const char* gpInterfaceName;
  const char* haInterfaceAddr;
  const char* stateDescription;
};

extern DaemonOptions gDaemonOptions;

// Bytes of output a client may have waiting before it is a slow consumer
// (-max-consumer-buffer; 0 turns the size limit off).
constexpr zoxqm_u32 kDefaultMaxConsumerBuffer = 64u * 1024 * 1024;
// Bytes of output waiting for a client past which the local publishers
// feeding it are paced (-pace-consumer-buffer; 0 turns pacing off).
constexpr zoxqm_u32 kDefaultPaceConsumerBuffer = 4u * 1024 * 1024;

// Debug bits the daemon core reads.
constexpr int kDebugConnections = 6;   // connection debugging, host look-ups
constexpr int kDebugReliability = 10;  // reliability changes, distributed messages
constexpr int kDebugExactTime = 11;    // exact time stamps
constexpr int kDebugUdpPackets = 30;   // every received UDP packet
// Relaxed loads: the mask is set at start, but a test may change it while
// the daemon's threads run, and a torn or stale bit only moves a log line.
inline zoxqm_u64 debugMaskNow() {
  return __atomic_load_n(&gDaemonOptions.debugMask, __ATOMIC_RELAXED);
}
inline bool debugBit(int bit) { return (debugMaskNow() >> bit) & 1u; }
inline bool anyDebugBit() { return debugMaskNow() != 0; }

// Sets noMulticast when any argument is exactly "-no-multicast", before
// anything else reads the settings (the library open looks at it).
void preScanMulticastOption(int count, char* const* arguments);

// Parses the arguments after the program name into gDaemonOptions:
// ZOXQM_OK, or ZOXQM_INVALID_ARG after printing each reason on the diagnostic
// log, or ZOXQM_NO_MEMORY when the copies cannot be made. The first error
// ends the scan; the checks after it still run and print.
ZOXQM_NODISCARD zoxqm_status parseOptions(int count, char* const* arguments);

// Frees the copies and the saved arguments (the release step of the daemon).
void freeDaemonOptions();
// freeDaemonOptions, then every setting back to its default (tests, fuzzing).
void resetDaemonOptions();

// The logging's settings from the options: program name, log file, rotation,
// -log-config and the saved command line.
LogSettings logSettingsOf(const DaemonOptions& options);
