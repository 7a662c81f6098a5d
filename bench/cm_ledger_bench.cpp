// The certified ledger's cost, in one process over the process transport,
// with one registered listener that never confirms (every send stores its
// message; the listener is removed and added again between batches,
// untimed, which lets them go):
//
// - BM_SendSyncLedger against BM_FsyncFloor: a certified send with a
//   synchronous ledger against a write plus fdatasync of the same size on
//   the same file system (goal: at least 1x the floor's rate, so never more
//   than one device flush a message).
// - BM_SendLedger against BM_SendNoLedger: a ledger without sync against
//   none (goal: at least 0.5x at 128 B and 1 KiB).
// - BM_Restore against BM_OpenAndScan: a creation that restores a ledger of
//   100,000 stored messages and 1,000 listeners, against opening the store
//   and reading and decoding every record (goal: at most 3x).
//
// The send cases report "writes_per_msg": the process's write calls
// (/proc/self/io "syscw") while sending, per message; on a synchronous
// ledger each is a device flush.
//
// The files go to $LEDGER_BENCH_DIR (default /var/tmp): a real file system,
// since a flush on tmpfs costs nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libqm/store/dr.h"
#include "zoxqm/cm.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

std::string benchFile(const char* name) {
  const char* dir = getenv("LEDGER_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/var/tmp") + "/zoxqm-" + name + "-" +
         std::to_string(getpid());
}

struct Library {
  Library() { ok = zoxqm_Open() == ZOXQM_OK; }
  bool ok;
};

// The process's write system calls so far (0 when /proc says nothing).
std::uint64_t writeCalls() {
  FILE* f = fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  unsigned long long n = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "syscw: %llu", &n) == 1) break;
  fclose(f);
  return n;
}

zoxqmMsg payload(zoxqm_i64 size) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  std::vector<char> bytes(static_cast<size_t>(size), 'p');
  zoxqmMsg_AddOpaqueEx(m, "pad", bytes.data(), static_cast<zoxqm_u32>(bytes.size()), 0);
  return m;
}

// Sends state.range(0)-byte messages on a transport made with `ledger`
// ("" for none).
void sendLoop(benchmark::State& state, const std::string& ledger, bool sync) {
  static Library lib;
  if (!lib.ok) {
    state.SkipWithError("library not opened");
    return;
  }
  unlink(ledger.c_str());
  zoxqmcmTransport cm = 0;
  if (zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "bench.pub", ZOXQM_FALSE,
                              ledger.empty() ? nullptr : ledger.c_str(),
                              sync ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr) != ZOXQM_OK ||
      zoxqmcmTransport_AddListener(cm, "bench.l", "bench.s") != ZOXQM_OK) {
    state.SkipWithError("no certified transport");
    return;
  }
  zoxqmMsg base = payload(state.range(0));
  zoxqm_u64 sent = 0;
  std::uint64_t writes = 0, mark = writeCalls();
  for (auto _ : state) {
    zoxqmMsg m = nullptr;
    zoxqmMsg_CreateCopy(base, &m);
    zoxqmMsg_SetSendSubject(m, "bench.s");
    if (zoxqmcmTransport_Send(cm, m) != ZOXQM_OK) state.SkipWithError("send failed");
    zoxqmMsg_Destroy(m);
    if (++sent % 1000 == 0) {
      state.PauseTiming();
      writes += writeCalls() - mark;
      // The listener leaves and comes back: what it held goes quietly.
      (void)zoxqmcmTransport_RemoveListener(cm, "bench.l", "bench.s");
      (void)zoxqmcmTransport_AddListener(cm, "bench.l", "bench.s");
      mark = writeCalls();
      state.ResumeTiming();
    }
  }
  writes += writeCalls() - mark;
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["writes_per_msg"] =
      sent != 0 ? static_cast<double>(writes) / static_cast<double>(sent) : 0;
  zoxqmMsg_Destroy(base);
  zoxqmcmTransport_Destroy(cm);
  if (!ledger.empty()) unlink(ledger.c_str());
}

void BM_SendSyncLedger(benchmark::State& state) { sendLoop(state, benchFile("sync"), true); }
void BM_SendLedger(benchmark::State& state) { sendLoop(state, benchFile("plain"), false); }
void BM_SendNoLedger(benchmark::State& state) { sendLoop(state, "", false); }

// The floor: one write and one fdatasync a message, appending.
void BM_FsyncFloor(benchmark::State& state) {
  const std::string path = benchFile("floor");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    state.SkipWithError("no file");
    return;
  }
  // A record's worth: the message plus the store's header block share.
  const std::vector<char> bytes(static_cast<size_t>(state.range(0)) + 64, 'r');
  for (auto _ : state) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fdatasync(fd) != 0)
      state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  unlink(path.c_str());
}

constexpr int kStored = 100000;
constexpr int kListeners = 1000;

// A ledger of kStored messages held for kListeners listeners, made once.
const std::string& bigLedger() {
  static const std::string path = [] {
    static Library lib;
    const std::string p = benchFile("restore");
    unlink(p.c_str());
    zoxqmcmTransport cm = 0;
    if (zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "bench.big", ZOXQM_FALSE, p.c_str(),
                                ZOXQM_FALSE, nullptr) != ZOXQM_OK)
      return std::string();
    for (int i = 0; i < kListeners; ++i)
      (void)zoxqmcmTransport_AddListener(cm, ("bench.l" + std::to_string(i)).c_str(), "bench.s");
    zoxqmMsg base = payload(128);
    for (int i = 0; i < kStored; ++i) {
      zoxqmMsg m = nullptr;
      zoxqmMsg_CreateCopy(base, &m);
      zoxqmMsg_SetSendSubject(m, "bench.s");
      (void)zoxqmcmTransport_Send(cm, m);
      zoxqmMsg_Destroy(m);
    }
    zoxqmMsg_Destroy(base);
    zoxqmcmTransport_Destroy(cm);
    return p;
  }();
  return path;
}

void BM_Restore(benchmark::State& state) {
  const std::string& path = bigLedger();
  if (path.empty()) {
    state.SkipWithError("no ledger");
    return;
  }
  for (auto _ : state) {
    zoxqmcmTransport cm = 0;
    if (zoxqmcmTransport_Create(&cm, ZOXQM_PROCESS_TRANSPORT, "bench.big", ZOXQM_FALSE,
                                path.c_str(), ZOXQM_FALSE, nullptr) != ZOXQM_OK)
      state.SkipWithError("restore failed");
    state.PauseTiming();
    zoxqmcmTransport_Destroy(cm);
    state.ResumeTiming();
  }
}

void BM_OpenAndScan(benchmark::State& state) {
  const std::string& path = bigLedger();
  struct Walk {
    std::vector<zoxqm_u8> buf;
    zoxqm_u64 fields = 0;
  } w;
  for (auto _ : state) {
    _zoxqmDr dr = nullptr;
    if (_zoxqmDr_Open(&dr, path.c_str(), 0) != ZOXQM_OK) {
      state.SkipWithError("no store");
      break;
    }
    (void)_zoxqmDr_Scan(
        dr,
        [](_zoxqmDr d, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32, void* c) -> void* {
          auto* walk = static_cast<Walk*>(c);
          if (walk->buf.size() < size) walk->buf.resize(size);
          zoxqmMsg m = nullptr;
          zoxqm_u32 n = 0;
          if (_zoxqmDr_Get(d, id, walk->buf.data(), size) == ZOXQM_OK &&
              zoxqmMsg_CreateFromBytes(&m, walk->buf.data()) == ZOXQM_OK) {
            (void)zoxqmMsg_GetNumFields(m, &n);
            zoxqmMsg_Destroy(m);
          }
          walk->fields += n;
          return nullptr;
        },
        &w);
    (void)_zoxqmDr_Close(dr);
  }
  benchmark::DoNotOptimize(w.fields);
}

BENCHMARK(BM_FsyncFloor)->Arg(128)->Arg(1024)->UseRealTime();
BENCHMARK(BM_SendSyncLedger)->Arg(128)->Arg(1024)->UseRealTime();
BENCHMARK(BM_SendLedger)->Arg(128)->Arg(1024);
BENCHMARK(BM_SendNoLedger)->Arg(128)->Arg(1024);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAndScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
