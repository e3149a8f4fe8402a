// The dependency graph of a large Go module: a fresh build and a cache hit
// against reading every file once with cat, on the same generated tree in
// the same run, with the parts of a hit (fingerprint walk, reading and
// decoding the entry) and PageRank measured on their own.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/files/files.hpp"
#include "internal/graph/builder.hpp"
#include "internal/graph/cache.hpp"
#include "internal/proc/proc.hpp"

namespace {

using namespace tarnvik;

// These are the 10,000 files that checkGraph expects as nodes.
constexpr int kPackages = 1000;
constexpr int kFilesPerPackage = 10;
constexpr int kFiles = kPackages * kFilesPerPackage;

std::string packageName(int p) {
  // %03d zero-pads to three digits, so 7 becomes "p007". Eight bytes hold "p999" and its
  // terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "p%03d", p);
  return buf;
}

// One Go source of about 900 bytes importing fmt, strings and one other
// package of the module: ten edges per file, 100,000 in all.
std::string goSource(int p, int f) {
  // The imported package is (7p + f + 1) % 1000, moved on to p + 1 when it would be p itself. For
  // example, p=0 and f=0 give p001. For p=833 and f=1, 5833 % 1000 = 833, so p834 is used instead.
  const int other = (p * 7 + f + 1) % kPackages == p ? (p + 1) % kPackages : (p * 7 + f + 1) % kPackages;
  std::string s = "// Package " + packageName(p) + " is generated for the graph benchmark.\npackage " + packageName(p) +
                  "\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n\n\t\"example.com/bench/" + packageName(other) + "\"\n)\n\n";
  for (int i = 0; i < 5; ++i) {
    s += "// F" + std::to_string(f) + "x" + std::to_string(i) + " joins its words and reports them.\n";
    s += "func F" + std::to_string(f) + "x" + std::to_string(i) + "(words []string) string {\n";
    s += "\tout := strings.Join(words, \" \")\n\tfmt.Println(out, " + packageName(other) + ".Name)\n";
    s += "\treturn out\n}\n\n";
  }
  s += "// Name names the package.\nconst Name = \"" + packageName(p) + "\"\n";
  return s;
}

// base is the temporary directory. home, the HOME given to the code under test, and root, the Go
// module, both sit inside it.
struct Bench {
  std::string base, home, root;
};

const Bench& bench() {
  static const Bench b = [] {
    char tmpl[] = "/tmp/tarnvik-graphbench-XXXXXX";
    Bench out;
    out.base = ::mkdtemp(tmpl);
    out.home = out.base + "/home";
    out.root = out.base + "/module";
    std::filesystem::create_directories(out.home);
    ::setenv("HOME", out.home.c_str(), 1);
    std::filesystem::create_directories(out.root);
    std::ofstream(out.root + "/go.mod") << "module example.com/bench\n\ngo 1.22\n";
    for (int p = 0; p < kPackages; ++p) {
      const std::string dir = out.root + "/" + packageName(p);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerPackage; ++f)
        std::ofstream(dir + "/file" + std::to_string(f) + ".go") << goSource(p, f);
    }
    return out;
  }();
  // Registered once the tree is made, so it runs before the tree's
  // description is destroyed.
  static const bool cleanup = [] {
    std::atexit([] { std::filesystem::remove_all(b.base); });
    return true;
  }();
  (void)cleanup;
  return b;
}

// Builds once so that a cache entry exists.
const graph::Graph& storedGraph() {
  // Built on the first call only. Later calls return the same graph without building again.
  static const graph::Graph g = graph::NewBuilder(bench().root).Build().graph;
  return g;
}

void checkGraph(benchmark::State& state, const graph::BuildResult& got) {
  // A build error skips the run. Otherwise the graph must have exactly 10,000 nodes and 100,000
  // edges.
  if (got.error) state.SkipWithError(got.error.message().c_str());
  else if (got.graph.Nodes.size() != kFiles || got.graph.EdgeCount() != 100000u)
    state.SkipWithError("unexpected graph size");
}

void BM_GraphCatEveryFile(benchmark::State& state) {
  proc::Command cmd;
  // This is the baseline: every file in the module is read once and the output is discarded.
  cmd.args = proc::ShellCommand("find . -type f -exec cat {} + > /dev/null");
  cmd.dir = bench().root;
  for (auto _ : state) {
    auto out = proc::Run(cmd);
    if (!out.ok()) state.SkipWithError(out.error.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_GraphCatEveryFile)->Unit(benchmark::kMillisecond);

void BM_GraphBuildFresh(benchmark::State& state) {
  const graph::Cache cache = graph::NewCache();
  for (auto _ : state) {
    // Clearing the cache while timing is paused means every timed Build starts without an entry.
    // The result of Clear is ignored.
    state.PauseTiming();
    (void)cache.Clear(bench().root);
    state.ResumeTiming();
    checkGraph(state, graph::NewBuilder(bench().root).Build());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_GraphBuildFresh)->Unit(benchmark::kMillisecond);

void BM_GraphBuildCached(benchmark::State& state) {
  storedGraph();
  (void)graph::NewBuilder(bench().root).Build();
  for (auto _ : state) checkGraph(state, graph::NewBuilder(bench().root).Build());
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_GraphBuildCached)->Unit(benchmark::kMillisecond);

void BM_GraphFingerprintWalk(benchmark::State& state) {
  const graph::Cache cache = graph::NewCache();
  for (auto _ : state) {
    // The fingerprint is recomputed over the whole module on each iteration.
    auto h = cache.computeHash(bench().root);
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_GraphFingerprintWalk)->Unit(benchmark::kMillisecond);

void BM_GraphReadEntry(benchmark::State& state) {
  storedGraph();
  (void)graph::NewBuilder(bench().root).Build();
  const graph::Cache cache = graph::NewCache();
  size_t size = 0;
  for (auto _ : state) {
    auto text = files::ReadFile(cache.cachePath(bench().root));
    if (!text) state.SkipWithError(text.error().message().c_str());
    else size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["entry_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GraphReadEntry)->Unit(benchmark::kMillisecond);

void BM_GraphDecodeEntry(benchmark::State& state) {
  storedGraph();
  (void)graph::NewBuilder(bench().root).Build();
  const graph::Cache cache = graph::NewCache();
  // The entry is read once, outside the loop, so only decoding is timed.
  const auto text = files::ReadFile(cache.cachePath(bench().root));
  if (!text) {
    state.SkipWithError(text.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto e = graph::DecodeEntry(*text);
    if (!e) state.SkipWithError(e.error().message().c_str());
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_GraphDecodeEntry)->Unit(benchmark::kMillisecond);

void BM_GraphPageRank(benchmark::State& state) {
  // A copy is made because PageRank is called on a non-const graph. The same copy is ranked again
  // on each iteration, with 0.85 and 20 iterations.
  graph::Graph g = storedGraph();
  for (auto _ : state) g.PageRank(0.85, 20);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_GraphPageRank)->Unit(benchmark::kMillisecond);

}  // namespace
