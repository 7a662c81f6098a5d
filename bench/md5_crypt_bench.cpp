// MD5-crypt password hashes beside the system crypt library's crypt_r with
// a "$1$" salt: the same password, salt and result, one hash per iteration.

#include <benchmark/benchmark.h>
#include <crypt.h>
#include <string.h>

#include <memory>

#include "qmd/secure/md5_crypt.h"

namespace {

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kSalt[] = "$1$abcdefgh";

void BM_Md5Crypt(benchmark::State& state) {
  char out[kMd5CryptMaxSize];
  for (auto _ : state) {
    if (md5Crypt(kPassword, kSalt, out, sizeof out) == nullptr) {
      state.SkipWithError("md5Crypt");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Md5Crypt);

void BM_CryptR(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  memset(data.get(), 0, sizeof *data);
  char ours[kMd5CryptMaxSize];
  if (md5Crypt(kPassword, kSalt, ours, sizeof ours) == nullptr) {
    state.SkipWithError("md5Crypt");
    return;
  }
  for (auto _ : state) {
    const char* hash = crypt_r(kPassword, kSalt, data.get());
    if (hash == nullptr || strcmp(hash, ours) != 0) {
      state.SkipWithError("crypt_r gave another hash");
      break;
    }
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_CryptR);

}  // namespace

BENCHMARK_MAIN();
