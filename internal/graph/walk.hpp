// The tree walk under the builder and the cache fingerprint: lexical order of
// names, symbolic links never followed (a link counts as a file), directory
// types taken from the directory listing so that only the files that need
// it cost a status call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::graph {

struct WalkFile {
  const std::string& rel;  // relative to the root, "/"-separated
  std::string_view name;
  int64_t mtime;  // whole Unix seconds of the entry itself; 0 unless wantMtime asked
};

struct WalkVisitor {
  // Whether to enter a directory, by its own name; asked for the root as
  // well, with the last component of the root text ("" for "/", "." and "..").
  std::function<bool(std::string_view name)> enter;
  // Whether a file's modification time is needed; null for none.
  std::function<bool(std::string_view name)> wantMtime;
  std::function<void(const WalkFile&)> file;
};

// Walks the tree under root (followed when it is itself a link). The first
// entry that cannot be read ends the walk with its error; a root that is not
// a directory is an error.
Error walkTree(const std::string& root, const WalkVisitor& visit);

}  // namespace tarnvik::graph
