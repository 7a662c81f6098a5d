// The administrators' Basic log-in as a request pays for it: the
// "authorization" header decoded and checked (one salted SHA-512 crypt),
// with 1 and with 17 administrators.
//
// BM_LogIn: an accepted log-in of the last administrator added, checked in
// full each time (what remembered checks are kept is forgotten first).
// BM_LogInRemembered: the same header again within the minute a verified
// check is remembered (the keyed digest's look-up).
// BM_UnknownAgainstWrong: refused tries, an unknown name and a known name
// with a wrong password (texts of the same length), taken in turn so that
// drift in the machine's load touches both alike; every try is timed on
// its own, and the counters give the two distributions (p10, p50, p90,
// p99, in ms) and the ratio of their medians. Both must cost one hash:
// a name that exists must not be told by the time a refusal takes. The
// second argument is the length of the "user:password" text: SHA-512
// crypt's cost steps up where its inputs cross a block of the hash, which
// depends on the salt's length as well as on the text's; with the stored
// hashes' 16-byte salts it steps between texts of 9 and 10 bytes, with a
// 15-byte salt only at 13. Texts of 11 bytes show whether the refusal of
// an unknown name hashes exactly like a real check; 9 bytes is below both
// steps, 13 bytes beyond both.
//
//   build/default/bench/admin_login_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "qmd/admin/admin_login.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_encoding.h"
#include "qmd/process/options.h"
#include "zoxqm/library.h"

namespace {

std::string basic(const std::string& clear) {
  char token[256] = {};
  if (httpBase64Encode(clear.c_str(), token, sizeof token) != ZOXQM_OK) abort();
  return std::string("Basic ") + token;
}

// `count` administrators "admin01".."adminNN" with password "pw-NN".
void setAdministrators(int count) {
  resetAdminUsers();
  adminForgetLogin();
  for (int i = 1; i <= count; ++i) {
    char user[16], clear[40], token[80], err[256];
    snprintf(user, sizeof user, "admin%02d", i);
    snprintf(clear, sizeof clear, "%s:pw-%02d", user, i);
    if (httpBase64Encode(clear, token, sizeof token) != ZOXQM_OK ||
        addAdminUser(user, token, err, sizeof err) != ZOXQM_OK)
      abort();
  }
}

struct Library {
  Library() {
    if (zoxqm_Open() != ZOXQM_OK) abort();
    resetDaemonOptions();
  }
};

constexpr zoxqm_ipaddr32 kPeer = 0x0100007f;  // 127.0.0.1

void BM_LogIn(benchmark::State& state) {
  static Library library;
  const int admins = static_cast<int>(state.range(0));
  setAdministrators(admins);
  char name[16];
  snprintf(name, sizeof name, "admin%02d", admins);
  const std::string header = basic(std::string(name) + ":pw-" + std::string(name + 5));
  for (auto _ : state) {
    forgetVerifiedAdminLogins();
    if (adminLogin(header.c_str(), kPeer, nullptr, 0) != AdminLoginResult::kAccepted) {
      state.SkipWithError("log-in refused");
      break;
    }
  }
  state.SetLabel(std::to_string(admins) + " administrators");
  adminForgetLogin();
}
BENCHMARK(BM_LogIn)->Arg(1)->Arg(17)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LogInRemembered(benchmark::State& state) {
  static Library library;
  setAdministrators(1);
  const std::string header = basic("admin01:pw-01");
  if (adminLogin(header.c_str(), kPeer, nullptr, 0) != AdminLoginResult::kAccepted)
    state.SkipWithError("log-in refused");
  for (auto _ : state) {
    if (adminLogin(header.c_str(), kPeer, nullptr, 0) != AdminLoginResult::kAccepted) {
      state.SkipWithError("log-in refused");
      break;
    }
  }
  adminForgetLogin();
}
BENCHMARK(BM_LogInRemembered)->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

void BM_UnknownAgainstWrong(benchmark::State& state) {
  static Library library;
  const int admins = static_cast<int>(state.range(0));
  const size_t length = static_cast<size_t>(state.range(1));
  setAdministrators(admins);
  // The same length: the hash's cost grows with the text it hashes.
  const std::string password = std::string("pw-99999").substr(0, length - 8);
  const std::string unknown = basic("mallory:" + password);
  const std::string wrong = basic("admin01:" + password);
  std::vector<double> unknownMs, wrongMs;
  bool flip = false;
  auto timed = [](const std::string& header) {
    const auto start = std::chrono::steady_clock::now();
    const AdminLoginResult r = adminLogin(header.c_str(), kPeer, nullptr, 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r != AdminLoginResult::kAskAgain) abort();
    return ms;
  };
  for (auto _ : state) {
    // Each pair in the other order than the last.
    if (flip) {
      wrongMs.push_back(timed(wrong));
      unknownMs.push_back(timed(unknown));
    } else {
      unknownMs.push_back(timed(unknown));
      wrongMs.push_back(timed(wrong));
    }
    flip = !flip;
  }
  for (const auto& [label, v] : {std::pair{"unknown", &unknownMs}, std::pair{"wrong", &wrongMs}})
    for (const auto& [name, p] : {std::pair{"p10", 0.10}, std::pair{"p50", 0.50},
                                  std::pair{"p90", 0.90}, std::pair{"p99", 0.99}})
      state.counters[std::string(label) + "_" + name] = percentile(*v, p);
  state.counters["median_ratio"] = percentile(unknownMs, 0.5) / percentile(wrongMs, 0.5);
  state.SetLabel(std::to_string(admins) + " administrators, " + std::to_string(length) +
                 "-byte texts, " + std::to_string(unknownMs.size()) + " tries each");
}
BENCHMARK(BM_UnknownAgainstWrong)
    ->Args({1, 9})
    ->Args({1, 11})
    ->Args({1, 13})
    ->Args({17, 11})
    ->Args({17, 13})
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
