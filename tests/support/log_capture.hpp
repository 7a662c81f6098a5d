// Captures the daemon log's lines for the life of the object, so a test can
// check which lines a call wrote.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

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

  // Everything written since the capture began. Read through the
  // descriptor at absolute offsets: the daemon's threads keep writing
  // through the stream meanwhile, and moving its position (rewind, seek)
  // would make their next lines overwrite earlier ones.
  std::string text() const {
    std::string out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    const int fd = fileno(file_);
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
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
