// The test-output parsers and the lint counter over 1,000,000 lines (about
// 40 MB) of real tool output repeated. Goal: under 100 ns a line (with a
// million lines, the milliseconds a pass takes are the nanoseconds a line),
// and no copy of the output: "alloc_bytes" is what a pass allocated.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/validation/validation.hpp"

namespace {

// A running total of the bytes requested through operator new. Delete never subtracts, so the
// difference between two reads is what was asked for between them. Relaxed order is enough because
// no other data is published through this counter.
std::atomic<size_t> allocated{0};

}  // namespace

// Counts every allocation of the benchmark binary, so a pass can tell what
// the parser itself asked for. g++ takes the free below for a mismatch, not
// seeing that this operator new is the one that called malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // The size is added before malloc, so even a request that fails is counted.
  allocated.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure; asking for one byte gives a
  // zero-size new a non-null pointer.
  if (void* p = std::malloc(n ? n : 1)) return p;
  // A replacement operator new reports failure by throwing, never by returning null.
  throw std::bad_alloc();
}
// Both the plain and the sized delete go to free; the size passed to the sized form is ignored.
// The default array new calls this operator new, so array allocations are counted too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tarnvik::validation;

constexpr size_t kLines = 1000000;

// Lines as the tools print them (go test -v, jest, pytest -v, ExUnit, RSpec,
// eslint and mypy), summaries included.
const std::vector<std::string>& sampleLines(std::string_view tool) {
  // Each list is built on the first call and reused afterwards.
  static const std::vector<std::string> go = {"=== RUN   TestSum",
                                              "=== RUN   TestSum/small",
                                              "--- PASS: TestSum (0.00s)",
                                              "    --- PASS: TestSum/small (0.00s)",
                                              "    b_test.go:10: later",
                                              "--- SKIP: TestLater (0.00s)",
                                              "--- FAIL: TestOdd (0.00s)",
                                              "    add_test.go:9: not odd",
                                              "PASS",
                                              "ok  \texample.com/demo/b\t0.046s",
                                              "FAIL\texample.com/demo/a [build failed]"};
  static const std::vector<std::string> jest = {"  ● breaks",
                                                "    expect(received).toBe(expected) // Object.is equality",
                                                "    Expected: 3",
                                                "    Received: 2",
                                                "      at Object.toBe (sum.test.js:3:38)",
                                                "Test Suites: 1 failed, 1 total",
                                                "Tests:       1 failed, 1 skipped, 2 passed, 4 total",
                                                "Snapshots:   0 total",
                                                "Time:        1.793 s"};
  static const std::vector<std::string> pytest = {
      "test_a.py::test_one PASSED                                               [ 25%]",
      "test_a.py::test_bad FAILED                                               [ 75%]",
      "E       assert (1 + 1) == 3",
      "test_a.py:10: AssertionError",
      "FAILED test_a.py::test_bad - assert (1 + 1) == 3",
      "==================== 1 failed, 2 passed, 1 skipped in 0.03s ===================="};
  static const std::vector<std::string> exunit = {"  1) test bad (ExTest)",
                                                  "     test/ex_test.exs:8",
                                                  "     Assertion with == failed",
                                                  "     code:  assert 1 + 1 == 3",
                                                  "Finished in 0.08 seconds (0.00s async, 0.08s sync)",
                                                  "3 tests, 1 failure, 1 skipped",
                                                  "Randomized with seed 900561"};
  static const std::vector<std::string> rspec = {"  1) calc breaks",
                                                 "     Failure/Error: it(\"breaks\") { expect(1 + 1).to eq(3) }",
                                                 "       expected: 3",
                                                 "            got: 2",
                                                 "Finished in 0.03723 seconds (files took 0.24703 seconds to load)",
                                                 "3 examples, 1 failure, 1 pending",
                                                 "rspec ./spec/calc_spec.rb:3 # calc breaks"};
  static const std::vector<std::string> lint = {
      "/home/dev/demo/a.js",
      "  1:7   error    'x' is assigned a value but never used  no-unused-vars",
      "  1:11  warning  Strings must use singlequote            quotes",
      "m.py:4: error: Incompatible return value type (got \"int\", expected \"str\")  [return-value]",
      "./m.py:1:1: F401 'os' imported but unused",
      "\u2716 4 problems (2 errors, 2 warnings)",
      "  0 errors and 2 warnings potentially fixable with the `--fix` option."};
  // Any name other than the five test tools selects the lint lines, and BM_ParseIssues passes
  // "lint" to get them.
  if (tool == "go") return go;
  if (tool == "jest") return jest;
  if (tool == "pytest") return pytest;
  if (tool == "exunit") return exunit;
  if (tool == "rspec") return rspec;
  return lint;
}

// Line i is lines[i % lines.size()]. The go list has 11 lines, so a million lines are 90,909 full
// cycles plus its first line. Every line, the last included, ends in '\n'. The reserve assumes
// about 48 bytes a line, and the string grows past it if the lines are longer. The text is built
// before any timing, so its allocations are not counted.
std::string output(std::string_view tool) {
  const std::vector<std::string>& lines = sampleLines(tool);
  std::string out;
  out.reserve(kLines * 48);
  for (size_t i = 0; i < kLines; ++i) out.append(lines[i % lines.size()]).push_back('\n');
  return out;
}

using Parser = void (TestResult::*)(std::string_view);

// The parser is a member-function pointer, so one body serves all five tools. A fresh TestResult
// each pass keeps counts from piling up between passes.
void BM_Parser(benchmark::State& state, Parser parse, std::string_view tool) {
  const std::string text = output(tool);
  size_t bytes = 0;
  for (auto _ : state) {
    TestResult r;
    // The counter is process-wide, so any allocation between these two reads counts, including
    // ones the parser makes for r. Constructing r happens before the first read and is left out.
    const size_t before = allocated.load(std::memory_order_relaxed);
    (r.*parse)(text);
    // Overwritten on each pass, so the reported figure comes from the final pass and is not an
    // average.
    bytes = allocated.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(r);
  }
  // Items are lines, so the reported rate is lines per second. The byte rate uses the length of
  // the whole generated text.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // A value of 0 means the final pass made no heap request while parsing.
  state.counters["alloc_bytes"] = static_cast<double>(bytes);
}
// Each capture registers a benchmark named BM_Parser/<name> and passes the parser and the tool's
// lines. The exunit lines go to parseElixirOutput.
BENCHMARK_CAPTURE(BM_Parser, go, &TestResult::parseGoOutput, "go")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parser, jest, &TestResult::parseJestOutput, "jest")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parser, pytest, &TestResult::parsePytestOutput, "pytest")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parser, exunit, &TestResult::parseElixirOutput, "exunit")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parser, rspec, &TestResult::parseRSpecOutput, "rspec")->Unit(benchmark::kMillisecond);

// parseIssues returns its LintResult by value, so anything allocated to build that result falls
// between the two reads.
void BM_ParseIssues(benchmark::State& state) {
  const std::string text = output("lint");
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = allocated.load(std::memory_order_relaxed);
    LintResult r = parseIssues(text);
    bytes = allocated.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["alloc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ParseIssues)->Unit(benchmark::kMillisecond);

}  // namespace
