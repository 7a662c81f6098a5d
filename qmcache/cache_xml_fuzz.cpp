// Fuzz target of the cache's configuration document: arbitrary bytes go
// through the daemons' hardened reader to the cache's blocks (security and
// parameters) in their dry run, which check a document but change no
// state, store, subject or fault-tolerance member. Whatever comes, the
// reader answers with a status and a NUL-terminated text that fits its
// buffer, and never reads a file or the network.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qmcache/cache_xml.h"
#include "qmd/xml/xml_config.h"
#include "zoxqm/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (zoxqm_Open() != ZOXQM_OK) return false;
    cacheRegisterXmlBlocks();
    return true;
  }();
  if (!ready) return 0;
  XmlConfigSession session;
  session.dryRun = true;
  char err[512];
  memset(err, 'x', sizeof err);
  const zoxqm_status s = xmlConfigApply(reinterpret_cast<const char*>(data), size,
                                        cacheApplyXmlConfig, &session, err, sizeof err);
  if (memchr(err, '\0', sizeof err) == nullptr) abort();
  if (s == ZOXQM_OK && session.administratorsChanged) abort();
  return 0;
}
