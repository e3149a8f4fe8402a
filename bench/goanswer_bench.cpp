// The Go rewrite check on files of many small declarations and of many
// directives: the time of one check grows with the file, not with its square.
// A deprecated.go of 32,768 one-line wrappers checked against itself with one
// more appended, and 65,536 //go:noinline lines above one function.
//
// Goal: the check's own work (its time less that of its two parses,
// BM_ManyDeclarationsParsesOnly) flat per declaration across the sizes, and
// the directives case within 2x of 16 times its 4,096 case.

#include <string>

#include <benchmark/benchmark.h>

#include "internal/tools/goanswer.hpp"

namespace {

using namespace tarnvik;

std::string wrappers(int n) {
  std::string out = "package compat\n\n";
  for (int i = 0; i < n; ++i) out += "func F" + std::to_string(i) + "() int { return " + std::to_string(i) + " }\n";
  return out;
}

std::string directives(int n) {
  std::string out = "package p\n\n";
  for (int i = 0; i < n; ++i) out += "//go:noinline\n";
  return out + "func F() {}\n";
}

void BM_ManyDeclarations(benchmark::State& state) {
  const std::string before = wrappers(static_cast<int>(state.range(0)));
  const std::string after = before + "func Added() {}\n";
  for (auto _ : state) {
    auto kept = tools::checkKeepsDeclarations("deprecated.go", before, after);
    if (!kept) state.SkipWithError(kept.error().message().c_str());
  }
  state.counters["decls"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ManyDeclarations)->Arg(2048)->Arg(32768)->Unit(benchmark::kMillisecond);

// The two parses the check makes, alone: what of the check's time is the
// grammar's.
void BM_ManyDeclarationsParsesOnly(benchmark::State& state) {
  const std::string before = wrappers(static_cast<int>(state.range(0)));
  const std::string after = before + "func Added() {}\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tools::parseGoAnswer(before));
    benchmark::DoNotOptimize(tools::parseGoAnswer(after));
  }
}
BENCHMARK(BM_ManyDeclarationsParsesOnly)->Arg(2048)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_ManyDirectives(benchmark::State& state) {
  const std::string before = directives(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto kept = tools::checkKeepsDeclarations("p.go", before, before, {"F"});
    if (!kept) state.SkipWithError(kept.error().message().c_str());
  }
  state.counters["directives"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ManyDirectives)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
