// A depth-first walk of a directory tree that passes over whatever it cannot
// read and never follows symbolic links into directories.
#pragma once

#include <functional>
#include <string>

namespace tarnvik::langdetect {

struct WalkEntry {
  const std::string& path;  // root joined with the entry's relative path
  bool isDir;
};

// Calls visit for the root and every entry below it. For a directory, a false
// answer keeps the walk out of it.
void walkTree(const std::string& root, const std::function<bool(const WalkEntry&)>& visit);

}  // namespace tarnvik::langdetect
