// The one walk of a directory tree: every listing and tree walk in the
// program goes through it. It yields regular files only (and, where the
// caller follows links, links to regular files), so no reader is ever handed
// a FIFO, a device or a socket whose plain open would block or never end.
// Names come in lexical order per directory, a directory's entries right
// after the directory itself; directory types come from the listing, so only
// the entries that need it cost a status call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnvik::files {

struct WalkEntry {
  const std::string& path;  // the root joined with rel (the root itself for depth 0)
  const std::string& rel;   // relative to the root, "/"-separated; "" for the root
  std::string_view name;    // the last component; for the root, the last component of its text ("" for "/", ".", "..")
  int depth;                // 0 for the root, 1 for its entries, and so on
  // Of a file whose status was asked for (WalkOptions::wantStat) or needed
  // (a followed link's target, an entry of unknown type); zero otherwise.
  int64_t mtime;  // whole Unix seconds
  int64_t size;
};

enum class Links {
  kSkip,    // symbolic links are passed over
  kFiles,   // a link to a regular file is yielded as a file; a link to a directory is not entered
  kFollow,  // links to directories are entered too, each directory at most once on the way down
};

struct WalkOptions {
  Links links = Links::kSkip;
  // 0: no limit; 1: only the root's own entries (subdirectories are still
  // offered to enter, which may note them, but never walked), and so on.
  int maxDepth = 0;
  // When set, the first directory or entry that cannot be read ends the walk
  // with its error; otherwise it is passed over.
  bool failFast = false;
  // Which files (by name) need their size and modification time; null for none.
  std::function<bool(std::string_view name)> wantStat = nullptr;
};

struct WalkVisitor {
  // Whether to walk into a directory; asked for the root as well (depth 0).
  // Null walks into every one.
  std::function<bool(const WalkEntry&)> enter = nullptr;
  // Each regular file; returning false ends the walk.
  std::function<bool(const WalkEntry&)> file = nullptr;
};

// Walks the tree under root (followed when it is itself a link). A root that
// cannot be read or is not a directory is an error ("open <root>: ...").
Error Walk(const std::string& root, const WalkVisitor& visit, const WalkOptions& options = {});

}  // namespace tarnvik::files
