// The diagnostic log's output captured in a temporary file for one scope.
#pragma once

#include <stdio.h>

#include <string>

#include "libqm/platform/derror.h"

struct LogCapture {
  FILE* file = tmpfile();
  LogCapture() { _zoxqm_SetDerrorOut(file); }
  ~LogCapture() {
    _zoxqm_SetDerrorOut(stderr);
    fclose(file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    fflush(file);
    rewind(file);
    std::string s;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) s.append(buf, n);
    return s;
  }
  // How often `needle` occurs in what was logged.
  size_t count(const std::string& needle) {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};
