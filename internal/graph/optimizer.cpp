/*
 * Ranks files of the graph for a free-text query. Each lowercased query word found in a lowercased
 * path is a hit: the file gains 2 per hit, and each file it imports or is imported by gains 0.5
 * per hit. The totals are scaled by PageRank score, sorted, and cut to the limit.
 */
#include "internal/graph/optimizer.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal/base/strings.hpp"

namespace tarnvik::graph {
namespace {

// One candidate file while ranking.
struct Result {
  std::string Path;
  double Score;
};

}  // namespace

Optimizer NewOptimizer(Graph graph) { return Optimizer{std::move(graph)}; }

std::vector<std::string> Optimizer::OptimizeContext(std::string_view query, int limit) const {
  if (limit <= 0) return {};
  const std::vector<std::string> terms = base::Fields(base::ToLower(query));
  if (terms.empty()) return {};

  std::unordered_map<NodeID, double> raw;
  auto bonus = [&](const std::unordered_map<NodeID, std::vector<NodeID>>& edges, NodeID id, double amount) {
    auto it = edges.find(id);
    if (it == edges.end()) return;
    for (NodeID other : it->second) raw[other] += amount;
  };
  for (const auto& [id, node] : graph.Nodes) {
    const std::string path = base::ToLower(node.Path);
    int hits = 0;
    for (const std::string& term : terms)
      if (path.find(term) != std::string::npos) ++hits;
    if (hits == 0) continue;
    raw[id] += 2.0 * hits;
    bonus(graph.OutEdges, id, 0.5 * hits);
    bonus(graph.InEdges, id, 0.5 * hits);
  }

  std::vector<Result> ranked;
  ranked.reserve(raw.size());
  for (const auto& [id, score] : raw) {
    auto node = graph.Nodes.find(id);
    if (node == graph.Nodes.end()) continue;
    // A file with raw 2 and Score 0.25 ranks at 2 × 3.5 = 7, so a score near zero leaves the raw
    // value almost unchanged.
    ranked.push_back(Result{node->second.Path, score * (1 + 10 * node->second.Score)});
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const Result& a, const Result& b) { return a.Score != b.Score ? a.Score > b.Score : a.Path < b.Path; });
  std::vector<std::string> paths;
  for (size_t i = 0; i < ranked.size() && i < static_cast<size_t>(limit); ++i)
    paths.push_back(std::move(ranked[i].Path));
  return paths;
}

}  // namespace tarnvik::graph
