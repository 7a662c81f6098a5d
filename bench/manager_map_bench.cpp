// The daemon manager's subject-map look-up that every managed publication
// makes: maps of 1, 100 and 10,000 entries (literal 4-token patterns, every
// 20th with "*" in its third token, every 50th ending in ">"), literal
// subjects that hit an entry, and subjects that fall through to the user
// default. Each iteration is one look-up, with the state lock taken and
// the map's pointer copied as the daemon does.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/subject/subject.h"
#include "qmd/manager/subject_map.h"

namespace {

std::string Pattern(int i) {
  const std::string head = "desk" + std::to_string(i % 40) + ".book" + std::to_string(i);
  if (i % 50 == 49) return head + ".>";
  if (i % 20 == 19) return head + ".*.px";
  return head + ".eq" + std::to_string(i % 7) + ".px";
}

std::string Published(int i) {
  return "desk" + std::to_string(i % 40) + ".book" + std::to_string(i) + ".eq" +
         std::to_string(i % 7) + ".px";
}

std::vector<zoxqm_u8> Wire(const std::string& text) {
  std::vector<zoxqm_u8> w(256);
  const zoxqm_i32 n = _zoxqmSubject_InitFromString(w.data(), 256, text.c_str());
  w.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return w;
}

std::shared_ptr<const SubjectMap> Map(int entries) {
  auto map = std::make_shared<SubjectMap>();
  map->port = htons(7500);
  map->version = 1;
  map->hasSystem = map->hasDefault = true;
  map->system.listenGroup = map->system.sendGroup = inet_addr("239.1.1.1");
  map->userDefault.listenGroup = map->userDefault.sendGroup = inet_addr("239.2.2.1");
  for (int i = 0; i < entries; ++i) {
    ManagedEntry e;
    e.port = map->port;
    e.listenGroup = e.sendGroup = htonl(0xEF030000u + static_cast<zoxqm_u32>(i));
    e.priority = i % 5;
    map->add(Pattern(i), e);
  }
  return map;
}

struct Locked {
  std::mutex lock;
  std::shared_ptr<const SubjectMap> map;
};

void Lookup(benchmark::State& state, bool hit) {
  const int entries = static_cast<int>(state.range(0));
  Locked held;
  held.map = Map(entries);
  std::vector<std::vector<zoxqm_u8>> subjects;
  for (int i = 0; i < 1024; ++i) {
    const int k = (i * 7919) % entries;
    subjects.push_back(Wire(hit ? Published(k) : "other.book" + std::to_string(k) + ".eq1.px"));
  }
  size_t at = 0;
  for (auto _ : state) {
    std::shared_ptr<const SubjectMap> map;
    {
      std::lock_guard<std::mutex> hold(held.lock);
      map = held.map;
    }
    ManagedEntry e;
    const bool found = map->subjectEntry(subjects[at].data(), &e);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(e);
    at = (at + 1) & 1023;
  }
}

void BM_SubjectEntryHit(benchmark::State& state) { Lookup(state, true); }
void BM_SubjectEntryDefault(benchmark::State& state) { Lookup(state, false); }
BENCHMARK(BM_SubjectEntryHit)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_SubjectEntryDefault)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
