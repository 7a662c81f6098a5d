// Where a file named by an administrator may be: inside the directory of
// the daemon's store file. Without this rule, anyone holding the
// administration could make the daemon read, keep and show whatever file
// it can open.
#pragma once

#include <string>

// True, with the resolved path, when `given` (absolute, or relative to the
// store's directory) names an existing file inside that directory once
// every link is resolved. False without a store, for an empty name or one
// holding a NUL.
bool resolveInStoreDirectory(const std::string& given, std::string* resolved);
