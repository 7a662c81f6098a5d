// Fuzz target of the configuration document's reader: arbitrary bytes go
// through the escaping, the hardened push parse and the validation, then
// to the daemon's blocks in their dry run, which collect and check a
// document but call no store, holder or router operation. Whatever comes,
// the reader answers with a status and a NUL-terminated text that fits its
// buffer, and never reads a file or the network (the refusing loader).
#include <stdint.h>

#include "qmd/xml/xml_config.h"
#include "qmd/xml/xml_document.h"
#include "qmd/xml/xml_pages.h"
#include "xml_config_fuzz_kit.hpp"
#include "zoxqm/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (zoxqm_Open() != ZOXQM_OK) return false;
    xmlConfigStart(true);
    return true;
  }();
  if (!ready) return 0;
  xmlConfigFuzzOne(data, size, xmlConfigHandleElement);
  return 0;
}
