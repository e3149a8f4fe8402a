// Picks the files of a dependency graph most relevant to a question: path
// matches of the question's words, the graph neighbourhood of those files
// and the files' PageRank scores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/graph/graph.hpp"

namespace tarnvik::graph {

struct Optimizer {
  Graph graph;

  // At most `limit` root-relative paths, best first (none when limit is 0 or
  // less). A node whose lower-cased path contains h of the query's words
  // (lower-cased, split at white space; a repeated word counts again) scores
  // 2h, and each node it imports or is imported by 0.5h more; the sum is
  // multiplied by 1 + 10 × the node's Score. Equal scores rank by path.
  std::vector<std::string> OptimizeContext(std::string_view query, int limit) const;
};

// An optimizer over the graph (run PageRank on it first).
Optimizer NewOptimizer(Graph graph);

}  // namespace tarnvik::graph
