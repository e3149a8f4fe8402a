// Execution-history summary and one model-selector pass on data of the size
// a long-used installation reaches.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/selector.hpp"
#include "internal/intelligence/history.hpp"

namespace {

using namespace tarnvik;

// A temporary HOME with ~/.tarnvik, kept for the whole run.
const std::string& benchHome() {
  // Made once, on the first call: mkdtemp fills in the XXXXXX and creates the directory. HOME is
  // pointed at it before any benchmark reads it, because each benchmark calls benchHome() before
  // it writes or reads anything. Every path under ~/.tarnvik then lands in this temporary tree.
  static const std::string home = [] {
    char tmpl[] = "/tmp/tarnvik-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/.tarnvik");
    ::setenv("HOME", dir.c_str(), 1);
    return dir;
  }();
  // The exit handler is registered only after home is initialized. Exit handlers and static
  // destructors run in reverse order, so home is still alive when remove_all runs. A captureless
  // lambda can name home because home is a static local.
  static const bool cleanup = [] {
    std::atexit([] { std::filesystem::remove_all(home); });
    return true;
  }();
  (void)cleanup;
  return home;
}

// The default ofstream mode truncates, so the file holds exactly `lines` records. Each record is
// written as one encoded line. Every third record is on groq, and the model cycles through 40
// names. One in four records fails and carries an error instead of a latency, which otherwise
// ranges from 800 to 5799. For example, i=0 gives groq, model-0 and a failure, while i=5 gives
// openrouter, model-5 and a success with latency 805.
void writeHistory(int lines) {
  std::ofstream out(benchHome() + "/.tarnvik/task_execution_history.jsonl");
  for (int i = 0; i < lines; ++i) {
    intelligence::TaskExecution e;
    e.timestamp = std::chrono::system_clock::now();
    e.task = "add input validation to the handler in cmd/server/main.go, attempt " + std::to_string(i);
    e.backend = i % 3 == 0 ? "groq" : "openrouter";
    e.model = "model-" + std::to_string(i % 40);
    e.success = i % 4 != 0;
    if (e.success) e.latency_ms = 800 + i % 5000;
    else e.error = "context deadline exceeded";
    out << intelligence::EncodeExecution(e) << '\n';
  }
}

// The 100,000 records are written before the timed loop, so only the summary call with argument
// 100 is measured.
void BM_HistorySummary100k(benchmark::State& state) {
  benchHome();
  writeHistory(100000);
  for (auto _ : state) {
    auto perf = intelligence::GetRecentModelPerformance(100);
    if (!perf) state.SkipWithError(perf.error().message().c_str());
    benchmark::DoNotOptimize(perf);
  }
}
BENCHMARK(BM_HistorySummary100k)->Unit(benchmark::kMillisecond);

// One 40 MB record (a task text pasted whole) as the newest line: the reader
// walks it backwards in blocks and must not recopy what it has gathered.
void BM_HistorySummary40MBLine(benchmark::State& state) {
  // The 1000 ordinary records come first. Appending with std::ios::app keeps them and makes the
  // large record the last line. Its task is 40 << 20 bytes, which is 41,943,040 'x' characters.
  benchHome();
  writeHistory(1000);
  {
    intelligence::TaskExecution e;
    e.timestamp = std::chrono::system_clock::now();
    e.task = std::string(40 << 20, 'x');
    e.backend = "groq";
    e.model = "model-1";
    e.success = true;
    std::ofstream(benchHome() + "/.tarnvik/task_execution_history.jsonl", std::ios::app)
        << intelligence::EncodeExecution(e) << '\n';
  }
  for (auto _ : state) {
    auto perf = intelligence::GetRecentModelPerformance(100);
    if (!perf) state.SkipWithError(perf.error().message().c_str());
    benchmark::DoNotOptimize(perf);
  }
}
BENCHMARK(BM_HistorySummary40MBLine)->Unit(benchmark::kMillisecond);

void BM_SelectModel500Models10kUsage(benchmark::State& state) {
  // The catalog has 5 backends of 100 models each, 500 in all, with fields derived from i. Cost
  // runs from 0 to 2.7 in steps of 0.3. The daily limit is 1000 for odd i and 0 for even i. The
  // context window runs from 8192 to 131072. Tools are off where i % 3 == 0.
  const std::string user = benchHome() + "/.tarnvik";
  base::json catalog = base::json::object();
  const char* backends[] = {"groq", "openrouter", "ollama", "openai", "deepseek"};
  for (int b = 0; b < 5; ++b) {
    base::json models = base::json::array();
    for (int i = 0; i < 100; ++i)
      models.push_back({{"id", std::string(backends[b]) + "-model-" + std::to_string(i)},
                        {"name", "Model " + std::to_string(i)},
                        {"cost_per_1m", (i % 10) * 0.3},
                        {"rate_limit_daily", i % 2 ? 1000 : 0},
                        {"context_window", 8192 * (1 + i % 16)},
                        {"tokens_per_sec", 100 + i * 7},
                        {"capabilities", {{"supports_tools", i % 3 != 0}, {"supports_file_operations", true}}},
                        {"recommended_for", {i % 2 ? "editor" : "query"}}});
    catalog[backends[b]] = {{"models", models}};
  }
  std::ofstream(user + "/models_catalog.json") << catalog.dump();

  // The first 2500 entries are dated today, with keys backend/backend-model-(i/5%100), so each of
  // today's 500 keys is written five times. For example, i=0 and i=500 both land on
  // groq/groq-model-0. Later writes overwrite requests, but a last_error once set is never
  // cleared. The other 7500 entries end in "-i", so each key is distinct, and their dates fall in
  // 2024 months 10 to 12, days 10 to 27.
  config::UsageMap usage;
  const std::string today = base::LocalDate(std::chrono::system_clock::now());
  for (int i = 0; i < 10000; ++i) {
    const std::string day = i < 2500 ? today : "2024-" + std::to_string(10 + i % 3) + "-" + std::to_string(10 + i % 18);
    auto& u = usage[day][std::string(backends[i % 5]) + "/" + backends[i % 5] + "-model-" +
                         std::to_string(i / 5 % 100) + (i < 2500 ? "" : "-" + std::to_string(i))];
    u.requests = i % 50;
    if (i % 7 == 0) u.last_error = "rate limited";
  }
  std::ofstream(user + "/usage.json") << config::EncodeUsage(usage);

  // Only SelectModel runs inside the timed loop; building the selector does not. The source is
  // seeded with a fixed value, 42.
  auto selector = config::NewModelSelector(config::Setup{}, config::NewSeededRandomSource(42));
  if (!selector) {
    state.SkipWithError(selector.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto chosen = selector->SelectModel("edit", "go", "medium");
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_SelectModel500Models10kUsage)->Unit(benchmark::kMillisecond);

}  // namespace

// This is the single main of the benchmark binary; it runs every benchmark that any file has
// registered with BENCHMARK.
BENCHMARK_MAIN();
