// The configuration document: the reader's pipeline (escaping, push parse
// in 1024-byte chunks, validation against the compiled-in type) on
// generated documents of 100 KiB and 1 MiB, beside xmllint --nonet --noout
// --dtdvalid on the same documents in the same run (its start-up, timed on
// an empty document, is reported so it can be subtracted); and the writer
// with its display form for 17 administrators, 4 certificates and 1,000
// subject permissions. The library's set-up runs once, outside the timed
// loops.
#include <benchmark/benchmark.h>
#include <libxml/xmlmemory.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "qmd/admin/admin_users.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/sd_memory_records.hpp"
#include "qmd/secure/sd_store.h"
#include "qmd/xml/xml_config.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_pages.h"
#include "zoxqm/library.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

zoxqm_status acceptAll(xmlDocPtr, xmlNodePtr, XmlConfigSession*, char*, size_t) { return ZOXQM_OK; }

// A valid document of about `bytes`: subject permissions and users.
std::string generated(size_t bytes) {
  std::string doc =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza SYSTEM \"http://localhost/velmoranza.dtd\">\n"
      "<velmoranza url=\"http://localhost:7580/\">\n  <configuration>\n"
      "    <security-parameters>\n      <administrator username=\"ops\" password=\"\"/>\n"
      "    </security-parameters>\n    <qmrd-parameters/>\n    <secure-daemon-parameters>\n";
  for (int i = 0; doc.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    doc += "      <subject-authorization subject=\"team" + n +
           ".orders.>\" publish=\"yes\" subscribe=\"no\"/>\n";
    if (i % 10 == 0) doc += "      <user username=\"user" + n + "\"/>\n";
  }
  doc += "    </secure-daemon-parameters>\n  </configuration>\n</velmoranza>\n";
  return doc;
}

const std::string& document(size_t bytes) {
  static std::string small = generated(100 * 1024), large = generated(1024 * 1024);
  return bytes <= 100 * 1024 ? small : large;
}

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)zoxqm_Open();
    xmlConfigLibraryInit();
  });
}

void BM_Reader(benchmark::State& state) {
  setUp();
  const std::string& doc = document(static_cast<size_t>(state.range(0)));
  char err[512];
  for (auto _ : state) {
    XmlConfigSession session;
    const zoxqm_status s =
        xmlConfigApply(doc.data(), doc.size(), acceptAll, &session, err, sizeof err);
    if (s != ZOXQM_OK) state.SkipWithError(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Reader)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

// xmllint over the same document, as a program: start-up included.
void BM_Xmllint(benchmark::State& state) {
  const std::string file = "/tmp/xml_config_bench_" + std::to_string(getpid()) + ".xml";
  {
    std::ofstream out(file);
    if (state.range(0) > 0)
      out << document(static_cast<size_t>(state.range(0)));
    else
      out << "<?xml version=\"1.0\"?>\n<velmoranza/>\n";
  }
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
      execlp("xmllint", "xmllint", "--nonet", "--noout", "--dtdvalid", XML_CONFIG_DTD, file.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("xmllint failed");
  }
  unlink(file.c_str());
}
// 0: the empty document, xmllint's start-up alone.
BENCHMARK(BM_Xmllint)
    ->Arg(0)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The writer over 17 administrators, four holder certificates (the
// self-signed one and three made by openssl) and 1,000 subjects.
void BM_Writer(benchmark::State& state) {
  setUp();
  static SdMemoryRecords records;
  static _zoxqmDr store = nullptr;
  static std::mutex storeLock;
  static bool ready = [] {
    char dir[] = "/tmp/xml_config_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string d = dir;
    if (_zoxqmDr_Open(&store, (d + "/store").c_str(), ZOXQM_DR_CREATE) != ZOXQM_OK) return false;
    if (certHolderInit(store, &storeLock, "127.0.0.1:7581") != ZOXQM_OK) return false;
    for (zoxqm_u32 slot = 1; slot < kCertSlots; ++slot) {
      const std::string name = d + "/c" + std::to_string(slot);
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                              ".key -out " + name + ".pem -subj /CN=c -days 2 2>/dev/null";
      if (system(cmd.c_str()) != 0) return false;
      const std::string text = readFile(name + ".pem") + readFile(name + ".key");
      if (certHolderSetFromText(slot, text.c_str(), "", nullptr, 0) != ZOXQM_OK) return false;
    }
    for (int i = 0; i < 17; ++i) {
      const std::string name = "admin" + std::to_string(i);
      if (addAdminUser(name.c_str(), "dG9rZW4=", nullptr, 0) != ZOXQM_OK) return false;
    }
    if (sdStoreOpenOn(records) != ZOXQM_OK) return false;
    for (int i = 0; i < 1000; ++i) {
      const std::string s = "team" + std::to_string(i) + ".>";
      if (sdAddSubject(i % 2 == 0 ? kSdPublishable : kSdSubscribable, s.c_str(), 0, nullptr, 0) !=
          ZOXQM_OK)
        return false;
    }
    xmlConfigStart(true);
    return true;
  }();
  if (!ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  char err[512];
  size_t length = 0;
  for (auto _ : state) {
    XmlConfigSession session;
    session.administrator = "admin0";
    char* text = nullptr;
    int n = 0;
    if (xmlConfigBuild(&text, &n, "http://localhost:7580/", &session, err, sizeof err) !=
        ZOXQM_OK) {
      state.SkipWithError(err);
      break;
    }
    length = static_cast<size_t>(n);
    xmlFree(text);
  }
  state.counters["document_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
