// The programs of the build as a test program names them: a path relative
// to the test program's own directory, made whole here at run time. The
// compile line then holds no absolute path, so a test's source compiled in
// one checkout is served from the compiler cache to any other clone.
// Force-included into the test programs that name a built program
// (zoxqm_built_program in cmake/ZoxqmTargets.cmake).
#pragma once

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace qmtest {

// The whole path of `relative` (to this program's directory); the text
// stays valid for the whole run.
inline const char* builtPath(const char* relative) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> g(mu);
  auto it = made.find(relative);
  if (it == made.end()) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::filesystem::path dir =
        n > 0 ? std::filesystem::path(std::string(exe, static_cast<size_t>(n))).parent_path()
              : std::filesystem::path(".");
    it = made.emplace(relative, (dir / relative).lexically_normal().string()).first;
  }
  return it->second.c_str();
}

}  // namespace qmtest
