// The cache file's text, shared by the cache and its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/graph/cache.hpp"
#include "internal/graph/graph.hpp"
#include "internal/graph/workers.hpp"

namespace tarnvik::graph {

// EncodeEntry without copying the graph into an entry first.
std::string encodeEntry(std::string_view hash, base::TimePoint timestamp, const Graph& g);

// The graph's invariants as far as the readers rely on them: every node
// under its own ID and indexed by its path, edges naming known nodes only,
// NextID above every ID.
Error checkGraph(const Graph& g);

// The fingerprint's parts, for a walk that lists its files while it does
// other work (the build's): which files and directories it takes, and the
// digest of the files listed in walk order, taken after a walk that ended
// with `walked` exactly as Cache::computeHash takes it.
struct FingerprintFile {
  std::string path, rel;
};
bool fingerprinted(std::string_view name);
bool fingerprintEnters(std::string_view name);
Result<std::string> fingerprintOf(const std::vector<FingerprintFile>& listed, const Error& walked);

// Cache::Set with the fingerprint already taken.
Result<void> storeEntry(const Cache& cache, const std::string& root, std::string_view hash, const Graph& graph);
// storeEntry with the entry's text made now and written on a thread of the
// crew, or here when no thread can be started; a failure to write is
// ignored.
std::unique_ptr<Crew> storeEntryBehind(const Cache& cache, const std::string& root, std::string_view hash,
                                       const Graph& graph);

}  // namespace tarnvik::graph
