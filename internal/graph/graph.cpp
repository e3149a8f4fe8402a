#include "internal/graph/graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tarnvik::graph {

NodeID Graph::AddNode(std::string_view path, std::string_view type) {
  std::string key(path);
  if (auto it = Paths.find(key); it != Paths.end()) return it->second;
  const NodeID id = NextID++;
  Nodes.emplace(id, Node{id, key, std::string(type), 1});
  Paths.emplace(std::move(key), id);
  return id;
}

void Graph::AddEdge(std::string_view from, std::string_view to) {
  const NodeID a = AddNode(from, "file");
  const NodeID b = AddNode(to, "file");
  AddEdge(a, b);
}

void Graph::AddEdge(NodeID a, NodeID b) {
  std::vector<NodeID>& out = OutEdges[a];
  if (std::find(out.begin(), out.end(), b) != out.end()) return;
  out.push_back(b);
  InEdges[b].push_back(a);
}

size_t Graph::EdgeCount() const {
  size_t n = 0;
  for (const auto& [id, list] : OutEdges) n += list.size();
  return n;
}

void Graph::PageRank(double damping, int iterations) {
  const size_t n = Nodes.size();
  if (n == 0) return;
  // Dense indices in ID order: the rounds read arrays instead of maps, and
  // the sums run in the same order on every run.
  std::vector<std::pair<NodeID, Node*>> nodes;
  nodes.reserve(n);
  for (auto& [id, node] : Nodes) nodes.emplace_back(id, &node);
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A graph never drops a node, so its IDs mostly run from 1 to n without a
  // gap: then an ID's index is its distance from the first, and no map is
  // needed to find it.
  const auto first = static_cast<uint64_t>(nodes.front().first);
  const bool gapless = static_cast<uint64_t>(nodes.back().first) - first == n - 1;
  std::unordered_map<NodeID, size_t> index;
  if (!gapless) {
    index.reserve(n);
    for (size_t i = 0; i < n; ++i) index.emplace(nodes[i].first, i);
  }
  auto indexOf = [&](NodeID id) -> std::optional<size_t> {
    if (gapless) {
      const uint64_t at = static_cast<uint64_t>(id) - first;
      return at < n ? std::optional<size_t>(at) : std::nullopt;
    }
    auto it = index.find(id);
    return it != index.end() ? std::optional<size_t>(it->second) : std::nullopt;
  };

  // The sources of node v are sources[start[v]] up to sources[start[v + 1]],
  // all in one array.
  std::vector<double> outDegree(n, 0);
  std::vector<size_t> sources, start(n + 1);
  size_t inEdges = 0;
  for (const auto& [id, list] : InEdges) inEdges += list.size();
  sources.reserve(inEdges);
  for (size_t i = 0; i < n; ++i) {
    const NodeID id = nodes[i].first;
    start[i] = sources.size();
    if (auto out = OutEdges.find(id); out != OutEdges.end()) outDegree[i] = static_cast<double>(out->second.size());
    if (auto in = InEdges.find(id); in != InEdges.end())
      for (NodeID u : in->second)
        if (auto at = indexOf(u)) sources.push_back(*at);
  }
  start[n] = sources.size();

  const double count = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / count), next(n);
  // What each node hands each of its targets in a round, worked out once a
  // round instead of once an edge (a node without out-edges is no source).
  std::vector<double> share(n);
  for (int round = 0; round < iterations; ++round) {
    for (size_t u = 0; u < n; ++u)
      if (outDegree[u] > 0) share[u] = damping * score[u] / outDegree[u];
    double sum = 0;
    for (size_t v = 0; v < n; ++v) {
      double s = (1 - damping) / count;
      for (size_t k = start[v]; k < start[v + 1]; ++k) s += share[sources[k]];
      next[v] = s;
      sum += s;
    }
    if (sum > 0)
      for (double& s : next) s /= sum;
    double change = 0;
    for (size_t v = 0; v < n; ++v) change += std::fabs(score[v] - next[v]);
    score.swap(next);
    if (change < 0.0001) break;
  }
  for (size_t i = 0; i < n; ++i) nodes[i].second->Score = score[i];
}

}  // namespace tarnvik::graph
