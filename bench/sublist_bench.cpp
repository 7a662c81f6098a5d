// Subscription tree: lookups of 5-token subjects in trees of 10, 1,000 and
// 100,000 subscriptions (mostly literal, some "*" and ">"), inserts and
// removals. Every per-iteration time is one operation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "libqm/subject/sublist.h"

namespace {

using Bytes = std::vector<zoxqm_u8>;

Bytes Subj(const std::string& text) {
  Bytes b(256);
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(b.data(), 256, text.c_str());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

// Subscription i: a literal 5-token subject; every 20th puts "*" in the
// fourth token, every 50th ends in ">" after three tokens.
std::string Subscription(int i) {
  const std::string head = "svc" + std::to_string(i % 50) + ".region" +
                           std::to_string((i / 50) % 20) + ".host" + std::to_string(i);
  if (i % 50 == 49) return head + ".>";
  if (i % 20 == 19) return head + ".*.value";
  return head + ".cpu" + std::to_string(i % 7) + ".value";
}

// Published subject for subscription i: always literal.
std::string Published(int i) {
  return "svc" + std::to_string(i % 50) + ".region" + std::to_string((i / 50) % 20) + ".host" +
         std::to_string(i) + ".cpu" + std::to_string(i % 7) + ".value";
}

struct Fixture {
  _zoxqmSublist tree = nullptr;
  std::vector<Bytes> subs;
  explicit Fixture(int n, bool pooled) {
    tree = pooled ? _zoxqmSublist_CreatePooled() : _zoxqmSublist_Create();
    for (int i = 0; i < n; ++i) {
      subs.push_back(Subj(Subscription(i)));
      _zoxqmSublist_Insert(tree, subs.back().data(), reinterpret_cast<void*>(uintptr_t(i + 1)));
    }
  }
  ~Fixture() { _zoxqmSublist_Destroy(tree); }
};

// Queries spread over the whole tree, in a fixed shuffled order.
std::vector<Bytes> Queries(int n) {
  std::vector<Bytes> q;
  std::mt19937 rng(42);
  for (int i = 0; i < 4096; ++i) q.push_back(Subj(Published(static_cast<int>(rng() % n))));
  return q;
}

template <bool kNarrow>
void BM_Lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(n, state.range(1) != 0);
  const auto queries = Queries(n);
  size_t i = 0;
  zoxqm_u64 found = 0;
  for (auto _ : state) {
    const Bytes& q = queries[i++ & 4095];
    _zoxqmDpa r =
        kNarrow ? _zoxqmSublist_GetNarrow(f.tree, q.data()) : _zoxqmSublist_Get(f.tree, q.data());
    found += r != nullptr ? r->nU : 0;
    benchmark::DoNotOptimize(r);
  }
  if (found == 0) state.SkipWithError("lookups matched nothing");
}
BENCHMARK_TEMPLATE(BM_Lookup, false)
    ->Name("Get")
    ->ArgNames({"subs", "pooled"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}});
BENCHMARK_TEMPLATE(BM_Lookup, true)
    ->Name("GetNarrow")
    ->ArgNames({"subs", "pooled"})
    ->ArgsProduct({{1000, 100000}, {0, 1}});

// The same 16 published subjects over and over (a busy feed), with n
// unrelated subscriptions around the 16 that match: the cost should not move
// with n, since a lookup only walks the published subject's path.
void BM_GetHot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(n, state.range(1) != 0);
  std::vector<Bytes> hot;
  for (int i = 0; i < 16; ++i) {
    const std::string s = "feed.prices.desk" + std::to_string(i) + ".EUR.last";
    f.subs.push_back(Subj(s));
    _zoxqmSublist_Insert(f.tree, f.subs.back().data(), &f);
    hot.push_back(Subj(s));
  }
  f.subs.push_back(Subj("feed.prices.*.EUR.>"));
  _zoxqmSublist_Insert(f.tree, f.subs.back().data(), &f);
  size_t i = 0;
  for (auto _ : state) {
    _zoxqmDpa r = _zoxqmSublist_Get(f.tree, hot[i++ & 15].data());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetHot)
    ->Name("GetHot")
    ->ArgNames({"unrelated", "pooled"})
    ->ArgsProduct({{10, 100000}, {0, 1}});

// One insert per iteration into a tree that grows from empty to n.
void BM_Insert(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool pooled = state.range(1) != 0;
  std::vector<Bytes> subs;
  for (int i = 0; i < n; ++i) subs.push_back(Subj(Subscription(i)));
  _zoxqmSublist tree = pooled ? _zoxqmSublist_CreatePooled() : _zoxqmSublist_Create();
  int i = 0;
  for (auto _ : state) {
    if (i == n) {
      state.PauseTiming();
      _zoxqmSublist_Destroy(tree);
      tree = pooled ? _zoxqmSublist_CreatePooled() : _zoxqmSublist_Create();
      i = 0;
      state.ResumeTiming();
    }
    _zoxqmSublist_Insert(tree, subs[i].data(), reinterpret_cast<void*>(uintptr_t(i + 1)));
    ++i;
  }
  _zoxqmSublist_Destroy(tree);
}
BENCHMARK(BM_Insert)
    ->Name("Insert")
    ->ArgNames({"subs", "pooled"})
    ->ArgsProduct({{1000, 100000}, {0, 1}});

// One removal per iteration from a tree of n, refilled when empty.
void BM_Remove(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture f(n, state.range(1) != 0);
  int i = 0;
  for (auto _ : state) {
    if (i == n) {
      state.PauseTiming();
      for (int k = 0; k < n; ++k) {
        _zoxqmSublist_Insert(f.tree, f.subs[k].data(), reinterpret_cast<void*>(uintptr_t(k + 1)));
      }
      i = 0;
      state.ResumeTiming();
    }
    _zoxqmSublist_Remove(f.tree, f.subs[i].data(), reinterpret_cast<void*>(uintptr_t(i + 1)));
    ++i;
  }
}
BENCHMARK(BM_Remove)
    ->Name("Remove")
    ->ArgNames({"subs", "pooled"})
    ->ArgsProduct({{1000, 100000}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
