// ctest-labels: unit
// The option table: argument vectors against status, settings and the lines
// printed on the diagnostic log.
#include "qmd/process/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "libqm/net/sd_sock.h"
#include "libqm/platform/derror.h"

namespace {

// Runs parseOptions on fresh settings with the log captured.
struct Parsed {
  zoxqm_status status;
  // The captured lines joined in order, each still ending in its newline because fgets keeps it.
  std::string log;
};

// Returns only status and log. The settings stay in gDaemonOptions for the caller to inspect until
// the next reset, which also frees the copies that parseOptions made.
Parsed parse(std::vector<const char*> args) {
  // parseOptions overwrites savedArguments and the copied strings without freeing the old ones, so
  // the previous run's must be released first.
  resetDaemonOptions();
  // A reset keeps programName, so it is set here to fix the "qmd: " that the expected lines begin
  // with, whatever ran earlier.
  gDaemonOptions.programName = "qmd";
  FILE* capture = tmpfile();
  _zoxqm_SetDerrorOut(capture);
  Parsed p;
  // The cast only drops const. Settings such as listenSpec keep the argument pointer itself, which
  // stays valid after args is destroyed because the rows pass string literals.
  p.status = parseOptions(static_cast<int>(args.size()), const_cast<char* const*>(args.data()));
  // Redirected before capture is closed, so that no later diagnostic goes to a closed stream.
  _zoxqm_SetDerrorOut(stderr);
  // The parser left the position at the end of what it wrote; reading must start from the
  // beginning, and a stream that was written needs repositioning before it is read.
  rewind(capture);
  char buf[512];
  while (fgets(buf, sizeof buf, capture) != nullptr) {
    // Keep the text after the time stamp and the (empty) process prefix.
    const char* text = strstr(buf, ": ");
    // Only the first ": " is cut, so one inside the message, as in "unrecognized option: '-log-'",
    // survives. A line without any is taken whole.
    p.log += text != nullptr ? text + 2 : buf;
  }
  fclose(capture);
  // A -udp-buffer-size row changes the socket layer's target, which resetDaemonOptions does not
  // touch; 0 puts the default back for the next row. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  EXPECT_EQ(_zoxqmSocket_SetTargetMaximumBufferSize(0), ZOXQM_OK);
  return p;
}

// One row of the table: an argument vector and everything it must lead to.
struct Case {
  const char* name;
  std::vector<const char*> args;
  zoxqm_status status;
  // Compared exactly, so an empty string also demands that nothing was printed.
  std::string log;  // every printed line, in order
  // Looks at the settings the parser left, after a refused command line too; nullptr when status
  // and log say enough.
  std::function<void(const DaemonOptions&)> check;
};

const DaemonOptions& O() { return gDaemonOptions; }

TEST(Options, Table) {
  const Case cases[] = {
      {"defaults",
       {},
       ZOXQM_OK,
       "",
       [](auto& o) {
         EXPECT_EQ(o.reliability, 60u);
         EXPECT_EQ(o.maxConsumerBuffer, kDefaultMaxConsumerBuffer);
         EXPECT_EQ(o.logFile, nullptr);
         // Not just the default: parseOptions derives it again from noMulticast on every run, as
         // it does managed from managerSpec.
         EXPECT_TRUE(o.multicastEnabled);
         EXPECT_EQ(o.logMaxRotations, 10u);
         EXPECT_EQ(o.udpTtl, 16u);
         EXPECT_TRUE(o.ipMulticastAll);
         EXPECT_STREQ(o.listenSpec, "7500");
         EXPECT_TRUE(o.httpEnabled);
         EXPECT_TRUE(o.configLogEnabled);
         EXPECT_STREQ(o.haInterfaceAddr, "");
         EXPECT_STREQ(o.stateDescription, "Active");
         EXPECT_FALSE(o.managed);
       }},
      {"exact names: -log is not -logfile",
       {"-log", "5", "-logfile", "/tmp/x"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         // The table tries "-logfile" before "-log". A comparison over the argument's length alone
         // would store "5" as the log file and leave loggingFlags at 0.
         EXPECT_EQ(o.loggingFlags, 5u);
         EXPECT_STREQ(o.logFile, "/tmp/x");
       }},
      {"prefix of a name is unknown",
       {"-log-"},
       ZOXQM_INVALID_ARG,
       "qmd: unrecognized option: '-log-'.\n",
       nullptr},
      {"flags and inverting flags",
       {"-no-permanent", "-foreground", "-no-ip-multicast-all", "-no-http", "-no-lead-wc",
        "-no-log-config", "-idle", "-lazy-join", "-descriptive", "-batch", "-http-only",
        "-https-only", "-qmdm-reverse-asym", "-no-advisory-loopback"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         EXPECT_TRUE(o.noPermanent);
         EXPECT_TRUE(o.foreground);
         // The inverting options write false, so they are checked on fields whose default is true;
         // otherwise an option that did nothing would pass.
         EXPECT_FALSE(o.ipMulticastAll);
         EXPECT_FALSE(o.httpEnabled);
         EXPECT_TRUE(o.noLeadWildcard);
         EXPECT_FALSE(o.configLogEnabled);
         // "-batch" stands right before "-http-only" in the row. It takes one argument, itself, so
         // httpOnly is set only if the scan went on with the very next one.
         EXPECT_TRUE(o.idle && o.lazyJoin && o.descriptive && o.httpOnly && o.httpsOnly);
         EXPECT_TRUE(o.managerReverseAsym && o.noAdvisoryLoopback);
       }},
      {"later inverting flags undo",
       {"-no-permanent", "-permanent", "-foreground", "-no-foreground", "-no-lead-wc", "-lead-wc"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         // Both names of a pair write the same field, and options apply in command-line order, so
         // the last one given wins.
         EXPECT_FALSE(o.noPermanent);
         EXPECT_FALSE(o.foreground);
         EXPECT_FALSE(o.noLeadWildcard);
       }},
      {"string arguments may begin with '-'",
       {"-logfile", "-x", "-state-description", "-"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         // A string option takes the next argument unseen and the scan steps over both, so "-x" is
         // never looked up as an option.
         EXPECT_STREQ(o.logFile, "-x");
         EXPECT_STREQ(o.stateDescription, "-");
       }},
      {"string option without argument",
       {"-store"},
       ZOXQM_INVALID_ARG,
       "qmd: '-store' requires a string argument.\n",
       nullptr},
      {"integer refuses '-'",
       {"-udp-ttl", "-1"},
       ZOXQM_INVALID_ARG,
       "qmd: '-udp-ttl' requires an integer argument.\n",
       nullptr},
      {"integer missing",
       {"-reliability"},
       ZOXQM_INVALID_ARG,
       "qmd: '-reliability' requires an integer argument.\n",
       nullptr},
      {"real refuses '-' with the integer text",
       {"-loss", "-0.5"},
       ZOXQM_INVALID_ARG,
       "qmd: '-loss' requires an integer argument.\n",
       nullptr},
      {"text after a number is ignored",
       {"-reliability", "30s", "-loss", "2.5%", "-max-nak-backoff", "0.25", "-lost-seconds", "1e1"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         EXPECT_EQ(o.reliability, 30u);
         EXPECT_DOUBLE_EQ(o.simulatedLoss, 2.5);
         EXPECT_DOUBLE_EQ(o.maxNakBackoff, 0.25);
         // strtod reads the exponent, so "1e1" is 10; an integer option would stop at the 'e' and
         // take 1.
         EXPECT_DOUBLE_EQ(o.lostSeconds, 10.0);
       }},
      {"an integer that is no number is refused with its value",
       {"-reliability", "abc"},
       ZOXQM_INVALID_ARG,
       "qmd: '-reliability' requires an integer argument: 'abc' is not a number.\n",
       nullptr},
      {"so is a size",
       {"-log-max-size", "lots"},
       ZOXQM_INVALID_ARG,
       "qmd: '-log-max-size' requires an integer argument: 'lots' is not a number.\n",
       nullptr},
      {"and a real",
       {"-start-blackout", "x"},
       ZOXQM_INVALID_ARG,
       "qmd: '-start-blackout' requires a numeric argument: 'x' is not a number.\n",
       nullptr},
      {"-debug takes numbers until the next option",
       {"-debug", "3", "7", "70", "-foreground"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         // Bit numbers are masked to 0..63, which keeps the shift defined: 70 & 63 is 6, so the
         // mask is 8 + 128 + 64 = 200.
         EXPECT_EQ(o.debugMask, (1ull << 3) | (1ull << 7) | (1ull << (70 & 63)));
         // The numbers end at the first argument that begins with '-'. "-debug" took four
         // arguments here, and the scan resumes at "-foreground".
         EXPECT_TRUE(o.foreground);
       }},
      {"-debug last sets nothing",
       {"-debug"},
       ZOXQM_OK,
       "",
       [](auto& o) { EXPECT_EQ(o.debugMask, 0u); }},
      {"-reuse-port in network order",
       {"-reuse-port", "7501"},
       ZOXQM_OK,
       "",
       [](auto& o) { EXPECT_EQ(o.reusePort, htons(7501)); }},
      {"-reuse-port 0",
       {"-reuse-port", "0"},
       ZOXQM_INVALID_ARG,
       "invalid -reuse-port specification: '0'\n",
       nullptr},
      {"-reuse-port 70000",
       {"-reuse-port", "70000"},
       ZOXQM_INVALID_ARG,
       "invalid -reuse-port specification: '70000'\n",
       nullptr},
      {"-reuse-port 12x",
       {"-reuse-port", "12x"},
       ZOXQM_INVALID_ARG,
       "invalid -reuse-port specification: '12x'\n",
       nullptr},
      {"-reuse-port 65535",
       {"-reuse-port", "65535"},
       ZOXQM_OK,
       "",
       [](auto& o) { EXPECT_EQ(o.reusePort, htons(65535)); }},
      {"rotate and max size: size wins",
       {"-logfile", "/tmp/l", "-log-rotate", "1000", "-log-max-size", "500"},
       ZOXQM_OK,
       "-log-max-size present, ignoring -log-rotate.\n",
       [](auto& o) {
         EXPECT_EQ(o.logRotate, 0u);
         // Dropping logRotate comes before the size limits, which apply only when it is 0; 500
         // lies within 100..2097152 and stays.
         EXPECT_EQ(o.logMaxSize, 500u);
       }},
      {"size raised to the minimum",
       {"-logfile", "/tmp/l", "-log-max-size", "50"},
       ZOXQM_OK,
       "setting log file size to the minimum allowed (100KB).\n",
       [](auto& o) { EXPECT_EQ(o.logMaxSize, 100u); }},
      {"size cut to the maximum",
       {"-logfile", "/tmp/l", "-log-max-size", "3000000"},
       ZOXQM_OK,
       "setting log file size to the maximum allowed (~2GB).\n",
       [](auto& o) { EXPECT_EQ(o.logMaxSize, 2097152u); }},
      {"rotation without a log file",
       {"-log-max-size", "500"},
       ZOXQM_INVALID_ARG,
       "-logfile is required for log rotation.\n",
       nullptr},
      {"-log-rotate alone keeps no size",
       {"-logfile", "/tmp/l", "-log-rotate", "50"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         // 50 would be raised to 100 as a maximum size, but those limits do not apply to a
         // rotation value.
         EXPECT_EQ(o.logRotate, 50u);
         EXPECT_EQ(o.logMaxSize, 0u);
       }},
      {"loss tolerance range",
       {"-rxc-max-loss", "101"},
       ZOXQM_INVALID_ARG,
       "the loss tolerance must be an integer between 0 and 100.\n",
       nullptr},
      {"loss tolerance derived",
       {"-rxc-max-loss", "20"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         EXPECT_DOUBLE_EQ(o.lossFraction, 0.2);
         // 20 percent gives 1 / 0.8 - 1 = 0.25. At 100 percent the parser stores 0 rather than
         // divide by zero.
         EXPECT_DOUBLE_EQ(o.lossRatio, 1.0 / 0.8 - 1.0);
       }},
      {"ttl range",
       {"-udp-ttl", "256"},
       ZOXQM_INVALID_ARG,
       "-udp-ttl must be an integer between 0 and 255.\n",
       nullptr},
      {"ttl 255 and 0",
       {"-udp-ttl", "255"},
       ZOXQM_OK,
       "",
       [](auto& o) { EXPECT_EQ(o.udpTtl, 255u); }},
      {"udp buffer size taken",
       {"-udp-buffer-size", "1048576"},
       ZOXQM_OK,
       "",
       [](auto& o) { EXPECT_EQ(o.udpBufferSize, 1048576u); }},
      {"udp buffer size past the socket layer's range",
       {"-udp-buffer-size", "3000000000"},
       ZOXQM_INVALID_ARG,
       "-udp-buffer-size must be an integer between 0 and 2147483647.\n",
       nullptr},
      {"managed and no multicast derived",
       {"-qmdm", "7600", "-no-multicast"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         EXPECT_TRUE(o.managed);
         EXPECT_STREQ(o.managerSpec, "7600");
         // Here the scan itself met "-no-multicast"; parse does not run the pre-scan.
         EXPECT_FALSE(o.multicastEnabled);
       }},
      {"bad listen specification",
       {"-listen", "tcp:0"},
       ZOXQM_INVALID_ARG,
       "invalid daemon connection listen specification: 'tcp:0'\n",
       nullptr},
      {"listen forms", {"-listen", "tcp:127.0.0.1:7600"}, ZOXQM_OK, "", nullptr},
      {"local port name", {"-listen", "ipc:qmdlocal"}, ZOXQM_OK, "", nullptr},
      {"port past 16 bits",
       {"-listen", "tcp:65536"},
       ZOXQM_INVALID_ARG,
       "invalid daemon connection listen specification: 'tcp:65536'\n",
       nullptr},
      {"port past 16 bits is not cut to another",
       {"-listen", "tcp:70000"},
       ZOXQM_INVALID_ARG,
       "invalid daemon connection listen specification: 'tcp:70000'\n",
       nullptr},
      {"path is neither a local name nor a port",
       {"-listen", "ipc:/tmp/x"},
       ZOXQM_INVALID_ARG,
       "invalid daemon connection listen specification: 'ipc:/tmp/x'\n",
       nullptr},
      {"empty port after a host",
       {"-listen", "tcp:127.0.0.1:"},
       ZOXQM_INVALID_ARG,
       "invalid daemon connection listen specification: 'tcp:127.0.0.1:'\n",
       nullptr},
      {"first error ends the scan, checks still print",
       {"-bogus", "-reliability", "5", "-udp-ttl", "300"},
       ZOXQM_INVALID_ARG,
       "qmd: unrecognized option: '-bogus'.\n",
       [](auto& o) {
         // The scan ended at "-bogus", so "-udp-ttl 300" was not read either: the range check saw
         // the default 16 and printed nothing.
         EXPECT_EQ(o.reliability, 60u);  // not reached
       }},
      {"checks after an error",
       {"-listen", "ssl:", "-bogus", "-rxc-max-loss", "200"},
       ZOXQM_INVALID_ARG,
       "qmd: unrecognized option: '-bogus'.\n"
       "invalid daemon connection listen specification: 'ssl:'\n",
       nullptr},
      {"arguments are saved",
       {"-foreground", "-listen", "7600"},
       ZOXQM_OK,
       "",
       [](auto& o) {
         // ASSERT guards the indexing below. It leaves only this lambda, so the remaining rows
         // still run.
         ASSERT_EQ(o.savedArgumentCount, 3);
         EXPECT_STREQ(o.savedArguments[0], "-foreground");
         EXPECT_STREQ(o.savedArguments[2], "7600");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.log, c.log);
    // A row with nullptr holds an empty function, and calling that would throw.
    if (c.check) c.check(O());
  }
  // Each parse released the row before it; the last row's copies are released here.
  resetDaemonOptions();
}

// The pre-scan looks at every argument, while parseOptions stops at the first unknown one and
// would never reach "-no-multicast" here.
TEST(Options, NoMulticastAfterAnInvalidOptionStillCounts) {
  std::vector<const char*> args = {"-bogus", "-no-multicast"};
  resetDaemonOptions();
  preScanMulticastOption(2, const_cast<char* const*>(args.data()));
  EXPECT_TRUE(gDaemonOptions.noMulticast);
  const Parsed p = parse(args);  // parse resets; the pre-scan is the entry's own step
  // By now noMulticast is false again, since the scan ended at "-bogus"; only the refusal is
  // checked.
  EXPECT_EQ(p.status, ZOXQM_INVALID_ARG);
  resetDaemonOptions();
}

// Calls parseOptions directly rather than through parse, because it has to change the argument's
// text afterwards.
TEST(Options, LogFileIsACopy) {
  // An array, since the text is written to below and a literal must not be.
  char text[] = "/tmp/copied.log";
  char* args[] = {const_cast<char*>("-logfile"), text};
  resetDaemonOptions();
  FILE* capture = tmpfile();
  _zoxqm_SetDerrorOut(capture);
  ASSERT_EQ(parseOptions(2, args), ZOXQM_OK);
  _zoxqm_SetDerrorOut(stderr);
  fclose(capture);
  // The argument now reads "/Xmp/copied.log"; a logFile that still pointed into it would change
  // with it.
  text[1] = 'X';
  EXPECT_STREQ(gDaemonOptions.logFile, "/tmp/copied.log");
  resetDaemonOptions();
  // The pointer is cleared along with the free, so a further reset frees null, which does nothing.
  EXPECT_EQ(gDaemonOptions.logFile, nullptr);
}

}  // namespace
