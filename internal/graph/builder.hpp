// Builds the dependency graph of a project from the imports of its Go,
// Python, JavaScript/TypeScript, Ruby and Rust files, reusing a valid entry
// of the graph cache instead of a new walk.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/graph/cache.hpp"
#include "internal/graph/graph.hpp"
#include "internal/graph/workers.hpp"

namespace tarnvik::graph {

// A source file the build passed over for a reason worth telling the user.
struct SkippedFile {
  std::string path;    // relative to the root
  std::string reason;  // "its package clause and imports do not end within the first 1 MiB"
};

// The outcome of Build: after a failed walk the partly filled graph comes
// back with the error. skipped lists the files left out of a fresh walk
// (none when the graph came from the cache).
struct BuildResult {
  // The cache entry's writing, when the builder stores it behind
  // (Builder::storeBehind): waited for when the result goes, after its
  // graph.
  std::unique_ptr<Crew> storing;
  Graph graph;
  Error error;
  std::vector<SkippedFile> skipped;
};

// A Go module of the tree: declared by a go.mod, it holds the packages of
// its directory and those below.
struct GoModule {
  std::string path;  // as declared; empty when the go.mod declares none
  std::string dir;   // relative to the root, "" for the root itself
};

struct Builder {
  Graph graph;
  std::string root;  // the project root as passed in
  Cache cache;
  std::string moduleName;  // the module path of go.mod, empty without one
  // The root's module first, then those of the go.mod files the walk met
  // below it. An import resolves against the module whose path is its
  // longest prefix.
  std::vector<GoModule> modules;
  std::vector<SkippedFile> skipped;
  // Whether a fresh graph's cache entry is written on a thread of its own
  // while the caller goes on with the result (its text is made before Build
  // returns, so the graph may change): for a caller that does not read the
  // cache again before the result goes.
  bool storeBehind = false;

  // The graph of the tree under root. A valid cache entry is returned at
  // once. Otherwise the tree is walked in lexical order, not entering
  // directories (the root included) named vendor or node_modules or whose
  // name begins with "."; files go by case-sensitive extension to the
  // readers (.go; .py; .js, .ts, .jsx, .tsx; .rb; .rs). Unreadable or
  // unparsable files are passed over; a Go file whose head does not end
  // within kGoHeadLimit is passed over and listed in skipped; an unreadable directory or a missing
  // root ends the walk with its error. After a clean walk the graph is
  // stored in the cache (a failure to store is ignored). Imports that
  // resolve outside the root are not taken. A go.mod in a directory the
  // walk enters declares a module of its own; the files are read while the
  // walk goes on, on a bounded pool of threads, and the graph is filled in
  // the walk's order once it is done, so it is the same however many
  // threads read. Build
  // hands its graph over: a Builder builds once.
  BuildResult Build();
};

// A builder for the project root (an absolute path) with an empty graph and
// the per-user graph cache.
Builder NewBuilder(std::string root);

}  // namespace tarnvik::graph
