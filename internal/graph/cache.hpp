// The graph cache: one built graph per project root in
// ~/.tarnvik/cache/graph_<md5 of the root text>.json, valid while the
// fingerprint of the tree's Go, Python, JavaScript and TypeScript files
// (their paths and whole-second modification times) is unchanged, and for
// at most 24 hours.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/graph/graph.hpp"

namespace tarnvik::graph {

// Get's answers for an entry that is there but no longer valid; test with
// err.Is(ErrCacheStale()).
const Error& ErrCacheStale();    // "cache stale": the fingerprint differs
const Error& ErrCacheExpired();  // "cache expired": stored more than 24 hours ago

// The content of a cache file: one compact JSON object and a newline, with
// the keys "hash", "timestamp" and "graph".
struct CacheEntry {
  std::string hash;           // the tree's fingerprint when stored
  base::TimePoint timestamp;  // when stored
  Graph graph;
};

// The entry's file text: {"hash":...,"timestamp":...,"graph":{"Nodes":...,
// "Paths":...,"OutEdges":...,"InEdges":...,"NextID":...}} and a newline;
// node IDs as decimal-text keys, map keys in ascending order.
std::string EncodeEntry(const CacheEntry& entry);
// Reads an entry. Text that is not such an entry, or whose graph breaks the
// graph's invariants (Paths and Nodes disagree, an edge names a missing
// node, NextID not above every ID), is an error. Never throws.
Result<CacheEntry> DecodeEntry(std::string_view text);

struct Cache {
  std::string cacheDir;
  // The clock that stamps stored entries and ages them.
  std::function<base::TimePoint()> now;

  // The stored graph of the root. Errors: the file's own (a missing file has
  // code kNotFound), a decoding error, the fingerprint's walk error,
  // ErrCacheStale, ErrCacheExpired (an entry exactly 24 hours old is still
  // valid).
  Result<Graph> Get(const std::string& root) const;
  // Stores the graph for the root with the tree's current fingerprint and
  // time, replacing the file whole; nothing is written when the fingerprint
  // fails.
  Result<void> Set(const std::string& root, const Graph& graph) const;
  // Removes the root's cache file; a missing file is not an error.
  Result<void> Clear(const std::string& root) const;

  // MD5 of the root text exactly as given ("/w/app" and "/w/app/" differ),
  // 32 lower-case hex digits.
  std::string cacheKey(const std::string& root) const;
  // cacheDir + "/graph_<key>.json".
  std::string cachePath(const std::string& root) const;
  // The tree's fingerprint: MD5 over each .go, .py, .js, .ts, .jsx and .tsx
  // file in lexical walk order, its root-relative path followed by its
  // modification time in whole Unix seconds. .git, vendor and node_modules
  // are not entered; other hidden directories are. An entry that cannot be
  // read ends the walk with its error.
  Result<std::string> computeHash(const std::string& root) const;
};

// The cache in ~/.tarnvik/cache, or .tarnvik/cache under the working
// directory when no home directory is known. Creates the directory and
// ignores a failure to do so.
Cache NewCache();

}  // namespace tarnvik::graph
