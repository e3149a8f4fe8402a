// The exact and the fuzzy search of apply_patch on a block and a file of the
// size a generated source reaches, arranged so that nearly every window of
// the file agrees with the block for most of its length.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/tools/tools.hpp"

namespace {

using namespace tarnvik;

void BM_FuzzyPatch20kLineBlockIn100kLineFile(benchmark::State& state) {
  char tmpl[] = "/tmp/tarnvik-bench-patch-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::string file, search, replaced;
  for (int i = 0; i < 99999; ++i) file += "    value = 1\n";
  file += "    end\n";
  // Without the indentation, so only the fuzzy search finds it: the last
  // 20,000 lines.
  for (int i = 0; i < 19999; ++i) search += "value = 1\n";
  search += "end";
  const nlohmann::json args = {{"path", "gen.txt"}, {"search", search}, {"replace", "done"}};
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir + "/gen.txt") << file;
    state.ResumeTiming();
    tools::ToolResult r = tools::ApplyPatch("apply_patch", args, dir);
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    if (r.result != "Patch applied with fuzzy matching") state.SkipWithError(r.result.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FuzzyPatch20kLineBlockIn100kLineFile)->Unit(benchmark::kMillisecond);

// A 4 MB file of one repeated byte and a 40 KB block of the same byte that
// differs only in its last: every position of the file is a near-miss.
void BM_ExactPatch40kBlockIn4MBFile(benchmark::State& state) {
  char tmpl[] = "/tmp/tarnvik-bench-patch-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = std::string(4 << 20, 'a') + "b";
  const std::string search = std::string(40 << 10, 'a') + "b";
  const nlohmann::json args = {{"path", "gen.txt"}, {"search", search}, {"replace", "done"}};
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir + "/gen.txt") << file;
    state.ResumeTiming();
    tools::ToolResult r = tools::ApplyPatch("apply_patch", args, dir);
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    if (r.result != "Patch applied successfully") state.SkipWithError(r.result.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExactPatch40kBlockIn4MBFile)->Unit(benchmark::kMillisecond);

}  // namespace
