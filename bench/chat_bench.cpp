// The chat turn's graph-context step on a large project: PageRank over a
// 10,000-node graph, the optimizer, and reading and cutting the five files
// it names (50 KB each). The graph build is measured by the graph
// benchmark. Goal: under 20 ms per turn.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/graph/graph.hpp"
#include "internal/modes/chat.hpp"

namespace {

using namespace tarnvik;

constexpr int kNodes = 10000;
constexpr int kNamedFiles = 5;

struct Project {
  std::string root;
  graph::Graph graph;
  ~Project() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Packages of ten files each, every file importing the next package; five
// files carry the word of the question and exist on disk with 50 KB of code.
const Project& project() {
  static Project out;
  if (out.root.empty()) {
    char tmpl[] = "/tmp/tarnvik-chat-bench-XXXXXX";
    out.root = ::mkdtemp(tmpl);
    std::string line = "\tx := compute(a, b, c) // keeps the line at a usual width of code\n";
    std::string content = "package billing\n\n";
    while (content.size() < 50 * 1024) content += line;
    for (int i = 0; i < kNodes; ++i) {
      const int pkg = i / 10;
      const std::string name = i < kNamedFiles ? "billing" + std::to_string(i) + "/invoice.go"
                                               : "pkg" + std::to_string(pkg) + "/f" + std::to_string(i) + ".go";
      out.graph.AddNode(name, "file");
      if (i < kNamedFiles) {
        std::filesystem::create_directories(out.root + "/billing" + std::to_string(i));
        std::ofstream(out.root + "/" + name) << content;
      }
    }
    for (int i = 0; i < kNodes; ++i) {
      const graph::NodeID from = i + 1;
      const graph::NodeID to = (i + 10) % kNodes + 1;
      out.graph.AddEdge(out.graph.Nodes.at(from).Path, out.graph.Nodes.at(to).Path);
    }
  }
  return out;
}

void BM_ChatGraphContext(benchmark::State& state) {
  const Project& p = project();
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    graph::Graph copy = p.graph;
    state.ResumeTiming();
    std::string context = modes::graphContext(std::move(copy), p.root, "why is the invoice total wrong", kNamedFiles);
    bytes = context.size();
    benchmark::DoNotOptimize(context);
  }
  state.counters["context_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChatGraphContext)->Unit(benchmark::kMillisecond);

}  // namespace
