#include "internal/graph/graph.hpp"

#include <algorithm>
#include <cmath>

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
  std::vector<NodeID> ids;
  ids.reserve(n);
  for (const auto& [id, node] : Nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::unordered_map<NodeID, size_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(ids[i], i);

  std::vector<double> outDegree(n, 0);
  std::vector<std::vector<size_t>> sources(n);
  for (size_t i = 0; i < n; ++i) {
    if (auto out = OutEdges.find(ids[i]); out != OutEdges.end()) outDegree[i] = static_cast<double>(out->second.size());
    if (auto in = InEdges.find(ids[i]); in != InEdges.end()) {
      sources[i].reserve(in->second.size());
      for (NodeID u : in->second)
        if (auto it = index.find(u); it != index.end()) sources[i].push_back(it->second);
    }
  }

  const double count = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / count), next(n);
  for (int round = 0; round < iterations; ++round) {
    double sum = 0;
    for (size_t v = 0; v < n; ++v) {
      double s = (1 - damping) / count;
      for (size_t u : sources[v])
        if (outDegree[u] > 0) s += damping * score[u] / outDegree[u];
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
  for (size_t i = 0; i < n; ++i) Nodes[ids[i]].Score = score[i];
}

}  // namespace tarnvik::graph
