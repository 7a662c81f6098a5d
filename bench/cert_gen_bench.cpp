// The self-signed certificate that the certificate holder makes for an
// empty store, beside a bare RSA-2048 key generation in the same run: the
// key's prime search dominates both, and its time varies widely from run
// to run, so each is one generation per repetition, reported as the
// median with the fastest and slowest of the repetitions.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qmd/secure/self_signed_cert.h"

namespace {

constexpr int kRuns = 60;

void BM_SelfSignedCertificate(benchmark::State& state) {
  for (auto _ : state) {
    std::string pem;
    std::string passPhrase;
    if (createSelfSignedCert("bench.example", &pem, &passPhrase) != ZOXQM_OK) {
      state.SkipWithError("createSelfSignedCert");
      break;
    }
    benchmark::DoNotOptimize(pem.data());
  }
}

void BM_RsaKeyGeneration2048(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) {
      state.SkipWithError("EVP_RSA_gen");
      break;
    }
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double slowest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_SelfSignedCertificate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ComputeStatistics("min", fastest)
    ->ComputeStatistics("max", slowest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RsaKeyGeneration2048)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ComputeStatistics("min", fastest)
    ->ComputeStatistics("max", slowest)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
