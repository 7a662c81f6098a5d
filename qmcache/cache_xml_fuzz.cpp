// Fuzz target of the cache's configuration document: arbitrary bytes go
// through the daemons' hardened reader to the cache's blocks (security and
// parameters) in their dry run, which check a document but change no
// state, store, subject or fault-tolerance member. Whatever comes, the
// reader answers with a status and a NUL-terminated text that fits its
// buffer, and never reads a file or the network.
#include <stdint.h>

#include "qmcache/cache_xml.h"
#include "qmd/xml/xml_config.h"
#include "xml_config_fuzz_kit.hpp"
#include "zoxqm/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (zoxqm_Open() != ZOXQM_OK) return false;
    cacheRegisterXmlBlocks();
    return true;
  }();
  if (!ready) return 0;
  xmlConfigFuzzOne(data, size, cacheApplyXmlConfig);
  return 0;
}
