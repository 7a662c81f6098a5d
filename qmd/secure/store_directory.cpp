/*
 * Confines a file name to the store's directory by resolving both with realpath and comparing
 * prefixes.
 */
#include "qmd/secure/store_directory.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qmd/process/options.h"

bool resolveInStoreDirectory(const std::string& given, std::string* resolved) {
  const char* store = gDaemonOptions.storePath;
  if (store == nullptr || *store == '\0' || given.empty() || given.find('\0') != std::string::npos)
    return false;
  std::string storeDir(store);
  const size_t slash = storeDir.rfind('/');
  // "/var/qm/store" gives "/var/qm/"; a bare "store" gives ".".
  storeDir = slash == std::string::npos ? std::string(".") : storeDir.substr(0, slash + 1);
  char dir[PATH_MAX];
  if (realpath(storeDir.c_str(), dir) == nullptr) return false;
  std::string inside(dir);
  // The closing slash keeps "/var/qm2/x" from matching "/var/qm".
  if (inside.back() != '/') inside += '/';
  const std::string candidate = given[0] == '/' ? given : inside + given;
  char file[PATH_MAX];
  if (realpath(candidate.c_str(), file) == nullptr) return false;
  // The second test matters when the directory is "/": the root itself matches the prefix but
  // names no file inside.
  if (strncmp(file, inside.c_str(), inside.size()) != 0 || file[inside.size()] == '\0')
    return false;
  *resolved = file;
  return true;
}
