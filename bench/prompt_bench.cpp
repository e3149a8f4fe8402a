// System-prompt builds over a memories.jsonl of the size a long-used
// installation reaches: 20,000 records, about 10 MB.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/memory/memory.hpp"
#include "internal/prompt/builder.hpp"

namespace {

using namespace tarnvik;

// A directory of its own with the three user files; the builder and the
// store are given its paths, so no other benchmark's HOME is touched.
const std::string& promptDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarnvik-bench-prompt-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    std::ofstream(d + "/system_prompt.md") << "You are a careful coding assistant.\n";
    std::ofstream(d + "/profile.yaml") << "name: bench\nlanguages:\n  - go\n";
    std::ofstream out(d + "/memories.jsonl");
    const char* languages[] = {"go", "python", "ruby", "typescript"};
    const std::string body(420, 'x');
    for (int i = 0; i < 20000; ++i) {
      nlohmann::json j = {{"timestamp", "2024-05-01T10:00:00.123456+02:00"},
                          {"kind", "snippet"},
                          {"language", languages[i % 4]},
                          {"file", "internal/pkg" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".go"},
                          {"snippet", "// record " + std::to_string(i) + "\n" + body}};
      out << j.dump() << '\n';
    }
    std::atexit([] { std::filesystem::remove_all(dir); });
    return d;
  }();
  return dir;
}

prompt::Builder benchBuilder() {
  memory::JSONLMemStore store = memory::NewJSONLMemStore();
  store.Path = promptDir() + "/memories.jsonl";
  prompt::Builder b = prompt::NewDefaultBuilder(std::move(store));
  b.ProfilePath = promptDir() + "/profile.yaml";
  b.SystemPath = promptDir() + "/system_prompt.md";
  return b;
}

// Goal: under 50 ms a build. The task matches two product keywords
// ("button" and "deploy").
void BM_BuildSystemPrompt20k(benchmark::State& state) {
  const prompt::Builder b = benchBuilder();
  for (auto _ : state) {
    std::string p = b.BuildSystemPrompt("go", "run", "", "add a button and deploy it");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildSystemPrompt20k)->Unit(benchmark::kMillisecond);

// No record has the language: every line is looked at, and only the lines
// that may hold it are decoded, before the last five of the file are taken.
void BM_BuildSystemPrompt20kNoMatch(benchmark::State& state) {
  const prompt::Builder b = benchBuilder();
  for (auto _ : state) {
    std::string p = b.BuildSystemPrompt("kotlin", "run", "", "add a button and deploy it");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildSystemPrompt20kNoMatch)->Unit(benchmark::kMillisecond);

// The empty language of the tdd mode: a record without a language would
// match, so every line is decoded.
void BM_BuildSystemPrompt20kNoLanguage(benchmark::State& state) {
  const prompt::Builder b = benchBuilder();
  for (auto _ : state) {
    std::string p = b.BuildSystemPrompt("", "tdd", "add a button", "");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildSystemPrompt20kNoLanguage)->Unit(benchmark::kMillisecond);

}  // namespace
