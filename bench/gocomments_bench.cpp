// Go sources with one long run of comment lines ("// c", 10,000 to 100,000
// lines in a row, as a generated licence block or a commented-out file may
// hold): the graph's head reader and the syntax wrapper's parse with its
// list of the top-level nodes, each against the run's length.
//
// Goal: linear growth. The reported complexity is fitted over the lengths
// (BigO ~ N, RMS small), and the time per line (ns_per_line) stays flat from
// 10,000 to 100,000 lines; a runtime or a walk that is quadratic in the run
// shows as a ns_per_line that grows tenfold over the range.
//
//   build/bench/tarnvik_bench --benchmark_filter=GoCommentRun

#include <string>

#include <benchmark/benchmark.h>

#include "internal/gosyntax/gosyntax.hpp"
#include "internal/graph/goimports.hpp"

namespace {

using namespace tarnvik;

std::string commentRun(int64_t lines) {
  std::string text = "package main\n";
  text.reserve(text.size() + static_cast<size_t>(lines) * 5 + 64);
  for (int64_t i = 0; i < lines; ++i) text += "// c\n";
  return text;
}

// The run's length for the fitted complexity, and the time per line: the
// inverted rate of lines / 1e9 per iteration is nanoseconds per line.
void perLine(benchmark::State& state) {
  state.SetComplexityN(state.range(0));
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.range(0)) / 1e9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The head of the graph build: the package clause, the comments, an import.
void BM_GoCommentRunHeadImports(benchmark::State& state) {
  const std::string head = commentRun(state.range(0)) + "import \"fmt\"\n";
  graph::GoImportReader reader;
  for (auto _ : state) {
    auto imports = reader.imports(head);
    if (!imports || imports->size() != 1) state.SkipWithError("the head did not parse");
    benchmark::DoNotOptimize(imports);
  }
  perLine(state);
}
BENCHMARK(BM_GoCommentRunHeadImports)
    ->DenseRange(10000, 100000, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The whole file through the syntax wrapper, as the generators read it.
void BM_GoCommentRunParse(benchmark::State& state) {
  const std::string source = commentRun(state.range(0)) + "func main() {}\n";
  for (auto _ : state) {
    auto tree = gosyntax::Parse(source);
    if (!tree || tree->Root().NamedChildren().size() != 2) state.SkipWithError("the file did not parse");
    benchmark::DoNotOptimize(tree);
  }
  perLine(state);
}
BENCHMARK(BM_GoCommentRunParse)
    ->DenseRange(10000, 100000, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
