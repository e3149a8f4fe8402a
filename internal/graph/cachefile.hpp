// The cache file's text, shared by the cache and its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/graph/graph.hpp"

namespace tarnvik::graph {

// EncodeEntry without copying the graph into an entry first.
std::string encodeEntry(std::string_view hash, base::TimePoint timestamp, const Graph& g);

// The graph's invariants as far as the readers rely on them: every node
// under its own ID and indexed by its path, edges naming known nodes only,
// NextID above every ID.
Error checkGraph(const Graph& g);

}  // namespace tarnvik::graph
