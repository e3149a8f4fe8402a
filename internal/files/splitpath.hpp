// The names of a slash-separated path, for the code that walks one name at a
// time (the project root handle, the finder's globs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvik::files {

// The non-empty names of path between its slashes: "a//b/" gives {"a", "b"},
// "/" and "" give none.
inline std::vector<std::string> PathParts(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace tarnvik::files
