// The exception record shared by the stand-in's two libraries.
#pragma once

#include <stdint.h>

#include <string>

struct zoxExRec {
  int32_t code = 0;
  std::string summary;
};
