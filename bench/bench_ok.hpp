// A benchmark whose calls fail measures a failure path: the first status
// that is not ZOXQM_OK ends the run with the call's name as its error.
#pragma once

#include <benchmark/benchmark.h>

#include "zoxqm/status.h"

namespace zoxqm::bench {

inline bool Ok(benchmark::State& state, zoxqm_status s, const char* call) {
  if (s == ZOXQM_OK) return true;
  state.SkipWithError(call);
  return false;
}

}  // namespace zoxqm::bench
