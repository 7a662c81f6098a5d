// The check every fuzz target of a configuration document makes: the bytes
// go to the hardened reader with `handler` in its dry run, and the answer
// must be a NUL-terminated text within its buffer, with no administrator
// reported changed by a dry run that succeeded.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qmd/xml/xml_config.h"

inline void xmlConfigFuzzOne(const uint8_t* data, size_t size, XmlConfigHandler handler) {
  XmlConfigSession session;
  session.dryRun = true;
  char err[512];
  memset(err, 'x', sizeof err);
  const zoxqm_status s =
      xmlConfigApply(reinterpret_cast<const char*>(data), size, handler, &session, err, sizeof err);
  if (memchr(err, '\0', sizeof err) == nullptr) abort();
  if (s == ZOXQM_OK && session.administratorsChanged) abort();
}
