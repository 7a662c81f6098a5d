// Connect-to-admitted time against a running qmd: zoxqmTransport_Create's
// p50 and p99 over 1,000 sequential creates (each destroyed again) on the
// local socket and on loopback TCP, the time for 200 clients that connect
// at once to be admitted, and the daemon's resident memory per idle
// session. Start the daemon by hand and name its port and pid:
//
//   build/default/qmd/qmd -foreground -no-multicast -listen 7555 &
//   build/default/bench/client_admit_bench 7555 $!
//
// Clients use the loopback network "127.0.0.1", so nothing leaves the host.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zoxqm/library.h"
#include "zoxqm/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// VmRSS of a process in KiB; -1 when it cannot be read.
long residentKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return -1;
}

bool sequential(const std::string& daemon, const char* label) {
  std::vector<double> times;
  times.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    zoxqmTransport t = 0;
    const auto start = Clock::now();
    const zoxqm_status st = zoxqmTransport_Create(&t, "", "127.0.0.1", daemon.c_str());
    times.push_back(microseconds(Clock::now() - start));
    if (st != ZOXQM_OK) {
      fprintf(stderr, "%s: create failed with %d\n", label, st);
      return false;
    }
    zoxqmTransport_Destroy(t);
  }
  std::sort(times.begin(), times.end());
  printf("%-24s p50 %8.0f us   p99 %8.0f us\n", label, times[499], times[989]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <qmd port> <qmd pid>\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1], pid = argv[2];
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  bool ok = sequential("ipc:" + port, "local socket, 1000x") &&
            sequential("tcp:" + port, "loopback TCP, 1000x");

  constexpr int kClients = 200;
  const long before = residentKiB(pid);
  std::vector<zoxqmTransport> all(kClients, 0);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  const std::string tcp = "tcp:" + port;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      if (zoxqmTransport_Create(&all[i], "", "127.0.0.1", tcp.c_str()) == ZOXQM_OK) ++admitted;
    });
  for (std::thread& t : threads) t.join();
  const double allIn = microseconds(Clock::now() - start) / 1000.0;
  printf("%d clients at once        %d admitted in %.1f ms\n", kClients, admitted.load(), allIn);
  // The daemon's memory settles once every session has had its second init.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = residentKiB(pid);
  if (before > 0 && after > 0 && admitted > 0)
    printf("resident memory           %.1f KiB per idle session (%ld -> %ld KiB)\n",
           static_cast<double>(after - before) / admitted, before, after);
  for (zoxqmTransport t : all)
    if (t != 0) zoxqmTransport_Destroy(t);
  ok = ok && admitted == kClients;
  zoxqm_Close();
  return ok ? 0 : 1;
}
