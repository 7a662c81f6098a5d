// Captures the daemon log's lines for the life of the object, so a test can
// check which lines a call wrote.
#pragma once

#include <cstdio>
#include <string>

#include "libqm/platform/derror.h"

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), previous_(_zoxqm_GetDerrorOut()) {
    if (file_ != nullptr) _zoxqm_SetDerrorOut(file_);
  }
  ~LogCapture() {
    _zoxqm_SetDerrorOut(previous_);
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written since the capture began.
  std::string text() const {
    std::string out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::rewind(file_);
    out.resize(end > 0 ? static_cast<size_t>(end) : 0);
    if (!out.empty()) out.resize(std::fread(out.data(), 1, out.size(), file_));
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  // How often `needle` occurs in what was logged.
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  FILE* file_;
  FILE* previous_;
};
