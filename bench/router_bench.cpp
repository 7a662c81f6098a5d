// The routing daemon's configuration: replay of a store at start against
// the store's own scan of the same file, replay cost per subject as the
// subjects of a local network grow, and the router manager's entry and
// exit with few and with many neighbour slots. Under -idle, over a store
// file in /tmp (page cache; no synchronous writes).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "bench/bench_ok.hpp"
#include "libqm/platform/derror.h"
#include "libqm/store/dr.h"
#include "qmd/admin/admin_users.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

using zoxqm::bench::Ok;

// Appends one record (the message is destroyed).
bool Append(_zoxqmDr dr, zoxqmMsg m, zoxqm_u32 type) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_u64 id = 0;
  const bool ok = zoxqmMsg_GetByteSize(m, &size) == ZOXQM_OK &&
                  zoxqmMsg_GetAsBytes(m, &bytes) == ZOXQM_OK &&
                  _zoxqmDr_Append(dr, &id, bytes, size, type) == ZOXQM_OK;
  zoxqmMsg_Destroy(m);
  return ok;
}

zoxqmMsg Message() {
  zoxqmMsg m = nullptr;
  return zoxqmMsg_Create(&m) == ZOXQM_OK ? m : nullptr;
}

// A store file holding one router with `neighbours` neighbours and `lans`
// local networks of `subjects` imported subjects each, in the records the
// configuration operations write; made once per shape.
std::string Store(int neighbours, int lans, int subjects) {
  static std::map<std::string, std::string> made;
  const std::string key =
      std::to_string(neighbours) + "/" + std::to_string(lans) + "/" + std::to_string(subjects);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  char tmpl[] = "/tmp/zoxqm-router-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  unlink(tmpl);
  const std::string path = tmpl;
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE) != ZOXQM_OK) return "";
  bool ok = true;
  zoxqmMsg r = Message();
  (void)zoxqmMsg_AddStringEx(r, "inst", "ra", 0);
  (void)zoxqmMsg_AddU32Ex(r, "blvl", 0, 0);
  ok = ok && Append(dr, r, 1000);
  for (int n = 0; ok && n < neighbours; ++n) {
    zoxqmMsg m = Message();
    (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
    (void)zoxqmMsg_AddStringEx(m, "nnam", ("n" + std::to_string(n)).c_str(), 0);
    (void)zoxqmMsg_AddStringEx(m, "nadr", "10.0.0.2", 0);
    (void)zoxqmMsg_AddIPPort16Ex(m, "rprt", htons(7000), 0);
    (void)zoxqmMsg_AddIPPort16Ex(m, "lprt", 0, 0);
    (void)zoxqmMsg_AddU32Ex(m, "cost", 1, 0);
    (void)zoxqmMsg_AddBoolEx(m, "ssl", ZOXQM_FALSE, 0);
    (void)zoxqmMsg_AddU32Ex(m, "compr", 0, 0);
    ok = Append(dr, m, 1002);
  }
  for (int l = 0; ok && l < lans; ++l) {
    zoxqmMsg m = Message();
    for (int s = 0; s < subjects; ++s) {
      const std::string subject = "s" + std::to_string(l) + ".t" + std::to_string(s) + ".>";
      (void)zoxqmMsg_AddStringAsSubjectEx(m, "isubj", subject.c_str(), 0);
      (void)zoxqmMsg_AddU32Ex(m, "iw8", static_cast<zoxqm_u32>(1 + s % 50), 0);
    }
    (void)zoxqmMsg_AddStringEx(m, "inst", "ra", 0);
    (void)zoxqmMsg_AddStringEx(m, "lan", ("l" + std::to_string(l)).c_str(), 0);
    (void)zoxqmMsg_AddStringEx(m, "serv", std::to_string(20000 + l).c_str(), 0);
    (void)zoxqmMsg_AddU32Ex(m, "cost", 1, 0);
    ok = Append(dr, m, 1001);
  }
  ok = _zoxqmDr_Close(dr) == ZOXQM_OK && ok;
  if (!ok) return "";
  made[key] = path;
  return path;
}

// Replay: the manager started over the file, as qmrd's start-up does.
void Replay(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    state.PauseTiming();
    const zoxqm_status open = _zoxqmDr_Open(&gDaemon.store, path.c_str(), 0);
    state.ResumeTiming();
    if (!Ok(state, open, "open")) break;
    if (!Ok(state, rmanInit(), "rmanInit")) break;
    state.PauseTiming();
    rmanShutdown();
    rmanFree();
    state.ResumeTiming();
  }
}

void BM_ReplayStore(benchmark::State& state) {
  const std::string path = Store(1000, 100, 100);
  if (path.empty()) return state.SkipWithError("store");
  Replay(state, path);
}
BENCHMARK(BM_ReplayStore)->Unit(benchmark::kMillisecond);

// The store's own scan of the same file, each record read and decoded.
void BM_ScanAndDecodeStore(benchmark::State& state) {
  const std::string path = Store(1000, 100, 100);
  if (path.empty()) return state.SkipWithError("store");
  for (auto _ : state) {
    _zoxqmDr dr = nullptr;
    state.PauseTiming();
    const zoxqm_status open = _zoxqmDr_Open(&dr, path.c_str(), 0);
    state.ResumeTiming();
    if (!Ok(state, open, "open")) break;
    const zoxqm_status s = _zoxqmDr_Scan(
        dr,
        [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32, void*) -> void* {
          std::string bytes(size, '\0');
          zoxqmMsg m = nullptr;
          if (_zoxqmDr_Get(d, id, bytes.data(), size) == ZOXQM_OK &&
              zoxqmMsg_CreateFromBytes(&m, bytes.data()) == ZOXQM_OK) {
            zoxqm_u32 fields = 0;
            (void)zoxqmMsg_GetNumFields(m, &fields);
            benchmark::DoNotOptimize(fields);
            zoxqmMsg_Destroy(m);
          }
          return nullptr;
        },
        nullptr);
    state.PauseTiming();
    (void)_zoxqmDr_Close(dr);
    state.ResumeTiming();
    if (!Ok(state, s, "scan")) break;
  }
}
BENCHMARK(BM_ScanAndDecodeStore)->Unit(benchmark::kMillisecond);

// One local network with N subjects: the time per subject should not grow
// with N.
void BM_ReplaySubjects(benchmark::State& state) {
  const int subjects = static_cast<int>(state.range(0));
  const std::string path = Store(0, 1, subjects);
  if (path.empty()) return state.SkipWithError("store");
  Replay(state, path);
  state.SetItemsProcessed(state.iterations() * subjects);
}
BENCHMARK(BM_ReplaySubjects)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Entry and exit with nothing pending, on an instance with N neighbour
// slots: every message passes through this exit.
void BM_AcquireRelease(benchmark::State& state) {
  const int neighbours = static_cast<int>(state.range(0));
  gDaemon.store = nullptr;
  if (!Ok(state, rmanInit(), "rmanInit")) return;
  (void)addRouter("ra", 0, nullptr, 0);
  for (int n = 0; n < neighbours; ++n) {
    const std::string name = "n" + std::to_string(n);
    (void)addNeighbor("ra", name.c_str(), "10.0.0.2", 7000, nullptr, 0, 1, false, nullptr, false,
                      false, nullptr, 0);
  }
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, 0, "ra", __FILE__, __LINE__)) {
    state.SkipWithError("acquire");
  } else {
    releaseInstance(__FILE__, __LINE__);
    for (auto _ : state) {
      RouterInstance* current = instance;
      if (!rmanAcquireInstance(&current, 0, nullptr, __FILE__, __LINE__)) break;
      releaseInstance(__FILE__, __LINE__);
    }
  }
  rmanShutdown();
  rmanFree();
}
BENCHMARK(BM_AcquireRelease)->Arg(1)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  // The configuration log lines of the set-up would drown the figures.
  FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  gDaemonOptions.idle = true;
  gDaemonOptions.configLogEnabled = false;
  resetAdminUsers();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zoxqm_Close();
  return 0;
}
