// The secure daemon's subject permission checks: publishing and
// subscribing on a subject covered by the last of N authorized patterns,
// with N = 1 and N = 1000 (distinct first tokens, some with wildcards), in
// one run. The covering look-up walks the subject's tokens in the tree, so
// the two rows should be close.

#include <benchmark/benchmark.h>

#include <string>

#include "libqm/subject/subject.h"
#include "qmd/secure/sd_memory_records.hpp"
#include "qmd/secure/sd_store.h"
#include "zoxqm/library.h"

namespace {

// A store over records in memory with n publishable and subscribable
// patterns, the last of them "orders.*.>".
class Permissions {
 public:
  explicit Permissions(int n) {
    ok_ = zoxqm_Open() == ZOXQM_OK && sdStoreOpenOn(records_) == ZOXQM_OK;
    for (int i = 0; ok_ && i + 1 < n; ++i) {
      const std::string p = "team" + std::to_string(i) + (i % 3 == 0 ? ".*.status" : ".>");
      ok_ = sdAddSubject(kSdPublishable, p.c_str(), 0, nullptr, 0) == ZOXQM_OK &&
            sdAddSubject(kSdSubscribable, p.c_str(), 0, nullptr, 0) == ZOXQM_OK;
    }
    ok_ = ok_ && sdAddSubject(kSdPublishable, "orders.*.>", 0, nullptr, 0) == ZOXQM_OK &&
          sdAddSubject(kSdSubscribable, "orders.*.>", 0, nullptr, 0) == ZOXQM_OK;
  }
  ~Permissions() {
    sdStoreClose();
    zoxqm_Close();
  }
  bool ok() const { return ok_; }

 private:
  SdMemoryRecords records_;
  bool ok_ = false;
};

void run(benchmark::State& state, bool publish, const char* text) {
  Permissions permissions(static_cast<int>(state.range(0)));
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (!permissions.ok() || _zoxqmSubject_InitFromString(subject, sizeof subject, text) < 0) {
    state.SkipWithError("set-up");
    return;
  }
  for (auto _ : state) {
    const bool allowed = publish ? sdMayPublish(subject) : sdMaySubscribe(subject);
    if (!allowed) {
      state.SkipWithError("not allowed");
      break;
    }
    benchmark::DoNotOptimize(allowed);
  }
}

void BM_MayPublish(benchmark::State& state) { run(state, true, "orders.eu.books.42"); }
BENCHMARK(BM_MayPublish)->Arg(1)->Arg(1000);

void BM_MaySubscribe(benchmark::State& state) { run(state, false, "orders.eu.>"); }
BENCHMARK(BM_MaySubscribe)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
