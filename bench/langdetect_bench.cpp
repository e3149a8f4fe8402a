// The language breakdown of a large tree against reading every file of it
// once with cat, on the same generated tree in the same run.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/langdetect/detector.hpp"
#include "internal/proc/proc.hpp"

namespace {

using namespace tarnvik;

// Also the item count reported per iteration.
constexpr int kProjectFiles = 20000;

// 20,000 files in 400 directories across languages, 200 bytes to 8 KiB each.
const std::string& benchTree() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/tarnvik-langbench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    static const char* kNames[] = {"main.go", "app.py", "index.ts",  "view.js",   "lib.rb",
                                   "mod.ex",  "run.sh", "README.md", "conf.yaml", "Makefile"};
    for (int i = 0; i < kProjectFiles; ++i) {
      // Files go into pkg(i/50)/d(i%5). The name is "i_" plus one of ten names, except where i %
      // 10 == 9, which gives "Makefile<i>.mk". Sizes are 200 + (i * 7919) % 8000, from 200 to 8199
      // bytes. For example, i=1 becomes pkg0/d1/1_app.py with 8119 bytes.
      const std::string sub = dir + "/pkg" + std::to_string(i / 50) + "/d" + std::to_string(i % 5);
      std::filesystem::create_directories(sub);
      const std::string name = std::to_string(i) + "_" + kNames[i % 10];
      std::ofstream(sub + "/" + (i % 10 == 9 ? std::string("Makefile") + std::to_string(i) + ".mk" : name))
          << std::string(200 + (i * 7919) % 8000, 'x');
    }
    return dir;
  }();
  // Registered after root is made, so root is still alive when the exit handler runs.
  static const bool cleanup = [] {
    std::atexit([] { std::filesystem::remove_all(root); });
    return true;
  }();
  (void)cleanup;
  return root;
}

void BM_CatEveryFile(benchmark::State& state) {
  const std::string& root = benchTree();
  proc::Command cmd;
  cmd.args = proc::ShellCommand("find . -type f -exec cat {} + > /dev/null");
  cmd.dir = root;
  for (auto _ : state) {
    auto out = proc::Run(cmd);
    if (!out.ok()) state.SkipWithError(out.error.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kProjectFiles);
}
BENCHMARK(BM_CatEveryFile)->Unit(benchmark::kMillisecond);

void BM_LanguageBreakdown(benchmark::State& state) {
  // The detector is built once, so only Detect is timed.
  const langdetect::Detector d = langdetect::NewDetector(benchTree());
  for (auto _ : state) {
    auto b = d.Detect();
    if (!b) state.SkipWithError(b.error().message().c_str());
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations() * kProjectFiles);
}
BENCHMARK(BM_LanguageBreakdown)->Unit(benchmark::kMillisecond);

}  // namespace
