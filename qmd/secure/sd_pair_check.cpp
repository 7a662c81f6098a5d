/*
 * Checks a network/service pair in two stages, cheap text rules first and then the daemon's own
 * parser, so the parser never sees a pair that the text rules refuse.
 */
#include "qmd/secure/sd_pair_check.h"

#include "qmd/core/service_text.h"
#include "qmd/log/error_text.h"

const char* sdPairTextProblem(const std::string& network, const std::string& service) {
  if (network.find('/') != std::string::npos || service.find('/') != std::string::npos)
    return "'/' is not allowed as part of a network or service specification.";
  // The 2 stands for the '/' and the NUL, so both parts together may have 1024 bytes.
  if (network.size() + service.size() + 2 > kSdMaxPairText)
    return "Your network/service pair is too long.";
  return nullptr;
}

zoxqm_status sdCheckPair(const std::string& network, const std::string& service, char* err,
                         size_t size) {
  if (const char* problem = sdPairTextProblem(network, service)) {
    formatErrorText(err, size, "%s", problem);
    return ZOXQM_INVALID_ARG;
  }
  NetworkSpec spec{};
  const zoxqm_status s = parseNetworkSpec(service.c_str(), network.c_str(), &spec);
  if (s != ZOXQM_OK)
    formatErrorText(err, size, "The network/service pair is invalid. Check log for details.");
  return s;
}
