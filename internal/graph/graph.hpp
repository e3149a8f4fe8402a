// The file dependency graph of a project: one node per source file, keyed by
// an ID with the root-relative path and a PageRank score, and the import
// edges kept in both directions. builder.hpp builds it (with the on-disk
// cache of cache.hpp); optimizer.hpp picks the files relevant to a question.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnvik::graph {

using NodeID = int64_t;

struct Node {
  NodeID ID = 0;
  std::string Path;  // relative to the project root
  std::string Type;  // always "file"
  double Score = 1;  // 1 when created; PageRank sets it
};

// Invariants: Paths and Nodes hold the same nodes; an edge from A to B is in
// A's out-list once and in B's in-list once; an edge may join a node to
// itself. IDs are given from 1 in the order nodes are created and never
// reused. A node without edges has no entry in OutEdges or InEdges.
struct Graph {
  std::unordered_map<NodeID, Node> Nodes;
  std::unordered_map<std::string, NodeID> Paths;
  std::unordered_map<NodeID, std::vector<NodeID>> OutEdges;  // the files a node imports
  std::unordered_map<NodeID, std::vector<NodeID>> InEdges;   // the files that import it
  NodeID NextID = 1;

  // The ID of the path; a path not yet known gets a new node of the type
  // with Score 1.
  NodeID AddNode(std::string_view path, std::string_view type);

  // The edge from one path to another, creating missing nodes (type
  // "file"); an edge already there is not added again.
  void AddEdge(std::string_view from, std::string_view to);
  // The edge between two nodes already there.
  void AddEdge(NodeID from, NodeID to);

  // Sets every node's Score: at most `iterations` rounds of PageRank with
  // the damping factor, stopping once the scores change by less than
  // 0.0001 in total. The scores sum to 1. Every caller passes (0.85, 20).
  void PageRank(double damping, int iterations);

  // The number of edges (the total length of the out-lists).
  size_t EdgeCount() const;
};

}  // namespace tarnvik::graph
