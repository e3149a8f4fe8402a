/*
 * Walks a directory tree depth-first in sorted name order. walkTree lstat's the root, visits it,
 * and descends only when it is a real directory and the callback agreed. walkDir lists a
 * directory, sorts the names and visits each entry, recursing into directories the callback
 * accepts. Both share one path buffer that is extended and truncated back, so WalkEntry::path
 * changes after each callback returns. Symbolic links report DT_LNK or fail S_ISDIR under lstat,
 * so links to directories are never descended.
 */
#include "internal/langdetect/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace tarnvik::langdetect {
namespace {

void walkDir(std::string& path, const std::function<bool(const WalkEntry&)>& visit) {
  DIR* d = ::opendir(path.c_str());
  // A directory that cannot be opened yields no entries, though it was itself already visited.
  if (d == nullptr) return;
  // Names are gathered first so the descriptor is closed before descending:
  // deep trees would otherwise hold one open directory per level.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (e->d_type == DT_DIR) {
      isDir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      const std::string full = path + "/" + std::string(name);
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name), isDir);
  }
  ::closedir(d);
  // Sorting by byte value makes the order deterministic: "B" comes before "a".
  std::sort(entries.begin(), entries.end());
  const size_t base = path.size();
  for (const auto& [name, isDir] : entries) {
    path.resize(base);
    // The check avoids a doubled slash when the root is "/", giving "/etc" rather than "//etc".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    // The callback's answer matters only for directories; returning false for a file does not stop
    // the walk.
    if (visit(WalkEntry{path, isDir}) && isDir) walkDir(path, visit);
  }
  // The buffer is restored so the caller's next sibling is appended to its own directory.
  path.resize(base);
}

}  // namespace

void walkTree(const std::string& root, const std::function<bool(const WalkEntry&)>& visit) {
  struct stat st;
  // A root that does not exist yields no visit at all.
  if (::lstat(root.c_str(), &st) != 0) return;
  const bool isDir = S_ISDIR(st.st_mode);
  if (!visit(WalkEntry{root, isDir}) || !isDir) return;
  std::string path = root;
  walkDir(path, visit);
}

}  // namespace tarnvik::langdetect
