// Test support: project trees in a temporary directory, and the graph as
// sorted lists of nodes and edges.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/graph/graph.hpp"

namespace tarnvik::graph::testutil {

// A scratch directory holding the project root `name` (and whatever a test
// puts beside it); removed afterwards.
class TempTree {
 public:
  explicit TempTree(const std::string& name = "proj") {
    char tmpl[] = "/tmp/tarnvik-graph-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ + "/" + name;
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }

  // Writes a file under the root (a path may climb out with "../").
  void write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void write(const std::map<std::string, std::string>& files) const {
    for (const auto& [rel, text] : files) write(rel, text);
  }
  // Sets a file's modification time to whole Unix seconds.
  void touch(const std::string& rel, long seconds) const {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), times, 0);
  }

 private:
  std::string base_, root_;
};

inline std::vector<std::string> nodePaths(const Graph& g) {
  std::vector<std::string> out;
  for (const auto& [id, node] : g.Nodes) out.push_back(node.Path);
  std::sort(out.begin(), out.end());
  return out;
}

// "from -> to" for every edge, sorted.
inline std::vector<std::string> edgeList(const Graph& g) {
  std::vector<std::string> out;
  for (const auto& [from, list] : g.OutEdges)
    for (NodeID to : list) out.push_back(g.Nodes.at(from).Path + " -> " + g.Nodes.at(to).Path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnvik::graph::testutil
